// Program cursor words read by handlers.
#include "interpreter/program_cursor.h"

uint8_t* g_code_ptr = nullptr;
uint8_t g_stmt_opcode = 0;
