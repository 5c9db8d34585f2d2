// Multiplication: the product of the magnitudes is cut down to 47 bits by
// truncating divisions (so 14 or 15 digits survive) before the one rounding
// at the session precision.
#include "values/decimal_internal.h"

namespace {

constexpr uint64_t BITS47 = uint64_t{1} << 47;

// DECIMAL: sign, magnitude and exponent before the normal form; INTEGER: a
// whole product below 2^31 in `mag`; ZERO; OVERFLOW: exponent out of range.
enum class Product { DECIMAL, INTEGER, ZERO, OVERFLOW };

// Cuts a product down to 47 bits. Removing digits one or five at a time,
// each step truncating, comes to one truncating division by 10^k for the
// smallest k that brings it below 2^47: five-digit steps are taken only
// while bits 64..95 are in use, and leave at least 2^64 / 10^5 > 2^47.
// A product of n digits keeps n - 15 of them, or n - 14 when those still
// reach 2^47.
inline int digits_to_cut(unsigned __int128 p, int n) {
  int k = n - 15;
  if (p >= static_cast<unsigned __int128>(BITS47) * NUM_POW10[k]) ++k;
  return k;
}

// p / 10^k for a 64-bit p and k in 1..6, without a division: (p >> k) / 5^k
// by a multiplication (m = floor(2^(N+l) / 5^k) + 1 with N = 64 - k bits of
// dividend and 2^l >= 5^k is exact for every dividend below 2^N).
struct Cut64 {
  uint64_t threshold;  // 2^47 x 10^(k-1): a product of 14 + k digits at or
                       // above it loses k digits, below it k - 1
  uint64_t mul;
  int shift;
};
constexpr Cut64 make_cut64(int k) {
  uint64_t five = 1;
  for (int i = 0; i < k; ++i) five *= 5;
  int l = 0;
  while ((uint64_t{1} << l) < five) ++l;
  int n = 64 - k;
  unsigned __int128 top = static_cast<unsigned __int128>(1) << (n + l);
  return {BITS47 * NUM_POW10[k - 1], static_cast<uint64_t>(top / five) + 1, n + l};
}
constexpr Cut64 CUT64[7] = {{0, 1, 0},     make_cut64(1), make_cut64(2), make_cut64(3),
                            make_cut64(4), make_cut64(5), make_cut64(6)};

inline uint64_t cut64(uint64_t p, int& exp) {
  int k = num_digit_count(p) - 14;  // 1..6 for p from 2^47 to 2^64
  if (p < CUT64[k].threshold) --k;
  exp += k;
  uint64_t x = p >> k;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * CUT64[k].mul) >> CUT64[k].shift);
}

constexpr unsigned __int128 pow10_128(int n) {
  unsigned __int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
constexpr unsigned __int128 POW10_WIDE[30] = {
    pow10_128(0),  pow10_128(1),  pow10_128(2),  pow10_128(3),  pow10_128(4),  pow10_128(5),
    pow10_128(6),  pow10_128(7),  pow10_128(8),  pow10_128(9),  pow10_128(10), pow10_128(11),
    pow10_128(12), pow10_128(13), pow10_128(14), pow10_128(15), pow10_128(16), pow10_128(17),
    pow10_128(18), pow10_128(19), pow10_128(20), pow10_128(21), pow10_128(22), pow10_128(23),
    pow10_128(24), pow10_128(25), pow10_128(26), pow10_128(27), pow10_128(28), pow10_128(29)};

// A product of two magnitudes below 2^48 (below 2^96, so at most 29 digits).
inline uint64_t cut128(unsigned __int128 p, int& exp) {
  uint64_t hi = static_cast<uint64_t>(p >> 64), lo = static_cast<uint64_t>(p);
  if (hi == 0) return lo < BITS47 ? lo : cut64(lo, exp);
  int bits = 128 - __builtin_clzll(hi);
  int guess = (bits * 1233) >> 12;
  int n = guess + (p >= POW10_WIDE[guess] ? 1 : 0);
  int k = digits_to_cut(p, n);
  exp += k;
  uint64_t rem;
  return num_div128_by64(hi, lo, NUM_POW10[k], rem);
}

Product multiply_parts(const ValueCell* left, const ValueCell* top, bool& neg, uint64_t& mag,
                       int& exp) {
  if (left->kind != VALUE_DECIMAL && top->kind != VALUE_DECIMAL) {
    // Integer kinds: the signed 64-bit product is exact.
    int64_t p = int64_t{static_cast<int32_t>(left->low)} * static_cast<int32_t>(top->low);
    if (p == 0) return Product::ZERO;
    exp = (left->kind == VALUE_HUNDREDTHS ? -2 : 0) + (top->kind == VALUE_HUNDREDTHS ? -2 : 0);
    neg = p < 0;
    mag = static_cast<uint64_t>(neg ? -p : p);
    if (mag < (uint64_t{1} << 31) && exp == 0) return Product::INTEGER;
    if (mag >= BITS47) mag = cut64(mag, exp);
    return Product::DECIMAL;
  }
  NumParts a = num_parts(left);
  NumParts b = num_parts(top);
  // A zero factor gives 0 whatever the other's exponent (a decimal zero
  // carries exponent -128, which would otherwise push the sum out of range).
  if (a.mag == 0 || b.mag == 0 || num_is_zero(left) || num_is_zero(top)) return Product::ZERO;
  neg = a.neg != b.neg;
  exp = a.exp + b.exp;
  if ((a.mag | b.mag) >> 32 == 0) {
    uint64_t p = a.mag * b.mag;
    if (p < (uint64_t{1} << 31) && exp == 0) {
      mag = p;
      return Product::INTEGER;
    }
    mag = p < BITS47 ? p : cut64(p, exp);
  } else {
    mag = cut128(static_cast<unsigned __int128>(a.mag) * b.mag, exp);
  }
  if (exp < -128 || exp > 127) return Product::OVERFLOW;
  return Product::DECIMAL;
}

}  // namespace

int num_mul_cells(ValueCell* top) {
  ValueCell* left = top + 1;
  bool neg = false;
  uint64_t mag = 0;
  int exp = 0;
  switch (multiply_parts(left, top, neg, mag, exp)) {
    case Product::ZERO:
      num_set_zero(left);
      return 0;
    case Product::INTEGER:
      num_set_int(left, neg ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
      return 0;
    case Product::OVERFLOW:
      return 40;
    case Product::DECIMAL:
      break;
  }
  if (num_normalise_parts(mag, exp)) num_store_decimal(left, neg, mag, exp);
  return 0;
}

namespace {

// Two decimals (amounts, rates): the product of n digits keeps its first
// 14, the 47-bit cut and the normal form's 15th-digit cut being one
// truncation, unless an exponent near the ends of the range could raise 40
// on the way. Zeros and whole products below 2^31 take the general road
// (nullptr, nothing stored).
inline ValueCell* multiply_decimals(ValueCell* left, const ValueCell* top) {
  int64_t ma = num_mantissa(left), mb = num_mantissa(top);
  int exp = left->exponent + top->exponent;
  if (ma == 0 || mb == 0 || left->exponent == DECIMAL_ZERO_EXP || top->exponent == DECIMAL_ZERO_EXP || exp == 0) {
    return nullptr;
  }
  unsigned __int128 p = static_cast<unsigned __int128>(ma < 0 ? -ma : ma) * static_cast<uint64_t>(mb < 0 ? -mb : mb);
  uint64_t hi = static_cast<uint64_t>(p >> 64), lo = static_cast<uint64_t>(p);
  int n;
  if (hi == 0) {
    n = num_digit_count(lo);
  } else {
    int guess = ((128 - __builtin_clzll(hi)) * 1233) >> 12;
    n = guess + (p >= POW10_WIDE[guess] ? 1 : 0);
  }
  int cut = n > 14 ? n - 14 : 0;
  if (exp + cut - 1 < -128 || exp + cut > 126) return nullptr;
  uint64_t mag = lo;
  if (cut != 0) {
    uint64_t rem;
    mag = hi == 0 ? lo / NUM_POW10[cut] : num_div128_by64(hi, lo, NUM_POW10[cut], rem);
  }
  num_store_rounded(left, (ma < 0) != (mb < 0), mag, exp + cut);
  return left;
}

// The product past the fast roads of expr_op_multiply, out of line so that
// those keep no frame.
[[gnu::noinline]] ValueCell* multiply_general(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(26);
    return left;
  }
  bool neg = false;
  uint64_t mag = 0;
  int exp = 0;
  switch (multiply_parts(left, top, neg, mag, exp)) {
    case Product::ZERO:
      num_set_zero(left);
      break;
    case Product::INTEGER:
      num_set_int(left, neg ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
      break;
    case Product::OVERFLOW:
      err_raise(40);
      break;
    case Product::DECIMAL:
      num_store_rounded(left, neg, mag, exp);
      break;
  }
  return left;
}

}  // namespace

ValueCell* expr_op_multiply(ValueCell* top) {
  ValueCell* left = top + 1;
  const uint8_t lk = left->kind, rk = top->kind;
  if ((lk | rk) == VALUE_INT) {
    // Two integers whose product fits 32 bits: an integer, which rounding
    // leaves as it is.
    int64_t p = int64_t{static_cast<int32_t>(left->low)} * static_cast<int32_t>(top->low);
    if (p > INT32_MIN && p <= INT32_MAX) {
      num_set_int(left, static_cast<int32_t>(p));
      return left;
    }
  } else if ((lk | rk) == VALUE_HUNDREDTHS && lk != rk && g_precision >= 2) {
    // Hundredths by an integer at 2 decimals or more (or floating): a
    // product that fits 32 bits is a count of hundredths, which that
    // rounding keeps whole.
    int64_t p = int64_t{static_cast<int32_t>(left->low)} * static_cast<int32_t>(top->low);
    if (p > INT32_MIN && p <= INT32_MAX) {
      if (g_precision != PRECISION_FLOATING && g_opt_noround) g_round_skipped = 1;
      num_store_hundredths(left, static_cast<int32_t>(p));
      return left;
    }
  } else if (lk == VALUE_DECIMAL && rk == VALUE_DECIMAL) {
    if (ValueCell* r = multiply_decimals(left, top)) return r;
  }
  return multiply_general(top);
}
