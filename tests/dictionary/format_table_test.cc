// The format table: reuse, growth by fixed blocks, the 255 limit and the
// combined state of the variants.
#include "tests/dictionary/dict_fixture.h"

namespace {

class FormatTable : public DictSession {
 protected:
  // Allocates a block and marks its global variant loaded.
  static FormatBlock* Take() {
    g_fmt_local = g_fmt_link = 0;
    dict_alloc_format();
    dict_set_format_type(1);
    return g_cur_format;
  }
  static void Release(uint32_t n) {
    g_cur_format = dict_format_by_number(n);
    g_cur_format_no = static_cast<uint8_t>(n);
    dict_format_release_buffers();
  }
};

TEST_F(FormatTable, ReleasedBlocksAreReusedLowestFirst) {
  for (int i = 0; i < 5; ++i) Take();
  Release(3);
  EXPECT_EQ(Take()->number, 3);
  EXPECT_EQ(Take()->number, 6);
  EXPECT_EQ(g_formats_in_use, 6u);
  EXPECT_EQ(dict_format_by_number(6)->last, 1);
  EXPECT_EQ(dict_format_by_number(5)->last, 0);
}

TEST_F(FormatTable, GrowthKeepsEveryBlocksNumberAndAddressUpToTheLimit) {
  std::vector<FormatBlock*> seen;
  for (int i = 1; i <= FMT_TABLE_MAX; ++i) {
    FormatBlock* b = Take();
    ASSERT_EQ(b->number, i);
    seen.push_back(b);
  }
  EXPECT_EQ(g_format_blocks, 255u);
  for (int i = 1; i <= FMT_TABLE_MAX; ++i) {
    EXPECT_EQ(dict_format_by_number(static_cast<uint32_t>(i)), seen[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(seen[static_cast<size_t>(i - 1)]->number, i);
  }
  // The 256th block: 37; a released one is taken again without error.
  EXPECT_EQ(Raised([] { Take(); }), 37);
  Release(200);
  FormatBlock* again = nullptr;
  EXPECT_EQ(Raised([&] { again = Take(); }), 0);
  EXPECT_EQ(again, seen[199]);
}

TEST_F(FormatTable, CombinedStateFollowsTheOtherVariants) {
  FormatBlock* b = Take();
  Release(b->number);
  g_cur_format = b;
  g_fmt_local = 1;
  dict_set_format_type(1);
  EXPECT_EQ(b->state[FVAR_GLOBAL], 6);
  dict_set_format_type(4);
  EXPECT_EQ(b->state[FVAR_GLOBAL], 6);  // left as it is with no variant in use
  g_fmt_local = 0;
  g_fmt_link = 1;
  dict_set_format_type(1);
  EXPECT_EQ(b->state[FVAR_GLOBAL], 7);
  g_fmt_link = 0;
  g_fmt_local = 1;
  dict_set_format_type(2);
  EXPECT_EQ(b->state[FVAR_GLOBAL], 8);
  g_fmt_local = 0;
}

TEST_F(FormatTable, NextFormatOfKind) {
  const uint8_t states[] = {1, 2, 3, 5, 4};
  for (uint8_t s : states) {
    FormatBlock* b = Take();
    b->state[FVAR_GLOBAL] = s;
    b->users = s == 3 ? FUSE_GLOBAL_PROGRAM : 0;
  }
  std::vector<int> kind1, kind2, kind3;
  for (auto [kind, out] : {std::pair{1, &kind1}, std::pair{2, &kind2}, std::pair{3, &kind3}}) {
    for (FormatBlock* b = dict_next_format_of_kind(1, kind); b != nullptr;
         b = dict_next_format_of_kind(b->number + 1u, kind)) {
      out->push_back(b->number);
    }
  }
  EXPECT_EQ(kind1, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(kind2, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(kind3, (std::vector<int>{3}));
  EXPECT_EQ(dict_next_format_of_kind(1, 9), nullptr);
  EXPECT_EQ(g_cur_format, nullptr);
}

}  // namespace

// A value block's records are found only whole: a value whose length byte
// runs past the list, or a record cut short, is not there.
TEST(SectionItems, RecordsAreFoundOnlyWhole) {
  const uint8_t list[] = {0, 13, 0xFE, 1, 0, 3, 'Y', 0xFF, 1, 2, 'A', 'B', 0xFF, 2, 4};
  const uint8_t* v = dict_find_section_item(list, 1, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 'A');
  const uint8_t* occ = dict_find_section_item(list, 1, 1);
  ASSERT_NE(occ, nullptr);
  EXPECT_EQ(occ[2], 'Y');
  EXPECT_EQ(dict_find_section_item(list, 2, 0), nullptr);  // length 4, no bytes left
  EXPECT_EQ(dict_find_section_item(list, 3, 0), nullptr);
}
