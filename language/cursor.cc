// Storage of the program cursor words. g_cur_program belongs to the program
// store, which defines it.
#include "language/cursor.h"

uint32_t g_line_offset = 0;
uint32_t g_stmt_offset = 0;
uint16_t g_line_no = 0;
uint16_t g_next_line_no = 0;
int32_t g_next_stmt_offset = 0;
uint8_t g_branch_pending = 0;
uint8_t g_stmt_opcode = 0;
uint8_t g_stmt_separator_seen = 0;
uint8_t g_console_mode = 1;
uint8_t g_program_stopped = 0;
uint16_t g_call_depth = 0;
