// The program cursor: where the interpreter stands in the program being run.
//
// Every branch goes through these words: a handler that transfers control
// sets g_next_line_no / g_next_stmt_offset, sets g_branch_pending and leaves
// g_code_ptr at nullptr; the next fetch of the main loop follows them.
//
// Handlers that take in-line operands from the statement code (the skip
// words after a condition, the index of a user function) read them at
// g_code_ptr and move it past what they consume. Evaluations for other
// subsystems point g_code_ptr at their own operand list and restore it
// afterwards.
#pragma once

#include <cstdint>

#include "language/cursor.h"  // the words themselves

extern uint16_t g_channel_no;          // channel of the statement (0xE1), 0 = none

constexpr uint8_t STMT_DUMP = 0x78;  // statement byte of DUMP
