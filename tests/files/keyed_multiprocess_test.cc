// Real processes sharing one file: writers with disjoint and overlapping
// keys on classic and large-format files, and concurrent SERIAL appends.
// Each child opens the file on its own descriptor, as another task.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;
using keyed_test::key_of;


class MultiProcess : public KeyedFixture {
 protected:
  void SetUp() override {
    KeyedFixture::SetUp();
    os_set_pause_hook(nullptr);  // waits for another process's locks are real waits
  }
  // Runs body in a child as task `task` on its own open of the file.
  pid_t Child(uint16_t task, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      os_set_pause_hook(nullptr);  // real waits for the other process's locks
      g_task_no = task;
      file_ = OpenFile(name_, task);
      _exit(file_ == nullptr ? 100 : body());
    }
    return pid;
  }
  void Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::string Damage() {
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name_).c_str(), r));
    std::string out;
    for (const CheckFinding& f : r.findings) out += f.text + "; ";
    return out;
  }
};

TEST_F(MultiProcess, TwoWritersEndWithTheUnionOfTheirWrites) {
  for (uint32_t max : {2000u, 0u}) {
    for (bool overlap : {false, true}) {
      SCOPED_TRACE(std::string(max ? "classic" : "large") + (overlap ? ", overlapping" : ", disjoint"));
      Make(std::string(max ? "MC" : "ML") + (overlap ? "O" : "D"), 10, 20, max);
      Op(CHAN_OP_CLOSE);
      auto writer = [&](int side) {
        return [&, side] {
          for (int i = 0; i < 300; ++i) {
            int k = overlap ? i : 2 * i + side;
            if (Write(key_of(k), "w" + std::to_string(side) + "-" + std::to_string(k)) != 0) return 1;
            if (i % 10 == 9 && Remove(key_of(overlap ? i - 5 : 2 * (i - 5) + side)) != 0 && !overlap) return 2;
          }
          return 0;
        };
      };
      pid_t a = Child(11, writer(0));
      pid_t b = Child(12, writer(1));
      Wait(a);
      Wait(b);
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      EXPECT_EQ(Damage(), "");
      int present = 0;
      for (int k = 0; k < 600; ++k) {
        if (ReadKey(key_of(k)) != 0) continue;
        ++present;
        std::string v = Got();
        EXPECT_TRUE(v == "w0-" + std::to_string(k) || v == "w1-" + std::to_string(k)) << v;
        if (!overlap) {
          EXPECT_EQ(v, "w" + std::to_string(k % 2) + "-" + std::to_string(k));
        }
      }
      // Disjoint: 600 written, 30 removed by each writer.
      if (!overlap) {
        EXPECT_EQ(present, 600 - 60);
      } else {
        EXPECT_GE(present, 300 - 30);
      }
      Op(CHAN_OP_CLOSE);
    }
  }
}

TEST_F(MultiProcess, AKilledWriterLeavesAFileTheOtherGoesOnWith) {
  for (uint8_t token : {1, 0}) {  // 'T' disks lock a byte per record, 'R' disks the record
    SCOPED_TRACE(token ? "T disk" : "R disk");
    disk_.lock_code_t = token;
    Make(token ? "KT" : "KR", 10, 20, 3000);
    Op(CHAN_OP_CLOSE);
    pid_t victim = Child(31, [&] {
      file_fault_plan(FAULT_PLAN_KILL_AT, 400);
      for (int i = 0; i < 1000; ++i) Write(key_of(2 * i), "a");
      return 0;
    });
    pid_t other = Child(32, [&] {
      for (int i = 0; i < 300; ++i) {
        if (Write(key_of(2 * i + 1), "b") != 0) return 1;
      }
      return 0;
    });
    int status = 0;
    waitpid(victim, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    Wait(other);
    file_ = OpenFile(name_);
    ASSERT_NE(file_, nullptr);
    CheckReport r;
    ASSERT_TRUE(file_check_path(Path(name_).c_str(), r));
    EXPECT_EQ(r.count(CHECK_DAMAGE), 0);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(ReadKey(key_of(2 * i + 1)), 0u) << i;
    Op(CHAN_OP_CLOSE);
  }
}

TEST_F(MultiProcess, ExtractHoldsARecordAgainstAnotherProcess) {
  Make("EX", 10, 20, 100);
  ASSERT_EQ(Write("held", "x"), 0u);
  Op(CHAN_OP_CLOSE);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = Child(41, [&] {
    if (ReadKey("held", local_stmt::EXTRACT) != 0) return 1;
    char b = 1;
    if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) return 2;
    return 0;  // exiting releases the record
  });
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  file_ = OpenFile(name_);
  ASSERT_NE(file_, nullptr);
  // WAITLOCK 0: the busy record is error 0 at once.
  g_waitlock = 0;
  ErrorFlagWord st = ReadKey("held");
  EXPECT_EQ(st & ERRF_BUSY, ERRF_BUSY);
  EXPECT_EQ(err_flags_to_basic(st), 0x7FFF);
  // WAITLOCK 2: the read waits and gets the record once the holder ends.
  g_waitlock = 2;
  ASSERT_EQ(write(go[1], &b, 1), 1);
  EXPECT_EQ(ReadKey("held"), 0u);
  EXPECT_EQ(Got(), "x");
  Wait(holder);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// An EXTRACT right after an EXTRACT on the same channel: the second one's
// lock holds, and the first one's is given up unless it is the same record.
TEST_F(MultiProcess, AnExtractAfterAnExtractKeepsItsOwnLock) {
  Make("EE", 10, 20, 100);
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(Write(k, k), 0u);
  Op(CHAN_OP_CLOSE);
  struct Case {
    const char* first;
    const char* second;
    bool a_busy;
    bool b_busy;
  };
  const Case cases[] = {
      {"a", "b", false, true},  // another record: the lock moves to it
      {"a", "a", true, false},  // the same record: still held
      {"b", "a", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = Child(42, [&] {
      if (ReadKey(c.first, local_stmt::EXTRACT) != 0) return 1;
      if (ReadKey(c.second, local_stmt::EXTRACT) != 0) return 2;
      char x = 1;
      if (write(ready[1], &x, 1) != 1 || read(go[0], &x, 1) != 1) return 3;
      return 0;
    });
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    file_ = OpenFile(name_);
    ASSERT_NE(file_, nullptr);
    g_waitlock = 0;
    EXPECT_EQ((ReadKey("a") & ERRF_BUSY) != 0, c.a_busy);
    EXPECT_EQ((ReadKey("b") & ERRF_BUSY) != 0, c.b_busy);
    EXPECT_EQ(ReadKey("c"), 0u);
    Op(CHAN_OP_CLOSE);
    ASSERT_EQ(write(go[1], &x, 1), 1);
    Wait(holder);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
}

TEST_F(MultiProcess, ASequentialReaderSeesEveryStableKeyOnceInOrder) {
  Make("SQ", 78, 8, 2000);  // C = 6: the writer splits and merges often
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Write(key_of(2 * i), "s"), 0u);
  Op(CHAN_OP_CLOSE);
  pid_t writer = Child(51, [&] {
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 150; ++i) Write(key_of(2 * i + 1), "t");
      for (int i = 0; i < 150; ++i) Remove(key_of(2 * i + 1));
    }
    return 0;
  });
  file_ = OpenFile(name_);
  ASSERT_NE(file_, nullptr);
  for (int scan = 0; scan < 4; ++scan) {
    key_reset_position();
    std::string prev;
    std::vector<int> stable;
    ErrorFlagWord st;
    while ((st = ReadNext()) == 0) {
      std::string k = CurrentKey();
      EXPECT_LT(prev, k);
      prev = k;
      int n = std::stoi(k.substr(1));
      if ((n & 1) == 0) stable.push_back(n);
    }
    EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
    for (int i = 0; i < 150; ++i) {
      if (std::find(stable.begin(), stable.end(), 2 * i) == stable.end()) {
        ADD_FAILURE() << "scan " << scan << " missed " << 2 * i << " after " << stable.size() << " stable keys";
        break;
      }
    }
  }
  Wait(writer);
}

TEST_F(MultiProcess, ConcurrentSerialAppendsLandOnceEach) {
  Create("SP", FILE_SERIAL, 0, 20, 10);
  name_ = "SP";
  auto appender = [&](int side) {
    return [&, side] {
      g_stmt_opcode = local_stmt::WRITE;
      for (int i = 0; i < 200; ++i) {
        PutRecord(std::to_string(side) + ":" + std::to_string(i));
        if (Op(CHAN_OP_WRITE) != 0) return 1;
      }
      return 0;
    };
  };
  pid_t a = Child(21, appender(0));
  pid_t b = Child(22, appender(1));
  Wait(a);
  Wait(b);
  OpenFileState* s = OpenFile("SP");
  ASSERT_NE(s, nullptr);
  std::map<int, int> next{{0, 0}, {1, 0}};
  g_stmt_opcode = local_stmt::READ;
  int n = 0;
  for (;; ++n) {
    PutRecord("");
    if (Op(CHAN_OP_READ_RECORD) != 0) break;
    std::string r = GotRecord();
    int side = r[0] - '0';
    ASSERT_TRUE(side == 0 || side == 1) << r;
    EXPECT_EQ(r.substr(2), std::to_string(next[side]++));  // each once, in its writer's order
  }
  EXPECT_EQ(n, 400);
  EXPECT_EQ(Damage(), "");
}

}  // namespace
