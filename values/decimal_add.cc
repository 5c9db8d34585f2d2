// Addition, subtraction, concatenation, unary minus and the absolute value.
//
// Binary operators take the right operand in the top cell and write the
// result into the cell below, which they return. After an error recorded
// under the guard word they return that cell as it stands.
#include <cstring>

#include "values/decimal_internal.h"

namespace {

bool is_number(const ValueCell* c) { return val_is_number(c); }

// Both operands of one integer kind: the exact sum or difference in 64
// bits. A 32-bit overflow widens the exact value to a decimal (exponent -2
// for hundredths), which then takes the normal form and the rounding.
void finish_integer(ValueCell* left, int64_t s) {
  if (s >= INT32_MIN && s <= INT32_MAX) {
    left->low = static_cast<uint32_t>(s);
    num_round_precision(left);
    return;
  }
  int exp = left->kind == VALUE_HUNDREDTHS ? -2 : 0;
  num_store_rounded(left, s < 0, static_cast<uint64_t>(s < 0 ? -s : s), exp);
}

// Sum of two numbers of any kinds; `negate_right` makes it a difference.
void add_numbers(ValueCell* top, bool negate_right) {
  ValueCell* left = top + 1;
  if (left->kind != top->kind) num_unify_operands(top);
  if (left->kind != VALUE_DECIMAL) {
    int64_t a = static_cast<int32_t>(left->low);
    int64_t b = static_cast<int32_t>(top->low);
    finish_integer(left, negate_right ? a - b : a + b);
    return;
  }
  int64_t mr = num_mantissa(top);
  num_add_decimal_parts(left, num_mantissa(left), left->exponent, negate_right ? -mr : mr,
                        top->exponent);
}

}  // namespace

void num_add_decimal_parts(ValueCell* left, int64_t ml, int el, int64_t mr, int er) {
  int d = er - el;
  if (d >= 28 || d <= -28) {
    // The smaller operand lies wholly below the 28 digits the scalings can
    // bridge: the result is the operand with the larger exponent.
    int64_t m = d > 0 ? mr : ml;
    num_store_rounded(left, m < 0, static_cast<uint64_t>(m < 0 ? -m : m), d > 0 ? er : el);
    return;
  }
  int64_t a = ml, b = mr;
  int ea = el;
  if (d > 0) {
    a = mr;
    b = ml;
    ea = er;
  } else {
    d = -d;
  }
  bool aneg = a < 0;
  uint64_t amag = static_cast<uint64_t>(aneg ? -a : a);
  // Scale A up while it has room for a digit.
  while (d != 0 && amag <= NUM_SCALE_LIMIT) {
    amag *= 10;
    --ea;
    --d;
  }
  bool bneg = b < 0;
  uint64_t bmag = static_cast<uint64_t>(bneg ? -b : b);
  // Then B down, rounding half up at each digit on its own.
  for (; d > 0 && bmag != 0; --d) {
    uint64_t q = bmag / 10;
    uint64_t r = bmag - q * 10;
    bmag = q + (r >= 5 ? 1 : 0);
  }
  int64_t s = (aneg ? -static_cast<int64_t>(amag) : static_cast<int64_t>(amag)) +
              (bneg ? -static_cast<int64_t>(bmag) : static_cast<int64_t>(bmag));
  if (s > NUM_MANT48_MAX || s < NUM_MANT48_MIN) {
    // A signed 48-bit overflow loses the last digit, truncated.
    if (ea == 127) {
      err_raise(40);
      return;
    }
    s /= 10;
    ++ea;
  }
  num_store_rounded(left, s < 0, static_cast<uint64_t>(s < 0 ? -s : s), ea);
}

ValueCell* expr_op_concat(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind != VALUE_STRING || top->kind != VALUE_STRING) {
    err_raise(20);
    return left;
  }
  uint32_t llen = left->high, rlen = top->high;
  uint32_t n = llen + rlen;
  if (n > STRING_MAX_LEN) {
    err_raise(46);
    return left;
  }
  if (rlen == 0) return left;
  if (llen == 0) {
    *left = *top;
    return left;
  }
  if (left->low + llen == top->low) {
    // Strings pushed in order lie end to end: no byte moves.
    left->high = static_cast<uint16_t>(n);
    return left;
  }
  // Operands that do not touch are joined in a fresh string at the top of
  // the work area (their bytes lie below it, so nothing overlaps).
  uint8_t* dst = val_string_reserve(n);
  if (dst == nullptr) return left;
  std::memcpy(dst, val_string_bytes(left), llen);
  std::memcpy(dst + llen, val_string_bytes(top), rlen);
  val_string_commit(left, n);
  return left;
}

ValueCell* expr_op_add(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind == VALUE_INT && top->kind == VALUE_INT) {
    finish_integer(left, int64_t{static_cast<int32_t>(left->low)} + static_cast<int32_t>(top->low));
    return left;
  }
  if (!is_number(left) || !is_number(top)) {
    if (left->kind == VALUE_STRING && top->kind == VALUE_STRING) return expr_op_concat(top);
    err_raise(20);
    return left;
  }
  add_numbers(top, false);
  return left;
}

ValueCell* expr_op_subtract(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind == VALUE_INT && top->kind == VALUE_INT) {
    finish_integer(left, int64_t{static_cast<int32_t>(left->low)} - static_cast<int32_t>(top->low));
    return left;
  }
  if (!is_number(left) || !is_number(top)) {
    err_raise(26);
    return left;
  }
  add_numbers(top, true);
  return left;
}

void num_abs_cell(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int32_t v = static_cast<int32_t>(cell->low);
      if (v == INT32_MIN) {
        // +2147483648 does not fit 32 bits: the equal decimal, as it is.
        val_set_decimal(cell, int64_t{2147483648LL}, cell->kind == VALUE_HUNDREDTHS ? -2 : 0);
      } else if (v < 0) {
        cell->low = static_cast<uint32_t>(-v);
      }
      return;
    }
    case VALUE_DECIMAL: {
      int64_t m = num_mantissa(cell);
      if (m < 0) num_set_mantissa(cell, -m);
      return;
    }
    default:
      err_raise(20);
      return;
  }
}

ValueCell* expr_op_negate(ValueCell* top) {
  switch (top->kind) {
    case VALUE_DECIMAL:
      num_set_mantissa(top, -num_mantissa(top));
      break;
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int32_t v = static_cast<int32_t>(top->low);
      if (v < 0) {
        num_abs_cell(top);
      } else {
        top->low = static_cast<uint32_t>(-v);
      }
      break;
    }
    default:
      err_raise(26);
      break;
  }
  return top;
}
