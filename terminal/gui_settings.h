// Window settings: the frame's switches, rectangles and the two fonts,
// kept in "RURAREDI.INI" of the configuration folder under the sections,
// names and defaults the registry had; the [BASIC] keys of "QVI.INI" that
// the user interface reads, and the [Host] section of settings this port
// adds.
#pragma once

#include <cstdint>

struct GuiLogFont {
  int32_t height, width, escapement, orientation, weight;
  uint8_t italic, underline, strike_out, charset, out_precision, clip_precision, quality, pitch_and_family;
  char face[32];
};

struct GuiSettings {
  int32_t autosize;
  int32_t mode_132;
  int32_t show_state;
  int32_t odbc_errors;
  int32_t client_left, client_top, client_right, client_bottom;
  int32_t window_left, window_top, window_right, window_bottom;
  GuiLogFont screen_font;
  GuiLogFont printer_font;
};

// The [BASIC] keys of "QVI.INI" and the [Host] switches.
struct GuiBasicSettings {
  char window_name[256];   // empty: the generated title
  char window_title[256];  // "MAIN"
  int32_t window_hsize;    // 80..132, else 132
  int32_t window_vsize;    // 1..24, else 24
  char window_icon[4096];  // carried; icon files are not read
  int32_t open_files;      // [Host] open_files: ESC 'O' may start files (1)
};

// What the frame reports for saving: its current show command (0 when it
// cannot be read) and, while minimised (2), what it was before.
struct GuiFrameState {
  int32_t show_now;
  int32_t show_before_minimise;
  int32_t before_minimise[8];  // client l, t, r, b, window l, t, r, b
};

extern GuiSettings g_gui_settings;
extern GuiBasicSettings g_gui_basic;
extern GuiFrameState g_gui_frame;
// The screen font draws line graphics with its own glyphs (face "SVFAL"):
// graphics cells keep 0x80 + index instead of the code page 437 codes.
extern uint8_t g_gui_own_glyphs;
extern int32_t g_gui_cell_width, g_gui_cell_height;

// The defaults: the screen font of current systems (-13, "DejaVu Sans Mono").
void gui_settings_defaults();
void gui_default_screen_font(GuiLogFont* out);
void gui_default_printer_font(GuiLogFont* out);
// Reads every setting (RURAREDI.INI, then QVI.INI); missing or non-numeric
// values take their key's default.
void gui_read_settings();
// Writes every setting of RURAREDI.INI (at exit). 0, or the errno.
int gui_save_settings();
// The host terminal fixes the screen font: the fitting routines keep the
// settings and do nothing else.
int gui_fit_font(const GuiLogFont* wanted, int point_size);
void gui_autosize_font(int* changed);
void gui_fit_window_to_font();
