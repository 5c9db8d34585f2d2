// TokenHandlerTable: statement, operator, function and system-value
// handlers indexed by their dispatch slot. The list lives in
// token_table.def; the slot enum, the names and the handler array are all
// expanded from it.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

enum TokenSlot : uint16_t {
#define X(id, slot, name, handler, effect) id = slot,
#include "interpreter/token_table.def"
#undef X
};

constexpr int TOKEN_SLOT_COUNT = 317;
constexpr uint16_t TOKEN_EXPR_BASE = 0x46;      // expression byte + 0x46
constexpr uint16_t TOKEN_EXTENDED_BASE = 0x56;  // byte after 0x8D + 0x56

// The dispatch table. It starts as the list in token_table.def; the data
// server installs the server forms of shared handlers into it at start-up,
// and tests put fakes in place and call exec_token_table_reset afterwards.
extern ValueHandler g_token_handlers[TOKEN_SLOT_COUNT];
// The list the table is reset to: token_table.def's handlers, and those
// of the device floors, which exec_token_install puts in at start-up.
extern ValueHandler g_token_handlers_default[TOKEN_SLOT_COUNT];
extern const char* const g_token_names[TOKEN_SLOT_COUNT];
void exec_token_table_reset();
// A statement or function whose work is a device's: its floor's handler
// for the slot, into the list and the table alike. token_table.def gives
// such a slot exec_device_slot until then (apps/wiring.cc installs them).
void exec_token_install(uint16_t slot, ValueHandler handler);

// The handler of a slot with no work behind it: raises 65535.
ValueCell* exec_not_available(ValueCell* top);
// A device's slot before the devices are wired: raises 65535, so a program
// linked without them says "not available"; once app_wire_devices has run
// no slot holds it.
ValueCell* exec_device_slot(ValueCell* top);
// Slots whose work the decoder does in line: the stack stays as it is for
// REM and NOOP, 65535 for every other statement.
ValueCell* verb_main_loop_only(ValueCell* top);
