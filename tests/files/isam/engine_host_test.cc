// The pair engine on its own: linked with the value core and the platform
// only, its two files reached through a host of the test's making (plain
// positioned transfers on two descriptors), as any caller besides the
// channel drivers would use it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/isam/isam.h"
#include "tests/support/test_temp.h"

namespace {

// The host: one pair, the descriptors of its index file (selector 0) and
// its data file (selector 1), and a write failure a test may arm.
OpenFileState* g_pair = nullptr;
IsamFileControl* g_loaded = nullptr;
int g_fail_writes_with = 0;

int fd_of(int selector) { return selector == 0 ? g_pair->data_handle : g_pair->index_handle; }

int64_t host_read(uint64_t offset, uint8_t* buffer, uint32_t length, int selector) {
  ssize_t n = pread(fd_of(selector), buffer, length, static_cast<off_t>(offset));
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
    [] { return g_pair; },
    [](OpenFileState* pair) { g_pair = pair; },
    [] { return g_loaded; },
    [](IsamFileControl* fc) { g_loaded = fc; },
    []() -> uint8_t { return 0; },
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
    state_ = OpenFileState{};
    state_.file_type = 7;  // SISAM
    state_.data_handle = Create("pair");
    state_.index_handle = Create("pair.dat");
    g_pair = &state_;
    ASSERT_EQ(file_isam_build_on_handles(REC_LEN, &key_, 0, 512, 0, 2), 0) << g_isam_error;
    ASSERT_NE(g_loaded, nullptr);
  }
  void TearDown() override {
    file_isam_close();
    if (state_.data_handle >= 0) close(state_.data_handle);
    if (state_.index_handle >= 0) close(state_.index_handle);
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
  OpenFileState state_{};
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

}  // namespace
