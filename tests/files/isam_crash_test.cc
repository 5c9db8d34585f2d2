// Crash loops over the engine's changes: each write of an operation in
// turn is failed (as if the process had died before it), or cut short and
// every later one failed (died inside it). Each time the pair is opened
// again from disk: the checker finds at most leaks, the record under test
// is whole in its old or its new state, the rebuild leaves the pair clean,
// and it takes writes again. Then real processes killed with SIGKILL in
// the middle of a load. The sweeps fail every 5th write in the default run
// and every write in IsamCrashLoopLong (label long).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "files/pair.h"
#include "files/sisam.h"
#include "isam_fixture.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

constexpr int REC = 20;

class IsamCrashLoop : public IsamFixture {
 protected:
  void TearDown() override {
    file_fault_plan(FAULT_PLAN_NONE, 0);
    IsamFixture::TearDown();
  }
  // The pair every case starts from: a unique key at 0-4 and a
  // duplicates sort at 5-6, 30 records K0100.. with tails T0..T3 (COBOL:
  // variable records of their own length).
  void MakeBase(int type) {
    type_ = type;
    for (const char* f : {"B", "B.dat", "B.idx"}) unlink(Path(f).c_str());
    OpenFileState* s = nullptr;
    if (type == FILE_COBOL_PAIR) {
      s = State("B");
      s->file_type = FILE_COBOL_PAIR;
      Select(s);
      g_cur_chan_ctx.terminator = 0x8A;
      ASSERT_EQ(file_isam_build(40, &(primary_ = Key(0, {{0, 5, 0, 0}})), 0, 512, 5, 2), 0) << g_isam_error;
    } else {
      // MSORT sorts carry names.
      s = Build("B", type, REC, primary_ = Key(0, {{0, 5, 0, 0}}, type == FILE_MSORT ? "P" : ""), 512);
      ASSERT_NE(s, nullptr);
    }
    IsamKeyDescriptor tail = Key(KEY_DUPLICATES, {{5, 2, 0, 0}}, type == FILE_MSORT ? "D" : "");
    ASSERT_EQ(file_isam_add_index(Control(), &tail), 0) << g_isam_error;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Put(Rec(i)), 0) << g_isam_error;
    ASSERT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
    ClosePair(s);
    for (const std::string& f : Files()) base_[f] = Read(f);
  }
  std::vector<std::string> Files() const {
    return type_ == FILE_COBOL_PAIR ? std::vector<std::string>{"B", "B.idx"} : std::vector<std::string>{"B", "B.dat"};
  }
  static std::string Rec(int i, const char* tail = nullptr) {
    return "K0" + std::to_string(100 + i) + (tail != nullptr ? tail : "T" + std::to_string(i % 4));
  }
  int Put(const std::string& r) {
    std::string b = Sized(r);
    return file_isam_write(Control(), reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), 0,
                           true);
  }
  std::string Sized(std::string r) const {
    if (type_ != FILE_COBOL_PAIR) r.resize(REC, ' ');
    return r;
  }
  // The record under key, or "" when no sound entry holds it.
  std::string Get(const std::string& key, int index = 0) {
    IsamFileControl* fc = Control();
    uint8_t k[ISAM_SAVED_KEY + 1] = {};
    std::memcpy(k, key.data(), key.size());
    uint8_t out[64] = {};
    fc->current_index = static_cast<int16_t>(index);
    if (file_isam_read(fc, nullptr, 0, k, 5, true, out) != 0) return "";
    std::string r(reinterpret_cast<char*>(out), g_isam.record_len);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }
  // Positions on the record of key (for a rewrite or delete).
  int Seek(const std::string& key) { return Get(key).empty() ? -1 : 0; }
  // Every record in the order of index (record bytes' first 7).
  std::multiset<std::string> All(int index) {
    IsamFileControl* fc = Control();
    std::multiset<std::string> got;
    uint8_t rec[64];
    if (index >= fc->indexes) return got;
    for (int mode = 0; file_isam_read(fc, fc->desc[index], 0, nullptr, mode, false, rec) == 0; mode = 2) {
      got.insert(std::string(reinterpret_cast<char*>(rec), 7));
    }
    return got;
  }
  OpenFileState* Open() {
    OpenFileState* s = Reopen("B");
    if (s != nullptr) isam_forget_counter();
    return s;
  }

  // Runs op under plan mode for k = 1, 1 + step_, ... until it finishes
  // before the k-th write; after each stop, judge() sees the reopened pair and
  // says whether it holds the old or the new state ("old", "new", or what
  // it found instead).
  void Loop(FaultPlanMode mode, const std::function<int()>& op, const std::function<std::string()>& judge) {
    for (uint32_t k = 1; k < 400; k += step_) {
      SCOPED_TRACE((mode == FAULT_PLAN_CUT_AT ? "cut at write " : "failed from write ") + std::to_string(k));
      for (const auto& [f, bytes] : base_) Write(f, bytes);
      OpenFileState* s = Open();
      ASSERT_NE(s, nullptr);
      file_fault_plan(mode, k);
      int rc = op();
      uint32_t writes = file_fault_writes();
      file_fault_plan(FAULT_PLAN_NONE, 0);
      ClosePair(s);
      s = Open();
      ASSERT_NE(s, nullptr);
      EXPECT_NE(Check(), ISAM_CHECK_DAMAGE) << Lines();
      std::string state = judge();
      EXPECT_TRUE(state == "old" || state == "new") << state;
      bool done = rc == 0 && writes < k;
      if (done) {
        EXPECT_EQ(state, "new");
      }
      ClosePair(s);
      isam_test::g_lines.clear();
      EXPECT_EQ(isam_rebuild_pair(Path("B").c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN) << Lines();
      s = Open();
      ASSERT_NE(s, nullptr);
      // The rebuild indexes a live record whose keys a write had not yet
      // inserted, or a delete had already taken out: it may move the
      // operation's state either way, but only to a whole one.
      std::string rebuilt = judge();
      EXPECT_TRUE(rebuilt == "old" || rebuilt == "new") << rebuilt;
      if (done) {
        EXPECT_EQ(rebuilt, "new");
      }
      // Usable again.
      EXPECT_EQ(Put("Z0001T9"), 0) << g_isam_error;
      EXPECT_EQ(Get("Z0001"), "Z0001T9");
      EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
      ClosePair(s);
      if (done) return;
    }
    ADD_FAILURE() << "the operation never finished";
  }
  void Both(const std::function<int()>& op, const std::function<std::string()>& judge) {
    Loop(FAULT_PLAN_FAIL_FROM, op, judge);
    Loop(FAULT_PLAN_CUT_AT, op, judge);
  }
  // The judge of one record that goes from old (absent: "") to new under
  // the keys it lives under, with the other records untouched.
  std::function<std::string()> Record(const std::string& old_key, const std::string& old_rec,
                                      const std::string& new_key, const std::string& new_rec) {
    return [=, this] {
      for (int i = 0; i < 30; ++i) {
        std::string k = Rec(i).substr(0, 5);
        if (k != old_key && k != new_key && Get(k) != Rec(i)) return "record " + k + " lost";
      }
      std::string at_old = old_key.empty() ? "" : Get(old_key);
      std::string at_new = new_key.empty() ? "" : Get(new_key);
      if (old_key == new_key) {
        if (at_old == old_rec) return std::string("old");
        if (at_old == new_rec) return std::string("new");
        return "neither: " + at_old;
      }
      if (at_old == old_rec && at_new == "") return std::string("old");
      if (at_new == new_rec && at_old == "") return std::string("new");
      return "mixed: [" + at_old + "] [" + at_new + "]";
    };
  }

  void WriteRewriteAndDeleteSweep();
  void AddIndexSweep();

  uint32_t step_ = 5;  // the sample; the Long suite's sweeps take every write
  int type_ = FILE_SISAM;
  IsamKeyDescriptor primary_{};
  std::map<std::string, std::string> base_;
};

void IsamCrashLoop::WriteRewriteAndDeleteSweep() {
  for (int type : {FILE_SISAM, FILE_MSORT, FILE_COBOL_PAIR}) {
    SCOPED_TRACE(type == FILE_COBOL_PAIR ? "COBOL" : type == FILE_MSORT ? "MSORT" : "SISAM");
    base_.clear();
    MakeBase(type);
    // A new record (between others, so that a leaf may split).
    Both([&] { return Put("K011AT7"); }, Record("", "", "K011A", "K011AT7"));
    // Rewrite in place: same keys but the tail sort's.
    Both(
        [&] {
          if (Seek("K0105") != 0) return -1;
          std::string r = Sized("K0105T0");
          return file_isam_rewrite(Control(), reinterpret_cast<const uint8_t*>(r.data()),
                                   static_cast<uint32_t>(r.size()));
        },
        Record("K0105", Rec(5), "K0105", "K0105T0"));
    // Rewrite that moves the primary key.
    Both(
        [&] {
          if (Seek("K0106") != 0) return -1;
          std::string r = Sized("K0906T2");
          return file_isam_rewrite(Control(), reinterpret_cast<const uint8_t*>(r.data()),
                                   static_cast<uint32_t>(r.size()));
        },
        Record("K0106", Rec(6), "K0906", "K0906T2"));
    // Delete.
    Both(
        [&] {
          if (Seek("K0107") != 0) return -1;
          return file_isam_delete(Control());
        },
        Record("K0107", Rec(7), "K0107", ""));
    if (type == FILE_COBOL_PAIR) {
      // A longer record needs another slot: the record moves.
      std::string longer = "K0108" + std::string(30, 'L');
      Both(
          [&] {
            if (Seek("K0108") != 0) return -1;
            return file_isam_rewrite(Control(), reinterpret_cast<const uint8_t*>(longer.data()),
                                     static_cast<uint32_t>(longer.size()));
          },
          Record("K0108", Rec(8), "K0108", longer));
    }
  }
}

void IsamCrashLoop::AddIndexSweep() {
  for (int type : {FILE_SISAM, FILE_COBOL_PAIR}) {
    base_.clear();
    MakeBase(type);
    IsamKeyDescriptor third = Key(KEY_DUPLICATES, {{1, 4, 0, 0}});
    std::multiset<std::string> every = [&] {
      std::multiset<std::string> all;
      for (int i = 0; i < 30; ++i) all.insert(Rec(i));
      return all;
    }();
    Both([&] { return file_isam_add_index(Control(), &third); },
         [&]() -> std::string {
           IsamFileControl* fc = Control();
           if (All(0) != every || All(1) != every) return "records lost";
           if (fc->indexes == 2) return "old";
           if (fc->indexes == 3 && All(2) == every) return "new";
           return "a sort of " + std::to_string(All(2).size()) + " records";
         });
  }
}

TEST_F(IsamCrashLoop, WriteRewriteAndDelete) { WriteRewriteAndDeleteSweep(); }
TEST_F(IsamCrashLoop, AddIndexIsWholeOrAbsent) { AddIndexSweep(); }

class IsamCrashLoopLong : public IsamCrashLoop {
 protected:
  IsamCrashLoopLong() { step_ = 1; }
};
TEST_F(IsamCrashLoopLong, WriteRewriteAndDeleteEveryWrite) { WriteRewriteAndDeleteSweep(); }
TEST_F(IsamCrashLoopLong, AddIndexIsWholeOrAbsentEveryWrite) { AddIndexSweep(); }

// INITFILE through the driver: the pair is either whole or empty with
// both its sorts, never lost.
TEST_F(IsamCrashLoop, InitfileKeepsThePairUntilTheEmptyOneIsComplete) {
  MakeBase(FILE_SISAM);
  auto channel_op = [](uint32_t op) {
    g_io_status = 0;
    g_io_op = op;
    file_sisam_driver();
    return g_io_status;
  };
  Both(
      [&] {
        // The loop holds the engine's own open: the driver's open goes on
        // a channel beside it after that view is closed.
        file_isam_close();
        g_io_status = 0;
        g_cur_chan_ctx.terminator = 0x8A;
        if (channel_op(CHAN_OP_COMPLETE_OPEN) != 0) return -1;
        ErrorFlagWord st = channel_op(CHAN_OP_INITIALISE);
        channel_op(CHAN_OP_END_OF_USE);
        file_isam_open_header();
        return st == 0 ? 0 : -1;
      },
      [&]() -> std::string {
        IsamFileControl* fc = Control();
        if (fc->indexes != 2) return "sorts lost: " + std::to_string(fc->indexes);
        size_t n = All(0).size();
        if (All(1).size() != n) return "sorts disagree";
        if (n == 30) return "old";
        if (n == 0) return "new";
        return std::to_string(n) + " records";
      });
}

// Writers killed with SIGKILL at a write in the middle of a load: the pair
// reopens with at most leaks, every record the checker counts is found by
// its key, and another process writes on after the rebuild.
TEST_F(IsamCrashLoop, ProcessesKilledDuringALoad) {
  MakeBase(FILE_SISAM);
  for (uint32_t kill_at : {7u, 90u, 401u}) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at));
    for (const auto& [f, bytes] : base_) Write(f, bytes);
    pid_t child = fork();
    if (child == 0) {
      if (Open() == nullptr) _exit(2);
      file_fault_plan(FAULT_PLAN_KILL_AT, kill_at);
      for (int i = 0; i < 600; ++i) {
        if (Put("L" + std::to_string(1000 + i * 7 % 600) + "X" + std::to_string(i % 5)) != 0) _exit(4);
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    OpenFileState* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(Check(), ISAM_CHECK_DAMAGE) << Lines();
    size_t found = 0;
    for (int i = 0; i < 600; ++i) found += Get("L" + std::to_string(1000 + i)).empty() ? 0 : 1;
    if (kill_at > 90) {
      EXPECT_GT(found, 0u);
    }
    EXPECT_EQ(All(0).size(), found + 30);
    ClosePair(s);
    EXPECT_EQ(isam_rebuild_pair(Path("B").c_str(), nullptr, nullptr), ISAM_CHECK_CLEAN);
    pid_t next = fork();
    if (next == 0) {
      if (Open() == nullptr) _exit(2);
      for (int i = 0; i < 50; ++i) {
        if (Put("M" + std::to_string(1000 + i)) != 0) _exit(4);
      }
      _exit(Check() == ISAM_CHECK_CLEAN ? 0 : 5);
    }
    ASSERT_EQ(waitpid(next, &status, 0), next);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
