// The program cursor and the statement state that the main loop keeps and
// the program store reads: which program runs, where, and in which mode.
// The cursor words themselves are declared in interpreter/cursor.h, the
// ESCAPE flag with the terminal's input flags.
#pragma once

#include <cstdint>

#include "interpreter/cursor.h"
#include "terminal/terminal.h"

extern uint8_t g_console_mode;     // the console has control
extern uint8_t g_program_stopped;  // a program stopped by ESCAPE waits at the console
extern uint16_t g_call_depth;      // active CALL levels, 0 = main program
