// Flow statements on compiled programs: loops, subroutines, jumps, ON,
// IF/ELSE, WHILE/WEND, EXITTO and the control stack's limit.
#include "interpreter/control_stack.h"
#include "tests/interpreter/flow_fixture.h"

namespace {

using Flow = CompiledSession;

TEST_F(Flow, ForNextCountsAndLeavesTheVariablePastTheLimit) {
  Program({"10 N=0", "20 FOR I=1 TO 10", "30 N=N+I", "40 NEXT I", "50 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 55);
  EXPECT_EQ(NumInt("I"), 11);
  EXPECT_EQ(g_ctl_top, 0u);  // the frame is gone
}

// The limit is tested at NEXT, not at FOR, so 1 TO 0 still makes one turn. The fractional steps
// visit 1, 1.5, 2 and 0.1, 0.2, 0.3. From 2147483640 the second turn has 2147483645, and the next
// sum, 2147483650, no longer fits 32 bits yet must end the loop instead of wrapping to a negative
// value.
TEST_F(Flow, ForNextStepCases) {
  struct Case {
    const char* for_line;
    int turns;
  } cases[] = {
      {"20 FOR I=5 TO 1 STEP -1", 5}, {"20 FOR I=1 TO 2 STEP 0.5", 3}, {"20 FOR I=1 TO 0", 1},
      {"20 FOR I=0.1 TO 0.35 STEP 0.1", 3}, {"20 FOR I=2147483640 TO 2147483647 STEP 5", 2},
      {"20 FOR I=1 TO 3.5", 3},
  };
  for (const Case& c : cases) {
    SetUp();
    Program({"10 N=0", c.for_line, "30 N=N+1", "40 NEXT I", "50 END"});
    EXPECT_EQ(RunProgram(), 0) << c.for_line;
    EXPECT_EQ(NumInt("N"), c.turns) << c.for_line;
    TearDown();
  }
  // The framework calls TearDown once more after the body, so a session has to be up again here.
  SetUp();
}

TEST_F(Flow, OneLineLoopsAndNesting) {
  Program({"10 N=0", "20 FOR I=1 TO 3; FOR J=1 TO 4; N=N+1; NEXT J; NEXT I", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 12);
}

TEST_F(Flow, NextIsRewrittenAndRestoredForListing) {
  Program({"10 FOR I=1 TO 3", "20 NEXT I", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  uint32_t off = RecordOffset(20);
  // Running the loop patches the opcode inside the stored program record, which is why the program
  // counts as changed.
  EXPECT_EQ(rec_[off + 3], CODE_FAST_NEXT);
  EXPECT_EQ(g_program_changed, 1);
  prog_restore_next_opcodes();
  EXPECT_EQ(rec_[off + 3], STMT_NEXT);
}

TEST_F(Flow, TraceKeepsNextAsItIsAndStillLoops) {
  Program({"10 N=0", "20 FOR I=1 TO 4", "30 N=N+I", "40 NEXT I", "50 END"});
  // RunProgram leaves this global alone, so the value holds for the whole run.
  g_trace_resync = 0;
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 10);
  EXPECT_EQ(rec_[RecordOffset(40) + 3], STMT_NEXT);
}

TEST_F(Flow, LoopErrors) {
  struct Case {
    std::vector<std::string> lines;
    int error;
  } cases[] = {
      {{"10 FOR I=1 TO 10 STEP 0", "20 NEXT I"}, 44},
      {{"10 FOR I=1 TO 3", "20 NEXT J"}, 28},
      {{"10 NEXT I"}, 28},
      {{"10 WEND"}, 28},
      {{"10 A=0", "20 WHILE A", "30 A=1"}, 28},
      {{"10 RETURN"}, 27},
      {{"10 EXITTO 20", "20 END"}, 27},
      {{"10 GOTO 0"}, 21},
      {{"10 ON 40000 GOTO 20,30", "20 END"}, 41},
      {{"10 ON 1.5 GOTO 20,30", "20 END"}, 41},
  };
  for (const Case& c : cases) {
    SetUp();
    Program(c.lines);
    // With no SETERR in these programs an error ends at the console hook, which throws StopRun{1}.
    EXPECT_EQ(RunProgram(), 1) << c.lines[0];
    EXPECT_EQ(g_last_error, c.error) << c.lines[0];
    TearDown();
  }
  SetUp();
}

TEST_F(Flow, GosubReturnsToTheStatementAfterIt) {
  Program({"10 N=0", "20 GOSUB 100; N=N+10", "30 GOSUB 100", "40 END", "100 N=N+1", "110 RETURN"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 12);
  EXPECT_EQ(g_ctl_top, 0u);
}

TEST_F(Flow, GotoMissingLineContinuesAtTheNextHigher) {
  Program({"10 N=1", "20 GOTO 35", "30 N=2", "40 N=N+10", "50 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 11);
}

// The index counts from 0: anything below picks the first target, anything past the end the last.
TEST_F(Flow, OnIndexSelectsAndClamps) {
  struct Case {
    const char* index;
    int result;
  } cases[] = {{"0", 1}, {"1", 2}, {"2", 3}, {"7", 3}, {"-3", 1}};
  for (const Case& c : cases) {
    SetUp();
    Program({std::string("10 ON ") + c.index + " GOTO 100,200,300", "100 R=1; END", "200 R=2; END",
             "300 R=3; END"});
    EXPECT_EQ(RunProgram(), 0) << c.index;
    EXPECT_EQ(NumInt("R"), c.result) << c.index;
    TearDown();
  }
  SetUp();
}

TEST_F(Flow, OnGosubReturnsAfterTheList) {
  Program({"10 N=0", "20 ON 1 GOSUB 100,200; N=N+5", "30 END", "100 N=1; RETURN", "200 N=2; RETURN"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 7);
}

TEST_F(Flow, IfThenElseBlocks) {
  struct Case {
    int a;
    int b, c, d, e;
  } cases[] = {{1, 2, 3, 0, 5}, {0, 0, 0, 4, 5}};
  for (const Case& k : cases) {
    SetUp();
    Program({"10 A=" + std::to_string(k.a), "20 IF A=1 THEN B=2; C=3 ELSE D=4 FI; E=5", "30 END"});
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_EQ(NumInt("B"), k.b);
    EXPECT_EQ(NumInt("C"), k.c);
    EXPECT_EQ(NumInt("D"), k.d);
    EXPECT_EQ(NumInt("E"), k.e);
    TearDown();
  }
  SetUp();
  Program({"10 A=0", "20 IF A=1 THEN B=2; C=3", "30 D=4", "40 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("B"), 0);
  EXPECT_EQ(NumInt("C"), 0);
  EXPECT_EQ(NumInt("D"), 4);
}

TEST_F(Flow, WhileLoopsNestAndSkipWhenFalse) {
  Program({"10 A=0; N=0", "20 WHILE A<3", "30 A=A+1; B=0", "40 WHILE B<2; B=B+1; N=N+1; WEND", "50 WEND",
           "60 WHILE A>10", "70 WHILE 1", "80 N=1000", "90 WEND", "100 WEND", "110 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("A"), 3);
  EXPECT_EQ(NumInt("N"), 6);
}

TEST_F(Flow, ExittoLeavesALoop) {
  Program({"10 FOR I=1 TO 100", "20 IF I=7 THEN EXITTO 50", "30 NEXT I", "40 I=-1", "50 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("I"), 7);
  // EXITTO drops the FOR frame as well as jumping.
  EXPECT_EQ(g_ctl_top, 0u);
}

TEST_F(Flow, ConsoleModeRefusesLoopsAndSubroutines) {
  Program({"10 END"});
  // RunProgram clears console mode, so the handlers are called directly and the error arrives as
  // an exception.
  g_console_mode = 1;
  for (uint8_t op : {TOK_RETURN, TOK_WEND}) {
    g_stmt_opcode = op;
    try {
      g_token_handlers[op](g_vstack_base);
      ADD_FAILURE() << int(op);
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 45);
    }
  }
}

// The depth at which 34 fires follows from the stack size and the exact
// frame sizes: 30 bytes a GOSUB above the 32-byte base frame.
TEST_F(Flow, GosubDepthLimitFollowsTheStackSize) {
  // Ten frames end at byte 332; the eleventh needs 362, one more than this limit of 361.
  g_ctl_limit = 32 + 30 * 10 + 29;
  Program({"10 N=0", "20 N=N+1; GOSUB 20"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(g_last_error, 34);
  EXPECT_EQ(NumInt("N"), 11);  // ten frames fit, the eleventh GOSUB fails
}

}  // namespace

namespace {

// Lines inserted before a running loop move the positions its frame keeps.
TEST_F(CompiledSession, FramesFollowLinesMovedBeforeThem) {
  Program({"10 N=0", "20 FOR I=1 TO 3", "30 N=N+1", "40 NEXT I", "50 END"});
  // The frame is filled by hand and the program never runs, so only the bookkeeping is tested.
  uint32_t f = exec_push_control_frame(CTL_FOR);
  ASSERT_NE(f, 0u);
  ctl_set_u16(f + CTL_FOR_LINE, 20);
  ctl_set_u16(f + CTL_FOR_BODY_LINE, 30);
  ctl_set_u32(f + CTL_FOR_BODY_POS, 1000);
  ctl_set_u32(f + CTL_FOR_BODY_LINE_OFFSET, 997);
  EXPECT_EQ(exec_frames_refer_to_line(g_cur_program, 30), 1);
  EXPECT_EQ(exec_frames_refer_to_line(g_cur_program, 40), 0);
  exec_shift_running_positions(g_cur_program, g_cur_program, 15, 12);
  EXPECT_EQ(ctl_u32(f + CTL_FOR_BODY_POS), 1012u);
  EXPECT_EQ(ctl_u32(f + CTL_FOR_BODY_LINE_OFFSET), 1009u);
  exec_shift_running_positions(g_cur_program, g_cur_program, 35, 12);
  EXPECT_EQ(ctl_u32(f + CTL_FOR_BODY_POS), 1012u);
}

}  // namespace

namespace {

TEST_F(CompiledSession, LabelTargets) {
  // A label alone on its line continues with the next line; label targets
  // of GOTO, GOSUB, ON, SETERR and EXITTO.
  Program({"10 GOTO ALONE", "20 N=1000", "30 ALONE:", "40 N=N+2; GOSUB SUB", "50 ON 1 GOTO 60,THERE", "60 N=2000",
           "70 THERE: SETERR ERRS; A%=1.5", "80 END", "90 ERRS: N=N+100; END", "100 SUB: N=N+10; RETURN"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 112);
}

// The label compiles and gets a table entry, but that entry stays zero because no line defines it,
// so the error comes only at run time.
TEST_F(CompiledSession, UndefinedLabelIs21) {
  Program({"10 GOTO NOWHERE"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(g_last_error, 21);
}

}  // namespace
