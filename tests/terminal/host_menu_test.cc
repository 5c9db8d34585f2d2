// The frame's menu commands on a headless terminal window: the keys they
// type, the switches, copy and paste, the print destination and printer
// font with Cancel, and the grayed items.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "tests/support/test_temp.h"

namespace {

std::vector<std::string> s_answers;  // "" cancels
std::string s_message;
// Stands in for the text prompt. An empty answer is used up and returns 0 as a cancel; an
// exhausted list also cancels, so a command that asks more often than scripted cannot hang.
int scripted_ask(const char*, char* out, size_t cap) {
  if (s_answers.empty() || s_answers.front().empty()) {
    if (!s_answers.empty()) s_answers.erase(s_answers.begin());
    return 0;
  }
  std::snprintf(out, cap, "%s", s_answers.front().c_str());
  s_answers.erase(s_answers.begin());
  return 1;
}
void scripted_message(const char* text) { s_message = text; }

// Runs menu commands by their id against a headless window and checks the keys, settings or stored
// values they leave. Prompts and messages go through the scripted functions above, and the
// settings file sits in a temporary folder, so a stored print destination can be read back from
// it.
class HostMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    // 132 columns are needed for item 702, which switches the shown width.
    const TermCreatePacket packet{nullptr, 1, 132, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    g_host_ask_text = scripted_ask;
    g_host_message = scripted_message;
    s_answers.clear();
    s_message.clear();
    g_host_clipboard.clear();
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
  }
  void TearDown() override {
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    g_host_clipboard.clear();
    // The table may point at this fixture's own printer_, which is destroyed with it, so the
    // former table must be put back.
    g_device_table = saved_table_;
    g_device_count = saved_count_;
    std::remove(g_path_settings_ini);
    g_path_settings_ini[0] = 0;
  }
  std::string Keys() {
    std::string out;
    uint8_t k;
    while (gui_term_read_key(g_term_instance, &k) == 1) out += static_cast<char>(k);
    return out;
  }
  std::string Destination() {
    char v[256] = {};
    os_ini_get(g_path_settings_ini, "Host", "print_destination", "", v, sizeof v);
    return v;
  }
  // Installs a device table of one printer with spool mode 3, the kind that print setup (104) and
  // printer font (109) need before they run.
  void OnePagePrinter() {
    printer_ = DeviceEntry{};
    printer_.device_class = DEVCLASS_PRINTER;
    printer_.spool_mode = 3;
    g_device_table = &printer_;
    g_device_count = 1;
  }

  HeadlessHost host_;
  testsupport::TempDir temp_{"menu"};
  std::string dir_;
  DeviceEntry printer_{};
  // Taken when the fixture is constructed, before a test can replace the table.
  DeviceEntry* saved_table_ = g_device_table;
  uint32_t saved_count_ = g_device_count;
};

TEST_F(HostMenuTest, FunctionKeyItemsTypeTheirKeys) {
  struct Case {
    int id;
    std::string keys;
  };
  // Items 151 to 166 type 0x81 and a letter counted from A, so 166 gives 'A' + 15 = 'P'. The
  // literals are split because A would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {150, "\r"}, {151, "\x81" "A"}, {166, "\x81" "P"}, {167, "\n"}, {168, "\x04"},
      {169, "\x9f"}, {174, "\x9a"}, {180, "\t"}, {181, "\x98"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui_frame_command(c.id), 1) << c.id;
    EXPECT_EQ(Keys(), c.keys) << c.id;
  }
  // 182 lies just past the last key item: it is refused and types nothing.
  EXPECT_EQ(gui_frame_command(182), 0);
  EXPECT_EQ(Keys(), "");
}

TEST_F(HostMenuTest, SwitchesCarryTheirCheckMarks) {
  for (int id : {40001, 40002, 40003}) {
    EXPECT_EQ(gui_frame_item_checked(id), 0);
    EXPECT_EQ(gui_frame_command(id), 1);
    EXPECT_EQ(gui_frame_item_checked(id), 1) << id;
  }
  // Each of the three items sets its own bit, together 7. Choosing 40002 again clears its bit, 2,
  // and leaves 5.
  EXPECT_EQ(g_gui_settings.odbc_errors, 7);
  EXPECT_EQ(gui_frame_command(40002), 1);
  EXPECT_EQ(g_gui_settings.odbc_errors, 5);
  // Compared with its state before the command, so the test does not depend on the default.
  const int autosize = gui_frame_item_checked(701);
  EXPECT_EQ(gui_frame_command(701), 1);
  EXPECT_NE(gui_frame_item_checked(701), autosize);
  // 132 columns: the window switches between 80 and 132 shown columns.
  const int before = g_term_instance->columns;
  EXPECT_EQ(gui_frame_command(702), 1);
  EXPECT_NE(g_term_instance->columns, before);
  EXPECT_EQ(gui_frame_command(702), 1);
  EXPECT_EQ(g_term_instance->columns, before);
  // The command counts as handled, though all it does is show the message.
  EXPECT_EQ(gui_frame_command(700), 1);
  EXPECT_EQ(s_message, "not available in terminal mode");
}

TEST_F(HostMenuTest, PasteNeedsTheClipboardAndCopyASelection) {
  EXPECT_FALSE(gui_frame_item_enabled(110));
  EXPECT_EQ(gui_frame_command(110), 0);
  EXPECT_FALSE(gui_frame_item_enabled(103));
  g_host_clipboard = "AB\r\nC";
  EXPECT_EQ(gui_frame_command(110), 1);
  // The CR LF of the clipboard is typed as a single CR, as for a bracketed paste.
  EXPECT_EQ(Keys(), "AB\rC");
  // These stay grayed even with the clipboard filled.
  for (int grayed : {105, 106, 108}) EXPECT_EQ(gui_frame_command(grayed), 0) << grayed;
}

TEST_F(HostMenuTest, PrintSetupAndFontNeedAPagePrinterAndCancelKeepsTheFormer) {
  EXPECT_EQ(gui_frame_command(104), 0);  // no printer prints through pages
  OnePagePrinter();
  s_answers = {"office-laser"};
  EXPECT_EQ(gui_frame_command(104), 1);
  EXPECT_EQ(Destination(), "office-laser");
  // A cancelled prompt still returns 1, because the command did run; what shows the cancel is the
  // unchanged destination.
  s_answers = {""};
  EXPECT_EQ(gui_frame_command(104), 1);
  EXPECT_EQ(Destination(), "office-laser");
  // The font command asks twice, first for the face and then for the height.
  s_answers = {"Courier", "-17"};
  EXPECT_EQ(gui_frame_command(109), 1);
  EXPECT_STREQ(g_gui_settings.printer_font.face, "Courier");
  EXPECT_EQ(g_gui_settings.printer_font.height, -17);
  // The face is stored only together with a valid height, so Times is dropped along with "tall".
  s_answers = {"Times", "tall"};  // not a number: nothing changes
  EXPECT_EQ(gui_frame_command(109), 1);
  EXPECT_STREQ(g_gui_settings.printer_font.face, "Courier");
}

}  // namespace

// At start-up the ODBC items are grayed only when some switch is set and
// the driver manager is not loaded; the title names the DDE role unless
// [BASIC] window_name gives one.
TEST_F(HostMenuTest, StartUpGraysTheOdbcItemsAndNamesTheFrame) {
  struct Case {
    int autosize, odbc;
    bool loaded;
    bool grayed;
  };
  // Without any switch set, a missing driver manager grays nothing. Autosize alone is enough to
  // gray the ODBC items, and a loaded manager keeps them enabled whatever is set.
  const Case cases[] = {{0, 0, false, false}, {1, 0, false, true}, {0, 2, false, true}, {1, 2, true, false}};
  for (const Case& c : cases) {
    g_gui_settings.autosize = c.autosize;
    g_gui_settings.mode_132 = 0;
    g_gui_settings.odbc_errors = c.odbc;
    // Cleared for each case, so a grayed state comes from this call of gui_init_menus and not from
    // the case before.
    g_gui_odbc_grayed = 0;
    g_odbc_menu_enabled = c.loaded ? 1 : 0;
    gui_init_menus();
    EXPECT_EQ(gui_frame_item_enabled(40002), !c.grayed) << c.autosize << c.odbc << c.loaded;
    // An enabled item flips its bit in odbc_errors, which is why every case sets that field again.
    EXPECT_EQ(gui_frame_command(40002), c.grayed ? 0 : 1);
  }
  g_odbc_menu_enabled = 0;
  g_gui_odbc_grayed = 0;
  g_gui_settings.odbc_errors = 0;
  // An empty name makes the title fall back to the built-in one with its role suffix.
  g_gui_basic.window_name[0] = 0;
  EXPECT_EQ(gui_frame_title(), "Silverfallow[N][C]");
  std::snprintf(g_gui_basic.window_name, sizeof g_gui_basic.window_name, "Orders");
  EXPECT_EQ(gui_frame_title(), "Orders");
  g_gui_basic.window_name[0] = 0;
}
