// TokenHandlerTable expanded from token_table.def.
#include "interpreter/token_table.h"

#include <algorithm>
#include <iterator>

#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "values/errors.h"
#include "values/bytes_numeric.h"
#include "values/date.h"
#include "values/encodings.h"
#include "values/strings.h"
#include "values/math.h"
#include "values/numtext.h"
#include "values/relations.h"
#include "values/values.h"
#include "language/lister.h"
#include "language/program_links.h"
#include "interpreter/arrays.h"
#include "interpreter/masks_stmt.h"
#include "interpreter/device_functions.h"
#include "interpreter/dim.h"
#include "interpreter/dump.h"
#include "interpreter/external_calls.h"
#include "interpreter/flow.h"
#include "interpreter/global_values.h"
#include "interpreter/channel_info.h"
#include "interpreter/var_pending.h"
#include "interpreter/info_functions.h"
#include "interpreter/let.h"
#include "interpreter/record_text.h"
#include "interpreter/recovery.h"
#include "interpreter/program_functions.h"
#include "interpreter/program_images.h"
#include "interpreter/program_verbs.h"
#include "interpreter/prm.h"
#include "interpreter/sysvalues.h"
#include "interpreter/task_id.h"
#include "interpreter/set_verbs.h"
#include "interpreter/trace.h"
#include "interpreter/user_functions.h"

// Under a guard err_raise comes back, so the cell is handed on unchanged and the caller has to
// look at the recorded error.
ValueCell* exec_not_available(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

ValueCell* exec_device_slot(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

// Passes REM and NOOP through with the cell untouched; with any other opcode in g_stmt_opcode it
// raises.
ValueCell* verb_main_loop_only(ValueCell* top) {
  if (g_stmt_opcode == TOK_REM || g_stmt_opcode == TOK_NOOP) return top;
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

namespace {

struct Entry {
  uint16_t slot;
  ValueHandler handler;
  const char* name;
};

// Left unsized so that its length is the number of X lines in the .def; the arrays below have a
// fixed size and would fill missing entries with null.
constexpr Entry kEntries[] = {
#define X(id, slot, name, handler, effect) {slot, handler, name},
#include "interpreter/token_table.def"
#undef X
};
static_assert(sizeof kEntries / sizeof kEntries[0] == TOKEN_SLOT_COUNT, "one entry per slot");

// The handler and name arrays go by position alone. If the lines for slots 5 and 6 were swapped,
// kEntries[5].slot would be 6 and the build would stop here.
constexpr bool slots_in_order() {
  for (int i = 0; i < TOKEN_SLOT_COUNT; ++i) {
    if (kEntries[i].slot != i) return false;
  }
  return true;
}
static_assert(slots_in_order(), "token_table.def lists every slot once, in order");

}  // namespace

// What exec_token_table_reset restores: the .def handlers plus whatever exec_token_install has
// replaced since.
ValueHandler g_token_handlers_default[TOKEN_SLOT_COUNT] = {
#define X(id, slot, name, handler, effect) handler,
#include "interpreter/token_table.def"
#undef X
};

// Constant-initialized from the same list, so it is filled before any start-up code can install a
// handler.
ValueHandler g_token_handlers[TOKEN_SLOT_COUNT] = {
#define X(id, slot, name, handler, effect) handler,
#include "interpreter/token_table.def"
#undef X
};

// Undoes changes made directly in g_token_handlers; installed handlers stay.
void exec_token_table_reset() {
  std::copy(std::begin(g_token_handlers_default), std::end(g_token_handlers_default), g_token_handlers);
}

// Writes both tables, or the next reset would drop the handler. A slot past the end is ignored
// without an error.
void exec_token_install(uint16_t slot, ValueHandler handler) {
  if (slot >= TOKEN_SLOT_COUNT) return;
  g_token_handlers_default[slot] = handler;
  g_token_handlers[slot] = handler;
}

const char* const g_token_names[TOKEN_SLOT_COUNT] = {
#define X(id, slot, name, handler, effect) name,
#include "interpreter/token_table.def"
#undef X
};
