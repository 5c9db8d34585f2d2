// Decimal arithmetic: the edge-case table, properties against int64, and the
// operators beside a slow literal model of the number rules on random
// operands of every kind and precision.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "values/code_cursor.h"
#include "values/math.h"
#include "values/relations.h"
#include "values/values.h"

namespace {

// One operand or result as plain integers, kept outside the cell format so the model can compute
// without calling the code under test. The 64-bit m can hold values no INT or HUNDREDTHS cell
// could, such as a sum before it is checked against 32 bits.
struct Num {
  uint8_t kind;
  int64_t m;  // INT value, HUNDREDTHS count, or the decimal mantissa
  int e;      // decimal exponent
};
Num I(int64_t v) { return {VALUE_INT, v, 0}; }
// The argument is a count of hundredths, not a value: H(125) stands for 1.25, while D(125, -2) is
// the same value in the decimal kind.
Num H(int64_t c) { return {VALUE_HUNDREDTHS, c, 0}; }
Num D(int64_t m, int e) { return {VALUE_DECIMAL, m, e}; }

// INT and HUNDREDTHS amounts go into the low word as 32 bits, so m must already fit or the cast
// wraps it. Starting from an empty cell leaves the exponent and high word at 0 for these kinds, as
// apply() expects of results.
ValueCell to_cell(Num n) {
  ValueCell c{};
  if (n.kind == VALUE_DECIMAL) {
    val_set_decimal(&c, n.m, n.e);
  } else {
    c.kind = n.kind;
    c.low = static_cast<uint32_t>(static_cast<int32_t>(n.m));
  }
  return c;
}
Num from_cell(const ValueCell& c) {
  if (c.kind == VALUE_DECIMAL) return D(num_mantissa(&c), c.exponent);
  // The cast through int32_t restores the sign of the unsigned low word. The exponent is passed on
  // rather than set to 0, so an exponent left behind in a non-decimal result makes the comparison
  // with the wanted value fail.
  return {c.kind, static_cast<int32_t>(c.low), c.exponent};
}
std::string show(Num n) {
  if (n.kind == VALUE_INT) return "I(" + std::to_string(n.m) + ")";
  if (n.kind == VALUE_HUNDREDTHS) return "H(" + std::to_string(n.m) + ")";
  if (n.kind == VALUE_DECIMAL) return "D(" + std::to_string(n.m) + "," + std::to_string(n.e) + ")";
  return "kind " + std::to_string(n.kind);
}

// Result of one operator: the cell or the error it raised.
struct Outcome {
  Num value;
  int error;
};
// Two errors are equal when their numbers match; the value beside an error is ignored. Otherwise
// the comparison is on form and not only on worth: I(1) and H(100) are different outcomes, which
// is how the tests catch a result left in the wrong kind.
bool operator==(const Outcome& a, const Outcome& b) {
  if (a.error != b.error) return false;
  if (a.error != 0) return true;
  return a.value.kind == b.value.kind && a.value.m == b.value.m && a.value.e == b.value.e;
}
std::string show(const Outcome& o) {
  return o.error != 0 ? "error " + std::to_string(o.error) : show(o.value);
}

class DecimalTest : public ::testing::Test {
 protected:
  // The rounding options live in globals that outlast a single test, and many tests change them,
  // so each test starts from precision 2 with the options and the skipped-rounding flag cleared.
  void SetUp() override {
    val_session_init(256 * 1024, 4096, 1024);
    g_precision = 2;
    g_opt_noround = 0;
    g_round_skipped = 0;
    g_opt_full_compare = 0;
    g_err_guard = 0;
  }
  void TearDown() override {
    g_precision = 2;
    g_opt_noround = 0;
    val_session_free();
  }
};

// Runs one real operator on a fresh pair of cells. The right operand lies at the lower address and
// the left one above it; the handler receives the right cell and must return the left one, which
// then holds the result. Precision and NOROUND are set on each call and stay set afterwards, but
// g_round_skipped is not cleared here.
Outcome apply(Num a, char op, Num b, int precision, bool noround = false) {
  g_precision = static_cast<uint8_t>(precision);
  g_opt_noround = noround ? 1 : 0;
  ValueCell cells[2] = {to_cell(b), to_cell(a)};
  ValueHandler h = op == '+'   ? expr_op_add
                   : op == '-' ? expr_op_subtract
                   : op == '*' ? expr_op_multiply
                               : expr_op_divide;
  try {
    ValueCell* r = h(&cells[0]);
    EXPECT_EQ(r, &cells[1]);
    ValueCell out = *r;
    // Only decimals use the exponent and the high word. The other kinds must leave both at 0, and
    // from_cell() alone would not notice a stale high word.
    if (out.kind != VALUE_DECIMAL) {
      EXPECT_EQ(out.exponent, 0);
      EXPECT_EQ(out.high, 0);
    }
    return {from_cell(out), 0};
  } catch (const BasicError& e) {
    // A raised error becomes an ordinary outcome with an empty value, the same shape model()
    // returns, so both sides compare with one operator.
    return {{}, e.number};
  }
}

// ---- the slow literal model ----------------------------------------------

constexpr uint64_t NUM_POW10_FOR_TEST[16] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL,
                                             1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL,
                                             10000000000ULL, 100000000000ULL, 1000000000000ULL,
                                             10000000000000ULL, 100000000000000ULL,
                                             1000000000000000ULL};

struct ModelError {
  int number;
};
// The largest 14-digit mantissa, 10^14 - 1. A mantissa may pass it during a calculation, up to the
// 48-bit bound, until m_normalise() cuts it back.
constexpr int64_t MAX14 = 99999999999999LL;
bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Brings a decimal to its normal form: at most 14 digits, no trailing zeros while the exponent can
// still rise, and exponent -128 for zero. For example 1200 at exponent -5 becomes 12 at -3, but
// 100 at 126 stops at 10 at 127.
void m_normalise(Num& r) {
  if (r.m == 0) {
    r.e = -128;
    return;
  }
  bool neg = r.m < 0;
  uint64_t mag = static_cast<uint64_t>(neg ? -r.m : r.m);
  // One cut is enough because the callers pass magnitudes of at most 15 digits (2^47 is
  // 140737488355328). The digit is dropped without rounding, so 120000000000002 becomes
  // 12000000000000 with the exponent one higher. At exponent 127 there is no room for that step,
  // hence error 40.
  if (mag > static_cast<uint64_t>(MAX14)) {
    if (r.e == 127) throw ModelError{40};
    mag /= 10;
    r.e++;
  }
  // A multiple of ten is even, so an odd mantissa ends the loop without the division by ten being
  // tried.
  while (r.e < 127 && mag % 2 == 0) {
    if (mag % 10 != 0) break;
    mag /= 10;
    r.e++;
  }
  r.m = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
}

// Moves a value to the most compact kind that holds it exactly: INT first, then HUNDREDTHS, else
// it stays DECIMAL. No digit is lost here, so it can follow any rounding. A zero of whatever kind
// and exponent becomes I(0).
void m_demote(Num& r) {
  if (r.kind == VALUE_INT) return;
  if (r.m == 0) {
    r = I(0);
    return;
  }
  if (r.kind == VALUE_DECIMAL) {
    if (!fits32(r.m)) return;
    if (r.e == 0) {
      r = I(r.m);
    } else if (r.e >= 1 && r.e <= 10) {
      int64_t v = r.m;
      // Testing after each step stops the product before it can overflow 64 bits. D(214748364, 1)
      // becomes I(2147483640), while D(214748365, 1) would pass the 32-bit bound and stays a
      // decimal.
      for (int i = 0; i < r.e; ++i) {
        v *= 10;
        if (!fits32(v)) return;
      }
      r = I(v);
    } else if (r.e == -1) {
      if (!fits32(r.m * 10)) return;
      r = H(r.m * 10);
    } else if (r.e == -2) {
      r = H(r.m);
    } else {
      return;
    }
    // An integer must leave before the last test, which reads m as hundredths: I(300) would
    // otherwise turn into I(3).
    if (r.kind == VALUE_INT) return;
  }
  // Reached both by counts of hundredths that came in as such and by decimals just converted, so
  // D(300, -2) goes through H(300) to I(3).
  if (r.m % 100 == 0) r = I(r.m / 100);
}

// Rounds to p decimals, half away from zero, and then demotes. Integers return untouched.
// Precision 127 means floating, so like NOROUND it skips the rounding but still demotes: the kind
// can change while the value does not.
void m_round(Num& r, int p, bool noround) {
  if (r.kind == VALUE_INT) return;
  if (p == 127 || noround) {
    m_demote(r);
    return;
  }
  if (r.kind == VALUE_HUNDREDTHS) {
    int64_t c = r.m;
    int64_t a = c < 0 ? -c : c;
    if (p >= 2) {
      m_demote(r);
      return;
    }
    if (p == 0) {
      // The lowest count of hundredths returns at once with its last two digits cleared and
      // without demotion, so it remains H(-2147483600) where the general step would have produced
      // an integer.
      if (c == INT32_MIN) {
        r.m = -2147483600;
        return;
      }
      // Works on the magnitude so that halves move away from zero on both sides. For c = -250, a /
      // 100 is 2 and the rest of 50 adds one, giving -300 hundredths and then I(-3).
      int64_t q = a / 100 + (a % 100 >= 50);
      r.m = (c < 0 ? -q : q) * 100;
      m_demote(r);
      return;
    }
    // Rounding 2147483645 to tenths gives 2147483650, which no longer fits 32 bits. Such counts
    // are rewritten as decimals and fall through to the decimal rounding below, ending as
    // D(214748365, -1).
    if (c >= 2147483645 || c <= -2147483645) {
      r = D(c, -2);
    } else {
      int64_t q = a / 10 + (a % 10 >= 5);
      r.m = (c < 0 ? -q : q) * 10;
      m_demote(r);
      return;
    }
  }
  // A sum of 0 or more means the value has no digits beyond p decimals, so there is nothing to
  // round.
  int e = r.e + p;
  if (e >= 0) {
    m_demote(r);
    return;
  }
  bool neg = r.m < 0;
  uint64_t mag = static_cast<uint64_t>(neg ? -r.m : r.m);
  int n = -e;
  r.e += n;
  uint64_t rem = 0;
  // Drops n digits and keeps only the last one dropped, which is the first digit past the
  // precision and decides the rounding by itself. D(2345, -3) at 2 leaves 234 with 5 and becomes
  // 235; D(23449, -4) drops 9 and then 4, so it stays at 234. With more steps than digits both
  // numbers end at 0.
  for (int i = 0; i < n; ++i) {
    rem = mag % 10;
    mag /= 10;
  }
  if (rem > 4) mag++;
  // A carry can leave zeros at the end. D(99999999999999, -14) at 3 becomes 999, then 1000 at
  // exponent -3, and three steps bring it to 1 at 0. The bound p keeps the exponent from rising
  // above 0, so at precision 0 nothing is stripped.
  for (int i = 0; i < p && mag % 10 == 0; ++i) {
    mag /= 10;
    r.e++;
  }
  r.m = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  m_demote(r);
}

// Rewrites an INT or HUNDREDTHS amount as a normal decimal: H(50) becomes D(5, -1), and a zero
// receives exponent -128. That low exponent matters in m_add(), where it makes the zero the
// smaller-scaled operand.
Num m_widen(Num a) {
  Num d = D(a.m, a.kind == VALUE_HUNDREDTHS ? -2 : 0);
  m_normalise(d);
  return d;
}

// Gives both operands one kind, changing them in place. Operands already of one kind are left
// alone, so two decimals that are not in normal form reach the operators that way.
void m_unify(Num& a, Num& b) {
  if (a.kind == b.kind) return;
  if (b.kind == VALUE_DECIMAL) {
    a = m_widen(a);
  } else if (a.kind == VALUE_DECIMAL) {
    b = m_widen(b);
  } else {
    Num& w = a.kind == VALUE_INT ? a : b;
    // The bound is where an integer times 100 still fits 32 bits: 21474836 gives 2147483600. One
    // step further, as in I(21474837) + H(50), both operands become decimals and the sum is
    // D(214748375, -1).
    if (w.m >= -21474836 && w.m <= 21474836) {
      w = H(w.m * 100);
    } else {
      a = m_widen(a);
      b = m_widen(b);
    }
  }
}

// Adds two numbers of any kinds. Operands that are not decimals add exactly in 64 bits, and only a
// sum outside 32 bits becomes a decimal. Decimals are aligned by exponent first, which can cost
// the smaller-scaled operand its last digits.
Num m_add(Num a, Num b, int p, bool nr) {
  m_unify(a, b);
  if (a.kind != VALUE_DECIMAL) {
    int64_t s = a.m + b.m;
    Num r = fits32(s) ? Num{a.kind, s, 0} : D(s, a.kind == VALUE_HUNDREDTHS ? -2 : 0);
    if (r.kind == VALUE_DECIMAL) m_normalise(r);
    m_round(r, p, nr);
    return r;
  }
  int d = b.e - a.e;
  // When the exponents lie 28 or more apart, the operand with the higher exponent is the whole
  // answer and the other is ignored. A normalised zero has exponent -128, so D(2345, -3) + I(0)
  // comes this way and shows the rounding alone, which many table rows rely on.
  if (d >= 28 || d <= -28) {
    Num r = d > 0 ? b : a;
    m_normalise(r);
    m_round(r, p, nr);
    return r;
  }
  Num A = d <= 0 ? a : b;
  Num B = d <= 0 ? b : a;
  int dd = d < 0 ? -d : d;
  int64_t amag = A.m < 0 ? -A.m : A.m;
  // The operand with the higher exponent is scaled up first, because that is exact, until it has
  // 14 digits or the gap is closed. A zero never fills up, so D(0, 20) goes down all 27 places to
  // meet D(3, -7) and the sum is exact.
  while (dd != 0 && amag <= 9999999999999LL) {
    amag *= 10;
    A.e--;
    dd--;
  }
  int64_t bmag = B.m < 0 ? -B.m : B.m;
  // The rest of the gap is taken from the other operand, rounding after each digit instead of once
  // at the end. In 1 + D(45, -15) two places remain: 45 becomes 5, then 5 becomes 1, so the sum is
  // D(10000000000001, -13). From 44 the steps give 4 and then 0.
  for (int i = 0; i < dd; ++i) {
    int64_t rem = bmag % 10;
    bmag /= 10;
    if (rem >= 5) bmag++;
  }
  int64_t s = (A.m < 0 ? -amag : amag) + (B.m < 0 ? -bmag : bmag);
  // The sum has to fit a signed 48-bit mantissa, whose negative side reaches one further than its
  // positive side. Twice 99999999999999 does not fit, so its last digit is cut and the exponent
  // rises, giving 19999999999999 at 1. At exponent 127 that step is impossible and raises 40.
  if (s >= (int64_t{1} << 47) || s < -(int64_t{1} << 47)) {
    if (A.e == 127) throw ModelError{40};
    s /= 10;
    A.e++;
  }
  Num r = D(s, A.e);
  m_normalise(r);
  m_round(r, p, nr);
  return r;
}

// Subtraction is addition of the negated right operand wherever the direct 32-bit difference does
// not serve. After m_unify() both operands share a kind, so a.kind also tells the scale of b.
Num m_sub(Num a, Num b, int p, bool nr) {
  m_unify(a, b);
  if (a.kind == VALUE_DECIMAL) return m_add(a, D(-b.m, b.e), p, nr);
  int64_t s = a.m - b.m;
  if (fits32(s)) {
    Num r{a.kind, s, 0};
    m_round(r, p, nr);
    return r;
  }
  // The lowest 32-bit value has no 32-bit negation, so it goes on as the decimal 2147483648 with
  // its own scale. I(5) - I(-2147483648) therefore adds 5 to a decimal and gives D(2147483653, 0).
  if (b.m == INT32_MIN) return m_add(a, D(2147483648LL, a.kind == VALUE_HUNDREDTHS ? -2 : 0), p, nr);
  return m_add(a, Num{b.kind, -b.m, 0}, p, nr);
}

// Splits a number of any kind into sign, magnitude and power of ten, so multiplication needs no
// unification of kinds: the exponents are just added.
void m_mag(Num n, uint64_t& mag, int& e, bool& neg) {
  neg = n.m < 0;
  mag = static_cast<uint64_t>(neg ? -n.m : n.m);
  e = n.kind == VALUE_DECIMAL ? n.e : n.kind == VALUE_HUNDREDTHS ? -2 : 0;
}

// Multiplies magnitudes exactly in up to 128 bits, then cuts digits until the product fits a
// mantissa. The cut truncates; the only rounding is the one m_round() does at the precision.
// H(333) * H(333) is 110889 at -4, which precision 2 turns into H(1109).
Num m_mul(Num a, Num b, int p, bool nr) {
  uint64_t ma, mb;
  int ea, eb;
  bool na, nb;
  m_mag(a, ma, ea, na);
  m_mag(b, mb, eb, nb);
  // Mended: a zero factor gives 0, where the exponent sum of a hundredths
  // or decimal zero with a small number would raise 40.
  if (ma == 0 || mb == 0) return I(0);
  bool neg = na != nb;
  int e = ea + eb;
  unsigned __int128 P;
  if (ma < (uint64_t{1} << 32) && mb < (uint64_t{1} << 32)) {
    uint64_t p64 = ma * mb;
    // A small product of whole numbers remains an integer with no detour through a decimal. The
    // test is on the magnitude, so a product of -2147483648 misses it, passes through a decimal
    // and is demoted to an integer by m_round().
    if (p64 < (uint64_t{1} << 31) && e == 0) {
      Num r = I(neg ? -static_cast<int64_t>(p64) : static_cast<int64_t>(p64));
      m_round(r, p, nr);
      return r;
    }
    P = p64;
  } else {
    P = static_cast<unsigned __int128>(ma) * mb;
  }
  while (P >= (static_cast<unsigned __int128>(1) << 47)) {
    // Dropping five digits at once never overshoots: a product of at least 2^64 is still above
    // 2^47 after division by 100000. The result is therefore the same as cutting one digit at a
    // time.
    if ((P >> 64) != 0) {
      P /= 100000;
      e += 5;
    } else {
      P /= 10;
      e += 1;
    }
  }
  // The range is checked after the digits are cut, since each cut raises the exponent.
  // D(99999999999999, 127) * I(2) has to lose a digit, reaches 128 and raises 40.
  if (e < -128 || e > 127) throw ModelError{40};
  int64_t m = static_cast<int64_t>(P);
  Num r = D(neg ? -m : m, e);
  m_normalise(r);
  m_round(r, p, nr);
  return r;
}

// The magnitude of the lowest 32-bit value does not fit its own kind, so it becomes a decimal of
// the same scale. In m_div() this means one operand may turn decimal here, and m_unify() must run
// after it.
Num m_abs(Num n) {
  if (n.kind != VALUE_DECIMAL && n.m == INT32_MIN) {
    return D(2147483648LL, n.kind == VALUE_HUNDREDTHS ? -2 : 0);
  }
  n.m = n.m < 0 ? -n.m : n.m;
  return n;
}

// Division has four ways out: exact halving, a rounded integer quotient, long division by decimal
// digits for divisors from 0x8000 up, and short division by 16-bit words for smaller ones. The
// zero-divisor test comes first, so 0 / 0 raises 40 rather than giving 0.
Num m_div(Num a, Num b, int p, bool nr) {
  if (b.m == 0) throw ModelError{40};
  // An even integer over the integer 2 is exact, so it returns before any rounding. An odd one
  // goes on: I(7) / I(2) is settled further down.
  if (b.kind == VALUE_INT && b.m == 2 && a.kind == VALUE_INT && a.m % 2 == 0) return I(a.m / 2);
  if (a.m == 0) return I(0);
  bool neg = (a.m < 0) != (b.m < 0);
  a = m_abs(a);
  b = m_abs(b);
  m_unify(a, b);
  Num r;
  // The short integer way needs a dividend below 2^24, so that even times 100 it stays within 31
  // bits, and a divisor smaller than the dividend. Two hundredths qualify as well, because their
  // common scale cancels out of the quotient.
  if (a.kind != VALUE_DECIMAL && p >= 0 && p <= 2 && a.m < (1 << 24) && b.m < a.m && !nr) {
    int64_t n = a.m * (p == 0 ? 1 : p == 1 ? 10 : 100);
    int64_t q = n / b.m;
    // Rounds half up on magnitudes, which is half away from zero once the sign is back. 5 / 3 at 2
    // is 500 / 3 = 166 with rest 2, and 4 >= 3 makes it 167.
    if (2 * (n % b.m) >= b.m) q++;
    // At precision 1 the quotient counts tenths and must become hundredths: 10 / 4 gives 100 / 4 =
    // 25 tenths, stored as H(250).
    if (p == 1) q *= 10;
    r = p == 0 ? I(neg ? -q : q) : H(neg ? -q : q);
    m_round(r, p, nr);
    return r;
  }
  uint64_t N = static_cast<uint64_t>(a.m), Dv = static_cast<uint64_t>(b.m);
  // Operands that are not decimals share one scale after m_unify(), so both exponents can be taken
  // as 0 even for hundredths.
  int en = a.kind == VALUE_DECIMAL ? a.e : 0, ed = b.kind == VALUE_DECIMAL ? b.e : 0;
  uint64_t q = 0;
  int e;
  // Both operands are filled up to 14 digits before the digit loop. The divisor needs this: it
  // loses a digit per round, and a shorter one would reach 0 before the last round, where the
  // subtraction loop would not end.
  if (Dv >= 0x8000) {
    for (uint64_t* x : {&Dv, &N}) {
      int& ex = x == &Dv ? ed : en;
      while (*x <= 9999999999999ULL) {
        // Below 2^32 a step of four digits still ends under 4.3 * 10^13, so the faster step cannot
        // pass 14 digits.
        if (*x < (uint64_t{1} << 32)) {
          *x *= 10000;
          ex -= 4;
        } else {
          *x *= 10;
          ex -= 1;
        }
      }
    }
    // Makes the first quotient digit at least 1, so that the 14 rounds yield 14 significant
    // digits.
    if (N < Dv) {
      N *= 10;
      en--;
    }
    uint64_t rem = N, d = Dv;
    // Each digit is found by counting subtractions, and then the divisor is shortened instead of
    // the remainder being scaled up. The later digits thus come from a truncated divisor and can
    // differ from the exact quotient. A count above 9 simply carries into the digits already in q.
    for (int i = 0; i < 14; ++i) {
      q *= 10;
      while (rem >= d) {
        rem -= d;
        q++;
      }
      d /= 10;
    }
    e = en - ed - 13;
  } else {
    e = en - ed;
    // The dividend grows to about 10^14 so that the quotient has as many digits as possible. For 2
    // / 3 it becomes 2 * 10^14 with e = -14.
    while (N < static_cast<uint64_t>(MAX14)) {
      if (N < (uint64_t{1} << 32)) {
        N *= 10000;
        e -= 4;
      } else {
        N *= 10;
        e -= 1;
      }
    }
    uint64_t rem = 0;
    // Long division in base 65536. The divisor is below 0x8000, so the remainder moved up by one
    // word plus the next word fits 31 bits.
    for (int w = 3; w >= 0; --w) {  // 16-bit words, most significant first
      uint64_t cur = (rem << 16) | ((N >> (16 * w)) & 0xFFFF);
      q = (q << 16) | (cur / Dv);
      rem = cur % Dv;
    }
    uint64_t last = Dv;
    // A quotient too wide for the mantissa gives up its last digit, and that digit replaces the
    // remainder as the basis for rounding, now out of 10.
    if (q >= (uint64_t{1} << 47)) {
      rem = q % 10;
      q /= 10;
      e++;
      last = 10;
    }
    // Rounds up only above one half. 2 / 3 leaves rest 2 of 3 and ends in 7; 15 / 16384 leaves
    // exactly half and stays at 9155273437.
    if (2 * rem > last) q++;
  }
  if (e < -128 || e > 127) throw ModelError{40};
  r = D(neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q), e);
  // Normalising can lower the digit count a long way: 100 / D(1, -127) arrives with a quotient of
  // 10^14 at exponent 115 and stops at 100 at 127, where the exponent can rise no more.
  m_normalise(r);
  m_round(r, p, nr);
  return r;
}

// Runs the model's counterpart of an operator and turns its exception into the same kind of
// outcome that apply() builds. A character other than '+', '-' or '*' is taken as division, as in
// apply().
Outcome model(Num a, char op, Num b, int p, bool nr) {
  try {
    switch (op) {
      case '+':
        return {m_add(a, b, p, nr), 0};
      case '-':
        return {m_sub(a, b, p, nr), 0};
      case '*':
        return {m_mul(a, b, p, nr), 0};
      default:
        return {m_div(a, b, p, nr), 0};
    }
  } catch (const ModelError& e) {
    return {{}, e.number};
  }
}

// ---- the edge-case table ---------------------------------------------------

struct Case {
  // One row of the table: left operand, operator, right operand, precision, NOROUND and the exact
  // outcome, including its kind and exponent.
  Num a;
  char op;
  Num b;
  int precision;
  bool noround;
  Outcome want;
};

Outcome V(Num n) { return {n, 0}; }
Outcome E(int n) { return {{}, n}; }

// Checks the real operators against results written out by hand, with no use of the model. It
// thereby anchors the random tests, which could not notice a mistake shared by the model and the
// operators.
TEST_F(DecimalTest, EdgeCaseTable) {
  // clang-format off
  const Case cases[] = {
    // 32-bit overflow widens to a decimal
    {I(2147483647), '+', I(1), 2, false, V(D(2147483648LL, 0))},
    {I(-2147483648LL), '-', I(1), 2, false, V(D(-2147483649LL, 0))},
    {I(-2147483648LL), '+', I(-2147483648LL), 2, false, V(D(-4294967296LL, 0))},
    {I(0), '-', I(-2147483648LL), 2, false, V(D(2147483648LL, 0))},
    {I(5), '-', I(-2147483648LL), 2, false, V(D(2147483653LL, 0))},
    {H(0), '-', H(-2147483648LL), 2, false, V(D(2147483648LL, -2))},
    {H(2147483647), '+', H(1), 2, false, V(D(2147483648LL, -2))},
    {H(2147483600), '+', H(2147483600), 2, false, V(I(42949672))},
    {H(2147483647), '+', H(2147483647), 2, false, V(D(4294967294LL, -2))},
    // unification of kinds
    {H(125), '+', I(1), 2, false, V(H(225))},
    {I(21474837), '+', H(50), 2, false, V(D(214748375, -1))},
    {I(-21474836), '+', H(-1), 2, false, V(H(-2147483601LL))},
    {H(50), '+', H(50), 2, false, V(I(1))},
    {I(3), '-', I(3), 2, false, V(I(0))},
    // decimal addition: scaling A up, B down digit by digit
    {D(1, 20), '+', I(1), 2, false, V(D(1, 20))},
    {I(1), '+', D(45, -15), 127, false, V(D(10000000000001LL, -13))},
    {I(1), '+', D(44, -15), 127, false, V(I(1))},
    {D(5, 30), '+', I(7), 2, false, V(D(5, 30))},
    {I(7), '+', D(5, 30), 2, false, V(D(5, 30))},
    {I(7), '-', D(5, 30), 2, false, V(D(-5, 30))},
    {D(99999999999999LL, 0), '+', D(99999999999999LL, 0), 2, false, V(D(19999999999999LL, 1))},
    {D(-99999999999999LL, 0), '-', D(99999999999999LL, 0), 2, false, V(D(-19999999999999LL, 1))},
    {D(60000000000001LL, 0), '+', D(60000000000001LL, 0), 2, false, V(D(12, 13))},
    {D(99999999999999LL, 127), '+', D(99999999999999LL, 127), 2, false, E(40)},
    {D(12345678901234LL, -2), '+', H(1), 2, false, V(D(12345678901235LL, -2))},
    {D(0, 20), '+', D(3, -7), 127, false, V(D(3, -7))},  // a zero that is not normalised
    // rounding half away from zero at the precision
    {D(2345, -3), '+', I(0), 2, false, V(H(235))},
    {D(-2345, -3), '+', I(0), 2, false, V(H(-235))},
    {D(23449, -4), '+', I(0), 2, false, V(H(234))},
    {D(2345, -3), '+', I(0), 2, true, V(D(2345, -3))},
    {H(250), '+', I(0), 0, false, V(I(3))},
    {H(-250), '+', I(0), 0, false, V(I(-3))},
    {H(249), '+', I(0), 0, false, V(I(2))},
    {H(125), '+', I(0), 1, false, V(H(130))},
    {H(-125), '+', I(0), 1, false, V(H(-130))},
    {H(2147483645), '+', H(0), 1, false, V(D(214748365, -1))},
    {H(-2147483646LL), '+', H(0), 1, false, V(D(-214748365, -1))},
    {H(-2147483648LL), '+', H(0), 0, false, V(H(-2147483600LL))},
    {H(-2147483600LL), '+', H(-48), 0, false, V(H(-2147483600LL))},
    {D(5, -15), '+', I(0), 14, false, V(D(1, -14))},
    {D(4, -15), '+', I(0), 14, false, V(I(0))},
    {D(5, -15), '+', I(0), 127, false, V(D(5, -15))},
    {D(49999, -4), '+', I(0), 0, false, V(I(5))},
    {D(44999, -4), '+', I(0), 0, false, V(I(4))},
    {D(99999999999999LL, -14), '+', I(0), 3, false, V(I(1))},
    // multiplication: 32 x 32 bits, the 96-bit product truncated
    {I(3), '*', I(4), 2, false, V(I(12))},
    {I(-3), '*', I(4), 2, false, V(I(-12))},
    {I(65536), '*', I(65536), 2, false, V(D(4294967296LL, 0))},
    {I(-2147483648LL), '*', I(1), 2, false, V(I(-2147483648LL))},
    {H(150), '*', H(250), 2, false, V(H(375))},
    {H(333), '*', H(333), 2, false, V(H(1109))},
    {H(333), '*', H(333), 4, false, V(D(110889, -4))},
    {D(99999999999999LL, 0), '*', D(99999999999999LL, 0), 127, false, V(D(99999999999998LL, 14))},
    {D(12345678901234LL, -2), '*', D(98765432109876LL, -2), 2, false,
     V(D(12193263113701LL, 10))},
    {D(1, 100), '*', D(1, 100), 2, false, E(40)},
    {D(1, -100), '*', D(1, -100), 2, false, E(40)},
    {D(99999999999999LL, 127), '*', I(2), 2, false, E(40)},
    {D(0, -128), '*', H(150), 2, false, V(I(0))},
    {I(0), '*', D(5, -127), 127, false, V(I(0))},
    {H(0), '*', D(-290712, -127), 127, false, V(I(0))},
    // division: halving, the short integer path, long and short division
    {I(7), '/', I(2), 0, false, V(I(4))},
    {I(7), '/', I(2), 2, false, V(H(350))},
    {I(-7), '/', I(2), 0, false, V(I(-4))},
    {I(10), '/', I(4), 1, false, V(H(250))},
    {I(5), '/', I(3), 2, false, V(H(167))},
    {I(5), '/', I(3), 2, true, V(D(16666666666667LL, -13))},
    {I(1), '/', I(3), 127, false, V(D(33333333333333LL, -14))},
    {I(1), '/', I(3), 2, false, V(H(33))},
    {I(2), '/', I(3), 127, false, V(D(66666666666667LL, -14))},
    {I(6), '/', I(2), 2, false, V(I(3))},
    {I(-6), '/', I(2), 2, false, V(I(-3))},
    {I(-2147483648LL), '/', I(2), 2, false, V(I(-1073741824))},
    {I(-2147483648LL), '/', I(-1), 2, false, V(D(2147483648LL, 0))},
    {I(15), '/', I(16384), 127, false, V(D(9155273437LL, -13))},
    {I(100000), '/', I(300000), 127, false, V(D(33333333333333LL, -14))},
    {D(1, 100), '/', D(1, -100), 2, false, E(40)},
    {I(100), '/', D(1, -127), 2, false, V(D(100, 127))},
    {H(1), '/', I(7), 127, false, V(D(142857142857LL, -14))},
    // zero divisors of every kind, zero dividends of every kind
    {I(5), '/', I(0), 2, false, E(40)},
    {I(5), '/', H(0), 2, false, E(40)},
    {I(5), '/', D(0, -128), 2, false, E(40)},
    {D(5, 3), '/', D(0, 3), 2, false, E(40)},
    {I(0), '/', I(0), 2, false, E(40)},
    {I(0), '/', D(5, -3), 2, false, V(I(0))},
    {H(0), '/', I(3), 127, false, V(I(0))},
    {D(0, -128), '/', I(3), 127, false, V(I(0))},
    {D(0, -128), '/', H(7), 2, false, V(I(0))},
  };
  // clang-format on
  for (const Case& c : cases) {
    Outcome got = apply(c.a, c.op, c.b, c.precision, c.noround);
    EXPECT_TRUE(got == c.want) << show(c.a) << " " << c.op << " " << show(c.b) << " at "
                               << c.precision << (c.noround ? " NOROUND" : "") << ": got "
                               << show(got) << ", want " << show(c.want);
  }
}

// The flag is sticky across apply() calls, so the two cases that must leave it at 0 have to come
// before the one that sets it. That last sum, 4.50 at precision 2, would not change by rounding;
// the flag records that the rounding was passed over, not that digits were kept.
TEST_F(DecimalTest, NoroundRecordsTheSkippedRounding) {
  apply(I(2), '+', I(3), 2, true);
  EXPECT_EQ(g_round_skipped, 0);  // integers never pass through rounding
  apply(H(150), '+', I(3), 127, true);
  EXPECT_EQ(g_round_skipped, 0);  // floating precision only demotes
  apply(H(150), '+', I(3), 2, true);
  EXPECT_EQ(g_round_skipped, 1);
}

// ---- properties ------------------------------------------------------------

// The value of a result times 10^s, exactly.
__int128 scaled(Num n, int s) {
  // The 128-bit integer leaves room for the scaled mantissa. Only one of the two loops runs,
  // depending on the sign of e + s, and the downward one expects each dropped digit to be 0, so a
  // result with finer digits than 10^-s is reported instead of being silently cut.
  __int128 v = n.m;
  int e = n.kind == VALUE_DECIMAL ? n.e : n.kind == VALUE_HUNDREDTHS ? -2 : 0;
  for (int i = e + s; i > 0; --i) v *= 10;
  for (int i = e + s; i < 0; ++i) {
    EXPECT_EQ(v % 10, 0) << show(n);
    v /= 10;
  }
  return v;
}

// The most compact kind for an exact value given in hundredths.
uint8_t compact_kind(__int128 hundredths) {
  // Whole values are tried first, since an integer reaches 100 times further than a count of
  // hundredths: 4294967200 hundredths is too large for HUNDREDTHS but is the integer 42949672.
  if (hundredths % 100 == 0 && fits32(static_cast<int64_t>(hundredths / 100))) return VALUE_INT;
  if (hundredths >= INT32_MIN && hundredths <= INT32_MAX) return VALUE_HUNDREDTHS;
  return VALUE_DECIMAL;
}

// Compares the operators with 128-bit arithmetic instead of the model. The fixed seed repeats the
// same operands on each run.
TEST_F(DecimalTest, IntegerSumsDifferencesAndProductsAreExact) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    int32_t a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng());
    // Narrowing one operand in two of every four rounds keeps enough products under the 14-digit
    // limit tested below; two full 32-bit factors mostly exceed it.
    if (i % 4 == 1) b = static_cast<int32_t>(rng() % 20001) - 10000;
    if (i % 4 == 2) a = static_cast<int32_t>(rng() % 2000001) - 1000000;
    int p = i % 3 == 0 ? 127 : 2;
    for (char op : {'+', '-', '*'}) {
      __int128 want = op == '+' ? __int128{a} + b : op == '-' ? __int128{a} - b : __int128{a} * b;
      // A product of 15 or more digits loses its last ones in the mantissa, so it cannot be
      // expected to be exact and is left out. Sums and differences of 32-bit integers never come
      // near that size.
      if (op == '*' && (want >= 100000000000000LL || want <= -100000000000000LL)) continue;
      Outcome got = apply(I(a), op, I(b), p);
      ASSERT_EQ(got.error, 0);
      EXPECT_TRUE(scaled(got.value, 0) == want) << a << op << b << " gave " << show(got.value);
      EXPECT_EQ(got.value.kind, compact_kind(want * 100)) << a << op << b;
    }
    // Hundredths and mixed kinds: the exact value, in the compact kind.
    Num ha = H(a), ib = I(b % 1000000);
    // The integer stays under 1000000 in magnitude, well inside the 21474836 bound, so it can join
    // as hundredths. The sum itself may still leave 32 bits, and compact_kind() then tells which
    // kind it must have.
    __int128 hw = __int128{a} + __int128{b % 1000000} * 100;
    Outcome got = apply(ha, '+', ib, 2);
    ASSERT_EQ(got.error, 0);
    EXPECT_TRUE(scaled(got.value, 2) == hw) << show(ha) << "+" << show(ib);
    EXPECT_EQ(got.value.kind, compact_kind(hw));
  }
}

// Draws the three kinds equally often. Integers and hundredths come from the edge list one time in
// ten, from a small range three times in ten, and otherwise from the full 32 bits. Decimals ignore
// that value and draw their own mantissa and exponent.
Num random_number(std::mt19937_64& rng) {
  static const int64_t edges[] = {0,        1,          -1,        2,          10,
                                  99,       100,        1000,      0x7FFF,     0x8000,
                                  40000,    1230000,    16777215,  16777216,   21474836,
                                  21474837, 100000000,  2000000000, 2147483645, 2147483647,
                                  -2147483648LL};
  int pick = static_cast<int>(rng() % 10);
  int kind = static_cast<int>(rng() % 3);
  int64_t v;
  if (pick == 0) {
    v = edges[rng() % (sizeof edges / sizeof edges[0])];
    if (rng() & 1) v = -v;
    // Negating the lowest edge value gives 2147483648, which no 32-bit cell holds, so it is put
    // back to the lowest value.
    if (!fits32(v)) v = INT32_MIN;
  } else if (pick < 4) {
    v = static_cast<int64_t>(rng() % 100000) - 50000;
  } else {
    v = static_cast<int32_t>(rng());
  }
  if (kind == 0) return I(v);
  if (kind == 1) return H(v);
  int digits = 1 + static_cast<int>(rng() % 14);
  int64_t m = static_cast<int64_t>(rng() % static_cast<uint64_t>(MAX14)) + 1;
  while (m >= static_cast<int64_t>(NUM_POW10_FOR_TEST[digits])) m /= 10;
  if (m == 0) m = 1;
  if (rng() & 1) m = -m;
  // One draw in ten spreads the exponent over the whole range, to reach the errors at its ends;
  // the others stay within 20 of zero, where the operands actually interact. Exponent -128 is
  // moved to -127 because it marks a zero.
  int e = pick == 9 ? static_cast<int>(rng() % 256) - 128 : static_cast<int>(rng() % 41) - 20;
  if (e == -128) e = -127;
  Num d = D(m, e);
  m_normalise(d);
  // Now and then a decimal that is not in normal form: trailing zeros, or a
  // zero with an ordinary exponent.
  int odd = static_cast<int>(rng() % 40);
  if (odd == 0) d.m = 0;
  if (odd == 1) {
    // Appends zeros while the mantissa stays within 14 digits and the exponent above -127, so the
    // value is unchanged and only the form is not normal.
    while (d.m > -MAX14 / 10 && d.m < MAX14 / 10 && d.e > -127) {
      d.m *= 10;
      d.e--;
    }
  }
  return d;
}

// DECIMAL_MODEL_SEED picks another sequence of operands.
TEST_F(DecimalTest, OperatorsMatchTheLiteralModel) {
  const char* env = std::getenv("DECIMAL_MODEL_SEED");
  uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : 42;
  std::mt19937_64 rng(seed);
  const int precisions[] = {0, 1, 2, 3, 5, 14, 127};
  for (int i = 0; i < 200000; ++i) {
    Num a = random_number(rng), b = random_number(rng);
    int p = precisions[rng() % 7];
    // NOROUND is on for about one pair in eight, so most of the pairs exercise the rounding.
    bool nr = rng() % 8 == 0;
    for (char op : {'+', '-', '*', '/'}) {
      Outcome want = model(a, op, b, p, nr);
      Outcome got = apply(a, op, b, p, nr);
      ASSERT_TRUE(got == want) << "seed " << seed << ": " << show(a) << " " << op << " " << show(b)
                               << " at " << p
                               << (nr ? " NOROUND" : "") << ": got " << show(got) << ", want "
                               << show(want);
    }
  }
}

// The shapes of a running total: a decimal of up to 14 digits whose unit
// lies up to 15 places above or a few below an integer or hundredths amount (sums
// that stay within 14 digits, carry into a 15th, or cancel down to a small
// whole or two-decimal value), integers with hundredths about the bound
// where an integer stops joining as hundredths, and amounts times whole
// counts near the 32-bit bounds.
TEST_F(DecimalTest, RunningTotalsAndAmountProductsMatchTheLiteralModel) {
  std::mt19937_64 rng(7);
  const int precisions[] = {0, 1, 2, 3, 127};
  const int64_t amounts[] = {0, 1, -1, 5, 50, 99, 150, -150, 21474836, 21474837, 2147483645,
                             2147483647, -2147483647, -2147483648LL};
  for (int i = 0; i < 100000; ++i) {
    int digits = i % 2 ? 10 + static_cast<int>(rng() % 5) : 1 + static_cast<int>(rng() % 14);
    int64_t m = static_cast<int64_t>(rng() % NUM_POW10_FOR_TEST[digits]);
    // Mantissas just below a power of ten, such as 9999 or 9997, make a small addition carry into
    // a new digit.
    if (i % 7 == 0) m = static_cast<int64_t>(NUM_POW10_FOR_TEST[digits]) - 1 - static_cast<int64_t>(rng() % 3);
    if (rng() & 1) m = -m;
    Num total = D(m, static_cast<int>(rng() % 17) - 3);
    m_normalise(total);
    int64_t v = rng() % 3 == 0 ? amounts[rng() % (sizeof amounts / sizeof amounts[0])]
                               : static_cast<int64_t>(static_cast<int32_t>(rng()));
    bool hundredths = rng() & 1;
    if (i % 5 == 0) {
      // An amount that nearly cancels the total, leaving a small whole or
      // two-decimal sum (or 0) in place of a decimal.
      __int128 units = total.m;
      // Expresses the total in the amount's own unit, which needs two more places for hundredths.
      // The loop stops before the 128-bit value leaves the 64-bit range; a total that large then
      // fails the 32-bit test below and the random amount is kept.
      for (int e = total.e + (hundredths ? 2 : 0); e > 0 && units < INT64_MAX / 10 && units > INT64_MIN / 10; --e)
        units *= 10;
      for (int e = total.e + (hundredths ? 2 : 0); e < 0; ++e) units /= 10;
      // The offset of up to 1000 units either way leaves a sum near zero instead of an exact
      // cancellation each time.
      units = -units + static_cast<int64_t>(rng() % 2001) - 1000;
      if (units >= INT32_MIN && units <= INT32_MAX) v = static_cast<int64_t>(units);
    }
    if (i % 11 == 3) {
      // A total whose mantissa, scaled to the amount's unit, just reaches
      // 10^14, with an amount that brings the sum back below it: the total
      // has no room for all the digits, so the amount loses its last ones.
      int k = 1 + static_cast<int>(rng() % 4);
      int64_t tm = static_cast<int64_t>(NUM_POW10_FOR_TEST[14 - k] + rng() % 1000);
      // The excess of the scaled total over 10^14, at most 9990000, so the amount built from it
      // fits 32 bits. With k = 1 and tm = 10000000000005 the scaled total is 10^14 + 50; an amount
      // of -51 to -150 brings the sum back under 10^14.
      int64_t over = tm * static_cast<int64_t>(NUM_POW10_FOR_TEST[k]) - static_cast<int64_t>(NUM_POW10_FOR_TEST[14]);
      int64_t sign = rng() & 1 ? -1 : 1;
      total = D(sign * tm, (hundredths ? -2 : 0) + k);
      v = -sign * (over + 1 + static_cast<int64_t>(rng() % 100));
    }
    Num amount = hundredths ? H(v) : I(v);
    int p = precisions[rng() % 5];
    bool nr = rng() % 8 == 0;
    for (char op : {'+', '-'}) {
      for (bool swap : {false, true}) {
        Num a = swap ? amount : total, b = swap ? total : amount;
        Outcome want = model(a, op, b, p, nr);
        Outcome got = apply(a, op, b, p, nr);
        ASSERT_TRUE(got == want) << show(a) << " " << op << " " << show(b) << " at " << p
                                 << (nr ? " NOROUND" : "") << ": got " << show(got) << ", want "
                                 << show(want);
      }
    }
    // An integer with hundredths: integers on either side of the bound
    // where they can no longer join as hundredths, and sums at the edges
    // of 32 bits.
    static const int64_t wholes[] = {21474836, 21474837, 21474838, 2147483647, -2147483648LL, 0, 1};
    // Moves each listed value by up to 2, so the draws fall on both sides of the bounds. The
    // clamping comes twice because the negation in between can turn the lowest 32-bit value into
    // one that is too large.
    int64_t w = wholes[rng() % (sizeof wholes / sizeof wholes[0])] + static_cast<int64_t>(rng() % 5) - 2;
    if (w > INT32_MAX) w = INT32_MAX;
    if (w < INT32_MIN) w = INT32_MIN;
    if (rng() & 1) w = -w;
    if (w > INT32_MAX) w = INT32_MAX;
    // Mostly chosen to nearly cancel the integer: with w = 21474836 the hundredths lie within
    // 10000 of -2147483600. Where that falls outside 32 bits, a random value shifted by a random
    // distance takes its place, which spreads the sizes from one digit to ten.
    int64_t h = rng() % 3 == 0 ? static_cast<int64_t>(static_cast<int32_t>(rng()))
                               : -w * 100 + static_cast<int64_t>(rng() % 20001) - 10000;
    if (h > INT32_MAX || h < INT32_MIN) h = static_cast<int32_t>(rng()) >> (rng() % 32);
    for (char op : {'+', '-'}) {
      for (bool swap : {false, true}) {
        Num a = swap ? H(h) : I(w), b = swap ? I(w) : H(h);
        Outcome want = model(a, op, b, p, nr);
        Outcome got = apply(a, op, b, p, nr);
        ASSERT_TRUE(got == want) << show(a) << " " << op << " " << show(b) << " at " << p
                                 << (nr ? " NOROUND" : "") << ": got " << show(got) << ", want "
                                 << show(want);
        // Two counts of hundredths near the 32-bit edges.
        Num x = H(h), y = H(static_cast<int32_t>(rng()) >> (rng() % 4));
        want = model(x, op, y, p, nr);
        got = apply(x, op, y, p, nr);
        ASSERT_TRUE(got == want) << show(x) << " " << op << " " << show(y) << " at " << p
                                 << (nr ? " NOROUND" : "") << ": got " << show(got) << ", want "
                                 << show(want);
      }
    }
    Num count = I(static_cast<int32_t>(rng()) >> (rng() % 32));
    Num price = H(static_cast<int32_t>(rng()) >> (rng() % 32));
    // A product of exactly -2^31 hundredths rounds as a decimal, not as a
    // count of hundredths (which keeps -2147483600 at precision 0).
    if (i % 50 == 0) count = I(i % 100 == 0 ? 1 : 2), price = H(i % 100 == 0 ? INT32_MIN : -1073741824);
    for (bool swap : {false, true}) {
      Num a = swap ? count : price, b = swap ? price : count;
      Outcome want = model(a, '*', b, p, nr);
      Outcome got = apply(a, '*', b, p, nr);
      ASSERT_TRUE(got == want) << show(a) << " * " << show(b) << " at " << p << (nr ? " NOROUND" : "")
                               << ": got " << show(got) << ", want " << show(want);
    }
  }
}

// Quotients of wide divisors that the rounding cuts short: the digits
// past the first dropped one are not worked out unless a 9 there could
// carry. Divisors with long runs of 9s, 0s and a leading 1 (whose cut-down
// divisors are smallest beside the digits they produce), dividends just
// below multiples of them, and precisions that put the first dropped digit
// anywhere in the quotient.
TEST_F(DecimalTest, RoundedLongDivisionMatchesTheLiteralModel) {
  std::mt19937_64 rng(1104);
  const int64_t shapes[] = {10000000000000LL, 10999999999999LL, 19999999999999LL,
                            99999999999999LL, 10000000000001LL, 12345678901234LL,
                            99990000000000LL, 10900000000000LL};
  // Draws up to the given number of digits and one time in four overwrites the end with 9s or 0s:
  // 123456 with a run of 3 becomes 123999 or 123000. It never returns 0, so its result can serve
  // as a divisor.
  auto draw_mantissa = [&](int digits) {
    int64_t m = static_cast<int64_t>(rng() % NUM_POW10_FOR_TEST[digits]);
    if (rng() % 4 == 0) {
      // A run of 9s or 0s at the end.
      int run = 1 + static_cast<int>(rng() % static_cast<uint64_t>(digits));
      int64_t unit = static_cast<int64_t>(NUM_POW10_FOR_TEST[run]);
      m = m / unit * unit + (rng() & 1 ? unit - 1 : 0);
    }
    return m == 0 ? 1 : m;
  };
  for (int i = 0; i < 150000; ++i) {
    // Dividing a shape by up to 10^5 keeps its pattern of leading digits at lengths from 9 to 14.
    int64_t dm = rng() % 3 == 0 ? shapes[rng() % 8] / static_cast<int64_t>(NUM_POW10_FOR_TEST[rng() % 6])
                                : draw_mantissa(5 + static_cast<int>(rng() % 10));
    // Lifts small divisors to the bound where long division begins. Normalising can still take one
    // below it, as 10000000000000 becomes 1, so a share of the cases uses the short division.
    if (dm < 0x8000) dm += 0x8000;
    int64_t nm;
    if (i % 3 == 0) {
      // Near a multiple of the divisor: quotients like 194.000000000001,
      // whose zeros the rounding keeps, or 193.99999999999.
      __int128 k = 1 + static_cast<int64_t>(rng() % 999);
      __int128 v = k * dm + static_cast<int64_t>(rng() % 5) - 2;
      while (v > MAX14) v /= 10;
      nm = static_cast<int64_t>(v);
    } else {
      nm = draw_mantissa(1 + static_cast<int>(rng() % 14));
    }
    if (nm == 0) nm = 1;
    if (rng() & 1) nm = -nm;
    int shift = static_cast<int>(rng() % 25) - 12;
    // The divisor's exponent is fixed at -2 and only the dividend's moves, so shift alone places
    // the decimal point of the quotient, and with it the first dropped digit.
    Num a = D(nm, shift - 2), b = D(dm, -2);
    m_normalise(a);
    m_normalise(b);
    // Replacing an operand by hundredths or an integer of the same digits mixes the kinds. This
    // may change its value, which does no harm because the model receives the same operand.
    if (i % 5 == 1 && nm > INT32_MIN && nm <= INT32_MAX) a = H(nm);
    if (i % 7 == 2 && dm <= INT32_MAX) b = I(dm);
    // Precision runs from 0 to 14 and NOROUND stays off, since only a quotient that is going to be
    // rounded can be cut short.
    int p = static_cast<int>(rng() % 15);
    Outcome want = model(a, '/', b, p, false);
    Outcome got = apply(a, '/', b, p);
    ASSERT_TRUE(got == want) << show(a) << " / " << show(b) << " at " << p << ": got " << show(got)
                             << ", want " << show(want);
  }
}

// Products of two decimals (1 to 14 digits, non-normal mantissas up to
// 2^47 among them) with exponents up to the ends of the range, and sums of
// a 14-digit decimal with a decimal whose exponent lies 1 to 30 places
// below: the shapes of a multiply-add on amounts.
TEST_F(DecimalTest, DecimalProductsAndFullWidthSumsMatchTheLiteralModel) {
  std::mt19937_64 rng(4711);
  const int precisions[] = {0, 1, 2, 4, 14, 127};
  // Besides ordinary draws it yields runs of 9s and mantissas just below 2^47. The latter have 15
  // digits, more than the normal form allows but still within the 48-bit field. The sign is drawn
  // last, and 0 is replaced by 1.
  auto mantissa = [&](int digits) {
    int64_t m = static_cast<int64_t>(rng() % NUM_POW10_FOR_TEST[digits]);
    if (rng() % 9 == 0) m = static_cast<int64_t>(NUM_POW10_FOR_TEST[digits]) - 1;
    if (rng() % 13 == 0) m = (int64_t{1} << 47) - 1 - static_cast<int64_t>(rng() % 1000);
    if (m == 0) m = 1;
    return rng() & 1 ? -m : m;
  };
  for (int i = 0; i < 120000; ++i) {
    int ea = static_cast<int>(rng() % 41) - 20, eb = static_cast<int>(rng() % 41) - 20;
    // One round in ten puts the first exponent near an end of the range. In the next round the
    // second one goes to the end on the same side as the first, so the two add up beyond the range
    // often enough to test error 40.
    if (i % 10 == 0) ea = rng() & 1 ? 127 - static_cast<int>(rng() % 30) : -127 + static_cast<int>(rng() % 30);
    if (i % 10 == 1) eb = ea > 0 ? 127 - static_cast<int>(rng() % 30) : -127 + static_cast<int>(rng() % 30);
    Num a = D(mantissa(1 + static_cast<int>(rng() % 14)), ea);
    Num b = D(mantissa(1 + static_cast<int>(rng() % 14)), eb);
    // Mostly in normal form (a 15-digit mantissa at exponent 127 has none).
    auto normalise = [](Num& n) {
      try {
        m_normalise(n);
      } catch (const ModelError&) {
      }
    };
    if (rng() % 4 != 0) normalise(a);
    if (rng() % 4 != 0) normalise(b);
    int p = precisions[rng() % 6];
    bool nr = rng() % 10 == 0;
    Outcome want = model(a, '*', b, p, nr);
    Outcome got = apply(a, '*', b, p, nr);
    ASSERT_TRUE(got == want) << show(a) << " * " << show(b) << " at " << p << (nr ? " NOROUND" : "")
                             << ": got " << show(got) << ", want " << show(want);

    // A full-width total beside a smaller one, either side, either sign.
    // Mostly 14 digits; 13 digits have room for one more.
    int64_t full = static_cast<int64_t>(NUM_POW10_FOR_TEST[12]) +
                   static_cast<int64_t>(rng() % (NUM_POW10_FOR_TEST[14] - NUM_POW10_FOR_TEST[12]));
    if (rng() % 7 == 0) full = MAX14 - static_cast<int64_t>(rng() % 3);
    if (rng() & 1) full = -full;
    int ef = static_cast<int>(rng() % 60) - 20;
    Num big = D(full, ef);
    // Exponents from 1 to 30 places lower cover both sides of the gap of 28 at which the smaller
    // operand stops counting. Normalising it afterwards may raise its exponent and narrow the gap.
    Num small = D(mantissa(1 + static_cast<int>(rng() % 14)), ef - 1 - static_cast<int>(rng() % 30));
    if (rng() % 4 != 0) normalise(small);
    for (char op : {'+', '-'}) {
      for (bool swap : {false, true}) {
        Num x = swap ? small : big, y = swap ? big : small;
        want = model(x, op, y, p, nr);
        got = apply(x, op, y, p, nr);
        ASSERT_TRUE(got == want) << show(x) << " " << op << " " << show(y) << " at " << p
                                 << (nr ? " NOROUND" : "") << ": got " << show(got) << ", want "
                                 << show(want);
      }
    }
  }
}

// The cell functions report an error as a return value, 0 meaning success, and do not apply the
// session precision: 3.33 * 3.33 stays 11.0889 although g_precision is 2. The result replaces the
// left operand in cells[1], which is why both cells are filled again before each call.
TEST_F(DecimalTest, CellArithmeticLeavesTheResultUnrounded) {
  g_precision = 2;
  ValueCell cells[2] = {to_cell(H(333)), to_cell(H(333))};
  EXPECT_EQ(num_mul_cells(&cells[0]), 0);
  Num n = from_cell(cells[1]);
  EXPECT_TRUE(n.kind == VALUE_DECIMAL && n.m == 110889 && n.e == -4) << show(n);

  cells[1] = to_cell(D(1, 100));
  cells[0] = to_cell(D(1, 100));
  EXPECT_EQ(num_mul_cells(&cells[0]), 40);

  cells[1] = to_cell(I(2));
  cells[0] = to_cell(I(3));
  EXPECT_EQ(num_div_cells(&cells[0], 127), 0);
  n = from_cell(cells[1]);
  EXPECT_TRUE(n.kind == VALUE_DECIMAL && n.m == 66666666666667LL && n.e == -14) << show(n);

  cells[1] = to_cell(I(5));
  cells[0] = to_cell(I(3));
  // At precision 1 the short way computes 50 / 3 = 16 with rest 2, rounds to 17 tenths and stores
  // 170 hundredths.
  EXPECT_EQ(num_div_cells(&cells[0], 1), 0);  // the short path rounds at its own argument
  n = from_cell(cells[1]);
  EXPECT_TRUE(n.kind == VALUE_HUNDREDTHS && n.m == 170) << show(n);

  cells[1] = to_cell(H(5));
  cells[0] = to_cell(H(0));
  EXPECT_EQ(num_div_cells(&cells[0], 2), 40);
}

// ---- primitives, negation, abs ---------------------------------------------

TEST_F(DecimalTest, MantissaPrimitives) {
  ValueCell a{}, b{};
  val_set_decimal(&a, (int64_t{1} << 47) - 1, 0);
  val_set_decimal(&b, 1, 0);
  EXPECT_EQ(num_mant_add(&a, &b), 2);  // signed overflow, no carry
  EXPECT_EQ(num_mantissa(&a), -(int64_t{1} << 47));
  val_set_decimal(&a, -1, 0);
  EXPECT_EQ(num_mant_add(&a, &b), 1);  // carry out of bit 47, no overflow
  EXPECT_EQ(num_mantissa(&a), 0);
  val_set_decimal(&a, 123456, 0);
  num_mant_negate(&a);
  EXPECT_EQ(num_mantissa(&a), -123456);
  val_set_decimal(&a, int64_t{1} << 46, 0);
  // 2^46 * 10 is 2.5 * 2^48, so 2^47 is left. Read back with its sign that is negative, so both
  // sides are masked to 48 bits before they are compared.
  num_mant_mul10(&a, 1);  // modulo 2^48
  EXPECT_EQ(static_cast<uint64_t>(num_mantissa(&a)) & 0xFFFFFFFFFFFFULL,
            ((uint64_t{1} << 46) * 10) & 0xFFFFFFFFFFFFULL);
  val_set_decimal(&a, -1, 0);  // read unsigned: 2^48 - 1
  EXPECT_EQ(num_mant_div10(&a, 1), 5);
  EXPECT_EQ(num_mantissa(&a), 28147497671065LL);
  val_set_decimal(&a, 98765, 0);
  // The two divisions give 9876 with rest 5 and then 987 with rest 6; the digit dropped first is
  // not reported.
  EXPECT_EQ(num_mant_div10(&a, 2), 6);  // the remainder of the last division
  EXPECT_EQ(num_mantissa(&a), 987);
}

TEST_F(DecimalTest, NormaliseAndDemote) {
  ValueCell c{};
  val_set_decimal(&c, 1200, -5);
  num_normalise(&c);
  EXPECT_EQ(num_mantissa(&c), 12);
  EXPECT_EQ(c.exponent, -3);
  val_set_decimal(&c, 0, 7);
  num_normalise(&c);
  EXPECT_EQ(c.exponent, DECIMAL_ZERO_EXP);
  val_set_decimal(&c, 100, 126);  // only one step fits below 127
  num_normalise(&c);
  EXPECT_EQ(num_mantissa(&c), 10);
  EXPECT_EQ(c.exponent, 127);
  // Fifteen digits fit the 48-bit field but not the normal form, and at exponent 127 the needed
  // cut has nowhere to go, so this must raise an error.
  val_set_decimal(&c, 123456789012345LL, 127);
  EXPECT_THROW(num_normalise(&c), BasicError);

  // clang-format off
  const struct { Num in, out; } demotions[] = {
    {D(5, 1), I(50)}, {D(214748364, 1), I(2147483640)}, {D(214748365, 1), D(214748365, 1)},
    {D(2, 9), I(2000000000)}, {D(3, 9), D(3, 9)}, {D(1, 11), D(1, 11)},
    {D(5, -1), H(50)}, {D(123, -2), H(123)}, {D(300, -2), I(3)}, {D(123, -3), D(123, -3)},
    {D(214748365, -1), D(214748365, -1)}, {D(2147483648LL, 0), D(2147483648LL, 0)},
    {D(-2147483648LL, 0), I(-2147483648LL)}, {H(-300), I(-3)}, {H(0), I(0)}, {D(0, -128), I(0)},
  };
  // clang-format on
  for (const auto& d : demotions) {
    ValueCell cell = to_cell(d.in);
    // The pairs sit on either side of the 32-bit bound: 214748364 at exponent 1 becomes an integer
    // and 214748365 does not, and -2147483648 fits where 2147483648 does not.
    num_demote(&cell);
    Num got = from_cell(cell);
    EXPECT_TRUE(got.kind == d.out.kind && got.m == d.out.m && got.e == d.out.e)
        << show(d.in) << " -> " << show(got);
  }
}

TEST_F(DecimalTest, NegateAndAbsChangeTheSignOnly) {
  // clang-format off
  const struct { Num in, neg, abs; } cases[] = {
    {I(5), I(-5), I(5)}, {I(-5), I(5), I(5)}, {I(0), I(0), I(0)},
    {I(-2147483648LL), D(2147483648LL, 0), D(2147483648LL, 0)},
    {H(-2147483648LL), D(2147483648LL, -2), D(2147483648LL, -2)},
    {H(-150), H(150), H(150)}, {D(-5, -20), D(5, -20), D(5, -20)}, {D(5, -20), D(-5, -20), D(5, -20)},
  };
  // clang-format on
  g_precision = 0;  // no rounding happens
  for (const auto& c : cases) {
    ValueCell cell = to_cell(c.in);
    // Both functions work in place, so the cell is filled again from the input before
    // num_abs_cell() runs. The lowest 32-bit values show the one case where the kind changes,
    // since their positive counterpart needs a decimal.
    EXPECT_EQ(expr_op_negate(&cell), &cell);
    Num n = from_cell(cell);
    EXPECT_TRUE(n.kind == c.neg.kind && n.m == c.neg.m && n.e == c.neg.e) << show(c.in);
    cell = to_cell(c.in);
    num_abs_cell(&cell);
    n = from_cell(cell);
    EXPECT_TRUE(n.kind == c.abs.kind && n.m == c.abs.m && n.e == c.abs.e) << show(c.in);
  }
}

// ---- strings and errors ----------------------------------------------------

ValueCell push_string(const std::string& s) {
  ValueCell c{};
  val_set_string(&c, s.data(), static_cast<uint32_t>(s.size()));
  return c;
}

// With "DE" directly behind "ABC", the join needs no copying: the left cell keeps its start, its
// length grows to 5 and the top of the string area does not move.
TEST_F(DecimalTest, ConcatenationJoinsAdjacentStringsInPlace) {
  ValueCell cells[2];
  cells[1] = push_string("ABC");
  cells[0] = push_string("DE");
  uint32_t first = cells[1].low;
  uint32_t top_before = g_strarea_top;
  ValueCell* r = expr_op_add(&cells[0]);
  ASSERT_EQ(r, &cells[1]);
  EXPECT_EQ(r->low, first);
  EXPECT_EQ(r->high, 5);
  EXPECT_EQ(g_strarea_top, top_before);
  EXPECT_EQ(std::memcmp(val_string_bytes(r), "ABCDE", 5), 0);

  // Operands that do not touch are copied into a new string.
  cells[1] = push_string("XY");
  // The returned cell is dropped on purpose; only the bytes matter, since they separate "XY" from
  // "Z" and force a new string.
  push_string("--");
  cells[0] = push_string("Z");
  r = expr_op_concat(&cells[0]);
  EXPECT_EQ(r->high, 3);
  EXPECT_EQ(std::memcmp(val_string_bytes(r), "XYZ", 3), 0);
}

TEST_F(DecimalTest, ConcatenationLimitIs65000Bytes) {
  std::string big(65000, 'x');
  ValueCell cells[2];
  cells[1] = push_string(big);
  cells[0] = push_string("");
  // An empty right operand keeps the length at exactly 65000, the longest allowed. The result
  // stays in cells[1], so adding one more byte to it must raise error 46.
  EXPECT_EQ(expr_op_concat(&cells[0])->high, 65000);
  cells[0] = push_string("y");
  try {
    expr_op_concat(&cells[0]);
    ADD_FAILURE() << "no error 46";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 46);
  }
}

// Mixing a string with a number raises 20 for addition and concatenation and 26 for the other
// operators. Each row runs twice, first expecting an exception and then under a guard that records
// the number instead.
TEST_F(DecimalTest, StringAndNumberMixturesRaiseTheirErrors) {
  const struct {
    ValueHandler h;
    bool string_left;
    int error;
  } cases[] = {
      {expr_op_add, true, 20},      {expr_op_add, false, 20},     {expr_op_concat, false, 20},
      {expr_op_subtract, true, 26}, {expr_op_multiply, false, 26}, {expr_op_divide, true, 26},
  };
  for (const auto& c : cases) {
    ValueCell cells[2];
    ValueCell s = push_string("AB");
    ValueCell n = to_cell(I(3));
    cells[1] = c.string_left ? s : n;
    cells[0] = c.string_left ? n : s;
    try {
      c.h(&cells[0]);
      ADD_FAILURE() << "no error " << c.error;
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, c.error);
    }
    // Under the guard the operator records the error and goes on.
    ErrGuard guard;
    cells[1] = c.string_left ? s : n;
    cells[0] = c.string_left ? n : s;
    EXPECT_EQ(c.h(&cells[0]), &cells[1]);
    EXPECT_EQ(guard.result(), c.error);
  }
  ErrGuard guard;
  // The right operand comes first in the array, so this is 9 / 0.
  ValueCell cells[2] = {to_cell(I(0)), to_cell(I(9))};
  EXPECT_EQ(expr_op_divide(&cells[0]), &cells[1]);
  EXPECT_EQ(guard.result(), 40);
  EXPECT_EQ(cells[1].low, 9u);  // the dividend is left as it was
}

// ---- comparison and sign ---------------------------------------------------

int compare(ValueCell left, ValueCell right) {
  ValueCell cells[2] = {right, left};
  return expr_compare_operands(&cells[0]);
}

TEST_F(DecimalTest, NumbersCompareAtTheSessionPrecision) {
  g_precision = 2;
  EXPECT_EQ(compare(to_cell(D(1001, -3)), to_cell(D(1004, -3))), 0);
  EXPECT_EQ(compare(to_cell(D(1001, -3)), to_cell(D(1006, -3))), -1);
  g_opt_full_compare = 1;
  EXPECT_EQ(compare(to_cell(D(1001, -3)), to_cell(D(1004, -3))), -1);
  EXPECT_EQ(g_precision, 2);  // restored after the subtraction
  g_opt_full_compare = 0;
  // The difference, 4294967295, lies outside 32 bits, so this fails if the comparison wraps.
  EXPECT_EQ(compare(to_cell(I(2147483647)), to_cell(I(-2147483648LL))), 1);
  EXPECT_EQ(compare(to_cell(H(-5)), to_cell(I(0))), -1);
  EXPECT_EQ(compare(to_cell(D(5, 30)), to_cell(D(5, 30))), 0);
  EXPECT_THROW(compare(to_cell(I(1)), push_string("1")), BasicError);
}

// A shorter string is below a longer one that starts with it, a trailing space counts as a byte,
// and 0xFF ranks above letters, so bytes must be compared as unsigned.
TEST_F(DecimalTest, StringsCompareBytewiseWithoutPadding) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"ABC", "ABD", -1}, {"AB", "ABC", -1}, {"AB ", "AB", 1}, {"AB", "AB", 0},
               {"B", "ABC", 1},    {"", "", 0},       {"\xFF", "A", 1}};
  for (const auto& c : cases) {
    uint32_t start = g_strarea_top;
    ValueCell l = push_string(c.a);
    ValueCell r = push_string(c.b);
    EXPECT_EQ(compare(l, r), c.want) << c.a << " vs " << c.b;
    // A comparison consumes its operands: the top of the string area has to return to where it was
    // before the left string was stored, or repeated comparisons would fill the area.
    EXPECT_EQ(g_strarea_top, start);  // released to the left string
  }
}

TEST_F(DecimalTest, SignOfADecimalFollowsThePrecision) {
  // The decimals are written to the cell just below the current stack top without moving the top,
  // and the check on g_vstack_top confirms that num_sign() leaves the stack pointer where it was.
  ValueCell* top = g_vstack_top - 1;
  *top = to_cell(D(-123, -1));
  EXPECT_EQ(num_sign(top), -1);
  EXPECT_EQ(g_vstack_top, g_vstack_base);
  EXPECT_EQ(num_mantissa(top), -123);  // the cell itself is untouched
  *top = to_cell(D(4, -3));
  g_precision = 2;
  // 0.004 rounds to 0 at precision 2 and so has no sign, while -0.005 rounds to -0.01 and keeps
  // it. With precision 127 the same 0.004 counts as positive.
  EXPECT_EQ(num_sign(top), 0);
  *top = to_cell(D(-5, -3));
  EXPECT_EQ(num_sign(top), -1);
  g_precision = 127;
  *top = to_cell(D(4, -3));
  EXPECT_EQ(num_sign(top), 1);
  ValueCell h = to_cell(H(-1));
  EXPECT_EQ(num_sign(&h), -1);
  ValueCell z = to_cell(I(0));
  EXPECT_EQ(num_sign(&z), 0);
  ValueCell s = push_string("x");
  EXPECT_EQ(num_sign(&s), 1);
}

// Integers and hundredths take short roads through division, MOD(, the
// relations and MAX(/MIN(; the same numbers written as decimals take the
// general one. Both must leave the same cell, raise the same error and
// record the same skipped rounding, at every precision, under NOROUND and
// FULL-COMPARE, on operands about the bounds where the short roads stop.
Num as_decimal(Num n) { return n.kind == VALUE_HUNDREDTHS ? D(n.m, -2) : n.kind == VALUE_INT ? D(n.m, 0) : n; }

// An outcome together with the skipped-rounding flag, so that two ways to the same value also have
// to agree on whether a rounding was passed over.
struct OpRun {
  Outcome out;
  uint8_t skipped;
};
bool operator==(const OpRun& a, const OpRun& b) { return a.out == b.out && a.skipped == b.skipped; }
std::string show(const OpRun& r) { return show(r.out) + (r.skipped ? " (rounding skipped)" : ""); }

// `op`: '/', 'M' (MOD), 'X' (MAX), 'N' (MIN), or a relation "<=>" as
// 'l', 'e', 'g' for <, =, >.
OpRun run_op(Num a, char op, Num b, int p, bool nr, bool full) {
  g_precision = static_cast<uint8_t>(p);
  g_opt_noround = nr ? 1 : 0;
  g_opt_full_compare = full ? 1 : 0;
  g_round_skipped = 0;
  g_code_ptr = nullptr;
  ValueCell cells[3] = {{}, to_cell(b), to_cell(a)};
  val_set_int(&cells[0], 2);
  OpRun r{};
  try {
    ValueCell* out;
    switch (op) {
      case '/': out = expr_op_divide(&cells[1]); break;
      case 'M': out = bif_mod(&cells[1]); break;
      case 'X': out = bif_max(&cells[0]); break;
      case 'N': out = bif_min(&cells[0]); break;
      case 'l': out = expr_op_less(&cells[1]); break;
      case 'e': out = expr_op_equal(&cells[1]); break;
      default: out = expr_op_greater(&cells[1]); break;
    }
    EXPECT_EQ(out, &cells[2]);
    Num v = from_cell(*out);
    // MAX( and MIN( hand back one of their operands as it was: which one
    // is the answer, whatever its kind.
    if (op == 'X' || op == 'N') v = I(std::memcmp(out, &cells[2], 8) == 0 ? 0 : 1);
    r.out = {v, 0};
  } catch (const BasicError& e) {
    r.out = {{}, e.number};
  }
  r.skipped = g_round_skipped;
  g_opt_full_compare = 0;
  return r;
}

// Uses the decimal form of the operands as the expectation for the integer and hundredths form,
// without the literal model. Division is compared only where the quotient is a whole number of
// hundredths; the other operations run on each pair, including those with a zero on the right.
TEST_F(DecimalTest, IntegerRoadsMatchTheDecimalRoad) {
  const int64_t edges[] = {0, 1, -1, 2, -2, 3, 4, 7, 10, 25, 50, 99, 100, 150, -150, 333, 1000, 4096, 32767,
                           32768, 21474836, 21474837, -21474837, 214748364, 2147483646, 2147483647,
                           -2147483647, -2147483648LL};
  const int precisions[] = {0, 1, 2, 3, 14, 127};
  std::mt19937_64 rng(71);
  auto pick = [&]() -> Num {
    int64_t v = rng() % 3 == 0 ? edges[rng() % std::size(edges)]
                               : static_cast<int64_t>(rng() % 20001) - 10000;
    return rng() % 3 == 0 ? H(v) : I(v);
  };
  for (int i = 0; i < 60000; ++i) {
    Num a = pick(), b = pick();
    // Now and then a dividend that b divides to a whole number of
    // hundredths (or of units).
    if (i % 3 == 0 && b.m != 0) {
      int64_t k = static_cast<int64_t>(rng() % 2001) - 1000;
      // A dividend built as a multiple of b, or a hundredth of one, makes exact quotients common;
      // independent draws would seldom pass the filter on division. If the product leaves 32 bits,
      // the drawn dividend stays.
      int64_t m = b.m * k / (rng() % 2 == 0 ? 1 : 100);
      if (m >= INT32_MIN && m <= INT32_MAX) a = {a.kind, m, 0};
    }
    int p = precisions[rng() % std::size(precisions)];
    bool nr = rng() % 6 == 0;
    bool full = rng() % 6 == 0;
    // Quotients that are not whole hundredths take their own roads for
    // the two forms already (the integer one rounds once, the decimal one
    // may cut a digit first): only the exact ones are compared.
    const int64_t nh = a.kind == VALUE_INT ? a.m * 10000 : a.m * 100;
    const int64_t dh = b.kind == VALUE_INT ? b.m * 100 : b.m;
    const bool exact = dh != 0 && nh % dh == 0;
    for (char op : {'/', 'M', 'X', 'N', 'l', 'e', 'g'}) {
      if (op == '/' && !exact) continue;
      OpRun want = run_op(as_decimal(a), op, as_decimal(b), p, nr, full);
      OpRun got = run_op(a, op, b, p, nr, full);
      // Two integers have long had roads of their own that round nothing
      // (the halving, the relations): no rounding is skipped there.
      if (a.kind == VALUE_INT && b.kind == VALUE_INT && got.skipped == 0) want.skipped = 0;
      ASSERT_TRUE(got == want) << show(a) << " " << op << " " << show(b) << " at " << p << (nr ? " NOROUND" : "")
                               << (full ? " FULL-COMPARE" : "") << ": got " << show(got) << ", want "
                               << show(want);
    }
  }
}

// Fixed results for the short integer ways, among them the bounds: 2147483647 / 100 still fits as
// hundredths, while 2147483647 / 10 would need 21474836470 of them and becomes a decimal. The
// remainder takes the sign of the dividend: -7 MOD 2 is -1 and 7 MOD -2 is 1.
TEST_F(DecimalTest, ExactQuotientsAndRemaindersOfIntegers) {
  struct QuotientCase {
    Num a;
    char op;
    Num b;
    int p;
    Outcome want;
  } cases[] = {
      {I(6), '/', I(2), 2, {I(3), 0}},
      {I(-6), '/', I(2), 0, {I(-3), 0}},
      {I(7), '/', I(2), 2, {H(350), 0}},
      {I(7), '/', I(2), 0, {I(4), 0}},  // a fraction cut by the rounding: the general road
      {I(-7), '/', I(2), 1, {H(-350), 0}},
      {I(1), '/', I(100), 2, {H(1), 0}},
      {I(1), '/', I(1000), 2, {I(0), 0}},
      {H(250), '/', I(2), 2, {H(125), 0}},
      {H(250), '/', H(50), 2, {I(5), 0}},
      {I(2147483647), '/', I(100), 2, {H(2147483647), 0}},
      {I(2147483647), '/', I(-1), 2, {I(-2147483647), 0}},
      {I(2147483647), '/', I(10), 2, {D(2147483647, -1), 0}},
      {I(5), '/', I(0), 2, {{}, 40}},
      {I(5), '/', H(0), 2, {{}, 40}},
      {I(7), 'M', I(2), 2, {I(1), 0}},
      {I(-7), 'M', I(2), 2, {I(-1), 0}},
      {I(7), 'M', I(-2), 2, {I(1), 0}},
      {H(750), 'M', I(2), 0, {H(150), 0}},  // MOD( is not rounded
      {H(-725), 'M', H(50), 2, {H(-25), 0}},
      {I(2147483647), 'M', I(2), 2, {I(1), 0}},
      {I(-2147483648LL), 'M', I(-1), 2, {I(0), 0}},
      {I(21474837), 'M', H(50), 2, {I(0), 0}},
      {I(5), 'M', I(0), 2, {{}, 40}},
  };
  for (const QuotientCase& c : cases) {
    OpRun got = run_op(c.a, c.op, c.b, c.p, false, false);
    // Only the outcome is compared here; the skipped-rounding flag that run_op() also returns is
    // left aside.
    EXPECT_TRUE(got.out == c.want) << show(c.a) << " " << c.op << " " << show(c.b) << " at " << c.p << ": got "
                                   << show(got.out) << ", want " << show(c.want);
  }
  // The cell division rounds at its own argument on the short integer road
  // and leaves every other quotient as it is: a whole number of hundredths
  // only where that argument keeps two decimals.
  const struct {
    Num a, b;
    int p;
    Num want;
  } cell_cases[] = {{I(7), I(2), 0, I(4)}, {I(7), I(2), 1, H(350)}, {I(7), I(2), 2, H(350)},
                    {I(6), I(4), 127, H(150)}, {H(-250), I(2), 127, H(-125)}};
  for (const auto& c : cell_cases) {
    // The precision is passed as an argument, so g_precision plays no part in what is expected. At
    // 127 nothing is rounded, yet 6 / 4 still has to arrive as H(150) and not as a decimal.
    ValueCell cells[2] = {to_cell(c.b), to_cell(c.a)};
    EXPECT_EQ(num_div_cells(&cells[0], c.p), 0);
    Num n = from_cell(cells[1]);
    EXPECT_TRUE(n.kind == c.want.kind && n.m == c.want.m && n.e == c.want.e)
        << show(c.a) << " / " << show(c.b) << " at " << c.p << ": " << show(n);
  }
}

}  // namespace
