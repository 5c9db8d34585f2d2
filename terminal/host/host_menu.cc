// The frame's menu commands, which the prefix key's overlay offers: keys
// typed through the character path, the print destination and printer
// font, the quit request, copy and paste, the ODBC and window switches.
// An item the menu would show grayed does nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/files.h"
#include "interpreter/dde.h"
#include "interpreter/device.h"
#include "interpreter/os_env.h"
#include "remote/odbc.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/terminal.h"

namespace {

// 169..181: the keys no item shows.
const uint8_t HIDDEN_KEYS[13] = {159, 16, 5, 156, 155, 154, 153, 157, 158, 151, 150, 9, 152};

int ask_nothing(const char*, char*, size_t) { return 0; }
void tell_stderr(const char* text) { std::fprintf(stderr, "%s\n", text); }

void type(uint8_t c) { gui_term_char(c, 0); }

// Some printer of the DEV lines prints through the page printer (spool
// modes 1 and 3): print setup and the printer font apply to it.
bool page_printer_configured() {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    if (d.device_class == DEVCLASS_PRINTER && (d.spool_mode == 1 || d.spool_mode == 3)) return true;
  }
  return false;
}

void choose_print_destination() {
  char former[256] = {};
  if (g_path_settings_ini[0] != 0) {
    os_ini_get(g_path_settings_ini, "Host", "print_destination", "", former, sizeof former);
  }
  char chosen[256] = {};
  // The printers cannot be listed yet: the user types a destination.
  if (g_host_ask_text("Print destination (printer list not available): ", chosen, sizeof chosen) != 1 ||
      chosen[0] == 0) {
    return;  // Cancel keeps the former one
  }
  if (g_path_settings_ini[0] != 0) os_ini_set(g_path_settings_ini, "Host", "print_destination", chosen);
}

void choose_printer_font() {
  GuiLogFont& f = g_gui_settings.printer_font;
  char face[sizeof f.face] = {};
  if (g_host_ask_text("Printer font face: ", face, sizeof face) != 1 || face[0] == 0) return;
  char height[16] = {};
  if (g_host_ask_text("Printer font height: ", height, sizeof height) != 1) return;
  char* end = nullptr;
  const long h = std::strtol(height, &end, 10);
  if (end == height || *end != 0 || h < -32768 || h > 32767) return;
  std::snprintf(f.face, sizeof f.face, "%s", face);
  f.height = static_cast<int32_t>(h);
}

}  // namespace

int (*g_host_ask_text)(const char* prompt, char* out, size_t cap) = ask_nothing;
uint8_t g_gui_odbc_grayed = 0;

void gui_init_menus() {
  const GuiSettings& s = g_gui_settings;
  // With every switch off the menu stays as it is shipped.
  if (s.autosize == 0 && s.mode_132 == 0 && s.odbc_errors == 0) return;
  g_gui_odbc_grayed = g_odbc_menu_enabled == 0 ? 1 : 0;
}

std::string gui_frame_title() {
  if (g_gui_basic.window_name[0] != 0) return g_gui_basic.window_name;
  return std::string("Silverfallow[N]") + (dde_registered() ? "[S/C]" : "[C]");
}
void (*g_host_message)(const char* text) = tell_stderr;

bool gui_frame_item_enabled(int id) {
  switch (id) {
    case 103:
      return g_term_instance != nullptr && gui_term_has_selection(g_term_instance) == 1;
    case 110:
      return !g_host_clipboard.empty();
    case 104:
    case 109:
      return page_printer_configured();
    case 105:
    case 106:
    case 108:
      return false;  // grayed in the menu as it is shipped
    case 40001:
    case 40002:
    case 40003:
      return g_gui_odbc_grayed == 0;
    default:
      return true;
  }
}

int gui_frame_item_checked(int id) {
  switch (id) {
    case 701:
      return g_gui_settings.autosize != 0;
    case 702:
      return g_gui_settings.mode_132 != 0;
    case 40001:
    case 40002:
    case 40003:
      return (g_gui_settings.odbc_errors >> (id - 40001)) & 1;
    default:
      return 0;
  }
}

int gui_frame_command(int id) {
  if (!gui_frame_item_enabled(id)) return 0;
  if (id == 150) {
    type(13);
  } else if (id >= 151 && id <= 166) {
    type(129);
    type(static_cast<uint8_t>('A' + (id - 151)));
  } else if (id == 167) {
    type(10);
  } else if (id == 168) {
    type(4);
  } else if (id >= 169 && id <= 181) {
    type(HIDDEN_KEYS[id - 169]);
  } else if (id == 104) {
    choose_print_destination();
  } else if (id == 109) {
    choose_printer_font();
  } else if (id == 101) {
    sys_quit_request();
    gui_quit_box();
  } else if (id >= 40001 && id <= 40003) {
    g_gui_settings.odbc_errors ^= 1 << (id - 40001);
    g_odbc_errors = g_gui_settings.odbc_errors;
  } else if (id == 103) {
    static const uint8_t COPY[] = {0x1B, 'C'};
    gui_term_write(g_term_instance, COPY, sizeof COPY);
  } else if (id == 110) {
    gui_term_paste(g_term_instance, reinterpret_cast<const uint8_t*>(g_host_clipboard.data()),
                   g_host_clipboard.size());
  } else if (id == 700) {
    g_host_message("not available in terminal mode");
  } else if (id == 701) {
    g_gui_settings.autosize = g_gui_settings.autosize != 0 ? 0 : 1;
    if (g_gui_settings.autosize != 0) gui_fit_window_to_font();
  } else if (id == 702) {
    if (g_term_instance == nullptr) return 0;
    static const uint8_t WIDE[] = {0x1B, '[', '?', '3', 'h'};
    static const uint8_t NARROW[] = {0x1B, '[', '?', '3', 'l'};
    if (g_term_instance->columns == 80) {
      gui_term_write(g_term_instance, WIDE, sizeof WIDE);
    } else {
      gui_term_write(g_term_instance, NARROW, sizeof NARROW);
    }
  } else if (id == 107) {
    // Arrange Icons: one window, nothing to arrange.
  } else {
    return 0;
  }
  return 1;
}
