// The journal's periodic re-check as a program meets it: an INPUT
// statement, compiled and run, reopens a journal that another task
// replaced under the name once the re-check interval has passed, and not
// before.
#include <sys/stat.h>

#include <cstdio>

#include "dictionary/journal/journal.h"
#include "interpreter/prm.h"
#include "platform/os_clock.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

time_t g_clock = 1700000000;
time_t moving_now() { return g_clock; }

ValueCell* end_run(ValueCell*) { throw StopRun{0}; }

class JournalInputTest : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    // The variables live in the session area DictSession made anew.
    var_heap_reset();
    var_heap_init(4);
    old_now_ = os_set_now_hook(moving_now);
    g_token_handlers[TOK_END] = end_run;
    jrn_session_reset();
    g_waitlock = 15;
    // A PREFIX disk on the folder: the disk search finds absolute names.
    devices_[0].prefix_or_links = 1;
    devices_[0].in_use = 1;
  }
  void TearDown() override {
    jrn_session_reset();
    os_set_now_hook(old_now_);
    DictSession::TearDown();
  }
  std::string Path(const std::string& name) const { return dirs_[0] + "/" + name; }
  // Whether the journal's handle is the file under the journal's name.
  bool HoldsTheNamedFile() const {
    struct stat by_name;
    struct stat by_handle;
    if (stat(Path("J").c_str(), &by_name) != 0 || fstat(g_journal_log.file->data_handle, &by_handle) != 0) {
      return false;
    }
    return by_name.st_dev == by_handle.st_dev && by_name.st_ino == by_handle.st_ino;
  }
  std::string Var(uint8_t index) {
    Eval({0xCE, 0, index, 0xF2}, MAIN_LOOP_EVALUATE_BY_REF);
    return EngineSession::Text(Top());
  }
  OsNowHook old_now_ = nullptr;
};

TEST_F(JournalInputTest, AnInputAfterTheIntervalReopensAReplacedJournal) {
  std::FILE* f = std::fopen(Path("T").c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 400; ++i) std::fputs("line\n", f);
  std::fclose(f);
  f = std::fopen(Path("J").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
  g_journal_limit = 1000000;
  g_journal_recheck_minutes = 2;
  ASSERT_EQ(jrn_open_journal(Path("J").c_str()), 1) << std::hex << g_io_status;
  ASSERT_EQ(RunSource({"OPEN (1)\"" + Path("T") + "\""}), 0);

  // Another task moved the journal away and started a new one.
  ASSERT_EQ(std::rename(Path("J").c_str(), Path("J.000001").c_str()), 0);
  f = std::fopen(Path("J").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  g_clock += 60;  // inside the interval: nothing is checked
  ASSERT_EQ(RunSource({"INPUT (1)A$"}), 0);
  EXPECT_FALSE(Var(1).empty());
  EXPECT_FALSE(HoldsTheNamedFile());

  g_clock += 61;  // past it: the INPUT reopens the journal first
  ASSERT_EQ(RunSource({"INPUT (1)A$"}), 0);
  EXPECT_FALSE(Var(1).empty());
  EXPECT_TRUE(HoldsTheNamedFile());

  g_journal_recheck_minutes = 0;
}

}  // namespace
