// What a session keeps of a keyed file (nodes, records, header counters)
// against what others do to the file behind its back: its change segment
// removed (a cleaner, a logout with RemoveIPC) or another process naming
// another change folder, the file cut short or copied back from a backup
// under the open session. No acknowledged record may be lost, no read may
// serve what the file no longer holds, and nothing may end the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/file_stamp.h"
#include "files/native.h"
#include "keyed_fixture.h"
#include "platform/os_clock.h"

namespace {

using keyed_test::key_of;

class StaleCaches : public keyed_test::KeyedFixture {
 protected:
  void SetUp() override {
    KeyedFixture::SetUp();
    os_set_pause_hook(nullptr);
    g_waitlock = 60;
    // Every read looks at the file: what it serves must be what the file
    // holds at once, not a lease later.
    file_lease_set_ns(0);
  }
  void TearDown() override {
    file_lease_set_ns(-1);
    unsetenv("VELLUM_CHANGE_DIR");
    KeyedFixture::TearDown();
  }
  // The bytes of the file, and the same put back in place (same inode),
  // as cp does.
  std::string Bytes() const {
    std::ifstream in(Path(name_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void PutBack(const std::string& bytes) const {
    const int fd = open(Path(name_).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  void RemoveSegment() const {
    struct stat file;
    ASSERT_EQ(stat(Path(name_).c_str(), &file), 0);
    char path[512];
    for (const char* kind : {"chg", "chr"}) {
      ASSERT_TRUE(chg_segment_path(file, path, sizeof path, kind));
      unlink(path);
    }
  }
  // A second session that will not share this one's segment: another
  // change folder for it, or this one's segment removed.
  void Apart(bool other_folder, const std::string& folder) const {
    if (other_folder) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    } else {
      RemoveSegment();
    }
  }
  // In the forked child: that session's open; 0 when it opened.
  int OpenApart(bool other_folder, const std::string& folder) {
    if (other_folder) setenv("VELLUM_CHANGE_DIR", folder.c_str(), 1);
    file_ = OpenFile(name_, 12);
    return file_ == nullptr ? 100 : 0;
  }
  // A fresh session's view: every key of 0..n-1 there, with its record.
  std::map<int, std::string> Contents(int n) {
    Op(CHAN_OP_CLOSE);
    file_ = OpenFile(name_, 5);
    EXPECT_NE(file_, nullptr);
    std::map<int, std::string> got;
    for (int k = 0; k < n; ++k) {
      if (ReadKey(key_of(k)) == 0) got[k] = Got();
    }
    return got;
  }
};

// Two sessions alternate new-key WRITEs on one file, one of them from
// before its segment was removed (or naming another change folder): each
// sees the other's records as they are written, and a fresh session finds
// every one of them in a sound file.
TEST_F(StaleCaches, TwoSessionsOnDifferentSegmentsLoseNoRecord) {
  for (uint32_t max : {1000u, 0u}) {
    for (bool other_folder : {false, true}) {
      SCOPED_TRACE(std::string(max ? "classic" : "large") + (other_folder ? ", two folders" : ", removed"));
      Make(std::string(max ? "C" : "L") + (other_folder ? "F" : "R"), 8, 40, max);
      for (int i = 0; i < 200; ++i) ASSERT_EQ(Write(key_of(i), "a" + std::to_string(i)), 0u);
      const std::string folder = Path(std::string("chg2") + (max ? "c" : "l"));
      Apart(other_folder, folder);
      int to_child[2];
      int to_parent[2];
      ASSERT_EQ(pipe(to_child), 0);
      ASSERT_EQ(pipe(to_parent), 0);
      pid_t b = fork();
      if (b == 0) {
        int rc = OpenApart(other_folder, folder);
        char c = 0;
        for (int i = 0; i < 300 && rc == 0; ++i) {
          if (read(to_child[0], &c, 1) != 1) rc = 101;
          // The other's record just written, then one of this session's.
          if (rc == 0 && (ReadKey(key_of(200 + i)) != 0 || Got() != "a" + std::to_string(200 + i))) rc = 102;
          if (rc == 0 && Write(key_of(500 + i), "b" + std::to_string(i)) != 0) rc = 103;
          if (write(to_parent[1], &c, 1) != 1) rc = 104;
        }
        Op(CHAN_OP_CLOSE);
        _exit(rc);
      }
      char c = 1;
      for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Write(key_of(200 + i), "a" + std::to_string(200 + i)), 0u) << i;
        ASSERT_EQ(write(to_child[1], &c, 1), 1);
        ASSERT_EQ(read(to_parent[0], &c, 1), 1);
        ASSERT_EQ(ReadKey(key_of(500 + i)), 0u) << i;
        EXPECT_EQ(Got(), "b" + std::to_string(i)) << i;
      }
      int status = 0;
      waitpid(b, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
      const std::map<int, std::string> got = Contents(800);
      EXPECT_EQ(got.size(), 800u);
      for (const auto& [k, v] : got) EXPECT_EQ(v, (k < 500 ? "a" + std::to_string(k) : "b" + std::to_string(k - 500)));
      Op(CHAN_OP_CLOSE);
      EXPECT_EQ(Damage(), "");
    }
  }
}

// A file cut short or copied back from a backup under an open session: the
// session reads what the file holds now, and its next writes build on
// that, leaving a sound file (classic and large format alike).
// With a lease longer than the test, the reads may serve what was kept,
// but the writes still look first and build on the file as it is.
TEST_F(StaleCaches, AFileChangedUnderAnOpenSessionIsTheFileItReadsAndWrites) {
  for (const bool leased : {false, true})
  for (uint32_t max : {400u, 0u}) {
    SCOPED_TRACE(std::string(max ? "classic" : "large") + (leased ? ", a lease of a minute" : ""));
    file_lease_set_ns(leased ? 60000000000 : 0);
    Make(std::string(max ? "RC" : "RL") + (leased ? "L" : ""), 8, 24, max);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(Write(key_of(i), "old" + std::to_string(i)), 0u);
    const std::string backup = Bytes();
    for (int i = 150; i < 300; ++i) ASSERT_EQ(Write(key_of(i), "new" + std::to_string(i)), 0u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ReadKey(key_of(i)), 0u) << i;
    PutBack(backup);
    for (int i = 0; i < 300 && !leased; ++i) {
      const ErrorFlagWord st = ReadKey(key_of(i));
      if (i < 150) {
        EXPECT_EQ(st, 0u) << i;
        EXPECT_EQ(Got(), "old" + std::to_string(i)) << i;
      } else {
        EXPECT_NE(st, 0u) << i << " still read after the restore";
      }
    }
    for (int i = 300; i < 360; ++i) ASSERT_EQ(Write(key_of(i), "after" + std::to_string(i)), 0u) << i;
    const std::map<int, std::string> got = Contents(360);
    EXPECT_EQ(got.size(), 210u);
    for (const auto& [k, v] : got) EXPECT_EQ(v, (k < 150 ? "old" : "after") + std::to_string(k)) << k;
    Op(CHAN_OP_CLOSE);
    EXPECT_EQ(Damage(), "");
    file_ = OpenFile(name_, 5);
    ASSERT_NE(file_, nullptr);
    if (leased) {
      Op(CHAN_OP_CLOSE);
      continue;
    }
    // Cut short: nothing kept of the records beyond the cut is served.
    for (int i = 0; i < 360; ++i) ReadKey(key_of(i));
    ASSERT_EQ(truncate(Path(name_).c_str(), 1024), 0);
    int served = 0;
    for (int i = 0; i < 360; ++i) served += ReadKey(key_of(i)) == 0 ? 1 : 0;
    EXPECT_EQ(served, 0);
    Op(CHAN_OP_CLOSE);
  }
}

// A session that only reads, from a segment since removed (or in another
// change folder), while another session writes through its own: the
// writer holds the dispute byte and waits out a lease before its first
// change, and by then the reader has looked, found the byte held and
// stopped keeping. Every record the writer acknowledged is read.
TEST_F(StaleCaches, AReaderOnAnotherSegmentReadsEveryRecordAWriterWrote) {
  file_lease_set_ns(100000000);  // long enough that the reads meet it
  for (bool other_folder : {false, true}) {
    SCOPED_TRACE(other_folder ? "two folders" : "removed");
    Make(other_folder ? "RF" : "RR", 8, 40, 1000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Write(key_of(i), "a" + std::to_string(i)), 0u);
    for (int i = 0; i < 120; ++i) ReadKey(key_of(i));
    const std::string folder = Path(other_folder ? "chg2" : "chg1");
    Apart(other_folder, folder);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t b = fork();
    if (b == 0) {
      int rc = OpenApart(other_folder, folder);
      for (int i = 100; i < 120 && rc == 0; ++i) rc = Write(key_of(i), "b" + std::to_string(i)) == 0 ? 0 : 101;
      char c = 1;
      if (write(done[1], &c, 1) != 1) rc = 102;
      Op(CHAN_OP_CLOSE);
      _exit(rc);
    }
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    for (int i = 100; i < 120; ++i) {
      ASSERT_EQ(ReadKey(key_of(i)), 0u) << i;
      EXPECT_EQ(Got(), "b" + std::to_string(i)) << i;
    }
    int status = 0;
    waitpid(b, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(done[0]);
    close(done[1]);
    Op(CHAN_OP_CLOSE);
  }
}

// A read of an unchanged file inside its lease makes no system call; with
// a lease of 0 every read looks (one fstat and one lock query). (A lease
// taken runs its length: the one of 0 comes first.)
TEST_F(StaleCaches, AReadInsideItsLeaseMakesNoSystemCall) {
  if (!file_cache_enabled()) GTEST_SKIP() << "the caches are off";
  Make("NC", 8, 40, 1000);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(key_of(i), "r" + std::to_string(i)), 0u);
  for (const int64_t lease : {int64_t{0}, int64_t{60000000000}}) {
    SCOPED_TRACE(lease);
    file_lease_set_ns(lease);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ReadKey(key_of(i)), 0u);
    const uint64_t before = g_stat_os_calls;
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(ReadKey(key_of(i)), 0u);
      EXPECT_EQ(Got(), "r" + std::to_string(i));
    }
    if (lease != 0) {
      EXPECT_EQ(g_stat_os_calls - before, 0u);
    } else {
      EXPECT_GE(g_stat_os_calls - before, 100u);
    }
  }
}

}  // namespace
