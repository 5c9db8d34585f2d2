// PR0( PR1( PR2( PR4( PR5( PR6( PR8( PR9( (see data_functions.h): readers
// and checks over FieldDescriptorPair strings. Every byte is reached
// through pr_byte: a pair, a block or a value that would reach past its
// string is error 47, and under the error guard the function returns with
// its first argument as it was.
#include <cstring>
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "dictionary/pr_internal.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/math.h"
#include "values/numtext.h"

namespace {

// Only a cell of integer kind passes, so a whole number held in some other kind is refused. The
// range includes both ends, and *out is untouched on false.
bool int_arg(const ValueCell* c, int32_t low, int32_t high, int32_t* out) {
  if (c->kind != VALUE_INT || val_int(c) < low || val_int(c) > high) return false;
  *out = val_int(c);
  return true;
}

// The old string is released while its cell still says where it lies, since setting the integer
// overwrites that. Callers must have finished reading the pair by now.
ValueCell* int_result(ValueCell* first, int32_t v) {
  val_string_release(first);
  val_set_int(first, v);
  return first;
}

// The value of PR1( selector s; false when a byte lies outside the pair.
bool pr1_value(const PrPair& q, int s, int32_t* v) {
  uint8_t a = 0, b = 0;
  switch (s) {
    case 1: if (!pr_attr(q, 0, &a)) return false; *v = a; return true;
    // The high four bits hold the decimals plus one: 0x30 gives 2, and a zero there gives -1.
    case 2: if (!pr_attr(q, 1, &a)) return false; *v = (a >> 4) - 1; return true;
    case 3:
      if (!pr_attr(q, 11, &a) || !pr_attr(q, 12, &b)) return false;
      *v = a * 256 + b;
      return true;
    case 4: if (!pr_byte(q, 3, &a)) return false; *v = a; return true;
    case 5: if (!pr_byte(q, 1, &a)) return false; *v = a; return true;
    case 6: if (!pr_byte(q, 2, &a)) return false; *v = a; return true;
    // These two bits are the length rule that PR4( applies to a text.
    case 7: if (!pr_attr(q, 2, &a)) return false; *v = a >> 6; return true;
    case 8: if (!pr_attr(q, 2, &a)) return false; *v = (a >> 3) & 7; return true;
    // Kind needs more than three bits: bit 0 of attribute byte 4 adds 7, so low bits 1 with that
    // bit set give 8.
    case 9:
      if (!pr_attr(q, 2, &a) || !pr_attr(q, 4, &b)) return false;
      *v = (a & 7) + 7 * (b & 1);
      return true;
    // Bit 1 of attribute byte 4, shifted to 8, extends the three storage bits. They reach at most
    // 7, so the OR equals the addition used for selector 14.
    case 10:
      if (!pr_attr(q, 1, &a) || !pr_attr(q, 4, &b)) return false;
      *v = ((a >> 1) & 7) | ((b & 2) << 2);
      return true;
    case 11: if (!pr_attr(q, 4, &a)) return false; *v = a >> 7; return true;
    case 12: if (!pr_attr(q, 4, &a)) return false; *v = (a >> 6) & 1; return true;
    case 13: {
      if (!pr_attr(q, 4, &a)) return false;
      *v = 0;
      // An occurrence number is read only when the entry has the repeat bit and the item is
      // exactly six bytes long; otherwise the answer stays 0.
      if ((a & 0x10) != 0 && q.n == 6) {
        uint8_t hi, lo;
        if (!pr_byte(q, 5, &hi) || !pr_byte(q, 6, &lo)) return false;
        *v = hi * 256 + lo;
      }
      return true;
    }
    // Reached for selector 14 alone, because selector_read has already limited the range. Storage
    // and kind are unpacked as in selectors 10 and 9 and must stay in step with them.
    default: {
      uint8_t len, dec, kind, ext;
      if (!pr_attr(q, 0, &len) || !pr_attr(q, 1, &dec) || !pr_attr(q, 2, &kind) || !pr_attr(q, 4, &ext)) return false;
      const int storage = ((dec >> 1) & 7) + ((ext & 2) ? 8 : 0);
      const int value_kind = (kind & 7) + ((ext & 1) ? 7 : 0);
      *v = dict_field_width(len, storage, value_kind, dec >> 4);
      return true;
    }
  }
}

// PR8( selector s: masked bit groups, the attribute bytes one further on.
bool pr8_value(const PrPair& q, int s, int32_t* v) {
  // Rows 0 and 3 are placeholders: selector_read refuses 0, and 3 is answered before the table is
  // used.
  static const struct {
    int8_t at;  // pair offset past n, or -1 for the item bytes
    uint8_t mask;
  } ROWS[14] = {{0, 0},     {3, 0xFF},  {4, 0xF0},  {0, 0},     {-1, 3},    {-1, 1},    {-1, 2},
                {5, 0xC0},  {5, 0x38},  {5, 0x07},  {4, 0x0E},  {7, 0x80},  {7, 0x40},  {4, 0x0E}};
  uint8_t a = 0, b = 0;
  if (s == 3) {
    if (!pr_byte(q, q.n + 13, &a) || !pr_byte(q, q.n + 14, &b)) return false;
    *v = a * 256 + b;
    return true;
  }
  // For the item bytes the mask column is not a mask but the byte's position in the pair, and the
  // whole byte is returned.
  if (ROWS[s].at < 0) {
    if (!pr_byte(q, ROWS[s].mask, &a)) return false;
    *v = a;
    return true;
  }
  // The bits are not shifted down, unlike in PR1(: selector 7 answers 0, 64, 128 or 192, not 0 to
  // 3.
  if (!pr_byte(q, q.n + static_cast<uint32_t>(ROWS[s].at), &a)) return false;
  *v = a & ROWS[s].mask;
  return true;
}

// PR1( and PR8(: the selector (1..`high`, else 41), a non-empty pair whose
// byte n + `size_at` plus n lies within it, and the selected value (47 for
// any byte outside the pair).
ValueCell* selector_read(ValueCell* top, int32_t high, uint32_t size_at, bool (*read)(const PrPair&, int, int32_t*)) {
  ValueCell* pair = top + 1;
  int32_t s;
  // The selector is checked before the pair, so a call with both wrong reports 41.
  if (!int_arg(top, 1, high, &s)) {
    err_raise(41);
    return pair;
  }
  const PrPair q = pr_pair_of(pair);
  uint8_t size;
  int32_t v;
  // This bound leaves out the two size bytes: with n = 4 and size 13 it asks for 17 bytes, while a
  // full pair has 19. The range checks inside the read function are therefore still needed.
  if (pair->kind != VALUE_STRING || q.len == 0 || !pr_byte(q, q.n + size_at, &size) || size + q.n > q.len ||
      !read(q, s, &v)) {
    err_raise(47);
    return pair;
  }
  return int_result(pair, v);
}

// PR4( and PR6(: a pair and a text, and attribute bytes i and j of the
// pair; false after 47.
bool text_check_bytes(ValueCell* pair, const ValueCell* text, uint32_t i, uint32_t j, uint8_t* a, uint8_t* b) {
  const PrPair q = pr_pair_of(pair);
  if (pair->kind != VALUE_STRING || text->kind != VALUE_STRING || q.len == 0 || !pr_attr(q, i, a) ||
      !pr_attr(q, j, b)) {
    err_raise(47);
    return false;
  }
  return true;
}

// Reads two bytes unchecked; callers first make sure that two remain.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

// PR2('s search: 0 and the found bytes (or none) in *out, or 47.
int pr2_search(const PrPair& q, const uint8_t* blocks, uint32_t blen, int block, uint8_t marker, std::string* out) {
  // Item byte 4 is the attribute number by which PR0( picked the attribute entry; the blocks are
  // searched by the same number.
  uint8_t key;
  if (!pr_byte(q, 4, &key)) return 47;
  uint32_t at = 0;
  // Each block is a two-byte length followed by that many bytes. Both are checked before moving
  // on, so `at` stays within blen and the unsigned subtractions cannot wrap.
  for (int k = 1; k < block; ++k) {
    if (blen - at < 2 || blen - at - 2 < be16(blocks + at)) return 47;
    at += 2 + be16(blocks + at);
  }
  if (blen - at < 2 || blen - at - 2 < be16(blocks + at)) return 47;
  const uint32_t end = at + 2 + be16(blocks + at);
  // The scan moves one byte at a time and takes the first marker and key found side by side.
  // Stopping at i + 1 < end keeps both bytes inside the block.
  for (uint32_t i = at + 2; i + 1 < end; ++i) {
    if (blocks[i] != marker || blocks[i + 1] != key) continue;
    // Marker FE is followed by exactly three bytes. The other marker has a length byte first: FF,
    // key, 02, "AB" yields "AB".
    if (marker == 0xFE) {
      if (end - (i + 2) < 3) return 47;
      out->assign(reinterpret_cast<const char*>(blocks + i + 2), 3);
      return 0;
    }
    // The length byte must itself lie in the block before it is read; testing that first also
    // keeps end - (i + 3) from wrapping.
    if (i + 2 >= end || end - (i + 3) < blocks[i + 2]) return 47;
    out->assign(reinterpret_cast<const char*>(blocks + i + 3), blocks[i + 2]);
    return 0;
  }
  // A key that is absent is no error: the caller gets an empty string.
  out->clear();
  return 0;
}

// The digits after the first "." (single blanks between runs skipped).
int decimals_of(const std::string& t) {
  // "1.2 5" counts 2, "1.2  5" counts 1 and "1. 25" counts 0, since a blank is skipped only
  // between two digits.
  const size_t dot = t.find('.');
  if (dot == std::string::npos) return 0;
  int count = 0;
  for (size_t i = dot + 1; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      ++count;
    } else if (c == ' ' && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9' && i > dot + 1 &&
               t[i - 1] >= '0' && t[i - 1] <= '9') {
      continue;
    } else {
      break;
    }
  }
  return count;
}

// PR9('s walk: 0 and the summary in *flags and *first_len, or 30.
int pr9_walk(const uint8_t* s, uint32_t n, uint16_t* flags, uint32_t* first_len) {
  // The string opens with length-prefixed entries closed by a zero byte. Reaching n without
  // meeting that zero, or by an entry length that runs past the end, is error 30.
  uint32_t at = 0;
  while (at < n && s[at] != 0) at += 1u + s[at];
  if (at >= n) return 30;
  *first_len = at + 1;
  // The length just stored includes the closing zero: the bytes 01 41 00 give 3.
  at += 1;
  *flags = 0;
  static const struct {
    // `head` bytes are skipped once after the marker, `tail` bytes after each entry of the
    // section.
    uint16_t marker, flag;
    uint32_t head, tail;
  } SECTIONS[3] = {{0xFFFF, 0x8000, 2, 4}, {0xFFFE, 0x4000, 2, 2}, {0xFFFD, 0x2000, 3, 0}};
  // The search for a marker starts after the last section matched, so sections may be left out but
  // not repeated or put out of order.
  int next = 0;
  while (at < n) {
    if (n - at < 2) return 30;
    const uint16_t marker = static_cast<uint16_t>(be16(s + at));
    int k = next;
    while (k < 3 && SECTIONS[k].marker != marker) ++k;
    if (k == 3) return 30;
    at += 2;
    if (n - at < SECTIONS[k].head) return 30;
    at += SECTIONS[k].head;
    while (at < n && s[at] != 0) at += 1u + s[at] + SECTIONS[k].tail;
    // As in the first list, the zero byte that closes a section is required, even for the last
    // one.
    if (at >= n) return 30;
    at += 1;
    *flags = static_cast<uint16_t>(*flags | SECTIONS[k].flag);
    next = k + 1;
  }
  return 0;
}

}  // namespace

// The bytes are copied, so the text outlives later changes to the stack and string area. The kind
// is not tested here; the cell must hold a string.
std::string pr_text(const ValueCell* c) {
  return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
}

ValueCell* pr_set_result(ValueCell* first, const std::string& out) {
  if (out.size() > STRING_MAX_LEN) {
    err_raise(46);
    return first;
  }
  const uint32_t n = static_cast<uint32_t>(out.size());
  // When the first argument's bytes lie in the string area and the result fits between their start
  // and the limit, the result is written over them.
  if (first->kind == VALUE_STRING && first->low >= g_strarea_base && first->low <= g_strarea_top &&
      g_strarea_limit - first->low >= n) {
    std::memmove(val_addr(first->low), out.data(), n);
    first->high = static_cast<uint16_t>(n);
    // The area now ends right after the result, giving up whatever lay above it, such as strings
    // of later arguments. Callers must therefore have built `out` completely beforehand.
    g_strarea_top = first->low + n;
    return first;
  }
  val_set_string(first, out.data(), n);
  return first;
}

int pr_justify(std::string* text, int justify_class, uint32_t width) {
  std::string& t = *text;
  // Class 0 keeps trailing blanks and they count towards the width: "AB  " in width 3 fails with
  // 47, though class 2 would accept it.
  if (justify_class != 0) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
  }
  // Class 1 alone keeps leading blanks.
  if (justify_class != 1) {
    size_t k = 0;
    while (k < t.size() && t[k] == ' ') ++k;
    t.erase(0, k);
  }
  // A text that is too long is refused, not cut. By now *text may already have lost blanks, so
  // callers should not use it after an error.
  if (t.size() > width) return 47;
  const size_t pad = width - t.size();
  switch (justify_class) {
    case 0: t.append(pad, ' '); return 0;
    case 1: t.insert(0, pad, ' '); return 0;
    case 2: t.append(pad, '0'); return 0;
    // Zeros go between a minus sign and the digits: "-5" in width 4 becomes "-005". An empty text
    // becomes all zeros.
    case 3:
      if (!t.empty() && t[0] == '-') {
        t.insert(1, pad, '0');
      } else {
        t.insert(0, pad, '0');
      }
      return 0;
    case 4:
    case 5: {
      // The width counts the characters typed, not those shown: 10 become 12 and 9 become 11 once
      // the separators are in.
      if (width != (justify_class == 4 ? 10u : 9u)) return 47;
      // Positions (1-based) the characters fill from the right.
      static const int PHONE[10] = {12, 11, 10, 9, 7, 6, 5, 3, 2, 1};
      static const int SSN[9] = {11, 10, 9, 8, 6, 5, 3, 2, 1};
      // Unfilled places keep this background: "5551234" in class 4 gives four blanks and
      // "555-1234", while "6789" in class 5 gives "000-00-6789".
      std::string out = justify_class == 4 ? std::string(12, ' ') : std::string(11, '0');
      if (justify_class == 4) {
        out[7] = '-';
      } else {
        out[6] = out[3] = '-';
      }
      const int* pos = justify_class == 4 ? PHONE : SSN;
      // The last character goes to the first table position. The width tests above limit the text
      // to 10 or 9 characters, so the index stays inside its table.
      for (size_t i = 0; i < t.size(); ++i) out[static_cast<size_t>(pos[i] - 1)] = t[t.size() - 1 - i];
      t = out;
      return 0;
    }
    // The justification field has three bits, so an entry can also hold 6 or 7; those end here.
    default: return 47;
  }
}

ValueCell* bif_pr0_handler(ValueCell* top) {
  ValueCell* items = top + 4;
  ValueCell* item_size = top + 3;
  ValueCell* attrs = top + 2;
  ValueCell* attr_size = top + 1;
  int32_t k, isz, asz;
  if (!int_arg(top, 1, INT32_MAX, &k)) {
    err_raise(41);
    return items;
  }
  // The product is taken in 64 bits. Once it is known to fit the string, the 32-bit offset of item
  // k below cannot overflow.
  if (items->kind != VALUE_STRING || attrs->kind != VALUE_STRING || !int_arg(item_size, 0, INT32_MAX, &isz) ||
      !int_arg(attr_size, 0, INT32_MAX, &asz) || static_cast<uint64_t>(isz) * static_cast<uint64_t>(k) > val_string_len(items)) {
    err_raise(47);
    return items;
  }
  const uint8_t* entry = val_string_bytes(items) + static_cast<uint32_t>((k - 1) * isz);
  // The item's fourth byte is a 1-based attribute number, and 0 means that it has none. An item
  // size of 0 is allowed and gives an empty item.
  const uint8_t a = isz > 3 ? entry[3] : 0;
  if (isz <= 3 && isz > 0) {
    err_raise(47);
    return items;
  }
  std::string out;
  // The pair is built as item size, item, attribute size, attribute entry; the other functions
  // rely on this order to find their bytes.
  out.push_back(static_cast<char>(isz));
  out.append(reinterpret_cast<const char*>(entry), static_cast<size_t>(isz));
  out.push_back(static_cast<char>(asz));
  // Without an attribute the entry is filled with zeros, so the pair keeps its full length.
  if (a == 0) {
    out.append(static_cast<size_t>(asz), '\0');
  } else {
    // Attribute 3 with entries of 13 bytes starts at offset 26.
    const uint64_t at = static_cast<uint64_t>(a - 1) * static_cast<uint64_t>(asz);
    if (at + static_cast<uint64_t>(asz) > val_string_len(attrs)) {
      err_raise(47);
      return items;
    }
    out.append(reinterpret_cast<const char*>(val_string_bytes(attrs) + at), static_cast<size_t>(asz));
  }
  return pr_set_result(items, out);
}

ValueCell* bif_pr1_handler(ValueCell* top) {
  // The attribute entry's size byte bounds the pair.
  return selector_read(top, 14, 1, pr1_value);
}

ValueCell* bif_pr8_handler(ValueCell* top) {
  // The compiled call carries a third, string operand after the selector;
  // nothing reads it.
  if (top->kind == VALUE_STRING && top + 2 < g_vstack_base && top[1].kind != VALUE_STRING) ++top;
  // Bounded by the item's last byte, one before PR1('s size byte.
  return selector_read(top, 13, 0, pr8_value);
}

ValueCell* bif_pr2_handler(ValueCell* top) {
  ValueCell* pair = top + 2;
  ValueCell* blocks = top + 1;
  int32_t s;
  if (!int_arg(top, 0, 9, &s)) {
    err_raise(41);
    return pair;
  }
  const PrPair q = pr_pair_of(pair);
  uint8_t m;
  // The length must match exactly here, not merely suffice: n = 4 and m = 13 require 19 bytes.
  if (pair->kind != VALUE_STRING || blocks->kind != VALUE_STRING || q.len == 0 || !pr_byte(q, q.n + 1, &m) ||
      q.len != q.n + m + 2u) {
    err_raise(47);
    return pair;
  }
  // Selector 9 needs no search: it returns attribute bytes 5 to 10 straight from the pair.
  if (s == 9) {
    if (q.len < q.n + 2 + 11) {
      err_raise(47);
      return pair;
    }
    return pr_set_result(pair, std::string(reinterpret_cast<const char*>(q.p + q.n + 2 + 5), 6));
  }
  // selector: presence byte (3) or the repeat bit (4), its mask, block, marker.
  static const struct {
    uint8_t attr_byte, mask, block, marker;
  } ROWS[9] = {{4, 0x10, 1, 0xFE}, {3, 0x08, 5, 0xFF}, {3, 0x02, 7, 0xFF}, {3, 0x10, 4, 0xFF}, {3, 0x20, 3, 0xFF},
               {3, 0x04, 6, 0xFF}, {3, 0x80, 1, 0xFF}, {3, 0x01, 2, 0xFF}, {3, 0x40, 8, 0xFF}};
  uint8_t bits;
  if (!pr_attr(q, ROWS[s].attr_byte, &bits)) {
    err_raise(47);
    return pair;
  }
  std::string out;
  // With the bit clear the result is empty and the blocks are not looked at, so their layout is
  // not checked either.
  if ((bits & ROWS[s].mask) != 0) {
    if (int e = pr2_search(q, val_string_bytes(blocks), val_string_len(blocks), ROWS[s].block, ROWS[s].marker, &out)) {
      err_raise(e);
      return pair;
    }
  }
  return pr_set_result(pair, out);
}

ValueCell* bif_pr4_handler(ValueCell* top) {
  ValueCell* pair = top + 1;
  uint8_t L, rule;
  if (!text_check_bytes(pair, top, 0, 2, &L, &rule)) return pair;
  const uint32_t t = val_string_len(top);
  // Result 0 accepts the text, 1 reports it empty and 2 a wrong length. With L = 5, "abc" gives 2,
  // 0, 2 under rules 1, 2, 3, and an empty text gives 0, 1, 1. Rule 0 limits only the maximum.
  rule = static_cast<uint8_t>(rule >> 6);
  int32_t v = 0;
  if (t > L) {
    v = 2;
  } else if (rule == 1) {
    v = t > 0 && t < L ? 2 : 0;
  } else if (rule == 2) {
    v = t == 0 ? 1 : 0;
  } else if (rule == 3) {
    v = t == 0 ? 1 : t < L ? 2 : 0;
  }
  return int_result(pair, v);
}

ValueCell* bif_pr6_handler(ValueCell* top) {
  ValueCell* pair = top + 1;
  uint8_t dec, ext;
  if (!text_check_bytes(pair, top, 1, 4, &dec, &ext)) return pair;
  // A zero in the decimals bits ends the check at once with 0, whatever the text holds.
  if ((dec >> 4) == 0) return int_result(pair, 0);
  const int storage = ((dec >> 1) & 7) + ((ext & 2) ? 8 : 0);
  std::string text = pr_text(top);
  // Storage 3 to 5 holds encoded bytes, not digits, so the value is decoded and turned into number
  // text before the common checks below.
  if (storage >= 3 && storage <= 5) {
    ValueCell* s = top;
    // The text cell is made the stack top for bif_dec, which works on it in place of a fresh copy.
    g_vstack_top = s;
    ValueCell* r = bif_dec(s);
    if (!val_is_number(r)) return int_result(pair, 1);
    uint8_t buf[NUM_TEXT_MAX];
    const size_t n = num_str_text(r, buf, false);
    text.assign(reinterpret_cast<const char*>(buf), n);
  }
  if (storage > 5) {
    err_raise(41);
    return pair;
  }
  ValueCell number;
  // The parse runs at precision 127 so that the program's setting does not affect it. The setting
  // is restored before `e` is examined, because the paths below return early and compare against
  // it.
  const uint8_t precision = g_precision;
  g_precision = 127;
  const int e = num_parse_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), &number);
  g_precision = precision;
  // Error 40 is raised as an error; any other parse failure is an ordinary answer, 1.
  if (e == 40) {
    err_raise(40);
    return pair;
  }
  if (e != 0) return int_result(pair, 1);
  // Decimals are counted in the text, so trailing zeros count: "1.500" has three.
  const int places = decimals_of(text);
  if (places > g_precision || (storage >= 3 && places > 0)) return int_result(pair, 4);
  const bool negative = num_sign(&number) < 0;
  int32_t v = 0;
  // Storage 1 and 4 refuse negative numbers with 2; storage 2 and 5 require them and answer 3
  // otherwise, which includes zero.
  if (storage == 1 || storage == 4) v = negative ? 2 : 0;
  if (storage == 2 || storage == 5) v = negative ? 0 : 3;
  return int_result(pair, v);
}

ValueCell* bif_pr9_handler(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  const uint32_t n = val_string_len(top);
  if (n == 0) {
    err_raise(46);
    return top;
  }
  uint16_t flags;
  uint32_t first_len;
  if (int e = pr9_walk(val_string_bytes(top), n, &flags, &first_len)) {
    err_raise(e);
    return top;
  }
  // Both numbers go out high byte first: 01 41 00 alone yields 00 00 00 03, and first and third
  // sections together make the flags A0 00.
  const char out[4] = {static_cast<char>(flags >> 8), static_cast<char>(flags & 0xFF),
                       static_cast<char>((first_len >> 8) & 0xFF), static_cast<char>(first_len & 0xFF)};
  return pr_set_result(top, std::string(out, 4));
}
