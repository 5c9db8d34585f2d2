// The number model: mantissa primitives, normal form, demotion, unification
// of kinds and rounding at the session precision.
//
// A decimal is a 48-bit two's-complement mantissa (high:low) times 10 to a
// signed byte; the exponent byte 0x80 marks zero inside a computation.
// Results leave every operation in their most compact kind: integral values
// that fit 32 bits as VALUE_INT, two-decimal values whose hundredfold fits
// 32 bits as VALUE_HUNDREDTHS, anything else VALUE_DECIMAL; zero is the
// all-zero VALUE_INT.
#include <cstdlib>

#include "values/decimal_internal.h"

uint8_t g_precision = 2;
uint8_t g_default_precision = 2;
uint8_t g_saved_precision = 2;
uint8_t g_opt_noround = 0;
uint8_t g_round_skipped = 0;
uint8_t g_opt_full_compare = 0;

namespace {

uint64_t mant_raw(const ValueCell* c) {
  return (static_cast<uint64_t>(c->high) << 32) | c->low;
}
void mant_set_raw(ValueCell* c, uint64_t m) {
  c->high = static_cast<uint16_t>(m >> 32);
  c->low = static_cast<uint32_t>(m);
}

// Step 3 of the demotion: a count of whole hundreds becomes an integer.
void demote_hundredths(ValueCell* c) { num_store_hundredths(c, static_cast<int32_t>(c->low)); }

// An integer-kind cell as the equal decimal, normalised.
void widen_to_decimal(ValueCell* c) {
  int64_t v = static_cast<int32_t>(c->low);
  uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v);
  int exp = c->kind == VALUE_HUNDREDTHS ? -2 : 0;
  num_normalise_parts(mag, exp);  // at most 10 digits: cannot fail
  num_store_decimal(c, v < 0, mag, exp);
}

}  // namespace

int num_mant_add(ValueCell* dst, const ValueCell* src) {
  uint64_t a = mant_raw(dst);
  uint64_t b = mant_raw(src);
  uint64_t s = a + b;
  int carry = static_cast<int>((s >> 48) & 1);
  s &= NUM_MANT_MASK;
  const uint64_t sign = uint64_t{1} << 47;
  bool overflow = ((a ^ b) & sign) == 0 && ((a ^ s) & sign) != 0;
  mant_set_raw(dst, s);
  return (overflow ? 2 : 0) + carry;
}

void num_mant_negate(ValueCell* cell) {
  mant_set_raw(cell, (~mant_raw(cell) + 1) & NUM_MANT_MASK);
}

void num_mant_mul10(ValueCell* cell, int n) {
  uint64_t m = mant_raw(cell);
  for (int i = 0; i < n; ++i) m = (m * 10) & NUM_MANT_MASK;
  mant_set_raw(cell, m);
}

int num_mant_div10(ValueCell* cell, int n) {
  uint64_t m = mant_raw(cell);
  uint64_t r = 0;
  for (int i = 0; i < n; ++i) {
    r = m % 10;
    m /= 10;
  }
  mant_set_raw(cell, m);
  return static_cast<int>(r);
}

void num_normalise(ValueCell* cell) {
  int64_t m = num_mantissa(cell);
  bool neg = m < 0;
  uint64_t mag = static_cast<uint64_t>(neg ? -m : m);
  int exp = cell->exponent;
  if (!num_normalise_parts(mag, exp)) return;
  num_store_decimal(cell, neg, mag, exp);
}

void num_demote(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_HUNDREDTHS:
      demote_hundredths(cell);
      return;
    case VALUE_DECIMAL:
      break;
    default:
      return;
  }
  int64_t m = num_mantissa(cell);
  num_store_demoted(cell, m < 0, static_cast<uint64_t>(m < 0 ? -m : m), cell->exponent);
}

void num_unify_operands(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind == top->kind) return;
  if (top->kind == VALUE_DECIMAL) {
    widen_to_decimal(left);
    return;
  }
  if (left->kind == VALUE_DECIMAL) {
    widen_to_decimal(top);
    return;
  }
  ValueCell* whole = left->kind == VALUE_INT ? left : top;
  int32_t v = static_cast<int32_t>(whole->low);
  if (v >= -21474836 && v <= 21474836) {
    num_set_hundredths(whole, v * 100);
  } else {
    widen_to_decimal(left);
    widen_to_decimal(top);
  }
}

void num_round_hundredths(ValueCell* cell, int32_t c) {
  int p = g_precision;
  if (p == PRECISION_FLOATING) {
    num_store_hundredths(cell, c);
    return;
  }
  if (g_opt_noround) {
    g_round_skipped = 1;
    num_store_hundredths(cell, c);
    return;
  }
  if (p >= 2) {
    num_store_hundredths(cell, c);
    return;
  }
  if (p == 0) {
    if (c == INT32_MIN) {
      num_set_hundredths(cell, -2147483600);  // stays hundredths
      return;
    }
    uint32_t a = static_cast<uint32_t>(std::abs(c));
    uint32_t q = a / 100 + (a % 100 >= 50 ? 1 : 0);
    int32_t r = static_cast<int32_t>(q * 100);
    num_store_hundredths(cell, c < 0 ? -r : r);
    return;
  }
  if (c >= 2147483645 || c <= -2147483645) {
    // Their tenths would not fit: rounded as the decimal count x 10^-2.
    uint64_t mag = static_cast<uint64_t>(c < 0 ? -static_cast<int64_t>(c) : c);
    int exp = -2;
    num_round_parts(mag, exp, 1);
    num_store_demoted(cell, c < 0, mag, exp);
    return;
  }
  uint32_t a = static_cast<uint32_t>(std::abs(c));
  uint32_t q = a / 10 + (a % 10 >= 5 ? 1 : 0);
  int32_t r = static_cast<int32_t>(q * 10);
  num_store_hundredths(cell, c < 0 ? -r : r);
}

ValueCell* num_store_sum_rounded(ValueCell* c, int64_t s, int exp) {
  num_store_rounded(c, s < 0, s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s), exp);
  return c;
}

void num_round_precision(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_HUNDREDTHS:
      num_round_hundredths(cell, static_cast<int32_t>(cell->low));
      return;
    case VALUE_DECIMAL:
      break;
    default:
      return;
  }
  int64_t m = num_mantissa(cell);
  uint64_t mag = static_cast<uint64_t>(m < 0 ? -m : m);
  int exp = cell->exponent;
  int p = g_precision;
  if (p != PRECISION_FLOATING) {
    if (g_opt_noround) {
      g_round_skipped = 1;
    } else {
      num_round_parts(mag, exp, p);
    }
  }
  num_store_demoted(cell, m < 0, mag, exp);
}
