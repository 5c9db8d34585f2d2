// The program cursor and the statement state that the main loop keeps and
// handlers and the program store read: which program runs, where, and in
// which mode. Handlers that take in-line operands from the statement code
// (the skip words after a condition, the optional forms of a built-in) read
// them at g_code_ptr and move it past what they consume.
#pragma once

#include <cstdint>

extern uint8_t* g_code_ptr;        // decoding position, nullptr when not set
extern uint8_t g_stmt_opcode;      // token of the statement being executed
extern uint16_t g_next_line_no;    // line at which a stopped program continues
extern uint8_t g_console_mode;     // the console has control
extern uint8_t g_program_stopped;  // a program stopped by ESCAPE waits at the console
extern uint16_t g_call_depth;      // active CALL levels, 0 = main program
