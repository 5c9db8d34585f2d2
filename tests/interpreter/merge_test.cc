// MERGE into the work program from a channel whose records are listed
// lines: pieces joined, *ERR markers skipped, the END line, the end of
// file, case kept under UPPER.
#include <deque>
#include <string>

#include "language/image.h"
#include "commands/list_delete_merge.h"
#include "tests/interpreter/engine_fixture.h"

namespace {

std::deque<std::string> g_records;

// Reads: the next record, or end of file.
void record_driver() {
  if (g_io_op != CHAN_OP_READ) {
    g_io_status = 0;
    return;
  }
  if (g_records.empty()) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_FILE;
    return;
  }
  const std::string r = g_records.front();
  g_records.pop_front();
  const uint16_t n = static_cast<uint16_t>(r.size());
  std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
  std::memcpy(g_io_buffer + g_cur_key_len + 2, r.data(), n);
  g_io_status = 0;
}

class Merge : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(8), 0);
    ASSERT_EQ(buf_io_reserve(4096), 0);
    area_ = static_cast<uint8_t*>(mem_alloc(64 * 1024));
    ASSERT_NE(area_, nullptr);
    g_console_program = area_;
    prog_header(area_)->allocated = 64 * 1024;
    prog_header_init();
    g_cur_program = g_console_program;
    device_ = DeviceEntry{};
    device_.device_class = DEVCLASS_TERMINAL;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &device_;
    g_cur_driver = record_driver;
    g_channel_no = 1;
    ASSERT_EQ(chan_table_op(2), 0);
    g_records.clear();
    g_opt_upper = 0;
  }
  void TearDown() override {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    g_console_program = nullptr;
    mem_free(area_);
    g_opt_upper = 0;
    EngineSession::TearDown();
  }
  // MERGE (1): 0 or the error it raised.
  int RunMerge() {
    g_channel_no = 1;
    g_opt_ind_given = 0;
    g_console_mode = 1;
    g_line_no = 0;
    try {
      verb_merge(g_vstack_base);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
  // The listed text of a line, or "" when the program has no such line.
  std::string Listed(uint16_t line) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    // Whether the line exists: only a walk says (a cache hit leaves the flag).
    prog_header(g_cur_program)->line_cache_count = 0;
    const uint32_t off = prog_find_line(line);
    if (g_result_is_error) return "";
    ValueCell* cell = lst_program_line(g_vstack_base, off);
    std::string s(reinterpret_cast<const char*>(val_string_bytes(cell)) + 3, val_string_len(cell) - 3);
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return s;
  }
  uint8_t* area_ = nullptr;
  DeviceEntry device_;
};

TEST_F(Merge, ListedPiecesJoinAndAnEndLineStopsWithoutError) {
  g_records = {"00010 PRINT \"AB",
               "00010:CD\"\x1bLF",
               "*ERR\x1b\x01\x07V\x1bLF",
               "00020 PRINT (1+",
               "00030 PRINT 3",
               "00040 END",
               "00050 PRINT 5"};
  EXPECT_EQ(RunMerge(), 0);
  EXPECT_EQ(Listed(10), "00010 PRINT \"ABCD\"");
  EXPECT_EQ(Listed(20), "00020 PRINT (1+");  // stored in error form, as typed
  EXPECT_EQ(Listed(30), "00030 PRINT 3");
  EXPECT_EQ(Listed(40), "00040 END");
  EXPECT_EQ(Listed(50), "");
  EXPECT_EQ(g_records.size(), 1u);
}

TEST_F(Merge, EndEscapeWhenDoesNotEndTheMerge) {
  g_records = {"00010 END ESCAPE WHEN", "00020 PRINT 2"};
  EXPECT_EQ(RunMerge(), 2);  // the file ends: every line was stored first
  EXPECT_NE(Listed(10), "");
  EXPECT_EQ(Listed(20), "00020 PRINT 2");
}

TEST_F(Merge, TextKeepsItsCaseUnderUpper) {
  g_opt_upper = 1;
  g_records = {"00010 PRINT \"abc\"", "00020 END"};
  EXPECT_EQ(RunMerge(), 0);
  EXPECT_EQ(Listed(10), "00010 PRINT \"abc\"");
  EXPECT_EQ(g_opt_upper, 1);
}

TEST_F(Merge, BadRecords) {
  g_records = {"PRINT 1"};
  EXPECT_EQ(RunMerge(), 45);  // no line number
  g_records = {"00010 PRINT 1", std::string("\0\0", 2)};
  EXPECT_EQ(RunMerge(), 21);
  EXPECT_EQ(Listed(10), "00010 PRINT 1");  // the pending line was stored first
}

}  // namespace
