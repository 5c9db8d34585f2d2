// The front end's harness: a terminal window shown in the tty it runs in,
// driven by the tmux tests. It draws a screen of colours and box drawing,
// then logs every key the window queues as a decimal number per line (and
// "escape" when an escape or quit was noted) until 'q' is typed.
//   term_host_harness LOG keys    the key loop
//   term_host_harness LOG idle    waits 2 s for a key, logs its CPU time (ms)
//   term_host_harness LOG abort   draws, then aborts (SIGABRT)
//   term_host_harness LOG stream FILE   writes FILE through the window
//   term_host_harness LOG quit    the key loop; the quit key runs the quit box
//   term_host_harness LOG shell   the key loop; 's' runs a shell command
//                                 through os_shell (exit phases 2 and 3)
//                                 that ends when a line is typed
// SIGTERM and SIGHUP end it as RELEASE would: "ended", the tty restored.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/terminal.h"

namespace {

FILE* s_log = nullptr;

void out(const std::string& bytes) {
  gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::string at(int row, int col) { return std::string("\x1b" "1") + static_cast<char>(row) + static_cast<char>(col); }
std::string colour(int fg, int bg) { return std::string("\x1b" "F") + static_cast<char>(fg) + "\x1b" "B" + static_cast<char>(bg); }

void draw_demo() {
  out(at(1, 2) + colour(12, 17) + "Red" + colour(10, 17) + " Green" + colour(16, 17) + " caf\xE9 \x80");
  // A box in line graphics (index = byte & 15: '@' -, 'A' |, 'B'..'E' corners).
  out(at(3, 2) + "\x1bG\x01" + "B@@C" + at(4, 2) + "A" + at(4, 5) + "A" + at(5, 2) + "D@@E" + "\x1bG" +
      std::string(1, '\0'));
  out(at(7, 2) + "ready");
}

// The session's end through the pump (SIGTERM, SIGHUP, a lost tty).
void release_session() {
  std::fprintf(s_log, "ended\n");
  std::fclose(s_log);
  host_close();
  std::exit(0);
}

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1000.0 + ru.ru_utime.tv_usec / 1000.0 + ru.ru_stime.tv_sec * 1000.0 +
         ru.ru_stime.tv_usec / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: term_host_harness LOG keys|idle|abort|stream FILE\n");
    return 2;
  }
  s_log = std::fopen(argv[1], "w");
  if (s_log == nullptr) return 2;
  const std::string mode = argv[2];
  sys_pump_install_signals();
  exec_quit_session = release_session;
  sys_console_phase = term_console_phase;
  gui_settings_defaults();
  gui_term_font_refcount(1);
  TermCreatePacket packet{nullptr, 1, 80, 25};
  if (gui_term_create(&packet) != 1) return 2;
  if (!host_open(g_term_instance, 0, 1, "vellum harness")) {
    std::fprintf(stderr, "no terminal: line mode\n");
    return 3;
  }
  if (mode == "stream" && argc > 3) {
    FILE* f = std::fopen(argv[3], "rb");
    if (f == nullptr) return 2;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(buf), static_cast<int>(n));
      host_pump();
    }
    std::fclose(f);
    host_flush();
    std::fprintf(s_log, "done\n");
    std::fclose(s_log);
    host_wait_key(-1);
    host_close();
    return 0;
  }
  draw_demo();
  host_flush();
  std::fprintf(s_log, "ready %d\n", static_cast<int>(getpid()));
  std::fflush(s_log);
  if (mode == "abort") std::abort();
  if (mode == "idle") {
    const double before = cpu_ms();
    host_wait_key(2000);
    std::fprintf(s_log, "cpu %.1f\n", cpu_ms() - before);
    std::fclose(s_log);
    host_close();
    return 0;
  }
  for (;;) {
    const int r = host_wait_key(-1);
    if (r == -2) {
      std::fprintf(s_log, "ended\n");
      break;
    }
    if (g_escape_pending) {
      g_escape_pending = 0;
      std::fprintf(s_log, "escape\n");
      if (g_quit_requested != 0 && mode == "quit") {
        std::fflush(s_log);
        const int box = gui_quit_box();  // Y ends the process through RELEASE
        std::fprintf(s_log, "quit box %d\n", box);
      }
    }
    uint8_t key = 0;
    bool quit = false;
    while (gui_term_read_key(g_term_instance, &key) == 1) {
      std::fprintf(s_log, "%d\n", key);
      char line[32];
      std::snprintf(line, sizeof line, "key %3d", key);
      out(at(9, 2) + line);
      if (key == 'q') quit = true;
      if (key == 's' && mode == "shell") {
        // The command stays until the test types a line, so the test sees
        // the user's own screen while it runs.
        os_shell("printf 'shell-ran\\n'; read line");
        std::fprintf(s_log, "shell done\n");
      }
    }
    std::fflush(s_log);
    if (quit) break;
  }
  std::fclose(s_log);
  host_close();
  return 0;
}
