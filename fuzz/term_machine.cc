// Fuzz target: bytes written to the terminal window. The first two bytes
// choose the grid (width 1..132, height 2..25), the rest go through the
// escape machine on the headless host; after every write the cursor must
// be inside the grid and the shown columns within it.
#include <cstddef>
#include <cstdint>

#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "values/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  static HeadlessHost host;
  host = HeadlessHost{};
  term_headless_install(&host);
  gui_settings_defaults();
  g_gui_settings.mode_132 = data[0] & 1;
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, static_cast<uint16_t>(1 + data[0] % 132),
                                static_cast<uint16_t>(2 + data[1] % 24)};
  if (gui_term_create(&packet) != 1) __builtin_trap();
  TermInstance* t = g_term_instance;
  for (size_t i = 2; i < size;) {
    const size_t chunk = 1 + static_cast<size_t>(data[i] & 7);
    const size_t n = chunk < size - i ? chunk : size - i;
    gui_term_write(t, data + i, static_cast<int>(n));
    if (t->cur_row >= t->rows || t->cur_col > t->columns || t->columns > t->grid_cols || t->escape_state >= 57) {
      __builtin_trap();
    }
    i += n;
  }
  gui_term_destroy(nullptr);
  gui_term_font_refcount(0);
  term_headless_install(nullptr);
  mem_free_all();
  return 0;
}
