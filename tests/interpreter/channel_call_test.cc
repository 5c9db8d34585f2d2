// The channel interface's driver call, status mapping and close, and the
// program listing, with and without what the device floors install.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "apps/wiring.h"
#include "commands/list_delete_merge.h"
#include "dictionary/journal/journal.h"
#include "files/files.h"
#include "interpreter/channel.h"
#include "interpreter/program_listing.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

TEST(ErrFlagsToBasic, FirstMatchingRowInTableOrder) {
  struct Case {
    uint32_t status;
    int error;
  };
  // clang-format off
  const Case cases[] = {
      {0x40000800, 12},    {0x40000A00, 12},    {0x40003000, 32767}, {0x40001000, 32767},
      {0x40002800, 32767}, {0x40000200, 32},    {0x40000020, 19},    {0x40004000, 7},
      {0x40000040, 16},    {0x40000100, 11},    {0x40000008, 10},    {0x40000010, 17},
      {0x40000410, 17},    {0x40010000, 50},    {0x40020000, 58},    {0x40000400, 2},
      {0x40000402, 2},     {0x40000002, 13},    {0x40040000, 61},    {0x40080000, 167},
      {0x40100000, 15},    {0x60000000, -1},    {0x60000800, 12},    {0x40200000, 150},
      {0x40200800, 12},    {0x41000000, 179},
      // causes without a row, a word without bit 30, and no cause at all
      {0x40000001, 103},   {0x40000004, 103},   {0x40000080, 103},   {0x40008000, 103},
      {0x00000800, 103},   {0x40000000, 103},   {0x00000000, 103},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(err_flags_to_basic(c.status), c.error) << std::hex << c.status;
}

TEST(ErrFlagsToBasic, StoredNumberRowsReturnTheLayersNumberSignExtended) {
  for (uint32_t cause : {0x400000u, 0x800000u, 0x2000000u}) {
    g_io_error_number = 208;
    EXPECT_EQ(err_flags_to_basic(ERRF_FAILED | cause), 208);
    g_io_error_number = -1;  // 65535 from the data server
    EXPECT_EQ(err_flags_to_basic(ERRF_FAILED | cause), -1);
  }
  g_io_error_number = 0;
}

// A driver and a journal stand-in that note what reached them.
std::vector<std::pair<char, uint32_t>>& calls() {
  static std::vector<std::pair<char, uint32_t>> v;
  return v;
}
void noting_driver() {
  calls().push_back({'D', g_io_op});
  g_io_status = 0;
}
void noting_journal() {
  calls().push_back({'J', g_io_op});
  g_io_status = ERRF_FAILED | ERRF_TRANSACTION;
}
int g_close_answer = 0;
int noting_close() {
  calls().push_back({'C', 0});
  return g_close_answer;
}
void noting_lister(uint16_t first, uint16_t last) { calls().push_back({'L', first * 100000u + last}); }

// The interpreter's words as the test binary's wiring left them are put
// back after each test.
class ChannelCall : public ::testing::Test {
 protected:
  void SetUp() override {
    calls().clear();
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_log_flags = 0;
  }
  void TearDown() override {
    g_log_flags = 0;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    app_wire_devices();
  }
};

TEST_F(ChannelCall, TheJournalStandsInOnlyWhileLoggingAndOnlyWhenInstalled) {
  struct Case {
    const char* name;
    void (*journal)();
    uint8_t log_flags;
    char reached;
    ErrorFlagWord status;
  } cases[] = {
      {"unwired, logging off", nullptr, 0, 'D', 0},
      {"unwired, journal open: the driver as with logging off", nullptr, 0x08, 'D', 0},
      {"unwired, transaction begun", nullptr, 0x03, 'D', 0},
      {"installed, logging off", noting_journal, 0, 'D', 0},
      {"installed, journal open", noting_journal, 0x08, 'J', ERRF_FAILED | ERRF_TRANSACTION},
      {"installed, transaction log open", noting_journal, 0x01, 'J', ERRF_FAILED | ERRF_TRANSACTION},
  };
  for (const Case& c : cases) {
    calls().clear();
    g_chan_journal_call = c.journal;
    g_log_flags = c.log_flags;
    g_cur_driver = noting_driver;
    EXPECT_EQ(chan_driver_call(CHAN_OP_WRITE), c.status) << c.name;
    ASSERT_EQ(calls().size(), 1u) << c.name;
    EXPECT_EQ(calls()[0].first, c.reached) << c.name;
    EXPECT_EQ(calls()[0].second, uint32_t{CHAN_OP_WRITE}) << c.name;
  }
  // No driver current and no journal: the call fails, never succeeds.
  g_chan_journal_call = nullptr;
  g_log_flags = 0x08;
  g_cur_driver = nullptr;
  g_io_status = 0;
  EXPECT_EQ(chan_driver_call(CHAN_OP_READ), ERRF_FAILED | ERRF_GENERAL);
  EXPECT_EQ(g_io_op, uint32_t{CHAN_OP_READ});
}

TEST_F(ChannelCall, UnwiredCloseTellsTheDriverAndDropsTheEntry) {
  mem_free_all();
  chan_session_reset();
  ASSERT_EQ(chan_table_setup(4), 0);
  g_chan_close_file = nullptr;
  DeviceEntry device{};
  // A channel with a driver: operation 2 reaches it, then the entry goes.
  g_channel_no = 7;
  ASSERT_EQ(chan_table_op(3), 0);
  g_cur_device = &device;
  g_cur_driver = noting_driver;
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(calls(), (std::vector<std::pair<char, uint32_t>>{{'D', CHAN_OP_CLOSE}}));
  EXPECT_EQ(chan_index_lookup(), nullptr);
  EXPECT_EQ(g_cur_device, nullptr);
  // A channel nothing was opened on: only the entry goes; a second close
  // finds no channel (14).
  calls().clear();
  g_channel_no = 8;
  ASSERT_EQ(chan_table_op(3), 0);
  g_cur_driver = noting_driver;
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(chan_index_lookup(), nullptr);
  EXPECT_EQ(chan_close_current(), 14);

  // Installed, the file layer's close does the whole work and answers.
  g_chan_close_file = noting_close;
  g_close_answer = 13;
  EXPECT_EQ(chan_close_current(), 13);
  EXPECT_EQ(calls().back().first, 'C');
  g_close_answer = 0;
  mem_free_all();
  chan_session_reset();
}

TEST_F(ChannelCall, ListingGoesThroughTheInstalledListerOrListsNothing) {
  g_list_lines = nullptr;
  const int32_t guard = g_err_guard;
  exec_list_lines(20, 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(g_err_guard, guard);
  g_list_lines = noting_lister;
  exec_list_lines(20, 0);
  exec_list_lines(10, 30);
  EXPECT_EQ(calls(), (std::vector<std::pair<char, uint32_t>>{{'L', 2000000}, {'L', 1000030}}));
}

TEST_F(ChannelCall, TheWiringInstallsTheDeviceFloorsRoutines) {
  g_chan_journal_call = nullptr;
  g_chan_close_file = nullptr;
  g_list_lines = nullptr;
  app_wire_devices();
  EXPECT_EQ(g_chan_journal_call, &jrn_driver_call);
  EXPECT_EQ(g_chan_close_file, &file_close_current);
  EXPECT_EQ(g_list_lines, &prog_list_lines);
}

}  // namespace
