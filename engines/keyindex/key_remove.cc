// REMOVE's part in the tree: the key taken out with the predecessor move,
// merging upwards and rebalancing, and its record freed.
#include <algorithm>
#include <cstring>

#include "engines/keyindex/key_tree.h"
#include "values/memory.h"

namespace {

// Merges node (at level of g_key_path) with a sibling while the two fit in
// one node, climbing; leaves in sib the balance that is still due.
bool merge_up(KeyNode& node, int& level, KeySibling& sib) {
  const uint32_t capacity = g_key_work.geometry.entries;
  bool merged = false;
  sib = KeySibling{};
  while (level > 0) {
    KeyNode& parent = sib.parent;
    if (!key_node_read(g_key_path.node[level - 1], parent)) return false;
    int j = -1;
    for (uint32_t i = 0; i <= parent.count(); ++i) {
      if (parent.child(i) == node.id) j = static_cast<int>(i);
    }
    if (j < 0) return key_corrupt();
    int dir;
    if (static_cast<uint32_t>(j) < parent.count()) {
      dir = 2;
      sib.sibling = parent.child(j + 1);
      sib.separator = static_cast<uint32_t>(j);
    } else {
      // A parent without entries (a merge below left it only this child,
      // its own sibling being full): nothing to merge with, and the tree
      // is sound as it is; an insert below fills it again.
      if (j == 0) return true;
      dir = 1;
      sib.sibling = parent.child(j - 1);
      sib.separator = static_cast<uint32_t>(j - 1);
    }
    KeyNode other;
    if (!key_node_read(sib.sibling, other)) return false;
    sib.level = level;
    key_trim_leaf(other, level - 1, &parent, static_cast<int>(dir == 2 ? j + 1 : j - 1));
    uint32_t k = node.count(), s = other.count();
    if (k + s >= capacity) {
      if (!merged && (k > s ? k - s : s - k) > 1) sib.dir = dir;
      return true;
    }
    merged = true;
    KeyNode& left = dir == 2 ? node : other;
    KeyNode& right = dir == 2 ? other : node;
    KeyEntry mid = parent.entries[sib.separator];
    mid.child = right.child0;
    KeyEntries seq = left.entries;
    seq.push_back(mid);
    seq.insert(seq.end(), right.entries.begin(), right.entries.end());
    if (level - 1 == 0 && parent.count() == 1) {
      // Root collapse: the merged content becomes the root, then the
      // former nodes are freed, the left one first.
      parent.parent = 0;
      parent.child0 = left.child0;
      parent.entries = std::move(seq);
      uint64_t left_id = left.id, right_id = right.id;
      if (!key_node_write(parent) || !key_set_children_parent(parent)) return false;
      if (!key_free_node(left_id) || !key_free_node(right_id)) return false;
      return true;
    }
    right.child0 = left.child0;
    right.entries = std::move(seq);
    if (!key_node_write(right) || !key_set_children_parent(right)) return false;
    uint32_t sep = sib.separator;
    if (sep == 0) {
      parent.child0 = right.id;
    } else {
      parent.entries[sep - 1].child = right.id;
    }
    parent.entries.erase(parent.entries.begin() + sep);
    if (!key_node_write(parent)) return false;
    if (!key_free_node(left.id)) return false;
    node = parent;
    --level;
  }
  return true;
}

// Takes the entry the search found (g_key_path) out of the tree.
bool remove_entry(const uint8_t* key) {
  int level = g_key_path.depth - 1;
  KeyNode found;
  if (!key_node_read(g_key_path.node[level], found)) return false;
  if (key_trim_leaf(found, level)) {
    // Copies a stopped operation left here go first.
    if (!key_node_write(found) || !key_tree_search(key)) return false;
    if (!g_key_work.found) return key_corrupt();
    level = g_key_path.depth - 1;
    if (!key_node_read(g_key_path.node[level], found)) return false;
  }
  uint32_t i = g_key_path.pos[level];
  if (i >= found.count()) return key_corrupt();
  KeyNode work;
  int work_level;
  uint64_t child = found.child(i);
  if (child != 0) {
    // The in-order predecessor moves up: the internal node is written
    // before the leaf gives the entry away.
    int lvl = level;
    KeyNode leaf;
    KeyNode above = found;
    uint32_t taken = i;  // the child of `above` the descent takes
    uint32_t key_len = key_length();
    for (;;) {
      if (++lvl >= KEY_MAX_DEPTH) return key_corrupt();
      // The bounds of the child taken, as a search would have set them.
      g_key_path.has_low[lvl] = taken > 0 || g_key_path.has_low[lvl - 1];
      if (taken > 0) std::memcpy(g_key_path.low[lvl], above.entries[taken - 1].key, key_len);
      else if (g_key_path.has_low[lvl]) std::memcpy(g_key_path.low[lvl], g_key_path.low[lvl - 1], key_len);
      g_key_path.has_high[lvl] = taken < above.count() || g_key_path.has_high[lvl - 1];
      if (taken < above.count()) std::memcpy(g_key_path.high[lvl], above.entries[taken].key, key_len);
      else if (g_key_path.has_high[lvl]) std::memcpy(g_key_path.high[lvl], g_key_path.high[lvl - 1], key_len);
      if (!key_node_read(child, leaf)) return false;
      g_key_path.node[lvl] = child;
      g_key_path.pos[lvl] = leaf.count();
      child = leaf.child(leaf.count());
      if (child == 0) break;
      above = leaf;
      taken = leaf.count();
    }
    if (leaf.count() == 0) return key_corrupt();
    KeyEntry& moved = leaf.entries.back();
    std::memcpy(found.entries[i].key, moved.key, sizeof moved.key);
    found.entries[i].record = moved.record;
    if (!key_node_write(found)) return false;
    leaf.entries.pop_back();
    if (!key_node_write(leaf)) return false;
    work = leaf;
    work_level = lvl;
    g_key_path.depth = lvl + 1;
  } else {
    found.entries.erase(found.entries.begin() + i);
    if (!key_node_write(found)) return false;
    work = found;
    work_level = level;
  }
  if (work_level == 0) return true;
  KeySibling sib;
  if (!merge_up(work, work_level, sib)) return false;
  while (sib.dir != 0 && work_level > 0) {
    if (!key_balance(work, sib, 0, nullptr)) return false;
    work = sib.parent;
    --work_level;
    if (!key_sibling_choice(work, work_level, sib, false)) return false;
  }
  return true;
}

}  // namespace

bool key_remove_key(const uint8_t* key, uint64_t record, uint64_t offset, uint64_t head) {
  const KeyFile& file = g_key_file;
  bool large = key_large();
  bool records = file.rec_len != 0;
  // The header marks the change; the key goes first, then the record's
  // free image, then the header that makes it the free-record head and
  // the index sound: a stop in between leaves the mark, and the next
  // writer frees the record. A key never stays on a freed record.
  bool ok = key_change_begin() && remove_entry(key);
  if (ok && records) {
    std::vector<uint8_t> image(file.rec_len, 0);
    if (large) {
      be48_put(image.data(), head);
    } else {
      mem_store_be_dword(image.data(), static_cast<uint32_t>(head));
    }
    ok = key_write(offset, image.data(), file.rec_len);
    if (ok && large) g_key_big.free_record = offset;
    if (ok && !large) file.words[KEY_W_FREE_RECORD] = static_cast<uint32_t>(record + 1);
  }
  if (!ok) return false;
  if (large) {
    if (g_key_big.record_count > 0) --g_key_big.record_count;
    *file.count = g_key_big.record_count;
  } else {
    if (file.words[KEY_W_COUNT] > 0) --file.words[KEY_W_COUNT];
    *file.count = file.words[KEY_W_COUNT];
  }
  return key_change_end();
}
