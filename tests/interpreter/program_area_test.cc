// Program work areas: growth steps, the pointers that follow a moved block,
// shrinking to the minimum, and workspace nodes.
#include "language/program_area.h"

#include <gtest/gtest.h>

#include <cstring>

#include "interpreter/program_cursor.h"
#include "language/program_store.h"
#include "values/values.h"

namespace {

// Checks how the main program area grows and shrinks, that the global pointers into it follow a
// move, and how workspace nodes are taken from a fixed pool. SetUp builds a 1024-byte area that is
// both the console and the current program, with 1024 also as its minimum, so a test has to grow
// it before it can shrink. Sizes are read from the block's own header and compared with
// g_main_area_size. mem_fail_nth_alloc makes a chosen allocation fail, to show that a refusal
// changes nothing.
class ProgramArea : public ::testing::Test {
 protected:
  void SetUp() override {
    g_call_depth = 0;
    g_console_mode = 1;
    g_code_ptr = nullptr;
    g_console_program = static_cast<uint8_t*>(mem_alloc(1024));
    prog_header(g_console_program)->allocated = 1024;
    g_main_area_size = 1024;
    g_main_area_min = 1024;
    g_cur_program = g_console_program;
    // Takes no argument, so the globals above must already point at the block.
    prog_header_init();
  }
  void TearDown() override {
    // Frees the block through the global, because growth may have replaced the one SetUp
    // allocated.
    mem_free(g_console_program);
    g_console_program = g_cur_program = nullptr;
    g_code_ptr = nullptr;
    // Disarms a planned failure that a test left behind, which would otherwise hit a later
    // allocation.
    mem_fail_nth_alloc(0);
  }
  // Looks the header up anew on each call; a pointer kept across a growth could refer to the old
  // block.
  ProgramHeader* h() { return prog_header(g_console_program); }
  uint32_t free_bytes() { return h()->allocated - h()->used_end; }
};

TEST_F(ProgramArea, GrowsByWholeStepsOnlyWhenTheFreeSpaceDoesNotExceedTheRequest) {
  const uint32_t room = free_bytes();
  EXPECT_EQ(mem_grow_program_area(room - 1), 1);
  EXPECT_EQ(h()->allocated, 1024u);           // free space exceeds the request
  EXPECT_EQ(mem_grow_program_area(room), 1);  // equal is not enough
  EXPECT_EQ(h()->allocated, 1024u + 256);
  EXPECT_EQ(g_main_area_size, 1024u + 256);
  const uint32_t before = h()->allocated;
  // Ten bytes more than the free space need only one step of 256.
  EXPECT_EQ(mem_grow_program_area(free_bytes() + 10), 1);
  EXPECT_EQ(h()->allocated, before + 256);
  EXPECT_EQ(h()->line_cache_count, 0u);
}

TEST_F(ProgramArea, MovedBlockTakesTheCodePointerAlong) {
  // The statement being decoded stays the same after the block moves.
  h()->line_cache_count = 0;
  const uint32_t off = prog_find_line(65535);
  g_code_ptr = g_console_program + off + 3;
  ASSERT_EQ(*g_code_ptr, 0x34);
  // 4000 bytes cannot fit in the 1024-byte area, so this has to grow it.
  ASSERT_EQ(mem_grow_program_area(4000), 1);
  EXPECT_EQ(g_cur_program, g_console_program);
  EXPECT_EQ(g_code_ptr, g_console_program + off + 3);
  EXPECT_EQ(*g_code_ptr, 0x34);
}

TEST_F(ProgramArea, RefusedGrowthLeavesTheAreaAsItWas) {
  uint8_t* before = g_console_program;
  // Makes the very next allocation fail, which is the one the growth needs.
  mem_fail_nth_alloc(1);
  EXPECT_EQ(mem_grow_program_area(5000), 0);
  EXPECT_EQ(g_console_program, before);
  EXPECT_EQ(h()->allocated, 1024u);
  // Past 5 MB an area larger than 5 MB grows no more.
  h()->allocated = AREA_LIMIT + 256;
  // Leaves 256 - 200 = 56 bytes free, less than the 100 requested, so the limit is what decides.
  // Only the header fields are changed; the block still has 1024 bytes, so both must be put back.
  h()->used_end = AREA_LIMIT + 200;
  EXPECT_EQ(mem_grow_program_area(100), 0);
  h()->allocated = 1024;
  h()->used_end = 379;
}

TEST_F(ProgramArea, ShrinksTheMainAreaDownToItsMinimum) {
  ASSERT_EQ(mem_grow_program_area(3000), 1);
  const uint32_t grown = h()->allocated;
  mem_shrink_program_area(700);  // rounded down to 512
  EXPECT_EQ(h()->allocated, grown - 512);
  EXPECT_EQ(g_main_area_size, grown - 512);
  // Asks for far more than the area has to spare; the cut stops at g_main_area_min. The same call
  // at the minimum changes nothing.
  mem_shrink_program_area(1 << 20);
  EXPECT_EQ(h()->allocated, 1024u);
  mem_shrink_program_area(1 << 20);
  EXPECT_EQ(h()->allocated, 1024u);
}

TEST_F(ProgramArea, WorkspaceNodes) {
  // The pool is a local array, so the globals have to let go of it before the test returns.
  WorkspaceNode nodes[2] = {};
  g_workspace_nodes = nodes;
  g_workspace_node_count = 2;
  g_workspace_list = nullptr;
  WorkspaceNode* a = nullptr;
  WorkspaceNode* b = nullptr;
  ASSERT_EQ(mem_alloc_workspace_node(100, &a), 0);
  EXPECT_EQ(a->size, 512u);  // 100 + 370 = 470, down to 256, plus 256
  EXPECT_EQ(prog_header(a->block)->allocated, 512u);
  EXPECT_EQ(prog_header(a->block)->used_end, 0u);
  mem_fail_nth_alloc(1);
  // A failed allocation must not use up a node: the pool has two, and the next request still gets
  // the second.
  EXPECT_EQ(mem_alloc_workspace_node(100, &b), 33);
  mem_fail_nth_alloc(0);
  ASSERT_EQ(mem_alloc_workspace_node(1000, &b), 0);
  EXPECT_EQ(g_workspace_list, b);  // newest first
  EXPECT_EQ(b->next, a);
  WorkspaceNode* c = nullptr;
  // Both nodes are in use, so the request fails with 16, not with the 33 of a failed allocation.
  EXPECT_EQ(mem_alloc_workspace_node(10, &c), 16);
  // a is the older node and so the end of the list; releasing it must clear the link in b and
  // leave the head alone.
  mem_release_workspace_node(a);
  EXPECT_EQ(a->state, 0u);
  EXPECT_EQ(a->block, nullptr);
  EXPECT_EQ(g_workspace_list, b);
  EXPECT_EQ(b->next, nullptr);
  mem_release_workspace_node(b);
  EXPECT_EQ(g_workspace_list, nullptr);
  g_workspace_nodes = nullptr;
  g_workspace_node_count = 0;
}

}  // namespace
