// What the statement being run asks of a keyed foreign driver (record
// manager, ODBC-linked files): a lock, FIND's kept position, a backward read.
#pragma once

#include "files/local_driver.h"
#include "interpreter/cursor.h"

inline bool foreign_stmt_locks() {
  return g_stmt_opcode == local_stmt::EXTRACT || g_stmt_opcode == local_stmt::EXTRACT_RECORD ||
         g_stmt_opcode == local_stmt::PEXTRACT || g_stmt_opcode == local_stmt::PEXTRACT_RECORD;
}
inline bool foreign_stmt_finds() {
  return g_stmt_opcode == local_stmt::FIND || g_stmt_opcode == local_stmt::FIND_RECORD;
}
inline bool foreign_stmt_backwards() {
  return g_stmt_opcode == local_stmt::PREAD || g_stmt_opcode == local_stmt::PREAD_RECORD ||
         g_stmt_opcode == local_stmt::PEXTRACT || g_stmt_opcode == local_stmt::PEXTRACT_RECORD;
}
