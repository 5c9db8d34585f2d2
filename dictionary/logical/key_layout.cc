// The key-layout compiler: a table-driven walk of the layout text that
// turns it into the keys of T0 (header, data-name and literal segments, end
// byte) and the key geometry of the entry.
#include <cstring>
#include <vector>

#include "dictionary/dataname_internal.h"
#include "dictionary/logical/logical_file.h"
#include "values/memory.h"

namespace {

// Reads the current logical file's layout text one character at a time, replaces it in the entry
// with compiled segment bytes, and records the key lengths and counts. dict_compile_key_layout
// hands the text to Compiler::run, where NEXT picks a state from the character's class and act
// does that state's work and says where to read on. Finished names and literals are appended to
// out, and end_key closes their key. default_primary has to come after run, since it adds a key 0
// only when the text completed none. The entry is written last, so an error raised earlier finds
// its text still in place.
constexpr uint8_t STOP = 98;
constexpr int STATES = 26;
// The columns of NEXT; dict_key_layout_char_class must return 0 to 11 in the same order.
constexpr int CLASSES = 12;
// A literal's length is stored in one byte of its segment.
constexpr int LITERAL_MAX = 255;
// Key numbers and option numbers each go into one byte of T0.
constexpr int NUMBER_MAX = 255;
constexpr int ERR_BAD_KEY_LAYOUT = 174;
constexpr int ERR_MEMORY = 33;

// Next state by state and character class.
constexpr uint8_t NEXT[STATES][CLASSES] = {
    {0, 1, 98, 98, 98, 98, 98, 98, 98, 98, 98, 98},      // 0
    {98, 1, 98, 2, 98, 98, 98, 98, 98, 98, 98, 98},      // 1
    {98, 98, 98, 3, 98, 98, 98, 98, 98, 98, 98, 98},     // 2
    {4, 4, 98, 3, 98, 98, 98, 98, 98, 19, 22, 98},       // 3
    {4, 4, 4, 5, 6, 98, 98, 15, 15, 98, 98, 98},         // 4
    {98, 98, 98, 98, 6, 98, 98, 15, 15, 98, 98, 98},     // 5
    {7, 11, 98, 6, 98, 98, 98, 98, 98, 98, 98, 98},      // 6
    {7, 98, 98, 98, 98, 8, 14, 98, 98, 98, 98, 98},      // 7
    {9, 11, 98, 8, 98, 98, 98, 98, 98, 98, 98, 98},      // 8
    {9, 98, 98, 98, 98, 10, 14, 98, 98, 98, 98, 98},     // 9
    {98, 11, 98, 10, 98, 98, 98, 98, 98, 98, 98, 98},    // 10
    {98, 11, 98, 98, 98, 12, 14, 98, 98, 98, 98, 98},    // 11
    {98, 13, 98, 12, 98, 98, 98, 98, 98, 98, 98, 98},    // 12
    {98, 13, 98, 98, 98, 98, 14, 98, 98, 98, 98, 98},    // 13
    {98, 98, 98, 14, 98, 98, 98, 15, 15, 98, 98, 98},    // 14
    {98, 98, 98, 15, 98, 98, 98, 16, 17, 98, 98, 98},    // 15
    {4, 4, 98, 3, 98, 98, 98, 98, 98, 19, 22, 98},       // 16
    {0, 98, 98, 18, 98, 98, 98, 98, 98, 98, 98, 98},     // 17
    {0, 98, 98, 18, 98, 98, 98, 98, 98, 98, 98, 98},     // 18
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 21, 20, 98},    // 19
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 21, 20, 98},    // 20
    {98, 98, 98, 21, 98, 98, 98, 25, 25, 98, 98, 98},    // 21
    {23, 23, 98, 98, 98, 98, 98, 98, 98, 98, 24, 98},    // 22
    {23, 23, 98, 98, 98, 98, 98, 98, 98, 98, 24, 98},    // 23
    {98, 98, 98, 24, 98, 98, 98, 25, 25, 98, 98, 98},    // 24
    {98, 98, 98, 25, 98, 98, 98, 16, 17, 98, 98, 98},    // 25
};

// The action run on entering each state (0 none: states 3, 5, 6, 8, 10,
// 12, 14, 18, 21 and 24 only move on), and whether the character that led
// there is read again in the new state.
enum Action : uint8_t {
  A_NONE, A_START_KEY, A_KEY_DIGIT, A_KEY_HEADER, A_NAME_CHAR, A_OPTION_1, A_OPTION_2, A_FIRST_DIGIT,
  A_SECOND_DIGIT, A_FINISH_NAME, A_NEXT_SEGMENT, A_END_KEY, A_TEXT_LITERAL, A_LITERAL_CHAR, A_HEX_LITERAL,
  A_HEX_CHAR, A_FINISH_LITERAL
};
constexpr Action ACTION[STATES] = {
    A_START_KEY, A_KEY_DIGIT, A_KEY_HEADER, A_NONE, A_NAME_CHAR, A_NONE, A_NONE, A_OPTION_1, A_NONE,
    A_OPTION_2, A_NONE, A_FIRST_DIGIT, A_NONE, A_SECOND_DIGIT, A_NONE, A_FINISH_NAME, A_NEXT_SEGMENT,
    A_END_KEY, A_NONE, A_TEXT_LITERAL, A_LITERAL_CHAR, A_NONE, A_HEX_LITERAL, A_HEX_CHAR, A_NONE,
    A_FINISH_LITERAL};
constexpr bool AGAIN[STATES] = {false, false, true, false, false, false, false, false, false,
                                false, false, false, false, false, false, true, false, false,
                                false, false, false, false, false, false, false, true};

// The state of one compilation. Fields of the open key are reset when its word is read, fields of
// the open segment by start_segment, and the geometry changes only when a key is complete, so an
// abandoned key leaves no trace in it.
struct Compiler {
  const FormatBlock* format;
  std::vector<uint8_t> out;
  size_t key_start = 0;       // offset of the open key's header
  bool key_open = false;
  uint32_t key_number = 0;
  uint32_t key_len = 0;
  uint32_t segments = 0;
  // Only the first name_len bytes are meaningful; finish_name pads a copy with blanks for the
  // lookup.
  uint8_t name[FMT_DATANAME_LEN];
  uint32_t name_len = 0;
  bool name_too_long = false;
  uint8_t option[2] = {0, 0};
  bool second_option = false;
  uint32_t number[2] = {0, 0};
  uint8_t literal_kind = 0;
  std::vector<uint8_t> literal;
  // Geometry so far.
  bool primary_defined = false;  // a key 0 was completed
  size_t primary_at = 0, primary_size = 0;
  uint32_t primary_len = 0, max_secondary = 0, key_count = 0, max_segments = 0;
  size_t completed_end = 0;  // T0 bytes of the keys completed so far

  void start_segment() {
    name_len = 0;
    name_too_long = false;
    option[0] = option[1] = 0;
    second_option = false;
    number[0] = number[1] = 0;
    literal.clear();
    literal_kind = 0;
  }
  // The limit is tested after each digit, so the value never passes 2559 and cannot wrap: "256" is
  // refused at its last digit, when 25 * 10 + 6 exceeds 255.
  static void accumulate(uint32_t* n, uint8_t digit) {
    *n = *n * 10 + static_cast<uint32_t>(digit - '0');
    if (*n > NUMBER_MAX) dict_error(ERR_BAD_KEY_LAYOUT);
  }
  // Key lengths end up in single bytes of the entry, hence the limit of 255 over all segments
  // together.
  void grow_key(uint32_t by) {
    key_len += by;
    if (key_len > 255) dict_error(ERR_BAD_KEY_LAYOUT);
  }
  // Emits a five-byte segment: data-name index, kind, option flags and the two numbers. A name
  // that is not found is still stored, with index 0.
  void finish_name() {
    uint8_t blank_name[FMT_DATANAME_LEN];
    std::memset(blank_name, ' ', sizeof blank_name);
    std::memcpy(blank_name, name, name_len);
    // A name longer than any data name finds none (a cut copy could match
    // another one).
    const int n = name_too_long ? 0
                                : dict_find_dataname_index(const_cast<FormatBlock*>(format), blank_name,
                                                           FMT_DATANAME_LEN);
    uint8_t flags = 0;
    for (int i = 0; i < 2; ++i) {
      if (option[i] == 0) continue;
      // Only capital C and D are accepted, in either slot; a lower-case letter passes the state
      // table and is refused here.
      if (option[i] == 'C') flags |= KL_OPT_C;
      else if (option[i] == 'D') flags |= KL_OPT_D;
      else dict_error(ERR_BAD_KEY_LAYOUT);
    }
    out.insert(out.end(), {static_cast<uint8_t>(n), KL_SEG_DATANAME, flags, static_cast<uint8_t>(number[0]),
                           static_cast<uint8_t>(number[1])});
    ++segments;
    // A second number is the segment's explicit length and replaces the one derived from the data
    // name, so it counts even when the name is unknown. In "(C,3,5)" the numbers are 3 and 5, and
    // the key grows by 5.
    if (number[1] != 0) {
      grow_key(number[1]);
      return;
    }
    const uint8_t* a = n > 0 ? dict_attr_of(format, static_cast<uint32_t>(n)) : nullptr;
    // Without an explicit length, an unknown name adds nothing to the key length.
    if (a == nullptr) return;
    const int storage = dict_attr_storage_code(a);
    const int decimals = dict_attr_decimals(a);
    const int kind = dict_attr_value_kind(a);
    // In keys other than 0, a value of kind 0 with a storage code or decimals counts by its field
    // width plus one, at most 14: a width of 9 gives 10, a width of 20 gives 14. Key 0 and all
    // other values count by their stored length.
    if (key_number != 0 && kind == 0 && (storage != 0 || decimals != 0)) {
      const int width = dict_field_width(a[0], storage, kind, decimals) + 1;
      grow_key(static_cast<uint32_t>(width < 14 ? width : 14));
    } else {
      grow_key(dict_attr_stored_len(a));
    }
  }
  void finish_literal() {
    std::vector<uint8_t> bytes;
    if (literal_kind == KL_SEG_HEX) {
      // Two digits a byte; an odd count leaves no byte to place the last one in.
      if (literal.size() % 2 != 0) dict_error(ERR_BAD_KEY_LAYOUT);
      for (size_t i = 0; i < literal.size(); i += 2) {
        // Needs no check of its own: act has already turned the digits to upper case and refused
        // anything outside 0-9 and A-F. The digits 4, 1, C, 2 become the bytes 0x41 and 0xC2.
        auto nib = [](uint8_t c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
        bytes.push_back(static_cast<uint8_t>(nib(literal[i]) << 4 | nib(literal[i + 1])));
      }
    } else {
      bytes = literal;
    }
    // A literal has 0 where a data-name segment has its index, so a reader tells them apart by the
    // second byte. An empty literal is stored with length 0 and still counts as a segment.
    out.insert(out.end(), {0, literal_kind, static_cast<uint8_t>(bytes.size())});
    out.insert(out.end(), bytes.begin(), bytes.end());
    ++segments;
    grow_key(static_cast<uint32_t>(bytes.size()));
  }
  void end_key() {
    // The end byte looks like the first byte of a literal. layout_sorts takes a 0 as the end only
    // when T0 stops there or KL_HEADER follows, so nothing may be put between this byte and the
    // next key's header.
    out.push_back(0);
    if (key_number == 0) {
      primary_defined = true;
      primary_len = key_len;
      primary_at = key_start;
      primary_size = out.size() - key_start;
    } else if (key_len > max_secondary) {
      max_secondary = key_len;
    }
    // The count is stored in one byte of the entry.
    if (++key_count > 255) dict_error(ERR_BAD_KEY_LAYOUT);
    if (segments > max_segments) max_segments = segments;
    // Moves the mark that run cuts back to; bytes added after it belong to a key that is not
    // complete yet.
    completed_end = out.size();
    key_open = false;
    start_segment();
  }

  // Runs the action of entering `state` for character c; the index of the
  // next character to read.
  size_t act(int state, uint8_t c, const uint8_t* text, size_t at, size_t len) {
    switch (ACTION[state]) {
      case A_NONE: break;
      case A_START_KEY:
        key_number = 0;
        key_len = 0;
        segments = 0;
        // The word itself is not compared with anything: for "KEY 1" at offset 0, reading goes on
        // at offset 4, the digit. A text too short for the word ends the walk without a key.
        start_segment();
        // The letter and the three that follow form the key's word.
        return at + 1 + 3 < len ? at + 1 + 3 : len;
      case A_KEY_DIGIT: accumulate(&key_number, c); break;
      case A_KEY_HEADER:
        // The blank after the key number leads here and is read again in the new state, which
        // moves on to the first segment. The offset is taken before the header is added, so that a
        // key 0 can later be moved as a whole.
        key_start = out.size();
        key_open = true;
        out.insert(out.end(), {KL_HEADER, KL_HEADER, static_cast<uint8_t>(key_number)});
        return at;
      case A_NAME_CHAR:
        if (name_len < FMT_DATANAME_LEN) name[name_len++] = c;
        else name_too_long = true;
        break;
      case A_OPTION_1:
      case A_OPTION_2: {
        uint8_t& slot = option[ACTION[state] == A_OPTION_1 ? 0 : 1];
        // States 7 and 9 loop on letters, so a second letter in the same option, as in "(CD)",
        // finds the slot filled and is an error.
        if (slot != 0) dict_error(ERR_BAD_KEY_LAYOUT);
        slot = c;
        break;
      }
      case A_FIRST_DIGIT: accumulate(&number[0], c); break;
      case A_SECOND_DIGIT: accumulate(&number[1], c); break;
      case A_FINISH_NAME: finish_name(); return at;
      case A_NEXT_SEGMENT: start_segment(); break;
      case A_END_KEY: end_key(); break;
      case A_TEXT_LITERAL: literal_kind = KL_SEG_TEXT; break;
      case A_LITERAL_CHAR:
        // Checked before the append, so a literal holds at most 255 characters.
        if (literal.size() >= LITERAL_MAX) dict_error(ERR_BAD_KEY_LAYOUT);
        literal.push_back(c);
        break;
      case A_HEX_LITERAL: literal_kind = KL_SEG_HEX; break;
      case A_HEX_CHAR: {
        const uint8_t u = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F'))) dict_error(ERR_BAD_KEY_LAYOUT);
        // Two digits make one byte, so the limit of 510 digits keeps the result within 255 bytes.
        if (literal.size() >= 2 * LITERAL_MAX) dict_error(ERR_BAD_KEY_LAYOUT);
        literal.push_back(u);
        break;
      }
      case A_FINISH_LITERAL: finish_literal(); return at;
    }
    (void)text;
    // The character is used up. The actions that return `at` instead belong to states 2, 15 and
    // 25, whose rows send the same character on to a different state; a rereading state that led
    // back to itself would loop forever.
    return at + 1;
  }

  void run(const uint8_t* text, size_t len) {
    int state = 0;
    size_t at = 0;
    while (at < len) {
      const uint8_t c = text[at];
      const int next = NEXT[state][dict_key_layout_char_class(c)];
      // A character that does not fit is no error: the walk ends with `at` still inside the text,
      // so the open key is not finished below and the keys before it are kept.
      if (next == STOP) break;
      state = next;
      at = act(state, c, text, at, len);
    }
    // A text that ends inside a parenthesis, inside an unclosed literal or just after '+' matches
    // none of the cases below, and its key is dropped.
    if (at >= len) {
      // The text ended: these states finish their key as ';' would.
      switch (state) {
        case 4: case 5: case 14: finish_name(); end_key(); break;
        case 21: case 24: finish_literal(); end_key(); break;
        case 25: end_key(); break;
        default: break;
      }
    }
    // A key cut short by the stop is not stored.
    out.resize(completed_end);
  }

  // The format's default primary key, from its key-flagged data names.
  void default_primary() {
    // A key 0 completed from the text takes precedence over the format's flags.
    if (format == nullptr || format->flagged_count == 0 || primary_defined) return;
    const size_t start = out.size();
    out.insert(out.end(), {KL_HEADER, KL_HEADER, 0});
    uint32_t found = 0, len = 0, segs = 0;
    // Stops as soon as flagged_count names are found; the segments follow the order of the data
    // names in the format.
    for (uint32_t n = 1; n <= format->count && found < format->flagged_count; ++n) {
      const uint8_t* a = dict_attr_of(format, n);
      if (a == nullptr || (a[4] & 0x40) == 0) continue;
      // Both numbers are 0, so the segment has no explicit length and layout_sorts falls back on
      // the data name's stored length.
      out.insert(out.end(), {static_cast<uint8_t>(n), KL_SEG_DATANAME, KL_OPT_C, 0, 0});
      len += a[0];
      ++found;
      ++segs;
    }
    if (len > 255) dict_error(ERR_BAD_KEY_LAYOUT);
    out.push_back(0);
    primary_len = len;
    primary_at = start;
    primary_size = out.size() - start;
    primary_defined = true;
    ++key_count;
    if (segs > max_segments) max_segments = segs;
  }
};

}  // namespace

// The result is a column of NEXT. Class 11 leads to STOP from every state, so a tab, for example,
// ends the walk even inside a text literal.
int dict_key_layout_char_class(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 0;
  if (c >= '0' && c <= '9') return 1;
  switch (c) {
    // These continue a name but cannot begin one: outside text literals only state 4 accepts them.
    case '%': case '-': case '_': return 2;
    case ' ': return 3;
    case '(': return 4;
    case ',': return 5;
    case ')': return 6;
    case '+': return 7;
    case ';': return 8;
    case '"': return 9;
    case '$': return 10;
    default: return 11;
  }
}

// Needs a current logical file whose T0 still holds the text. The compiled block takes the text's
// place, so a second run would read compiled bytes as layout text; layout_built marks the entry as
// done.
void dict_compile_key_layout() {
  LogicalFileEntry* e = g_cur_logical_file;
  Compiler k;
  k.format = e->cached_node != nullptr ? e->cached_node->format : nullptr;
  k.start_segment();
  k.run(e->table[LF_T0_LAYOUT], e->table_len[LF_T0_LAYOUT]);
  k.default_primary();
  std::vector<uint8_t> t0;
  t0.reserve(k.out.size());
  // Keys completed in the order 1, 0, 2 are stored as 0, 1, 2. A default key 0, which
  // default_primary appends at the end, is moved the same way.
  if (k.primary_defined && k.primary_at != 0) {
    // Key 0 goes first; the others keep their order.
    t0.insert(t0.end(), k.out.begin() + static_cast<long>(k.primary_at),
              k.out.begin() + static_cast<long>(k.primary_at + k.primary_size));
    t0.insert(t0.end(), k.out.begin(), k.out.begin() + static_cast<long>(k.primary_at));
    t0.insert(t0.end(), k.out.begin() + static_cast<long>(k.primary_at + k.primary_size), k.out.end());
  } else {
    t0 = k.out;
  }
  uint8_t* block = nullptr;
  // With no keys at all the table becomes null with length 0.
  if (!t0.empty()) {
    block = static_cast<uint8_t*>(mem_alloc(t0.size()));
    if (block == nullptr) dict_error(ERR_MEMORY);
    std::memcpy(block, t0.data(), t0.size());
  }
  // The old text is released only once the new block exists and is filled, so a failed allocation
  // does not lose it.
  mem_free(e->table[LF_T0_LAYOUT]);
  e->table[LF_T0_LAYOUT] = block;
  e->table_len[LF_T0_LAYOUT] = static_cast<uint32_t>(t0.size());
  e->primary_len = static_cast<uint8_t>(k.primary_len);
  e->key_count = static_cast<uint8_t>(k.key_count);
  e->max_segments = static_cast<uint8_t>(k.max_segments);
  e->max_secondary_len = static_cast<uint8_t>(k.max_secondary);
  e->layout_built = 1;
  // An 'I' file without a primary key counts the format's data_start in place of the primary
  // length.
  const uint32_t base = e->type_letter == 'I' && k.primary_len == 0 && k.format != nullptr ? k.format->data_start
                                                                                            : k.primary_len;
  // A primary key of 8 and a longest secondary of 20 give 8 + 20 + 1 = 29; lengths of 100 and 200
  // give 301, which does not fit the byte.
  const uint32_t sort_len = base + k.max_secondary + 1;
  // Too long for a key: left 0 here, refused by the geometry when a sort
  // file is needed.
  e->sort_key_len = static_cast<uint8_t>(sort_len > 255 ? 0 : sort_len);
}
