// The MSORT and SISAM driver on channels: the channel's key cursor through
// READ, EXTRACT, FIND, PREAD, WRITE and REMOVE, the key functions, sort
// switches, the file-level operations, and in real processes the record
// locks and the busy answers of LOCK and the structure changes.
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/file_stamp.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "files/pair.h"
#include "files/sisam.h"
#include "isam_fixture.h"
#include "platform/os_clock.h"
#include "values/errors.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

constexpr int REC = 20;
constexpr int BUSY = 32767;  // error 0 as err_flags_to_basic gives it

class SisamDriver : public IsamFixture {
 protected:
  void SetUp() override {
    IsamFixture::SetUp();
    os_set_pause_hook(nullptr);
    g_waitlock = 0;
    g_opt_dom_line = 0;
    g_opt_srt_given = 0;
  }
  void TearDown() override {
    g_waitlock = 15;
    g_opt_srt_given = 0;
    g_opt_key_given = 0;
    g_stmt_opcode = 0;
    IsamFixture::TearDown();
  }
  // A SISAM pair: a unique key at 0-4 and a duplicates sort at 5-6.
  void Make(const std::string& name, int type = FILE_SISAM) {
    name_ = name;
    const char* primary = type == FILE_MSORT ? "P" : "";
    OpenFileState* s = Build(name, type, REC, Key(0, {{0, 5, 0, 0}}, primary), 512);
    ASSERT_NE(s, nullptr);
    IsamKeyDescriptor d = Key(KEY_DUPLICATES, {{5, 2, 0, 0}}, type == FILE_MSORT ? "D" : "");
    ASSERT_EQ(file_isam_add_index(Control(), &d), 0);
    file_unhold();
    ClosePair(s);
  }
  OpenFileState* OpenChannel(uint16_t task = 0, uint16_t channel = 1) {
    OpenFileState* s = State(name_);
    g_task_no = task;
    Select(s, channel);
    g_io_status = 0;
    g_io_op = CHAN_OP_OPEN;
    if (!file_local_open(2)) return nullptr;
    EXPECT_EQ(g_cur_driver, &file_sisam_driver);
    g_cur_chan_ctx.terminator = 0x8A;
    if (Op(CHAN_OP_COMPLETE_OPEN) != 0) return nullptr;
    return s;
  }
  void CloseChannel() {
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_status = 0;
    g_io_op = op;
    file_sisam_driver();
    return g_io_status;
  }
  void PlaceKey(const std::string& key) {
    g_opt_key_given = key.empty() ? 0 : 1;
    g_io_data_len = static_cast<uint32_t>(key.size());
    std::memset(g_io_buffer, 0, g_cur_key_len);
    std::memcpy(g_io_buffer, key.data(), key.size());
  }
  // A statement's read: the record read, or "!" and the BASIC error.
  std::string Read(uint8_t stmt, const std::string& key = "") {
    g_stmt_opcode = stmt;
    PlaceKey(key);
    ErrorFlagWord st = Op(CHAN_OP_READ);
    g_opt_key_given = 0;
    if (st != 0) return "!" + std::to_string(err_flags_to_basic(st));
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    std::string r(reinterpret_cast<char*>(g_io_buffer + g_cur_key_len + 2), n);
    while (!r.empty() && (r.back() == 0 || r.back() == ' ')) r.pop_back();
    return r;
  }
  int Write(const std::string& record, bool dom = false) {
    g_stmt_opcode = local_stmt::WRITE;
    g_opt_dom_line = dom ? 100 : 0;
    PlaceKey("");
    uint16_t n = static_cast<uint16_t>(record.size());
    std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
    std::memcpy(g_io_buffer + g_cur_key_len + 2, record.data(), record.size());
    ErrorFlagWord st = Op(CHAN_OP_WRITE);
    g_opt_dom_line = 0;
    return st == 0 ? 0 : err_flags_to_basic(st);
  }
  int Remove(const std::string& key) {
    PlaceKey(key);
    ErrorFlagWord st = Op(CHAN_OP_REMOVE);
    g_opt_key_given = 0;
    return st == 0 ? 0 : err_flags_to_basic(st);
  }
  std::string KeyFn(uint32_t op) {
    ErrorFlagWord st = Op(op);
    if (st != 0) return "!" + std::to_string(err_flags_to_basic(st));
    std::string k(reinterpret_cast<char*>(g_io_buffer), g_cur_key_len);
    while (!k.empty() && k.back() == 0) k.pop_back();
    return k;
  }
  void Sort(const char* name) {
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    std::memcpy(g_opt_srt, name, std::strlen(name));
    g_opt_srt_given = 1;
  }
  void Fill() {
    for (const char* r : {"AAAA1X1", "BBBB2X2", "CCCC3X1", "DDDD4X2", "EEEE5X1"}) ASSERT_EQ(Write(r), 0) << r;
  }
  pid_t Child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      os_set_pause_hook(nullptr);
      _exit(body());
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  }
  std::string name_;
};

// The Part's cases as one script on one channel.
TEST_F(SisamDriver, ChannelCursorScript) {
  Make("SC");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  // A fresh cursor: the first record after a sort switch back.
  Sort("0");
  EXPECT_EQ(Read(local_stmt::READ, "AAAA1"), "AAAA1X1");
  g_opt_srt_given = 0;
  // READ then READ: consecutive records; EXTRACT then READ: the same twice.
  EXPECT_EQ(Read(local_stmt::READ), "BBBB2X2");
  EXPECT_EQ(Read(local_stmt::EXTRACT), "CCCC3X1");
  EXPECT_EQ(g_cur_key_valid, 1);
  EXPECT_EQ(Read(local_stmt::READ), "CCCC3X1");
  EXPECT_EQ(g_cur_key_valid, 0);
  EXPECT_EQ(Read(local_stmt::READ), "DDDD4X2");
  // A missing KEY= is error 11; the next READ takes the first key above it.
  EXPECT_EQ(Read(local_stmt::READ, "BBBB3"), "!11");
  EXPECT_EQ(Read(local_stmt::READ), "CCCC3X1");
  // FIND with a missing key moves nothing.
  EXPECT_EQ(Read(local_stmt::FIND, "ZZZZZ"), "!11");
  EXPECT_EQ(Read(local_stmt::READ), "DDDD4X2");
  // PREAD goes back; at the start it is end of file (2).
  EXPECT_EQ(Read(local_stmt::PREAD), "CCCC3X1");
  EXPECT_EQ(Read(local_stmt::READ, "AAAA1"), "AAAA1X1");
  EXPECT_EQ(Read(local_stmt::PREAD), "!2");
  // KEY= longer than the sort's key: the character code '.' (46).
  Read(local_stmt::READ, "AAAA1X");
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_CHAR_CODE);
  EXPECT_EQ(g_last_error, '.');
  // WRITE of an existing primary key without DOM= replaces the record...
  EXPECT_EQ(Write("BBBB2Y9"), 0);
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2Y9");
  // ... and with DOM= branches (11).
  EXPECT_EQ(Write("BBBB2Z9", true), 11);
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2Y9");
  // REMOVE without KEY= is 11.
  EXPECT_EQ(Remove(""), 11);
  EXPECT_EQ(Remove("CCCC3"), 0);
  EXPECT_EQ(Read(local_stmt::READ, "CCCC3"), "!11");
  EXPECT_EQ(Read(local_stmt::READ), "DDDD4X2");
  // PREAD right after a SRT= switch is end of file.
  Sort("1");
  EXPECT_EQ(Read(local_stmt::PREAD), "!2");
  // The duplicates sort: X1 records in filing order, then X2.
  EXPECT_EQ(Read(local_stmt::READ), "AAAA1X1");
  g_opt_srt_given = 0;
  EXPECT_EQ(Read(local_stmt::READ), "EEEE5X1");
  EXPECT_EQ(Read(local_stmt::READ), "DDDD4X2");
  EXPECT_EQ(Read(local_stmt::READ), "BBBB2Y9");
  EXPECT_EQ(Read(local_stmt::READ), "!2");
  // REMOVE without KEY= after an EXTRACT in the duplicates sort: the
  // statement hands over that sort's key, the record extracted goes.
  Sort("1");
  EXPECT_EQ(Read(local_stmt::EXTRACT, "X2"), "DDDD4X2");
  g_opt_srt_given = 0;
  std::memset(g_io_buffer, 0, g_cur_key_len);
  std::memcpy(g_io_buffer, g_cur_key, g_cur_key_len);
  EXPECT_EQ(Op(CHAN_OP_REMOVE), 0u);
  Sort("0");
  EXPECT_EQ(Read(local_stmt::READ, "DDDD4"), "!11");
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2Y9");
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

// At either end the record read last stays current: a PREAD that ran into
// the start leaves the next READ on the first record; a READ that ran into
// the end leaves the next PREAD on the record before the last, and a READ
// stays at the end.
TEST_F(SisamDriver, ReadsTurnBackAtTheEnds) {
  Make("SE");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2X2");
  EXPECT_EQ(Read(local_stmt::PREAD), "AAAA1X1");
  EXPECT_EQ(Read(local_stmt::PREAD), "!2");
  EXPECT_EQ(Read(local_stmt::PREAD), "!2");
  EXPECT_EQ(Read(local_stmt::READ), "AAAA1X1");
  EXPECT_EQ(Read(local_stmt::READ), "BBBB2X2");
  EXPECT_EQ(Read(local_stmt::READ, "EEEE5"), "EEEE5X1");
  EXPECT_EQ(Read(local_stmt::READ), "!2");
  EXPECT_EQ(Read(local_stmt::READ), "!2");
  EXPECT_EQ(Read(local_stmt::PREAD), "DDDD4X2");
  // The same at the start of the duplicates sort.
  Sort("1");
  EXPECT_EQ(Read(local_stmt::READ, "X1"), "AAAA1X1");
  g_opt_srt_given = 0;
  EXPECT_EQ(Read(local_stmt::PREAD), "!2");
  EXPECT_EQ(Read(local_stmt::READ), "AAAA1X1");
  EXPECT_EQ(Read(local_stmt::READ), "CCCC3X1");
  CloseChannel();
}

TEST_F(SisamDriver, KeyFunctionsNameTheNextReadWithoutMovingIt) {
  Make("SK");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  EXPECT_EQ(KeyFn(CHAN_OP_FIRST_KEY), "AAAA1");
  EXPECT_EQ(KeyFn(CHAN_OP_LAST_KEY), "EEEE5");
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2X2");
  EXPECT_EQ(KeyFn(CHAN_OP_NEXT_KEY), "CCCC3");
  EXPECT_EQ(KeyFn(CHAN_OP_NEXT_KEY), "CCCC3");  // again until a read moves on
  EXPECT_EQ(Read(local_stmt::READ), "CCCC3X1");
  EXPECT_EQ(KeyFn(CHAN_OP_PREVIOUS_KEY), "BBBB2");
  EXPECT_EQ(Read(local_stmt::PREAD), "BBBB2X2");
  // IND( gives the record number - 1 of the next record.
  EXPECT_EQ(Op(CHAN_OP_RECORD_INDEX), 0u);
  EXPECT_EQ(g_cur_rec_index, 2u);
  // With SRT= the named sort's key of that record.
  Sort("1");
  EXPECT_EQ(KeyFn(CHAN_OP_FIRST_KEY), "X1");
  g_opt_srt_given = 0;
  EXPECT_EQ(Read(local_stmt::READ, "EEEE5"), "EEEE5X1");
  EXPECT_EQ(KeyFn(CHAN_OP_NEXT_KEY), "!2");
  // Op 28 counts the live records; 10 and 15 are refused.
  EXPECT_EQ(Op(CHAN_OP_FILE_INFO), 0u);
  EXPECT_EQ(g_cur_file->count, 5u);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_LOAD)), 17);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_SAVE_PROGRAM)), 17);
  CloseChannel();
}

TEST_F(SisamDriver, BeforeImageLeavesPositionAndSort) {
  Make("SB");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  Sort("1");
  EXPECT_EQ(Read(local_stmt::READ), "AAAA1X1");
  g_opt_srt_given = 0;
  IsamFileControl* fc = sisam_control();
  int16_t sort = fc->current_index;
  struct Case {
    uint8_t key_given;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {0xAF, "DDDD4", "DDDD4X2"},     // the key as the remove hooks give it
      {0, "CCCC3new", "CCCC3X1"},     // the key built from a record
      {1, "EEEE5new", ""},            // only the key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::memset(g_io_buffer, 0, g_cur_key_len + 2u + REC);
    if (c.key_given == 0xAF) {
      std::memcpy(g_io_buffer, c.in.data(), c.in.size());
    } else {
      uint16_t n = static_cast<uint16_t>(c.in.size());
      std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
      std::memcpy(g_io_buffer + g_cur_key_len + 2, c.in.data(), c.in.size());
    }
    g_opt_key_given = c.key_given;
    ASSERT_EQ(Op(CHAN_OP_BEFORE_IMAGE), 0u);
    g_opt_key_given = 0;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 5), c.in.substr(0, 5));
    if (!c.out.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + g_cur_key_len + 2), 7), c.out);
    }
    EXPECT_EQ(fc->current_index, sort);
  }
  // The position stayed: the next READ on the duplicates sort.
  EXPECT_EQ(Read(local_stmt::READ), "CCCC3X1");
  CloseChannel();
}

TEST_F(SisamDriver, AddsortAndRemsortRules) {
  Make("SA");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  IsamCreateBlock block{};
  block.indexes = 1;
  g_cur_file->sort_table = reinterpret_cast<uint8_t*>(&block);
  struct Case {
    IsamKeyDescriptor d;
    int error;
  };
  IsamKeyDescriptor nine = Key(0, {{0, 1, 0, 0}, {1, 1, 0, 0}, {2, 1, 0, 0}, {3, 1, 0, 0}, {4, 1, 0, 0},
                                   {5, 1, 0, 0}, {6, 1, 0, 0}, {7, 1, 0, 0}, {8, 1, 0, 0}});
  const Case cases[] = {
      {Key(KEY_DUPLICATES, {{7, 3, 0, 0}}, "NAMED"), 17},  // SISAM sorts are unnamed
      {nine, 17},                                          // at most 8 parts
      {Key(0, {{6, 1, 0, 0}}), 11},                        // unique, but 1 three times
      {Key(KEY_DUPLICATES, {{2, 3, 0, 0}}), 0},
  };
  for (const Case& c : cases) {
    block.keys[0] = c.d;
    EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_ADD_SORT)), c.error == 0 ? 103 : c.error);
  }
  g_cur_file->sort_table = nullptr;
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  Sort("2");
  EXPECT_EQ(Read(local_stmt::READ), "AAAA1X1");
  Sort("0");
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_REMOVE_SORT)), 50);
  Sort("2");
  EXPECT_EQ(Op(CHAN_OP_REMOVE_SORT), 0u);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_REMOVE_SORT)), 17);
  g_opt_srt_given = 0;
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

TEST_F(SisamDriver, InitfileEmptiesThePairAndKeepsItsSorts) {
  Make("SI");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  EXPECT_EQ(Op(CHAN_OP_INITIALISE), 0u);
  EXPECT_EQ(Op(CHAN_OP_FILE_INFO), 0u);
  EXPECT_EQ(g_cur_file->count, 0u);
  EXPECT_EQ(Read(local_stmt::READ), "!2");
  EXPECT_EQ(Write("QQQQ1X7"), 0);
  Sort("1");
  EXPECT_EQ(Read(local_stmt::READ), "QQQQ1X7");
  g_opt_srt_given = 0;
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

// An INITFILE whose new pair cannot be put in place fails and keeps the
// old pair. The new files' descriptors, locked before the rename, are
// closed: a file opened next on one of those numbers locks for real, and
// does not take over the locks the closed one held.
TEST_F(SisamDriver, AFailedInitfileLeavesNoLocksToTheNextDescriptors) {
  Make("SF");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  const LocalFaultHook old = file_local_set_fault_hook([](LocalFaultPoint p) { return p == LOCAL_FAULT_RENAME ? EXDEV : 0; });
  EXPECT_NE(Op(CHAN_OP_INITIALISE), 0u);
  file_local_set_fault_hook(old);
  EXPECT_EQ(Read(local_stmt::READ, "AAAA1"), "AAAA1X1");
  CloseChannel();
  const std::string other = Path("OTHER");
  const int probe = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(probe, 0);
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    const int fd = open(other.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    EXPECT_FALSE(lock_os_holds(fd, LOCK_PAIR_FILE_BYTE, LOCK_PAIR_RANGE)) << "descriptor " << fd;
    const uint64_t own = LOCK_PAIR_FILE_BYTE + 1 + static_cast<uint64_t>(i);
    ASSERT_EQ(lock_os_call(fd, own, 1, HOLD_READ), 0);
    EXPECT_EQ(lock_os_probe(probe, own, 1, HOLD_WRITE), 1) << "descriptor " << fd << " did not lock";
  }
  for (int fd : fds) {
    lock_os_forget(fd);
    close(fd);
  }
  close(probe);
}

// ---- in real processes ------------------------------------------------------------------------

// Another process inserts enough records to split the leaf this channel's
// cursor stands in, then removes the current record: the first read after
// each change searches again from the root (the insert is seen in its
// place), and a read after the removed record goes on with the one after
// it, in both directions.
TEST_F(SisamDriver, CursorsFollowChangesMadeElsewhere) {
  Make("SM");
  ASSERT_NE(OpenChannel(), nullptr);
  auto rec = [](int n, const char* tail) { return "R0" + std::to_string(n) + tail; };
  for (int n = 100; n < 700; n += 10) ASSERT_EQ(Write(rec(n, "X1")), 0);
  CloseChannel();
  int go[2];
  int done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    char c;
    if (read(go[0], &c, 1) != 1) return 2;
    for (int n = 121; n < 200; ++n) {
      if (n % 10 != 0 && Write(rec(n, "Y2")) != 0) return 3;
    }
    if (write(done[1], "i", 1) != 1) return 4;
    if (read(go[0], &c, 1) != 1) return 5;
    if (Remove("R0121") != 0 || Remove("R0140") != 0) return 6;
    if (write(done[1], "r", 1) != 1) return 7;
    CloseChannel();
    return 0;
  });
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  EXPECT_EQ(Read(local_stmt::READ, "R0120"), "R0120X1");
  char c;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(done[0], &c, 1), 1);
  EXPECT_EQ(Read(local_stmt::READ), "R0121Y2");
  EXPECT_EQ(Read(local_stmt::READ), "R0122Y2");
  EXPECT_EQ(Read(local_stmt::PREAD), "R0121Y2");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(done[0], &c, 1), 1);
  // R0121 was current and is gone: on to R0122, and back to R0120.
  EXPECT_EQ(Read(local_stmt::READ), "R0122Y2");
  EXPECT_EQ(Read(local_stmt::PREAD), "R0120X1");
  // A walk over the rest meets every record once, the removed ones never.
  EXPECT_EQ(Read(local_stmt::READ, "R0139"), "R0139Y2");
  EXPECT_EQ(Read(local_stmt::READ), "R0141Y2");
  EXPECT_EQ(Wait(other), 0);
  std::string last = "R0141Y2";
  int count = 0;
  for (std::string r = Read(local_stmt::READ); r[0] != '!'; r = Read(local_stmt::READ)) {
    EXPECT_LT(last, r);
    last = r;
    ++count;
  }
  EXPECT_EQ(count, 58 + 50);  // R0142..R0199 and R0200..R0690
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

// The engine's reads of the pair's files, counted.
namespace counted_reads {
int64_t (*g_real)(uint64_t, uint8_t*, uint32_t, int) = nullptr;
int g_reads = 0;
int64_t Read(uint64_t offset, uint8_t* buffer, uint32_t length, int selector) {
  ++g_reads;
  return g_real(offset, buffer, length, selector);
}
}  // namespace counted_reads

// A change another process makes leaves what this process keeps of the
// rest of the pair: a READ under other nodes and in another data block
// reads nothing from the files, and the record it changed reads anew.
TEST_F(SisamDriver, AChangeElsewhereLeavesWhatItDidNotTouch) {
  if (!file_cache_enabled()) GTEST_SKIP() << "nothing is kept with the caches off";
  Make("SK");
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  auto rec = [](int n, const char* tail) { return "R0" + std::to_string(n) + "X1" + tail; };
  for (int n = 100; n < 500; ++n) ASSERT_EQ(Write(rec(n, "aaaa")), 0);
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "aaaa"));
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Read(local_stmt::EXTRACT, "R0499") != rec(499, "aaaa")) return 2;
    if (Write(rec(499, "bbbb")) != 0) return 3;  // the same keys: the record alone changes
    CloseChannel();
    return 0;
  });
  ASSERT_EQ(Wait(other), 0);
  counted_reads::g_real = g_isam_host.read_at;
  counted_reads::g_reads = 0;
  g_isam_host.read_at = counted_reads::Read;
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(counted_reads::g_reads, 0);
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "bbbb"));
  EXPECT_GE(counted_reads::g_reads, 1);
  g_isam_host.read_at = counted_reads::g_real;
  CloseChannel();
}

// A pair copied back from a backup under an open channel (both files in
// place, same inodes, as cp does): the channel reads what the pair holds
// now, and its next writes build on that, not on what it kept.
TEST_F(SisamDriver, APairCopiedBackUnderAnOpenChannelIsThePairItReadsAndWrites) {
  // Every read looks at the pair, not only one a lease after the last look.
  file_lease_set_ns(0);
  struct LeaseBack {
    ~LeaseBack() { file_lease_set_ns(-1); }
  } lease_back;
  Make("RS");
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  auto rec = [](int n) { return "R0" + std::to_string(n) + "X1" + std::to_string(n % 7); };
  for (int n = 100; n < 250; ++n) ASSERT_EQ(Write(rec(n)), 0) << n;
  auto bytes = [&](const std::string& f) {
    std::ifstream in(Path(f), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string index = bytes("RS"), data = bytes("RS.dat");
  for (int n = 250; n < 600; ++n) ASSERT_EQ(Write(rec(n)), 0) << n;
  for (int n = 100; n < 600; ++n) ASSERT_EQ(Read(local_stmt::READ, "R0" + std::to_string(n)), rec(n));
  for (const auto& [f, b] : {std::pair{std::string("RS"), index}, std::pair{std::string("RS.dat"), data}}) {
    const int fd = open(Path(f).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
  }
  for (int n = 100; n < 600; ++n) {
    const std::string got = Read(local_stmt::READ, "R0" + std::to_string(n));
    EXPECT_EQ(got, n < 250 ? rec(n) : "!11") << n;
  }
  for (int n = 600; n < 660; ++n) ASSERT_EQ(Write(rec(n)), 0) << n;
  CloseChannel();
  ASSERT_NE(OpenChannel(9, 2), nullptr);
  int found = 0;
  for (int n = 100; n < 660; ++n) {
    const std::string got = Read(local_stmt::READ, "R0" + std::to_string(n));
    if (got[0] == '!') continue;
    ++found;
    EXPECT_EQ(got, rec(n));
  }
  EXPECT_EQ(found, 210);
  CloseChannel();
}

// A writer held in the middle of its change, after its record's write.
namespace held_change {
int64_t (*g_real)(uint64_t, const uint8_t*, uint32_t, int) = nullptr;
int g_writes = 0;
int g_signal = -1;
int g_go = -1;
int64_t Write(uint64_t offset, const uint8_t* buffer, uint32_t length, int selector) {
  int64_t n = g_real(offset, buffer, length, selector);
  if (++g_writes == 2) {  // the change counter's, then the record's
    char c = 'w';
    if (write(g_signal, &c, 1) != 1 || read(g_go, &c, 1) != 1) _exit(9);
  }
  return n;
}
}  // namespace held_change

// While another process's change is under way, a READ without the lock
// of a record far from what it wrote stands at once, with no lock call;
// after the change the record beside it and the new one read right.
TEST_F(SisamDriver, AReadStandsBesideAChangeUnderWayButNotOnIt) {
  if (!file_cache_enabled()) GTEST_SKIP() << "reads take the locks with the caches off";
  Make("SU");
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  auto rec = [](int n, const char* tail) { return "R0" + std::to_string(n) + "X1" + tail; };
  for (int n = 100; n < 500; ++n) ASSERT_EQ(Write(rec(n, "aaaa")), 0);
  int signal[2];
  int go[2];
  ASSERT_EQ(pipe(signal), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t writer = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Read(local_stmt::EXTRACT, "R0499") != rec(499, "aaaa")) return 2;
    held_change::g_real = g_isam_host.write_at;
    held_change::g_signal = signal[1];
    held_change::g_go = go[0];
    g_isam_host.write_at = held_change::Write;
    if (Write(rec(499, "bbbb")) != 0) return 3;
    CloseChannel();
    return 0;
  });
  char c;
  ASSERT_EQ(read(signal[0], &c, 1), 1);
  const uint64_t before = g_stat_lock_calls;
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0300"), rec(300, "aaaa"));
  EXPECT_EQ(g_stat_lock_calls - before, 0u);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(Wait(writer), 0);
  EXPECT_EQ(Read(local_stmt::READ, "R0498"), rec(498, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "bbbb"));
  for (int fd : {signal[0], signal[1], go[0], go[1]}) close(fd);
  CloseChannel();
}

// A writer killed inside its change (after the change counter's write,
// at its record's write) leaves the pair's changes-in-progress count up
// and the stretches it opened marked. A READ elsewhere still goes without
// a lock call; the record it was writing is read under the lock, which
// finds the change dead and ends it, after which that record is read
// without a lock call too.
TEST_F(SisamDriver, AWriterKilledInsideAChangeHoldsNoReaderBack) {
  if (!file_cache_enabled()) GTEST_SKIP() << "reads take the locks with the caches off";
  Make("SD");
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  auto rec = [](int n, const char* tail) { return "R0" + std::to_string(n) + "X1" + tail; };
  for (int n = 100; n < 500; ++n) ASSERT_EQ(Write(rec(n, "aaaa")), 0);
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "aaaa"));
  pid_t dead = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Read(local_stmt::EXTRACT, "R0499") != rec(499, "aaaa")) return 2;
    file_fault_plan(FAULT_PLAN_KILL_AT, 2);
    Write(rec(499, "bbbb"));
    return 3;  // not reached: killed at the record's write
  });
  ASSERT_EQ(Wait(dead), 200);
  uint64_t before = g_stat_lock_calls;
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0200"), rec(200, "aaaa"));
  EXPECT_EQ(g_stat_lock_calls - before, 0u);
  // Its record's stretch is marked as in a change: read under the lock.
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "aaaa"));
  before = g_stat_lock_calls;
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "aaaa"));
  EXPECT_EQ(Read(local_stmt::READ, "R0100"), rec(100, "aaaa"));
  EXPECT_EQ(g_stat_lock_calls - before, 0u);
  // A writer after it works as ever, and its change is seen elsewhere.
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Read(local_stmt::EXTRACT, "R0499") != rec(499, "aaaa")) return 2;
    if (Write(rec(499, "cccc")) != 0) return 3;
    CloseChannel();
    return 0;
  });
  ASSERT_EQ(Wait(other), 0);
  EXPECT_EQ(Read(local_stmt::READ, "R0499"), rec(499, "cccc"));
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

TEST_F(SisamDriver, ExtractElsewhereMakesReadBusyOrWait) {
  Make("SL");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  CloseChannel();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Read(local_stmt::EXTRACT, "BBBB2") != "BBBB2X2") return 2;
    if (write(ready[1], "x", 1) != 1) return 3;
    os_pause_ms(1500);
    CloseChannel();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  g_waitlock = 0;
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "!32767");  // busy at once
  EXPECT_EQ(Read(local_stmt::READ, "CCCC3"), "CCCC3X1");
  g_waitlock = 5;
  EXPECT_EQ(Read(local_stmt::READ, "BBBB2"), "BBBB2X2");  // after the holder let go
  EXPECT_EQ(Wait(holder), 0);
  CloseChannel();
}

TEST_F(SisamDriver, StructureChangesAreBusyWhileOpenElsewhere) {
  Make("SX");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  CloseChannel();
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (write(ready[1], "x", 1) != 1) return 3;
    char c;
    if (read(done[0], &c, 1) != 1) return 4;
    CloseChannel();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_LOCK)), BUSY);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_INITIALISE)), BUSY);
  IsamCreateBlock block{};
  block.indexes = 1;
  block.keys[0] = Key(KEY_DUPLICATES, {{2, 3, 0, 0}});
  g_cur_file->sort_table = reinterpret_cast<uint8_t*>(&block);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_ADD_SORT)), BUSY);
  g_cur_file->sort_table = nullptr;
  Sort("1");
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_REMOVE_SORT)), BUSY);
  g_opt_srt_given = 0;
  EXPECT_EQ(Read(local_stmt::READ, "AAAA1"), "AAAA1X1");  // nothing was emptied
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(Wait(other), 0);
  // Alone now: LOCK and UNLOCK succeed.
  EXPECT_EQ(Op(CHAN_OP_LOCK), 0u);
  EXPECT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  CloseChannel();
}

TEST_F(SisamDriver, UnlockPutsTheExtractedRecordsLockBack) {
  Make("SU");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  EXPECT_EQ(Read(local_stmt::EXTRACT, "CCCC3"), "CCCC3X1");
  EXPECT_EQ(Op(CHAN_OP_LOCK), 0u);
  EXPECT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    g_waitlock = 0;
    if (Read(local_stmt::READ, "CCCC3") != "!32767") return 2;
    if (Read(local_stmt::READ, "DDDD4") != "DDDD4X2") return 3;
    CloseChannel();
    return 0;
  });
  EXPECT_EQ(Wait(other), 0);
  CloseChannel();
}

// A record extracted while the pair is LOCKed stays locked after UNLOCK:
// another process finds it busy until this channel lets it go, and reads
// it once it has.
TEST_F(SisamDriver, ARecordExtractedWhileLockedStaysLockedAfterUnlock) {
  Make("SX");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
  g_cur_file->locked = 1;  // as the LOCK statement marks it
  EXPECT_EQ(Read(local_stmt::EXTRACT, "CCCC3"), "CCCC3X1");
  g_cur_file->locked = 0;
  ASSERT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  auto other_reads = [&](const std::string& want) {
    return Wait(Child([&] {
      if (OpenChannel(7, 3) == nullptr) return 1;
      g_waitlock = 0;
      if (Read(local_stmt::READ, "CCCC3") != want) return 2;
      CloseChannel();
      return 0;
    }));
  };
  EXPECT_EQ(other_reads("!" + std::to_string(BUSY)), 0);
  EXPECT_EQ(Read(local_stmt::READ, "DDDD4"), "DDDD4X2");  // lets CCCC3 go
  EXPECT_EQ(other_reads("CCCC3X1"), 0);
  CloseChannel();
}

// A record extracted before a LOCK and let go under it (the next READ
// lets it go) is free for other processes after UNLOCK, and counted
// nowhere: its own lock went with the release, not with the close.
TEST_F(SisamDriver, ARecordLetGoWhileLockedIsFreeAfterUnlock) {
  Make("SR");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  EXPECT_EQ(Read(local_stmt::EXTRACT, "CCCC3"), "CCCC3X1");
  ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
  g_cur_file->locked = 1;  // as the LOCK statement marks it
  EXPECT_EQ(Read(local_stmt::READ, "DDDD4"), "DDDD4X2");  // lets CCCC3 go
  g_cur_file->locked = 0;
  ASSERT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  EXPECT_EQ(Wait(Child([&] {
              if (OpenChannel(7, 3) == nullptr) return 1;
              g_waitlock = 0;
              if (Read(local_stmt::EXTRACT, "CCCC3") != "CCCC3X1") return 2;
              CloseChannel();
              return 0;
            })),
            0);
  CloseChannel();
}

// A pair given up leaves its change segment as it found it: no change in
// progress and no record counted, though the close came with a record
// still EXTRACTed, and the last holder's close removes the segment. A
// segment left attached in this process, or counts left up, would meet a
// keyed file given the pair's inode later: that file's reads would take
// the locks for good, and nobody could clear them while this process held
// the old segment.
TEST_F(SisamDriver, AClosedPairLeavesNothingInItsChangeSegment) {
  Make("SG");
  // Another process has the pair open (and its segment) while this one
  // uses it and closes; it is started first, so that it holds none of
  // this process's descriptors.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Closed on every way out, so that the other process is never left
  // waiting for its sign.
  struct Sign {
    int fd;
    ~Sign() { close(fd); }
  } go_on{done[1]};
  pid_t other = Child([&] {
    close(done[1]);
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (write(ready[1], "x", 1) != 1) return 2;
    char c;
    if (read(done[0], &c, 1) != 1) return 3;
    CloseChannel();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  struct stat index;
  ASSERT_EQ(stat(Path("SG").c_str(), &index), 0);
  char segment[512];
  ASSERT_TRUE(chg_segment_path(index, segment, sizeof segment));
  // The channel's close, then the driver's CLOSE alone (as a deferred
  // close gives a state up: CCCC3 is still listed).
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "driver's CLOSE alone" : "channel's close");
    ASSERT_NE(OpenChannel(), nullptr);
    if (!alone) Fill();
    ASSERT_EQ(Write("FFFF6X1"), 0);
    EXPECT_EQ(Read(local_stmt::EXTRACT, "CCCC3"), "CCCC3X1");
    struct stat seg;
    ASSERT_EQ(stat(segment, &seg), 0) << segment;
    if (alone) {
      Op(CHAN_OP_CLOSE);
    } else {
      CloseChannel();
    }
    int fd = open(segment, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint32_t> words(CHG_SEGMENT_SIZE / 4);
    ASSERT_EQ(pread(fd, words.data(), CHG_SEGMENT_SIZE, 0), static_cast<ssize_t>(CHG_SEGMENT_SIZE));
    close(fd);
    EXPECT_EQ(words[32 / 4], 0u) << "writers";
    for (uint32_t b = 0; b < CHG_BUCKETS; ++b) ASSERT_EQ(words[64 / 4 + b], 0u) << "bucket " << b;
  }
  struct stat seg;
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(Wait(other), 0);
  for (int fd : {ready[0], ready[1], done[0]}) close(fd);
  EXPECT_NE(stat(segment, &seg), 0) << "the last close removes " << segment;
  // The pair erased, a SORT file made in its folder (often on its inode)
  // reads by key without a lock call while the caches are on.
  ASSERT_EQ(unlink(Path("SG").c_str()), 0);
  ASSERT_EQ(unlink(Path("SG.dat").c_str()), 0);
  Create("SGK", FILE_SORT, 8, 40, 500);
  ASSERT_NE(OpenFile("SGK"), nullptr);
  auto keyed = [&](uint8_t stmt, uint32_t op, const std::string& key, const std::string& record) {
    g_stmt_opcode = stmt;
    g_opt_key_given = 1;
    std::memset(g_io_buffer, 0, 8 + 2 + 40);
    std::memcpy(g_io_buffer, key.data(), key.size());
    uint16_t n = static_cast<uint16_t>(record.size());
    std::memcpy(g_io_buffer + 8, &n, 2);
    std::memcpy(g_io_buffer + 8 + 2, record.data(), record.size());
    ErrorFlagWord st = LocalFixture::Op(op);
    g_opt_key_given = 0;
    return st;
  };
  ASSERT_EQ(buf_io_reserve(1024), 0);
  for (const char* k : {"k1", "k2", "k3"}) ASSERT_EQ(keyed(local_stmt::WRITE, CHAN_OP_WRITE, k, "r"), 0u) << k;
  const uint64_t before = g_stat_lock_calls;
  EXPECT_EQ(keyed(local_stmt::READ, CHAN_OP_READ_RECORD, "k2", ""), 0u);
  if (file_cache_enabled()) {
    EXPECT_EQ(g_stat_lock_calls - before, 0u);
  }
  LocalFixture::Op(CHAN_OP_CLOSE);
}

// A LOCKed pair is this process's alone: its reads do not ask the file
// whether it changed. What another process changed while the pair was not
// LOCKed is seen after the next LOCK.
TEST_F(SisamDriver, ALockedChannelSeesWhatChangedBeforeItsLock) {
  Make("SL");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  auto lock = [&] {
    ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
    g_cur_file->locked = 1;  // as the LOCK statement marks it
  };
  auto unlock = [&] {
    g_cur_file->locked = 0;
    ASSERT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  };
  lock();
  EXPECT_EQ(Read(local_stmt::READ, "CCCC3"), "CCCC3X1");
  EXPECT_EQ(Write("FFFF6X1"), 0);
  EXPECT_EQ(Read(local_stmt::READ, "FFFF6"), "FFFF6X1");
  EXPECT_EQ(Read(local_stmt::PREAD), "EEEE5X1");
  unlock();
  pid_t other = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    if (Write("CCCC3Y5") != 0) return 2;
    if (Remove("FFFF6") != 0) return 3;
    if (Write("GGGG7X2") != 0) return 4;
    CloseChannel();
    return 0;
  });
  ASSERT_EQ(Wait(other), 0);
  lock();
  EXPECT_EQ(Read(local_stmt::READ, "CCCC3"), "CCCC3Y5");
  EXPECT_EQ(Read(local_stmt::READ, "FFFF6"), "!11");
  EXPECT_EQ(Read(local_stmt::READ), "GGGG7X2");
  unlock();
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  CloseChannel();
}

TEST_F(SisamDriver, ReadersSeeAConsistentOrderWhileAnotherProcessWrites) {
  Make("SR");
  ASSERT_NE(OpenChannel(), nullptr);
  // Stable records: every even key; the writer adds and removes odd ones.
  std::set<std::string> stable;
  for (int i = 0; i < 300; i += 2) {
    char r[16];
    std::snprintf(r, sizeof r, "K%04dD%d", i, i % 7);
    ASSERT_EQ(Write(r), 0);
    stable.insert(std::string(r, 5));
  }
  CloseChannel();
  pid_t writer = Child([&] {
    if (OpenChannel(7, 3) == nullptr) return 1;
    for (int round = 0; round < 6; ++round) {
      for (int i = 1; i < 300; i += 2) {
        char r[16];
        std::snprintf(r, sizeof r, "K%04dD%d", i, i % 7);
        int e = round % 2 == 0 ? Write(r) : Remove(std::string(r, 5));
        if (e != 0 && e != 11) return 2;
      }
    }
    CloseChannel();
    return 0;
  });
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  // Forward and backward over the primary sort, forward over the
  // duplicates sort.
  for (int pass = 0; pass < 3; ++pass) {
    bool back = pass == 1;
    if (pass == 2) {
      Sort("1");  // a switch: the next READ starts at the first record
    } else {
      Sort("0");
      Read(local_stmt::READ, "K0002");  // onto the primary sort
      g_opt_srt_given = 0;
      Read(local_stmt::READ, back ? "Z9999" : "A0000");  // missing: the walk starts beside it
    }
    std::string prev;
    std::set<std::string> seen;
    int guard = 0;
    for (;;) {
      std::string r = Read(back ? local_stmt::PREAD : local_stmt::READ);
      g_opt_srt_given = 0;
      if (r[0] == '!') {
        EXPECT_EQ(r, "!2");
        break;
      }
      ASSERT_EQ(r.size(), 7u) << r;
      // Each record holds its own key, and keys come strictly in order.
      std::string key = pass < 2 ? r.substr(0, 5) : r.substr(6, 1);
      EXPECT_EQ(r[6] - '0', std::stoi(r.substr(1, 4)) % 7) << r;
      // An odd key the writer removed and wrote again is a new record,
      // placed after the one the walk stood on: the walk may meet it once
      // more (at once on the primary sort). Every even key comes once.
      const std::string primary = r.substr(0, 5);
      const bool again = !seen.insert(primary).second;
      if (again) {
        EXPECT_EQ((primary[4] - '0') % 2, 1) << r;
      }
      if (!prev.empty() && !(again && key == prev)) {
        EXPECT_TRUE(back ? key < prev : pass < 2 ? key > prev : key >= prev) << prev << " " << key;
      }
      prev = key;
      ASSERT_LT(++guard, 1000);
    }
    for (const std::string& s : stable) EXPECT_EQ(seen.count(s), 1u) << s << " pass " << pass;
  }
  EXPECT_EQ(Wait(writer), 0);
  CloseChannel();
  EXPECT_EQ(isam_check_pair(Path(name_).c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN);
}

TEST_F(SisamDriver, WritersEndWithTheUnionOfTheirLogs) {
  for (bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlapping" : "disjoint");
    Make(overlap ? "SWO" : "SWD");
    constexpr int WRITERS = 4;
    std::vector<pid_t> pids;
    std::vector<int> logs;
    for (int w = 0; w < WRITERS; ++w) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pids.push_back(Child([&, w, fds] {
        close(fds[0]);
        if (OpenChannel(static_cast<uint16_t>(10 + w), 3) == nullptr) return 1;
        for (int i = 0; i < 120; ++i) {
          int k = overlap ? i : i * WRITERS + w;
          char r[16];
          std::snprintf(r, sizeof r, "W%04d%d", k, w);
          g_opt_dom_line = 1;
          int e = Write(r, true);
          char line[32];
          std::snprintf(line, sizeof line, "%c%s\n", e == 0 ? '+' : '-', r);
          if (e != 0 && e != 11) return 2;
          if (write(fds[1], line, std::strlen(line)) < 0) return 3;
        }
        CloseChannel();
        return 0;
      }));
      close(fds[1]);
      logs.push_back(fds[0]);
    }
    std::set<std::string> written;
    for (int w = 0; w < WRITERS; ++w) {
      std::string all;
      char buf[512];
      ssize_t n;
      while ((n = read(logs[static_cast<size_t>(w)], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      close(logs[static_cast<size_t>(w)]);
      for (size_t at = 0; at + 8 <= all.size(); at = all.find('\n', at) + 1) {
        if (all[at] == '+') {
          EXPECT_TRUE(written.insert(all.substr(at + 1, 6)).second);
        }
      }
      EXPECT_EQ(Wait(pids[static_cast<size_t>(w)]), 0);
    }
    if (overlap) {
      EXPECT_EQ(written.size(), 120u);
    }
    ASSERT_NE(OpenChannel(), nullptr);
    std::set<std::string> content;
    for (std::string r = Read(local_stmt::READ); r[0] != '!'; r = Read(local_stmt::READ)) content.insert(r.substr(0, 6));
    EXPECT_EQ(content, written);
    CloseChannel();
    EXPECT_EQ(isam_check_pair(Path(name_).c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN);
  }
}

}  // namespace

namespace {

// Caches on: another process changes the pair between the operations of
// this one (every time in the first half, at random in the second, so
// that reads run both on images the counter clears and on images that
// still hold, without the use lock), and every answer matches a model.
TEST_F(SisamDriver, AnswersMatchAModelWhileAnotherProcessChangesThePair) {
  Make("SX");
  int go[2];
  int said[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(said), 0);
  // The other process: on each byte, one change of its own keys (odd
  // numbers); it says what it did as one line.
  pid_t other = Child([&] {
    close(go[1]);
    close(said[0]);
    if (OpenChannel(7, 3) == nullptr) return 1;
    std::mt19937 rng(83);
    std::set<int> mine;
    char c;
    while (read(go[0], &c, 1) == 1 && c == 'g') {
      int k = static_cast<int>(rng() % 200) * 2 + 1;
      char key[8];
      std::snprintf(key, sizeof key, "K%04d", k);
      char r[24];
      std::snprintf(r, sizeof r, "%sD%d%c", key, static_cast<int>(rng() % 4), static_cast<char>('a' + rng() % 26));
      std::string line;
      if (mine.count(k) != 0 && rng() % 2 == 0) {
        if (Remove(key) != 0) return 2;
        mine.erase(k);
        line = std::string("-") + key;
      } else if (mine.count(k) != 0) {
        // EXTRACT and WRITE back with other bytes.
        if (Read(local_stmt::EXTRACT, key)[0] == '!' || Write(r) != 0) return 3;
        line = std::string("+") + r;
      } else {
        if (Write(r) != 0) return 4;
        mine.insert(k);
        line = std::string("+") + r;
      }
      line += "\n";
      if (write(said[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
    }
    CloseChannel();
    return 0;
  });
  close(go[0]);
  close(said[1]);
  // However this test ends, the other process hears it and stops.
  struct Stop {
    int fd;
    ~Stop() { close(fd); }
  } stop{go[1]};
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  if (file_cache_enabled()) {
    ASSERT_EQ(Control()->cache_ok, 1);
    ASSERT_NE(Control()->header_map, nullptr);
  }
  std::map<std::string, std::string> model;  // key -> record
  FILE* heard = fdopen(said[0], "r");
  ASSERT_NE(heard, nullptr);
  auto change_elsewhere = [&] {
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, heard), nullptr);
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s[0] == '-') {
      model.erase(s.substr(1, 5));
    } else {
      model[s.substr(1, 5)] = s.substr(1);
    }
  };
  std::mt19937 rng(8383);
  std::string current;  // the key the channel stands on ("" none)
  bool at_end = true;
  int lockless_chances = 0;
  for (int step = 0; step < 1600; ++step) {
    bool every = step < 800;
    if (every || rng() % 2 == 0) {
      change_elsewhere();
    } else {
      ++lockless_chances;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    int what = static_cast<int>(rng() % 10);
    char key[8];
    std::snprintf(key, sizeof key, "K%04d", static_cast<int>(rng() % 401));
    if (what <= 2 || at_end || current.empty()) {
      // By key: a hit or a miss.
      std::string got = Read(local_stmt::READ, key);
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_EQ(got, "!11") << key;
        // The next READ goes on from the first key above it.
        auto above = model.upper_bound(key);
        std::string next = Read(local_stmt::READ);
        if (above == model.end()) {
          ASSERT_EQ(next, "!2");
          at_end = true;
          continue;
        }
        ASSERT_EQ(next, above->second);
        current = above->first;
      } else {
        ASSERT_EQ(got, it->second);
        current = key;
      }
      at_end = false;
    } else if (what <= 5) {
      std::string got = Read(local_stmt::READ);
      auto it = model.upper_bound(current);
      if (it == model.end()) {
        ASSERT_EQ(got, "!2");
        at_end = true;
      } else {
        ASSERT_EQ(got, it->second);
        current = it->first;
      }
    } else if (what <= 7) {
      std::string got = Read(local_stmt::PREAD);
      auto it = model.lower_bound(current);
      if (it == model.begin()) {
        ASSERT_EQ(got, "!2");
        at_end = true;
      } else {
        --it;
        ASSERT_EQ(got, it->second);
        current = it->first;
      }
    } else {
      // A change of this process's own keys (even numbers).
      std::snprintf(key, sizeof key, "K%04d", static_cast<int>(rng() % 200) * 2);
      if (model.count(key) != 0) {
        ASSERT_EQ(Remove(key), 0) << key;
        model.erase(key);
      } else {
        std::string r = std::string(key) + "D" + std::to_string(rng() % 4) + "z";
        ASSERT_EQ(Write(r), 0) << r;
        model[key] = r;
      }
      current.clear();
    }
  }
  EXPECT_GT(lockless_chances, 200);
  // And the whole pair in order, by both sorts.
  std::vector<std::string> all;
  std::string first = Read(local_stmt::READ, "K0000");
  if (first[0] != '!') all.push_back(first);
  for (std::string r = Read(local_stmt::READ); r[0] != '!'; r = Read(local_stmt::READ)) all.push_back(r);
  std::vector<std::string> want;
  for (const auto& [k, r] : model) want.push_back(r);
  EXPECT_EQ(all, want);
  close(go[1]);
  stop.fd = -1;
  EXPECT_EQ(Wait(other), 0);
  std::fclose(heard);
  CloseChannel();
  EXPECT_EQ(isam_check_pair(Path(name_).c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN);
}

// The use lock held elsewhere: the operation waits for it, looking again
// at short intervals at first and then at the lock layer's pace (each of
// those pauses through the clock seam) until ESCAPE ends the wait with
// busy; with the byte free again the same operation runs.
namespace use_wait {
int g_pauses = 0;
int g_escape_at = 0;
void Pause(uint32_t) {
  if (++g_pauses >= g_escape_at) g_escape_pending = 1;
}
}  // namespace use_wait

TEST_F(SisamDriver, AUseLockHeldElsewhereIsWaitedForUntilEscape) {
  Make("SU");
  ASSERT_NE(OpenChannel(), nullptr);
  Fill();
  // Another open of the index file holds the use byte exclusively.
  int holder = open(Path(name_).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock use{};
  use.l_type = F_WRLCK;
  use.l_whence = SEEK_SET;
  use.l_start = 0x7FFFFFFF;
  use.l_len = 1;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &use), 0);
  use_wait::g_pauses = 0;
  use_wait::g_escape_at = 3;
  os_set_pause_hook(use_wait::Pause);
  EXPECT_EQ(Read(local_stmt::EXTRACT, "BBBB2"), "!" + std::to_string(BUSY));
  EXPECT_EQ(use_wait::g_pauses, 3);
  g_escape_pending = 0;
  use.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &use), 0);
  EXPECT_EQ(Read(local_stmt::EXTRACT, "BBBB2"), "BBBB2X2");
  EXPECT_EQ(use_wait::g_pauses, 3);
  os_set_pause_hook(nullptr);
  close(holder);
  CloseChannel();
}

// Reads that take no use lock while another process changes the pair as
// fast as it can: every record is its key and fifteen copies of one
// letter, rewritten whole to the next letter (moving its entry in the
// duplicates sort) or removed and written again, while nodes split and
// merge. A read that mixed two sides of a change would answer a record
// with two letters, another key, or no record for a key that never goes.
TEST_F(SisamDriver, ReadsWithoutTheLockNeverSeeHalfAChange) {
  Make("SH");
  ASSERT_NE(OpenChannel(8, 1), nullptr);
  auto record = [](int k, char letter) {
    char key[8];
    std::snprintf(key, sizeof key, "K%04d", k);
    return std::string(key) + std::string(15, letter);
  };
  constexpr int KEYS = 120;  // even ones stay; odd ones come and go
  for (int k = 0; k < KEYS; ++k) ASSERT_EQ(Write(record(k, 'a')), 0);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t other = Child([&] {
    close(stop[1]);
    if (OpenChannel(7, 3) == nullptr) return 1;
    std::mt19937 rng(84);
    std::vector<char> letter(KEYS, 'a');
    std::vector<bool> present(KEYS, true);
    for (long n = 0;; ++n) {
      if (n % 16 == 0) {
        struct pollfd p{stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) break;  // the reader is done
      }
      int k = static_cast<int>(rng() % KEYS);
      char key[8];
      std::snprintf(key, sizeof key, "K%04d", k);
      char next = static_cast<char>('a' + (letter[static_cast<size_t>(k)] - 'a' + 1) % 26);
      if (k % 2 == 1 && present[static_cast<size_t>(k)]) {
        if (Remove(key) != 0) return 2;
        present[static_cast<size_t>(k)] = false;
      } else if (k % 2 == 1) {
        if (Write(record(k, next)) != 0) return 3;
        present[static_cast<size_t>(k)] = true;
        letter[static_cast<size_t>(k)] = next;
      } else {
        std::string got = Read(local_stmt::EXTRACT, key);
        if (got.compare(0, 5, key) != 0 || Write(record(k, next)) != 0) return 4;
        letter[static_cast<size_t>(k)] = next;
      }
    }
    CloseChannel();
    return 0;
  });
  close(stop[0]);
  struct Stop {
    int fd;
    ~Stop() {
      if (fd >= 0) close(fd);
    }
  } stopper{stop[1]};
  auto whole = [&](const std::string& r) {
    return r.size() == 20 && r[0] == 'K' && r.find_first_not_of(r[5], 5) == std::string::npos;
  };
  const std::string busy = "!" + std::to_string(BUSY);
  std::mt19937 rng(8484);
  std::string last;  // the key the sequential reads came to
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step % 4 == 3 && !last.empty()) {
      std::string got = Read(local_stmt::READ);
      if (got == busy || got == "!2") {
        last.clear();
        continue;
      }
      ASSERT_TRUE(whole(got)) << got;
      // An odd key the other process removed and wrote again is a new
      // record placed after the one the scan stood on, so the scan may
      // meet it once more (with the caches off as well); any other key
      // comes strictly after the last.
      const std::string now = got.substr(0, 5);
      if (now == last) {
        ASSERT_EQ((now[4] - '0') % 2, 1) << now;
      } else {
        ASSERT_GT(now, last);
      }
      last = now;
      continue;
    }
    int k = static_cast<int>(rng() % KEYS);
    char key[8];
    std::snprintf(key, sizeof key, "K%04d", k);
    std::string got = Read(local_stmt::READ, key);
    if (got == busy || (k % 2 == 1 && got == "!11")) {
      last.clear();
      continue;
    }
    ASSERT_TRUE(whole(got)) << got;
    ASSERT_EQ(got.substr(0, 5), key);
    last = key;
  }
  close(stop[1]);
  stopper.fd = -1;
  EXPECT_EQ(Wait(other), 0);
  CloseChannel();
  EXPECT_EQ(isam_check_pair(Path(name_).c_str(), isam_test::collect, nullptr), ISAM_CHECK_CLEAN);
}

}  // namespace
