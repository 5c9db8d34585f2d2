#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "files/files.h"
#include "values/memory.h"

namespace {

class ChannelTable : public ::testing::Test {
 protected:
  void SetUp() override { Reset(8); }
  void TearDown() override {
    mem_fail_nth_alloc(0);
    mem_free_all();
    chan_session_reset();
  }
  void Reset(uint32_t count) {
    mem_free_all();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(count), 0);
  }
  static std::vector<uint16_t> Channels() {
    std::vector<uint16_t> out;
    for (ChannelIndexEntry* e = g_chan_index; e < g_chan_index_end; ++e) out.push_back(e->channel);
    return out;
  }
  static int Op(uint16_t channel, int op) {
    g_channel_no = channel;
    return chan_table_op(op);
  }
  // Fills the working copy as an open keyed channel on the given device.
  static void FillWorking(DeviceEntry* device, uint32_t key_len, uint8_t seed) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = device;
    g_cur_key_len = key_len;
    g_cur_rec_len = 100 + seed;
    g_cur_rec_index = 7u * seed;
    g_cur_file_type = FILE_SORT;
    std::memset(g_cur_key, seed, CHAN_KEY_AREA);
    std::memset(g_cur_next_key, seed + 1, CHAN_KEY_AREA);
    std::memset(g_cur_prior_key, seed + 2, CHAN_KEY_AREA);
  }
  static size_t CountOf(const uint8_t* p, uint8_t byte, size_t n) {
    size_t k = 0;
    while (k < n && p[k] == byte) ++k;
    return k;
  }

  DeviceEntry disk_{};
};

TEST_F(ChannelTable, InitialisedIndexHoldsOnlyTheFixedEntries) {
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{CHAN_CONSOLE, CHAN_INTERNAL}));
  for (ChannelIndexEntry* e = g_chan_index_end; e < g_chan_index + g_chan_index_cap; ++e) {
    EXPECT_EQ(e->channel, CHAN_FREE);
    EXPECT_EQ(e->block, nullptr);
  }
  g_channel_no = 0;
  EXPECT_EQ(chan_index_lookup(), g_chan_index);
  g_channel_no = CHAN_INTERNAL;
  EXPECT_EQ(chan_index_lookup(), g_chan_index + 1);
  EXPECT_EQ(Op(0, 3), 14);
  EXPECT_EQ(Op(CHAN_INTERNAL, 3), 14);
  EXPECT_EQ(Op(5, 1), 14);
}

TEST_F(ChannelTable, CreateKeepsOrderAndRefusesDuplicates) {
  for (uint16_t ch : {30, 20, 65000, 10, 1, 25}) EXPECT_EQ(Op(ch, 3), 0) << ch;
  EXPECT_EQ(Op(20, 3), 14);
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, 1, 10, 20, 25, 30, 65000, CHAN_INTERNAL}));
  EXPECT_EQ(Op(CHAN_FREE, 3), 14);  // the free marker is never a channel
}

TEST_F(ChannelTable, SaveClearsTheWorkingCopyAndLoadRestoresIt) {
  FillWorking(&disk_, 4, 0x10);
  ASSERT_EQ(Op(7, 2), 0);  // creates the entry
  EXPECT_EQ(g_cur_device, nullptr);
  EXPECT_EQ(CountOf(g_cur_key, 0, CHAN_KEY_AREA), size_t{CHAN_KEY_AREA});

  ASSERT_EQ(Op(7, 1), 0);
  EXPECT_EQ(g_cur_device, &disk_);
  EXPECT_EQ(g_cur_rec_len, 116u);
  EXPECT_EQ(g_cur_rec_index, 0x70u);
  EXPECT_EQ(g_cur_file_type, FILE_SORT);
  EXPECT_EQ(CountOf(g_cur_key, 0x10, CHAN_KEY_AREA), size_t{CHAN_KEY_AREA});
  // The side key areas travel only as far as the key length.
  EXPECT_EQ(CountOf(g_cur_next_key, 0x11, CHAN_KEY_AREA), 4u);
  EXPECT_EQ(CountOf(g_cur_prior_key, 0x12, CHAN_KEY_AREA), 4u);
  EXPECT_EQ(g_cur_next_key[4], 0);

  // Op 7 saves but keeps the working copy.
  g_cur_rec_len = 55;
  ASSERT_EQ(Op(7, 7), 0);
  EXPECT_EQ(g_cur_rec_len, 55u);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  ASSERT_EQ(Op(7, 1), 0);
  EXPECT_EQ(g_cur_rec_len, 55u);
}

TEST_F(ChannelTable, KeyAreaLengthsFollowTheDevice) {
  DeviceEntry spooled{};
  spooled.spool_mode = 3;
  DeviceEntry gateway{};
  gateway.foreign_type = 1;

  FillWorking(&spooled, 0, 0x20);
  ASSERT_EQ(Op(2, 2), 0);
  FillWorking(&gateway, 4, 0x30);
  ASSERT_EQ(Op(3, 2), 0);

  ASSERT_EQ(Op(2, 1), 0);
  EXPECT_EQ(CountOf(g_cur_key, 0x20, CHAN_KEY_AREA), 19u);
  EXPECT_EQ(CountOf(g_cur_next_key, 0, CHAN_KEY_AREA), size_t{CHAN_KEY_AREA});  // no key
  ASSERT_EQ(Op(3, 1), 0);
  EXPECT_EQ(CountOf(g_cur_next_key, 0x31, CHAN_KEY_AREA), size_t{CHAN_KEY_AREA});
  EXPECT_EQ(CountOf(g_cur_prior_key, 0x32, CHAN_KEY_AREA), size_t{CHAN_KEY_AREA});
}

TEST_F(ChannelTable, ClosePendingRefusesLoadButNotOp6) {
  FillWorking(&disk_, 0, 1);
  g_cur_chan_ctx.close_pending = 1;
  ASSERT_EQ(Op(9, 2), 0);
  EXPECT_EQ(Op(9, 1), 14);
  EXPECT_EQ(Op(9, 6), 0);
  EXPECT_EQ(g_cur_device, &disk_);
}

TEST_F(ChannelTable, DeleteFreesTheEntryButKeepsTheFixedOnes) {
  for (uint16_t ch : {3, 4, 5}) ASSERT_EQ(Op(ch, 3), 0);
  FillWorking(&disk_, 0, 1);
  EXPECT_EQ(Op(5, 4), 0);
  EXPECT_EQ(g_cur_device, nullptr);  // working copy cleared
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, 3, 4, CHAN_INTERNAL}));
  EXPECT_EQ(g_chan_index_end->channel, CHAN_FREE);
  EXPECT_EQ(g_chan_index_end->block, nullptr);
  EXPECT_EQ(Op(5, 4), 14);
  EXPECT_EQ(Op(CHAN_INTERNAL, 4), 0);
  EXPECT_EQ(Op(0, 4), 0);
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, 3, 4, CHAN_INTERNAL}));

  // A deleted channel's block goes back to the pool and is reused.
  uint32_t blocks = mem_block_count();
  ASSERT_EQ(Op(6, 3), 0);
  EXPECT_EQ(mem_block_count(), blocks);
}

TEST_F(ChannelTable, IndexGrowsByTenUpToItsLimitThenReports16) {
  Reset(2);
  for (uint32_t ch = 1; ch <= 1000; ++ch) ASSERT_EQ(Op(static_cast<uint16_t>(ch), 3), 0) << ch;
  EXPECT_EQ(g_chan_index_cap, 1002u);
  EXPECT_EQ(Op(1001, 3), 16);
  FillWorking(&disk_, 0, 1);
  EXPECT_EQ(Op(1001, 2), 16);
  std::vector<uint16_t> chans = Channels();
  ASSERT_EQ(chans.size(), 1002u);
  EXPECT_EQ(chans.front(), 0);
  EXPECT_EQ(chans.back(), CHAN_INTERNAL);
  for (size_t i = 1; i < chans.size(); ++i) EXPECT_LT(chans[i - 1], chans[i]);
  g_channel_no = 500;
  ASSERT_NE(chan_index_lookup(), nullptr);
  EXPECT_EQ(chan_index_lookup()->channel, 500);
}

TEST_F(ChannelTable, NoMemoryReports32AndLeavesTheIndexAsItWas) {
  Reset(2);  // full index, no free block
  mem_fail_nth_alloc(1);  // the growth of the index
  EXPECT_EQ(Op(1, 3), 32);
  mem_fail_nth_alloc(2);  // the growth succeeds, the block fails
  EXPECT_EQ(Op(1, 3), 32);
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, CHAN_INTERNAL}));
  mem_fail_nth_alloc(0);
  EXPECT_EQ(Op(1, 3), 0);
}

TEST_F(ChannelTable, SecondWorkingCopyTravelsWithItsChannelOnly) {
  FillWorking(&disk_, 0, 1);
  g_cur_chan_ext.link_physical = 1;
  g_cur_chan_ext.rec_len = 321;
  ASSERT_EQ(Op(11, 2), 0);
  EXPECT_EQ(g_cur_chan_ext.link_physical, 0);  // op 2 clears it

  FillWorking(&disk_, 0, 2);
  ASSERT_EQ(Op(12, 2), 0);

  ASSERT_EQ(Op(11, 1), 0);
  EXPECT_EQ(g_cur_chan_ext.link_physical, 1);
  EXPECT_EQ(g_cur_chan_ext.rec_len, 321u);
  ASSERT_EQ(Op(11, 7), 0);
  // Loading a channel without a linked file must not keep channel 11's.
  ASSERT_EQ(Op(12, 1), 0);
  EXPECT_EQ(g_cur_chan_ext.link_physical, 0);
  ASSERT_EQ(Op(12, 2), 0);
  g_channel_no = 12;
  EXPECT_EQ(chan_index_lookup()->second_block, nullptr);
}

TEST_F(ChannelTable, SelectSavesLoadsAndRestores) {
  FillWorking(&disk_, 0, 1);
  ASSERT_EQ(Op(4, 2), 0);  // channel 4 open, nothing current
  g_channel_no = 9;
  uint32_t prev = chan_select(4);
  EXPECT_EQ(prev, 9u + CHAN_SELECT_CLEAR);  // no channel was current
  EXPECT_EQ(g_result_is_error, 0);
  EXPECT_EQ(g_cur_device, &disk_);
  g_cur_rec_len = 77;

  // Restoring the returned value saves channel 4 and leaves none current.
  EXPECT_EQ(chan_select(prev), 4u);
  EXPECT_EQ(g_cur_device, nullptr);
  EXPECT_EQ(g_channel_no, 9);
  EXPECT_EQ(chan_select(4), 9u + CHAN_SELECT_CLEAR);
  EXPECT_EQ(g_cur_rec_len, 77u);

  EXPECT_EQ(chan_select(8), 14u);  // not open: saved 4, error, copy cleared
  EXPECT_EQ(g_result_is_error, 1);
  EXPECT_EQ(g_cur_device, nullptr);
  g_channel_no = 4;
  EXPECT_NE(chan_index_lookup(), nullptr);
}

}  // namespace
