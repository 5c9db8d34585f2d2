// Multiplication: the product of the magnitudes is cut down to 47 bits by
// truncating divisions (so 14 or 15 digits survive) before the one rounding
// at the session precision.
#include "values/decimal_internal.h"

namespace {

constexpr uint64_t BITS47 = uint64_t{1} << 47;

// The smallest k with floor(p / 10^k) below 2^47, for p below 2^64. Dividing
// by 10 one digit at a time truncates like one division by 10^k.
int cut_digits64(uint64_t p) {
  int k = 0;
  while (k < 6 && p >= BITS47 * NUM_POW10[k]) ++k;
  return k;
}

}  // namespace

int num_mul_cells(ValueCell* top) {
  ValueCell* left = top + 1;
  NumParts a = num_parts(left);
  NumParts b = num_parts(top);
  // A zero factor gives 0 whatever the other's exponent (a decimal zero
  // carries exponent -128, which would otherwise push the sum out of range).
  if (a.mag == 0 || b.mag == 0 || num_is_zero(left) || num_is_zero(top)) {
    num_set_zero(left);
    return 0;
  }
  bool neg = a.neg != b.neg;
  int exp = a.exp + b.exp;
  uint64_t p;
  if ((a.mag | b.mag) >> 32 == 0) {
    p = a.mag * b.mag;
    if (p < (uint64_t{1} << 31) && exp == 0) {
      int32_t v = static_cast<int32_t>(p);
      val_set_int(left, neg ? -v : v);
      return 0;
    }
    if (p >= BITS47) {
      int k = cut_digits64(p);
      p /= NUM_POW10[k];
      exp += k;
    }
  } else {
    unsigned __int128 wide = static_cast<unsigned __int128>(a.mag) * b.mag;
    // While bits 64..95 are in use the product loses five digits at a time;
    // below 2^64 one at a time. Both truncate, so only the count matters.
    while (static_cast<uint64_t>(wide >> 64) != 0) {
      wide /= 100000;
      exp += 5;
    }
    p = static_cast<uint64_t>(wide);
    if (p >= BITS47) {
      int k = cut_digits64(p);
      p /= NUM_POW10[k];
      exp += k;
    }
  }
  if (exp < -128 || exp > 127) return 40;
  if (!num_normalise_parts(p, exp)) return 0;
  num_store_decimal(left, neg, p, exp);
  return 0;
}

ValueCell* expr_op_multiply(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(26);
    return left;
  }
  int rc = num_mul_cells(top);
  if (rc != 0) {
    err_raise(rc);
    return left;
  }
  num_round_precision(left);
  return left;
}
