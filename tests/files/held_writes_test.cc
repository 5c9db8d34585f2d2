// The held record writes: a record held again replaces its bytes, a read
// gets every held byte it covers (of its own file only), a write that
// overlaps a held one otherwise than exactly is refused, and clearing
// forgets all.
#include "files/held_writes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/native.h"

namespace {

class HeldWritesTest : public ::testing::Test {
 protected:
  void SetUp() override { held_clear(); }
  void TearDown() override { held_clear(); }
  bool Put(OpenFileState* s, uint64_t at, const std::string& bytes) {
    return held_put(s, at, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  // What a read of n bytes at `at` gives over a file of dots.
  std::string Read(const OpenFileState* s, uint64_t at, uint32_t n) {
    std::string out(n, '.');
    held_overlay(s, at, reinterpret_cast<uint8_t*>(out.data()), n);
    return out;
  }
  OpenFileState a_{};
  OpenFileState b_{};
};

TEST_F(HeldWritesTest, ReadsSeeTheLatestHeldBytesOfTheirOwnFile) {
  ASSERT_TRUE(Put(&a_, 100, "abcd"));
  ASSERT_TRUE(Put(&a_, 108, "wxyz"));
  ASSERT_TRUE(Put(&b_, 100, "BBBB"));
  ASSERT_TRUE(Put(&a_, 100, "ABCD"));  // the same record again
  EXPECT_EQ(held_count(), 3u);
  EXPECT_EQ(held_bytes(), 12u);
  EXPECT_TRUE(held_by(&a_));
  EXPECT_TRUE(held_by(&b_));
  const struct {
    uint64_t at;
    uint32_t n;
    const char* want;
  } cases[] = {
      {100, 4, "ABCD"},          // the record itself
      {96, 16, "....ABCD....wxyz"},  // across both, and the gap between
      {102, 8, "CD....wx"},      // parts of each
      {90, 10, ".........."},    // ends where the first starts
      {112, 4, "...."},          // starts where the last ends
  };
  for (const auto& c : cases) EXPECT_EQ(Read(&a_, c.at, c.n), c.want) << c.at;
  EXPECT_EQ(Read(&b_, 100, 6), "BBBB..");
  // In the order held: the record written again keeps its first place.
  EXPECT_EQ(held_at(0).state, &a_);
  EXPECT_EQ(held_at(0).offset, 100u);
  EXPECT_EQ(std::memcmp(held_at(0).bytes, "ABCD", 4), 0);
}

TEST_F(HeldWritesTest, AWriteOverlappingAHeldOneOtherwiseThanExactlyIsRefused) {
  ASSERT_TRUE(Put(&a_, 100, "abcd"));
  EXPECT_FALSE(Put(&a_, 102, "zz"));
  EXPECT_FALSE(Put(&a_, 98, "zzz"));
  EXPECT_FALSE(Put(&a_, 100, "abcdef"));
  EXPECT_TRUE(Put(&a_, 104, "next"));  // adjacent is no overlap
  EXPECT_EQ(held_count(), 2u);
  EXPECT_EQ(Read(&a_, 100, 8), "abcdnext");
  const uint64_t puts = held_puts();
  held_clear();
  EXPECT_FALSE(held_any());
  EXPECT_FALSE(held_by(&a_));
  EXPECT_EQ(Read(&a_, 100, 8), "........");
  EXPECT_EQ(held_puts(), puts);
}

}  // namespace
