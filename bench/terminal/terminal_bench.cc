// Terminal output through channel 0's driver on the headless terminal
// window at 132 x 25 (the shipped window model at 132 columns), counting
// the time and the bytes the window receives:
//   (1) plain text into the base window;
//   (2) the same with a mnemonic every 10 characters and a colour change
//       every 40;
//   (3) a 5,000-line listing into the base window and into a 40 x 10
//       bordered sub-window (bytes per listed line; the sub-window repaints
//       its inner area on every scroll, so its cell count is printed too).
// libvterm takes the equivalent ANSI stream (same text, colours and cursor
// moves) for (1) and (2) in the same run.
//
//   bench_terminal [megabytes]      (4 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "terminal/gui_settings.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"
#include "values/memory.h"
#include "bench/support/shipped_models.h"
#include "bench/support/vterm_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

DeviceEntry s_device;
HeadlessHost s_host;
uint64_t s_sent = 0;

std::string line_text(size_t i, size_t width) {
  std::string s(width, ' ');
  for (size_t c = 0; c < width; ++c) s[c] = static_cast<char>('!' + (i * 7 + c) % 90);
  return s;
}

const char* const COLOURS[] = {"RED", "BLUE", "GREEN", "CYAN", "WHITE", "YELLOW", "BROWN", "MAGENTA"};

std::string long_name(const char* name) {
  return std::string("\x1b") + static_cast<char>(std::strlen(name)) + name;
}

// (1) and (2) for our driver: lines of 78 characters ending in ESC "LF".
std::string ours_text(size_t bytes, bool rich) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    const std::string text = line_text(i, 78);
    for (size_t c = 0; c < text.size(); c += 10) {
      if (rich) {
        if (c % 40 == 0) out += long_name(COLOURS[(i + c / 40) % 8]);
        out += (c / 10) % 2 == 0 ? "\x1b" "BU" : "\x1b" "EU";
      }
      out += text.substr(c, 10);
    }
    out += "\x1b" "LF";
  }
  return out;
}

// The ANSI equivalent: underline on/off, 256-colour foregrounds, CR LF.
std::string vt_text(size_t bytes, bool rich) {
  static const int VT_COLOUR[] = {9, 12, 10, 14, 15, 11, 3, 13};
  std::string out;
  size_t ours = 0;
  for (size_t i = 0; ours < bytes; ++i) {
    const std::string text = line_text(i, 78);
    for (size_t c = 0; c < text.size(); c += 10) {
      if (rich) {
        if (c % 40 == 0) {
          out += "\x1b[38;5;" + std::to_string(VT_COLOUR[(i + c / 40) % 8]) + "m";
          ours += 2 + std::strlen(COLOURS[(i + c / 40) % 8]);
        }
        out += (c / 10) % 2 == 0 ? "\x1b[4m" : "\x1b[24m";
        ours += 3;
      }
      out += text.substr(c, 10);
      ours += text.substr(c, 10).size();
    }
    out += "\r\n";
    ours += 3;
  }
  return out;
}

// A listing: numbered statements of varying length, as LIST shows them.
std::string listing(int lines, size_t* text_bytes) {
  static const char* const STMTS[] = {"LET A=B+C*2", "PRINT \"TOTAL \",T", "IF X>10 THEN GOTO 100",
                                      "FOR I=1 TO 100", "NEXT I", "READ (1,KEY=K$)A$,B$,C",
                                      "GOSUB 5000", "REM a comment line of the program"};
  std::string out;
  *text_bytes = 0;
  for (int i = 0; i < lines; ++i) {
    std::string line = std::to_string(10 + i * 10) + " " + STMTS[i % 8];
    if (i % 3 == 0) line += ", A$=B$+\"" + line_text(static_cast<size_t>(i), 20) + "\"";
    *text_bytes += line.size() + 1;
    out += line + "\x1b" "LF";
  }
  return out;
}

void setup_model() {
  // The window model at 132 columns.
  const TcfgConfig config = bench_shipped_models({"term_native.tcfg"}, [](std::string& text) {
    const size_t at = text.find("columns 80");
    if (at != std::string::npos) text.replace(at, 10, "columns 132");
  });
  const TcfgModel& m = config.models[0];
  std::memset(&s_device, 0, sizeof s_device);
  std::memcpy(s_device.name, "T0", 2);
  s_device.device_class = DEVCLASS_TERMINAL;
  s_device.window_mode = 1;
  s_device.in_use = 1;
  if (!term_definition_install(&s_device, m.def.data(), m.def.size()) || !term_definition_setup(&s_device)) {
    std::fprintf(stderr, "the model did not prepare\n");
    std::exit(1);
  }
  s_device.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
  s_device.buffer_size = 2048;
  term_headless_install(&s_host);
  gui_settings_defaults();
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 132, 25};
  if (gui_term_create(&packet) != 1) std::exit(1);
  g_twin_paint_trace = [](const uint8_t*, int n) { s_sent += static_cast<uint64_t>(n); };
  g_cur_device = &s_device;
  g_cur_key_len = 0;
  g_channel_no = 0;
  if (buf_io_reserve(70000) != 0) std::exit(1);
  g_io_op = CHAN_OP_WRITE;
  term_driver();  // attaches and initialises
  s_host.calls.clear();
}

// Writes the text through the driver in pieces of at most 4000 bytes cut
// after a mnemonic: MB/s of text and the bytes the window received.
double drive(const std::string& text, uint64_t* sent) {
  s_sent = 0;
  const auto start = Clock::now();
  size_t p = 0;
  while (p < text.size()) {
    size_t n = text.size() - p < 4000 ? text.size() - p : 4000;
    if (p + n < text.size()) {
      const size_t cut = text.rfind('\x1b', p + n - 1);
      if (cut != std::string::npos && cut > p) n = cut - p;
    }
    const uint16_t len = static_cast<uint16_t>(n);
    std::memcpy(g_io_buffer, &len, 2);
    std::memcpy(g_io_buffer + 2, text.data() + p, n);
    g_io_op = CHAN_OP_WRITE;
    term_driver();
    if (g_io_status != 0) {
      std::fprintf(stderr, "driver status %08x\n", g_io_status);
      std::exit(1);
    }
    p += n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  *sent = s_sent;
  return static_cast<double>(text.size()) / 1e6 / s;
}

double libvterm(const std::string& text) { return vterm_throughput(text, 25, 132); }

void compare(const char* what, size_t bytes, bool rich, double goal) {
  const std::string text = ours_text(bytes, rich);
  uint64_t sent = 0;
  const double mine = drive(text, &sent);
  const double peer = libvterm(vt_text(bytes, rich));
  std::printf("%s: ours %.1f MB/s (%.2f bytes to the window per byte), libvterm %.1f MB/s, ratio %.2f (goal >= %.2f)\n",
              what, mine, static_cast<double>(sent) / static_cast<double>(text.size()), peer, mine / peer, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 4;
  const size_t bytes = (megabytes > 0 ? megabytes : 1) << 20;
  setup_model();
  compare("(1) plain text", bytes, false, 1.0);
  compare("(2) mnemonics and colours", bytes, true, 0.5);
  size_t listed = 0;
  const int lines = 5000;
  const std::string list = listing(lines, &listed);
  uint64_t sent = 0;
  double mbs = drive(list, &sent);
  std::printf("(3) listing of %d lines into the base window: %.1f MB/s, %.1f bytes per line, %.2f bytes per byte "
              "of listing (goal <= 1.25)\n",
              lines, mbs, static_cast<double>(sent) / lines, static_cast<double>(sent) / static_cast<double>(listed));
  twin_create_defaults(5, 20, 10, 40);
  g_twin_create.border = 1;
  g_twin_create.border_type = TWB_GRAPHICS;
  if (!twin_create()) return 1;
  twin_paint_top_down(g_cur_window, 0);
  const int inner = g_cur_window->inner_width * g_cur_window->inner_height;
  mbs = drive(list, &sent);
  std::printf("(3) the same into a 40 x 10 bordered sub-window: %.1f MB/s, %.1f bytes per line beside %d inner cells\n",
              mbs, static_cast<double>(sent) / lines, inner);
  return 0;
}
