// SAVE and PSAVE (language/save.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "values/value_cell.h"

// SAVE (token 0x10) and PSAVE (token 0x51): optional file name on the
// stack, PWD= in the option clauses.
ValueCell* verb_save(ValueCell* top);
// ENCRYPT: target name on top, source name beneath, PWD= in the option
// clauses (without it the key is made from the time).
ValueCell* verb_encrypt(ValueCell* top);
// The four compactions of g_cur_program's name tables, each when its
// table is not empty.
void prog_compact_for_save();
// Writes g_cur_program to the PROGRAM file `name` (created when missing)
// with password state 0 (plain), 1 (PSAVE with the program's own key) or
// 2 (PSAVE with PWD=). With `create_new` the file must not exist (12). A
// file created here is erased again when the save fails. The tables are
// written as they are: callers compact first. 0 or the BASIC error
// (ERR_ZERO_CARRIER for error 0: the file is open on a channel).
int prog_save_to(ValueCell* name, uint8_t password_state, bool create_new = false);
// The stretch PSAVE enciphers: offset from the name block and length (the
// rest of the image from the first line at or after line 100, at most 1024
// bytes). 0; 18 when no line from 100 on precedes the last line; 19 when
// the offset does not fit in the cipher block's 16 bits.
int prog_protect_stretch(uint8_t* record, uint32_t image_len, uint32_t* offset, uint32_t* length);
// The image of a record as a program file holds it: from the name block to
// the end of the last table, its length in bytes 0-2, the reference
// table's binding words zeroed.
std::vector<uint8_t> prog_saved_image(uint8_t* record);
