#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "tests/interpreter/engine_fixture.h"

namespace {

struct Call {
  uint8_t opcode;
  uint16_t line;
  int32_t value;
  uint16_t siz;
};
std::vector<Call> g_calls;
int g_let_count = 0;
void (*g_on_let)(int count) = nullptr;

ValueCell* fake_let(ValueCell* top) {
  int32_t v = top < g_vstack_base && top->kind == VALUE_INT ? val_int(top) : -1;
  g_calls.push_back({g_stmt_opcode, g_line_no, v, g_opt_siz});
  ++g_let_count;
  if (g_on_let != nullptr) g_on_let(g_let_count);
  return g_vstack_base;
}
ValueCell* fake_end(ValueCell*) { throw StopRun{g_let_count}; }

// In-line GOTO: 0xE0 and a line number; a branch to it.
uint8_t* fake_goto(uint8_t* operand, uint8_t) {
  g_next_line_no = static_cast<uint16_t>(operand[1] << 8 | operand[2]);
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  return nullptr;
}

class MainLoop : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    g_calls.clear();
    g_let_count = 0;
    g_on_let = nullptr;
    g_token_handlers[TOK_LET] = fake_let;
    g_token_handlers[TOK_END] = fake_end;
    exec_inline_goto = fake_goto;
  }
  // Runs from the first line until a fake handler stops the loop; returns
  // the stop code, or the error number (+100000) that left the loop.
  int Run() {
    g_line_offset = 0;
    g_line_no = 1;
    g_stmt_offset = 0;
    g_branch_pending = 0;
    g_code_ptr = nullptr;
    try {
      exec_main_loop(MAIN_LOOP_RUN);
    } catch (const StopRun& s) {
      return s.code;
    } catch (const BasicError& e) {
      return 100000 + static_cast<uint16_t>(e.number);
    }
    return -1;
  }
};

TEST_F(MainLoop, RunsStatementsInOrderWithResetBetween) {
  Build({
      {10, {0x49, 0xEB, 1, 0xEB, 5, 0xB9, 0xE7, 0x49, 0xEB, 2, 0xF2}},  // LET 1,SIZ=5; LET 2
      {20, {0x40, 0xF5, 0x00, 0x02, 'h', 'i', 0xF2}},                   // REM hi
      {30, {0x49, 0xEB, 3, 0xEC, 0xEB, 4, 0xF2}},                       // two items
      {40, {0x8E, 0x52, 0xE3, 0x01, 'x', 0xF2}},                        // NOOP "x"
  });
  EXPECT_EQ(Run(), 4);
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0].line, 10);
  EXPECT_EQ(g_calls[0].value, 1);
  EXPECT_EQ(g_calls[0].siz, 5);
  EXPECT_EQ(g_calls[1].value, 2);
  EXPECT_EQ(g_calls[1].siz, 0);  // cleared by the reset after the separator
  EXPECT_EQ(g_calls[2].line, 30);
  EXPECT_EQ(g_calls[2].value, 3);
  EXPECT_EQ(g_calls[3].value, 4);
  EXPECT_EQ(g_calls[3].opcode, 0x49);  // same statement after the item separator
  EXPECT_EQ(g_line_no, 65535);
}

TEST_F(MainLoop, BranchToAMissingLineContinuesAtTheNextHigher) {
  Build({{10, {0x36, 0xE0, 0x00, 15, 0xF2}}, {12, {0x49, 0xEB, 9, 0xF2}}, {20, {0x49, 0xEB, 7, 0xF2}}});
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].value, 7);
  EXPECT_EQ(g_calls[0].line, 20);
}

TEST_F(MainLoop, BadOptionStopsTheStatementBeforeItsHandler) {
  Build({{10, {0x49, 0xEB, 1, 0xEB, 1, 0xB1, 0xF2}}});  // BNK=
  EXPECT_EQ(Run(), 100001);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(MainLoop, ErrorFormRaisesOnlyWhenReached) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0xF3, 20, 0x00, 0x05, 'X'}}});
  EXPECT_EQ(Run(), 100020);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_line_no, 20);
}

TEST_F(MainLoop, MainLoopOnlySlots) {
  Build({{10, {0x8E, 0x65, 0xF2}}});  // OPENCOMMAND
  EXPECT_EQ(Run(), 165535);
  Build({{10, {0x8E, 0x76, 0xF2}}});  // FCREATE
  EXPECT_EQ(Run(), 165535);
}

// The interrupt signal arrives while a tight loop runs: the escape is taken
// at the top of the next cycle.
TEST_F(MainLoop, EscapeFromASignalIsSeenAtTheNextStatement) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0x36, 0xE0, 0x00, 10, 0xF2}}});
  g_on_let = [](int count) {
    if (count == 100) g_pump_signalled = g_pump_signalled | PUMP_SIGNAL_INTERRUPT;
  };
  exec_take_escape = [] { throw StopRun{g_let_count}; };
  EXPECT_EQ(Run(), 100);
  EXPECT_EQ(g_escape_pending, 1);
}

// A key that only a poll of the terminal finds is seen within one poll
// interval, without a system call per statement.
int g_polls = 0;
TEST_F(MainLoop, EscapeFromAPolledSourceIsSeenWithinOneInterval) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0x36, 0xE0, 0x00, 10, 0xF2}}});
  g_polls = 0;
  sys_pump_register([] {
    ++g_polls;
    if (g_let_count >= 5000) g_escape_pending = 1;
  });
  exec_take_escape = [] { throw StopRun{g_let_count}; };
  int stopped = Run();
  EXPECT_GE(stopped, 5000);
  EXPECT_LE(stopped, 5000 + static_cast<int>(PUMP_POLL_INTERVAL));
  // Two statements per turn: about one poll per PUMP_POLL_INTERVAL.
  EXPECT_LE(g_polls, 2 * stopped / static_cast<int>(PUMP_POLL_INTERVAL) + 2);
}

TEST_F(MainLoop, PostActionCallsTheObjectProgram) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}});
  g_on_let = [](int) { g_post_action = POST_CALL_OOIO; };
  g_token_handlers[TOK_CALL] = [](ValueCell* top) -> ValueCell* {
    EXPECT_EQ(g_post_action, POST_CALL_OOIO);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top)), "OOIO");
    g_post_action = POST_NONE;
    throw StopRun{77};
  };
  EXPECT_EQ(Run(), 77);
}

TEST_F(MainLoop, HotKeyCallsItsProgramAtTheInterruptedStatement) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0x49, 0xEB, 2, 0xF2}}});
  g_on_let = [](int count) {
    if (count == 1) g_hotkey_pending = 1;
  };
  exec_hotkey_program = [](ValueCell* top) -> ValueCell* {
    val_set_string(--top, "HOTPROG", 7);
    return top;
  };
  static const uint8_t* statement_start;
  statement_start = nullptr;
  g_token_handlers[TOK_CALL] = [](ValueCell* top) -> ValueCell* {
    EXPECT_EQ(g_stmt_opcode, 0x05);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top)), "HOTPROG");
    statement_start = g_code_ptr;
    return g_vstack_base;
  };
  EXPECT_EQ(Run(), 2);
  // The CALL saw the code pointer at the start of line 10's statement.
  EXPECT_EQ(statement_start, rec_.data() + 370 + 3);
}

TEST_F(MainLoop, ContinuationGoesOnDecoding) {
  Build({{10, {0x49, 0xEB, 1, 0xE7, 0x49, 0xEB, 2, 0xF2}}});
  g_on_let = [](int count) {
    if (count == 1) g_post_action = POST_CONTINUATION;
  };
  g_resume_routine = [] { g_post_action = POST_CONTINUE_DECODING; };
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(g_post_action, POST_NONE);
  g_resume_routine = nullptr;
}

TEST_F(MainLoop, ResetEmptiesStackAndStringAreaAndClearsOptions) {
  g_vstack_top = g_vstack_base - 3;
  g_strarea_top = g_strarea_base + 100;
  g_opt_err_line = 5;
  g_opt_erc_fn = 2;
  g_opts_present = 1;
  g_opt_key_given = 1;
  g_channel_no = 3;
  g_stmt_opcode = 0x49;
  exec_reset_statement();
  EXPECT_EQ(g_vstack_top, g_vstack_base);
  EXPECT_EQ(g_strarea_top, g_heap_tail + 20);
  EXPECT_EQ(g_strarea_base, g_heap_tail + 20);
  EXPECT_EQ(g_opt_err_line, 0);
  EXPECT_EQ(g_opt_erc_fn, 0);
  EXPECT_EQ(g_opt_key_given, 0);
  EXPECT_EQ(g_channel_no, 0);
  EXPECT_EQ(g_stmt_opcode, 0);
  // An interrupted LET keeps its opcode.
  g_stmt_opcode = 0x49;
  g_item_resume_opcode = 0x49;
  exec_reset_statement();
  EXPECT_EQ(g_stmt_opcode, 0x49);
  g_item_resume_opcode = 0;
}

TEST_F(MainLoop, TokenTableSlots) {
  EXPECT_STREQ(g_token_names[TOK_PRINT], "PRINT");
  EXPECT_EQ(TOK_PRINT, 0x25);
  EXPECT_EQ(TOK_FN_ABS, 0x61 + 0x46);
  EXPECT_EQ(TOK_FN_CTC, 0xE6 + 0x56);
  EXPECT_EQ(TOK_FN_CTC, TOKEN_SLOT_COUNT - 1);
  EXPECT_EQ(TOK_OP_LIKE, 0xB1 + 0x56);
  g_stmt_opcode = TOK_REM;
  ValueCell* top = g_vstack_base - 1;
  EXPECT_EQ(verb_main_loop_only(top), top);
  g_stmt_opcode = TOK_TABLE;
  EXPECT_THROW(verb_main_loop_only(top), BasicError);
  EXPECT_THROW(exec_not_available(top), BasicError);
  EXPECT_THROW(exec_device_slot(top), BasicError);
}

// The binary is wired as vellum is (tests/support/wired_session.cc): every
// device statement and function then has its room's handler, in the list
// the table resets to and in the table itself, so none answers 65535.
TEST_F(MainLoop, WiringFillsEveryDeviceSlot) {
  exec_token_table_reset();
  std::string left;
  for (int slot = 0; slot < TOKEN_SLOT_COUNT; ++slot) {
    if (g_token_handlers_default[slot] == exec_device_slot || g_token_handlers[slot] == exec_device_slot)
      left += std::string(" ") + g_token_names[slot];
  }
  EXPECT_EQ(left, "") << "device slots left unwired:" << left;
}

}  // namespace

namespace {

TEST_F(MainLoop, SignalsOnlySetFlagsThatThePumpTurnsIntoSessionFlags) {
  struct sigaction old_int {}, old_io {};
  sigaction(SIGINT, nullptr, &old_int);
  sigaction(SIGIO, nullptr, &old_io);
  sys_pump_install_signals();
  std::raise(SIGINT);
  EXPECT_NE(g_pump_signalled & PUMP_SIGNAL_INTERRUPT, 0);
  EXPECT_EQ(g_escape_pending, 0);  // nothing happens inside the handler
  static int polled;
  polled = 0;
  sys_pump_register([] { ++polled; });
  std::raise(SIGIO);
  sys_pump_after_statement();  // a signal makes the next pump poll at once
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(g_escape_pending, 1);
  EXPECT_EQ(g_pump_signalled, 0);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGIO, &old_io, nullptr);
}

// A quit gives the socket a waiter has named a receive time-out, so that
// a receive begun just after the waiter's last look at the flags ends;
// sockets not named keep waiting for their peer.
TEST_F(MainLoop, AQuitTimesOutTheReceiveOfTheNamedSocketOnly) {
  struct sigaction old_term {};
  sigaction(SIGTERM, nullptr, &old_term);
  sys_pump_install_signals();
  int named[2], other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, named), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  g_pump_quit_socket = named[0];
  std::raise(SIGTERM);
  g_pump_quit_socket = -1;
  EXPECT_NE(g_pump_signalled & PUMP_SIGNAL_QUIT, 0);
  auto timeout_of = [](int fd) {
    timeval tv{};
    socklen_t n = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &n);
    return tv.tv_sec * 1000000L + tv.tv_usec;
  };
  EXPECT_EQ(timeout_of(other[0]), 0);
  ASSERT_GT(timeout_of(named[0]), 0);  // else the receive below would wait for ever
  char byte;
  errno = 0;
  EXPECT_EQ(recv(named[0], &byte, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The process stays as it was: the next SIGTERM would otherwise end it.
  g_pump_host_quits = 0;
  g_pump_signalled = 0;
  sigaction(SIGTERM, &old_term, nullptr);
  for (int fd : {named[0], named[1], other[0], other[1]}) close(fd);
}

TEST_F(MainLoop, FullTraceShowsEachLineOnce) {
  Build({{10, {0x49, 0xEB, 1, 0xE7, 0x49, 0xEB, 2, 0xF2}}, {20, {0x49, 0xEB, 3, 0xF2}}});
  static std::vector<uint16_t> traced;
  traced.clear();
  dbg_trace_line = [] { traced.push_back(g_line_no); };
  g_trace_full = 1;
  EXPECT_EQ(Run(), 3);
  g_trace_full = 0;
  EXPECT_EQ(traced, (std::vector<uint16_t>{10, 20, 65535}));
}

}  // namespace

namespace {

// Lines compiled from source text run through the cycle. The assignment
// handler is a fake that records the value it receives, until LET lands.
TEST_F(MainLoop, CompiledLinesRun) {
  // Each program here holds lines whose private name lists agree (the
  // binder that merges them into the program's list is not built yet).
  std::vector<std::string> names;
  Code l10 = Compile(10, "LET A=1+2*3", &names);
  Code l20 = Compile(20, "REM a remark", &names);
  Build({{10, l10}, {20, l20}}, names);
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].value, 7);
  EXPECT_NE(RefSlot(1), 0);  // the assignment target was bound
  g_calls.clear();
  g_let_count = 0;
  names.clear();
  Code l30 = Compile(30, "LET B=A-4; LET C=MAX(5,9,2)", &names);
  Code l40 = Compile(40, "LET D=(", &names);
  ASSERT_EQ(l40[0], 0xF3);
  Build({{30, l30}, {40, l40}}, names);
  EXPECT_EQ(Run(), 100020);  // line 40 holds a compile error: 20 when reached
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].value, -4);  // A never assigned reads 0
  EXPECT_EQ(g_calls[1].value, 9);
}

}  // namespace

namespace {

// Option values are checked before the statement's handler runs: a bad
// value stops the statement with its error, a good one reaches the handler
// (not built yet: 65535).
TEST_F(MainLoop, CompiledOptionBounds) {
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"READ (1,SIZ=65001)A$", 100041},
      {"READ (1,TIM=32768)A$", 100041},
      {"READ (1,TIM=32767)A$", 100014},  // reaches READ: channel 1 is not open
      {"WRITE (70000)\"X\"", 100041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> names;
    Code code = Compile(10, c.text, &names);
    ASSERT_NE(code[0], 0xF3) << "compile error " << static_cast<int>(code[1]);
    Build({{10, code}}, names);
    EXPECT_EQ(Run(), c.result);
  }
}

}  // namespace

namespace {

// Another subsystem evaluates an operand list of its own from inside a
// handler, under the guard word, and the running statement goes on.
uint8_t g_condition[] = {0xEB, 4, 0xE3, 1, 'x', 0x5E, 0xF2};  // 4 + "x": fails
uint8_t g_good_condition[] = {0xEB, 4, 0xEB, 5, 0x5C, 0xF2};
int32_t g_guard_seen = 0;
int32_t g_value_seen = 0;

ValueCell* evaluating_handler(ValueCell* top) {
  uint8_t* saved_code = g_code_ptr;
  uint32_t saved_offset = g_stmt_offset;
  ValueCell* saved_top = g_vstack_top;
  {
    ErrGuard guard;
    g_code_ptr = g_condition;
    exec_main_loop(MAIN_LOOP_EVALUATE_GUARDED);
    g_guard_seen = guard.result();
    g_vstack_top = top;
    g_code_ptr = g_good_condition;
    ErrGuard guard2;
    exec_main_loop(MAIN_LOOP_EVALUATE);
    g_value_seen = guard2.failed() ? -1 : val_int(g_vstack_top);
  }
  g_code_ptr = saved_code;
  g_stmt_offset = saved_offset;
  g_vstack_top = saved_top;
  return fake_let(top);
}

TEST_F(MainLoop, GuardedEvaluationForAnotherSubsystem) {
  Build({{10, {0x49, 0xEB, 1, 0xE7, 0x49, 0xEB, 2, 0xF2}}});
  g_token_handlers[TOK_LET] = evaluating_handler;
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(g_guard_seen, 20);
  EXPECT_EQ(g_value_seen, 20);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].value, 1);
  EXPECT_EQ(g_calls[1].value, 2);  // the line went on after the nested runs
}

TEST_F(MainLoop, EscapeDeferralLastsOneStatementPastRemarks) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0x40, 0xF5, 0, 0, 0xF2}}, {30, {0x49, 0xEB, 2, 0xF2}}});
  static uint8_t seen[3];
  g_on_let = [](int count) { seen[count - 1] = g_escape_deferral; };
  g_escape_deferral = 2;
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(seen[0], 2);  // during the first statement
  EXPECT_EQ(seen[1], 1);  // held over the remark line
  EXPECT_EQ(g_escape_deferral, 0);
}

TEST_F(MainLoop, EscapeConditionsAreTriedAfterEachStatementWhenArmed) {
  Build({{10, {0x49, 0xEB, 1, 0xE7, 0x49, 0xEB, 2, 0xF2}}, {20, {0x49, 0xEB, 3, 0xF2}}});
  static int tried;
  tried = 0;
  exec_escape_conditions = [] {
    if (++tried == 2) g_enter_console = 1;  // fires after the second statement
  };
  exec_console_entry = [] { throw StopRun{1000 + g_let_count}; };
  prog_header(g_cur_program)->escape_line = 10;
  EXPECT_EQ(Run(), 1002);
  EXPECT_EQ(tried, 2);
  EXPECT_EQ(g_console_mode, 1);  // the console took over
  g_console_mode = 0;
  prog_header(g_cur_program)->escape_line = 0;
  tried = 0;
  g_let_count = 0;
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(tried, 0);  // not armed: never called
}

}  // namespace

namespace {

// A console command that continues the program: after the command line
// (line 0) the fetch resumes the stopped program at its continue point.
TEST_F(MainLoop, ConsoleCommandResumesTheStoppedProgram) {
  Build({{10, {0x49, 0xEB, 1, 0xF2}}, {20, {0x49, 0xEB, 5, 0xE7, 0x49, 0xEB, 6, 0xF2}}});
  const uint8_t direct[] = {5, 0, 0, 0x32, 0xF2};  // line 0: a fake continue command
  std::memcpy(rec_.data() + 250, direct, sizeof direct);
  prog_header(g_cur_program)->direct_stmt_offset = 250;
  static int console_calls;
  console_calls = 0;
  exec_console = [] {
    if (++console_calls > 1) throw StopRun{-2};
  };
  g_token_handlers[0x32] = [](ValueCell*) -> ValueCell* {
    g_console_mode = 0;  // the command continues the program
    return g_vstack_base;
  };
  // Stopped in line 20 after its first statement: the continue point is
  // the separator that ended it (offset 3 + 3 in the record).
  g_next_line_no = 20;
  g_next_stmt_offset = 6;
  g_console_mode = 1;
  g_line_offset = 0;
  g_code_ptr = nullptr;
  g_branch_pending = 0;
  int result;
  try {
    exec_main_loop(MAIN_LOOP_RUN);
    result = -1;
  } catch (const StopRun& s) {
    result = s.code;
  }
  EXPECT_EQ(result, 1);  // END stopped it after one LET
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].value, 6);
  EXPECT_EQ(g_calls[0].line, 20);
  EXPECT_EQ(console_calls, 1);
}

}  // namespace
