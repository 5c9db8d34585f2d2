// String built-ins: ASC( CHR( LEN( STL( DIM( PAD( POS( CVT( SWP( NMV(.
#include <gtest/gtest.h>

#include <string>

#include "interpreter/var_pending.h"
#include "numtext_test_util.h"
#include "values/charmask.h"
#include "values/strings.h"

namespace {

using StringsTest = ValueStackTest;

// Runs the string built-ins on the value stack: str, integer and num push the operands in argument
// order, then run or raised makes the call. After run the result is read from the returned cell or
// top_text, while raised gives the error number. String operands occupy the work area, so some
// tests also check that g_strarea_top falls back or stays put.
TEST_F(StringsTest, AscChrLen) {
  str("ABC");
  EXPECT_EQ(run(bif_asc)->low, 65u);
  EXPECT_EQ(g_strarea_top, g_strarea_base);  // the operand's bytes are released
  // Planted so that the zero expected after the next ASC proves that the call clears it.
  g_opt_err_line_fn = 120;
  str("\xff");
  EXPECT_EQ(run(bif_asc)->low, 255u);
  EXPECT_EQ(g_opt_err_line_fn, 0);
  str("");
  EXPECT_EQ(raised(bif_asc), 46);
  integer(256);
  EXPECT_EQ(raised(bif_chr), 41);
  integer(-1);
  EXPECT_EQ(raised(bif_chr), 41);
  num("65.5");
  EXPECT_EQ(raised(bif_chr), 26);
  integer(0);
  EXPECT_EQ(top_text(), "0");
  run(bif_chr);
  EXPECT_EQ(top_text(), std::string(1, '\0'));
  str("hello");
  EXPECT_EQ(run(bif_len)->low, 5u);
  integer(1);
  EXPECT_EQ(raised(bif_len), 20);
}

TEST_F(StringsTest, DimFillsAndCuts) {
  struct {
    int count;
    const char* fill;
    size_t fill_len;
    // A std::string, because the empty fill yields two zero bytes that a C string could not hold.
    // Other fills repeat with the last copy cut: AB to 5 gives ABABA.
    std::string want;
  } cases[] = {
      {3, " ", 1, "   "},
      {5, "AB", 2, "ABABA"},
      {2, "", 0, std::string(2, '\0')},
      {0, "AB", 2, ""},
      {7, "XYZ", 3, "XYZXYZX"},
  };
  for (const auto& c : cases) {
    integer(c.count);
    str(std::string(c.fill, c.fill_len));
    run(bif_dim);
    EXPECT_EQ(top_text(), c.want) << c.count << " " << c.fill;
  }
  integer(65000);
  str(" ");
  EXPECT_EQ(raised(bif_dim), 41);
  integer(-1);
  str(" ");
  EXPECT_EQ(raised(bif_dim), 41);
  num("2.5");
  str(" ");
  EXPECT_EQ(raised(bif_dim), 41);
  // A result that does not fit the work area is 33 and writes nothing.
  g_strarea_limit = g_strarea_top + 100;
  integer(200);
  str(" ");
  // Read after the operands are pushed, so equality shows that the failed call neither claimed
  // result bytes nor released the fill.
  uint32_t before = g_strarea_top;
  EXPECT_EQ(raised(bif_dim), 33);
  EXPECT_EQ(g_strarea_top, before);
}

TEST_F(StringsTest, PadSidesAndCharacters) {
  struct {
    const char* text;
    int len;
    // Empty or L keeps the text left, R moves it right, and C centres it with the odd pad byte on
    // the right. An asterisk fills the right with asterisks unless a pad character is given.
    const char* side;
    const char* pad;
    const char* want;
  } cases[] = {
      {"AB", 5, "", "", "AB   "},   {"AB", 5, "R", "", "   AB"},  {"AB", 5, "C", "", " AB  "},
      {"AB", 4, "*", "", "AB**"},   {"ABCDEF", 3, "R", "", "ABC"}, {"AB", 6, "c", "-", "--AB--"},
      {"AB", 5, "r", ".", "...AB"}, {"AB", 4, "*", "#", "AB##"},   {"", 2, "L", "", "  "},
      {"AB", 0, "R", "", ""},
  };
  for (const auto& c : cases) {
    str(c.text);
    integer(c.len);
    str(c.side);
    str(c.pad);
    run(bif_pad);
    EXPECT_EQ(top_text(), c.want) << c.text << " " << c.len << " " << c.side << " " << c.pad;
  }
  str("AB");
  integer(65001);
  str("");
  str("");
  EXPECT_EQ(raised(bif_pad), 41);
}

TEST_F(StringsTest, PosRelationsStepsAndOccurrences) {
  struct {
    const char* pattern;
    // The relation reads pattern first: B with REL_GT matches at the A of ABC, since B is greater
    // than A.
    uint8_t rel;
    const char* text;
    // A negative step scans from the right, yet positions still count from the left. Occurrence 0
    // asks for the number of matches: C in ABCABC with step -3 tests positions 6 and 3 and gives
    // 2.
    int step, occ, want;
  } cases[] = {
      {"B", REL_EQ, "ABCB", 1, 1, 2},    {"A", REL_EQ, "ABAAC", 1, 0, 3},
      {"AB", REL_EQ, "XAB", 1, 1, 2},    {"ABC", REL_EQ, "AB", 1, 1, 0},
      {"A", REL_NE, "AAB", 1, 1, 3},     {" ", REL_NE, "AB  ", -1, 1, 2},
      {"B", REL_EQ, "ABCB", -1, 1, 4},   {"B", REL_EQ, "ABCB", 1, 2, 4},
      {"B", REL_EQ, "ABCB", 1, 3, 0},    {"B", REL_EQ, "ABCB", 2, 1, 0},    {"B", REL_EQ, "ABCB", 3, 1, 4},
     
      {"B", REL_GT, "ABC", 1, 1, 1},     {"B", REL_LT, "ABC", 1, 1, 3},
      {"B", REL_LE, "ABC", 1, 0, 2},     {"B", REL_GE, "ABC", 1, 0, 2},
      {"AB", REL_GT, "XA", 1, 1, 2},     // the text runs out first: pattern greater
      {"", REL_EQ, "ABC", 1, 1, 0},      {"A", REL_EQ, "", 1, 1, 0},
      {"C", REL_EQ, "ABCABC", -2, 1, 6}, {"C", REL_EQ, "ABCABC", -3, 0, 2},
  };
  for (const auto& c : cases) {
    str(c.pattern);
    integer(c.rel);
    str(c.text);
    integer(c.step);
    integer(c.occ);
    run(bif_pos);
    EXPECT_EQ(val_int(g_vstack_top), c.want) << c.pattern << " " << int(c.rel) << " " << c.text
                                             << " " << c.step << " " << c.occ;
    EXPECT_EQ(g_strarea_top, g_strarea_base);
    val_reset_statement();
  }
  // A step of 0 would never advance, so it is refused like the out-of-range values.
  for (auto [step, occ] : {std::pair{0, 1}, {32768, 1}, {-32768, 1}, {1, -1}, {1, 32768}}) {
    str("A");
    integer(REL_EQ);
    str("A");
    integer(step);
    integer(occ);
    EXPECT_EQ(raised(bif_pos), 41) << step << " " << occ;
    val_reset_statement();
  }
}

TEST_F(StringsTest, CvtOptions) {
  struct {
    std::string text;
    // Option bits combine: 0x422 drops punctuation (0x400), raises case (0x20) and removes blanks
    // (0x2). With 0x100 quoted text stays as it is. 0x200 swaps pairs counted from the right, so
    // ABCDE keeps its A and becomes ACBED.
    int options;
    std::string want;
  } cases[] = {
      {" a  b ", 0x10, " a b "},
      {"Mix", 0x20, "MIX"},
      {"Mix", 0x1000, "mix"},
      {"Mix", 0x1020, "MIX"},
      {"x 'a b' y", 0x102, "x'a b'y"},
      {"x \"a 'b\" y", 0x122, "X\"a 'b\"Y"},
      {"ABC\r\n", 0x8000, "ABC"},
      {std::string("AB\n\r\n\0\0", 7), 0x8000, "AB"},
      {"AB\r", 0x8000, "AB\r"},
      {" \tAB \t", 0x0088, "AB"},
      {"ABC", 0x2000, "CBA"},
      {"ABCDE", 0x0200, "ACBED"},
      {"ABCD", 0x0200, "BADC"},
      {"a\x01" "b\x7f", 0x4000, "a b "},
      {"a\x01\x1f" "b", 0x0004, "ab"},
      {"a-b_c d!", 0x0400, "abc d"},
      {"[x]", 0x0040, "(x)"},
      {"\xc1\xc2", 0x0001, "AB"},
      {"\xc1\x8a\xc2", 0x0800, "A\x8a" "B"},
      {"  A b ", 0x422, "AB"},
  };
  for (const auto& c : cases) {
    str(c.text);
    integer(c.options);
    run(bif_cvt);
    EXPECT_EQ(top_text(), c.want) << c.text << " " << c.options;
  }
  g_opt_cvtstrip = 1;
  str("\xa0" "A\xa0");  // 0xA0 tested as a blank
  integer(0x0088);
  run(bif_cvt);
  EXPECT_EQ(top_text(), "A");
  g_opt_cvtstrip = 0;
  str("A");
  integer(65536);
  EXPECT_EQ(raised(bif_cvt), 41);
  integer(3);
  integer(0);
  EXPECT_EQ(raised(bif_cvt), 20);
}

// The low three code bits select swaps of neighbouring units: 1 for bytes, 2 for pairs, 4 for
// groups of four. They combine, so 3 turns ABCD into BADC and then DCBA. Bytes too few for a swap
// stay, as IJ does with code 2.
TEST_F(StringsTest, SwpExchangesUnits) {
  struct {
    const char* text;
    int code;  // -1: no code string (count 1)
    const char* want;
  } cases[] = {
      {"ABCD", -1, "DCBA"},   {"ABCDEFGH", -1, "HGFEDCBA"}, {"ABC", 1, "BAC"},
      {"ABCDEFGH", 3, "DCBAHGFE"}, {"ABCDEFGHIJ", 2, "CDABGHEFIJ"}, {"A", -1, "A"},
      {"ABCDEFGH", 4, "EFGHABCD"}, {"AB", 0x39, "BA"},  // only the low three bits count
  };
  for (const auto& c : cases) {
    str(c.text);
    if (c.code >= 0) str(std::string(1, static_cast<char>(c.code)));
    // The argument count goes on top and tells the built-in whether a code string lies below it.
    integer(c.code >= 0 ? 2 : 1);
    run(bif_swp);
    EXPECT_EQ(top_text(), c.want) << c.text << " " << c.code;
  }
  str("ABCD");
  str("12");
  integer(2);
  EXPECT_EQ(raised(bif_swp), 46);
}

TEST_F(StringsTest, NmvFollowsTheDecimalCharacter) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"12.5", 1}, {"1x", 0}, {"-3", 1}, {"1..2", 0}, {"1E5", 1}};
  for (const auto& c : cases) {
    str(c.text);
    EXPECT_EQ(val_int(run(bif_nmv)), c.want) << c.text;
  }
  // Changed after the table, whose rows need the point as decimal character.
  num_char_mask().decimal_char = ',';
  num_char_mask().thousands_char = '.';
  str("12,5");
  EXPECT_EQ(val_int(run(bif_nmv)), 1);
  integer(1);
  EXPECT_EQ(raised(bif_nmv), 20);
}

TEST_F(StringsTest, StlWaitsForTheVariableStore) {
  static uint8_t code[3] = {0x01, 0x00, 0x02};
  g_code_ptr = code;
  EXPECT_EQ(raised(bif_stl), 65535);
  // The three code bytes are consumed even though the call fails.
  EXPECT_EQ(g_code_ptr, code + 3);
}

}  // namespace
