// Helpers shared by the decimal arithmetic files only.
//
// The operators work on a number taken apart into sign, magnitude and power
// of ten ("parts") and write a cell only once, at the end. Every helper here
// gives exactly the result of the cell-level step it stands for.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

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

// floor(hi:lo / d) and the remainder, for a quotient known to fit 64 bits.
inline uint64_t num_div128_by64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& rem) {
#if defined(__x86_64__)
  uint64_t q;
  __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), "rm"(d));
  return q;
#else
  unsigned __int128 n = (static_cast<unsigned __int128>(hi) << 64) | lo;
  rem = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

// A zero of any numeric kind; a decimal whose exponent byte is 0x80 is a
// zero whatever its mantissa.
inline bool num_is_zero(const ValueCell* c) {
  if (c->kind == VALUE_DECIMAL) return c->exponent == DECIMAL_ZERO_EXP || num_mantissa(c) == 0;
  return c->low == 0;
}

// Writes a whole cell with one 8-byte store, so that a later 8-byte read of
// the cell (a copy) is served straight from that store.
inline void num_put_cell(ValueCell* c, uint8_t kind, int8_t exp, uint16_t high, uint32_t low) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v = kind | uint64_t{static_cast<uint8_t>(exp)} << 8 | uint64_t{high} << 16 |
                 uint64_t{low} << 32;
    std::memcpy(c, &v, sizeof v);
  } else {
    c->kind = kind;
    c->exponent = exp;
    c->high = high;
    c->low = low;
  }
}

inline void num_set_zero(ValueCell* c) { num_put_cell(c, VALUE_INT, 0, 0, 0); }
inline void num_set_int(ValueCell* c, int32_t v) {
  num_put_cell(c, VALUE_INT, 0, 0, static_cast<uint32_t>(v));
}
inline void num_set_hundredths(ValueCell* c, int32_t count) {
  num_put_cell(c, VALUE_HUNDREDTHS, 0, 0, static_cast<uint32_t>(count));
}

// x is a multiple of 10: x / 5 by the inverse of 5 modulo 2^64, rotated by
// the factor 2, is at most (2^64 - 1) / 10 exactly for the multiples.
inline bool num_ends_in_zero(uint64_t x) {
  return std::rotr(x * 0xCCCCCCCCCCCCCCCDULL, 1) <= 0x1999999999999999ULL;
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
  // Strip trailing zero digits. For a multiple x of 10, x times the
  // inverse of 5 modulo 2^64 is x / 5, an even number, and the rotation
  // halves it, so the test of the last digit gives the quotient as well;
  // any other x lands above (2^64 - 1) / 10.
  while (exp < 127) {
    uint64_t q = std::rotr(mag * 0xCCCCCCCCCCCCCCCDULL, 1);
    if (q > 0x1999999999999999ULL) break;
    mag = q;
    ++exp;
  }
  return true;
}

// Number of decimal digits of x (0 for 0).
inline int num_digit_count(uint64_t x) {
  if (x == 0) return 0;
  // 1233/4096 approximates log10(2); one comparison corrects the guess.
  int bits = 64 - __builtin_clzll(x);
  int guess = (bits * 1233) >> 12;
  return guess + (x >= NUM_POW10[guess] ? 1 : 0);
}

// Stores a normalised decimal as it is (no rounding).
inline void num_store_decimal(ValueCell* c, bool neg, uint64_t mag, int exp) {
  uint64_t m = neg ? 0 - mag : mag;
  num_put_cell(c, VALUE_DECIMAL, static_cast<int8_t>(exp), static_cast<uint16_t>(m >> 32),
               static_cast<uint32_t>(m));
}

// Rounding of parts at p decimals (p below 127): drops the digits below
// the p-th decimal, adding 1 when the first dropped digit is 5 or more, then
// strips at most p trailing zero digits.
inline void num_round_parts(uint64_t& mag, int& exp, int p) {
  int e = exp + p;
  if (e >= 0) return;
  int n = -e;
  exp = -p;
  // Dividing n times truncates like one division by 10^n; the digit that
  // decides is the remainder of the last of them. A magnitude below 2^48
  // is 0 after 15 divisions, so longer runs only leave zeros behind.
  uint64_t last = 0;
  if (n <= 16) {
    uint64_t q = num_div_pow10(mag, n - 1);
    mag = q / 10;
    last = q - mag * 10;
  } else {
    mag = 0;
  }
  if (last > 4) ++mag;
  for (int strip = p; strip > 0 && num_ends_in_zero(mag); --strip) {
    mag /= 10;
    ++exp;
  }
}

// Stores parts in their most compact kind (the demotion of a decimal).
inline void num_store_demoted(ValueCell* c, bool neg, uint64_t mag, int exp) {
  if (mag == 0) {
    num_set_zero(c);
    return;
  }
  // Only mantissas that fit 32 bits with exponents -2..9 can shrink (10^10
  // times a non-zero mantissa never fits).
  if (mag <= (uint64_t{1} << 31) && static_cast<unsigned>(exp + 2) <= 11) {
    int64_t s = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    if (s >= INT32_MIN && s <= INT32_MAX) {
      if (exp >= 0) {
        int64_t v = s * static_cast<int64_t>(NUM_POW10[exp]);
        if (v >= INT32_MIN && v <= INT32_MAX) {
          num_set_int(c, static_cast<int32_t>(v));
          return;
        }
      } else {
        int64_t v = exp == -1 ? s * 10 : s;
        if (v >= INT32_MIN && v <= INT32_MAX) {
          if (v % 100 == 0) {
            num_set_int(c, static_cast<int32_t>(v / 100));
          } else {
            num_set_hundredths(c, static_cast<int32_t>(v));
          }
          return;
        }
      }
    }
  }
  num_store_decimal(c, neg, mag, exp);
}

// Normalises the parts, rounds them at g_precision and stores them in the
// most compact kind: what storing a decimal, num_normalise and
// num_round_precision do one after the other. Returns false after a
// guarded 40 (the cell is then left as it was).
inline bool num_store_rounded(ValueCell* c, bool neg, uint64_t mag, int exp) {
  if (!num_normalise_parts(mag, exp)) return false;
  int p = g_precision;
  if (p != PRECISION_FLOATING) {
    if (g_opt_noround) {
      g_round_skipped = 1;
    } else {
      num_round_parts(mag, exp, p);
    }
  }
  num_store_demoted(c, neg, mag, exp);
  return true;
}

// A count of hundredths in its compact kind: an integer when the count is
// whole. v + 2147483700 is not negative and is a multiple of 100 exactly
// when v is; for such x, x times the inverse of 25 modulo 2^64 is x / 25
// and the rotation takes the factor 4 off, giving x / 100, while every
// other x lands above (2^64 - 1) / 100.
inline void num_store_hundredths(ValueCell* c, int32_t v) {
  uint64_t x = static_cast<uint64_t>(int64_t{v} + 2147483700);
  uint64_t q = std::rotr(x * 0x8F5C28F5C28F5C29ULL, 2);
  if (q <= 0x028F5C28F5C28F5CULL) {
    num_set_int(c, static_cast<int32_t>(static_cast<int64_t>(q) - 21474837));
  } else {
    num_set_hundredths(c, v);
  }
}

// Rounds a count of hundredths at g_precision into the cell (the
// VALUE_HUNDREDTHS case of num_round_precision).
void num_round_hundredths(ValueCell* cell, int32_t count);

// The common end of a sum: a decimal of at most 14 digits, not zero, at an
// exponent of at most 113 (stripping its trailing zeros then never meets
// exponent 127), which keeps its digits at the session precision. It is
// stored in normal form and its most compact kind, as num_store_rounded
// would store it, and the answer is true; any other sum gives false with nothing
// changed, for num_store_sum_rounded. The zeros come off as in
// num_normalise_parts.
inline bool num_store_sum_fast(ValueCell* c, int64_t s, int exp) {
  bool neg = s < 0;
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  if (mag - 1 >= static_cast<uint64_t>(DECIMAL_MAX_MANT) || exp > 113) return false;
  for (;;) {
    uint64_t q = std::rotr(mag * 0xCCCCCCCCCCCCCCCDULL, 1);
    if (q > 0x1999999999999999ULL) break;
    mag = q;
    ++exp;
  }
  int p = g_precision;
  if (p != PRECISION_FLOATING && (g_opt_noround || exp + p < 0)) return false;
  if (mag <= (uint64_t{1} << 31) && static_cast<unsigned>(exp + 2) <= 11) {
    // The demotion of a mantissa without trailing zeros: a negative
    // exponent leaves a count of hundredths that is not whole.
    int64_t v = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    v *= static_cast<int64_t>(NUM_POW10[exp >= 0 ? exp : exp + 2]);
    if (v >= INT32_MIN && v <= INT32_MAX) {
      num_put_cell(c, exp >= 0 ? VALUE_INT : VALUE_HUNDREDTHS, 0, 0, static_cast<uint32_t>(v));
      return true;
    }
  }
  num_store_decimal(c, neg, mag, exp);
  return true;
}
// num_store_rounded on a signed sum, out of line; returns the cell.
ValueCell* num_store_sum_rounded(ValueCell* c, int64_t s, int exp);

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

// A numeric cell widened to a normalised decimal, as parts (the first step
// of unifying an integer kind with a decimal).
inline NumParts num_widened_parts(const ValueCell* c) {
  NumParts p = num_parts(c);
  if (c->kind != VALUE_DECIMAL) num_normalise_parts(p.mag, p.exp);  // at most 10 digits
  return p;
}
