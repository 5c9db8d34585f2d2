// Process start and end of QVSERV: the environment, the server settings,
// the server profile of the shared code, the IPL, the session state, and
// the adoption of the inherited socket.
//
// Headless: nothing is drawn, boxes go to standard error, SIGPIPE is
// ignored (every send also passes MSG_NOSIGNAL). The working folder is the
// current folder at start; the settings and "IPLPRM.TXT" come from the
// configuration folder.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "files/files.h"
#include "files/open_verb.h"
#include "interpreter/call_level.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/masks_stmt.h"
#include "interpreter/os_env.h"
#include "interpreter/program_verbs.h"
#include "platform/os_fdpass.h"
#include "platform/os_prefault.h"
#include "language/program_store.h"
#include "remote/srv_codec.h"
#include "remote/wire_transport.h"
#include "server/server.h"
#include "terminal/gui_settings.h"
#include "terminal/printer.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/tz.h"
#include "values/values.h"

SrvSettings g_srv_settings;

namespace {

constexpr size_t SERVER_IO_BUFFER = 40000;

uint32_t setting_number(const char* key, uint32_t fallback) {
  char value[32];
  const std::string def = std::to_string(fallback);
  os_ini_get(g_path_settings_ini, "QVSERV", key, def.c_str(), value, sizeof value);
  char* end = nullptr;
  const unsigned long v = std::strtoul(value, &end, 10);
  return end == value || v > 0x7FFFFFFF ? fallback : static_cast<uint32_t>(v);
}

bool setting_flag(const char* key, bool fallback) {
  char value[16];
  os_ini_get(g_path_settings_ini, "QVSERV", key, fallback ? "1" : "0", value, sizeof value);
  return value[0] == '1' || value[0] == 'y' || value[0] == 'Y' || value[0] == 'o' || value[0] == 'O' ||
         value[0] == 't' || value[0] == 'T';
}

void drop_ipl_message(const char*, size_t) {}

void ipl_event(uint32_t id) { srv_report_event(id, 0, nullptr, 0); }

[[noreturn]] void socket_error(const char* what, int error) {
  char text[160];
  const int n = std::snprintf(text, sizeof text, "Socket Error\nError %d\nFailed to %s\n", error, what);
  sys_error_box(text, static_cast<size_t>(n));
  sys_exit_phase(5);
  std::_Exit(1);
}

// The start-up error box of the server: "Error N occurred during startup".
[[noreturn]] void startup_error(int number) {
  if (number == ERR_ZERO_CARRIER) number = 0;
  char text[80];
  const int n = std::snprintf(text, sizeof text, "Error %d occurred during startup\a\r\n", number);
  sys_error_box(text, static_cast<size_t>(n));
  std::_Exit(1);
}

// A started process of the listener's pool: descriptor 3 is its channel to
// the listener until a connection comes. It maps its code while nobody
// waits for it, says it is ready, then waits;
// the connection takes descriptor 3 over, so the session that follows
// finds what an inherited socket gives (SVSOCKHNDL is "3"), and its log-on
// deadline starts now. False: the listener has gone or let it go, or a
// signal ends it.
bool pool_wait() {
  constexpr int CHANNEL = 3;
  os_prefault_code();
  const char ready = 'R';
  if (write(CHANNEL, &ready, 1) != 1) return false;
  int fd;
  for (;;) {
    fd = os_fd_recv(CHANNEL);
    if (fd >= 0) break;
    if (errno == EINTR && g_quit_now == 0) continue;
    return false;
  }
  // The listener keeps its copy of the connection until it reads this,
  // so a member that dies before taking it never loses a client.
  const char taken = 'A';
  if (write(CHANNEL, &taken, 1) != 1) {
    // The listener has gone: the client is ours all the same.
  }
  if (dup2(fd, CHANNEL) != CHANNEL) return false;
  close(fd);
  unsetenv("SVPOOL");
  // The event sink as a start now would open it: the file may have been
  // moved away while this process waited.
  if (srv_event_source(2)) srv_event_source(1);
  return true;
}

}  // namespace

// The session state for serving requests: the I/O buffer, the default
// date mask (SETDATEMASK of an empty text) and this year's daylight-saving
// dates as a session start sets them, the work program, BEGIN (no
// variables, no channels) and the journal's start.
bool srv_interp_init() {
  if (buf_io_reserve(SERVER_IO_BUFFER) != 0) return false;
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "", 0);
  verb_setdatemask(top);
  date_dst_init_year();
  exec_reset_options();
  // CALL levels for the programs the server runs (link programs and what
  // they call).
  exec_call_install();
  prog_header_init();
  verb_begin(g_vstack_base);
  jrn_start();
  g_vstack_top = g_vstack_base;
  return true;
}

void srv_settings_load() {
  SrvSettings s;
  s.keep_idle = setting_number("KeepIdle", s.keep_idle);
  s.keep_interval = setting_number("KeepInterval", s.keep_interval);
  s.keep_count = setting_number("KeepCount", s.keep_count);
  s.user_timeout = setting_number("UserTimeout", s.user_timeout);
  s.event_source = setting_flag("EventSource", s.event_source);
  s.small_lock_offsets = setting_flag("SmallLockOffsets", s.small_lock_offsets);
  s.allow_external = setting_flag("AllowExternal", s.allow_external);
  s.logon_deadline = setting_number("LogonDeadline", s.logon_deadline);
  g_srv_settings = s;
}

void srv_profile_install() {
  g_ipl_server.on = true;
  g_ipl_server.event = ipl_event;
  g_ipl_message_sink = drop_ipl_message;
  g_err_flags_to_basic_profile = err_flags_to_basic_srv;
  g_pump_defer_quit = 1;
  g_os_small_lock_offsets = g_srv_settings.small_lock_offsets ? 1 : 0;
  g_files_server_profile = 1;
  // TABLE= and INITTAB read the server's own dictionary: no session start
  // installs the printer layer's loader here.
  g_open_printer_table = prt_open_table;
  srv_confine_install();
  srv_statements_install();
  g_gui_font_forms = GUI_FONT_FORMS_SERVER;
}

void srv_socket_adopt() {
  const char* text = std::getenv("SVSOCKHNDL");
  if (text == nullptr || text[0] == 0) socket_error("setsockopt SO_KEEPALIVE", EBADF);
  char digits[11] = {};
  std::strncpy(digits, text, 10);
  char* end = nullptr;
  const unsigned long handle = std::strtoul(digits, &end, 16);
  if (end == digits || *end != 0 || handle > 0x7FFFFFFF) socket_error("setsockopt SO_KEEPALIVE", EBADF);
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (fstat(fd, &st) != 0) socket_error("setsockopt SO_KEEPALIVE", errno);
  if (!S_ISSOCK(st.st_mode)) socket_error("setsockopt SO_KEEPALIVE", ENOTSOCK);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    socket_error("setsockopt SO_KEEPALIVE", errno);
  }
  // A vanished client's session must not hold its locks for hours: probes
  // after KeepIdle seconds of silence, and a reply in flight gives up after
  // UserTimeout. A live client answers the probes however long it idles.
  const int idle = static_cast<int>(g_srv_settings.keep_idle);
  const int interval = static_cast<int>(g_srv_settings.keep_interval);
  const int count = static_cast<int>(g_srv_settings.keep_count);
  const unsigned timeout_ms = g_srv_settings.user_timeout * 1000u;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
    socket_error("setsockopt TCP_KEEPIDLE", errno);
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    socket_error("setsockopt TCP_KEEPINTVL", errno);
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    socket_error("setsockopt TCP_KEEPCNT", errno);
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms) != 0) {
    socket_error("setsockopt TCP_USER_TIMEOUT", errno);
  }
  if (!net_socket_nodelay(fd)) socket_error("setsockopt TCP_NODELAY", static_cast<int>(g_os_errno));
  g_srv_socket = fd;
}

int srv_win_main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  os_version();
  os_paths(1);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
  g_srv_event_groups = srv_event_groups_from(std::getenv("ELGROUP"));
  srv_settings_load();
  srv_event_source(1);
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "%s", "IPLSERV.TXT");
  srv_profile_install();
  const char* channels = std::getenv("SVCHANNELS");
  if (channels != nullptr) g_ipl_server.channels = static_cast<uint32_t>(std::strtoul(channels, nullptr, 10));
  const char* cnf7 = std::getenv("SVCNF7");
  if (cnf7 != nullptr) g_ipl_server.cnf7 = cnf7[0];
  if (!srv_wire_random_seed()) return 1;
  try {
    sys_exit_phase(1);
    if (sys_startup_environment(argc, argv) == 0) return 1;
    if (!ipl_read_config()) return 1;
    if (!srv_interp_init()) return 1;
    sys_pump_install_signals();
    srv_window_start();
  } catch (const BasicError& e) {
    startup_error(e.number);
  }
  const char* pooled = std::getenv("SVPOOL");
  if (pooled != nullptr && pooled[0] == '1' && !pool_wait()) return 0;
  return srv_session_run();
}
