// vellum's console on the terminal window: on a tty, a console terminal of
// DEV type 5 with a loaded model is driven by the terminal driver, and one
// of DEV type 7 (or 6) by the serial terminal driver through its model in
// the window's language; either is drawn by the front end in the user's
// own terminal, and the session's hooks that wait for the terminal layer
// are installed. In line mode channel 0 stays the line device and the
// control terminal has no window system.
#include "apps/vellum_terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "commands/line_editor.h"
#include "interpreter/stmt_copy.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"

namespace {

// Channel 0's driver: the terminal driver, then what it drew is shown.
void console_driver() {
  term_driver();
  host_flush();
}

// Channel 0's driver on a type-7 console: the serial driver, then what it
// drew is shown.
void serial_console_driver() {
  serial_driver();
  host_flush();
}

void escape_echo(const uint8_t* bytes, uint32_t n) {
  gui_term_write(g_term_instance, bytes, static_cast<int>(n));
  host_flush();
}

bool output_position(DeviceEntry*, int* row, int* column) {
  const WindowRecord* w = g_cur_window;
  if (w == nullptr) return false;
  *row = w->cur_row;
  *column = w->cur_col;
  return true;
}

// A type-7 console's cursor is the serial driver's linear position.
bool serial_position(DeviceEntry* device, int* row, int* column) {
  if (device == nullptr || device->term_cols <= 0) return false;
  *row = device->serial_position / device->term_cols;
  *column = device->serial_position % device->term_cols;
  return true;
}

bool trace_windows(uint32_t channel) {
  const DeviceEntry* d = g_control_terminal_dev;
  return channel == 0 && g_windows_on != 0 && d != nullptr && d->window_mode == 1;
}

}  // namespace

void vellum_terminal_drivers() {
  // Windowed terminals other than the console reach the terminal driver,
  // which refuses a terminal without a model and goes on.
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (d->in_use && d->device_class == DEVCLASS_TERMINAL && d->window_mode == 1 && d != g_control_terminal_dev &&
        d->port <= 0) {
      d->driver = term_driver;
    }
  }
}

bool vellum_terminal_console() {
  DeviceEntry* terminal = g_control_terminal_dev;
  ChannelContext* block = g_chan_index != nullptr ? g_chan_index[0].block : nullptr;
  if (terminal == nullptr || terminal->port > 0 || block == nullptr || block->file == nullptr) return false;
  // DEV type 5 has window mode 1; type 7 (and 6, read as 7) has none.
  const bool windowed = terminal->window_mode == 1;
  if (!isatty(g_con_in_fd)) {
    // Line mode: the console device stays; WINDOW and WIN( answer that
    // windows are off.
    terminal->window_mode = 0;
    return false;
  }
  if (windowed && terminal->term_screen == nullptr) {
    // No model for the console: the terminal driver reports it at the
    // first output and ends the session.
    terminal->driver = term_driver;
    block->driver = term_driver;
    return false;
  }
  // The front end needs a terminal it can drive (host_tty_start's test),
  // known before the console device gives the tty up.
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == 0 || std::strcmp(term, "dumb") == 0) {
    terminal->window_mode = 0;
    return false;
  }
  gui_term_font_refcount(1);
  // The grid holds the configured width (132 columns unless [BASIC]
  // window_hsize says less), so that WS can widen the screen; the model's
  // own width is shown.
  const int width = terminal->term_cols > g_gui_basic.window_hsize ? terminal->term_cols : g_gui_basic.window_hsize;
  const TermCreatePacket packet{nullptr, 1, static_cast<uint16_t>(width),
                                static_cast<uint16_t>(terminal->term_rows_count + 1)};
  if (gui_term_create(&packet) != 1) return false;
  if (!host_open(g_term_instance, 0, 1, gui_frame_title().c_str())) {
    gui_term_destroy(nullptr);
    return false;
  }
  // The screen starts at the model's width, whatever a former session
  // saved; then the terminal shows: painting and the caret on.
  static const uint8_t NARROW[] = {0x1B, '[', 'l', 0}, WIDE[] = {0x1B, '[', 'h', 0};
  if (terminal->term_cols > 80) {
    gui_term_write(g_term_instance, WIDE, sizeof WIDE);
  } else {
    gui_term_write(g_term_instance, NARROW, sizeof NARROW);
  }
  static const uint8_t SHOWN[] = {0x1B, '7', 3};
  gui_term_write(g_term_instance, SHOWN, sizeof SHOWN);
  // Device setting 2: the model's escape key raises ESCAPE.
  g_term_escape_key = term_device_definition(terminal)[TDEF_ESCAPE_KEY];
  const ChannelDriver driver = windowed ? console_driver : serial_console_driver;
  terminal->driver = driver;
  block->driver = driver;
  block->device = terminal;
  block->file->device = terminal;
  terminal->open_state = block->file;
  g_con_escape_echo = escape_echo;
  if (windowed) {
    g_edit_window_geometry = twin_edit_geometry;
    g_term_output_position = output_position;
    g_trace_windows_active = trace_windows;
  } else {
    g_term_output_position = serial_position;
    // The window wraps (and on its last row scrolls) as soon as a row's
    // last cell is written, so full-screen output that writes rows whole
    // (the line editor, listings) keeps off the last column, as the window
    // engine does for a windowed console.
    terminal->term_rows = static_cast<uint16_t>(terminal->term_rows_count);
    terminal->term_columns = static_cast<uint16_t>(terminal->term_cols > 1 ? terminal->term_cols - 1 : 1);
  }
  sys_pump_register(host_pump);
  return true;
}

bool vellum_terminal_banner() {
  if (g_opt_nobanner || g_term_instance == nullptr) return false;
  con_print("vellum BASIC run-time Level 8.7.0");
  con_print_mnemonic("LF");
  host_flush();
  return true;
}
