// The quit box: the DEBUG= hand-off, the close box that always asks, the
// 'N' that leaves nothing pending, a question that cannot be asked, and
// 'Y' ending the process through RELEASE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "terminal/host/host.h"
#include "terminal/terminal.h"

namespace {

int s_asked = 0;
int s_answer = 'N';
int scripted_answer() {
  ++s_asked;
  return s_answer;
}

class QuitBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RELEASE ends the process only through the default hooks; another
    // test may have left its own.
    exec_hooks_reset();
    saved_ask_ = g_gui_quit_ask;
    g_gui_quit_ask = scripted_answer;
    s_asked = 0;
    s_answer = 'N';
    Clear();
  }
  void TearDown() override {
    g_gui_quit_ask = saved_ask_;
    exec_hooks_reset();
    Clear();
  }
  static void Clear() {
    g_quit_requested = 0;
    g_quit_count = 0;
    g_escape_pending = 0;
    g_hotkey_pending = 0;
    g_debug_call_pending = 0;
    g_term_raw_io = 0;
    g_gui_close_box = 0;
    g_gui_release_confirmed = 0;
    g_debug_program[0] = 0;
    g_console_mode = 0;
    g_ctl_value = 0;
    g_opt_nowinclose = 0;
  }
  int (*saved_ask_)() = nullptr;
};

TEST_F(QuitBoxTest, NoLeavesTheSessionRunningWithNothingPending) {
  // Two requests before anyone acts: one question.
  sys_quit_request();
  sys_quit_request();
  g_term_raw_io = 1;
  EXPECT_EQ(gui_quit_box(), 0);
  EXPECT_EQ(s_asked, 1);
  EXPECT_EQ(g_quit_requested, 0);
  EXPECT_EQ(g_escape_pending, 0);
  EXPECT_EQ(g_term_raw_io, 0);
  // A question that cannot be asked counts as 'N'.
  s_answer = 0;
  sys_quit_request();
  EXPECT_EQ(gui_quit_box(), 0);
  EXPECT_EQ(g_quit_requested, 0);
  EXPECT_EQ(g_escape_pending, 0);
  // Nothing requested: nothing asked.
  EXPECT_EQ(gui_quit_box(), 0);
  EXPECT_EQ(s_asked, 2);
}

TEST_F(QuitBoxTest, DebugProgramTakesTheQuitKeyButNotTheCloseBox) {
  std::strcpy(g_debug_program, "QUITPGM");
  sys_quit_request();
  EXPECT_EQ(gui_quit_box(), 1);
  EXPECT_EQ(s_asked, 0);
  EXPECT_EQ(g_ctl_value, -99999);
  EXPECT_EQ(g_quit_requested, 0);
  // A running program calls it before its next statement.
  EXPECT_EQ(g_debug_call_pending, 1);
  EXPECT_EQ(g_hotkey_pending, 1);
  // In the console the console runs it as a direct CALL command.
  g_debug_call_pending = 0;
  g_hotkey_pending = 0;
  g_console_mode = 1;
  sys_quit_request();
  EXPECT_EQ(gui_quit_box(), 1);
  EXPECT_EQ(g_debug_call_pending, 0);
  EXPECT_EQ(g_hotkey_pending, 0);
  // The close request asks even so.
  host_close_request();
  EXPECT_EQ(gui_quit_box(), 0);
  EXPECT_EQ(s_asked, 1);
  EXPECT_EQ(g_gui_close_box, 0);
}

TEST_F(QuitBoxTest, CloseRequestDoesNothingWithNowinclose) {
  g_opt_nowinclose = 1;
  host_close_request();
  EXPECT_EQ(g_quit_requested, 0);
  EXPECT_EQ(g_escape_pending, 0);
  EXPECT_EQ(g_gui_close_box, 0);
}

TEST_F(QuitBoxTest, YesEndsTheSessionThroughRelease) {
  sys_quit_request();
  s_answer = 'Y';
  // The exit runs in a fresh process of this test alone: a forked copy of
  // a whole run would run its exit handlers with what other tests left
  // (threads, open files).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gui_quit_box(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
