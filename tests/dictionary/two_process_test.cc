// Two processes: this one includes, reads and deletes a format in a loop
// while a child switches the format's definition between two versions.
// With the writer holding the file's exclusive lock every load sees one
// whole version or is refused busy; without it the test sees the mix.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/dictionary/dict_fixture.h"
#include "tests/support/test_deadline.h"

namespace {

std::string Version(int v) {
  std::string t = "file direct 96\nformat MIX\n";
  const int count = v == 1 ? 12 : 20;
  for (int i = 1; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%02d", v == 1 ? 'P' : 'Q', i);
    t += std::string("  name ") + name + (v == 1 ? " length=3\n" : " length=5\n");
  }
  return t + "end\n";
}

class TwoProcesses : public DictSession {
 protected:
  // Runs the reader against a writer child; counts of whole loads, busy
  // refusals and anything else (errors other than busy, mixed versions).
  void Run(bool lock, int rounds, int* whole, int* busy, int* other) {
    Dictionary(Version(1));
    dictfix::Dictionary v1, v2;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(Version(1), &v1, &error));
    ASSERT_TRUE(dictfix::parse_table(Version(2), &v2, &error));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_task_no = 7;
      for (int i = 0;; ++i) {
        if (!dictfix::replace_formats(dirs_[0], i % 2 == 0 ? v2 : v1, lock).empty()) _exit(1);
        // A locked rewrite takes longer than a load: the pause varies how
        // the loads fall between rewrites (no step waits on it).
        usleep(lock ? 3000 : 500);
      }
    }
    g_task_no = 3;
    *whole = *busy = *other = 0;
    // The writer may keep every one of the first rounds out: a locked run
    // goes on until a load is whole (the deadline only catches a hang).
    const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
    for (int i = 0; i < rounds || (lock && *whole == 0 && std::chrono::steady_clock::now() < end); ++i) {
      Load(whole, busy, other);
    }
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
  }

  // One load of #MIX, counted as whole, busy or other (an error other than
  // busy, or a mix of the two versions).
  void Load(int* whole, int* busy, int* other) {
    const int e = Raised([] { dictfix::format_statement("#MIX", 0, 0); });
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
    const uint8_t b = BlockOf("MIX");
    if (e == 0 && b != 0) {
      FormatBlock* f = dict_format_by_number(b);
      const char first = f->sec[FSEC_NAMES][0];
      const int length = first == 'P' ? 3 : 5;
      bool same = (first == 'P' && f->count == 12) || (first == 'Q' && f->count == 20);
      for (uint32_t n = 1; same && n <= f->count; ++n) {
        same = f->sec[FSEC_NAMES][(n - 1) * f->name_width] == first && dict_attr_of(f, n)[0] == length;
      }
      same = same && f->sec_len[0] == f->count * static_cast<uint32_t>(length);
      ++*(same ? whole : other);
      Format("#MIX", 3);
    } else if (e == 0 || e == ERR_ZERO_CARRIER) {
      ++*busy;
    } else {
      ++*other;
    }
    chan_close_all();
  }
};

TEST_F(TwoProcesses, LockedChangesAreSeenWholeOrRefusedBusy) {
  int whole, busy, other;
  Run(true, 400, &whole, &busy, &other);
  EXPECT_EQ(other, 0) << whole << " whole, " << busy << " busy";
  EXPECT_GT(whole, 0) << busy << " busy";
}

// The writer without the lock stops in the middle of each rewrite until
// the reader has loaded: every such load meets half of a definition.
TEST_F(TwoProcesses, TheTestSeesAMixWhenTheWriterTakesNoLock) {
  Dictionary(Version(1));
  dictfix::Dictionary v1, v2;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table(Version(1), &v1, &error));
  ASSERT_TRUE(dictfix::parse_table(Version(2), &v2, &error));
  int sign[2], go[2];
  ASSERT_EQ(pipe2(sign, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The writer goes at the end, whatever stops the test.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  if (child == 0) {
    g_task_no = 7;
    // Each rewrite stops halfway, tells the reader and goes on at its word.
    const auto halfway = [&] {
      char c = 'm';
      if (write(sign[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    };
    for (int i = 0;; ++i) {
      if (!dictfix::replace_formats(dirs_[0], i % 2 == 0 ? v2 : v1, false, {}, halfway).empty()) _exit(1);
    }
  }
  const Reap reap{child};
  close(sign[1]);
  close(go[0]);
  g_task_no = 3;
  constexpr int ROUNDS = 6;
  int whole = 0, busy = 0, other = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    pollfd p{sign[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())), 1) << "the writer hung";
    char c;
    ASSERT_EQ(read(sign[0], &c, 1), 1) << "the writer failed";
    Load(&whole, &busy, &other);
    ASSERT_EQ(write(go[1], "g", 1), 1);
  }
  close(go[1]);
  close(sign[0]);
  EXPECT_EQ(other, ROUNDS) << whole << " whole, " << busy << " busy";
}

// The refresh against a writer in another process runs real sessions:
// tests/basic/dictionary/refresh_two_process.sh.

}  // namespace
