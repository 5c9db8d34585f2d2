// The front end as the terminal window's host: the host table the machine
// calls, the render tick, and the one wait of the front end, a poll over
// the tty and a self-pipe for SIGWINCH with its deadline on the monotonic
// clock. Output is flushed before every wait, at the end of a write and
// at most about 60 times a second while output streams.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "terminal/host/host.h"
#include "terminal/terminal.h"

namespace {

constexpr int RENDER_TICK_MS = 16;

HostRenderer s_render;
HostInput s_input;
TermHost s_table{};
bool s_open = false;
bool s_registered = false;
bool s_menu_wanted = false;
bool s_menu_open = false;
int (*s_prior_ask_quit)() = nullptr;
int (*s_prior_ask_text)(const char*, char*, size_t) = nullptr;
void (*s_prior_message)(const char*) = nullptr;
int (*s_prior_wait)(int) = nullptr;
bool s_focus = true;
int s_wake[2] = {-1, -1};
volatile sig_atomic_t s_winch = 0;
int64_t s_last_flush = 0;
int s_palette = 256;  // from terminfo when the front end opens

// Colours 16..31, both shades: the host's own foreground and background,
// then the frame's element colours.
const uint32_t SYSTEM_COLOURS[16] = {
  0x000000, 0xFFFFFF, 0xC8D0D4, 0x6A240A, 0x808080, 0xFFFFFF, 0x000000, 0xC8D0D4,
  0x000000, 0x000000, 0xFFFFFF, 0x808080, 0x6A240A, 0xFFFFFF, 0x000000, 0xE1FFFF,
};

void h_beep(void*, int) { s_render.out += '\a'; }
int h_focus(void*) { return s_focus ? 1 : 0; }
void h_invalidate(void*) { s_render.full = true; }
void h_scroll(void*, int first, int last, int lines) {
  if (g_term_instance != nullptr) host_render_scroll(&s_render, g_term_instance, first, last, lines);
}
void h_colours(void*, uint32_t out[16][2]) {
  for (int i = 0; i < 16; ++i) out[i][0] = out[i][1] = SYSTEM_COLOURS[i];
}
int h_menu(void*) { return 1; }
void h_copy(void*) { gui_term_copy_selection(); }

extern "C" void on_winch(int) {
  const int saved = errno;
  s_winch = 1;
  if (s_wake[1] >= 0) {
    const ssize_t w = ::write(s_wake[1], "w", 1);
    (void)w;
  }
  errno = saved;
}

void resize() {
  int rows = 0, cols = 0;
  host_tty_size(&rows, &cols);
  const char* ct = std::getenv("COLORTERM");
  const bool truecolor = ct != nullptr && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0);
  host_render_resize(&s_render, rows, cols, truecolor);
  s_render.colours = s_palette;
}

bool ending() { return g_pump_host_quits != 0 || g_quit_now != 0; }

// The front end's timers and the close request the decoder noted.
void host_ticks() {
  const int64_t now = host_now_ms();
  host_input_tick(&s_input, now);
  host_click_tick(now);
  if (s_input.events & HOST_EV_CLOSE) {
    s_input.events &= ~HOST_EV_CLOSE;
    host_close_request();
  }
}

// One key for the overlay: the next key the window queues (-1 when the
// session ends while it waits).
int overlay_key() {
  for (;;) {
    uint8_t k = 0;
    if (g_term_instance != nullptr && gui_term_read_key(g_term_instance, &k) == 1) {
      if (k == g_term_escape_key) g_escape_pending = 0;  // it answered the overlay
      return k == g_term_escape_key ? 27 : k;
    }
    if (g_escape_pending) {
      g_escape_pending = 0;  // the escape key answers the overlay
      return 27;
    }
    if (host_wait_key(-1) == -2) return -1;
  }
}

void overlay_show(const std::string& text) {
  s_render.overlay = text;
  host_flush();
}

void overlay_close() {
  s_render.overlay.clear();
  s_render.full = true;
  host_flush();
}

// The quit box's question as an overlay: Y or N (Escape: N).
int ask_quit() {
  overlay_show("Quit Silverfallow: Return To Windows ? (Y/N)");
  int answer = 0;
  for (;;) {
    const int k = overlay_key();
    if (k < 0) break;
    if (k == 'y' || k == 'Y') {
      answer = 'Y';
      break;
    }
    if (k == 'n' || k == 'N' || k == 27) {
      answer = 'N';
      break;
    }
  }
  overlay_close();
  return answer;
}

// A line typed into the overlay: Enter takes it, Escape cancels.
int ask_text(const char* prompt, char* out, size_t cap) {
  std::string text;
  int result = 0;
  for (;;) {
    overlay_show(std::string(prompt) + text);
    const int k = overlay_key();
    if (k < 0 || k == 27) break;
    if (k == 13) {
      std::snprintf(out, cap, "%s", text.c_str());
      result = 1;
      break;
    }
    if (k == 8) {
      if (!text.empty()) text.pop_back();
    } else if (k >= 0x20 && k < 0x7F && text.size() + 1 < cap) {
      text.push_back(static_cast<char>(k));
    }
  }
  overlay_close();
  return result;
}

void show_message(const char* text) {
  overlay_show(std::string(text) + " (any key)");
  overlay_key();
  overlay_close();
}

// The menu the prefix key opened: one key chooses a command.
void run_menu() {
  s_menu_wanted = false;
  s_menu_open = true;
  overlay_show("Menu: 1-9 0 F1-F10  r CR  x Exit  c Copy  v Paste  p Print setup  f Print font  a Autosize  "
               "w 132 columns  e s l ODBC  Esc none");
  const int k = overlay_key();
  s_menu_open = false;
  overlay_close();
  if (k < 0 || k == 27) return;
  if (k == g_host_menu_key) {
    gui_term_queue_key(static_cast<uint8_t>(k));  // typed twice: the key itself
    return;
  }
  struct Choice {
    char key;
    int id;
  };
  static const Choice CHOICES[] = {{'r', 150}, {'x', 101}, {'c', 103}, {'v', 110}, {'p', 104},   {'f', 109},
                                   {'a', 701}, {'w', 702}, {'e', 40001}, {'s', 40002}, {'l', 40003}};
  if (k >= '1' && k <= '9') {
    gui_frame_command(151 + (k - '1'));
    return;
  }
  if (k == '0') {
    gui_frame_command(160);
    return;
  }
  for (const Choice& c : CHOICES) {
    if (k == c.key || k == c.key - 32) {
      if (gui_frame_command(c.id) == 0) show_message("not available now");
      return;
    }
  }
}

// The console's phases: around a shell the screen is left in cooked mode
// (what the child writes stays on the user's screen) and re-entered with a
// full repaint; at the end it is left for good.
void host_phase(int phase) {
  if (phase == 2) {
    host_flush();
    host_tty_stop();
  } else if (phase == 3) {
    host_tty_resume();
    s_render.full = true;
    host_flush();
  } else if (phase == 4 || phase == 5) {
    host_close();
  }
}

void read_tty() {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(host_tty_in_fd(), buf, sizeof buf);
    if (n > 0) {
      host_input_feed(&s_input, buf, static_cast<size_t>(n), host_now_ms());
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n == 0 || (errno != EINTR)) return;
  }
}

}  // namespace

int64_t host_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool host_open(TermInstance* t, int in_fd, int out_fd, const char* title) {
  if (t == nullptr || !host_tty_start(in_fd, out_fd, title)) return false;
  host_tty_install_exit_paths();
  // The tty is read after poll says so; a read never blocks the session.
  fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  if (s_wake[0] < 0 && pipe2(s_wake, O_NONBLOCK | O_CLOEXEC) != 0) s_wake[0] = s_wake[1] = -1;
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_winch;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
  s_table = TermHost{};
  s_table.beep = h_beep;
  s_table.has_focus = h_focus;
  s_table.invalidate = h_invalidate;
  s_table.repaint = h_invalidate;
  s_table.scroll_hint = h_scroll;
  s_table.system_colours = h_colours;
  s_table.has_terminal_menu = h_menu;
  s_table.copy_selection = h_copy;
  g_term_host = &s_table;
  if (g_term_key_wait != host_wait_key) s_prior_wait = g_term_key_wait;
  g_term_key_wait = host_wait_key;
  g_term_host_phase = host_phase;
  if (g_gui_quit_ask != ask_quit) {
    s_prior_ask_quit = g_gui_quit_ask;
    s_prior_ask_text = g_host_ask_text;
    s_prior_message = g_host_message;
  }
  g_gui_quit_ask = ask_quit;
  g_host_ask_text = ask_text;
  g_host_message = show_message;
  if (!s_registered) s_registered = sys_pump_register(host_pump, in_fd);
  h_colours(nullptr, &g_term_colours[16]);
  s_input = HostInput{};
  t->mouse_actions = 1;  // on until ESC 'G' 2
  if (g_path_settings_ini[0] != 0) {
    // [Host] menu_key: the control character's code; one the quit key or
    // the escape key uses keeps the default.
    char value[16] = {};
    os_ini_get(g_path_settings_ini, "Host", "menu_key", "", value, sizeof value);
    const int key = std::atoi(value);
    if (key >= 1 && key < 0x20 && key != g_quit_key && key != g_term_escape_key && key != 3) {
      g_host_menu_key = static_cast<uint8_t>(key);
    }
  }
  const char* esc = std::getenv("VELLUM_ESCAPE_TIME");
  if (esc != nullptr) s_input.escape_time_ms = std::atoi(esc);
  s_palette = host_render_palette(host_tty_colours());
  resize();
  s_open = true;
  host_flush();
  return true;
}

void host_send_to_tty(const std::string& bytes) { s_render.out += bytes; }

void host_close_request() {
  if (g_opt_nowinclose) return;
  // The quit box asks even when a DEBUG= program is set.
  g_gui_close_box = 1;
  sys_quit_request();
}

void host_close() {
  if (!s_open) return;
  host_flush();
  host_tty_stop();
  if (g_term_host == &s_table) g_term_host = nullptr;
  if (g_term_key_wait == host_wait_key) g_term_key_wait = s_prior_wait;
  g_term_host_phase = nullptr;
  if (g_gui_quit_ask == ask_quit) {
    // Messages after the screen is restored go to standard error again.
    g_gui_quit_ask = s_prior_ask_quit;
    g_host_ask_text = s_prior_ask_text;
    g_host_message = s_prior_message;
  }
  s_open = false;
}

void host_flush() {
  if (!s_open || g_term_instance == nullptr) return;
  if (host_tty_take_resumed()) s_render.full = true;
  if (s_winch != 0) {
    s_winch = 0;
    resize();
  }
  host_render_frame(&s_render, g_term_instance);
  if (!s_render.out.empty()) {
    host_tty_write(s_render.out.data(), s_render.out.size());
    s_render.out.clear();
  }
  s_last_flush = host_now_ms();
}

void host_pump() {
  // Around a shell the tty is the child's: nothing is read from it.
  if (!s_open || !host_tty_active()) return;
  pollfd pfd{host_tty_in_fd(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) read_tty();
  host_ticks();
  if (s_winch != 0 || host_now_ms() - s_last_flush >= RENDER_TICK_MS) host_flush();
}

int host_wait_key(int timeout_ms) {
  if (!s_open) return -2;
  const int64_t deadline = timeout_ms < 0 ? -1 : host_now_ms() + timeout_ms;
  for (;;) {
    if (ending()) return -2;
    if (g_term_instance != nullptr && g_term_instance->keys_waiting > 0) return 1;
    if (g_escape_pending) return 0;
    host_flush();
    const int64_t now = host_now_ms();
    if (deadline >= 0 && now >= deadline) return 0;
    int wait = deadline < 0 ? -1 : static_cast<int>(deadline - now);
    for (const int next : {host_input_deadline(&s_input, now), host_click_deadline(now)}) {
      if (next >= 0 && (wait < 0 || next < wait)) wait = next;
    }
    // The pump's poll: the tty, the resize pipe, every registered source
    // and the signals (SIGINT an escape, SIGTERM/SIGHUP the session's end
    // through RELEASE, run by the pump itself).
    pollfd pfd[2] = {{host_tty_in_fd(), POLLIN, 0}, {s_wake[0], POLLIN, 0}};
    const int n = sys_pump_wait(pfd, s_wake[0] >= 0 ? 2 : 1, wait);
    if (n > 0 && s_wake[0] >= 0 && (pfd[1].revents & POLLIN)) {
      char drain[32];
      while (::read(s_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (n > 0 && (pfd[0].revents & (POLLHUP | POLLERR)) && !(pfd[0].revents & POLLIN)) {
      // The terminal is gone: the session ends as after a hang-up.
      g_quit_now = 1;
      return -2;
    }
    if (n > 0 && (pfd[0].revents & POLLIN)) read_tty();
    host_ticks();
    if (s_menu_wanted) run_menu();
  }
}

uint8_t g_host_menu_key = 0x1D;

bool host_menu_request() {
  // Typed twice (while the menu is asked for or open): the key itself.
  if (s_menu_open) return false;
  if (s_menu_wanted) {
    s_menu_wanted = false;
    return false;
  }
  s_menu_wanted = true;
  return true;
}
