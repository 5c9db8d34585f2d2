/*
 * Checks the comparison handlers and the truth test. The left operand is pushed first and the
 * right one on top; the handler replaces both with an integer cell holding 1 or 0. When a code
 * pointer is set, the handler also looks at the bytes that follow and may jump over the rest of a
 * condition, so those tests check the pointer and the stack top together.
 */
#include "values/relations.h"

#include "numtext_test_util.h"

namespace {

class RelationTest : public ValueStackTest {
 protected:
  int32_t compare_nums(const char* a, const char* b, ValueHandler h) {
    num(a);
    num(b);
    ValueCell* r = run(h);
    EXPECT_EQ(r->kind, VALUE_INT);
    return val_int(r);
  }
  int32_t compare_strs(const std::string& a, const std::string& b, ValueHandler h) {
    str(a);
    str(b);
    return val_int(run(h));
  }
};

TEST_F(RelationTest, IntegersAndMixedKinds) {
  EXPECT_EQ(compare_nums("-5", "3", expr_op_less), 1);
  EXPECT_EQ(compare_nums("-5", "3", expr_op_greater), 0);
  // The difference of these two does not fit 32 bits, so comparing by a plain 32-bit subtraction
  // would give the wrong sign.
  EXPECT_EQ(compare_nums("2147483647", "-2147483648", expr_op_greater), 1);
  EXPECT_EQ(compare_nums("1.5", "1.50", expr_op_equal), 1);
  EXPECT_EQ(compare_nums("1.25", "1", expr_op_greater_equal), 1);
  EXPECT_EQ(compare_nums("1E20", "99999999999999", expr_op_less_equal), 0);
  EXPECT_EQ(compare_nums("3", "3", expr_op_not_equal), 0);
  // The result cell is an all-zero-but-low integer.
  num("7");
  num("7");
  ValueCell* r = run(expr_op_equal);
  EXPECT_EQ(r->exponent, 0);
  EXPECT_EQ(r->high, 0);
  EXPECT_EQ(r->low, 1u);
}

// At two places 1.001 and 1.004 both round to 1.00 and count as equal. Full compare looks at all
// the digits, and must leave the session's precision as it was.
TEST_F(RelationTest, SessionPrecisionAndFullCompare) {
  g_precision = 2;
  EXPECT_EQ(compare_nums("1.001", "1.004", expr_op_equal), 1);
  g_opt_full_compare = 1;
  EXPECT_EQ(compare_nums("1.001", "1.004", expr_op_equal), 0);
  EXPECT_EQ(compare_nums("1.001", "1.004", expr_op_less), 1);
  EXPECT_EQ(g_precision, 2);
}

// A string that is the beginning of the other is the smaller one, and a trailing blank counts as a
// character.
TEST_F(RelationTest, StringsCompareBytewiseWithoutPadding) {
  EXPECT_EQ(compare_strs("ABC", "ABD", expr_op_less), 1);
  EXPECT_EQ(compare_strs("AB", "ABC", expr_op_less), 1);
  EXPECT_EQ(compare_strs("AB ", "AB", expr_op_equal), 0);
  // Bytes compare as unsigned; as signed values 0xFF would be -1 and sort below "A".
  EXPECT_EQ(compare_strs("\xFF", "A", expr_op_greater), 1);
  // The left string will start here, so seeing this value again shows that the bytes of both
  // operands were given back.
  uint32_t before = g_strarea_top;
  str("X");
  str("Y");
  run(expr_op_less);
  EXPECT_EQ(g_strarea_top, before);  // released to the left string
}

TEST_F(RelationTest, StringWithNumberIsError20) {
  str("A");
  num("1");
  EXPECT_EQ(raised(expr_op_equal), 20);
}

// Each character of the left string is held against the first character of the right one, so the
// "X" plays no part. An empty string on either side gives 0.
TEST_F(RelationTest, EqualAll) {
  EXPECT_EQ(compare_strs("***", "*X", expr_op_equal_all), 1);
  EXPECT_EQ(compare_strs("**-", "*X", expr_op_equal_all), 0);
  EXPECT_EQ(compare_strs("", "*", expr_op_equal_all), 0);
  EXPECT_EQ(compare_strs("**", "", expr_op_equal_all), 0);
  str("A");
  num("1");
  EXPECT_EQ(raised(expr_op_equal_all), 20);
}

TEST_F(RelationTest, TruthTest) {
  num("0");
  EXPECT_EQ(val_int(run(expr_test_truth)), 0);
  // A fraction counts as true, so the value must not be cut to an integer before the test.
  num("0.5");
  EXPECT_EQ(val_int(run(expr_test_truth)), 1);
  // A string is true even when it is empty.
  str("");
  EXPECT_EQ(val_int(run(expr_test_truth)), 1);
}

// A condition "A=1 OR B=2": the first relation is followed by an OR skip
// word over the second comparison and its skip word.
TEST_F(RelationTest, SkipWordsShortCircuit) {
  // The first byte has the OR bit 0x40 set and the second is the distance, counted from the end of
  // the two-byte word: 2 + 5 = 7, the index of 0xF2.
  uint8_t code[] = {0x40, 0x05, 1, 2, 3, 4, 5, 0xF2};
  g_code_ptr = code;
  ValueCell* base = g_vstack_top;
  num("1");
  num("1");
  ValueCell* r = run(expr_op_equal);
  // Two operands went and one result stayed, so the top is one cell below the base. The skipped
  // code would have produced the final outcome, and this cell takes its place.
  EXPECT_EQ(r, base - 1);
  EXPECT_EQ(val_int(r), 1);
  EXPECT_EQ(g_code_ptr, code + 7);

  // False under OR: the cell is popped and decoding goes on after the word.
  g_code_ptr = code;
  g_vstack_top = base;
  num("1");
  num("2");
  r = run(expr_op_equal);
  EXPECT_EQ(r, base);
  EXPECT_EQ(g_code_ptr, code + 2);

  // AND form (bit 0x40 clear): a false outcome skips and stays.
  uint8_t and_code[] = {0x00, 0x03, 9, 9, 9, 0xF2};
  g_code_ptr = and_code;
  g_vstack_top = base;
  str("A");
  str("B");
  r = run(expr_op_equal);
  EXPECT_EQ(r, base - 1);
  EXPECT_EQ(val_int(r), 0);
  // The word takes two bytes and the distance is 3, which lands on index 5.
  EXPECT_EQ(g_code_ptr, and_code + 5);
}

TEST_F(RelationTest, NoSkipWordBeforeAnOperatorByte) {
  // 0x51 also has bit 0x40 set, so that bit alone cannot mark a skip word. The pointer must stay
  // on the operator for it to be decoded next.
  uint8_t code[] = {0x51, 0xF2};  // AND follows: not a skip word
  g_code_ptr = code;
  ValueCell* base = g_vstack_top;
  num("2");
  num("1");
  ValueCell* r = run(expr_op_greater);
  EXPECT_EQ(r, base - 1);
  EXPECT_EQ(g_code_ptr, code);
}

}  // namespace
