/*
 * Checks the memory layout of a session and the string area inside it. One partition holds the
 * heap at the bottom, then the string area growing upwards, then the value stack growing downwards
 * from the end. String cells hold an address and a length, while the bytes lie in the area in the
 * order they were pushed, which is what joining and releasing rely on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "values/values.h"

namespace {

class StringArea : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(val_session_init(PARTITION, STACK, HEAP)); }
  void TearDown() override {
    g_err_guard = 0;
    val_session_free();
  }

  ValueCell* push_string(const std::string& s) {
    --g_vstack_top;
    val_set_string(g_vstack_top, s.data(), static_cast<uint32_t>(s.size()));
    return g_vstack_top;
  }
  static std::string text(const ValueCell* c) {
    return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
  }

  // Small sizes keep the limits within reach: the string area runs from offset 1024 to 4096 - 256
  // = 3840, which is 2816 bytes.
  static constexpr uint32_t PARTITION = 4096;
  static constexpr uint32_t STACK = 256;
  static constexpr uint32_t HEAP = 1024;
};

TEST(Session, PartitionHoldsStackAboveStringArea) {
  ASSERT_TRUE(val_session_init(64 * 1024, 4096, 1024));
  EXPECT_EQ(g_strarea_base, 1024u);
  EXPECT_EQ(g_strarea_limit, 64u * 1024 - 4096);
  EXPECT_EQ(val_offset(g_vstack_limit), g_strarea_limit);
  EXPECT_EQ(g_vstack_top, g_vstack_base);
  val_session_free();
}

TEST(Session, SizesThatDoNotNestAreRefused) {
  EXPECT_FALSE(val_session_init(1024, 2048, 0));  // stack larger than partition
  // The stack would start at 1024 - 512 = 512, below the heap's end at 600.
  EXPECT_FALSE(val_session_init(1024, 512, 600));  // heap runs into the stack
  EXPECT_FALSE(val_session_init(1024, 0, 0));      // no room for one cell
}

// The right string begins where the left one ends, so the join only has to raise the left length
// from 3 to 7.
TEST_F(StringArea, AdjacentStringsJoinWithoutMovingBytes) {
  ValueCell* left = push_string("ABC");
  ValueCell* right = push_string("DEFG");
  uint32_t address = left->low;
  uint32_t top = g_strarea_top;
  val_string_join(left, right);
  EXPECT_EQ(left->low, address);
  EXPECT_EQ(val_string_len(left), 7);
  EXPECT_EQ(g_strarea_top, top);
  EXPECT_EQ(text(left), "ABCDEFG");
}

TEST_F(StringArea, SeparatedStringsAreJoinedAtTheTop) {
  ValueCell* left = push_string("AB");
  push_string("zz");  // lies between the operands
  ValueCell* right = push_string("CD");
  val_string_join(left, right);
  EXPECT_EQ(text(left), "ABCD");
  // The joined copy is the last thing in the area: its four bytes end exactly at the top.
  EXPECT_EQ(left->low + 4, g_strarea_top);
}

TEST_F(StringArea, JoinLongerThan65000IsError46) {
  // These cells are built by hand, and their addresses run past the small partition. The length
  // 60000 + 5001 = 65001 must therefore be refused before a byte is touched.
  ValueCell a{VALUE_STRING, 0, 60000, g_strarea_base};
  ValueCell b{VALUE_STRING, 0, 5001, g_strarea_base + 60000};
  EXPECT_EQ(err_guarded([&] { val_string_join(&a, &b); }), 46);
  EXPECT_EQ(a.high, 60000);
}

TEST_F(StringArea, OverflowRaises33AndLeavesTheAreaAsItWas) {
  push_string("head");
  // Measured after "head" is stored, so room is exactly what is left and one byte more must fail.
  uint32_t room = g_strarea_limit - g_strarea_top;
  std::string too_long(room + 1, 'x');
  uint8_t before[16];
  std::memcpy(before, val_addr(g_strarea_top), sizeof before);
  ValueCell* target = --g_vstack_top;
  // The target starts as an integer so that a failed store which had already changed the cell
  // would be noticed.
  val_set_int(target, 7);
  uint32_t top = g_strarea_top;

  try {
    val_set_string(target, too_long.data(), room + 1);
    FAIL() << "no error raised";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  EXPECT_EQ(g_strarea_top, top);
  EXPECT_EQ(std::memcmp(before, val_addr(top), sizeof before), 0);
  EXPECT_EQ(target->kind, VALUE_INT);
  EXPECT_EQ(val_int(target), 7);

  // Guarded, the step is skipped and the code goes on with the area intact.
  EXPECT_EQ(err_guarded([&] { val_set_string(target, too_long.data(), room + 1); }), 33);
  EXPECT_EQ(g_strarea_top, top);
  EXPECT_EQ(target->kind, VALUE_INT);

  // Exactly the room left fits.
  val_set_string(target, too_long.data(), room);
  EXPECT_EQ(g_strarea_top, g_strarea_limit);
}

TEST_F(StringArea, ReleaseReturnsTheTopToTheFirstOperand) {
  push_string("one");
  ValueCell* first = push_string("two");
  push_string("three");
  // Releasing a string also drops those stored after it: "two" and "three" go, "one" stays.
  val_string_release(first);
  EXPECT_EQ(g_strarea_top, first->low);
}

TEST_F(StringArea, ScratchCellsMustStayAboveTheLimit) {
  size_t cells = STACK / sizeof(ValueCell);
  // One cell counts as used, so cells - 1 still fit below it and one more would cross the stack's
  // limit.
  ValueCell* top = g_vstack_base - 1;
  EXPECT_TRUE(val_check_scratch(top, static_cast<int>(cells - 1)));
  // Under the guard the check must both record error 33 and return false, because its caller keeps
  // running.
  EXPECT_EQ(err_guarded([&] { EXPECT_FALSE(val_check_scratch(top, static_cast<int>(cells))); }), 33);
}

TEST_F(StringArea, StatementResetEmptiesStackAndArea) {
  push_string("abc");
  val_reset_statement();
  EXPECT_EQ(g_vstack_top, g_vstack_base);
  EXPECT_EQ(g_strarea_top, g_strarea_base);
}

}  // namespace
