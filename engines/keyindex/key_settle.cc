// Finishing a change of a SORT/DIRECT index that a stopped process left
// (classic and large format alike). A change marks the index header
// changing at its first write and sound at its last, so the next writer
// that finds the mark knows that one change stopped somewhere between
// (key_tree.h gives the write order and what a stop can leave):
//
// - entries that a split, balance or merge copied into the receiving node
//   are still in the giving one, outside the bounds its parent's
//   separators give, and so are the child links that went with them;
// - a moved child still names its old parent;
// - a node or block taken from the free list or the end and never linked,
//   or unlinked and never freed;
// - a record taken for a new key that never got its key, or a record whose
//   key went out and that was never freed; the record count off by one.
//
// The finish works out everything from a walk of the tree before it
// writes anything: an entry it drops must have its twin, same key and same
// record, in place elsewhere, else the index is damaged (0x40004000) and
// nothing is written. Each of its writes leaves the index as sound as
// before it and the mark stays until the last, so a stop inside the finish
// is finished by the next writer in turn.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "engines/keyindex/key_tree.h"
#include "values/memory.h"

namespace {

struct Walk {
  uint32_t key_len = 0;
  std::vector<std::string> keys;     // in-place entries, in key order
  std::vector<uint64_t> records;     // their records (record numbers or data offsets)
  std::vector<std::pair<std::string, uint64_t>> dropped;  // entries out of place
  std::vector<KeyNode> rewrite;      // nodes that shed entries
  std::vector<uint64_t> fix_parents; // nodes whose children name another parent
  std::unordered_set<uint64_t> nodes;
};

int compare(const Walk& w, const uint8_t* a, const std::string* b) {
  return std::memcmp(a, b->data(), w.key_len);
}

bool walk(Walk& w, uint64_t n, uint64_t parent, int depth, const std::string* low, const std::string* high,
          bool& child_parent_ok) {
  if (depth >= KEY_MAX_DEPTH) return key_corrupt();
  if (!w.nodes.insert(n).second) return key_corrupt();  // reachable twice through links in place
  KeyNode node;
  if (!key_node_read(n, node)) return false;
  child_parent_ok = node.parent == parent;
  // The entries in place: strictly between low and high.
  uint32_t a = 0, b = node.count();
  while (a < b && low != nullptr && compare(w, node.entries[a].key, low) <= 0) ++a;
  while (b > a && high != nullptr && compare(w, node.entries[b - 1].key, high) >= 0) --b;
  bool shed = a != 0 || b != node.count();
  if (shed) {
    for (uint32_t i = 0; i < node.count(); ++i) {
      if (i >= a && i < b) continue;
      w.dropped.emplace_back(std::string(reinterpret_cast<const char*>(node.entries[i].key), w.key_len),
                             node.entries[i].record);
    }
    if (node.child0 != 0) {
      // An inner node keeps the children on either side of its entries in
      // place; it cannot be left without an entry.
      if (a == b) return key_corrupt();
      node.child0 = node.child(a);
    }
    node.entries = KeyEntries(node.entries.begin() + a, node.entries.begin() + b);
    w.rewrite.push_back(node);
  }
  for (uint32_t i = 1; i < node.count(); ++i) {
    if (std::memcmp(node.entries[i - 1].key, node.entries[i].key, w.key_len) >= 0) return key_corrupt();
  }
  auto in_order = [&](uint32_t i) {
    w.keys.emplace_back(reinterpret_cast<const char*>(node.entries[i].key), w.key_len);
    w.records.push_back(node.entries[i].record);
  };
  if (node.child0 == 0) {
    for (uint32_t i = 0; i < node.count(); ++i) {
      if (node.entries[i].child != 0) return key_corrupt();
      in_order(i);
    }
    return true;
  }
  bool all_ok = true;
  for (uint32_t i = 0; i <= node.count(); ++i) {
    uint64_t child = node.child(i);
    if (child == 0) return key_corrupt();
    std::string lo, hi;
    const std::string* child_low = low;
    const std::string* child_high = high;
    if (i > 0) {
      lo.assign(reinterpret_cast<const char*>(node.entries[i - 1].key), w.key_len);
      child_low = &lo;
    }
    if (i < node.count()) {
      hi.assign(reinterpret_cast<const char*>(node.entries[i].key), w.key_len);
      child_high = &hi;
    }
    bool ok = true;
    if (!walk(w, child, n, depth + 1, child_low, child_high, ok)) return false;
    all_ok = all_ok && ok;
    if (i < node.count()) in_order(i);
  }
  if (!all_ok) w.fix_parents.push_back(n);
  return true;
}

// Every dropped entry has its twin in place.
bool twins_in_place(const Walk& w) {
  for (const auto& [key, record] : w.dropped) {
    auto it = std::lower_bound(w.keys.begin(), w.keys.end(), key);
    if (it == w.keys.end() || *it != key) return false;
    if (w.records[static_cast<size_t>(it - w.keys.begin())] != record) return false;
  }
  return true;
}

// Classic: nodes neither in the tree nor on the free list go onto it;
// records neither live nor free are freed.
bool settle_classic(const Walk& w) {
  const KeyFile& file = g_key_file;
  uint32_t* words = file.words;
  uint32_t next_free = words[KEY_W_NEXT_NODE];
  if (next_free < 2 || next_free > g_key_work.geometry.index_nodes) return key_corrupt();
  std::vector<uint8_t> free_node(next_free, 0);
  uint32_t n = words[KEY_W_FREE_NODE];
  const uint32_t block = g_key_work.geometry.block_size;
  for (uint32_t steps = 0; n != 0; ++steps) {
    if (n < 2 || n >= next_free || free_node[n] || w.nodes.count(n) != 0) return key_corrupt();
    free_node[n] = 1;
    uint8_t link[4];
    if (!key_read(static_cast<uint64_t>(n + 1) * block, link, 4)) return false;
    n = mem_load_be_dword(link);
  }
  for (uint32_t i = 2; i < next_free; ++i) {
    if (free_node[i] || w.nodes.count(i) != 0) continue;
    if (!key_free_node(i)) return false;
  }
  if (file.rec_len == 0) return true;
  uint32_t next_record = words[KEY_W_NEXT_RECORD];
  if (next_record > file.max_records) return key_corrupt();
  std::vector<uint8_t> taken(next_record, 0);
  for (uint64_t r : w.records) {
    if (r >= next_record || taken[r]) return key_corrupt();
    taken[r] = 1;
  }
  uint32_t head = words[KEY_W_FREE_RECORD];
  for (uint32_t steps = 0; head != 0; ++steps) {
    uint32_t r = head - 1;
    if (head > next_record || taken[r]) return key_corrupt();
    taken[r] = 1;
    uint8_t link[4];
    if (!key_read(key_record_offset(r), link, 4)) return false;
    if (link[0] != 0) return key_corrupt();
    head = mem_load_be_dword(link);
  }
  std::vector<uint8_t> image(file.rec_len, 0);
  for (uint32_t r = 0; r < next_record; ++r) {
    if (taken[r]) continue;
    std::fill(image.begin(), image.end(), 0);
    mem_store_be_dword(image.data(), words[KEY_W_FREE_RECORD]);
    if (!key_write(key_record_offset(r), image.data(), file.rec_len)) return false;
    words[KEY_W_FREE_RECORD] = r + 1;
  }
  return true;
}

// Large format: record slots the directory names that are neither live nor
// free are freed. Blocks never linked stay where they are (a leak the
// checker names): nothing lists the blocks of the space.
bool settle_large(const Walk& w) {
  const uint32_t rec_len = g_key_file.rec_len;
  if (rec_len == 0) return true;
  std::unordered_set<uint64_t> taken(w.records.begin(), w.records.end());
  if (taken.size() != w.records.size()) return key_corrupt();
  uint64_t head = g_key_big.free_record;
  for (uint64_t steps = 0; head != 0; ++steps) {
    if (!key_big_data_ok(head) || !taken.insert(head).second) return key_corrupt();
    uint8_t link[6];
    if (!key_read(head, link, 6)) return false;
    if (link[0] != 0) return key_corrupt();
    head = be48_get(link);
  }
  std::vector<uint8_t> image(rec_len, 0);
  uint64_t limit = static_cast<uint64_t>(g_key_big.record_count) + taken.size() + LARGE_PAGE_ENTRIES;
  for (uint64_t n = 0; n < limit && n < LARGE_RECORD_LIMIT; ++n) {
    uint64_t data = key_big_record_pointer(n);
    if (g_key_status != 0) return false;
    if (data == 0 || taken.count(data) != 0) continue;
    if (key_big_record_number(data) != n) continue;  // a slot its number's owner does not name
    std::fill(image.begin(), image.end(), 0);
    be48_put(image.data(), g_key_big.free_record);
    if (!key_write(data, image.data(), rec_len)) return false;
    g_key_big.free_record = data;
    taken.insert(data);
  }
  return true;
}

}  // namespace

bool key_finish_stopped() {
  const KeyFile& file = g_key_file;
  Walk w;
  w.key_len = key_length();
  bool root_ok = true;
  if (!walk(w, key_root(), 0, 0, nullptr, nullptr, root_ok)) return false;
  if (!twins_in_place(w)) return key_corrupt();
  for (const KeyNode& node : w.rewrite) {
    if (!key_node_write(node)) return false;
  }
  if (!root_ok) {
    KeyNode root;
    if (!key_node_read(key_root(), root)) return false;
    root.parent = 0;
    if (!key_node_write(root)) return false;
  }
  for (uint64_t n : w.fix_parents) {
    KeyNode node;
    if (!key_node_read(n, node) || !key_set_children_parent(node)) return false;
  }
  if (!(key_large() ? settle_large(w) : settle_classic(w))) return false;
  uint32_t count = static_cast<uint32_t>(w.keys.size());
  if (key_large()) {
    g_key_big.record_count = count;
  } else {
    file.words[KEY_W_COUNT] = count;
  }
  *file.count = count;
  *file.mark = KIH_MARKER_F;
  return key_store_header();
}

bool key_settle_stopped() {
  if (!key_large() && !g_key_file.locked && !g_key_file.counts_current) {
    key_load_counts();
    if (g_key_status != 0) return false;
  }
  if (*g_key_file.mark != KIH_MARKER_CHANGING) return true;
  return key_finish_stopped();
}

bool key_change_begin() {
  *g_key_file.mark = KIH_MARKER_CHANGING;
  return key_store_header();
}

bool key_change_end() {
  *g_key_file.mark = KIH_MARKER_F;
  if (key_store_header()) return true;
  // The header on disk still says changing.
  *g_key_file.mark = KIH_MARKER_CHANGING;
  return false;
}

