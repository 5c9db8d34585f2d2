// The front end end to end: the harness runs in a tmux pane (its own
// server, escape-time 0), keys go in through send-keys, the screen comes
// back through capture-pane, and after every way out the pane's tty
// settings equal those before and the alternate screen is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tmux_support.h"

namespace {

namespace fs = std::filesystem;

using tmux_test::run;
using tmux_test::slurp;

class HostTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_test::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(dir_.ok());
  }
  std::string Tmux(const std::string& args) const { return tmux_.Command(args); }
  std::string File(const char* name) const { return (dir_ / name).string(); }
  // Starts the harness in a pane of its own: the pane's tty settings are
  // recorded before it runs and after it ends, then the pane stays.
  void Start(const std::string& mode, int rows = 25, int cols = 80) {
    const std::string inner = "stty -g > " + File("before") + "; " + VELLUM_HOST_HARNESS + " " + File("log") + " " +
                              mode + "; echo \\$? > " + File("rc.tmp") + "; stty -g > " + File("after") + "; mv " +
                              File("rc.tmp") + " " + File("rc") + "; sleep 600";
    ASSERT_TRUE(tmux_.Start("\"sh -c '" + inner + "'\"", cols, rows));
    ASSERT_TRUE(tmux_test::wait_for([&] { return slurp(File("log")).find("ready") != std::string::npos; }))
        << slurp(File("log"));
    pid_ = std::atoi(slurp(File("log")).substr(6).c_str());
  }
  // Waits for the log to hold `text` past its first line (a hang is a
  // failure): that line is "ready" and the harness's pid, whose digits
  // must not pass for a key's code.
  bool WaitFor(const std::string& text, const char* file = "log") {
    return tmux_test::wait_for([&] {
      std::string logged = slurp(File(file));
      if (std::string(file) == "log") {
        const size_t first = logged.find('\n');
        logged.erase(0, first == std::string::npos ? logged.size() : first);
      }
      return logged.find(text) != std::string::npos;
    });
  }
  bool WaitScreen(const std::string& text) { return tmux_.WaitScreen(text); }
  std::string Screen(bool escapes = false) { return tmux_.Screen(escapes); }
  void Keys(const std::string& args) { tmux_.Keys(args); }
  // The exit code, and the tty and screen as they were before.
  void ExpectRestored(int code) {
    ASSERT_TRUE(WaitFor("\n", "rc"));
    EXPECT_EQ(std::atoi(slurp(File("rc")).c_str()), code);
    EXPECT_EQ(slurp(File("before")), slurp(File("after")));
    EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "0\n");
  }

  testsupport::TempDir dir_{"host-tmux"};
  tmux_test::Server tmux_{dir_.path()};
  int pid_ = 0;
};

TEST_F(HostTmuxTest, DrawsKeysQueueAndTheTtyComesBack) {
  Start("keys");
  ASSERT_TRUE(WaitScreen("ready"));
  const std::string screen = Screen();
  EXPECT_NE(screen.find("Red Green café €"), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌──┐\n  │  │\n  └──┘"), std::string::npos) << screen;
  const std::string coloured = Screen(true);
  EXPECT_NE(coloured.find("38;5;196m"), std::string::npos) << coloured;
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  Keys("Up F1 S-F1 F10 S-F10 PPage S-PPage IC S-IC DC S-DC BSpace Home End F12 BTab");
  Keys("-l 'é€'");
  Keys("M-x C-b");
  ASSERT_TRUE(WaitFor("escape"));
  Keys("Escape");
  // After the escapes: the log's first line ("ready" and the pid) may end
  // in 27 too.
  ASSERT_TRUE(WaitFor("escape\n27\n"));
  const std::string log = slurp(File("log"));
  EXPECT_NE(log.find("153\n129\n65\n129\n77\n129\n74\n129\n86\n150\n157\n10\n158\n4\n8\n159\n130\n129\n76\n152\n233\n"
                     "128\nescape\nescape\n27\n"),
            std::string::npos)
      << log;
  // A resized pane is drawn again in full.
  run(Tmux("resize-window -x 100 -y 30"));
  Keys("x");
  ASSERT_TRUE(WaitFor("120\n"));
  EXPECT_TRUE(WaitScreen("key 120"));
  EXPECT_NE(Screen().find("┌──┐"), std::string::npos);
  Keys("q");
  ExpectRestored(0);
}

TEST_F(HostTmuxTest, AbortRestoresTheTty) {
  Start("abort");
  ExpectRestored(128 + SIGABRT);
}

TEST_F(HostTmuxTest, SigtermEndsTheWaitAndRestoresTheTty) {
  Start("keys");
  ASSERT_GT(pid_, 0);
  kill(pid_, SIGTERM);
  ASSERT_TRUE(WaitFor("ended"));
  ExpectRestored(0);
}

TEST_F(HostTmuxTest, HangUpEndsTheSession) {
  Start("keys");
  run(Tmux("kill-session"));
  EXPECT_TRUE(WaitFor("ended"));
}

TEST_F(HostTmuxTest, AShellCommandLeavesTheScreenAndComesBack) {
  Start("shell");
  ASSERT_TRUE(WaitScreen("ready"));
  Keys("s");
  // The child writes on the user's own screen, in cooked mode, and waits
  // there for a line.
  ASSERT_TRUE(WaitScreen("shell-ran")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "0\n");
  Keys("Enter");
  ASSERT_TRUE(WaitFor("shell done"));
  EXPECT_TRUE(WaitScreen("ready"));
  EXPECT_EQ(Screen().find("shell-ran"), std::string::npos);
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  Keys("x");
  ASSERT_TRUE(WaitFor("120\n"));
  Keys("q");
  ExpectRestored(0);
}

TEST_F(HostTmuxTest, TheQuitKeyShowsTheQuitOverlay) {
  Start("quit");
  ASSERT_TRUE(WaitScreen("ready"));
  Keys("C-b");
  ASSERT_TRUE(WaitScreen("Return To Windows ? (Y/N)"));
  Keys("n");
  ASSERT_TRUE(WaitFor("quit box 0"));
  EXPECT_TRUE(WaitScreen("ready"));
  EXPECT_EQ(Screen().find("Return To Windows"), std::string::npos);
  Keys("x");
  ASSERT_TRUE(WaitFor("120\n"));
  Keys("C-b");
  ASSERT_TRUE(WaitScreen("Return To Windows ? (Y/N)"));
  Keys("y");
  ExpectRestored(0);
}

TEST_F(HostTmuxTest, ThePrefixKeyOpensTheMenu) {
  Start("keys");
  ASSERT_TRUE(WaitScreen("ready"));
  Keys("C-]");
  ASSERT_TRUE(WaitScreen("Menu:"));
  Keys("3");
  ASSERT_TRUE(WaitFor("129\n67\n"));
  EXPECT_EQ(Screen().find("Menu:"), std::string::npos);
  Keys("C-] C-]");  // typed twice: the key itself
  ASSERT_TRUE(WaitFor("\n29\n"));
  Keys("C-] s");  // an ODBC switch: nothing typed
  Keys("C-]");
  ASSERT_TRUE(WaitScreen("Menu:"));
  Keys("Escape");  // alone: x right behind it would be Alt+x
  ASSERT_TRUE(tmux_.WaitScreenWithout("Menu:")) << Screen();
  Keys("x");
  ASSERT_TRUE(WaitFor("120\n"));
  const std::string log = slurp(File("log"));
  EXPECT_NE(log.find("129\n67\n29\n120\n"), std::string::npos) << log;
  Keys("q");
  ExpectRestored(0);
}

TEST_F(HostTmuxTest, WaitingForAKeyUsesNoCpu) {
  Start("idle");
  ASSERT_TRUE(WaitFor("cpu"));
  const std::string log = slurp(File("log"));
  const double cpu = std::atof(log.substr(log.find("cpu") + 4).c_str());
  // Two seconds of waiting: a polling loop spends a good part of them,
  // an idle wait a few milliseconds, more on a loaded machine under the
  // sanitizers (22 ms seen), hence a bound of a twentieth of the wait.
  EXPECT_LT(cpu, 100.0) << log;
  ExpectRestored(0);
}

}  // namespace
