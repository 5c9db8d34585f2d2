// AND( IOR( XOR( NOT( GAP( LRC( HSH( CRC( HTA( TNB( BTN( DCM( UCM( SDX(.
#include "values/encodings.h"

#include <cstring>

#include "values/errors.h"
#include "values/memory.h"
#include "values/strings.h"

namespace {

bool is_string(const ValueCell* c) { return c->kind == VALUE_STRING; }

// Returns 0 once the top has reached or passed the limit, so the unsigned subtraction cannot wrap
// to a huge room.
uint32_t room_in_work_area() {
  return g_strarea_limit > g_strarea_top ? g_strarea_limit - g_strarea_top : 0;
}

// The result limit of DCM( and UCM(: 65000 bytes or the work area, which
// error tells which one was too small.
uint32_t result_cap(int* error_if_full) {
  uint32_t room = room_in_work_area();
  // The test is strict: with exactly RLE_RESULT_MAX bytes free the full size is allowed, and an
  // overflow then reports 32, not 33.
  if (room < RLE_RESULT_MAX) {
    *error_if_full = 33;
    return room;
  }
  *error_if_full = 32;
  return RLE_RESULT_MAX;
}

enum class Op { AND, IOR, XOR };

// The second argument is at top and the first just beneath it at top + 1. The result overwrites
// the first argument's bytes, and the returned cell is the new stack top. The explicit returns
// after err_raise matter because a guarded raise comes back here; the first argument is then still
// unchanged.
ValueCell* bitwise(ValueCell* top, Op op) {
  ValueCell* a = top + 1;
  if (!is_string(a) || !is_string(top)) {
    err_raise(20);
    return a;
  }
  uint32_t n = val_string_len(a);
  if (val_string_len(top) != n) {
    err_raise(17);
    return a;
  }
  uint8_t* p = val_string_bytes(a);
  const uint8_t* q = val_string_bytes(top);
  switch (op) {
    case Op::AND:
      for (uint32_t i = 0; i < n; ++i) p[i] &= q[i];
      break;
    case Op::IOR:
      for (uint32_t i = 0; i < n; ++i) p[i] |= q[i];
      break;
    case Op::XOR:
      for (uint32_t i = 0; i < n; ++i) p[i] ^= q[i];
      break;
  }
  // The second operand's bytes go when they are the last in the work area.
  if (top->low >= a->low + n && g_strarea_top == top->low + n) g_strarea_top = top->low;
  return a;
}

// A start value: the empty string (0) or two bytes big-endian.
bool start_value(const ValueCell* c, uint16_t* out) {
  if (!is_string(c)) return false;
  uint32_t n = val_string_len(c);
  if (n == 0) {
    *out = 0;
    return true;
  }
  // A length other than 0 or 2 is refused, and the callers turn that into error 20. The bytes 0x12
  // 0x34 give 0x1234.
  if (n != 2) return false;
  const uint8_t* p = val_string_bytes(c);
  *out = static_cast<uint16_t>(p[0] << 8 | p[1]);
  return true;
}

// Replaces the first argument by a two-byte big-endian value, over the
// first two bytes of its text when it has them.
ValueCell* two_byte_result(ValueCell* arg, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  // Callers have computed v from the whole text before this point, so its first bytes can be
  // overwritten. A text of 0 or 1 bytes has no room for the value and gets a new string instead.
  if (val_string_len(arg) >= 2) {
    uint8_t* p = val_string_bytes(arg);
    p[0] = b[0];
    p[1] = b[1];
    arg->high = 2;
    return arg;
  }
  val_set_string(arg, b, 2);
  return arg;
}

// Writes the low 16 bits of v big-endian. The caller sets bit 15 itself when the item is a
// literal.
void put_item_header(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// SDX( letter groups: B F P V 1; C G J K Q S X Z 2; D T 3; L 4; M N 5; R 6.
uint8_t soundex_code(uint8_t c) {
  static const char* const GROUPS[6] = {"BFPV", "CGJKQSXZ", "DT", "L", "MN", "R"};
  // The check for c != 0 is needed because strchr also finds the terminating null, which would
  // give a zero byte the code 1.
  for (int g = 0; g < 6; ++g)
    if (c != 0 && std::strchr(GROUPS[g], c) != nullptr) return static_cast<uint8_t>('1' + g);
  return '0';
}

}  // namespace

ValueCell* bif_and(ValueCell* top) { return bitwise(top, Op::AND); }
ValueCell* bif_ior(ValueCell* top) { return bitwise(top, Op::IOR); }
ValueCell* bif_xor(ValueCell* top) { return bitwise(top, Op::XOR); }

ValueCell* bif_ath(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint32_t n = val_string_len(top);
  if (n == 0) return top;
  // The digits are decoded over themselves (operands are copies in the
  // work area); when they ended the work area, it now ends after the bytes.
  uint8_t* p = val_string_bytes(top);
  uint8_t* end = mem_hex_to_bytes(p, n);
  if (end == p) return top;  // guarded 26: the text stays as it was
  if (top->low + n == g_strarea_top) g_strarea_top = top->low + static_cast<uint32_t>(end - p);
  top->high = static_cast<uint16_t>(end - p);
  return top;
}

ValueCell* bif_not(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint8_t* p = val_string_bytes(top);
  for (uint32_t i = 0, n = val_string_len(top); i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
  return top;
}

ValueCell* bif_gap(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint8_t* p = val_string_bytes(top);
  for (uint32_t i = 0, n = val_string_len(top); i < n; ++i) {
    uint8_t low = p[i] & 0x7F;
    // Bit 7 of the input is dropped, then set only when the low seven bits hold an even number of
    // ones: 0x41 has two and becomes 0xC1, 0x43 has three and stays 0x43.
    p[i] = (__builtin_popcount(low) & 1) ? low : static_cast<uint8_t>(low | 0x80);
  }
  return top;
}

ValueCell* bif_lrc(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint8_t x = 0;
  const uint8_t* p = val_string_bytes(top);
  for (uint32_t i = 0, n = val_string_len(top); i < n; ++i) x ^= p[i];
  // The check byte replaces the first byte of the text and the length shrinks to 1. An empty text
  // has no byte to overwrite, so it gets a new one-byte string holding 0.
  if (val_string_len(top) >= 1) {
    val_string_bytes(top)[0] = x;
    top->high = 1;
    return top;
  }
  val_set_string(top, &x, 1);
  return top;
}

uint16_t enc_hash16(const uint8_t* p, uint32_t n, uint16_t h) {
  for (uint32_t i = 0; i < n; ++i) {
    // Together with the next step this rotates h left by two bits when bit 15 is clear and by one
    // when it is set. The byte is then XORed into the low half only. From start 0, the bytes 0x41
    // 0x42 give 0x0041 and then 0x0146.
    if (!(h & 0x8000)) h = static_cast<uint16_t>(h << 1);
    h = static_cast<uint16_t>(h << 1 | h >> 15);
    h = static_cast<uint16_t>((h & 0xFF00) | ((h & 0xFF) ^ p[i]));
  }
  return h;
}

// The start value is on top and the text beneath it. As the result has the same two-byte form as a
// start value, hashing a text in pieces, each started with the previous result, equals hashing it
// whole.
ValueCell* bif_hsh(ValueCell* top) {
  ValueCell* a = top + 1;
  uint16_t start;
  if (!is_string(a) || !start_value(top, &start)) {
    err_raise(20);
    return a;
  }
  return two_byte_result(a, enc_hash16(val_string_bytes(a), val_string_len(a), start));
}

ValueCell* bif_crc(ValueCell* top) {
  ValueCell* a = top + 1;
  uint16_t start;
  if (!is_string(a) || !start_value(top, &start)) {
    err_raise(20);
    return a;
  }
  return two_byte_result(a, buf_crc16_update(val_string_bytes(a), val_string_len(a), start));
}

ValueCell* bif_hta(ValueCell* top) {
  static const char HEX[] = "0123456789ABCDEF";
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint32_t n = val_string_len(top);
  // Each byte becomes two digits, so anything above 32500 bytes would exceed the 65000-byte result
  // limit.
  if (n > RLE_RESULT_MAX / 2) {
    err_raise(46);
    return top;
  }
  uint8_t* out = val_string_reserve(2 * n);
  if (out == nullptr) return top;
  const uint8_t* p = val_string_bytes(top);
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<uint8_t>(HEX[p[i] >> 4]);
    out[2 * i + 1] = static_cast<uint8_t>(HEX[p[i] & 15]);
  }
  val_string_commit(top, 2 * n);
  return top;
}

bool enc_numeric_image(const ValueCell* c, uint8_t out[8]) {
  if (!val_is_number(c)) return false;
  out[0] = c->kind;
  if (c->kind == VALUE_DECIMAL) {
    out[1] = static_cast<uint8_t>(c->exponent);
    out[2] = static_cast<uint8_t>(c->high >> 8);
    out[3] = static_cast<uint8_t>(c->high);
  } else {
    // Integer kinds must carry zeros here, since enc_numeric_from_image refuses their image
    // otherwise.
    out[1] = out[2] = out[3] = 0;
  }
  mem_store_be_dword(out + 4, c->low);
  return true;
}

bool enc_numeric_from_image(const uint8_t in[8], ValueCell* out) {
  uint32_t low = static_cast<uint32_t>(in[4]) << 24 | static_cast<uint32_t>(in[5]) << 16 |
                 static_cast<uint32_t>(in[6]) << 8 | in[7];
  switch (in[0]) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS:
      if (in[1] != 0 || in[2] != 0 || in[3] != 0) return false;
      val_set_int(out, static_cast<int32_t>(low));
      if (low != 0) out->kind = in[0];  // zero is always the integer 0
      return true;
    case VALUE_DECIMAL: {
      ValueCell c{VALUE_DECIMAL, static_cast<int8_t>(in[1]),
                  static_cast<uint16_t>(in[2] << 8 | in[3]), low};
      int64_t m = num_mantissa(&c);
      // A mantissa beyond DECIMAL_MAX_MANT in either direction is malformed. A mantissa of 0 is
      // accepted with whatever exponent and stored as the integer 0.
      if (m > DECIMAL_MAX_MANT || m < -DECIMAL_MAX_MANT) return false;
      if (m == 0) {
        val_set_int(out, 0);
      } else {
        *out = c;
      }
      return true;
    }
    default:
      return false;
  }
}

ValueCell* bif_tnb(ValueCell* top) {
  uint8_t img[8];
  if (!enc_numeric_image(top, img)) {
    err_raise(17);
    return top;
  }
  val_set_string(top, img, 8);
  return top;
}

ValueCell* bif_btn(ValueCell* top) {
  // The image is decoded into a local cell, so a malformed one leaves the argument as it was.
  ValueCell v;
  if (!is_string(top) || val_string_len(top) != NUMERIC_IMAGE_LEN ||
      !enc_numeric_from_image(val_string_bytes(top), &v)) {
    err_raise(17);
    return top;
  }
  // This must come before the cell is overwritten, because top->low still holds the position of
  // the image's bytes.
  g_strarea_top = top->low;
  *top = v;
  return top;
}

// Scans the input run by run. Short runs are gathered into one pending literal, described by
// lit_start and lit_len, which is written out when a long run or the end of the input arrives.
int32_t enc_rle_compress(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap) {
  uint32_t o = 0;
  uint32_t lit_start = 0, lit_len = 0;
  auto flush_literal = [&]() -> bool {
    while (lit_len != 0) {
      uint32_t k = lit_len < RLE_ITEM_MAX ? lit_len : RLE_ITEM_MAX;
      // Capacity is checked before each item is written, so nothing goes past cap. After a failure
      // out may hold complete earlier items, and the caller must discard them.
      if (o + 2 + k > cap) return false;
      put_item_header(out + o, 0x8000 | k);
      std::memcpy(out + o + 2, in + lit_start, k);
      o += 2 + k;
      lit_start += k;
      lit_len -= k;
    }
    return true;
  };
  auto put_run = [&](uint8_t b, uint32_t r) -> bool {
    while (r != 0) {
      uint32_t k = r < RLE_ITEM_MAX ? r : RLE_ITEM_MAX;
      if (o + 3 > cap) return false;
      put_item_header(out + o, k);
      out[o + 2] = b;
      o += 3;
      r -= k;
    }
    return true;
  };
  uint32_t i = 0;
  while (i < n) {
    uint8_t b = in[i];
    uint32_t r = 1;
    while (i + r < n && in[i + r] == b) ++r;
    // A closing pair alone costs 3 bytes as a run but 4 as a new literal. With a literal pending
    // it is cheaper to append: "ABB" becomes 80 03 41 42 42, while "BB" becomes 00 02 42.
    bool final_short = i + r == n && r >= 2 && lit_len == 0;
    if (r >= 4 || final_short) {
      // The pending literal precedes the run in the input, so it has to be written first.
      if (!flush_literal() || !put_run(b, r)) return -1;
    } else {
      // Only the first piece sets the start; later pieces follow it directly in the input, so
      // adding their lengths is enough.
      if (lit_len == 0) lit_start = i;
      lit_len += r;
    }
    i += r;
  }
  if (!flush_literal()) return -1;
  return static_cast<int32_t>(o);
}

int32_t enc_rle_expand(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap) {
  uint32_t i = 0, o = 0;
  while (i < n) {
    // An item needs its two header bytes and at least one more, so a shorter rest is malformed.
    // This also guarantees that the repeat byte of a run item can be read.
    if (n - i < 3) return -20;
    uint32_t h = static_cast<uint32_t>(in[i]) << 8 | in[i + 1];
    i += 2;
    if (h & 0x8000) {
      uint32_t k = h & 0x7FFF;
      if (k > n - i) return -20;
      // o never exceeds cap, so the subtraction cannot wrap. 00 03 41 80 02 42 43 expands to
      // "AAABC".
      if (k > cap - o) return -1;
      std::memcpy(out + o, in + i, k);
      o += k;
      i += k;
    } else {
      if (h > cap - o) return -1;
      std::memset(out + o, in[i], h);
      o += h;
      i += 1;
    }
  }
  return static_cast<int32_t>(o);
}

ValueCell* bif_dcm(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  int full_error;
  uint32_t cap = result_cap(&full_error);
  // The result is built directly at the top of the work area, within the cap, and belongs to the
  // cell only after val_string_commit. On failure the argument keeps its text.
  int32_t n = enc_rle_compress(val_string_bytes(top), val_string_len(top), val_addr(g_strarea_top),
                               cap);
  if (n < 0) {
    err_raise(full_error);
    return top;
  }
  val_string_commit(top, static_cast<uint32_t>(n));
  return top;
}

ValueCell* bif_ucm(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  int full_error;
  uint32_t cap = result_cap(&full_error);
  int32_t n =
      enc_rle_expand(val_string_bytes(top), val_string_len(top), val_addr(g_strarea_top), cap);
  if (n < 0) {
    // Malformed input gives error 20; a result that does not fit gives 32 or 33, as result_cap
    // chose.
    err_raise(n == -20 ? 20 : full_error);
    return top;
  }
  val_string_commit(top, static_cast<uint32_t>(n));
  return top;
}

ValueCell* bif_sdx(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  uint8_t* p = val_string_bytes(top);
  uint32_t n = str_convert(p, val_string_len(top), 0x422);
  uint8_t result[4] = {' ', '0', '0', '0'};
  if (n != 0) {
    // Collapsing: a leading 0 stays; every other 0 goes and keeps its
    // neighbours apart; a code swallows the equal codes right after it.
    uint32_t m = 0;
    uint32_t i = 0;
    // A first character without a group takes the first slot here, so the loop fills only the
    // three after it: "ABE" gives A100.
    if (soundex_code(p[0]) == '0') {
      result[m++] = '0';
      i = 1;
    }
    while (i < n && m < 4) {
      uint8_t c = soundex_code(p[i++]);
      if (c == '0') continue;
      result[m++] = c;
      while (i < n && soundex_code(p[i]) == c) ++i;
    }
    // The first slot held a code only so that equal codes after it were swallowed; now it takes
    // the character itself. "PFISTER" collects 1236 and becomes P236, and "LEE" is padded to L000.
    result[0] = p[0];
  }
  if (val_string_len(top) >= 4) {
    std::memcpy(p, result, 4);
    top->high = 4;
    return top;
  }
  val_set_string(top, result, 4);
  return top;
}
