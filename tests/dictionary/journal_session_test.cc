// The logs as a session meets them. The journal's periodic re-check: an INPUT
// statement, compiled and run, reopens a journal that another task
// replaced under the name once the re-check interval has passed, and not
// before; with a stop file beside the replaced journal it ends journaling
// instead, reporting nothing. LOGOPEN's mode must be a string, which the
// grammar already demands of a program: a number given to the handler
// itself is error 41.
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

class JournalSessionTest : public DictSession {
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
  void NewFile(const std::string& name, const std::string& text = "") const {
    std::FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // A journal on "J" re-checked every 2 minutes, and channel 1 open on a
  // text file of many lines; then another task replaces the journal.
  void OpenAndReplace() {
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "line\n";
    NewFile("T", lines);
    NewFile("J");
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    g_journal_limit = 1000000;
    g_journal_recheck_minutes = 2;
    ASSERT_EQ(jrn_open_journal(Path("J").c_str()), 1) << std::hex << g_io_status;
    ASSERT_EQ(RunSource({"OPEN (1)\"" + Path("T") + "\""}), 0);
    ASSERT_EQ(std::rename(Path("J").c_str(), Path("J.000001").c_str()), 0);
    NewFile("J");
  }
  std::string Var(uint8_t index) {
    Eval({0xCE, 0, index, 0xF2}, MAIN_LOOP_EVALUATE_BY_REF);
    return EngineSession::Text(Top());
  }
  OsNowHook old_now_ = nullptr;
};

TEST_F(JournalSessionTest, AnInputAfterTheIntervalReopensAReplacedJournal) {
  OpenAndReplace();
  g_clock += 60;  // inside the interval: nothing is checked
  ASSERT_EQ(RunSource({"INPUT (1)A$"}), 0);
  EXPECT_FALSE(Var(1).empty());
  EXPECT_FALSE(HoldsTheNamedFile());

  g_clock += 61;  // past it: the INPUT reopens the journal first
  ASSERT_EQ(RunSource({"INPUT (1)A$"}), 0);
  EXPECT_FALSE(Var(1).empty());
  EXPECT_TRUE(HoldsTheNamedFile());
  EXPECT_EQ(g_log_flags & 0x08, 0x08);
  g_journal_recheck_minutes = 0;
}

TEST_F(JournalSessionTest, AnInputAfterTheIntervalFindsTheStopFileAndEndsJournaling) {
  OpenAndReplace();
  NewFile("J.stop");
  g_clock += 121;
  ASSERT_EQ(RunSource({"INPUT (1)A$"}), 0);
  EXPECT_FALSE(Var(1).empty());
  EXPECT_EQ(g_journal_stopped, 1);
  EXPECT_EQ(g_log_flags & 0x08, 0);
  struct stat st;
  EXPECT_NE(stat(Path("J.errlog").c_str(), &st), 0);
  g_journal_recheck_minutes = 0;
}

TEST_F(JournalSessionTest, LogopenRefusesAModeThatIsNotAString) {
  ValueCell* top = g_vstack_top - 2;
  val_set_string(top + 1, "TL", 2);
  val_set_int(top, 5);
  g_vstack_top = top;
  EXPECT_EQ(Raised([&] { verb_logopen(top); }), 41);
  EXPECT_EQ(g_log_flags, 0);
}

}  // namespace
