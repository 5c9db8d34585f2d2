// Placeholders of the variable-store services in interpreter/var_pending.h:
// they raise 65535 ("not available in this version") until verb_let and
// the reference-table lookup are built.
#include "interpreter/var_pending.h"
#include "values/errors.h"

void var_let_system_slot(uint16_t, ValueCell*) { err_raise(ERR_NOT_AVAILABLE); }

uint32_t var_stored_string_length(const uint8_t*) {
  err_raise(ERR_NOT_AVAILABLE);
  return 0;
}
