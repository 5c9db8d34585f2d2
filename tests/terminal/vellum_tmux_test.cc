// vellum's console as a windowed terminal, end to end: vellum runs in a
// tmux pane (its own server, escape-time 0) on the default configuration
// in an empty folder, so the console gets the shipped window model; keys
// go in through send-keys and the screen comes back through capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "terminal/tconfig_text.h"
#include "tmux_support.h"

namespace {

namespace fs = std::filesystem;

using tmux_test::run;
using tmux_test::slurp;

class VellumTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("vellum_tty_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    static int s_count = 0;
    socket_ = "vt" + std::to_string(getpid()) + "_" + std::to_string(++s_count);
  }
  // Starts vellum in the folder (after the test put what it needs there).
  void Start() {
    const std::string inner = "cd " + dir_.string() + "; stty -g > before; VELLUM_CONFIG_DIR=" + dir_.string() +
                              " " + VELLUM_PATH + "; echo \\$? > rc.tmp; stty -g > after; mv rc.tmp rc; sleep 60";
    // The prefix moves off Ctrl+B, the console's quit key.
    run(Tmux("-f /dev/null new-session -d -x 80 -y 25 \"sh -c '" + inner + "'\""));
    run(Tmux("set -g prefix C-a"));
    run(Tmux("set -g escape-time 0"));
  }
  void TearDown() override {
    if (!socket_.empty()) run(Tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Tmux(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }
  std::string Screen(bool escapes = false) { return run(Tmux(std::string("capture-pane -p") + (escapes ? " -e" : ""))); }
  bool WaitScreen(const std::string& text, bool escapes = false) {
    for (int i = 0; i < 1000; ++i) {
      if (Screen(escapes).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Keys(const std::string& args) { run(Tmux("send-keys " + args)); }
  void Line(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    Keys("-l '" + quoted + "'");
    Keys("Enter");
  }
  void ExpectRestored(int code) {
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
      done = fs::exists(dir_ / "rc");
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done) << Screen();
    EXPECT_EQ(std::atoi(slurp(dir_ / "rc").c_str()), code);
    EXPECT_EQ(slurp(dir_ / "before"), slurp(dir_ / "after"));
    EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "0\n");
  }

  fs::path dir_;
  std::string socket_;
};

TEST_F(VellumTmux, ConsoleIsAWindowedTerminal) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  // Colours and line graphics reach the user's terminal.
  Line("PRINT 'CS','RED',\"REDTEXT\",'WHITE','G0','G1'");
  ASSERT_TRUE(WaitScreen("REDTEXT─│")) << Screen();
  const std::string coloured = Screen(true);
  const size_t text = coloured.find("REDTEXT");
  ASSERT_NE(text, std::string::npos);
  // The text comes after a foreground colour of its own, and the graphics
  // after another one.
  const size_t red = coloured.rfind("\x1b[38;", text);
  ASSERT_NE(red, std::string::npos) << coloured;
  const size_t white = coloured.find("\x1b[38;", text);
  ASSERT_NE(white, std::string::npos) << coloured;
  EXPECT_NE(coloured.substr(red, coloured.find('m', red) - red), coloured.substr(white, coloured.find('m', white) - white));
  // INPUT ended by F1: CTL 1.
  Line("10 INPUT A$");
  Line("20 PRINT \"CTL=\",CTL");
  Line("RUN");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Keys("F1");
  ASSERT_TRUE(WaitScreen("CTL= 1")) << Screen();
  // EDIT's insert key shows "<>" at the right end of the top row, and
  // takes it away again.
  Line("EDIT 10");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Keys("IC");
  ASSERT_TRUE(WaitScreen("<>\n")) << Screen();
  const std::string top = Screen().substr(0, Screen().find('\n'));
  size_t columns = 0;
  for (char c : top) columns += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(columns, 80u) << top;
  EXPECT_EQ(top.substr(top.size() - 2), "<>");
  Keys("IC");
  for (int i = 0; i < 100 && Screen().find("<>") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Screen().find("<>"), std::string::npos) << Screen();
  Keys("Enter");
  // ESCAPE ends a running program and the console prompts again.
  Line("5 GOTO 5");
  Line("RUN");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Keys("Escape");
  // Keys typed after the escape would be dropped with the type-ahead.
  ASSERT_TRUE(WaitScreen("00005 GOTO 00005")) << Screen();
  Line("PRINT \"BACK\"");
  ASSERT_TRUE(WaitScreen("BACK\n")) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

TEST_F(VellumTmux, ListPagesAndCtrlLEndsIt) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  for (int i = 1; i <= 40; ++i) Line(std::to_string(i * 10) + " REM line " + std::to_string(i));
  Line("LIST");
  ASSERT_TRUE(WaitScreen("<<Any key to continue, ctl-L to stop pagination>>")) << Screen();
  EXPECT_EQ(Screen().find("REM line 40"), std::string::npos);
  Keys("C-l");
  ASSERT_TRUE(WaitScreen("REM line 40")) << Screen();
  EXPECT_EQ(Screen().find("<<Any key"), std::string::npos);
  Line("RELEASE");
  ExpectRestored(0);
}

TEST_F(VellumTmux, ConsoleWithoutAModelEndsTheSession) {
  // A configuration file whose map names a model it does not hold.
  TcfgConfig config;
  std::string error;
  const std::string dir = std::string(VELLUM_SOURCE_ROOT) + "/config/";
  ASSERT_TRUE(tcfg_compile(slurp(dir + "term_native.tcfg") + "map\n  T0 NOSUCH\nend\n", &config, &error)) << error;
  ASSERT_TRUE(tcfg_write_file((dir_ / "TCONFIGW").string(), config, &error)) << error;
  Start();
  ASSERT_TRUE(WaitScreen("Basic was unable to locate either the TERMINAL id")) << Screen();
  ExpectRestored(1);
  EXPECT_NE(Screen().find("No record for 'NOSUCH' in configuration file TCONFIGW"), std::string::npos) << Screen();
}

}  // namespace
