// SAVE, PSAVE and ENCRYPT: the program in memory written to a PROGRAM file.
// The image they write is language/saved_image.h's.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// SAVE (token 0x10) and PSAVE (token 0x51): optional file name on the
// stack, PWD= in the option clauses.
ValueCell* verb_save(ValueCell* top);
// ENCRYPT: target name on top, source name beneath, PWD= in the option
// clauses (without it the key is made from the time).
ValueCell* verb_encrypt(ValueCell* top);
// Writes g_cur_program to the PROGRAM file `name` (created when missing)
// with password state 0 (plain), 1 (PSAVE with the program's own key) or
// 2 (PSAVE with PWD=). With `create_new` the file must not exist (12). A
// file created here is erased again when the save fails. The tables are
// written as they are: callers compact first. 0 or the BASIC error
// (ERR_ZERO_CARRIER for error 0: the file is open on a channel).
int prog_save_to(ValueCell* name, uint8_t password_state, bool create_new = false);
