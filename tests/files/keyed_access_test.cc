// Keyed record access edge cases, SORT files, the index check at open with
// its "+1" conversion, and damaged index images at known offsets.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files/local_check.h"
#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/header_map.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;

class KeyedAccess : public KeyedFixture {
 protected:
  void Insert(std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_EQ(Write(k, std::string("r") + k), 0u) << k;
  }
  // Reopens the file from disk with a fresh channel position.
  OpenFileState* Reopen() {
    if (file_ != nullptr && file_->data_handle >= 0) Op(CHAN_OP_CLOSE);
    file_ = OpenFile(name_);
    return file_;
  }
  void PutFile(const std::string& bytes) { native_test::NativeFixture::Write(name_, bytes); }
  void Poke(uint64_t at, const std::string& bytes) {
    if (file_ != nullptr && file_->data_handle >= 0) Op(CHAN_OP_CLOSE);
    std::string f = Read(name_);
    f.replace(at, bytes.size(), bytes);
    PutFile( f);
  }
  void PokeHeader(uint32_t field, uint32_t value) {
    uint8_t b[4];
    mem_store_be_dword(b, value);
    Poke(512 + field, std::string(reinterpret_cast<char*>(b), 4));
  }
  // Forward and backward scans from a fresh position.
  std::string Scan(bool back) {
    std::string out;
    Reopen();
    if (back) {
      ErrorFlagWord st;
      std::string last = KeyOp(CHAN_OP_LAST_KEY, &st);
      if (st != 0) return "";
      ReadKey(last);
      out = last;
    }
    for (int i = 0; i < 100; ++i) {
      ErrorFlagWord st = back ? ReadPrev() : ReadNext();
      if (st != 0) break;
      out += (out.empty() ? "" : " ") + CurrentKey();
    }
    return out;
  }
  CheckReport CheckFile() {
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name_).c_str(), r));
    return r;
  }
};

TEST_F(KeyedAccess, PositionKeyFunctionsAndFullFile) {
  Make("K", 10, 8, 4);
  ErrorFlagWord st;
  EXPECT_EQ(KeyOp(CHAN_OP_FIRST_KEY, &st), "");
  EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
  Insert({"c", "a", "d", "b"});
  EXPECT_EQ(err_flags_to_basic(Write("e", "x")), 2);  // four records: full
  ASSERT_EQ(Write("a", "over"), 0u);                   // an existing key is overwritten
  Reopen();
  // The first READ after OPEN reads the smallest key, the next the following.
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(Got(), "over");
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(CurrentKey(), "b");
  // KEY( twice gives the same key, and READ then reads it.
  EXPECT_EQ(KeyOp(CHAN_OP_NEXT_KEY), "c");
  EXPECT_EQ(KeyOp(CHAN_OP_NEXT_KEY), "c");
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(Got(), "rc");
  // PKY( on the first key: end of file.
  ASSERT_EQ(ReadKey("a"), 0u);
  KeyOp(CHAN_OP_PREVIOUS_KEY, &st);
  EXPECT_EQ(err_flags_to_basic(st), 2);
  // A FIND of a missing key leaves the position; a READ of one moves to it.
  ASSERT_EQ(ReadKey("b"), 0u);
  EXPECT_EQ(err_flags_to_basic(ReadKey("bb", local_stmt::FIND)), 11);
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(CurrentKey(), "c");
  EXPECT_EQ(err_flags_to_basic(ReadKey("bb")), 11);
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(CurrentKey(), "c");
  // IND(, and a record addressed by IND= beyond the maximum.
  ASSERT_EQ(ReadKey("a"), 0u);
  ASSERT_EQ(Op(CHAN_OP_RECORD_INDEX), 0u);
  EXPECT_EQ(Position(), 3u);  // "b" was the fourth record written
  EXPECT_EQ(err_flags_to_basic(ReadInd(4)), 2);
  EXPECT_EQ(err_flags_to_basic(ReadInd(~uint64_t{0})), 2);
}

TEST_F(KeyedAccess, SortFileReturnsItsKeysWithoutTrailingZeros) {
  Make("S", 8, 0, 10);
  Insert({"pear", "apple", "fig"});
  Reopen();
  std::string got;
  while (ReadNext() == 0) got += Got() + ",";
  EXPECT_EQ(got, "apple,fig,pear,");
  ASSERT_EQ(Remove("fig"), 0u);
  EXPECT_EQ(Header().record_count, 2u);
  EXPECT_EQ(Scan(true), "pear apple");
  EXPECT_TRUE(CheckFile().findings.empty());
}

TEST_F(KeyedAccess, IndexCheckConvertsLinksStoredOneHigh) {
  Make("C", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});
  ASSERT_EQ(Remove("20"), 0u);
  ASSERT_EQ(Remove("10"), 0u);  // nodes 2 and 3 freed: head 3 -> 2 -> 0
  std::string sound = Read(name_);
  // The same file as an older build wrote it: links one high, no marker.
  auto old_format = [&] {
    std::string f = sound;
    f[512 + 40] = 0;
    f[512 + 23] = 4;           // head 3 + 1
    f[4 * 512 + 3] = 3;        // node 3 -> node 2, + 1
    return f;
  };
  PutFile( old_format());
  ASSERT_NE(Reopen(), nullptr);
  EXPECT_TRUE(Read(name_) == sound);
  // Stopped after each of its writes, the conversion is finished by the
  // next open.
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    Op(CHAN_OP_CLOSE);
    PutFile( old_format());
    FailAt(LOCAL_FAULT_WRITE, EIO, k);
    OpenFile(name_);
    NoFaults();
    ASSERT_NE(Reopen(), nullptr);
    EXPECT_TRUE(Read(name_) == sound) << "a stopped conversion relinks the same chain";
    CheckReport r = CheckFile();
    for (const CheckFinding& f : r.findings) ADD_FAILURE() << f.text;
  }
  // Links that fit neither form, or counts that do not add up: error 7.
  std::string f = old_format();
  f[4 * 512 + 3] = 9;
  Op(CHAN_OP_CLOSE);
  PutFile( f);
  EXPECT_EQ(Reopen(), nullptr);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 7);
}

TEST_F(KeyedAccess, TwoProcessesOpeningAnUnconvertedFileLeaveOneChain) {
  Make("C", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});
  ASSERT_EQ(Remove("20"), 0u);
  ASSERT_EQ(Remove("10"), 0u);
  std::string sound = Read(name_);
  Op(CHAN_OP_CLOSE);
  std::string f = sound;
  f[512 + 40] = 0;
  f[512 + 23] = 4;
  f[4 * 512 + 3] = 3;
  for (int round = 0; round < 3; ++round) {
    PutFile( f);
    // While one process converts the index under the update use lock, the
    // other's open may be refused as busy; nothing else, and the chain the
    // two leave is the sound one.
    pid_t child = fork();
    if (child == 0) {
      g_task_no = 7;
      if (Reopen() != nullptr) _exit(0);
      _exit((g_io_status & ERRF_BUSY) != 0 ? 2 : 1);
    }
    const bool opened = Reopen() != nullptr;
    if (!opened) {
      EXPECT_NE(g_io_status & ERRF_BUSY, 0u);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2));
    if (!opened) {
      ASSERT_NE(Reopen(), nullptr);
    }
    EXPECT_TRUE(Read(name_) == sound);
    Op(CHAN_OP_CLOSE);
  }
}

TEST_F(KeyedAccess, DamagedIndexImagesGiveStatusesNotCrashes) {
  Make("D", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});  // root [40], leaves 2 and 3
  Op(CHAN_OP_CLOSE);
  const std::string sound = Read(name_);
  const uint32_t node2 = 3 * 512, root = 2 * 512;
  struct Case {
    const char* what;
    uint32_t at;
    std::string bytes;
    const char* key;  // read by key: the status
    int error;
  };
  const Case cases[] = {
      {"count above C", node2, "\x07", "10", 7},
      {"child out of range", root + 3, std::string("\x00\x63", 2), "10", 7},
      {"child 0 in an internal node", root + 3, std::string("\x00\x00", 2), "10", 0},
      {"free-node head negative", 512 + 20, "\xff\xff\xff\xff", nullptr, 7},
      {"free-node head past N", 512 + 20, std::string("\x00\x00\x00\x63", 4), nullptr, 7},
      {"next free node past N", 512 + 16, std::string("\x00\x00\x00\x63", 4), nullptr, 7},
      {"free-record head past next", 512 + 12, std::string("\x00\x00\x00\x09", 4), "new", 7},
      {"free-record head on a live record", 512 + 12, std::string("\x00\x00\x00\x01", 4), "new", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile( sound);
    Poke(c.at, c.bytes);
    if (Reopen() == nullptr) continue;  // refused at open: fine
    if (c.key == nullptr) {
      // Fill the left leaf and split it: a node must be taken.
      ErrorFlagWord st = 0;
      for (const char* k : {"11", "51", "12", "52", "13", "14"}) st |= Write(k, "x");
      EXPECT_EQ(err_flags_to_basic(st), c.error);
    } else if (std::string(c.key) == "new") {
      EXPECT_EQ(err_flags_to_basic(Write("new", "x")), c.error);
    } else {
      ErrorFlagWord st = ReadKey(c.key);
      if (c.error != 0) {
        EXPECT_EQ(err_flags_to_basic(st), c.error);
      }
    }
    Scan(false);  // ends, whatever it finds
    Scan(true);
    EXPECT_GT(CheckFile().count(CHECK_DAMAGE), 0);
  }
}

// A next record number far past the maximum is damage the checker reports;
// its record walks stay within the records the header allows (they once
// took a byte and a search for each of four billion claimed records).
TEST_F(KeyedAccess, CheckerBoundsItsRecordWalksByTheMaximum) {
  Make("D", 78, 8, 100);
  Insert({"10", "20", "30"});
  Op(CHAN_OP_CLOSE);
  Poke(512 + 8, "\xff\xff\xff\xf0");
  CheckReport r = CheckFile();
  EXPECT_GT(r.count(CHECK_DAMAGE), 0);
  std::string leak;
  for (const CheckFinding& f : r.findings) {
    if (f.text.find("neither live nor free") != std::string::npos) leak = f.text;
  }
  EXPECT_EQ(leak, "97 records neither live nor free");
}

TEST_F(KeyedAccess, StaleParentFieldsStillStepInKeyOrder) {
  Make("P", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});
  Op(CHAN_OP_CLOSE);
  // What a stop inside a root split leaves: leaves naming the wrong parent,
  // and a parent cycle.
  Poke(3 * 512 + 1, std::string("\x00\x03", 2));
  Poke(4 * 512 + 1, std::string("\x00\x02", 2));
  EXPECT_EQ(Scan(false), "10 20 30 40 50 60 70");
  EXPECT_EQ(Scan(true), "70 60 50 40 30 20 10");
  CheckReport r = CheckFile();
  EXPECT_EQ(r.count(CHECK_DAMAGE), 0);
  EXPECT_EQ(r.count(CHECK_STOP), 2);
  // An insert that splits the stale leaf loses no key.
  Reopen();
  Insert({"11", "51", "12", "52", "13", "14", "15"});
  EXPECT_EQ(Scan(false), "10 11 12 13 14 15 20 30 40 50 51 52 60 70");
  EXPECT_EQ(CheckFile().count(CHECK_DAMAGE), 0);
}

// A keyed operation locks the use byte and its record, and nothing for the
// index blocks it reads: the use lock keeps every writer of the index out,
// and the record's lock every writer of the record. A READONLY read takes
// no record lock, so it locks the record's bytes around its read instead.
// A plain read on a trusted change segment takes no lock at all.
TEST_F(KeyedAccess, KeyedOperationsLockTheUseByteAndTheRecordOnly) {
  for (uint32_t max : {3000u, 0u}) {
    SCOPED_TRACE(max != 0 ? "classic" : "large format");
    Make(max != 0 ? "LC" : "LL", 78, 100, max);  // 6 entries a node: a deep index
    for (int i = 0; i < 400; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "r"), 0u);
    struct Case {
      const char* what;
      bool readonly;
      bool read;
      std::function<ErrorFlagWord()> op;
    };
    const Case cases[] = {
        {"READ KEY=", false, true, [&] { return ReadKey(keyed_test::key_of(123)); }},
        {"READONLY READ KEY=", true, true, [&] { return ReadKey(keyed_test::key_of(321)); }},
        {"WRITE KEY= of a key there", false, false, [&] { return Write(keyed_test::key_of(222), "w"); }},
        {"READ of the next key", false, true, [&] { return ReadNext(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_opt_readonly = c.readonly ? 1 : 0;
      const uint64_t before = g_stat_lock_calls;
      EXPECT_EQ(c.op(), 0u);
      // A lock and its release, twice: the use byte, and the record (or,
      // for a READONLY read, the record's bytes for the transfer). With the
      // caches on, a read takes none: nobody holds a region in its
      // record's bucket of the change segment, and no change ran while it
      // read, so neither lock could have met anything. A write takes only
      // the use byte then: under it nobody can take the free region.
      const bool counted = file_cache_enabled();
      const uint64_t want = !counted ? 4u : c.read ? 0u : 2u;
      EXPECT_EQ(g_stat_lock_calls - before, want);
      g_opt_readonly = 0;
    }
    Op(CHAN_OP_CLOSE);
  }
}

}  // namespace

namespace {

// What a WRITE wrote is what the next READ of its key finds without a read
// of the file: the record and, in the large format, the record number in
// front of it, kept while the writes of later keys (their index blocks,
// slots and directory entries) go out around them; a rewrite replaces the
// kept record.
TEST_F(KeyedAccess, AReadOfWhatAWriteWroteReadsNothing) {
  for (uint32_t max : {500u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "WRC" : "WRL", 8, 40, max);
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) order.push_back((i * 37) % 200);  // splits and balances on the way
    for (int i : order) ASSERT_EQ(Write(keyed_test::key_of(i), "r" + std::to_string(i)), 0u) << i;
    ASSERT_EQ(Write(keyed_test::key_of(17), "again"), 0u);
    const uint64_t native = g_stat_native_calls;
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(ReadKey(keyed_test::key_of(i)), 0u) << i;
      EXPECT_EQ(Got(), i == 17 ? "again" : "r" + std::to_string(i)) << i;
    }
    if (file_cache_enabled()) {
      EXPECT_EQ(g_stat_native_calls - native, 0u);
    }
    Op(CHAN_OP_CLOSE);
  }
}

// A process killed inside a change leaves its count in the file's change
// segment when nobody else has the file open. The next process to have
// the file alone clears it: its reads are kept again, with no lock call
// (without that, every later user of the file, or of a new file given
// the same inode, would take the locked road for good).
TEST_F(KeyedAccess, ALoneOpenerClearsWhatADeadChangerLeftInTheSegment) {
  if (!file_cache_enabled()) GTEST_SKIP() << "reads take the locks with the caches off";
  Make("DEAD", 8, 40, 500);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "r"), 0u);
  Op(CHAN_OP_CLOSE);
  struct stat file;
  ASSERT_EQ(stat(Path("DEAD").c_str(), &file), 0);
  char path[512];
  ASSERT_TRUE(chg_segment_path(file, path, sizeof path));
  // The segment as the dead process left it: in a change, a region held.
  std::vector<uint8_t> seg(CHG_SEGMENT_SIZE, 0);
  std::memcpy(seg.data(), "VLMCHG03", 8);
  const uint64_t dev = file.st_dev, ino = file.st_ino, changes = 7;
  const uint32_t writers = 1;
  std::memcpy(seg.data() + 8, &dev, 8);
  std::memcpy(seg.data() + 16, &ino, 8);
  std::memcpy(seg.data() + 24, &changes, 8);
  std::memcpy(seg.data() + 32, &writers, 4);
  for (uint32_t b = 0; b < CHG_BUCKETS; ++b) std::memcpy(seg.data() + 64 + 4 * b, &writers, 4);
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, file.st_mode & 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(fchmod(fd, file.st_mode & 0666), 0);
  ASSERT_EQ(write(fd, seg.data(), seg.size()), static_cast<ssize_t>(seg.size()));
  close(fd);
  file_ = OpenFile("DEAD");
  ASSERT_NE(file_, nullptr);
  ASSERT_EQ(ReadKey(keyed_test::key_of(3)), 0u);
  const uint64_t before = g_stat_lock_calls;
  ASSERT_EQ(ReadKey(keyed_test::key_of(4)), 0u);
  EXPECT_EQ(g_stat_lock_calls - before, 0u);
  Op(CHAN_OP_CLOSE);
  unlink(path);  // gone with the close already, unless the test failed first
}

}  // namespace

namespace {

// On a file system that overwrites in place, a change's two header writes
// (the changing marker with the new counters, then the finished marker)
// go in as stores into the mapped first page: another description of the
// file reads them at once, and the file read back after the close holds
// every record. Bytes past what the file held when the page was mapped
// still go out as writes.
TEST_F(KeyedAccess, AChangeStoresItsHeadersThroughTheMappedFirstPage) {
  struct statfs fs {};
  ASSERT_EQ(statfs(Path("").c_str(), &fs), 0);
  const bool mapped = file_cache_enabled() && (fs.f_type == 0xEF53 || fs.f_type == 0x01021994);
  for (uint32_t max : {300u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "HMC" : "HML", 8, 40, max);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "r" + std::to_string(i)), 0u) << i;
    const uint64_t stores = g_stat_mapped_writes;
    ASSERT_EQ(Write(keyed_test::key_of(500), "new"), 0u);
    // Both headers, and whatever else of the change lies in the page.
    if (mapped) {
      EXPECT_GE(g_stat_mapped_writes - stores, 2u);
    } else {
      EXPECT_EQ(g_stat_mapped_writes - stores, 0u);
    }
    EXPECT_EQ(file_->header_map != nullptr, mapped);
    if (max != 0) {
      const KeyedIndexHeader h = Header();
      EXPECT_EQ(h.record_count, 101u);
      EXPECT_EQ(h.marker, KIH_MARKER_F);
    }
    ASSERT_EQ(Remove(keyed_test::key_of(3)), 0u);
    Op(CHAN_OP_CLOSE);
    EXPECT_EQ(file_->header_map, nullptr);
    Reopen();
    for (int i = 0; i < 100; ++i) {
      const ErrorFlagWord st = ReadKey(keyed_test::key_of(i));
      if (i == 3) {
        EXPECT_EQ(err_flags_to_basic(st), 11);
      } else {
        EXPECT_EQ(st, 0u) << i;
        EXPECT_EQ(Got(), "r" + std::to_string(i));
      }
    }
    ASSERT_EQ(ReadKey(keyed_test::key_of(500)), 0u);
    EXPECT_EQ(Got(), "new");
    EXPECT_TRUE(CheckFile().findings.empty());
    Op(CHAN_OP_CLOSE);
  }
}

// An open asks what its file system allows once, for everything that
// needs the answer (the change segment, the mapped first page, the
// caches); the next open of the file asks again.
TEST_F(KeyedAccess, AnOpenAsksItsFileSystemOnce) {
  Make("FSQ", 8, 40, 300);
  ASSERT_EQ(Write(keyed_test::key_of(1), "one"), 0u);
  Op(CHAN_OP_CLOSE);
  for (int round = 0; round < 2; ++round) {
    const uint64_t asked = g_stat_fs_queries;
    Reopen();
    for (int i = 2; i < 40; ++i) ASSERT_EQ(Write(keyed_test::key_of(round * 100 + i), "r"), 0u) << i;
    ASSERT_EQ(ReadKey(keyed_test::key_of(1)), 0u);
    EXPECT_EQ(Got(), "one");
    EXPECT_LE(g_stat_fs_queries - asked, 1u);
    if (file_cache_enabled()) {
      EXPECT_EQ(g_stat_fs_queries - asked, 1u);
    }
    Op(CHAN_OP_CLOSE);
  }
}

// Past the first page, a classic index's nodes go in as stores where the
// blocks under them are written (a new node's first image goes out as a
// write, which fills its block), and so do the large format's nodes and
// directory entries, which lie among its records (its 4,000-byte records
// take the file near the end of the first mapping, which grows with it): the
// file comes out byte for byte as the one written with system calls
// alone, splits, balances and merges included, and reads back whole.
TEST_F(KeyedAccess, NodesPastTheFirstPageGoInAsStoresAndLeaveTheSameBytes) {
  struct statfs fs {};
  ASSERT_EQ(statfs(Path("").c_str(), &fs), 0);
  const bool mapped = file_cache_enabled() && (fs.f_type == 0xEF53 || fs.f_type == 0x01021994);
  constexpr int KEYS = 900;
  for (const bool large : {false, true}) {
  SCOPED_TRACE(large ? "large" : "classic");
  std::string image[2];
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "stores" : "writes alone");
    const std::string name = std::string(large ? "L" : "N") + (pass == 0 ? "MS" : "MW");
    Make(name, 8, large ? 4000 : 40, large ? 0 : 3000);
    if (pass == 1) file_->header_map_tried = 1;  // no mapping: every byte goes out as a write
    const uint64_t stores = g_stat_mapped_writes;
    for (int i = 0; i < KEYS; ++i) {
      ASSERT_EQ(Write(keyed_test::key_of(i * 7919 % 100003), "r" + std::to_string(i)), 0u) << i;
    }
    for (int i = 0; i < KEYS; i += 3) ASSERT_EQ(Remove(keyed_test::key_of(i * 7919 % 100003)), 0u) << i;
    const uint64_t stored = g_stat_mapped_writes - stores;
    if (pass == 1 || !mapped) {
      EXPECT_EQ(stored, 0u);
    } else if (large) {
      // The header, the directory entry and the nodes of an insert.
      EXPECT_GT(stored, 3u * KEYS);
    } else {
      // Two headers a change, and the nodes besides.
      EXPECT_GT(stored, 2u * (KEYS + KEYS / 3) + KEYS / 2);
    }
    EXPECT_TRUE(CheckFile().findings.empty());
    Op(CHAN_OP_CLOSE);
    EXPECT_EQ(file_->header_map, nullptr);
    image[pass] = Read(name_).substr(LFH_SIZE);  // the header's name differs
    Reopen();
    for (int i = 0; i < KEYS; ++i) {
      const ErrorFlagWord st = ReadKey(keyed_test::key_of(i * 7919 % 100003));
      if (i % 3 == 0) {
        EXPECT_EQ(err_flags_to_basic(st), 11) << i;
      } else {
        ASSERT_EQ(st, 0u) << i;
        EXPECT_EQ(Got(), "r" + std::to_string(i));
      }
    }
    Op(CHAN_OP_CLOSE);
  }
  // Past three quarters of the first 4 MiB mapping, where it grows.
  if (large) {
    EXPECT_GT(image[0].size(), size_t{3} << 20);
  }
  EXPECT_EQ(image[0].size(), image[1].size());
  EXPECT_TRUE(image[0] == image[1]);
  }
}

// A WRITE of a new key leaves the channel on it wherever the insert put it
// (a leaf, a sibling it balanced into, or the parent as the separator), so
// the next READ in either direction gives the neighbour in key order.
TEST_F(KeyedAccess, AWriteLeavesThePositionOnItsNewKeyWhereverTheInsertPutIt) {
  constexpr int KEYS = 700;
  for (uint32_t max : {3000u, 0u}) {
    SCOPED_TRACE(max ? "classic" : "large");
    Make(max ? "PWC" : "PWL", 8, 20, max);
    std::set<std::string> model;
    for (int i = 0; i < KEYS; ++i) {
      const std::string k = keyed_test::key_of(i * 7919 % 100003);
      ASSERT_EQ(Write(k, "r" + k), 0u) << i;
      model.insert(k);
      const bool next = i % 2 == 0;
      const auto at = model.find(k);
      const ErrorFlagWord st = next ? ReadNext() : ReadPrev();
      if (next ? std::next(at) == model.end() : at == model.begin()) {
        EXPECT_NE(st, 0u) << i;
        continue;
      }
      ASSERT_EQ(st, 0u) << i;
      const std::string want = next ? *std::next(at) : *std::prev(at);
      EXPECT_EQ(CurrentKey(), want) << i;
      EXPECT_EQ(Got(), "r" + want) << i;
    }
    EXPECT_TRUE(CheckFile().findings.empty());
    Op(CHAN_OP_CLOSE);
  }
}

}  // namespace

namespace {

// A scan that stopped inside a leaf, then changes to the records and keys
// ahead of it in that leaf (rewritten in place, longer runs of new records
// that make the record cache grow, keys inserted and removed), then the
// scan taken up again from its key: every READ gives what the file holds
// now, plain and LOCKed, in both formats.
TEST_F(KeyedAccess, AScanTakenUpAgainReadsWhatWasWrittenAheadOfIt) {
  for (uint32_t max : {3000u, 0u}) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::string(max ? "classic" : "large") + (locked ? ", LOCKed" : ""));
      Make(std::string(max ? "AC" : "AL") + (locked ? "L" : "U"), 8, 60, max);
      if (locked) {
        ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
        file_->locked = 1;  // as the LOCK statement marks it
      }
      std::map<int, std::string> model;
      for (int i = 0; i < 400; i += 2) {
        ASSERT_EQ(Write(keyed_test::key_of(i), "a" + std::to_string(i)), 0u);
        model[i] = "a" + std::to_string(i);
      }
      key_reset_position();
      int cur = -1;
      for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int r = 0; r < 3; ++r) {
          auto want = model.upper_bound(cur);
          if (want == model.end()) break;
          ASSERT_EQ(ReadNext(), 0u);
          ASSERT_EQ(CurrentKey(), keyed_test::key_of(want->first));
          EXPECT_EQ(Got(), want->second);
          cur = want->first;
        }
        // Ahead of the position: rewrites, an insert, a remove.
        auto ahead = model.upper_bound(cur);
        for (int k = 0; k < 6 && ahead != model.end(); ++k, ++ahead) {
          ahead->second = "w" + std::to_string(round) + "-" + std::to_string(ahead->first);
          ASSERT_EQ(Write(keyed_test::key_of(ahead->first), ahead->second), 0u);
        }
        if (model.count(cur + 1) == 0) {
          model[cur + 1] = "n" + std::to_string(cur + 1);
          ASSERT_EQ(Write(keyed_test::key_of(cur + 1), model[cur + 1]), 0u);
        }
        auto gone = model.upper_bound(cur + 2);
        if (gone != model.end()) {
          ASSERT_EQ(Remove(keyed_test::key_of(gone->first)), 0u);
          model.erase(gone);
        }
        if (round % 8 == 7) {
          // Enough new records that the record cache moves what it keeps.
          for (int i = 0; i < 300; ++i) {
            const int k = 1000 + round * 300 + i;
            model[k] = "m" + std::to_string(k);
            ASSERT_EQ(Write(keyed_test::key_of(k), model[k]), 0u);
          }
        }
        if (cur >= 0) {
          ASSERT_EQ(ReadKey(keyed_test::key_of(cur)), 0u);
        } else {
          key_reset_position();
        }
      }
      std::string seen, want;
      while (ReadNext() == 0) seen += CurrentKey() + "=" + Got() + " ";
      for (auto it = model.upper_bound(cur); it != model.end(); ++it) {
        want += keyed_test::key_of(it->first) + "=" + it->second + " ";
      }
      EXPECT_EQ(seen, want);
      if (locked) {
        Op(CHAN_OP_UNLOCK);
        file_->locked = 0;
      }
      Op(CHAN_OP_CLOSE);
    }
  }
}

}  // namespace
