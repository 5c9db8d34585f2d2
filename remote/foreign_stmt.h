// What the statement being run asks of a keyed foreign driver (record
// manager, ODBC-linked files): a lock, FIND's kept position, a backward read.
#pragma once

#include "files/local_driver.h"
#include "interpreter/cursor.h"

inline bool foreign_stmt_locks() { return local_stmt::locks(g_stmt_opcode); }
inline bool foreign_stmt_finds() { return local_stmt::finds(g_stmt_opcode); }
inline bool foreign_stmt_backwards() { return local_stmt::backwards(g_stmt_opcode); }
