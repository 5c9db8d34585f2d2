// SETDAY's checks as a table; SETTRACEMODE keeps the trace state on a bad
// word; SETTIME's range.
#include <gtest/gtest.h>

#include <cstring>

#include "interpreter/main_loop.h"
#include "interpreter/set_verbs.h"
#include "interpreter/trace.h"
#include "values/values.h"

namespace {

// Error 46 is a wrong length, 20 a wrong shape and 40 a day that is not in the calendar. Length is
// judged first: "2/29/04" also has its separators out of place, yet gives 46. Both separators must
// match, so "02/29.04" gives 20, and 29 February passes for 04 but not for 01.
TEST(SetDay, CheckTable) {
  struct Case {
    const char* text;
    int error;
  } cases[] = {
      {"12/31/99", 0},  {"02/29/04", 0},  {"02.29.04", 0},  {"02/29/01", 40}, {"02/30/04", 40},
      {"13/01/04", 40}, {"00/10/04", 40}, {"01/00/04", 40}, {"04/31/04", 40}, {"02/29.04", 20},
      {"02/2A/04", 20}, {"0201/004", 20}, {"2/29/04", 46},  {"02/29/2004", 46},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_day_check(reinterpret_cast<const uint8_t*>(c.text), static_cast<uint32_t>(std::strlen(c.text))),
              c.error)
        << c.text;
  }
}

class TraceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(64 * 1024, 4096, 0);
    // With no guard active an error unwinds as BasicError, which Run() turns into its number.
    // Under a guard the verb would return normally and Run() would report 0.
    g_err_guard = 0;
    trace_reset();
  }
  void TearDown() override {
    trace_reset();
    val_session_free();
  }
  ValueCell* Push(const char* text) {
    // The value stack grows downward, so the new cell lies just below the top. It is made a plain
    // integer first, which gives val_set_string() a defined cell instead of leftover bytes.
    ValueCell* c = g_vstack_top - 1;
    val_set_int(c, 0);
    val_set_string(c, text, static_cast<uint32_t>(std::strlen(text)));
    g_vstack_top = c;
    return c;
  }
  int Run(const char* words) {
    try {
      verb_settracemode(Push(words));
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
};

TEST_F(TraceModeTest, WordsSetBothStates) {
  EXPECT_EQ(Run("PARTIAL|D=3|SC"), 0);
  for (const TraceState* s : {&g_trace_live, &g_trace_config}) {
    EXPECT_EQ(s->partial, 1);
    EXPECT_EQ(trace_delay(*s), 3);
    EXPECT_EQ(s->skip_calls, 1);
    EXPECT_EQ(s->skip_gosubs, 0);
  }
  // A later call clears the skip flags it does not name.
  EXPECT_EQ(Run("SG"), 0);
  EXPECT_EQ(g_trace_live.skip_calls, 0);
  EXPECT_EQ(g_trace_live.skip_gosubs, 1);
}

TEST_F(TraceModeTest, FullAndPartialSwitchARunningTrace) {
  // Starts from a running full trace. P, the short form of PARTIAL, must turn full_trace from 1 to
  // 0 and set STEP_PARTIAL; FULL must undo both.
  g_trace_live.full_trace = g_trace_config.full_trace = 1;
  EXPECT_EQ(Run("P"), 0);
  EXPECT_EQ(g_trace_live.full_trace, 0);
  EXPECT_EQ(g_trace_live.step_mode & STEP_PARTIAL, STEP_PARTIAL);
  EXPECT_EQ(g_trace_partial, 1);
  EXPECT_EQ(Run("FULL"), 0);
  EXPECT_EQ(g_trace_live.full_trace, 1);
  EXPECT_EQ(g_trace_live.step_mode, 0);
  EXPECT_EQ(g_trace_full, 1);
}

TEST_F(TraceModeTest, BadWordOrDelayRestoresTheState) {
  // Sets values that differ from the defaults, so a verb that merely reset the state on error
  // would fail the comparisons below. "PARTIAL|BOGUS" is the telling row: its first word is valid
  // and must still be undone.
  EXPECT_EQ(Run("SC|D=2"), 0);
  const TraceState live = g_trace_live;
  const TraceState config = g_trace_config;
  struct Case {
    const char* words;
    int error;
  } cases[] = {{"PARTIAL|BOGUS", 17}, {"FULLX", 17}, {"D=16", 41}, {"D=1.5", 41}, {"D=", 26}, {"DELAY=A", 26}, {"", 17}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.words), c.error) << c.words;
    EXPECT_EQ(std::memcmp(&g_trace_live, &live, sizeof live), 0) << c.words;
    EXPECT_EQ(std::memcmp(&g_trace_config, &config, sizeof config), 0) << c.words;
  }
}

TEST_F(TraceModeTest, EndTraceKeepsStepModeWhileACountRuns) {
  g_trace_live.step_mode = g_trace_config.step_mode = STEP_SINGLE | STEP_PARTIAL;
  trace_set_step_count(&g_trace_live, 2);
  g_trace_channel = 5;
  verb_endtrace(g_vstack_top);
  EXPECT_EQ(g_trace_live.step_mode, STEP_SINGLE | STEP_PARTIAL);
  EXPECT_EQ(g_trace_channel, 5);
  // With the count at 0 the trace really ends: STEP_PARTIAL goes, STEP_SINGLE stays and the
  // channel returns to 0.
  trace_set_step_count(&g_trace_live, 0);
  verb_endtrace(g_vstack_top);
  EXPECT_EQ(g_trace_live.step_mode, STEP_SINGLE);
  EXPECT_EQ(g_trace_channel, 0);
}

TEST_F(TraceModeTest, SetTimeRange) {
  auto run = [](ValueCell* c) {
    try {
      verb_settime(c);
    } catch (const BasicError& e) {
      return static_cast<int>(e.number);
    }
    return 0;
  };
  // The cell is filled in place without moving g_vstack_top, so the three runs reuse it.
  ValueCell* c = g_vstack_top - 1;
  val_set_int(c, 24);
  EXPECT_EQ(run(c), 40);
  val_set_int(c, -1);
  EXPECT_EQ(run(c), 40);
  val_set_decimal(c, 235, -1);  // 23.5
  EXPECT_EQ(run(c), 0);
  // The argument is in hours: 23.5 becomes 23 * 3600 + 1800 = 84600 seconds. The clock keeps
  // running after the verb, so up to a minute of drift is allowed.
  EXPECT_GE(sys_time_of_day(), 23 * 3600 + 1800);
  EXPECT_LT(sys_time_of_day(), 23 * 3600 + 1800 + 60);
  // Undoes the clock shift that the accepted value made.
  g_time_offset = 0;
}

}  // namespace
