#include "fuzz/support/fuzz_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/wiring.h"
#include "dictionary/dictionary.h"
#include "fuzz/support/fuzz_temp.h"
#include "files/console.h"
#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/call_level.h"
#include "interpreter/console.h"
#include "interpreter/console_io.h"
#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/set_verbs.h"
#include "interpreter/task_id.h"
#include "interpreter/token_table.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "terminal/terminal.h"
#include "values/date.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// Thrown past the recovery point (which catches BasicError only) to end a
// session: end of input, RELEASE, or the budget spent.
struct SessionEnd {};

constexpr uint32_t POLL_EVERY = 16;  // statements between budget checks

// One disk on the session folder, the console as T0, a small partition.
constexpr char IPL_TEXT[] =
    "CNF 1,1,1,8,,0,1,M,/\n"
    "PTN 1,262144\n"
    "DEV D0,1,0,,0,0,0,.\n"
    "DEV T0,5,0,0,0,0,0,CON\n"
    "IPL 0,255,0,\n"
    "END\n";

// Statements that reach outside the process and its folder: commands,
// files created, erased, renamed or opened, user libraries (API( in both
// forms: TOK_SLOT_139 is its numeric form), sleeps.
constexpr uint16_t SANDBOXED[] = {
    TOK_SAVE,    TOK_PSAVE,   TOK_ENCRYPT, TOK_INDEXED,     TOK_SERIAL,  TOK_SORT,    TOK_DIRECT,
    TOK_SYSTEM,  TOK_FILE,    TOK_ERASE,   TOK_RENAME,      TOK_OPEN,    TOK_INITFILE, TOK_MSORT,
    TOK_ADDSORT, TOK_REMSORT, TOK_SISAM,   TOK_SETDIR,      TOK_TEXT,    TOK_FCREATE, TOK_XCALL,
    TOK_LOGOPEN, TOK_WAIT,    TOK_OPENCOMMAND, TOK_TRANSACTIONBEGIN, TOK_FN_API, TOK_SLOT_139,
    TOK_ADD,
};

std::string s_folder;
uint32_t s_statements = 0;
int s_output_fd = -1;
std::vector<int> s_process_fds;  // open before the first session

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::atoi(e.path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A session abandoned inside a statement, or a reader stopped by an
// error, leaves its files open; the next session must not inherit them.
void close_session_descriptors() {
  for (int fd : open_descriptors()) {
    if (!std::binary_search(s_process_fds.begin(), s_process_fds.end(), fd)) close(fd);
  }
}

void discard_message(const char*, size_t) {}

[[noreturn]] void end_session() { throw SessionEnd{}; }
void end_session_with(int) { end_session(); }
int refuse_command(const char*) { return EPERM; }

void start_process_once() {
  if (!s_folder.empty()) return;
  // Under $TMPDIR, removed at exit (a crashed process's at the next start).
  const std::string folder = fz_temp_folder("session");
  if (chdir(folder.c_str()) != 0) std::abort();
  s_folder = folder + "/";
  app_wire_devices();
  FILE* f = std::fopen("IPLINPUT.TXT", "w");
  if (f == nullptr || std::fputs(IPL_TEXT, f) < 0 || std::fclose(f) != 0) std::abort();
  // VELLUM_FUZZ_SHOW=1 shows the session's output on standard error (to
  // read what a replayed input does); it is discarded otherwise.
  const char* show = std::getenv("VELLUM_FUZZ_SHOW");
  s_output_fd = show != nullptr && show[0] == '1' ? dup(2) : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (s_output_fd < 0) std::abort();
  os_version();
  os_paths(1);
  // No IPLPRM.TXT or settings file of the user who runs the fuzzer.
  std::snprintf(g_path_config, sizeof g_path_config, "%s", s_folder.c_str());
  g_path_settings_ini[0] = 0;
  g_ipl_message_sink = discard_message;
  g_env_table = nullptr;
  s_process_fds = open_descriptors();
  // A configuration may ask for gigabytes of tables; past this budget the
  // allocation fails as on an exhausted host and the "not enough memory"
  // paths run, well below the fuzzer's own memory ceiling.
  mem_set_budget(uint64_t{512} << 20);
}

}  // namespace

void fz_session_reset() {
  start_process_once();
  // SETDRIVE moves the process to the drive's folder.
  if (chdir(s_folder.c_str()) != 0) std::abort();
  close_session_descriptors();
  mem_free_all();
  ipl_session_reset();
  prm_session_reset();
  task_session_reset();
  chan_session_reset();
  lock_session_reset();
  g_lock_free_list = nullptr;
  date_session_reset();
  g_prefix_count = 0;
  g_prefix_text_len = 0;
  // Blocks the console keeps from one line to the next, and the resident
  // programs (freed above).
  g_recall_line = nullptr;
  g_recall_len = 0;
  g_workspace_list = nullptr;
  g_global_escape_code = g_global_escape_fired = g_global_escape_text = nullptr;
  g_global_escape_text_len = 0;
  g_item_resume_pos = g_item_saved_pos = nullptr;
  g_program_list = nullptr;
  g_program_list_cap = 0;
  g_cur_dataname = nullptr;
  g_cur_format = nullptr;
  g_cur_logical_file = nullptr;
  exec_call_session_reset();
  exec_flow_session_reset();
  trace_reset();
  var_heap_reset();
  g_err_guard = 0;
  exec_engine_words_reset();
  g_execute_pending = 0;
  g_execute_return = 0;
  g_resume_opcode = 0;
  g_trace_partial = 0;
  exec_reset_options();
  exec_error_state_reset();
  exec_token_table_reset();
  exec_hooks_reset();
  con_io_reset();
  sys_pump_unregister_all();
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "IPLINPUT.TXT");
}

namespace {

// The pump source that keeps the budget: an ESCAPE at every
// FZ_STATEMENTS_ESCAPE statements, the end past FZ_STATEMENTS_ABANDON.
void keep_budget() {
  s_statements += POLL_EVERY;
  g_pump_countdown = POLL_EVERY;
  if (s_statements >= FZ_STATEMENTS_ABANDON) end_session();
  if (s_statements % FZ_STATEMENTS_ESCAPE == 0) g_escape_pending = 1;
}

void install_sandbox() {
  for (uint16_t slot : SANDBOXED) g_token_handlers[slot] = exec_not_available;
  g_system_run = refuse_command;
  sys_exit_process = end_session_with;
  g_con_end_of_input = end_session;
}

int input_descriptor(const uint8_t* input, size_t size) {
  int fd = memfd_create("vellum-fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, input + done, size - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

}  // namespace

const char* fz_session_folder() { return s_folder.c_str(); }

void fz_session_run(const uint8_t* input, size_t size, const std::function<void()>& before) {
  fz_session_reset();
  // The session's own configuration must always be accepted.
  if (!ipl_read_config()) std::abort();
  if (buf_io_reserve(65536) != 0) std::abort();
  g_precision = g_default_precision = 2;

  const int fd = input_descriptor(input, size);
  g_con_in_fd = fd;
  g_con_out_fd = s_output_fd;
  if (con_device_setup() != 0) std::abort();
  exec_console_install();
  exec_call_install();
  trace_install();
  install_sandbox();
  s_statements = 0;
  g_pump_countdown = POLL_EVERY;
  sys_pump_register(keep_budget);

  g_console_mode = 1;
  g_next_line_no = 1;
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  try {
    if (before) before();
    exec_recovery_point();
  } catch (const SessionEnd&) {
  }
  g_con_in_fd = 0;
  g_con_out_fd = 1;
  close(fd);
}
