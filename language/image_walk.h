// The reference walk of statement images (included by language/image.h).
#pragma once

#include "language/stmt_code.h"

// Steps through the code token by token, by the operand length stmt_operand_length reports, and
// hands the callback the references of one kind. The callback may rewrite a number in place, as
// append_list does, because the step to the next token is worked out before it runs.
template <class Fn>
bool img_for_each_ref(uint8_t* code, const uint8_t* end, int kind, Fn fn) {
  uint8_t* p = code;
  bool statement_start = true;
  while (p < end) {
    const uint8_t b = *p;
    if (b == CODE_END_OF_LINE || b == CODE_ERROR) return true;
    if (statement_start) {
      statement_start = false;
      if (b == STMT_REM || b == STMT_TABLE) return true;  // text, no references
      if (p + LABEL_PREFIX_SIZE <= end && stmt_has_label_prefix(p)) {
        if (kind == REF_LABEL) fn(p + 3, p + 4);
        p += LABEL_PREFIX_SIZE;
        // Still at a statement start, so a further label prefix, or a REM behind the label, is
        // recognised.
        statement_start = true;
        continue;
      }
    }
    const long n = stmt_operand_length(p, end, READER_WALKER);
    if (n < 0 || p + 1 + n > end) return false;
    const CodeClass cls = g_code_bytes[b].cls;
    switch (kind) {
      case REF_VARIABLE:
        if (cls == CC_VARIABLE) fn(p, p + 1);
        if (cls == CC_DATANAME_REF) fn(p + 1, p + 2);  // its operand is a variable reference
        break;
      case REF_LABEL:
        if (cls == CC_LABEL_REF) fn(p, p + 1);
        break;
      case REF_FUNCTION:
        if (cls == CC_EXTENDED && p[1] == EXT_LONG_FN) fn(p + 1, p + 2);
        break;
      case REF_FORMAT:
        if (cls == CC_FORMAT_REF || cls == CC_FORMAT_OCC) {
          fn(p, p + 2);
          // The data name's number lies nine bytes from the class byte, behind the format's own
          // number.
          if ((b & 0x06) != 0 && cls == CC_FORMAT_OCC) fn(p, p + 9);
        }
        break;
      default:
        return false;
    }
    if (b == CODE_SEPARATOR) statement_start = true;
    p += 1 + n;
  }
  return true;
}
