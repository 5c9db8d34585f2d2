// vellumck --dlink: the DLINK check and rebuild of a logical file's sort
// file, in a session of its own: the sessions' configuration (its disks,
// and the program loader for the logical file's link program), or for a
// folder without one a session whose one disk is the folder.
#include "apps/vellumck_dlink.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/wiring.h"
#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_check.h"
#include "files/console.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/control_stack.h"
#include "interpreter/call_level.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/task_id.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "values/decimal.h"
#include "values/value_cell.h"

namespace {

constexpr uint32_t PARTITION = 1u << 20;
constexpr uint32_t STACK_CELLS = 8192;
constexpr uint32_t CONTROL_BYTES = 4096;
constexpr uint32_t CHANNELS = 16;
constexpr uint32_t IO_BUFFER = 65536;

DeviceEntry s_disk;
std::vector<uint8_t> s_control(CONTROL_BYTES);

// The statement engine, the channels and the dictionary's tables, with
// disk D0 on the folder: the session of a folder without a configuration,
// in which no link program can run.
bool start_bare_session(const char* folder) {
  const size_t n = std::strlen(folder);
  if (n == 0 || n > sizeof s_disk.argument) return false;
  val_session_init(PARTITION, STACK_CELLS, 0);
  exec_ctl_init(s_control.data(), CONTROL_BYTES);
  var_heap_init(4);
  exec_token_table_reset();
  exec_hooks_reset();
  exec_engine_words_reset();
  exec_reset_options();
  if (buf_io_reserve(IO_BUFFER) != 0) return false;
  g_fdt_count = CHANNELS;
  if (chan_table_setup(CHANNELS) != 0 || file_state_setup(CHANNELS) != 0) return false;
  std::memset(&s_disk, 0, sizeof s_disk);
  s_disk.device_class = DEVCLASS_DISK;
  s_disk.name[0] = 'D';
  s_disk.name[1] = '0';
  std::memcpy(s_disk.argument, folder, n);
  s_disk.argument_length = static_cast<uint8_t>(n);
  s_disk.driver = file_local_driver;
  s_disk.buffer_size = IO_BUFFER;
  // The sessions' lock layout: the check's and the rebuild's locks meet
  // theirs.
  s_disk.lock_base = IPL_LOCK_BASE;
  s_disk.lock_code_t = 1;
  s_disk.lock_code_d = 1;
  s_disk.in_use = 1;
  g_device_table = &s_disk;
  g_device_count = 1;
  dict_session_reset();
  return dict_format_table_init() && dict_logical_table_init();
}

void ipl_message(const char* text, size_t n) { std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text); }

// The sessions' own configuration read as a data server reads it (no
// terminal on channel 0, no log-ins): their disks, prefixes and lock
// layout, and the program loader with CALL, so that a link program runs
// as it runs inside their OPEN. Relative disk paths start in the folder.
bool start_ipl_session(const char* folder, const std::string& ipl) {
  if (chdir(folder) != 0) return false;
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "%s", ipl.c_str());
  g_ipl_server.on = true;
  g_ipl_message_sink = ipl_message;
  if (!ipl_read_config()) return false;
  if (buf_io_reserve(IO_BUFFER) != 0) return false;
  // Channel 0 the console, writing to standard error: what a link program
  // prints does not mix with the report.
  chan_select(CHAN_CONSOLE | CHAN_SELECT_CLEAR);
  g_channel_no = CHAN_CONSOLE;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (chan_table_op(2) != 0 || con_device_setup() != 0) return false;
  g_con_out_fd = 2;
  exec_hooks_reset();
  exec_call_install();
  g_precision = g_default_precision = 2;
  return true;
}

// The task id: as the command line of a session gives it.
bool set_task(const char* task) {
  const size_t n = std::strlen(task);
  if (n == 0 || n > TASK_ID_SIZE) return false;
  char id[TASK_ID_SIZE + 1] = {};
  std::memcpy(id, task, n);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (task_id_to_number(id) < 0) return false;
  std::memset(g_task_id, 0, sizeof g_task_id);
  std::memcpy(g_task_id, id, n);
  g_task_id_given = 1;
  return true;
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

void print_line(void*, const char* line) { std::printf("  %s\n", line); }

}  // namespace

int vellumck_dlink(const VellumckDlinkArgs& a) {
  std::printf("%s: DLINK %s of logical file %s\n", a.folder, a.rebuild ? "rebuild" : "check", a.link);
  // The files named: their names are not built, and no link program runs.
  const bool named = a.data != nullptr && a.sort != nullptr;
  if (a.task != nullptr && !set_task(a.task)) {
    std::printf("  %s: not a task id\n", a.task);
    return DLINK_CHECK_UNUSABLE;
  }
  std::string ipl;
  if (a.ipl != nullptr) {
    char path[4096];
    if (realpath(a.ipl, path) == nullptr) {
      std::printf("  %s: cannot be read\n", a.ipl);
      return DLINK_CHECK_UNUSABLE;
    }
    ipl = path;
  } else if (readable(std::string(a.folder) + "/IPLINPUT.TXT")) {
    ipl = "IPLINPUT.TXT";
  }
  // A link program runs statements of every device floor.
  app_wire_devices();
  const bool started = ipl.empty() ? start_bare_session(a.folder) : start_ipl_session(a.folder, ipl);
  if (!started) {
    std::printf("  no session on the folder%s\n", ipl.empty() ? "" : " (its configuration is refused)");
    return DLINK_CHECK_UNUSABLE;
  }
  const DlinkCheckLinkProgram program =
      named ? DLINK_PROGRAM_SKIPPED : ipl.empty() ? DLINK_PROGRAM_REFUSED : DLINK_PROGRAM_RUN;
  if (const int e = dict_dlink_check_open(a.link, program); e != 0) {
    if (e == DLINK_CHECK_NEEDS_SESSION) {
      std::printf("  its link program needs the sessions' configuration (IPLINPUT.TXT in the folder, or --ipl),"
                  " or DATA and SORT\n");
    } else {
      std::printf("  the logical file does not open (error %d)\n", e);
    }
    return DLINK_CHECK_UNUSABLE;
  }
  return dict_dlink_check(named ? a.data : "", named ? a.sort : "", a.rebuild, print_line, nullptr);
}
