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
  int32_t odbc_errors;  // the ODBC layer reads the copy in g_odbc_errors (remote/odbc.h)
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
// The fitting of the terminal fonts to a cell size, the automatic sizing
// and the font a page document starts with go through the table below:
// the data server installs its own forms at start-up. In vellum the host
// terminal fixes the screen font: the fitting keeps the setting and does
// nothing else, and a page document starts with the printer font setting.
int gui_fit_font(const GuiLogFont* wanted, int point_size);
void gui_autosize_font(int* changed);
void gui_fit_window_to_font();
void gui_document_font(GuiLogFont* out);

struct GuiFontForms {
  int (*fit_font)(const GuiLogFont* wanted, int point_size);
  void (*autosize_font)(int* changed);
  void (*document_font)(GuiLogFont* out);
};
extern GuiFontForms g_gui_font_forms;
extern const GuiFontForms GUI_FONT_FORMS_CLIENT;

// The three fonts of the terminal window as the last fit committed them.
struct GuiTermFonts {
  GuiLogFont text;
  GuiLogFont underlined;
  GuiLogFont line;  // the line-drawing font
};
extern GuiTermFonts g_gui_term_fonts;
// Set while the terminal window handles a change of its size: a fit may
// then lower the height to reach the wanted width.
extern uint8_t g_gui_resizing;

// What a device context reports for a font.
struct GuiTextMetrics {
  int32_t height;          // tmHeight
  int32_t ave_char_width;  // tmAveCharWidth
  int32_t overhang;        // tmOverhang
};
// The fixed metrics of a window without a graphics device (the headless
// host): a cell as high as the font's height, as wide as its width (never
// under a third of the height) or, for a width of 0, 8/15 of the height;
// one pixel of overhang for italics. False when the font cannot be made
// (no face).
bool gui_measure_font(const GuiLogFont& font, GuiTextMetrics* out);
// The commit of a fit: the screen font setting, the own-glyphs flag, the
// three terminal fonts and the cell size.
void gui_commit_fonts(const GuiTermFonts& fonts, int32_t cell_width, int32_t cell_height);

// LOGFONT values the fitting and the document font use.
constexpr uint8_t GUI_ANSI_CHARSET = 0;
constexpr uint8_t GUI_SYMBOL_CHARSET = 2;
constexpr uint8_t GUI_OUT_STROKE_PRECIS = 3;
constexpr uint8_t GUI_CLIP_STROKE_PRECIS = 2;
constexpr uint8_t GUI_DRAFT_QUALITY = 1;
constexpr uint8_t GUI_MODERN_FIXED_PITCH = 0x31;  // FF_MODERN | FIXED_PITCH
