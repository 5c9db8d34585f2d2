// Comparison of two operands: the helper under the relational operators,
// MAX(, MIN(, NEXT and num_sign.
#include "values/decimal_internal.h"
#include "values/memory.h"

namespace {

int cell_sign(const ValueCell* c) {
  int64_t v = c->kind == VALUE_DECIMAL ? num_mantissa(c) : int64_t{static_cast<int32_t>(c->low)};
  return (v > 0) - (v < 0);
}

// Holds g_precision for one subtraction and puts it back on every exit,
// an unwinding error included.
class PrecisionHold {
 public:
  explicit PrecisionHold(bool floating) : saved_(g_precision) {
    if (floating) g_precision = PRECISION_FLOATING;
  }
  ~PrecisionHold() { g_precision = saved_; }
  PrecisionHold(const PrecisionHold&) = delete;
  PrecisionHold& operator=(const PrecisionHold&) = delete;

 private:
  uint8_t saved_;
};

}  // namespace

int expr_compare_operands(ValueCell* top) {
  ValueCell* left = top + 1;
  bool lstr = left->kind == VALUE_STRING;
  bool rstr = top->kind == VALUE_STRING;
  if (lstr && rstr) {
    // The bytes are read after the release: nothing is written in between.
    if (left->low >= g_strarea_base && left->low <= g_strarea_top) g_strarea_top = left->low;
    return mem_compare_counted(val_string_bytes(left), left->high, val_string_bytes(top),
                               top->high);
  }
  if (!val_is_number(left) || !val_is_number(top)) {
    err_raise(20);
    return 0;
  }
  // The difference, rounded at the session precision unless FULL-COMPARE,
  // replaces the left operand; its sign is the answer.
  {
    PrecisionHold hold(g_opt_full_compare != 0);
    expr_op_subtract(top);
  }
  return cell_sign(left);
}
