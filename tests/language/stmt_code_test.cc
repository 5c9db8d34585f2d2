// Statement code: the walker over a table of code sequences and kinds, the
// readers' differing operand lengths, skip words and block lengths.
#include "language/stmt_code.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the functions that read and write statement code on hand-made byte sequences, with no
// session or program behind them. Tables of cases drive the walker stmt_next_ref and the loader's
// check stmt_code_intact, each row naming its bytes and the expected answer. Between them come
// direct checks of operand lengths, skip words, variable numbers and block lengths, the pieces
// such code is built from. A run over random bytes then tests that the walker keeps its bounds on
// input that no compiler wrote.
struct WalkCase {
  const char* what;
  std::vector<uint8_t> code;  // statement code after the line number
  // Offset at which the walk begins; it must fall on a code byte, not inside an operand.
  int start;
  int kind;
  int want;  // position found, -1 none
  // Expected in the walker's flag output, and compared just when something is found: 1 for a
  // format reference followed by the mark 0x8E, otherwise 0.
  int flag;
};

// Many rows hide bytes such as 0xC8, 0xA1 or 0xE7 in texts, strings, constants and skip words,
// where a search byte by byte would stop too early. The walker has to step over each operand as a
// whole to reach the wanted position.
TEST(StatementCode, NextReferenceByKind) {
  // REF_AFTER_IF follows block lengths, which count from the byte after the constant. In "IF with
  // ELSE" the THEN block starts at 10 and is 8 long, leading to 18, where the ELSE block starts;
  // its 5 bytes lead to the separator at 23. A THEN length of 0 runs to the end of the line, so
  // nothing is found.
  const WalkCase cases[] = {
      {"variable", {0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 0, 0},
      {"no label", {0xC8, 0, 1, 0xF2}, 0, REF_LABEL, -1, 0},
      {"label prefix", {0x8E, 0x6B, 0xF4, 0xA1, 0, 1, 0x36, 0xE0, 0, 10, 0xF2}, 0, REF_LABEL, 3, 0},
      {"label prefix, no variable",
       {0x8E, 0x6B, 0xF4, 0xA1, 0, 1, 0x36, 0xE0, 0, 10, 0xF2},
       0,
       REF_VARIABLE,
       -1,
       0},
      {"REM text", {0x40, 0xF5, 0, 3, 0xC8, 0xA1, 0xE7, 0xF2}, 0, REF_VARIABLE, -1, 0},
      {"REM text, separator", {0x40, 0xF5, 0, 3, 0xC8, 0xA1, 0xE7, 0xF2}, 0, REF_SEPARATOR, -1, 0},
      {"labelled REM",
       {0x8E, 0x6B, 0xF4, 0xA1, 0, 1, 0x40, 0xF5, 0, 1, 0xC8, 0xF2},
       0,
       REF_VARIABLE,
       -1,
       0},
      {"REM after a statement", {0x33, 0xE7, 0x40, 0xF5, 0, 2, 0xA1, 0, 0xF2}, 0, REF_LABEL, -1, 0},
      {"TABLE data", {0x42, 0xF5, 0xFB, 0, 2, 0xC8, 0xA1, 0xF2}, 0, REF_LABEL, -1, 0},
      {"error form", {0xF3, 20, 0, 5, 'A', 0xC8, 0xF2}, 0, REF_VARIABLE, -1, 0},
      {"skip word holding 0x40",
       {0xC8, 0, 1, 0x54, 0x40, 0x05, 0xC8, 0, 3, 0xF2},
       3,
       REF_VARIABLE,
       6,
       0},
      {"relation before operator", {0x54, 0x5E, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 2, 0},
      {"truth test skip word", {0x8D, 0xBA, 0x00, 0xC8, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 4, 0},
      {"long function", {0x8D, 0xC9, 0, 2, 0xF2}, 0, REF_FUNCTION, 1, 0},
      {"short string over 0xF2",
       {0xE3, 3, 0xC8, 0xA1, 0xF2, 0xC8, 0, 1, 0xF2},
       0,
       REF_VARIABLE,
       5,
       0},
      {"long string", {0xE4, 0, 2, 0xF2, 0xC8, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 5, 0},
      {"EDIT text with 0xA0 and 0xF2",
       {0x0D, 0xF4, 0, 3, 0xA0, 0xF2, 0xC8, 0xE7, 0xC8, 0, 1, 0xF2},
       0,
       REF_VARIABLE,
       8,
       0},
      {"EDIT text, separator",
       {0x0D, 0xF4, 0, 3, 0xA0, 0xF2, 0xE7, 0xE7, 0xF2},
       0,
       REF_SEPARATOR,
       7,
       0},
      {"two-letter mnemonic", {0xEE, 'C', 'S', 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 3, 0},
      {"long mnemonic", {0xEE, 3, 0xC8, 0xA1, 0xC8, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 5, 0},
      {"format with mark", {0xA8, 0, 0, 1, 0x8E, 0xC8, 0, 1, 0xF2}, 0, REF_FORMAT, 0, 1},
      {"format mark passed", {0xA8, 0, 0, 1, 0x8E, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 5, 0},
      {"occurrence form",
       {0xAA, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0, 1, 0xF2},
       0,
       REF_LABEL,
       12,
       0},
      {"data name variable", {0xAE, 0, 5, 0, 0xF2}, 0, REF_VARIABLE, 1, 0},
      {"option mark", {0xB4, 0x8E, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 2, 0},
      {"dictionary statement", {0x8E, 0x7D, 0x00, 0xA8, 1, 0, 1, 0xF2}, 0, REF_DICT_FORMAT, 3, 0},
      {"not a dictionary statement", {0x8E, 0x20, 0xA8, 1, 0, 1, 0xF2}, 0, REF_DICT_FORMAT, -1, 0},
      {"item separator", {0xC8, 0, 1, 0xEC, 0xC8, 0, 2, 0xF2}, 0, REF_SEPARATOR, 3, 0},
      {"constants",
       {0xE8, 0xC8, 0xA1, 0, 0, 0xEA, 0xA1, 0, 0, 0, 0, 0, 0, 0xEB, 0xA1, 0xA1, 0, 1, 0xF2},
       0,
       REF_LABEL,
       15,
       0},
      {"fast NEXT", {0xA0, 0xC8, 0, 1, 0xF2}, 0, REF_VARIABLE, 1, 0},
      {"short forms",
       {0xC0, 0xA1, 0xA1, 0xD8, 0xA1, 0xA1, 0xD0, 0xA1, 0xA1, 0, 1, 0xF2},
       0,
       REF_LABEL,
       8,
       0},
      // IF c THEN GOTO 10 ELSE GOTO 20 FI; PRINT
      {"IF with ELSE",
       {0xC8, 0,    1,    0x8D, 0xBA, 0x00, 0x10, 0xE7, 0xEB, 8,    0x36, 0xE0, 0,
        10,   0xE7, 0xE2, 0xEB, 5,    0x36, 0xE0, 0,    20,   0xF8, 0xE7, 0x25, 0xF2},
       0,
       REF_AFTER_IF,
       23,
       0},
      {"IF with FI",
       {0xC8, 0, 1, 0xE7, 0xEB, 5, 0x36, 0xE0, 0, 10, 0xF8, 0xE7, 0x25, 0xF2},
       0,
       REF_AFTER_IF,
       11,
       0},
      {"IF to the end of the line",
       {0xC8, 0, 1, 0xE7, 0xEB, 0, 0x36, 0xE0, 0, 10, 0xE7, 0x25, 0xF2},
       0,
       REF_AFTER_IF,
       -1,
       0},
      {"IF with long THEN length",
       {0xC8, 0, 1, 0xE7, 0xE8, 0, 0, 0, 5, 0x36, 0xE0, 0, 10, 0xF8, 0xE7, 0x25, 0xF2},
       0,
       REF_AFTER_IF,
       14,
       0},
      {"separator without block", {0xC8, 0, 1, 0xE7, 0x25, 0xF2}, 0, REF_AFTER_IF, 3, 0},
      {"truncated operands", {0xE4, 0, 9, 0xC8}, 0, REF_VARIABLE, -1, 0},
  };
  for (const WalkCase& c : cases) {
    // The walker takes and returns writable pointers, so it works on a copy of the constant
    // table's bytes.
    std::vector<uint8_t> code = c.code;
    // Starts at a value no row expects, so that a hit which leaves the flag unset fails.
    int flag = -1;
    uint8_t* hit = stmt_next_ref(code.data() + c.start, code.data() + code.size(), &flag, c.kind);
    int got = hit ? static_cast<int>(hit - code.data()) : -1;
    EXPECT_EQ(got, c.want) << c.what;
    if (hit) {
      EXPECT_EQ(flag, c.flag) << c.what;
    }
  }
}

// The same byte can have a different operand length for each reader. After 0xA2 the walker counts
// none, so it meets the reference that follows as code of its own, while the decoder takes all
// three bytes at once.
TEST(StatementCode, ReadersDifferWhereTheyShould) {
  const uint8_t c0[] = {0xC0, 1, 2, 0xF2};
  EXPECT_EQ(stmt_operand_length(c0, c0 + 4, READER_WALKER), 2);
  EXPECT_EQ(stmt_operand_length(c0, c0 + 4, READER_LISTER), 1);
  const uint8_t d0[] = {0xD0, 1, 0xF2};
  EXPECT_EQ(stmt_operand_length(d0, d0 + 3, READER_DECODER), 0);
  EXPECT_EQ(stmt_operand_length(d0, d0 + 3, READER_WALKER), 1);
  const uint8_t a2[] = {0xA2, 1, 2, 3, 0xF2};
  EXPECT_EQ(stmt_operand_length(a2, a2 + 5, READER_DECODER), 3);
  EXPECT_EQ(stmt_operand_length(a2, a2 + 5, READER_WALKER), 0);
  // Here 0x54 is a relation followed by the skip word 0x0005: the walker has to step over it.
  const uint8_t rel[] = {0x54, 0x00, 0x05, 0xF2};
  EXPECT_EQ(stmt_operand_length(rel, rel + 4, READER_WALKER), 2);
  EXPECT_EQ(stmt_operand_length(rel, rel + 4, READER_DECODER), 0);  // the handler reads it
  EXPECT_EQ(g_code_bytes[0xC9].cls, CC_VARIABLE);
  EXPECT_EQ(g_code_bytes[0xD9].operands[READER_WALKER], 2);
}

// A skip word is a distance with 0x4000 added when the skip is taken on true, and its first byte
// must stay below 0x50 to be told from an operator.
TEST(StatementCode, SkipWordsThatCannotBeEncodedAreRefused) {
  uint8_t w[2];
  ASSERT_EQ(stmt_encode_skip(0x0FFF, true, w), 1);
  EXPECT_EQ(stmt_get16(w), 0x4FFF);
  // 0x1000 with the flag would make 0x5000, whose first byte is no longer below 0x50.
  EXPECT_EQ(stmt_encode_skip(0x1000, true, w), 0);
  ASSERT_EQ(stmt_encode_skip(0x3FFF, false, w), 1);
  EXPECT_EQ(stmt_get16(w), 0x3FFF);
  // Without the flag, 0x4000 would itself set the flag bit and read back as a skip on true with
  // distance 0.
  EXPECT_EQ(stmt_encode_skip(0x4000, false, w), 0);
  // Every word accepted reads back as a skip word.
  for (uint32_t d = 0; d < 0x5000; ++d) {
    for (bool when_true : {false, true}) {
      if (stmt_encode_skip(d, when_true, w) == 1) {
        ASSERT_TRUE(stmt_has_skip_word(w)) << d;
        ASSERT_EQ(stmt_get16(w) & SKIP_DISTANCE_MASK, d);
        ASSERT_EQ((stmt_get16(w) & SKIP_WHEN_TRUE) != 0, when_true);
      }
    }
  }
}

// The top three bits of the 16-bit word are flags and the lower 13 hold the number. With the flags
// 0xE0 set, 8191 gives FF FF and 1 gives E0 01, so writing a number must merge it with the flags.
TEST(StatementCode, VariableNumbersKeepTheirFlagBits) {
  uint8_t ref[3] = {0xC8, 0xE0, 0x05};
  EXPECT_EQ(stmt_var_number(ref), 5);
  stmt_set_var_number(ref, 8191);
  EXPECT_EQ(ref[1], 0xFF);
  EXPECT_EQ(ref[2], 0xFF);
  stmt_set_var_number(ref, 1);
  EXPECT_EQ(ref[1], 0xE0);
  EXPECT_EQ(ref[2], 0x01);
}

// Lengths up to 255 take 0xEB and one byte; larger ones take five bytes, up to 0xFFFF. A return of
// 0 means failure, both for a length that is too large and for a constant cut off by the end
// pointer.
TEST(StatementCode, BlockLengthConstants) {
  uint8_t b[5];
  uint32_t len = 0;
  ASSERT_EQ(stmt_put_block_length(b, 255), 2);
  EXPECT_EQ(b[0], 0xEB);
  EXPECT_EQ(stmt_get_block_length(b, b + 5, &len), 2);
  EXPECT_EQ(len, 255u);
  ASSERT_EQ(stmt_put_block_length(b, 256), 5);
  EXPECT_EQ(stmt_get_block_length(b, b + 5, &len), 5);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(stmt_block_length_size(256), 5);
  EXPECT_EQ(stmt_put_block_length(b, 0x10000), 0);
  EXPECT_EQ(stmt_get_block_length(b, b + 3, &len), 0);  // truncated
}

}  // namespace

namespace {

// Random byte strings: every walk stays inside its bounds (ASan checks the
// reads) and every hit lies ahead of the start.
TEST(StatementCode, WalksOfRandomBytesStayInBounds) {
  // A fixed seed gives the same bytes on each run, so the round number in a failure is enough to
  // find the case again.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after short periods, so the upper half is
    // used.
    return seed >> 16;
  };
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> code(1 + next() % 40);
    for (uint8_t& b : code) b = static_cast<uint8_t>(next());
    // Relies on the kinds being consecutive values from REF_VARIABLE to REF_AFTER_IF; a kind
    // placed outside that range would not be tried.
    for (int kind = REF_VARIABLE; kind <= REF_AFTER_IF; ++kind) {
      uint8_t* p = code.data();
      const uint8_t* end = code.data() + code.size();
      // Each hit moves p at least one byte and the code has at most 40, so 64 rounds are more than
      // a correct walk needs.
      for (int guard = 0; guard < 64 && p < end; ++guard) {
        int flag = 0;
        uint8_t* hit = stmt_next_ref(p, end, &flag, kind);
        if (hit == nullptr) break;
        // Both checks leave the test at once, before a bad hit could become the start of the next
        // walk.
        ASSERT_GE(hit, p) << "seed round " << round;
        ASSERT_LT(hit, end) << "seed round " << round;
        // Going on one byte after the hit often starts the next walk inside an operand, which must
        // not lead it out of bounds either.
        p = hit + 1;
      }
    }
  }
}

// The loader's check of stored lines: each case is a line's code (after
// its line number) in a program with 3 variables, 1 label, 1 long function
// and no formats.
struct CheckCase {
  const char* what;
  std::vector<uint8_t> code;
  bool intact;
};

// Most rows damage one thing in an otherwise plausible line: a number beyond its list, a length
// past the end, or a missing constant, target or final 0xF2. A line in the error form passes
// without a closing 0xF2.
TEST(StatementCode, LoadersCheckRefusesDamagedLines) {
  // 10 IF A=1 THEN GOTO 20 ELSE PRINT 1 FI; X=Y (as compiled)
  const std::vector<uint8_t> if_else = {0x8E, 0x58, 0xC8, 0, 1, 0xEB, 1, 0x54, 0xE7, 0xEB, 8, 0x36, 0xE0, 0, 0x14,
                                        0xE7, 0xE2, 0xEB, 6, 0x25, 0xF4, 0xF1, 0xEB, 1, 0xF8, 0xE7, 0x49, 0xCA,
                                        0, 2, 0xC8, 0, 3, 0xF2};
  // Returns a copy with one byte replaced. Offsets 9 and 10 are the THEN constant and its length,
  // 17 and 18 those of ELSE. The THEN block starts at 11, so a length of 40 would lead to 51 in a
  // line of 34 bytes; ELSE with 30 would lead from 19 to 49.
  auto with = [&](size_t at, uint8_t b) {
    std::vector<uint8_t> c = if_else;
    c[at] = b;
    return c;
  };
  const CheckCase cases[] = {
      {"IF ELSE FI as compiled", if_else, true},
      {"error form", {0xF3, 20, 0, 3, 'X', 'Y'}, true},
      {"error form cut short", {0xF3, 20, 0}, false},
      {"labelled GOTO a label", {0x8E, 0x6B, 0xF4, 0xA1, 0, 1, 0x36, 0xA1, 0, 1, 0xF2}, true},
      {"label beyond the list", {0x8E, 0x6B, 0xF4, 0xA1, 0, 2, 0x33, 0xF2}, false},
      {"variable beyond the list", {0x49, 0xCA, 0, 4, 0xEB, 1, 0xF2}, false},
      {"variable 0", {0x49, 0xCA, 0, 0, 0xEB, 1, 0xF2}, false},
      {"long function", {0x25, 0xF4, 0xF1, 0xEB, 1, 0x8D, 0xC9, 0, 1, 0xF2}, true},
      {"long function beyond the list", {0x25, 0xF4, 0xF1, 0xEB, 1, 0x8D, 0xC9, 0, 2, 0xF2}, false},
      {"format without formats", {0x25, 0xA8, 0, 0, 1, 0xF2}, false},
      {"short variable in a program with names", {0x25, 0xF4, 0xF1, 0xD0, 0x41, 0xF2}, false},
      {"string past the line", {0x25, 0xF4, 0xF1, 0xE3, 9, 'A', 0xF2}, false},
      {"no final 0xF2", {0x33, 0xE7, 0x34}, false},
      {"0xF2 inside the line", {0x33, 0xF2, 0x34, 0xF2}, false},
      {"run-time NEXT form", {0xA0, 0xF2}, false},
      {"statement prefix beyond the statements", {0x8E, 0x99, 0xF2}, false},
      {"GOTO without its target", {0x36, 0xEB, 1, 0xF2}, false},
      {"GOTO at the end", {0x36, 0xE0, 0xF2}, false},
      {"THEN constant missing", with(9, 0x33), false},
      {"THEN block past the line", with(10, 40), false},
      {"ELSE block past the line", with(18, 30), false},
      {"ELSE without a constant", with(17, 0x33), false},
      {"skip word past the line", {0x8E, 0x58, 0xC8, 0, 1, 0xEB, 1, 0x54, 0x00, 0x30, 0xE7, 0xEB, 0, 0x33, 0xF2}, false},
      {"skip word inside the line", {0x8E, 0x58, 0xC8, 0, 1, 0xEB, 1, 0x54, 0x00, 0x03, 0xE7, 0xEB, 0, 0x33, 0xF2}, true},
      {"reference marker without its reference", {0x25, 0xF4, 0xF1, 0xA2, 0xEB, 1, 0xF2}, false},
      // The run mode would start after the first byte, inside the constant.
      {"line beginning with a constant", {0xE8, 0x25, 0xF0, 0xEB, 0xF2}, false},
      {"line beginning with an option byte", {0xB4, 0x33, 0xF2}, false},
  };
  // Numbers count from 1, so variables 1 to 3, label 1 and function 1 pass, while variable 0,
  // variable 4 and any format are refused.
  const CodeLimits limits{3, 1, 1, 0, false};
  for (const CheckCase& c : cases) {
    EXPECT_EQ(stmt_code_intact(c.code.data(), c.code.data() + c.code.size(), limits), c.intact) << c.what;
  }
  // With the last member true, the bytes refused above as a short variable are accepted, although
  // the variable list is empty.
  const CodeLimits short_names{0, 0, 0, 0, true};
  const std::vector<uint8_t> letters = {0x25, 0xF4, 0xF1, 0xD0, 0x41, 0xF2};
  EXPECT_TRUE(stmt_code_intact(letters.data(), letters.data() + letters.size(), short_names));
}

}  // namespace
