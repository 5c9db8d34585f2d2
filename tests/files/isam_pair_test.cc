// Keyed file pairs on disk: partner names, variant detection, byte images
// of new pairs, the open through the local open, erase and rename, builds
// cut short, and the pair's locks between two handles (two tasks).
#include <sys/stat.h>
#include <sys/wait.h>

#include "isam_fixture.h"
#include "interpreter/prm.h"
#include "values/errors.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

constexpr int BUSY = 32767;  // error 0

std::string Hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
  std::string out;
  char x[4];
  for (size_t i = from; i < from + n && i < b.size(); ++i) {
    std::snprintf(x, sizeof x, "%02X", b[i]);
    out += x;
  }
  return out;
}

TEST(IsamNames, PartnerNamesReplaceOnlyTheLastComponentsExtension) {
  struct Case {
    const char* path;
    const char* dat;
    const char* idx;
    const char* base;
    int removed;
    int tail;  // length of the partner's last component
  };
  const Case cases[] = {
      {"A.B\\C", "A.B\\C.dat", "A.B\\C.idx", "A.B\\C", 0, 5},
      {"C.X.Y", "C.X.dat", "C.X.idx", "C.X", 1, 7},
      {"D/E.F", "D/E.dat", "D/E.idx", "D/E", 1, 5},
      {"PLAIN", "PLAIN.dat", "PLAIN.idx", "PLAIN", 0, 9},
  };
  for (const Case& c : cases) {
    char out[OS_PATH_MAX];
    EXPECT_EQ(file_isam_os_data_name(c.path, out, true), c.tail) << c.path;
    EXPECT_STREQ(out, c.dat);
    file_isam_os_index_name(c.path, out);
    EXPECT_STREQ(out, c.idx);
    EXPECT_EQ(file_isam_os_base_name(c.path, out), c.removed);
    EXPECT_STREQ(out, c.base);
  }
  char out[OS_PATH_MAX];
  file_isam_os_data_name("X.Y", out, false);
  EXPECT_STREQ(out, "X.prf");
}

TEST(IsamNames, DetectorTestsOnlyTheBytesItIsGiven) {
  uint8_t cobol_data[38] = {'0'};
  cobol_data[37] = '>';
  struct Case {
    std::vector<uint8_t> bytes;
    int type;
  };
  const Case cases[] = {
      {{0xFE, 0x53}, FILE_SISAM},
      {{0xD4, 0xC2}, FILE_MSORT},
      {{0xD4, 0xD6}, -1},  // an MSORT file hidden by its type flags
      {{0x31, 0xFE}, FILE_COBOL_PAIR},
      {std::vector<uint8_t>(cobol_data, cobol_data + 38), FILE_COBOL_DATA},
      {std::vector<uint8_t>(cobol_data, cobol_data + 37), -1},  // byte 37 not read
      {std::vector<uint8_t>(cobol_data, cobol_data + 26), -1},
      {{0xFE}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_isam_os_detect_type(c.bytes.data(), c.bytes.size()), c.type) << c.bytes.size();
  }
}

TEST(IsamNames, TwoDigitNames) {
  char out[2];
  EXPECT_EQ(file_two_digits(7, out), 1);
  EXPECT_EQ(out[0], '7');
  EXPECT_EQ(file_two_digits(15, out), 2);
  EXPECT_EQ(std::string(out, 2), "15");
}

class IsamPairs : public IsamFixture {};

TEST_F(IsamPairs, NewSisamPairIsByteExact) {
  mode_t mask = umask(022);
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  umask(mask);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  std::vector<uint8_t> h = Node("CUST", 1, 512);
  ASSERT_EQ(h.size(), 512u);
  // magic, version, node size - 1, one index, 7, counter width, 0, record
  // length, first description node, then 25 free records, 29 free nodes,
  // 33 highest record 0, 37 highest node 3, 41 counter 1, 45 one, 49 limit.
  EXPECT_EQ(Hex(h, 0, 25), "FE53" "02020404" "01FF" "0001" "07" "02" "00" "0014" "00000002" "000000000000");
  EXPECT_EQ(Hex(h, 25, 28), "00000000" "00000000" "00000000" "00000003" "00000001" "00000001" "00000000");
  for (size_t i = 53; i < 512; ++i) ASSERT_EQ(h[i], 0) << i;
  std::vector<uint8_t> d = Node("CUST", 2, 512);
  EXPECT_EQ(Hex(d, 0, 18), "001200000000000C000000030000050000" "00");
  EXPECT_EQ(Hex(d, 509, 3), "FF7E00");
  std::vector<uint8_t> root = Node("CUST", 3, 512);
  EXPECT_EQ(Hex(root, 0, 2), "0002");
  EXPECT_EQ(Hex(root, 509, 3), "000000");
  EXPECT_EQ(Read("CUST").size(), 3u * 512);
  EXPECT_EQ(Read("CUST.dat").size(), 0u);
  // Both files get the mode every data file gets, so that other users and
  // the data server can open the pair.
  struct stat st;
  ASSERT_EQ(stat(Path("CUST.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(file_probe_type(Path("CUST").c_str()), FILE_SISAM);
}

TEST_F(IsamPairs, MsortHeaderCarriesTheLimitAndTheSortName) {
  OpenFileState* s = Build("ORD", FILE_MSORT, 10, Key(1, {{0, 4, 0x80, 0}, {4, 2, 0, 2}}, "BYDATE"), 256, 2, 100);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  std::vector<uint8_t> h = Node("ORD", 1, 256);
  EXPECT_EQ(Hex(h, 0, 2), "D4C2");
  EXPECT_EQ(Hex(h, 6, 2), "00FF");
  EXPECT_EQ(Hex(h, 49, 4), "00000064");
  std::vector<uint8_t> d = Node("ORD", 2, 256);
  // 27 + 6 x 2 bytes; duplicates in the first part's length; the name.
  EXPECT_EQ(Hex(d, 6, 7), "00270000000300");
  EXPECT_EQ(std::string(d.begin() + 13, d.begin() + 19), "BYDATE");
  EXPECT_EQ(Hex(d, 33, 12), "800400008000" "000200040002");
}

TEST_F(IsamPairs, LocalOpenRecognisesThePairAndHoldsItShared) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  OpenFileState* a = Reopen("CUST", 5);
  ASSERT_NE(a, nullptr) << std::hex << g_io_status;
  EXPECT_EQ(a->file_type, FILE_SISAM);
  EXPECT_EQ(a->rec_len, 20u);
  EXPECT_EQ(a->os_kind, 6);
  EXPECT_GT(a->index_handle, 0);
  EXPECT_EQ(Control()->indexes, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Control()->desc[0]->name), 2), "0 ");
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 5, 1, true));
  EXPECT_FALSE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 5, 1, false));
  // The probe opens and closes handles of its own: our locks stay.
  EXPECT_EQ(file_probe_type(Path("CUST").c_str()), FILE_SISAM);
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 5, 1, true));
}

TEST_F(IsamPairs, PairWithoutItsPartnerOpensAsAPlainFile) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  ASSERT_EQ(unlink(Path("CUST.dat").c_str()), 0);
  OpenFileState* a = State("CUST");
  Select(a);
  ASSERT_TRUE(file_local_open(2));
  EXPECT_EQ(a->file_type, FILE_OS);
  EXPECT_LT(a->index_handle, 1);
}

TEST_F(IsamPairs, OpenFailsBusyWhileAnotherTaskHoldsThePairExclusively) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  // The creator still holds the pair exclusively: another task's open is
  // busy and never goes on as a plain file.
  OpenFileState* other = State("CUST");
  g_task_no = 9;
  Select(other);
  EXPECT_FALSE(file_local_open(2));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  EXPECT_LT(other->data_handle, 0);
}

TEST_F(IsamPairs, EraseIsBusyWhileOpenElsewhereThenRemovesBoth) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  OpenFileState* b = Reopen("CUST", 2, 2);
  ASSERT_NE(b, nullptr);
  file_isam_close();
  OpenFileState* a = State("CUST");
  g_task_no = 1;
  Select(a);
  g_io_status = 0;
  EXPECT_FALSE(file_isam_os_erase());
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  EXPECT_TRUE(Exists("CUST") && Exists("CUST.dat"));
  file_isam_os_close(b);
  Select(a);
  g_io_status = 0;
  EXPECT_TRUE(file_isam_os_erase()) << std::hex << g_io_status;
  EXPECT_FALSE(Exists("CUST"));
  EXPECT_FALSE(Exists("CUST.dat"));
}

TEST_F(IsamPairs, AnOpenDuringAnEraseOrRenameIsBusy) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  // Erase and rename unlink or move both files while they hold the pair
  // exclusively: an open in that window gets busy.
  OpenFileState* a = State("CUST");
  g_task_no = 1;
  ASSERT_TRUE(file_isam_os_open(a, 1));
  EXPECT_EQ(Reopen("CUST", 2, 2), nullptr);
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  file_isam_os_close(a);
  EXPECT_NE(Reopen("CUST", 2, 2), nullptr);
}

TEST_F(IsamPairs, RenameMovesBothAndRollsBackOntoAnExistingPartner) {
  OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  Write("NEW.dat", "x");
  OpenFileState* a = State("CUST");
  std::snprintf(a->new_name, sizeof a->new_name, "NEW");
  Select(a);
  EXPECT_FALSE(file_isam_os_rename(a));
  EXPECT_TRUE(Exists("CUST") && Exists("CUST.dat"));
  EXPECT_FALSE(Exists("NEW"));
  EXPECT_EQ(Read("NEW.dat"), "x");
  // Busy while another task has it open.
  OpenFileState* b = Reopen("CUST", 2, 2);
  ASSERT_NE(b, nullptr);
  file_isam_close();
  std::snprintf(a->new_name, sizeof a->new_name, "MOVED");
  g_task_no = 1;
  Select(a);
  g_io_status = 0;
  EXPECT_FALSE(file_isam_os_rename(a));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  file_isam_os_close(b);
  Select(a);
  g_io_status = 0;
  EXPECT_TRUE(file_isam_os_rename(a)) << std::hex << g_io_status;
  EXPECT_TRUE(Exists("MOVED") && Exists("MOVED.dat"));
  EXPECT_FALSE(Exists("CUST") || Exists("CUST.dat"));
  EXPECT_EQ(std::string(a->name), "MOVED");
}

TEST_F(IsamPairs, ABuildCutShortLeavesPlainFilesOrAPair) {
  for (int k = 0; k < 4; ++k) {
    std::string name = "B" + std::to_string(k);
    FailAt(LOCAL_FAULT_WRITE, EIO, k);
    OpenFileState* s = State(name);
    s->file_type = FILE_SISAM;
    Select(s);
    int rc = file_isam_build(20, nullptr, 0, 512, 0, 2);
    NoFaults();
    if (rc == 0) {
      ClosePair(s);
    } else {
      file_isam_os_close(s);
    }
    int type = file_probe_type(Path(name).c_str());
    EXPECT_TRUE(type == FILE_OS || type == FILE_SISAM) << k << " " << type;
    if (rc != 0) {
      EXPECT_EQ(type, FILE_OS) << k;
    }
  }
}

TEST_F(IsamPairs, RefusedBuildsLeaveNoFiles) {
  struct Case {
    int rec_len;
    IsamKeyDescriptor key;
    int node;
    int counter;
    int error;
  };
  const Case cases[] = {
      {20, Key(0, {{0, 5, 0, 0}}), 512, 3, ISAM_BAD_ARGUMENT},
      {65001, Key(0, {{0, 5, 0, 0}}), 512, 2, ISAM_BAD_DESCRIPTION},
      {200, Key(0, {{0, 145, 0, 0}}), 4096, 2, ISAM_BAD_DESCRIPTION},  // key over 144
      {20, Key(0, {{0, 5, 1, 0}}), 512, 2, ISAM_BAD_DESCRIPTION},     // odd type-1 part
      {20, Key(0, {{18, 5, 0, 0}}), 512, 2, ISAM_BAD_DESCRIPTION},    // beyond the record
      {20, Key(16, {{0, 5, 0, 0}}), 512, 2, ISAM_BAD_DESCRIPTION},    // pad with 0 refused
      {20, Key(0, {{0, 5, 0, 3}}), 512, 2, ISAM_BAD_DESCRIPTION},     // field part in SISAM
      {200, Key(0, {{0, 144, 0, 0}}), 512, 2, ISAM_BAD_DESCRIPTION},  // node too small
  };
  int n = 0;
  for (const Case& c : cases) {
    OpenFileState* s = State("R" + std::to_string(n++));
    s->file_type = FILE_SISAM;
    Select(s);
    g_isam_error = 0;
    EXPECT_EQ(file_isam_build(static_cast<uint16_t>(c.rec_len), &c.key, 0, static_cast<uint16_t>(c.node), 0,
                              static_cast<uint8_t>(c.counter)),
              -1);
    EXPECT_EQ(g_isam_error, c.error) << n;
  }
  EXPECT_TRUE(DirEntries().size() == 0 || (DirEntries().size() == 1 && DirEntries()[0] == "SPARE"));
}

// ---- locks between two tasks ------------------------------------------------------

class IsamLocks : public IsamFixture {
 protected:
  void SetUp() override {
    IsamFixture::SetUp();
    OpenFileState* s = Build("CUST", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
    ASSERT_NE(s, nullptr);
    ClosePair(s);
    a_ = Reopen("CUST", 1, 1);
    ASSERT_NE(a_, nullptr);
    file_isam_close();
    b_ = Reopen("CUST", 21, 2);
    ASSERT_NE(b_, nullptr);
    file_isam_close();
  }
  int Record(OpenFileState* s, uint16_t task, uint64_t record, int command) {
    g_task_no = task;
    g_cur_file = s;
    g_io_status = 0;
    node_ = RecordLockNode{};
    node_.position = record;
    g_cur_lock_node = &node_;
    return lock_isam_record(command);
  }
  bool FileMode(OpenFileState* s, uint16_t task, int mode) {
    g_task_no = task;
    g_cur_file = s;
    g_io_status = 0;
    return lock_isam_file_mode(mode);
  }
  OpenFileState* a_ = nullptr;
  OpenFileState* b_ = nullptr;
  RecordLockNode node_{};
};

TEST_F(IsamLocks, RecordOneIsNotTheHeaderLock) {
  EXPECT_EQ(Record(a_, 1, 1, 2), 0);
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_RECORD_BASE, 1, false));
  EXPECT_EQ(Record(a_, 1, 1, 4), 0);
  // A's hold is intact: B still cannot LOCK the pair.
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 1, 1, true));
  EXPECT_FALSE(FileMode(b_, 21, 1));
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
}

TEST_F(IsamLocks, ARecordAtAnotherTasksByteOffsetIsFree) {
  // Record 2 of 21-byte slots lies at data offset 21, B's task number.
  EXPECT_EQ(Record(a_, 1, 2, 2), 0);
  EXPECT_EQ(Record(b_, 21, 2, 3), -1);
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
  EXPECT_EQ(Record(b_, 21, 3, 3), 0);
  EXPECT_EQ(Record(b_, 21, 2, 2), 1);
  EXPECT_EQ(err_flags_to_basic(g_io_status), BUSY);
}

TEST_F(IsamLocks, WholeRangeAndRecordLockOfOneHandleKeepEachOther) {
  EXPECT_EQ(Record(a_, 1, 7, 2), 0);
  EXPECT_EQ(Record(a_, 1, 0, 5), 0);
  EXPECT_EQ(Record(b_, 21, 9, 3), -1);  // the whole range covers record 9
  EXPECT_EQ(Record(b_, 21, 0, 7), -1);
  EXPECT_EQ(Record(a_, 1, 0, 6), 0);
  EXPECT_EQ(Record(b_, 21, 9, 3), 0);
  EXPECT_EQ(Record(b_, 21, 7, 3), -1);  // record 7 is still held
  EXPECT_EQ(Record(a_, 1, 7, 4), 0);
  EXPECT_EQ(Record(b_, 21, 7, 3), 0);
  EXPECT_EQ(Record(b_, 21, 0, 7), 0);
}

TEST_F(IsamLocks, UseLockAndLockMode) {
  g_cur_file = a_;
  EXPECT_EQ(lock_isam_file(2), 0);
  EXPECT_TRUE(HeldElsewhere("CUST", 0x7FFFFFFF, 1, false));
  EXPECT_EQ(lock_isam_file(3), 0);
  EXPECT_FALSE(HeldElsewhere("CUST", 0x7FFFFFFF, 1, true));
  file_isam_os_close(b_);
  EXPECT_TRUE(FileMode(a_, 1, 1));
  EXPECT_EQ(Reopen("CUST", 21, 2), nullptr);
  EXPECT_TRUE(FileMode(a_, 1, 2));
  EXPECT_NE(Reopen("CUST", 21, 2), nullptr);
  file_isam_close();
  EXPECT_TRUE(FileMode(a_, 1, 5));
  EXPECT_EQ(a_->os_mode, 5);
  // The next hold takes the pair's shared lock again.
  g_channel_no = 1;
  EXPECT_TRUE(file_hold(a_));
  EXPECT_EQ(a_->os_mode, 2);
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 1, 1, true));
}

}  // namespace

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

// ---- COBOL naming -------------------------------------------------------------------------

class IsamCobolNames : public IsamFixture {
 protected:
  void SetUp() override {
    IsamFixture::SetUp();
    g_cobol_mode = 1;
  }
  void TearDown() override {
    g_cobol_mode = 0;
    IsamFixture::TearDown();
  }
};

TEST_F(IsamCobolNames, PartnerIsTheNameWithoutItsExtension) {
  OpenFileState* s = Build("CUST.IDX", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(g_isam_pair_naming, 'Q');
  ClosePair(s);
  EXPECT_TRUE(Exists("CUST.IDX") && Exists("CUST"));
  EXPECT_FALSE(Exists("CUST.dat"));
  ASSERT_NE(Reopen("CUST.IDX", 4), nullptr);
  // Without COBOL naming the ".dat" partner is missing: the retry with the
  // other scheme finds the COBOL partner.
  g_cobol_mode = 0;
  ASSERT_NE(Reopen("CUST.IDX", 5, 2), nullptr);
  EXPECT_EQ(g_isam_pair_naming, 'Q');
}

TEST_F(IsamCobolNames, AnMsortNameNotEndingInIdxIsABadName) {
  OpenFileState* s = State("ORD");
  s->file_type = FILE_MSORT;
  Select(s);
  IsamKeyDescriptor key = Key(0, {{0, 4, 0, 0}});
  EXPECT_EQ(file_isam_build(10, &key, 0, 256, 0, 2), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_NAME);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 10);
  EXPECT_TRUE(DirEntries().empty() || (DirEntries().size() == 1 && DirEntries()[0] == "SPARE"));
}

TEST_F(IsamCobolNames, RenameUnderCobolNamingNeedsAnIdxName) {
  OpenFileState* s = Build("CUST.IDX", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  ClosePair(s);
  OpenFileState* a = State("CUST.IDX");
  std::snprintf(a->new_name, sizeof a->new_name, "NEW.DAT");
  Select(a);
  g_io_status = 0;
  EXPECT_FALSE(file_isam_os_rename(a));
  EXPECT_EQ(err_flags_to_basic(g_io_status), 10);
  EXPECT_TRUE(Exists("CUST.IDX") && Exists("CUST"));
  std::snprintf(a->new_name, sizeof a->new_name, "NEW.idx");
  Select(a);
  g_io_status = 0;
  EXPECT_TRUE(file_isam_os_rename(a)) << std::hex << g_io_status;
  EXPECT_TRUE(Exists("NEW.idx") && Exists("NEW"));
  EXPECT_FALSE(Exists("CUST.IDX") || Exists("CUST"));
}

// ---- locks between two processes ------------------------------------------------------------

TEST_F(IsamLocks, RecordOneOfAnotherProcessLeavesItsHoldIntact) {
  // B is a real second process: it opens the pair, then waits for A's
  // record lock on record 1 to come and go, and tries to LOCK the pair.
  file_isam_os_close(b_);
  int go[2];
  int done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    close(done[0]);
    OpenFileState* b = Reopen("CUST", 21, 2);
    char c = b != nullptr ? 'o' : 'x';
    if (write(done[1], &c, 1) != 1) _exit(2);
    if (b == nullptr || read(go[0], &c, 1) != 1) _exit(3);
    // A has taken and released record 1: its hold is intact, so LOCK is
    // still busy for B; record 1 is free for B.
    bool locked = FileMode(b, 21, 1);
    int record = Record(b, 21, 1, 3);
    _exit(!locked && record == 0 ? 0 : 4);
  }
  close(go[0]);
  close(done[1]);
  char c = 0;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  EXPECT_EQ(Record(a_, 1, 1, 2), 0);  // granted although B has the pair open
  EXPECT_EQ(Record(a_, 1, 1, 4), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// ---- the append write ---------------------------------------------------------------------

TEST_F(IsamPairs, AppendWritesFindTheEndAndWriteInOneStep) {
  Write("T", "0123456789");
  OpenFileState* a = Open("T", 2, 1);
  OpenFileState* b = Open("T", 2, 2);
  ASSERT_TRUE(a && b);
  // Two handles append in turn: nothing is overwritten, and each write's
  // position is its old end plus its length.
  g_isam_os_append = 1;
  for (int i = 0; i < 50; ++i) {
    OpenFileState* s = i % 2 == 0 ? a : b;
    g_cur_file = s;
    std::string line = "line" + std::to_string(i) + "\n";
    ASSERT_EQ(file_isam_os_write_at(0, reinterpret_cast<const uint8_t*>(line.data()),
                                    static_cast<uint32_t>(line.size()), 0),
              0);
    uint64_t pos = static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
    EXPECT_EQ(pos, Read("T").size());
  }
  g_isam_os_append = 0;
  // A positioned write of the same handle stays where it is asked to.
  g_cur_file = a;
  ASSERT_EQ(file_isam_os_write_at(2, reinterpret_cast<const uint8_t*>("xy"), 2, 0), 2);
  std::string all = Read("T");
  EXPECT_EQ(all.substr(0, 10), "01xy456789");
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(all.find("line" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_EQ(all.size(), 10u + 50 * 6 + 40);  // "lineN\n" for 0-9, "lineNN\n" after
}

}  // namespace

namespace {

TEST_F(IsamLocks, AReadOnlyPairTakesReadLocks) {
  // A pair whose files could only be opened for reading (root opens any
  // file for writing, so the handles are opened read-only here).
  OpenFileState ro{};
  ro.data_handle = open(Path("CUST").c_str(), O_RDONLY | O_CLOEXEC);
  ro.index_handle = open(Path("CUST.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ro.read_only = 1;
  ro.os_kind = 6;
  ro.file_type = FILE_SISAM;
  ro.rec_len = 20;
  ASSERT_TRUE(ro.data_handle >= 0 && ro.index_handle >= 0);
  EXPECT_TRUE(FileMode(&ro, 30, 2));
  EXPECT_TRUE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 30, 1, true));
  EXPECT_FALSE(HeldElsewhere("CUST", LOCK_PAIR_FILE_BYTE + 30, 1, false));
  // Its record locks are read locks: another reader passes, a writer not.
  EXPECT_EQ(Record(&ro, 30, 4, 2), 0);
  EXPECT_EQ(Record(a_, 1, 4, 3), -1);
  EXPECT_EQ(Record(a_, 1, 4, 1), 0);
  EXPECT_EQ(Record(a_, 1, 4, 4), 0);
  EXPECT_EQ(Record(&ro, 30, 4, 4), 0);
  EXPECT_EQ(Record(a_, 1, 4, 3), 0);
  // LOCK on a read-only pair (a read lock over the range, proved free)
  // keeps every other task from LOCKing it.
  file_isam_os_close(a_);
  file_isam_os_close(b_);
  EXPECT_TRUE(FileMode(&ro, 30, 1));
  OpenFileState* other = Reopen("CUST", 2, 2);
  ASSERT_NE(other, nullptr);
  file_isam_close();
  EXPECT_FALSE(FileMode(other, 2, 1));
  file_isam_os_close(&ro);
}

}  // namespace
