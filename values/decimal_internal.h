// Helpers shared by the decimal arithmetic files only.
//
// The operators work on a number taken apart into sign, magnitude and power
// of ten ("parts") and write a cell only once, at the end. Every helper here
// gives exactly the result of the cell-level step it stands for.
#pragma once

#include <cstdint>

#include "values/decimal.h"
#include "values/errors.h"

constexpr uint64_t NUM_MANT_MASK = (uint64_t{1} << 48) - 1;
constexpr int64_t NUM_MANT48_MAX = (int64_t{1} << 47) - 1;
constexpr int64_t NUM_MANT48_MIN = -(int64_t{1} << 47);
constexpr uint64_t NUM_SCALE_LIMIT = 9999999999999ULL;  // 13 nines

constexpr uint64_t NUM_POW10[20] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// x / 10^k for x below 2^50 and k in 0..15, by a multiplication: with
// l = ceil(log2 10^k) and m = floor(2^(50+l) / 10^k) + 1 the quotient is
// (x * m) >> (50 + l) for every x below 2^50.
struct NumPow10Divisor {
  uint64_t mul;
  int shift;
};
constexpr NumPow10Divisor num_make_pow10_divisor(int k) {
  int l = 0;
  while ((uint64_t{1} << l) < NUM_POW10[k]) ++l;
  unsigned __int128 top = static_cast<unsigned __int128>(1) << (50 + l);
  return {static_cast<uint64_t>(top / NUM_POW10[k]) + 1, 50 + l};
}
constexpr NumPow10Divisor NUM_POW10_DIV[16] = {
    num_make_pow10_divisor(0),  num_make_pow10_divisor(1),  num_make_pow10_divisor(2),
    num_make_pow10_divisor(3),  num_make_pow10_divisor(4),  num_make_pow10_divisor(5),
    num_make_pow10_divisor(6),  num_make_pow10_divisor(7),  num_make_pow10_divisor(8),
    num_make_pow10_divisor(9),  num_make_pow10_divisor(10), num_make_pow10_divisor(11),
    num_make_pow10_divisor(12), num_make_pow10_divisor(13), num_make_pow10_divisor(14),
    num_make_pow10_divisor(15)};
inline uint64_t num_div_pow10(uint64_t x, int k) {
  const NumPow10Divisor& d = NUM_POW10_DIV[k];
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * d.mul) >> d.shift);
}

// A zero of any numeric kind; a decimal whose exponent byte is 0x80 is a
// zero whatever its mantissa.
inline bool num_is_zero(const ValueCell* c) {
  if (c->kind == VALUE_DECIMAL) return c->exponent == DECIMAL_ZERO_EXP || num_mantissa(c) == 0;
  return c->low == 0;
}

inline void num_set_zero(ValueCell* c) {
  c->kind = VALUE_INT;
  c->exponent = 0;
  c->high = 0;
  c->low = 0;
}

inline void num_set_hundredths(ValueCell* c, int32_t count) {
  c->kind = VALUE_HUNDREDTHS;
  c->exponent = 0;
  c->high = 0;
  c->low = static_cast<uint32_t>(count);
}

// Normal form on parts (magnitude below 2^48): strips trailing zero digits
// while the exponent is below 127 and takes a 15th digit off, truncating.
// Returns false when it raised 40 (a 15-digit magnitude at exponent 127)
// under the guard; the parts are then left as they were.
inline bool num_normalise_parts(uint64_t& mag, int& exp) {
  if (mag == 0) {
    exp = DECIMAL_ZERO_EXP;
    return true;
  }
  if (mag > static_cast<uint64_t>(DECIMAL_MAX_MANT)) {
    if (exp == 127) {
      err_raise(40);
      return false;
    }
    mag /= 10;
    ++exp;
  }
  // A trailing zero digit makes the magnitude even, so an odd one is final.
  while (exp < 127 && (mag & 1) == 0) {
    uint64_t q = mag / 10;
    if (q * 10 != mag) break;
    mag = q;
    ++exp;
  }
  return true;
}

// Stores sign, magnitude and exponent as a decimal, then normalises,
// rounds at g_precision and demotes. Returns false after a guarded 40.
bool num_store_rounded(ValueCell* c, bool neg, uint64_t mag, int exp);
// Stores a normalised decimal as it is (no rounding).
inline void num_store_decimal(ValueCell* c, bool neg, uint64_t mag, int exp) {
  val_set_decimal(c, neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag), exp);
}

// Sign, magnitude and exponent of a numeric cell (integers exponent 0,
// hundredths -2).
struct NumParts {
  bool neg;
  uint64_t mag;
  int exp;
};
inline NumParts num_parts(const ValueCell* c) {
  if (c->kind == VALUE_DECIMAL) {
    int64_t m = num_mantissa(c);
    return {m < 0, static_cast<uint64_t>(m < 0 ? -m : m), c->exponent};
  }
  int64_t v = static_cast<int32_t>(c->low);
  return {v < 0, static_cast<uint64_t>(v < 0 ? -v : v), c->kind == VALUE_HUNDREDTHS ? -2 : 0};
}

// The decimal addition on two decimal operands given as parts (right
// already negated for a subtraction); result into `left`.
void num_add_decimal_parts(ValueCell* left, int64_t ml, int el, int64_t mr, int er);
