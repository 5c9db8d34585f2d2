// The text-window engine on a headless 80 x 24 terminal window with the
// native model (WINDOWCOUNT 110), beside a naive engine that repaints the
// whole screen from worldv1 after every operation, and beside ncurses
// (newterm with TERM=xterm on a byte counter) doing the same work:
//   1. 100 overlapping bordered 20 x 10 windows created, raised in a
//      shuffled order, then dropped in another;
//   2. lines of 38 characters written and scrolled (a) in the full-screen
//      base window, (b) in a bordered 40 x 10 window (a scrolling
//      sub-window under ncurses).
// Time per operation and bytes sent per operation, with the goals: (1) at
// least 5 x fewer bytes than the naive repaint, bytes and time within 2 x
// of ncurses; (2a) at most the line's length + 16 bytes; (2b) at most a
// quarter of the naive repaint (its ratio to ncurses only printed).
//
//   bench_windows [lines]      (5000 by default)
#include <ncurses.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/gui_settings.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"
#include "values/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WINDOWS = 100;
constexpr int LINE = 38;

uint64_t g_bytes = 0;
void count_bytes(const uint8_t*, int n) { g_bytes += static_cast<uint64_t>(n); }

DeviceEntry g_device{};

struct Result {
  double us_per_op;
  double bytes_per_op;
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_windows: %s\n", what);
  std::exit(1);
}

// The shipped native model on a windowed device drawn into a headless
// terminal window, and the window system on it.
void start_engine() {
  std::ifstream in(std::string(VELLUM_SOURCE_ROOT) + "/config/term_native.tcfg");
  std::ostringstream text;
  text << in.rdbuf();
  TcfgConfig config;
  std::string error;
  if (!tcfg_compile(text.str(), &config, &error) || config.models.empty()) fail(error.c_str());
  const TcfgModel& m = config.models[0];
  std::memcpy(g_device.name, "T0", 2);
  g_device.device_class = DEVCLASS_TERMINAL;
  g_device.window_mode = 1;
  if (!term_definition_install(&g_device, m.def.data(), m.def.size()) || !term_definition_setup(&g_device)) {
    fail("the model did not prepare");
  }
  g_device.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
  g_device.buffer_size = 2048;
  g_cur_device = &g_device;
  gui_settings_defaults();
  term_headless_install(nullptr);
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 80, 25};
  if (gui_term_create(&packet) != 1) fail("no terminal window");
  term_current_set(&g_device);
  g_window_count = 112;  // WINDOWCOUNT 110
  g_io_status = 0;
  if (!term_init()) fail("term_init");
  twin_refresh_screen();
  g_twin_paint_trace = count_bytes;
}

int window_row(int i) { return (i * 3) % 15; }
int window_col(int i) { return (i * 7) % 61; }

// The naive engine: the operation's own painting goes nowhere (the
// terminal and the tracked modes stay as they were), then the whole screen
// is painted from worldv1.
struct Naive {
  bool on;
  DeviceEntry* device = nullptr;
  TerminalOutputModes modes{};
  void before() {
    if (!on) return;
    twin_paint_flush();
    g_twin_paint_trace = nullptr;
    device = g_term_cur.device;
    g_term_cur.device = nullptr;
    modes = g_term_modes;
  }
  void after() {
    if (!on) return;
    twin_paint_flush();
    g_term_cur.device = device;
    g_term_modes = modes;
    g_twin_paint_trace = count_bytes;
    twin_refresh_screen();
  }
};

// Window i's name, "W<i>" blank padded.
void window_name(int i, char name[8]) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "W%d", i);
  std::memset(name, ' ', 8);
  std::memcpy(name, text, static_cast<size_t>(n < 8 ? n : 8));
}

WindowRecord* find(int i) {
  char name[8];
  window_name(i, name);
  return twin_find_on_stack(name);
}

Result engine_windows(bool naive_repaint) {
  Naive naive{naive_repaint};
  twin_drop_all(1);
  std::mt19937 rng(41);
  std::vector<int> order(WINDOWS);
  for (int i = 0; i < WINDOWS; ++i) order[static_cast<size_t>(i)] = i;
  g_bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < WINDOWS; ++i) {
    naive.before();
    twin_create_defaults(window_row(i), window_col(i), 10, 20);
    char name[8];
    window_name(i, name);
    g_twin_create.name = name;
    g_twin_create.border = 1;
    g_twin_create.border_type = TWB_GRAPHICS;
    g_twin_create.border_colour = 0x4F;
    g_twin_create.fill_char = static_cast<uint8_t>('a' + i % 26);
    g_twin_create.fill_colour = static_cast<uint8_t>(0x10 * (1 + i % 7) + 0x0F);
    if (!twin_create()) fail("create");
    twin_paint_top_down(g_cur_window, 0);
    naive.after();
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    naive.before();
    twin_select(find(i), 1);
    naive.after();
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    naive.before();
    twin_drop(find(i));
    naive.after();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (g_io_status != 0) fail("an operation failed");
  return {us / (3 * WINDOWS), static_cast<double>(g_bytes) / (3 * WINDOWS)};
}

std::string line_text(int i) {
  std::string s(LINE, ' ');
  for (int c = 0; c < LINE; ++c) s[static_cast<size_t>(c)] = static_cast<char>('!' + (i * 7 + c) % 90);
  return s;
}

// Writes the line at the current window's last row as the output path
// does (planes, then the row run), and the line feed that scrolls.
void put_line(WindowRecord* w, const std::string& text) {
  w->cur_row = w->inner_height - 1;
  w->cur_col = 0;
  const int at = (w->inner_row_off + w->cur_row) * w->width + w->inner_col_off;
  std::memcpy(w->text + at, text.data(), text.size());
  twin_write_row_run(0, static_cast<int>(text.size()));
  w->cur_col = static_cast<int>(text.size());
  twin_flush_output(w, 0);
  twin_scroll_up_line(0);
  w->cur_col = 0;
}

Result engine_lines(bool bordered, bool naive_repaint, int lines) {
  Naive naive{naive_repaint};
  twin_drop_all(1);
  if (bordered) {
    twin_create_defaults(5, 20, 10, 40);
    g_twin_create.border = 1;
    g_twin_create.border_type = TWB_GRAPHICS;
    if (!twin_create()) fail("create");
    twin_paint_top_down(g_cur_window, 0);
  }
  WindowRecord* w = g_cur_window;
  g_cur_window->cur_row = w->inner_height - 1;
  twin_flush_output(w, 1);
  g_bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    naive.before();
    put_line(w, line_text(i));
    naive.after();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (g_io_status != 0) fail("a line failed");
  return {us / lines, static_cast<double>(g_bytes) / lines};
}

// ---- ncurses on a byte counter --------------------------------------------------------------
// ncurses writes its buffer to the output's descriptor itself, so the
// counter is a temporary file's offset.
FILE* g_curses_out = nullptr;

uint64_t curses_offset() {
  std::fflush(g_curses_out);
  return static_cast<uint64_t>(lseek(fileno(g_curses_out), 0, SEEK_CUR));
}

SCREEN* start_curses(FILE** out, FILE** in) {
  setenv("LINES", "24", 1);
  setenv("COLUMNS", "80", 1);
  use_env(TRUE);
  *out = bench_scratch::anonymous_file();
  *in = std::fopen("/dev/null", "r");
  if (*out == nullptr || *in == nullptr) fail("no counter file");
  g_curses_out = *out;
  SCREEN* screen = newterm("xterm", *out, *in);
  if (screen == nullptr) fail("ncurses has no xterm");
  set_term(screen);
  start_color();
  for (short p = 1; p <= 7; ++p) init_pair(p, COLOR_WHITE, p);
  refresh();
  return screen;
}

void stop_curses(SCREEN* screen, FILE* out, FILE* in) {
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
}

Result curses_windows() {
  FILE *out, *in;
  SCREEN* screen = start_curses(&out, &in);
  std::vector<WINDOW*> made(WINDOWS);
  std::vector<int> stack;  // bottom to top
  std::mt19937 rng(41);
  std::vector<int> order(WINDOWS);
  for (int i = 0; i < WINDOWS; ++i) order[static_cast<size_t>(i)] = i;
  const uint64_t first = curses_offset();
  const auto start = Clock::now();
  for (int i = 0; i < WINDOWS; ++i) {
    WINDOW* win = newwin(10, 20, window_row(i), window_col(i));
    wbkgd(win, static_cast<chtype>('a' + i % 26) | COLOR_PAIR(1 + i % 7));
    box(win, 0, 0);
    wnoutrefresh(win);
    doupdate();
    made[static_cast<size_t>(i)] = win;
    stack.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    touchwin(made[static_cast<size_t>(i)]);
    wnoutrefresh(made[static_cast<size_t>(i)]);
    doupdate();
    stack.erase(std::find(stack.begin(), stack.end(), i));
    stack.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    delwin(made[static_cast<size_t>(i)]);
    stack.erase(std::find(stack.begin(), stack.end(), i));
    // What lay beneath shows again.
    touchwin(stdscr);
    wnoutrefresh(stdscr);
    for (int j : stack) {
      touchwin(made[static_cast<size_t>(j)]);
      wnoutrefresh(made[static_cast<size_t>(j)]);
    }
    doupdate();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const Result r{us / (3 * WINDOWS), static_cast<double>(curses_offset() - first) / (3 * WINDOWS)};
  stop_curses(screen, out, in);
  return r;
}

Result curses_lines(bool bordered, int lines) {
  FILE *out, *in;
  SCREEN* screen = start_curses(&out, &in);
  WINDOW* frame = nullptr;
  WINDOW* win = stdscr;
  if (bordered) {
    frame = newwin(10, 40, 5, 20);
    box(frame, 0, 0);
    wrefresh(frame);
    win = derwin(frame, 8, 38, 1, 1);
  }
  scrollok(win, TRUE);
  const int last = bordered ? 7 : 23;
  const uint64_t first = curses_offset();
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    wmove(win, last, 0);
    waddstr(win, line_text(i).c_str());
    waddch(win, '\n');
    wrefresh(win);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const Result r{us / lines, static_cast<double>(curses_offset() - first) / lines};
  if (bordered) {
    delwin(win);
    delwin(frame);
  }
  stop_curses(screen, out, in);
  return r;
}

void row(const char* name, const Result& r) {
  std::printf("  %-26s %10.2f us/op %10.1f bytes/op\n", name, r.us_per_op, r.bytes_per_op);
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5000;
  start_engine();

  std::printf("1. %d bordered 20 x 10 windows created, raised, dropped (%d operations)\n", WINDOWS, 3 * WINDOWS);
  const Result ours1 = engine_windows(false);
  const Result naive1 = engine_windows(true);
  const Result curses1 = curses_windows();
  row("engine", ours1);
  row("naive full repaint", naive1);
  row("ncurses", curses1);
  const double fewer = naive1.bytes_per_op / ours1.bytes_per_op;
  const double bytes_vs = ours1.bytes_per_op / curses1.bytes_per_op;
  const double time_vs = ours1.us_per_op / curses1.us_per_op;
  std::printf("  naive/engine bytes %.1f (goal >= 5: %s); engine/ncurses bytes %.2f, time %.2f (goal <= 2: %s, %s)\n",
              fewer, verdict(fewer >= 5), bytes_vs, time_vs, verdict(bytes_vs <= 2), verdict(time_vs <= 2));

  std::printf("2. %d lines of %d characters written and scrolled\n", lines, LINE);
  const Result a = engine_lines(false, false, lines);
  const Result a_naive = engine_lines(false, true, lines);
  const Result a_curses = curses_lines(false, lines);
  std::printf(" (a) full-screen base window\n");
  row("engine", a);
  row("naive full repaint", a_naive);
  row("ncurses stdscr", a_curses);
  std::printf("  engine bytes/line %.1f (goal <= %d: %s); engine/ncurses bytes %.2f, time %.2f\n", a.bytes_per_op,
              LINE + 16, verdict(a.bytes_per_op <= LINE + 16), a.bytes_per_op / a_curses.bytes_per_op,
              a.us_per_op / a_curses.us_per_op);
  const Result b = engine_lines(true, false, lines);
  const Result b_naive = engine_lines(true, true, lines);
  const Result b_curses = curses_lines(true, lines);
  std::printf(" (b) bordered 40 x 10 window\n");
  row("engine", b);
  row("naive full repaint", b_naive);
  row("ncurses sub-window", b_curses);
  const double quarter = b.bytes_per_op / b_naive.bytes_per_op;
  std::printf("  engine/naive bytes %.2f (goal <= 0.25: %s); engine/ncurses bytes %.2f, time %.2f\n", quarter,
              verdict(quarter <= 0.25), b.bytes_per_op / b_curses.bytes_per_op, b.us_per_op / b_curses.us_per_op);
  return 0;
}
