// ESC 'O': the capture split into file and argument vector, the host's
// record of what would start, the setting that switches it off, the
// warning on failure, and one real start of a script that must not get the
// caller's terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "values/memory.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace {

// Checks the ESC 'O' open command at two levels. The split is tested alone on literal captures,
// while the fixture's tests write escape sequences to a live terminal window and read the effects
// back from the headless host's call log. Settings, host and window are process-wide, so the
// fixture installs them before each test and puts them back afterwards. Only the last test lets
// the host start real processes.
TEST(TermOpenSplit, QuotedUnquotedAndEmpty) {
  struct Case {
    const char* capture;
    bool ok;
    const char* file;
    std::vector<std::string> argv;
  };
  // Quotes may open inside a word and join what they touch, so a"b c"d becomes ab cd, and "" still
  // yields an empty argument. An unterminated quote runs to the end, and backslashes and
  // semicolons are ordinary characters. A capture whose first word is empty fails even when
  // arguments follow.
  const Case cases[] = {
      {"\"my file.txt\" -x \"a b\"", true, "my file.txt", {"my file.txt", "-x", "a b"}},
      {"'C:\\data\\report one.pdf'", true, "C:\\data\\report one.pdf", {"C:\\data\\report one.pdf"}},
      {"notes.txt", true, "notes.txt", {"notes.txt"}},
      {"prog  one   two", true, "prog", {"prog", "one", "two"}},
      {"prog a\"b c\"d \"\"", true, "prog", {"prog", "ab cd", ""}},
      {"\"unterminated file", true, "unterminated file", {"unterminated file"}},
      {"prog; rm -rf /", true, "prog;", {"prog;", "rm", "-rf", "/"}},
      {"", false, "", {}},
      {"   ", false, "", {}},
      {"\"\" x", false, "", {}},
  };
  for (const Case& c : cases) {
    TermOpenRequest r;
    EXPECT_EQ(term_open_split(c.capture, &r), c.ok) << c.capture;
    if (!c.ok) continue;
    EXPECT_EQ(r.file, c.file) << c.capture;
    EXPECT_EQ(r.argv, c.argv) << c.capture;
  }
}

class TermOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 132, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    // Drops whatever creating the window logged, so tests can count calls from zero.
    host_.calls.clear();
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
  }
  void TearDown() override {
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    gui_settings_defaults();
    mem_free_all();
  }
  void Capture(const std::string& text) {
    // The explicit length 3 keeps the closing sequence's NUL byte, which a plain C string would
    // lose.
    const std::string bytes = std::string("\x1bO\x01", 3) + text + std::string("\x1bO\x00", 3);
    gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  HeadlessHost host_;
  testsupport::TempDir temp_{"open"};
  std::string dir_;
};

TEST_F(TermOpen, FailureWarnsWithTheWholeCapture) {
  host_.open_result = 2;
  Capture("missing.doc  a");
  ASSERT_EQ(host_.calls.size(), 2u);
  // The log shows the split arguments, with the double space gone; the warning below keeps the
  // capture's original spacing.
  EXPECT_EQ(host_.calls[0], "open \"missing.doc\" [missing.doc] [a]");
  EXPECT_EQ(host_.calls[1], "warning \"Cannot open file: missing.doc  a\"");
  EXPECT_EQ(g_term_instance->command_length, 0u);
}

TEST_F(TermOpen, TheSettingOffOrAnEmptyCaptureStartsNothing) {
  g_gui_basic.open_files = 0;
  Capture("prog x");
  Capture("");
  g_gui_basic.open_files = 1;
  Capture("");
  EXPECT_TRUE(host_.calls.empty());
  // The capture holds at most 1023 bytes and shows nothing.
  Capture(std::string(2000, 'a'));
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.opened_file.size(), 1023u);
  // The column stays 0, so the 977 bytes past the limit are swallowed too, not printed as text.
  EXPECT_EQ(g_term_instance->cur_col, 0);
}

TEST_F(TermOpen, AScriptStartsWithoutTheCallersTerminal) {
  const std::string script = dir_ + "/show stdin.sh";
  const std::string out = dir_ + "/result";
  {
    // The inner scope closes the stream before the start, as Linux refuses to execute a file still
    // open for writing. The script saves $1 first because set -- replaces its positional
    // parameters.
    std::ofstream s(script);
    s << "#!/bin/sh\n"
         "out=\"$1\"\n"
         "readlink /proc/$$/fd/0 > \"$out.tmp\"\n"
         "set -- $(cat /proc/$$/stat)\n"
         "echo \"$6 $$\" >> \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  host_.spawn = true;
  // The script's name contains a space, so its path must be quoted to stay one word.
  Capture("\"" + script + "\" " + out);
  ASSERT_EQ(host_.calls.size(), 1u) << host_.calls.back();
  // The script moves its result into place whole.
  std::string result;
  // Until the file exists the read yields an empty string, which counts as not yet written.
  const auto written = [&] {
    std::ifstream in(out);
    std::ostringstream body;
    body << in.rdbuf();
    result = body.str();
    return !result.empty();
  };
  ASSERT_TRUE(testsupport::wait_until(written, testsupport::hang_deadline(), std::chrono::milliseconds(20)))
      << "the script did not run";
  std::istringstream lines(result);
  std::string stdin_target;
  // Unequal initial values make a truncated result fail the comparison below.
  long sid = 0, pid = -1;
  lines >> stdin_target >> sid >> pid;
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(sid, pid) << "the child runs in a session of its own";
  os_reap_children();
  // An executable that cannot start warns through the host.
  const std::string broken = dir_ + "/broken";
  // The temporary stream closes at the end of this statement. The execute bit set next leaves the
  // missing interpreter as the reason the start fails.
  std::ofstream(broken) << "#!/no/such/interpreter\n";
  ASSERT_EQ(::chmod(broken.c_str(), 0700), 0);
  host_.calls.clear();
  Capture(broken + " x");
  ASSERT_EQ(host_.calls.size(), 2u);
  EXPECT_EQ(host_.calls[1], "warning \"Cannot open file: " + broken + " x\"");
}

}  // namespace
