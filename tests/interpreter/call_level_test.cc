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

// No ENTER link or saved-slots block outlives the level that made it.
bool heap_has_level_blocks() {
  for (uint32_t b = g_heap_base; b < g_heap_tail; b += var_block_size(b)) {
    const uint16_t t = var_block_type(b);
    if (t == VAR_ENTER_LINK || t == VAR_SAVED_SLOTS) return true;
  }
  return false;
}

TEST_F(Calls, ElementsAndGlobalSubstringsAreCopiedBackOthersAreNot) {
  Resident("B", {"10 ENTER X,Y$,Z,L$,V", "20 X=X+1; Y$=\"AB\"; Z=-5; L$=\"??\"; V=0", "30 EXIT"});
  Program({"10 DIM C[1,2,3],K[3],]S$[2]", "20 C[1,2,3]=4; ]S$[1]=\"HELLO\"; I=1; M$=\"LOCAL\"; W=8",
           "30 CALL \"B\",C[1,2,3],]S$[1](2,3),K[I+1],M$(2,2),W+1",
           "40 R1=C[1,2,3]; R2$=]S$[1]; R3=K[2]; R4$=M$", "50 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R1"), 5);
  EXPECT_EQ(StrVar("R2$"), "HAB O");  // the region keeps its length
  EXPECT_EQ(NumInt("R3"), -5);
  EXPECT_EQ(StrVar("R4$"), "LOCAL");  // a substring of a local string goes by value
  EXPECT_EQ(NumInt("W"), 8);
  EXPECT_FALSE(heap_has_level_blocks());
}

TEST_F(Calls, ACopyBackThatFailsIsRaisedAtTheCall) {
  // The called program shrinks the shared array the element belongs to.
  Resident("B", {"10 ENTER X,A[ALL]", "20 DIM A[1]", "30 X=9", "40 EXIT"});
  Program({"10 DIM A[5]", "20 CALL \"B\",A[5],A[ALL],ERR=100", "30 R=0", "40 END", "100 R=ERR", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 42);
  EXPECT_EQ(g_failing_line, 20);
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_FALSE(heap_has_level_blocks());
}

TEST_F(Calls, EnterErrorsReachTheCallersErrClause) {
  struct Case {
    std::vector<std::string> callee;
    const char* args;
    int error;
  } cases[] = {
      {{"10 ENTER X", "20 ENTER X", "30 EXIT"}, ",A", 36},        // a second ENTER
      {{"10 ENTER N%", "20 EXIT"}, ",1.5", 41},                   // an integer parameter
      {{"10 ENTER A[ALL]", "20 EXIT"}, ",A", 36},                 // array against a scalar
      {{"10 ENTER X", "20 EXIT"}, ",Q[ALL]", 36},                 // scalar against an array
      {{"10 ENTER N%[ALL]", "20 EXIT"}, ",Q[ALL]", 36},           // integer array against a numeric one
      {{"10 ENTER", "20 EXIT"}, ",A", 36},                        // arguments for ENTER alone
  };
  for (const Case& c : cases) {
    SetUp();
    Resident("B", c.callee);
    Program({"10 A=1; DIM Q[2]", std::string("20 CALL \"B\"") + c.args + ",ERR=100", "30 R=0", "40 END",
             "100 R=ERR", "110 END"});
    EXPECT_EQ(RunProgram(), 0) << c.args;
    EXPECT_EQ(NumInt("R"), c.error) << c.callee[0] << " / " << c.args;
    EXPECT_EQ(g_call_depth, 0);
    TearDown();
  }
  SetUp();
}

TEST_F(Calls, IntegerNamesAndWholeArraysShareTheCallersVariables) {
  Resident("B", {"10 ENTER N%,A[ALL],S$[ALL],X", "20 N%=N%+1; A[2]=A[2]*3; S$[1]=\"SET\"; X=N%", "30 EXIT"});
  Program({"10 N%=4; DIM A[2],S$[2]; A[2]=5", "20 CALL \"B\",N%,A[ALL],S$[ALL],N%", "30 R1=N%; R2=A[2]; R3$=S$[1]",
           "40 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R1"), 5);
  EXPECT_EQ(NumInt("R2"), 15);
  EXPECT_EQ(StrVar("R3$"), "SET");
}

TEST_F(Calls, AnIntegerParameterTakesAPlainVariableByValue) {
  Resident("B", {"10 ENTER N%,X,R", "20 R=N%*10+X", "30 N%=N%+1; X=X*2", "40 EXIT"});
  Program({"10 A=4; B%=3", "20 CALL \"B\",A,B%,R", "30 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 43);
  EXPECT_EQ(NumInt("A"), 4);  // not shared: the names differ in kind
  EXPECT_EQ(NumInt("B%"), 3);
}

TEST_F(Calls, AProgramIsActiveAtMost126Times) {
  ctl_.assign(16384, 0);
  exec_ctl_init(ctl_.data(), static_cast<uint32_t>(ctl_.size()));
  var_heap_init(4);
  Resident("R", {"10 ENTER D", "20 D=D+1", "30 CALL \"R\",D", "40 EXIT"});
  Program({"10 D=0", "20 CALL \"R\",D,ERR=100", "30 END", "100 R=ERR", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("D"), 126);
  EXPECT_EQ(NumInt("R"), 33);
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_EQ(prog_find_workspace("R")->active_calls, 0u);
  EXPECT_FALSE(heap_has_level_blocks());
}

// CALL in a loop remembers the workspace it found by name; a workspace
// released, or a node taken by another program, must not be entered under
// the old name.
TEST_F(CallFiles, ACallEntersTheProgramHeldUnderTheNameNow) {
  Resident("B", {"10 ENTER X", "20 X=1", "30 EXIT"});
  Program({"10 R=0", "20 CALL \"B\",R; CALL \"b\",R; CALL \"B\",R", "30 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 1);
  // B goes and its node is taken by X.
  WorkspaceNode* old = prog_find_workspace("B");
  mem_release_workspace_node(old);
  Resident("X", {"10 ENTER X", "20 X=2", "30 EXIT"});
  ASSERT_EQ(prog_find_workspace("X"), old);
  Program({"10 R=0", "20 CALL \"B\",R,ERR=100", "30 END", "100 R=3", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 3);
  // A new B, in another node: it is the one entered.
  Resident("B", {"10 ENTER X", "20 X=4", "30 EXIT"});
  Program({"10 R=0", "20 CALL \"B\",R", "30 CALL \"X\",Q", "40 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 4);
  EXPECT_EQ(NumInt("Q"), 2);
}

// A level's record is filled by its CALL, not cleared first: what an
// earlier level that shared its caller's variables (or saved the trace)
// left in the same room must not reach the next one.
TEST_F(Calls, ALevelKeepsNothingOfTheLevelBeforeIt) {
  Resident("S", {"10 ENTER", "20 T=1", "30 EXIT"});
  Resident("P", {"10 ENTER X", "20 Q=5; X=X+1", "30 EXIT"});
  Program({"10 A=1; T=0", "20 CALL \"S\"", "30 CALL \"P\",A", "40 CALL \"S\"", "50 CALL \"P\",A", "60 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 3);
  EXPECT_EQ(NumInt("T"), 1);  // kept: S shares the caller's variables
  EXPECT_EQ(Block("Q"), 0u);  // gone: P does not
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_FALSE(heap_has_level_blocks());
}

// Every CALL binds the called program's names anew, so the lists its
// assignments keep between runs must follow the parameters to the slots
// they have this time: the result variable alternates between two of the
// caller's, and K is bound on some calls only.
TEST_F(Calls, AnAssignmentOfTheCalleeFollowsItsParametersFromCallToCall) {
  Resident("P", {"10 ENTER A,R,F", "15 IF F THEN K=3", "20 R=R+A*K", "30 EXIT"});
  Program({"10 T=0; U=0", "20 FOR I=1 TO 12",
           "30 IF MOD(I,3)=0 THEN CALL \"P\",I,U,1 ELSE CALL \"P\",I,T,MOD(I,2)", "40 NEXT I", "50 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(NumInt("T"), 3 * (1 + 5 + 7 + 11));
  EXPECT_EQ(NumInt("U"), 3 * (3 + 6 + 9 + 12));
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_FALSE(heap_has_level_blocks());
}

TEST_F(Calls, AFullControlStackIsError33) {
  ctl_.assign(600, 0);
  exec_ctl_init(ctl_.data(), static_cast<uint32_t>(ctl_.size()));
  var_heap_init(4);
  Resident("R", {"10 ENTER D", "20 D=D+1", "30 CALL \"R\",D", "40 EXIT"});
  Program({"10 D=0", "20 CALL \"R\",D,ERR=100", "30 END", "100 R=ERR", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 33);
  EXPECT_LT(NumInt("D"), 126);
  EXPECT_GT(NumInt("D"), 0);
  EXPECT_EQ(g_call_depth, 0);
}

}  // namespace
