// Cells to plain numeric text.
#include "values/numtext.h"

#include <cstring>

#include "values/values.h"

uint8_t g_opt_errmask = 0;
uint8_t g_opt_nostrerr = 0;
uint8_t g_opt_ieeeswap = 0;
uint8_t g_mask_literal_minus = 0;

uint8_t* num_digits_text(uint16_t high, uint32_t low, uint8_t* buffer) {
  uint64_t m = (static_cast<uint64_t>(high) << 32) | low;
  for (int i = 0; i < 14; ++i) buffer[i] = '0';
  if (m == 0) return nullptr;
  int i = 14;
  while (m != 0 && i > 0) {
    buffer[--i] = static_cast<uint8_t>('0' + m % 10);
    m /= 10;
  }
  return buffer + i;
}

bool num_cell_digits(const ValueCell* cell, NumDigits* out) {
  int64_t mag = 0;
  int exponent = 0;
  out->negative = false;
  switch (cell->kind) {
    case VALUE_INT:
      mag = val_int(cell);
      break;
    case VALUE_HUNDREDTHS:
      mag = val_int(cell);
      exponent = -2;
      if (mag % 10 == 0) {
        mag /= 10;
        exponent = -1;
      }
      break;
    case VALUE_DECIMAL:
      mag = num_mantissa(cell);
      exponent = cell->exponent;
      break;
    default:
      return false;
  }
  if (mag < 0) {
    out->negative = true;
    mag = -mag;
  }
  out->count = 0;
  out->exponent = exponent;
  if (mag == 0) {
    out->negative = false;
    out->exponent = 0;
    return true;
  }
  // A decimal keeps its trailing zeros only at exponent 127, and the
  // integer kinds are written with their own zeros: no stripping here.
  // Two digits a step, leftward from the middle of a buffer twice the
  // digits' size, so that a fixed-size copy moves them without a library
  // call (the bytes past the count are not part of the result).
  static_assert(sizeof out->digits == 20, "twenty digits hold any magnitude");
  uint8_t tmp[40];
  uint64_t u = static_cast<uint64_t>(mag);
  int at = 20;
  while (u >= 100) {
    const unsigned pair = static_cast<unsigned>(u % 100);
    u /= 100;
    tmp[--at] = static_cast<uint8_t>('0' + pair % 10);
    tmp[--at] = static_cast<uint8_t>('0' + pair / 10);
  }
  tmp[--at] = static_cast<uint8_t>('0' + u % 10);
  if (u >= 10) tmp[--at] = static_cast<uint8_t>('0' + u / 10);
  out->count = 20 - at;
  std::memcpy(out->digits, tmp + at, 20);
  return true;
}

uint8_t* num_to_text(const ValueCell* cell, uint8_t* buffer) {
  NumDigits nd;
  uint8_t* p = buffer;
  if (!num_cell_digits(cell, &nd) || nd.count == 0) {
    *p = '0';
    return p;
  }
  if (nd.negative) *p++ = '-';
  int d = nd.count;
  int e = nd.exponent;
  if ((e >= 1 && d + e <= 14) || (e >= -14 && e <= 0)) {
    if (e >= 0) {
      for (int i = 0; i < d; ++i) *p++ = nd.digits[i];
      for (int i = 0; i < e; ++i) *p++ = '0';
    } else if (d + e <= 0) {
      *p++ = '.';
      for (int i = 0; i < -(d + e); ++i) *p++ = '0';
      for (int i = 0; i < d; ++i) *p++ = nd.digits[i];
    } else {
      for (int i = 0; i < d + e; ++i) *p++ = nd.digits[i];
      *p++ = '.';
      for (int i = d + e; i < d; ++i) *p++ = nd.digits[i];
    }
  } else {
    *p++ = '.';
    for (int i = 0; i < d; ++i) *p++ = nd.digits[i];
    *p++ = 'E';
    int x = d + e;
    *p++ = x >= 1 ? '+' : '-';
    if (x < 0) x = -x;
    uint8_t tmp[4];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>('0' + x % 10);
      x /= 10;
    } while (x != 0);
    while (n > 0) *p++ = tmp[--n];
  }
  return p - 1;
}

void num_cell_to_string(ValueCell* cell) {
  uint8_t* dst = val_string_reserve(NUM_TEXT_MAX);
  if (dst == nullptr) return;
  uint8_t* last = num_to_text(cell, dst);
  val_string_commit(cell, static_cast<uint32_t>(last - dst + 1));
}
