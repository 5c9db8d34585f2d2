/*
 * Feeds hand-assembled token sequences for statement option lists to the evaluator and checks what
 * each clause leaves behind. A sequence puts a value first, then the clause's token, and 0xF2
 * closes the list. Results show up in three places: the pending error, the number of cells left on
 * the stack, and the g_opt_ globals. Those globals outlive a single evaluation, so tests reset or
 * restore the ones they change.
 */
#include "tests/interpreter/engine_fixture.h"

namespace {

class Options : public EngineSession {};

// Rows come mostly in pairs on either side of a limit, such as BLK= with 8388608 accepted and
// 8388609 giving 41. The same byte means another clause when 0x8E follows it: 0xB0 alone is BLK=,
// 0xB0 0x8E is SRT=.
TEST_F(Options, BoundsOfEveryClause) {
  struct Case {
    const char* what;
    Code value;
    Code option;
    int err;    // pending error raised at the end of the list, -1 none
    int depth;  // cells left on the stack
  };
  std::string s21(21, 's'), s20(20, 's'), s513(513, 'o'), s167(167, 'd');
  // The two bytes after 0xE4 are the text length, high byte first: 0x02 0x01 is 2 * 256 + 1 = 513.
  Code long_opt{0xE4, 0x02, 0x01};
  long_opt.insert(long_opt.end(), s513.begin(), s513.end());
  const Case cases[] = {
      {"BLK=8388608", Int32(8388608), {0xB0}, -1, 0},
      {"BLK=8388609", Int32(8388609), {0xB0}, 41, 0},
      {"BNK=", {0xEB, 1}, {0xB1}, 1, 0},
      {"DOM=", {0xE0, 0x01, 0x00}, {0xB2}, -1, 0},
      {"IND= stays", {0xEB, 5}, {0xB5}, -1, 1},
      {"ISZ=65000", Int32(65000), {0xB7}, -1, 0},
      {"ISZ=65001", Int32(65001), {0xB7}, 41, 0},
      {"KEY= stays", Str("K"), {0xB8}, -1, 1},
      {"SIZ=65001", Int32(65001), {0xB9}, 41, 0},
      {"SIZ string", Str("1"), {0xB9}, 41, 0},
      {"TIM=32767", Int32(32767), {0xBB}, -1, 0},
      {"TIM=-1", Int32(-1), {0xBB}, 41, 0},
      {"LEN=32768", Int32(32768), {0xBD}, 41, 0},
      {"PWD= 3", Str("abc"), {0xBE}, 46, 0},
      {"PWD= 9", Str("abcdefghi"), {0xBE}, 46, 0},
      {"PWD= 8", Str("abcdefgh"), {0xBE}, -1, 0},
      {"ATR= stays", {0xEB, 1}, {0xBF}, -1, 1},
      {"SRT=\"\"", Str(""), {0xB0, 0x8E}, 41, 0},
      {"SRT= 20", Str(s20), {0xB0, 0x8E}, -1, 0},
      {"SRT= 21", Str(s21), {0xB0, 0x8E}, 41, 0},
      {"OPT=\"\"", Str(""), {0xB1, 0x8E}, -1, 0},
      {"OPT= 513", long_opt, {0xB1, 0x8E}, 46, 0},
      {"EDT= 5 stays", Str("12345"), {0xB2, 0x8E}, -1, 1},
      {"EDT= 6 stays", Str("123456"), {0xB2, 0x8E}, 41, 1},
      {"SEP= 2", Str("ab"), {0xB3, 0x8E}, 46, 0},
      {"DEV= 166 stays", Str(std::string(166, 'd')), {0xB4, 0x8E}, -1, 1},
      {"ERC=0", {0xEB, 0}, {0xB5, 0x8E}, -1, 0},
      {"ERC=-1", Int32(-1), {0xB5, 0x8E}, 41, 0},
      {"ERC fn string", Str("x"), {0xB6, 0x8E}, 41, 0},
      {"second set 0xB7", {0xEB, 1}, {0xB7, 0x8E}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_opts_present = 1;
    // Clears what the previous row recorded, so that each row starts from the same option state.
    exec_reset_options();
    int err = EvalError(Cat({c.value, c.option, {0xF2}}));
    EXPECT_EQ(err, c.err);
    // Checked apart from the error because a rejected value can still stay on the stack: EDT= with
    // six characters gives 41 and leaves its cell.
    EXPECT_EQ(Depth(), c.depth);
  }
  // DEV= longer than 166 characters (needs the long literal form).
  Code dev{0xE4, 0x00, 167};
  dev.insert(dev.end(), s167.begin(), s167.end());
  EXPECT_EQ(EvalError(Cat({dev, {0xB4, 0x8E, 0xF2}})), 46);
}

TEST_F(Options, ValuesAreRecordedWhereHandlersReadThem) {
  Eval(Cat({Int32(-7), {0xB4}, {0xE0, 0x00, 0xC8, 0xB3}, {0xEB, 30, 0xB9}, {0xEB, 9, 0xBB},
            Str("keys"), {0xB1, 0x8E}, Str(";"), {0xB3, 0x8E}, {0xEB, 3, 0xB5, 0x8E, 0xF2}}));
  EXPECT_EQ(Depth(), 0);
  EXPECT_EQ(g_opt_err_line, -7);  // a label as a negative target
  EXPECT_EQ(g_opt_end_line, 200);
  EXPECT_EQ(g_opt_siz, 30);
  EXPECT_EQ(g_opt_tim, 9);
  EXPECT_EQ(g_opt_tim_given, 1);
  EXPECT_EQ(g_opt_opt_given, 1);
  // One more than the four characters of "keys": the length counts the terminating zero.
  EXPECT_EQ(g_opt_opt_len, 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g_opt_opt), "keys");
  EXPECT_EQ(g_field_separator, ';');
  EXPECT_EQ(g_opt_erc_stmt, 3);
  EXPECT_EQ(g_opts_present, 1);
  // The released OPT= text left the work area; SEP= was popped without it.
  // The reset clears the per-statement words but keeps SEP= and the texts.
  exec_reset_options();
  EXPECT_EQ(g_opt_err_line, 0);
  EXPECT_EQ(g_opt_erc_stmt, 0);
  EXPECT_EQ(g_opt_end_line, 0);
  EXPECT_EQ(g_opt_siz, 0);
  EXPECT_EQ(g_opt_tim_given, 0);
  EXPECT_EQ(g_opts_present, 0);
  EXPECT_EQ(g_field_separator, ';');
  EXPECT_EQ(g_opt_opt_len, 5u);
  // The reset leaves the separator alone, so the test puts it back by hand.
  g_field_separator = '|';
}

TEST_F(Options, TimeOutZeroMeansNoneOnlyForFormInput) {
  g_stmt_opcode = 0x59;  // FINPUT
  Eval({0xEB, 0, 0xBB, 0xF2});
  EXPECT_EQ(g_opt_tim_given, 0);
  EXPECT_EQ(g_opts_present, 1);
  g_stmt_opcode = 0x29;  // INPUT
  Eval({0xEB, 0, 0xBB, 0xF2});
  EXPECT_EQ(g_opt_tim_given, 1);
  EXPECT_EQ(g_opt_tim, 0);
  g_stmt_opcode = 0;
}

TEST_F(Options, PasswordKeyFromTextOrClock) {
  Eval(Cat({Str("ab12"), {0xBE, 0xF2}}));
  // A key shorter than eight bytes is filled up with zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_opt_pwd), 8), std::string("ab12\0\0\0\0", 8));
  EXPECT_EQ(g_opt_pwd_given, 1);
  uint32_t (*saved)() = g_opt_clock;
  g_opt_clock = [] { return 0x01020304u; };
  Eval(Cat({Str(""), {0xBE, 0xF2}}));
  g_opt_clock = saved;
  // An empty password takes the clock value instead, high byte first and written twice to fill the
  // eight bytes.
  const uint8_t want[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(g_opt_pwd, want, 8), 0);
}

TEST_F(Options, IolEndsTheListWithItsValue) {
  // 0xB6 stops the evaluation before 0xF2 is reached, so the 4 stays on the stack and the code
  // pointer rests on the second 0xEB, with the 5 unread.
  Eval({0xEB, 4, 0xB6, 0xEB, 5, 0xF2});
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(Int(Top()), 4);
  EXPECT_EQ(*g_code_ptr, 0xEB);
}

}  // namespace
