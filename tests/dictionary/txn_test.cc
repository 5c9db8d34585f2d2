// The transaction's undo list: growth past a block, a failed growth that
// changes nothing. (The change records and the log read back after a
// crash are the journal engine's: tests/engines/journal.)
#include <gtest/gtest.h>

#include "dictionary/journal/transaction.h"
#include "values/memory.h"

namespace {

class UndoListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txn_session_reset();
    g_txn_block_entries = 2;
    g_io_status = 0;
  }
  void TearDown() override {
    mem_fail_nth_alloc(0);
    txn_session_reset();
  }
};

TEST_F(UndoListTest, GrowsPastItsBlocksWithoutMovingEntries) {
  ASSERT_EQ(jrn_alloc_buffers(), 1);
  UndoEntry* first = txn_next_undo_entry();
  ASSERT_NE(first, nullptr);
  first->log_offset = 80;
  for (uint32_t i = 1; i < 7; ++i) {
    UndoEntry* e = txn_next_undo_entry();
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->log_offset, 0u);  // handed out zeroed
    e->log_offset = 80 + i;
  }
  EXPECT_EQ(txn_undo_count(), 7u);
  EXPECT_EQ(txn_undo_entry(0), first);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(txn_undo_entry(i)->log_offset, 80 + i);
  txn_drop_last_entry();
  EXPECT_EQ(txn_undo_count(), 6u);
  txn_reset_undo_list();
  EXPECT_EQ(txn_undo_count(), 0u);
  EXPECT_EQ(txn_next_undo_entry(), first);  // the blocks are kept
}

TEST_F(UndoListTest, AFailedGrowthRefusesWithStatus32AndChangesNothing) {
  ASSERT_EQ(jrn_alloc_buffers(), 1);
  ASSERT_NE(txn_next_undo_entry(), nullptr);
  ASSERT_NE(txn_next_undo_entry(), nullptr);
  // The new block, then the longer pointer list: either failing refuses.
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    g_io_status = 0;
    mem_fail_nth_alloc(nth);
    EXPECT_EQ(txn_next_undo_entry(), nullptr);
    EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_END_OF_RECORD);
    EXPECT_EQ(err_flags_to_basic(g_io_status), 32);
    EXPECT_EQ(txn_undo_count(), 2u);
    mem_fail_nth_alloc(0);
  }
  g_io_status = 0;
  EXPECT_NE(txn_next_undo_entry(), nullptr);
  EXPECT_EQ(txn_undo_count(), 3u);
}

TEST_F(UndoListTest, BuffersAreAllocatedAllOrNothing) {
  mem_fail_nth_alloc(2);
  EXPECT_EQ(jrn_alloc_buffers(), 0);
  mem_fail_nth_alloc(0);
  EXPECT_EQ(jrn_alloc_buffers(), 1);
  EXPECT_EQ(txn_undo_count(), 0u);
}

}  // namespace
