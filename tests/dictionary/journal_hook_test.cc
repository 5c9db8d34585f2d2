// The logging hook at the driver: bypasses, refusals inside a transaction,
// the records of file-level operations, and the journal's failures, which
// are reported and leave the caller's status alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "files/local_driver.h"
#include "files/lock_format.h"
#include "interpreter/option_clauses.h"
#include "tests/dictionary/journal_fixture.h"
#include "tests/support/test_deadline.h"

namespace journal_test {
namespace {

// Operations that reached the fake driver, in order. Its size tells a call that was refused or
// handled before the driver from one that was passed on.
std::vector<uint32_t> g_calls;
ErrorFlagWord g_fake_status = 0;
// Stands in for a real driver: it notes the operation and reports whatever status the test has
// planted. On a rename it also changes the path in the file state, which gives the "RN" record a
// second name that differs from the first. The new path stays in the state afterwards, so later
// calls in the same test see "/d/NEW".
void fake_driver() {
  g_calls.push_back(g_io_op);
  g_io_status = g_fake_status;
  if (g_io_op == CHAN_OP_RENAME) std::snprintf(g_cur_file->full_path, OFS_FULL_PATH_MAX, "/d/NEW");
}

// Drives chan_driver_call with a real journal on "J" but a fake driver, so that a test sees
// separately what reached the driver, what status came back and what was journaled.
class HookTest : public JournalFixture {
 protected:
  // The base comes first because it sets up the disk, the clock and the tables that OpenJournal
  // needs. Opening writes "LO" and "TB", the two records that Written leaves out.
  void SetUp() override {
    JournalFixture::SetUp();
    g_calls.clear();
    g_fake_status = 0;
    OpenJournal();
    data_ = State("DATA");
    std::snprintf(data_->full_path, sizeof data_->full_path, "/d/DATA");
    Select();
  }
  // Makes DATA the current file on channel 3 again with a zeroed channel context. Loops call it
  // for each row, since a row may have changed the channel or the file; it does not restore the
  // fields of data_ or the statement opcode.
  void Select() {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = data_;
    g_cur_driver = fake_driver;
    g_channel_no = 3;
  }
  // The status is cleared first so that the result cannot carry bits of an earlier call, above all
  // when the call is refused and the driver never sets it.
  ErrorFlagWord Call(uint32_t op) {
    g_io_status = 0;
    return chan_driver_call(op);
  }
  // Reads the whole journal again, so the result grows over a test and is not just the last call's
  // output. It also checks that the file still frames soundly, and it needs the two opening
  // records to be there.
  std::vector<std::string> Written() {
    ReadBack r = ReadJournal();
    EXPECT_EQ(r.fault, JRN_READ_OK) << r.bad;
    std::vector<std::string> t = Types(r);
    return std::vector<std::string>(t.begin() + 2, t.end());  // after "LO", "TB"
  }
  OpenFileState* data_ = nullptr;
};

TEST_F(HookTest, DispatchTable) {
  // A row pairs one call with its three visible effects: the status, whether the driver ran, and
  // the type of the one record added, with nullptr for none. The last two are independent: "FX"
  // and "EN" are written without a driver call, while a read calls the driver and writes nothing.
  struct Row {
    const char* what;
    uint32_t op;
    uint8_t txn;
    uint8_t file_type;
    ErrorFlagWord status;
    bool driver;
    const char* record;
  } rows[] = {
      {"erase", CHAN_OP_ERASE, 0, FILE_INDEXED, 0, true, "ER"},
      {"erase in txn", CHAN_OP_ERASE, 1, FILE_INDEXED, 0x40040000, false, nullptr},
      {"initfile", CHAN_OP_INITIALISE, 0, FILE_INDEXED, 0, true, "IF"},
      {"initfile in txn", CHAN_OP_INITIALISE, 1, FILE_INDEXED, 0x40040000, false, nullptr},
      {"rename", CHAN_OP_RENAME, 0, FILE_INDEXED, 0, true, "RN"},
      {"rename in txn", CHAN_OP_RENAME, 1, FILE_INDEXED, 0x40040000, false, nullptr},
      {"remsort", CHAN_OP_REMOVE_SORT, 0, FILE_MSORT, 0, true, "RS"},
      {"addsort in txn", CHAN_OP_ADD_SORT, 1, FILE_MSORT, 0x40040000, false, nullptr},
      {"remsort in txn", CHAN_OP_REMOVE_SORT, 1, FILE_MSORT, 0x40040000, false, nullptr},
      {"create in txn", CHAN_OP_CREATE, 1, FILE_INDEXED, 0x40040000, false, nullptr},
      {"close text in txn", CHAN_OP_CLOSE, 1, FILE_TEXT, 0x40040000, false, nullptr},
      {"close text", CHAN_OP_CLOSE, 0, FILE_TEXT, 0, true, nullptr},
      {"close indexed in txn", CHAN_OP_CLOSE, 1, FILE_INDEXED, 0, true, nullptr},
      {"end of use in txn", CHAN_OP_END_OF_USE, 1, FILE_INDEXED, 0x40040000, false, nullptr},
      {"end of use", CHAN_OP_END_OF_USE, 0, FILE_INDEXED, 0, true, nullptr},
      // A file opened before LOGOPEN is not changed in a transaction (64).
      {"write image in txn", CHAN_OP_WRITE, 1, FILE_INDEXED, 0x40400000, false, nullptr},
      {"remove image in txn", CHAN_OP_REMOVE, 1, FILE_SORT, 0x40400000, false, nullptr},
      {"serial write", CHAN_OP_WRITE, 0, FILE_SERIAL, 0, true, nullptr},
      {"serial write in txn", CHAN_OP_WRITE, 1, FILE_SERIAL, 0, true, nullptr},
      {"text write in txn", CHAN_OP_WRITE, 1, FILE_TEXT, 0x40400000, false, nullptr},
      {"read", CHAN_OP_READ, 1, FILE_INDEXED, 0, true, nullptr},
      {"fixup", CHAN_OP_FIXUP, 0, FILE_PROGRAM, 0, false, "FX"},
      {"encrypt", CHAN_OP_ENCRYPT, 0, FILE_PROGRAM, 0, false, "EN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_calls.clear();
    // The rows share one journal, so a row is judged by the growth since this count, not by the
    // total.
    const size_t before = Written().size();
    Select();
    g_cur_file_type = row.file_type;
    // The low two bits stand for the transaction: a row with txn 0 runs with 0x08, one with txn 1
    // with 0x0B.
    g_log_flags = static_cast<uint8_t>(0x08 | (row.txn ? 0x03 : 0));
    EXPECT_EQ(Call(row.op), row.status);
    g_log_flags = 0x08;
    EXPECT_EQ(g_calls.size(), row.driver ? 1u : 0u);
    const std::vector<std::string> w = Written();
    if (row.record != nullptr) {
      ASSERT_EQ(w.size(), before + 1);
      EXPECT_EQ(w.back(), row.record);
    } else {
      EXPECT_EQ(w.size(), before);
    }
    // The rename row leaves "/d/NEW" in the state; the path is put back so that the next row
    // starts from the same file.
    std::snprintf(data_->full_path, sizeof data_->full_path, "/d/DATA");
  }
}

TEST_F(HookTest, BypassesCallTheDriverAndLogNothing) {
  // A row's arrange sets up one reason to bypass the hooks. The lambdas capture nothing, as a
  // plain function pointer requires, and so get the file state as an argument.
  struct Row {
    const char* what;
    void (*arrange)(OpenFileState*);
  } rows[] = {
      {"device", [](OpenFileState* s) { s->device_class = DEVCLASS_PRINTER; }},
      {"CALL", [](OpenFileState*) { g_stmt_opcode = 0x05; }},
      {"foreign server", [](OpenFileState* s) { s->access_kind = ACCESS_FOREIGN; }},
      {"internal OPEN", [](OpenFileState*) {
         // Select has just set channel 3, so this row must change the channel as well as the
         // statement opcode.
         g_channel_no = CHAN_INTERNAL;
         g_stmt_opcode = 0x20;
       }},
      {"no file", [](OpenFileState*) { g_cur_file = nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_calls.clear();
    Select();
    // Undoes the previous row's arrange, as Select leaves these fields alone. Otherwise the
    // printer class of the first row would make the later rows pass for the wrong reason.
    data_->device_class = 0;
    data_->access_kind = ACCESS_LOCAL;
    g_stmt_opcode = 0;
    row.arrange(data_);
    g_log_flags = 0x0B;  // inside a transaction: a hook would refuse
    EXPECT_EQ(Call(CHAN_OP_ERASE), 0u);
    g_log_flags = 0x08;
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(Written().empty());
  }
  g_stmt_opcode = 0;
}

TEST_F(HookTest, JournalFlagChannelsGoStraightToTheDriverOutsideATransaction) {
  // With the flag set, an erase outside a transaction succeeds but adds no "ER". The flag does not
  // lift the refusal inside a transaction, which is tried next.
  g_cur_chan_ctx.journal_flag = 1;
  EXPECT_EQ(Call(CHAN_OP_ERASE), 0u);
  EXPECT_TRUE(Written().empty());
  g_log_flags = 0x0B;
  EXPECT_EQ(Call(CHAN_OP_ERASE), 0x40040000u);  // the hooks still refuse
  EXPECT_EQ(Call(CHAN_OP_CLOSE), 0u);
  // The fake driver does not touch the flag, so it is the dispatch around it that clears it on
  // close, even within a transaction.
  EXPECT_EQ(g_cur_chan_ctx.journal_flag, 0);
  g_log_flags = 0x08;
}

TEST_F(HookTest, RecordBodies) {
  // The calls build on one another: after this rename the later records carry "/d/NEW". They land
  // at index 2 to 5, behind "LO" and "TB".
  Call(CHAN_OP_RENAME);
  std::memset(g_opt_srt, 0, sizeof g_opt_srt);
  std::memcpy(g_opt_srt, "BYNAME", 6);
  Call(CHAN_OP_REMOVE_SORT);
  Call(CHAN_OP_FIXUP);
  std::memcpy(data_->short_name, "SHORTNM ", 8);
  Call(CHAN_OP_ENCRYPT);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  ASSERT_EQ(r.records.size(), 6u);
  // Old and new path are parted by a zero byte: 7 + 1 + 6 = 14. The length is given because a
  // string built from the bare literal would end at that zero.
  EXPECT_EQ(Body(r.records[2]), std::string("/d/DATA\0/d/NEW", 14));
  // The sort name is journaled at its full width, 6 letters and 14 zeros making 20 bytes, which is
  // why the option was zeroed before the copy.
  EXPECT_EQ(Body(r.records[3]), "/d/NEW" + std::string("BYNAME") + std::string(14, '\0'));
  EXPECT_EQ(Body(r.records[4]), "/d/NEW");
  // The parts are the path (6), a zero (1), "NEW" (3) and the short name with its trailing blank
  // (8), 18 bytes in all.
  EXPECT_EQ(Body(r.records[5]), std::string("/d/NEW\0NEWSHORTNM ", 18));
  EXPECT_EQ(data_->short_name[0], 0);  // cleared after "EN"
}

TEST_F(HookTest, EncryptAtWorkLogsNothingButItsOwnRecord) {
  g_resume_opcode = 0x50;
  Call(CHAN_OP_CREATE);
  Call(CHAN_OP_ERASE);
  Call(CHAN_OP_RENAME);
  Call(CHAN_OP_ENCRYPT);
  g_resume_opcode = 0;
  // The count includes the encrypt itself, which goes to the driver while this opcode is set; in
  // the dispatch table, without it, the same call stops short of the driver and writes "EN".
  EXPECT_EQ(g_calls.size(), 4u);
  EXPECT_TRUE(Written().empty());
}

TEST_F(HookTest, FailedDriverWritesNoRecord) {
  g_fake_status = ERRF_FAILED | ERRF_NOT_FOUND;
  EXPECT_EQ(Call(CHAN_OP_ERASE), ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_TRUE(Written().empty());
}

// Uses the real local driver, as the record's geometry comes from an actual create. For "CI", 10
// records of 40 bytes give 00 00 00 0A and 00 00 00 28, high byte first, then two zeros. The sort
// types put the key length 06 in front, and their record length decides the type: 0 gives "CS", 20
// gives "CD".
TEST_F(HookTest, CreatesOfTheLocalDriverAreJournaled) {
  struct Row {
    uint8_t type;
    uint8_t key;
    uint32_t rec;
    const char* record;
    std::string geometry;
  } rows[] = {
      {FILE_INDEXED, 0, 40, "CI", std::string("\0\0\0\x0A\0\0\0\x28\0\0", 10)},
      {FILE_SORT, 6, 0, "CS", std::string("\x06\0\0\0\x0A\0\0\0\0\0\0", 11)},
      {FILE_SORT, 6, 20, "CD", std::string("\x06\0\0\0\x0A\0\0\0\x14\0\0", 11)},
  };
  int k = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    // A new name for each row, F0 to F2, so that no create meets the file of an earlier one.
    const std::string name = "F" + std::to_string(k++);
    OpenFileState* s = State(name);
    s->file_type = row.type;
    s->key_len = row.key;
    s->rec_len = row.rec;
    s->max_records = 10;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = s->device;
    g_cur_driver = file_local_driver;
    g_cur_file_type = row.type;
    g_cur_key_len = row.key;
    g_cur_rec_len = row.rec;
    g_channel_no = 4;
    ASSERT_EQ(Call(CHAN_OP_CREATE), 0u);
    EXPECT_EQ(s->use_lock_held, 0);  // released once the record is written
    EXPECT_EQ(g_keep_use_lock, 0);
    // The lock was checked before this close, so it is the create that let it go. The close calls
    // the driver directly, past the hooks, which leaves the create's record as the last one in the
    // journal.
    g_io_op = CHAN_OP_CLOSE;
    file_local_driver();
    ReadBack r = ReadJournal();
    ASSERT_EQ(r.fault, JRN_READ_OK);
    const JournalRecordView& v = r.records.back();
    EXPECT_EQ(Type(v), row.record);
    EXPECT_EQ(Body(v), row.geometry + s->full_path);
  }
}

TEST_F(HookTest, ProgramCreateIsJournaledOnlyForThePROGRAMStatement) {
  g_cur_file_type = FILE_PROGRAM;
  data_->blocks = 3;
  data_->rec_len = 256;
  // The two creates differ only in the statement opcode, so the single "CP" found at the end must
  // come from the second.
  g_stmt_opcode = 0x15;  // SAVE
  Call(CHAN_OP_CREATE);
  EXPECT_TRUE(Written().empty());
  g_stmt_opcode = 0x11;  // PROGRAM
  Call(CHAN_OP_CREATE);
  g_stmt_opcode = 0;
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(Type(r.records[2]), "CP");
  EXPECT_EQ(Body(r.records[2]), std::string("\0\0\x03\0\0\0", 6) + "/d/DATA");
}

TEST_F(HookTest, JournalWriteFailureIsReportedAndLeavesTheCallersStatus) {
  // The fake driver writes nothing to disk, so the one failing write is that of the journal
  // record.
  FailAtWrite(EIO);
  EXPECT_EQ(Call(CHAN_OP_ERASE), 0u);  // the erase itself succeeded
  NoFault();
  EXPECT_TRUE(Written().empty());
  const std::string report = Read("J.errlog");
  EXPECT_NE(report.find("Log entry type is ER\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Debug position is 20\n"), std::string::npos);
}

// Whether /proc/locks shows a lock request blocked on the file `ino`.
bool lock_waiter_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  // The kernel lists a file as major:minor:inode and then a blank. The colon and the blank make
  // the match exact: inode 12 is not found in 123 or 512.
  const std::string at = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    // An arrow marks a request that is still waiting; a lock already granted has none.
    if (line.find("->") != std::string::npos && line.find(at) != std::string::npos) return true;
  }
  return false;
}

// Another task holds the journal's use lock. Released within WAITLOCK, the
// record follows at once; held past it, the record is dropped and reported
// at position 19 (a stopped holder must not stall every task for ever).
TEST_F(HookTest, AJournalLockHeldByAnotherTaskIsWaitedForUpToWaitlock) {
  const uint8_t saved_waitlock = g_waitlock;
  // Both passes use one journal and the order counts: the first adds "ER" and must leave no error
  // report, the second must add nothing and leave one.
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "released" : "held");
    // The ready pipe tells the test that the lock is held; the done pipe keeps the holder alive in
    // the pass where it does not let go.
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // An OFD lock belongs to the open file description. The child opens the file itself because
      // a descriptor inherited through fork shares the parent's description, on which such locks
      // do not conflict.
      const int fd = ::open(Path("J").c_str(), O_RDWR);
      // The braces also zero l_pid, which F_OFD_SETLK demands.
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(lock_use_byte(LOCK_BASE_HIGH));
      fl.l_len = 1;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      char c;
      if (lets_go) {
        // Released once the test's task waits for the lock in the kernel.
        struct stat st{};
        if (fstat(fd, &st) != 0 || !testsupport::wait_until([&] { return lock_waiter_on(st.st_ino); })) _exit(1);
      } else if (read(done[0], &c, 1) < 0) {
        _exit(1);
      }
      _exit(0);  // the lock goes with the process
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The long limit leaves the holder time to notice the waiter; the short one ends the held pass
    // after about a second, checked below as at least 0.9.
    g_waitlock = lets_go ? 30 : 1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(CHAN_OP_ERASE), 0u);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The released holder may be gone by now. The write still succeeds because this process keeps
    // its own read end open until the loop below.
    EXPECT_EQ(write(done[1], "d", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    if (lets_go) {
      EXPECT_EQ(Written(), std::vector<std::string>{"ER"});
      EXPECT_FALSE(Exists("J.errlog"));
    } else {
      EXPECT_GE(waited, 0.9);
      EXPECT_EQ(Written(), std::vector<std::string>{"ER"});  // the first one only
      const std::string report = Read("J.errlog");
      EXPECT_NE(report.find("Debug position is 19\n"), std::string::npos) << report;
    }
  }
  // The limit is a global that JournalFixture does not set, so a changed value would reach later
  // tests.
  g_waitlock = saved_waitlock;
}

// A write cut short leaves part of a record at the end of the shared file;
// it is cut back under the lock, so the next record of any task frames.
TEST_F(HookTest, ShortJournalWriteIsCutBackAndTheNextRecordAppendsCleanly) {
  const std::string before = Read("J");
  file_fault_plan(FAULT_PLAN_CUT_NEXT, 0);
  Call(CHAN_OP_ERASE);
  // Byte for byte the file as it was: not even the start of the lost record remains.
  EXPECT_EQ(Read("J"), before);
  Call(CHAN_OP_INITIALISE);
  EXPECT_EQ(Written(), std::vector<std::string>{"IF"});
  EXPECT_TRUE(Exists("J.errlog"));
}

TEST_F(HookTest, ErrorReportIsGoldenAndWrittenOnlyOnce) {
  // Cleared so that the 5 in the report, EIO, can only come from the failure planted next.
  g_os_errno = 0;
  FailAtWrite(EIO);
  Call(CHAN_OP_ERASE);
  const std::string first = Read("J.errlog");
  EXPECT_EQ(first,
            "Tue Nov 14 22:13:20 2023\n"
            "Log entry type is ER\n"
            "Channel is 3\n"
            "Silverfallow error is 103\n"
            "Operating system error is 5\n"
            "Debug position is 20\n"
            "Basic made on 12/14/26\n"
            "==============================\n");
  FailAtWrite(ENOSPC);
  Call(CHAN_OP_INITIALISE);
  // A second failure with another error number neither appends to the report nor replaces it.
  EXPECT_EQ(Read("J.errlog"), first);
}

TEST_F(HookTest, UnwritableReportTurnsThePreparedStopFileIntoTheStopFile) {
  FailAtWrite(EIO, 2);  // the record, then the report
  Call(CHAN_OP_ERASE);
  EXPECT_FALSE(Exists("J.stop"));  // no ".stopx": nothing more happens
  Write("J.stopx", "");
  // An existing report keeps a new one from being written, so it has to go before the failing
  // report can be tried again.
  std::remove(Path("J.errlog").c_str());
  FailAtWrite(EIO, 2);
  Call(CHAN_OP_ERASE);
  EXPECT_TRUE(Exists("J.stop"));
  EXPECT_FALSE(Exists("J.stopx"));
  // The report is written line by line: a disk that fills at its third
  // line keeps the two before it.
  std::remove(Path("J.stop").c_str());
  std::remove(Path("J.errlog").c_str());
  FailAtWrite(EIO);  // the record
  // Two faults work together: the hook fails the record's write, then the plan lets two lines of
  // the report through and fails from the third on.
  file_fault_plan(FAULT_PLAN_FAIL_FROM, 3);
  Call(CHAN_OP_ERASE);
  file_fault_plan(FAULT_PLAN_NONE, 0);
  EXPECT_EQ(Read("J.errlog"), "Tue Nov 14 22:13:20 2023\nLog entry type is ER\n");
}

}  // namespace
}  // namespace journal_test
