// The keyed engine's geometry and node images on their own, linked with
// the value core and the platform only.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engines/keyindex/key_node.h"

namespace {

struct GeometryCase {
  uint32_t key_len, rec_len, max_records, block;
  uint8_t p, r;
  uint16_t e;
  uint8_t c;
  uint32_t n;
};

// Node pointers widen to 3 bytes only when 2-byte pointers would need more
// than 32767 nodes: 540639 records of a 10-byte key still fit (N = 32767),
// one more does not, and the wider entries then hold fewer per node.
TEST(KeyGeometry, SizesFromTheCreate) {
  const GeometryCase cases[] = {
      {1, 10, 100, 512, 2, 2, 5, 101, 3},
      {10, 100, 1000000, 512, 3, 3, 16, 31, 64518},
      {10, 100, 32767, 512, 2, 2, 14, 36, 1822},
      {10, 100, 32768, 512, 2, 3, 15, 33, 1987},
      {10, 100, 540639, 512, 2, 3, 15, 33, 32767},
      {10, 100, 540640, 512, 3, 3, 16, 31, 34881},
      {8, 0, 1000, 512, 2, 0, 10, 50, 41},       // a SORT file: no record pointers
      {1, 0, 100, 1024, 2, 0, 3, 255, 2},        // the count is one byte
      {144, 10, 10, 128, 2, 2, 148, 0, 0},       // a block too small for one entry
      {10, 10, 0, 512, 2, 2, 14, 36, 1},
  };
  for (const GeometryCase& c : cases) {
    KeyGeometry g = key_geometry_compute(c.key_len, c.rec_len, c.max_records, c.block);
    SCOPED_TRACE(testing::Message() << c.key_len << "/" << c.rec_len << "/" << c.max_records << "/" << c.block);
    EXPECT_EQ(g.node_ptr, c.p);
    EXPECT_EQ(g.rec_ptr, c.r);
    EXPECT_EQ(g.entry_size, c.e);
    EXPECT_EQ(g.entries, c.c);
    EXPECT_EQ(g.node_header, c.p + 1);
    EXPECT_EQ(g.key_rec_size, c.key_len + c.r);
    EXPECT_EQ(g.block_size, c.block);
    EXPECT_EQ(g.index_nodes, c.n);
  }
}

// The large format: 6-byte links in 1024-byte blocks, record offsets only
// when the file has records.
TEST(KeyGeometry, LargeFormatSizes) {
  KeyGeometry g = key_large_geometry(10, 100);
  EXPECT_EQ(g.node_ptr, 6);
  EXPECT_EQ(g.rec_ptr, 6);
  EXPECT_EQ(g.entry_size, 22);
  EXPECT_EQ(g.entries, 45);
  EXPECT_EQ(g.node_header, 7);
  EXPECT_EQ(g.key_rec_size, 16);
  EXPECT_EQ(g.block_size, 1024);
  EXPECT_EQ(g.index_nodes, 0u);
  g = key_large_geometry(144, 0);
  EXPECT_EQ(g.rec_ptr, 0);
  EXPECT_EQ(g.entry_size, 150);
  EXPECT_EQ(g.entries, 6);
}

TEST(KeyBigEndian, EveryWidthRoundTrips) {
  for (uint32_t width = 2; width <= 6; ++width) {
    uint64_t top = (uint64_t{1} << (8 * width)) - 1;
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102}, top / 3, top}) {
      uint8_t b[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
      key_be_put(b, width, v);
      EXPECT_EQ(key_be_get(b, width), v) << width;
      EXPECT_EQ(b[width], 0xEE) << "wrote past width " << width;
      EXPECT_EQ(b[width - 1], static_cast<uint8_t>(v)) << "low byte last";
    }
  }
}

KeyEntry entry(const char* key, uint32_t len, uint64_t record, uint64_t child) {
  KeyEntry e{};
  std::memcpy(e.key, key, len);
  e.record = record;
  e.child = child;
  return e;
}

// The bytes of a node: count, parent, leftmost child, then key, record and
// right child per entry, all big-endian, zeros to the end of the block.
TEST(KeyNodeImage, LayoutIsByteExact) {
  KeyGeometry g = key_geometry_compute(3, 20, 100, 64);  // P 2, R 2, E 7, C 8
  ASSERT_EQ(g.entries, 8);
  KeyNode node;
  node.parent = 0x0102;
  node.child0 = 0x0304;
  node.entries = {entry("ABC", 3, 0x0506, 0x0708), entry("XYZ", 3, 0x090A, 0x0B0C)};
  std::vector<uint8_t> block(64, 0xEE);
  key_node_build(g, 3, node, block.data());
  const uint8_t want[] = {2, 1, 2, 3, 4, 'A', 'B', 'C', 5, 6, 7, 8, 'X', 'Y', 'Z', 9, 10, 11, 12};
  ASSERT_EQ(std::memcmp(block.data(), want, sizeof want), 0);
  for (size_t i = sizeof want; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;

  KeyNode back;
  ASSERT_TRUE(key_node_parse(g, 3, block.data(), back));
  EXPECT_EQ(back.parent, node.parent);
  EXPECT_EQ(back.child0, node.child0);
  ASSERT_EQ(back.count(), 2u);
  EXPECT_EQ(std::memcmp(back.entries[1].key, "XYZ", 3), 0);
  EXPECT_EQ(back.entries[1].record, 0x090Au);
  EXPECT_EQ(back.child(2), 0x0B0Cu);
}

// A full node round-trips for each shape an index takes: 3-byte pointers,
// a SORT file's entries without record numbers, and the large format's
// 6-byte links in 1024-byte blocks; every pair of link and record widths,
// and keys shorter than the 16 bytes a short key is copied as, up to the
// block's last byte (the block here is exactly the node's size).
TEST(KeyNodeImage, FullNodesRoundTripInEveryShape) {
  const KeyGeometry shapes[] = {key_geometry_compute(10, 100, 1000000, 512),
                                key_geometry_compute(10, 0, 1000, 512), key_large_geometry(10, 100),
                                key_large_geometry(144, 0),
                                key_geometry_compute(10, 100, 32767, 512),   // P 2, R 2
                                key_geometry_compute(10, 100, 32768, 512),   // P 2, R 3
                                key_geometry_compute(10, 0, 1000000, 512),   // P 3, R 0
                                key_geometry_compute(3, 20, 100, 64),        // last entry 7 bytes from the end
                                key_geometry_compute(17, 100, 1000, 512)};  // a key longer than 16
  for (const KeyGeometry& g : shapes) {
    uint32_t key_len = g.key_rec_size - g.rec_ptr;
    uint64_t link_top = (uint64_t{1} << (8 * g.node_ptr)) - 1;
    KeyNode node;
    node.parent = link_top;
    node.child0 = 1;
    for (uint32_t i = 0; i < g.entries; ++i) {
      KeyEntry e{};
      for (uint32_t k = 0; k < key_len; ++k) e.key[k] = static_cast<uint8_t>(i * 7 + k);
      e.record = g.rec_ptr != 0 ? (uint64_t{1} << (8 * g.rec_ptr)) - 1 - i : 0;
      e.child = link_top - i;
      node.entries.push_back(e);
    }
    std::vector<uint8_t> block(g.block_size);
    key_node_build(g, key_len, node, block.data());
    KeyNode back;
    ASSERT_TRUE(key_node_parse(g, key_len, block.data(), back)) << int(g.node_ptr);
    EXPECT_EQ(back.parent, node.parent);
    ASSERT_EQ(back.count(), node.count());
    for (uint32_t i = 0; i < node.count(); ++i) {
      EXPECT_EQ(std::memcmp(back.entries[i].key, node.entries[i].key, key_len), 0) << i;
      EXPECT_EQ(back.entries[i].record, node.entries[i].record) << i;
      EXPECT_EQ(back.entries[i].child, node.entries[i].child) << i;
    }
  }
}

// A count byte above C is damage: refused before any entry is read, so a
// block never reads past its end.
TEST(KeyNodeImage, CountAboveCapacityIsRefused) {
  KeyGeometry g = key_geometry_compute(3, 20, 100, 64);
  std::vector<uint8_t> block(64, 0);
  block[0] = static_cast<uint8_t>(g.entries + 1);
  KeyNode out;
  EXPECT_FALSE(key_node_parse(g, 3, block.data(), out));
  block[0] = 0xFF;
  EXPECT_FALSE(key_node_parse(g, 3, block.data(), out));
  block[0] = g.entries;
  EXPECT_TRUE(key_node_parse(g, 3, block.data(), out));
  EXPECT_EQ(out.count(), g.entries);
}

}  // namespace

// Keys compare as memcmp orders them (the sign), whatever the length and
// wherever the first difference lies: inside an 8-byte step, at its edge,
// or in the bytes after the last whole step; a byte's top bit counts as
// unsigned.
TEST(KeyCompare, OrdersAsMemcmp) {
  const uint8_t pairs[][2] = {{0x00, 0xFF}, {0x7F, 0x80}, {0x01, 0x02}, {0x41, 0x41}};
  for (uint32_t len = 0; len <= 20; ++len) {
    for (uint32_t at = 0; at < len; ++at) {
      for (const auto& p : pairs) {
        uint8_t a[24], b[24];
        for (uint32_t i = 0; i < sizeof a; ++i) a[i] = b[i] = static_cast<uint8_t>('0' + i);
        a[at] = p[0];
        b[at] = p[1];
        // Later bytes that would order the other way.
        if (at + 1 < len) a[at + 1] = 0xFF, b[at + 1] = 0x00;
        const int want = std::memcmp(a, b, len);
        const int got = key_cmp(a, b, len);
        SCOPED_TRACE(testing::Message() << "length " << len << " at " << at << " " << int(p[0]));
        EXPECT_EQ(got < 0, want < 0);
        EXPECT_EQ(got == 0, want == 0);
        EXPECT_EQ(key_cmp(b, a, len) < 0, want > 0);
      }
    }
  }
  EXPECT_EQ(key_cmp(reinterpret_cast<const uint8_t*>("A"), reinterpret_cast<const uint8_t*>("B"), 0), 0);
}
