// The libvterm peer of the terminal benchmarks: MB/s of a byte stream fed
// to a libvterm screen of the given size, in pieces of 4 KB.
#pragma once

#include <vterm.h>

#include <chrono>
#include <string>

inline double vterm_throughput(const std::string& text, int rows, int cols) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  const auto start = std::chrono::steady_clock::now();
  for (size_t p = 0; p < text.size(); p += 4096) {
    const size_t n = text.size() - p < 4096 ? text.size() - p : 4096;
    vterm_input_write(vt, text.data() + p, n);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vterm_free(vt);
  return static_cast<double>(text.size()) / 1e6 / s;
}
