// REMOVE on a SORT/DIRECT file (operation 6): the key taken out of the
// index with the predecessor move, merging upwards and rebalancing, its
// record freed; and the index check that an index without the 'F' marker
// gets at open, with the conversion of free-node links stored one high.
#include <algorithm>
#include <cstring>

#include "files/io.h"
#include "files/key_index.h"

namespace {

uint64_t record_offset(uint64_t record) {
  const OpenFileState* state = g_cur_file;
  return static_cast<uint64_t>(state->block_size) * (state->index_blocks + 1) + record * state->rec_len;
}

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
      if (j == 0) return key_corrupt();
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
    std::vector<KeyEntry> seq = left.entries;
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
bool remove_entry() {
  int level = g_key_path.depth - 1;
  KeyNode found;
  if (!key_node_read(g_key_path.node[level], found)) return false;
  if (key_trim_leaf(found, level)) {
    // Copies a stopped operation left here go first.
    if (!key_node_write(found) || !key_search(g_cur_key)) return false;
    if (!(g_io_op_flags.bits & OPMOD_KEY_FOUND)) return key_corrupt();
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

// Takes the record's region before anything changes, so that a REMOVE
// refused as busy has changed nothing (and the WAITLOCK retry can run it
// again). True when the region is ours or needs no lock.
bool take_record_region(uint64_t record, uint64_t offset, bool& took) {
  OpenFileState* state = g_cur_file;
  RecordLockNode* node = g_cur_lock_node;
  took = false;
  if (node == nullptr || node->mode != 0) return true;
  bool token = state->lock_placement[0] == 'T';
  node->region = token ? state->lock_base - record : offset;
  if (!lock_record_region(0)) {
    if (g_io_status & ERRF_BUSY) g_io_op_flags.wait_lock = 1;
    return false;
  }
  took = true;
  return true;
}

// The zero byte over the index type that marks a conversion in progress.
bool mark_converting() {
  uint8_t zero = 0;
  return file_local_write(g_cur_file->block_size, &zero, 1);
}

}  // namespace

void key_remove() {
  if (!key_op_begin() || !key_settle_stopped()) return;
  OpenFileState* state = g_cur_file;
  bool large = key_is_large();
  uint32_t& bits = g_io_op_flags.bits;
  if (g_cur_key_valid) bits |= OPMOD_RELEASE_LOCK;
  uint32_t key_len = key_length();
  std::memset(g_cur_key, 0, sizeof g_cur_key);
  std::memcpy(g_cur_key, g_io_buffer, key_len);
  g_cur_key_valid = 0;
  g_cur_chan_pos_flag = 0;
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
  g_cur_chan_ctx.rec_number = 0;
  g_cur_chan_ctx.key_count = 0;
  if (!key_search(g_cur_key)) return;
  if (!(bits & OPMOD_KEY_FOUND)) {
    g_io_status |= ERRF_FAILED | ERRF_KEY;
    return;
  }
  bool records = state->rec_len != 0;
  // The record: its number (the large format keeps it in front of the
  // record) and where it lies.
  uint64_t record = g_record_ptr;
  uint64_t offset = 0;
  if (large && records) {
    offset = g_record_ptr;
    if (!key_big_data_ok(offset)) {
      key_corrupt();
      return;
    }
    record = key_big_record_number(offset);
  } else if (records) {
    offset = record_offset(record);
  }
  if (records && lock_lookup(record).code == 0) {
    g_io_status |= ERRF_FAILED | ERRF_TIMEOUT;
    return;
  }
  KeyPath path = g_key_path;
  uint64_t head;
  if (large) {
    head = g_key_big.free_record;
  } else {
    key_refresh_counts();
    if (g_io_status != 0) return;
    head = state->keyed_state[1];
    if (records && ((head >> 24) != 0 || head > state->keyed_state[0] || record >= state->keyed_state[0])) {
      key_corrupt();
      return;
    }
  }
  bool took = false;
  if (records && !take_record_region(record, offset, took)) return;
  g_key_path = path;
  // The header marks the change; the key goes first, then the record's
  // free image, then the header that makes it the free-record head and
  // the index sound: a stop in between leaves the mark, and the next
  // writer frees the record. A key never stays on a freed record.
  bool ok = key_change_begin() && remove_entry();
  if (ok && records) {
    std::vector<uint8_t> image(state->rec_len, 0);
    if (large) {
      be48_put(image.data(), head);
    } else {
      mem_store_be_dword(image.data(), static_cast<uint32_t>(head));
    }
    ok = file_local_write(offset, image.data(), state->rec_len);
    if (ok && large) g_key_big.free_record = offset;
    if (ok && !large) state->keyed_state[1] = static_cast<uint32_t>(record + 1);
  }
  if (ok) {
    if (large) {
      if (g_key_big.record_count > 0) --g_key_big.record_count;
      state->count = g_key_big.record_count;
    } else {
      if (state->keyed_state[4] > 0) --state->keyed_state[4];
      state->count = state->keyed_state[4];
    }
    ok = key_change_end();
  }
  // A write the disk refused in this live process leaves the change's
  // mark: settle it now (the record of a key that went out is freed, a key
  // that never went out stays), so the file is sound again at once.
  if (!ok) key_settle_failed();
  if (took) {
    ErrorFlagWord saved = g_io_status;
    lock_record_unregion();
    g_io_status |= saved;
  }
}

// ---- the index check ----------------------------------------------------------------

namespace {

// Rebuilds the free-node chain from the empty nodes and writes
// the header with type 3 and 'F': the end of a conversion, whether it ran
// here or was stopped in another process.
bool relink_free_nodes(const std::vector<uint32_t>& empty) {
  OpenFileState* state = g_cur_file;
  uint32_t block = g_key_work.geometry.block_size;
  // Highest first, as a run of frees from the lowest node up leaves it.
  for (size_t i = 0; i < empty.size(); ++i) {
    uint8_t image[1024] = {};
    mem_store_be_dword(image, i > 0 ? empty[i - 1] : 0);
    if (!file_local_write(static_cast<uint64_t>(empty[i] + 1) * block, image, block)) return false;
  }
  state->keyed_state[3] = empty.empty() ? 0 : empty.back();
  state->index_type = KIH_TYPE_CLASSIC;
  state->format_letter = KIH_MARKER_F;
  return key_store_header();
}

bool check_under_lock() {
  OpenFileState* state = g_cur_file;
  key_refresh_counts();
  if (g_io_status != 0) return false;
  uint8_t block_header[KIH_SIZE];
  if (file_os_read_retry(state->block_size, block_header, KIH_SIZE) == 0 && g_io_status != 0) return false;
  KeyedIndexHeader h = kih_get(block_header);
  if (h.type == KIH_TYPE_CLASSIC && h.marker == KIH_MARKER_F) {
    state->index_type = h.type;
    state->format_letter = h.marker;
    return true;  // another process finished it
  }
  if (h.type == KIH_TYPE_CLASSIC && h.marker == KIH_MARKER_CHANGING) {
    // A change stopped in another process: finish it.
    state->index_type = h.type;
    state->format_letter = KIH_MARKER_CHANGING;
    return key_finish_stopped();
  }
  bool converting = h.type == 0;
  state->index_type = KIH_TYPE_CLASSIC;
  if (state->keyed_state[4] == 0 && !converting) {
    state->keyed_state[2] = 2;
    state->keyed_state[3] = 0;
    state->format_letter = KIH_MARKER_F;
    return key_store_header();
  }
  uint32_t next_free = state->keyed_state[2];
  if (next_free < 2 || next_free > g_key_work.geometry.index_nodes) return key_corrupt();
  std::vector<uint32_t> empty, chain;
  uint64_t total = 0;
  KeyNode node;
  uint8_t link[4];
  for (uint32_t n = 1; n < next_free; ++n) {
    if (!key_node_read(n, node)) return false;
    total += node.count();
    if (node.count() == 0 && n != 1) {
      empty.push_back(n);
      if (file_os_read_retry(static_cast<uint64_t>(n + 1) * g_key_work.geometry.block_size, link, 4) == 0 &&
          g_io_status != 0) {
        return false;
      }
      if (uint32_t l = mem_load_be_dword(link); l != 0) chain.push_back(l);
    }
  }
  if (total != state->keyed_state[4]) return key_corrupt();
  if (converting) return relink_free_nodes(empty);
  state->format_letter = KIH_MARKER_F;
  if (empty.empty()) return key_store_header();
  if (state->keyed_state[3] != 0) chain.push_back(state->keyed_state[3]);
  std::sort(chain.begin(), chain.end());
  if (chain == empty) return key_store_header();
  for (uint32_t& l : chain) --l;
  if (chain != empty) return key_corrupt();
  // Links stored one high: mark the conversion, lower every link, then the
  // header with type 3 and 'F'. A stop in between leaves type 0, which the
  // next open finishes.
  if (!mark_converting()) return false;
  for (uint32_t n : empty) {
    uint64_t at = static_cast<uint64_t>(n + 1) * g_key_work.geometry.block_size;
    if (file_os_read_retry(at, link, 4) == 0 && g_io_status != 0) return false;
    uint32_t l = mem_load_be_dword(link);
    if (l == 0) continue;
    mem_store_be_dword(link, l - 1);
    if (!file_local_write(at, link, 4)) return false;
  }
  --state->keyed_state[3];
  state->index_type = KIH_TYPE_CLASSIC;
  return key_store_header();
}

}  // namespace

bool key_check_index() {
  OpenFileState* state = g_cur_file;
  g_key_work.geometry = key_geometry_load(state);
  g_key_node.id = 0;
  key_cache_clear();
  // The check writes under the update use lock, taken after giving up a
  // read use lock (two processes each holding one and waiting to raise it
  // would wait on each other); the header is read again once it is held.
  uint8_t had = state->use_lock_held;
  if (had != 0 && had != 1) lock_file_use(0);
  if (had != 1 && !lock_file_use(1)) return false;
  bool ok = check_under_lock();
  if (had != 1) {
    ErrorFlagWord saved = g_io_status;
    lock_file_use(0);
    if (had != 0) lock_file_use(had);
    g_io_status |= saved;
  }
  return ok && g_io_status == 0;
}
