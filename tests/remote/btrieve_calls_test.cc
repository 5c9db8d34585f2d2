// The record manager's call wrappers with a fake BTRCALL and the injected
// pause: the status mapping, the status-85 sniff, the busy retries, the
// paths a file is opened under, and the key buffer size every call passes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "remote/btrieve.h"
#include "remote/remote.h"
#include "tests/files/native_fixture.h"

namespace {

struct FakeCall {
  uint16_t op;
  uint8_t key_len;
  int8_t key_no;
  std::string key;
};
std::vector<FakeCall> g_calls;
std::deque<int> g_answers;  // statuses to give, then 0
int g_answer_always = -1;   // when >= 0: every call's status
int g_pauses_ms = 0;

int fake_btrcall(uint16_t op, void*, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t key_no) {
  g_calls.push_back({op, key_len, key_no, std::string(static_cast<const char*>(key))});
  if (op == 22 && *len >= 4) std::memcpy(data, "\x10\x20\x00\x00", 4);
  if (g_answer_always >= 0) return g_answer_always;
  if (g_answers.empty()) return 0;
  int st = g_answers.front();
  g_answers.pop_front();
  return st;
}

void count_pause(int ms) { g_pauses_ms += ms; }

// A Linux folder as the language names it: drive C, backslashes.
std::string Language(const std::string& dir) {
  std::string out = "C:" + dir;
  for (char& c : out) c = c == '/' ? '\\' : c;
  return out;
}

class BtrieveCallsTest : public native_test::NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    io_.assign(4096, 0);
    g_io_buffer = io_.data();
    g_io_buffer_cap = static_cast<uint32_t>(io_.size());
    g_btrcall = reinterpret_cast<void*>(fake_btrcall);
    old_pause_ = g_btrieve_pause;
    g_btrieve_pause = count_pause;
    g_calls.clear();
    g_answers.clear();
    g_answer_always = -1;
    g_pauses_ms = 0;
    std::memset(&channel_, 0, sizeof channel_);
    g_cur_chan_ctx.btr_block = &channel_;
  }
  void TearDown() override {
    g_btrcall = nullptr;
    g_btrieve_pause = old_pause_;
    g_io_buffer = nullptr;
    g_io_buffer_cap = 0;
    g_opt_readonly = 0;
    NativeFixture::TearDown();
  }
  std::vector<uint8_t> io_;
  BtrChannel channel_;
  void (*old_pause_)(int) = nullptr;
};

TEST_F(BtrieveCallsTest, EveryStatusHasItsCause) {
  struct Row {
    std::vector<int> statuses;
    ErrorFlagWord cause;
  };
  const Row rows[] = {
      {{2, 30}, ERRF_PROGRAM_FORMAT},
      {{3, 12, 25, 35, 59}, ERRF_NOT_FOUND},
      {{4, 5, 6, 7, 10, 26, 27, 29, 44, 45, 48, 49, 55, 56}, ERRF_KEY},
      {{9}, ERRF_END_OF_FILE},
      {{11, 34}, ERRF_NAME_OR_KEY},
      {{18, 86, 87}, ERRF_DISK_FULL},
      {{21, 22, 23, 24, 28}, ERRF_END_OF_RECORD},
      {{40, 47}, ERRF_CAPACITY},
      {{46, 80, 81, 84, 94}, ERRF_BUSY},
      {{1, 8, 20, 99}, ERRF_GENERAL},
  };
  for (const Row& row : rows) {
    for (int st : row.statuses) {
      file_btrieve_status_to_flags(st);
      EXPECT_EQ(g_io_status, ERRF_FAILED | row.cause) << st;
      EXPECT_EQ(g_os_errno, static_cast<uint32_t>(st));
      EXPECT_EQ(errno, st);
    }
  }
  // A read's end of file and missing key as the statement sees them.
  file_btrieve_status_to_flags(9);
  EXPECT_EQ(g_io_status, 0x40000400u);
  file_btrieve_status_to_flags(4);
  EXPECT_EQ(g_io_status, 0x40000100u);
}

TEST_F(BtrieveCallsTest, StatusEightyFiveReadsTheFilesOwnFirstBytes) {
  OpenFileState* s = State("F.BTR");
  std::snprintf(s->full_path, sizeof s->full_path, "%s", Path("F.BTR").c_str());
  g_cur_file = s;
  auto sniff = [&](const std::string& bytes) {
    Write("F.BTR", bytes);
    file_btrieve_status_to_flags(85);
    return g_io_status & ~ERRF_FAILED;
  };
  std::string plain(26, 'x');
  EXPECT_EQ(sniff(plain), ERRF_PROGRAM_FORMAT);
  EXPECT_EQ(sniff("F" + plain.substr(1)), ERRF_BUSY);
  EXPECT_EQ(sniff("xC" + plain.substr(2)), ERRF_BUSY);
  EXPECT_EQ(sniff(plain.substr(0, 13) + "\xFF" + plain.substr(14)), ERRF_BUSY);
  EXPECT_EQ(sniff("FC" + plain.substr(0, 23)), ERRF_PROGRAM_FORMAT);  // 25 bytes
  // A FIFO or a directory at the path is busy, and nothing blocks.
  unlink(Path("F.BTR").c_str());
  ASSERT_EQ(mkfifo(Path("F.BTR").c_str(), 0600), 0);
  file_btrieve_status_to_flags(85);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  unlink(Path("F.BTR").c_str());
  ASSERT_EQ(mkdir(Path("F.BTR").c_str(), 0700), 0);
  file_btrieve_status_to_flags(85);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  // The key buffer is never taken for a path, whatever it holds.
  std::snprintf(reinterpret_cast<char*>(g_cur_key), CHAN_KEY_AREA, "/dev/zero");
  rmdir(Path("F.BTR").c_str());
  Write("F.BTR", plain);
  file_btrieve_status_to_flags(85);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_PROGRAM_FORMAT);
}

TEST_F(BtrieveCallsTest, BusyStatusesAreRetriedAHundredAndFiftyTimes) {
  g_answers.assign(10, 84);
  EXPECT_EQ(file_btrieve_call_retry(5), 0);
  EXPECT_EQ(g_calls.size(), 11u);
  EXPECT_EQ(g_pauses_ms, 1000);  // about a second
  g_calls.clear();
  g_pauses_ms = 0;
  g_answer_always = 84;
  EXPECT_EQ(file_btrieve_get(5, false, 100), 0);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_BUSY);
  EXPECT_EQ(g_calls.size(), 150u);
  EXPECT_EQ(g_pauses_ms, 149 * 100);
  // Get Position, Unlock and Reset are not retried.
  for (int op : {22, 27}) {
    g_calls.clear();
    if (op == 22) file_btrieve_get_position();
    else file_btrieve_unlock();
    EXPECT_EQ(g_calls.size(), 1u) << op;
  }
  g_calls.clear();
  file_btrieve_reset();
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].op, 28);
  // 80 is not a busy status of the wrapper: the write decides again.
  g_calls.clear();
  g_answer_always = 80;
  EXPECT_EQ(file_btrieve_call_retry(3), 80);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(BtrieveCallsTest, EveryCallPassesTheKeyBuffersRealSize) {
  channel_.key_no = 3;
  file_btrieve_get(12, false, 100);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].op, 412);  // the lock bias while READONLY is off
  EXPECT_EQ(g_calls[0].key_len, CHAN_KEY_AREA);
  EXPECT_EQ(g_calls[0].key_no, 3);
  EXPECT_EQ(g_calls[1].op, 22);  // the position follows a success
  EXPECT_EQ(g_cur_chan_lock_lo, 0x2010u);
  g_opt_readonly = 1;
  g_calls.clear();
  file_btrieve_get(12, false, 100);
  EXPECT_EQ(g_calls[0].op, 12);
  g_calls.clear();
  file_btrieve_stat();
  EXPECT_EQ(g_calls[0].key_no, 0);  // key 0 during Stat, restored after
  EXPECT_EQ(channel_.key_no, 3);
  g_calls.clear();
  OpenFileState* s = State("DATA.BTR");
  EXPECT_EQ(file_btrieve_open_file(s, 2, 0), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].key_len, BTR_PATH_BUFFER - 1);
  EXPECT_EQ(g_calls[0].key_no, -1);
  EXPECT_EQ(g_calls[0].key, Path("DATA.BTR"));  // a Linux path
  EXPECT_EQ(std::string(s->full_path), Language(dir_) + "\\DATA.BTR");
  EXPECT_EQ(channel_.key_no, 3);
}

TEST_F(BtrieveCallsTest, StatGrowsItsBufferWhileTooShort) {
  g_answers = {22, 21, 0};
  ASSERT_EQ(file_btrieve_stat(), 1);
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(btr_io_len(), 512 * 3);
}

TEST_F(BtrieveCallsTest, PathsTakeTheEightDotThreeFormAndTheSubDirectory) {
  struct Case {
    const char* name;
    int subdir;
    const char* path;  // after the disk's directory; null: 0x40000008
  };
  const Case cases[] = {
      {"ABCDEFGH.DAT", 0, "\\ABCDEFGH.DAT"},
      {"ABCDEFGH", 0, "\\ABCDEFGH"},
      {"ABCDEFGHI", 0, nullptr},       // nine characters without a point
      {"ABCDEFGHI.D", 0, nullptr},     // nine before the point
      {"ABCDEFGH.DATA", 0, nullptr},   // thirteen
      {"SUB\\FILE", 0, "\\SUB\\FILE"},
      {"CUSTOM", 2, "\\CU\\CUSTOM"},
      {"X", 2, "\\USR\\X"},
      {"A*B", 0, "\\A#B"},
  };
  for (const Case& c : cases) {
    disk_.subdir_chars = static_cast<uint8_t>(c.subdir);
    OpenFileState* s = State(c.name);
    g_io_status = 0;
    int ok = file_btrieve_build_path(s);
    if (c.path == nullptr) {
      EXPECT_EQ(ok, 0) << c.name;
      EXPECT_EQ(g_io_status, 0x40000008u) << c.name;
    } else {
      EXPECT_EQ(ok, 1) << c.name;
      EXPECT_EQ(std::string(g_btr_path), Language(dir_) + c.path) << c.name;
    }
  }
  disk_.subdir_chars = 0;
  // A path longer than the open's 256-byte key buffer fails before a call:
  // a relative disk in a deep current folder.
  std::string deep = dir_ + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  ASSERT_EQ(std::system(("mkdir -p " + deep).c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  std::snprintf(disk_.argument, sizeof disk_.argument, ".");
  disk_.argument_length = 1;
  OpenFileState* s = State("FILE");
  g_io_status = 0;
  EXPECT_EQ(file_btrieve_open_file(s, 2, 0), 0);
  EXPECT_EQ(g_io_status, 0x40000008u);
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(BtrieveCallsTest, TheOpenTriesTheAlternateUsrDirectoryOnce) {
  disk_.subdir_chars = 2;
  OpenFileState* s = State("CUSTOM");
  g_answer_always = 12;
  EXPECT_EQ(file_btrieve_open_file(s, 2, 0), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].key, Path("CU/CUSTOM"));
  EXPECT_EQ(g_calls[1].key, Path("USR/CUSTOM"));
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
}

}  // namespace

namespace {

int version_status = 0;
int fake_version(uint16_t op, void*, void*, uint32_t*, void*, uint8_t, int8_t) { return op == 26 ? version_status : 1; }

TEST(BtrieveVersion, OnlyStatusZeroIsUsable) {
  version_status = 0;
  EXPECT_EQ(file_btrieve_check_version(reinterpret_cast<void*>(fake_version)), 1);
  version_status = 6;
  EXPECT_EQ(file_btrieve_check_version(reinterpret_cast<void*>(fake_version)), 0);
}

}  // namespace
