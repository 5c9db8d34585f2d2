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
inline uint64_t cut_to_47_bits(unsigned __int128 p, int& exp) {
  if (p < BITS47) return static_cast<uint64_t>(p);
  int k = 1;
  while (p >= static_cast<unsigned __int128>(BITS47) * NUM_POW10[k]) ++k;
  exp += k;
  uint64_t hi = static_cast<uint64_t>(p >> 64), lo = static_cast<uint64_t>(p);
  if (hi == 0) return lo / NUM_POW10[k];
  uint64_t rem;
  return num_div128_by64(hi, lo, NUM_POW10[k], rem);
}

Product multiply_parts(const ValueCell* left, const ValueCell* top, bool& neg, uint64_t& mag,
                       int& exp) {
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
    mag = p < BITS47 ? p : cut_to_47_bits(p, exp);
  } else {
    mag = cut_to_47_bits(static_cast<unsigned __int128>(a.mag) * b.mag, exp);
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

ValueCell* expr_op_multiply(ValueCell* top) {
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
