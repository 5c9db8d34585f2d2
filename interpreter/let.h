// Assignment: verb_let writes one value into the variable a reference
// names (scalars, substrings, numeric fields of strings, array elements).
// LET and every internal assignment (FOR, UNPACKARRAY, CALL copy-back,
// ENTER, system values that store) go through it.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// top: the value; top + 1: the target reference; below it the substring
// operands (length nearest) and the subscripts (first deepest). Returns the
// top past every consumed cell.
ValueCell* verb_let(ValueCell* top);

// The text of a string target is overwritten in a region: `value` cut to
// `region` bytes or padded with spaces.
void exec_overwrite_region(uint8_t* region, uint32_t region_len, const uint8_t* value, uint32_t value_len);
