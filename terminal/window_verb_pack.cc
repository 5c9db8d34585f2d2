// The operand packers of the WINDOW statements and WIN(: numbers, window
// names, strings and option strings into a WindowCommandPacket.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "terminal/term_output.h"
#include "terminal/window_verb.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// High byte first. A negative number arrives as two's complement: -3 becomes FF FD.
uint8_t* put16(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
  return out + 2;
}

// ---- option keywords and value words -------------------------------------------------

// clang-format off
enum OptionCode : uint8_t {
  // Each code is at once the number in OPTION_WORDS, the first byte of the option's record and a
  // bit position in the 32-bit masks of options(), so codes must stay below 32.
  OPT_BORDER = 0, OPT_BORDERATR = 1, OPT_TITLE = 2, OPT_TITLEAT = 3, OPT_NAME = 4, OPT_INIT = 5,
  OPT_INITATR = 6, OPT_INITCOLOR = 7, OPT_WRAP = 8, OPT_SCROLL = 9, OPT_TYPE = 10,
  OPT_WORDS_FIRST = 11, OPT_WORDS_LAST = 16,  // ALL ON OFF CREATE DELETE BOX: never with "="
  OPT_UPDOWN = 17, OPT_LEFTRIGHT = 18, OPT_PANELCOUNT = 19, OPT_CONTENTS = 20, OPT_SELECTATR = 21,
  OPT_PAINTMODE = 22, OPT_BORDERCOLOR = 23, OPT_LICOLOR = 24, OPT_COUNT = 25,
};
// clang-format on

struct Word {
  const char* text;
  uint8_t code;
};

// Words are compared byte for byte in capitals. The numbers must agree with OptionCode.
constexpr Word OPTION_WORDS[] = {
    {"BORDER", 0},   {"BORDERATR", 1},  {"TITLE", 2},       {"TITLEAT", 3},     {"NAME", 4},
    {"INIT", 5},     {"INITATR", 6},    {"INITCOLOR", 7},   {"WRAP", 8},        {"SCROLL", 9},
    {"TYPE", 10},    {"ALL", 11},       {"ON", 12},         {"OFF", 13},        {"CREATE", 14},
    {"DELETE", 15},  {"BOX", 16},       {"UPDOWN", 17},     {"LEFTRIGHT", 18},  {"PANELCOUNT", 19},
    {"CONTENTS", 20}, {"SELECTATR", 21}, {"PAINTMODE", 22}, {"BORDERCOLOR", 23}, {"LICOLOR", 24},
};

constexpr uint8_t W_CHAR = 2, W_FORMAT = 4, W_NV = 14, W_RV = 15, W_BL = 17, W_BG = 18, W_FG = 19;
// The sixteen colours run without a gap from BLACK to WHITE, so code - W_BLACK is the colour
// number 0 to 15: RED is 35 - 23 = 12.
constexpr uint8_t W_BLACK = 23, W_WHITE = 38, W_BACKGR = 39;

// Synonyms share a code: ON and YES, NO and OFF. word_accepted and colour_words test ranges of
// codes, so new words must not break up the groups.
constexpr Word VALUE_WORDS[] = {
    {"NONE", 0},      {"LG", 1},         {"CHAR", 2},      {"CLEAR", 3},    {"FORMAT", 4},    {"LEFT", 5},
    {"RIGHT", 6},     {"CENTER", 7},     {"ON", 8},        {"YES", 8},      {"NO", 9},        {"OFF", 9},
    {"3GL", 10},      {"4GL", 11},       {"DOWN", 12},     {"UP", 13},      {"NV", 14},       {"RV", 15},
    {"BR", 16},       {"BL", 17},        {"BG", 18},       {"FG", 19},      {"TOPDOWN", 20},  {"MIDDLEOUT", 21},
    {"CIRCLEIN", 22}, {"BLACK", 23},     {"LBLUE", 24},    {"LGREEN", 25},  {"LCYAN", 26},    {"LRED", 27},
    {"LMAGENTA", 28}, {"YELLOW", 29},    {"LGRAY", 30},    {"GRAY", 31},    {"BLUE", 32},     {"GREEN", 33},
    {"CYAN", 34},     {"RED", 35},       {"MAGENTA", 36},  {"BROWN", 37},   {"WHITE", 38},    {"BACKGR", 39},
};

// `text` has no terminator. Equal lengths are required first, which keeps the comparison inside
// the text and stops a mere beginning such as "BORD" from matching.
int find_word(const Word* table, size_t n, const uint8_t* text, size_t length) {
  for (size_t i = 0; i < n; ++i) {
    if (std::strlen(table[i].text) == length && std::memcmp(table[i].text, text, length) == 0) return table[i].code;
  }
  return -1;
}

// The option codes each sub-command takes (bit per code); 0: none.
uint32_t options_allowed(int sub) {
  // Turns a list of codes into a mask; OPT_NAME alone gives 1 << 4 = 0x10.
  auto bits = [](std::initializer_list<int> codes) {
    uint32_t m = 0;
    for (int c : codes) m |= 1u << c;
    return m;
  };
  switch (sub) {
    case 0:
      return bits({OPT_BORDER, OPT_BORDERATR, OPT_TITLE, OPT_TITLEAT, OPT_NAME, OPT_INIT, OPT_INITATR, OPT_INITCOLOR,
                   OPT_WRAP, OPT_SCROLL, OPT_TYPE, OPT_PANELCOUNT, OPT_CONTENTS, OPT_SELECTATR, OPT_PAINTMODE,
                   OPT_BORDERCOLOR, OPT_LICOLOR});
    case 9:
      return bits({OPT_BORDER, OPT_BORDERATR, OPT_TITLE, OPT_TITLEAT, OPT_INIT, OPT_INITATR, OPT_INITCOLOR,
                   OPT_BORDERCOLOR});
    case 15:
      return bits({OPT_BORDER, OPT_BORDERATR, OPT_TITLE, OPT_TITLEAT, OPT_INIT, OPT_INITATR, OPT_INITCOLOR, OPT_WRAP,
                   OPT_SCROLL, OPT_BORDERCOLOR});
    case 10:
      return bits({OPT_NAME, OPT_UPDOWN, OPT_LEFTRIGHT});
    case 3:
    case 5:
    case 8:
    case 16:
    case 30:
      return bits({OPT_NAME});
    default:
      // An empty mask makes options() raise 20 for a known option, where a sub-command with other
      // options raises 86.
      return 0;
  }
}

// The value words an option takes; attribute and colour options are told
// apart by their own rules.
bool word_accepted(int option, int code) {
  // Answers for words already found in VALUE_WORDS. LEFT and RIGHT suit both TITLEAT and
  // LEFTRIGHT, CENTER just TITLEAT. False becomes error 85 in pack_value.
  switch (option) {
    case OPT_BORDER: return code <= W_FORMAT;
    case OPT_TITLEAT: return code >= 5 && code <= 7;
    case OPT_INIT: return code == 0 || code == W_CHAR || code == 3;
    case OPT_WRAP:
    case OPT_SCROLL: return code == 8 || code == 9;
    case OPT_TYPE: return code == 10 || code == 11;
    case OPT_UPDOWN: return code == 12 || code == 13;
    case OPT_LEFTRIGHT: return code == 5 || code == 6;
    case OPT_PAINTMODE: return code >= 20 && code <= 22;
    default: return false;
  }
}

bool is_attribute_option(int option) {
  return option == OPT_BORDERATR || option == OPT_INITATR || option == OPT_SELECTATR;
}
bool is_colour_option(int option) {
  return option == OPT_INITCOLOR || option == OPT_BORDERCOLOR || option == OPT_LICOLOR;
}
// PANELCOUNT takes a number, so a known word there is a bad value (82), not a word of the wrong
// option (85).
bool takes_no_words(int option) { return option == OPT_PANELCOUNT; }

// The attribute-word bit of a two-letter attribute word, 0 for another.
uint8_t attribute_bit(int code) {
  // One bit per word, so that attribute_words can find repeats and the excluded pairs with simple
  // masks.
  switch (code) {
    case W_NV: return 0x01;
    case W_RV: return 0x02;
    case W_BL: return 0x04;
    case W_BG: return 0x08;
    case W_FG: return 0x10;
    default: return 0;
  }
}

// Under the guard err_raise returns: packing stops all the same, and the
// public packers answer null.
struct PackStop {};
// Inner packers can leave from any depth without passing null back. They must be called from
// within one of the public packers, which catch PackStop.
[[noreturn]] void fail(int error) {
  err_raise(error);
  throw PackStop{};
}

// The terminal's current colour: the current window's, kept by the driver.
uint8_t current_colour() { return static_cast<uint8_t>((g_term_colour_bg & 0x0F) << 4 | (g_term_colour_fg & 0x0F)); }

// One option string being packed.
struct OptionText {
  // p moves through the cell's own bytes, which are not copied; `end` is one past the last.
  const uint8_t* p;
  const uint8_t* end;
};

// "NV+RV+BL": the record's attribute-word bits (84 for every malformed list).
uint8_t attribute_words(const uint8_t* v, const uint8_t* end, uint8_t first_bit) {
  uint8_t bits = first_bit;
  // The caller has already decoded the first word into first_bit, and attribute words have two
  // letters, so the scan starts behind it.
  const uint8_t* p = v + 2;
  while (p < end) {
    if (*p != '+') fail(84);
    ++p;
    // Two bytes must be left before find_word reads them; this also refuses a trailing "+".
    if (end - p < 2) fail(84);
    const uint8_t bit = attribute_bit(find_word(VALUE_WORDS, std::size(VALUE_WORDS), p, 2));
    // An unknown word and a repeated one are refused alike.
    if (bit == 0 || (bits & bit)) fail(84);
    bits |= bit;
    p += 2;
  }
  // NV excludes RV, and BG excludes FG. "RV+BL+FG" passes as 0x02 | 0x04 | 0x10 = 0x16; "NV+RV"
  // gives 0x03 and fails.
  if ((bits & 0x03) == 0x03 || (bits & 0x18) == 0x18) fail(84);
  return bits;
}

// "RED", "WHITE+BACKGR+BLUE": the colour byte from the terminal's colour.
uint8_t colour_words(const uint8_t* v, const uint8_t* end) {
  // Starting from the current colour leaves a half that is not named as it was. Foreground is the
  // low four bits, background the high four.
  uint8_t colour = current_colour();
  bool background = false;
  const uint8_t* p = v;
  bool first = true;
  while (p < end) {
    const uint8_t* w = p;
    while (p < end && *p != ' ' && *p != '+') ++p;
    const int code = find_word(VALUE_WORDS, std::size(VALUE_WORDS), w, static_cast<size_t>(p - w));
    // An unknown first word is a bad value (82); a later one raises 79.
    if (first && (p - w < 2 || p - w > 9 || code < 0)) fail(82);
    if (code < 0) fail(79);
    if (code == W_BACKGR) {
      // BACKGR applies to the next colour alone. "WHITE+BACKGR+BLUE" sets the low half to 15 and
      // the high half to 9, giving 0x9F.
      background = true;
    } else if (code >= W_BLACK && code <= W_WHITE) {
      const uint8_t n = static_cast<uint8_t>(code - W_BLACK);
      colour = background ? static_cast<uint8_t>((colour & 0x0F) | n << 4) : static_cast<uint8_t>((colour & 0xF0) | n);
      background = false;
    } else {
      fail(85);  // a value word that names no colour
    }
    first = false;
    while (p < end && (*p == ' ' || *p == '+')) ++p;
  }
  return colour;
}

uint8_t* name_bytes(const uint8_t* name, uint32_t n, uint8_t* out);

// The value of option `code` from v to end (the separator or the string's
// end) as its record.
uint8_t* pack_value(int code, const uint8_t* v, const uint8_t* end, uint8_t* out) {
  const size_t n = static_cast<size_t>(end - v);
  // name_bytes writes the record's code itself, so this must come before the code byte is stored
  // below.
  if (code == OPT_NAME) {
    return name_bytes(v, static_cast<uint32_t>(n), out);
  }
  if (code == OPT_TITLE) {
    // The title's length goes into one byte. An empty title is accepted and gives the record 2 0.
    if (n > 255) fail(76);
    *out++ = OPT_TITLE;
    *out++ = static_cast<uint8_t>(n);
    std::memcpy(out, v, n);
    return out + n;
  }
  *out++ = static_cast<uint8_t>(code);
  // TYPE's words 3GL and 4GL begin with a digit too.
  if (n > 0 && v[0] >= '0' && v[0] <= '9' && code != OPT_TYPE) {
    uint32_t number = 0;
    const uint8_t* p = v;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      number = number * 10 + (*p - '0');
      // Testing after each digit keeps the sum far from overflow, however many digits there are.
      if (number > 0xFFFF) fail(82);
    }
    if (p < end && *p != ' ') fail(82);
    if (is_attribute_option(code)) {
      if (number > 15) fail(73);
      // The number is split into the same bits the words give: odd is FG and even BG, 2 adds RV, 8
      // adds BL, and exactly 1 adds NV. 11 gives 0x10 | 0x02 | 0x04 = 0x16, as "RV+BL+FG" does.
      uint8_t bits = number == 1 ? 0x01 : 0;
      bits |= (number & 1) ? 0x10 : 0x08;
      if (number & 2) bits |= 0x02;
      if (number & 8) bits |= 0x04;
      *out++ = bits;
    } else if (is_colour_option(code)) {
      if (number > 255) fail(82);
      *out++ = static_cast<uint8_t>(number);
    } else if (code == OPT_PANELCOUNT) {
      if (number > 15) fail(77);
      *out++ = static_cast<uint8_t>(number);
    } else {
      // The remaining options take words, so a leading digit is a bad value.
      fail(82);
    }
    return out;
  }
  const uint8_t* w = v;
  while (w < end && *w != ' ' && *w != '+') ++w;
  const size_t wlen = static_cast<size_t>(w - v);
  // Value words have 2 to 9 letters. An empty value, as in "BORDER=", has length 0 and raises 82.
  const int word = wlen >= 2 && wlen <= 9 ? find_word(VALUE_WORDS, std::size(VALUE_WORDS), v, wlen) : -1;
  if (word < 0) fail(82);
  if (takes_no_words(code)) fail(82);
  if (is_attribute_option(code)) {
    const uint8_t bit = attribute_bit(word);
    if (bit == 0) fail(85);
    if (wlen != 2) fail(84);
    *out++ = attribute_words(v, end, bit);
    return out;
  }
  if (is_colour_option(code)) {
    // Words below BLACK name no colour. BACKGR lies above the colours and may come first.
    if (word < W_BLACK) fail(85);
    *out++ = colour_words(v, end);
    return out;
  }
  if (!word_accepted(code, word)) fail(85);
  *out++ = static_cast<uint8_t>(word);
  if (word == W_CHAR && (code == OPT_BORDER || code == OPT_INIT)) {
    // Exactly a blank and one printable character.
    if (end - w != 2 || w[0] != ' ') fail(82);
    if (w[1] < 0x21 || w[1] > 0x7E) fail(83);
    *out++ = w[1];
  } else if (word == W_FORMAT) {
    // FORMAT needs a blank and one digit, sent as its value: "BORDER=FORMAT 3" becomes 0 4 3.
    // Another form raises 20, not 82.
    if (end - w != 2 || w[0] != ' ' || w[1] < '0' || w[1] > '9') fail(20);
    *out++ = static_cast<uint8_t>(w[1] - '0');
  }
  return out;
}

uint8_t* numbers(const ValueCell* first, int count, int32_t minimum, int32_t maximum, uint8_t* out) {
  for (int i = 0; i < count; ++i) {
    // Later numbers lie at lower addresses. A cell at or above the stack's base is no operand and
    // raises 77 like a wrong kind; the base test comes first so that such a cell is not read.
    const ValueCell* c = first - i;
    if (c >= g_vstack_base || c->kind != VALUE_INT || val_int(c) < minimum || val_int(c) > maximum) fail(77);
    out = put16(out, static_cast<uint32_t>(val_int(c)));
  }
  return out;
}

uint8_t* name_bytes(const uint8_t* name, uint32_t n, uint8_t* out) {
  while (n > 0 && name[n - 1] == ' ') --n;
  // The length is judged after the trailing blanks are gone, so "MAIN" with ten blanks behind it
  // is a name of 4 bytes, packed as 4 4 M A I N. The loop stops at the first byte that is not
  // allowed.
  bool ok = n >= 1 && n <= 8;
  bool blank_only = true;
  for (uint32_t i = 0; ok && i < n; ++i) {
    ok = name[i] == ' ' || (name[i] >= 0x21 && name[i] <= 0x7E);
    if (name[i] != ' ') blank_only = false;
  }
  if (!ok || blank_only) fail(75);
  *out++ = 4;
  *out++ = static_cast<uint8_t>(n);
  std::memmove(out, name, n);
  return out + n;
}

uint8_t* name_record(const ValueCell* cell, uint8_t* out) {
  if (cell == nullptr || cell->kind != VALUE_STRING) fail(26);
  return name_bytes(val_string_bytes(cell), val_string_len(cell), out);
}

uint8_t* string_record(const uint8_t* text, uint32_t length, uint32_t minimum, uint32_t maximum, uint8_t* out) {
  // Both limits are inclusive. A caller's maximum must stay within 65535, as the length is written
  // in 16 bits.
  if (length < minimum || length > maximum) fail(76);
  out = put16(out, length);
  std::memmove(out, text, length);
  return out + length;
}

uint8_t* options(const ValueCell* first, const ValueCell* last, uint8_t* out, int sub) {
  const uint32_t allowed = options_allowed(sub);
  // Shared by all strings of the statement, so an option repeated in a later string raises 80 too.
  uint32_t given = 0;
  // A separator set by SEP= in one string stays in force for the strings after it.
  uint8_t sep = '|';
  for (const ValueCell* c = first; c >= last; --c) {
    if (c->kind != VALUE_STRING) fail(26);
    OptionText t{val_string_bytes(c), val_string_bytes(c) + val_string_len(c)};
    // More than 4 bytes are needed, as the byte behind "=" is the new separator. In "SEP=;NAME=A"
    // the options start at NAME.
    if (t.end - t.p > 4 && std::memcmp(t.p, "SEP=", 4) == 0) {
      sep = t.p[4];
      t.p += 5;
    }
    if (t.p < t.end && *t.p == sep) ++t.p;
    // Each pass packs one option. "BORDER=LG|TITLE=Hi" becomes 0 1 and then 2 2 H i. An empty
    // string adds nothing.
    while (t.p < t.end) {
      const uint8_t* eq = static_cast<const uint8_t*>(std::memchr(t.p, '=', static_cast<size_t>(t.end - t.p)));
      if (eq == nullptr) fail(78);
      const size_t klen = static_cast<size_t>(eq - t.p);
      // The keywords have 2 (ON) to 11 (BORDERCOLOR) letters.
      if (klen < 2 || klen > 11) fail(78);
      const int code = find_word(OPTION_WORDS, std::size(OPTION_WORDS), t.p, klen);
      if (code < 0) fail(79);
      // Repeats are tested before the sub-command's own rules, so a second use raises 80 first.
      if (given & (1u << code)) fail(80);
      given |= 1u << code;
      if (code >= OPT_WORDS_FIRST && code <= OPT_WORDS_LAST) fail(81);
      if (allowed == 0) fail(20);
      if (!(allowed & (1u << code))) fail(86);
      const uint8_t* v = eq + 1;
      const uint8_t* vend;
      if (code == OPT_CONTENTS) {
        // The image says its own length, so it may hold the separator.
        const size_t rest = static_cast<size_t>(t.end - v);
        // The image starts with two 16-bit numbers, which must be present before they are read.
        if (rest < 4) fail(76);
        const uint32_t maps = mem_load_be_word(v), length = mem_load_be_word(v + 2);
        // The product is taken in 64 bits, since the largest values would pass 32 bits once 4 is
        // added. 2 maps of length 80 give 2 * 82 + 4 = 168 bytes.
        const uint64_t image = static_cast<uint64_t>(maps) * (length + 2) + 4;
        if (image > rest) fail(76);
        // The lower limit refuses an image of no maps, which would count 4 bytes.
        if (image < 5 || image > 25000) fail(76);
        vend = v + image;
        // The image must end the string or be followed by the separator.
        if (vend < t.end && *vend != sep) fail(78);
        *out++ = OPT_CONTENTS;
        out = put16(out, static_cast<uint32_t>(image));
        std::memcpy(out, v, image);
        out += image;
      } else {
        // Other values end at the next separator, so a title that contains "|" needs another one
        // set by SEP=.
        vend = static_cast<const uint8_t*>(std::memchr(v, sep, static_cast<size_t>(t.end - v)));
        if (vend == nullptr) vend = t.end;
        out = pack_value(code, v, vend, out);
      }
      // Steps over the separator; one at the very end of the string closes the loop without an
      // error.
      t.p = vend < t.end ? vend + 1 : t.end;
    }
  }
  return out;
}

}  // namespace

// Bytes 0-1 and 6-7 stay unset until twin_packet_lengths. `sub` is stored whole, with the
// qualifier bit when the caller leaves it in.
void twin_packet_head(uint8_t* packet, int group, int sub) {
  packet[2] = 0x1B;
  packet[3] = 'W';
  packet[4] = 'I';
  packet[5] = 0x01;
  packet[8] = 2;
  packet[9] = static_cast<uint8_t>(group);
  packet[10] = static_cast<uint8_t>(sub);
}

void twin_packet_lengths(uint8_t* packet, const uint8_t* end) {
  // The first length word does not count itself. Callers must keep the packet within TWIN_PKT_MAX,
  // or the high bits would be lost.
  const uint32_t n = static_cast<uint32_t>(end - packet) - 2;
  put16(packet, n);
  put16(packet + 6, n);
}

uint32_t twin_options_room(const ValueCell* first, const ValueCell* last) {
  uint32_t room = 0;
  for (const ValueCell* c = first; c >= last; --c) {
    // Four bytes a cell cover what is added to it: a number needs 2, a name or string its bytes
    // and 2 more. Option records come out shorter than their text, as the keyword shrinks to one
    // byte.
    room += 4 + (c->kind == VALUE_STRING ? val_string_len(c) : 0);
  }
  return room;
}

// As in the other public packers, bytes written before the stop stay in `out`, so after null the
// output must be dropped.
uint8_t* twin_pack_numbers(const ValueCell* first, int count, int32_t minimum, int32_t maximum, uint8_t* out) {
  try {
    return numbers(first, count, minimum, maximum, out);
  } catch (const PackStop&) {
    return nullptr;
  }
}

uint8_t* twin_pack_name(const ValueCell* cell, uint8_t* out) {
  try {
    return name_record(cell, out);
  } catch (const PackStop&) {
    return nullptr;
  }
}

uint8_t* twin_pack_string(const uint8_t* text, uint32_t length, uint32_t minimum, uint32_t maximum, uint8_t* out) {
  try {
    return string_record(text, length, minimum, maximum, out);
  } catch (const PackStop&) {
    return nullptr;
  }
}

// PackStop ends here, so a bad option in a later string also discards the records of earlier ones.
uint8_t* twin_pack_options(const ValueCell* first, const ValueCell* last, uint8_t* out, int sub) {
  try {
    return options(first, last, out, sub);
  } catch (const PackStop&) {
    return nullptr;
  }
}
