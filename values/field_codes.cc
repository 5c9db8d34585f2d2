// The long forms of NUM( and STR(: numbers in the sixteen typed field
// layouts that records, the dictionary and foreign files store.
//
// Reading turns every layout into numeric text and parses it, so that one
// parser decides what is a number; writing starts from the plain text of
// the number (rounded at the session precision) or from its cell.
//
// Byte layouts (w = field width in bytes; d = a decimal digit):
//   0-2   text, right-justified with blanks
//   3-5   big-endian two's complement (4: read as unsigned)
//   6     packed pairs, each byte pair + 1, first byte + 150 when negative
//   7     0xC0 + count of base-100 integer digits, then base-100 digits;
//         negative: digits - 100, whole field negated (two's complement)
//   8, 9  IEEE single / double, little-endian (big-endian under IEEESWAP)
//   10    packed nibbles, sign nibble 0xC (+) or 0xD (-) last
//   11    packed nibbles, sign nibble 0xF last, never negative
//   12    packed nibbles, no sign, never negative
//   13    zoned digits, bit 0x40 of the last byte set when negative
//   14    zoned digits after a leading "+" or "-"
//   15    zoned digits followed by "+" or "-"
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "values/bytes_numeric.h"
#include "values/math.h"
#include "values/math_internal.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

constexpr int SCALE_MAX = 15;

// Holds precision and NOROUND for one scaling step.
class ScalingHold {
 public:
  explicit ScalingHold(int decimals) : precision_(g_precision), noround_(g_opt_noround) {
    g_precision = static_cast<uint8_t>(decimals);
    g_opt_noround = 0;
  }
  ~ScalingHold() {
    g_precision = precision_;
    g_opt_noround = noround_;
  }
  ScalingHold(const ScalingHold&) = delete;
  ScalingHold& operator=(const ScalingHold&) = delete;

 private:
  uint8_t precision_;
  uint8_t noround_;
};

bool stores_integer(int code) { return code == 3 || code == 4 || code == 5 || code == 6 || code >= 10; }

int sign_of(const ValueCell& c) { return math_cells::sign_of(c); }

// The plain text of a number as one-argument STR( writes it before
// localising: rounded at the session precision, NOROUND off.
std::string plain_str(const ValueCell& num) {
  uint8_t buf[NUM_TEXT_MAX];
  size_t n = num_str_text(&num, buf, false);
  return std::string(reinterpret_cast<char*>(buf), n);
}

// ---- reading ------------------------------------------------------------------

// Appends the two decimal digits of a value 0..99; anything else becomes
// characters the parser refuses.
void push_pair(std::string* t, int v) {
  if (v < 0 || v > 99) {
    t->append("??");
    return;
  }
  t->push_back(static_cast<char>('0' + v / 10));
  t->push_back(static_cast<char>('0' + v % 10));
}

int read_base100(const uint8_t* f, size_t n, std::string* text) {
  bool all_zero = true;
  for (size_t i = 0; i < n; ++i) all_zero = all_zero && f[i] == 0;
  if (n == 0 || all_zero) {
    text->assign(1, '0');
    return 0;
  }
  std::string b(reinterpret_cast<const char*>(f), n);
  bool negative = (static_cast<uint8_t>(b[0]) & 0xC0) == 0;
  if (negative) {
    unsigned carry = 1;
    for (size_t i = n; i-- > 0;) {
      unsigned v = static_cast<uint8_t>(~static_cast<uint8_t>(b[i])) + carry;
      b[i] = static_cast<char>(v);
      carry = v >> 8;
    }
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (byte(0) == 0xC0) {
    bool rest_zero = true;
    for (size_t i = 1; i < n; ++i) rest_zero = rest_zero && byte(i) == 0;
    if (rest_zero) {
      text->assign(1, '0');
      return 0;
    }
  }
  size_t int_digits = byte(0) & 0x0F;
  if (int_digits > n - 1) return 41;
  std::string digits;
  for (size_t i = 1; i < n; ++i) {
    int v = byte(i);
    if (negative && v != 0) v = (v + 100) & 0xFF;
    push_pair(&digits, v);
  }
  // Leading zeros of the integer part and trailing zeros of the fraction
  // read as blanks, which the parser skips.
  size_t ip = 2 * int_digits;
  for (size_t i = 0; i < ip && digits[i] == '0'; ++i) digits[i] = ' ';
  for (size_t i = digits.size(); i-- > ip && digits[i] == '0';) digits[i] = ' ';
  text->clear();
  if (negative) text->push_back('-');
  text->append(digits, 0, ip);
  text->push_back('.');
  text->append(digits, ip, std::string::npos);
  return 0;
}

int read_ieee(const uint8_t* f, size_t n, int code, std::string* text) {
  size_t size = code == 8 ? 4 : 8;
  if (n < size) return 46;
  bool all_ff = true;
  for (size_t i = 0; i < n; ++i) all_ff = all_ff && f[i] == 0xFF;
  if (all_ff) {
    text->assign(1, '0');
    return 0;
  }
  uint64_t bits = 0;
  for (size_t i = 0; i < size; ++i) {
    size_t at = g_opt_ieeeswap ? i : size - 1 - i;  // most significant first
    bits = (bits << 8) | f[at];
  }
  double v;
  if (size == 4) {
    uint32_t b32 = static_cast<uint32_t>(bits);
    float fl;
    std::memcpy(&fl, &b32, 4);
    v = fl;
  } else {
    std::memcpy(&v, &bits, 8);
  }
  if (!std::isfinite(v)) return 41;
  if (v == 0) {
    text->assign(1, '0');
    return 0;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.13e", v);  // d.ddddddddddddde[+-]xx
  const char* p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  std::string digits;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  int exp10 = std::atoi(p + 1);
  if (exp10 < -14 || exp10 > 14) return 41;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // "-d.ddd" written as digits with an exponent so that no position
  // counts as a mantissa digit twice.
  text->assign(1, negative ? '-' : ' ');
  text->append(digits);
  text->push_back('E');
  text->append(std::to_string(exp10 - static_cast<int>(digits.size()) + 1));
  return 0;
}

int read_packed(const uint8_t* f, size_t n, int code, std::string* text) {
  std::string digits;
  for (size_t i = 0; i < n; ++i) {
    for (int nib : {f[i] >> 4, f[i] & 0x0F}) digits.push_back(nib <= 9 ? static_cast<char>('0' + nib) : '?');
  }
  char sign = ' ';
  if (code != 12) {
    if (digits.empty()) return 26;
    int last = n != 0 ? f[n - 1] & 0x0F : 0;
    digits.pop_back();
    if (code == 10 && last != 0x0C) sign = '-';
  }
  text->assign(1, sign);
  text->append(digits);
  return 0;
}

// The field bytes of a typed field as numeric text.
int field_text(const uint8_t* f, size_t n, int code, std::string* text, ValueCell* direct) {
  switch (code) {
    case 0: case 1: case 2: case 14:
      text->assign(reinterpret_cast<const char*>(f), n);
      return 0;
    case 3: case 4: case 5: {
      // The bytes as DEC( reads them; code 4 with a 0x00 byte in front.
      // A field of a number's size is read where it lies.
      constexpr size_t SHORT_FIELD = 16;
      if (n < SHORT_FIELD) {
        uint8_t b[SHORT_FIELD];
        size_t m = 0;
        if (code == 4) b[m++] = 0;
        if (n != 0) std::memcpy(b + m, f, n);
        num_from_signed_bytes(b, static_cast<uint32_t>(m + n), direct);
        return 0;
      }
      std::string b;
      if (code == 4) b.push_back('\0');
      b.append(reinterpret_cast<const char*>(f), n);
      if (b.size() > STRING_MAX_LEN) return 46;
      ValueCell c;
      val_set_string(&c, b.data(), static_cast<uint32_t>(b.size()));
      if (c.kind != VALUE_STRING) return 33;
      bif_dec(&c);
      *direct = c;
      return 0;
    }
    case 6:
      return num_from_packed(f, static_cast<uint32_t>(n), direct);
    case 7:
      return read_base100(f, n, text);
    case 8: case 9:
      return read_ieee(f, n, code, text);
    case 10: case 11: case 12:
      return read_packed(f, n, code, text);
    case 13: {
      text->assign(reinterpret_cast<const char*>(f), n);
      if (n != 0 && ((*text)[n - 1] & 0x40)) {
        (*text)[n - 1] = static_cast<char>((*text)[n - 1] & ~0xC0);
        text->insert(text->begin(), '-');
      }
      return 0;
    }
    case 15: {
      text->assign(reinterpret_cast<const char*>(f), n);
      if (n == 0) return 0;
      char last = (*text)[n - 1];
      text->pop_back();
      if (last == '-') text->insert(text->begin(), '-');
      return 0;
    }
    default:
      return 41;
  }
}

int read_field(const uint8_t* f, size_t n, int code, int scale, ValueCell* out) {
  std::string text;
  ValueCell c;
  c.kind = 0xFF;
  int err = field_text(f, n, code, &text, &c);
  if (err != 0) return err;
  if (c.kind == 0xFF) {
    if (text.size() > STRING_MAX_LEN) return 26;
    err = num_parse_text_localised(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint16_t>(text.size()), num_char_mask().decimal_char, &c);
    if (err != 0) return err;
  }
  int s = sign_of(c);
  if ((code == 1 || code == 4) && s < 0) return 41;
  if ((code == 2 || code == 5) && s > 0) return 41;
  if (scale != 0) {
    ScalingHold hold(scale - 1);
    if (stores_integer(code)) c = math_cells::scale10(c, -(scale - 1));
    num_round_precision(&c);
  }
  *out = c;
  return 0;
}

// ---- writing ------------------------------------------------------------------

bool text_is_integer(const std::string& t) {
  return t.find('E') == std::string::npos && t.find('.') == std::string::npos;
}

int write_base100(const std::string& t, uint8_t* out, uint32_t width) {
  if (t.find('E') != std::string::npos) return 40;
  bool negative = !t.empty() && t[0] == '-';
  std::string body = negative ? t.substr(1) : t;
  size_t point = body.find('.');
  std::string ip = body.substr(0, point);
  std::string fp = point == std::string::npos ? "" : body.substr(point + 1);
  if (ip == "0") ip.clear();
  if (ip.size() % 2) ip.insert(ip.begin(), '0');
  if (fp.size() % 2) fp.push_back('0');
  size_t nbytes = 1 + ip.size() / 2 + fp.size() / 2;
  if (ip.size() / 2 > 15 || nbytes > width) return 41;
  std::memset(out, 0, width);
  out[0] = static_cast<uint8_t>(0xC0 + ip.size() / 2);
  std::string all = ip + fp;
  for (size_t i = 0; i < all.size() / 2; ++i) {
    uint8_t d = static_cast<uint8_t>((all[2 * i] - '0') * 10 + (all[2 * i + 1] - '0'));
    out[1 + i] = negative ? static_cast<uint8_t>(d - 100) : d;
  }
  if (negative) {
    unsigned carry = 1;
    for (uint32_t i = width; i-- > 0;) {
      unsigned v = static_cast<uint8_t>(~out[i]) + carry;
      out[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  return 0;
}

int write_ieee(const std::string& t, int code, uint8_t* out) {
  double v = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return 26;
  size_t size = code == 8 ? 4 : 8;
  uint64_t bits;
  if (size == 4) {
    float fl = static_cast<float>(v);
    if (!std::isfinite(fl)) return 41;
    uint32_t b32;
    std::memcpy(&b32, &fl, 4);
    bits = b32;
  } else {
    std::memcpy(&bits, &v, 8);
  }
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = static_cast<uint8_t>(bits >> (8 * i));  // least significant first
    out[g_opt_ieeeswap ? size - 1 - i : i] = byte;
  }
  return 0;
}

int write_packed(const std::string& t, int code, uint8_t* out, uint32_t width) {
  if (!text_is_integer(t)) return 40;
  std::string digits = t[0] == '-' ? t.substr(1) : t;
  std::memset(out, 0, width);
  // Nibbles from the right: the sign nibble first for codes 10 and 11.
  uint64_t pos = 0;
  auto put = [&](int nib) -> bool {
    if (pos >= 2ull * width) return false;
    uint32_t byte = width - 1 - static_cast<uint32_t>(pos / 2);
    if (pos % 2 == 0)
      out[byte] = static_cast<uint8_t>(out[byte] | nib);
    else
      out[byte] = static_cast<uint8_t>(out[byte] | (nib << 4));
    ++pos;
    return true;
  };
  if (code == 10 && !put(t[0] == '-' ? 0x0D : 0x0C)) return 41;
  if (code == 11 && !put(0x0F)) return 41;
  for (size_t i = digits.size(); i-- > 0;)
    if (!put(digits[i] - '0')) return 41;
  return 0;
}

int write_zoned(const std::string& t, int code, uint8_t* out, uint32_t width) {
  if (!text_is_integer(t)) return 40;
  bool negative = t[0] == '-';
  std::string digits = negative ? t.substr(1) : t;
  uint32_t room = (code == 13) ? width : (width == 0 ? 0 : width - 1);
  if (digits.size() > room) return 43;
  uint8_t* d = out + (code == 14 ? 1 : 0);
  std::memset(d, '0', room - digits.size());
  std::memcpy(d + room - digits.size(), digits.data(), digits.size());
  if (code == 13 && negative) out[width - 1] |= 0x40;
  if (code == 14) out[0] = negative ? '-' : '+';
  if (code == 15) out[width - 1] = negative ? '-' : '+';
  return 0;
}

// The field bytes of a number; `out` holds `width` bytes (8 for IEEE).
int write_field(const ValueCell& num_in, int code, uint32_t width, int scale, uint8_t* out, uint32_t* out_len) {
  ValueCell num = num_in;
  if (scale != 0) {
    int decimals = scale - 1;
    if (!g_opt_nostrerr) {
      ValueCell mag = num;
      num_abs_cell(&mag);
      std::string t = plain_str(mag);
      size_t int_len = t.find('.');
      if (t.find('E') != std::string::npos)
        int_len = 99;
      else if (int_len == std::string::npos)
        int_len = t.size();
      const int digits = num_field_digits_width(static_cast<int>(width), code, scale);
      int capacity = static_cast<uint16_t>(digits < 0 ? 0 : digits) - decimals - (decimals > 0 ? 1 : 0) -
                     ((code == 1 || code == 4 || code == 11 || code == 12) ? 0 : 1);
      if (static_cast<int>(int_len) > capacity) return 43;
    }
    ScalingHold hold(decimals);
    num_round_precision(&num);
    if (stores_integer(code)) num = math_cells::scale10(num, decimals);
  }
  if (!g_opt_nostrerr) {
    int s = sign_of(num);
    if ((code == 1 || code == 4 || code == 11 || code == 12) && s < 0) return 41;
    if ((code == 2 || code == 5) && s > 0) return 41;
  }
  *out_len = width;
  switch (code) {
    case 0: case 1: case 2: {
      uint8_t text[NUM_TEXT_MAX];
      const size_t n = num_str_text(&num, text, true);
      if (n > width) return 43;
      std::memset(out, ' ', width - n);
      std::memcpy(out + width - n, text, n);
      return 0;
    }
    case 3: case 4: case 5:
      // BIN( with the width: a non-integer first, then a length outside
      // 1..65000 (0 would otherwise give an empty field or an overflow)
      if (num.kind == VALUE_HUNDREDTHS || (num.kind == VALUE_DECIMAL && num.exponent < 0)) return 26;
      if (width < 1) return 41;
      return num_to_binary(&num, out, width);
    case 6:
      if (width < 1 || width > PCK_MAX_LEN) return 41;
      return num_to_packed(&num, out, width);
    case 7:
      return write_base100(plain_str(num), out, width);
    case 8: case 9:
      *out_len = code == 8 ? 4 : 8;
      return write_ieee(plain_str(num), code, out);
    case 10: case 11: case 12:
      return write_packed(plain_str(num), code, out, width);
    default:
      return write_zoned(plain_str(num), code, out, width);
  }
}

}  // namespace

bool num_field_code_is_scaled(int code) { return stores_integer(code); }

int num_field_digits_width(int c, int t, int d) {
  int w;
  switch (t) {
    case 3:
    case 5:
      w = c <= 3 ? 2 * c + 1 : c <= 5 ? 2 * c + 2 : 2 * c + 3;
      break;
    case 4:
      w = c <= 2 ? 2 * c + 1 : c <= 4 ? 2 * c + 2 : c <= 7 ? 2 * c + 3 : 2 * c + 4;
      break;
    case 6:
    case 12:
      w = 2 * c;
      break;
    case 7:
      if (c == 10) {
        w = 16;
      } else if (d % 2 != 0) {
        w = (20 * c - 10) / 10 - 1;
      } else {
        w = (20 * c - 30) / 10;
      }
      break;
    case 8:
      w = 8;
      break;
    case 9:
      w = 14;
      break;
    case 10:
    case 11:
      w = 2 * c - 1;
      break;
    default:
      w = c;
      break;
  }
  if (t == 3 || (t >= 5 && t <= 10) || t == 13) ++w;  // sign
  if (d != 1 && t >= 3 && t <= 15) ++w;                // decimal point
  return w;
}

int num_read_field(const uint8_t* field, size_t n, int code, int scale, ValueCell* out) {
  if (code < 0 || code >= FIELD_CODE_COUNT || scale < 0 || scale > SCALE_MAX) return 41;
  return read_field(field, n, code, scale, out);
}

ValueCell* num_from_field_core(ValueCell* top, int* read_error) {
  *read_error = 0;
  ValueCell* scale_cell = nullptr;
  ValueCell* code_cell = top;
  if (top + 1 < g_vstack_base && top[1].kind != VALUE_STRING) {
    scale_cell = top;
    code_cell = top + 1;
  }
  ValueCell* field = code_cell + 1;
  if (field >= g_vstack_base || field->kind != VALUE_STRING) {
    err_raise(20);
    return field < g_vstack_base ? field : top;
  }
  int err = 0;
  int code = val_int(code_cell);
  int scale = 0;
  if (code_cell->kind != VALUE_INT || code < 0 || code >= FIELD_CODE_COUNT) err = 41;
  if (scale_cell != nullptr) {
    scale = val_int(scale_cell);
    if (scale_cell->kind != VALUE_HUNDREDTHS || scale < 1 || scale > SCALE_MAX) err = 41;
  }
  ValueCell result;
  if (err == 0) {
    // The field's bytes are copied out: the work area is reused below.
    std::string bytes(reinterpret_cast<const char*>(val_string_bytes(field)), val_string_len(field));
    if (field->low >= g_strarea_base && field->low <= g_strarea_top) g_strarea_top = field->low;
    err = read_field(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), code, scale, &result);
  }
  if (err != 0) {
    *read_error = err;
    return field;
  }
  *field = result;
  return field;
}

ValueCell* num_format_core(ValueCell* top) {
  ValueCell* code_cell = top + 1;
  ValueCell* num = top + 2;
  if (num >= g_vstack_base || !val_is_number(num)) {
    err_raise(20);
    return num < g_vstack_base ? num : top;
  }
  int code = val_int(code_cell);
  if (code_cell->kind != VALUE_INT || code < 0 || code >= FIELD_CODE_COUNT) {
    err_raise(41);
    return num;
  }
  int32_t width;
  int scale = 0;
  if (top->kind == VALUE_INT) {
    width = val_int(top);
  } else if (top->kind == VALUE_HUNDREDTHS) {
    width = val_int(top) / 100;
    scale = val_int(top) % 100;
    if (scale < 1 || scale > SCALE_MAX) width = -1;
  } else {
    width = -1;
  }
  if (width < 0 || width > static_cast<int32_t>(STRING_MAX_LEN)) {
    err_raise(41);
    return num;
  }
  uint32_t need = static_cast<uint32_t>(width) < 8 ? 8 : static_cast<uint32_t>(width);
  uint8_t* dst = val_string_reserve(need);
  if (dst == nullptr) return num;
  uint32_t len = 0;
  int err = write_field(*num, code, static_cast<uint32_t>(width), scale, dst, &len);
  if (err != 0) {
    err_raise(err);
    return num;
  }
  val_string_commit(num, len);
  return num;
}
