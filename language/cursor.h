// The words of the program cursor: which program runs, where in it, and in
// which mode. The main loop keeps them; the program store reads them when
// lines change under a stopped or called program. The branching protocol
// over them is the interpreter's (interpreter/cursor.h).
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

extern uint8_t g_console_mode;     // the console has control
extern uint8_t g_program_stopped;  // a program stopped by ESCAPE waits at the console
extern uint16_t g_call_depth;      // active CALL levels, 0 = main program
