// The session start: every step from the I/O buffer to the line where
// execution begins, in the order the rest of the session relies on (the
// models before the console shows anything, the program state before the
// banner, the journal before the start program).
#include "terminal/session_start.h"

#include <cstring>

#include "dictionary/dictionary.h"
#include "files/files.h"
#include "files/open_verb.h"
#include "interpreter/console_io.h"
#include "interpreter/main_loop.h"
#include "interpreter/masks_stmt.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/cursor.h"
#include "language/program_store.h"
#include "terminal/printer.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/tz.h"
#include "values/value_cell.h"

uint8_t* g_sid_list = nullptr;
uint32_t g_sid_list_len = 0;

namespace {

constexpr char SID_TAG[] = "SID=";
constexpr uint32_t SID_TAG_LEN = sizeof SID_TAG - 1;

bool carries_sid(const DeviceEntry& d) { return d.in_use && d.sid_kind == 1 && d.sid_text != nullptr; }

// Step 9: the program state of a fresh session.
void program_state() {
  // The default date mask: SETDATEMASK of an empty text.
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "", 0);
  verb_setdatemask(top);
  date_dst_init_year();
  // No hot key, no hot-key program.
  g_hotkey_seq_len = 0;
  g_hotkey_code = 0;
  std::memset(g_hotkey_seq, 0, sizeof g_hotkey_seq);
  std::memset(g_hotkey_program, 0, sizeof g_hotkey_program);
  // The work program: line 1 runs the start program, line 65535 ends.
  prog_header_init();
  verb_begin(g_vstack_base);
  // Channel 0 is made current by the main loop at the first statement:
  // selected here, its context would be current while jrn_start opens the
  // OPENLIB libraries on their own channels.
}

}  // namespace

void session_sid_list() {
  // The ORACLE-LOGIN= text goes; the list takes its place.
  std::memset(g_oracle_login, 0, sizeof g_oracle_login);
  mem_free(g_sid_list);
  g_sid_list = nullptr;
  g_sid_list_len = 0;
  uint32_t size = 0;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (carries_sid(d)) size += 3 + d.sid_text[0];
  }
  if (size == 0) return;
  size += SID_TAG_LEN + 1;
  auto* list = static_cast<uint8_t*>(mem_alloc(size));
  if (list == nullptr) err_raise(32);
  uint32_t at = 0;
  std::memcpy(list, SID_TAG, SID_TAG_LEN);
  at += SID_TAG_LEN;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (!carries_sid(d)) continue;
    list[at++] = static_cast<uint8_t>(d.name[0]);
    list[at++] = static_cast<uint8_t>(d.name[1]);
    std::memcpy(list + at, d.sid_text, 1u + d.sid_text[0]);
    at += 1u + d.sid_text[0];
  }
  list[at++] = 0;
  g_sid_list = list;
  g_sid_list_len = at;
}

void session_start(const SessionStartHooks& hooks) {
  // 1. The I/O buffer; without one the session cannot start, and says why.
  if (g_io_buffer == nullptr && buf_io_reserve(SESSION_IO_BUFFER) != 0) {
    static const char NO_MEMORY[] = "Not enough memory.";
    sys_error_box(NO_MEMORY, sizeof NO_MEMORY - 1);
    sys_exit_phase(5);
  }
  // 2-6. The terminal models, from the disks or the shipped copy; then
  // channel 0 can be drawn.
  term_session_load(hooks.shipped_dir);
  if (hooks.console != nullptr) hooks.console();
  // 7. The printers' tables; OPEN's INITTAB and TABLE= load them through
  // the printing layer. The printer layer is held for the whole session:
  // its escape table is built once, here, not at a first print.
  prt_subsystem_refcount(1);
  prt_session_tables();
  g_open_printer_table = prt_open_table;
  // 8, 9.
  session_sid_list();
  program_state();
  // 10. The banner on the console (which attaches it).
  const bool banner = hooks.banner != nullptr && hooks.banner();
  // 11. The journal, object libraries and triggers, before the start program.
  jrn_start();
  // 12. Where execution begins: a start program runs from line 1 (a
  // second after a banner, so that it can be read); without one the
  // console prompts.
  g_console_mode = g_program_name_len == 0 ? 1 : 0;
  g_next_line_no = 1;
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  if (g_program_name_len != 0 && banner) {
    ValueCell* top = g_vstack_base - 1;
    val_set_int(top, 1);
    verb_wait(top);
  }
  g_os_errno = 0;
}
