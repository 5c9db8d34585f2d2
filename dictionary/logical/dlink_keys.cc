// DLINK key expressions: the definitions of T1 compiled once into a small
// postfix code over the value stack, and that code run on a record to
// build a key. The code may come from a data server and its operands carry
// their own lengths, so every walk is bounded by T1's length and every
// field reference by the record it is given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/server_requests.h"
#include "values/decimal.h"
#include "values/encodings.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/numtext.h"
#include "values/strings.h"

// Lets dict_dlink_build_key work out from the operand of a CVT( that the code's cells were stored
// in the other byte order. While it is 0 that test is not made.
uint8_t g_dlink_key_order_rule = 0;
// While set, every CELL operand is byte-swapped as it is loaded. dict_dlink_build_key sets it and
// does not clear it on return, so the order outlasts the key it was found on.
uint8_t g_srv_key_byte_order_swapped = 0;

namespace {

constexpr int ERR_LINK_CORRUPT = 173;
constexpr int ERR_KEY_BUILD = 13;
constexpr int ERR_MEMORY = 33;
// What dict_dlink_compile_keys returns when the new table cannot be allocated; dict_dlink_make_key
// reports a lack of memory as ERR_MEMORY instead.
constexpr int NO_MEMORY = 0xFFFE;
constexpr uint8_t KIND_SCALE = 0x20;  // an integer times 100: NUM('s scale
constexpr uint8_t KEY_FIELD = 0x40;   // attribute flags: a key data name
constexpr int FLOATING = 127;

void put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// The operand is a size byte, the kind, the exponent, then high and low copied in this machine's
// byte order, unlike the big-endian words in the rest of the code. That is why
// dict_dlink_build_key may have to swap them when it loads a cell.
void emit_cell(std::vector<uint8_t>* out, const ValueCell& c) {
  out->push_back(DK_OP_CELL);
  out->push_back(DK_CELL_SIZE);
  uint8_t b[DK_CELL_SIZE];
  b[0] = c.kind;
  b[1] = static_cast<uint8_t>(c.exponent);
  std::memcpy(b + 2, &c.high, 2);
  std::memcpy(b + 4, &c.low, 4);
  out->insert(out->end(), b, b + DK_CELL_SIZE);
}

void emit_number(std::vector<uint8_t>* out, uint8_t kind, int32_t value) {
  ValueCell c{};
  val_set_int(&c, value);
  // Set after val_set_int, so that a KIND_SCALE cell carries a plain integer under its own kind.
  c.kind = kind;
  emit_cell(out, c);
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Steps *p over the operands of op, which must lie before end: false when
// they do not.
bool skip_operands(uint8_t op, const uint8_t** p, const uint8_t* end) {
  const uint32_t left = static_cast<uint32_t>(end - *p);
  uint32_t n = 0;
  if (op == DK_OP_FIELD) {
    n = 4;
  } else if (op == DK_OP_LITERAL) {
    if (left < 2) return false;
    n = 2u + mem_load_be_word(*p);
  } else if (op == DK_OP_CELL) {
    if (left < 1) return false;
    n = 1u + (*p)[0];
  }
  // Checked before *p moves, so on false the caller's pointer still stands at the operands.
  // Operations without operands leave n at 0 and pass.
  if (n > left) return false;
  *p += n;
  return true;
}

// One key text: parts joined by '+'. False outside the rules.
class KeyText {
 public:
  // The code is appended to *out and *extent is only ever raised, so one vector and one extent
  // serve all the keys of a table in turn.
  KeyText(const uint8_t* t, size_t n, std::vector<uint8_t>* out, uint32_t* extent)
      : t_(t), n_(n), out_(out), extent_(extent) {}

  // CVT(E1$(3,10),32)+"A" becomes FIELD 2 10, CELL 32, CVT, NEXT_PART, LITERAL "A". The '+' of a
  // constant such as 100+NUM( is taken inside part() and yields no NEXT_PART. A trailing '+'
  // fails, because part() then finds nothing to read.
  bool compile() {
    for (;;) {
      if (!part()) return false;
      if (at_ == n_) return true;
      if (t_[at_] != '+') return false;
      ++at_;
      out_->push_back(DK_OP_NEXT_PART);
    }
  }

 private:
  // Takes "text" or $hex$, so $0AFF$ gives the two bytes 0A and FF. The next delimiter of the same
  // sort ends the literal, which therefore cannot contain its own delimiter. An empty literal is
  // accepted. Code is emitted and at_ moved only once the whole literal has passed.
  bool literal() {
    if (at_ >= n_ || (t_[at_] != '"' && t_[at_] != '$')) return false;
    const uint8_t delim = t_[at_];
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(t_ + at_ + 1, delim, n_ - at_ - 1));
    if (end == nullptr) return false;
    std::string bytes(reinterpret_cast<const char*>(t_ + at_ + 1), static_cast<size_t>(end - (t_ + at_ + 1)));
    if (delim == '$') {
      if (bytes.size() % 2 != 0) return false;
      std::string raw;
      for (size_t i = 0; i < bytes.size(); i += 2) {
        const int hi = hex_digit(static_cast<uint8_t>(bytes[i])), lo = hex_digit(static_cast<uint8_t>(bytes[i + 1]));
        if (hi < 0 || lo < 0) return false;
        raw.push_back(static_cast<char>(hi << 4 | lo));
      }
      bytes = raw;
    }
    // The length is stored in a 16-bit word.
    if (bytes.size() > 0xFFFF) return false;
    out_->push_back(DK_OP_LITERAL);
    put16(out_, static_cast<uint32_t>(bytes.size()));
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    at_ = static_cast<size_t>(end - t_) + 1;
    return true;
  }
  bool expect(char c) {
    if (at_ >= n_ || t_[at_] != static_cast<uint8_t>(c)) return false;
    ++at_;
    return true;
  }
  bool looking_at(const char* s) const {
    // The unsigned subtraction below relies on at_ never passing n_.
    const size_t k = std::strlen(s);
    return n_ - at_ >= k && std::memcmp(t_ + at_, s, k) == 0;
  }
  // Decimal digits (at least one) into *v, at most 65535.
  bool number(uint32_t* v) {
    size_t start = at_;
    *v = 0;
    while (at_ < n_ && t_[at_] >= '0' && t_[at_] <= '9') {
      *v = *v * 10 + (t_[at_] - '0');
      // Tested after every digit, so *v reaches at most 655359 before it is refused and cannot
      // overflow.
      if (*v > 0xFFFF) return false;
      ++at_;
    }
    return at_ > start;
  }

  // A function opened in front of the field reference. Its remaining arguments follow the
  // reference and its operation must come after them in postfix code, so it is kept here until
  // close() handles it.
  struct Opening {
    char name[4];
    bool constant;
    ValueCell value;
  };

  // Finds the next E1$( first, collects the functions in front of it, emits the field, then closes
  // the functions from the innermost outward. NOT(CVT(E1$(1,4),32)) gives FIELD 0 4, CELL 32, CVT,
  // NOT.
  bool part() {
    if (at_ < n_ && (t_[at_] == '"' || t_[at_] == '$')) return literal();
    const uint8_t* ref = nullptr;
    for (size_t i = at_; i + 4 <= n_; ++i) {
      if (std::memcmp(t_ + i, "E1$(", 4) == 0) {
        ref = t_ + i;
        break;
      }
    }
    if (ref == nullptr) return false;
    const size_t ref_at = static_cast<size_t>(ref - t_);
    std::vector<Opening> openings;
    while (at_ < ref_at) {
      Opening o{};
      if (t_[at_] >= '0' && t_[at_] <= '9') {
        // A constant added to NUM(: one digit and zeros, then "+NUM(".
        const size_t start = at_;
        while (at_ < ref_at && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        if (!looking_at("+NUM(")) return false;
        // 5 and 100 pass, 120 does not.
        for (size_t i = start + 1; i < at_; ++i) {
          if (t_[i] != '0') return false;
        }
        if (num_parse_text(t_ + start, static_cast<uint16_t>(at_ - start), &o.value) != 0) return false;
        o.constant = true;
        // Steps over the '+' only; the NUM( behind it is read below like any other function name.
        ++at_;
      }
      // A function name is four bytes with its parenthesis, so the names have to fill the space up
      // to the reference exactly.
      if (ref_at - at_ < 4) return false;
      std::memcpy(o.name, t_ + at_, 4);
      if (o.constant && std::memcmp(o.name, "NUM(", 4) != 0) return false;
      at_ += 4;
      openings.push_back(o);
    }
    at_ += 4;
    uint32_t start = 0, length = 0;
    if (!number(&start) || !expect(',') || !number(&length) || !expect(')') || start == 0) return false;
    out_->push_back(DK_OP_FIELD);
    // Positions count from 1 in the text and from 0 in the code: E1$(11,5) is stored as offset 10
    // and length 5, and raises the extent to 15.
    put16(out_, start - 1);
    put16(out_, length);
    if (start - 1 + length > *extent_) *extent_ = start - 1 + length;
    for (size_t i = openings.size(); i-- > 0;) {
      if (!close(openings[i])) return false;
    }
    return true;
  }

  bool close(const Opening& o) {
    uint32_t v = 0;
    if (std::memcmp(o.name, "CVT(", 4) == 0) {
      if (!expect(',') || !number(&v) || !expect(')')) return false;
      emit_number(out_, VALUE_INT, static_cast<int32_t>(v));
      out_->push_back(DK_OP_CVT);
    } else if (std::memcmp(o.name, "NOT(", 4) == 0) {
      if (!expect(')')) return false;
      out_->push_back(DK_OP_NOT);
    } else if (std::memcmp(o.name, "NUM(", 4) == 0) {
      if (looking_at(",NTP=")) {
        at_ += 5;
        if (!number(&v)) return false;
      }
      if (!expect(')')) return false;
      // Without NTP= the cell still goes out, holding 0, because the NUM operation expects a
      // second operand beside the field.
      emit_number(out_, VALUE_INT, static_cast<int32_t>(v));
      if (looking_at("/10^")) {
        at_ += 4;
        uint32_t d = 0;
        if (!number(&d)) return false;
        // /10^2 is stored as 3. The cell is pushed after the NTP= cell, and its kind tells the two
        // apart.
        emit_number(out_, KIND_SCALE, static_cast<int32_t>(d + 1));
      }
      out_->push_back(DK_OP_NUM);
      // Emitted after NUM, so that ADD finds the converted number and the constant as its two
      // operands.
      if (o.constant) {
        emit_cell(out_, o.value);
        out_->push_back(DK_OP_ADD);
      }
    } else if (std::memcmp(o.name, "STR(", 4) == 0) {
      // The mask is optional. When given, it becomes a literal pushed above the value, which is
      // why dict_dlink_build_key asks for only one cell before STR.
      if (at_ < n_ && t_[at_] == ':' && (++at_, !literal())) return false;
      if (!expect(')')) return false;
      out_->push_back(DK_OP_STR);
    } else if (std::memcmp(o.name, "XOR(", 4) == 0 || std::memcmp(o.name, "IOR(", 4) == 0) {
      if (!expect(',') || !literal() || !expect(')')) return false;
      out_->push_back(o.name[0] == 'X' ? DK_OP_XOR : DK_OP_IOR);
    } else if (o.name[3] == '(') {
      // Another function: passed over without code.
      if (!expect(')')) return false;
    }
    return true;
  }

  const uint8_t* t_;
  size_t n_;
  size_t at_ = 0;
  std::vector<uint8_t>* out_;
  uint32_t* extent_;
};

// The primary key of the format's key data names.
void default_primary(std::vector<uint8_t>* out, uint32_t* extent) {
  // The length is known only at the end, so a zero word holds its place. It counts itself and the
  // key number: an entry without code has length 3.
  const size_t len_at = out->size();
  put16(out, 0);
  out->push_back(0);
  const LogicalFileChannelNode* node = g_cur_logical_file->cached_node;
  const FormatBlock* f = node != nullptr ? node->format : nullptr;
  bool first = true;
  // When there is no format, or none of its data names is flagged as a key, the entry stays
  // without code and the primary key builds successfully as an empty string.
  for (uint32_t n = 1; f != nullptr && n <= f->count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    if (a == nullptr || (a[4] & KEY_FIELD) == 0) continue;
    if (!first) out->push_back(DK_OP_NEXT_PART);
    first = false;
    const uint32_t start = dict_attr_start(a);
    // A start of 0 is taken as the first byte, the same as 1.
    const uint32_t offset = start == 0 ? 0 : start - 1;
    out->push_back(DK_OP_FIELD);
    put16(out, offset);
    put16(out, a[0]);
    if (offset + a[0] > *extent) *extent = offset + a[0];
  }
  const size_t len = out->size() - len_at;
  (*out)[len_at] = static_cast<uint8_t>(len >> 8);
  (*out)[len_at + 1] = static_cast<uint8_t>(len);
}

// The entry of key k (see dict_dlink_build_key) in code of length n, or
// null; *end is the entry's end.
const uint8_t* find_key(const uint8_t* code, uint32_t n, int k, const uint8_t** end) {
  // A first byte of 1 marks compiled code; T1 still holding definitions starts with 0 and has no
  // keys to find here.
  if (code == nullptr || n < DK_HEADER || code[0] != 1) return nullptr;
  uint32_t at = DK_HEADER;
  int secondary = 0;
  while (at + 3 <= n) {
    const uint32_t len = mem_load_be_word(code + at);
    if (len == 0) return nullptr;
    // A shorter entry could not hold its own length and number, and a longer one would lead the
    // caller past the code.
    if (len < 3 || at + len > n) return nullptr;
    const uint8_t number = code[at + 2];
    if (number != 0) ++secondary;
    // k from 0 up is a key number, 0 being the primary key. A negative k counts secondary keys in
    // table order: -2 finds the second entry with a nonzero number, whatever that number is.
    if ((k >= 0 && number == k) || (k < 0 && number != 0 && secondary == -k)) {
      *end = code + at + len;
      return code + at;
    }
    at += len;
  }
  return nullptr;
}

// Runs one handler at floating precision under the guard: false when it
// raised.
template <class F>
bool floating(F f) {
  // Both values belong to the running statement and are put back before the guard is asked, so a
  // raised error leaves them as they were. g_result_is_error is cleared first, so that once f has
  // run the flag speaks for f alone.
  const int precision = g_precision;
  const uint8_t stmt = g_stmt_opcode;
  g_precision = FLOATING;
  g_stmt_opcode = STMT_DUMP;
  ErrGuard guard;
  g_result_is_error = 0;
  f();
  g_precision = static_cast<uint8_t>(precision);
  g_stmt_opcode = stmt;
  return !guard.failed();
}

}  // namespace

void dict_dlink_set_reply(int key, int part, int result, int error) {
  g_ds_reply_first = static_cast<uint32_t>(key);
  g_ds_reply_second = static_cast<uint32_t>(part);
  // A negative result wraps: -3 is stored as 0xFFFFFFFD.
  g_ds_reply_third = static_cast<uint32_t>(result);
  g_ds_reply_fourth = static_cast<uint32_t>(error);
}

// Replaces the definitions in T1 of the current logical file by code: the byte 1, the extent as a
// word, one entry per key and a zero word. A nonzero first byte means this is done, so repeated
// calls return at once. All code is gathered in a separate vector, so definitions refused with
// ERR_LINK_CORRUPT stay in place unchanged.
int dict_dlink_compile_keys() {
  LogicalFileEntry* e = g_cur_logical_file;
  uint8_t* t1 = e->table[LF_T1_KEYS];
  const uint32_t n = e->table_len[LF_T1_KEYS];
  if (t1 != nullptr && n > 0 && t1[0] != 0) return 0;
  std::vector<uint8_t> out = {1, 0, 0};
  uint32_t extent = 0;
  bool primary = false;
  if (t1 != nullptr && n >= 2) {
    const uint32_t count = t1[1];
    // The entries, of 8 or 10 bytes, and where the texts begin.
    uint32_t at = 2;
    std::vector<uint32_t> entry_at;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 4 > n) return ERR_LINK_CORRUPT;
      entry_at.push_back(at);
      // A length byte of 0 marks the wide entry, whose text length is a word in the next two
      // bytes. The texts start after the last entry, so all entries must be stepped over before
      // any text can be located.
      at += t1[at + 3] == 0 ? DK_ENTRY_WIDE : DK_ENTRY;
      if (at > n) return ERR_LINK_CORRUPT;
    }
    const uint32_t texts = at;
    for (uint32_t p : entry_at) {
      const uint8_t number = t1[p];
      const uint32_t offset = mem_load_be_word(t1 + p + 1);
      const uint32_t len = t1[p + 3] != 0 ? t1[p + 3] : mem_load_be_word(t1 + p + 4);
      // Offsets count from 1 at the start of the texts: with a single 8-byte entry the texts begin
      // at byte 10, and offset 1 means byte 10.
      if (offset == 0 || uint64_t{texts} + offset - 1 + len > n) return ERR_LINK_CORRUPT;
      const uint8_t* text = t1 + texts + offset - 1;
      // A text without any parenthesis, such as a lone quoted literal, is refused before it is
      // parsed.
      if (std::memchr(text, '(', len) == nullptr) return ERR_LINK_CORRUPT;
      const size_t key_at = out.size();
      put16(&out, 0);
      out.push_back(number);
      KeyText k(text, len, &out, &extent);
      if (!k.compile()) return ERR_LINK_CORRUPT;
      const size_t key_len = out.size() - key_at;
      if (key_len > 0xFFFF) return ERR_LINK_CORRUPT;
      out[key_at] = static_cast<uint8_t>(key_len >> 8);
      out[key_at + 1] = static_cast<uint8_t>(key_len);
      primary = primary || number == 0;
    }
  }
  // The default entry lands behind the secondary keys, which does no harm because find_key goes by
  // number and not by place.
  if (!primary) default_primary(&out, &extent);
  if (extent > 0xFFFF) return ERR_LINK_CORRUPT;
  out[1] = static_cast<uint8_t>(extent >> 8);
  out[2] = static_cast<uint8_t>(extent);
  // The zero length that ends the walk in find_key.
  put16(&out, 0);
  // The old block is reused when it is large enough. The vector holds copies of everything taken
  // from the definitions, so they can be overwritten.
  if (t1 == nullptr || n < out.size()) {
    uint8_t* p = static_cast<uint8_t*>(mem_alloc(out.size()));
    if (p == nullptr) {
      mem_free(t1);
      // Pointer and length are cleared together, so the entry does not keep a freed block.
      e->table[LF_T1_KEYS] = nullptr;
      e->table_len[LF_T1_KEYS] = 0;
      return NO_MEMORY;
    }
    mem_free(t1);
    t1 = p;
  }
  std::memcpy(t1, out.data(), out.size());
  e->table[LF_T1_KEYS] = t1;
  e->table_len[LF_T1_KEYS] = static_cast<uint32_t>(out.size());
  return 0;
}

// Appends key k to *out, a secondary key with its number as the first byte. Returns 0, -1 when the
// code has no such key, -3 when a NUM( failed and -2 for any other failure. After a failure *out
// may already hold the number and earlier parts, so the caller has to discard it.
int dict_dlink_build_key(const uint8_t* code, uint32_t code_len, const uint8_t* record, uint32_t rec_len, int k,
                         std::string* out) {
  const uint8_t* end = nullptr;
  const uint8_t* key = find_key(code, code_len, k, &end);
  if (key == nullptr) return -1;
  const uint8_t number = key[2];
  if (number != 0) out->push_back(static_cast<char>(number));
  // The stack grows downward: top - 1 is the next free cell, and top equal to base means no
  // operands.
  ValueCell* const base = g_vstack_top;
  const uint32_t strings = g_strarea_top;
  ValueCell* top = base;
  int part = 1;
  int result = 0;
  int error = 0;
  auto room = [&](int cells) { return top - cells >= g_vstack_limit; };
  auto take_part = [&]() {
    // Only the top cell counts, and only when it is a string; a part that ends in a number adds
    // nothing to the key. The bytes are copied here, before the string area is wound back at the
    // end.
    if (top < base && top->kind == VALUE_STRING) out->append(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top));
    top = base;
  };
  for (const uint8_t* p = key + 3; p < end && result == 0;) {
    const uint8_t op = *p++;
    const uint32_t left = static_cast<uint32_t>(end - p);
    switch (op) {
      case DK_OP_FIELD: {
        if (left < 4 || !room(1)) {
          result = -2;
          break;
        }
        const uint32_t offset = mem_load_be_word(p), length = mem_load_be_word(p + 2);
        p += 4;
        if (uint64_t{offset} + length > rec_len) {
          result = -2;  // a field past the record: no key
          break;
        }
        ErrGuard guard;
        val_set_string(top - 1, record + offset, length);
        if (guard.failed()) {
          result = -2;
          break;
        }
        --top;
        break;
      }
      case DK_OP_NEXT_PART:
        take_part();
        ++part;
        break;
      case DK_OP_LITERAL: {
        const uint32_t len = left >= 2 ? mem_load_be_word(p) : 0;
        if (left < 2 || len > left - 2 || !room(1)) {
          result = -2;
          break;
        }
        ErrGuard guard;
        val_set_string(top - 1, p + 2, len);
        p += 2 + len;
        if (guard.failed()) {
          result = -2;
          break;
        }
        --top;
        break;
      }
      case DK_OP_CELL: {
        const uint32_t len = left >= 1 ? p[0] : 0;
        if (left < 1 || len > left - 1 || !room(1)) {
          result = -2;
          break;
        }
        ValueCell c{};
        uint8_t b[DK_CELL_SIZE] = {};
        // The operand's own length decides how far p moves, DK_CELL_SIZE how much of it is used. A
        // shorter cell leaves the rest zero, a longer one is cut.
        std::memcpy(b, p + 1, len < DK_CELL_SIZE ? len : DK_CELL_SIZE);
        c.kind = b[0];
        c.exponent = static_cast<int8_t>(b[1]);
        std::memcpy(&c.high, b + 2, 2);
        std::memcpy(&c.low, b + 4, 4);
        if (g_srv_key_byte_order_swapped) {
          c.high = static_cast<uint16_t>(c.high >> 8 | c.high << 8);
          c.low = __builtin_bswap32(c.low);
        }
        p += 1 + len;
        *--top = c;
        break;
      }
      case DK_OP_CVT: case DK_OP_NOT: case DK_OP_XOR: case DK_OP_IOR: case DK_OP_NUM: case DK_OP_STR:
      case DK_OP_ADD: {
        const int operands = op == DK_OP_NOT ? 1 : op == DK_OP_STR ? 1 : 2;
        if (base - top < operands) {
          result = -2;
          break;
        }
        // A level-1 client's code holds its cells in the client's order:
        // a CVT( code too large to be one shows that order is the other.
        if (op == DK_OP_CVT && g_dlink_key_order_rule && top->kind == 0 &&
            static_cast<int32_t>(top->low) > 65535) {
          // A code of 32 read in the wrong order is 536870912, far above the 65535 that KeyText
          // accepts. This cell was loaded before the flag was set, so it is swapped here; the ones
          // after it are swapped on loading.
          top->low = __builtin_bswap32(top->low);
          g_srv_key_byte_order_swapped = 1;
        }
        ValueCell* r = top;
        const bool ok = floating([&] {
          // Keeps the operands within the used part of the stack while the function runs.
          g_vstack_top = top;
          switch (op) {
            case DK_OP_CVT: r = bif_cvt(top); break;
            case DK_OP_NOT: r = bif_not(top); break;
            case DK_OP_XOR: r = bif_xor(top); break;
            case DK_OP_IOR: r = bif_ior(top); break;
            case DK_OP_NUM: r = num_from_field(top); break;
            case DK_OP_STR: r = bif_str(top); break;
            default: r = expr_op_add(top); break;
          }
        });
        if (!ok || g_result_is_error) {
          // After a raised error r is not a result to read, so the number is 0; otherwise the
          // function returned its error number as its value.
          error = !ok ? 0 : static_cast<int>(val_int(r));
          result = op == DK_OP_NUM ? -3 : -2;
          g_result_is_error = 0;
          break;
        }
        top = r;
        break;
      }
      default:
        result = -2;
        break;
    }
  }
  // The last part has no NEXT_PART behind it, so it is taken here.
  if (result == 0) take_part();
  g_vstack_top = base;
  g_strarea_top = strings;
  if (result != 0) {
    // The part number, counted from 1, tells which piece of the key failed. Only a failed NUM(
    // passes its error number on. A key that was not found returns earlier and leaves the reply
    // untouched.
    dict_dlink_set_reply(number, part, result, result == -3 ? error : 0);
    return result;
  }
  return 0;
}

// Adds up lengths from the code alone, without a record: one byte for a secondary key's number
// plus the last field length of each part. Key 2 defined as E1$(1,10)+E1$(21,5) gives 1 + 10 + 5 =
// 16. Literals and length changes made by functions are not counted. An unknown key gives 0.
uint32_t dict_dlink_key_extent(const uint8_t* code, uint32_t n, int k, uint32_t primary_len) {
  // The 4 covers the 0xFF in front of the primary key and the suffix behind it.
  if (k == DK_WHOLE_RECORD) return primary_len + 4;
  const uint8_t* end = nullptr;
  const uint8_t* key = find_key(code, n, k, &end);
  if (key == nullptr) return 0;
  uint32_t total = key[2] != 0 ? 1 : 0;
  uint32_t last = 0;  // the length of the part's last field reference
  for (const uint8_t* p = key + 3; p < end;) {
    const uint8_t op = *p++;
    if (op == DK_OP_FIELD && end - p >= 4) last = mem_load_be_word(p + 2);
    if (op == DK_OP_NEXT_PART) {
      total += last;
      last = 0;
    }
    if (!skip_operands(op, &p, end)) break;
  }
  return total + last;
}

// Leaves the key in g_io_buffer and its length in g_io_data_len. Secondary key 1 with value SMITH
// for record 42 of a file without a primary key becomes the byte 01, SMITH and 000042, 12 bytes in
// all. Every build failure comes back as ERR_KEY_BUILD; the reply fields hold the details, except
// for a missing key.
int dict_dlink_make_key(const uint8_t* code, uint32_t n, const uint8_t* record, uint32_t rec_len, int k,
                        bool has_primary, uint64_t rec_number) {
  std::string key;
  if (dict_dlink_build_key(code, n, record, rec_len, k, &key) != 0) return ERR_KEY_BUILD;
  if (k != 0) {
    // The record's identity keeps equal secondary values apart.
    if (!has_primary) {
      char digits[8];
      // The remainder keeps the text at exactly six digits: record 1234567 gives 234567.
      std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(rec_number % 1000000));
      key.append(digits, 6);
    } else {
      std::string primary;
      if (dict_dlink_build_key(code, n, record, rec_len, 0, &primary) != 0) return ERR_KEY_BUILD;
      key += primary;
    }
  }
  if (buf_io_reserve(key.size() + 2) != 0) return ERR_MEMORY;
  std::memcpy(g_io_buffer, key.data(), key.size());
  g_io_data_len = static_cast<uint32_t>(key.size());
  return 0;
}
