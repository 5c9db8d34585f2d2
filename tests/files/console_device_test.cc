// The console device of channel 0 (line mode): mnemonic translation,
// PRINT and INPUT through it, end of input inside INPUT.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "files/console.h"
#include "files/io.h"
#include "interpreter/console_io.h"
#include "interpreter/prm.h"
#include "interpreter/program_verbs.h"
#include "tests/interpreter/engine_fixture.h"

namespace {

std::string Translate(const std::string& text) {
  std::vector<uint8_t> out;
  con_line_column_reset();
  con_translate_output(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out);
  return std::string(out.begin(), out.end());
}

TEST(ConsoleTranslate, LineModeKeepsTextAndLineFeedsOnly) {
  struct Case {
    std::string in;
    std::string line;
  };
  const Case cases[] = {
      {"A\x1bLF" "B", "A\nB"},
      {"\x1b" "CSX", "X"},
      {"\x1b" "CLa\x1b" "RB", "a"},
      {"\x1b" "CO\x1b" "CN\x1b" "LI\x1b" "LD", ""},
      {std::string("\x1b\x01\x0a" "c", 4), "          c"},  // blanks up to the column
      {std::string("ab\x1b\x01\x01" "c", 6), "abc"},       // a column passed stays passed
      {"\xe9\x80\x81", "\xe9\x80\x81"},                     // bytes pass unchanged
      {std::string("\x1b\x02\x0a\x05" "d", 5), "d"},
      {std::string("\x1b\x00\x0a\x05" "d", 5), "d"},
      {std::string("\x1b\x02\xff\x01\x2c\x05" "e", 7), "e"},
      {std::string("\x1b\x04" "BOLDf", 7), "f"},
      {"\x1b" "XYg", "g"},  // an unknown mnemonic is dropped whole
      {"h\x1b", "h"},       // a cut mnemonic at the end is dropped
      {"i\x1bSL414243\x1b" "ELj", "ij"},  // a definition load is never shown
  };
  for (const Case& c : cases) EXPECT_EQ(Translate(c.in), c.line) << c.in;
}

TEST(ConsoleInterrupt, MarksEscapeAndErr127UnlessSwitchedOff) {
  g_escape_pending = 0;
  g_last_error = 0;
  sys_note_interrupt();
  EXPECT_EQ(g_escape_pending, 1);
  EXPECT_EQ(g_last_error, 127);
  g_escape_pending = 0;
  g_last_error = 5;
  g_prm_off_err127 = 1;
  sys_note_interrupt();
  EXPECT_EQ(g_escape_pending, 1);
  EXPECT_EQ(g_last_error, 5);
  g_prm_off_err127 = 0;
  g_escape_pending = 0;
  g_last_error = 0;
}

ValueCell* fake_end(ValueCell*) { throw StopRun{0}; }
void input_ended() { throw StopRun{99}; }

class ConsoleLineMode : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    mem_free_all();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(4), 0);
    ASSERT_EQ(buf_io_reserve(1024), 0);
    g_token_handlers[TOK_END] = fake_end;
    g_io_state = IoStatementState{};
    ASSERT_EQ(pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    g_con_in_fd = in_[0];
    g_con_out_fd = out_[1];
    g_con_end_of_input = input_ended;
    ASSERT_EQ(con_device_setup(), 0);
  }
  void TearDown() override {
    g_con_in_fd = 0;
    g_con_out_fd = 1;
    g_con_end_of_input = nullptr;
    con_io_reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) close(fd);
    }
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    EngineSession::TearDown();
  }
  void Type(const std::string& text, bool end) {
    ASSERT_EQ(write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (end) {
      close(in_[1]);
      in_[1] = -1;
    }
  }
  std::string Shown() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // Runs lines of statement code; 0, the stop code, or the error + 100000.
  int Run(const std::vector<std::pair<uint16_t, Code>>& lines, const std::vector<std::string>& vars) {
    auto all = lines;
    all.push_back({60000, {0x34, 0xF2}});
    Build(all, vars);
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
  std::string Var(uint8_t index) {
    Eval({0xCE, 0, index, 0xF2}, MAIN_LOOP_EVALUATE_BY_REF);
    return Text(Top());
  }
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

TEST_F(ConsoleLineMode, PrintAndInputOnChannelZero) {
  Type("hello\r\nworld", true);
  // 10 PRINT "A",5   20 INPUT "? ",A$   30 INPUT B$   40 PRINT 'CS',A$,B$
  int r = Run({{10, Cat({{0x25, 0xF4, 0xF0}, Str("A"), {0xF1, 0xEB, 0x05, 0xF2}})},
               {20, Cat({{0x29, 0xF4, 0xF0}, Str("? "), {0xF0, 0xCE, 0x00, 0x01, 0xF2}})},
               {30, {0x29, 0xF4, 0xF0, 0xCE, 0x00, 0x02, 0xF2}},
               {40, {0x25, 0xF4, 0xF0, 0xEE, 'C', 'S', 0xF0, 0xCE, 0x00, 0x01, 0xF0, 0xCE, 0x00, 0x02, 0xF2}}},
              {"A$", "B$"});
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Var(1), "hello");
  EXPECT_EQ(Var(2), "world");  // a last line without its end
  EXPECT_EQ(Shown(), "A 5\n? helloworld\n");
}

TEST_F(ConsoleLineMode, EndOfInputDuringInputEndsTheSession) {
  Type("one\n", true);
  int r = Run({{10, {0x29, 0xF4, 0xF0, 0xCE, 0x00, 0x01, 0xF2}}, {20, {0x29, 0xF4, 0xF0, 0xCE, 0x00, 0x02, 0xF2}}},
              {"A$", "B$"});
  EXPECT_EQ(r, 99);  // the session's end, not a status the program could trap
  EXPECT_EQ(Var(1), "one");
}

TEST_F(ConsoleLineMode, EndOfInputExitsWithCodeZero) {
  g_con_end_of_input = nullptr;
  Type("", true);
  EXPECT_EXIT(Run({{10, {0x29, 0xF4, 0xF0, 0xCE, 0x00, 0x01, 0xF2}}}, {"A$"}), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsoleLineMode, SeamWritesAndReadsThroughChannelZero) {
  Type("y\n", false);
  const std::string text = "\x1bLF!ERROR=12\x1bLF";
  con_device_write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(Shown(), "\n!ERROR=12\n");
  uint8_t line[16];
  EXPECT_EQ(con_device_read_line(line, sizeof line), 1);
  EXPECT_EQ(line[0], 'y');
  EXPECT_EQ(g_cur_device, nullptr);  // no channel was current, none is now
  // The console seam of the error path goes the same way.
  con_print_number(-12);
  con_print_mnemonic("LF");
  EXPECT_EQ(Shown(), "-12\n");
}

TEST_F(ConsoleLineMode, EscapeEndsTerminalInputQuietly) {
  Type("never read\n", false);
  g_escape_pending = 1;
  // INPUT A$ on channel 0: no read, no error; the main loop takes the
  // ESCAPE after the statement.
  exec_take_escape = [] { throw StopRun{7}; };
  g_escape_deferral = 1;  // held over the first statement, as after a CALL
  int r = Run({{10, {0x29, 0xF4, 0xF0, 0xCE, 0x00, 0x01, 0xF2}}}, {"A$"});
  EXPECT_EQ(r, 7);
  EXPECT_EQ(g_io_state.escape_stop, 1);
  g_escape_pending = 0;
}

}  // namespace
