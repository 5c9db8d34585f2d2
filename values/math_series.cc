// The transcendental built-ins and the power operator.
//
// Each handler runs in the transcendental frame (precision 127 for the
// work, one rounding at the session precision at the end): the argument is
// reduced to a small interval, a rational approximation with the fixed
// coefficients c17..c57 is evaluated by math_poly, and the result is scaled
// back. Products truncate as the decimal operators do, so the last digits
// are those of this algorithm, not of a correctly rounded function.
#include "values/math.h"
#include "values/math_internal.h"
#include "values/values.h"

using namespace math_cells;

// clang-format off
const ValueCell g_math_constants[MATH_CONSTANT_COUNT] = {
    {VALUE_INT, 0, 0, 0},  // c0
    {VALUE_DECIMAL, -3, 0x0000, 0x0000007Du},  // c1 0.125
    {VALUE_DECIMAL, -14, 0x1CC2, 0xC05DBC54u},  // c2 0.31622776601684
    {VALUE_DECIMAL, -14, 0x3325, 0x077E387Bu},  // c3 0.56234132519035
    {VALUE_DECIMAL, -14, 0x4433, 0xD5CBF07Du},  // c4 0.74989420933245
    {VALUE_DECIMAL, -13, 0x1CC2, 0xC05DBC54u},  // c5 3.1622776601684
    {VALUE_DECIMAL, -12, 0x019E, 0x09B66977u},  // c6 1.7782794100390
    {VALUE_DECIMAL, -13, 0x03C4, 0x6A85C033u},  // c7 0.41421356237310
    {VALUE_DECIMAL, -13, 0x07E6, 0x575DCEB1u},  // c8 0.86858896380650
    {VALUE_DECIMAL, -14, 0x277F, 0xB4D50975u},  // c9 0.43429448190325
    {VALUE_DECIMAL, -12, 0x0218, 0x1CC43B82u},  // c10 2.3025850929940
    {VALUE_DECIMAL, -13, 0x1C92, 0x972436DBu},  // c11 3.1415926535899
    {VALUE_DECIMAL, -13, 0x0E49, 0x4B921B6Du},  // c12 1.5707963267949
    {VALUE_DECIMAL, -14, 0x476E, 0x79DA8921u},  // c13 0.78539816339745
    {VALUE_DECIMAL, -14, 0x39E6, 0x7589F516u},  // c14 0.63661977236758
    {VALUE_DECIMAL, -13, 0x0B94, 0x7DE86437u},  // c15 1.2732395447351
    {VALUE_DECIMAL, 127, 0x5AF3, 0x107A3FFFu},  // c16 99999999999999E127
    {VALUE_DECIMAL, -12, 0x1AC0, 0xE356FEA3u},  // c17 29.415750172323
    {VALUE_DECIMAL, -12, 0xC4F7, 0xBC3B4F31u},  // c18 -64.906682740943
    {VALUE_DECIMAL, -12, 0x2B96, 0x77DCBD61u},  // c19 47.925256043873
    {VALUE_DECIMAL, -12, 0xF3FC, 0x322170B3u},  // c20 -13.210478350157
    {VALUE_DECIMAL, -12, 0x07BE, 0xF4C8E527u},  // c21 8.5167319872390
    {VALUE_DECIMAL, -12, 0xF38E, 0x532E9C20u},  // c22 -13.682370241504
    {VALUE_DECIMAL, -13, 0x38D8, 0xC3EC3265u},  // c23 6.2503651127909
    {VALUE_DECIMAL, -14, 0xBF08, 0x1EA1B3F6u},  // c24 -0.71433382153226
    {VALUE_DECIMAL, -10, 0x28A0, 0x530A73C3u},  // c25 4466.9053072323
    {VALUE_DECIMAL, -10, 0x1879, 0xFADE8865u},  // c26 2691.2178997349
    {VALUE_DECIMAL, -11, 0x0E6A, 0xCDB1D678u},  // c27 158.51880306296
    {VALUE_DECIMAL, -10, 0x2EC5, 0xD0E14CFEu},  // c28 5142.7147861246
    {VALUE_DECIMAL, -11, 0x4B24, 0x7780D44Eu},  // c29 826.19995837518
    {VALUE_DECIMAL, -12, 0x1098, 0x6F56B2D2u},  // c30 18.246889026258
    {VALUE_DECIMAL, -7, 0x4E9F, 0x2E7A3BC9u},  // c31 8644558.6529225
    {VALUE_DECIMAL, -8, 0x251F, 0xA9C5C12Au},  // c32 408179.22523434
    {VALUE_DECIMAL, -10, 0x5610, 0xFCD0EA57u},  // c33 9463.0961015383
    {VALUE_DECIMAL, -11, 0x0C10, 0x946B9276u},  // c34 132.65349087862
    {VALUE_DECIMAL, -6, 0x0C59, 0x91FE3556u},  // c35 13578840.978774
    {VALUE_DECIMAL, -7, 0xD30B, 0x652F547Bu},  // c36 -4942908.1009029
    {VALUE_DECIMAL, -8, 0x2806, 0xF29DF81Au},  // c37 440103.05353754
    {VALUE_DECIMAL, -9, 0xF367, 0xEE3DD58Fu},  // c38 -13847.272499825
    {VALUE_DECIMAL, -11, 0x0D46, 0x9A16F163u},  // c39 145.96884066659
    {VALUE_DECIMAL, -9, 0xF0DD, 0xF12744A1u},  // c40 -16638.952389471
    {VALUE_DECIMAL, -10, 0x2B58, 0x212BB5ECu},  // c41 4765.7513629164
    {VALUE_DECIMAL, -11, 0xF1DB, 0x6801A602u},  // c42 -155.50331640318
    {VALUE_DECIMAL, -9, 0xF41D, 0x526C6003u},  // c43 -13068.202647549
    {VALUE_DECIMAL, -9, 0x00F5, 0xDCC53ED3u},  // c44 1055.9709017150
    {VALUE_DECIMAL, -12, 0xF1E5, 0x87531CD0u},  // c45 -15.506856534832
    {VALUE_DECIMAL, -15, 0x1F20, 0xC1627F9Bu},  // c46 0.034225543872411
    {VALUE_DECIMAL, -18, 0x1ECD, 0x21EECB93u},  // c47 0.000033866386426771
    {VALUE_DECIMAL, -11, 0x518F, 0xECF1340Fu},  // c48 896.78597403663
    {VALUE_DECIMAL, -10, 0x12E9, 0x5439A746u},  // c49 2079.3349744454
    {VALUE_DECIMAL, -10, 0x0F28, 0xC89270D1u},  // c50 1666.7838148817
    {VALUE_DECIMAL, -11, 0x30C5, 0xE6B662F3u},  // c51 536.26537403123
    {VALUE_DECIMAL, -12, 0x359E, 0xFD48C09Eu},  // c52 58.956970508446
    {VALUE_DECIMAL, -11, 0x518F, 0xECF1340Fu},  // c53 896.78597403663
    {VALUE_DECIMAL, -10, 0x1031, 0x54DC47ABu},  // c54 1780.4063164331
    {VALUE_DECIMAL, -10, 0x0A7C, 0x9B0C948Eu},  // c55 1153.0293515406
    {VALUE_DECIMAL, -11, 0x1869, 0xC48CD0B1u},  // c56 268.42548195505
    {VALUE_DECIMAL, -12, 0x0EB1, 0x100D292Fu},  // c57 16.153641298223
    {VALUE_DECIMAL, -13, 0xF1B6, 0xB46DE493u},  // c58 -1.5707963267949
    {VALUE_DECIMAL, -5, 0x0000, 0x0000A652u},  // c59 0.42578
    {VALUE_DECIMAL, -5, 0x0000, 0x0000E04Eu},  // c60 0.57422
};
// clang-format on

namespace {

// Counts handed to val_check_scratch before a series starts. The cores in this file keep their own
// intermediates in local cells, not in stack cells below the arguments.
constexpr int SCRATCH_SERIES = 5;
constexpr int SCRATCH_TAN = 4;
constexpr int SCRATCH_ATQ = 3;

// val_set_int stores the count, then the kind is overwritten so that the same integer reads as
// hundredths: 25 becomes 0.25.
ValueCell hundredths(int32_t count) {
  ValueCell c;
  val_set_int(&c, count);
  c.kind = VALUE_HUNDREDTHS;
  return c;
}

// An integer kind as the decimal of the same mantissa, unnormalised.
ValueCell as_decimal(const ValueCell& c) {
  ValueCell d = c;
  if (c.kind == VALUE_INT) val_set_decimal(&d, val_int(&c), 0);
  if (c.kind == VALUE_HUNDREDTHS) val_set_decimal(&d, val_int(&c), -2);
  return d;
}

// The square root of a positive cell at precision 127.
void sqr_core(ValueCell* cell) {
  // Zero leaves early because the scaling below needs a leading digit. A negative cell raises 40
  // and keeps its value.
  int s = sign_of(*cell);
  if (s == 0) {
    *cell = integer(0);
    return;
  }
  if (s < 0) {
    err_raise(40);
    return;
  }
  // Splits the cell into x in [0.1, 1) times 10^d. An odd d moves one factor of ten back into x,
  // so the remaining power is even and halves exactly. For 400, d is 3, x becomes 4, its root is
  // 2, and scaling by (3 - 1) / 2 = 1 gives 20.
  int d = num_ept_value(cell);
  ValueCell x = scale10(*cell, -d);
  if (d & 1) x = mul(x, integer(10));
  // A straight line seeds Newton's method: 0.42578x + 0.57422 gives exactly 1 at x = 1 and about
  // 2.28 at x = 4. Since x stays within [0.1, 10), a fixed five rounds of averaging g with x / g
  // serve instead of a convergence test.
  ValueCell g = add(mul(K(59), x), K(60));
  const ValueCell two = integer(2);
  for (int i = 0; i < 5; ++i) g = div(add(g, div(x, g)), two);
  *cell = scale10(g, (d & 1) ? (d - 1) / 2 : d / 2);
}

// Raises 26 itself, so a caller only has to return when this gives false.
bool number_arg(const ValueCell* c) {
  if (val_is_number(c)) return true;
  err_raise(26);
  return false;
}

// Runs a one-argument series in the frame: scratch check, core, rounding.
template <typename Core>
ValueCell* one_arg(ValueCell* top, int scratch, Core core) {
  // The type check comes before the frame is opened, so a non-number never enters the
  // transcendental frame.
  if (!number_arg(top)) return top;
  MathFrame frame;
  if (!val_check_scratch(top, scratch)) return top;
  // The core works on a copy. The stack cell is replaced only after finish has rounded the result,
  // so the argument stays intact while the core runs.
  ValueCell c = *top;
  core(&c);
  frame.finish(&c);
  *top = c;
  return top;
}

}  // namespace

// Horner's scheme with the coefficients taken downward from c[k] to c[k-n]. The starting value of
// acc matters: 0 gives a polynomial of degree n led by c[k], while acc = x gives degree n + 1 with
// leading coefficient 1. So k = 20, n = 3 and acc = u yields (((u + c20)u + c19)u + c18)u + c17.
// Reordering the table breaks every caller.
void math_poly(int k, ValueCell* acc, const ValueCell* x, int n) {
  *acc = add(*acc, K(k));
  for (int i = 1; i <= n; ++i) {
    *acc = mul(*acc, *x);
    *acc = add(*acc, K(k - i));
  }
}

// The counter holds hundredths of a decade. Multiplying x by 10^(count/100) and subtracting count
// leaves the represented logarithm unchanged, so factor and count must always match.
void math_log_reduce(ValueCell* x, int32_t* counter, int count, int bound, int factor) {
  if (cmp(*x, K(bound)) < 0) {
    *x = mul(*x, K(factor));
    *counter -= count;
  }
}

void math_log10(ValueCell* cell) {
  if (sign_of(*cell) <= 0) {
    err_raise(40);
    return;
  }
  int k = num_ept_value(cell);
  // The exponent field is about to be edited directly, which needs the decimal form even for an
  // integer or hundredths argument.
  ValueCell x = as_decimal(*cell);
  x.exponent = static_cast<int8_t>(x.exponent - k);  // now in [0.1, 1)
  int32_t counter = 100 * k;
  // The three steps must run in this order: they narrow x to [0.316, 1), then [0.562, 1), then
  // about [0.75, 1.334). For 2, x starts at 0.2 with counter 100, becomes 0.632 with 50, skips the
  // second step, and ends at 1.1247 with 25. The result is 0.25 + 0.05103 = 0.30103.
  math_log_reduce(&x, &counter, 50, 2, 5);
  math_log_reduce(&x, &counter, 25, 3, 6);
  math_log_reduce(&x, &counter, 25, 4, 6);
  const ValueCell one = integer(1);
  // With t = (x - 1) / (x + 1), log10 x is 2/ln 10 times atanh t, an odd function of t. After the
  // reduction |t| is at most about 0.143. c8 is 2/ln 10, and the a / b quotient supplies the
  // higher terms in u = t * t.
  ValueCell t = div(sub(x, one), add(x, one));
  ValueCell u = mul(t, t);
  ValueCell a = integer(0);
  math_poly(24, &a, &u, 3);
  ValueCell b = u;
  math_poly(20, &b, &u, 3);
  ValueCell series = mul(t, add(K(8), div(mul(u, a), b)));
  *cell = add(div(integer(counter), integer(100)), series);
}

void math_pow10(ValueCell* cell) {
  ValueCell x = *cell;
  int s = sign_of(x);
  if (s == 0) {
    *cell = integer(1);
    return;
  }
  ValueCell n = x;
  num_int_cell(&n);
  // An integer part that does not fit VALUE_INT is far outside the decimal range: a positive one
  // raises 40, a negative one underflows quietly to 0.
  if (n.kind != VALUE_INT) {
    if (s > 0)
      err_raise(40);
    else
      *cell = integer(0);
    return;
  }
  int32_t ni = val_int(&n);
  bool integral = cmp(x, n) == 0;
  const ValueCell half = hundredths(50);
  int64_t q;
  if (s > 0) {
    // 10^140 is the last whole power that can be stored, as 10000000000000 with exponent 127.
    if (ni > 140) {
      err_raise(40);
      return;
    }
    // Whole exponents skip the series, so powers of ten come out exact. The 14-digit mantissa
    // keeps the exponent at ni - 13, within range up to 140, and normalising then strips the
    // zeros.
    if (integral) {
      ValueCell r;
      val_set_decimal(&r, 10000000000000LL, ni - 13);
      num_normalise(&r);
      num_demote(&r);
      *cell = r;
      return;
    }
    // From here on the wanted exponent always equals x + q/4. Taking out n + 0.5 puts x between
    // -0.5 and 0.5, and q starts at the matching number of quarters.
    x = sub(x, add(n, half));
    q = 4LL * ni + 2;
  } else {
    if (ni < -127) {
      *cell = integer(0);
      return;
    }
    if (integral) {
      ValueCell r;
      val_set_decimal(&r, 1, ni);
      num_demote(&r);
      *cell = r;
      return;
    }
    // The integer part is cut toward zero, so for a negative argument the midpoint lies at n -
    // 0.5.
    x = sub(x, sub(n, half));
    q = 4LL * ni - 2;
  }
  const ValueCell quarter = hundredths(25);
  // Each quarter moved into or out of x is balanced in q. The loops bring x into [0, 0.25), and
  // the test against 0.125 then centres it within [-0.125, 0.125). For 0.3, x starts at -0.2 with
  // q = 2 and ends at 0.05 with q = 1.
  while (sign_of(x) < 0) {
    x = add(x, quarter);
    --q;
  }
  while (cmp(x, quarter) >= 0) {
    x = sub(x, quarter);
    ++q;
  }
  if (cmp(x, K(1)) >= 0) {
    x = sub(x, quarter);
    ++q;
  }
  ValueCell r;
  // An integer kind in this narrow interval can only be 0, and 10^0 is 1.
  if (x.kind == VALUE_INT) {
    r = integer(1);
  } else {
    // 10^x is approximated as (p + xq) / (p - xq), with p and q polynomials in x squared. Changing
    // the sign of x inverts the quotient, just as it inverts 10^x.
    ValueCell u = mul(x, x);
    ValueCell p = integer(0);
    math_poly(27, &p, &u, 2);
    ValueCell qq = integer(0);
    math_poly(30, &qq, &u, 2);
    ValueCell xq = mul(x, qq);
    r = div(add(p, xq), sub(p, xq));
  }
  int64_t shift;
  // Puts 10^(q/4) back: the low bit of q is a factor 10^0.25, the next bit 10^0.5, and the rest a
  // decimal shift. For 0.3, 10^0.05 = 1.1220 times 1.77828 gives 1.9953.
  if (q >= 0) {
    if (q & 1) r = mul(r, K(6));
    if ((q / 2) & 1) r = mul(r, K(5));
    shift = q / 4;
  } else {
    // For negative q, C++ division rounds toward zero where a floor is needed. The bits of -q - 1
    // are the complement of those of q, hence the inverted tests. With q = -3, qn is 2: the
    // 10^0.25 factor applies, the 10^0.5 factor does not, and the shift is -1, giving 10^-0.75.
    int64_t qn = -q - 1;
    if (!(qn & 1)) r = mul(r, K(6));
    if (!((qn / 2) & 1)) r = mul(r, K(5));
    shift = -(qn / 4) - 1;
  }
  *cell = scale10(r, static_cast<int>(shift));
}

void math_sin_core(ValueCell* cell, int quadrant_offset) {
  // Multiplying by 2/pi measures the angle in quarter turns: the whole part selects the quadrant
  // and the fraction goes to the series. An offset of 1 turns the sine into a cosine.
  ValueCell y = mul(*cell, K(14));
  ValueCell n = y;
  num_int_cell(&n);
  // When the number of quarter turns does not fit VALUE_INT, no quadrant can be found and the
  // result is the offset itself: 0 for sine, 1 for cosine.
  if (n.kind != VALUE_INT) {
    *cell = integer(quadrant_offset);
    return;
  }
  int64_t q = static_cast<int64_t>(val_int(&n)) + quadrant_offset;
  ValueCell f = y;
  num_fpt_cell(&f);
  ValueCell unit = integer(1);
  // Sine is odd, so a negative fraction is handled by negating the quadrant and using -1 as the
  // unit. The cases below then mirror the positive ones.
  if (sign_of(f) < 0) {
    q = -q;
    unit = integer(-1);
  }
  // The double remainder is needed because q can still be negative when the fraction is 0. For y =
  // -1, q is -1, which maps to case 3 and gives 0 - 1 = -1.
  switch (((q % 4) + 4) % 4) {
    case 1: f = sub(unit, f); break;
    case 2: f = neg(f); break;
    case 3: f = sub(f, unit); break;
    default: break;
  }
  // Exact multiples of a quarter turn end here with exactly 0, 1 or -1.
  if (f.kind == VALUE_INT) {
    *cell = f;
    return;
  }
  // Below 10^-7 the cubic term is smaller than the 14 digits can show, so f times pi/2 is enough.
  if (num_ept_value(&f) < -6) {
    *cell = mul(f, K(12));
    return;
  }
  ValueCell u = mul(f, f);
  ValueCell num = integer(0);
  math_poly(39, &num, &u, 4);
  ValueCell den = u;
  math_poly(34, &den, &u, 3);
  *cell = div(mul(f, num), den);
}

// Expects a magnitude in cell and its sign separately: the range tests below assume x is not
// negative, and only a negative sign flips the result.
void math_atan_core(ValueCell* cell, int sign) {
  ValueCell x = *cell;
  ValueCell t = x;
  const ValueCell* constant = nullptr;
  const ValueCell one = integer(1);
  // Both reductions keep |t| at or below sqrt(2) - 1, about 0.4142. Between that and sqrt(2) + 1,
  // t = (x - 1) / (x + 1) is offset by pi/4; above it, t = -1/x is offset by pi/2. For x = 3,
  // atan(-0.3333) = -0.32175, plus 1.5708 gives 1.24905.
  if (cmp(x, K(7)) > 0) {
    if (cmp(x, add(K(7), integer(2))) < 0) {
      t = div(sub(x, one), add(x, one));
      constant = &K(13);
    } else {
      t = div(integer(-1), x);
      constant = &K(12);
    }
  }
  ValueCell u = mul(t, t);
  ValueCell num = integer(0);
  math_poly(57, &num, &u, 4);
  ValueCell den = u;
  math_poly(52, &den, &u, 4);
  ValueCell r = div(mul(t, num), den);
  if (constant != nullptr) r = add(r, *constant);
  if (sign < 0) r = neg(r);
  *cell = r;
}

void math_asin_core(ValueCell* cell) {
  const ValueCell x = *cell;
  bool outside = false;
  // The hundredths and decimal tests admit only magnitudes below 1, so an exact 1 or -1 has to
  // arrive as VALUE_INT.
  switch (x.kind) {
    case VALUE_INT: outside = val_int(&x) < -1 || val_int(&x) > 1; break;
    case VALUE_HUNDREDTHS: outside = val_int(&x) < -99 || val_int(&x) > 99; break;
    default: outside = num_ept_value(&x) > 0; break;
  }
  if (outside) {
    err_raise(40);
    return;
  }
  if (x.kind == VALUE_INT) return;  // -1, 0 and 1 belong to the callers
  // Uses asin x = atan(|x| / sqrt(1 - x*x)). For 0.5 the root is 0.8660, the quotient 0.57735 and
  // the angle 0.5236.
  ValueCell root = sub(integer(1), mul(x, x));
  sqr_core(&root);
  // An x close enough to 1 can make 1 - x*x vanish in 14 digits. That raises 40 here instead of
  // reaching the division.
  if (sign_of(root) == 0) {
    err_raise(40);
    return;
  }
  ValueCell ax = x;
  num_abs_cell(&ax);
  ValueCell r = div(ax, root);
  math_atan_core(&r, sign_of(x));
  *cell = r;
}

ValueCell* bif_sqr(ValueCell* top) { return one_arg(top, SCRATCH_SERIES, sqr_core); }

// e^x is computed as 10^(x * log10 e), so the overflow and underflow limits are those of
// math_pow10.
ValueCell* bif_exp(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) {
    *c = mul(*c, K(9));
    math_pow10(c);
  });
}

ValueCell* bif_nlg(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) {
    math_log10(c);
    *c = mul(*c, K(10));
  });
}

ValueCell* bif_log(ValueCell* top) {
  // The base was pushed last and lies at top. The result replaces the number at top + 1, and
  // returning that cell drops the base.
  ValueCell* x = top + 1;
  if (!number_arg(x) || !number_arg(top)) return x;
  MathFrame frame;
  if (!val_check_scratch(top, SCRATCH_SERIES)) return x;
  ValueCell r = *x;
  // Base 10 needs no second logarithm and no division, which also avoids their truncation.
  if (top->kind == VALUE_INT && val_int(top) == 10) {
    math_log10(&r);
  } else {
    ValueCell base = *top;
    math_log10(&r);
    math_log10(&base);
    // A base whose logarithm is 0, such as 1, would divide by zero.
    if (sign_of(base) == 0) {
      err_raise(40);
      return x;
    }
    r = div(r, base);
  }
  frame.finish(&r);
  *x = r;
  return x;
}

ValueCell* bif_sin(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) { math_sin_core(c, 0); });
}

ValueCell* bif_cos(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) {
    // Cosine is even, so the sign can be dropped; cos x is then the sine one quarter turn further
    // on.
    num_abs_cell(c);
    math_sin_core(c, 1);
  });
}

ValueCell* bif_tan(ValueCell* top) {
  return one_arg(top, SCRATCH_TAN, [](ValueCell* c) {
    // Here the unit is an eighth of a turn (4/pi), and four of them make one full period of the
    // tangent.
    ValueCell y = mul(*c, K(15));
    ValueCell n = y;
    num_int_cell(&n);
    if (n.kind != VALUE_INT) {
      *c = integer(0);
      return;
    }
    int64_t q = val_int(&n);
    ValueCell f = y;
    num_fpt_cell(&f);
    ValueCell unit = integer(1);
    if (sign_of(f) < 0) {
      q = -q;
      unit = integer(-1);
    }
    bool inverted = false;
    // In the two middle eighths the tangent is the reciprocal of the tangent of the reduced angle,
    // which keeps |f| at or below 1 for the series.
    switch (((q % 4) + 4) % 4) {
      case 1: f = sub(unit, f); inverted = true; break;
      case 2: f = neg(f); inverted = true; break;
      case 3: f = sub(f, unit); break;
      default: break;
    }
    if (f.kind == VALUE_INT) {
      // tan 0, or plus or minus 1; an inverted 0 stands for infinity.
      *c = (inverted && val_int(&f) == 0) ? K(16) : f;
      return;
    }
    ValueCell t;
    if (num_ept_value(&f) < -6) {
      t = mul(f, K(13));
    } else {
      ValueCell u = mul(f, f);
      ValueCell num = integer(0);
      math_poly(47, &num, &u, 4);
      ValueCell den = u;
      math_poly(42, &den, &u, 2);
      t = div(mul(f, num), den);
    }
    if (inverted) t = div(integer(1), t);
    *c = t;
  });
}

ValueCell* bif_atn(ValueCell* top) {
  return one_arg(top, SCRATCH_TAN, [](ValueCell* c) {
    int s = sign_of(*c);
    num_abs_cell(c);
    math_atan_core(c, s);
  });
}

ValueCell* bif_asn(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) {
    // At the end points 1 - x*x is 0 and the quotient in math_asin_core has no value, so -1, 0 and
    // 1 are answered directly as x * pi/2.
    if (c->kind == VALUE_INT && val_int(c) >= -1 && val_int(c) <= 1) {
      *c = mul(*c, K(12));
      return;
    }
    math_asin_core(c);
  });
}

ValueCell* bif_acs(ValueCell* top) {
  return one_arg(top, SCRATCH_SERIES, [](ValueCell* c) {
    // (1 - x) * pi/2 gives pi, pi/2 and 0 for -1, 0 and 1. Other arguments go through pi/2 - asin
    // x.
    if (c->kind == VALUE_INT && val_int(c) >= -1 && val_int(c) <= 1) {
      *c = mul(sub(integer(1), *c), K(12));
      return;
    }
    math_asin_core(c);
    *c = sub(K(12), *c);
  });
}

ValueCell* bif_atq(ValueCell* top) {
  ValueCell* y = top + 1;
  if (!number_arg(y) || !number_arg(top)) return y;
  MathFrame frame;
  if (!val_check_scratch(top, SCRATCH_ATQ)) return y;
  ValueCell r;
  int ys = sign_of(*y);
  if (ys == 0) {
    r = integer(0);
  } else if (cmp(add(*y, *top), *y) == 0) {
    r = ys < 0 ? K(58) : K(12);
  } else {
    ValueCell q = div(*y, *top);
    int qs = sign_of(q);
    num_abs_cell(&q);
    math_atan_core(&q, qs);
    // The quotient loses the half plane, so a negative *top moves the angle by pi. With both
    // operands -1, the quotient 1 gives 0.7854 - 3.1416 = -2.3562; with *y = 1 the quotient is -1
    // and the result 2.3562.
    if (sign_of(*top) < 0) q = qs < 0 ? add(q, K(11)) : sub(q, K(11));
    r = q;
  }
  frame.finish(&r);
  *y = r;
  return y;
}

ValueCell* expr_op_power(ValueCell* top) {
  ValueCell* base = top + 1;
  if (!val_is_number(base) || !val_is_number(top)) {
    err_raise(26);
    return base;
  }
  const ValueCell e = *top;
  MathFrame frame;
  ValueCell r;
  // Small whole exponents use repeated multiplication, which accepts a negative base directly and
  // needs no logarithm. An exponent of 0 gives 1 for any numeric base, zero included.
  if (e.kind == VALUE_INT && val_int(&e) >= -35 && val_int(&e) <= 50) {
    int32_t n = val_int(&e);
    if (n == 0) {
      r = integer(1);
    } else {
      ValueCell b = *base;
      if (n < 0) {
        if (sign_of(b) == 0) {
          err_raise(40);
          return base;
        }
        // The reciprocal is taken once, before multiplying: 2^-3 becomes 0.5 * 0.5 * 0.5 = 0.125.
        b = div(integer(1), b);
      }
      r = b;
      for (int32_t i = 1; i < (n < 0 ? -n : n); ++i) r = mul(r, b);
    }
  } else {
    int bs = sign_of(*base);
    if (bs == 0) {
      if (sign_of(e) < 0) {
        err_raise(40);
        return base;
      }
      r = integer(0);
    } else {
      if (!val_check_scratch(top, SCRATCH_SERIES)) return base;
      ValueCell b = *base;
      bool negate = false;
      // A negative base is made positive only for a whole exponent. With a fractional one it stays
      // negative, and math_log10 raises 40.
      bool integral = e.kind == VALUE_INT || (e.kind == VALUE_DECIMAL && e.exponent >= 0);
      if (integral && bs < 0) {
        num_abs_cell(&b);
        // Only an odd exponent keeps the minus sign. A decimal with an exponent above 0 is a
        // multiple of ten and therefore even, so the mantissa's low bit counts only at exponent 0.
        bool odd = e.kind == VALUE_INT ? (e.low & 1) != 0 : (e.exponent == 0 && (num_mantissa(&e) & 1) != 0);
        negate = odd;
      }
      ValueCell x;
      // Base 10 passes the exponent straight to math_pow10, so 10^60 takes its exact path instead
      // of being multiplied by a computed logarithm.
      if (b.kind == VALUE_INT && val_int(&b) == 10) {
        x = e;
      } else {
        math_log10(&b);
        x = mul(e, b);
      }
      math_pow10(&x);
      r = negate ? neg(x) : x;
    }
  }
  // An operator, not a function: a function-level ERR= stays in force.
  int32_t err_line = g_opt_err_line_fn;
  frame.finish(&r);
  // Must follow finish, so that the value saved before the call is what remains. The error returns
  // above leave without passing through this pair.
  g_opt_err_line_fn = err_line;
  *base = r;
  return base;
}
