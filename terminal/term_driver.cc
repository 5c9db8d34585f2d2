// The channel driver of windowed terminals (DEV types 5 and 6): attaches
// and initialises the terminal at its first use, and routes writes, reads,
// the one-key read and window commands; with it the entry of the window
// command engine and its insert-mode marker.
#include <cstring>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/os_env.h"
#include "interpreter/program_verbs.h"
#include "terminal/term_output_internal.h"
#include "terminal/window/twin_internal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/value_cell.h"

uint8_t g_paging_on = 0;
uint32_t g_page_line_count = 0;
uint8_t g_term_out_flag = 0;
uint8_t g_term_colour_commands = 0;
uint8_t g_term_colour_fg = 0x0F;
uint8_t g_term_colour_bg = 0;

namespace {

const char NO_SCREEN_TEXT[] =
    "\nBasic was unable to locate either the TERMINAL id or the MODEL code in the\n"
    "terminal definition file TCONFIGW. BASIC Windows can only be used if the\n"
    "TERMINAL id and the MODEL code are defined in TCONFIGW. Restart BASIC\n"
    "without using Windows and use *NPSD to define this terminal.\n";

uint8_t s_ending = 0;

// A terminal whose definition gave no screen state cannot be drawn. The
// console ends the session through RELEASE (files closed, locks freed, the
// tty restored) with exit code 1; any other terminal refuses the channel
// and the session goes on. A data server draws no terminal: a client's
// OPEN of its control terminal is refused like any other, never the end
// of the session.
void no_screen(DeviceEntry* d) {
  g_io_status = ERRF_FAILED | ERRF_ACCESS;
  if (!d->control_terminal || s_ending || g_files_server_profile) return;
  s_ending = 1;
  sys_error_box(NO_SCREEN_TEXT, sizeof NO_SCREEN_TEXT - 1);
  if (g_term_host != nullptr && g_term_host->warning_box != nullptr) {
    g_term_host->warning_box(g_term_host->context, NO_SCREEN_TEXT);
  }
  g_release_exit_code = 1;
  verb_release(g_vstack_base);
}

void write_op() {
  if (g_term_out_flag) return;
  size_t n = 0;
  const uint8_t* text = term_write_text(&n);
  if (text == nullptr) return;
  const size_t room = g_io_buffer_cap - static_cast<size_t>(text - g_io_buffer);
  term_write(text, static_cast<int>(n), static_cast<int>(room));
}

}  // namespace

void term_driver() {
  DeviceEntry* d = g_cur_device;
  g_io_status = 0;
  if (d == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  if (d->term_screen == nullptr) {
    no_screen(d);
    return;
  }
  if (g_term_cur.device != d) g_term_mne.cache_index = -1;
  term_current_set(d);
  g_term_mne.load_start = nullptr;
  // Only text written by this driver keeps the terminal's cursor known.
  if (g_io_op != CHAN_OP_WRITE) g_term_known.valid = 0;
  if (!d->term_attached) {
    // The device first (the terminal window, or its COM port): a failed
    // open leaves the status mapped and is tried again at the next use.
    term_dev_control(d, 1);
    if (!term_dev_is_open(d)) return;
    term_dev_setting(d, 2);
    if (!term_init()) return;
    term_mnemonic_reset();
    d->term_attached = 1;
  }
  switch (g_io_op) {
    case CHAN_OP_CLOSE:
      twin_release_all();
      term_dev_control(d, 4);
      d->term_attached = 0;
      break;
    case CHAN_OP_WRITE:
      write_op();
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      term_input();
      break;
    case CHAN_OP_TERM_READ_KEY:
      term_read_key();
      break;
    case CHAN_OP_TERM_WINDOW:
      twin_command(0);
      break;
    default:
      break;
  }
  const WindowRecord* w = g_cur_window;
  const TerminalScreenState* s = g_term_cur.screen;
  g_term_colour_commands = g_windows_on && s != nullptr && s->colour_capable ? 1 : 0;
  if (w != nullptr) {
    g_term_colour_fg = static_cast<uint8_t>(w->colour & 0x0F);
    g_term_colour_bg = static_cast<uint8_t>(w->colour >> 4);
  }
}

// ---- what DSD( and FID( show of a terminal ------------------------------------------

namespace {

bool info_cursor(const DeviceEntry* d, int* row, int* column) {
  const WindowRecord* w = g_cur_window;
  if (d != g_term_cur.device || w == nullptr) return false;
  *row = w->cur_row;
  *column = w->cur_col;
  return true;
}

int info_keys(const DeviceEntry* d) {
  int n = static_cast<int>(term_ring_count(&d->term_input));
  if (d->port <= 0 && d->window_mode == 1 && g_term_instance != nullptr) {
    const int window = gui_term_key_count(g_term_instance);
    if (window > 0) n += window;
  }
  return n;
}

void info_model(const DeviceEntry* d, uint8_t out[8]) {
  std::memcpy(out, term_device_definition(d) + TDEF_MODEL_NAME, 8);
}

}  // namespace

void term_info_install() { g_term_device_info = {info_cursor, info_keys, info_model}; }

// ---- the window command engine's entry ------------------------------------------------

namespace {

// The two cells of the top row under the insert-mode marker.
struct KeptCells {
  bool kept;
  uint8_t text[2], attrs[2], colours[2];
};
KeptCells s_marker = {};

void insert_marker(int on) {
  const TerminalScreenState* s = g_term_cur.screen;
  WindowRecord* world = g_twin_world1;
  const int cols = twin_cols();
  if (world == nullptr || cols < 2) return;
  const int column = cols - 2;
  uint8_t addr[TDEF_ADDRESS_MAX];
  if (on == 1) {
    twin_compose_world(world, 0, g_cur_window);
    for (int i = 0; i < 2; ++i) {
      s_marker.text[i] = world->text[column + i];
      s_marker.attrs[i] = world->attrs[column + i];
      s_marker.colours[i] = world->colours[column + i];
    }
    s_marker.kept = true;
    const uint8_t text[2] = {'<', '>'};
    uint8_t attrs[2] = {0x03, 0x03};
    if (s->attr_cell) std::memcpy(attrs, s_marker.attrs, 2);
    twin_paint_put(addr, term_cursor_build(s, 0, column, addr));
    twin_paint_cells(text, attrs, s_marker.colours, 2, twin_rows() == 1);
  } else {
    // Only cells that were kept go back.
    if (!s_marker.kept) return;
    twin_paint_put(addr, term_cursor_build(s, 0, column, addr));
    twin_paint_cells(s_marker.text, s_marker.attrs, s_marker.colours, 2, twin_rows() == 1);
    s_marker.kept = false;
  }
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
}

// The commands the output mnemonics send in the internal form.
void internal_command(int group, int sub) {
  WindowRecord* w = g_cur_window;
  if (group != 0) return;
  switch (sub) {
    case 1:  // DELETE of the current window
    case 4:  // POP
      if (w->flags & TWF_BASE) {
        twin_fail(72);
        return;
      }
      twin_drop(w);
      twin_highlight(g_cur_window, 1, 1);
      return;
    case 3:  // PUSH
      twin_push(nullptr);
      twin_restore_modes(g_cur_window);
      twin_position_cursor();
      twin_paint_flush();
      return;
    case 17:  // SWAP
      if (twin_screen()->windows_on_stack < 2 || w->below == nullptr) {
        twin_fail(13);
        return;
      }
      twin_select(w->below, 1);
      return;
    default:
      twin_fail(65535);
      return;
  }
}

}  // namespace

void twin_close_all() {
  while (g_twin_saved != nullptr) twin_drop_saved(g_twin_saved);
  twin_drop_all(1);
}

void twin_command(int source, int group, int sub) {
  if (!g_windows_on || g_cur_window == nullptr) {
    twin_fail(74);
    return;
  }
  WindowRecord* w = g_cur_window;
  const TerminalScreenState* s = g_term_cur.screen;
  if (s->colour_capable && g_term_modes.colour_sent != w->colour) {
    uint8_t emit[512];
    term_send(emit, twin_emit_colour(w->colour, emit));
  }
  if (w->flags & TWF_BORDER_LINE) {
    twin_border_line_mode(0, 0);
    twin_restore_modes(w);
  }
  if (source != 1) {
    if (g_io_buffer == nullptr || g_io_buffer_cap < 11 || mem_load_be_word(g_io_buffer) < 9) {
      twin_fail(89);
      return;
    }
    group = g_io_buffer[9];
    sub = g_io_buffer[10];
  }
  if (group == 0 || group == 1) {
    if (source == 1) {
      internal_command(group, sub);
    } else {
      twin_packet_command(group);
    }
  } else {
    insert_marker(sub);
  }
  twin_paint_flush();
}
