// Journaling start-up: the journal found, created or left alone, the
// header's settings over PRM JOURNALING, tasks starting together, a
// switch found under way, and the failures that end the start.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "files/lock_format.h"
#include "files/native.h"
#include "tests/dictionary/journal_fixture.h"
#include "interpreter/os_env.h"
#include "values/errors.h"

namespace journal_test {
namespace {

class StartTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    prm_session_reset();
    g_prm_journaling = 1;
    std::memset(g_journal_dir, ' ', sizeof g_journal_dir);
    const std::string dir = Path("");
    std::memcpy(g_journal_dir, dir.data(), dir.size() - 1);  // without the last '/'
    std::memset(g_log_name, 0, sizeof g_log_name);
    std::memcpy(g_task_id, "T1\0\0", 4);
  }
  void TearDown() override {
    jrn_close_journal();
    prm_session_reset();
    JournalFixture::TearDown();
  }
  // A journal header as another task left it, with its limit and flag.
  void WriteHeader(uint8_t mb_hi, uint8_t mb_lo, uint8_t compression) {
    std::string h(LOGH_SIZE_BYTES, '\0');
    h.replace(4, 6, std::string("\0\1\0\1Ma", 6));
    h[LOGH_LIMIT_MB] = static_cast<char>(mb_hi);
    h[LOGH_LIMIT_MB + 1] = static_cast<char>(mb_lo);
    h[LOGH_COMPRESSION] = static_cast<char>(compression);
    Write("Journal", h);
  }
  // Runs jrn_start in a child with standard error in "stderr.txt": its
  // exit code (99 when the start went through, 98 when it raised).
  int StartInChild() {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 2);
      try {
        jrn_start();
      } catch (const BasicError&) {
        _exit(98);
      }
      _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(StartTest, TheHeaderOfAnExistingJournalOverridesPrm) {
  struct Row {
    uint8_t hi, lo, compression;
    uint32_t prm_mb;
    uint8_t prm_compression;
    uint64_t limit;
    uint8_t want_compression;
  } rows[] = {
      {0xFF, 0xFF, 0xFF, 3, 1, 3ull << 20, 1},     // 0xFF keeps PRM's values
      {0x00, 0x00, 0x00, 3, 1, 0, 0},              // 0 removes the limit
      {0x13, 0x88, 0x01, 0, 0, 5000ull << 20, 1},  // 5000 MB stays 5000 MB
      {0x00, 0xFF, 0xFF, 7, 0, 7ull << 20, 0},     // either byte 0xFF keeps PRM's
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prm_mb);
    jrn_session_reset();
    WriteHeader(row.hi, row.lo, row.compression);
    g_journal_switch_bytes = static_cast<uint64_t>(row.prm_mb) << 20;
    g_journal_compression = row.prm_compression;
    jrn_start();
    EXPECT_EQ(g_journal_active, 1);
    EXPECT_EQ(g_journal_limit, row.limit);
    EXPECT_EQ(g_journal_compression, row.want_compression);
    ReadBack r = ReadJournal("Journal");
    ASSERT_EQ(r.fault, JRN_READ_OK);
    EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB"}));
    EXPECT_EQ(r.records[0].counter, 1u);
    jrn_close_journal();
  }
  // The PRM line itself keeps 5000 MB whole.
  ASSERT_EQ(ipl_line_prm("JOURNALING,0,/x,5000,0,0"), 1);
  EXPECT_EQ(g_journal_switch_bytes, 5000ull * 1048576u);
}

TEST_F(StartTest, AMissingJournalIsCreatedAfterOneWaitAndAStopFileCreatesNone) {
  Write("Journal.stop", "");
  jrn_start();
  EXPECT_EQ(g_journal_active, 0);
  EXPECT_EQ(g_log_flags & 0x08, 0);
  EXPECT_FALSE(Exists("Journal"));
  std::remove(Path("Journal.stop").c_str());
  native_test::g_pauses.clear();
  jrn_start();
  EXPECT_EQ(native_test::g_pauses, std::vector<uint32_t>{1000});
  EXPECT_EQ(g_journal_active, 1);
  EXPECT_EQ(g_log_flags & 0x08, 0x08);
  struct stat st;
  ASSERT_EQ(stat(Path("Journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Types(ReadJournal("Journal")), (std::vector<std::string>{"LO", "TB"}));
  // The implicit transaction log's names.
  EXPECT_STREQ(g_tplog_name, "TPLOG.T1");
  EXPECT_STREQ(g_tplog_path, g_path_config);
}

TEST_F(StartTest, TasksStartingTogetherAgainstAMissingJournalBothJournal) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::remove(Path("Journal").c_str());
    RunTasks(2, [](int) {
      jrn_start();
      return g_journal_active == 1 && (g_log_flags & 0x08) != 0 ? 0 : 1;
    });
    ReadBack r = ReadJournal("Journal");
    ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
    std::vector<uint32_t> counters;
    for (const auto& v : r.records) {
      if (Type(v) == "LO") counters.push_back(v.counter);
    }
    std::sort(counters.begin(), counters.end());
    EXPECT_EQ(counters, (std::vector<uint32_t>{0, 1}));
  }
}

TEST_F(StartTest, AnUnreadableHeaderIsReportedAndJournalingIsOff) {
  Write("Journal", "short");
  jrn_start();
  EXPECT_EQ(g_journal_active, 0);
  EXPECT_EQ(g_log_flags & 0x08, 0);
  EXPECT_EQ(native_test::g_pauses.size(), 14u);  // 15 reads a second apart
  const std::string report = Read("Journal.errlog");
  EXPECT_NE(report.find("Silverfallow error is 32766\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Debug position is 0\n"), std::string::npos);
  EXPECT_EQ(Read("Journal"), "short");
}

TEST_F(StartTest, ALiveSwitchIsWaitedForAndADeadOneCleanedUp) {
  // A switcher holds ".tmp" and there is no journal: the start waits a
  // minute, then gives up.
  Write("Journal.tmp", "");
  const int fd = open(Path("Journal.tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_os_call(fd, lock_use_byte(LOCK_BASE_HIGH), 1, 2), 0);
  EXPECT_EQ(StartInChild(), 1);
  EXPECT_NE(Read("stderr.txt").find("Cannot lock JOURNAL file to establish unique user id"), std::string::npos);
  EXPECT_FALSE(Exists("Journal"));
  // The switcher dies before its "CF": its ".tmp" goes and the start
  // creates the journal.
  lock_os_forget(fd);
  close(fd);
  jrn_start();
  EXPECT_EQ(g_journal_active, 1);
  EXPECT_FALSE(Exists("Journal.tmp"));
  EXPECT_EQ(Types(ReadJournal("Journal")), (std::vector<std::string>{"LO", "TB"}));
}

TEST_F(StartTest, FailuresEndTheStartWithTheirMessage) {
  struct Row {
    const char* dir;
    const char* message;
  } rows[] = {
      {"D7", "DEV D7 does not exist for PRM JOURNALING."},
      {"nowhere/deeper", "Cannot create JOURNAL file nowhere/deeper/Journal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    std::memset(g_journal_dir, ' ', sizeof g_journal_dir);
    std::memcpy(g_journal_dir, row.dir, std::strlen(row.dir));
    EXPECT_EQ(StartInChild(), 1);
    EXPECT_EQ(Read("stderr.txt"), std::string(row.message) + "\n");
  }
}

}  // namespace
}  // namespace journal_test
