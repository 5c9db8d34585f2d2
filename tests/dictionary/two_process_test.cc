// Two processes: this one includes, reads and deletes a format in a loop
// while a child switches the format's definition between two versions.
// With the writer holding the file's exclusive lock every load sees one
// whole version or is refused busy; without it the test sees the mix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/dictionary/dict_fixture.h"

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
  void Run(bool lock, int rounds, int* whole, int* busy, int* other, bool stop_at_other = false) {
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
        // A locked rewrite takes longer than a load: the pause lets loads in.
        usleep(lock ? 3000 : 500);
      }
    }
    g_task_no = 3;
    *whole = *busy = *other = 0;
    // Under load the writer may keep every one of the first rounds out:
    // a locked run goes on (ten times as long at most) until a load is whole.
    const int limit = lock ? rounds * 10 : rounds;
    for (int i = 0; i < limit && (i < rounds || *whole == 0) && !(stop_at_other && *other > 0); ++i) {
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
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
  }
};

TEST_F(TwoProcesses, LockedChangesAreSeenWholeOrRefusedBusy) {
  int whole, busy, other;
  Run(true, 400, &whole, &busy, &other);
  EXPECT_EQ(other, 0) << whole << " whole, " << busy << " busy";
  EXPECT_GT(whole, 0) << busy << " busy";
}

TEST_F(TwoProcesses, TheTestSeesAMixWhenTheWriterTakesNoLock) {
  int whole, busy, other;
  Run(false, 20000, &whole, &busy, &other, true);
  EXPECT_GT(other, 0) << whole << " whole, " << busy << " busy";
}

// The refresh against a writer in another process runs real sessions:
// tests/basic/dictionary/refresh_two_process.sh.

}  // namespace
