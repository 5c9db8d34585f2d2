// WINDOW statements on the windowed terminal's driver: the packets that
// WINDOWCREATE, WINDOWSELECT and WINDOWDELETE send (operation 25 of the
// terminal driver, the window command engine behind it) on a headless
// 132 x 25 terminal window with the native model (WINDOWCOUNT 110):
// 100 overlapping bordered 20 x 8 windows created, selected in reverse
// order, then deleted one by one. Beside it, in the same run:
//   - the naive count: the bytes of a full-screen repaint after every
//     statement;
//   - ncurses with its panel library on an xterm byte counter: newwin and
//     new_panel, top_panel, del_panel, each followed by update_panels and
//     doupdate.
// Printed: time per statement and bytes sent per statement, with the
// goals: at most a fifth of the naive bytes, within 2 x of ncurses' bytes
// and time. Then FINPUT's field editor on the same terminal: the bytes
// sent per typed key in a 40-column field of maximum length 80 and of
// 2,000 (the goal: the same per key for both, no redraw of the whole
// field per key).
//
//   bench_window_statements [rounds]      (3 by default)
#include <ncurses.h>
#include <panel.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/form_engine.h"
#include "terminal/gui_settings.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_output.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"
#include "terminal/window_verb.h"
#include "values/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WINDOWS = 100;
constexpr int ROWS = 25, COLS = 132;
constexpr int STATEMENTS = 3 * WINDOWS;

uint64_t g_bytes = 0;
void count_bytes(const uint8_t*, int n) { g_bytes += static_cast<uint64_t>(n); }

DeviceEntry g_device{};

struct Result {
  double us_per_statement;
  double bytes_per_statement;
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_window_statements: %s\n", what);
  std::exit(1);
}

void start_engine() {
  std::ifstream in(std::string(VELLUM_SOURCE_ROOT) + "/config/term_native.tcfg");
  std::ostringstream text;
  text << in.rdbuf();
  std::string model = text.str();
  const size_t at = model.find("columns 80");
  if (at != std::string::npos) model.replace(at, 10, "columns 132");
  TcfgConfig config;
  std::string error;
  if (!tcfg_compile(model, &config, &error) || config.models.empty()) fail(error.c_str());
  const TcfgModel& m = config.models[0];
  std::memcpy(g_device.name, "T0", 2);
  g_device.device_class = DEVCLASS_TERMINAL;
  g_device.window_mode = 1;
  g_device.driver = term_driver;
  if (!term_definition_install(&g_device, m.def.data(), m.def.size()) || !term_definition_setup(&g_device)) {
    fail("the model did not prepare");
  }
  g_device.buffer_size = 2048;
  g_cur_device = &g_device;
  gui_settings_defaults();
  term_headless_install(nullptr);
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, COLS, ROWS};
  if (gui_term_create(&packet) != 1) fail("no terminal window");
  term_current_set(&g_device);
  g_window_count = 110;
  g_io_status = 0;
  if (!term_init()) fail("term_init");
  g_device.term_attached = 1;
  term_mnemonic_reset();
  if (buf_io_reserve(4096) != 0) fail("no I/O buffer");
  twin_refresh_screen();
  g_twin_paint_trace = count_bytes;
}

int window_row(int i) { return (i * 3) % 17; }
int window_col(int i) { return (i * 7) % 112; }

// The packets as verb_window builds them.
struct Packet {
  uint8_t bytes[128];
  uint8_t* end;
  explicit Packet(int sub) {
    twin_packet_head(bytes, 0, sub);
    end = bytes + TWIN_PKT_OPERANDS;
  }
  void number(int v) {
    *end++ = static_cast<uint8_t>(v >> 8);
    *end++ = static_cast<uint8_t>(v);
  }
  void name(int i) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "W%d", i);
    *end++ = 4;
    *end++ = static_cast<uint8_t>(n);
    std::memcpy(end, text, static_cast<size_t>(n));
    end += n;
  }
  void record(std::initializer_list<int> r) {
    for (int b : r) *end++ = static_cast<uint8_t>(b);
  }
  // Operation 25 of the terminal driver, as the statement calls it.
  void send() {
    twin_packet_lengths(bytes, end);
    std::memcpy(g_io_buffer, bytes, static_cast<size_t>(end - bytes));
    g_io_op = CHAN_OP_TERM_WINDOW;
    term_driver();
    if (g_io_status != 0) fail("a statement failed");
  }
};

// WINDOWCREATE (20,8,col,row)"BORDER=LG","NAME=Wi","INIT=CHAR x"
void create(int i) {
  Packet p(0);
  p.number(20);
  p.number(8);
  p.number(window_col(i));
  p.number(window_row(i));
  p.record({0, 1});
  p.name(i);
  p.record({5, 2, 'a' + i % 26});
  p.send();
}

// WINDOWSELECT ("Wi"), WINDOWDELETE ("Wi")
void by_name(int sub, int i) {
  Packet p(sub);
  p.name(i);
  p.send();
}

// The statements; with naive set, after each one the whole screen is
// repainted and only those bytes are counted.
Result engine(bool naive) {
  g_twin_paint_trace = naive ? nullptr : count_bytes;
  g_bytes = 0;
  double us = 0;
  const auto run = [&](auto&& statement) {
    const auto start = Clock::now();
    statement();
    us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (naive) {
      g_twin_paint_trace = count_bytes;
      twin_refresh_screen();
      g_twin_paint_trace = nullptr;
    }
  };
  for (int i = 0; i < WINDOWS; ++i) run([&] { create(i); });
  for (int i = WINDOWS - 1; i >= 0; --i) run([&] { by_name(2, i); });
  for (int i = 0; i < WINDOWS; ++i) run([&] { by_name(1, i); });
  g_twin_paint_trace = count_bytes;
  return {us / STATEMENTS, static_cast<double>(g_bytes) / STATEMENTS};
}

// ---- ncurses and its panels on an xterm byte counter ------------------------------------
FILE* g_curses_out = nullptr;

uint64_t curses_offset() {
  std::fflush(g_curses_out);
  return static_cast<uint64_t>(lseek(fileno(g_curses_out), 0, SEEK_CUR));
}

Result curses() {
  setenv("LINES", "25", 1);
  setenv("COLUMNS", "132", 1);
  use_env(TRUE);
  FILE* out = bench_scratch::anonymous_file();
  FILE* in = std::fopen("/dev/null", "r");
  if (out == nullptr || in == nullptr) fail("no counter file");
  g_curses_out = out;
  SCREEN* screen = newterm("xterm", out, in);
  if (screen == nullptr) fail("ncurses has no xterm");
  set_term(screen);
  refresh();
  std::vector<WINDOW*> wins(WINDOWS);
  std::vector<PANEL*> panels(WINDOWS);
  const uint64_t first = curses_offset();
  const auto start = Clock::now();
  for (int i = 0; i < WINDOWS; ++i) {
    wins[static_cast<size_t>(i)] = newwin(8, 20, window_row(i), window_col(i));
    wbkgd(wins[static_cast<size_t>(i)], static_cast<chtype>('a' + i % 26));
    box(wins[static_cast<size_t>(i)], 0, 0);
    panels[static_cast<size_t>(i)] = new_panel(wins[static_cast<size_t>(i)]);
    update_panels();
    doupdate();
  }
  for (int i = WINDOWS - 1; i >= 0; --i) {
    top_panel(panels[static_cast<size_t>(i)]);
    update_panels();
    doupdate();
  }
  for (int i = 0; i < WINDOWS; ++i) {
    del_panel(panels[static_cast<size_t>(i)]);
    delwin(wins[static_cast<size_t>(i)]);
    update_panels();
    doupdate();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const Result r{us / STATEMENTS, static_cast<double>(curses_offset() - first) / STATEMENTS};
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
  return r;
}

// ---- FINPUT: bytes per typed key ----------------------------------------------
std::string g_keys;
size_t g_key_at = 0;
int typed_key(DeviceEntry*, uint8_t* out, int, int) {
  if (g_key_at >= g_keys.size()) return 0;
  *out = static_cast<uint8_t>(g_keys[g_key_at++]);
  return 1;
}

constexpr int TYPED = 75;  // past the 40-column window: it scrolls from the 41st key

// Bytes a FINPUT of `keys` typed keys and CR sends in a 40-column field.
uint64_t finput_bytes(int max_len, int keys) {
  g_keys = std::string(static_cast<size_t>(keys), 'k') + "\r";
  g_key_at = 0;
  g_cur_driver = term_driver;
  g_cur_key_len = 0;
  g_term_read_char = typed_key;
  FormEditSpec spec;
  spec.column = 10;
  spec.row = 20;
  spec.width_byte = 40;
  spec.max_len = max_len;
  std::string text;
  g_bytes = 0;
  if (form_edit_field(spec, "", &text) != FormEnd::ASSIGN || static_cast<int>(text.size()) != keys) {
    fail("FINPUT did not take the keys");
  }
  return g_bytes;
}

// Per typed key: the run with keys less the run without (the field's
// first display and the end are the same in both).
double finput_bytes_per_key(int max_len) {
  const uint64_t none = finput_bytes(max_len, 0);
  const uint64_t typed = finput_bytes(max_len, TYPED);
  return static_cast<double>(typed - none) / TYPED;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) fail("rounds must be at least 1");
  start_engine();
  Result best_engine{1e18, 0}, best_curses{1e18, 0};
  Result naive{};
  for (int r = 0; r < rounds; ++r) {
    const Result e = engine(false);
    if (e.us_per_statement < best_engine.us_per_statement) best_engine = e;
    const Result c = curses();
    if (c.us_per_statement < best_curses.us_per_statement) best_curses = c;
  }
  naive = engine(true);
  std::printf("WINDOW statements, 100 bordered 20 x 8 windows created, selected in reverse, deleted (132 x 25):\n");
  std::printf("  %-22s %9.2f us/statement %9.1f bytes/statement\n", "engine", best_engine.us_per_statement,
              best_engine.bytes_per_statement);
  std::printf("  %-22s %9s                %9.1f bytes/statement\n", "naive full repaint", "", naive.bytes_per_statement);
  std::printf("  %-22s %9.2f us/statement %9.1f bytes/statement\n", "ncurses + panels", best_curses.us_per_statement,
              best_curses.bytes_per_statement);
  const double fifth = best_engine.bytes_per_statement / naive.bytes_per_statement;
  const double bytes = best_engine.bytes_per_statement / best_curses.bytes_per_statement;
  const double time = best_engine.us_per_statement / best_curses.us_per_statement;
  std::printf("  engine/naive bytes %.3f (goal <= 0.2: %s); engine/ncurses bytes %.2f (goal <= 2: %s), time %.2f "
              "(goal <= 2: %s)\n",
              fifth, fifth <= 0.2 ? "met" : "missed", bytes, bytes <= 2 ? "met" : "missed", time,
              time <= 2 ? "met" : "missed");
  g_twin_paint_trace = count_bytes;
  const double short_field = finput_bytes_per_key(80);
  const double long_field = finput_bytes_per_key(2000);
  std::printf("FINPUT, %d keys typed into a 40-column field:\n", TYPED);
  std::printf("  %-22s %9.1f bytes/key\n", "maximum length 80", short_field);
  std::printf("  %-22s %9.1f bytes/key\n", "maximum length 2,000", long_field);
  const double same = long_field / short_field;
  std::printf("  2,000 / 80 bytes per key %.2f (goal: the same, <= 1.1: %s)\n", same, same <= 1.1 ? "met" : "missed");
  return 0;
}
