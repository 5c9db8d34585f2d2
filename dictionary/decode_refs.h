// The operand decoder's data-dictionary references (0xA8-0xAF) and the
// occurrence marker (0xA6), which the dictionary decodes for it
// (interpreter/decode_dict.h; apps/wiring.cc installs them).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Decodes the reference at pc (its class byte first) onto the stack above
// top in `mode`; an error the statement raises at its end is left in
// *deferred (when none is there yet). *consumed: the bytes of the operand,
// a following 0x8E included. The new top.
ValueCell* dict_decode_ref(ValueCell* top, const uint8_t* pc, int mode, int* deferred,
                           uint32_t* consumed);
// The occurrence marker: the next data name's occurrence counts one more.
void dict_decode_occurrence();
