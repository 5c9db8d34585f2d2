// SETCMASK, SETDATEMASK and SETDATESTRINGS: the session's national
// conventions. Each takes one string on the value stack and returns the
// top with it popped and the string work area released to its text.
#pragma once

#include "values/value_cell.h"

constexpr uint16_t SYS_SLOT_DATEMASK = 4;  // system variable slot of DATEMASK

ValueCell* verb_setcmask(ValueCell* top);        // 0x86
ValueCell* verb_setdatemask(ValueCell* top);     // 0x85
ValueCell* verb_setdatestrings(ValueCell* top);  // 0x73
