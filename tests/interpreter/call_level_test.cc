// CALL levels on compiled programs: arguments by reference and by value,
// fresh variables per activation, EXIT with an error, errors passed to
// the caller's CALL line, ENTER mismatches, resident programs.
#include "tests/interpreter/call_level_fixture.h"

namespace {

TEST_F(Calls, ArgumentsByReferenceAndByValue) {
  Resident("B", {"10 ENTER X,Y$,Z", "20 X=X+1", "30 Y$=Y$+\"!\"", "40 Z=Z*2", "50 Q=99", "60 EXIT"});
  Program({"10 A=1", "20 B$=\"HI\"", "30 C=7", "40 CALL \"B\",A,B$,C+5", "50 D=C", "60 END"});
  uint32_t slots_before = var_level_slot_count();
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(NumInt("A"), 2);
  EXPECT_EQ(StrVar("B$"), "HI!");
  EXPECT_EQ(NumInt("C"), 7);
  EXPECT_EQ(NumInt("D"), 7);
  EXPECT_EQ(Block("Q"), 0u);  // the callee's variables are gone
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_EQ(g_in_called_program, 0);
  EXPECT_EQ(g_cur_call_level, 0u);
  EXPECT_GE(var_level_slot_count(), slots_before);
}

TEST_F(Calls, RecursionSeesFreshVariablesAndItsOwnAgainAfterTheReturn) {
  Resident("R", {"10 ENTER N,T", "20 L=N", "30 IF N>0 THEN CALL \"R\",N-1,T", "40 T=T+L*10", "50 EXIT"});
  Program({"10 T=0", "20 CALL \"R\",3,T", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("T"), 60);
  EXPECT_EQ(g_call_depth, 0);
}

TEST_F(Calls, ExitWithANumberIsRaisedAtTheCallAndItsErrClauseTakesIt) {
  Resident("B", {"10 EXIT 5"});
  Program({"10 R=0", "20 CALL \"B\",ERR=100", "30 R=1", "40 END", "100 R=2", "110 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("R"), 2);
  EXPECT_EQ(g_last_error, 5);
}

TEST_F(Calls, AnUnhandledErrorReturnsToTheCallersHandler) {
  Resident("B", {"10 X=1", "20 X=X/0", "30 EXIT"});
  Program({"10 SETERR 100", "20 CALL \"B\"", "30 R=1", "40 END", "100 R=2", "110 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("R"), 2);
  EXPECT_EQ(g_failing_line, 20);  // the caller's CALL line failed
  EXPECT_EQ(g_call_depth, 0);
}

TEST_F(Calls, ExitValueOutOfRangeIsError41InTheCallee) {
  Resident("B", {"10 EXIT 256"});
  Program({"10 CALL \"B\",ERR=100", "20 R=0", "30 END", "100 R=2", "110 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("R"), 2);
  EXPECT_EQ(g_last_error, 41);
}

TEST_F(Calls, EnterListsThatDoNotMatchAreError36) {
  struct Case {
    const char* enter;
    const char* call;
  } cases[] = {
      {"10 ENTER X,Y", "20 CALL \"B\",A,ERR=100"},
      {"10 ENTER X", "20 CALL \"B\",A,A,ERR=100"},
      {"10 ENTER X$", "20 CALL \"B\",A,ERR=100"},
  };
  for (const Case& c : cases) {
    SetUp();
    Resident("B", {c.enter, "20 EXIT"});
    Program({"10 A=1", c.call, "30 R=0", "40 END", "100 R=2", "110 END"});
    EXPECT_EQ(RunProgram(), 0) << c.enter;
    EXPECT_EQ(NumInt("R"), 2) << c.enter << " / " << c.call;
    EXPECT_EQ(g_last_error, 36) << c.enter << " / " << c.call;
    TearDown();
  }
  SetUp();
}

TEST_F(Calls, EnterWithoutParametersSharesTheCallersVariables) {
  Resident("B", {"10 ENTER", "20 A=A+10", "30 EXIT"});
  Program({"10 A=1", "20 CALL \"B\"", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("A"), 11);
}

TEST_F(CallFiles, DropReleasesAResidentProgram) {
  Resident("B", {"10 EXIT"});
  ASSERT_NE(prog_find_workspace("B"), nullptr);
  Program({"10 CALL \"B\"", "20 DROP \"B\"", "30 CALL \"B\",ERR=100", "40 R=1", "50 END", "100 R=2", "110 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(prog_find_workspace("B"), nullptr);
  EXPECT_EQ(NumInt("R"), 2);  // no file of that name either
}

}  // namespace
