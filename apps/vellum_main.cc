// vellum: the interactive environment.
//
//   vellum [IPLFILE] [TASKID]
//
// Starts a session from an IPL file and runs the main loop from its
// recovery point. A word longer than four characters names the IPL file,
// one of 1 to 4 characters the task id. Without a named file the session
// reads "IPLINPUT.TXT" from the current folder, else from the
// configuration folder, else the default configuration shipped with the
// program. With standard input not a terminal the console runs in line
// mode: lines are read from standard input, plain text is written, and the
// end of input ends the session as RELEASE does (exit code 0). Start-up
// failures go to standard error with exit code 1. -h and --help print the
// usage, --version the version; a word that starts with '-' is no IPL file
// or task id and is refused (exit 64).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dictionary/dictionary.h"
#include "apps/vellum_terminal.h"
#include "apps/wiring.h"
#include "files/console.h"
#include "files/files.h"
#include "files/native.h"
#include "interpreter/call_level.h"
#include "interpreter/console.h"
#include "interpreter/console_io.h"
#include "interpreter/dde.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/trace.h"
#include "interpreter/cursor.h"
#include "language/program_store.h"
#include "platform/os_usage.h"
#include "remote/net_client.h"
#include "remote/remote.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/session_start.h"
#include "terminal/terminal.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"

#ifndef VELLUM_DEFAULT_IPL
#define VELLUM_DEFAULT_IPL ""
#endif
#ifndef VELLUM_TCONFIG_DIR
#define VELLUM_TCONFIG_DIR ""
#endif

namespace {

const OsUsage USAGE = {
    "vellum", "[IPLFILE] [TASKID]",
    "Starts a session configured by IPLFILE: a word of more than four characters names the\n"
    "IPL file (default IPLINPUT.TXT in the current folder, else in the configuration folder,\n"
    "else the configuration shipped with the program), one of one to four the task id.\n"
    "With standard input not a terminal the session runs in line mode.\n"
    "  -h, --help  this text;  --version  the version\n"
    "Exit status: 0 the session ended, 1 start-up failed, 64 usage.\n"};

bool readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// The folder an installed copy keeps what ships with it (DIR/share/vellum
// beside DIR/bin/vellum), or "" when this program has none: a build tree
// reads them where the build left them.
std::string installed_share() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string folder(self, static_cast<size_t>(n));
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  folder = folder.substr(0, slash) + "/../share/vellum/";
  return readable(folder + "IPLINPUT.TXT") ? folder : "";
}

const std::string& shipped_folder() {
  static const std::string folder = installed_share();
  return folder;
}

std::string shipped_ipl() { return shipped_folder().empty() ? VELLUM_DEFAULT_IPL : shipped_folder() + "IPLINPUT.TXT"; }

std::string shipped_tconfig_dir() { return shipped_folder().empty() ? VELLUM_TCONFIG_DIR : shipped_folder(); }

// The IPL file when the command line named none.
void pick_default_ipl_file() {
  if (readable(g_ipl_file_name)) return;
  const std::string in_config = std::string(g_path_config) + g_ipl_file_name;
  if (g_path_config[0] != 0 && readable(in_config)) {
    std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "%s", in_config.c_str());
  } else if (const std::string shipped = shipped_ipl(); readable(shipped)) {
    std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "%s", shipped.c_str());
  }
}

void release_at_end_of_input() { verb_release(g_vstack_base); }

const char PARTNER_FAILED[] = "Could not register GUI message string!";

bool s_windowed_console = false;

// After the models: windowed terminals other than the console get the
// terminal driver, and on a tty the console becomes one, drawn by the
// front end.
void vellum_console_start() {
  vellum_terminal_drivers();
  s_windowed_console = vellum_terminal_console();
}

// The console's phases: around a shell (2, 3) the front end leaves the
// screen and comes back; at the end (4, 5) the console device closes, the
// window settings are saved and the remembered partner is told.
int vellum_console_phase(int phase) {
  if (s_windowed_console && phase >= 2) {
    if (phase == 4) gui_save_settings();
    term_console_phase(phase);
  }
  if (phase == 4 || phase == 5) gui_partner_close();
  return 1;
}

// Channel 0: the console device on standard input and output (line mode)
// until the session start puts a terminal of the front end in its place;
// the IPL's control terminal (named by the task id) stays its device.
void console_channel_setup() {
  if (con_device_setup() != 0) sys_startup_error(32);
  ChannelContext* block = g_chan_index[0].block;
  DeviceEntry* terminal = g_control_terminal_dev;
  if (terminal != nullptr && block != nullptr && block->file != nullptr) {
    if (terminal->open_state != nullptr && terminal->open_state != block->file) {
      file_state_unref(0, terminal->open_state);
    }
    block->device = terminal;
    block->file->device = terminal;
    terminal->open_state = block->file;
    terminal->driver = con_device_driver;
  }
  g_con_write = con_device_write;
  g_con_read_line = con_device_read_line;
  g_con_end_of_input = release_at_end_of_input;
}

// Crash and failure tests of the file layer's callers, set from the
// environment: the process ends (SIGKILL) at the n-th file write from the
// session start, the named files first losing their writes since their
// last sync (a power loss); or the n-th write or sync alone fails (EIO).
uint32_t g_test_fail_write = 0;
uint32_t g_test_fail_sync = 0;

uint32_t test_number(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

int test_fault_hook(LocalFaultPoint point) {
  uint32_t* left = point == LOCAL_FAULT_WRITE ? &g_test_fail_write : point == LOCAL_FAULT_SYNC ? &g_test_fail_sync : nullptr;
  if (left == nullptr || *left == 0) return 0;
  return --*left == 0 ? EIO : 0;
}

// VELLUM_TEST_NO_SYNC: every sync reports success without reaching the
// disk (the benchmark of the logging path alone).
int skip_syncs(LocalFaultPoint point) { return point == LOCAL_FAULT_SYNC ? FAULT_SKIP_SYNC : 0; }

// VELLUM_TEST_FAIL_ALLOC=n: the n-th allocation of start-up fails (the
// loop test runs n = 1, 2, ... until start-up no longer reaches it, which
// it says on standard error); the session after start-up runs unhurt.
bool s_alloc_fault_armed = false;

void vellum_test_alloc_fault_arm() {
  const uint32_t n = test_number("VELLUM_TEST_FAIL_ALLOC");
  s_alloc_fault_armed = n != 0;
  mem_fail_nth_alloc(n);
}

void vellum_test_alloc_fault_end() {
  if (!s_alloc_fault_armed) return;
  if (mem_fail_pending() != 0) {
    static const char NOTE[] = "vellum: start-up made fewer allocations than VELLUM_TEST_FAIL_ALLOC\n";
    const ssize_t w = write(STDERR_FILENO, NOTE, sizeof NOTE - 1);
    (void)w;
  }
  mem_fail_nth_alloc(0);
}

// A host allocation that failed before the recovery point exists ends
// start-up as the configuration's own tables do; the text is written
// without allocating anything more.
[[noreturn]] void startup_out_of_memory() {
  static const char TEXT[] = "Not enough memory.\n";
  const ssize_t w = write(STDERR_FILENO, TEXT, sizeof TEXT - 1);
  (void)w;
  sys_exit_phase(5);
  std::exit(1);
}

void vellum_test_faults() {
  if (test_number("VELLUM_TEST_NO_SYNC") != 0) file_local_set_fault_hook(skip_syncs);
  if (const uint32_t k = test_number("VELLUM_TEST_KILL_AT_WRITE"); k != 0) {
    file_fault_power_loss(std::getenv("VELLUM_TEST_POWER_LOSS"));
    file_fault_plan(FAULT_PLAN_KILL_AT, k);
  }
  g_test_fail_write = test_number("VELLUM_TEST_FAIL_WRITE");
  g_test_fail_sync = test_number("VELLUM_TEST_FAIL_SYNC");
  if (g_test_fail_write != 0 || g_test_fail_sync != 0) file_local_set_fault_hook(test_fault_hook);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  if (const int rc = os_usage_operands(USAGE, 1, argc, argv); rc >= 0) return rc;
  vellum_test_alloc_fault_arm();
  try {
    // Until the main loop's recovery point exists, an error raised by
    // anything start-up calls (a partition too small for the tables the
    // IPL sizes, a full string work area) ends the process through the
    // start-up error box.
    app_wire_devices();
    os_version();
    os_paths(1);
    sys_exit_phase(1);
    const std::string default_name = g_ipl_file_name;
    sys_startup_environment(argc, argv);
    if (default_name == g_ipl_file_name) pick_default_ipl_file();
    // The window and mouse settings come before the front end and the IPL.
    gui_read_settings();
    {
      OsIniHold hold(g_path_settings_ini);
      host_mouse_read_settings(g_path_settings_ini);
    }
    // SERVER.MAP: no memory for it, or a second PARENT word, ends start-up.
    const int server_map = net_read_server_map();
    if (server_map == 3) net_mode_message(2, nullptr, nullptr, nullptr);
    if (server_map == 0 || server_map == 3) sys_exit_phase(5);
    if (!ipl_read_config()) sys_exit_phase(5);
    // PRM BTRIEVE: the record manager's entry, or the native file system.
    gui_bind_btrieve_at_start();

    exec_hooks_reset();
    exec_console_install();
    con_quit_dialog = gui_quit_box;
    exec_call_install();
    trace_install();
    sys_pump_install_signals();
    // Serve the DDE service "B" unless another session of this user does
    // (the frame title tells which).
    dde_init();
    g_precision = g_default_precision = 2;
    console_channel_setup();
    // Terminal models from the configuration file on the disks, else the
    // copy shipped with the program; then channel 0 and the front end.
    const std::string tconfig_dir = shipped_tconfig_dir();
    session_start(SessionStartHooks{tconfig_dir.c_str(), vellum_console_start, vellum_terminal_banner});
    // The front-end partner's socket; the session goes on without it.
    char task[TASK_ID_SIZE + 1] = {};
    std::memcpy(task, g_task_id, TASK_ID_SIZE);
    if (gui_partner_open(task)) {
      g_con_keys_pumped = true;  // a partner types into the console
    } else {
      sys_error_box(PARTNER_FAILED, sizeof PARTNER_FAILED - 1);
    }
    gui_init_menus();
    sys_console_phase = vellum_console_phase;
    vellum_test_alloc_fault_end();
    vellum_test_faults();
  } catch (const BasicError& e) {
    sys_startup_error(e.number == ERR_ZERO_CARRIER ? 0 : e.number);
  } catch (const std::bad_alloc&) {
    startup_out_of_memory();
  }
  exec_recovery_point();
  return 0;
}
