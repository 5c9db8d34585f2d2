// DIM in its plain and bounded forms, and the array shaping that DIM,
// UNPACKARRAY and the array statements share.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

ValueCell* verb_dim(ValueCell* top);         // 0x41
ValueCell* verb_dim_bounds(ValueCell* top);  // 0x77 (operand 0xA5)

// (Re)builds the array in `slot` with `dims` dimensions of the given lower
// bounds and extents (upper - lower + 1, already checked). String arrays
// get elements of `elem_len` bytes of `fill` when elem_len > 0, else null
// elements; numeric arrays integer zeros. Old contents are lost. Returns
// the array block, 0 after a guarded error.
uint32_t exec_shape_array(uint16_t slot, bool strings, int dims, const int32_t* lower, const uint32_t* extent,
                          uint32_t elem_len, uint8_t fill);
// 1 when the name bound to `slot` holds integers only (ends in "%").
int exec_slot_integer_only(uint16_t slot);
