// Addition, subtraction, concatenation, unary minus and the absolute value.
//
// Binary operators take the right operand in the top cell and write the
// result into the cell below, which they return. After an error recorded
// under the guard word they return that cell as it stands.
#include <cstring>

#include "values/decimal_internal.h"

namespace {

// |v| <= limit, as one unsigned compare: two signed compares become two
// branches on the sign, which is data the predictor cannot learn.
inline bool within(int64_t v, int64_t limit) {
  return static_cast<uint64_t>(v + limit) <= static_cast<uint64_t>(2 * limit);
}
// The sum leaves the 48-bit two's-complement range.
inline bool mant48_overflow(int64_t v) {
  return static_cast<uint64_t>(v - NUM_MANT48_MIN) > static_cast<uint64_t>(NUM_MANT48_MAX - NUM_MANT48_MIN);
}

// Stores a sum at exponent `exp`: a signed 48-bit overflow loses the last
// digit, truncated, and raises 40 when the exponent has no room for it.
inline void store_sum(ValueCell* left, int64_t sum, int exp) {
  if (mant48_overflow(sum)) {
    if (exp == 127) {
      err_raise(40);
      return;
    }
    sum /= 10;
    ++exp;
  }
  num_store_rounded(left, sum < 0, static_cast<uint64_t>(sum < 0 ? -sum : sum), exp);
}

// 5 x (10^k - 1) / 9: the digits 55...5, k of them.
constexpr uint64_t FIVES[15] = {0ULL,
                                5ULL,
                                55ULL,
                                555ULL,
                                5555ULL,
                                55555ULL,
                                555555ULL,
                                5555555ULL,
                                55555555ULL,
                                555555555ULL,
                                5555555555ULL,
                                55555555555ULL,
                                555555555555ULL,
                                5555555555555ULL,
                                55555555555555ULL};

// Both operands of one integer kind: the exact sum or difference in 64
// bits. A 32-bit overflow widens the exact value to a decimal (exponent -2
// for hundredths), which then takes the normal form and the rounding.
void finish_integer(ValueCell* left, int64_t s, uint8_t kind) {
  if (s >= INT32_MIN && s <= INT32_MAX) {
    if (kind == VALUE_INT) {
      num_set_int(left, static_cast<int32_t>(s));
    } else {
      num_round_hundredths(left, static_cast<int32_t>(s));
    }
    return;
  }
  int exp = kind == VALUE_HUNDREDTHS ? -2 : 0;
  num_store_rounded(left, s < 0, static_cast<uint64_t>(s < 0 ? -s : s), exp);
}

// The decimal addition on parts; the result goes into `left`.
void add_decimal_parts(ValueCell* left, NumParts l, NumParts r) {
  int d = r.exp - l.exp;
  if (d >= 28 || d <= -28) {
    // The smaller operand lies wholly below the 28 digits the scalings can
    // bridge: the result is the operand with the larger exponent.
    const NumParts& big = d > 0 ? r : l;
    num_store_rounded(left, big.neg, big.mag, big.exp);
    return;
  }
  NumParts a = l, b = r;  // A has the larger exponent (the left one on a tie)
  if (d > 0) {
    a = r;
    b = l;
  } else {
    d = -d;
  }
  if (d != 0) {
    // Scale A up while it is at most 13 nines: a magnitude of n digits takes
    // 14 - n more (any number when it is 0).
    int room = a.mag == 0 ? d : 14 - num_digit_count(a.mag);
    int s = room < d ? (room > 0 ? room : 0) : d;
    if (a.mag != 0) a.mag *= NUM_POW10[s];
    a.exp -= s;
    d -= s;
  }
  if (d != 0) {
    // Then B down digit by digit, each step rounding half up on its own:
    // k such steps come to one truncating division of B + 55...5 by 10^k,
    // and after 15 of them nothing below 2^48 is left.
    b.mag = d >= 15 ? 0 : num_div_pow10(b.mag + FIVES[d], d);
  }
  int64_t sa = a.neg ? -static_cast<int64_t>(a.mag) : static_cast<int64_t>(a.mag);
  int64_t sb = b.neg ? -static_cast<int64_t>(b.mag) : static_cast<int64_t>(b.mag);
  int64_t sum = sa + sb;
  int exp = a.exp;
  store_sum(left, sum, exp);
}

// An integer or a count of hundredths (the kinds 0x00 and 0x20).
inline bool whole_kind(uint8_t kind) { return (kind & ~VALUE_HUNDREDTHS) == 0; }
// The exponent of a whole kind: 0, or -2 for hundredths.
inline int whole_exp(uint8_t kind) { return -(kind >> 4); }

// m x 10^de + w x 10^we for a decimal (m, de) and an integer or hundredths
// value w whose unit lies 0 to 4 places above the decimal's or 1 to 13
// below it: the running total plus an amount. Either side may come negated
// (a difference), which changes no bound.
//
// Unit 0 to 4 places above: the integer operand has the larger (or an
// equal) exponent even normalised, and room for the digits it needs, so the
// general road scales it down to the decimal's exponent exactly; with a
// mantissa in bounds the sum stays below 2^47.
// Unit 1 to 13 places below (a running total past 2^31 plus an amount):
// the decimal scaled down to the integer's exponent stays below 10^14.
// When the sum does too, the general road, whatever the operands' trailing
// zeros, scales in full, drops nothing and meets the same sum: only its
// zero digits differ, which the normal form strips.
//
// Returns the result cell, or nullptr with nothing stored for the
// operands the general road must take.
inline ValueCell* add_decimal_whole(ValueCell* left, int64_t m, int de, int64_t w, int we) {
  int shift = we - de;
  int64_t sum;
  int exp;
  if (static_cast<unsigned>(shift) <= 4) {
    if (!within(m, DECIMAL_MAX_MANT)) return nullptr;
    sum = m + w * static_cast<int64_t>(NUM_POW10[shift]);
    exp = de;
  } else if (static_cast<unsigned>(shift + 13) < 13) {
    if (!within(m, static_cast<int64_t>(NUM_POW10[14 + shift]) - 1)) return nullptr;
    sum = m * static_cast<int64_t>(NUM_POW10[-shift]) + w;
    if (!within(sum, DECIMAL_MAX_MANT)) return nullptr;
    exp = we;
  } else {
    return nullptr;
  }
  if (num_store_sum_fast(left, sum, exp)) return left;
  return num_store_sum_rounded(left, sum, exp);
}

[[gnu::noinline]] ValueCell* store_sum_out(ValueCell* left, int64_t sum, int exp) {
  store_sum(left, sum, exp);
  return left;
}

// Two decimals (ml, el) and (mr, er), the right one already negated for a
// difference. Returns the result cell, or nullptr with nothing stored for
// the operands the general road must take.
//
// Exponents at most 13 apart, the one with the larger exponent having room
// for that many digits (it stays below 10^14): it scales down to the
// other's exponent exactly, as the general road scales it, and nothing of
// the other is dropped.
// The one with the larger exponent already has 14 digits (a product beside
// an amount): it cannot scale, so the other loses all |d| digits, each step
// rounding half up, as the general road drops them.
inline ValueCell* add_two_decimals(ValueCell* left, int64_t ml, int el, int64_t mr, int er) {
  int d = er - el;
  int64_t& big = d > 0 ? mr : ml;
  int64_t small = d > 0 ? ml : mr;
  int shift = d > 0 ? d : -d;
  int64_t sum;
  int exp;
  if (shift <= 13 && within(big, static_cast<int64_t>(NUM_POW10[14 - shift]) - 1)) {
    sum = big * static_cast<int64_t>(NUM_POW10[shift]) + small;
    exp = d > 0 ? el : er;
  } else if (shift != 0 && shift < 28 && !within(big, static_cast<int64_t>(NUM_SCALE_LIMIT))) {
    uint64_t mag = small < 0 ? 0 - static_cast<uint64_t>(small) : static_cast<uint64_t>(small);
    mag = shift >= 15 ? 0 : num_div_pow10(mag + FIVES[shift], shift);
    sum = big + (small < 0 ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
    exp = d > 0 ? er : el;
  } else {
    return nullptr;
  }
  if (num_store_sum_fast(left, sum, exp)) return left;
  return store_sum_out(left, sum, exp);
}

// The sums and differences that a running total meets, in the operators
// themselves so that they make no call: two integers whose sum fits 32
// bits, sums with hundredths, the sums of two decimals of
// add_two_decimals, and the decimal-and-whole sums of add_decimal_whole. Returns the
// result cell, or nullptr with nothing stored.
inline ValueCell* add_fast(ValueCell* top, bool negate_right) {
  ValueCell* left = top + 1;
  const uint8_t lk = left->kind, rk = top->kind;
  if ((lk | rk) == VALUE_INT) {
    int64_t a = static_cast<int32_t>(left->low), b = static_cast<int32_t>(top->low);
    int64_t s = negate_right ? a - b : a + b;
    if (s < INT32_MIN || s > INT32_MAX) return nullptr;
    num_set_int(left, static_cast<int32_t>(s));
    return left;
  }
  if ((lk | rk) == VALUE_HUNDREDTHS) {
    // Hundredths with hundredths or an integer: the exact sum in hundredths.
    // An integer within -21474836..21474836 joins as hundredths, and a sum
    // that fits 32 bits is rounded as hundredths, which at 2 decimals or
    // more (or floating) keeps it whole; other sums widen to decimals. Any
    // other integer makes both decimals, which the general road aligns
    // without losing a digit (the integer has room for the two it needs,
    // or the hundredths value, having more trailing zeros, for the others)
    // to the same exact sum, whose normal form does not depend on the
    // exponent it is written at.
    int64_t a = static_cast<int32_t>(left->low), b = static_cast<int32_t>(top->low);
    int64_t whole = lk == VALUE_INT ? a : rk == VALUE_INT ? b : 0;
    if (lk == VALUE_INT) a *= 100;
    if (rk == VALUE_INT) b *= 100;
    int64_t s = negate_right ? a - b : a + b;
    if (within(whole, 21474836) && s >= INT32_MIN && s <= INT32_MAX) {
      if (g_precision < 2) return nullptr;
      if (g_precision != PRECISION_FLOATING && g_opt_noround) g_round_skipped = 1;
      num_store_hundredths(left, static_cast<int32_t>(s));
      return left;
    }
    if (num_store_sum_fast(left, s, -2)) return left;
    return num_store_sum_rounded(left, s, -2);
  }
  if (lk == VALUE_DECIMAL && rk == VALUE_DECIMAL) {
    int64_t mr = num_mantissa(top);
    return add_two_decimals(left, num_mantissa(left), left->exponent, negate_right ? -mr : mr, top->exponent);
  }
  if (lk == VALUE_DECIMAL && whole_kind(rk)) {
    int64_t w = static_cast<int32_t>(top->low);
    return add_decimal_whole(left, num_mantissa(left), left->exponent, negate_right ? -w : w, whole_exp(rk));
  }
  if (rk == VALUE_DECIMAL && whole_kind(lk)) {
    int64_t m = num_mantissa(top);
    return add_decimal_whole(left, negate_right ? -m : m, top->exponent, static_cast<int32_t>(left->low),
                             whole_exp(lk));
  }
  return nullptr;
}

// Sum of two numbers of any kinds; `negate_right` makes it a difference.
void add_numbers(ValueCell* top, bool negate_right) {
  ValueCell* left = top + 1;
  if (left->kind == top->kind && left->kind != VALUE_DECIMAL) {
    int64_t a = static_cast<int32_t>(left->low);
    int64_t b = static_cast<int32_t>(top->low);
    finish_integer(left, negate_right ? a - b : a + b, left->kind);
    return;
  }
  NumParts l, r;
  if (left->kind == VALUE_DECIMAL || top->kind == VALUE_DECIMAL) {
    l = num_widened_parts(left);
    r = num_widened_parts(top);
  } else {
    // An integer with hundredths: the integer becomes hundredths when its
    // hundredfold fits, else both become decimals.
    ValueCell* whole = left->kind == VALUE_INT ? left : top;
    int32_t v = static_cast<int32_t>(whole->low);
    if (v >= -21474836 && v <= 21474836) {
      int64_t a = static_cast<int32_t>(left->low);
      int64_t b = static_cast<int32_t>(top->low);
      if (whole == left) {
        a *= 100;
      } else {
        b *= 100;
      }
      finish_integer(left, negate_right ? a - b : a + b, VALUE_HUNDREDTHS);
      return;
    }
    l = num_widened_parts(left);
    r = num_widened_parts(top);
  }
  if (negate_right) r.neg = !r.neg;
  add_decimal_parts(left, l, r);
}

}  // namespace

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

namespace {

// The operators past their fast roads, out of line so that the fast roads
// keep no frame.
[[gnu::noinline]] ValueCell* add_general(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    if (left->kind == VALUE_STRING && top->kind == VALUE_STRING) return expr_op_concat(top);
    err_raise(20);
    return left;
  }
  add_numbers(top, false);
  return left;
}
[[gnu::noinline]] ValueCell* subtract_general(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(26);
    return left;
  }
  add_numbers(top, true);
  return left;
}

}  // namespace

ValueCell* expr_op_add(ValueCell* top) {
  if (ValueCell* r = add_fast(top, false)) return r;
  return add_general(top);
}

ValueCell* expr_op_subtract(ValueCell* top) {
  if (ValueCell* r = add_fast(top, true)) return r;
  return subtract_general(top);
}

void num_abs_cell(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int32_t v = static_cast<int32_t>(cell->low);
      if (v == INT32_MIN) {
        // +2147483648 does not fit 32 bits: the equal decimal, as it is.
        num_store_decimal(cell, false, uint64_t{1} << 31, cell->kind == VALUE_HUNDREDTHS ? -2 : 0);
      } else if (v < 0) {
        num_put_cell(cell, cell->kind, 0, 0, static_cast<uint32_t>(-v));
      }
      return;
    }
    case VALUE_DECIMAL: {
      int64_t m = num_mantissa(cell);
      if (m < 0) num_store_decimal(cell, false, static_cast<uint64_t>(-m), cell->exponent);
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
      num_store_decimal(top, true, static_cast<uint64_t>(num_mantissa(top)), top->exponent);
      break;
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int32_t v = static_cast<int32_t>(top->low);
      if (v < 0) {
        num_abs_cell(top);
      } else {
        num_put_cell(top, top->kind, 0, 0, static_cast<uint32_t>(-v));
      }
      break;
    }
    default:
      err_raise(26);
      break;
  }
  return top;
}
