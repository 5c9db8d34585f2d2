// The server's window and fonts: the fit on the headless host's fixed
// metrics, the column switch of the terminal window reaching it, the menu
// marks at start-up, and the text font a page document starts with when a
// client opens a printer of the server.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/gui_settings.h"
#include "terminal/prt_canvas.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "tests/server/dispatch_fixture.h"

namespace {

using srvtest::Dispatch;

GuiLogFont font(int32_t height, int32_t width, const char* face, uint8_t italic = 0) {
  GuiLogFont f{};
  f.height = height;
  f.width = width;
  f.weight = 400;
  f.italic = italic;
  f.pitch_and_family = GUI_MODERN_FIXED_PITCH;
  std::snprintf(f.face, sizeof f.face, "%s", face);
  return f;
}

class ServerFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_settings_defaults();
    g_gui_font_forms = GUI_FONT_FORMS_SERVER;
  }
  void TearDown() override {
    g_gui_font_forms = GUI_FONT_FORMS_CLIENT;
    g_gui_resizing = 0;
    gui_settings_defaults();
  }
};

// Each case: the wanted font, whether the window is being resized, and
// what the fit commits (result, cell, the text font's size, the
// line-drawing face and set).
TEST_F(ServerFonts, TheFitSettlesOnFixedMetrics) {
  struct Case {
    const char* what;
    GuiLogFont wanted;
    uint8_t resizing;
    int result;
    int32_t cell_w, cell_h, text_h, text_w;
    const char* line_face;
    uint8_t line_charset;
  };
  const Case cases[] = {
      {"a size the face has", font(20, 10, "DejaVu Sans Mono"), 0, 1, 10, 20, 20, 10, "IBMPCDOS", GUI_SYMBOL_CHARSET},
      {"height 0 is 1", font(0, 0, "DejaVu Sans Mono"), 0, 1, 1, 1, 1, 0, "IBMPCDOS", GUI_SYMBOL_CHARSET},
      // The overhang makes the cell one wider than the width: the width
      // comes down by one.
      {"italic", font(20, 9, "SVFAL", 1), 0, 1, 9, 20, 20, 8, "SVFAL", GUI_ANSI_CHARSET},
      // Narrower than the face allows: the width comes down to 0, the
      // face's own proportion, and the height stays.
      {"too narrow", font(30, 8, "SVFAL"), 0, 1, 16, 30, 30, 0, "SVFAL", GUI_ANSI_CHARSET},
      // While resizing the height comes down until the width fits.
      {"too narrow, resizing", font(30, 8, "SVFAL"), 1, 1, 8, 26, 26, 8, "SVFAL", GUI_ANSI_CHARSET},
      {"no face", font(20, 10, ""), 0, 0, 8, 15, -13, 8, "", 0},
      // A width from a damaged settings file: the fit gives up and
      // replaces nothing.
      {"width that never settles", font(20, INT_MIN, "SVFAL"), 0, 0, 8, 15, -13, 8, "", 0},
  };
  for (const Case& c : cases) {
    gui_settings_defaults();
    std::memset(&g_gui_term_fonts, 0, sizeof g_gui_term_fonts);
    g_gui_resizing = c.resizing;
    EXPECT_EQ(gui_fit_font(&c.wanted, 12), c.result) << c.what;
    EXPECT_EQ(g_gui_cell_width, c.cell_w) << c.what;
    EXPECT_EQ(g_gui_cell_height, c.cell_h) << c.what;
    EXPECT_EQ(g_gui_settings.screen_font.height, c.text_h) << c.what;
    EXPECT_EQ(g_gui_settings.screen_font.width, c.text_w) << c.what;
    const GuiLogFont& line = g_gui_term_fonts.line;
    EXPECT_STREQ(line.face, c.line_face) << c.what;
    if (c.result == 0) continue;
    EXPECT_EQ(line.charset, c.line_charset) << c.what;
    EXPECT_EQ(line.height, -c.cell_h) << c.what;
    EXPECT_EQ(line.width, c.cell_w) << c.what;
    EXPECT_EQ(line.out_precision, GUI_OUT_STROKE_PRECIS) << c.what;
    EXPECT_EQ(line.clip_precision, GUI_CLIP_STROKE_PRECIS) << c.what;
    EXPECT_EQ(line.quality, GUI_DRAFT_QUALITY) << c.what;
    EXPECT_EQ(line.italic, c.wanted.italic) << c.what;
    EXPECT_EQ(g_gui_term_fonts.underlined.underline, 1) << c.what;
    EXPECT_EQ(g_gui_term_fonts.text.underline, 0) << c.what;
    EXPECT_EQ(g_gui_own_glyphs, std::strcmp(c.wanted.face, "SVFAL") == 0 ? 1 : 0) << c.what;
  }
}

// The terminal window's column switch fits the font to the client area
// for 132 and 80 columns; vellum's host terminal keeps its font.
TEST_F(ServerFonts, TheColumnSwitchFitsTheFontToTheWindow) {
  HeadlessHost host;
  term_headless_install(&host);
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 132, 25};
  ASSERT_EQ(gui_term_create(&packet), 1);
  for (bool server : {true, false}) {
    gui_settings_defaults();
    g_gui_font_forms = server ? GUI_FONT_FORMS_SERVER : GUI_FONT_FORMS_CLIENT;
    g_gui_settings.client_right = 1320;
    g_gui_settings.client_bottom = 500;
    const std::string wide = "\x1b[?3h";
    gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(wide.data()), static_cast<int>(wide.size()));
    EXPECT_EQ(g_gui_cell_width, server ? 10 : 8) << server;
    EXPECT_EQ(g_gui_cell_height, server ? 20 : 15) << server;
    const std::string narrow = "\x1b[?3l";
    gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(narrow.data()), static_cast<int>(narrow.size()));
    EXPECT_EQ(g_gui_cell_width, server ? 16 : 8) << server;
    EXPECT_EQ(g_gui_cell_height, server ? 20 : 15) << server;
    if (server) {
      EXPECT_STREQ(g_gui_term_fonts.line.face, "IBMPCDOS");
    }
  }
  gui_term_destroy(nullptr);
  gui_term_font_refcount(0);
  term_headless_install(nullptr);
}

// At start the server's window takes the headless host and marks its
// menu from the window settings; with both switches off nothing is marked.
TEST_F(ServerFonts, TheServerWindowMarksItsMenuAtStart) {
  const testsupport::TempDir dir("srv-window");
  ASSERT_TRUE(dir.ok());
  const std::string ini = (dir / "RURAREDI.INI").string();
  std::snprintf(g_path_constants_ini, sizeof g_path_constants_ini, "%s", ini.c_str());
  struct Case {
    int autosize, mode_132;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {"menu check autosize on", "menu check 132 off"}},
      {0, 1, {"menu check autosize off", "menu check 132 on"}},
      {1, 1, {"menu check autosize on", "menu check 132 on"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(os_ini_set(ini.c_str(), "Window Flags", "autosize", std::to_string(c.autosize).c_str()), 0);
    ASSERT_EQ(os_ini_set(ini.c_str(), "Window Flags", "mode_132", std::to_string(c.mode_132).c_str()), 0);
    srv_window_start();
    EXPECT_EQ(srv_window()->calls, c.calls) << c.autosize << c.mode_132;
  }
  term_headless_install(nullptr);
  g_path_constants_ini[0] = 0;
}

std::vector<std::string>* s_fonts = nullptr;

// Records the text fonts a document selects.
class FontCanvas : public PrintCanvas {
 public:
  void page_size(int32_t* w, int32_t* h) override {
    *w = 6000;
    *h = 8000;
  }
  void set_face(const char* face) override { face_ = face; }
  void begin_page() override {}
  void end_page() override {}
  void set_font(const PrinterFont& f) override {
    font_ = f;
    if (!f.line_drawing) s_fonts->push_back(face_ + " " + std::to_string(f.weight));
  }
  void measure(int32_t* line, int32_t* cell) override {
    *line = font_.height == 0 ? 100 : std::abs(font_.height);
    *cell = font_.width != 0 ? std::abs(font_.width) : 60;
  }
  void text(int32_t, int32_t, const uint8_t*, int, bool) override {}
  void set_orientation(int, int32_t* w, int32_t* h) override { page_size(w, h); }
  int finish() override { return 0; }

 private:
  PrinterFont font_{};
  std::string face_;
};

PrintCanvas* font_canvas(DeviceEntry*, int*) { return new FontCanvas; }

class ServerPrinterFont : public Dispatch {
 protected:
  // A page-drawing printer (spool mode 3).
  std::string ipl_lines() const override {
    return "CNF 1,2,1,50\nPTN 1,60000\nDEV D0,1,,,,1,,\nDEV T0,5,,,,,,tty\n"
           "DEV P3,3,0,40,0,3,0,page\nIPL 1,2,T0\nEND\n";
  }
  void TearDown() override {
    g_prt_canvas_factory = prt_pdf_canvas_new;
    g_gui_font_forms = GUI_FONT_FORMS_CLIENT;
    gui_settings_defaults();
    s_fonts = nullptr;
    Dispatch::TearDown();
  }
};

// A client's OPEN of the server's page printer starts the document with
// the server's face, whatever the printer font setting says; vellum's
// document takes the setting.
TEST_F(ServerPrinterFont, APageDocumentStartsWithTheServersFace) {
  std::vector<std::string> fonts;
  s_fonts = &fonts;
  g_prt_canvas_factory = font_canvas;
  std::snprintf(g_gui_settings.printer_font.face, sizeof g_gui_settings.printer_font.face, "%s", "Liberation Mono");
  g_gui_settings.printer_font.weight = 700;
  for (bool server : {true, false}) {
    fonts.clear();
    g_gui_font_forms = server ? GUI_FONT_FORMS_SERVER : GUI_FONT_FORMS_CLIENT;
    const Bytes opened = serve(rq(DS_REQUEST_OPEN, 3), name_part("P3"));
    ASSERT_EQ(error_of(opened), "data") << server;
    ASSERT_FALSE(fonts.empty()) << server;
    EXPECT_EQ(fonts.front(), server ? "Courier New 400" : "Liberation Mono 400") << server;
    EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 3)), Bytes(4, 0)) << server;
  }
  GuiLogFont f;
  gui_document_font_srv(&f);
  EXPECT_EQ(f.weight, 400);
  EXPECT_EQ(f.pitch_and_family, GUI_MODERN_FIXED_PITCH);
  EXPECT_EQ(f.out_precision, GUI_OUT_STROKE_PRECIS);
  EXPECT_EQ(f.clip_precision, GUI_CLIP_STROKE_PRECIS);
  EXPECT_STREQ(f.face, "Courier New");
}

}  // namespace
