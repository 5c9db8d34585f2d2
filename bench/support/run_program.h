// Running a benchmark's program: from its first line through the recovery
// point until the benchmark's own stop (its END or console handler throws
// `Stop`).
#pragma once

#include "interpreter/cursor.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"

template <class Stop>
void bench_run_program() {
  g_line_offset = 0;
  g_line_no = 1;
  g_stmt_offset = 0;
  g_branch_pending = 0;
  g_code_ptr = nullptr;
  g_console_mode = 0;
  try {
    exec_recovery_point();
  } catch (const Stop&) {
  }
}
