// Program cursor words read by handlers and the program store.
#include "interpreter/program_cursor.h"

uint8_t* g_code_ptr = nullptr;
uint8_t g_stmt_opcode = 0;
uint16_t g_next_line_no = 0;
uint8_t g_console_mode = 1;
uint8_t g_program_stopped = 0;
uint16_t g_call_depth = 0;
