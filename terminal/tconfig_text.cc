// svtconfig's readable text: compiling models and the terminal map into
// definitions and records, dumping them back in canonical form, and
// checking a model with the same code that loads it.
#include "terminal/tconfig_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interpreter/task_id.h"
#include "terminal/term_def.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

// clang-format off
const char* const CONTROL_NAMES[32] = {
  "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI",
  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
};
// Read in both directions, by key_code when compiling and by key_label when dumping. Codes without
// an entry, such as -10 and -11, are written as plain numbers, and F1 to F99 are worked out
// instead of listed.
struct KeyLabel { const char* label; int code; };
const KeyLabel KEY_LABELS[] = {
  {"RA", -1}, {"LA", -2}, {"DA", -3}, {"UA", -4}, {"BK", -5}, {"CD", -6}, {"CI", -7}, {"LI", -8},
  {"LD", -9}, {"TR", -12}, {"TL", -13}, {"HM", -14}, {"END", -15}, {"PD", -16}, {"PU", -17},
  {"SD", -18}, {"SU", -19}, {"CLICK", -20}, {"DCLICK", -21},
};
// Shared by the compiler and the dump, so a flag added here is known to both. Bits without a name
// still pass through as a number.
struct FlagName { const char* name; uint16_t bit; };
const FlagName FLAG_NAMES[] = {
  {"image", TDEF_F_SCREEN_IMAGE}, {"fill", TDEF_F_FILL}, {"decimal", TDEF_F_DECIMAL},
  {"serial-ignore", TDEF_F_SERIAL_IGNORE}, {"serial-transparent", TDEF_F_SERIAL_TRANSPARENT},
};
// clang-format on

struct Token {
  std::string text;
  // Tells text from words: unquoted ESC is the single byte 27, while quoted "ESC" is three
  // letters. Likewise 1 is byte 1 and "1" is byte 0x31.
  bool quoted = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line into tokens; a quoted token keeps its decoded bytes.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* error) {
  // Blanks, tabs and carriage returns separate tokens, and # starts a comment except inside
  // quotes. A closing quote ends its token even with no blank after it, but a quote in the middle
  // of an unquoted word is an ordinary character.
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size()) {
          d = line[i++];
          if (d == 'x') {
            // Exactly two hexadecimal digits.
            const int high = i + 2 <= line.size() ? hex_digit(line[i]) : -1;
            // The second digit is read only when the first was valid, which also proves that two
            // characters are left on the line.
            const int low = high >= 0 ? hex_digit(line[i + 1]) : -1;
            if (low < 0) {
              *error = "bad \\x escape in quoted text";
              return false;
            }
            d = static_cast<char>(high * 16 + low);
            i += 2;
          }
        }
        // A backslash before a character other than x yields that character, which is how a quote
        // or a backslash gets into quoted text.
        t.text += d;
      }
      if (!closed) {
        *error = "unterminated quoted text";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
        t.text += line[i++];
      }
    }
    out->push_back(t);
  }
  return true;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. The whole text must
// be used up, and v is left untouched on failure; callers check the range themselves.
bool parse_int(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long r = std::strtol(s.c_str(), &end, 0);
  if (*end != 0) return false;
  *v = r;
  return true;
}

// One byte-list token onto out.
bool add_bytes(const Token& t, std::vector<uint8_t>* out) {
  if (t.quoted) {
    out->insert(out->end(), t.text.begin(), t.text.end());
    return true;
  }
  // Control names are tried before numbers. Their index in the table is the byte value, so the
  // order of the table must not change: ESC stands at index 27.
  for (int i = 0; i < 32; ++i) {
    if (t.text == CONTROL_NAMES[i]) {
      out->push_back(static_cast<uint8_t>(i));
      return true;
    }
  }
  if (t.text == "DEL") {
    out->push_back(0x7F);
    return true;
  }
  if (t.text == "SP") {
    out->push_back(' ');
    return true;
  }
  long v;
  if (!parse_int(t.text, &v) || v < 0 || v > 255) return false;
  out->push_back(static_cast<uint8_t>(v));
  return true;
}

// Accepts a label from the table, F1 to F99, or a number that fits a signed 16-bit word, the width
// in which the definition stores the code. F0 and F100 are refused, not tried as numbers.
bool key_code(const std::string& s, int* code) {
  for (const KeyLabel& k : KEY_LABELS) {
    if (s == k.label) {
      *code = k.code;
      return true;
    }
  }
  if (s.size() >= 2 && s[0] == 'F' && s.find_first_not_of("0123456789", 1) == std::string::npos) {
    *code = std::atoi(s.c_str() + 1);
    return *code >= 1 && *code <= 99;
  }
  long v;
  if (!parse_int(s, &v) || v < -32768 || v > 32767) return false;
  *code = static_cast<int>(v);
  return true;
}

// The inverse of key_code: -4 gives UA, 5 gives F5, and 0 or 120 come back as plain numbers, which
// key_code reads again.
std::string key_label(int code) {
  for (const KeyLabel& k : KEY_LABELS) {
    if (k.code == code) return k.label;
  }
  if (code >= 1 && code <= 99) return "F" + std::to_string(code);
  return std::to_string(code);
}

// Writes bytes in the form add_bytes reads, each item with a leading blank, so an empty list gives
// empty text. Printable bytes are gathered into a quoted run. A quote and a backslash are written
// as 0x22 and 0x5C, so the output needs no escapes: 1B 5B 41 becomes ESC "[A".
std::string bytes_text(const uint8_t* p, size_t n) {
  std::string out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out += " \"" + run + "\"";
    run.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      run += static_cast<char>(b);
      continue;
    }
    flush();
    char buf[8];
    if (b < 32) {
      out += std::string(" ") + CONTROL_NAMES[b];
    } else if (b == 0x7F) {
      out += " DEL";
    } else {
      std::snprintf(buf, sizeof buf, " 0x%02X", b);
      out += buf;
    }
  }
  flush();
  return out;
}

// Drops the leading blank that bytes_text puts before its item.
std::string one_byte(uint8_t b) { return bytes_text(&b, 1).substr(1); }

// Names are kept as exactly eight characters, blank-filled or cut, so that comparing and sorting
// them works on equal lengths. trimmed undoes the filling.
std::string padded(const std::string& name) {
  std::string s = name.substr(0, 8);
  s.resize(8, ' ');
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// A model being compiled.
struct Draft {
  std::string name;
  uint16_t flags = 0;
  // What a model gets for settings its text leaves out.
  uint8_t rows = 24, columns = 80, escape = 0x1B, erase = 8, pad = 0, fill = 0;
  std::vector<uint8_t> tmpl;  // {m, row_at, col_at, bytes}
  std::vector<uint8_t> ignore;
  // Entries lie one after another, each led by a length byte that counts itself: length, two code
  // bytes, then the bytes of the key. The mnemonics are stored alike, with the two letters in
  // place of the code.
  std::vector<uint8_t> keys;
  std::vector<uint8_t> mnemonics;
};

// Lays out the fixed header followed by the template, the ignore list, the keys and the mnemonics.
// The ignore list is led by a one-byte count, the last two by a two-byte size, high byte first.
std::vector<uint8_t> build(const Draft& d) {
  std::vector<uint8_t> def(TDEF_HEADER_SIZE, 0);
  tdef_put_be16(def.data(), d.flags);
  std::memcpy(def.data() + TDEF_MODEL_NAME, padded(d.name).data(), 8);
  def[TDEF_ROWS] = d.rows;
  def[TDEF_COLUMNS] = d.columns;
  def[TDEF_ESCAPE_KEY] = d.escape;
  def[TDEF_ERASE] = d.erase;
  def[TDEF_PAD_CHAR] = d.pad;
  def[TDEF_FILL_CHAR] = d.fill;
  // Stores the current end of def as the offset of the section about to be added, so it must be
  // called just before that section's first byte. It asks def for its address each time because
  // the vector moves as it grows.
  auto word = [&](int w) { tdef_put_be16(def.data() + 2 * w, static_cast<uint16_t>(def.size())); };
  word(TDEF_WORD_TEMPLATE);
  // A single zero stands for no address template; dump_model tests this byte and then leaves the
  // address line out.
  if (d.tmpl.empty()) {
    def.push_back(0);
  } else {
    def.insert(def.end(), d.tmpl.begin(), d.tmpl.end());
  }
  word(TDEF_WORD_IGNORE);
  def.push_back(static_cast<uint8_t>(d.ignore.size()));
  def.insert(def.end(), d.ignore.begin(), d.ignore.end());
  word(TDEF_WORD_KEYS);
  def.push_back(static_cast<uint8_t>(d.keys.size() >> 8));
  def.push_back(static_cast<uint8_t>(d.keys.size()));
  def.insert(def.end(), d.keys.begin(), d.keys.end());
  word(TDEF_WORD_MNEMONICS);
  def.push_back(static_cast<uint8_t>(d.mnemonics.size() >> 8));
  def.push_back(static_cast<uint8_t>(d.mnemonics.size()));
  def.insert(def.end(), d.mnemonics.begin(), d.mnemonics.end());
  return def;
}

// Handles one line between model and end. A repeated setting such as rows, ignore or address
// replaces the earlier one, while key and mnemonic lines add entries. The caller puts the line
// number before the error text.
bool model_line(Draft* d, const std::vector<Token>& t, std::string* error) {
  const std::string& w = t[0].text;
  auto one = [&](uint8_t* out) {
    std::vector<uint8_t> b;
    if (t.size() != 2 || !add_bytes(t[1], &b) || b.size() != 1) {
      *error = w + " takes one byte";
      return false;
    }
    *out = b[0];
    return true;
  };
  if (w == "flags") {
    d->flags = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i].text == "none") continue;
      bool known = false;
      for (const FlagName& f : FLAG_NAMES) {
        if (t[i].text == f.name) {
          d->flags |= f.bit;
          known = true;
        }
      }
      long v;
      // A number is taken as raw flag bits and combined with the named ones, so the remainder that
      // dump_model writes can be compiled again.
      if (!known && parse_int(t[i].text, &v) && v >= 0 && v <= 0xFFFF) {
        d->flags |= static_cast<uint16_t>(v);
        known = true;
      }
      if (!known) {
        *error = "unknown flag " + t[i].text;
        return false;
      }
    }
    return true;
  }
  if (w == "rows" || w == "columns") {
    long v;
    if (t.size() != 2 || !parse_int(t[1].text, &v) || v < 0 || v > 255) {
      *error = w + " takes a number 0..255";
      return false;
    }
    (w == "rows" ? d->rows : d->columns) = static_cast<uint8_t>(v);
    return true;
  }
  if (w == "escape-key") return one(&d->escape);
  if (w == "erase") return one(&d->erase);
  if (w == "pad") return one(&d->pad);
  if (w == "fill") return one(&d->fill);
  if (w == "address") {
    std::vector<uint8_t> bytes;
    int row_at = -1, col_at = -1;
    for (size_t i = 1; i < t.size(); ++i) {
      const std::string& s = t[i].text;
      if (!t[i].quoted && (s.rfind("row", 0) == 0 || s.rfind("column", 0) == 0)) {
        const bool row = s[0] == 'r';
        const std::string rest = s.substr(row ? 3 : 6);
        long base = 0;
        // A placeholder is the bare word or the word with + and a base from 0 to 255. The base is
        // stored as the byte at that position, and quoted "row" is plain text.
        if (!rest.empty() && (rest[0] != '+' || !parse_int(rest.substr(1), &base) || base < 0 || base > 255)) {
          *error = "bad placeholder " + s;
          return false;
        }
        (row ? row_at : col_at) = static_cast<int>(bytes.size());
        bytes.push_back(static_cast<uint8_t>(base));
        continue;
      }
      if (!add_bytes(t[i], &bytes)) {
        *error = "bad byte " + s;
        return false;
      }
    }
    if (row_at < 0 || col_at < 0 || bytes.size() > 250) {
      *error = "address needs row and column";
      return false;
    }
    // The first byte counts the two positions and the bytes but not itself. For ESC "Y" row+32
    // column+32 the bytes are 1B 59 20 20, the positions 2 and 3, and the template 06 02 03 1B 59
    // 20 20.
    d->tmpl = {static_cast<uint8_t>(bytes.size() + 2), static_cast<uint8_t>(row_at), static_cast<uint8_t>(col_at)};
    d->tmpl.insert(d->tmpl.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (w == "ignore") {
    d->ignore.clear();
    for (size_t i = 1; i < t.size(); ++i) {
      if (!add_bytes(t[i], &d->ignore)) {
        *error = "bad byte " + t[i].text;
        return false;
      }
    }
    return true;
  }
  if (w == "key") {
    int code = 0;
    if (t.size() < 3 || !key_code(t[1].text, &code)) {
      *error = "key takes a label and its bytes";
      return false;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < t.size(); ++i) {
      if (!add_bytes(t[i], &bytes)) {
        *error = "bad byte " + t[i].text;
        return false;
      }
    }
    if (bytes.empty() || bytes.size() > 252) {
      *error = "a key sends 1 to 252 bytes";
      return false;
    }
    // With the limit of 252 bytes the length, which includes these three leading bytes, reaches
    // 255 at most. UA sending ESC "[A" has code -4, or FFFC, and is stored as 06 FF FC 1B 5B 41.
    d->keys.push_back(static_cast<uint8_t>(bytes.size() + 3));
    d->keys.push_back(static_cast<uint8_t>(static_cast<uint16_t>(code) >> 8));
    d->keys.push_back(static_cast<uint8_t>(code));
    d->keys.insert(d->keys.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (w == "mnemonic") {
    if (t.size() < 2 || t[1].text.size() != 2 || t[1].quoted) {
      *error = "mnemonic takes two letters";
      return false;
    }
    std::vector<uint8_t> mods, bytes;
    size_t i = 2;
    bool any_bytes = false;
    for (; i < t.size(); ++i) {
      const std::string& s = t[i].text;
      // Modifiers must come before the bytes; the first quoted token or other word ends them.
      if (t[i].quoted || (s != "pad" && s != "scroll-pad" && s != "effect")) break;
      long v;
      if (i + 1 >= t.size() || !parse_int(t[i + 1].text, &v)) {
        *error = s + " takes a number";
        return false;
      }
      if (s == "effect" ? (v < 0xC0 || v > 0xFF) : (v < 0 || v > 31)) {
        *error = s + " out of range";
        return false;
      }
      // The value range tells the kinds apart in one byte: pad takes 0x80 to 0x9F, scroll-pad 0xA0
      // to 0xBF and effect 0xC0 to 0xFF. So pad 5 is stored as 0x85 and scroll-pad 3 as 0xA3.
      mods.push_back(static_cast<uint8_t>(s == "pad" ? 0x80 + v : s == "scroll-pad" ? 0xA0 + v : v));
      ++i;
    }
    for (; i < t.size(); ++i) {
      any_bytes = true;
      if (!add_bytes(t[i], &bytes)) {
        *error = "bad byte " + t[i].text;
        return false;
      }
    }
    // A mnemonic with nothing after its letters is a three-byte entry without a modifier count. An
    // empty quoted text sets any_bytes and so gives the four-byte form, which is a different
    // entry.
    if (!any_bytes && mods.empty()) {
      d->mnemonics.insert(d->mnemonics.end(), {3, static_cast<uint8_t>(t[1].text[0]), static_cast<uint8_t>(t[1].text[1])});
      return true;
    }
    const size_t len = 3 + 1 + mods.size() + bytes.size();
    if (len > 255) {
      *error = "mnemonic too long";
      return false;
    }
    d->mnemonics.push_back(static_cast<uint8_t>(len));
    d->mnemonics.push_back(static_cast<uint8_t>(t[1].text[0]));
    d->mnemonics.push_back(static_cast<uint8_t>(t[1].text[1]));
    // The count includes itself, so it is 1 without modifiers. CS with pad 5 and ESC "J" becomes
    // 07 43 53 02 85 1B 4A.
    d->mnemonics.push_back(static_cast<uint8_t>(1 + mods.size()));
    d->mnemonics.insert(d->mnemonics.end(), mods.begin(), mods.end());
    d->mnemonics.insert(d->mnemonics.end(), bytes.begin(), bytes.end());
    return true;
  }
  *error = "unknown word " + w;
  return false;
}

}  // namespace

bool tcfg_compile(const std::string& text, TcfgConfig* out, std::string* error) {
  *out = TcfgConfig{};
  // Models and maps are blocks closed by end and cannot be nested; inside a model, every line
  // except a lone end goes to model_line. The first error stops the compilation, and out then
  // holds the blocks completed before it.
  enum { TOP, MODEL, MAP } where = TOP;
  Draft draft;
  size_t start = 0;
  int line_no = 0;
  std::string why;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    std::vector<Token> t;
    bool ok = tokenize(line, &t, &why);
    if (ok && !t.empty()) {
      const std::string& w = t[0].text;
      if (where == TOP && w == "model" && t.size() == 2 && !t[1].quoted && t[1].text.size() <= 8) {
        draft = Draft{};
        draft.name = t[1].text;
        for (const TcfgModel& m : out->models) {
          // Stored names are padded and the draft's is not, so the padding comes off before the
          // comparison.
          if (trimmed(m.name) == draft.name) {
            why = "model " + draft.name + " defined twice";
            ok = false;
          }
        }
        where = MODEL;
      } else if (where == TOP && w == "map" && t.size() == 1) {
        where = MAP;
      } else if (where != TOP && w == "end" && t.size() == 1) {
        if (where == MODEL) out->models.push_back(TcfgModel{padded(draft.name), build(draft)});
        where = TOP;
      } else if (where == MODEL) {
        ok = model_line(&draft, t, &why);
      } else if (where == MAP && t.size() == 2 && t[0].text.size() == 2 && t[1].text.size() <= 8) {
        out->map.push_back(TcfgMapEntry{t[0].text, padded(t[1].text)});
      } else if (where == MAP && t.size() == 2 && t[0].text == "all" && !t[0].quoted && t[1].text.size() <= 8) {
        // Every two-character task id a session can have, in task-number
        // order: the map is searched only with such ids.
        for (int32_t number = 0; number <= TASK_TWO_CHAR_LAST; ++number) {
          char id[TASK_ID_SIZE] = {};
          // Numbers for which no id can be made are skipped. The entries are added behind those
          // already in the map, so individual lines written before all stay ahead of it.
          if (task_id_from_number(number, id) >= 0) out->map.push_back(TcfgMapEntry{std::string(id, 2), padded(t[1].text)});
        }
      } else {
        why = "unexpected " + w;
        ok = false;
      }
    }
    if (!ok) {
      *error = "line " + std::to_string(line_no) + ": " + why;
      return false;
    }
    // Leaves after a last line without a newline. Text that does end in one gets a further empty
    // line, which counts in the number reported for a missing end.
    if (end == text.size()) break;
  }
  if (where != TOP) {
    *error = "line " + std::to_string(line_no) + ": missing end";
    return false;
  }
  return true;
}

namespace {

// Trusts the offsets and length bytes inside the definition and checks no bounds, so the
// definition must be well formed, as build makes it or the record check accepts it.
std::string dump_model(const TcfgModel& m) {
  const uint8_t* d = m.def.data();
  std::string out = "model " + trimmed(m.name) + "\n";
  uint16_t flags = tdef_be16(d);
  out += "  flags";
  if (flags == 0) out += " none";
  for (const FlagName& f : FLAG_NAMES) {
    if (flags & f.bit) {
      out += std::string(" ") + f.name;
      // Named bits are taken out as they are written; what remains follows as one decimal number.
      flags = static_cast<uint16_t>(flags & ~f.bit);
    }
  }
  if (flags != 0) out += " " + std::to_string(flags);
  out += "\n  rows " + std::to_string(d[TDEF_ROWS]) + "\n  columns " + std::to_string(d[TDEF_COLUMNS]) + "\n";
  out += "  escape-key " + one_byte(d[TDEF_ESCAPE_KEY]) + "\n  erase " + one_byte(d[TDEF_ERASE]) + "\n";
  out += "  pad " + one_byte(d[TDEF_PAD_CHAR]) + "\n  fill " + one_byte(d[TDEF_FILL_CHAR]) + "\n";
  const uint8_t* t = d + tdef_be16(d + 2 * TDEF_WORD_TEMPLATE);
  if (t[0] != 0) {
    out += "  address";
    const int n = t[0] - 2;
    std::string run;
    for (int i = 0; i < n; ++i) {
      // The bytes before a placeholder are flushed first, so text and placeholders keep their
      // order. A base of zero is written without a plus sign.
      if (i == t[1] || i == t[2]) {
        out += bytes_text(reinterpret_cast<const uint8_t*>(run.data()), run.size());
        run.clear();
        out += i == t[1] ? " row" : " column";
        if (t[3 + i] != 0) out += "+" + std::to_string(t[3 + i]);
      } else {
        run += static_cast<char>(t[3 + i]);
      }
    }
    out += bytes_text(reinterpret_cast<const uint8_t*>(run.data()), run.size()) + "\n";
  }
  const uint8_t* ig = d + tdef_be16(d + 2 * TDEF_WORD_IGNORE);
  out += "  ignore" + bytes_text(ig + 1, ig[0]) + "\n";
  const size_t keys = tdef_be16(d + 2 * TDEF_WORD_KEYS);
  for (size_t p = keys + 2; p < keys + 2 + tdef_be16(d + keys);) {
    const uint8_t len = d[p];
    // The code is read back as signed, so FFFC becomes -4 and finds its label UA.
    out += "  key " + key_label(static_cast<int16_t>(tdef_be16(d + p + 1))) + bytes_text(d + p + 3, len - 3u) + "\n";
    p += len;
  }
  const size_t mn = tdef_be16(d + 2 * TDEF_WORD_MNEMONICS);
  for (size_t p = mn + 2; p < mn + 2 + tdef_be16(d + mn);) {
    const uint8_t len = d[p];
    out += "  mnemonic ";
    out += static_cast<char>(d[p + 1]);
    out += static_cast<char>(d[p + 2]);
    if (len > 3) {
      const uint8_t nmod = d[p + 3];
      for (int k = 1; k < nmod; ++k) {
        const uint8_t mod = d[p + 3 + k];
        if (mod >= 0x80 && mod < 0xA0) {
          out += " pad " + std::to_string(mod - 0x80);
        } else if (mod >= 0xA0 && mod < 0xC0) {
          out += " scroll-pad " + std::to_string(mod - 0xA0);
        } else {
          out += " effect " + std::to_string(mod);
        }
      }
      const size_t seq = len - 3u - nmod;
      // Keeps the four-byte form with neither modifiers nor bytes apart from the three-byte one:
      // without the empty quotes, compiling the dump would give the shorter entry.
      if (seq == 0 && nmod == 1) out += " \"\"";
      out += bytes_text(d + p + 3 + nmod, seq);
    }
    out += "\n";
    p += len;
  }
  return out + "end\n";
}

}  // namespace

std::string tcfg_dump(const TcfgConfig& config) {
  // Models in key order, as the file holds them.
  std::vector<const TcfgModel*> models;
  // Sorts pointers, which leaves the caller's configuration in its own order. The map is written
  // as it stands.
  for (const TcfgModel& m : config.models) models.push_back(&m);
  std::sort(models.begin(), models.end(), [](const TcfgModel* a, const TcfgModel* b) { return a->name < b->name; });
  std::string out;
  for (const TcfgModel* m : models) out += dump_model(*m) + "\n";
  out += "map\n";
  for (const TcfgMapEntry& e : config.map) out += "  " + e.id + " " + trimmed(e.model) + "\n";
  return out + "end\n";
}

bool tcfg_validate(const TcfgModel& model, std::string* error) {
  const std::string name = trimmed(model.name);
  int count = 0;
  // Must come first: the walks below step by length bytes taken from the definition and have no
  // bounds checks of their own.
  const int check = term_definition_check(model.def.data(), model.def.size(), 1, &count);
  if (check == TDEF_INVALID) {
    *error = name + ": not a valid definition";
    return false;
  }
  if (check == TDEF_COUNT_REFUSED) {
    *error = name + ": a windowed model needs 6 to 200 mnemonics, not " + std::to_string(count);
    return false;
  }
  const uint8_t* d = model.def.data();
  std::vector<uint16_t> codes;
  const size_t mn = tdef_be16(d + 2 * TDEF_WORD_MNEMONICS);
  for (size_t p = mn + 2; p < mn + 2 + tdef_be16(d + mn); p += d[p]) codes.push_back(tdef_be16(d + p + 1));
  // Sorting puts equal codes side by side, so one pass over neighbours finds any mnemonic defined
  // twice.
  std::sort(codes.begin(), codes.end());
  for (size_t i = 1; i < codes.size(); ++i) {
    if (codes[i] == codes[i - 1]) {
      *error = name + ": mnemonic " + std::string{static_cast<char>(codes[i] >> 8), static_cast<char>(codes[i] & 0xFF)} +
               " defined twice";
      return false;
    }
  }
  struct Key {
    int code;
    std::string bytes;
  };
  std::vector<Key> keys;
  const size_t kl = tdef_be16(d + 2 * TDEF_WORD_KEYS);
  for (size_t p = kl + 2; p < kl + 2 + tdef_be16(d + kl); p += d[p]) {
    keys.push_back(Key{static_cast<int16_t>(tdef_be16(d + p + 1)), std::string(reinterpret_cast<const char*>(d + p + 3), d[p] - 3u)});
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      // A key is shadowed when another key's bytes are the beginning of its own: ESC "[" hides ESC
      // "[A". For two identical sequences, the i < j test names the later key as the shadowed one.
      if (i != j && keys[j].bytes.compare(0, keys[i].bytes.size(), keys[i].bytes) == 0 &&
          (keys[j].bytes.size() > keys[i].bytes.size() || i < j)) {
        *error = name + ": key " + key_label(keys[j].code) + " is shadowed by key " + key_label(keys[i].code);
        return false;
      }
    }
  }
  // The preparation the session runs, on a scratch windowed device.
  DeviceEntry scratch{};
  scratch.window_mode = 1;
  bool prepared = false;
  {
    ErrGuard guard;
    // The steps run in order and stop at the first refusal. A raised error or a missing screen
    // also counts as a refusal.
    prepared = term_definition_install(&scratch, d, model.def.size()) && term_definition_setup(&scratch) &&
               scratch.term_screen != nullptr && !guard.failed();
  }
  // Releases what the preparation hung on the scratch device, whether it succeeded or not; the
  // verdict is already in prepared.
  mem_free(scratch.term_screen_image);
  mem_free(scratch.term_input.base);
  term_definition_reset(&scratch);
  if (!prepared) {
    *error = name + ": the preparation refused it";
    return false;
  }
  return true;
}

// Builds the record as a head that starts with the name, an offset word, the level header and the
// definition. Whatever is not set here stays zero.
std::vector<uint8_t> tcfg_model_record(const TcfgModel& model) {
  const size_t head = TCFG_RECORD_HEAD + 2 + TCFG_LEVEL_HEADER;
  std::vector<uint8_t> data(head + model.def.size(), 0);
  std::memcpy(data.data(), model.name.data(), std::min<size_t>(8, model.name.size()));
  tdef_put_be16(data.data() + TCFG_RECORD_HEAD, 2);  // the level header follows the offset word
  uint8_t* h = data.data() + TCFG_RECORD_HEAD + 2;
  h[2] = 1;
  h[3] = 7;
  tdef_put_be16(h + 4, static_cast<uint16_t>(model.def.size()));
  if (!model.def.empty()) std::memcpy(data.data() + head, model.def.data(), model.def.size());
  return data;
}

// Ten bytes for each entry, a two-character id and an eight-character model name, with no count or
// end mark; the record's length tells where the map stops.
std::vector<uint8_t> tcfg_map_record(const TcfgConfig& config) {
  std::vector<uint8_t> data;
  for (const TcfgMapEntry& e : config.map) {
    std::string id = e.id;
    id.resize(2, ' ');
    const std::string model = padded(e.model);
    data.insert(data.end(), id.begin(), id.end());
    data.insert(data.end(), model.begin(), model.end());
  }
  return data;
}

bool tcfg_model_from_record(const std::string& key, const uint8_t* data, size_t length, TcfgModel* out) {
  if (length > 0xFFFF) return false;
  std::vector<uint8_t> record(length + 2);
  const uint16_t a = static_cast<uint16_t>(length);
  // Puts the length word back in front of the data, as in the I/O buffer, because the check takes
  // the record in that form. It returns the size of the definition, negative when refused, and
  // sets at to where it begins.
  std::memcpy(record.data(), &a, 2);
  std::memcpy(record.data() + 2, data, length);
  size_t at = 0;
  const int n = term_model_record_check(record.data(), record.size(), &at);
  if (n < 0) return false;
  // The name comes from the record's key, not from the copy of the name held inside the record.
  out->name = padded(key);
  out->def.assign(record.begin() + static_cast<long>(at), record.begin() + static_cast<long>(at) + n);
  return true;
}

void tcfg_map_from_record(const uint8_t* data, size_t length, TcfgConfig* out) {
  // Stops at an id that begins with a zero byte or when less than a whole entry is left, so zero
  // filling after the map adds nothing.
  for (size_t p = 0; p + TCFG_MAP_ENTRY <= length && data[p] != 0; p += TCFG_MAP_ENTRY) {
    out->map.push_back(TcfgMapEntry{std::string(reinterpret_cast<const char*>(data + p), 2),
                                    std::string(reinterpret_cast<const char*>(data + p + 2), 8)});
  }
}
