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
        if (!dictfix::replace_formats(dirs_[0], i % 2 == 0 ? v2 : v1, lock, 0).empty()) _exit(1);
        usleep(500);
      }
    }
    g_task_no = 3;
    *whole = *busy = *other = 0;
    for (int i = 0; i < rounds && !(stop_at_other && *other > 0); ++i) {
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

// A definition with language tables in two versions; NAME survives both.
std::string LangVersion(int v) {
  std::string t = "file direct 96\nformat LMIX\n  language L\n  stamp 01/01/30        10:00:00\n";
  const int count = v == 1 ? 6 : 9;
  t += "  name NAME length=4\n";
  for (int i = 2; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%02d", v == 1 ? 'P' : 'Q', i);
    t += std::string("  name ") + name + (v == 1 ? " length=3\n" : " length=5\n");
  }
  t += "  section 5 0100" + std::string(static_cast<size_t>(count) * 2, v == 1 ? '5' : '6') + "\n";
  return t + "end\nformat QKSV\n  name LANGUAGE-SUFFIX length=1\nend\n";
}

// The session loops DESC_TBL includes of a format whose definition another
// process keeps rewriting under the file's lock: every round sees one whole
// definition and keeps NAME's value; never 169, never a crash.
TEST_F(TwoProcesses, DescTblRefreshesAgainstAWriter) {
  Dictionary(LangVersion(1));
  dictfix::Dictionary v1, v2;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table(LangVersion(1), &v1, &error));
  ASSERT_TRUE(dictfix::parse_table(LangVersion(2), &v2, &error));
  g_fmt_refresh_wait = 0;
  ASSERT_EQ(Format("#QKSV"), 0);
  ASSERT_EQ(Assign(BlockOf("QKSV"), 1, "1"), 0);
  ASSERT_EQ(Format("#LMIX"), 0);
  const uint8_t n = BlockOf("LMIX");
  ASSERT_EQ(Assign(n, 1, "KEEP"), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_task_no = 7;
    for (int i = 0;; ++i) {
      if (!dictfix::replace_formats(dirs_[0], i % 2 == 0 ? v2 : v1, true, 0).empty()) _exit(1);
      usleep(2000);
    }
  }
  g_task_no = 3;
  int whole = 0, other = 0, refused = 0, versions[2] = {0, 0};
  // Rounds until both versions were seen a few times (bounded).
  for (int round = 0; round < 20000 && (round < 300 || versions[0] < 5 || versions[1] < 5); ++round) {
    std::memcpy(g_opt_opt, "DESC_TBL", 8);
    g_opt_opt_len = 9;
    g_opt_opt_given = 1;
    int e = 0;
    try {
      dictfix::format_statement("#LMIX", 0, 0);
    } catch (const BasicError& x) {
      e = static_cast<uint16_t>(x.number);
    }
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
    chan_close_all();
    if (e != 0) {
      // A busy dictionary refuses the round; the definition stays.
      ++refused;
      EXPECT_EQ(e, ERR_ZERO_CARRIER) << "round " << round;
    }
    ASSERT_EQ(BlockOf("LMIX"), n) << "round " << round << " error " << e;
    FormatBlock* f = dict_format_by_number(n);
    const char first = f->count > 1 ? static_cast<char>(f->sec[FSEC_NAMES][f->name_width]) : '?';
    bool same = (first == 'P' && f->count == 6) || (first == 'Q' && f->count == 9) ||
                (f->count == 6 && std::string(reinterpret_cast<const char*>(f->sec[FSEC_NAMES] + f->name_width), 3) == "P02");
    const int length = first == 'Q' ? 5 : 3;
    for (uint32_t k = 2; same && k <= f->count; ++k) same = dict_attr_of(f, k)[0] == length;
    if (f->sec[FSEC_LANGUAGE_GLOBAL] != nullptr) {
      same = same && f->sec_len[FSEC_LANGUAGE_GLOBAL] == f->count;
    }
    std::string v;
    same = same && Fetch(n, 1, &v) == 0 && v == "KEEP";
    ++*(same ? &whole : &other);
    ++versions[first == 'Q' ? 1 : 0];
    if (!same) break;
  }
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  g_fmt_refresh_wait = 100;
  EXPECT_EQ(other, 0) << whole << " whole, " << refused << " refused";
  EXPECT_GT(whole, 0);
  // The refreshes saw the writer's changes.
  EXPECT_GT(versions[0], 0);
  EXPECT_GT(versions[1], 0);
}

}  // namespace
