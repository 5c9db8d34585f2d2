// Assignment of an input value to a scalar variable, for the I/O lists
// until the assignment statement's verb_let is linked in: that strong
// definition replaces this weak one. Array elements and substrings need
// the full assignment and answer "not available" here.
#include <cstring>

#include "interpreter/var_store.h"
#include "values/errors.h"

__attribute__((weak)) ValueCell* verb_let(ValueCell* top) {
  ValueCell* ref = top + 1;
  uint16_t flags = var_ref_flags(ref);
  uint16_t slot = var_ref_slot(ref);
  if ((flags & (REF_SUBS_MASK | REF_SUBSTR_MASK)) != 0 || slot == 0) {
    err_raise(ERR_NOT_AVAILABLE);
    return top + 2;
  }
  if (flags & REF_STRING) {
    if (top->kind != VALUE_STRING) {
      err_raise(20);
      return top + 2;
    }
    var_store_string(slot, val_string_bytes(top), val_string_len(top));
    return top + 2;
  }
  if (!val_is_number(top)) {
    err_raise(20);
    return top + 2;
  }
  ValueCell value = *top;
  uint32_t b = var_slot_entry(slot);
  if (b == 0) b = var_create_block(slot, VAR_NUMBER, 0);
  if (b != 0) std::memcpy(g_partition_base + b + VN_CELL, &value, sizeof value);
  return top + 2;
}
