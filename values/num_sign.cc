// num_sign: the sign of a numeric cell as the comparisons see it.
#include "values/decimal_internal.h"

namespace {

// Moves g_vstack_top below the scratch cells for one call and puts it back
// on every exit.
class StackTopHold {
 public:
  explicit StackTopHold(ValueCell* top) : saved_(g_vstack_top) { g_vstack_top = top; }
  ~StackTopHold() { g_vstack_top = saved_; }
  StackTopHold(const StackTopHold&) = delete;
  StackTopHold& operator=(const StackTopHold&) = delete;

 private:
  ValueCell* saved_;
};

}  // namespace

int num_sign(ValueCell* cell) {
  switch (cell->kind) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS: {
      int32_t v = static_cast<int32_t>(cell->low);
      return (v > 0) - (v < 0);
    }
    case VALUE_DECIMAL:
      break;
    default:
      return 1;
  }
  // A decimal is compared with zero, so that one below the last unit of
  // the session precision has sign 0. The comparison writes its difference
  // into its left operand, so it works on a copy in two scratch cells below
  // the cell (and below the stack top), leaving the cell as it was.
  ValueCell* below = g_vstack_top;
  if (cell >= g_vstack_limit && cell < below) below = cell;
  if (!val_check_scratch(below, 2)) return 1;
  ValueCell* scratch = below - 2;
  scratch[1] = *cell;
  num_set_zero(&scratch[0]);
  StackTopHold hold(scratch);
  return expr_compare_operands(scratch);
}
