// Start-up environment and OS services: the command line, the TZ default,
// "TERM.MAP", ini files, error translation, shell commands, waits, quits.
#include "interpreter/os_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/task_id.h"
#include "terminal/terminal.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"
#include "values/tz.h"

namespace {

namespace fs = std::filesystem;

class OsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table of cases calls SetUp again for each: a folder of its own.
    tmp_ = std::make_unique<testsupport::TempDir>("os");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
    task_session_reset();
    std::strcpy(g_ipl_file_name, "IPLINPUT.TXT");
  }
  void TearDown() override {
    task_session_reset();
    std::strcpy(g_ipl_file_name, "IPLINPUT.TXT");
    g_path_working[0] = 0;
    tmp_.reset();
    g_env_table = nullptr;
  }
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(OsEnv, CommandLineWordsNameTheIplFileAndTheTaskId) {
  struct Case {
    std::vector<const char*> args;
    const char* ipl;
    const char* id;  // "" none given
  };
  const Case cases[] = {
      {{"vellum", "myipl.txt", "t1"}, "MYIPL.TXT", "T1"},
      {{"vellum", "abcd"}, "IPLINPUT.TXT", "ABCD"},
      {{"vellum", "abcde"}, "ABCDE", ""},
      {{"vellum", "one.txt", "two.txt", "X", "Y2"}, "TWO.TXT", "Y2"},
      {{"vellum"}, "IPLINPUT.TXT", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(sys_startup_environment(static_cast<int>(argv.size()), argv.data()), 1);
    EXPECT_STREQ(g_ipl_file_name, c.ipl);
    EXPECT_EQ(g_task_id_given, c.id[0] != 0);
    if (c.id[0] != 0) {
      EXPECT_EQ(std::string(g_task_id, strnlen(g_task_id, 4)), c.id);
    }
    ASSERT_EQ(g_cmd_word_count, static_cast<int>(c.args.size()));
    EXPECT_STREQ(g_cmd_words[0], c.args[0]);  // the program path keeps its case
  }
}

TEST(OsTz, DefaultRuleFromTheZoneOffset) {
  struct Case {
    long west;
    bool dst;
    const char* rule;
  };
  const Case cases[] = {
      {5 * 3600, true, "SSS5DDD"},      {0, false, "SSS0"},
      {-3600, false, "SSS-1"},          {-(5 * 3600 + 1800), false, "SSS-5:30"},
      {3 * 3600 + 30 * 60 + 15, true, "SSS3:30:15DDD"},
  };
  for (const Case& c : cases) {
    char rule[40];
    os_tz_default_rule(c.west, c.dst, rule, sizeof rule);
    EXPECT_STREQ(rule, c.rule);
    EXPECT_EQ(date_tz_parse(rule), 0) << rule;
  }
  date_tz_reset();
}

TEST_F(OsEnv, TermMapGivesTheTerminalId) {
  std::ofstream(dir_ / "TERM.MAP") << "ansi|vt100x:A1\nvt100|vt220:V1234567890\nxterm:X1\n";
  std::strcpy(g_path_working, (dir_.string() + "/").c_str());
  struct Case {
    const char* term;
    const char* id;
  };
  const Case cases[] = {{"vt100", "V1234567"}, {"vt220", "V1234567"}, {"xterm", "X1      "},
                        {"vt10", "        "},  {"ansi", "A1      "},  {"none", "        "}};
  for (const Case& c : cases) {
    term_map_lookup(c.term);
    EXPECT_EQ(std::string(g_terminal_id, 8), c.id) << c.term;
  }
  fs::remove(dir_ / "TERM.MAP");
  term_map_lookup("vt100");
  EXPECT_EQ(std::string(g_terminal_id, 8), "        ");
}

TEST_F(OsEnv, IniValuesAreReadAndRewritten) {
  const std::string path = (dir_ / "QVI.INI").string();
  std::ofstream(path) << "[Other]\ninstallprogram=NO\n[qvi]\n InstallProgram = SETUP \nkeep=1\n";
  char out[65];
  EXPECT_EQ(os_ini_get(path.c_str(), "QVI", "installprogram", "", out, sizeof out), 5u);
  EXPECT_STREQ(out, "SETUP");
  EXPECT_EQ(os_ini_set(path.c_str(), "QVI", "installprogram", ""), 0);
  EXPECT_EQ(os_ini_get(path.c_str(), "QVI", "installprogram", "x", out, sizeof out), 0u);
  EXPECT_EQ(os_ini_get(path.c_str(), "QVI", "keep", "", out, sizeof out), 1u);
  EXPECT_EQ(os_ini_get(path.c_str(), "Other", "installprogram", "", out, sizeof out), 2u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(os_ini_set(path.c_str(), "New", "k", "v"), 0);
  EXPECT_EQ(os_ini_get(path.c_str(), "new", "K", "", out, sizeof out), 1u);
  EXPECT_EQ(os_ini_get((dir_ / "none.ini").c_str(), "a", "b", "dflt", out, sizeof out), 4u);
}

// A hold answers from the text read when it began: a change made by
// someone else meanwhile shows only after the release, a write of its own
// ends it, and other files are read as before. A file missing at the hold
// stays missing for the hold's reads.
TEST_F(OsEnv, IniHoldReadsTheFileOnce) {
  const std::string path = (dir_ / "RURAREDI.INI").string();
  const std::string other = (dir_ / "QVI.INI").string();
  const std::string missing = (dir_ / "NONE.INI").string();
  std::ofstream(path) << "[Flags]\na=1\n";
  std::ofstream(other) << "[Host]\nb=2\n";
  char out[16];
  os_ini_hold(path.c_str());
  std::ofstream(path) << "[Flags]\na=9\n";
  std::ofstream(other) << "[Host]\nb=3\n";
  EXPECT_EQ(os_ini_get(path.c_str(), "flags", "A", "", out, sizeof out), 1u);
  EXPECT_STREQ(out, "1");
  os_ini_get(other.c_str(), "Host", "b", "", out, sizeof out);
  EXPECT_STREQ(out, "3");
  os_ini_release();
  os_ini_get(path.c_str(), "Flags", "a", "", out, sizeof out);
  EXPECT_STREQ(out, "9");

  os_ini_hold(path.c_str());
  EXPECT_EQ(os_ini_set(path.c_str(), "Flags", "a", "5"), 0);
  os_ini_get(path.c_str(), "Flags", "a", "", out, sizeof out);
  EXPECT_STREQ(out, "5");
  std::ofstream(path) << "[Flags]\na=6\n";
  os_ini_get(path.c_str(), "Flags", "a", "", out, sizeof out);
  EXPECT_STREQ(out, "6");

  os_ini_hold(missing.c_str());
  std::ofstream(missing) << "[Flags]\na=7\n";
  EXPECT_EQ(os_ini_get(missing.c_str(), "Flags", "a", "dflt", out, sizeof out), 4u);
  os_ini_release();
  os_ini_get(missing.c_str(), "Flags", "a", "", out, sizeof out);
  EXPECT_STREQ(out, "7");
}

TEST(OsErrors, ErrnoToStatusFlags) {
  struct Case {
    int os_error;
    ErrorFlagWord flags;
  };
  const Case cases[] = {{2, 0x40000800}, {19, 0x40000800}, {12, 0x40000200}, {16, 0x40002000},
                        {24, 0x40000040}, {13, 0x40000001}, {0, 0x40000001}};
  for (const Case& c : cases) {
    g_io_status = 0;
    os_errno_to_flags(c.os_error);
    EXPECT_EQ(g_io_status, c.flags) << c.os_error;
  }
  g_io_status = 0;
}

TEST_F(OsEnv, ShellWaitsUnlessTheCommandEndsInAmpersand) {
  const std::string mark = (dir_ / "mark").string();
  EXPECT_EQ(os_shell(("echo hi > " + mark).c_str()), 0);
  EXPECT_TRUE(fs::exists(mark));
  // The background command writes only after the test's sign on the FIFO
  // "go" (reading it blocks until the test writes), so os_shell returning
  // before that proves it did not wait. (The read's bound only ends a run
  // whose shell wrongly waited: it then writes, and the check below fails.)
  const std::string go = (dir_ / "go").string();
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const long bound_s = std::chrono::duration_cast<std::chrono::seconds>(testsupport::hang_deadline()).count();
  EXPECT_EQ(os_shell(("timeout " + std::to_string(bound_s) + " cat " + go + " > /dev/null; echo x > " + mark + "2&")
                         .c_str()),
            0);
  EXPECT_FALSE(fs::exists(mark + "2"));
  EXPECT_EQ(os_shell("true@0"), 0);  // the show state is dropped
  // The background shell has the FIFO open for reading once a writer's
  // open succeeds; closing it ends the shell's read.
  int w = -1;
  EXPECT_TRUE(testsupport::wait_until([&] { return (w = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  if (w >= 0) close(w);
  EXPECT_TRUE(testsupport::wait_until([&] { return fs::exists(mark + "2"); }));
  // Once the background shell has ended (seen without reaping it), the
  // reaper leaves no child behind.
  EXPECT_TRUE(testsupport::wait_until([] {
    siginfo_t si{};
    return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
  }));
  os_reap_children();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left unreaped
}

TEST(OsInfo, SysInfoRecordLayout) {
  uint8_t r[SYS_INFO_SIZE];
  sys_info_record(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r), 8), "MS-WINNT");
  EXPECT_EQ(r[8], 0);
  EXPECT_NE(r[9], 0);  // a computer name
  EXPECT_EQ(r[23], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 33), 8), "INTELx86");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 42), 14), std::string(14, ' '));
  EXPECT_EQ(r[56], 0);
}

TEST(OsInfo, VersionClassOfEveryPlatformAndVersion) {
  struct Case {
    uint32_t platform, major, minor, want;
  } cases[] = {
      {0, 3, 10, OSV_WIN32S}, {1, 4, 0, OSV_WIN95},  {1, 4, 10, OSV_WIN98},     {1, 4, 90, OSV_WINME},
      {1, 4, 20, 0},          {2, 3, 51, OSV_NT3},   {2, 4, 0, OSV_NT4},        {2, 5, 0, OSV_NT50},
      {2, 5, 1, OSV_NT51},    {2, 5, 2, OSV_NT52},   {2, 5, 3, 0},              {2, 6, 1, OSV_NT6},
      {2, 10, 0, OSV_UNKNOWN}, {3, 4, 0, OSV_CE},    {4, 1, 0, OSV_UNKNOWN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_version_class(c.platform, c.major, c.minor), c.want)
        << "platform " << c.platform << " version " << c.major << "." << c.minor;
  }
  EXPECT_EQ(os_version(), OSV_NT6);
  EXPECT_EQ(g_os_version, OSV_NT6);
  EXPECT_EQ(g_os_platform_id, OS_PLATFORM_NT);
}

TEST(OsWaits, PumpingWaitLastsItsHundredths) {
  const auto start = std::chrono::steady_clock::now();
  os_wait_pumping(15);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  const int h = os_hundredths();
  EXPECT_GE(h, 0);
  EXPECT_LE(h, 99);
}

TEST(OsQuit, NinthQuitEndsTheSession) {
  g_quit_count = 0;
  g_quit_now = 0;
  for (int i = 1; i <= 8; ++i) {
    g_escape_pending = 0;
    g_quit_requested = 0;
    sys_quit_request();
    EXPECT_EQ(g_escape_pending, 1);
    EXPECT_EQ(g_quit_requested, 1);  // the quit box's to answer
    EXPECT_EQ(g_quit_now, 0);
  }
  sys_quit_request();
  EXPECT_EQ(g_quit_now, 1);
  g_quit_now = 0;
  g_quit_count = 0;
  g_escape_pending = 0;
  g_quit_requested = 0;
}

// SIGTERM and SIGHUP are the 9th request at once, whatever came before,
// and never an ESCAPE that a later break key would have to compete with.
TEST(OsQuit, HostRequestEndsTheSessionAtOnce) {
  for (uint32_t before : {0u, 3u, 8u}) {
    g_quit_count = before;
    g_quit_now = 0;
    g_escape_pending = 0;
    sys_host_quit_request();
    EXPECT_EQ(g_quit_now, 1) << before;
    EXPECT_EQ(g_escape_pending, 0) << before;
    EXPECT_EQ(g_quit_count, 9u) << before;
  }
  g_quit_now = 0;
  g_quit_count = 0;
}

}  // namespace
