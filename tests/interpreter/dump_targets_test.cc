// DUMP's channel targets against a fake driver that records each WRITE:
// SERIAL, TEXT and INDEXED records with the closing empty record, a
// printer whose buffer is narrower than a line, ESCAPE arriving during a
// write, and device arguments whose credentials never reach the report.
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/device.h"
#include "tests/interpreter/engine_fixture.h"
#include "values/errors.h"
#include "values/date.h"
#include "values/memory.h"
#include "values/tz.h"

namespace {

// Each entry holds the bytes of one WRITE without the leading count. Tests index it by position,
// so it must be emptied before each run whose records are checked.
std::vector<std::string> g_writes;
int g_escape_on_write = 0;  // set ESCAPE during this write (1-based), 0 never

// Answers every operation with status 0 but records only writes. The buffer starts with a two-byte
// count in host byte order, and the record's bytes follow it.
void recording_driver() {
  g_io_status = 0;
  if (g_io_op != CHAN_OP_WRITE) return;
  uint16_t n;
  std::memcpy(&n, g_io_buffer, 2);
  g_writes.emplace_back(reinterpret_cast<char*>(g_io_buffer + 2), n);
  // The record is stored before the count is compared, so a value of 3 raises ESCAPE with the
  // third record already in the list.
  if (g_escape_on_write != 0 && static_cast<int>(g_writes.size()) == g_escape_on_write) g_escape_pending = 1;
}

// Never returns a cell: the throw is what ends the run when the program reaches its end token.
ValueCell* stop_end(ValueCell*) { throw StopRun{0}; }

// Three bytes, the escape character and the letters L and F, not a newline character.
const std::string LF = "\x1bLF";

class DumpTargets : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(8), 0);
    ASSERT_EQ(buf_io_reserve(1024), 0);
    g_token_handlers[TOK_END] = stop_end;
    g_writes.clear();
    g_escape_on_write = 0;
    dev_ = DeviceEntry{};
    state_ = OpenFileState{};
    state_.in_use = 1;
    state_.use_count = 1;
    state_.device = &dev_;
  }
  // Runs after the test body has returned, when a device table local to that test is already gone.
  // The global pointer is therefore dropped before the base class tears the session down.
  void TearDown() override {
    g_escape_pending = 0;
    g_device_table = nullptr;
    g_device_count = 0;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    EngineSession::TearDown();
  }
  // Channel 1 on a disk file of `type` with records of `rec_len`.
  void OpenFile(uint8_t type, uint32_t rec_len) {
    dev_.device_class = DEVCLASS_DISK;
    state_.file_type = type;
    state_.rec_len = rec_len;
    Select(&state_, rec_len);
  }
  // Channel 1 on a printer whose buffer holds `buffer_size` bytes.
  void OpenPrinter(int32_t buffer_size) {
    dev_.device_class = DEVCLASS_PRINTER;
    dev_.buffer_size = buffer_size;
    Select(nullptr, 0);
  }
  // The context is cleared and filled completely before chan_table_op is called for channel 1, the
  // number the test programs use. The assertion on that call is fatal only to this helper; after a
  // failure the calling test still goes on.
  void Select(OpenFileState* file, uint32_t rec_len) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &dev_;
    g_cur_file = file;
    g_cur_driver = recording_driver;
    g_cur_rec_len = rec_len;
    if (file != nullptr) g_cur_file_type = file->file_type;
    g_channel_no = 1;
    ASSERT_EQ(chan_table_op(2), 0);
  }
  DeviceEntry dev_;
  OpenFileState state_;
};

// The eight report lines without line ends. The first is empty, so index 1 is the product line and
// index 2 the Journaling one.
const std::vector<std::string> VERSION_LINES = {
    "",
    "vellum BASIC run-time Level 8.7.0  (04/15/09)",
    " Feature: Journaling",
    " Feature: ODBC Client",
    "Computer: INTEL 386/486",
    "OS Name/Level: MS Win32",
    "",
    "*** END OF DUMP",
};

TEST_F(DumpTargets, SerialAndTextFilesGetOneRecordPerLineAndAClosingEmptyOne) {
  for (uint8_t type : {FILE_SERIAL, FILE_TEXT}) {
    SCOPED_TRACE(static_cast<int>(type));
    g_writes.clear();
    OpenFile(type, 0);
    ASSERT_EQ(RunSource({"DUMPVERSION (1)"}), 0);
    std::vector<std::string> expected;
    // A TEXT record carries its own line end, while a SERIAL record is the bare line. With the
    // closing record each run makes nine writes.
    for (const std::string& l : VERSION_LINES) expected.push_back(type == FILE_TEXT ? l + LF : l);
    expected.push_back(type == FILE_TEXT ? LF : "");
    EXPECT_EQ(g_writes, expected);
  }
}

TEST_F(DumpTargets, IndexedRecordsAreBlankFilledAndLongLinesSplit) {
  OpenFile(FILE_INDEXED, 30);
  ASSERT_EQ(RunSource({"DUMPVERSION (1)"}), 0);
  ASSERT_FALSE(g_writes.empty());
  for (const std::string& w : g_writes) EXPECT_EQ(w.size(), 30u) << w;
  // The product line has 45 characters, so with 30-byte records it takes two: 30 characters, then
  // the other 15 followed by 15 blanks. Index 0 is the report's empty first line.
  EXPECT_EQ(g_writes[1], "vellum BASIC run-time Level 8.");
  EXPECT_EQ(g_writes[2], "7.0  (04/15/09)               ");
  EXPECT_EQ(g_writes.back(), std::string(30, ' '));
}

TEST_F(DumpTargets, OtherFileTypesAreRefused) {
  OpenFile(FILE_SORT, 40);
  EXPECT_EQ(RunSource({"DUMPVERSION (1)"}), 17);
  // The refusal must come before the first record, so nothing is left half written.
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(DumpTargets, ANarrowPrinterNeverGetsMoreThanItsBuffer) {
  // Width 32: a 36-byte buffer, narrower than one piece line of a string.
  OpenPrinter(36);
  ASSERT_EQ(RunSource({"B$=\"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!abcd\"", "DUMPSTRVARS (1)"}), 0);
  std::string all;
  for (const std::string& w : g_writes) {
    // Two of the 36 buffer bytes hold the count, which leaves 34 for data.
    EXPECT_LE(w.size(), 34u);
    // A line may be cut at any point between writes, so only the joined text is compared.
    all += w;
  }
  // The 41 characters are shown in pieces of 20, starting at 1, 21 and 41, and the last piece is
  // padded to keep the hexadecimal column in line. Unlike the file targets, the printer gets no
  // extra empty line after the end line.
  const std::string expected = LF + "*** ENVIRONMENT LEVEL = 0" + std::string(14, ' ') +
                               "PROGRAM = No program currently loaded" + LF + LF +
                               "B$" + std::string(37, ' ') + "Length = 41" + LF +
                               "     1: \"0123456789ABCDEFGHIJ\"  $30313233 34353637 38394142 43444546 4748494A$" + LF +
                               "    21: \"KLMNOPQRSTUVWXYZ!abc\"  $4B4C4D4E 4F505152 53545556 5758595A 21616263$" + LF +
                               "    41: \"d\"                     $64$" + LF + LF + "*** END OF DUMP" + LF;
  EXPECT_EQ(all, expected);
}

TEST_F(DumpTargets, EscapeDuringAWriteEndsTheReportWithOneLineEnd) {
  OpenFile(FILE_SERIAL, 0);
  g_escape_on_write = 3;
  RunSource({"DUMPVERSION (1)"});
  // The third record, then one empty record; nothing after it.
  ASSERT_EQ(g_writes.size(), 4u);
  EXPECT_EQ(g_writes[2], VERSION_LINES[2]);
  EXPECT_EQ(g_writes[3], "");
}

TEST_F(DumpTargets, DeviceCredentialsNeverReachTheReport) {
  DeviceEntry devices[2]{};
  devices[0].device_class = DEVCLASS_FOREIGN;
  devices[0].foreign_type = 1;
  std::memcpy(devices[0].name, "DS", 2);
  const char arg[] = "entry:user/password";
  std::memcpy(devices[0].argument, arg, sizeof arg - 1);
  // The terminating zero is not copied; the length field alone says where the argument ends.
  devices[0].argument_length = sizeof arg - 1;
  devices[1].device_class = DEVCLASS_SERVER;
  std::memcpy(devices[1].name, "DV", 2);
  const char arg2[] = "host:scott/tiger";
  std::memcpy(devices[1].argument, arg2, sizeof arg2 - 1);
  devices[1].argument_length = sizeof arg2 - 1;
  g_device_table = devices;
  g_device_count = 2;
  OpenFile(FILE_SERIAL, 0);
  ASSERT_EQ(RunSource({"DUMPIPLDEVS (1)", "DUMPIPLDEVS (1) \"LOCKS=Y|OPTIONS=Y\""}), 0);
  std::string all;
  for (const std::string& w : g_writes) all += w + "\n";
  // Proves that device details were printed at all; otherwise the search for secrets would also
  // pass on an empty report.
  EXPECT_NE(all.find("Access using server entry"), std::string::npos) << all;
  for (const char* secret : {"user", "password", "scott", "tiger"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
}

TEST_F(DumpTargets, ConfigurationShowsTheDaylightSavingWindow) {
  // The day numbers below count from 1 in a 365-day year: 31 + 28 + 9 = 68 and 304 + 1 = 305. In a
  // leap year they would name days one earlier, so the clock is pinned.
  sys_clock_set(1772323200);  // 1 March 2026
  const DstWindow saved = g_dst_window;
  g_dst_window = DstWindow{};
  g_dst_window.start_day = 68;  // 9 March
  g_dst_window.end_day = 305;   // 1 November
  g_dst_window.start_minute = 120;
  g_dst_window.end_minute = 90;
  g_dst_window.adjustment = 60;
  g_dst_window.fixed = 1;
  OpenFile(FILE_SERIAL, 0);
  const int e = RunSource({"DUMPIPLCONFIG (1)"});
  // The window and the clock are put back before the assertion, which would otherwise leave the
  // test with both still changed.
  g_dst_window = saved;
  sys_clock_release();
  ASSERT_EQ(e, 0);
  std::string all;
  for (const std::string& w : g_writes) all += w + "\n";
  // Minutes 120 and 90 print as 02:00 and 01:30. One search across the joined records also checks
  // that these lines follow each other directly.
  EXPECT_NE(all.find("DST begin = MAR 09, 02:00\nDST end = NOV 01, 01:30\nDST adjust = 60 minutes\nPartition size = "),
            std::string::npos)
      << all;
}

}  // namespace

namespace {

// The data server's DUMP: STATS is passed over (the device list still
// prints) and the PRM list has no BTRIEVE line.
TEST_F(DumpTargets, TheServerProfileHasNoStatisticsAndNoBtrieveLine) {
  // Static storage keeps the global table pointer valid after the body returns; the assignment
  // below clears what an earlier run left.
  static DeviceEntry disk;
  disk = DeviceEntry{};
  disk.device_class = DEVCLASS_DISK;
  std::memcpy(disk.name, "D0", 2);
  g_device_table = &disk;
  g_device_count = 1;
  for (int server : {0, 1}) {
    SCOPED_TRACE(server);
    g_files_server_profile = static_cast<uint8_t>(server);
    g_writes.clear();
    OpenFile(FILE_SERIAL, 0);
    const int e = RunSource({"DUMPIPLDEVS (1) \"STATS=Y\"", "DUMPIPLPRMS (1)"});
    g_files_server_profile = 0;
    ASSERT_EQ(e, 0);
    std::string all;
    for (const std::string& w : g_writes) all += w + "\n";
    // Each check compares presence with the profile, so both directions are tested: STATS=Y
    // suppresses the device list only in profile 0.
    EXPECT_EQ(all.find("Devices (DEV)") != std::string::npos, server == 1) << all;
    EXPECT_EQ(all.find("BTRIEVE") != std::string::npos, server == 0) << all;
  }
}

}  // namespace

namespace {

// The I/O statements' OPT= words in the data server's profile: the socket
// and signal texts are words it does not know (20, before any driver
// call); LOCK is as in vellum.
TEST_F(DumpTargets, TheServerProfileRefusesSocketAndSignalTexts) {
  // The expected error for each profile, 0 meaning success. NOSUCH gives 20 in both and so shows
  // what an unknown word yields; LOCK is accepted in both.
  struct Case {
    const char* line;
    int vellum, server;
  } const cases[] = {
      {"WRITE (1,OPT=\"SIGNAL=USR1\")\"A\"", 0, 20},
      {"READ (0,OPT=\"SOCKET\")A$", 17, 20},
      {"WRITE (0,OPT=\"SOCKET|CLOSE\")\"A\"", 17, 20},
      {"WRITE (1,OPT=\"LOCK\")\"A\"", 0, 0},
      {"WRITE (1,OPT=\"NOSUCH\")\"A\"", 20, 20},
  };
  for (const Case& c : cases) {
    for (int server : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.line << " server " << server);
      g_files_server_profile = static_cast<uint8_t>(server);
      g_writes.clear();
      OpenFile(FILE_SERIAL, 0);
      const int e = RunSource({c.line});
      // Reset before the checks so that the server profile cannot leak into later tests.
      g_files_server_profile = 0;
      EXPECT_EQ(e, server ? c.server : c.vellum);
      if (e != 0) {
        EXPECT_TRUE(g_writes.empty());
      }
    }
  }
}

}  // namespace
