// Running a benchmark's program: from its first line through the recovery
// point until the benchmark's own stop (its END or console handler throws
// `Stop`).
#pragma once

#include <cstdint>
#include <vector>

#include "interpreter/cursor.h"
#include "interpreter/flow.h"
#include "interpreter/interpreter.h"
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

// The interpreter's side of a benchmark session whose values are set up:
// the control stack in `ctl`, the variable heap, the statement table with
// END handled by `end` (which throws the benchmark's stop).
inline void bench_program_session(std::vector<uint8_t>* ctl, ValueCell* (*end)(ValueCell*)) {
  exec_ctl_init(ctl->data(), static_cast<uint32_t>(ctl->size()));
  g_err_guard = 0;
  var_heap_init(4);
  exec_token_table_reset();
  exec_flow_session_reset();
  g_token_handlers[0x34] = end;
  g_console_mode = 0;
}
