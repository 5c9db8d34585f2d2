/*
 * Checks how a channel operation reaches its driver and how failures come back. chan_driver_call
 * leaves the operation in g_io_op, the driver answers in g_io_status, and the call returns those
 * flags. The table tests then check which driver belongs to an access kind and file type, and that
 * cells without a built driver fail. The globals outlive a test, so the first one resets what it
 * set.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dictionary/dictionary.h"
#include "files/files.h"
#include "remote/remote.h"
#include "terminal/terminal.h"
#include "values/errors.h"

namespace {

int g_test_driver_calls = 0;
// Only a read succeeds, so the returned flags show which operation arrived and the counter shows
// whether the driver ran.
void test_driver() {
  ++g_test_driver_calls;
  g_io_status = g_io_op == CHAN_OP_READ ? 0 : ERRF_FAILED | ERRF_END_OF_FILE;
}

TEST(ChanDriverCall, GoesThroughTheLoggingHookOnlyWhileLogging) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_driver = test_driver;
  g_test_driver_calls = 0;

  g_log_flags = 0;
  EXPECT_EQ(chan_driver_call(CHAN_OP_READ), 0u);
  EXPECT_EQ(chan_driver_call(CHAN_OP_WRITE), ERRF_FAILED | ERRF_END_OF_FILE);
  EXPECT_EQ(g_io_op, uint32_t{CHAN_OP_WRITE});
  EXPECT_EQ(g_test_driver_calls, 2);

  // While logging, the hook stands in: outside a transaction and without
  // a journal the write reaches the driver through it; inside a
  // transaction a file opened before LOGOPEN is refused with 64 (the
  // driver is not called).
  OpenFileState file{};
  file.data_handle = -1;
  g_cur_file = &file;
  for (uint8_t flags : {0x01, 0x08}) {
    g_log_flags = flags;
    g_io_status = 0;
    EXPECT_EQ(chan_driver_call(CHAN_OP_WRITE), ERRF_FAILED | ERRF_END_OF_FILE);
    EXPECT_EQ(chan_driver_call(CHAN_OP_READ), 0u);
  }
  // Two direct calls plus two for each of the two flag values: 2 + 2 * 2 = 6.
  EXPECT_EQ(g_test_driver_calls, 6);
  g_log_flags = 0x03;
  EXPECT_EQ(chan_driver_call(CHAN_OP_WRITE), ERRF_FAILED | ERRF_NUMBER_A);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 64);
  EXPECT_EQ(g_test_driver_calls, 6);
  // The state is a local of this test, so the global must drop it before the test returns.
  g_cur_file = nullptr;

  g_log_flags = 0;
  g_cur_driver = nullptr;
  EXPECT_EQ(chan_driver_call(CHAN_OP_READ), ERRF_FAILED | ERRF_GENERAL);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

// Kinds count from 1 and types from 0, so kind 0 has no row. A caller must test for nullptr before
// calling the result.
TEST(FileDriverTable, CellsAndOutOfRangeKinds) {
  EXPECT_EQ(chan_driver_for(ACCESS_LOCAL, FILE_TEXT), &file_text_driver);
  EXPECT_EQ(chan_driver_for(ACCESS_BTRIEVE, FILE_SORT), &file_btrieve_driver);
  EXPECT_EQ(chan_driver_for(ACCESS_COBOL, FILE_MSORT), &file_local_driver_cobol);
  EXPECT_EQ(chan_driver_for(ACCESS_RESERVED, FILE_INDEXED), nullptr);
  EXPECT_EQ(chan_driver_for(ACCESS_LOCAL, 5), nullptr);
  EXPECT_EQ(chan_driver_for(0, 0), nullptr);
  EXPECT_EQ(chan_driver_for(ACCESS_DDE, 0), nullptr);
  EXPECT_EQ(chan_driver_for(ACCESS_LOCAL, FILE_COBOL_PAIR), nullptr);
}

// Services that are not built yet must report failure, never success.
TEST(Placeholders, ReportNotAvailable) {
  for (int kind = 1; kind <= ACCESS_KIND_ROWS; ++kind) {
    for (int type = 0; type < FILE_TYPE_COLUMNS; ++type) {
      ChannelDriver d = chan_driver_for(kind, type);
      // Built: local_driver_test.cc, text_driver_test.cc, the MSORT/SISAM driver tests.
      if (d == nullptr || d == &file_local_driver || d == &file_text_driver || d == &file_sisam_driver ||
          d == &file_local_driver_cobol)
        continue;
      if (d == &file_btrieve_driver) continue;  // tests/remote/btrieve_driver_test.cc
      if (d == &sql_odbc_driver) continue;      // tests/remote/odbc/odbc_driver_test.cc
      if (d == &net_ffs_driver) continue;       // tests/remote/ffs_driver_test.cc
      // Cleared so that the previous cell's failure cannot pass for this one's.
      g_io_status = 0;
      d();
      EXPECT_EQ(err_flags_to_basic(g_io_status), -1) << kind << "/" << type;
    }
  }
  // Without a device the data-server link fails as error 103.
  g_io_status = 0;
  EXPECT_EQ(err_flags_to_basic(net_request(nullptr, 7)), 103);

  EXPECT_THROW(dict_fetch_dataname(nullptr), BasicError);
}

// Going to stars also upper-cases ASCII letters but leaves byte 0xE9 alone. It loses which stars
// were once hashes, so the two calls are not inverses.
TEST(FileNames, HashAndStarForms) {
  uint8_t a[] = "ab#c*d\xe9";
  file_name_hash_to_star(a, 7);
  EXPECT_EQ(std::memcmp(a, "AB*C*D\xe9", 7), 0);
  uint8_t b[] = "a*b#*";
  file_name_star_to_hash(b, 5);
  EXPECT_EQ(std::memcmp(b, "a#b##", 5), 0);
}

TEST(StartupError, ReportsAndEndsWithExitCode1) {
  // The call ends the process, so it runs in a child whose stderr is matched.
  EXPECT_EXIT(sys_startup_error(33), ::testing::ExitedWithCode(1), "Error 33 occurred during startup");
}

}  // namespace
