// Real processes sharing one file: writers with disjoint and overlapping
// keys on classic and large-format files, and concurrent SERIAL appends.
// Each child opens the file on its own descriptor, as another task.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "files/file_cache.h"
#include "files/local_check.h"
#include "keyed_fixture.h"
#include "platform/os_clock.h"
#include "tests/support/test_deadline.h"

namespace {

using keyed_test::KeyedFixture;
using keyed_test::key_of;


class MultiProcess : public KeyedFixture {
 protected:
  void SetUp() override {
    KeyedFixture::SetUp();
    os_set_pause_hook(nullptr);  // waits for another process's locks are real waits
    // A lock the other process holds is always given up: WAITLOCK only
    // catches a hang (a minute, scaled, at most the 255 seconds it holds).
    const long long seconds = testsupport::deadline(std::chrono::minutes(1)).count() / 1000;
    g_waitlock = static_cast<uint8_t>(std::min<long long>(255, seconds));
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

// A lock wait's pause: the first one lets the holder go and lasts until
// it has ended.
pid_t s_holder = 0;
int s_go_fd = -1;
int s_pauses = 0;
void release_holder_at_first_pause(uint32_t) {
  if (s_pauses++ != 0) return;
  char b = 1;
  if (write(s_go_fd, &b, 1) != 1) return;
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(s_holder), &info, WEXITED | WNOWAIT);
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
  // A write and a removal meet it too, and change nothing.
  EXPECT_EQ(Write("held", "w") & ERRF_BUSY, ERRF_BUSY);
  EXPECT_EQ(Remove("held") & ERRF_BUSY, ERRF_BUSY);
  // WAITLOCK 2: the read waits and gets the record once the holder ends.
  // The holder is let go at the read's first pause, which lasts until it
  // has ended (its locks gone), so the next try finds the record free.
  g_waitlock = 2;
  s_holder = holder;
  s_go_fd = go[1];
  s_pauses = 0;
  const OsPauseHook old = os_set_pause_hook(release_holder_at_first_pause);
  EXPECT_EQ(ReadKey("held"), 0u);
  os_set_pause_hook(old);
  EXPECT_EQ(Got(), "x");
  EXPECT_GE(s_pauses, 1) << "the read did not wait for the record";
  Wait(holder);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// A process only allowed to read the file holds an EXTRACTed record
// shared, which keeps out the READ of a process that may write it (its
// region is exclusive), though the reader cannot write the change
// segment; the writer's other records and, once the holder is gone, that
// one read as before.
TEST_F(MultiProcess, ARecordHeldByAReaderOnlyProcessKeepsAWritersReadOut) {
  if (geteuid() != 0) GTEST_SKIP() << "the reader-only process runs as another user: needs root";
  {
    const std::string name = "RO";
    Make(name, 10, 20, 100);
    ASSERT_EQ(Write("held", "x"), 0u);
    ASSERT_EQ(Write("free", "y"), 0u);
    ASSERT_EQ(ReadKey("held"), 0u);  // what a writer keeps of the file is warm
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), 0644), 0);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
      os_set_pause_hook(nullptr);
      if (setuid(65534) != 0) _exit(3);
      g_task_no = 42;
      file_ = OpenFile(name, 42);
      if (file_ == nullptr) _exit(100);
      if (!file_->read_only) _exit(4);
      if (ReadKey("held", local_stmt::EXTRACT) != 0) _exit(1);
      char b = 1;
      if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(2);
      _exit(0);  // exiting gives the record back
    }
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    g_waitlock = 0;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ReadKey("held") & ERRF_BUSY, ERRF_BUSY) << round;
      EXPECT_EQ(Write("held", "w") & ERRF_BUSY, ERRF_BUSY) << round;
      EXPECT_EQ(ReadKey("free"), 0u) << round;
      EXPECT_EQ(Got(), "y");
    }
    b = 1;
    ASSERT_EQ(write(go[1], &b, 1), 1);
    Wait(holder);
    EXPECT_EQ(ReadKey("held"), 0u);
    EXPECT_EQ(Got(), "x");
    Op(CHAN_OP_CLOSE);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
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

// A reader here, a writer in another process changing the index (inserts
// and removes that split and merge nodes) and rewriting records by key and
// through EXTRACT. Every record read is one whole version of its own key's
// record, and sequential scans stay in key order. Plain reads rest on the
// use lock (index blocks) and the record's lock (the record); READONLY
// reads, which take no record lock, on their transfer lock. Every write
// of the writer stays half done for a while (the split-write seam), so a
// read that its locks let in meanwhile sees two versions.
TEST_F(MultiProcess, ReadersNeverSeeAHalfWrittenIndexOrRecord) {
  constexpr uint32_t REC = 6000;
  constexpr int STABLE = 40;
  auto version = [](int k, int round) {
    std::string r = key_of(k);
    r.resize(REC, static_cast<char>('A' + (k * 7 + round) % 26));
    return r;
  };
  // The record of key k, whole: "" when it is, else what is wrong.
  auto fault = [](const std::string& r, const std::string& key) -> std::string {
    if (r.size() != REC) return "length " + std::to_string(r.size());
    if (r.compare(0, key.size(), key) != 0) return "record of " + r.substr(0, key.size());
    const char c = r[key.size()];
    for (size_t i = key.size(); i < r.size(); ++i) {
      if (r[i] != c) return "two versions at byte " + std::to_string(i);
    }
    return "";
  };
  for (uint32_t max : {400u, 0u}) {
    for (bool readonly : {false, true}) {
      SCOPED_TRACE(std::string(max != 0 ? "classic" : "large format") + (readonly ? ", READONLY" : ""));
      Make(std::string("RW") + (max != 0 ? "C" : "L") + (readonly ? "R" : "P"), 78, REC, max);
      for (int i = 0; i < STABLE; ++i) ASSERT_EQ(Write(key_of(2 * i), version(2 * i, 0)), 0u);
      Op(CHAN_OP_CLOSE);
      pid_t writer = Child(61, [&] {
        g_write_split_hook = [] { usleep(300); };
        for (int round = 1; round <= 12; ++round) {
          for (int i = 0; i < STABLE; ++i) {
            const int k = 2 * i;
            if ((i + round) % 2 == 0) {
              if (Write(key_of(k), version(k, round)) != 0) return 1;
            } else if (ReadKey(key_of(k), local_stmt::EXTRACT) != 0 || WriteHeld(version(k, round)) != 0) {
              return 2;
            }
            if (Write(key_of(k + 1), version(k + 1, round)) != 0) return 3;
          }
          for (int i = 0; i < STABLE; ++i) {
            if (Remove(key_of(2 * i + 1)) != 0) return 4;
          }
        }
        return 0;
      });
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      g_opt_readonly = readonly ? 1 : 0;
      int reads = 0, scans = 0, status = 0;
      std::string first_fault;
      uint32_t seed = 7;
      while (waitpid(writer, &status, WNOHANG) == 0 || reads == 0) {
        for (int i = 0; i < 10; ++i) {
          seed = seed * 1103515245u + 12345u;
          const std::string key = key_of(2 * static_cast<int>((seed >> 8) % STABLE));
          const ErrorFlagWord st = ReadKey(key);
          ++reads;
          const std::string f = st != 0 ? "status " + std::to_string(st) : fault(Got(), key);
          if (!f.empty() && first_fault.empty()) first_fault = key + ": " + f;
        }
        // A scan from the first key: ascending keys, each with its record.
        ++scans;
        key_reset_position();
        std::string prev;
        ErrorFlagWord st;
        while ((st = ReadNext()) == 0) {
          const std::string key = CurrentKey();
          std::string f = fault(Got(), key);
          if (key <= prev) f = "after " + prev;
          if (!f.empty() && first_fault.empty()) first_fault = "scan at " + key + ": " + f;
          prev = key;
        }
        if (st != (ERRF_FAILED | ERRF_END_OF_FILE) && first_fault.empty()) {
          first_fault = "scan ended with status " + std::to_string(st);
        }
      }
      g_opt_readonly = 0;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
      EXPECT_EQ(first_fault, "") << reads << " reads, " << scans << " scans";
      Op(CHAN_OP_CLOSE);
      EXPECT_EQ(Damage(), "");
    }
  }
}

// A reader that keeps index nodes and records between operations, with
// another process changing the file between every two of its operations:
// writes of new keys, rewrites, removes, and an EXTRACT held over some of
// the reader's READs. Every READ by key and every step in key order must
// answer what a model of the file holds; once the other process is done,
// a READ the reader repeats reads nothing from the file.
TEST_F(MultiProcess, ACachingReaderSeesEveryChangeOfAnotherProcess) {
  for (uint32_t max : {3000u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "CC" : "CL", 10, 20, max);
    std::map<std::string, std::string> model;
    for (int k = 0; k < 40; k += 2) {
      ASSERT_EQ(Write(key_of(k), "p" + std::to_string(k)), 0u);
      model[key_of(k)] = "p" + std::to_string(k);
    }
    Op(CHAN_OP_CLOSE);
    // The other process's changes, the same sequence on both sides: kind
    // 0 and 1 write key k (new or not), 2 removes it, 3 holds it by
    // EXTRACT until the next change.
    struct Change {
      int kind;
      int k;
    };
    std::vector<Change> changes;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int i = 0; i < 160; ++i) changes.push_back({static_cast<int>(next(4)), static_cast<int>(next(60))});
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t other = Child(51, [&] {
      char b;
      for (size_t i = 0; i < changes.size(); ++i) {
        if (read(go[0], &b, 1) != 1) return 1;
        // A record held by the last change is given up first.
        if (g_cur_key_valid != 0 && Op(CHAN_OP_RELEASE_LOCK) != 0) return 2;
        const Change& c = changes[i];
        ErrorFlagWord st = 0;
        if (c.kind <= 1) {
          st = Write(key_of(c.k), "c" + std::to_string(i));
        } else if (c.kind == 2) {
          Remove(key_of(c.k));  // a missing key changes nothing
        } else {
          ReadKey(key_of(c.k), local_stmt::EXTRACT);  // holds it when present
        }
        b = st == 0 ? 0 : 1;
        if (write(done[1], &b, 1) != 1) return 3;
      }
      return 0;
    });
    file_ = OpenFile(name_);
    ASSERT_NE(file_, nullptr);
    g_waitlock = 0;  // a held record is error 0 at once
    std::string held;
    auto check_reads = [&](size_t i) {
      for (int r = 0; r < 3; ++r) {
        const std::string key = key_of(static_cast<int>(next(60)));
        ErrorFlagWord st = ReadKey(key);
        auto it = model.find(key);
        if (key == held) {
          EXPECT_EQ(st & ERRF_BUSY, ERRF_BUSY) << "change " << i << " key " << key;
          continue;
        }
        if (it == model.end()) {
          EXPECT_NE(st, 0u) << "change " << i << " key " << key << " read " << Got();
          continue;
        }
        ASSERT_EQ(st, 0u) << "change " << i << " key " << key;
        EXPECT_EQ(Got(), it->second) << "change " << i << " key " << key;
        // The next key in order, as the model has it.
        auto after = std::next(it);
        st = ReadNext();
        if (after == model.end()) {
          EXPECT_NE(st, 0u) << "change " << i << " after " << key;
        } else if (after->first == held) {
          EXPECT_NE(st, 0u) << "change " << i << " after " << key;
        } else {
          EXPECT_EQ(st, 0u) << "change " << i << " after " << key;
          EXPECT_EQ(CurrentKey(), after->first) << "change " << i;
          EXPECT_EQ(Got(), after->second) << "change " << i;
        }
      }
    };
    for (size_t i = 0; i < changes.size(); ++i) {
      check_reads(i);
      char b = 1;
      ASSERT_EQ(write(go[1], &b, 1), 1);
      ASSERT_EQ(read(done[0], &b, 1), 1);
      ASSERT_EQ(b, 0) << "the other process's change " << i << " failed";
      const Change& c = changes[i];
      held.clear();
      if (c.kind <= 1) {
        model[key_of(c.k)] = "c" + std::to_string(i);
      } else if (c.kind == 2) {
        model.erase(key_of(c.k));
      } else if (model.count(key_of(c.k)) != 0) {
        held = key_of(c.k);
      }
    }
    check_reads(changes.size());
    Wait(other);
    // A whole scan agrees with the model.
    key_reset_position();
    std::map<std::string, std::string> seen;
    while (ReadNext() == 0) seen[CurrentKey()] = Got();
    EXPECT_EQ(seen, model);
    // Nothing changes any more: a READ read once is read again from memory,
    // without a lock.
    const std::string some = model.begin()->first;
    ASSERT_EQ(ReadKey(some), 0u);
    const uint64_t native = g_stat_native_calls;
    const uint64_t locks = g_stat_lock_calls;
    ASSERT_EQ(ReadKey(some), 0u);
    EXPECT_EQ(Got(), model.begin()->second);
    if (file_cache_enabled()) {
      EXPECT_EQ(g_stat_native_calls - native, 0u);
      EXPECT_EQ(g_stat_lock_calls - locks, 0u);
    }
    Op(CHAN_OP_CLOSE);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  }
}

// A READ that runs without the use lock while another process changes the
// file under it: the change number moved, so its answer is thrown away and
// the READ runs again under the lock, answering what the file holds now.
int s_change_go = -1;
int s_change_done = -1;
int s_change_calls = 0;
void change_under_the_read() {
  if (s_change_calls++ != 0) return;
  char b = 1;
  if (write(s_change_go, &b, 1) != 1 || read(s_change_done, &b, 1) != 1) return;
}

TEST_F(MultiProcess, AReadThatMetAChangeRunsAgainUnderTheLock) {
  if (!file_cache_enabled()) GTEST_SKIP() << "reads take the use lock with the caches off";
  for (uint32_t max : {3000u, 0u}) {
    for (bool remove : {false, true}) {
      SCOPED_TRACE(std::string(max ? "classic" : "large") + (remove ? ", removed" : ", rewritten"));
      Make(std::string(max ? "UC" : "UL") + (remove ? "R" : "W"), 10, 20, max);
      for (int k = 0; k < 30; ++k) ASSERT_EQ(Write(key_of(k), "old" + std::to_string(k)), 0u);
      Op(CHAN_OP_CLOSE);
      int go[2], done[2];
      ASSERT_EQ(pipe(go), 0);
      ASSERT_EQ(pipe(done), 0);
      pid_t other = Child(61, [&] {
        char b;
        if (read(go[0], &b, 1) != 1) return 1;
        ErrorFlagWord st = remove ? Remove(key_of(7)) : Write(key_of(7), "new7");
        b = st == 0 ? 0 : 1;
        return write(done[1], &b, 1) == 1 && st == 0 ? 0 : 2;
      });
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      ASSERT_EQ(ReadKey(key_of(7)), 0u);  // the caches hold key 7's node and record
      ASSERT_EQ(Got(), "old7");
      s_change_go = go[1];
      s_change_done = done[0];
      s_change_calls = 0;
      g_unlocked_read_hook = change_under_the_read;
      const ErrorFlagWord st = ReadKey(key_of(7));
      g_unlocked_read_hook = nullptr;
      EXPECT_EQ(s_change_calls, 1);  // the READ that ran again took the lock
      // A READ that never ran unlocked (a change still open on the file's
      // segment) lets the other process go all the same, to fail, not hang.
      if (s_change_calls == 0) change_under_the_read();
      if (remove) {
        EXPECT_NE(st, 0u) << Got();
      } else {
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(Got(), "new7");
      }
      Wait(other);
      // What the reader keeps afterwards is the file as it is now.
      key_reset_position();
      std::string seen;
      while (ReadNext() == 0) seen += Got() + " ";
      std::string want;
      for (int k = 0; k < 30; ++k) {
        if (k == 7) {
          if (!remove) want += "new7 ";
        } else {
          want += "old" + std::to_string(k) + " ";
        }
      }
      EXPECT_EQ(seen, want);
      Op(CHAN_OP_CLOSE);
      for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
    }
  }
}

// A scan in key order while another process changes the file between two
// of its READs, or during one (the change lands after the READ looked at
// the file and before it checked the change number): a key before the
// position, the next record removed or rewritten, a new key just after the
// position. Every READ gives the first key after the last one that the
// file holds when it answers, with its record and record number.
struct ScanChange {
  int kind;  // 0 write k with a record naming n, 1 remove k, 2 stop
  int k;
  int n;
};
int s_scan_go = -1;
int s_scan_done = -1;
ScanChange s_scan_pending{2, 0, 0};
int s_scan_hook_calls = 0;
bool scan_change(const ScanChange& c) {
  char b;
  if (write(s_scan_go, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) return false;
  return read(s_scan_done, &b, 1) == 1 && b == 0;
}
void scan_change_under_the_read() {
  if (s_scan_hook_calls++ == 0) scan_change(s_scan_pending);
}

TEST_F(MultiProcess, AScanMeetsEveryChangeAnotherProcessMakesBetweenItsReads) {
  for (uint32_t max : {3000u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "SC" : "SL", 40, 20, max);  // a few keys a node: the scan crosses many leaves
    std::map<int, std::string> model;
    std::map<int, uint64_t> number;  // record number by key, as IND( gives it
    for (int i = 0; i < 120; ++i) {
      ASSERT_EQ(Write(key_of(3 * i), "p" + std::to_string(3 * i)), 0u);
      model[3 * i] = "p" + std::to_string(3 * i);
      number[3 * i] = static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
    }
    Op(CHAN_OP_CLOSE);
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t other = Child(52, [&] {
      ScanChange c;
      while (read(go[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c) && c.kind != 2) {
        ErrorFlagWord st = c.kind == 0 ? Write(key_of(c.k), "c" + std::to_string(c.n)) : Remove(key_of(c.k));
        char b = st == 0 ? 0 : 1;
        if (write(done[1], &b, 1) != 1) return 1;
      }
      return 0;
    });
    file_ = OpenFile(name_);
    ASSERT_NE(file_, nullptr);
    s_scan_go = go[1];
    s_scan_done = done[0];
    key_reset_position();
    int cur = -1;
    size_t reads = 0;
    for (int step = 0;; ++step) {
      ASSERT_LT(step, 400) << "the scan does not end";
      // The change of this step, on the model as the file has it now.
      auto next = model.upper_bound(cur);
      ScanChange c{2, 0, step};
      switch (step % 6) {
        case 1:
          if (cur > 0 && model.count(cur - 1) == 0) c = {0, cur - 1, step};
          break;
        case 2:
        case 5:
          if (next != model.end()) c = {1, next->first, step};
          break;
        case 3:
          if (next != model.end()) c = {0, next->first, step};
          break;
        case 4:
          if (cur >= 0 && model.count(cur + 1) == 0) c = {0, cur + 1, step};
          break;
        default:
          break;
      }
      auto apply = [&] {
        if (c.kind == 0) {
          model[c.k] = "c" + std::to_string(c.n);
        } else if (c.kind == 1) {
          model.erase(c.k);
        }
      };
      const bool during = c.kind != 2 && step % 2 == 1;
      if (c.kind != 2 && !during) {
        ASSERT_TRUE(scan_change(c)) << "step " << step;
        apply();
      }
      s_scan_pending = c;
      s_scan_hook_calls = 0;
      if (during) g_unlocked_read_hook = scan_change_under_the_read;
      const ErrorFlagWord st = ReadNext();
      g_unlocked_read_hook = nullptr;
      // A READ that never ran without the lock answered before the change.
      const bool landed = during && s_scan_hook_calls != 0;
      if (landed) apply();
      const auto want = model.upper_bound(cur);
      const bool at_end = want == model.end();
      const int answered = at_end ? -1 : want->first;
      if (at_end) {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE) << "step " << step << " after " << cur;
      } else {
        ASSERT_EQ(st, 0u) << "step " << step << " after " << cur;
        EXPECT_EQ(CurrentKey(), key_of(want->first)) << "step " << step;
        EXPECT_EQ(Got(), want->second) << "step " << step;
        if (number.count(want->first) != 0 && want->second[0] == 'p') {
          EXPECT_EQ(static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index, number[want->first])
              << "step " << step;
        }
        ++reads;
      }
      if (during && !landed) {
        ASSERT_TRUE(scan_change(c)) << "step " << step;
        apply();  // may take out the key answered: want is not used past here
      }
      if (at_end) break;
      cur = answered;
    }
    EXPECT_GT(reads, 60u);
    const ScanChange stop{2, 0, 0};
    ASSERT_EQ(write(go[1], &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
    Wait(other);
    // The file as the model has it, read whole again.
    key_reset_position();
    std::map<int, std::string> seen;
    while (ReadNext() == 0) seen[std::stoi(CurrentKey().substr(1))] = Got();
    EXPECT_EQ(seen, model);
    Op(CHAN_OP_CLOSE);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  }
}

}  // namespace

namespace {

// A scan of a file this process LOCKs and UNLOCKs in turns, while another
// process changes the file whenever it is not LOCKed: a key before the
// position, the next record removed or rewritten, a new key just after the
// position. Under LOCK nobody else can have the file open, so what was
// kept holds; after UNLOCK nothing kept may answer for what the other
// process changed, whether the next READ runs LOCKed again or not.
TEST_F(MultiProcess, ALockedScanSeesEveryChangeMadeWhileItWasUnlocked) {
  for (uint32_t max : {3000u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "LC" : "LL", 40, 20, max);  // a few keys a node: the scan crosses many leaves
    std::map<int, std::string> model;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(Write(key_of(3 * i), "p" + std::to_string(3 * i)), 0u);
      model[3 * i] = "p" + std::to_string(3 * i);
    }
    key_reset_position();
    int cur = -1;
    bool ended = false;
    for (int round = 0; !ended; ++round) {
      ASSERT_LT(round, 200) << "the scan does not end";
      ASSERT_EQ(Op(CHAN_OP_LOCK), 0u) << "round " << round;
      file_->locked = 1;  // as the LOCK statement marks it
      // A stretch of READs under LOCK, long enough to cross leaf ends.
      for (int i = 0; i < 1 + round % 7 && !ended; ++i) {
        const auto want = model.upper_bound(cur);
        const ErrorFlagWord st = ReadNext();
        if (want == model.end()) {
          EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE) << "round " << round;
          ended = true;
          break;
        }
        ASSERT_EQ(st, 0u) << "round " << round << " after " << cur;
        EXPECT_EQ(CurrentKey(), key_of(want->first)) << "round " << round;
        EXPECT_EQ(Got(), want->second) << "round " << round;
        cur = want->first;
      }
      ASSERT_EQ(Op(CHAN_OP_UNLOCK), 0u);
      file_->locked = 0;
      if (ended) break;
      // Another process changes the file around the position.
      auto change_around = [&](int n) {
        auto next = model.upper_bound(cur);
        std::vector<ScanChange> changes;
        if (cur > 0 && model.count(cur - 1) == 0) changes.push_back({0, cur - 1, n});
        if (next != model.end()) {
          changes.push_back({n % 2 == 0 ? 1 : 0, next->first, n});
          auto after = std::next(next);
          if (after != model.end()) changes.push_back({0, after->first, n});
        }
        if (n % 3 == 0 && model.count(cur + 1) == 0) changes.push_back({0, cur + 1, n});
        pid_t other = Child(static_cast<uint16_t>(70 + n % 10), [&] {
          for (const ScanChange& c : changes) {
            ErrorFlagWord st = c.kind == 0 ? Write(key_of(c.k), "c" + std::to_string(c.n)) : Remove(key_of(c.k));
            if (st != 0) return 1;
          }
          return 0;
        });
        Wait(other);
        for (const ScanChange& c : changes) {
          if (c.kind == 0) {
            model[c.k] = "c" + std::to_string(c.n);
          } else {
            model.erase(c.k);
          }
        }
      };
      auto read_unlocked = [&] {
        const auto want = model.upper_bound(cur);
        if (want == model.end()) return;
        ASSERT_EQ(ReadNext(), 0u) << "round " << round;
        EXPECT_EQ(CurrentKey(), key_of(want->first)) << "round " << round;
        EXPECT_EQ(Got(), want->second) << "round " << round;
        cur = want->first;
      };
      change_around(2 * round);
      // Every other round READs run unlocked in between: the first fills
      // the caches again, the second meets another change.
      if (round % 2 == 1) {
        read_unlocked();
        change_around(2 * round + 1);
        read_unlocked();
      }
    }
    // The file as the model has it, read whole again under LOCK.
    ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
    file_->locked = 1;
    key_reset_position();
    std::map<int, std::string> seen;
    while (ReadNext() == 0) seen[std::stoi(CurrentKey().substr(1))] = Got();
    EXPECT_EQ(seen, model);
    ASSERT_EQ(Op(CHAN_OP_UNLOCK), 0u);
    file_->locked = 0;
    Op(CHAN_OP_CLOSE);
  }
}

}  // namespace
