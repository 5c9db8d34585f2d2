// Terminal input through the driver, with keys from a scripted device:
// line ends, SIZ=, LEN=, TIM=, function and editing keys with push-back,
// the editing keys inside the line, Ctrl-D, the erase character, read
// record, the hot key, echo, and the one-key read.
#include "files/console.h"
#include "interpreter/token_table.h"
#include "term_output_fixture.h"

using namespace termio_test;

namespace {

std::string input_model() {
  return "model INKEYS\n"
         "  rows 24\n"
         "  columns 80\n"
         "  erase BS\n"
         "  address ESC \"1\" row column\n"
         "  key UA ESC \"[A\"\n"
         "  key LA ESC \"[D\"\n"
         "  key RA ESC \"[C\"\n"
         "  key HM ESC \"[H\"\n"
         "  key END ESC \"[F\"\n"
         "  key CD ESC \"[3~\"\n"
         "  key LD EOT\n"
         "  key F1 ESC \"OP\"\n"
         "  key F2 ESC \"OQ\"\n"
         "  key 30 \"#1\"\n"
         "  mnemonic BS BS\n"
         "  mnemonic LF CR LF\n"
         "  mnemonic CR CR LF\n"
         "  mnemonic RB BEL\n"
         "  mnemonic CH ESC \"2\" ENQ\n"
         "  mnemonic CO ESC \"7\" NUL\n"
         "  mnemonic CN ESC \"7\" SOH\n"
         "  mnemonic A6\n"
         "end\n";
}

struct Case {
  const char* what;
  std::string keys;
  uint8_t stmt = 0;
  uint32_t op = CHAN_OP_READ;
  uint16_t siz = 0, len = 0;
  int tim = -1;  // -1: no TIM=
  std::string line;
  int32_t ctl = 0;
  uint32_t status = 0;
  std::string left = "";  // what stays in the ring
};

}  // namespace

class TermInput : public TermOutput {
 protected:
  void SetUp() override {
    TermOutput::SetUp();
    UseModel(input_model(), "INKEYS");
  }
  std::string Left() {
    std::string s;
    uint8_t b;
    while (term_ring_get(&device_.term_input, &b)) s += static_cast<char>(b);
    return s;
  }
};

TEST_F(TermInput, LinesKeysAndLimits) {
  const Case cases[] = {
      {"cr ends", "abc\r", 0, CHAN_OP_READ, 0, 0, -1, "abc"},
      {"lf ends", "ab\ncd", 0, CHAN_OP_READ, 0, 0, -1, "ab", 0, 0, "cd"},
      {"siz ends without cr", "abcd", 0, CHAN_OP_READ, 3, 0, -1, "abc", 5, 0, "d"},
      {"len refuses the fourth", "abcd\r", 0, CHAN_OP_READ, 0, 3, -1, "abc"},
      {"second function key", "x\x1bOQ", 0, CHAN_OP_READ, 0, 0, -1, "x", 2},
      {"first function key", "\x1bOP", 0, CHAN_OP_READ, 0, 0, -1, "", 1},
      {"esc and x stores x", "\x1bx\r", 0, CHAN_OP_READ, 0, 0, -1, "x"},
      {"esc O and x: O and x", "\x1bOx\r", 0, CHAN_OP_READ, 0, 0, -1, "Ox"},
      // The editing keys edit an INPUT line, any other key ends it with its
      // code; no key's bytes are ever stored.
      {"cursor key ends INPUT", "ab\x1b[A\r", 0, CHAN_OP_READ, 0, 0, -1, "ab", -4, 0, "\r"},
      {"left and insert", "ac\x1b[Db\r", 0, CHAN_OP_READ, 0, 0, -1, "abc"},
      {"home, delete, end", "xbc\x1b[H\x1b[3~a\x1b[Fd\r", 0, CHAN_OP_READ, 0, 0, -1, "abcd"},
      {"erase inside the line", "abc\x1b[D\b\r", 0, CHAN_OP_READ, 0, 0, -1, "ac"},
      {"right at the end, left at the start", "\x1b[Da\x1b[C\x1b[3~\r", 0, CHAN_OP_READ, 0, 0, -1, "a"},
      {"siz counts the line, not the cursor", "ac\x1b[Db", 0, CHAN_OP_READ, 3, 0, -1, "abc", 5},
      {"len refuses an insert", "ab\x1b[Hc\r", 0, CHAN_OP_READ, 0, 2, -1, "ab"},
      {"ctrl-d inside a line is dropped", "a\x04" "b\r", 0, CHAN_OP_READ, 0, 0, -1, "ab"},
      {"ctrl-d on an empty line of another terminal", "\x04x\r", 0, CHAN_OP_READ, 0, 0, -1, "x"},
      {"negative key in INPUTEDT", "\x1b[A", TOK_INPUTEDT, CHAN_OP_READ, 0, 0, -1, "", -4},
      {"left in INPUTEDT", "a\x1b[D", TOK_INPUTEDT, CHAN_OP_READ, 0, 0, -1, "a", -2},
      {"ctrl-d in INPUTEDT", "\x04", TOK_INPUTEDT, CHAN_OP_READ, 0, 0, -1, "", -9},
      {"erase at the start does nothing", "\bab\b\r", 0, CHAN_OP_READ, 0, 0, -1, "a"},
      {"read record keeps cr", "ab\rcdef", 0, CHAN_OP_READ_RECORD, 5, 0, -1, "ab\rcd", 5, 0, "ef"},
      {"read record under INPUTRECORD ends at cr", "ab\rcd", TOK_INPUTRECORD, CHAN_OP_READ_RECORD, 0, 0, -1, "ab", 0, 0, "cd"},
      {"tim=0 read record takes what waits", "xy", 0, CHAN_OP_READ_RECORD, 0, 0, 0, "xy"},
      {"time-out", "ab", 0, CHAN_OP_READ, 0, 0, 1, "", 0, ERRF_FAILED | ERRF_TIMEOUT},
      {"key inside the text", "a#1", 0, CHAN_OP_READ, 0, 0, -1, "a", 30},
      {"key prefix then text", "a#2\r", 0, CHAN_OP_READ, 0, 0, -1, "a#2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    term_ring_clear(&device_.term_input);
    keys_.assign(c.keys.begin(), c.keys.end());
    g_stmt_opcode = c.stmt;
    g_opt_siz = c.siz;
    g_opt_len = c.len;
    g_opt_tim_given = c.tim >= 0;
    g_opt_tim = static_cast<uint16_t>(c.tim < 0 ? 0 : c.tim);
    sent_.clear();
    EXPECT_EQ(Read(c.op), c.line);
    EXPECT_EQ(g_ctl_value, c.ctl);
    EXPECT_EQ(g_io_status, c.status);
    std::string left = Left();
    for (int k : keys_) left += static_cast<char>(k);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(g_opt_siz, 0);
    EXPECT_EQ(g_opt_tim_given, 0);
  }
}

// The console's own reads pass by the keys that end a program's INPUT, and
// Ctrl-D on the console's empty line is the end of input.
TEST_F(TermInput, ConsoleReadsAndCtrlD) {
  g_con_own_read = 1;
  keys_ = {'a', 0x1b, '[', 'A', 'b', '\r'};
  EXPECT_EQ(Read(), "ab");
  EXPECT_EQ(g_ctl_value, 0);
  g_con_own_read = 0;
  static int ends = 0;
  g_con_end_of_input = [] { ++ends; };
  device_.control_terminal = 1;
  keys_ = {'a', 0x04, '\r'};
  EXPECT_EQ(Read(), "a");
  EXPECT_EQ(ends, 0);
  keys_ = {0x04, 'x', '\r'};
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(ends, 1);
  device_.control_terminal = 0;
  g_con_end_of_input = nullptr;
}

TEST_F(TermInput, EchoBellEraseAndLineEnd) {
  keys_ = {'a', 'b', '\b', 'c', 'd', '\r'};
  g_opt_len = 2;
  EXPECT_EQ(Read(), "ac");
  // The echo drew "ac" in the window, the erase went back over "b", the
  // refused "d" rang the bell and the line end moved to the next line.
  EXPECT_EQ(Row(0), "ac");
  EXPECT_NE(sent_.find('\x07'), std::string::npos);
  EXPECT_EQ(W()->cur_row, 1);
  EXPECT_EQ(W()->cur_col, 0);
  // Editing inside the line shows the line as it is stored.
  keys_ = {'x', 'b', 'c', 0x1b, '[', 'H', 'a', 0x1b, '[', '3', '~', 0x1b, '[', 'F', 'd', 0x1b, '[', 'D', '\r'};
  EXPECT_EQ(Read(), "abcd");
  EXPECT_EQ(Row(1), "abcd");
  // Echo off: nothing shown.
  Write(esc("EE"));
  keys_ = {'z', '\r'};
  EXPECT_EQ(Read(), "z");
  EXPECT_EQ(Row(2), "");
  // Upper-case input.
  Write(esc("BE") + esc("UC"));
  keys_ = {'q', 'R', '\r'};
  EXPECT_EQ(Read(), "QR");
  EXPECT_EQ(Row(2), "QR");
}

TEST_F(TermInput, HotKeyLongerThanEveryKeyComesBackInOrder) {
  const std::string hot = "abcdefghijkl";
  g_hotkey_seq_len = static_cast<uint8_t>(hot.size());
  std::memcpy(g_hotkey_seq, hot.data(), hot.size());
  ASSERT_LT(device_.term_input.reserve, hot.size());
  // Mismatch at the last byte: every held byte is text again.
  const std::string typed = "abcdefghijkX\r";
  keys_.assign(typed.begin(), typed.end());
  EXPECT_EQ(Read(), "abcdefghijkX");
  EXPECT_EQ(g_hotkey_pending, 0);
  // The whole sequence ends the input as the hot key.
  keys_.assign(hot.begin(), hot.end());
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(g_hotkey_pending, 1);
  g_hotkey_pending = 0;
  // Type-ahead after the push-back is kept in the ring.
  const std::string ahead = "abcZ\rrest";
  keys_.assign(ahead.begin(), ahead.end());
  EXPECT_EQ(Read(), "abcZ");
  EXPECT_EQ(Left() + std::string(keys_.begin(), keys_.end()), "rest");
}

TEST_F(TermInput, OneKeyRead) {
  const struct {
    std::string keys;
    int tim;
    std::string got;
    int32_t ctl;
    uint32_t status;
  } cases[] = {
      {"z", -1, "z", 0, 0},
      {"\x1bOP", -1, "", 1, 0},
      {"\x1b[A", -1, "", -4, 0},
      {"", 1, "", -99, ERRF_FAILED | ERRF_TIMEOUT},
      {"\x1bx", -1, "x", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    keys_.assign(c.keys.begin(), c.keys.end());
    g_opt_tim_given = c.tim >= 0;
    g_opt_tim = static_cast<uint16_t>(c.tim < 0 ? 0 : c.tim);
    EXPECT_EQ(Read(CHAN_OP_TERM_READ_KEY), c.got);
    EXPECT_EQ(g_ctl_value, c.ctl);
    EXPECT_EQ(g_io_status, c.status);
  }
  // serial_reset_input clears what a one-key read leaves.
  g_opt_tim_given = 1;
  g_opt_len = 4;
  g_term_raw_io = 1;
  EXPECT_EQ(serial_reset_input(), 0);
  EXPECT_EQ(g_opt_tim_given, 0);
  EXPECT_EQ(g_opt_len, 0);
  EXPECT_EQ(g_term_raw_io, 0);
}

TEST_F(TermInput, TimeOutOfTheWindowSourceUsesItsClock) {
  static int64_t now = 0;
  static int looks = 0;
  now = 1000000;
  looks = 0;
  const auto saved_clock = g_term_clock_ms;
  g_term_clock_ms = [] {
    ++looks;
    now += 400;
    return now;
  };
  // The device layer's wait, its clock and its key wait faked: no real time passes.
  const auto saved_wait = g_term_key_wait;
  g_term_key_wait = [](int) { return 0; };
  g_term_read_char = term_dev_wait_char;
  g_opt_tim_given = 1;
  g_opt_tim = 2;
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_TIMEOUT);
  // 2 seconds in steps of 400 ms: the deadline and five looks.
  EXPECT_EQ(looks, 6);
  // A key in the window's ring is taken at once.
  gui_term_queue_key('k');
  gui_term_queue_key('\r');
  looks = 0;
  EXPECT_EQ(Read(), "k");
  g_term_clock_ms = saved_clock;
  g_term_key_wait = saved_wait;
}
