// Division: halving, a short integer path that rounds at the precision, the
// long division for wide divisors (14 digits, last one truncated) and the
// short division for divisors below 0x8000 (last digit rounded, an exact
// half down).
#include "values/decimal_internal.h"

namespace {

constexpr uint64_t BITS47 = uint64_t{1} << 47;

// Brings a non-zero magnitude to 14 digits: by 10^4 while it fits 32 bits,
// else by 10. Every step is exact, so this ends on the one multiple of
// mag by a power of ten in 10^13..10^14-1.
// Gives the number of zeros it appended.
inline int scale_to_14_digits(uint64_t& mag, int& exp) {
  if (mag > NUM_SCALE_LIMIT) return 0;
  int k = 14 - num_digit_count(mag);
  mag *= NUM_POW10[k];
  exp -= k;
  return k;
}

// Fourteen quotient digits, each found by subtracting the divisor as often
// as it fits (a division); the divisor loses its last digit after each
// (truncating) and the remainder is never shifted, so digits can exceed 9.
//
// While the divisor only loses zeros (the first z + 1 digits, z being the
// number of trailing zeros of the 14-digit divisor) this is plain long
// division, so those digits come out of one division of n x 10^z by the
// divisor, and its remainder over 10^z is the remainder the digit steps
// would leave. From the seventh digit on, remainder and divisor are below
// 10^9 and the steps run on 32 bits; a zero remainder ends the digits.
//
// A quotient about to be rounded needs its digits only down to the first
// one the rounding drops (the rounding reads nothing else): digits past
// `stop` are left as zeros when digit `stop` (the one after that) is at
// most 8. Every digit below it is at most 10 (18 for the last), so together
// they stay under 2 x 10^(13 - stop) for stop <= 10 and cannot carry into
// digit `stop - 1`. A `stop` outside 1..10 is ignored. The digits past
// `stop` then come back as one digit 1 when any of them is non-zero (they
// are, unless the remainder is below the divisor's leading digit, the last
// d_i): the normal form must not strip zeros the rounding would keep. Zero
// digits at the end are not produced: the quotient comes back without them
// and `zeros` tells how many there are.
inline uint64_t cut_short(uint64_t head, bool tail, int stop, int& zeros) {
  zeros = 13 - stop - (tail ? 1 : 0);
  return tail ? head * 10 + 1 : head;
}
inline uint64_t long_quotient(uint64_t n, uint64_t divisor, int z, int stop, int& zeros) {
  zeros = 0;
  if (stop < 1 || stop > 10) stop = 14;
  uint64_t lead = num_div_pow10(divisor, 13);
  uint64_t q, rem;
  if (z == 0) {
    q = n / divisor;
    rem = n - q * divisor;
  } else {
    unsigned __int128 wide = static_cast<unsigned __int128>(n) * NUM_POW10[z];
    uint64_t r;
    q = num_div128_by64(static_cast<uint64_t>(wide >> 64), static_cast<uint64_t>(wide), divisor, r);
    rem = num_div_pow10(r, z);
  }
  if (stop <= z) {
    // The digits down to `stop` are plain long division digits.
    uint64_t head = num_div_pow10(q, z - stop);
    if (head % 10 <= 8) return cut_short(head, q != head * NUM_POW10[z - stop] || rem >= lead, stop, zeros);
  }
  int i = z + 1;
  uint64_t d = num_div_pow10(divisor, i);
  for (; i < 6; ++i) {
    if (rem == 0) {
      zeros = 14 - i;
      return q;
    }
    uint64_t digit = rem / d;
    rem -= digit * d;
    q = q * 10 + digit;
    if (i == stop && digit <= 8) return cut_short(q, rem >= lead, stop, zeros);
    d /= 10;
  }
  uint32_t r32 = static_cast<uint32_t>(rem), d32 = static_cast<uint32_t>(d);
  for (; i < 14; ++i) {
    if (r32 == 0) {
      zeros = 14 - i;
      return q;
    }
    uint32_t digit = r32 / d32;
    r32 -= digit * d32;
    q = q * 10 + digit;
    if (i == stop && digit <= 8) return cut_short(q, rem >= lead, stop, zeros);
    d32 /= 10;
  }
  return q;
}

// Trailing decimal zeros of a non-zero number.
inline int trailing_zeros(uint64_t x) {
  int z = 0;
  while (num_ends_in_zero(x)) {
    x /= 10;
    ++z;
  }
  return z;
}

// The dividend and divisor after ABS( and the unification of kinds.
struct DivOperand {
  bool decimal;
  uint64_t mag;
  int exp;
};

DivOperand abs_operand(const ValueCell* c) {
  if (c->kind == VALUE_DECIMAL) {
    int64_t m = num_mantissa(c);
    return {true, static_cast<uint64_t>(m < 0 ? -m : m), c->exponent};
  }
  int32_t v = static_cast<int32_t>(c->low);
  int exp = c->kind == VALUE_HUNDREDTHS ? -2 : 0;
  // ABS( turns -2147483648 into the decimal +2147483648 as it is.
  if (v == INT32_MIN) return {true, uint64_t{1} << 31, exp};
  return {false, static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v), exp};
}

void widen(DivOperand& o) {
  if (o.decimal) return;
  o.decimal = true;
  num_normalise_parts(o.mag, o.exp);  // 10 digits at most: cannot fail
}

enum class Quotient { PARTS, CELL, ERROR };

// The commonest quotients of business code (a halving, LEN(S$)/2, an
// amount in hundredths shared out, a count of cents turned into money) are
// whole numbers of hundredths of integer-kind operands. Every road below
// gives such a quotient exactly (it has at most ten digits), and rounding
// at two decimals or more leaves it as it is, so one 64-bit division gives
// the cell they would store. Not taken where rounding would cut it
// (precision 0 or 1 with a fraction), under NOROUND (whose roads record a
// skipped rounding) and for -2147483648, which ABS( widens.
inline bool exact_hundredths_quotient(ValueCell* left, const ValueCell* top, int precision) {
  if ((left->kind != VALUE_INT && left->kind != VALUE_HUNDREDTHS) ||
      (top->kind != VALUE_INT && top->kind != VALUE_HUNDREDTHS) || g_opt_noround) {
    return false;
  }
  const int32_t a = static_cast<int32_t>(left->low);
  const int32_t b = static_cast<int32_t>(top->low);
  if (a == INT32_MIN || b == INT32_MIN) return false;
  // The quotient in hundredths: (a in hundredths) x 100 / (b in hundredths).
  const int64_t n = left->kind == VALUE_INT ? int64_t{a} * 10000 : int64_t{a} * 100;
  const int64_t d = top->kind == VALUE_INT ? int64_t{b} * 100 : int64_t{b};
  const int64_t r = n / d;
  if (r * d != n || r <= INT32_MIN || r > INT32_MAX) return false;
  if (precision < 2 && r % 100 != 0) return false;
  num_store_hundredths(left, static_cast<int32_t>(r));
  return true;
}

// The quotient of the two top cells: PARTS leaves sign, magnitude and
// exponent before the normal form; CELL means the result is already in the
// left cell; ERROR means a zero divisor or an exponent out of range (40).
// `rounds`: the caller rounds PARTS at `precision` (0..14), so the long
// division may leave the digits past the rounding as zeros.
Quotient divide_parts(ValueCell* top, int precision, bool rounds, bool& neg, uint64_t& q,
                      int& exp) {
  ValueCell* left = top + 1;
  // Zeros are tested by value, whatever their kind: a hundredths or decimal
  // zero divisor is as much an error as the integer 0, and a zero dividend
  // of any kind is 0 (scaling it up to 14 digits would never end).
  if (num_is_zero(top)) return Quotient::ERROR;
  if (top->kind == VALUE_INT && top->low == 2 && left->kind == VALUE_INT && (left->low & 1) == 0) {
    num_set_int(left, static_cast<int32_t>(left->low) / 2);
    return Quotient::CELL;
  }
  if (num_is_zero(left)) {
    num_set_zero(left);
    return Quotient::CELL;
  }
  if (exact_hundredths_quotient(left, top, precision)) return Quotient::CELL;
  neg = num_parts(left).neg != num_parts(top).neg;
  DivOperand n = abs_operand(left);
  DivOperand d = abs_operand(top);
  if (n.decimal != d.decimal) {
    widen(n);
    widen(d);
  } else if (!n.decimal && left->kind != top->kind) {
    // An integer with hundredths: the integer becomes hundredths when its
    // hundredfold fits, else both become decimals.
    DivOperand& whole = left->kind == VALUE_INT ? n : d;
    if (whole.mag <= 21474836) {
      whole.mag *= 100;
    } else {
      widen(n);
      widen(d);
    }
  }

  bool integer_kind = !n.decimal;
  if (integer_kind && precision >= 0 && precision <= 2 && n.mag < (1u << 24) && d.mag < n.mag &&
      !g_opt_noround) {
    static constexpr uint32_t SCALE[3] = {1, 10, 100};
    uint32_t nn = static_cast<uint32_t>(n.mag) * SCALE[precision];
    uint32_t dv = static_cast<uint32_t>(d.mag);
    uint32_t qq = nn / dv;
    uint32_t r = nn - qq * dv;
    if (2 * r >= dv) ++qq;
    if (precision == 1) qq *= 10;
    int32_t v = neg ? -static_cast<int32_t>(qq) : static_cast<int32_t>(qq);
    if (precision == 0) {
      num_set_int(left, v);
    } else {
      num_set_hundredths(left, v);
    }
    return Quotient::CELL;
  }

  uint64_t nm = n.mag, dm = d.mag;
  int en = integer_kind ? 0 : n.exp;
  int ed = integer_kind ? 0 : d.exp;
  if (dm >= 0x8000) {
    // The divisor's trailing zeros are counted before the scaling, which
    // only appends zeros: a mantissa in normal form has none, so the count
    // ends at its first test instead of walking the appended ones.
    const int divisor_zeros = trailing_zeros(dm) + scale_to_14_digits(dm, ed);
    scale_to_14_digits(nm, en);
    if (nm < dm) {
      nm *= 10;
      --en;
    }
    // Quotient digit i stands for 10^(en - ed - i): the first digit the
    // rounding drops is the (precision + 1)-th decimal.
    int stop = rounds ? en - ed + precision + 2 : 14;
    int zeros = 0;
    q = long_quotient(nm, dm, divisor_zeros, stop, zeros);
    exp = en - ed - 13;
    if (exp >= -128 && exp <= 127) {
      // The normal form drops the zeros anyway (a 15th digit is then one of
      // them), unless the exponent would pass 127.
      if (exp + zeros > 127) {
        q *= NUM_POW10[zeros];
      } else {
        exp += zeros;
      }
    }
  } else {
    exp = en - ed;
    // Scaled by 10^4 while it fits 32 bits, else by 10, while below 14
    // nines: a step by 10^4 never gets there, so the steps by 10 end on the
    // one multiple by a power of ten with 15 digits.
    if (nm < static_cast<uint64_t>(DECIMAL_MAX_MANT)) {
      int k = 15 - num_digit_count(nm);
      nm *= NUM_POW10[k];
      exp -= k;
    }
    q = nm / dm;
    uint64_t r = nm - q * dm;
    uint64_t last_divisor = dm;
    if (q >= BITS47) {
      uint64_t q10 = q / 10;
      r = q - q10 * 10;
      q = q10;
      ++exp;
      last_divisor = 10;
    }
    if (2 * r > last_divisor) ++q;
  }
  if (exp < -128 || exp > 127) return Quotient::ERROR;
  return Quotient::PARTS;
}

}  // namespace

int num_div_cells(ValueCell* top, int precision) {
  ValueCell* left = top + 1;
  bool neg = false;
  uint64_t q = 0;
  int exp = 0;
  switch (divide_parts(top, precision, false, neg, q, exp)) {
    case Quotient::ERROR:
      return 40;
    case Quotient::CELL:
      return 0;
    case Quotient::PARTS:
      break;
  }
  if (num_normalise_parts(q, exp)) num_store_decimal(left, neg, q, exp);
  return 0;
}

ValueCell* expr_op_divide(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(26);
    return left;
  }
  bool neg = false;
  uint64_t q = 0;
  int exp = 0;
  int p = g_precision;
  bool rounds = p != PRECISION_FLOATING && g_opt_noround == 0;
  switch (divide_parts(top, p, rounds, neg, q, exp)) {
    case Quotient::ERROR:
      err_raise(40);
      break;
    case Quotient::CELL:
      num_round_precision(left);
      break;
    case Quotient::PARTS:
      num_store_rounded(left, neg, q, exp);
      break;
  }
  return left;
}
