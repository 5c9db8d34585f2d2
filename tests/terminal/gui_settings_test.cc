// Window settings: defaults without a file, every key round-trips, corrupt
// values fall back per key, a missing face resets its font, and the
// terminal grid size keys fall back outside what the machine addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/term_window.h"
#include "values/memory.h"
#include "tests/support/test_temp.h"

namespace {

// Drives the settings code end to end: keys go into two ini files in a fresh temporary directory,
// gui_read_settings loads them, and the tests check the globals it fills. Two tests leave that
// path: one sends values out through gui_save_settings and reads them back, the other fits a font
// in memory. Paths and settings are process-wide, so SetUp must redirect the paths before anything
// is read or saved, and TearDown clears them and restores the default settings for the next test.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_constants_ini, sizeof g_path_constants_ini, "%s/RURAREDI.INI", dir_.c_str());
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
  }
  void TearDown() override {
    g_path_constants_ini[0] = 0;
    g_path_settings_ini[0] = 0;
    gui_settings_defaults();
  }
  // A failed ASSERT here returns from this helper alone; the calling test records the failure but
  // carries on.
  void Ini(const char* path, const char* section, const char* key, const char* value) {
    ASSERT_EQ(os_ini_set(path, section, key, value), 0);
  }
  testsupport::TempDir temp_{"settings"};
  std::string dir_;
};

}  // namespace

TEST_F(Settings, NoFileGivesTheDefaults) {
  gui_read_settings();
  const GuiSettings& s = g_gui_settings;
  EXPECT_EQ(s.mode_132, 0);
  EXPECT_EQ(s.autosize, 0);
  EXPECT_EQ(s.show_state, 3);
  EXPECT_EQ(s.odbc_errors, 0);
  EXPECT_EQ(s.client_right, 640);
  EXPECT_EQ(s.client_bottom, 375);
  // The outer frame has no fixed expected size; it only has to reach further left and further down
  // than the client area.
  EXPECT_LT(s.window_left, s.client_left);
  EXPECT_GT(s.window_bottom, s.client_bottom);
  EXPECT_EQ(s.screen_font.height, -13);
  EXPECT_STREQ(s.screen_font.face, "DejaVu Sans Mono");
  EXPECT_EQ(s.screen_font.weight, 400);
  EXPECT_EQ(s.screen_font.pitch_and_family, 0x31);
  EXPECT_EQ(s.printer_font.height, 15);
  EXPECT_STREQ(s.printer_font.face, "DejaVu Sans Mono");
  EXPECT_EQ(g_gui_own_glyphs, 0);
  EXPECT_EQ(g_gui_basic.window_hsize, 132);
  EXPECT_EQ(g_gui_basic.window_vsize, 24);
  EXPECT_STREQ(g_gui_basic.window_title, "MAIN");
  EXPECT_EQ(g_gui_basic.open_files, 1);
}

TEST_F(Settings, EveryKeyRoundTrips) {
  gui_read_settings();
  GuiSettings& s = g_gui_settings;
  s.autosize = 1;
  s.mode_132 = 1;
  s.show_state = 1;
  s.odbc_errors = 5;
  int32_t* rect = &s.client_left;
  // Walks both rectangles as one run of eight int32_t, so client_left must stay first and the
  // eight edges adjacent. The values run from -20 to 659, all different, so a swapped key or a
  // lost sign shows up.
  for (int i = 0; i < 8; ++i) rect[i] = -20 + 97 * i;
  s.screen_font = GuiLogFont{-17, 9, 1, 2, 700, 1, 1, 1, 238, 3, 2, 4, 0x30, "SVFAL"};
  s.printer_font = GuiLogFont{20, 10, 3, 4, 300, 0, 1, 0, 1, 7, 5, 2, 0x11, "Liberation Mono"};
  const GuiSettings saved = s;
  ASSERT_EQ(gui_save_settings(), 0);
  // Wipes the values in memory, so the match below can only come from the file.
  gui_settings_defaults();
  gui_read_settings();
  // Compares raw bytes, so what follows the terminator in each face name must come back the same
  // too.
  EXPECT_EQ(std::memcmp(&g_gui_settings, &saved, sizeof saved), 0);
  EXPECT_EQ(g_gui_own_glyphs, 1);
  // A minimised frame saves what it was before.
  g_gui_frame.show_now = 2;
  g_gui_frame.show_before_minimise = 1;
  // The saved edges use the order of the settings rectangles: index 0 returns as client_left (10)
  // and index 7 as window_bottom (17).
  for (int i = 0; i < 8; ++i) g_gui_frame.before_minimise[i] = 10 + i;
  ASSERT_EQ(gui_save_settings(), 0);
  gui_read_settings();
  EXPECT_EQ(g_gui_settings.show_state, 1);
  EXPECT_EQ(g_gui_settings.client_left, 10);
  EXPECT_EQ(g_gui_settings.window_bottom, 17);
}

TEST_F(Settings, CorruptValuesFallBackPerKey) {
  const char* ini = g_path_constants_ini;
  Ini(ini, "Window Flags", "mode_132", "1");
  Ini(ini, "Window Flags", "autosize", "yes");
  // A well-formed number can still be refused: 0 gives the default 3, while the round trip above
  // keeps 1.
  Ini(ini, "Window Flags", "showState", "0");
  Ini(ini, "Window Position", "client_right", "12x");
  Ini(ini, "Window Position", "client_bottom", "500");
  // The face has to be present, or the whole screen font would be reset and the per-key results
  // below could not be seen.
  Ini(ini, "Font Information", "lfFaceName", "Fixed");
  Ini(ini, "Font Information", "lfHeight", "");
  // Too large for 32 bits, so the weight returns to 400 instead of a truncated number.
  Ini(ini, "Font Information", "lfWeight", "99999999999");
  Ini(ini, "Font Information", "lfItalic", "300");
  Ini(ini, "Font Information", "lfWidth", "11");
  gui_read_settings();
  const GuiSettings& s = g_gui_settings;
  EXPECT_EQ(s.mode_132, 1);
  EXPECT_EQ(s.autosize, 0);
  EXPECT_EQ(s.show_state, 3);
  EXPECT_EQ(s.client_right, 640);
  EXPECT_EQ(s.client_bottom, 500);
  EXPECT_STREQ(s.screen_font.face, "Fixed");
  EXPECT_EQ(s.screen_font.height, -13);
  EXPECT_EQ(s.screen_font.weight, 400);
  EXPECT_EQ(s.screen_font.italic, 0);
  EXPECT_EQ(s.screen_font.width, 11);
}

TEST_F(Settings, MissingFaceNameResetsItsFont) {
  const char* ini = g_path_constants_ini;
  // Height 30 and width 12 are valid but dropped for -13 and 8, because lfFaceName is absent. The
  // printer font has its face, so its height 40 stands.
  Ini(ini, "Font Information", "lfHeight", "30");
  Ini(ini, "Font Information", "lfWidth", "12");
  Ini(ini, "Font Information", "pr_lfHeight", "40");
  Ini(ini, "Font Information", "pr_lfFaceName", "Mono");
  gui_read_settings();
  EXPECT_EQ(g_gui_settings.screen_font.height, -13);
  EXPECT_EQ(g_gui_settings.screen_font.width, 8);
  EXPECT_STREQ(g_gui_settings.screen_font.face, "DejaVu Sans Mono");
  EXPECT_EQ(g_gui_settings.printer_font.height, 40);
  EXPECT_STREQ(g_gui_settings.printer_font.face, "Mono");
}

TEST_F(Settings, GridSizeKeysFallBackOutsideTheMachinesReach) {
  struct Case {
    const char* hsize;
    const char* vsize;
    int want_h, want_v;
  };
  // Columns are accepted from 80 to 132 and rows from 1 to 24, each judged alone: "100" with "0"
  // keeps 100 columns and takes the default 24 rows.
  const Case cases[] = {
      {"80", "1", 80, 1},   {"132", "24", 132, 24}, {"100", "0", 100, 24},   {"79", "25", 132, 24},
      {"133", "65535", 132, 24}, {"x", "x", 132, 24}, {"65535", "-1", 132, 24},
  };
  for (const Case& c : cases) {
    Ini(g_path_settings_ini, "BASIC", "window_hsize", c.hsize);
    Ini(g_path_settings_ini, "BASIC", "window_vsize", c.vsize);
    gui_read_settings();
    EXPECT_EQ(g_gui_basic.window_hsize, c.want_h) << c.hsize;
    EXPECT_EQ(g_gui_basic.window_vsize, c.want_v) << c.vsize;
    const TermCreatePacket packet = gui_term_packet(nullptr);
    EXPECT_EQ(packet.width, c.want_h);
    // The window gets one row more than the setting, so 24 becomes 25.
    EXPECT_EQ(packet.height, c.want_v + 1);
  }
  Ini(g_path_settings_ini, "Host", "open_files", "0");
  Ini(g_path_settings_ini, "BASIC", "window_title", "Orders");
  gui_read_settings();
  EXPECT_EQ(g_gui_basic.open_files, 0);
  EXPECT_STREQ(g_gui_basic.window_title, "Orders");
}

TEST_F(Settings, FittingKeepsTheSettingAndNothingElse) {
  gui_read_settings();
  // A copy, so the edits below do not reach the stored setting before gui_fit_font is called.
  GuiLogFont wanted = g_gui_settings.screen_font;
  std::snprintf(wanted.face, sizeof wanted.face, "SVFAL");
  wanted.height = 20;
  EXPECT_EQ(gui_fit_font(&wanted, 12), 1);
  // The requested height 20 is kept as the setting even though the cell in use comes out 8 by 15.
  EXPECT_EQ(g_gui_settings.screen_font.height, 20);
  EXPECT_EQ(g_gui_own_glyphs, 1);
  EXPECT_EQ(g_gui_cell_width, 8);
  EXPECT_EQ(g_gui_cell_height, 15);
  // Starts at 7 so that the 0 expected below proves the call wrote its result.
  int changed = 7;
  gui_autosize_font(&changed);
  EXPECT_EQ(changed, 0);
}
