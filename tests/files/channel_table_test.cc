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

TEST_F(ChannelTable, FreeHighWalksDownOverTheOpenTopChannels) {
  // Only the fixed entries (0 and the internal channel above the bound).
  EXPECT_EQ(chan_free_high(), 65530u);
  EXPECT_EQ(chan_free_at_most(CHAN_OOIO_MAX), 65531u);
  for (uint16_t ch : {uint16_t{65531}, uint16_t{65530}, uint16_t{65529}, uint16_t{100}}) ASSERT_EQ(Op(ch, 3), 0);
  EXPECT_EQ(chan_free_high(), 65528u);  // 65531 lies above its bound
  EXPECT_EQ(chan_free_at_most(CHAN_OOIO_MAX), 65528u);
  ASSERT_EQ(Op(65530, 4), 0);
  EXPECT_EQ(chan_free_high(), 65530u);
  EXPECT_EQ(chan_free_at_most(65529), 65528u);
  EXPECT_EQ(chan_free_at_most(100), 99u);
  // Every channel of the range open: none.
  ASSERT_EQ(Op(1, 3), 0);
  ASSERT_EQ(Op(2, 3), 0);
  EXPECT_EQ(chan_free_at_most(2), 0u);
  EXPECT_EQ(chan_free_at_most(3), 3u);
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


// ---- open-file states and closing ------------------------------------------

std::vector<std::pair<uint32_t, const OpenFileState*>> g_driver_calls;
void recording_driver() {
  g_driver_calls.push_back({g_io_op, g_cur_file});
  g_io_status = 0;
}

class OpenStates : public ChannelTable {
 protected:
  void SetUp() override {
    ChannelTable::SetUp();
    ASSERT_EQ(file_state_setup(3), 0);
    g_driver_calls.clear();
    g_releasing = 0;
  }
  static std::vector<uint32_t> FreeList() {
    std::vector<uint32_t> out;
    for (OpenFileState* s = g_fdt_free_head; s != nullptr; s = s->free_link) out.push_back(s->state_no);
    return out;
  }
  // Opens `channel` on `state` (one more use) with the recording driver.
  void OpenOn(uint16_t channel, OpenFileState* state, DeviceEntry* device) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = device;
    g_cur_file = state;
    g_cur_driver = recording_driver;
    state->device = device;
    ++state->use_count;
    ASSERT_EQ(Op(channel, 2), 0);
  }
};

TEST_F(OpenStates, TakeUnrefAndDeferredCloseKeepTheListInOrder) {
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{1, 2, 3}));
  OpenFileState* a = file_state_take();
  OpenFileState* b = file_state_take();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state_no, 1u);
  EXPECT_EQ(a->in_use, 1);
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{3}));
  a->use_count = 2;
  file_state_unref(1, a);  // one use left: nothing released
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{3}));
  a->os_mode = 2;  // its file stays open
  file_state_unref(1, a);
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{3, 1}));  // deferred: at the tail
  EXPECT_EQ(a->deferred_close, 1);
  EXPECT_EQ(a->in_use, 0);
  b->use_count = 1;
  file_state_unref(0, b);
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{2, 3, 1}));  // closed: at the head
  file_state_unref(0, b);  // never on the list twice
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{2, 3, 1}));

  // Reuse by name takes the deferred state out of the middle of the list.
  file_state_unref(4, a);
  EXPECT_EQ(FreeList(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(a->in_use, 1);
  a->use_count = 1;
  file_state_unref(1, a);

  // When only the deferred state is left, taking it closes its file first.
  file_state_take();
  file_state_take();
  g_cur_driver = recording_driver;
  OpenFileState* c = file_state_take();
  EXPECT_EQ(c, a);
  ASSERT_EQ(g_driver_calls.size(), 1u);
  EXPECT_EQ(g_driver_calls[0].first, uint32_t{CHAN_OP_CLOSE});
  EXPECT_EQ(g_driver_calls[0].second, a);
  EXPECT_EQ(c->deferred_close, 0);
  EXPECT_EQ(c->state_no, 1u);
  EXPECT_EQ(c->data_handle, -1);
  EXPECT_EQ(file_state_take(), nullptr);
  g_cur_driver = nullptr;
}

TEST_F(OpenStates, ClosingTheLastChannelDefersTheCloseOfAHeldFile) {
  OpenFileState* s = file_state_take();
  s->os_mode = 2;
  s->hold_marker = '$';
  OpenOn(1, s, &disk_);
  OpenOn(2, s, &disk_);
  ASSERT_EQ(Op(1, 1), 0);
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, 2, CHAN_INTERNAL}));
  EXPECT_EQ(s->use_count, 1u);
  EXPECT_EQ(s->in_use, 1);
  ASSERT_EQ(Op(2, 1), 0);
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(s->use_count, 0u);
  EXPECT_EQ(s->deferred_close, 1);  // the file stays open for the next OPEN
  ASSERT_EQ(g_driver_calls.size(), 2u);
  EXPECT_EQ(g_driver_calls[1].first, uint32_t{CHAN_OP_END_OF_USE});

  // While the session is releasing, the last use closes the file.
  file_state_unref(4, s);
  s->use_count = 0;
  OpenOn(3, s, &disk_);
  g_releasing = 1;
  ASSERT_EQ(Op(3, 1), 0);
  s->hold_marker = 0;
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(g_driver_calls.back().first, uint32_t{CHAN_OP_CLOSE});
  EXPECT_EQ(s->deferred_close, 0);
  g_releasing = 0;
}

TEST_F(OpenStates, CloseAllSparesTheFixedJournalAndTableChannels) {
  OpenFileState* s = file_state_take();
  s->os_mode = 2;
  s->hold_marker = '$';
  for (uint16_t ch : {uint16_t{1}, uint16_t{5}, uint16_t{9}, CHAN_JOURNAL}) OpenOn(ch, s, &disk_);
  // A channel holding an object-library table, and one without a state.
  OpenOn(7, s, &disk_);
  ASSERT_EQ(Op(7, 1), 0);
  g_cur_chan_ctx.table_ref = 1;
  ASSERT_EQ(Op(7, 2), 0);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_device = &disk_;
  ASSERT_EQ(Op(8, 2), 0);
  chan_close_all();
  EXPECT_EQ(Channels(), (std::vector<uint16_t>{0, 7, CHAN_JOURNAL, CHAN_INTERNAL}));
  EXPECT_EQ(g_channel_no, 0);
  EXPECT_EQ(s->use_count, 2u);
}

}  // namespace
