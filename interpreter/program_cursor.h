// The program cursor and the statement state that the main loop keeps and
// handlers read: handlers that take in-line operands from the statement
// code (the skip words after a condition, the optional forms of a
// built-in) read them at g_code_ptr and move it past what they consume.
#pragma once

#include <cstdint>

extern uint8_t* g_code_ptr;    // decoding position, nullptr when not set
extern uint8_t g_stmt_opcode;  // token of the statement being executed
