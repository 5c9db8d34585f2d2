// The switch to numbered files: a chain written by several processes under
// a small limit, the wrap of the numbers, a refused rename that replaces
// nothing, and a switcher killed at each of its steps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <map>

#include "files/lock_format.h"
#include "tests/dictionary/journal_fixture.h"

namespace journal_test {
namespace {

std::string Numbered(uint32_t n) {
  char b[16];
  std::snprintf(b, sizeof b, ".%06u", n);
  return b;
}

class SwitchTest : public JournalFixture {
 protected:
  // The numbered files present (from 1 up), then the live file, each read
  // back and checked; the chain's links checked between them.
  std::vector<ReadBack> Chain() {
    std::vector<ReadBack> files;
    uint32_t n = 1;
    for (; Exists("J" + Numbered(n)); ++n) files.push_back(ReadJournal("J" + Numbered(n)));
    files.push_back(ReadJournal("J"));
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(files[i].fault, JRN_READ_OK) << files[i].bad;
      if (files[i].records.empty()) continue;
      if (i + 1 < files.size()) {
        EXPECT_EQ(Type(files[i].records.back()), "CA");
        EXPECT_EQ(Body(files[i].records.back()), Path("J") + Numbered(static_cast<uint32_t>(i + 2)));
      }
      if (i > 0) {
        EXPECT_EQ(Type(files[i].records.front()), "CF");
        EXPECT_EQ(Body(files[i].records.front()), Path("J") + Numbered(static_cast<uint32_t>(i)));
      }
    }
    return files;
  }
  // This process as a new task on "J" under a limit of 300 bytes.
  bool Reopen() {
    jrn_session_reset();
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    g_journal_limit = 300;
    return jrn_open_journal(Path("J").c_str()) == 1;
  }
  // A journal file of a header and the given records, written by hand.
  std::string FileWith(const std::vector<std::pair<std::string, std::string>>& records) {
    uint8_t h[LOGH_SIZE_BYTES];
    jrn_build_log_header(h, 'J');
    std::string out(reinterpret_cast<char*>(h), LOGH_SIZE_BYTES);
    for (const auto& [type, body] : records) {
      std::string r(JRH_SIZE, '\0');
      const uint32_t length = static_cast<uint32_t>(JRH_SIZE + body.size() + 3);
      be32_put(reinterpret_cast<uint8_t*>(r.data()), length);
      r[JRH_TYPE] = type[0];
      r[JRH_TYPE + 1] = type[1];
      out += r + body + std::string(3, '\0');
    }
    return out;
  }
};

TEST_F(SwitchTest, ForkedTasksBuildOneUnbrokenChain) {
  constexpr int TASKS = 4;
  constexpr int RECORDS = 3000;
  Write("J", "");
  RunTasks(TASKS, [&](int t) {
    g_journal_limit = 100000;
    if (jrn_open_journal(Path("J").c_str()) != 1) return 2;
    for (int i = 0; i < RECORDS; ++i) {
      char body[32];
      const int n = std::snprintf(body, sizeof body, "%d,%d", t, i);
      Journal("FX", std::string(body, static_cast<size_t>(n)));
      if (t % 2 == 1 && i % 100 == 0) {
        // Some tasks also run the periodic re-check between records.
        g_cur_file = g_journal_log.file;
        jrn_reopen_if_switched(1);
        g_cur_file = nullptr;
      }
    }
    jrn_close_journal();
    return 0;
  });
  std::vector<ReadBack> chain = Chain();
  EXPECT_GE(chain.size(), 4u);
  std::map<int, int> next;
  for (const ReadBack& f : chain) {
    for (const JournalRecordView& v : f.records) {
      if (Type(v) != "FX") continue;
      int t = 0;
      int i = 0;
      ASSERT_EQ(std::sscanf(Body(v).c_str(), "%d,%d", &t, &i), 2);
      EXPECT_EQ(i, next[t]++) << "task " << t;
    }
  }
  for (int t = 0; t < TASKS; ++t) EXPECT_EQ(next[t], RECORDS) << t;
  EXPECT_FALSE(Exists("J.tmp"));
}

TEST_F(SwitchTest, NumbersWrapAndARenameNeverReplaces) {
  Write("J", FileWith({{"CF", Path("J") + Numbered(999999)}}));
  Write("J" + Numbered(999998), "old");
  Write("J" + Numbered(999999), "older");
  OpenJournal();
  g_journal_limit = 200;
  Journal("ER", std::string(300, 'x'));
  EXPECT_TRUE(Exists("J" + Numbered(1)));
  ReadBack live = ReadJournal();
  ASSERT_EQ(live.fault, JRN_READ_OK);
  EXPECT_EQ(Body(live.records.front()), Path("J") + Numbered(1));
  EXPECT_EQ(Read("J" + Numbered(999999)), "older");
  struct stat st;
  ASSERT_EQ(stat(Path("J").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the new journal is its owner's only

  // Number 2 is taken: the switch is refused, the journal stays whole and
  // gets no "CA", nothing is replaced, and ".tmp" is gone.
  Write("J" + Numbered(2), "keep");
  const size_t before = ReadJournal().records.size();
  Journal("ER", std::string(300, 'y'));
  EXPECT_EQ(Read("J" + Numbered(2)), "keep");
  EXPECT_FALSE(Exists("J.tmp"));
  ReadBack after = ReadJournal();
  ASSERT_EQ(after.fault, JRN_READ_OK);
  ASSERT_EQ(after.records.size(), before + 1);
  EXPECT_EQ(Type(after.records.back()), "ER");
  EXPECT_NE(Read("J.errlog").find("Debug position is 33\n"), std::string::npos);
}

TEST_F(SwitchTest, AJournalThatDoesNotBeginWithLoOrCfNeverSwitches) {
  Write("J", FileWith({{"TB", ""}}));
  g_journal_limit = 100;
  OpenJournal();
  Journal("ER", "x");
  EXPECT_FALSE(Exists("J" + Numbered(1)));
  EXPECT_EQ(ReadJournal().fault, JRN_READ_OK);
}

TEST_F(SwitchTest, StopFileAtASwitchKeepsTheFullJournalAndItsRecord) {
  g_journal_limit = 1000;
  OpenJournal();
  Write("J.stop", "");
  Journal("ER", std::string(1200, 'x'));
  EXPECT_FALSE(Exists("J" + Numbered(1)));
  EXPECT_EQ(g_journal_stopped, 1);
  EXPECT_EQ(g_log_flags & 0x08, 0);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  EXPECT_EQ(Type(r.records.back()), "ER");
  EXPECT_FALSE(Exists("J.errlog"));
}

TEST_F(SwitchTest, StopFileWithTheJournalReplacedStopsAtTheNextRecord) {
  g_journal_limit = 1000000;
  OpenJournal();
  std::rename(Path("J").c_str(), Path("J.moved").c_str());
  Write("J", FileWith({}));
  Write("J.stop", "");
  const std::string before = Read("J");
  Journal("ER", "x");
  EXPECT_EQ(g_journal_stopped, 1);
  EXPECT_EQ(Read("J"), before);
  EXPECT_FALSE(Exists("J.errlog"));
  // With the path missing it stops at once, without the 5 waits.
  jrn_session_reset();
  std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J2").c_str());
  g_journal_limit = 1000000;
  OpenJournal("J2");
  std::remove(Path("J2").c_str());
  Write("J2.stop", "");
  native_test::g_pauses.clear();
  Journal("ER", "x");
  EXPECT_EQ(g_journal_stopped, 1);
  EXPECT_TRUE(native_test::g_pauses.empty());
}

time_t g_clock = FROZEN;
time_t moving_now() { return g_clock; }

// What every I/O statement runs first: after the interval it reopens a
// journal that was replaced under the name; before it, it does nothing.
TEST_F(SwitchTest, PeriodicRecheckReopensAReplacedJournal) {
  g_clock = FROZEN;
  os_set_now_hook(moving_now);
  g_journal_recheck_minutes = 2;
  g_journal_limit = 1000000;
  OpenJournal();
  ASSERT_NE(g_io_recheck, nullptr);
  std::rename(Path("J").c_str(), Path("J.old").c_str());
  Write("J", FileWith({{"LO", ""}}));
  struct stat path_st;
  struct stat handle_st;
  auto same = [&] {
    stat(Path("J").c_str(), &path_st);
    fstat(g_journal_log.file->data_handle, &handle_st);
    return path_st.st_ino == handle_st.st_ino;
  };
  g_clock += 60;
  g_io_recheck();
  EXPECT_FALSE(same());
  g_clock += 61;
  g_io_recheck();
  EXPECT_TRUE(same());
  g_journal_recheck_minutes = 0;
  jrn_close_journal();
  EXPECT_EQ(g_io_recheck, nullptr);
}

// The switcher dies after each of its steps; the next task's record and a
// fresh open finish or undo its work, and the chain reads clean.
int g_kill_rename = 0;
int kill_at_rename(LocalFaultPoint point) {
  if (point == LOCAL_FAULT_RENAME && --g_kill_rename == 0) raise(SIGKILL);
  return 0;
}

TEST_F(SwitchTest, SwitcherKilledAtEachStep) {
  struct Row {
    const char* what;
    uint32_t kill_write;  // the k-th write from the trigger on
    int kill_rename;
  } rows[] = {{"after create", 2, 0},
              {"after the header of .tmp", 3, 0},
              {"after the first rename", 4, 0},
              {"before the last rename", 0, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::system(("rm -f '" + Path("J") + "'*").c_str());
    Write("J", "");
    jrn_session_reset();
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    g_journal_limit = 300;
    OpenJournal();
    jrn_close_journal();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      os_set_pause_hook(nullptr);
      if (!Reopen()) _exit(2);
      if (row.kill_write != 0) file_fault_plan(FAULT_PLAN_KILL_AT, row.kill_write);
      g_kill_rename = row.kill_rename;
      file_local_set_fault_hook(kill_at_rename);
      Journal("ER", std::string(200, 'x'));
      _exit(4);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(Reopen());  // the name may be missing
    Journal("ER", "after");
    jrn_close_journal();
    EXPECT_FALSE(Exists("J.tmp"));
    std::vector<ReadBack> chain = Chain();
    EXPECT_EQ(Body(chain.back().records.back()).empty(), true);  // "LC"
  }
}

// A dead switcher's ".tmp" whose "CF" record does not hold together (its
// program-name length runs past the record) names no journal to finish:
// it is removed like one that never got its "CF", and nothing is renamed.
TEST_F(SwitchTest, ADamagedTmpOfADeadSwitcherIsRemoved) {
  std::string tmp = FileWith({{"CF", Path("J") + Numbered(1)}});
  tmp.back() = '\xFF';
  Write("J.tmp", tmp);
  Write("J" + Numbered(1), FileWith({{"LO", ""}}));
  EXPECT_EQ(jrn_recover_switch(), 2);
  EXPECT_FALSE(Exists("J.tmp"));
  EXPECT_FALSE(Exists("J"));
  EXPECT_TRUE(Exists("J" + Numbered(1)));
}

// A task that missed the name while another's switch was between its
// renames, and looks for ".tmp" only after the switch ended, finds the
// name back and looks again rather than failing its open.
TEST_F(SwitchTest, ASwitchEndedSinceTheNameWasMissedMeansLookAgain) {
  EXPECT_EQ(jrn_recover_switch(), 0);  // neither name nor ".tmp": no journal
  Write("J", FileWith({{"CF", Path("J") + Numbered(1)}}));
  EXPECT_EQ(jrn_recover_switch(), 2);
  EXPECT_TRUE(Exists("J"));
  EXPECT_FALSE(Exists("J.tmp"));
}

// A switcher stopped (SIGSTOP) between its renames holds ".tmp": another
// task's record waits for it, and goes into the new journal once the
// switcher resumes and finishes.
int g_stop_rename = 0;
int stop_at_rename(LocalFaultPoint point) {
  if (point == LOCAL_FAULT_RENAME && --g_stop_rename == 0) raise(SIGSTOP);
  return 0;
}
pid_t g_stopped = 0;
int g_waits = 0;
void resume_at_second_wait(uint32_t) {
  if (++g_waits != 2) return;
  kill(g_stopped, SIGCONT);
  int status = 0;
  waitpid(g_stopped, &status, 0);
}

TEST_F(SwitchTest, AStoppedSwitcherIsWaitedForAndTheOthersGoOnOnceItResumes) {
  Write("J", "");
  g_journal_limit = 300;
  OpenJournal();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    os_set_pause_hook(nullptr);
    if (!Reopen()) _exit(2);
    g_stop_rename = 2;  // after the journal got its number, before ".tmp" takes the name
    file_local_set_fault_hook(stop_at_rename);
    Journal("ER", std::string(300, 'x'));
    jrn_close_journal();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_FALSE(Exists("J"));
  EXPECT_TRUE(Exists("J.tmp"));
  g_stopped = pid;
  g_waits = 0;
  os_set_pause_hook(resume_at_second_wait);
  Journal("ER", "waited");
  os_set_pause_hook(native_test::record_pause);
  EXPECT_EQ(g_waits, 2);
  EXPECT_FALSE(Exists("J.errlog"));
  EXPECT_FALSE(Exists("J.tmp"));
  jrn_close_journal();
  std::vector<ReadBack> chain = Chain();
  ASSERT_GE(chain.size(), 2u);
  // Not in the numbered file the switcher finished: in a journal after it.
  bool found = false;
  for (size_t i = 1; i < chain.size(); ++i) {
    for (const auto& v : chain[i].records) found = found || Body(v) == "waited";
  }
  EXPECT_TRUE(found);
}

// Two processes rewrite one counter under the data file's use lock, kept
// (g_keep_use_lock) until the journal record of the change is written: the
// journal's old and new values form one chain.
TEST_F(SwitchTest, ChangesOfOneFileAppearInTheJournalInTheOrderOfTheFile) {
  Write("J", "");
  Write("COUNTER", std::string(8, '\0'));
  constexpr int ROUNDS = 1000;
  RunTasks(2, [this](int) {
    jrn_session_reset();
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    if (jrn_open_journal(Path("J").c_str()) != 1) return 2;
    OpenFileState* d = State("COUNTER");
    std::snprintf(d->full_path, sizeof d->full_path, "/d/COUNTER");
    d->lock_base = LOCK_BASE_HIGH;
    if (!file_os_open_path(d, Path("COUNTER").c_str(), 2)) return 3;
    g_channel_no = 1;
    for (int i = 0; i < ROUNDS; ++i) {
      g_cur_file = d;
      g_keep_use_lock = 1;
      if (!lock_file_use(1)) return 4;
      uint8_t body[16];
      if (file_os_read_at(0, body, 8) != 8) return 5;
      be32_put(body + 8, mem_load_be_dword(body));
      be32_put(body + 12, mem_load_be_dword(body + 4) + 1);
      if (file_os_write_at(0, body + 8, 8) != 8) return 6;
      lock_file_use(0);  // the driver's release, which the kept lock outlives
      usleep(50);        // the hook building its record: room for the other task
      g_cur_log = &g_journal_log;
      jrn_write_record(16, "WR", body, 0);
      g_cur_log = nullptr;
      g_cur_file = d;
      g_keep_use_lock = 0;
      lock_file_use(0);
    }
    jrn_close_journal();
    return 0;
  });
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  uint32_t expected_old = 0;
  int changes = 0;
  for (const auto& v : r.records) {
    if (Type(v) != "WR") continue;
    ASSERT_GE(v.body_len, 16u);
    ASSERT_EQ(mem_load_be_dword(v.body + 4), expected_old) << "change " << changes;
    expected_old = mem_load_be_dword(v.body + 12);
    EXPECT_EQ(expected_old, mem_load_be_dword(v.body + 4) + 1);
    ++changes;
  }
  EXPECT_EQ(changes, 2 * ROUNDS);
  EXPECT_EQ(expected_old, 2u * ROUNDS);
}

}  // namespace
}  // namespace journal_test
