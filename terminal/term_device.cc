// Terminal device control: open and close of a terminal's device (the
// terminal window, or a COM port), its settings, the wait for one
// character with the TIM= timer, and the console's phases at start-up,
// around a shell and at the end.
#include <poll.h>

#include <cerrno>
#include <ctime>

#include "files/files.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "terminal/term_com.h"
#include "terminal/term_def_format.h"
#include "terminal/terminal.h"

uint8_t g_term_escape_key = 0x1B;
uint8_t g_term_echo = 1;
void (*g_term_host_phase)(int phase) = nullptr;

namespace {

// The state record of a terminal device: its open byte and its port.
struct DeviceState {
  DeviceEntry* device;
  uint8_t open;
  ComPortSettings com;
};
constexpr size_t STATE_TABLE = 64;
DeviceState s_states[STATE_TABLE];
DeviceEntry* s_console = nullptr;  // the registered control terminal

int64_t clock_real() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The headless wait: the pump's poll over the registered sources.
int wait_headless(int timeout_ms) {
  sys_pump_wait(nullptr, 0, timeout_ms);
  return 0;
}

DeviceState* state_of(DeviceEntry* device, bool create) {
  DeviceState* free_slot = nullptr;
  for (DeviceState& s : s_states) {
    if (s.device == device) return &s;
    if (s.device == nullptr && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot == nullptr || !create) return nullptr;
  *free_slot = DeviceState{device, 0, ComPortSettings{-1, device->port, device->baud, device->serial_mode, 0}};
  return free_slot;
}

// The cursor-on sequence (CN) of a window-mode-1 terminal's definition.
void send_cursor_on(DeviceEntry* device) {
  if (device->window_mode != 1) return;
  DeviceEntry* const was = g_term_cur.device;
  if (was != device) term_current_set(device);
  const uint8_t* control = nullptr;
  const int index = term_find_mnemonic(tdef_code('C', 'N'));
  const int n = index < 0 ? 0 : term_mnemonic_control(index, &control);
  if (n > 0 && control != nullptr) term_dev_write(device, control, n);
  if (was != device && was != nullptr) term_current_set(was);
}

// The pending escape empties the window's key ring (ESC '3' 8).
void purge_window() {
  static const uint8_t PURGE[] = {0x1B, '3', 8};
  if (g_term_instance != nullptr) gui_term_write(g_term_instance, PURGE, sizeof PURGE);
}

// The session ends while a read waits: RELEASE, as a quit message does.
int quit_in_wait() {
  g_quit_now = 1;
  sys_pump_take_signals();
  return -2;
}

}  // namespace

int64_t (*g_term_clock_ms)() = clock_real;
int (*g_term_key_wait)(int timeout_ms) = wait_headless;

ComPortSettings* term_com_of(DeviceEntry* device, bool create) {
  DeviceState* s = state_of(device, create);
  if (s == nullptr) return nullptr;
  // The IPL's values may change between opens (a SETTERM); the handle stays.
  s->com.port = device->port;
  s->com.baud = device->baud;
  s->com.mode = device->serial_mode;
  return &s->com;
}

int term_dev_is_open(DeviceEntry* device) {
  const DeviceState* s = state_of(device, false);
  return s != nullptr && s->open != 0 ? 1 : 0;
}

void term_dev_control(DeviceEntry* device, int op) {
  if (device == nullptr) return;
  if (op == 1 || op == 2) {
    DeviceState* s = state_of(device, true);
    if (s == nullptr) {
      g_io_status |= ERRF_FAILED | 1;  // no state record: out of room
      return;
    }
    if (s->open != 0) return;
    if (device->port > 0) {
      char path[4096];
      term_com_path(device->port, path, sizeof path);
      term_com_of(device, true);
      if (term_com_open(&s->com, path) != 1) return;  // status mapped; tried again at the next use
    }
    if (device->control_terminal != 0 && s_console == nullptr) {
      s_console = device;
      term_dev_setting(device, 12);
    }
    s->open = 1;
  } else if (op == 4) {
    DeviceState* s = state_of(device, false);
    if (s == nullptr || s->open == 0) return;
    if (device == s_console || device->control_terminal != 0) send_cursor_on(device);
    if (s->com.fd >= 0) term_com_close(&s->com);
    // The slot goes with the close: a device table does not outlive it.
    s->device = nullptr;
    s->open = 0;
    if (s_console == device) s_console = nullptr;
  }
}

void term_dev_setting(DeviceEntry* device, int op) {
  if (device == nullptr) return;
  if (op == 2 || op == 3) {
    const uint8_t* def = term_device_definition(device);
    if (def != nullptr) g_term_escape_key = def[TDEF_ESCAPE_KEY];
  } else if (op == 12) {
    g_term_echo = 1;
  } else if (op == 99) {
    if (device->port > 0) {
      ComPortSettings* c = term_com_of(device, false);
      if (c != nullptr && c->fd >= 0) term_com_purge(c);
    } else {
      purge_window();
    }
  }
}

int term_dev_read_char(DeviceEntry* device, uint8_t* buffer, int space, int seconds) {
  if (buffer == nullptr || space < 1) return 0;
  // TIM=0 looks once; a wait of 0 seconds without it has no limit.
  const int look_once = seconds <= 0 && g_opt_tim_given != 0 && g_opt_tim == 0 ? 1 : 0;
  return term_dev_wait_char(device, buffer, seconds, look_once);
}

int term_dev_wait_char(DeviceEntry* device, uint8_t* buffer, int seconds, int look_once) {
  if (buffer == nullptr) return 0;
  if (device != nullptr && device->port > 0) {
    ComPortSettings* c = term_com_of(device, false);
    if (c == nullptr || c->fd < 0) {
      g_os_errno = EBADF;
      os_errno_to_flags(EBADF);
      return 0;
    }
    if (look_once) {
      // Only what has arrived (or a hang-up, which the read reports).
      pollfd pfd{c->fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return 0;
    }
    const int ch = term_com_read_char(c, &g_escape_pending, seconds);
    if (ch < 0) return g_quit_now != 0 ? quit_in_wait() : 0;
    buffer[0] = static_cast<uint8_t>(ch);
    return 1;
  }
  TermInstance* t = g_term_instance;
  if (t == nullptr) {
    g_io_status |= STATUS_NOT_AVAILABLE;
    return 0;
  }
  if (g_escape_pending) {
    purge_window();
    return 0;
  }
  // Timer 1: the wait on the monotonic clock.
  const int64_t deadline = seconds > 0 ? g_term_clock_ms() + seconds * 1000LL : -1;
  for (bool first = true;; first = false) {
    if (gui_term_read_key(t, buffer) == 1) return 1;
    if (g_quit_now != 0) return quit_in_wait();
    if (g_escape_pending) return 0;
    if (look_once && !first) return 0;
    int wait = -1;
    if (look_once) {
      wait = 0;
    } else if (deadline >= 0) {
      const int64_t left = deadline - g_term_clock_ms();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    if (g_term_key_wait(wait) == -2) return quit_in_wait();
  }
}

int term_console_phase(int phase) {
  switch (phase) {
    case 1: {
      s_console = nullptr;
      const TermCreatePacket packet = gui_term_packet(nullptr);
      gui_term_create(&packet);
      break;
    }
    case 2:
    case 3:
      if (s_console != nullptr && phase == 3) term_dev_setting(s_console, 2);
      break;
    case 4:
    case 5:
      if (s_console != nullptr && term_dev_is_open(s_console)) term_dev_control(s_console, 4);
      if (g_term_instance != nullptr) gui_term_destroy(g_term_instance->window);
      break;
    default:
      break;
  }
  // The front end follows: it leaves the screen around a shell (2, 3) and
  // at the end (4, 5).
  if (g_term_host_phase != nullptr) g_term_host_phase(phase);
  return 1;
}
