// Unkeyed record access through the local driver: placement by position
// and IND=, the bounds, EXTRACT locks and their release, records held by
// another channel or another task, the WAITLOCK retry, READONLY sessions
// and transactions.
#include "dictionary/dictionary.h"
#include "local_driver_fixture.h"

namespace {

using local_test::LocalFixture;

constexpr uint8_t STMT_READ_ = local_stmt::READ;
constexpr uint8_t STMT_EXTRACT_ = local_stmt::EXTRACT;
constexpr uint8_t STMT_WRITE_ = local_stmt::WRITE;

class RecordFixture : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    Create("IDX", FILE_INDEXED, 0, 10, 5);
    file_ = OpenFile("IDX");
    ASSERT_NE(file_, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(WriteAt(i, std::string(10, static_cast<char>('a' + i))), 0u);
    SetPosition(~uint64_t{0});
  }
  void TearDown() override {
    g_opt_readonly = 0;
    g_log_flags = 0;
    g_waitlock = 15;
    LocalFixture::TearDown();
  }
  ErrorFlagWord WriteAt(uint64_t n, const std::string& bytes) {
    g_stmt_opcode = STMT_WRITE_;
    g_opt_ind_given = 1;
    SetPosition(n);
    PutRecord(bytes);
    ErrorFlagWord st = Op(CHAN_OP_WRITE);
    g_opt_ind_given = 0;
    return st;
  }
  ErrorFlagWord ReadNext(uint8_t stmt = STMT_READ_) {
    g_stmt_opcode = stmt;
    PutRecord("");
    return Op(CHAN_OP_READ_RECORD);
  }
  ErrorFlagWord ReadAt(uint64_t n, uint8_t stmt = STMT_READ_) {
    g_opt_ind_given = 1;
    SetPosition(n);
    ErrorFlagWord st = ReadNext(stmt);
    g_opt_ind_given = 0;
    return st;
  }
  uint64_t RecordOffset(uint64_t n) const { return 26 + n * 10; }

  OpenFileState* file_ = nullptr;
};

TEST_F(RecordFixture, PositionIndexAndBounds) {
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(GotRecord(), std::string(10, 'a'));
  ASSERT_EQ(ReadNext(), 0u);
  EXPECT_EQ(GotRecord(), std::string(10, 'b'));
  ASSERT_EQ(ReadAt(4), 0u);
  EXPECT_EQ(GotRecord(), std::string(10, 'e'));
  EXPECT_EQ(g_cur_chan_pos_flag, 1u);
  EXPECT_EQ(err_flags_to_basic(ReadNext()), 2);  // past the maximum: end of file
  EXPECT_EQ(err_flags_to_basic(WriteAt(5, "x")), 2);
  // A short record is zero-filled to the record length on disk.
  ASSERT_EQ(WriteAt(2, "xy"), 0u);
  EXPECT_EQ(Read("IDX").substr(RecordOffset(2), 10), std::string("xy") + std::string(8, '\0'));
  EXPECT_EQ(Read("IDX").size(), 26u + 50);
}

TEST_F(RecordFixture, ExtractHoldsTheRecordUntilTheNextOperation) {
  ASSERT_EQ(ReadAt(1, STMT_EXTRACT_), 0u);
  EXPECT_EQ(g_cur_key_valid, 1u);
  EXPECT_TRUE(HeldElsewhere("IDX", RecordOffset(1), 10, false));
  // Extracting the same record again keeps it held.
  ASSERT_EQ(ReadAt(1, STMT_EXTRACT_), 0u);
  EXPECT_TRUE(HeldElsewhere("IDX", RecordOffset(1), 10, false));
  // Another channel of this process is refused it (error 0).
  ChannelContext one = g_cur_chan_ctx;
  g_cur_chan_ctx.lock_node = nullptr;
  g_cur_key_valid = 0;
  g_channel_no = 2;
  EXPECT_EQ(err_flags_to_basic(ReadAt(1)), 32767);
  g_cur_chan_ctx = one;
  g_channel_no = 1;
  // A plain read of another record releases it.
  ASSERT_EQ(ReadAt(3), 0u);
  EXPECT_EQ(g_cur_key_valid, 0u);
  EXPECT_FALSE(HeldElsewhere("IDX", RecordOffset(1), 10, false));
  EXPECT_EQ(file_->lock_list, nullptr);
  // A plain read takes no lasting region, and no use lock stays behind.
  EXPECT_FALSE(HeldElsewhere("IDX", RecordOffset(3), 10, false));
  EXPECT_FALSE(HeldElsewhere("IDX", lock_use_byte(file_->lock_base), 1, true));
}

TEST_F(RecordFixture, RecordHeldByAnotherTaskWaitsForWaitlock) {
  int fd = open(Path("IDX").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lock_os_call(fd, RecordOffset(2), 10, 2), 0);
  // WAITLOCK=0: one try, then busy.
  g_waitlock = 0;
  native_test::g_pauses.clear();
  EXPECT_EQ(err_flags_to_basic(ReadAt(2)), 32767);
  EXPECT_TRUE(native_test::g_pauses.empty());
  // WAITLOCK=1: the driver drops its use lock and waits 5 x 0.2 s for the
  // region before it gives up.
  g_waitlock = 1;
  native_test::g_pauses.clear();
  EXPECT_EQ(err_flags_to_basic(ReadAt(2)), 32767);
  EXPECT_EQ(native_test::g_pauses, std::vector<uint32_t>(5, LOCK_WAIT_PAUSE_MS));
  EXPECT_FALSE(HeldElsewhere("IDX", lock_use_byte(file_->lock_base), 1, true));
  // Other records are free meanwhile; a READONLY session reads the held
  // record without taking its region.
  EXPECT_EQ(ReadAt(3), 0u);
  g_opt_readonly = 1;
  ASSERT_EQ(ReadAt(2), 0u);
  EXPECT_EQ(GotRecord(), std::string(10, 'c'));
  g_opt_readonly = 0;
  // Freed: the read goes through.
  lock_os_unlock(fd, RecordOffset(2), 10, 2);
  lock_os_forget(fd);
  close(fd);
  EXPECT_EQ(ReadAt(2), 0u);
}

TEST_F(RecordFixture, TransactionWritesStayLocked) {
  g_log_flags = 2;  // a transaction is begun
  ASSERT_EQ(WriteAt(0, "T"), 0u);
  EXPECT_TRUE(HeldElsewhere("IDX", RecordOffset(0), 10, false));
  g_log_flags = 0;
  ASSERT_EQ(WriteAt(4, "U"), 0u);
  EXPECT_FALSE(HeldElsewhere("IDX", RecordOffset(4), 10, false));
}

TEST_F(LocalFixture, KeyedFileReadsByIndexOrByInd) {
  Create("SD", FILE_SORT, 8, 16, 10);
  ASSERT_NE(OpenFile("SD"), nullptr);
  PutRecord("");
  std::memmove(g_io_buffer + 8, g_io_buffer, 2);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ)), 2);  // an empty index: end of file
  // Addressed by IND= a DIRECT record is placed after the index.
  g_opt_ind_given = 1;
  SetPosition(0);
  EXPECT_EQ(Op(CHAN_OP_READ_RECORD), 0u);
  g_opt_ind_given = 0;
}

}  // namespace
