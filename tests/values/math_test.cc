/*
 * Checks the numeric built-ins and the power operator by pushing decimal text on the value stack,
 * running one handler and looking at the result. Exact answers are compared as text, approximate
 * ones as doubles within a tolerance, and refused arguments by their error number. Results depend
 * on the shared g_precision, so tests that care about digits set it first: 127 keeps the full
 * digits, while 2 leaves two decimals.
 */
#include "values/math.h"

#include <cmath>
#include <string>
#include <vector>

#include "numtext_test_util.h"

namespace {

class MathTest : public ValueStackTest {
 protected:
  void SetUp() override {
    ValueStackTest::SetUp();
    math_rnd_init();
  }
  std::string f1(ValueHandler h, const char* x) {
    num(x);
    return text_of(run(h));
  }
  // The first argument is pushed first and so lies deeper: for MOD, "7.5" and "2" mean 7.5 mod 2.
  std::string f2(ValueHandler h, const char* a, const char* b) {
    num(a);
    num(b);
    return text_of(run(h));
  }
  int err1(ValueHandler h, const char* x) {
    num(x);
    return raised(h);
  }
  int err2(ValueHandler h, const char* a, const char* b) {
    num(a);
    num(b);
    return raised(h);
  }
  // Plain text ("-.5", ".1E+21") as a double for the reference checks.
  static double as_double(const std::string& s) {
    // The sign comes off first so that the point is then in front: "-.5" becomes ".5", then "0.5",
    // and the result is negated to -0.5.
    bool neg = !s.empty() && s[0] == '-';
    std::string t = neg ? s.substr(1) : s;
    if (!t.empty() && t[0] == '.') t = "0" + t;
    double v = std::stod(t);
    return neg ? -v : v;
  }
};

// INT cuts toward zero while FIX goes down to the next lower integer: -1.5 gives -1 and -2. For
// positive values both agree. FPT keeps the sign of its argument, which matches INT: -1.25 splits
// into -1 and -.25.
TEST_F(MathTest, IntegerParts) {
  g_precision = 127;
  EXPECT_EQ(f1(bif_int, "-1.5"), "-1");
  EXPECT_EQ(f1(bif_fix, "-1.5"), "-2");
  EXPECT_EQ(f1(bif_int, "1.5"), "1");
  EXPECT_EQ(f1(bif_fix, "1.5"), "1");
  EXPECT_EQ(f1(bif_fix, "-2"), "-2");
  EXPECT_EQ(f1(bif_int, "-1.23456789"), "-1");
  EXPECT_EQ(f1(bif_fix, "-1.23456789"), "-2");
  EXPECT_EQ(f1(bif_fix, "-0.000001"), "-1");
  EXPECT_EQ(f1(bif_int, "1E-20"), "0");
  EXPECT_EQ(f1(bif_int, "12345678901.234"), "12345678901");
  EXPECT_EQ(f1(bif_fpt, "-1.25"), "-.25");
  EXPECT_EQ(f1(bif_fpt, "7"), "0");
  EXPECT_EQ(f1(bif_fpt, "-3.14159"), "-.14159");
  g_precision = 2;
  EXPECT_EQ(f1(bif_fpt, "-3.14159"), "-.14");
}

TEST_F(MathTest, ModSignsAndExponents) {
  g_precision = 2;
  // The remainder takes the sign of the dividend; the sign of the divisor has no effect on it.
  EXPECT_EQ(f2(bif_mod, "-7", "3"), "-1");
  EXPECT_EQ(f2(bif_mod, "7", "-3"), "1");
  EXPECT_EQ(f2(bif_mod, "7.5", "2"), "1.5");
  EXPECT_EQ(err2(bif_mod, "7", "0"), 40);
  // The exponent belongs to the form with the point in front of the first digit: 123.4 is .1234
  // times 10^3, and 0.05 is .5 times 10^-1. Zero reports 0.
  EXPECT_EQ(f1(bif_ept, "123.4"), "3");
  EXPECT_EQ(f1(bif_ept, "0.05"), "-1");
  EXPECT_EQ(f1(bif_ept, "0"), "0");
  EXPECT_EQ(f1(bif_ept, "-1E20"), "21");
  EXPECT_EQ(f1(bif_sgn, "-0.5"), "-1");
  EXPECT_EQ(f1(bif_sgn, "0"), "0");
  EXPECT_EQ(f1(bif_sgn, "1E-100"), "1");
}

// The smallest 32-bit integer has no positive counterpart in 32 bits, so the cell is turned into a
// decimal in place, and c still points at it after the call. The hundredths cell meets the same
// limit.
TEST_F(MathTest, AbsOfTheSmallestInteger) {
  ValueCell* c = integer(INT32_MIN);
  run(bif_abs);
  EXPECT_EQ(c->kind, VALUE_DECIMAL);
  EXPECT_EQ(top_text(), "2147483648");
  c = hundredths(INT32_MIN);
  run(bif_abs);
  EXPECT_EQ(c->kind, VALUE_DECIMAL);
  EXPECT_EQ(c->exponent, -2);
  str("A");
  EXPECT_EQ(raised(bif_abs), 20);
}

TEST_F(MathTest, MaxMinKeepTheEarliestOfEqualOnes) {
  num("3");
  num("7.5");
  num("-2");
  num("7.50");
  // The topmost integer is the number of arguments beneath it, not a candidate.
  integer(4);
  ValueCell* r = run(bif_max);
  EXPECT_EQ(text_of(r), "7.5");
  // The stack grows downward, so this is the cell of the first argument; the result takes its
  // place and the count and other arguments are gone.
  EXPECT_EQ(r, g_vstack_base - 1);
  g_vstack_top = g_vstack_base;
  str("B");
  str("AA");
  str("C");
  integer(3);
  EXPECT_EQ(text_of(run(bif_min)), "AA");
  g_vstack_top = g_vstack_base;
  str("B");
  str("C");
  integer(2);
  EXPECT_EQ(text_of(run(bif_max)), "C");
}

// The bytes are a signed big-endian number of any length shown here. A leading zero byte keeps 00
// 80 at 128, while FF 7F FF FF FF is -2^32 + 2147483647 = -2147483649. The lengths are given
// explicitly because the strings contain zero bytes.
TEST_F(MathTest, Dec) {
  struct Case {
    std::string bytes;
    const char* value;
  };
  const Case cases[] = {
      {std::string("\xFF", 1), "-1"},
      {std::string("\x00\x80", 2), "128"},
      {std::string("\x00\x00\x00\x00\x00\x01\x00", 7), "256"},
      {"", "0"},
      {std::string("\x80\x00\x00\x00", 4), "-2147483648"},
      {std::string("\x00\x80\x00\x00\x00", 5), "2147483648"},
      {std::string("\xFF\x7F\xFF\xFF\xFF", 5), "-2147483649"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00", 7), ".28147497671065E+15"},
      {std::string("\xFF\x00\x00\x00\x00\x00\x00", 7), "-.28147497671065E+15"},
      {std::string("\x7F\xFF\xFF\xFF\xFF\xFF", 6), ".14073748835532E+15"},
      // Five and six bytes holding a 32-bit value.
      {std::string("\x00\x00\x00\x01\x00", 5), "256"},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFE", 6), "-2"},
  };
  for (const Case& c : cases) {
    g_vstack_top = g_vstack_base;
    str(c.bytes);
    // More than 14 digits keep their first 14 (the normal form truncates).
    EXPECT_EQ(text_of(run(bif_dec)), c.value);
  }
}

TEST_F(MathTest, Powers) {
  g_precision = 127;
  EXPECT_EQ(f2(expr_op_power, "2", "10"), "1024");
  EXPECT_EQ(f2(expr_op_power, "-2", "3"), "-8");
  EXPECT_EQ(f2(expr_op_power, "0", "0"), "1");
  EXPECT_EQ(err2(expr_op_power, "0", "-1"), 40);
  EXPECT_EQ(f2(expr_op_power, "2", "-2"), ".25");
  EXPECT_EQ(f2(expr_op_power, "0", "2.5"), "0");
  EXPECT_EQ(err2(expr_op_power, "0", "-2.5"), 40);
  EXPECT_EQ(f2(expr_op_power, "10", "60"), ".1E+61");
  EXPECT_EQ(f2(expr_op_power, "10", "-60"), ".1E-59");
  EXPECT_EQ(err2(expr_op_power, "-2", "0.5"), 40);
  // With the point in front, 10^141 is .1E+142, one above the exponent 141 at which TAN( stops
  // further down. 1E50 cubed would be 10^150.
  EXPECT_EQ(err2(expr_op_power, "10", "141"), 40);
  EXPECT_EQ(err2(expr_op_power, "1E50", "3"), 40);
  // (-2)^60 through the logarithm: positive, 14 digits near 2^60.
  std::string big = f2(expr_op_power, "-2", "60");
  EXPECT_NEAR(as_double(big) / 1.152921504606846976e18, 1.0, 1e-9) << big;
  // An odd exponent must bring the minus sign back, since a logarithm can be taken of the
  // magnitude alone.
  std::string odd = f2(expr_op_power, "-2", "61");
  EXPECT_EQ(odd[0], '-');
  std::string root = f2(expr_op_power, "2", "0.5");
  // The 10^x approximation is good to about 1e-10 at its interval ends.
  EXPECT_NEAR(as_double(root), std::sqrt(2.0), 1e-10) << root;
  str("A");
  num("2");
  EXPECT_EQ(raised(expr_op_power), 26);
  g_precision = 2;
  EXPECT_EQ(f2(expr_op_power, "2", "0.5"), "1.41");
}

TEST_F(MathTest, SquareRoot) {
  g_precision = 127;
  EXPECT_EQ(f1(bif_sqr, "100"), "10");
  EXPECT_EQ(f1(bif_sqr, "0"), "0");
  EXPECT_EQ(f1(bif_sqr, "1"), "1");
  EXPECT_EQ(f1(bif_sqr, "0.0004"), ".02");
  EXPECT_EQ(err1(bif_sqr, "-1"), 40);
  for (const char* x : {"2", "3", "0.5", "12345.678", "9.99E100", "1E-100", "7E-7"}) {
    std::string r = f1(bif_sqr, x);
    double want = std::sqrt(std::stod(x));
    // The ratio is checked because the roots run from 1E-50 to about 3E50, where one absolute
    // tolerance could not fit them all.
    EXPECT_NEAR(as_double(r) / want, 1.0, 2e-12) << x << " -> " << r;
  }
}

TEST_F(MathTest, PrecisionRestoredAfterErrors) {
  // The value 3 differs from the full 127, so a working precision left behind by a handler that
  // stops with an error would show.
  g_precision = 3;
  EXPECT_EQ(err1(bif_sqr, "-4"), 40);
  EXPECT_EQ(g_precision, 3);
  EXPECT_EQ(err1(bif_nlg, "0"), 40);
  EXPECT_EQ(g_precision, 3);
  EXPECT_EQ(err1(bif_asn, "1.5"), 40);
  EXPECT_EQ(g_precision, 3);
}

TEST_F(MathTest, ScratchSpaceIsChecked) {
  val_session_free();
  // The value stack now has room for four cells, one of them taken by the argument. That is too
  // little for the work of the square root, which must report 33 and still leave the precision as
  // it was.
  val_session_init(1 << 16, 4 * sizeof(ValueCell), 1024);
  g_precision = 127;
  num("2");
  EXPECT_EQ(raised(bif_sqr), 33);
  EXPECT_EQ(g_precision, 127);
}

// Small arguments against the host's double functions: the series are
// good to a few units of the 14th digit there (the long division keeps
// 14 truncated digits; the 10^x approximation is weakest near its ends, so
// EXP( is checked where the reduced argument stays small).
TEST_F(MathTest, TranscendentalsAgainstReference) {
  g_precision = 127;
  struct Fn {
    ValueHandler h;
    double (*ref)(double);
    const char* name;
    std::vector<const char*> args;
  };
  const std::vector<const char*> trig = {"0.1", "0.5", "0.7", "1", "1.2", "-0.3", "2.5", "-2.9", "0.001", "0.0000001"};
  const Fn fns[] = {
      {bif_sin, [](double x) { return std::sin(x); }, "SIN", trig},
      {bif_cos, [](double x) { return std::cos(x); }, "COS", trig},
      {bif_tan, [](double x) { return std::tan(x); }, "TAN", trig},
      {bif_atn, [](double x) { return std::atan(x); }, "ATN", {"0.1", "0.3", "0.5", "1", "2", "-3", "100", "-0.001"}},
      {bif_exp, [](double x) { return std::exp(x); }, "EXP", {"0.1", "0.001", "0.0000001", "-0.1", "0"}},
      {bif_nlg, [](double x) { return std::log(x); }, "NLG", {"0.5", "2", "10", "123.456", "1E-30", "7E40", "1"}},
      {bif_asn, [](double x) { return std::asin(x); }, "ASN", {"0.5", "-0.5", "0.99", "0.1234"}},
      {bif_acs, [](double x) { return std::acos(x); }, "ACS", {"0.5", "-0.5", "0.99", "0.1234"}},
  };
  for (const Fn& fn : fns) {
    for (const char* a : fn.args) {
      g_vstack_top = g_vstack_base;
      std::string r = f1(fn.h, a);
      double want = fn.ref(std::stod(a));
      // The tolerance is absolute up to a magnitude of 1 and relative above it: NLG(7E40) is about
      // 94, which allows about 2.8e-10.
      EXPECT_NEAR(as_double(r), want, 3e-12 * std::max(1.0, std::fabs(want))) << fn.name << "(" << a << ") = " << r;
    }
  }
}

TEST_F(MathTest, ExactTranscendentalCases) {
  g_precision = 127;
  EXPECT_EQ(f1(bif_sin, "0"), "0");
  EXPECT_EQ(f1(bif_cos, "0"), "1");
  EXPECT_EQ(f1(bif_exp, "0"), "1");
  EXPECT_EQ(f2(bif_log, "1000", "10"), "3");
  EXPECT_EQ(f2(bif_log, "0.01", "10"), "-2");
  EXPECT_EQ(f1(bif_asn, "1"), "1.5707963267949");
  EXPECT_EQ(f1(bif_acs, "-1"), "3.1415926535898");
  EXPECT_EQ(f1(bif_acs, "1"), "0");
  // The arguments are y, then x, as for atan2, but a zero y with a negative x gives 0 here where
  // atan2 gives pi.
  EXPECT_EQ(f2(bif_atq, "0", "-1"), "0");
  EXPECT_EQ(f2(bif_atq, "1", "0"), "1.5707963267949");
  EXPECT_EQ(f2(bif_atq, "-1", "0"), "-1.5707963267949");
  EXPECT_NEAR(as_double(f2(bif_atq, "1", "-1")), 3 * std::atan(1.0), 1e-13);
  EXPECT_NEAR(as_double(f2(bif_atq, "-1", "-1")), -3 * std::atan(1.0), 1e-13);
  // The logarithm of base 1 is 0 and cannot serve as a divisor.
  EXPECT_EQ(err2(bif_log, "5", "1"), 40);
  EXPECT_EQ(err1(bif_nlg, "-1"), 40);
  // 325 times log10 e is about 141.1, which is past the largest exponent. At the other end a
  // result too small to hold becomes 0 without an error.
  EXPECT_EQ(err1(bif_exp, "325"), 40);
  EXPECT_EQ(f1(bif_exp, "-400"), "0");
  // TAN( of a value whose reduced fraction is exactly 0 in an inverted
  // quadrant: 1.5707963267950 x 4/pi truncates to exactly 2.
  EXPECT_EQ(f1(bif_tan, "1.5707963267950"), ".99999999999999E+141");
  EXPECT_NE(f1(bif_tan, "1.5707963267949"), ".99999999999999E+141");
  EXPECT_EQ(f1(bif_tan, "0"), "0");
  std::string t1 = f1(bif_tan, "0.5");
  g_vstack_top = g_vstack_base;
  std::string t2 = f1(bif_tan, "-0.5");
  EXPECT_EQ("-" + t1, t2);
}

TEST_F(MathTest, RandomSequence) {
  g_precision = 127;
  // Zero returns the last number again, and before the first draw that is 0. A negative argument
  // restarts the sequence from its value, and 1 moves on to the next number.
  EXPECT_EQ(f1(bif_rnd, "0"), "0");
  std::string a = f1(bif_rnd, "-1");
  std::string b = f1(bif_rnd, "1");
  EXPECT_EQ(f1(bif_rnd, "0"), b);
  std::string a2 = f1(bif_rnd, "-1");
  std::string b2 = f1(bif_rnd, "1");
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b, b2);
  // seed = (1 + 100001) * 32495 mod 2796203, then times 32495 mod 2796203.
  int64_t s = (100002LL * 32495) % 2796203;
  // Here s is 377104, so the first number is about 0.13486.
  EXPECT_NEAR(as_double(a), static_cast<double>(s) / 2796203, 1e-12);
  s = (s * 32495) % 2796203;
  EXPECT_NEAR(as_double(b), static_cast<double>(s) / 2796203, 1e-12);
  g_precision = 2;
  std::string c = f1(bif_rnd, "1");
  // Two decimals without a leading zero take at most three characters, such as ".13".
  EXPECT_LE(c.size(), 3u);
}

}  // namespace
