// The pair engine on its own: linked with the value core and the platform
// only, its two files reached through a host of the test's making (plain
// positioned transfers on two descriptors), as any caller besides the
// channel drivers would use it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/isam/isam.h"
#include "tests/support/test_temp.h"

namespace {

// The host's record of a pair: the descriptors of its index file
// (selector 0) and its data file (selector 1), its variant and variant
// byte, whether it is held alone, and the lengths the engine gave it.
struct TestPair {
  int index_fd = -1;
  int data_fd = -1;
  uint8_t type = ISAM_TYPE_SISAM;
  uint8_t flags = 0;
  bool locked = false;
  bool cache = true;  // what may_cache answers at open
  uint16_t rec_len = 0;
  int16_t key_len = 0;
};
TestPair* of(IsamPair* pair) { return reinterpret_cast<TestPair*>(pair); }

// The host: one current pair, the one loaded, and a write failure a test
// may arm.
TestPair* g_pair = nullptr;
IsamFileControl* g_loaded = nullptr;
int g_fail_writes_with = 0;
int g_header_reads = 0;  // reads within the index file's header node
std::function<void()> g_after_next_read;  // run once, after the next transfer from the files

int fd_of(int selector) { return selector == 0 ? g_pair->index_fd : g_pair->data_fd; }

int64_t host_read(uint64_t offset, uint8_t* buffer, uint32_t length, int selector) {
  if (selector == 0 && offset < 512) ++g_header_reads;
  ssize_t n = pread(fd_of(selector), buffer, length, static_cast<off_t>(offset));
  if (g_after_next_read) {
    std::function<void()> f = std::move(g_after_next_read);
    g_after_next_read = nullptr;
    f();
  }
  if (n < 0) {
    g_isam_error = errno;
    return -1;
  }
  if (static_cast<uint32_t>(n) < length) g_isam_error = ISAM_END;
  return n;
}

int64_t host_write(uint64_t offset, const uint8_t* buffer, uint32_t length, int selector) {
  if (g_fail_writes_with != 0) {
    g_isam_error = g_fail_writes_with;
    return -1;
  }
  ssize_t n = pwrite(fd_of(selector), buffer, length, static_cast<off_t>(offset));
  if (n < 0) {
    g_isam_error = errno;
    return -1;
  }
  return n;
}

// What the engine answers before anyone installs a host.
const IsamHost g_default_host = g_isam_host;

const IsamHost g_test_host = {
    host_read,
    host_write,
    [] { return reinterpret_cast<IsamPair*>(g_pair); },
    [](IsamPair* pair) { g_pair = of(pair); },
    [] { return g_loaded; },
    [](IsamFileControl* fc) { g_loaded = fc; },
    []() -> uint8_t { return 0; },
    [](IsamPair* pair, int selector) { return selector == 0 ? of(pair)->index_fd : of(pair)->data_fd; },
    [](IsamPair* pair) { return of(pair)->locked; },
    [](IsamPair* pair) { return of(pair)->type; },
    [](IsamPair* pair) { return of(pair)->flags; },
    [](IsamPair* pair, uint16_t rec_len) { of(pair)->rec_len = rec_len; },
    [](IsamPair* pair, int16_t key_len) { of(pair)->key_len = std::max(of(pair)->key_len, key_len); },
    [](IsamPair* pair) { return of(pair)->cache; },
    nullptr,
};

constexpr int REC_LEN = 24;
constexpr int KEY_LEN = 6;

IsamKeyDescriptor unique_key() {
  IsamKeyDescriptor d{};
  d.parts = 1;
  d.part[0] = IsamKeyPart{0, KEY_LEN, 0, 0};
  std::memset(d.name, ' ', sizeof d.name);
  return d;
}

std::string record_of(int n) {
  char key[KEY_LEN + 1];
  std::snprintf(key, sizeof key, "%06d", n);
  std::string r = std::string(key) + "-record-" + std::to_string(n * 7);
  r.resize(REC_LEN, '.');
  return r;
}

class IsamEngineAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    g_isam_host = g_test_host;
    g_isam = {};
    g_isam_error = 0;
    g_fail_writes_with = 0;
    pair_ = TestPair{};
    pair_.index_fd = Create("pair");
    pair_.data_fd = Create("pair.dat");
    g_pair = &pair_;
    ASSERT_EQ(file_isam_build_on_handles(REC_LEN, &key_, 0, 512, 0, 2), 0) << g_isam_error;
    ASSERT_NE(g_loaded, nullptr);
  }
  void TearDown() override {
    file_isam_close();
    if (pair_.index_fd >= 0) close(pair_.index_fd);
    if (pair_.data_fd >= 0) close(pair_.data_fd);
    g_pair = nullptr;
    g_loaded = nullptr;
    g_isam = {};
    g_isam_host = g_default_host;
  }
  int Create(const char* name) {
    return open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  int Write(int n) {
    std::string r = record_of(n);
    return file_isam_write(g_loaded, reinterpret_cast<const uint8_t*>(r.data()), REC_LEN, 0, true);
  }
  // Every live record in key order.
  std::vector<std::string> All() {
    std::vector<std::string> out;
    std::vector<uint8_t> rec(REC_LEN);
    IsamKeyDescriptor first = key_;
    for (int rc = file_isam_read(g_loaded, &first, -1, nullptr, 0, false, rec.data()); rc == 0;
         rc = file_isam_read(g_loaded, nullptr, -1, nullptr, 2, false, rec.data())) {
      out.emplace_back(rec.begin(), rec.end());
    }
    EXPECT_TRUE(g_isam_error == ISAM_END || g_isam_error == ISAM_NOT_FOUND) << g_isam_error;
    return out;
  }
  static void Collect(void* context, const char* line) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line);
  }

  testsupport::TempDir dir_{"isam-engine"};
  IsamKeyDescriptor key_ = unique_key();
  TestPair pair_{};
};

// Enough records in a shuffled order to split leaves and grow the tree; a
// key given twice refused; deleted records gone from the order; the pair
// checks clean and reads the same after the engine lets it go and opens
// it again.
TEST_F(IsamEngineAlone, KeepsKeyOrderThroughSplitsDeletesAndAReopen) {
  std::vector<int> numbers(400);
  std::iota(numbers.begin(), numbers.end(), 0);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(69));
  for (int n : numbers) ASSERT_EQ(Write(n), 0) << n << ": engine error " << g_isam_error;
  EXPECT_EQ(Write(123), -1);
  EXPECT_EQ(g_isam_error, ISAM_DUPLICATE);

  for (int n = 0; n < 400; n += 3) {
    std::string r = record_of(n);
    ASSERT_EQ(file_isam_read(g_loaded, nullptr, KEY_LEN, reinterpret_cast<const uint8_t*>(r.data()), 5, true,
                             nullptr),
              0)
        << n;
    ASSERT_EQ(file_isam_delete(g_loaded), 0) << n << ": engine error " << g_isam_error;
  }
  std::vector<std::string> expected;
  for (int n = 0; n < 400; ++n) {
    if (n % 3 != 0) expected.push_back(record_of(n));
  }
  EXPECT_EQ(All(), expected);

  std::vector<std::string> findings;
  EXPECT_EQ(isam_check_loaded(Collect, &findings), ISAM_CHECK_CLEAN) << ::testing::PrintToString(findings);

  file_isam_close();
  EXPECT_EQ(g_loaded, nullptr);
  ASSERT_EQ(file_isam_open_header(), 0) << g_isam_error;
  EXPECT_EQ(All(), expected);
}

// Failures come back as the engine's own numbers, never as a crash: an OS
// error of a write is the error number itself, and an engine whose host
// was never installed refuses to open a pair.
TEST_F(IsamEngineAlone, FailuresAnswerWithTheEnginesOwnNumbers) {
  ASSERT_EQ(Write(1), 0) << g_isam_error;
  g_fail_writes_with = EIO;
  EXPECT_EQ(Write(2), -1);
  EXPECT_EQ(g_isam_error, EIO);
  g_fail_writes_with = 0;
  EXPECT_EQ(All(), std::vector<std::string>{record_of(1)});

  file_isam_close();
  g_isam_host = g_default_host;
  EXPECT_EQ(file_isam_open_header(), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  uint8_t byte = 0;
  EXPECT_EQ(file_isam_os_read_at(0, &byte, 1, 0), -1);
  EXPECT_EQ(g_isam_error, ENODEV);
  g_isam_host = g_test_host;
}

// What the engine tells its host of a pair: the record length at open, a
// key length that only rises as indexes come; and what it reads of the
// pair through the host: the size of its files, which the checker holds
// against the header.
TEST_F(IsamEngineAlone, TellsItsHostTheLengthsAndMeasuresTheFilesThroughIt) {
  EXPECT_EQ(pair_.rec_len, REC_LEN);
  EXPECT_EQ(pair_.key_len, KEY_LEN);
  IsamKeyDescriptor longer{};
  longer.parts = 1;
  longer.flags = KEY_DUPLICATES;
  longer.part[0] = IsamKeyPart{6, 10, 0, 0};
  ASSERT_EQ(file_isam_add_index(g_loaded, &longer), 0) << g_isam_error;
  EXPECT_EQ(pair_.key_len, 10);
  IsamKeyDescriptor shorter = longer;
  shorter.part[0] = IsamKeyPart{6, 2, 0, 0};
  ASSERT_EQ(file_isam_add_index(g_loaded, &shorter), 0) << g_isam_error;
  EXPECT_EQ(pair_.key_len, 10);

  std::vector<std::string> findings;
  ASSERT_EQ(isam_check_loaded(Collect, &findings), ISAM_CHECK_CLEAN) << ::testing::PrintToString(findings);
  off_t end = lseek(pair_.index_fd, 0, SEEK_END);
  ASSERT_EQ(pwrite(pair_.index_fd, "x", 1, end), 1);
  findings.clear();
  EXPECT_EQ(isam_check_loaded(Collect, &findings), ISAM_CHECK_DAMAGE);
  EXPECT_NE(::testing::PrintToString(findings).find("index file holds"), std::string::npos)
      << ::testing::PrintToString(findings);
}

// A pair its host lets keep a cache reads the change counter (and every
// header field) through its mapped header page: a read by key that the
// kept images answer makes no transfer of the header, LOCKed or not. One
// the host does not let cache reads the counter from the file at every
// call, as another process may have changed it.
TEST_F(IsamEngineAlone, ReadsTheChangeCounterThroughTheMappingOrFromTheFile) {
  for (int n = 0; n < 20; ++n) ASSERT_EQ(Write(n), 0) << g_isam_error;
  std::string r = record_of(7);
  auto header_reads_of_a_read = [&] {
    isam_forget_counter();
    g_header_reads = 0;
    EXPECT_EQ(file_isam_read(g_loaded, nullptr, KEY_LEN, reinterpret_cast<const uint8_t*>(r.data()), 5, true,
                             nullptr),
              0)
        << g_isam_error;
    return g_header_reads;
  };
  header_reads_of_a_read();
  EXPECT_EQ(header_reads_of_a_read(), 0);
  pair_.locked = true;
  EXPECT_EQ(header_reads_of_a_read(), 0);
  pair_.locked = false;
  file_isam_close();
  pair_.cache = false;
  ASSERT_EQ(file_isam_open_header(), 0) << g_isam_error;
  EXPECT_EQ(g_loaded->header_map, nullptr);
  header_reads_of_a_read();
  EXPECT_GT(header_reads_of_a_read(), 0);
  pair_.locked = true;
  EXPECT_GT(header_reads_of_a_read(), 0);
}

// A read runs without the use lock while the change counter stands where
// the pair was whole: it answers from the kept images and reads what they
// lack from the files with no lock at all. When the counter moved before
// it began it starts only if no writer is inside a change (the images go
// first); when it moved while the read ran (a writer began) the read takes
// the lock, starts again under it from the cursor it started on and
// answers what the writer left. A lock it cannot have fails the read and
// moves nothing.
namespace lockless {
int g_takes = 0;
bool g_grant = true;
bool g_idle = true;  // what the probe of the use lock answers
int g_probes = 0;
bool Take() {
  ++g_takes;
  return g_grant;
}
bool Idle() {
  ++g_probes;
  return g_idle;
}
}  // namespace lockless

TEST_F(IsamEngineAlone, ReadsWithoutTheLockStartAgainWhenAWriterBeganFirst) {
  for (int n = 0; n < 40; ++n) ASSERT_EQ(Write(n), 0) << g_isam_error;
  std::string target = record_of(7);
  std::vector<uint8_t> got(REC_LEN);
  auto read7 = [&] {
    return file_isam_read(g_loaded, nullptr, KEY_LEN, reinterpret_cast<const uint8_t*>(target.data()), 5, true,
                          got.data());
  };
  isam_forget_counter();
  ASSERT_EQ(read7(), 0) << g_isam_error;  // the images of its path kept
  uint32_t slot = g_isam_found.ptr;
  // Another process's rewrite of record 7: the counter first, then the bytes.
  auto bump = [&] {
    uint8_t c[4];
    ASSERT_EQ(pread(pair_.index_fd, c, 4, IH_COUNTER), 4);
    uint32_t v = (uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3]) + 1;
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    ASSERT_EQ(pwrite(pair_.index_fd, b, 4, IH_COUNTER), 4);
  };
  auto rewrite7 = [&](char mark) {
    bump();
    std::string changed = target;
    changed[REC_LEN - 1] = mark;
    off_t at = static_cast<off_t>(slot - 1) * (REC_LEN + 1);
    ASSERT_EQ(pwrite(pair_.data_fd, changed.data(), REC_LEN, at), REC_LEN);
    target = changed;
  };
  enum When { NEVER, BEFORE_BEGIN, DURING_READ };
  struct Case {
    const char* name;
    bool drop_data;  // the record's block not kept: the read must reach the file
    When writer;
    bool idle;   // no writer inside a change when the counter moved
    bool grant;  // the lock, when the read comes to need it
    bool begins;
    int takes;
    int rc;
  };
  const Case cases[] = {
      {"all kept", false, NEVER, true, true, true, 0, 0},
      {"file reached, nothing changed", true, NEVER, true, true, true, 0, 0},
      {"a writer began while the file was read", true, DURING_READ, true, true, true, 1, 0},
      {"a writer began, lock refused", true, DURING_READ, true, false, true, 1, -1},
      {"a writer finished before the read", false, BEFORE_BEGIN, true, true, true, 0, 0},
      {"a writer is inside a change", false, BEFORE_BEGIN, false, true, false, 0, 0},
  };
  char mark = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isam_forget_counter();
    ASSERT_EQ(read7(), 0) << g_isam_error;
    if (c.drop_data) isam_data_cache_drop();
    if (c.writer == BEFORE_BEGIN) rewrite7(mark++);
    std::string before_read = target;
    if (c.writer == DURING_READ) g_after_next_read = [&] { rewrite7(mark++); };
    lockless::g_takes = 0;
    lockless::g_probes = 0;
    lockless::g_grant = c.grant;
    lockless::g_idle = c.idle;
    int32_t before = g_loaded->current_record;
    g_loaded->current_record = 0;  // a mark the read either moves or leaves
    isam_forget_counter();
    ASSERT_EQ(isam_lockless_begin(g_loaded, lockless::Take, lockless::Idle), c.begins);
    // The use lock is probed only when the counter moved.
    EXPECT_EQ(lockless::g_probes, c.writer == BEFORE_BEGIN ? 1 : 0);
    std::fill(got.begin(), got.end(), 0);
    EXPECT_EQ(read7(), c.rc) << g_isam_error;
    EXPECT_EQ(lockless::g_takes, c.takes);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(got.begin(), got.end()), target);
      EXPECT_NE(target, c.writer == DURING_READ ? before_read : "");
      EXPECT_EQ(g_loaded->current_record, static_cast<int32_t>(slot));
    } else {
      EXPECT_TRUE(isam_lockless_failed());
      EXPECT_EQ(g_loaded->current_record, 0);
    }
    isam_lockless_end();
    g_after_next_read = nullptr;
    g_loaded->current_record = before;
  }
  // Without the probe a moved counter runs nothing without the lock until
  // a locked read has kept the images again.
  isam_forget_counter();
  bump();
  EXPECT_FALSE(isam_lockless_begin(g_loaded, lockless::Take, nullptr));
  ASSERT_EQ(read7(), 0) << g_isam_error;
  isam_forget_counter();
  EXPECT_TRUE(isam_lockless_begin(g_loaded, lockless::Take, nullptr));
  isam_lockless_end();
}

// Another process's change that began (its counter moved, none of its
// bytes yet written) before a read without the lock, and wrote its bytes
// after that read: the counter stands where the read found it, yet the
// nodes that read decoded are no longer the file's. A read and a write
// under the lock at that counter see the change and build on it.
namespace shared_counts {
std::atomic<uint32_t> g_announced{0};
std::atomic<uint32_t> g_writers{0};
std::atomic<uint32_t> g_untracked{0};
std::atomic<uint32_t> g_regions[ISAM_REGION_BUCKETS];
bool Map(IsamPair*, IsamChangeMap* out) {
  *out = IsamChangeMap{&g_announced, &g_writers, g_regions, &g_untracked};
  return true;
}
}  // namespace shared_counts

TEST_F(IsamEngineAlone, AChangeDoneAfterAReadWithoutTheLockBeganReachesTheNextWriter) {
  g_isam_host.change_map = shared_counts::Map;
  auto bytes_of = [](int fd) {
    std::string b(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    return b;
  };
  auto put = [](int fd, const std::string& b) {
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(b.size())), 0);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  };
  auto read_key = [&](int n) {
    std::string r = record_of(n);
    return file_isam_read(g_loaded, nullptr, KEY_LEN, reinterpret_cast<const uint8_t*>(r.data()), 5, true, nullptr);
  };
  for (int n = 0; n < 10; ++n) ASSERT_EQ(Write(n), 0) << g_isam_error;
  // The other process's write of record 50, made here and undone: its
  // bytes, counter included, are what that process leaves.
  const std::string index_before = bytes_of(pair_.index_fd);
  const std::string data_before = bytes_of(pair_.data_fd);
  ASSERT_EQ(Write(50), 0) << g_isam_error;
  const std::string index_after = bytes_of(pair_.index_fd);
  const std::string data_after = bytes_of(pair_.data_fd);
  file_isam_close();
  put(pair_.index_fd, index_before);
  put(pair_.data_fd, data_before);
  ASSERT_EQ(file_isam_open_header(), 0) << g_isam_error;
  isam_forget_counter();
  ASSERT_EQ(read_key(7), 0) << g_isam_error;

  // It tells its change and moves the counter; a read without the lock
  // runs before its first byte.
  IsamChangeMap map{};
  ASSERT_TRUE(shared_counts::Map(nullptr, &map));
  map.announced->fetch_add(1);
  ASSERT_EQ(pwrite(pair_.index_fd, index_after.data() + IH_COUNTER, 4, IH_COUNTER), 4);
  isam_forget_counter();
  ASSERT_TRUE(isam_lockless_begin(g_loaded, lockless::Take, lockless::Idle));
  EXPECT_EQ(read_key(7), 0) << g_isam_error;
  isam_lockless_end();
  isam_regions_open(map, 0, 0, static_cast<uint32_t>(index_after.size()));
  isam_regions_open(map, 1, 0, static_cast<uint32_t>(data_after.size()));
  put(pair_.index_fd, index_after);
  put(pair_.data_fd, data_after);
  isam_regions_close(map);

  isam_forget_counter();
  EXPECT_EQ(read_key(50), 0) << g_isam_error;
  ASSERT_EQ(Write(60), 0) << g_isam_error;
  std::vector<std::string> expected;
  for (int n = 0; n < 10; ++n) expected.push_back(record_of(n));
  expected.push_back(record_of(50));
  expected.push_back(record_of(60));
  EXPECT_EQ(All(), expected);
  std::vector<std::string> findings;
  EXPECT_EQ(isam_check_loaded(Collect, &findings), ISAM_CHECK_CLEAN) << ::testing::PrintToString(findings);
}

// A new pair is of the variant its host names, and an MSORT pair whose
// variant byte says hidden carries the magic no open recognises; a type
// that names no pair builds nothing.
TEST_F(IsamEngineAlone, BuildsTheVariantItsHostNames) {
  file_isam_close();
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t flags;
    uint8_t magic[2];
  };
  const Case cases[] = {
      {"msort", ISAM_TYPE_MSORT, 0, {0xD4, 0xC2}},
      {"hidden", ISAM_TYPE_MSORT, ISAM_FLAGS_HIDDEN, {0xD4, 0xD6}},
      {"sisam", ISAM_TYPE_SISAM, ISAM_FLAGS_HIDDEN, {0xFE, 0x53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPair pair;
    pair.type = c.type;
    pair.flags = c.flags;
    pair.index_fd = Create(c.name);
    pair.data_fd = Create((std::string(c.name) + ".dat").c_str());
    g_pair = &pair;
    ASSERT_EQ(isam_build_check(REC_LEN, &key_, 512, 0, 2), 0) << g_isam_error;
    ASSERT_EQ(isam_build_write(REC_LEN, &key_, 0, 512, 0, 2), 0) << g_isam_error;
    uint8_t magic[2] = {};
    EXPECT_EQ(pread(pair.index_fd, magic, 2, 0), 2);
    EXPECT_EQ(magic[0], c.magic[0]);
    EXPECT_EQ(magic[1], c.magic[1]);
    close(pair.index_fd);
    close(pair.data_fd);
  }
  TestPair text;
  text.type = 3;
  g_pair = &text;
  EXPECT_EQ(isam_build_check(REC_LEN, &key_, 512, 0, 2), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  g_pair = &pair_;
}

}  // namespace
