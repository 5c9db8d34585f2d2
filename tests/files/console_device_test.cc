// The console device of channel 0: mnemonic translation in both modes,
// PRINT and INPUT through it in line mode, end of input inside INPUT.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "files/console.h"
#include "files/io.h"
#include "interpreter/console_io.h"
#include "interpreter/program_verbs.h"
#include "tests/interpreter/engine_fixture.h"

namespace {

std::string Translate(const std::string& text, bool raw) {
  std::vector<uint8_t> out;
  con_line_column_reset();
  con_translate_output(reinterpret_cast<const uint8_t*>(text.data()), text.size(), raw, &out);
  return std::string(out.begin(), out.end());
}

TEST(ConsoleTranslate, LineModeKeepsTextAndLineFeedsOnly) {
  struct Case {
    std::string in;
    std::string line;
    std::string raw;
  };
  const Case cases[] = {
      {"A\x1bLF" "B", "A\nB", "A\r\nB"},
      {"\x1b" "CSX", "X", "\x1b[H\x1b[2JX"},
      {"\x1b" "CLa\x1b" "RB", "a", "\r\x1b[2Ka\a"},
      {"\x1b" "CO\x1b" "CN\x1b" "LI\x1b" "LD", "", "\x1b[?25l\x1b[?25h\x1b[L\x1b[M"},
      {std::string("\x1b\x01\x0a" "c", 4), "          c", "\x1b[11Gc"},  // blanks up to the column
      {std::string("ab\x1b\x01\x01" "c", 6), "abc", "ab\x1b[2Gc"},       // a column passed stays passed
      {"\xe9\x80\x81", "\xe9\x80\x81", "\xc3\xa9\xe2\x82\xac\xef\xbf\xbd"},  // CP1252 as UTF-8
      {std::string("\x1b\x02\x0a\x05" "d", 5), "d", "\x1b[6;11Hd"},
      {std::string("\x1b\x00\x0a\x05" "d", 5), "d", "\x1b[6;11Hd"},
      {std::string("\x1b\x02\xff\x01\x2c\x05" "e", 7), "e", "\x1b[6;301He"},
      {std::string("\x1b\x04" "BOLDf", 7), "f", "f"},
      {"\x1b" "XYg", "g", "g"},  // an unknown mnemonic is dropped whole
      {"h\x1b", "h", "h"},       // a cut mnemonic at the end is dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Translate(c.in, false), c.line) << c.in;
    EXPECT_EQ(Translate(c.in, true), c.raw) << c.in;
  }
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
    ASSERT_EQ(con_device_setup(false), 0);
    EXPECT_FALSE(con_raw_mode());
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

// Raw mode on a pseudo-terminal: the tty leaves canonical mode, the line is
// edited and echoed by the driver, mnemonics become ANSI sequences, and the
// settings come back when the device lets go of the tty.
TEST(ConsoleRawMode, EditsEchoesAndRestoresTheTty) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(val_session_init(65536, 4096, 0));
  chan_session_reset();
  ASSERT_EQ(chan_table_setup(4), 0);
  g_con_in_fd = slave;
  g_con_out_fd = slave;
  ASSERT_EQ(con_device_setup(true), 0);
  EXPECT_TRUE(con_raw_mode());
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  ASSERT_EQ(write(master, "ab\x7f" "c\r", 5), 5);
  uint8_t line[16];
  EXPECT_EQ(con_device_read_line(line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "ac");
  const std::string cls = "\x1b" "CS";
  con_device_write(reinterpret_cast<const uint8_t*>(cls.data()), 3);
  std::string shown;
  char buf[256];
  for (int tries = 0; tries < 50 && shown.find("\x1b[2J") == std::string::npos; ++tries) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master, &set);
    timeval tv{0, 20000};
    if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(shown.find("ab\b \bc\r\n"), std::string::npos);  // echo and edit
  EXPECT_NE(shown.find("\x1b[H\x1b[2J"), std::string::npos);

  // One-key reads: the escape sequences of cursor, editing and function
  // keys give their CTL code and no character; anything else is a
  // character with CTL 0, and a cut sequence never waits for its end.
  struct Key {
    std::string typed;
    std::string character;
    int32_t ctl;
  };
  const Key keys[] = {
      {"\x1b[C", "", -1},  {"\x1bOD", "", -2},  {"\x1b[B", "", -3},  {"\x1b[A", "", -4},
      {"\x1b[3~", "", -6}, {"\x1b[2~", "", -7}, {"\x1b[H", "", -14}, {"\x1b[1~", "", -14},
      {"\x1b[6~", "", -16}, {"\x1b[5~", "", -17}, {"\x1bOP", "", 1},  {"\x1bOS", "", 4},
      {"\x1b[15~", "", 5}, {"\x1b[21~", "", 10}, {"\x1b[24~", "", 12}, {"q", "q", 0},
      {"\x1b", "\x1b", 0},  // a lone ESC after the pause
      {"\x1b[", "\x1b", 0},  // a cut sequence: ESC, then "[" on the next read
      {"", "[", 0},  // nothing more typed: the "[" left over
      {"\x1bx", "\x1b", 0}, {"", "x", 0},
      // Sequences no key maps to are read whole and dropped: End in its
      // three forms, Ctrl- and Shift-arrows, an unknown function key.
      {"\x1b[9~q", "q", 0}, {"\x1b[4~\x1b[F\x1bOF\x1b[1;5C\x1b[1;2Az", "z", 0},
      // The terminal's UTF-8 is one string byte (code page 1252); a byte
      // that starts no whole character is taken as it came.
      {"\xc3\xa9", "\xe9", 0}, {"\xe2\x82\xac", "\x80", 0}, {"\xe2\x88\x9e", "?", 0},
      {"\xe9", "\xe9", 0}, {"\xc3" "A", "\xc3", 0}, {"", "A", 0},
  };
  ASSERT_EQ(buf_io_reserve(64), 0);
  for (const Key& k : keys) {
    if (!k.typed.empty()) {
      ASSERT_EQ(write(master, k.typed.data(), k.typed.size()), static_cast<ssize_t>(k.typed.size()));
    }
    g_ctl_value = 99;
    g_cur_key_len = 0;
    g_io_op = CHAN_OP_TERM_READ_KEY;
    con_device_driver();
    EXPECT_EQ(g_io_status, 0u) << k.typed;
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + 2), n), k.character) << k.typed;
    EXPECT_EQ(g_ctl_value, k.ctl) << k.typed;
  }

  // While a program runs, ESC alone is the escape key; a key's sequence
  // waits for the next read instead.
  g_escape_pending = 0;
  ASSERT_EQ(write(master, "\x1b[A", 3), 3);
  usleep(20000);
  con_poll_input();
  EXPECT_EQ(g_escape_pending, 0);
  g_io_op = CHAN_OP_TERM_READ_KEY;
  con_device_driver();
  EXPECT_EQ(g_ctl_value, -4);
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  usleep(20000);
  con_poll_input();
  EXPECT_EQ(g_escape_pending, 1);
  g_escape_pending = 0;
  g_last_error = 0;

  // Lines: key sequences never reach the text, UTF-8 is one byte a
  // character that one Backspace removes, Ctrl-D inside a line does
  // nothing.
  struct Line {
    std::string typed;
    std::string text;
  };
  const Line lines[] = {
      {"PRINT 9\x1b[4~\x1b[F\x1bOF\x1b[1;5C\r", "PRINT 9"},
      {"\xc3\xa9\xc3\xa8\x7f\r", "\xe9"},
      {"a\x04" "b\r", "ab"},
  };
  for (const Line& l : lines) {
    ASSERT_EQ(write(master, l.typed.data(), l.typed.size()), static_cast<ssize_t>(l.typed.size()));
    const int n = con_device_read_line(line, sizeof line);
    ASSERT_GE(n, 0) << l.typed;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(n)), l.text) << l.typed;
  }

  // Ctrl-C and the escape key alone give the line up; Ctrl-D on an empty
  // line ends input.
  for (const char* key : {"ab\x03", "ab\x1b"}) {
    g_escape_pending = 0;
    ASSERT_EQ(write(master, key, std::strlen(key)), static_cast<ssize_t>(std::strlen(key)));
    EXPECT_EQ(con_device_read_line(line, sizeof line), -1) << key;
    EXPECT_EQ(g_escape_pending, 1) << key;
  }
  g_escape_pending = 0;
  g_last_error = 0;
  g_con_end_of_input = [] { throw StopRun{98}; };
  ASSERT_EQ(write(master, "\x04", 1), 1);
  try {
    con_device_read_line(line, sizeof line);
    ADD_FAILURE() << "Ctrl-D on an empty line did not end input";
  } catch (const StopRun& s) {
    EXPECT_EQ(s.code, 98);
  }
  g_con_end_of_input = nullptr;
  chan_select(CHAN_SELECT_CLEAR);
  // What the terminal was shown: the echo in UTF-8, the given-up lines
  // each followed by a new line.
  std::string echoed;
  for (int tries = 0; tries < 10; ++tries) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master, &set);
    timeval tv{0, 20000};
    if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(echoed.find("PRINT 9\r\n\xc3\xa9\xc3\xa8\b \b\r\nab\r\nab\r\nab\r\n\r\n"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("[4~"), std::string::npos);

  con_tty_restore();
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_FALSE(con_raw_mode());
  g_con_in_fd = 0;
  g_con_out_fd = 1;
  con_io_reset();
  sys_pump_unregister_all();
  chan_session_reset();
  mem_free_all();
  val_session_free();
  close(slave);
  close(master);
}

// Raw-mode paging on a 4-row screen: every third line waits under the
// prompt, which a key erases; Ctrl-L ends paging for the rest of the text.
TEST(ConsoleRawMode, PagingHoldsAFullScreenUntilAKey) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_row = 4;
  ws.ws_col = 80;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(val_session_init(65536, 4096, 0));
  chan_session_reset();
  ASSERT_EQ(chan_table_setup(4), 0);
  g_con_in_fd = slave;
  g_con_out_fd = slave;
  ASSERT_EQ(con_device_setup(true), 0);
  ASSERT_TRUE(con_raw_mode());

  auto drain = [&]() {
    std::string shown;
    char buf[4096];
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, 50000};
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) return shown;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return shown;
      shown.append(buf, static_cast<size_t>(n));
    }
  };
  const std::string prompt = "<<Any key to continue, ctl-L to stop pagination>>";
  const std::string erase = std::string(49, '\b') + std::string(49, ' ') + std::string(49, '\b');
  auto write_lines = [](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      std::string line = "L" + std::to_string(i) + "\x1bLF";
      con_device_write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
    }
  };

  g_paging_on = 1;
  g_page_line_count = 0;
  ASSERT_EQ(write(master, " ", 1), 1);  // the key for the first prompt
  write_lines(1, 4);
  EXPECT_EQ(drain(), "L1\r\nL2\r\nL3\r\n" + prompt + erase + "L4\r\n");
  EXPECT_EQ(g_paging_on, 1);
  EXPECT_EQ(g_page_line_count, 1u);

  ASSERT_EQ(write(master, "\x0c", 1), 1);  // Ctrl-L: no more prompts
  write_lines(5, 6);
  EXPECT_EQ(drain(), "L5\r\nL6\r\n" + prompt + erase + "L7\r\nL8\r\nL9\r\nL10\r\n");
  EXPECT_EQ(g_paging_on, 0);
  EXPECT_EQ(g_page_line_count, 0u);

  // A screen too narrow to page writes straight through and stops paging.
  ws.ws_col = 40;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  g_paging_on = 1;
  write_lines(1, 4);
  EXPECT_EQ(drain(), "L1\r\nL2\r\nL3\r\nL4\r\n");
  EXPECT_EQ(g_paging_on, 0);

  con_tty_restore();
  g_con_in_fd = 0;
  g_con_out_fd = 1;
  con_io_reset();
  sys_pump_unregister_all();
  chan_session_reset();
  mem_free_all();
  val_session_free();
  close(slave);
  close(master);
}

}  // namespace
