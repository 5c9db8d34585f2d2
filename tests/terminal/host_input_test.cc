// The front end's input decoder: host bytes in, the terminal window's
// queued keys and events out, on a headless instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "values/memory.h"

namespace {

// Each test feeds raw host bytes at a chosen time into one HostInput, which queues keys on a
// headless 80 by 25 window, and reads them back as text. The decoder keeps unfinished bytes
// between feeds, so calls within a test build on each other, while each test starts with a fresh
// one. Quit and escape state lives in globals, which are set before and reset after each test.
class HostInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 80, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    // Key code 2 is the quit key here, so a test that feeds byte 2 gets a quit request, not a key.
    g_quit_key = 2;
    g_quit_count = 0;
    g_escape_pending = 0;
    g_quit_now = 0;
    g_opt_nowinclose = 0;
  }
  void TearDown() override {
    // The window goes first, while the host is still installed; the host is then uninstalled
    // before the member it points to is destroyed.
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    g_escape_pending = 0;
    g_quit_count = 0;
    g_quit_now = 0;
    mem_free_all();
  }
  // Feeds the bytes at time 0, then lets the escape time pass when asked.
  std::string Feed(const std::string& bytes, bool time_passes = false) {
    host_input_feed(&in_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
    if (time_passes) host_input_tick(&in_, 1000);
    return Keys();
  }
  // Drains the queue, so each call shows just the keys queued since the last one, as decimal codes
  // parted by blanks: F1 reads "129 65".
  std::string Keys() {
    std::string out;
    uint8_t k;
    while (gui_term_read_key(t_, &k) == 1) {
      if (!out.empty()) out += ' ';
      out += std::to_string(k);
    }
    return out;
  }

  HeadlessHost host_;
  TermInstance* t_ = nullptr;
  HostInput in_;
};

// Every key of the window's table in each form a host sends it.
TEST_F(HostInputTest, KeysInEveryHostForm) {
  struct Case {
    const char* bytes;
    const char* keys;
  };
  // A function key is two codes, 129 and then 64 plus its number, with 12 more for Shift:
  // Shift+F10 gives 64 + 10 + 12 = 86. The parameter 2 in a sequence means Shift and 5 means Ctrl.
  // UTF-8 text becomes one Windows-1252 byte, so the euro sign gives 128, and a character without
  // one gives nothing. A pasted CR LF gives a single 13.
  const std::vector<Case> cases = {
      {"\x1b[5~", "150"},         {"\x1b[6~", "151"},         {"\x1b[5;2~", ""},      {"\x1b[6;2~", ""},
      {"\x1b[F", "130"},          {"\x1bOF", "130"},          {"\x1b[4~", "130"},     {"\x1b[8~", "130"},
      {"\x1b[H", "159"},          {"\x1bOH", "159"},          {"\x1b[1~", "159"},     {"\x1b[7~", "159"},
      {"\x1b[D", "155"},          {"\x1bOD", "155"},          {"\x1b[A", "153"},      {"\x1bOA", "153"},
      {"\x1b[C", "156"},          {"\x1bOC", "156"},          {"\x1b[B", "154"},      {"\x1bOB", "154"},
      {"\x1b[1;2A", ""},          {"\x1b[1;5C", ""},          {"\x1b[2~", "157"},     {"\x1b[2;2~", "10"},
      {"\x1b[3~", "158"},         {"\x1b[3;2~", "4"},         {"\x1bOP", "129 65"},   {"\x1b[11~", "129 65"},
      {"\x1bOQ", "129 66"},       {"\x1bOR", "129 67"},       {"\x1bOS", "129 68"},   {"\x1b[15~", "129 69"},
      {"\x1b[17~", "129 70"},     {"\x1b[18~", "129 71"},     {"\x1b[19~", "129 72"}, {"\x1b[20~", "129 73"},
      {"\x1b[21~", "129 74"},     {"\x1b[23~", "129 75"},     {"\x1b[24~", "129 76"}, {"\x1b[1;2P", "129 77"},
      {"\x1b[1;2S", "129 80"},    {"\x1b[15;2~", "129 81"},   {"\x1b[21;2~", "129 86"}, {"\x1b[24;2~", "129 88"},
      {"\x1b[1;5P", ""},          {"\x1b[Z", "152"},          {"\t", "9"},            {"\x7f", "8"},
      {"\x08", "8"},              {"\r", "13"},               {"A", "65"},            {"\x1bx", ""},
      {"\x1b[1;2;3;4;5q", ""},    {"\x1b[?25$y", ""},         {"\x1b[99~", ""},       {"\xC3\xA9", "233"},
      {"\xE2\x82\xAC", "128"},    {"\xE4\xB8\x80", ""},       {"\x1b[200~AB\r\nC\x1b[201~", "65 66 13 67"},
      {"\x1b[200~\xC3\xA9\x1b[201~", "233"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.bytes), c.keys) << testing::PrintToString(std::string(c.bytes));
    // The cases share one decoder, so bytes left over from one would corrupt the next.
    EXPECT_EQ(in_.pending_length, 0u) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST_F(HostInputTest, SequencesSplitAcrossReadsStillDecodeWhole) {
  EXPECT_EQ(Feed("\x1b["), "");
  EXPECT_EQ(Feed("1;2"), "");
  // The P completes Shift+F1, while the two bytes after it wait for the third byte of the euro
  // sign.
  EXPECT_EQ(Feed("P\xE2\x82"), "129 77");
  EXPECT_EQ(Feed("\xAC"), "128");
  // The pasted A is held back until the closing marker is complete, even though it arrived before
  // the marker began.
  EXPECT_EQ(Feed("\x1b[200~A\x1b[20"), "");
  EXPECT_EQ(Feed("1~"), "65");
}

TEST_F(HostInputTest, LoneEscapeIsAKeyOnlyOnceTheEscapeTimePasses) {
  EXPECT_EQ(Feed("\x1b"), "");
  EXPECT_EQ(host_input_deadline(&in_, 0), in_.escape_time_ms);
  EXPECT_EQ(g_escape_pending, 0);
  // One millisecond short of the limit the byte is still held, since it could begin a sequence; at
  // the limit itself it becomes key 27.
  host_input_tick(&in_, in_.escape_time_ms - 1);
  EXPECT_EQ(Keys(), "");
  host_input_tick(&in_, in_.escape_time_ms);
  EXPECT_EQ(Keys(), "27");
  EXPECT_EQ(g_escape_pending, 1);
  // With nothing pending there is no deadline, reported as -1.
  EXPECT_EQ(host_input_deadline(&in_, 0), -1);
}

TEST_F(HostInputTest, QuitKeyRequestsAQuitAndQueuesNothing) {
  EXPECT_EQ(Feed("\x02"), "");
  EXPECT_EQ(g_quit_count, 1u);
  EXPECT_EQ(g_escape_pending, 1);
  // Once the quit key is 3, the same byte 2 is an ordinary key and is queued.
  g_quit_key = 3;
  EXPECT_EQ(Feed("\x02"), "2");
}

TEST_F(HostInputTest, AltF4IsTheCloseRequestUnlessNoWinClose) {
  // Parameter 3 is Alt and S is F4. The decoder just raises an event bit, which stays set until
  // cleared; counting the quit is the work of host_close_request.
  Feed("\x1b[1;3S");
  EXPECT_TRUE(in_.events & HOST_EV_CLOSE);
  in_.events = 0;
  Feed("\x1b\x1bOS");  // Alt as an ESC prefix: the F4 itself still decodes
  EXPECT_EQ(Keys(), "");
  g_opt_nowinclose = 1;
  host_close_request();
  EXPECT_EQ(g_quit_count, 0u);
  g_opt_nowinclose = 0;
  host_close_request();
  EXPECT_EQ(g_quit_count, 1u);
}

TEST_F(HostInputTest, FocusReportsDriveTheCaretAndClearModifiers) {
  t_->modifiers = HOST_MOD_SHIFT;
  // Drops the calls made while the window was created, so a caret call found below comes from the
  // focus report.
  host_.calls.clear();
  Feed("\x1b[O");
  EXPECT_EQ(t_->modifiers, 0);
  Feed("\x1b[I");
  EXPECT_EQ(Keys(), "");
  // ESC '7' 1 creates the caret when the window has the focus.
  bool caret = false;
  for (const std::string& c : host_.calls) caret = caret || c.find("caret") != std::string::npos;
  EXPECT_TRUE(caret);
}

TEST_F(HostInputTest, MouseDragSelectsAndCopyTakesTheRun) {
  // ESC '1' takes a zero-based row and column: ABCD fills columns 76 to 79 of row 2, and EF starts
  // row 3.
  const std::string text = "\x1b" "1" + std::string(1, 2) + std::string(1, 76) + "ABCD" + "\x1b" "1" +
                           std::string(1, 3) + std::string(1, 0) + "EF";
  gui_term_write(t_, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  // SGR: press at column 78 row 3 (1-based), drag, release at column 2 row 4.
  Feed("\x1b[<0;78;3M\x1b[<32;80;3M\x1b[<32;2;4M\x1b[<0;2;4m");
  EXPECT_GT(t_->selection_length, 0u);
  // Column 78, row 3 of the mouse report is cell 77 of row 2, the B. Both ends of the drag are
  // included, so the copy runs from B to F, with CR LF between the rows.
  EXPECT_TRUE(t_->cells[2 * t_->grid_cols + 77].attr & TCELL_SELECTED);
  gui_term_copy_selection();
  EXPECT_EQ(g_host_clipboard, "BCD\r\nEF");
  EXPECT_EQ(t_->selection_length, 0u);
  EXPECT_FALSE(t_->cells[2 * t_->grid_cols + 77].attr & TCELL_SELECTED);
  // A release at or before the anchor leaves no selection.
  Feed("\x1b[<0;10;5M\x1b[<0;9;5m");
  EXPECT_EQ(t_->selection_length, 0u);
}

TEST_F(HostInputTest, PasteStopsWhenTheRingIsFull) {
  std::string big(TERM_KEY_RING + 10, 'x');
  // The paste still reports 1 although the last ten characters find no room.
  EXPECT_EQ(gui_term_paste(t_, reinterpret_cast<const uint8_t*>(big.data()), big.size()), 1);
  EXPECT_EQ(t_->keys_waiting, TERM_KEY_RING);
}

}  // namespace
