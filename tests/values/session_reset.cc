// Every test of this binary starts, and leaves, a fresh session.
#include "tests/values/session_reset.h"

namespace {

[[maybe_unused]] const bool installed = testsession::install(testsession::keep_values, testsession::reset_values);

// Whatever ran before, a test meets no tracked block and no partition.
TEST(SessionReset, EveryTestStartsWithNothingAnEarlierOneLeft) {
  EXPECT_EQ(mem_block_count(), 0u);
  EXPECT_EQ(g_io_buffer, nullptr);
  EXPECT_EQ(g_partition_base, nullptr);
  EXPECT_EQ(g_vstack_top, nullptr);
}

}  // namespace
