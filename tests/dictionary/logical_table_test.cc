// The logical-file table: entries that never move, growth to 255 and
// reuse, the per-channel node lists and the lookup by name or number.
#include "dictionary/logical/logical_file.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

// Exercises the table of logical files through its own calls, with entries filled by hand instead
// of read from link definitions. Define takes an entry, which the allocator leaves in
// g_cur_logical_file, and Find and Channels look at the result. The calls also work through
// g_channel_no and g_dict_state, so the tests set these before a lookup. A separate test at the
// end covers the exchange of the two channel contexts, which shares only the globals.
class LogicalTable : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    ASSERT_TRUE(dict_logical_table_init());
  }
  // Takes a free entry and defines it as `name`.
  LogicalFileEntry* Define(const std::string& name) {
    EXPECT_EQ(Raised([] { dict_get_free_logical_file(); }), 0);
    LogicalFileEntry* e = g_cur_logical_file;
    std::memset(e->logical_name, ' ', 8);
    // The copy is as long as the name itself, so names given here must have at most 8 bytes; the
    // blanks set before it fill the rest.
    std::memcpy(e->logical_name, name.data(), name.size());
    // Kind 2 marks a defined entry; the reset turns it back to 1, and the allocator may then hand
    // it out again.
    e->kind = 2;
    return e;
  }
  static LogicalFileEntry* Find(const std::string& name) {
    ValueCell c;
    val_set_string(&c, name.data(), static_cast<uint32_t>(name.size()));
    return dict_find_logical_file(&c);
  }
  static std::vector<int> Channels(const LogicalFileEntry* e) {
    std::vector<int> out;
    for (const LogicalFileChannelNode* n = e->nodes; n != nullptr; n = n->next) {
      if (n->next != nullptr) {
        EXPECT_EQ(n->next->prev, n);
      }
      out.push_back(n->channel);
    }
    EXPECT_EQ(out.size(), e->node_count);
    return out;
  }
};

TEST_F(LogicalTable, NodesKeepChannelOrderAndEntryIsReused) {
  LogicalFileEntry* e = Define("CUST");
  EXPECT_EQ(e->number, 1);
  std::memcpy(e->names.data_file, "CUSTDATA", 8);
  e->names.name_len[0] = 8;
  // Out of order on purpose: 2 has to go in front of the first node and 9 behind the last.
  for (uint16_t ch : {5, 2, 9}) {
    ASSERT_EQ(Raised([&] { dict_add_channel_node(e, ch); }), 0);
    EXPECT_EQ(e->cached_node->channel, ch);
  }
  EXPECT_EQ(Channels(e), (std::vector<int>{2, 5, 9}));
  // The node got its names from the entry when it was added, which is why they are set before the
  // loop.
  EXPECT_EQ(std::string(dict_find_channel_node(e, 9)->names.data_file, 8), "CUSTDATA");
  EXPECT_EQ(dict_find_channel_node(e, 4), nullptr);
  dict_delete_channel_node(e, 5);
  EXPECT_EQ(Channels(e), (std::vector<int>{2, 9}));
  // A delete leaves no cached node, so a later lookup cannot start from one that is gone.
  EXPECT_EQ(e->cached_node, nullptr);
  dict_delete_channel_node(e, 2);
  EXPECT_EQ(Channels(e), (std::vector<int>{9}));
  // The last close frees the entry; the next name takes it.
  g_cur_logical_file = e;
  dict_logical_file_reset();
  EXPECT_EQ(e->kind, 1);
  EXPECT_EQ(e->nodes, nullptr);
  EXPECT_EQ(Define("OTHER"), e);
}

TEST_F(LogicalTable, LookupByNameAndNumber) {
  LogicalFileEntry* cust = Define("CUST");
  LogicalFileEntry* orders = Define("ORDERS");
  EXPECT_EQ(orders->number, 2);
  // The flag marks the end of the table and moves on to the newest entry.
  EXPECT_EQ(orders->last, 1);
  EXPECT_EQ(cust->last, 0);
  g_channel_no = 3;
  // In state 4 (an open) no node is needed; the name is blank-filled.
  g_dict_state = 4;
  EXPECT_EQ(Find("ORDERS"), orders);
  LogicalFileEntry* longer = Define("LONGNAME");
  EXPECT_EQ(Find("LONGNAMEX"), longer);  // cut to 8
  // Blank-filled to 8, CUS differs from CUST in the fourth byte, so a prefix does not match.
  EXPECT_EQ(Find("CUS"), nullptr);
  // Elsewhere the channel must have the file open.
  g_dict_state = 0;
  EXPECT_EQ(Find("CUST"), nullptr);
  dict_add_channel_node(cust, 3);
  // Cleared so that the check after the lookup proves that the lookup itself sets the current
  // entry.
  g_cur_logical_file = nullptr;
  EXPECT_EQ(Find("CUST"), cust);
  EXPECT_EQ(g_cur_logical_file, cust);
  ValueCell number;
  val_set_int(&number, 1);
  EXPECT_EQ(dict_find_logical_file(&number), cust);
  val_set_int(&number, 2);
  // Entry 2 exists, but channel 3 has no node on it.
  EXPECT_EQ(dict_find_logical_file(&number), nullptr);
  g_cur_logical_file = cust;
  dict_logical_file_reset();
}

TEST_F(LogicalTable, GrowsOneAtATimeTo255WithoutMovingEntries) {
  LogicalFileEntry* first = Define("E1");
  for (int i = 2; i <= 101; ++i) Define("E" + std::to_string(i));
  EXPECT_EQ(g_logicals_in_use, 101u);
  EXPECT_EQ(g_logical_entries, 101u);
  // The pointer taken before a hundred growths is still the one the table holds.
  EXPECT_EQ(dict_logical_by_number(1), first);
  for (int i = 102; i <= 255; ++i) Define("E" + std::to_string(i));
  EXPECT_EQ(Raised([] { dict_get_free_logical_file(); }), 37);
  // A freed entry is taken again, lowest first.
  g_cur_logical_file = dict_logical_by_number(200);
  // 200 is freed before 7, so the order in which they come back shows that the number decides, not
  // the time of freeing.
  dict_logical_file_reset();
  g_cur_logical_file = dict_logical_by_number(7);
  dict_logical_file_reset();
  EXPECT_EQ(Define("NEW")->number, 7);
  EXPECT_EQ(Define("NEW2")->number, 200);
  // Memory for one more entry runs out: 33, and the table is as it was.
  dict_logical_table_init();
  for (int i = 1; i <= 100; ++i) Define("F" + std::to_string(i));
  mem_fail_nth_alloc(1);
  EXPECT_EQ(Raised([] { dict_get_free_logical_file(); }), 33);
  mem_fail_nth_alloc(0);
  EXPECT_EQ(g_logicals_in_use, 100u);
  // Entry 100 is still marked as the end, so the failed growth did not move the flag.
  EXPECT_EQ(dict_logical_by_number(100)->last, 1);
}

TEST_F(LogicalTable, NodeWithoutMemoryIs32) {
  LogicalFileEntry* e = Define("CUST");
  mem_fail_nth_alloc(1);
  EXPECT_EQ(Raised([&] { dict_add_channel_node(e, 1); }), 32);
  mem_fail_nth_alloc(0);
  EXPECT_EQ(e->node_count, 0);
}

}  // namespace

namespace {

TEST(LinkContext, SwapExchangesTheTwoWorkingCopiesOnlyOnAChange) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  g_link_side = 0;
  g_cur_chan_ctx.key_len = 10;  // the data file
  g_cur_chan_ext.key_len = 27;  // the sort file
  g_cur_chan_ext.link_physical = 1;
  // Side 0 is already current, so nothing may move.
  dict_swap_link_context(0);
  EXPECT_EQ(g_cur_chan_ctx.key_len, 10u);
  dict_swap_link_context(1);
  EXPECT_EQ(g_cur_chan_ctx.key_len, 27u);
  EXPECT_EQ(g_cur_chan_ext.key_len, 10u);
  EXPECT_EQ(g_link_side, 1);
  // Asking for the same side twice must not swap back.
  dict_swap_link_context(1);
  EXPECT_EQ(g_cur_chan_ctx.key_len, 27u);
  dict_swap_link_context(0);
  EXPECT_EQ(g_cur_chan_ctx.key_len, 10u);
  EXPECT_EQ(g_cur_chan_ext.key_len, 27u);
  EXPECT_EQ(g_cur_chan_ext.link_physical, 1);
  EXPECT_EQ(g_link_side, 0);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
}

}  // namespace
