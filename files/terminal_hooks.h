// What the I/O statements ask of the terminal, which stands above them: the
// field engine of FINPUT and FPRINT, and the raw-I/O flag the
// terminal's drivers read around a write or a read.
//
// apps/wiring.cc (app_wire_devices) installs the engine. Unwired, FINPUT
// and FPRINT are not available (ERR_NOT_AVAILABLE), as on a floor without
// a terminal.
#pragma once

#include <cstdint>

// chan_io_form_engine (terminal/form_engine.h): FPRINT or FINPUT for the
// current statement; 0 or a BASIC error.
extern int (*io_form_engine)();

// The raw-I/O flag around internal writes and reads: the I/O
// statements set it for a read that leaves its line end off, the terminal
// and the field engine for writes of their own; the terminal drivers read
// it (no line feed echoed, no raw record).
extern uint8_t g_term_raw_io;
