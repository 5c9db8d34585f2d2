/*
 * Checks how channel driver lookup, driver calls and the file hooks behave once the fixture has
 * installed empty hook sets. One test compares driver lookups before and after app_wire_devices;
 * the other calls a counting driver and then the hooks themselves. Both work through process-wide
 * globals, which the fixture restores after each test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "apps/wiring.h"
#include "files/device_hooks.h"
#include "files/files.h"
#include "files/io.h"
#include "remote/remote.h"

namespace {

// The file layer without the dictionary and the remote clients: every
// hook answers "not there", and the local roads go on as before.
class UnwiredFileHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    file_dict_hooks_install({});
    file_remote_hooks_install({});
    g_chan_journal_call = nullptr;
  }
  void TearDown() override {
    // The hook tables outlive the test, so a later test in this process would otherwise run
    // unwired.
    app_wire_devices();
    g_log_flags = 0;
    g_cur_driver = nullptr;
    g_cur_file = nullptr;
    // The second test leaves this pointing at its own local DeviceEntry, which is gone by now.
    g_cur_device = nullptr;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  }
};

int g_driver_calls = 0;
void counting_driver() {
  ++g_driver_calls;
  g_io_status = 0;
}

TEST_F(UnwiredFileHooks, RemoteCellsAreEmptyAndLocalOnesStay) {
  EXPECT_EQ(chan_driver_for(ACCESS_BTRIEVE, FILE_SORT), nullptr);
  EXPECT_EQ(chan_driver_for(ACCESS_FOREIGN, FILE_MSORT), nullptr);
  EXPECT_EQ(chan_driver_for(ACCESS_ODBC, FILE_MSORT), nullptr);
  // Access kind and file type choose the driver together: ACCESS_FOREIGN has none for FILE_MSORT
  // here, yet keeps the local one for FILE_TEXT.
  EXPECT_EQ(chan_driver_for(ACCESS_FOREIGN, FILE_TEXT), &file_text_driver);
  EXPECT_EQ(chan_driver_for(ACCESS_ODBC, FILE_SISAM), &file_sisam_driver);
  // Wired again, each remote row has its client's driver.
  app_wire_devices();
  EXPECT_EQ(chan_driver_for(ACCESS_BTRIEVE, FILE_SORT), &file_btrieve_driver);
  EXPECT_EQ(chan_driver_for(ACCESS_FOREIGN, FILE_MSORT), &net_ffs_driver);
  EXPECT_EQ(chan_driver_for(ACCESS_ODBC, FILE_MSORT), &sql_odbc_driver);
}

TEST_F(UnwiredFileHooks, WithoutJournalTheDriverRunsAndLinksAreRefused) {
  g_driver_calls = 0;
  g_cur_driver = counting_driver;
  g_log_flags = 0x08;
  EXPECT_EQ(chan_driver_call(CHAN_OP_READ), 0u);
  EXPECT_EQ(g_driver_calls, 1);
  g_cur_driver = nullptr;
  EXPECT_EQ(chan_driver_call(CHAN_OP_READ), ERRF_FAILED | ERRF_GENERAL);
  g_log_flags = 0;

  EXPECT_EQ(chan_remove_index_key(3), 13);
  // Cleared first, so the -1 below can only come from dlink_io.
  g_io_status = 0;
  g_file_dict_hooks.dlink_io();
  EXPECT_EQ(err_flags_to_basic(g_io_status), -1);
  g_io_status = 0;
  DeviceEntry disk{};
  disk.device_class = DEVCLASS_SERVER;
  g_cur_device = &disk;
  file_sisam_driver();
  EXPECT_EQ(g_io_status, STATUS_NOT_AVAILABLE);
  EXPECT_EQ(g_file_remote_hooks.reconnect(&disk), 13);
  EXPECT_EQ(g_file_remote_hooks.sql_disk_for_server("XY"), nullptr);
  OpenFileState state{};
  state.access_kind = ACCESS_FOREIGN;
  uint8_t out[16] = {};
  EXPECT_EQ(file_isam_os_fid_info(&state, out), 0);
}

}  // namespace
