// The series written out step by step from their definitions with the
// language's own operators on the value stack, digit for digit against
// the built-ins: the last digits are those of the truncating arithmetic.
#include <string>

#include "numtext_test_util.h"
#include "values/math.h"
#include "values/relations.h"

namespace {

class SeriesTest : public ValueStackTest {
 protected:
  void SetUp() override {
    ValueStackTest::SetUp();
    g_precision = 127;
  }
  // One binary operator run on the value stack, as compiled code runs it.
  ValueCell op(ValueHandler h, ValueCell a, ValueCell b) {
    ValueCell* base = g_vstack_top;
    *--g_vstack_top = a;
    *--g_vstack_top = b;
    ValueCell r = *h(g_vstack_top);
    g_vstack_top = base;
    return r;
  }
  ValueCell fn(ValueHandler h, ValueCell a) {
    ValueCell* base = g_vstack_top;
    *--g_vstack_top = a;
    ValueCell r = *h(g_vstack_top);
    g_vstack_top = base;
    return r;
  }
  ValueCell add(ValueCell a, ValueCell b) { return op(expr_op_add, a, b); }
  ValueCell sub(ValueCell a, ValueCell b) { return op(expr_op_subtract, a, b); }
  ValueCell mul(ValueCell a, ValueCell b) { return op(expr_op_multiply, a, b); }
  ValueCell div(ValueCell a, ValueCell b) { return op(expr_op_divide, a, b); }
  ValueCell n(const char* t) {
    ValueCell c;
    num_parse_text(reinterpret_cast<const uint8_t*>(t), static_cast<uint16_t>(std::char_traits<char>::length(t)), &c);
    return c;
  }
  static ValueCell c(int i) { return g_math_constants[i]; }
  // c[k] u^n + ... + c[k-n], evaluated from the top coefficient down,
  // starting from acc (0, or u for the monic denominators).
  ValueCell horner(int k, ValueCell acc, ValueCell u, int count) {
    acc = add(acc, c(k));
    for (int i = 1; i <= count; ++i) acc = add(mul(acc, u), c(k - i));
    return acc;
  }
  std::string builtin(ValueHandler h, const char* x) {
    g_vstack_top = g_vstack_base;
    ValueCell* cell = --g_vstack_top;
    *cell = n(x);
    std::string r = text_of(h(cell));
    g_vstack_top = g_vstack_base;
    return r;
  }
};

TEST_F(SeriesTest, SineOfHalf) {
  // y = 0.5 x 2/pi lies in the first quadrant: f = y, sin(pi/2 f).
  ValueCell f = mul(n("0.5"), c(14));
  ValueCell u = mul(f, f);
  ValueCell num = horner(39, n("0"), u, 4);
  ValueCell den = horner(34, u, u, 3);
  ValueCell want = div(mul(f, num), den);
  EXPECT_EQ(builtin(bif_sin, "0.5"), text_of(&want));
}

TEST_F(SeriesTest, CosineOfTwoAndAHalf) {
  // y = 2.5 x 2/pi = 1.59..: q = 1 + 1 (cosine) = 2, f = -FPT(y).
  ValueCell y = mul(n("2.5"), c(14));
  ValueCell f = sub(n("0"), fn(bif_fpt, y));
  ValueCell u = mul(f, f);
  ValueCell want = div(mul(f, horner(39, n("0"), u, 4)), horner(34, u, u, 3));
  EXPECT_EQ(builtin(bif_cos, "2.5"), text_of(&want));
}

TEST_F(SeriesTest, CommonLogarithmOfTwo) {
  // 2 = 0.2 x 10^1: counter 100; 0.2 < c2 -> x c5, -50; then < c3? < c4?
  ValueCell x = n("0.2");
  int counter = 100;
  x = mul(x, c(5));  // 0.63245..: not below c3 (0.562)
  counter -= 50;
  ValueCell below_c4 = op(expr_op_less, x, c(4));
  ASSERT_EQ(val_int(&below_c4), 1);
  x = mul(x, c(6));
  counter -= 25;
  ValueCell t = div(sub(x, n("1")), add(x, n("1")));
  ValueCell u = mul(t, t);
  ValueCell a = horner(24, n("0"), u, 3);
  ValueCell b = horner(20, u, u, 3);
  ValueCell cnt;
  val_set_int(&cnt, counter);
  ValueCell want = add(div(cnt, n("100")), mul(t, add(c(8), div(mul(u, a), b))));
  g_vstack_top = g_vstack_base;
  num("2");
  num("10");
  EXPECT_EQ(text_of(run(bif_log)), text_of(&want));
}

TEST_F(SeriesTest, PowerOfTenBehindExp) {
  // EXP(0.1): x = 0.1 x log10 e = 0.0434..; n = 0, q = 2, x - 0.5, then
  // two quarters added (q = 0) leave x = 0.0434.. in [-0.125, 0.125).
  ValueCell x = mul(n("0.1"), c(9));
  x = sub(x, n("0.5"));
  x = add(add(x, n("0.25")), n("0.25"));
  ValueCell u = mul(x, x);
  ValueCell p = horner(27, n("0"), u, 2);
  ValueCell q = horner(30, n("0"), u, 2);
  ValueCell xq = mul(x, q);
  ValueCell want = div(add(p, xq), sub(p, xq));
  EXPECT_EQ(builtin(bif_exp, "0.1"), text_of(&want));
}

TEST_F(SeriesTest, ArcTangentInTheMiddleRange) {
  // 0.8 lies between tan(pi/8) and 1 + sqrt(2): t = (x-1)/(x+1), + pi/4.
  ValueCell x = n("0.8");
  ValueCell t = div(sub(x, n("1")), add(x, n("1")));
  ValueCell u = mul(t, t);
  ValueCell want = add(div(mul(t, horner(57, n("0"), u, 4)), horner(52, u, u, 4)), c(13));
  EXPECT_EQ(builtin(bif_atn, "0.8"), text_of(&want));
  want = sub(n("0"), want);
  EXPECT_EQ(builtin(bif_atn, "-0.8"), text_of(&want));
}

TEST_F(SeriesTest, SquareRootNewtonSteps) {
  // SQR(2): d = 1 (odd), x' = 0.2 x 10 = 2; g = c59 x' + c60; 5 steps.
  ValueCell x = n("2");
  ValueCell g = add(mul(c(59), x), c(60));
  for (int i = 0; i < 5; ++i) g = div(add(g, div(x, g)), n("2"));
  EXPECT_EQ(builtin(bif_sqr, "2"), text_of(&g));
  // SQR(0.02): d = -1, x' = 0.2 x 10 = 2 again, scaled by 10^-1.
  std::string r = builtin(bif_sqr, "0.02");
  const std::string t = text_of(&g);
  std::string shifted(".");
  shifted.push_back(t[0]);
  shifted.append(t, 2);
  EXPECT_EQ(r, shifted);
}

TEST_F(SeriesTest, SessionPrecisionRoundsOnceAtTheEnd) {
  g_precision = 127;
  std::string full = builtin(bif_sin, "0.5");
  g_precision = 4;
  std::string rounded = builtin(bif_sin, "0.5");
  ValueCell c127 = n(full.c_str());
  g_precision = 4;
  num_round_precision(&c127);
  EXPECT_EQ(rounded, text_of(&c127));
  EXPECT_EQ(g_precision, 4);
}

}  // namespace
