// Cell arithmetic for the mathematical built-ins.
//
// The series compute on local two-cell stacks with the operator handlers
// of the value core, so every product truncates and every sum rounds (at
// precision 127: only demotes) exactly as the language's own operators do.
#pragma once

#include "values/math.h"
#include "values/values.h"

namespace math_cells {

inline ValueCell apply(ValueHandler op, const ValueCell& left, const ValueCell& right) {
  ValueCell s[2];
  s[0] = right;
  s[1] = left;
  op(&s[0]);
  return s[1];
}
inline ValueCell add(const ValueCell& a, const ValueCell& b) { return apply(expr_op_add, a, b); }
inline ValueCell sub(const ValueCell& a, const ValueCell& b) { return apply(expr_op_subtract, a, b); }
inline ValueCell mul(const ValueCell& a, const ValueCell& b) { return apply(expr_op_multiply, a, b); }
inline ValueCell div(const ValueCell& a, const ValueCell& b) { return apply(expr_op_divide, a, b); }
inline ValueCell neg(const ValueCell& a) {
  ValueCell c = a;
  expr_op_negate(&c);
  return c;
}
inline ValueCell integer(int32_t v) {
  ValueCell c;
  val_set_int(&c, v);
  return c;
}
inline const ValueCell& K(int i) { return g_math_constants[i]; }
// a compared with b at the current precision: -1, 0 or 1.
inline int cmp(const ValueCell& a, const ValueCell& b) {
  ValueCell s[2];
  s[0] = b;
  s[1] = a;
  return expr_compare_operands(&s[0]);
}
// The sign of a numeric cell from its bits (no rounding).
inline int sign_of(const ValueCell& c) {
  int64_t v = c.kind == VALUE_DECIMAL ? num_mantissa(&c) : int64_t{val_int(&c)};
  return (v > 0) - (v < 0);
}
inline bool is_integer_kind(const ValueCell& c) { return c.kind == VALUE_INT; }

// Holds the transcendental frame: precision 127 for the work, the session
// precision saved in g_saved_precision and put back on every exit.
class MathFrame {
 public:
  MathFrame() : saved_(g_precision) {
    g_saved_precision = g_precision;
    g_precision = PRECISION_FLOATING;
  }
  ~MathFrame() { g_precision = saved_; }
  MathFrame(const MathFrame&) = delete;
  MathFrame& operator=(const MathFrame&) = delete;
  // Back to the session precision and one rounding of the result.
  void finish(ValueCell* result);

 private:
  uint8_t saved_;
};

// Multiplies a numeric cell by 10^k by moving its exponent: 0 when it
// falls below the number model, error 40 above it.
ValueCell scale10(const ValueCell& c, int k);

}  // namespace math_cells
