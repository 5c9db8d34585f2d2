// The position in statement code that an evaluation reads its in-line
// operands from. The operators of the value core read some of theirs there
// (the skip words after a relation), so the word is this floor's; the
// interpreter's decoder moves it through the line (interpreter/cursor.h).
#pragma once

#include <cstdint>

extern uint8_t* g_code_ptr;  // decoder position; nullptr ends the line
