// WIN( code, arguments...: asks the windowed terminal of channel 0 for
// window information. The compiler leaves the request code deepest, then
// the request's arguments, and the count of cells (code included) on top.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// 20 inside a channel statement, 26/75 a bad window name, 77 a bad number,
// 70 channel 0 not a windowed terminal, 103 a malformed reply, 33 no room,
// and the driver's own I/O errors.
ValueCell* bif_win(ValueCell* top);

// The request packet: bytes 0-1 and 6-7 the length of what follows bytes
// 0-1, ESC "WI" 1 at 2-5, 2 1 code at 8-10, the arguments from 11.
constexpr uint32_t WIN_ARGS_AT = 11;
constexpr uint32_t WIN_REPLY_BASE = 9;  // the reply's length word counts from byte 2
