// The arithmetic built-ins: ABS( SGN( INT( FIX( FPT( EPT( MOD( MAX( MIN(
// DEC( and RND(.
#include "values/math.h"

#include "values/decimal_internal.h"
#include "values/math_internal.h"
#include "values/values.h"

using namespace math_cells;

ValueCell g_rnd_seed = {VALUE_INT, 0, 0, 100001};
ValueCell g_rnd_modulus = {VALUE_INT, 0, 0, 2796203};
ValueCell g_rnd_last = {VALUE_INT, 0, 0, 0};

void math_rnd_init() {
  val_set_int(&g_rnd_seed, 100001);
  val_set_int(&g_rnd_modulus, 2796203);
  val_set_int(&g_rnd_last, 0);
}

namespace math_cells {

void MathFrame::finish(ValueCell* result) {
  g_precision = saved_;
  num_round_precision(result);
  g_opt_err_line_fn = 0;
}

ValueCell scale10(const ValueCell& c, int k) {
  int64_t m;
  int e;
  switch (c.kind) {
    case VALUE_INT: m = val_int(&c); e = 0; break;
    case VALUE_HUNDREDTHS: m = val_int(&c); e = -2; break;
    case VALUE_DECIMAL: m = num_mantissa(&c); e = c.exponent; break;
    default: return c;
  }
  if (m == 0) return integer(0);
  e += k;
  while (e > 127 && (m < 0 ? -m : m) <= DECIMAL_MAX_MANT / 10) {
    m *= 10;
    --e;
  }
  if (e > 127) {
    err_raise(40);
    return c;
  }
  while (e < -128 && m != 0) {
    m /= 10;
    ++e;
  }
  if (m == 0) return integer(0);
  ValueCell r;
  val_set_decimal(&r, m, e);
  num_normalise(&r);
  num_demote(&r);
  return r;
}

}  // namespace math_cells

namespace {

bool require_number(const ValueCell* c) {
  if (val_is_number(c)) return true;
  err_raise(26);
  return false;
}

int digit_count(uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v /= 10;
  }
  return n;
}

void release_to(const ValueCell* str) {
  if (str->low >= g_strarea_base && str->low <= g_strarea_top) g_strarea_top = str->low;
}

}  // namespace

void num_int_cell(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_HUNDREDTHS:
      val_set_int(cell, val_int(cell) / 100);
      return;
    case VALUE_DECIMAL: {
      int e = cell->exponent;
      if (e >= 0) return;
      if (e < -13) {
        val_set_int(cell, 0);
        return;
      }
      int64_t m = num_mantissa(cell);
      bool negative = m < 0;
      uint64_t u = static_cast<uint64_t>(negative ? -m : m);
      for (int i = 0; i < -e; ++i) u /= 10;
      int64_t r = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
      if (r == 0) {
        val_set_int(cell, 0);
        return;
      }
      val_set_decimal(cell, r, 0);
      num_demote(cell);
      return;
    }
    default:
      return;
  }
}

void num_fpt_cell(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_INT:
      val_set_int(cell, 0);
      return;
    case VALUE_HUNDREDTHS:
      cell->low = static_cast<uint32_t>(val_int(cell) % 100);
      return;
    case VALUE_DECIMAL: {
      ValueCell i = *cell;
      num_int_cell(&i);
      uint8_t saved = g_precision;
      g_precision = PRECISION_FLOATING;
      ValueCell r = sub(*cell, i);
      g_precision = saved;
      *cell = r;
      return;
    }
    default:
      return;
  }
}

int num_ept_value(const ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int64_t v = val_int(cell);
      if (v == 0) return 0;
      int n = digit_count(static_cast<uint64_t>(v < 0 ? -v : v));
      return cell->kind == VALUE_INT ? n : n - 2;
    }
    case VALUE_DECIMAL: {
      int64_t m = num_mantissa(cell);
      if (m == 0) return 0;
      return cell->exponent + digit_count(static_cast<uint64_t>(m < 0 ? -m : m));
    }
    default:
      return 0;
  }
}

ValueCell* bif_abs(ValueCell* top) {
  num_abs_cell(top);
  return top;
}

ValueCell* bif_sgn(ValueCell* top) {
  if (!require_number(top)) return top;
  val_set_int(top, sign_of(*top));
  return top;
}

ValueCell* bif_int(ValueCell* top) {
  if (require_number(top)) num_int_cell(top);
  return top;
}

ValueCell* bif_fix(ValueCell* top) {
  if (!require_number(top)) return top;
  switch (top->kind) {
    case VALUE_HUNDREDTHS: {
      int32_t c = val_int(top);
      int32_t q = c / 100;
      if (c % 100 != 0 && c < 0) --q;
      val_set_int(top, q);
      break;
    }
    case VALUE_DECIMAL: {
      ValueCell i = *top;
      num_int_cell(&i);
      uint8_t saved = g_precision;
      g_precision = PRECISION_FLOATING;
      if (sign_of(*top) < 0 && cmp(i, *top) != 0) i = sub(i, integer(1));
      g_precision = saved;
      *top = i;
      break;
    }
    default:
      break;
  }
  return top;
}

ValueCell* bif_fpt(ValueCell* top) {
  if (!require_number(top)) return top;
  num_fpt_cell(top);
  num_round_precision(top);
  return top;
}

ValueCell* bif_ept(ValueCell* top) {
  if (!require_number(top)) return top;
  val_set_int(top, num_ept_value(top));
  return top;
}

namespace {

// MOD( of two integer-kind operands whose counts of hundredths fit 32
// bits: a - b x INT(a / b) is then the remainder of those counts. The
// quotient the general road takes INT( of is exact to its 14 digits, which
// always reach past the unit by more than the smallest distance (1 / b)
// from a whole number, so its truncation is the exact one, and the product
// and the difference are exact at precision 127. -2147483648 (which ABS(
// widens) goes the general road.
bool integer_remainder(ValueCell* a, const ValueCell* b) {
  if ((a->kind != VALUE_INT && a->kind != VALUE_HUNDREDTHS) || (b->kind != VALUE_INT && b->kind != VALUE_HUNDREDTHS)) {
    return false;
  }
  const int32_t x = static_cast<int32_t>(a->low);
  const int32_t y = static_cast<int32_t>(b->low);
  if (x == INT32_MIN || y == INT32_MIN) return false;
  g_saved_precision = g_precision;  // as the general road's frame leaves it
  if (a->kind == VALUE_INT && b->kind == VALUE_INT) {
    val_set_int(a, x % y);
    return true;
  }
  const int64_t n = a->kind == VALUE_INT ? int64_t{x} * 100 : x;
  const int64_t d = b->kind == VALUE_INT ? int64_t{y} * 100 : y;
  if (n < -INT32_MAX || n > INT32_MAX || d < -INT32_MAX || d > INT32_MAX) return false;
  num_store_hundredths(a, static_cast<int32_t>(n % d));
  return true;
}

}  // namespace

ValueCell* bif_mod(ValueCell* top) {
  ValueCell* a = top + 1;
  if (a->kind == VALUE_INT && top->kind == VALUE_INT) {
    // Two integers (the loop counter's usual MOD): integer_remainder's
    // answer without the checks that the other kinds need.
    const int32_t x = static_cast<int32_t>(a->low);
    const int32_t y = static_cast<int32_t>(top->low);
    if (y != 0 && x != INT32_MIN && y != INT32_MIN) {
      g_saved_precision = g_precision;
      val_set_int(a, x % y);
      return a;
    }
  }
  if (!require_number(a) || !require_number(top)) return a;
  if (sign_of(*top) == 0) {
    err_raise(40);
    return a;
  }
  if (integer_remainder(a, top)) return a;
  MathFrame frame;
  ValueCell q = div(*a, *top);
  num_int_cell(&q);
  *a = sub(*a, mul(*top, q));
  return a;
}

namespace {

// The extreme of a variable list: `want` is 1 for MAX(, -1 for MIN(.
ValueCell* extreme(ValueCell* top, int want) {
  int32_t count = val_int(top);
  if (top->kind != VALUE_INT || count < 1 || count >= g_vstack_base - top) {
    err_raise(26);
    return top;
  }
  ValueCell* first = top + count;
  ValueCell best = *first;
  for (ValueCell* c = first - 1; c > top; --c) {
    int r;
    if (best.kind == VALUE_STRING && c->kind == VALUE_STRING) {
      // Compared here rather than by expr_compare_operands, which would
      // release the work area under the strings still to be read.
      uint16_t la = val_string_len(c), lb = val_string_len(&best);
      const uint8_t* a = val_string_bytes(c);
      const uint8_t* b = val_string_bytes(&best);
      uint16_t n = la < lb ? la : lb;
      r = 0;
      for (uint16_t i = 0; i < n && r == 0; ++i)
        if (a[i] != b[i]) r = a[i] < b[i] ? -1 : 1;
      if (r == 0 && la != lb) r = la < lb ? -1 : 1;
    } else if (c->kind == VALUE_INT && best.kind == VALUE_INT) {
      // Two integers differ exactly at any precision.
      const int32_t x = val_int(c), y = val_int(&best);
      r = (x > y) - (x < y);
    } else {
      r = cmp(*c, best);
    }
    if (r == want) best = *c;
  }
  *first = best;
  return first;
}

}  // namespace

ValueCell* bif_max(ValueCell* top) { return extreme(top, 1); }
ValueCell* bif_min(ValueCell* top) { return extreme(top, -1); }

ValueCell* bif_dec(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(26);
    return top;
  }
  const uint8_t* b = val_string_bytes(top);
  const uint32_t n = val_string_len(top);
  release_to(top);
  num_from_signed_bytes(b, n, top);
  return top;
}

void num_from_signed_bytes(const uint8_t* b, uint32_t n, ValueCell* out) {
  while (n > 6 && ((b[0] == 0x00 && b[1] < 0x80) || (b[0] == 0xFF && b[1] >= 0x80))) {
    ++b;
    --n;
  }
  if (n == 0) {
    val_set_int(out, 0);
    return;
  }
  if (n <= 6) {
    int64_t v = static_cast<int8_t>(b[0]);
    for (uint32_t i = 1; i < n; ++i) v = v * 256 + b[i];
    // An integer cell holds whatever fits 32 bits, the compact form.
    if (v >= INT32_MIN && v <= INT32_MAX) {
      val_set_int(out, static_cast<int32_t>(v));
      return;
    }
    // 48 bits may exceed 14 digits: the normal form drops the last one.
    ValueCell c;
    val_set_decimal(&c, v, 0);
    num_normalise(&c);
    num_demote(&c);
    *out = c;
    return;
  }
  ValueCell v = integer(static_cast<int8_t>(b[0]));
  const ValueCell k256 = integer(256);
  for (uint32_t i = 1; i < n; ++i) v = add(mul(v, k256), integer(b[i]));
  *out = v;
}

namespace {

// 1 - 10^-p, the largest number of p decimals below 1 (0 for p = 0).
ValueCell below_one(int p) {
  if (p > 14) p = 14;
  int64_t m = 1;
  for (int i = 0; i < p; ++i) m *= 10;
  if (m == 1) return integer(0);
  ValueCell r;
  val_set_decimal(&r, m - 1, -p);
  num_normalise(&r);
  num_demote(&r);
  return r;
}

}  // namespace

ValueCell* bif_rnd(ValueCell* top) {
  if (!require_number(top)) return top;
  int s = sign_of(*top);
  if (s == 0) {
    *top = g_rnd_last;
    return top;
  }
  const ValueCell mult = integer(RND_MULTIPLIER);
  {
    MathFrame frame;
    ValueCell a;
    if (s > 0) {
      a = mul(g_rnd_seed, mult);
    } else {
      ValueCell x = *top;
      num_abs_cell(&x);
      a = mul(add(x, integer(100001)), mult);
    }
    ValueCell q = div(a, g_rnd_modulus);
    num_int_cell(&q);
    g_rnd_seed = sub(a, mul(g_rnd_modulus, q));
  }
  *top = div(g_rnd_seed, g_rnd_modulus);
  // The seed is below the modulus, but the division rounds at the session
  // precision: a quotient that would round up to 1 is taken rounded down,
  // the largest value of that precision below 1, so that INT(RND(1)*N)
  // stays below N.
  if (cmp(*top, integer(1)) >= 0) *top = below_one(g_precision);
  g_rnd_last = *top;
  return top;
}
