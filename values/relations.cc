// The six relations, =ALL, the truth test and the skip words of conditions.
#include "values/relations.h"

#include "values/code_cursor.h"
#include "values/values.h"

uint8_t* g_code_ptr = nullptr;

namespace {

// The left operand (one cell above the top) compared with the right one.
// Two integers are compared directly; anything else goes through the
// comparison at the session precision.
int relation_compare(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind == VALUE_INT && top->kind == VALUE_INT) {
    int32_t a = val_int(left);
    int32_t b = val_int(top);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  // Integers and hundredths: their difference in hundredths is exact, and
  // so is the subtraction's wherever it keeps two decimals or more (FULL-
  // COMPARE, or the session precision) and records no skipped rounding.
  if ((left->kind == VALUE_INT || left->kind == VALUE_HUNDREDTHS) &&
      (top->kind == VALUE_INT || top->kind == VALUE_HUNDREDTHS) &&
      (g_opt_full_compare != 0 || (g_precision >= 2 && (g_opt_noround == 0 || g_precision == PRECISION_FLOATING)))) {
    const int64_t a = left->kind == VALUE_INT ? int64_t{val_int(left)} * 100 : int64_t{val_int(left)};
    const int64_t b = top->kind == VALUE_INT ? int64_t{val_int(top)} * 100 : int64_t{val_int(top)};
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  return expr_compare_operands(top);
}

// Stores the outcome in `cell` and, when a skip word follows in the
// statement code, lets it decide what stays on the stack.
ValueCell* relation_finish(ValueCell* cell, bool truth) {
  val_set_int(cell, truth ? 1 : 0);
  if (g_code_ptr != nullptr && *g_code_ptr < SKIP_WORD_LIMIT) return expr_cond_skip(cell, truth);
  return cell;
}

// Releases the work area down to a string's first byte, when that byte
// lies inside the area (strings copied from elsewhere are left alone).
void release_to(const ValueCell* str) {
  if (str->low >= g_strarea_base && str->low <= g_strarea_top) g_strarea_top = str->low;
}

}  // namespace

ValueCell* expr_cond_skip(ValueCell* cell, bool truth) {
  uint8_t* p = g_code_ptr;
  uint32_t length = (static_cast<uint32_t>(p[0] & 0x3F) << 8) | p[1];
  bool skip_on_true = (p[0] & SKIP_ON_TRUE) != 0;
  g_code_ptr = p + 2;
  if (truth == skip_on_true) {
    // The outcome decides the whole condition: it stays as its value.
    g_code_ptr += length;
    return cell;
  }
  // The next operand's value takes the place of this one.
  return cell + 1;
}

ValueCell* expr_op_equal(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) == 0); }
ValueCell* expr_op_greater(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) > 0); }
ValueCell* expr_op_not_equal(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) != 0); }
ValueCell* expr_op_less_equal(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) <= 0); }
ValueCell* expr_op_greater_equal(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) >= 0); }
ValueCell* expr_op_less(ValueCell* top) { return relation_finish(top + 1, relation_compare(top) < 0); }

ValueCell* expr_op_equal_all(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind != VALUE_STRING || top->kind != VALUE_STRING) {
    err_raise(20);
    return relation_finish(left, false);
  }
  uint16_t n = val_string_len(left);
  bool truth = false;
  if (n != 0 && val_string_len(top) != 0) {
    const uint8_t* bytes = val_string_bytes(left);
    uint8_t first = val_string_bytes(top)[0];
    truth = true;
    for (uint16_t i = 0; i < n && truth; ++i) truth = bytes[i] == first;
  }
  release_to(left);
  return relation_finish(left, truth);
}

ValueCell* expr_test_truth(ValueCell* top) {
  bool truth = !(top->kind == VALUE_INT && top->low == 0);
  return relation_finish(top, truth);
}

ValueCell* expr_op_like(ValueCell* top) {
  ValueCell* left = top + 1;
  if (left->kind != VALUE_STRING || top->kind != VALUE_STRING) {
    err_raise(20);
    return relation_finish(left, false);
  }
  uint16_t subj_len = val_string_len(left);
  uint16_t pat_len = val_string_len(top);
  int matched = expr_like_match(val_string_bytes(left), subj_len, val_string_bytes(top), pat_len);
  uint32_t used = static_cast<uint32_t>(subj_len) + pat_len;
  g_strarea_top = (g_strarea_top - g_strarea_base >= used) ? g_strarea_top - used : g_strarea_base;
  return relation_finish(left, matched != 0);
}
