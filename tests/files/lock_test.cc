// The lock layer, with two tasks simulated in one process (two handles of
// one file, each with its own task number: open-file-description locks of
// two handles exclude each other as two processes do), and with real
// second processes.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>

#include "native_fixture.h"
#include "values/errors.h"

namespace {

using native_test::g_pauses;
using native_test::NativeFixture;

constexpr int BUSY = 32767;  // error 0

class Locks : public NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    Write("F", std::string(4096, 'd'));
  }
  // Runs f as task `task` on state s (the working context's file).
  template <class F>
  auto As(OpenFileState* s, uint16_t task, F&& f) {
    g_task_no = task;
    g_cur_file = s;
    g_io_status = 0;
    return f();
  }
  uint64_t FileByte(const OpenFileState* s) const { return lock_file_byte(s->lock_base); }
};

// (task of the first handle, task of the second handle)
class TwoTasks : public Locks, public ::testing::WithParamInterface<std::pair<uint16_t, uint16_t>> {};

TEST_P(TwoTasks, SharedHoldersMakeLockFailUntilTheOtherCloses) {
  auto [t1, t2] = GetParam();
  OpenFileState* a = Open("F", 2, t1);
  OpenFileState* b = Open("F", 2, t2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(As(a, t1, [] { return lock_file_mode(1); }));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  EXPECT_EQ(a->file_lock_held, 2);  // still open shared
  file_os_close(b);
  EXPECT_TRUE(As(a, t1, [] { return lock_file_mode(1); }));
  // Nobody can open (hold) the file now, nor lock it.
  EXPECT_EQ(Open("F", 2, t2), nullptr);
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  // UNLOCK: back to shared; others can open again but not LOCK.
  EXPECT_TRUE(As(a, t1, [] { return lock_file_mode(2); }));
  OpenFileState* c = Open("F", 2, t2);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(As(c, t2, [] { return lock_file_mode(1); }));
  EXPECT_FALSE(As(a, t1, [] { return lock_file_mode(1); }));
}

TEST_P(TwoTasks, ExclusiveOpenExcludesEveryOtherOpen) {
  auto [t1, t2] = GetParam();
  OpenFileState* a = Open("F", 1, t1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Open("F", 2, t2), nullptr);
  EXPECT_EQ(Open("F", 1, t2), nullptr);
  file_os_close(a);
  OpenFileState* b = Open("F", 2, t2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Open("F", 1, t1), nullptr);
}

// Tasks 0 and 3223 are the ends of the range; 4096 and 3225 are the task
// codes of 4-character ids, beyond it; 3224 shares task 0's own byte.
INSTANTIATE_TEST_SUITE_P(Tasks, TwoTasks,
                         ::testing::Values(std::make_pair<uint16_t, uint16_t>(0, 3223),
                                           std::make_pair<uint16_t, uint16_t>(3223, 0),
                                           std::make_pair<uint16_t, uint16_t>(4096, 7),
                                           std::make_pair<uint16_t, uint16_t>(3224, 0),
                                           std::make_pair<uint16_t, uint16_t>(65535, 3225)));

TEST_F(Locks, OwnByteStaysHeldThroughLockAndUnlock) {
  OpenFileState* a = Open("F", 2, 17);
  ASSERT_NE(a, nullptr);
  uint64_t own = FileByte(a) + 17;
  EXPECT_TRUE(HeldElsewhere("F", own, 1, true));
  EXPECT_FALSE(HeldElsewhere("F", own, 1, false));  // shared: readers pass
  EXPECT_FALSE(HeldElsewhere("F", own + 1, 1, true));
  ASSERT_TRUE(As(a, 17, [] { return lock_file_mode(1); }));
  for (uint64_t at : {FileByte(a), own, FileByte(a) + LOCK_TASK_RANGE - 1}) {
    EXPECT_TRUE(HeldElsewhere("F", at, 1, false)) << at;
  }
  EXPECT_FALSE(HeldElsewhere("F", FileByte(a) + LOCK_TASK_RANGE, 1, true));
  ASSERT_TRUE(As(a, 17, [] { return lock_file_mode(2); }));
  EXPECT_TRUE(HeldElsewhere("F", own, 1, true));
  EXPECT_FALSE(HeldElsewhere("F", own, 1, false));
  EXPECT_FALSE(HeldElsewhere("F", own - 1, 1, true));
  ASSERT_TRUE(As(a, 17, [] { return lock_file_mode(0); }));
  EXPECT_FALSE(HeldElsewhere("F", own, 1, true));
}

// The shared open for a header read takes the file lock and the read use
// lock in one span from the use byte to the own byte; releasing the use
// lock frees the span but the own byte, and the exclusion rules stay as
// with the two locks: a writer's use lock waits, another task's LOCK is
// refused while the file is open, an open of a file LOCKed elsewhere is
// busy, and a use byte held for an update leaves the open with its file
// lock only (its use lock then waits as ever).
TEST_F(Locks, TheSharedOpenTakesItsFileAndUseLocksInOneSpan) {
  OpenFileState* a = State("F");
  g_task_no = 40;
  ASSERT_TRUE(file_os_open_to_read(a));
  const uint64_t use = lock_use_byte(a->lock_base);
  const uint64_t own = FileByte(a) + 40;
  EXPECT_EQ(a->use_lock_held, 2);
  EXPECT_EQ(a->file_lock_held, 2);
  EXPECT_TRUE(HeldElsewhere("F", use, 1, true));
  EXPECT_FALSE(HeldElsewhere("F", use, own + 1 - use, false));  // readers pass
  EXPECT_TRUE(HeldElsewhere("F", own, 1, true));
  OpenFileState* b = Open("F", 2, 41);  // another task opens and reads alongside
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(As(b, 41, [] { return lock_file_use(2); }));
  EXPECT_TRUE(As(b, 41, [] { return lock_file_use(0); }));
  g_waitlock = 0;
  EXPECT_FALSE(As(b, 41, [] { return lock_file_use(1); }));  // a writer waits for the reader
  EXPECT_TRUE(As(a, 40, [] { return lock_file_use(0); }));
  EXPECT_FALSE(HeldElsewhere("F", use, own - use, true));
  EXPECT_TRUE(HeldElsewhere("F", own, 1, true));
  EXPECT_TRUE(As(b, 41, [] { return lock_file_use(1); }));
  EXPECT_TRUE(As(b, 41, [] { return lock_file_use(0); }));
  EXPECT_FALSE(As(b, 41, [] { return lock_file_mode(1); }));  // a is still open
  file_os_close(a);
  EXPECT_FALSE(HeldElsewhere("F", use, 1, true));
  EXPECT_FALSE(HeldElsewhere("F", own, 1, true));
  ASSERT_TRUE(As(b, 41, [] { return lock_file_mode(1); }));
  // LOCKed by b: the open is busy and holds nothing.
  g_task_no = 40;
  g_io_status = 0;
  EXPECT_FALSE(file_os_open_to_read(a));
  EXPECT_NE(g_io_status & ERRF_BUSY, 0u);
  EXPECT_EQ(a->data_handle, -1);
  ASSERT_TRUE(As(b, 41, [] { return lock_file_mode(2); }));
  // b updates: the open gets its file lock alone, then waits for the use lock.
  ASSERT_TRUE(As(b, 41, [] { return lock_file_use(1); }));
  g_task_no = 40;
  ASSERT_TRUE(file_os_open_to_read(a));
  EXPECT_EQ(a->use_lock_held, 0);
  EXPECT_EQ(a->file_lock_held, 2);
  EXPECT_FALSE(As(a, 40, [] { return lock_file_use(2); }));
  EXPECT_NE(g_io_status & ERRF_BUSY, 0u);
  EXPECT_TRUE(As(b, 41, [] { return lock_file_use(0); }));
  EXPECT_TRUE(As(a, 40, [] { return lock_file_use(2); }));
  // Giving up the file lock first, then the use lock: nothing stays.
  EXPECT_TRUE(As(a, 40, [] { return lock_file_mode(0); }));
  EXPECT_TRUE(As(a, 40, [] { return lock_file_use(0); }));
  file_os_close(b);
  EXPECT_FALSE(HeldElsewhere("F", use, FileByte(a) + LOCK_TASK_RANGE - use, true));
  g_task_no = 40;
  ASSERT_TRUE(file_os_open_to_read(a));
  EXPECT_TRUE(As(a, 40, [] { return lock_file_mode(0); }));
  EXPECT_TRUE(HeldElsewhere("F", use, 1, true));
  EXPECT_TRUE(As(a, 40, [] { return lock_file_use(0); }));
  EXPECT_FALSE(HeldElsewhere("F", use, FileByte(a) + LOCK_TASK_RANGE - use, true));
}

TEST_F(Locks, ReadOnlyHandleProvesExclusivityAndEbadfIsNeverBusy) {
  OpenFileState* ro = Open("F", 2, 1);
  ASSERT_NE(ro, nullptr);
  file_os_close(ro);
  ro->data_handle = open(Path("F").c_str(), O_RDONLY | O_CLOEXEC);
  ro->os_mode = 2;
  ro->read_only = 1;
  ASSERT_TRUE(As(ro, 1, [] { return lock_file_mode(2); }));
  // The use lock of an update is a read lock on a read-only handle.
  ASSERT_TRUE(As(ro, 1, [] { return lock_file_use(1); }));
  EXPECT_TRUE(HeldElsewhere("F", lock_use_byte(ro->lock_base), 1, true));
  EXPECT_FALSE(HeldElsewhere("F", lock_use_byte(ro->lock_base), 1, false));
  ASSERT_TRUE(As(ro, 1, [] { return lock_file_use(0); }));

  OpenFileState* other = Open("F", 2, 2);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(As(ro, 1, [] { return lock_file_mode(1); }));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  file_os_close(other);
  EXPECT_TRUE(As(ro, 1, [] { return lock_file_mode(1); }));
  // Another task cannot take the file exclusively meanwhile.
  OpenFileState* late = Open("F", 2, 2);
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(As(late, 2, [] { return lock_file_mode(1); }));
  EXPECT_TRUE(As(ro, 1, [] { return lock_file_mode(2); }));

  // A read-only handle not marked so: the write lock fails with EBADF,
  // which is an error of its own, never "busy".
  ro->read_only = 0;
  file_os_close(late);
  EXPECT_FALSE(As(ro, 1, [] { return lock_file_mode(1); }));
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(EBADF));
  EXPECT_EQ(g_io_status & ERRF_BUSY, 0u);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 103);
}

TEST_F(Locks, ShortUnlockNeverDropsALongerLockOfTheSameHandle) {
  OpenFileState* a = Open("F", 2, 0);
  ASSERT_NE(a, nullptr);
  a->file_type = FILE_SORT;
  disk_.lock_code_t = 0;  // 'R': regions are the record's bytes
  a->lock_placement[0] = 'R';
  g_cur_rec_len = 100;
  // A record region [200, 300), then the transfer lock over part of it and
  // over all of it, as a SORT/DIRECT read does.
  g_cur_file = a;
  g_channel_no = 1;
  g_io_op_flags.bits = 1;
  LockLookup found = lock_lookup(200);
  ASSERT_EQ(found.code, 2);
  lock_add_current();
  ASSERT_TRUE(lock_record_region(0));
  EXPECT_TRUE(HeldElsewhere("F", 200, 100, false));
  ASSERT_TRUE(lock_os_range(a, 250, 10));
  ASSERT_TRUE(lock_os_unrange(a, 250, 10));
  EXPECT_TRUE(HeldElsewhere("F", 255, 1, false));
  ASSERT_TRUE(lock_os_range(a, 200, 100));
  ASSERT_TRUE(lock_os_unrange(a, 200, 100));
  EXPECT_TRUE(HeldElsewhere("F", 200, 1, false));
  EXPECT_TRUE(HeldElsewhere("F", 299, 1, false));
  // A transfer lock that sticks out beyond the region frees only its own
  // bytes.
  ASSERT_TRUE(lock_os_range(a, 280, 50));
  ASSERT_TRUE(lock_os_unrange(a, 280, 50));
  EXPECT_TRUE(HeldElsewhere("F", 290, 1, false));
  EXPECT_FALSE(HeldElsewhere("F", 300, 30, true));
  lock_release_node(1);
  EXPECT_FALSE(HeldElsewhere("F", 200, 100, true));
  g_io_op_flags.bits = 0;
}

// A transaction keeps a lock on every record it changed: one handle holds
// as many ranges as it takes (here well past 4096), each still counted and
// released alone.
TEST_F(Locks, AHandleHoldsAsManyRangesAsATransactionTakes) {
  OpenFileState* a = Open("F", 2, 0);
  ASSERT_NE(a, nullptr);
  constexpr uint64_t RANGES = 5000;
  for (uint64_t i = 0; i < RANGES; ++i) ASSERT_EQ(lock_os_call(a->data_handle, 1000 + 10 * i, 5, 2), 0) << i;
  EXPECT_TRUE(HeldElsewhere("F", 1000, 1, false));
  EXPECT_TRUE(HeldElsewhere("F", 1000 + 10 * (RANGES - 1) + 4, 1, false));
  EXPECT_FALSE(HeldElsewhere("F", 1005, 5, true));
  for (uint64_t i = 0; i < RANGES; i += 2) ASSERT_EQ(lock_os_call(a->data_handle, 1000 + 10 * i, 5, 0), 0) << i;
  EXPECT_FALSE(HeldElsewhere("F", 1000, 5, true));
  EXPECT_TRUE(HeldElsewhere("F", 1010, 1, false));
  lock_os_forget(a->data_handle);
}

// The counted table of one handle against a model: random overlapping
// read and write requests taken and given back in any order, some refused
// by another handle's lock. After every call the kernel holds, byte by
// byte, the strongest request the model still has, as a third handle sees
// it; a refused request changes nothing. With `max_held` the handle never
// holds more than that many requests at once (none: no bound).
void RunLockModel(OpenFileState* a, const std::string& path, uint32_t seed, size_t max_held, int steps) {
  const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int viewer = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_GE(viewer, 0);
  struct Request {
    uint64_t offset, length;
    int type;
  };
  constexpr uint64_t BYTES = 48;
  constexpr uint64_t BLOCKED = 30;  // the byte the other handle locks now and then
  std::vector<Request> held;
  bool blocked = false;
  auto model_at = [&](uint64_t at) {
    int type = 0;
    for (const Request& r : held) {
      if (at >= r.offset && at - r.offset < r.length) type = std::max(type, r.type);
    }
    return type;
  };
  auto kernel_at = [&](uint64_t at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    EXPECT_EQ(fcntl(viewer, F_OFD_GETLK, &fl), 0);
    return fl.l_type == F_UNLCK ? 0 : fl.l_type == F_RDLCK ? 1 : 2;
  };
  auto other_lock = [&](short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = BLOCKED;
    fl.l_len = 1;
    return fcntl(other, F_OFD_SETLK, &fl);
  };
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < steps; ++step) {
    const uint32_t what = next(20);
    if (what == 0 && !blocked && model_at(BLOCKED) == 0) {
      ASSERT_EQ(other_lock(F_WRLCK), 0);
      blocked = true;
    } else if (what == 1 && blocked) {
      ASSERT_EQ(other_lock(F_UNLCK), 0);
      blocked = false;
    } else if ((what < 11 && held.size() < max_held) || held.empty()) {
      Request r{next(BYTES), 1 + next(12), 1 + static_cast<int>(next(2))};
      if (next(50) == 0) r.length = uint64_t{1} << 47;  // to the end, as LOCK's record range
      const bool covers_blocked = blocked && BLOCKED >= r.offset && BLOCKED - r.offset < r.length;
      const int rc = lock_os_call(a->data_handle, r.offset, r.length, r.type);
      if (covers_blocked) {
        ASSERT_EQ(rc, 1) << step;
        ASSERT_EQ(errno, EAGAIN);
      } else {
        ASSERT_EQ(rc, 0) << step;
        held.push_back(r);
      }
    } else {
      const size_t k = next(static_cast<uint32_t>(held.size()));
      const Request r = held[k];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
      ASSERT_EQ(lock_os_unlock(a->data_handle, r.offset, r.length, r.type), 0) << step;
    }
    for (uint64_t at = 0; at < BYTES + 12; ++at) {
      if (blocked && at == BLOCKED) continue;
      ASSERT_EQ(kernel_at(at), model_at(at)) << "step " << step << " byte " << at;
    }
  }
  while (!held.empty()) {
    const Request r = held.back();
    held.pop_back();
    ASSERT_EQ(lock_os_unlock(a->data_handle, r.offset, r.length, r.type), 0);
  }
  if (blocked) {
    ASSERT_EQ(other_lock(F_UNLCK), 0);
  }
  for (uint64_t at = 0; at < BYTES + 12; ++at) EXPECT_EQ(kernel_at(at), 0) << at;
  close(other);
  close(viewer);
}

TEST_F(Locks, TheHeldRangesMatchAModelThroughOverlapsSplitsAndRefusals) {
  OpenFileState* a = Open("F", 2, 0);
  ASSERT_NE(a, nullptr);
  RunLockModel(a, Path("F"), 12345, SIZE_MAX, 4000);
  EXPECT_FALSE(HeldElsewhere("F", 0, uint64_t{1} << 47, true));
}

// A handle holding only a few requests at a time, taken and given back in
// every order: a second range over or beside the first, the first given
// back before the second, and the handle going past a few and back to
// none again and again.
TEST_F(Locks, AFewHeldRangesMatchTheModelAsTheyComeAndGo) {
  OpenFileState* a = Open("F", 2, 0);
  ASSERT_NE(a, nullptr);
  for (size_t max_held : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}}) {
    SCOPED_TRACE(max_held);
    RunLockModel(a, Path("F"), 777 + static_cast<uint32_t>(max_held), max_held, 1500);
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(HeldElsewhere("F", 0, uint64_t{1} << 47, true));
}

TEST_F(Locks, TokenAndRegionLayouts) {
  struct Case {
    uint8_t code_t;
    uint64_t record;  // record number
    uint64_t locked_at;
    uint64_t length;
  } cases[] = {
      {1, 7, LOCK_BASE_HIGH - 7, 1},  // 'T': one byte per record below the base
      {0, 7, 7 * 64, 64},             // 'R': the record's bytes
  };
  for (const Case& c : cases) {
    disk_.lock_code_t = c.code_t;
    OpenFileState* a = Open("F", 2, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->lock_placement[0], c.code_t ? 'T' : 'R');
    a->file_type = FILE_SORT;
    g_cur_file = a;
    g_cur_rec_len = 64;
    g_io_op_flags.bits = 2;
    lock_lookup(c.record * 64);
    lock_add_current()->region = c.code_t ? lock_token_byte(a->lock_base, c.record) : c.record * 64;
    ASSERT_TRUE(lock_record_region(0));
    EXPECT_TRUE(HeldElsewhere("F", c.locked_at, c.length, false));
    EXPECT_FALSE(HeldElsewhere("F", c.locked_at + c.length, 1, false));
    EXPECT_FALSE(HeldElsewhere("F", c.locked_at - 1, 1, false));
    lock_release_channel(7);
    EXPECT_EQ(a->lock_list, nullptr);
    EXPECT_FALSE(HeldElsewhere("F", c.locked_at, c.length, true));
    file_os_close(a);
  }
  g_io_op_flags.bits = 0;
}

TEST_F(Locks, WaitlockCountsPausesAndEscape) {
  OpenFileState* holder = Open("F", 2, 1);
  OpenFileState* waiter = Open("F", 2, 2);
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(lock_os_call(holder->data_handle, 1000, 10, 2), 0);
  g_cur_file = waiter;
  g_cur_rec_len = 10;
  lock_lookup(1000);
  struct Case {
    uint8_t waitlock;
    int wait;
    size_t pauses;
  } cases[] = {{0, 1, 1}, {2, 1, 10}, {15, 1, 75}, {15, 0, 0}};
  for (const Case& c : cases) {
    g_waitlock = c.waitlock;
    g_pauses.clear();
    g_io_status = 0;
    EXPECT_FALSE(lock_record_region(c.wait));
    EXPECT_EQ(g_pauses.size(), c.pauses) << int(c.waitlock);
    for (uint32_t ms : g_pauses) EXPECT_EQ(ms, LOCK_WAIT_PAUSE_MS);
    EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
    EXPECT_EQ(g_lock_wait_count, -1);  // the count is in force only around the wait
  }
  // ESCAPE pending: the wait ends at the first refusal.
  g_waitlock = 60;
  g_escape_pending = 1;
  g_pauses.clear();
  g_io_status = 0;
  EXPECT_FALSE(lock_record_region(1));
  EXPECT_TRUE(g_pauses.empty());
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  g_escape_pending = 0;
  // Freed during the wait: taken.
  lock_os_unlock(holder->data_handle, 1000, 10, 2);
  g_io_status = 0;
  EXPECT_TRUE(lock_record_region(1));
  // An unlimited wait that runs out ends in EDEADLK (busy).
  LockRequest r{LOCK_EXCLUSIVE, 1000, 10};
  g_pauses.clear();
  EXPECT_EQ(lock_os_wait(holder->data_handle, LOCK_CMD_WAIT, &r), -1);
  EXPECT_EQ(errno, EDEADLK);
  EXPECT_EQ(g_pauses.size(), static_cast<size_t>(LOCK_UNLIMITED_TRIES));
  // The test command answers without taking anything.
  LockRequest t{LOCK_EXCLUSIVE, 1000, 10};
  EXPECT_EQ(lock_os_wait(holder->data_handle, LOCK_CMD_TEST, &t), 0);
  EXPECT_EQ(t.state, LOCK_HELD);
  LockRequest u{LOCK_EXCLUSIVE, 2000, 10};
  EXPECT_EQ(lock_os_wait(holder->data_handle, LOCK_CMD_TEST, &u), 0);
  EXPECT_EQ(u.state, LOCK_RELEASE);
  EXPECT_FALSE(HeldElsewhere("F", 2000, 10, true));
}

TEST_F(Locks, UseLockTriesTenTimesThenBusyAndIsKeptForTheJournal) {
  OpenFileState* a = Open("F", 2, 1);
  OpenFileState* b = Open("F", 2, 2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(As(a, 1, [] { return lock_file_use(1); }));
  EXPECT_TRUE(HeldElsewhere("F", lock_use_byte(a->lock_base), 1, false));
  g_waitlock = 1;
  g_pauses.clear();
  EXPECT_FALSE(As(b, 2, [] { return lock_file_use(2); }));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  // 10 attempts, 0.5 s between attempts; each looks again within
  // microseconds for its first poll's 0.2 s, then polls 4 times.
  EXPECT_EQ(std::count(g_pauses.begin(), g_pauses.end(), LOCK_WAIT_PAUSE_MS), 40);
  EXPECT_EQ(std::count(g_pauses.begin(), g_pauses.end(), OS_RETRY_PAUSE_MS), 9);
  g_keep_use_lock = 1;
  EXPECT_TRUE(As(a, 1, [] { return lock_file_use(0); }));
  EXPECT_TRUE(HeldElsewhere("F", lock_use_byte(a->lock_base), 1, false));
  g_keep_use_lock = 0;
  EXPECT_TRUE(As(a, 1, [] { return lock_file_use(0); }));
  EXPECT_TRUE(As(b, 2, [] { return lock_file_use(2); }));
  EXPECT_TRUE(As(a, 1, [] { return lock_file_use(2); }));  // readers share
}

TEST_F(Locks, HoldAndUnhold) {
  OpenFileState* a = Open("F", 1, 1);
  ASSERT_NE(a, nullptr);
  g_cur_file = a;
  g_channel_no = 5;
  EXPECT_TRUE(file_hold(a));
  EXPECT_EQ(a->hold_marker, '$');
  EXPECT_FALSE(file_hold(a));  // exclusive open with a hold already
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);

  OpenFileState* s = Open("F", 2, 2);
  EXPECT_EQ(s, nullptr);
  file_os_close(a);
  s = Open("F", 2, 2);
  ASSERT_NE(s, nullptr);
  g_cur_file = s;
  ASSERT_TRUE(lock_file_set(5));  // released, file still open
  EXPECT_EQ(s->os_mode, 5);
  EXPECT_FALSE(HeldElsewhere("F", FileByte(s) + 2, 1, true));
  g_io_status = 0;
  ASSERT_TRUE(file_hold(s));
  EXPECT_EQ(s->os_mode, 2);
  EXPECT_TRUE(HeldElsewhere("F", FileByte(s) + 2, 1, true));
  ASSERT_TRUE(file_hold(s));
  EXPECT_EQ(s->holds, 2u);
  s->use_count = 1;
  file_unhold();
  EXPECT_EQ(s->holds, 1u);
  file_unhold();
  EXPECT_EQ(s->hold_marker, 0);
  EXPECT_FALSE(HeldElsewhere("F", FileByte(s) + 2, 1, true));
}

TEST_F(Locks, RecordLockListByChannel) {
  OpenFileState* a = Open("F", 2, 0);
  ASSERT_NE(a, nullptr);
  g_cur_file = a;
  g_cur_rec_len = 8;
  g_fdt_count = 2;  // refills of two nodes: the pool grows on demand
  for (uint16_t ch : {1, 2}) {
    g_channel_no = ch;
    g_io_op_flags.bits = 2;
    for (uint64_t pos : {ch * 100ull, ch * 100ull + 8, ch * 100ull + 16}) {
      LockLookup l = lock_lookup(pos);
      ASSERT_EQ(l.code, 2);
      lock_add_current();
      ASSERT_TRUE(lock_record_region(0));
    }
  }
  g_channel_no = 1;
  g_cur_lock_node = nullptr;
  EXPECT_EQ(lock_lookup(200).code, 0);   // channel 2's
  EXPECT_EQ(lock_lookup(108).code, 1);   // our own
  g_opt_readonly = 1;
  g_io_op_flags.bits = 0;
  LockLookup ro = lock_lookup(200);
  EXPECT_EQ(ro.code, 2);
  EXPECT_EQ(ro.node, nullptr);
  g_opt_readonly = 0;
  int count = 0;
  for (RecordLockNode* n = a->lock_list; n != nullptr; n = n->next) ++count;
  EXPECT_EQ(count, 6);
  // Refills came only when the last free node was taken: 6 nodes in use,
  // and the free list still holds the rest of the last block.
  EXPECT_EQ(mem_block_count(), 4u);
  ASSERT_NE(g_lock_free_list, nullptr);
  lock_release_channel(7);
  count = 0;
  for (RecordLockNode* n = a->lock_list; n != nullptr; n = n->next) {
    EXPECT_EQ(n->owner, 2);
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(HeldElsewhere("F", 100, 24, true));
  EXPECT_TRUE(HeldElsewhere("F", 200, 1, false));
  // LOCK lifts the regions and UNLOCK puts them back; the nodes stay.
  lock_unapply_all();
  EXPECT_FALSE(HeldElsewhere("F", 200, 24, true));
  lock_apply_all();
  EXPECT_TRUE(HeldElsewhere("F", 216, 1, false));
  // A read lock (bit 1) moving to another position lets the first go.
  g_channel_no = 3;
  g_io_op_flags.bits = 1;
  lock_lookup(400);
  lock_add_current();
  ASSERT_TRUE(lock_record_region(0));
  g_cur_key_valid = 1;
  EXPECT_EQ(lock_lookup(400).code, 1);
  lock_lookup(408);
  EXPECT_EQ(g_cur_key_valid, 0);
  EXPECT_FALSE(HeldElsewhere("F", 400, 8, true));
  // A current read-lock node that is not in the file's list is error 103.
  RecordLockNode stray{};
  stray.mode = 1;
  stray.owner = 3;
  g_cur_lock_node = &stray;
  ErrGuard guard;
  lock_release_checked(1);
  EXPECT_EQ(guard.result(), 103);
  g_io_op_flags.bits = 0;
  g_cur_lock_node = nullptr;
}

// The record-lock lists of two files against a model, through thousands
// of records held at once (a transaction's worth): every lookup answers
// as a walk of the list would, after adds and releases in any order, and
// a state whose list was cleared for reuse finds none of its old records.
TEST_F(Locks, RecordLockListsMatchAModelThroughThousandsOfRecords) {
  OpenFileState* files[2] = {Open("F", 2, 0), Open("F", 2, 1)};
  ASSERT_TRUE(files[0] && files[1]);
  g_cur_rec_len = 0;  // the lists alone: no regions to lock
  g_fdt_count = 64;
  std::map<std::pair<int, uint64_t>, uint16_t> model;  // (file, position) -> channel
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto lookup = [&](int f, uint16_t channel, uint64_t position) {
    g_cur_file = files[f];
    g_channel_no = channel;
    g_cur_lock_node = nullptr;
    g_io_op_flags.bits = 2;
    return lock_lookup(position);
  };
  for (int step = 0; step < 40000; ++step) {
    const int f = static_cast<int>(next(2));
    const uint16_t channel = static_cast<uint16_t>(1 + next(3));
    const uint64_t position = next(6000) * 100;
    const auto key = std::make_pair(f, position);
    const auto held = model.find(key);
    const LockLookup l = lookup(f, channel, position);
    const int want = held == model.end() ? 2 : held->second == channel ? 1 : 0;
    ASSERT_EQ(l.code, want) << "step " << step;
    if (want == 2 && next(3) != 0) {
      ASSERT_NE(lock_add_current(), nullptr);
      model[key] = channel;
    } else if (want != 2 && next(2) == 0) {
      ASSERT_EQ(lookup(f, held->second, position).code, 1);
      lock_release_node(2);
      model.erase(key);
    }
    if (step == 25000) {
      // File 1's state is cleared for reuse with its records still listed
      // (their nodes are lost): none of them may be found again.
      files[1]->lock_list = nullptr;
      for (auto it = model.begin(); it != model.end();) it = it->first.first == 1 ? model.erase(it) : std::next(it);
    }
  }
  for (int f = 0; f < 2; ++f) {
    size_t listed = 0;
    for (RecordLockNode* n = files[f]->lock_list; n != nullptr; n = n->next) {
      ++listed;
      EXPECT_EQ(model.count(std::make_pair(f, n->position)), 1u);
    }
    EXPECT_EQ(listed, static_cast<size_t>(std::count_if(model.begin(), model.end(),
                                                        [f](const auto& e) { return e.first.first == f; })));
  }
  EXPECT_GT(model.size(), 3000u);
  g_io_op_flags.bits = 0;
  g_cur_lock_node = nullptr;
}

// ---- real processes --------------------------------------------------------------

// Runs body in a child that keeps the file open; the child reports on the
// pipe once it holds its locks and waits to be killed.
pid_t Child(int ready_fd, const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    char ok = body() ? 'y' : 'n';
    if (write(ready_fd, &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  return pid;
}

TEST_F(Locks, SecondProcessSharedHolderAndRecordRegion) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::string path = Path("F");
  pid_t pid = Child(pipefd[1], [&] {
    OpenFileState* s = Open("F", 2, 9);
    if (s == nullptr) return false;
    g_cur_file = s;
    g_cur_rec_len = 16;
    g_channel_no = 1;
    g_io_op_flags.bits = 2;
    lock_lookup(512);
    lock_add_current();
    return lock_record_region(0);
  });
  ASSERT_GT(pid, 0);
  char ok = 0;
  ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  OpenFileState* a = Open("F", 2, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(As(a, 1, [] { return lock_file_mode(1); }));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  g_cur_rec_len = 16;
  g_channel_no = 1;
  g_io_op_flags.bits = 2;
  lock_lookup(512);
  g_waitlock = 0;
  EXPECT_FALSE(lock_record_region(1));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  EXPECT_EQ(g_pauses.size(), 1u);

  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  // The child's locks died with it.
  g_io_status = 0;
  EXPECT_TRUE(lock_record_region(0));
  EXPECT_TRUE(As(a, 1, [] { return lock_file_mode(1); }));
  g_io_op_flags.bits = 0;
}

TEST_F(Locks, SecondProcessCannotOpenWhatOneHoldsExclusively) {
  OpenFileState* a = Open("F", 1, 3223);
  ASSERT_NE(a, nullptr);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = Child(pipefd[1], [&] {
    OpenFileState* s = Open("F", 2, 0);
    return s == nullptr && (g_io_status & ERRF_BUSY) != 0;
  });
  ASSERT_GT(pid, 0);
  char ok = 0;
  ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

// A state kept open between uses (its shared byte given back at the end
// of the use) is refused busy at its next hold while another process
// holds the file LOCKed, rather than reading on while that one changes it.
TEST_F(Locks, KeptOpenStateCannotHoldWhatAnotherProcessLocked) {
  OpenFileState* s = Open("F", 2, 1);
  ASSERT_NE(s, nullptr);
  g_task_no = 1;
  g_cur_file = s;
  g_channel_no = 5;
  ASSERT_TRUE(file_hold(s));
  s->use_count = 1;
  file_unhold();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = Child(pipefd[1], [&] {
    OpenFileState* c = Open("F", 2, 9);
    return c != nullptr && As(c, 9, [] { return lock_file_mode(1); });
  });
  ASSERT_GT(pid, 0);
  char ok = 0;
  ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  g_task_no = 1;
  g_cur_file = s;
  g_io_status = 0;
  EXPECT_FALSE(file_hold(s));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  g_io_status = 0;
  EXPECT_TRUE(file_hold(s));
}

}  // namespace
