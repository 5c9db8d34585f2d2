// BIN(, PCK( and UPK(: numbers as big-endian integers and packed pairs.
#include "values/bytes_numeric.h"

#include <cstring>
#include <vector>

#include "values/math.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

// Converts number cells to big-endian two's-complement bytes or to packed base-100 bytes, and
// packed bytes back to a number. The built-ins take the length from the top cell and the number
// from the cell after it, whose place the result takes. The converters return 0 or an error
// number, which bif_bin and bif_pck raise; num_upk_core hands a decoding error to its caller
// instead.
void release_to(const ValueCell* str) {
  if (str->low >= g_strarea_base && str->low <= g_strarea_top) g_strarea_top = str->low;
}

// Length argument: an integer cell within lo..hi, else 0.
int32_t length_arg(const ValueCell* c, int32_t lo, int32_t hi) {
  // Returning 0 for failure is unambiguous because both callers pass a lower bound of 1.
  if (c->kind != VALUE_INT) return 0;
  int32_t n = val_int(c);
  return (n < lo || n > hi) ? 0 : n;
}

// Multiplies a big-endian byte string by 10; false on a carry out.
bool bytes_mul10(uint8_t* b, uint32_t len) {
  // Works from the last byte up; the carry is at most 9. The bytes 01 00 (256) become 0A 00
  // (2560).
  uint32_t carry = 0;
  for (uint32_t i = len; i-- > 0;) {
    uint32_t v = b[i] * 10u + carry;
    b[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return carry == 0;
}

void bytes_negate(uint8_t* b, uint32_t len) {
  uint32_t carry = 1;
  for (uint32_t i = len; i-- > 0;) {
    // The cast drops the high bits that integer promotion sets in ~b[i]; they would spoil the
    // carry. 00 05 becomes FF FB.
    uint32_t v = static_cast<uint8_t>(~b[i]) + carry;
    b[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

}  // namespace

int num_to_binary(const ValueCell* cell, uint8_t* out, uint32_t len) {
  uint8_t natural[6];
  uint32_t nlen;
  bool negated = false;
  int scale = 0;
  bool negative;
  if (cell->kind == VALUE_INT) {
    uint32_t v = cell->low;
    natural[0] = static_cast<uint8_t>(v >> 24);
    natural[1] = static_cast<uint8_t>(v >> 16);
    natural[2] = static_cast<uint8_t>(v >> 8);
    natural[3] = static_cast<uint8_t>(v);
    nlen = 4;
    negative = val_int(cell) < 0;
  } else if (cell->kind == VALUE_DECIMAL && cell->exponent >= 0) {
    int64_t m = num_mantissa(cell);
    scale = cell->exponent;
    // The scaling works on the magnitude: a negative mantissa is negated
    // first and the bytes are negated back at the end.
    if (scale > 0 && m < 0) {
      m = -m;
      negated = true;
    }
    uint64_t u = static_cast<uint64_t>(m);
    // A mantissa of up to 14 digits lies below 2 to the 47th, so six bytes hold it with its sign.
    for (int i = 0; i < 6; ++i) natural[i] = static_cast<uint8_t>(u >> (8 * (5 - i)));
    nlen = 6;
    negative = m < 0;
  } else {
    return 26;  // hundredths, a fraction, or not a number
  }
  uint8_t fill = negative ? 0xFF : 0x00;
  if (len >= nlen) {
    std::memset(out, fill, len - nlen);
    std::memcpy(out + len - nlen, natural, nlen);
  } else {
    // Bytes cut off the front may hold nothing but sign fill: 300 is 00 00 01 2C, and one byte
    // would lose the 01, so it gives 40.
    for (uint32_t i = 0; i < nlen - len; ++i)
      if (natural[i] != fill) return 40;
    std::memcpy(out, natural + (nlen - len), len);
  }
  // Scaling happens in the output bytes, so a product too long for len shows as a carry: 12E2 in
  // one byte passes 120 and fails at 1200.
  for (int i = 0; i < scale; ++i)
    if (!bytes_mul10(out, len)) return 40;
  if (negated) bytes_negate(out, len);
  return 0;
}

int num_to_packed(const ValueCell* cell, uint8_t* out, uint32_t len) {
  if (!val_is_number(cell)) return 26;
  ValueCell c = *cell;
  num_int_cell(&c);
  uint64_t mag;
  bool negative;
  if (c.kind == VALUE_DECIMAL) {
    int64_t m = num_mantissa(&c);
    negative = m < 0;
    uint64_t u = static_cast<uint64_t>(negative ? -m : m);
    // A decimal integer holds at most 14 digits times a power of ten.
    for (int e = 0; e < c.exponent; ++e) {
      // Tested before multiplying, which keeps u below 10 to the 13th and rules out overflow.
      if (u >= 1000000000000ULL) return 41;
      u *= 10;
    }
    if (u >= 1000000000000ULL) return 41;
    mag = u;
  } else {
    int64_t v = val_int(&c);
    if (c.kind == VALUE_HUNDREDTHS) v /= 100;
    negative = v < 0;
    mag = static_cast<uint64_t>(negative ? -v : v);
  }
  // Digit pairs are stored plus 1, so no byte is zero: 1234 in three bytes is 1, 13, 35. A
  // negative number adds its bias to the first byte.
  for (uint32_t i = 0; i < len; ++i) out[i] = 1;
  if (negative) out[0] = 1 + PCK_NEGATIVE_BIAS;
  for (uint32_t i = len; i-- > 0 && mag != 0;) {
    out[i] = static_cast<uint8_t>(out[i] + mag % 100);
    mag /= 100;
  }
  // Digits left over mean the length was too short: 12345 in two bytes leaves 1.
  return mag == 0 ? 0 : 41;
}

int num_from_packed(const uint8_t* bytes, uint32_t len, ValueCell* out) {
  if (len < 1 || len > PCK_MAX_LEN) return 46;
  uint8_t text[2 * PCK_MAX_LEN] = {};
  bool negative = false;
  for (uint32_t i = 0; i < len; ++i) {
    int b = bytes[i];
    // The first byte of a nonnegative number is at most 100, so a value above 144 carries the
    // bias.
    if (i == 0 && b > 144) {
      negative = true;
      b -= PCK_NEGATIVE_BIAS;
    }
    // A byte outside 1..100 gives characters the parser refuses.
    int v = b - 1;
    // Bytes 13 and 35 give the text 1234. Byte 101 gives a tens value of 10 and thus a colon, and
    // byte 0 gives slashes, neither of which is a digit.
    int hi = v / 10;
    int lo = v % 10;
    text[2 * i] = static_cast<uint8_t>(v < 0 ? '/' : '0' + hi);
    text[2 * i + 1] = static_cast<uint8_t>(v < 0 ? '/' : '0' + lo);
  }
  ValueCell c;
  int err = num_parse_text(text, static_cast<uint16_t>(2 * len), &c);
  if (err != 0) return err;
  if (negative) {
    // At most 12 digits: never the integer -2147483648.
    if (c.kind == VALUE_DECIMAL)
      val_set_decimal(&c, -num_mantissa(&c), c.exponent);
    else
      val_set_int(&c, -val_int(&c));
  }
  *out = c;
  return 0;
}

ValueCell* bif_bin(ValueCell* top) {
  ValueCell* num = top + 1;
  int32_t len = length_arg(top, 1, STRING_MAX_LEN);
  if (!val_is_number(num) || num->kind == VALUE_HUNDREDTHS ||
      (num->kind == VALUE_DECIMAL && num->exponent < 0)) {
    err_raise(26);
    return num;
  }
  if (len == 0) {
    err_raise(41);
    return num;
  }
  // Reserved space becomes the result at the commit below, so a failed conversion leaves the
  // number's cell unchanged.
  uint8_t* dst = val_string_reserve(static_cast<uint32_t>(len));
  if (dst == nullptr) return num;
  int err = num_to_binary(num, dst, static_cast<uint32_t>(len));
  if (err != 0) {
    err_raise(err);
    return num;
  }
  val_string_commit(num, static_cast<uint32_t>(len));
  return num;
}

ValueCell* bif_pck(ValueCell* top) {
  ValueCell* num = top + 1;
  int32_t len = length_arg(top, 1, PCK_MAX_LEN);
  if (len == 0) {
    err_raise(41);
    return num;
  }
  uint8_t bytes[PCK_MAX_LEN];
  int err = num_to_packed(num, bytes, static_cast<uint32_t>(len));
  if (err != 0) {
    err_raise(err);
    return num;
  }
  val_set_string(num, bytes, static_cast<uint32_t>(len));
  return num;
}

ValueCell* num_upk_core(ValueCell* top, int* read_error) {
  *read_error = 0;
  // A wrong operand type is raised here and leaves *read_error at 0, so the two kinds of failure
  // stay distinct.
  if (top->kind != VALUE_STRING) {
    err_raise(26);
    return top;
  }
  uint8_t bytes[PCK_MAX_LEN];
  uint32_t len = val_string_len(top);
  // Copied before the release, after which the area may be reused. For a length out of range
  // nothing is copied, and num_from_packed returns 46 before reading the buffer.
  if (len >= 1 && len <= PCK_MAX_LEN) std::memcpy(bytes, val_string_bytes(top), len);
  release_to(top);
  ValueCell result;
  *read_error = num_from_packed(bytes, len, &result);
  if (*read_error == 0) *top = result;
  return top;
}
