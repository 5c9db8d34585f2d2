// The one owner of the tty's settings while the front end runs: raw mode
// and the host's screen modes in, each undone on every way out. Everything
// a signal handler calls here is async-signal-safe: fixed byte sequences,
// write and tcsetattr on settings saved before anything changed.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "interpreter/main_loop.h"
#include "terminal/host/host.h"

uint64_t g_host_tty_bytes = 0;

namespace {

int s_in = -1, s_out = -1;
termios s_saved{};
// The tty's file status flags as they were, and as the front end runs with
// them (host_open makes reads non-blocking). The open file is shared with
// the shell the session came from and with every child a shell command
// starts: one left non-blocking makes their reads of the terminal fail.
int s_saved_flags = -1;
int s_run_flags = -1;
volatile sig_atomic_t s_active = 0;
volatile sig_atomic_t s_resumed = 0;
volatile sig_atomic_t s_hung_up = 0;
bool s_exit_paths = false;
std::terminate_handler s_prior_terminate = nullptr;

// Title push (XTWINOPS 22), alternate screen, button-event mouse in SGR
// form, bracketed paste, focus reports.
const char ENTER[] = "\x1b[22;0t\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1004h";
// Each step undone in reverse, with the scroll region, the attributes and
// the cursor back to the host's own.
const char LEAVE[] = "\x1b[?1004l\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[r\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";

void write_raw(const char* p, size_t n) {
  while (n > 0 && s_hung_up == 0) {
    const ssize_t w = ::write(s_out, p, n);
    if (w > 0) {
      g_host_tty_bytes += static_cast<uint64_t>(w);
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      pollfd pfd{s_out, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) <= 0) return;
    } else {
      // EIO after a hang-up: the terminal is gone, so are later writes.
      if (w < 0 && errno == EIO) s_hung_up = 1;
      return;
    }
  }
}

bool enter_raw() {
  termios raw = s_saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return tcsetattr(s_in, TCSANOW, &raw) == 0;
}

extern "C" void on_fatal(int sig) {
  host_tty_stop();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

extern "C" void on_stop(int sig) {
  const int saved = errno;
  const bool was = s_active != 0;
  host_tty_stop();
  std::signal(sig, SIG_DFL);
  // The handler runs with SIGTSTP blocked: unblock it so that the stop
  // happens here, and the code below runs after SIGCONT.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  // Continued: come back only when the screen was ours.
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  if (was) {
    host_tty_resume();
    s_resumed = 1;
  }
  errno = saved;
}

extern "C" void on_exit_restore() {
  host_tty_stop();
}

[[noreturn]] void on_terminate() {
  host_tty_stop();
  if (s_prior_terminate != nullptr) s_prior_terminate();
  std::abort();
}

}  // namespace

bool host_tty_start(int in_fd, int out_fd, const char* title) {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == 0 || std::strcmp(term, "dumb") == 0) return false;
  if (!isatty(in_fd) || tcgetattr(in_fd, &s_saved) != 0) return false;
  s_in = in_fd;
  s_out = out_fd;
  s_hung_up = 0;
  s_saved_flags = fcntl(in_fd, F_GETFL);
  s_run_flags = -1;
  if (!enter_raw()) return false;
  write_raw(ENTER, sizeof ENTER - 1);
  if (title != nullptr) {
    write_raw("\x1b]2;", 4);
    size_t n = 0;
    // A control byte would end the title early or drive the host.
    char clean[256];
    for (const char* p = title; *p != 0 && n < sizeof clean; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) clean[n++] = *p;
    }
    write_raw(clean, n);
    write_raw("\x07", 1);
  }
  s_active = 1;
  g_pump_last_words = host_tty_stop;
  return true;
}

void host_tty_stop() {
  if (s_active == 0) return;
  s_active = 0;
  write_raw(LEAVE, sizeof LEAVE - 1);
  tcsetattr(s_in, TCSANOW, &s_saved);
  if (s_saved_flags >= 0) {
    s_run_flags = fcntl(s_in, F_GETFL);
    fcntl(s_in, F_SETFL, s_saved_flags);
  }
}

void host_tty_resume() {
  if (s_active != 0 || s_in < 0) return;
  if (!enter_raw()) return;
  if (s_run_flags >= 0) fcntl(s_in, F_SETFL, s_run_flags);
  write_raw(ENTER, sizeof ENTER - 1);
  s_active = 1;
}

bool host_tty_active() { return s_active != 0; }

bool host_tty_take_resumed() {
  if (s_resumed == 0) return false;
  s_resumed = 0;
  return true;
}

void host_tty_install_exit_paths() {
  if (s_exit_paths) return;
  s_exit_paths = true;
  std::atexit(on_exit_restore);
  s_prior_terminate = std::set_terminate(on_terminate);
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_fatal;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_stop;
  sigaction(SIGTSTP, &sa, nullptr);
}

void host_tty_write(const char* bytes, size_t n) {
  if (s_out >= 0) write_raw(bytes, n);
}

int host_tty_out_fd() { return s_out; }
int host_tty_in_fd() { return s_in; }

void host_tty_size(int* rows, int* columns) {
  winsize ws{};
  if (s_out >= 0 && ioctl(s_out, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    *rows = ws.ws_row;
    *columns = ws.ws_col;
    return;
  }
  *rows = 24;
  *columns = 80;
}
