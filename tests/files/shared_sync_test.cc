// Shared syncs of one file by several processes (files/shared_sync.h).
//
// Each task is a forked process with its own open of the file and of its
// change segment. The sync seam stands in for the disk: a sync copies the
// file as it stands to a "disk" file, tells the conductor and waits until
// the conductor lets it finish. A task writes its own byte, asks for the
// shared sync and, once that returned, reads its byte back from the disk
// file: a sync that returned before a sync covering its write had begun
// would find the byte missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/change_segment.h"
#include "files/native.h"
#include "files/shared_sync.h"
#include "interpreter/channel.h"
#include "tests/support/test_temp.h"

namespace {

constexpr int DEADLINE_MS = 60000;  // catches hangs only

std::string g_data;
std::string g_disk;
int g_note_fd = -1;  // task -> conductor
int g_go_fd = -1;    // conductor -> task
char g_self = 0;

bool write_all(int fd, const void* p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }

// The seam's sync: the file as it stands now is what reaches the disk.
int disk_sync(LocalFaultPoint point) {
  if (point != LOCAL_FAULT_SYNC) return 0;
  char bytes[64] = {};
  const int in = open(g_data.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = in >= 0 ? pread(in, bytes, sizeof bytes, 0) : -1;
  if (in >= 0) close(in);
  const int out = open(g_disk.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (n <= 0 || out < 0 || pwrite(out, bytes, static_cast<size_t>(n), 0) != n) std::_Exit(3);
  close(out);
  const char note[2] = {'S', g_self};
  char go = 0;
  if (!write_all(g_note_fd, note, 2) || read(g_go_fd, &go, 1) != 1) std::_Exit(4);
  return FAULT_SKIP_SYNC;
}

void task_main(int index) {
  g_self = static_cast<char>('A' + index);
  char go = 0;
  if (read(g_go_fd, &go, 1) != 1) std::_Exit(5);
  OpenFileState state;
  std::memset(&state, 0, sizeof state);
  state.data_handle = open(g_data.c_str(), O_RDWR | O_CLOEXEC);
  state.index_handle = -1;
  state.change_fd = -1;
  chg_attach(&state);
  if (state.change_segment == nullptr) std::_Exit(6);
  file_local_set_fault_hook(disk_sync);
  if (pwrite(state.data_handle, &g_self, 1, index) != 1) std::_Exit(7);
  const int e = file_sync_shared(&state);
  char mine = 0;
  const int disk = open(g_disk.c_str(), O_RDONLY | O_CLOEXEC);
  const bool durable = disk >= 0 && pread(disk, &mine, 1, index) == 1 && mine == g_self;
  // R, the task, its byte on disk, the sync's result, a sync left to another
  const char note[5] = {'R', g_self, durable ? 'y' : 'n', e == 0 ? '0' : 'e', g_stat_syncs_shared != 0 ? 's' : '-'};
  write_all(g_note_fd, note, sizeof note);
  std::_Exit(0);
}

class SharedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    const std::string dir = temp_.str();
    g_data = dir + "/DATA";
    g_disk = dir + "/DISK";
    // The segments go to the test's own folder.
    const char* old = std::getenv("VELLUM_CHANGE_DIR");
    if (old != nullptr) old_change_dir_ = old;
    had_change_dir_ = old != nullptr;
    setenv("VELLUM_CHANGE_DIR", dir.c_str(), 1);
    const int fd = open(g_data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "........", 8), 8);
    close(fd);
    int note[2];
    ASSERT_EQ(pipe2(note, O_CLOEXEC), 0);
    note_ = note[0];
    note_w_ = note[1];
    // The conductor's own open: it reads the tickets from the segment and
    // keeps it there while the tasks come and go.
    std::memset(&mine_, 0, sizeof mine_);
    mine_.data_handle = open(g_data.c_str(), O_RDWR | O_CLOEXEC);
    mine_.index_handle = -1;
    mine_.change_fd = -1;
    chg_attach(&mine_);
    ASSERT_NE(mine_.change_segment, nullptr);
    ASSERT_TRUE(chg_sync_words(&mine_, &words_));
  }

  void TearDown() override {
    for (pid_t p : tasks_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    for (int fd : go_) close(fd);
    close(note_);
    close(note_w_);
    chg_detach(&mine_);
    close(mine_.data_handle);
    if (had_change_dir_) {
      setenv("VELLUM_CHANGE_DIR", old_change_dir_.c_str(), 1);
    } else {
      unsetenv("VELLUM_CHANGE_DIR");
    }
  }

  void Fork(int n) {
    for (int i = 0; i < n; ++i) {
      int go[2];
      ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
      const pid_t p = fork();
      ASSERT_GE(p, 0);
      if (p == 0) {
        g_note_fd = note_w_;
        g_go_fd = go[0];
        task_main(i);
      }
      close(go[0]);
      go_.push_back(go[1]);
      tasks_.push_back(p);
    }
  }

  // Starts a task, or lets its sync finish.
  void Go(char task) { ASSERT_EQ(write(go_[static_cast<size_t>(task - 'A')], "g", 1), 1); }

  // The next note of the tasks: "S" and the task, or "R" and its report.
  std::string Next() {
    struct pollfd p = {note_, POLLIN, 0};
    if (poll(&p, 1, DEADLINE_MS) != 1) return "timeout";
    char kind = 0;
    if (read(note_, &kind, 1) != 1) return "eof";
    std::string note(1, kind);
    note.resize(kind == 'R' ? 5 : 2);
    for (size_t got = 1; got < note.size();) {
      const ssize_t n = read(note_, &note[got], note.size() - got);
      if (n <= 0) return "eof";
      got += static_cast<size_t>(n);
    }
    return note;
  }

  // Waits until n tickets have been taken (each after its task's write).
  bool Tickets(uint64_t n) {
    for (int waited = 0; waited < DEADLINE_MS; ++waited) {
      if (words_.tickets->load() >= n) return true;
      struct pollfd none = {-1, 0, 0};
      poll(&none, 0, 1);
    }
    return false;
  }

  testsupport::TempDir temp_{"sync"};
  OpenFileState mine_;
  ChgSyncWords words_{};
  std::vector<pid_t> tasks_;
  std::vector<int> go_;
  int note_ = -1;
  int note_w_ = -1;
  std::string old_change_dir_;
  bool had_change_dir_ = false;
};

// A syncs (holding the lock: it is new to the file); B, C and D ask while
// A's sync runs, after it began: one of them syncs for all three once A
// is done, and the other two return on that sync without one of their
// own. Four syncs asked for, two made, every byte on disk at its return.
TEST_F(SharedSync, ProcessesAskingDuringASyncShareTheNextOne) {
  Fork(4);
  Go('A');
  ASSERT_EQ(Next(), "SA");
  for (char t : {'B', 'C', 'D'}) Go(t);
  ASSERT_TRUE(Tickets(4));
  Go('A');
  std::vector<std::string> returns;
  std::string note;
  while ((note = Next())[0] == 'R') returns.push_back(note);
  ASSERT_TRUE(note == "SB" || note == "SC" || note == "SD") << note;
  const char leader = note[1];
  Go(leader);
  while (returns.size() < 4) {
    note = Next();
    ASSERT_EQ(note[0], 'R') << note;  // no other sync
    returns.push_back(note);
  }
  std::vector<std::string> want = {"RAy0-"};
  for (char t : {'B', 'C', 'D'}) want.push_back(std::string("R") + t + (t == leader ? "y0-" : "y0s"));
  std::sort(returns.begin(), returns.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(returns, want);
  EXPECT_EQ(words_.covered->load(), 4u);
  EXPECT_EQ(words_.syncing->load(), 0u);
}

// A process killed inside its sync covers nothing: one of those waiting
// for it takes the lock and syncs for both. The killed process's count
// of syncs in progress stays (it only keeps later syncs on the lock).
TEST_F(SharedSync, WaitersSyncThemselvesWhenTheSyncingProcessDies) {
  Fork(3);
  Go('A');
  ASSERT_EQ(Next(), "SA");
  Go('B');
  Go('C');
  ASSERT_TRUE(Tickets(3));
  kill(tasks_[0], SIGKILL);
  const std::string note = Next();
  ASSERT_TRUE(note == "SB" || note == "SC") << note;
  EXPECT_EQ(words_.covered->load(), 0u);
  const char leader = note[1];
  const char follower = leader == 'B' ? 'C' : 'B';
  Go(leader);
  std::vector<std::string> returns = {Next(), Next()};
  std::sort(returns.begin(), returns.end());
  std::vector<std::string> want = {std::string("R") + leader + "y0-", std::string("R") + follower + "y0s"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(returns, want);
  EXPECT_EQ(words_.covered->load(), 3u);
  EXPECT_EQ(words_.syncing->load(), 1u);
}

// A process alone on the file never takes a sync of its own for covered:
// each of its syncs follows its own writes, and each is made.
TEST_F(SharedSync, AProcessAloneMakesEverySync) {
  static int syncs;
  syncs = 0;
  const LocalFaultHook old = file_local_set_fault_hook([](LocalFaultPoint point) {
    if (point != LOCAL_FAULT_SYNC) return 0;
    ++syncs;
    return FAULT_SKIP_SYNC;
  });
  const uint64_t shared = g_stat_syncs_shared;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pwrite(mine_.data_handle, "x", 1, i), 1);
    EXPECT_EQ(file_sync_shared(&mine_), 0);
  }
  file_local_set_fault_hook(old);
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(g_stat_syncs_shared, shared);
  EXPECT_EQ(words_.covered->load(), 3u);
}

}  // namespace
