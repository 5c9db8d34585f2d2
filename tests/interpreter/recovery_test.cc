// The error branch, RETRY, ESCAPE and the escape conditions on compiled
// programs; the console text is captured through the console seam.
#include "tests/interpreter/flow_fixture.h"

namespace {

using Recovery = CompiledSession;

// Option bytes: ERR=100, ERC=5, ERC=0.
const char* const kErr100 = "E00064B4";
const char* const kErc5 = "EB05B58E";
const char* const kErc0 = "EB00B58E";

// Appends the option bytes behind " | " in the order given, with nothing between them, so one
// statement can carry both ERC= and ERR=.
std::string with(const std::string& line, std::initializer_list<const char*> opts) {
  std::string out = line + " | ";
  for (const char* o : opts) out += o;
  return out;
}

TEST_F(Recovery, NoBranchShowsTheErrorAndListsTheLine) {
  Program({"10 N=1", "20 A%=1.5", "30 END"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(g_last_error, 41);
  EXPECT_EQ(output(), "\n!ERROR=41  (Integer Range)\n\nREADY\n");
  EXPECT_EQ(shown_lines(), std::vector<int>{20});
  EXPECT_EQ(g_failing_line, 20);
}

TEST_F(Recovery, NotAvailableShowsMinusOne) {
  Program({"10 STOP"});
  // Swaps the handler after compiling, so a valid STOP statement meets the handler for verbs this
  // version lacks.
  g_token_handlers[TOK_STOP] = exec_not_available;
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(output(), "\n!ERROR=-1  (Directive or Function not available in this version of BASIC)\n\nREADY\n");
}

// The order of the branches: ERC (0 counts as absent) before ERR=, ERR=
// before SETERR, SETERR once, SETERROFF.
TEST_F(Recovery, BranchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int stop;      // 0 END, 1 console
    int n;         // N afterwards
    uint32_t erc;  // ERC afterwards
  } cases[] = {
      {"ERC continues after the statement", {with("10 A%=1.5", {kErc5}), "20 N=2", "30 END", "100 N=100; END"}, 0, 2, 5},
      {"ERC with ERR= takes ERC", {with("10 A%=1.5", {kErc5, kErr100}), "20 N=2", "30 END", "100 N=100; END"}, 0, 2, 5},
      {"ERC=0 is absent", {with("10 A%=1.5", {kErc0, kErr100}), "20 N=2", "30 END", "100 N=100; END"}, 0, 100, 0},
      {"ERC then next statement of the line", {with("10 A%=1.5", {kErc5}) , "30 END"}, 0, 0, 5},
      {"SETERC", {"10 SETERC 9", "20 A%=1.5; N=3", "30 END"}, 0, 3, 9},
      {"ERR= before SETERR", {"10 SETERR 200", with("20 A%=1.5", {kErr100}), "30 END", "100 N=100; END", "200 N=200; END"}, 0, 100, 0},
      {"function-level ERR=", {"10 A=NUM(\"X\",ERR=100)", "20 END", "100 N=100; END"}, 0, 100, 0},
      {"SETERR once", {"10 SETERR 100", "20 A%=1.5", "30 END", "100 N=N+1; GOTO 20"}, 1, 1, 0},
      {"SETERROFF", {"10 SETERR 100; SETERROFF", "20 A%=1.5", "30 END", "100 N=100; END"}, 1, 0, 0},
      {"SETERRON again", {"10 SETERR 100; SETERROFF; SETERRON", "20 A%=1.5", "30 END", "100 N=100; END"}, 0, 100, 0},
  };
  for (const Case& c : cases) {
    // Every case needs a fresh session, so the fixture's steps are run by hand around it.
    SetUp();
    Program(c.lines);
    EXPECT_EQ(RunProgram(), c.stop) << c.name;
    EXPECT_EQ(Num("N").low, static_cast<uint32_t>(c.n)) << c.name;
    EXPECT_EQ(g_erc_value, c.erc) << c.name;
    TearDown();
  }
  // The loop ends with a TearDown, and the framework will run another; this gives that one a live
  // session to close.
  SetUp();
}

TEST_F(Recovery, SeterrOffKeepsTheLineArmed) {
  Program({"10 SETERR 100; SETERROFF", "20 A%=1.5"});
  EXPECT_EQ(RunProgram(), 1);
  // SETERROFF only suspends the branch. The line number has to survive for a later SETERRON to use
  // it again.
  EXPECT_EQ(g_seterr_line, 100);
}

TEST_F(Recovery, RetryRunsTheFailingStatementAgainAndRearmsSeterr) {
  Program({"10 SETERR 100; B=1.5", "20 A%=B; N=N+1", "30 END", "100 B=5; C=C+1; RETRY"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("A%"), 5);
  EXPECT_EQ(NumInt("N"), 1);
  EXPECT_EQ(NumInt("C"), 1);
  // The branch had used SETERR up; RETRY arms it again with the same line and clears the recorded
  // failure.
  EXPECT_EQ(g_seterr_line, 100);
  EXPECT_EQ(g_failing_line, 0);
}

TEST_F(Recovery, RetryWithoutFailureOrAtTheConsole) {
  Program({"10 RETRY"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(g_last_error, 27);
  // In a running program with no recorded failure RETRY gives 27; in console mode it is refused
  // with 45.
  g_console_mode = 1;
  try {
    verb_retry(g_vstack_base);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 45);
  }
}

TEST_F(Recovery, ErrToTheFailingLineKeepsTheRecordedStatement) {
  Program({"10 SETERR 50", "20 A%=1.5", "50 GOTO 60", "60 C=C+1; IF C<3 THEN A%=2.5 | E0003CB4", "70 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("C"), 3);
  EXPECT_EQ(g_failing_line, 20);
}

TEST_F(Recovery, PrecisionIsRestoredAfterAnError) {
  Program({"10 SETERR 100", "20 A%=1.5", "100 END"});
  // The two values must differ, or the check below would pass without any reset.
  g_default_precision = 2;
  g_precision = 6;
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(g_precision, 2);
}

TEST_F(Recovery, CalledProgramReturnsTheErrorToItsCaller) {
  // Static, so that the lambda can set it without a capture.
  static int returned = 0;
  exec_call_return = [](int e) {
    returned = e;
    // Stands in for the return to a caller: it ends the run, and RunProgram passes the 2 on.
    throw StopRun{2};
  };
  Program({"10 A%=1.5"});
  // Marks the program as called, so the error goes to exec_call_return and nothing is printed.
  g_in_called_program = 1;
  EXPECT_EQ(RunProgram(), 2);
  EXPECT_EQ(returned, 41);
  EXPECT_EQ(output(), "");
}

TEST_F(Recovery, ExceptionPromptAnswers) {
  std::memcpy(g_exception_program, "EXC", 4);
  // XX is no valid answer and brings the prompt up a second time; C then stops at the console with
  // the usual error text.
  answers() = {"XX", "C"};
  Program({"10 A%=1.5"});
  EXPECT_EQ(RunProgram(), 1);
  const std::string prompt = "<@0,22><CL>PROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. ";
  EXPECT_EQ(output(), prompt + prompt + "\n!ERROR=41  (Integer Range)\n\nREADY\n");

  SetUp();
  std::memcpy(g_exception_program, "EXC", 4);
  // R goes on with the statement after the failed one, so N=1 runs.
  answers() = {"R"};
  Program({"10 A%=1.5", "20 N=1", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 1);

  SetUp();
  std::memcpy(g_exception_program, "EXC", 4);
  // While locked, C is not accepted and the prompt asks again, which uses up the second answer.
  g_exception_locked = 1;
  answers() = {"C", "R"};
  Program({"10 A%=1.5", "20 END"});
  EXPECT_EQ(RunProgram(), 0);  // C refused, R continues
  g_exception_locked = 0;

  // A console that gives no answer stops at the console instead of asking
  // for ever.
  SetUp();
  std::memcpy(g_exception_program, "EXC", 4);
  Program({"10 A%=1.5", "20 END"});
  EXPECT_EQ(RunProgram(), 1);
}

TEST_F(Recovery, ExceptionProgramGetsTheStatusRecord) {
  static std::string ran;
  // With the leading period, an empty answer calls the program named behind it; the period is not
  // part of the name passed to CALL.
  std::memcpy(g_exception_program, ".EXC", 5);
  // Takes the place of CALL: it keeps the name from the top cell and returns top + 1 to drop that
  // argument.
  g_token_handlers[TOK_CALL] = [](ValueCell* top) -> ValueCell* {
    ran = std::string(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top));
    return top + 1;
  };
  answers() = {""};
  g_os_errno = 7;
  // The assignment fails only while N is 1, so running the line again would not fail again.
  Program({"10 N=N+1; IF N=1 THEN A%=1.5", "20 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(ran, "EXC");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_exception_status), 32), "0" "        " "        " "000100004100007");
  g_os_errno = 0;

  // A name longer than 8 characters: its first 8 in bytes 1-8, the rest
  // after the record's zero byte, closed by another zero.
  SetUp();
  std::memcpy(g_exception_program, ".EXC", 5);
  g_token_handlers[TOK_CALL] = [](ValueCell* top) -> ValueCell* { return top + 1; };
  answers() = {""};
  Program({"10 N=N+1; IF N=1 THEN A%=1.5", "20 END"});
  const char long_name[] = "STARTPROG10";
  prog_set_name(reinterpret_cast<const uint8_t*>(long_name), sizeof long_name - 1);
  uint8_t* const work = g_console_program;
  // Lets the running program count as the work program for this run only; the saved pointer goes
  // back right after it.
  g_console_program = g_cur_program;  // the name is the work program's
  EXPECT_EQ(RunProgram(), 0);
  g_console_program = work;
  // STARTPROG10 has 11 characters: STARTPRO fills bytes 1 to 8, the zero is byte 32, and G10
  // follows in bytes 33 to 35. The length 36 is given because the expected text contains that
  // zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_exception_status), 36),
            std::string("0STARTPRO        000100004100000\0G10", 36));
  EXPECT_EQ(g_exception_status[36], 0);
  prog_set_name(reinterpret_cast<const uint8_t*>(""), 0);
}

TEST_F(Recovery, WhileConditionFailingWithErcLeavesTheLoop) {
  Program({"10 SETERC 7", "20 WHILE NUM(\"X\")", "30 N=1000", "40 WEND", "50 M=1", "60 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(g_erc_value, 7u);
  EXPECT_EQ(NumInt("N"), 0);
  EXPECT_EQ(NumInt("M"), 1);
}

// ---- ESCAPE ----------------------------------------------------------------------

TEST_F(Recovery, EscapeToSetescAndReturnResumes) {
  Program({"10 SETESC 100", "20 N=N+1", "30 END", "100 E=1; RETURN"});
  g_pump_signalled = PUMP_SIGNAL_INTERRUPT;  // ESCAPE after the first statement
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("E"), 1);
  EXPECT_EQ(NumInt("N"), 1);
  // The escape branch put its return entry on the control stack; RETURN has to take it off again.
  EXPECT_EQ(g_ctl_top, 0u);
}

TEST_F(Recovery, EscapeWithoutSetescStopsAndListsTheLine) {
  Program({"10 N=1", "20 N=2", "30 END"});
  g_pump_signalled = PUMP_SIGNAL_INTERRUPT;
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(NumInt("N"), 1);
  EXPECT_EQ(shown_lines(), std::vector<int>{10});
  EXPECT_NE(output().find("\nREADY\n"), std::string::npos);
  // The position is kept as the line that has just finished, with -1 in place of a statement
  // offset.
  EXPECT_EQ(g_next_line_no, 10);
  EXPECT_EQ(g_next_stmt_offset, -1);
}

TEST_F(Recovery, EscapePromptReturnIgnoresTheEscape) {
  std::memcpy(g_exception_program, "EXC", 4);
  answers() = {""};
  Program({"10 N=1", "20 N=2", "30 END"});
  g_pump_signalled = PUMP_SIGNAL_INTERRUPT;
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 2);
  // The cursor position and clear codes come a second time after the answer, to wipe the prompt
  // off the screen.
  EXPECT_NE(output().find("<@0,22><CL>ESCAPE REQUESTED, RETURN TO IGNORE ESCAPE. <@0,22><CL>"), std::string::npos);
}

TEST_F(Recovery, EscapeInACalledProgramWaitsAndNeedsSetesc) {
  // Held until the first statement other than REM and SETESC has run, so
  // the SETESC at the top of the called program takes it.
  Program({"10 REM called", "20 SETESC 100", "30 N=1", "40 N=2", "50 END", "100 E=N; RETURN"});
  g_in_called_program = 1;
  g_escape_deferral = 2;
  g_escape_pending = 1;
  EXPECT_EQ(RunProgram(), 0) << output() << g_last_error;
  EXPECT_EQ(NumInt("E"), 1);
  EXPECT_EQ(NumInt("N"), 2);

  SetUp();
  static int returned = 0;
  exec_call_return = [](int e) {
    returned = e;
    throw StopRun{2};
  };
  Program({"10 N=1", "20 END"});
  g_in_called_program = 1;
  // With no SETESC in the called program, the escape goes back to the caller as error 39.
  g_escape_pending = 1;
  EXPECT_EQ(RunProgram(), 2);
  EXPECT_EQ(returned, 39);
}

TEST_F(Recovery, EscapewhenFiresOnceAndShowsTheMessage) {
  Program({"10 ESCAPEWHEN N=3", "20 N=N+1", "30 GOTO 20"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(NumInt("N"), 3);
  EXPECT_EQ(output(), "\n>>ESCAPE CONDITION ENCOUNTERED<<\n\nREADY\n");
  // A condition that has fired is removed from the program's header, so it cannot fire again.
  EXPECT_EQ(prog_header(g_cur_program)->escape_line, 0);
  EXPECT_EQ(g_next_line_no, 20);
  EXPECT_EQ(g_next_stmt_offset, -1);
}

TEST_F(Recovery, EscapewhenWhoseConditionFailsNeverFires) {
  // NUM(A$) is valid when the condition is set and fails once A$ is "X". Such a failure counts as
  // not met and raises no error in the program, so N reaches 5.
  Program({"10 A$=\"1\"; ESCAPEWHEN NUM(A$)=5", "20 A$=\"X\"; N=N+1; IF N<5 THEN GOTO 20", "30 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(NumInt("N"), 5);
}

TEST_F(Recovery, GlobalEscapewhenStopsTheProgram) {
  Program({"10 GLOBALESCAPEWHEN N>=2", "20 N=N+1", "30 GOTO 20"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(NumInt("N"), 2);
  EXPECT_NE(output().find(">>ESCAPE CONDITION ENCOUNTERED<<"), std::string::npos);
  // Firing removes the stored condition; ENDESCAPEWHEN must then leave no fired condition either.
  EXPECT_EQ(g_global_escape_code, nullptr);
  verb_endescapewhen(g_vstack_base);
  EXPECT_EQ(g_global_escape_fired, nullptr);
}

TEST_F(Recovery, SetStatementsCheckTheirValues) {
  Program({"10 END"});
  ValueCell* c = g_vstack_base - 1;
  // 65535 is the number of the closing END line and is refused; 65534 is the highest line SETERR
  // takes.
  val_set_int(c, 65535);
  // The verb is called directly, without a running statement, so the test has to set the opcode
  // itself.
  g_stmt_opcode = TOK_SETERR;
  try {
    verb_seterr(c);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 21);
  }
  val_set_int(c, 65534);
  verb_seterr(c);
  EXPECT_EQ(g_seterr_line, 65534);
  SetUp();
  // The ERC value must be a whole number; 1.5 fails with the same error 41 as an integer variable.
  Program({"10 SETERC 1.5"});
  EXPECT_EQ(RunProgram(), 1);
  EXPECT_EQ(g_last_error, 41);
}

}  // namespace
