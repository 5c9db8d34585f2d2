// Crash loops: an operation is stopped at each of its writes (every write
// from the k-th on fails, as if the process had died there), the file is
// opened again from disk and checked: no damage, no key lost but the dying
// operation's own, and the file goes on working (nothing handed out
// twice). Then real processes killed with SIGKILL in the middle of a load.
#include <sys/wait.h>

#include <functional>
#include <map>

#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;
using keyed_test::key_of;


struct CrashCase {
  const char* what;
  uint8_t key;
  uint32_t rec;
  uint32_t max;  // 0: large format
  uint8_t alloc;
  std::function<std::vector<std::string>()> setup;
  std::vector<std::string> removes;
  std::string op;  // "+key" inserts it, "-key" removes it
};

std::vector<std::string> keys(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

class KeyedCrash : public KeyedFixture {
 protected:
  void TearDown() override {
    file_fault_plan(FAULT_PLAN_NONE, 0);
    g_opt_alloc = 0;
    KeyedFixture::TearDown();
  }
  std::string Damage() {
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name_).c_str(), r));
    std::string out;
    for (const CheckFinding& f : r.findings) {
      if (f.severity == CHECK_DAMAGE) out += f.text + "; ";
    }
    return out;
  }
  void Verify(const std::map<std::string, std::string>& model) {
    for (const auto& [k, v] : model) {
      ASSERT_EQ(ReadKey(k), 0u) << "lost " << k;
      EXPECT_EQ(Got(), v) << k;
    }
  }
  void Run(const CrashCase& c) {
    SCOPED_TRACE(c.what);
    g_opt_alloc = c.alloc;
    Make("C" + std::to_string(++files_), c.key, c.rec, c.max);
    std::map<std::string, std::string> model;
    for (const std::string& k : c.setup()) {
      ASSERT_EQ(Write(k, "r" + k), 0u) << k;
      model[k] = "r" + k;
    }
    for (const std::string& k : c.removes) {
      ASSERT_EQ(Remove(k), 0u);
      model.erase(k);
    }
    Op(CHAN_OP_CLOSE);
    const std::string base = Read(name_);
    bool insert = c.op[0] == '+';
    std::string op_key = c.op.substr(1);
    for (uint32_t k = 1; k < 200; ++k) {
      SCOPED_TRACE("stopped at write " + std::to_string(k));
      native_test::NativeFixture::Write(name_, base);
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      file_fault_plan(FAULT_PLAN_FAIL_FROM, k);
      ErrorFlagWord st = insert ? Write(op_key, "new") : Remove(op_key);
      uint32_t writes = file_fault_writes();
      file_fault_plan(FAULT_PLAN_NONE, 0);
      Op(CHAN_OP_CLOSE);
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr) << "the file no longer opens";
      EXPECT_EQ(Damage(), "");
      std::map<std::string, std::string> now = model;
      if (!insert) now.erase(op_key);
      Verify(now);
      // The dying operation's own key: there or not, never half there.
      ErrorFlagWord own = ReadKey(op_key);
      if (own == 0) {
        EXPECT_EQ(Got(), insert ? "new" : "r" + op_key);
      } else {
        EXPECT_EQ(own, ERRF_FAILED | ERRF_KEY);
      }
      // Going on: new keys take nodes, blocks and records that nothing
      // else holds, removes free them; a leaf a stop left copies in sheds
      // them when it is next changed.
      for (int i = 0; i < 8; ++i) {
        std::string nk = "z" + std::to_string(i);
        ASSERT_EQ(Write(nk, "n" + std::to_string(i)), 0u);
        now[nk] = "n" + std::to_string(i);
      }
      for (const std::string& gone : {now.begin()->first, now.rbegin()->first}) {
        ASSERT_EQ(Remove(gone), 0u) << gone;
        now.erase(gone);
      }
      Verify(now);
      EXPECT_EQ(Damage(), "");
      Op(CHAN_OP_CLOSE);
      if (HasFatalFailure()) return;
      if (st == 0 && writes < k) return;  // the operation ran to its end
    }
    ADD_FAILURE() << "the operation never completed";
  }
  int files_ = 0;
};

TEST_F(KeyedCrash, ClassicOperationsStoppedAtEveryWrite) {
  auto seven = [] { return keys({"10", "20", "30", "40", "50", "60", "70"}); };
  const CrashCase cases[] = {
      {"new key from the next number", 78, 8, 200, 0, [] { return keys({"10", "20"}); }, {}, "+15"},
      {"new key from the free list", 78, 8, 200, 0, [] { return keys({"10", "20", "30"}); }, {"20"}, "+25"},
      {"root split", 78, 8, 200, 0, [] { return keys({"10", "20", "30", "40", "50", "60"}); }, {}, "+70"},
      {"leaf split", 78, 8, 200, 0,
       [] { return keys({"10", "20", "30", "40", "50", "60", "70", "11", "51", "12", "52", "13"}); }, {}, "+14"},
      {"balance", 78, 8, 200, 0, [] { return keys({"10", "20", "30", "40", "50", "60", "70", "11"}); }, {}, "+12"},
      {"merge", 78, 8, 200, 0,
       [] { return keys({"10", "20", "30", "40", "50", "60", "70", "11", "51", "12", "52", "13", "14"}); }, {},
       "-12"},
      {"balance after a removal", 78, 8, 200, 0,
       [] { return keys({"10", "20", "30", "40", "50", "60", "70", "11", "51", "12", "52", "13", "14"}); }, {},
       "-20"},
      {"root collapse", 78, 8, 200, 0, seven, {"20"}, "-10"},
      {"predecessor move", 78, 8, 200, 0,
       [] { return keys({"10", "20", "30", "40", "50", "60", "70", "31", "32"}); }, {}, "-32"},
  };
  for (const CrashCase& c : cases) {
    Run(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(KeyedCrash, LargeFormatOperationsStoppedAtEveryWrite) {
  auto thousand = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) v.push_back(key_of(i));
    return v;
  };
  auto eleven = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 11; ++i) v.push_back(key_of(i * 10));
    return v;
  };
  const CrashCase cases[] = {
      {"an insert that opens a directory page", 10, 8, 0, 0, thousand, {}, "+" + key_of(1000)},
      {"a PRM ALLOC page", 10, 8, 0, 1, [] { return keys({}); }, {}, "+a"},
      {"a root split", 78, 8, 0, 0, eleven, {}, "+" + key_of(5)},
      {"a removal with a root collapse", 78, 8, 0, 0,
       [] {
         std::vector<std::string> v;
         for (int i = 0; i < 12; ++i) v.push_back(key_of(i * 10));
         return v;
       },
       {key_of(0)}, "-" + key_of(10)},
      {"a new key from the free list", 10, 8, 0, 0, [] { return keys({"a", "b", "c"}); }, {"b"}, "+bb"},
  };
  for (const CrashCase& c : cases) {
    Run(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(KeyedCrash, SerialAppendStoppedAtEveryWrite) {
  Create("SER", FILE_SERIAL, 0, 20, 10);
  name_ = "SER";
  for (uint32_t k = 1; k < 10; ++k) {
    SCOPED_TRACE(k);
    native_test::NativeFixture::Write("SER", Read("SER"));
    OpenFileState* s = OpenFile("SER");
    ASSERT_NE(s, nullptr);
    g_stmt_opcode = local_stmt::WRITE;
    PutRecord("rec" + std::to_string(k));
    file_fault_plan(FAULT_PLAN_FAIL_FROM, k);
    ErrorFlagWord st = Op(CHAN_OP_WRITE);
    uint32_t writes = file_fault_writes();
    file_fault_plan(FAULT_PLAN_NONE, 0);
    Op(CHAN_OP_CLOSE);
    EXPECT_EQ(Damage(), "");
    if (st == 0 && writes < k) break;
  }
  // A write cut short leaves a torn record past the end offset: not
  // counted, and written over by the next append.
  OpenFileState* s = OpenFile("SER");
  ASSERT_NE(s, nullptr);
  g_stmt_opcode = local_stmt::WRITE;
  PutRecord(std::string(100, 'x'));
  file_fault_plan(FAULT_PLAN_CUT_NEXT, 0);
  EXPECT_NE(Op(CHAN_OP_WRITE), 0u);
  PutRecord("after");
  ASSERT_EQ(Op(CHAN_OP_WRITE), 0u);
  Op(CHAN_OP_CLOSE);
  EXPECT_EQ(Damage(), "");
  s = OpenFile("SER");
  std::string last;
  g_stmt_opcode = local_stmt::READ;
  for (int i = 0; i < 20; ++i) {
    PutRecord("");
    if (Op(CHAN_OP_READ_RECORD) != 0) break;
    last = GotRecord();
  }
  EXPECT_EQ(last, "after");
}

TEST_F(KeyedCrash, ProcessesKilledDuringALoadLeaveACheckedFile) {
  for (uint32_t max : {1000u, 0u}) {
    for (uint32_t kill_at : {25u, 120u, 555u}) {
      SCOPED_TRACE("max " + std::to_string(max) + ", killed at write " + std::to_string(kill_at));
      Make((max ? "KC" : "KL") + std::to_string(kill_at), 10, 20, max);
      Op(CHAN_OP_CLOSE);
      pid_t child = fork();
      if (child == 0) {
        g_task_no = 9;
        file_ = OpenFile(name_);
        file_fault_plan(FAULT_PLAN_KILL_AT, kill_at);
        for (int i = 0; i < 900; ++i) Write(key_of(i * 7919 % 1000), "v" + std::to_string(i));
        _exit(3);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      EXPECT_EQ(Damage(), "");
      // The keys the child finished are there: every one the checker
      // counts in its place is found by its key.
      CheckReport r;
      ASSERT_TRUE(file_check_path(Path(name_).c_str(), r));
      EXPECT_GT(r.keys, 0u);
      int found = 0;
      for (int i = 0; i < 1000; ++i) found += ReadKey(key_of(i)) == 0 ? 1 : 0;
      EXPECT_EQ(static_cast<uint64_t>(found), r.keys);
      for (int i = 0; i < 20; ++i) ASSERT_EQ(Write("after" + std::to_string(i), "x"), 0u);
      EXPECT_EQ(Damage(), "");
      Op(CHAN_OP_CLOSE);
    }
  }
}

}  // namespace
