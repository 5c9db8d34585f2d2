// The classic keyed index on disk: node images after inserts, balances,
// splits, merges and predecessor moves in a geometry with 78-byte keys
// (C = 6) and 60-byte keys (C = 7); free-node and free-record lists.
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;

class KeyedIndex : public KeyedFixture {
 protected:
  void Insert(std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_EQ(Write(k, std::string("r") + k), 0u) << k;
  }
  uint32_t FreeLink(uint32_t n) {
    std::string b = Block(n);
    EXPECT_EQ(b.substr(4), std::string(b.size() - 4, '\0')) << "free image of " << n;
    return mem_load_be_dword(reinterpret_cast<const uint8_t*>(b.data()));
  }
};

TEST_F(KeyedIndex, NodeLayoutIsByteExact) {
  Make("K", 78, 8, 100);
  ASSERT_EQ(key_geometry_load(file_).entries, 6);
  Insert({"B", "A"});
  std::string b = Block(1);
  std::string want(512, '\0');
  want[0] = 2;  // count; parent and leftmost child 0
  want[5] = 'A';
  want[5 + 78 + 1] = 1;  // record 1, child 0
  want[5 + 82] = 'B';    // record 0
  EXPECT_EQ(b, want);
  KeyedIndexHeader h = Header();
  EXPECT_EQ(h.record_count, 2u);
  EXPECT_EQ(h.next_record, 2u);
  EXPECT_EQ(h.next_free_node, 2u);
}

TEST_F(KeyedIndex, RootSplitAndSiblingBalanceWithEvenC) {
  Make("K", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});
  // c = 6, u = 3: three entries each side.
  EXPECT_EQ(Node(1), "0|2| 40:3>3");
  EXPECT_EQ(Node(2), "1|0| 10:0>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(3), "1|0| 50:4>0 60:5>0 70:6>0");
  Insert({"11"});  // right sibling as full as the leaf: in place
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:7>0 20:1>0 30:2>0");
  // The right sibling holds fewer keys: the two leaves share T = 8.
  Insert({"12"});
  EXPECT_EQ(Node(1), "0|2| 30:2>3");
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:7>0 12:8>0 20:1>0");
  EXPECT_EQ(Node(3), "1|0| 40:3>0 50:4>0 60:5>0 70:6>0");
  EXPECT_EQ(Header().next_free_node, 4u);
}

TEST_F(KeyedIndex, FullLeafSplitsThoughSiblingHasRoom) {
  Make("K", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70", "11", "51", "12", "52", "13"});
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:7>0 12:9>0 13:11>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(3), "1|0| 50:4>0 51:8>0 52:10>0 60:5>0 70:6>0");
  Insert({"14"});  // full: non-root split, t = 7 / 2 = 3
  EXPECT_EQ(Node(1), "0|2| 13:11>4 40:3>3");
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:7>0 12:9>0");
  EXPECT_EQ(Node(4), "1|0| 14:12>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(3), "1|0| 50:4>0 51:8>0 52:10>0 60:5>0 70:6>0");
}

TEST_F(KeyedIndex, SplitHalvesWithOddC) {
  Make("K", 60, 8, 100);
  ASSERT_EQ(key_geometry_load(file_).entries, 7);
  Insert({"10", "20", "30", "40", "50", "60", "70", "80"});
  // Root split, c = 7, u = 3: (C - 1) / 2 on the left.
  EXPECT_EQ(Node(1), "0|2| 40:3>3");
  EXPECT_EQ(Node(2), "1|0| 10:0>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(3), "1|0| 50:4>0 60:5>0 70:6>0 80:7>0");
  // Fill the left leaf to 7 keeping the right one close, then split it:
  // t = 8 / 2 = 4, (C + 1) / 2 on the left.
  Insert({"11", "51", "12", "52", "13", "53", "14"});
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:8>0 12:10>0 13:12>0 14:14>0 20:1>0 30:2>0");
  Insert({"15"});
  EXPECT_EQ(Node(2), "1|0| 10:0>0 11:8>0 12:10>0 13:12>0");
  EXPECT_EQ(Node(4), "1|0| 15:15>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(1), "0|2| 14:14>4 40:3>3");
}

TEST_F(KeyedIndex, RemovesCollapseMoveThePredecessorAndReuseRecords) {
  Make("K", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70"});
  // A removed record is freed: its image holds the old head; the next new
  // key takes it before the next record number grows.
  ASSERT_EQ(Remove("20"), 0u);
  KeyedIndexHeader h = Header();
  EXPECT_EQ(h.free_record_head, 2u);
  EXPECT_EQ(h.record_count, 6u);
  ASSERT_EQ(Remove("10"), 0u);
  // The left leaf holds one key beside three: merged into the one-entry
  // root, both former nodes freed (left first, so the right one is the head).
  EXPECT_EQ(Node(1), "0|0| 30:2>0 40:3>0 50:4>0 60:5>0 70:6>0");
  h = Header();
  EXPECT_EQ(h.free_node_head, 3u);
  EXPECT_EQ(FreeLink(3), 2u);
  EXPECT_EQ(FreeLink(2), 0u);
  EXPECT_EQ(h.free_record_head, 1u);
  std::string bytes = Read("K");
  size_t rec0 = 512 * (file_->index_blocks + 1);
  EXPECT_EQ(bytes.substr(rec0, 8), std::string("\0\0\0\2\0\0\0\0", 8));  // record 0 -> record 1 freed
  Insert({"15"});
  EXPECT_EQ(Node(1), "0|0| 15:0>0 30:2>0 40:3>0 50:4>0 60:5>0 70:6>0");
  EXPECT_EQ(Header().free_record_head, 2u);
  // The next key takes record 1 and splits the root into the freed nodes,
  // head first.
  Insert({"16"});
  h = Header();
  EXPECT_EQ(h.free_record_head, 0u);
  EXPECT_EQ(h.next_record, 7u);
  EXPECT_EQ(Node(1), "0|3| 40:3>2");
  EXPECT_EQ(Node(3), "1|0| 15:0>0 16:1>0 30:2>0");
  EXPECT_EQ(Node(2), "1|0| 50:4>0 60:5>0 70:6>0");
  EXPECT_EQ(Header().free_node_head, 0u);
}

TEST_F(KeyedIndex, RemovingAnInternalKeyMovesItsPredecessorUp) {
  Make("K", 78, 8, 100);
  Insert({"10", "20", "30", "40", "50", "60", "70", "31", "32"});
  ASSERT_EQ(Node(1), "0|2| 32:8>3");
  ASSERT_EQ(Node(2), "1|0| 10:0>0 20:1>0 30:2>0 31:7>0");
  ASSERT_EQ(Remove("32"), 0u);
  EXPECT_EQ(Node(1), "0|2| 31:7>3");
  EXPECT_EQ(Node(2), "1|0| 10:0>0 20:1>0 30:2>0");
  EXPECT_EQ(Node(3), "1|0| 40:3>0 50:4>0 60:5>0 70:6>0");
  EXPECT_EQ(ReadKey("31"), 0u);
  EXPECT_EQ(Got(), "r31");
  EXPECT_EQ(err_flags_to_basic(ReadKey("32")), 11);
  EXPECT_EQ(err_flags_to_basic(Remove("32")), 11);
}

}  // namespace
