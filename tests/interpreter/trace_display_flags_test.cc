// The trace state's display flags that other statements set and the
// console reads: the ESCAPE statement's stop mark, the "no READY" mark and
// END in a called program while stepping.
#include "interpreter/program_verbs.h"
#include "interpreter/trace.h"
#include "tests/interpreter/flow_fixture.h"

namespace {

class DisplayFlags : public CompiledSession {
 protected:
  void SetUp() override {
    CompiledSession::SetUp();
    trace_reset();
  }
  void TearDown() override {
    trace_reset();
    CompiledSession::TearDown();
  }
};

TEST_F(DisplayFlags, EscapeStatementMarksTheStopInBothStates) {
  Program({"10 N=1", "20 ESCAPE", "30 N=2"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_NE(g_trace_live.display_flags & TRACE_DISPLAY_ESCAPE_STMT, 0);
  EXPECT_NE(g_trace_config.display_flags & TRACE_DISPLAY_ESCAPE_STMT, 0);
  // Continuing with RUN clears the mark.
  g_console_mode = 1;
  verb_run(g_vstack_base);
  EXPECT_EQ(g_trace_live.display_flags & TRACE_DISPLAY_ESCAPE_STMT, 0);
  EXPECT_EQ(g_trace_config.display_flags & TRACE_DISPLAY_ESCAPE_STMT, 0);
}

TEST_F(DisplayFlags, NoReadyMarkSuppressesReady) {
  exec_console_entry_run();
  EXPECT_EQ(output(), "\nREADY\n");
  output().clear();
  trace_set_display_flags(TRACE_DISPLAY_NO_READY);
  exec_console_entry_run();
  EXPECT_EQ(output(), "");
}

TEST_F(DisplayFlags, EndInACalledProgramWhileSteppingIsMarked) {
  int ended = 0;
  static int* s_ended = nullptr;
  s_ended = &ended;
  void (*saved)(uint8_t, int) = exec_end_called_program;
  exec_end_called_program = [](uint8_t, int) { ++*s_ended; };
  g_token_handlers[TOK_END] = verb_end;
  g_in_called_program = 1;
  g_stmt_opcode = TOK_END;
  verb_end(g_vstack_base);
  EXPECT_EQ(g_trace_live.display_flags & TRACE_DISPLAY_END_IN_CALL, 0);
  g_step_mode = 1;
  verb_end(g_vstack_base);
  EXPECT_NE(g_trace_live.display_flags & TRACE_DISPLAY_END_IN_CALL, 0);
  EXPECT_NE(g_trace_config.display_flags & TRACE_DISPLAY_END_IN_CALL, 0);
  EXPECT_EQ(ended, 2);
  g_in_called_program = 0;
  g_step_mode = 0;
  exec_end_called_program = saved;
}

}  // namespace
