// Journaling start-up: the names of the implicit transaction log, the
// task's journal from PRM JOURNALING, the object libraries of PRM OPENLIB
// and the trigger programs of PRM LOADTRIGGER. Every failure ends the
// session start with its message and exit code 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/names.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "interpreter/call_level.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/task_id.h"
#include "platform/os_clock.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

constexpr uint8_t STMT_LOAD = 0x0B;
constexpr uint8_t STMT_ADDR = 0x1A;
// How long a start waits for a live switch to finish before it gives up.
constexpr int SWITCH_WAIT_SECONDS = 60;
constexpr int HEADER_READ_TRIES = 15;

[[noreturn]] void start_failed(const char* a, const char* b = "", const char* c = "") {
  char text[512];
  const int n = std::snprintf(text, sizeof text, "%s%s%s", a, b, c);
  sys_error_box(text, static_cast<size_t>(n < 0 ? 0 : n));
  sys_exit_phase(5);
  std::_Exit(1);
}

// TPLOGPATH= and TPLOGNAME= when the IPL gave none.
void default_txn_log_names() {
  if (g_tplog_path == nullptr) {
    const size_t n = strnlen(g_path_config, sizeof g_path_config);
    g_tplog_path = static_cast<char*>(mem_alloc(n + 1));
    if (g_tplog_path == nullptr) start_failed("Out of memory (PRM TP).");
    std::memcpy(g_tplog_path, g_path_config, n + 1);
  }
  if (g_tplog_name == nullptr) {
    g_tplog_name = static_cast<char*>(mem_alloc(11));
    if (g_tplog_name == nullptr) start_failed("Out of memory (PRM TP).");
    std::memcpy(g_tplog_name, "TPLOG.", 6);
    std::memcpy(g_tplog_name + 6, g_task_id, TASK_ID_SIZE);
    g_tplog_name[10] = 0;
  }
}

const DeviceEntry* find_disk(const char id[2]) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (d.in_use != 0 && d.name[0] == id[0] && d.name[1] == id[1] && d.name[2] == 0) return &d;
  }
  return nullptr;
}

// Appends "/Journal" to a folder unless it already ends in a separator.
void join_journal(const char* dir, size_t n, char* out) {
  const bool sep = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
  std::snprintf(out, sizeof g_log_name, "%.*s%s", static_cast<int>(n), dir, sep ? "Journal" : "/Journal");
}

// The journal's path from the JOURNALING folder into g_log_name.
void form_journal_path() {
  const char* dir = g_journal_dir;
  size_t n = 0;
  while (n < sizeof g_journal_dir && dir[n] != ' ' && dir[n] != 0) ++n;
  if (n == 0) {
    std::snprintf(g_log_name, sizeof g_log_name, "Journal");
    return;
  }
  const char* folder = dir;
  size_t folder_len = n;
  if (n == 2 && dir[0] == 'D') {
    const char id[3] = {dir[0], dir[1], 0};
    const DeviceEntry* d = find_disk(id);
    if (d == nullptr) start_failed("DEV ", id, " does not exist for PRM JOURNALING.");
    if (d->device_class != DEVCLASS_DISK) start_failed("DEV ", id, " must be a local disk for PRM JOURNALING.");
    folder = d->argument;
    folder_len = strnlen(d->argument, d->argument_length);
  }
  // A name that cannot be held whole would journal into another file.
  if (folder_len == 0 || folder_len + 9 > sizeof g_log_name - 1) {
    start_failed("Invalid Directory for PRM JOURNALING.");
  }
  join_journal(folder, folder_len, g_log_name);
}

// Reads the journal's first 80 bytes, retrying while another task may be
// writing them: 1 read, 0 an empty journal (nothing to read), -1 failed.
int read_header(int fd, uint8_t header[LOGH_SIZE_BYTES]) {
  for (int t = 0; t < HEADER_READ_TRIES; ++t) {
    if (t > 0) os_pause_ms(1000);
    struct stat st;
    if (fstat(fd, &st) != 0) continue;
    if (st.st_size == 0) return 0;
    if (pread(fd, header, LOGH_SIZE_BYTES, 0) == static_cast<ssize_t>(LOGH_SIZE_BYTES)) return 1;
  }
  return -1;
}

// The header of a journal other tasks already use overrides PRM
// JOURNALING: its compression byte unless 0xFF, its MB limit when neither
// byte is 0xFF (0: no limit).
void take_header_settings(const uint8_t* h) {
  if (h[LOGH_COMPRESSION] != 0xFF) g_journal_compression = h[LOGH_COMPRESSION];
  if (h[LOGH_LIMIT_MB] != 0xFF && h[LOGH_LIMIT_MB + 1] != 0xFF) {
    g_journal_limit = static_cast<uint64_t>(mem_load_be_word(h + LOGH_LIMIT_MB)) * 1048576u;
  }
}

// Opens the journal file under the name, or creates it: the descriptor,
// -1 when a stop file turns journaling off. *created: nothing to read.
int find_or_create_journal(const char* native, bool* created) {
  bool waited_once = false;
  int live_waits = 0;
  *created = false;
  for (;;) {
    if (jrn_stop_file_exists()) return -1;
    int fd = ::open(native, O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int r = jrn_recover_switch();
    if (r == 2) continue;  // a dead switch finished: the journal is back
    if (r == 1) {
      if (++live_waits > SWITCH_WAIT_SECONDS) {
        start_failed("Cannot lock JOURNAL file to establish unique user id");
      }
      os_pause_ms(1000);
      continue;
    }
    if (!waited_once) {
      waited_once = true;
      os_pause_ms(1000);
      continue;
    }
    fd = ::open(native, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    // Another task created it first: open theirs.
    if (errno != EEXIST) start_failed("Cannot create JOURNAL file ", g_log_name);
  }
}

void start_journal() {
  form_journal_path();
  char native[OS_PATH_MAX];
  if (file_os_native_path(g_log_name, std::strlen(g_log_name), native, sizeof native) != 0) {
    start_failed("Invalid Directory for PRM JOURNALING.");
  }
  bool created = false;
  const int fd = find_or_create_journal(native, &created);
  if (fd < 0) {
    g_journal_active = 0;
    return;
  }
  if (!created) {
    uint8_t header[LOGH_SIZE_BYTES];
    const int r = read_header(fd, header);
    if (r < 0) {
      ::close(fd);
      // Reported while journaling still counts as on; the hooks need an
      // open journal, so journaling is off for this session.
      jrn_report_error(ERR_RESTART, 0);
      g_journal_active = 0;
      return;
    }
    if (r > 0) take_header_settings(header);
  }
  ::close(fd);
  g_io_status = 0;
  if (jrn_open_journal(g_log_name) == 0 || g_io_status != 0) {
    start_failed("Cannot lock JOURNAL file to establish unique user id");
  }
}

ValueCell* push_text(const char* text, size_t n) {
  ValueCell* top = g_vstack_top - 1;
  if (top < g_vstack_limit) err_raise(33);
  val_set_string(top, text, static_cast<uint32_t>(n));
  g_vstack_top = top;
  return top;
}

void set_opt_text(const char* word) {
  const size_t n = std::strlen(word);
  std::memcpy(g_opt_opt, word, n + 1);
  g_opt_opt_len = static_cast<uint32_t>(n + 1);
  g_opt_opt_given = 1;
  g_opts_present = 1;
}

void open_libraries() {
  for (int i = 0; i < g_openlib_count; ++i) {
    const OpenLibEntry& lib = g_openlibs[i];
    try {
      exec_reset_options();
      g_channel_no = lib.channel;
      g_stmt_opcode = STMT_OPEN;
      set_opt_text("OLIB");
      ValueCell* top = push_text(lib.name, strnlen(lib.name, sizeof lib.name));
      verb_open(top);
      val_reset_statement();
    } catch (const BasicError&) {
      char text[200];
      const int n = std::snprintf(text, sizeof text, "Cannot open Object Library \"%s\" for PRM OPENLIB", lib.name);
      sys_error_box(text, static_cast<size_t>(n));
      throw;
    }
  }
}

void load_triggers() {
  if (g_load_trigger_count == 0) return;
  try {
    exec_reset_options();
    g_stmt_opcode = STMT_ADDR;
    prog_load_program(push_text("OOIO", 4));
    val_reset_statement();
  } catch (const BasicError&) {
    sys_error_box("Cannot load OOIO", 16);
    throw;
  }
  // Stored newest first: the last one named loads first.
  while (g_load_trigger_count > 0) {
    const char* name = g_load_triggers[0];
    try {
      exec_reset_options();
      g_stmt_opcode = STMT_LOAD;
      set_opt_text("IOT");
      prog_load_program(push_text(name, strnlen(name, sizeof g_load_triggers[0])));
      val_reset_statement();
    } catch (const BasicError&) {
      char text[80];
      const int n = std::snprintf(text, sizeof text, "Cannot load Trigger \"%s\" for PRM LOADTRIGGER", name);
      sys_error_box(text, static_cast<size_t>(n));
      throw;
    }
    --g_load_trigger_count;
    std::memmove(g_load_triggers[0], g_load_triggers[1],
                 sizeof g_load_triggers[0] * static_cast<size_t>(g_load_trigger_count));
  }
}

}  // namespace

void jrn_start_journal() {
  g_journal_active = g_prm_journaling != 0 ? 1 : 0;
  g_journal_limit = g_journal_switch_bytes;
  if (g_journal_active != 0) start_journal();
}

void jrn_start() {
  default_txn_log_names();
  jrn_start_journal();
  const uint16_t channel = g_channel_no;
  open_libraries();
  load_triggers();
  exec_reset_options();
  g_channel_no = channel;
  g_stmt_opcode = 0;
  val_reset_statement();
}
