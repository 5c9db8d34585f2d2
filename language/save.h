// SAVE and PSAVE (language/save.cc).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// SAVE (token 0x10) and PSAVE (token 0x51): optional file name on the
// stack, PWD= in the option clauses.
ValueCell* verb_save(ValueCell* top);
// Writes g_cur_program to the PROGRAM file `name` (created when missing)
// with password state 0 (plain), 1 (PSAVE with the program's own key) or
// 2 (PSAVE with PWD=). 0 or the BASIC error.
int prog_save_to(ValueCell* name, uint8_t password_state);
// The stretch PSAVE enciphers: offset from the name block and length.
// 0, or 18 when no line from 100 on precedes the last line.
int prog_protect_stretch(uint8_t* record, uint32_t* offset, uint32_t* length);
