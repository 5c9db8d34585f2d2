// Storage of the program cursor words.
#include "interpreter/cursor.h"

const uint8_t* g_code_ptr = nullptr;
uint8_t g_stmt_opcode = 0;
