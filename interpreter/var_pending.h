// Variable-store services that the string built-ins and the mask statements
// call before the assignment statements exist. Each answers "not available"
// (error 65535) until the engine provides it; none reports success.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Assigns the string cell `value` to system variable slot `slot`, as a LET
// of a string reference to that slot would (through verb_let). Raises the
// assignment's errors.
void var_let_system_slot(uint16_t slot, ValueCell* value);

// STL(: the stored length of the string variable that the three code bytes
// at `code` name (looked up through the current program's reference
// table); 0 when the variable has no storage. Raises the lookup's errors.
uint32_t var_stored_string_length(const uint8_t* code);
