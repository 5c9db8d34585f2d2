// System values whose state no console session can reach yet: the report
// list behind ERRBUF as the program checks fill it, and the DEBUGGER word
// of TRACEMODE while the debug program runs.
#include "interpreter/sysvalues.h"

#include <gtest/gtest.h>

#include <string>

#include "interpreter/trace.h"
#include "dictionary/dictionary.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

class SysValues : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(64 * 1024, 4096, 0);
    g_err_guard = 0;
    trace_reset();
    g_debug_program_running = 0;
  }
  void TearDown() override {
    // The list is freed while the value session still exists, then pointer and capacity are
    // cleared together so that the next test starts with an unused list.
    mem_free(g_program_list);
    g_program_list = nullptr;
    g_program_list_cap = 0;
    trace_reset();
    g_debug_program_running = 0;
    val_session_free();
  }
  std::string Text(ValueCell* (*handler)(ValueCell*)) {
    // On an empty stack the top equals the base, so a handler that pushes one result must return
    // the cell just below it. The bytes are copied out, which keeps the text valid after the cell
    // is reused.
    ValueCell* c = handler(g_vstack_base);
    EXPECT_EQ(c, g_vstack_base - 1);
    EXPECT_EQ(c->kind, VALUE_STRING);
    return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
  }
};

TEST_F(SysValues, ErrbufReturnsTheReportListWithItsEndMark) {
  EXPECT_EQ(Text(sys_value_errbuf), std::string(2, '\0'));  // never used yet
  ASSERT_EQ(dict_report_clear(), 0);
  EXPECT_EQ(Text(sys_value_errbuf), std::string(2, '\0'));
  ASSERT_EQ(dict_report_add(120, 24, "AB", 2), 0);
  ASSERT_EQ(dict_report_add(300, 0x1234, "", 0), 0);
  // Each entry is two big-endian 16-bit numbers, a length byte and the text: 120 is 00 78, 24 is
  // 00 18, 300 is 01 2C. That makes 7 + 5 bytes plus the two-byte end mark, 14 in all. The literal
  // is split before "AB" because A and B are hex digits and would be absorbed by the \x02 escape.
  const std::string want("\x00\x78\x00\x18\x02"
                         "AB"
                         "\x01\x2C\x12\x34\x00"
                         "\x00\x00",
                         14);
  EXPECT_EQ(Text(sys_value_errbuf), want);
  ASSERT_EQ(dict_report_clear(), 0);
  EXPECT_EQ(Text(sys_value_errbuf), std::string(2, '\0'));
}

TEST_F(SysValues, TracemodeNamesEverySettingThatIsOn) {
  // With no setting on the text is FULL; partial replaces that word, and the others are appended
  // with bars between them.
  EXPECT_EQ(Text(sys_value_tracemode), "FULL");
  g_trace_live.partial = 1;
  g_trace_live.skip_gosubs = 1;
  g_trace_live.delay[1] = 15;
  g_debug_program_running = 1;
  EXPECT_EQ(Text(sys_value_tracemode), "PARTIAL|SKIPGOSUBS|DELAY=15|DEBUGGER");
}

}  // namespace
