// The operand decoder's data-dictionary references (0xA8-0xAF).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Decodes the reference at pc (its class byte first) onto the stack above
// top in `mode`; an error the statement raises at its end is left in
// *deferred (when none is there yet). *consumed: the bytes of the operand,
// a following 0x8E included. The new top.
ValueCell* exec_decode_dict_ref(ValueCell* top, const uint8_t* pc, int mode, int* deferred, uint32_t* consumed);
