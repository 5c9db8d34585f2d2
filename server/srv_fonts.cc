// The server's window and its fonts: QVSERV has no screen, so its
// terminal window is the headless host, whose fonts measure with fixed
// metrics. The forms here replace the fitting, the automatic sizing and
// the font a page document starts with in the shared table, and set the
// menu marks of the server's window at start-up.
//
// The fit differs from vellum's: there are no raster sizes to snap to and
// no second attempt for unequal heights, and the line-drawing font keeps
// "SVFAL" with the ANSI set or takes "IBMPCDOS" with the symbol set.
#include <cstdio>
#include <cstring>

#include "server/server.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"

namespace {

// A wanted size read from a settings file can be any number: a fit that
// has not settled after this many attempts fails and replaces nothing.
constexpr int FIT_ATTEMPTS_MAX = 1024;

HeadlessHost s_window;

void set_face(GuiLogFont* f, const char* face) {
  std::memset(f->face, 0, sizeof f->face);
  std::snprintf(f->face, sizeof f->face, "%s", face);
}

// One size step of the fit: the width's magnitude comes down by one, so a
// negative width (a character size) settles too.
int32_t narrower(int32_t width) { return width > 0 ? width - 1 : width + 1; }

}  // namespace

int gui_fit_font_srv(const GuiLogFont* wanted, int) {
  GuiLogFont want = *wanted;
  if (want.height == 0) want.height = 1;
  const GuiLogFont base = want;
  GuiLogFont working = want;
  GuiTextMetrics tm{};
  int32_t w = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == FIT_ATTEMPTS_MAX) return 0;
    // The working font and its underlined variant; a font that cannot be
    // made fails the fit.
    if (!gui_measure_font(working, &tm)) return 0;
    w = tm.ave_char_width + tm.overhang;
    if (working.width != 0 && want.width < w) {
      working.width = narrower(working.width);
      continue;
    }
    if (g_gui_resizing != 0 && want.width < w && working.height >= 2) {
      --working.height;
      working.width = want.width;
      continue;
    }
    break;
  }
  GuiTermFonts fonts;
  fonts.text = working;
  fonts.underlined = working;
  fonts.underlined.underline = 1;
  GuiLogFont& line = fonts.line;
  line = base;
  line.height = -tm.height;
  line.width = w;
  line.out_precision = GUI_OUT_STROKE_PRECIS;
  line.clip_precision = GUI_CLIP_STROKE_PRECIS;
  line.quality = GUI_DRAFT_QUALITY;
  if (std::strcmp(base.face, "SVFAL") == 0) {
    line.charset = GUI_ANSI_CHARSET;
  } else {
    set_face(&line, "IBMPCDOS");
    line.charset = GUI_SYMBOL_CHARSET;
  }
  GuiTextMetrics line_tm{};
  if (!gui_measure_font(line, &line_tm)) return 0;
  // All three exist: the working font measured again gives the cell.
  if (!gui_measure_font(working, &tm)) return 0;
  gui_commit_fonts(fonts, tm.ave_char_width + tm.overhang, tm.height);
  return 1;
}

void gui_autosize_font_srv(int* changed) {
  if (changed != nullptr) *changed = 0;
  const GuiSettings& s = g_gui_settings;
  const int64_t columns = s.mode_132 != 0 ? 132 : 80;
  const int64_t client_width = static_cast<int64_t>(s.client_right) - s.client_left;
  const int64_t client_height = static_cast<int64_t>(s.client_bottom) - s.client_top;
  const int32_t want_width = static_cast<int32_t>(client_width / columns);
  const int32_t want_height = static_cast<int32_t>(client_height / 25);
  if (want_width == g_gui_cell_width && want_height == g_gui_cell_height) return;
  const int32_t old_width = g_gui_cell_width, old_height = g_gui_cell_height;
  GuiLogFont f = s.screen_font;
  f.height = want_height;
  f.width = want_width;
  gui_fit_font_srv(&f, 0);
  if (changed != nullptr) *changed = g_gui_cell_width != old_width || g_gui_cell_height != old_height ? 1 : 0;
}

// The stock font with the server's text face: normal weight, stroke
// precision, fixed-pitch modern "Courier New"; the printer font setting
// plays no part.
void gui_document_font_srv(GuiLogFont* out) {
  std::memset(out, 0, sizeof *out);
  out->weight = 400;
  out->out_precision = GUI_OUT_STROKE_PRECIS;
  out->clip_precision = GUI_CLIP_STROKE_PRECIS;
  out->pitch_and_family = GUI_MODERN_FIXED_PITCH;
  set_face(out, "Courier New");
}

const GuiFontForms GUI_FONT_FORMS_SERVER = {gui_fit_font_srv, gui_autosize_font_srv, gui_document_font_srv};

void srv_menu_marks() {
  const GuiSettings& s = g_gui_settings;
  if (s.autosize == 0 && s.mode_132 == 0) return;
  const TermHost* h = g_term_host;
  if (h == nullptr) return;
  if (h->menu_check_autosize != nullptr) h->menu_check_autosize(h->context, s.autosize != 0 ? 1 : 0);
  if (h->menu_check_132 != nullptr) h->menu_check_132(h->context, s.mode_132 != 0 ? 1 : 0);
}

HeadlessHost* srv_window() { return &s_window; }

void srv_window_start() {
  s_window = HeadlessHost{};
  term_headless_install(&s_window);
  gui_read_settings();
  srv_menu_marks();
}
