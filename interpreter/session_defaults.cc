// The built-in session: the sizes and devices a minimal configuration
// would give (one partition, the console terminal, one disk on the current
// folder; the console terminal is the channel layer's console device).
// This is the one place that sizes a session until the configuration
// reader does it from an IPL file; every size below is the value that
// reader would take from its CNF and PTN lines.
#include "interpreter/session_defaults.h"

#include <unistd.h>

#include <cstring>

#include "dictionary/dictionary.h"
#include "files/console.h"
#include "files/files.h"
#include "files/names.h"
#include "interpreter/call_level.h"
#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_area.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "remote/remote.h"
#include "terminal/terminal.h"
#include "values/decimal.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// PTN: the partition (variables, string work area and value stack) and
// the value stack inside it; the CALL stack; the first program area.
constexpr uint32_t DEFAULT_PARTITION = 4u << 20;
constexpr uint32_t DEFAULT_VALUE_STACK = 32u << 10;
constexpr uint32_t DEFAULT_CALL_STACK = 64u << 10;
constexpr uint32_t DEFAULT_PROGRAM_AREA = 64u << 10;
constexpr uint32_t DEFAULT_HEAP_BASE = 4;  // no block at offset 0
// CNF: open-file states (and channels to start with) and the I/O buffer.
constexpr uint32_t DEFAULT_FILES = 32;
constexpr uint32_t DEFAULT_IO_BUFFER = 65536;
constexpr uint32_t DEVICE_COUNT = 1;

int setup_devices() {
  auto* table = static_cast<DeviceEntry*>(mem_alloc(DEVICE_COUNT * sizeof(DeviceEntry)));
  if (table == nullptr) return 33;
  // D0: the current folder.
  DeviceEntry* disk = &table[0];
  disk->device_class = DEVCLASS_DISK;
  std::memcpy(disk->name, "D0", 2);
  char cwd[DEVICE_ARGUMENT_MAX + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 17;
  const size_t n = std::strlen(cwd);
  std::memcpy(disk->argument, cwd, n);
  disk->argument_length = static_cast<uint8_t>(n);
  disk->driver = file_local_driver;
  disk->buffer_size = static_cast<int32_t>(DEFAULT_IO_BUFFER);
  disk->lock_code_t = 1;
  disk->lock_code_d = 1;
  disk->in_use = 1;
  g_device_table = table;
  g_device_count = DEVICE_COUNT;
  return 0;
}

void release_at_end_of_input() { verb_release(g_vstack_base); }

}  // namespace

int sys_session_start_defaults() {
  if (!val_session_init(DEFAULT_PARTITION, DEFAULT_VALUE_STACK, 0)) return 33;
  auto* ctl = static_cast<uint8_t*>(mem_alloc(DEFAULT_CALL_STACK));
  if (ctl == nullptr) return 33;
  exec_ctl_init(ctl, DEFAULT_CALL_STACK);
  var_heap_init(DEFAULT_HEAP_BASE);
  g_precision = g_default_precision = 2;

  auto* area = static_cast<uint8_t*>(mem_alloc(DEFAULT_PROGRAM_AREA));
  if (area == nullptr) return 33;
  g_console_program = area;
  prog_header(area)->allocated = DEFAULT_PROGRAM_AREA;
  g_main_area_size = g_main_area_min = DEFAULT_PROGRAM_AREA;
  prog_header_init();
  g_cur_program = g_console_program;

  if (buf_io_reserve(DEFAULT_IO_BUFFER) != 0) return 33;
  g_fdt_count = DEFAULT_FILES;
  if (file_state_setup(DEFAULT_FILES) != 0) return 33;
  if (chan_table_setup(DEFAULT_FILES) != 0) return 33;
  int e = setup_devices();
  if (e != 0) return e;
  // Channel 0: the console terminal on the user's tty (raw mode), or on
  // standard input and output in line mode when input is not a terminal.
  e = con_device_setup(true);
  if (e != 0) return e;
  g_con_write = con_device_write;
  g_con_read_line = con_device_read_line;
  g_con_end_of_input = release_at_end_of_input;
  sys_pump_register(con_poll_input);

  exec_hooks_reset();
  exec_console_install();
  exec_call_install();
  sys_pump_install_signals();

  // The console prompts at once; RUN starts at the first line.
  g_console_mode = 1;
  g_next_line_no = 1;
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  return 0;
}

void sys_release_connections() {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    if (g_device_table[i].foreign_type != 0) net_ffs_shutdown(&g_device_table[i]);
  }
  sql_odbc_free_env();
  if (g_log_flags != 0) jrn_close_journal();
  net_close_server(nullptr);
}
