// Fuzz target: program output to a windowed terminal. A colour model with
// line graphics is compiled and prepared, the window system initialised
// on the headless terminal window, and the input is written through
// term_write in pieces: cut mnemonic forms, 0xFF prefixes, border lines,
// SL ... EL loads of random hex, graphics bytes. The first byte chooses
// wrap, scroll, the graphics base and a sub-window; after every piece the
// cursor must lie inside the current window.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/gui_settings.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"
#include "values/memory.h"

namespace {

const char MODEL[] =
    "model FUZZ\n"
    "  rows 24\n"
    "  columns 80\n"
    "  erase BS\n"
    "  address ESC \"1\" row column\n"
    "  key F1 0x81 \"A\"\n"
    "  mnemonic BS BS\n"
    "  mnemonic CR CR LF\n"
    "  mnemonic LF CR LF\n"
    "  mnemonic CH ESC \"2\" ENQ\n"
    "  mnemonic CS ESC \"3\" NUL\n"
    "  mnemonic CL ESC \"3\" SOH\n"
    "  mnemonic LI ESC \"4\"\n"
    "  mnemonic LD ESC \"5\"\n"
    "  mnemonic RB BEL\n"
    "  mnemonic RC \"rc\" ESC \"RC\"\n"
    "  mnemonic CO ESC \"7\" NUL\n"
    "  mnemonic CN ESC \"7\" SOH\n"
    "  mnemonic SF ESC \"9\" BS NUL\n"
    "  mnemonic SB ESC \"9\" BS BS\n"
    "  mnemonic BR ESC \"9\" FF FF\n"
    "  mnemonic ER ESC \"9\" EOT NUL\n"
    "  mnemonic BG ESC \"G\" SOH\n"
    "  mnemonic EG ESC \"G\" NUL\n"
    "  mnemonic A6\n"
    "  mnemonic KW ESC \"F\"\n"
    "  mnemonic KX \"\"\n"
    "  mnemonic KY ESC \"B\"\n"
    "  mnemonic KZ \"\"\n"
    "  mnemonic K0 NUL\n  mnemonic K1 HT\n  mnemonic K2 LF\n  mnemonic K3 VT\n"
    "  mnemonic K4 FF\n  mnemonic K5 CR\n  mnemonic K6 SO\n  mnemonic K7 BEL\n"
    "  mnemonic K8 BS\n  mnemonic K9 SOH\n  mnemonic KA STX\n  mnemonic KB ETX\n"
    "  mnemonic KC EOT\n  mnemonic KD ENQ\n  mnemonic KE ACK\n  mnemonic KF SI\n"
    "  mnemonic G0 0x80\n  mnemonic G1 0x81\n  mnemonic G2 0x82\n"
    "  mnemonic G3 0x83\n  mnemonic G4 0x84\n  mnemonic G5 0x85\n"
    "end\n";

int no_keys(DeviceEntry*, uint8_t*, int, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static HeadlessHost host;
  static DeviceEntry device;
  static TcfgConfig config;
  static bool compiled = false;
  if (!compiled) {
    std::string error;
    if (!tcfg_compile(MODEL, &config, &error) || config.models.empty()) __builtin_trap();
    compiled = true;
  }
  host = HeadlessHost{};
  std::memset(&device, 0, sizeof device);
  std::memcpy(device.name, "T0", 2);
  device.device_class = DEVCLASS_TERMINAL;
  device.window_mode = 1;
  device.in_use = 1;
  const std::vector<uint8_t>& def = config.models[0].def;
  if (term_definition_install(&device, def.data(), def.size()) != 1 || !term_definition_setup(&device)) __builtin_trap();
  device.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
  device.buffer_size = 2048;
  g_cur_device = &device;
  term_headless_install(&host);
  gui_settings_defaults();
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 80, 25};
  if (gui_term_create(&packet) != 1) __builtin_trap();
  g_term_read_char = no_keys;
  g_io_status = 0;
  term_current_set(&device);
  if (term_init() != 1) __builtin_trap();
  term_mnemonic_reset();
  device.term_attached = 1;
  const uint8_t options = data[0];
  g_opt_pgcharbase = options & 1 ? 0x10 : 0xC0;
  g_cur_window->wrap = options & 2 ? 0 : 1;
  g_cur_window->scroll = options & 4 ? 0 : 1;
  if (options & 8) {
    twin_create_defaults(3, 5, 8, 30);
    g_twin_create.border = 1;
    g_twin_create.border_type = TWB_GRAPHICS;
    twin_create();
  }
  g_paging_on = 0;
  for (size_t i = 1; i < size;) {
    const size_t chunk = 1 + static_cast<size_t>(data[i] % 64);
    const size_t n = chunk < size - i ? chunk : size - i;
    // Exactly the piece's bytes, so that a read past them is caught.
    auto* piece = static_cast<uint8_t*>(mem_alloc(n));
    std::memcpy(piece, data + i, n);
    g_io_status = 0;
    term_write(piece, static_cast<int>(n), static_cast<int>(n) + 8);
    mem_free(piece);
    const WindowRecord* w = g_cur_window;
    if (w == nullptr || w->cur_col < 0 || w->cur_row < 0 || w->cur_col >= w->inner_width ||
        w->cur_row >= w->inner_height) {
      __builtin_trap();
    }
    i += n;
  }
  twin_release_all();
  gui_term_destroy(nullptr);
  gui_term_font_refcount(0);
  term_headless_install(nullptr);
  std::memset(&g_term_cur, 0, sizeof g_term_cur);
  g_cur_device = nullptr;
  g_cur_window = nullptr;
  mem_free_all();
  return 0;
}
