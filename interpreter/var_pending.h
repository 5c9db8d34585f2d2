// Variable-store services for STL( and the mask statements (defined in
// var_store.cc).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Assigns the string cell `value` to system variable slot `slot`, as a LET
// of a string reference to that slot would. A value that is not a string
// is error 20; no room is error 33; 65535 before the store is set up.
void var_let_system_slot(uint16_t slot, ValueCell* value);

// STL(: the stored length of the string variable that the three code bytes
// at `code` name (looked up through the current program's reference
// table); 0 when the variable has no storage. A reference outside the
// table is error 30; 65535 before the store is set up.
uint32_t var_stored_string_length(const uint8_t* code);

// STL( variable: pushes that length; its three code bytes follow the
// function in the statement code, where g_code_ptr stands.
ValueCell* bif_stl(ValueCell* top);
