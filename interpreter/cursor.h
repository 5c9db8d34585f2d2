// The program cursor words that handlers outside the main loop read.
//
// Handlers that take in-line operands from the statement code (the skip
// words after a condition, the optional forms of a built-in) read them at
// g_code_ptr and move it past what they consume. The main loop owns these
// words; evaluations for other subsystems point g_code_ptr at their own
// operand list and restore it afterwards.
#pragma once

#include <cstdint>

extern const uint8_t* g_code_ptr;  // the decoder's position; nullptr = none
extern uint8_t g_stmt_opcode;      // opcode of the statement being run

constexpr uint8_t STMT_DUMP = 0x78;
