// The terminal window's escape machine beside libvterm, in the same run:
// (a) 8 MB of 80-column lines ending in CR LF, scrolling all the way, and
// (b) the same lines each addressed first, with an attribute or colour
// change every 10 characters. Our machine runs on a headless 132 x 25
// window showing 80 columns; libvterm takes the same text with its VT
// equivalents (CUP, SGR) on an 80 x 25 screen. Also the time to validate
// and prepare the shipped windowed model (no peer).
//
//   bench_term_machine [megabytes]      (8 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal/gui_settings.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "values/memory.h"
#include "bench/support/shipped_models.h"
#include "bench/support/vterm_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string line_text(size_t i) {
  std::string s(78, ' ');
  for (size_t c = 0; c < 78; ++c) s[c] = static_cast<char>('!' + (i * 7 + c) % 90);
  return s;
}

// Plain lines, the same for both.
std::string plain(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += line_text(i) + "\r\n";
  return out;
}

// Addressed lines with a change every 10 characters: native sequences.
std::string native_rich(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "\x1b" "1";
    out += static_cast<char>(i % 24);
    out += '\0';
    const std::string text = line_text(i);
    for (size_t c = 0; c < text.size(); c += 10) {
      if ((c / 10) % 2 == 0) {
        out += "\x1b" "9\x0d";
        out += static_cast<char>((c / 10 + i) % 4 == 0 ? 0x04 : 0x00);
      } else {
        out += "\x1b" "F";
        out += static_cast<char>((c + i) % 16);
      }
      out += text.substr(c, 10);
    }
  }
  return out;
}

// The same with CUP and SGR.
std::string vt_rich(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "\x1b[" + std::to_string(i % 24 + 1) + ";1H";
    const std::string text = line_text(i);
    for (size_t c = 0; c < text.size(); c += 10) {
      if ((c / 10) % 2 == 0) {
        out += (c / 10 + i) % 4 == 0 ? "\x1b[7m" : "\x1b[27m";
      } else {
        out += "\x1b[38;5;" + std::to_string((c + i) % 16) + "m";
      }
      out += text.substr(c, 10);
    }
  }
  return out;
}

double ours(const std::string& text) {
  const TermCreatePacket packet{nullptr, 1, 132, 25};
  gui_term_create(&packet);
  const auto start = Clock::now();
  for (size_t p = 0; p < text.size(); p += 4096) {
    const size_t n = text.size() - p < 4096 ? text.size() - p : 4096;
    gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(text.data() + p), static_cast<int>(n));
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  gui_term_destroy(nullptr);
  return static_cast<double>(text.size()) / 1e6 / s;
}

double libvterm(const std::string& text) { return vterm_throughput(text, 25, 80); }

void prepare_model() {
  const TcfgConfig config = bench_shipped_models({"term_native.tcfg", "term_ansi.tcfg", "term_map.tcfg"});
  const TcfgModel& m = config.models[0];
  const int rounds = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    DeviceEntry d{};
    d.window_mode = 1;
    if (term_definition_check(m.def.data(), m.def.size(), 1) != TDEF_OK || !term_definition_install(&d, m.def.data(), m.def.size()) ||
        !term_definition_setup(&d)) {
      std::fprintf(stderr, "the model did not prepare\n");
      std::exit(1);
    }
    mem_free(d.term_input.base);
    term_definition_reset(&d);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  std::printf("validate and prepare %s (%zu bytes, windowed): %.1f us\n", m.name.c_str(), m.def.size(), us);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 8;
  const size_t bytes = (mb == 0 ? 8 : mb) << 20;
  gui_settings_defaults();
  // No host: the instance only keeps its cells, dirty rows and cursor, as
  // under a front end that draws later; a recording host would measure
  // its own bookkeeping.
  term_headless_install(nullptr);
  gui_term_font_refcount(1);
  const std::string a = plain(bytes);
  const std::string b_native = native_rich(bytes);
  const std::string b_vt = vt_rich(bytes);
  std::printf("%-44s %10s %10s %8s\n", "workload", "ours MB/s", "libvterm", "ratio");
  const double a_ours = ours(a), a_vt = libvterm(a);
  std::printf("%-44s %10.1f %10.1f %8.2f\n", "(a) 80-column lines, CR LF, scrolling", a_ours, a_vt, a_ours / a_vt);
  const double b_ours = ours(b_native), b_vt_rate = libvterm(b_vt);
  std::printf("%-44s %10.1f %10.1f %8.2f\n", "(b) addressed lines, change every 10 chars", b_ours, b_vt_rate,
              b_ours / b_vt_rate);
  prepare_model();
  return 0;
}
