#include <gtest/gtest.h>

#include "values/values.h"

TEST(Session, PartitionHoldsStackAboveStringArea) {
  val_session_init(64 * 1024, 4096, 1024);
  EXPECT_EQ(g_strarea_base, 1024u);
  EXPECT_EQ(g_strarea_limit, 64u * 1024 - 4096);
  EXPECT_EQ(val_offset(g_vstack_limit), g_strarea_limit);
  EXPECT_EQ(g_vstack_top, g_vstack_base);
  val_session_free();
}
