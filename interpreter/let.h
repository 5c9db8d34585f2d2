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
// A target that is a format or data-name reference (values/dictionary_refs.h)
// is the dictionary's to assign, through this word that it installs at
// start-up (apps/wiring.cc); unwired, such a target raises 65535.
extern ValueCell* (*exec_let_dictionary)(ValueCell* top);

// The text of a string target is overwritten in a region: `value` cut to
// `region` bytes or padded with spaces.
void exec_overwrite_region(uint8_t* region, uint32_t region_len, const uint8_t* value, uint32_t value_len);

// Assigns `length` bytes to element `index` of the one-dimensional string
// array in `slot` through verb_let, with three scratch cells below `top`
// (33 when they do not fit). The string work area is left as it was.
void exec_let_string_element(ValueCell* top, uint16_t slot, int32_t index, const uint8_t* value, uint32_t length);
