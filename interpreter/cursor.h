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

#include "values/code_cursor.h"  // g_code_ptr, the decoder position

extern uint8_t* g_cur_program;         // program record being run (ProgramHeader first)
extern uint32_t g_line_offset;         // current line record from the record start; 0 = none
extern uint32_t g_stmt_offset;         // first code byte of the statement, within the line record
extern uint16_t g_line_no;             // current line number; 0 = the console line
extern uint16_t g_next_line_no;        // line to continue with
extern int32_t g_next_stmt_offset;     // 0 = first statement, -1 = the next line
extern uint8_t g_branch_pending;       // next fetch goes to g_next_line_no
extern uint8_t g_stmt_opcode;          // TokenHandlerTable slot of the statement
extern uint8_t g_stmt_separator_seen;  // the operand list ended with 0xE7/0xF4
extern uint16_t g_channel_no;          // channel of the statement (0xE1), 0 = none

constexpr uint8_t STMT_DUMP = 0x78;  // statement byte of DUMP
