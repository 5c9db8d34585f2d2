// Clicks of the terminal window: labels, answer patterns, the click and
// double-click keys and the right button, on a headless instance with a
// console terminal whose definition holds the keys.
#include <gtest/gtest.h>

#include <string>

#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"
#include "tests/terminal/term_fixture.h"

namespace {

class HostClickTest : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    TcfgConfig c = term_test::compile(term_test::model_text(
        term_test::mnemonics(6) + "  key F5 \"<5>\"\n  key CLICK \"K\"\n  key DCLICK \"D\"\n  key HM \"H\"\n"));
    ASSERT_EQ(Prepare(c.models[0].def), 1);
    Current();
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 80, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    t_->mouse_actions = 1;
    g_console_mode = 0;
    g_host_mouse = HostMouseSettings{true, true, true, false, false, false, false};
    g_host_click = HostClickSettings{};
    g_host_click.pairs[0][0] = '<';
    g_host_click.pairs[0][1] = '>';
    g_host_click.pairs[1][0] = 'F';
    g_host_click.pairs[1][1] = ' ';
    g_host_click.pair_count = 2;
    std::snprintf(g_host_click.yesno, sizeof g_host_click.yesno, "(Y/N)");
    host_click_reset();
    g_hotkey_seq_len = 0;
    g_hotkey_code = 0;
  }
  void TearDown() override {
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    g_host_mouse = HostMouseSettings{};
    g_host_click = HostClickSettings{};
    g_hotkey_seq_len = 0;
    g_hotkey_code = 0;
    DeviceFixture::TearDown();
  }
  void Text(int row, int col, const std::string& s) {
    const std::string w = std::string("\x1b" "1") + static_cast<char>(row) + static_cast<char>(col) + s;
    gui_term_write(t_, reinterpret_cast<const uint8_t*>(w.data()), static_cast<int>(w.size()));
  }
  std::string Keys() {
    std::string out;
    uint8_t k;
    while (gui_term_read_key(t_, &k) == 1) out += static_cast<char>(k);
    return out;
  }
  void Click(int col, int row, int64_t at = 0) {
    host_click_press(at);
    host_click_release(col, row, at);
  }

  HeadlessHost host_;
  TermInstance* t_ = nullptr;
};

TEST_F(HostClickTest, LabelsAnswersAndThePlainClick) {
  Text(2, 10, "<F5> <HM> <CR> <ZZ> F5 ");
  struct Case {
    int col;
    const char* keys;
  };
  const Case cases[] = {
      {12, "<5>"}, {11, "<5>"}, {21, "\r"}, {26, ""},  // another label: no key at all
      {16, "H"},  // the last entry of the key list
      {30, "<5>"},  // the 'F' pair: the opening F belongs to the label
      {40, "K040002\r"},
  };
  for (const Case& c : cases) {
    Click(c.col, 2);
    EXPECT_EQ(Keys(), c.keys) << c.col;
  }
  Text(5, 0, "Proceed (Y/N)?");
  Click(9, 5);
  EXPECT_EQ(Keys(), "Y");
  Click(11, 5);
  EXPECT_EQ(Keys(), "N");
  Text(6, 0, "[Y/N)");
  Click(1, 6);  // the pattern does not stand around the click
  EXPECT_EQ(Keys(), "K001006\r");
}

TEST_F(HostClickTest, ALabelNeverReadsIntoTheNextRow) {
  // The opening character in the last columns of the last row: the label
  // is not closed within the row, so the click is a plain one.
  Text(24, 77, "<F5");
  Text(0, 0, ">");
  Click(79, 24);
  EXPECT_EQ(Keys(), "K079024\r");
  Text(23, 78, "<F");
  Click(79, 23);
  EXPECT_EQ(Keys(), "K079023\r");
}

TEST_F(HostClickTest, ADoubleClickSendsItsKeyOnceAndNoSingleClick) {
  g_host_mouse.dblclick = true;
  Click(3, 4, 1000);
  EXPECT_EQ(host_click_deadline(1000), 500);
  Click(3, 4, 1200);
  host_click_tick(5000);
  EXPECT_EQ(Keys(), "D003004\r");
  // A single click waits for timer 2.
  Click(5, 6, 10000);
  EXPECT_EQ(Keys(), "");
  host_click_tick(10499);
  EXPECT_EQ(Keys(), "");
  host_click_tick(10500);
  EXPECT_EQ(Keys(), "K005006\r");
}

TEST_F(HostClickTest, RightClickTypesTheHotKey) {
  host_click_right();
  EXPECT_EQ(Keys(), "");
  g_hotkey_code = static_cast<uint8_t>(-20 & 0xFF);  // the click key
  host_click_right();
  EXPECT_EQ(Keys(), "K");
  g_hotkey_seq_len = 2;
  g_hotkey_seq[0] = 'a';
  g_hotkey_seq[1] = 'b';
  host_click_right();
  EXPECT_EQ(Keys(), "ab");
}

TEST_F(HostClickTest, ClicksAreIgnoredInConsoleModeOrWithMouseActionsOff) {
  g_console_mode = 1;
  Click(40, 2);
  host_click_right();
  EXPECT_EQ(Keys(), "");
  g_console_mode = 0;
  t_->mouse_actions = 0;
  Click(40, 2);
  EXPECT_EQ(Keys(), "");
}

}  // namespace
