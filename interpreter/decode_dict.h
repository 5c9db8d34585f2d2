// The operand decoder's data-dictionary references (0xA8-0xAF) and the
// occurrence marker (0xA6): the dictionary decodes them, through these
// words that it installs at start-up (apps/wiring.cc). Unwired, a
// reference raises 65535 and the marker counts nothing.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Decodes the reference at pc (its class byte first) onto the stack above
// top in `mode`; an error the statement raises at its end is left in
// *deferred (when none is there yet). *consumed: the bytes of the operand,
// a following 0x8E included. The new top.
extern ValueCell* (*exec_decode_dict_ref)(ValueCell* top, const uint8_t* pc, int mode,
                                          int* deferred, uint32_t* consumed);
// The occurrence marker: the next data name's occurrence counts one more.
extern void (*exec_decode_occurrence)();
