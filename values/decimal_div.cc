// Division: halving, a short integer path that rounds at the precision, the
// long division for wide divisors (14 digits, last one truncated) and the
// short division for divisors below 0x8000 (last digit rounded, an exact
// half down).
#include "values/decimal_internal.h"

namespace {

constexpr uint64_t BITS32 = uint64_t{1} << 32;
constexpr uint64_t BITS47 = uint64_t{1} << 47;

// Brings a non-zero magnitude to 14 digits: by 10^4 while it fits 32 bits,
// else by 10.
void scale_to_14_digits(uint64_t& mag, int& exp) {
  while (mag <= NUM_SCALE_LIMIT) {
    if (mag < BITS32) {
      mag *= 10000;
      exp -= 4;
    } else {
      mag *= 10;
      exp -= 1;
    }
  }
}

// Fourteen quotient digits, each found by subtracting the divisor as often
// as it fits; the divisor loses its last digit after each (truncating) and
// the remainder is never shifted, so the digits can exceed 9.
uint64_t long_quotient(uint64_t rem, uint64_t d) {
  uint64_t q = 0;
  for (int i = 0; i < 14; ++i) {
    uint64_t digit = rem / d;
    rem -= digit * d;
    q = q * 10 + digit;
    d /= 10;
  }
  return q;
}

}  // namespace

int num_div_cells(ValueCell* top, int precision) {
  ValueCell* left = top + 1;
  if (num_is_zero(top)) return 40;
  if (top->kind == VALUE_INT && top->low == 2 && left->kind == VALUE_INT && (left->low & 1) == 0) {
    val_set_int(left, static_cast<int32_t>(left->low) / 2);
    return 0;
  }
  if (num_is_zero(left)) {
    num_set_zero(left);
    return 0;
  }
  bool neg = num_parts(left).neg != num_parts(top).neg;
  num_abs_cell(left);
  num_abs_cell(top);
  if (left->kind != top->kind) num_unify_operands(top);

  bool integer_kind = left->kind != VALUE_DECIMAL;
  if (integer_kind && precision >= 0 && precision <= 2 && left->low < (1u << 24) && top->low < left->low &&
      !g_opt_noround) {
    static constexpr uint32_t SCALE[3] = {1, 10, 100};
    uint32_t n = left->low * SCALE[precision];
    uint32_t dv = top->low;
    uint32_t q = n / dv;
    uint32_t r = n - q * dv;
    if (2 * r >= dv) ++q;
    if (precision == 1) q *= 10;
    int32_t v = neg ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
    if (precision == 0) {
      val_set_int(left, v);
    } else {
      num_set_hundredths(left, v);
    }
    return 0;
  }

  NumParts dividend = num_parts(left);
  NumParts divisor = num_parts(top);
  uint64_t n = dividend.mag, d = divisor.mag;
  int en = integer_kind ? 0 : dividend.exp;
  int ed = integer_kind ? 0 : divisor.exp;
  uint64_t q;
  int exp;
  if (d >= 0x8000) {
    scale_to_14_digits(d, ed);
    scale_to_14_digits(n, en);
    if (n < d) {
      n *= 10;
      --en;
    }
    q = long_quotient(n, d);
    exp = en - ed - 13;
  } else {
    exp = en - ed;
    while (n < static_cast<uint64_t>(DECIMAL_MAX_MANT)) {
      if (n < BITS32) {
        n *= 10000;
        exp -= 4;
      } else {
        n *= 10;
        exp -= 1;
      }
    }
    q = n / d;
    uint64_t r = n - q * d;
    uint64_t last_divisor = d;
    if (q >= BITS47) {
      uint64_t q10 = q / 10;
      r = q - q10 * 10;
      q = q10;
      ++exp;
      last_divisor = 10;
    }
    if (2 * r > last_divisor) ++q;
  }
  if (exp < -128 || exp > 127) return 40;
  if (!num_normalise_parts(q, exp)) return 0;
  num_store_decimal(left, neg, q, exp);
  return 0;
}

ValueCell* expr_op_divide(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(26);
    return left;
  }
  int rc = num_div_cells(top, g_precision);
  if (rc != 0) {
    err_raise(rc);
    return left;
  }
  num_round_precision(left);
  return left;
}
