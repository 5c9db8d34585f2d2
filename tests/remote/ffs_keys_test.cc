// The foreign-file key table from open replies (sound and damaged), SRT=
// lookups, XFD( of a three-key channel byte for byte, and the UNIQUE-KEYS
// rewrite.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "remote/ffs_keys.h"
#include "tests/peers/wire_bytes.h"

namespace {

// A format of five fields: CODE (text 6), NAME (text 20), AMOUNT (numeric
// kind 3, 8 wide), DUE (date kind 1, 6 wide) ending the first record part,
// and NOTE (text 10) at offset 0 of the second part.
const FfsField FIELDS[] = {
    {0, 0, 6, 0, 0}, {0, 6, 20, 0, 0}, {0, 26, 8, 3, 0}, {0, 34, 6, 0, 1}, {1, 0, 10, 0, 0},
};
constexpr size_t FIELD_COUNT = sizeof FIELDS / sizeof FIELDS[0];

Bytes desc(uint8_t key, const std::vector<Bytes>& segs) {
  Bytes b{0xFF, 0xFF, key};
  for (const Bytes& s : segs) b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes seg(uint8_t field, uint8_t order, uint8_t start, uint8_t len) { return {field, 0, order, start, len}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Key 0: CODE; key 1: NAME descending then CODE; key 2: AMOUNT, chars 3-6
// of DUE, NOTE.
const Bytes THREE_KEYS = cat({desc(0, {seg(1, 0, 0, 0)}), desc(1, {seg(2, 0x80, 0, 0), seg(1, 0, 0, 0)}),
                              desc(2, {seg(3, 0, 0, 0), seg(4, 0, 3, 4), seg(5, 0, 0, 99)})});

TEST(FfsKeys, BuiltFromTheOpenReply) {
  std::vector<FfsKeyEntry> t(FFS_KEY_ENTRIES);
  ASSERT_TRUE(net_ffs_build_keys(THREE_KEYS.data(), THREE_KEYS.size(), FIELDS, FIELD_COUNT, false, t.data(),
                                 FFS_KEY_ENTRIES));
  EXPECT_EQ(t[0].length, 6);
  EXPECT_EQ(t[0].flags, 0);
  EXPECT_EQ(std::string(t[1].name), "1");
  EXPECT_EQ(t[1].flags, FFS_KEY_NOT_PRIMARY);
  EXPECT_EQ(t[1].length, 26);
  EXPECT_EQ(t[1].seg[0].order, 0x80);
  EXPECT_EQ(t[2].flags, FFS_KEY_NOT_PRIMARY | FFS_KEY_CONVERTS);
  EXPECT_EQ(t[2].segments, 3);
  EXPECT_EQ(t[2].seg[1].position, 36);  // DUE at 34, from its third character
  EXPECT_EQ(t[2].seg[1].length, 4);
  EXPECT_EQ(t[2].seg[2].part, 1);       // NOTE restarts at offset 0 of part 1
  EXPECT_EQ(t[2].seg[2].position, 0);
  EXPECT_EQ(t[2].seg[2].length, 10);    // a length beyond the field is the field's width
  EXPECT_EQ(t[2].length, 22);
  EXPECT_EQ(t[3].length, 0);
  // With TEXT the table has one entry and the last segment goes.
  FfsKeyEntry one;
  const Bytes text_key = desc(0, {seg(1, 0, 0, 0), seg(2, 0, 0, 0)});
  ASSERT_TRUE(net_ffs_build_keys(text_key.data(), text_key.size(), FIELDS, FIELD_COUNT, true, &one, 1));
  EXPECT_EQ(one.segments, 1);
  EXPECT_EQ(one.length, 6);
}

TEST(FfsKeys, DamagedRepliesLeaveTheTableEmpty) {
  std::vector<Bytes> seventeen(17, seg(1, 0, 0, 1));
  struct Case {
    const char* what;
    Bytes body;
    int entries;
  } cases[] = {
      {"key number 100", desc(100, {seg(1, 0, 0, 0)}), FFS_KEY_ENTRIES},
      {"key number 1 with TEXT", desc(1, {seg(1, 0, 0, 0)}), 1},
      {"a 17th segment", desc(0, seventeen), FFS_KEY_ENTRIES},
      {"field beyond the format", desc(0, {seg(6, 0, 0, 0)}), FFS_KEY_ENTRIES},
      {"start beyond the field", desc(0, {seg(1, 0, 7, 0)}), FFS_KEY_ENTRIES},
      {"cut in a segment", Bytes{0xFF, 0xFF, 0, 1, 0, 0}, FFS_KEY_ENTRIES},
      {"no terminator", Bytes{0xFF, 0xFF, 0, 1, 0, 0, 0, 0}, FFS_KEY_ENTRIES},
      {"longer than the key area", desc(0, std::vector<Bytes>(8, seg(2, 0, 0, 0))), FFS_KEY_ENTRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FfsKeyEntry> t(static_cast<size_t>(c.entries));
    const Bytes body = cat({desc(0, {seg(1, 0, 0, 0)}), c.body});
    EXPECT_FALSE(net_ffs_build_keys(body.data(), body.size(), FIELDS, FIELD_COUNT, c.entries == 1, t.data(), c.entries));
    for (const FfsKeyEntry& e : t) EXPECT_EQ(e.length, 0);
  }
}

TEST(FfsKeys, SrtNames) {
  std::vector<FfsKeyEntry> t(FFS_KEY_ENTRIES);
  ASSERT_TRUE(net_ffs_build_keys(THREE_KEYS.data(), THREE_KEYS.size(), FIELDS, FIELD_COUNT, false, t.data(),
                                 FFS_KEY_ENTRIES));
  auto by = [&](const std::string& s) {
    return net_ffs_key_by_name(t.data(), FFS_KEY_ENTRIES, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(by("2"), 2);
  EXPECT_EQ(by(std::string("1\0xyz", 5)), 1);  // up to the first zero byte
  EXPECT_EQ(by("02"), 2);                      // no name, a whole number
  EXPECT_EQ(by("99"), 99);
  EXPECT_EQ(by("100"), -1);
  EXPECT_EQ(by("150"), -1);
  EXPECT_EQ(by("-1"), -1);
  EXPECT_EQ(by("1.5"), -1);
  EXPECT_EQ(by(""), -1);
  EXPECT_EQ(by("NAME"), -1);
}

TEST(FfsKeys, DescribeThreeKeysByteForByte) {
  std::vector<FfsKeyEntry> t(FFS_KEY_ENTRIES);
  ASSERT_TRUE(net_ffs_build_keys(THREE_KEYS.data(), THREE_KEYS.size(), FIELDS, FIELD_COUNT, false, t.data(),
                                 FFS_KEY_ENTRIES));
  Bytes out(FFS_DESCRIBE_MAX);
  const FfsDescribe d{5, 0x83, 3, 1, 512, false, true, 0};
  out.resize(net_ffs_describe_keys(d, t.data(), FFS_KEY_ENTRIES, out.data()));
  Bytes want = sparse_frame(44, "0:05830301 4:4e4e59 12:0200");
  auto key = [](uint8_t len, uint8_t segs, char name, bool primary) {
    Bytes k(39, 0);
    k[0] = len;
    k[1] = segs;
    k[3] = static_cast<uint8_t>(name);
    k[23] = 'Y';
    k[24] = primary ? 'N' : 'Y';
    return k;
  };
  auto segment = [](uint8_t part, uint16_t pos1, uint8_t len, char order) {
    return Bytes{part, static_cast<uint8_t>(pos1 >> 8), static_cast<uint8_t>(pos1), len,
                 static_cast<uint8_t>(order), 0, 0, 0};
  };
  want = cat({want, key(6, 1, '0', true), segment(1, 1, 6, 'A'), key(26, 2, '1', false), segment(1, 7, 20, 'D'),
              segment(1, 1, 6, 'A'), key(22, 3, '2', false), segment(1, 27, 8, 'A'), segment(1, 37, 4, 'A'),
              segment(2, 1, 10, 'A')});
  EXPECT_EQ(first_difference(want, out), "");
  // A text-linked channel: the header and its key length.
  const FfsDescribe text{5, 0x83, 0, 0, 512, true, false, 21};
  Bytes small(64);
  EXPECT_EQ(net_ffs_describe_keys(text, nullptr, 0, small.data()), 45u);
  EXPECT_EQ(small[44], 21);
}

TEST(FfsKeys, DescribeStopsAtItsRoom) {
  std::vector<FfsKeyEntry> t(FFS_KEY_ENTRIES);
  for (int k = 0; k < FFS_KEY_ENTRIES; ++k) {
    t[static_cast<size_t>(k)].length = 16;
    t[static_cast<size_t>(k)].segments = FFS_KEY_SEGMENTS;
  }
  Bytes out(FFS_DESCRIBE_MAX + 64, 0xAB);
  const size_t n = net_ffs_describe_keys({5, 0x83, 100, 0, 512, false, false, 0}, t.data(), FFS_KEY_ENTRIES, out.data());
  EXPECT_LE(n, FFS_DESCRIBE_MAX);
  EXPECT_EQ(out[FFS_DESCRIBE_MAX], 0xAB);
}

TEST(FfsKeys, UniqueKeysAppendTheMissingPrimarySegments) {
  const Bytes blob = cat({desc(0, {seg(1, 0, 0, 0), seg(5, 0, 0, 0)}), desc(1, {seg(2, 0x80, 0, 0), seg(5, 0, 0, 0)})});
  Bytes out(256);
  out.resize(static_cast<size_t>(net_ffs_unique_key_blob(blob.data(), blob.size(), out.data(), out.size())));
  EXPECT_EQ(out, cat({desc(0, {seg(1, 0, 0, 0), seg(5, 0, 0, 0)}),
                      desc(1, {seg(2, 0x80, 0, 0), seg(5, 0, 0, 0), seg(1, 0, 0, 0)})}));
  // A description without the marker: sent unchanged.
  Bytes plain = blob;
  plain[0] = 0;
  Bytes same(256);
  same.resize(static_cast<size_t>(net_ffs_unique_key_blob(plain.data(), plain.size(), same.data(), same.size())));
  EXPECT_EQ(same, plain);
  // Cut short, or no room.
  EXPECT_EQ(net_ffs_unique_key_blob(blob.data(), blob.size() - 1, out.data(), 256), -1);
  Bytes tiny(10);
  EXPECT_EQ(net_ffs_unique_key_blob(blob.data(), blob.size(), tiny.data(), tiny.size()), -1);
}

}  // namespace

namespace {

// Random and mutated open replies: the table is either refused (empty) or
// every entry stays inside the key area and its fields (ASan checks the
// reads).
TEST(FfsKeys, RandomRepliesNeverLeaveTheTableOrTheirFields) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<FfsKeyEntry> t(FFS_KEY_ENTRIES);
  for (int round = 0; round < 3000; ++round) {
    Bytes body = THREE_KEYS;
    if (round % 2 == 0) {
      body.resize(rng() % 64);
      for (uint8_t& b : body) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
    } else {
      for (int k = 0; k < 3; ++k) body[rng() % body.size()] = static_cast<uint8_t>(rng());
    }
    Bytes exact(body.begin(), body.end());  // no slack behind the body
    if (!net_ffs_build_keys(exact.data(), exact.size(), FIELDS, FIELD_COUNT, false, t.data(), FFS_KEY_ENTRIES)) {
      for (const FfsKeyEntry& e : t) ASSERT_EQ(e.length, 0);
      continue;
    }
    for (const FfsKeyEntry& e : t) {
      ASSERT_LE(e.length, FFS_KEY_AREA);
      ASSERT_LE(e.segments, FFS_KEY_SEGMENTS);
      for (int i = 0; i < e.segments; ++i) {
        const FfsKeySegment& g = e.seg[i];
        ASSERT_GE(g.field, 1);
        ASSERT_LE(g.field, FIELD_COUNT);
        const FfsField& f = FIELDS[g.field - 1];
        ASSERT_LE(g.start + g.length, f.width);
        ASSERT_EQ(g.position, f.offset + g.start);
      }
    }
  }
}

}  // namespace
