// The keyed engine's tree driven through an in-memory host (a vector of
// bytes): inserts, searches, steps and removals over enough keys to split
// and balance at a small block size, damage that must give the damaged
// status, the finish of a change stopped by a refused write, and the large
// format over the same host.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/keyindex/key_tree.h"

namespace {

// The file: a vector of bytes. Writes fail once `writes_left` reaches 0
// (negative: never).
struct MemDisk {
  std::vector<uint8_t> bytes;
  long writes_left = -1;
  std::vector<uint32_t> reports;
  // Every write's offset and length, when logging.
  bool logging = false;
  std::vector<std::pair<uint64_t, uint32_t>> log;
};
MemDisk* g_disk = nullptr;

int64_t mem_read(uint64_t offset, uint8_t* buffer, uint32_t length, bool) {
  const std::vector<uint8_t>& b = g_disk->bytes;
  uint64_t n = offset < b.size() ? std::min<uint64_t>(length, b.size() - offset) : 0;
  if (n != 0) std::memcpy(buffer, b.data() + offset, n);
  std::memset(buffer + n, 0, length - n);
  return static_cast<int64_t>(n);
}

bool mem_write(uint64_t offset, const uint8_t* buffer, uint32_t length) {
  if (g_disk->writes_left == 0) return false;
  if (g_disk->writes_left > 0) --g_disk->writes_left;
  if (g_disk->logging) g_disk->log.emplace_back(offset, length);
  std::vector<uint8_t>& b = g_disk->bytes;
  if (b.size() < offset + length) b.resize(offset + length, 0);
  std::memcpy(b.data() + offset, buffer, length);
  return true;
}

void mem_report(uint32_t status) { g_disk->reports.push_back(status); }

// An index on the in-memory disk, with the words an open file keeps.
class MemIndex {
 public:
  // Classic format: key_len-byte keys, rec_len-byte records, block bytes.
  MemIndex(uint32_t key_len, uint32_t rec_len, uint32_t max_records, uint32_t block) : large_(false) {
    attach(key_len, rec_len);
    file_.max_records = max_records;
    file_.block_size = block;
    geometry_ = key_geometry_compute(key_len, rec_len, max_records, block);
    file_.index_blocks = geometry_.index_nodes;
    words_[KEY_W_NEXT_NODE] = 2;
    type_ = KIH_TYPE_CLASSIC;
    disk_.bytes.assign((geometry_.index_nodes + 1ull) * block + uint64_t{max_records} * rec_len, 0);
    begin();
    EXPECT_TRUE(key_classic_store_header());
  }
  // Large format.
  MemIndex(uint32_t key_len, uint32_t rec_len) : large_(true) {
    attach(key_len, rec_len);
    geometry_ = key_large_geometry(key_len, rec_len);
    file_.block_size = LARGE_BLOCK;
    bool records = rec_len != 0;
    type_ = records ? LIH_TYPE_RECORDS : LIH_TYPE_KEYS;
    LargeIndexHeader h{type_, static_cast<uint8_t>(key_len), static_cast<uint16_t>(rec_len),
                       static_cast<uint16_t>(LARGE_BLOCK), 0, 0, 0, 0, 0};
    h.root = records ? LARGE_ROOT_RECORDS : LARGE_DIR_SPARE;
    h.next_free = h.root + LARGE_BLOCK;
    disk_.bytes.assign(h.next_free, 0);
    if (records) {
      be48_put(disk_.bytes.data() + LARGE_DIR_SPARE, LARGE_DIR_FIRST);
      be48_put(disk_.bytes.data() + LARGE_DIR_FIRST, LARGE_DIR_SECOND);
    }
    g_disk = &disk_;
    g_key_big = h;
    select();
    EXPECT_TRUE(key_big_store_header());
  }
  ~MemIndex() { g_disk = nullptr; }

  MemDisk& disk() { return disk_; }
  uint32_t word(int w) const { return words_[w]; }
  uint8_t mark() const { return mark_; }
  // The record count as the file shows it at the start of an operation.
  uint32_t count() {
    begin();
    if (!large_) key_load_counts();
    return count_;
  }

  // The start of every operation, as the channel side does it.
  bool begin() {
    select();
    g_key_node.id = 0;
    key_cache_keep(this, false);
    return !large_ || key_big_load_header();
  }

  bool find(const std::string& key, uint64_t& record) {
    if (!begin() || !key_tree_search(pad(key).data())) return false;
    record = g_record_ptr;
    return g_key_work.found;
  }

  // A WRITE of a new key: the record taken, its data written, the key in.
  bool insert(const std::string& key, const std::string& data) {
    std::vector<uint8_t> k = pad(key);
    if (!begin() || !key_settle_stopped() || !key_tree_search(k.data())) return false;
    if (g_key_work.found) return false;
    mark_ = KIH_MARKER_CHANGING;
    uint64_t number = 0, pointer = 0;
    if (large_) {
      if (!key_big_take_slot(number, pointer, false)) return false;
    } else {
      if (!key_take_record(number)) return false;
      pointer = number;
    }
    if (file_.rec_len != 0) {
      std::vector<uint8_t> image(file_.rec_len, 0);
      std::memcpy(image.data(), data.data(), std::min<size_t>(data.size(), image.size()));
      uint64_t at = large_ ? pointer : key_record_offset(number);
      if (!key_write(at, image.data(), file_.rec_len)) return false;
    }
    if (large_ && !key_big_link_slot()) return false;
    return key_insert(k.data(), pointer) && key_change_end();
  }

  bool remove(const std::string& key) {
    std::vector<uint8_t> k = pad(key);
    if (!begin() || !key_settle_stopped() || !key_tree_search(k.data())) return false;
    if (!g_key_work.found) return false;
    uint64_t record = g_record_ptr, offset = 0, head;
    if (large_ && file_.rec_len != 0) {
      offset = g_record_ptr;
      record = key_big_record_number(offset);
    } else if (file_.rec_len != 0) {
      offset = key_record_offset(record);
    }
    if (large_) {
      head = g_key_big.free_record;
    } else {
      key_load_counts();
      head = words_[KEY_W_FREE_RECORD];
    }
    return key_remove_key(k.data(), record, offset, head);
  }

  // Every key in order (backwards: from the last); false on a status.
  bool scan(std::vector<std::string>& out, bool backwards = false) {
    out.clear();
    std::vector<uint8_t> edge(file_.key_len, backwards ? 0xFF : 0x00);
    if (!begin() || !key_tree_search(edge.data())) return false;
    if (backwards) {
      if (!key_prev_entry()) return false;
    } else if (g_key_work.entry >= g_key_node.count() && !key_next_entry()) {
      return false;
    }
    for (size_t guard = 0; guard < 100000; ++guard) {
      if (g_key_status & ~KEY_ST_END) return false;
      const KeyEntry* e = key_current_entry();
      if (e == nullptr) return true;
      out.emplace_back(reinterpret_cast<const char*>(e->key), file_.key_len);
      if (!(backwards ? key_prev_entry() : key_next_entry())) return false;
    }
    return false;
  }

  std::vector<uint8_t> pad(const std::string& key) const {
    std::vector<uint8_t> k(KEY_AREA, 0);
    std::memcpy(k.data(), key.data(), std::min<size_t>(key.size(), file_.key_len));
    return k;
  }
  std::string padded(const std::string& key) const {
    std::vector<uint8_t> k = pad(key);
    return std::string(k.begin(), k.begin() + file_.key_len);
  }
  uint64_t root() const { return large_ ? g_key_big.root : 1; }
  bool large() const { return large_; }
  uint64_t node_at(uint64_t n) const { return large_ ? n : (n + 1) * file_.block_size; }

 private:
  void attach(uint32_t key_len, uint32_t rec_len) {
    g_disk = &disk_;
    file_.identity = this;
    file_.key_len = static_cast<uint8_t>(key_len);
    file_.rec_len = rec_len;
  }
  void select() {
    g_key_host = KeyHost{mem_read, mem_write, mem_report};
    g_key_status = 0;
    file_.index_type = &type_;
    file_.mark = &mark_;
    file_.words = words_;
    file_.count = &count_;
    g_key_file = file_;
    g_key_work = {};
    g_key_work.geometry = geometry_;
  }

  bool large_;
  MemDisk disk_;
  KeyFile file_;
  KeyGeometry geometry_{};
  uint8_t type_ = 0;
  uint8_t mark_ = KIH_MARKER_F;
  uint32_t words_[9] = {};
  uint32_t count_ = 0;
};

std::string key_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}

// Inserts, finds, scans both ways, removes, checks what stays, and fills
// again from the free lists.
void exercise(MemIndex& index, int keys, unsigned seed) {
  std::vector<int> order(keys);
  for (int i = 0; i < keys; ++i) order[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  std::map<std::string, std::string> live;
  for (int i : order) {
    ASSERT_TRUE(index.insert(key_of(i), "rec" + std::to_string(i))) << key_of(i) << " status " << g_key_status;
    live[index.padded(key_of(i))] = key_of(i);
  }
  EXPECT_EQ(index.mark(), KIH_MARKER_F);
  EXPECT_EQ(index.count(), static_cast<uint32_t>(keys));
  uint64_t record;
  EXPECT_FALSE(index.find("none", record));
  auto check = [&] {
    std::vector<std::string> got;
    ASSERT_TRUE(index.scan(got)) << g_key_status;
    std::vector<std::string> want;
    for (const auto& [k, v] : live) want.push_back(k);
    EXPECT_EQ(got, want);
    ASSERT_TRUE(index.scan(got, true)) << g_key_status;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(index.count(), live.size());
  };
  check();
  std::shuffle(order.begin(), order.end(), rng);
  for (int n = 0; n < keys * 2 / 3; ++n) {
    ASSERT_TRUE(index.remove(key_of(order[n]))) << key_of(order[n]) << " status " << g_key_status;
    live.erase(index.padded(key_of(order[n])));
    EXPECT_FALSE(index.find(key_of(order[n]), record));
  }
  check();
  for (int n = 0; n < keys / 3; ++n) {
    ASSERT_TRUE(index.insert(key_of(order[n]), "again")) << g_key_status;
    live[index.padded(key_of(order[n]))] = key_of(order[n]);
  }
  check();
  for (uint32_t r : g_disk->reports) EXPECT_EQ(r, KEY_ST_END);  // the backward scans' end
}

TEST(KeyTree, ClassicSplitsBalancesAndMerges) {
  // 64-byte blocks of 8-byte keys and 2-byte record numbers: 4 entries a node.
  MemIndex index(8, 4, 2000, 64);
  ASSERT_EQ(g_key_work.geometry.entries, 4);
  exercise(index, 600, 7);
  // Removed records and nodes went onto the free lists and came back.
  EXPECT_LE(index.word(KEY_W_NEXT_RECORD), 600u);
}

// Keys only. Removals here leave inner nodes without entries (a merge
// below took a parent's last separator while the parent's own sibling was
// full); a later removal under such a node once answered "damaged".
TEST(KeyTree, ClassicKeysOnly) {
  for (unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    MemIndex index(12, 0, 2000, 64);
    exercise(index, 400, seed);
  }
}

TEST(KeyTree, ClassicRecordNumbersAndFullFile) {
  MemIndex index(8, 4, 20, 64);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(index.insert(key_of(i), "x"));
  uint64_t record = 0;
  ASSERT_TRUE(index.find(key_of(7), record));
  EXPECT_EQ(record, 7u);
  // The twenty-first record: the end, reported, nothing marked.
  EXPECT_FALSE(index.insert(key_of(99), "x"));
  EXPECT_EQ(g_key_status, KEY_ST_END);
  EXPECT_EQ(index.disk().reports, std::vector<uint32_t>{KEY_ST_END});
}

TEST(KeyTree, LargeFormatWithRecords) {
  // 100-byte keys in 1024-byte blocks: 9 entries a node.
  MemIndex index(100, 20);
  ASSERT_EQ(g_key_work.geometry.entries, 9);
  exercise(index, 500, 3);
  // The directory names each live record, with its number in front of it.
  std::vector<std::string> keys;
  ASSERT_TRUE(index.scan(keys));
  ASSERT_FALSE(keys.empty());
  for (const std::string& k : {keys.front(), keys.back()}) {
    uint64_t data = 0;
    ASSERT_TRUE(index.find(k, data));
    uint32_t number = key_big_record_number(data);
    EXPECT_EQ(key_big_record_pointer(number), data);
    EXPECT_EQ(g_key_status, 0u);
  }
}

TEST(KeyTree, LargeFormatKeysOnly) {
  MemIndex index(60, 0);
  exercise(index, 300, 5);
}

// A READ's search keeps only the entry it met (leaf or inner node): the
// same entry, record and position as a search that parses the node, a
// step on from it the same, and nothing of it left for the next operation.
TEST(KeyTree, ReadSearchKeepsOnlyTheEntryItMet) {
  struct Shape {
    uint32_t key_len, rec_len, block;
  };
  for (const Shape& shape : {Shape{8, 4, 64}, Shape{12, 0, 64}, Shape{100, 20, 0}}) {
    SCOPED_TRACE(shape.key_len);
    std::unique_ptr<MemIndex> made = shape.block != 0
                                         ? std::make_unique<MemIndex>(shape.key_len, shape.rec_len, 2000, shape.block)
                                         : std::make_unique<MemIndex>(shape.key_len, shape.rec_len);
    MemIndex& index = *made;
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(index.insert(key_of(i * 7 % 120), "r"));
    for (int i = 0; i < 120; ++i) {
      std::vector<uint8_t> k = index.pad(key_of(i));
      ASSERT_TRUE(index.begin() && key_tree_search(k.data()));
      ASSERT_TRUE(g_key_work.found);
      const KeyEntry* parsed = key_current_entry();
      ASSERT_NE(parsed, nullptr);
      const KeyEntry want = *parsed;
      const uint64_t node = g_key_work.node, record = g_record_ptr;
      const uint32_t entry = g_key_work.entry;
      ASSERT_TRUE(key_next_entry());
      auto key_at = [&](const KeyEntry* e) {
        return e != nullptr ? std::string(reinterpret_cast<const char*>(e->key), shape.key_len) : "";
      };
      const std::string next = key_at(key_current_entry());

      ASSERT_TRUE(index.begin() && key_tree_search(k.data(), true, false));
      ASSERT_TRUE(g_key_work.found);
      EXPECT_EQ(g_key_work.node, node);
      EXPECT_EQ(g_key_work.entry, entry);
      EXPECT_EQ(g_record_ptr, record);
      const KeyEntry* hit = key_current_entry();
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(std::memcmp(hit->key, want.key, shape.key_len), 0);
      EXPECT_EQ(hit->record, want.record);
      EXPECT_EQ(hit->child, want.child);
      ASSERT_TRUE(key_next_entry());
      EXPECT_EQ(key_at(key_current_entry()), next);

      // The next operation starts from the channel's saved position.
      ASSERT_TRUE(index.begin() && key_tree_search(k.data(), true, false));
      ASSERT_TRUE(index.begin());
      g_key_work.node = node;
      g_key_work.entry = entry;
      EXPECT_EQ(key_current_entry(), nullptr);
    }
  }
}

// Kept blocks searched again (the file held or unchanged) land where the
// scan of a fresh block does, hits and misses alike: in order or not (a
// leaf with two entries swapped, as damage leaves it).
TEST(KeyTree, KeptBlocksLandWhereTheScanDoes) {
  MemIndex index(8, 4, 2000, 128);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(key_of(i * 2), "r"));
  uint64_t record = 0;
  ASSERT_TRUE(index.find(key_of(100), record));
  const KeyGeometry g = g_key_work.geometry;
  uint8_t* leaf = index.disk().bytes.data() + index.node_at(g_key_work.node) + 1 + 2 * g.node_ptr;
  ASSERT_GE(leaf[-1 - 2 * g.node_ptr], 2);
  std::vector<uint8_t> first(leaf, leaf + g.entry_size);
  std::memmove(leaf, leaf + g.entry_size, g.entry_size);
  std::memcpy(leaf + g.entry_size, first.data(), g.entry_size);

  struct Landing {
    bool found;
    uint64_t node, record;
    uint32_t entry;
    bool operator==(const Landing&) const = default;
  };
  auto search = [&](int i) {
    std::vector<uint8_t> k = index.pad(key_of(i));
    EXPECT_TRUE(key_tree_search(k.data(), true, i % 3 != 0));
    return Landing{g_key_work.found, g_key_work.node, g_record_ptr, g_key_work.entry};
  };
  std::vector<Landing> fresh;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(index.begin());
    fresh.push_back(search(i));
  }
  ASSERT_TRUE(index.begin());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; ++i) {
      SCOPED_TRACE(i);
      g_key_node.id = 0;
      key_cache_keep(&index, true);
      EXPECT_EQ(search(i), fresh[i]);
    }
  }
}

// Damage to a node the search walks gives the damaged status, reported,
// and never a crash or a loop.
// The node at n as the disk holds it (the geometry of the last begin()).
KeyNode disk_node(MemIndex& index, uint64_t n) {
  KeyNode node;
  EXPECT_TRUE(key_node_parse(g_key_work.geometry, index.padded("").size(),
                             index.disk().bytes.data() + index.node_at(n), node));
  node.id = n;
  return node;
}

// Fills the bytes past the last entry of every node of the tree under n
// with 0xEE: a parse never reads them, a node written again zeroes them.
void dirty_tails(MemIndex& index, uint64_t n) {
  const KeyGeometry& g = g_key_work.geometry;
  KeyNode node = disk_node(index, n);
  uint8_t* block = index.disk().bytes.data() + index.node_at(n);
  const size_t used = 1 + 2 * size_t{g.node_ptr} + size_t{node.count()} * g.entry_size;
  std::memset(block + used, 0xEE, g.block_size - used);
  for (uint32_t i = 0; i <= node.count(); ++i) {
    if (node.child(i) != 0) dirty_tails(index, node.child(i));
  }
}

// Every node an insert writes is the image its entries build, zero tail
// included, whatever the file held past its last entry; the position the
// insert leaves is on the new key. Small nodes make most inserts balance
// or split.
void inserts_write_built_nodes(MemIndex& index, int keys, unsigned seed) {
  std::vector<int> order(keys);
  for (int i = 0; i < keys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  // Keys distinct within the key length.
  const size_t key_len = index.padded("").size();
  auto key_at = [&](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*d", static_cast<int>(std::min<size_t>(key_len, 7)), i);
    return std::string(b);
  };
  std::map<std::string, int> live;
  for (int i : order) {
    ASSERT_TRUE(index.begin());
    dirty_tails(index, index.root());
    const KeyGeometry g = g_key_work.geometry;
    index.disk().log.clear();
    index.disk().logging = true;
    ASSERT_TRUE(index.insert(key_at(i), "r")) << key_at(i) << " status " << g_key_status;
    index.disk().logging = false;
    live[index.padded(key_at(i))] = i;
    ASSERT_NE(g_key_work.node, 0u);
    const uint64_t at_node = g_key_work.node;
    const uint32_t at_entry = g_key_work.entry;
    KeyNode landed = disk_node(index, at_node);
    ASSERT_LT(at_entry, landed.count());
    EXPECT_EQ(std::memcmp(landed.entries[at_entry].key, index.pad(key_at(i)).data(), index.padded("").size()), 0)
        << key_at(i);
    for (const auto& [offset, length] : index.disk().log) {
      // Node blocks: whole blocks, past the classic index header's.
      if (length != g.block_size || (!index.large() && offset == g.block_size)) continue;
      const uint8_t* written = index.disk().bytes.data() + offset;
      KeyNode node;
      ASSERT_TRUE(key_node_parse(g, index.padded("").size(), written, node));
      std::vector<uint8_t> built(g.block_size);
      key_node_build(g, index.padded("").size(), node, built.data());
      EXPECT_EQ(std::memcmp(built.data(), written, g.block_size), 0) << "node at " << offset << " after " << key_at(i);
    }
  }
  std::vector<std::string> got;
  ASSERT_TRUE(index.scan(got));
  std::vector<std::string> want;
  for (const auto& [k, v] : live) want.push_back(k);
  EXPECT_EQ(got, want);
}

TEST(KeyTree, InsertsWriteEachNodeAsItsEntriesBuildIt) {
  {
    SCOPED_TRACE("classic, 4 entries a node");
    MemIndex index(8, 4, 2000, 64);
    inserts_write_built_nodes(index, 300, 21);
  }
  {
    SCOPED_TRACE("classic keys only, 3-byte links");
    MemIndex index(5, 0, 200000, 64);
    ASSERT_EQ(g_key_work.geometry.node_ptr, 3);
    inserts_write_built_nodes(index, 300, 22);
  }
  {
    SCOPED_TRACE("large, 9 entries a node");
    MemIndex index(100, 20);
    inserts_write_built_nodes(index, 300, 23);
  }
}

// A leaf that holds a copy a stopped change of an older writer left (an
// entry past its parent's separator, with no changing mark to say so)
// sheds it when it takes the next key, and the sibling it balances with
// sheds its own: the scan then gives every key once.
TEST(KeyTree, AnInsertDropsCopiesOutsideTheLeafBounds) {
  for (int sibling = 0; sibling < 2; ++sibling) {
    SCOPED_TRACE(sibling ? "copy in the sibling" : "copy in the leaf");
    MemIndex index(8, 4, 2000, 64);
    std::map<std::string, int> live;
    for (int i = 0; i < 60; i += 2) {
      ASSERT_TRUE(index.insert(key_of(i), "r"));
      live[index.padded(key_of(i))] = i;
    }
    ASSERT_TRUE(index.begin());
    // The leftmost leaf and its right sibling under one parent.
    uint64_t parent_id = index.root(), n = index.root();
    for (KeyNode node = disk_node(index, n); node.child0 != 0; node = disk_node(index, n)) {
      parent_id = n;
      n = node.child0;
    }
    KeyNode parent = disk_node(index, parent_id);
    KeyNode left = disk_node(index, n), right = disk_node(index, parent.child(1));
    // The copy goes into a node with room: the leaf gets the sibling's
    // first key at its end, or the sibling the leaf's last at its start.
    KeyNode& with_copy = sibling ? right : left;
    const KeyEntry copy = sibling ? left.entries.back() : right.entries.front();
    ASSERT_LT(with_copy.count(), g_key_work.geometry.entries);
    with_copy.entries.insert(sibling ? with_copy.entries.begin() : with_copy.entries.end(), copy);
    key_node_build(g_key_work.geometry, 8, with_copy, index.disk().bytes.data() + index.node_at(with_copy.id));
    // Keys below every other land in the leftmost leaf until it balances
    // with its sibling or splits.
    for (int i = 0; i < 3; ++i) {
      const std::string k = "a" + std::to_string(i);
      ASSERT_TRUE(index.insert(k, "r")) << g_key_status;
      live[index.padded(k)] = 0;
    }
    std::vector<std::string> got;
    ASSERT_TRUE(index.scan(got));
    std::vector<std::string> want;
    for (const auto& [k, v] : live) want.push_back(k);
    EXPECT_EQ(got, want);
    EXPECT_EQ(index.count(), live.size());
  }
}

TEST(KeyTree, DamagedLinksAndCounts) {
  struct Damage {
    const char* what;
    uint32_t at;  // offset in the root block
    uint8_t value[2];
  };
  const Damage cases[] = {
      {"count above the capacity", 0, {0xFF, 0}},
      {"leftmost child out of range", 3, {0x7F, 0xFF}},
      {"leftmost child is the root", 3, {0x00, 0x01}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    MemIndex index(8, 4, 2000, 64);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(index.insert(key_of(i), "x"));
    uint8_t* root = index.disk().bytes.data() + index.node_at(1);
    ASSERT_NE(root[3] | root[4], 0);  // the root has children
    std::memcpy(root + d.at, d.value, 2);
    uint64_t record;
    EXPECT_FALSE(index.find(key_of(0), record));
    EXPECT_EQ(g_key_status & KEY_ST_DAMAGED, KEY_ST_DAMAGED);
    EXPECT_EQ(index.disk().reports.back(), KEY_ST_DAMAGED);
    std::vector<std::string> keys;
    EXPECT_FALSE(index.scan(keys));
    EXPECT_FALSE(index.insert("a", "x"));  // below every key: through the damaged link
  }
}

TEST(KeyTree, DamagedLargeHeader) {
  MemIndex index(20, 10);
  ASSERT_TRUE(index.insert("a", "x"));
  // A root beyond the space the header gives.
  be48_put(index.disk().bytes.data() + LIH_POS + 28, 5000000);
  EXPECT_FALSE(index.begin());
  EXPECT_EQ(g_key_status, KEY_ST_DAMAGED);
}

// A write refused at every point of an insert that splits, and of a
// removal that merges: the next writer finishes or undoes the change, and
// the index holds every key it held before (and the new one at most).
TEST(KeyTree, StoppedChangeIsFinished) {
  for (int op = 0; op < 2; ++op) {
    for (long fail_at = 0;; ++fail_at) {
      SCOPED_TRACE(testing::Message() << (op == 0 ? "insert" : "remove") << " write " << fail_at);
      MemIndex index(8, 4, 2000, 64);
      for (int i = 0; i < 30; i += 2) ASSERT_TRUE(index.insert(key_of(i), "x"));
      std::vector<std::string> before;
      ASSERT_TRUE(index.scan(before));
      index.disk().writes_left = fail_at;
      bool done = op == 0 ? index.insert(key_of(13), "x") : index.remove(key_of(12));
      index.disk().writes_left = -1;
      std::vector<std::string> after;
      ASSERT_TRUE(index.begin());
      ASSERT_TRUE(key_settle_stopped()) << g_key_status;
      EXPECT_EQ(index.mark(), KIH_MARKER_F);
      ASSERT_TRUE(index.scan(after));
      std::string changed = index.padded(key_of(op == 0 ? 13 : 12));
      std::vector<std::string> without = after;
      without.erase(std::remove(without.begin(), without.end(), changed), without.end());
      std::vector<std::string> before_without = before;
      before_without.erase(std::remove(before_without.begin(), before_without.end(), changed),
                           before_without.end());
      EXPECT_EQ(without, before_without);
      EXPECT_EQ(index.count(), after.size());
      // The index takes keys again.
      ASSERT_TRUE(index.insert(key_of(101), "x")) << g_key_status;
      if (done) break;
    }
  }
}

}  // namespace
