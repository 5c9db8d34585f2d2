// Window settings in "RURAREDI.INI" and the user-interface keys of
// "QVI.INI". Every setting is written at exit and read back the same; a
// key that is missing or not a number takes its own default, and a missing
// face name resets its whole font.
#include "terminal/gui_settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/os_env.h"
#include "remote/odbc.h"

GuiSettings g_gui_settings;
GuiBasicSettings g_gui_basic;
GuiFrameState g_gui_frame;
uint8_t g_gui_own_glyphs = 0;
int32_t g_gui_cell_width = 8;
int32_t g_gui_cell_height = 15;

namespace {

constexpr const char* FLAGS = "Window Flags";
constexpr const char* POSITION = "Window Position";
constexpr const char* FONTS = "Font Information";
constexpr const char* BASIC = "BASIC";
constexpr const char* HOST = "Host";
// The eight rectangle fields are walked as one array.
static_assert(offsetof(GuiSettings, window_bottom) == offsetof(GuiSettings, client_left) + 7 * sizeof(int32_t));
// The rectangle keys in the order of GuiSettings' eight rectangle fields.
const char* const RECT_KEYS[8] = {"client_left", "client_top", "client_right", "client_bottom",
                                  "window_left", "window_top", "window_right", "window_bottom"};

// The frame rectangle grown from the client rectangle when none was saved:
// a fixed border, caption and menu bar stand in for the window manager's.
constexpr int32_t FRAME_BORDER = 8;
constexpr int32_t FRAME_TOP = 8 + 23 + 20;

bool parse_number(const char* text, long* out) {
  if (text[0] == 0) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  while (*end == ' ') ++end;
  if (*end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

bool get_text(const char* path, const char* section, const char* key, char* out, size_t cap) {
  static const char kMissing[] = "\x01missing";
  os_ini_get(path, section, key, kMissing, out, cap);
  return std::strcmp(out, kMissing) != 0;
}

int32_t get_int(const char* path, const char* section, const char* key, int32_t fallback, bool* present = nullptr) {
  char text[64];
  long v = 0;
  const bool there = get_text(path, section, key, text, sizeof text) && parse_number(text, &v);
  if (present != nullptr) *present = there;
  return there ? static_cast<int32_t>(v) : fallback;
}

int set_int(const char* path, const char* section, const char* key, long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", v);
  return os_ini_set(path, section, key, text);
}

void set_face(GuiLogFont* f, const char* face) {
  // Face names longer than a LOGFONT holds are cut, as the system did.
  std::memset(f->face, 0, sizeof f->face);
  std::memcpy(f->face, face, strnlen(face, sizeof f->face - 1));
}

// The numeric fields of a font in their key order; the face comes last.
struct FontField {
  const char* name;
  bool byte;
  size_t offset;
};
// clang-format off
const FontField FONT_FIELDS[] = {
  {"lfHeight", false, offsetof(GuiLogFont, height)},       {"lfWidth", false, offsetof(GuiLogFont, width)},
  {"lfEscapement", false, offsetof(GuiLogFont, escapement)}, {"lfOrientation", false, offsetof(GuiLogFont, orientation)},
  {"lfWeight", false, offsetof(GuiLogFont, weight)},       {"lfItalic", true, offsetof(GuiLogFont, italic)},
  {"lfUnderline", true, offsetof(GuiLogFont, underline)},  {"lfStrikeOut", true, offsetof(GuiLogFont, strike_out)},
  {"lfCharSet", true, offsetof(GuiLogFont, charset)},      {"lfOutPrecision", true, offsetof(GuiLogFont, out_precision)},
  {"lfClipPrecision", true, offsetof(GuiLogFont, clip_precision)}, {"lfQuality", true, offsetof(GuiLogFont, quality)},
  {"lfPitchAndFamily", true, offsetof(GuiLogFont, pitch_and_family)},
};
// clang-format on

int32_t field_value(const GuiLogFont& f, const FontField& field) {
  const char* p = reinterpret_cast<const char*>(&f) + field.offset;
  if (field.byte) return static_cast<uint8_t>(*p);
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void set_field(GuiLogFont* f, const FontField& field, int32_t v) {
  char* p = reinterpret_cast<char*>(f) + field.offset;
  if (field.byte) {
    *p = static_cast<char>(v);
  } else {
    std::memcpy(p, &v, sizeof v);
  }
}

std::string font_key(const char* prefix, const char* name) { return std::string(prefix) + name; }

// Reads one font under `prefix` ("" or "pr_"); a missing face resets it.
void read_font(const char* path, const char* prefix, GuiLogFont* f, void (*defaults)(GuiLogFont*)) {
  GuiLogFont d;
  defaults(&d);
  char face[64];
  *f = d;
  if (!get_text(path, FONTS, font_key(prefix, "lfFaceName").c_str(), face, sizeof face)) return;
  set_face(f, face);
  for (const FontField& field : FONT_FIELDS) {
    const int32_t fallback = field_value(d, field);
    int32_t v = get_int(path, FONTS, font_key(prefix, field.name).c_str(), fallback);
    if (field.byte && (v < 0 || v > 255)) v = fallback;
    set_field(f, field, v);
  }
}

int write_font(const char* path, const char* prefix, const GuiLogFont& f) {
  int e = 0;
  for (const FontField& field : FONT_FIELDS) {
    if (e == 0) e = set_int(path, FONTS, font_key(prefix, field.name).c_str(), field_value(f, field));
  }
  return e ? e : os_ini_set(path, FONTS, font_key(prefix, "lfFaceName").c_str(), f.face);
}

void common_font(GuiLogFont* f) {
  std::memset(f, 0, sizeof *f);
  f->height = 15;
  f->width = 8;
  f->weight = 400;
  f->out_precision = 1;
  f->clip_precision = 1;
  f->pitch_and_family = 0x31;
}

void fill_window_rect(GuiSettings* s) {
  s->window_left = s->client_left - FRAME_BORDER;
  s->window_top = s->client_top - FRAME_TOP;
  s->window_right = s->client_right + FRAME_BORDER;
  s->window_bottom = s->client_bottom + FRAME_BORDER;
}

void update_own_glyphs() { g_gui_own_glyphs = std::strcmp(g_gui_settings.screen_font.face, "SVFAL") == 0 ? 1 : 0; }

}  // namespace

void gui_default_screen_font(GuiLogFont* out) {
  common_font(out);
  out->height = -13;
  set_face(out, "DejaVu Sans Mono");
}

void gui_default_printer_font(GuiLogFont* out) {
  common_font(out);
  set_face(out, "DejaVu Sans Mono");
}

void gui_settings_defaults() {
  GuiSettings& s = g_gui_settings;
  std::memset(&s, 0, sizeof s);
  g_odbc_errors = 0;
  s.show_state = 3;
  s.client_right = 640;
  s.client_bottom = 375;
  fill_window_rect(&s);
  gui_default_screen_font(&s.screen_font);
  gui_default_printer_font(&s.printer_font);
  GuiBasicSettings& b = g_gui_basic;
  std::memset(&b, 0, sizeof b);
  std::snprintf(b.window_title, sizeof b.window_title, "MAIN");
  b.window_hsize = 132;
  b.window_vsize = 24;
  b.open_files = 1;
  std::memset(&g_gui_frame, 0, sizeof g_gui_frame);
  g_gui_cell_width = 8;
  g_gui_cell_height = 15;
  update_own_glyphs();
}

void gui_read_settings() {
  gui_settings_defaults();
  const char* ini = g_path_constants_ini;
  GuiSettings& s = g_gui_settings;
  {
    OsIniHold hold(ini);
    s.autosize = get_int(ini, FLAGS, "autosize", 0);
    s.mode_132 = get_int(ini, FLAGS, "mode_132", 0);
    s.show_state = get_int(ini, FLAGS, "showState", 3);
    if (s.show_state == 0) s.show_state = 3;
    s.odbc_errors = get_int(ini, FLAGS, "ODBCErrors", 0);
    g_odbc_errors = s.odbc_errors;
    // The eight rectangle values in key order; a right or bottom of 0 reads
    // as its default.
    static const int32_t kRectDefault[8] = {0, 0, 640, 375, 0, 0, 0, 0};
    int32_t* rect = &s.client_left;
    for (int i = 0; i < 8; ++i) {
      rect[i] = get_int(ini, POSITION, RECT_KEYS[i], kRectDefault[i]);
      if (rect[i] == 0) rect[i] = kRectDefault[i];
    }
    if (s.window_right == 0 || s.window_bottom == 0) fill_window_rect(&s);
    read_font(ini, "", &s.screen_font, gui_default_screen_font);
    read_font(ini, "pr_", &s.printer_font, gui_default_printer_font);
    update_own_glyphs();
  }

  const char* qvi = g_path_settings_ini;
  {
    OsIniHold hold(qvi);
    GuiBasicSettings& b = g_gui_basic;
    if (!get_text(qvi, BASIC, "window_name", b.window_name, sizeof b.window_name)) b.window_name[0] = 0;
    if (!get_text(qvi, BASIC, "window_title", b.window_title, sizeof b.window_title)) {
      std::snprintf(b.window_title, sizeof b.window_title, "MAIN");
    }
    // The grid must stay within what the machine's addressing reaches
    // (ESC '1' takes rows 0..24 and columns 0..131): anything else, 0 and
    // 65535 included, takes the default.
    b.window_hsize = get_int(qvi, BASIC, "window_hsize", 132);
    if (b.window_hsize < 80 || b.window_hsize > 132) b.window_hsize = 132;
    b.window_vsize = get_int(qvi, BASIC, "window_vsize", 24);
    if (b.window_vsize < 1 || b.window_vsize > 24) b.window_vsize = 24;
    if (!get_text(qvi, BASIC, "window_icon", b.window_icon, sizeof b.window_icon)) b.window_icon[0] = 0;
    b.open_files = get_int(qvi, HOST, "open_files", 1) != 0 ? 1 : 0;
  }
}

int gui_save_settings() {
  const char* ini = g_path_constants_ini;
  if (ini[0] == 0) return ENOENT;
  const GuiSettings& s = g_gui_settings;
  int32_t show = g_gui_frame.show_now != 0 ? g_gui_frame.show_now : s.show_state;
  int32_t rect[8] = {s.client_left, s.client_top, s.client_right, s.client_bottom,
                     s.window_left, s.window_top, s.window_right, s.window_bottom};
  if (g_gui_frame.show_now == 2) {
    show = g_gui_frame.show_before_minimise;
    std::memcpy(rect, g_gui_frame.before_minimise, sizeof rect);
  }
  int e = 0;
  e = e ? e : set_int(ini, FLAGS, "autosize", s.autosize);
  e = e ? e : set_int(ini, FLAGS, "mode_132", s.mode_132);
  e = e ? e : set_int(ini, FLAGS, "ODBCErrors", s.odbc_errors);
  e = e ? e : set_int(ini, FLAGS, "showState", show);
  for (int i = 0; i < 8 && e == 0; ++i) e = set_int(ini, POSITION, RECT_KEYS[i], rect[i]);
  e = e ? e : write_font(ini, "", s.screen_font);
  e = e ? e : write_font(ini, "pr_", s.printer_font);
  return e;
}

namespace {

int fit_font_client(const GuiLogFont* wanted, int) {
  g_gui_settings.screen_font = *wanted;
  update_own_glyphs();
  return 1;
}

void autosize_font_client(int* changed) {
  if (changed != nullptr) *changed = 0;
}

// The printer font setting on the stock font, whose size and style
// fields are cleared.
void document_font_client(GuiLogFont* out) {
  std::memset(out, 0, sizeof *out);
  const GuiLogFont& pr = g_gui_settings.printer_font;
  out->charset = pr.charset;
  out->out_precision = pr.out_precision;
  out->clip_precision = pr.clip_precision;
  out->quality = pr.quality;
  out->pitch_and_family = pr.pitch_and_family;
  std::memcpy(out->face, pr.face, sizeof out->face);
}

}  // namespace

const GuiFontForms GUI_FONT_FORMS_CLIENT = {fit_font_client, autosize_font_client, document_font_client};
GuiFontForms g_gui_font_forms = GUI_FONT_FORMS_CLIENT;
GuiTermFonts g_gui_term_fonts;
uint8_t g_gui_resizing = 0;

int gui_fit_font(const GuiLogFont* wanted, int point_size) { return g_gui_font_forms.fit_font(wanted, point_size); }

void gui_autosize_font(int* changed) { g_gui_font_forms.autosize_font(changed); }

void gui_document_font(GuiLogFont* out) { g_gui_font_forms.document_font(out); }

void gui_fit_window_to_font() {}

bool gui_measure_font(const GuiLogFont& f, GuiTextMetrics* out) {
  if (f.face[0] == 0) return false;
  // Sizes are magnitudes here, as a LOGFONT's signs only say whether the
  // internal leading counts.
  const int64_t h = f.height < 0 ? -static_cast<int64_t>(f.height) : f.height;
  const int64_t w = f.width < 0 ? -static_cast<int64_t>(f.width) : f.width;
  out->height = static_cast<int32_t>(h > 0 ? (h > INT32_MAX ? INT32_MAX : h) : 1);
  // A width of 0 takes the face's own proportion; no width narrower than
  // a third of the height can be made.
  const int64_t natural = static_cast<int64_t>(out->height) * 8 / 15;
  const int64_t narrowest = out->height / 3;
  const int64_t ave = w != 0 ? (w > narrowest ? w : narrowest) : (natural > 0 ? natural : 1);
  out->ave_char_width = static_cast<int32_t>(ave > INT32_MAX - 1 ? INT32_MAX - 1 : ave);
  out->overhang = f.italic != 0 ? 1 : 0;
  return true;
}

void gui_commit_fonts(const GuiTermFonts& fonts, int32_t cell_width, int32_t cell_height) {
  g_gui_settings.screen_font = fonts.text;
  update_own_glyphs();
  g_gui_term_fonts = fonts;
  g_gui_cell_width = cell_width;
  g_gui_cell_height = cell_height;
}

namespace {
// Settings hold their defaults from the start, before any file is read.
struct DefaultsAtStart {
  DefaultsAtStart() { gui_settings_defaults(); }
} s_defaults_at_start;
}  // namespace
