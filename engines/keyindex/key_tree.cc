// The classic keyed index's tree: node images through the host and the
// operation's node cache, search, in-order stepping, node allocation and
// the insert with its sibling balance and splits. REMOVE's tree part is in
// key_remove.cc, the finish of a stopped change and the open-time check in
// key_settle.cc and key_check.cc, the large format's own parts in
// key_large.cc.
#include "engines/keyindex/key_tree.h"

#include <algorithm>
#include <utility>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "values/memory.h"

uint32_t g_key_status = 0;
KeyFile g_key_file;
KeyWorkArea g_key_work = {};
uint64_t g_record_ptr = 0;
KeyNode g_key_node;
KeyPath g_key_path;

namespace {

int64_t no_read(uint64_t, uint8_t*, uint32_t, bool) { return -1; }
bool no_write(uint64_t, const uint8_t*, uint32_t) { return false; }
void no_report(uint32_t) {}

}  // namespace

// Until a host is installed every transfer is refused.
KeyHost g_key_host = {no_read, no_write, no_report};

namespace {

// The node blocks read or written by the running operation. Every
// operation clears it at its start (another process may change the index
// between operations, never during one: it holds the use lock) unless the
// file is LOCKed by the same open-file state as before (then nothing else
// can change it), and every write of a block outside key_node_write
// forgets the block.
constexpr int NODE_CACHE = 4096;
const void* g_cache_owner = nullptr;
// What a search knows of the order of a kept block's entries: a block
// searched once is only counted; at its second search its entries are
// checked once, and a block in key order is then searched by halving,
// which finds the entry the scan from the left would. A block out of
// order (damage) is always scanned.
enum BlockOrder : uint8_t { ORDER_UNSEEN, ORDER_SEEN, ORDER_SORTED, ORDER_UNSORTED };
struct CachedBlock {
  uint64_t id;
  uint8_t block[1024];
  BlockOrder order;
};
struct CacheRelease {
  void operator()(CachedBlock* p) const { mem_host_free(p); }
};
// Allocated on first use and left uninitialised: a slot is written before it
// is read, and a zeroed 4 MiB table would fault in every page at start-up,
// where the configuration's one small index is all that is read. The cache
// only saves reads: when memory is short it is smaller, or there is none.
std::unique_ptr<CachedBlock[], CacheRelease> g_cache;
int g_cache_slots = 0;
bool g_cache_tried = false;
std::unordered_map<uint64_t, int> g_cache_index;  // id -> slot
int g_cache_used = 0;
int g_cache_next = 0;
// Moves with every change of the cache's blocks. g_key_node was parsed
// from block s_parsed_id at s_parsed_gen: while both hold, reading that
// node into g_key_node again need not parse it (a scan reads its leaf at
// every step). Every other assignment of g_key_node forgets it.
uint64_t s_cache_gen = 1;
uint64_t s_parsed_id = 0;
uint64_t s_parsed_gen = 0;
// A search that met its key for a READ (no parse_hit) keeps only that
// entry, not the leaf: s_hit_node/s_hit_at name where it stands while
// g_key_node is unread (id 0). The start of the next operation, and
// every assignment of g_key_node, forget it.
KeyEntry s_hit;
uint64_t s_hit_node = 0;
uint32_t s_hit_at = 0;

void cache_allocate() {
  g_cache_tried = true;
  for (int n = NODE_CACHE; n > 0 && !g_cache; n /= 2) {
    g_cache.reset(static_cast<CachedBlock*>(mem_host_alloc(sizeof(CachedBlock) * n)));
    if (g_cache) g_cache_slots = n;
  }
}

const uint8_t* cache_find(uint64_t id) {
  auto it = g_cache_index.find(id);
  return it != g_cache_index.end() ? g_cache[it->second].block : nullptr;
}

void cache_put(uint64_t id, const uint8_t* block, uint32_t size) {
  ++s_cache_gen;
  if (!g_cache_tried) cache_allocate();
  if (g_cache_slots == 0) return;
  int slot;
  auto it = g_cache_index.find(id);
  if (it != g_cache_index.end()) {
    slot = it->second;
  } else {
    if (g_cache_used < g_cache_slots) {
      slot = g_cache_used++;
    } else {
      // Round robin: a block in constant use (the root) comes back at once.
      slot = g_cache_next;
      g_cache_next = (g_cache_next + 1) % g_cache_slots;
      g_cache_index.erase(g_cache[slot].id);
    }
    g_cache_index[id] = slot;
  }
  g_cache[slot].id = id;
  g_cache[slot].order = ORDER_UNSEEN;
  std::memcpy(g_cache[slot].block, block, size);
}

// The order mark of a block node_block or cache_find returned.
BlockOrder& order_of(const uint8_t* block) {
  return reinterpret_cast<CachedBlock*>(const_cast<uint8_t*>(block) - offsetof(CachedBlock, block))->order;
}

bool entries_sorted(const uint8_t* entries, uint32_t count, uint32_t size, uint32_t key_len) {
  for (uint32_t i = 1; i < count; ++i, entries += size) {
    if (key_cmp(entries, entries + size, key_len) > 0) return false;
  }
  return true;
}

int compare(const uint8_t* a, const uint8_t* b) { return key_cmp(a, b, key_length()); }

// The first eight bytes of a key as a number in key order.
uint64_t key_prefix(const uint8_t* key) {
  uint64_t v;
  std::memcpy(&v, key, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

uint64_t node_offset(uint64_t n) {
  if (key_large()) return n;
  return (n + 1) * g_key_work.geometry.block_size;
}

}  // namespace

bool key_node_in_range(uint64_t n) {
  if (key_large()) return n >= LARGE_FIRST_OFFSET && n <= g_key_big.next_free && g_key_big.next_free - n >= LARGE_BLOCK;
  return n >= 1 && n < g_key_work.geometry.index_nodes;
}

namespace {

bool node_in_range(uint64_t n) { return key_node_in_range(n); }

// The index of child among node's children, or -1.
int child_index(const KeyNode& node, uint64_t child) {
  for (uint32_t i = 0; i <= node.count(); ++i) {
    if (node.child(i) == child) return static_cast<int>(i);
  }
  return -1;
}

// Position on the smallest key above (next) or the largest below (!next)
// key, by a descent from the root: the stepping of a node whose stored
// parent does not list it.
bool step_by_descent(const uint8_t* key, bool next) {
  uint64_t n = key_root();
  uint64_t best_node = 0;
  uint32_t best_pos = 0;
  KeyNode node;
  for (int depth = 0; n != 0; ++depth) {
    if (depth >= KEY_MAX_DEPTH || !key_node_read(n, node)) return depth >= KEY_MAX_DEPTH ? key_corrupt() : false;
    uint32_t i = 0;
    if (next) {
      while (i < node.count() && compare(node.entries[i].key, key) <= 0) ++i;
      if (i < node.count()) best_node = n, best_pos = i;
    } else {
      while (i < node.count() && compare(node.entries[i].key, key) < 0) ++i;
      if (i > 0) best_node = n, best_pos = i - 1;
    }
    n = node.child(i);
  }
  if (best_node == 0) {
    g_key_work.node = 0;
    g_key_work.entry = next ? g_key_node.count() : 0;
    g_record_ptr = KEY_RECORD_NONE;
    if (!next) key_end();
    return true;
  }
  if (!key_node_read(best_node, g_key_node)) return false;
  g_key_work.node = best_node;
  g_key_work.entry = best_pos;
  g_record_ptr = g_key_node.entries[best_pos].record;
  return true;
}

// Descends from child to the leftmost (or rightmost) leaf.
bool descend_edge(uint64_t child, bool leftmost) {
  for (int depth = 0;; ++depth) {
    if (depth >= KEY_MAX_DEPTH) return key_corrupt();
    if (!key_node_read(child, g_key_node)) return false;
    uint64_t next = leftmost ? g_key_node.child0 : g_key_node.child(g_key_node.count());
    g_key_work.node = child;
    if (next == 0) {
      // An empty leaf (a removal stopped before its merge) leaves the
      // position on no entry; the guarded step goes on from the key.
      g_key_work.entry = leftmost || g_key_node.count() == 0 ? 0 : g_key_node.count() - 1;
      return true;
    }
    child = next;
  }
}

void set_record_ptr() {
  const KeyEntry* e = key_current_entry();
  g_record_ptr = e != nullptr ? e->record : KEY_RECORD_NONE;
}

// The entry sequence of a node with entry inserted at pos.
KeyEntries with_entry(const KeyNode& node, uint32_t pos, const KeyEntry& entry) {
  KeyEntries seq = node.entries;
  seq.insert(seq.begin() + std::min<size_t>(pos, seq.size()), entry);
  return seq;
}

bool split_root(KeyNode& root, uint32_t pos, const KeyEntry& entry);

// Splits the full non-root node at level of the search path, with entry
// going in at pos.
bool split(KeyNode& node, int level, uint32_t pos, const KeyEntry& entry) {
  KeyEntries seq = with_entry(node, pos, entry);
  uint32_t c = node.count();
  uint32_t t = (c + 1) / 2;
  uint64_t parent_id = g_key_path.node[level - 1];
  uint64_t fresh = key_alloc_node();
  if (fresh == 0) return false;
  KeyNode right;
  right.id = fresh;
  right.parent = parent_id;
  right.child0 = seq[t].child;
  right.entries.assign(seq.begin() + t + 1, seq.end());
  node.entries.assign(seq.begin(), seq.begin() + t);
  KeyEntry up = seq[t];
  up.child = fresh;
  if (!key_node_write(right)) return false;

  KeyNode parent;
  if (!key_node_read(parent_id, parent)) return false;
  int j = child_index(parent, node.id);
  if (j < 0) return key_corrupt();
  if (parent.count() < g_key_work.geometry.entries) {
    parent.entries.insert(parent.entries.begin() + j, up);
    if (!key_node_write(parent)) return false;
    if (!key_set_children_parent(right)) return false;
    if (!key_node_write(node)) return false;
    KeySibling sib;
    if (level - 1 > 0) {
      if (!key_sibling_choice(parent, level - 1, sib, false)) return false;
      if (sib.dir != 0) return key_balance(parent, sib, 0, nullptr);
    }
    return true;
  }
  // The parent is full: the new node is linked by the parent's own split,
  // which may also move node under another parent.
  bool ok = level - 1 == 0 ? split_root(parent, static_cast<uint32_t>(j), up)
                           : split(parent, level - 1, static_cast<uint32_t>(j), up);
  if (!ok) return false;
  if (!key_set_children_parent(right)) return false;
  uint8_t field[8];
  uint32_t width = g_key_work.geometry.node_ptr;
  if (!key_read(node_offset(node.id) + 1, field, width)) return false;
  node.parent = key_be_get(field, width);
  return key_node_write(node);
}

bool split_root(KeyNode& root, uint32_t pos, const KeyEntry& entry) {
  KeyEntries seq = with_entry(root, pos, entry);
  uint32_t u = root.count() / 2;
  uint64_t left_id = key_alloc_node();
  if (left_id == 0) return false;
  uint64_t right_id = key_alloc_node();
  if (right_id == 0) return false;
  KeyNode left, right;
  left.id = left_id;
  left.parent = root.id;
  left.child0 = root.child0;
  left.entries.assign(seq.begin(), seq.begin() + u);
  right.id = right_id;
  right.parent = root.id;
  right.child0 = seq[u].child;
  right.entries.assign(seq.begin() + u + 1, seq.end());
  KeyEntry up = seq[u];
  up.child = right_id;
  root.parent = 0;
  root.child0 = left_id;
  root.entries.assign(1, up);
  if (!key_node_write(left) || !key_node_write(right) || !key_node_write(root)) return false;
  return key_set_children_parent(left) && key_set_children_parent(right);
}

}  // namespace

// ---- images -----------------------------------------------------------------------

uint32_t key_length() { return g_key_work.geometry.key_rec_size - g_key_work.geometry.rec_ptr; }

bool key_corrupt() {
  g_key_status |= KEY_ST_DAMAGED;
  g_key_host.report(KEY_ST_DAMAGED);
  return false;
}

bool key_end() {
  g_key_status |= KEY_ST_END;
  g_key_host.report(KEY_ST_END);
  return false;
}

bool key_read(uint64_t at, uint8_t* buffer, uint32_t length, bool index) {
  if (g_key_host.read_at(at, buffer, length, index) >= 0) return true;
  g_key_status |= KEY_ST_HOST;
  return false;
}

bool key_write(uint64_t at, const uint8_t* buffer, uint32_t length) {
  if (g_key_host.write_at(at, buffer, length)) return true;
  g_key_status |= KEY_ST_HOST;
  return false;
}

uint64_t key_record_offset(uint64_t record) {
  return static_cast<uint64_t>(g_key_file.block_size) * (g_key_file.index_blocks + 1) + record * g_key_file.rec_len;
}

void key_cache_clear() {
  s_hit_node = 0;
  ++s_cache_gen;
  if (g_cache_used != 0) g_cache_index.clear();
  g_cache_used = 0;
  g_cache_next = 0;
  g_cache_owner = nullptr;
}

bool key_cache_keep(const void* identity, bool locked) {
  s_hit_node = 0;
  bool keep = identity != nullptr && locked && g_cache_owner == identity;
  if (!keep) key_cache_clear();
  g_cache_owner = identity;
  return keep;
}

void key_cache_forget(uint64_t id) {
  ++s_cache_gen;
  auto it = g_cache_index.find(id);
  if (it == g_cache_index.end()) return;
  g_cache[it->second].id = 0;  // the slot holds nothing until reused
  g_cache_index.erase(it);
}

namespace {

// The image of node n, from the cache or read into it; null on a status.
// Valid until the next block comes into the cache.
const uint8_t* node_block(uint64_t n) {
  if (!node_in_range(n)) {
    key_corrupt();
    return nullptr;
  }
  const KeyGeometry& g = g_key_work.geometry;
  if (const uint8_t* block = cache_find(n)) return block;
  uint8_t fresh[1024];
  int64_t got = g_key_host.read_at(node_offset(n), fresh, g.block_size, true);
  if (got < 0) {
    g_key_status |= KEY_ST_HOST;
    return nullptr;
  }
  // A node the file no longer holds (a file cut short) is damage, not an
  // empty node.
  if (got < g.block_size) {
    key_corrupt();
    return nullptr;
  }
  cache_put(n, fresh, g.block_size);
  return cache_find(n);
}

}  // namespace

bool key_node_read(uint64_t n, KeyNode& out) {
  const bool into_position = &out == &g_key_node;
  // The generation moves with every block that enters or leaves the
  // cache: unmoved, block n is still there as it was parsed.
  if (into_position && n == s_parsed_id && s_parsed_gen == s_cache_gen && node_in_range(n) && g_cache_slots != 0) {
    out.id = n;
    return true;
  }
  if (into_position) {
    s_parsed_id = 0;
    s_hit_node = 0;
  }
  const uint8_t* block = node_block(n);
  if (block == nullptr) return false;
  if (!key_node_parse(g_key_work.geometry, key_length(), block, out)) return key_corrupt();
  out.id = n;
  if (into_position) {
    s_parsed_id = n;
    s_parsed_gen = s_cache_gen;
  }
  return true;
}

const uint8_t* key_block_kept(const void* identity, uint64_t n) {
  // The last block asked for, while nothing entered or left the cache: a
  // scan asks for its leaf at every step.
  static const void* s_memo_owner = nullptr;
  static uint64_t s_memo_id = 0;
  static uint64_t s_memo_gen = 0;
  static const uint8_t* s_memo_block = nullptr;
  if (n == 0 || identity == nullptr || identity != g_cache_owner || g_cache_slots == 0) return nullptr;
  if (n == s_memo_id && s_memo_gen == s_cache_gen && s_memo_owner == identity) return s_memo_block;
  const uint8_t* block = cache_find(n);
  if (block == nullptr) return nullptr;
  s_memo_owner = identity;
  s_memo_id = n;
  s_memo_gen = s_cache_gen;
  s_memo_block = block;
  return block;
}

void key_set_position_node(const KeyNode& node) {
  s_parsed_id = 0;
  s_hit_node = 0;
  g_key_node = node;
}

namespace {

// g_key_node becomes node n, which key_node_read has just parsed from the
// cache (nothing entered or left it since): still as the cache holds it,
// so the next operation's read of n into the position need not parse it.
void position_on_parsed(uint64_t n, KeyNode& node) {
  g_key_node = std::move(node);
  s_hit_node = 0;
  s_parsed_id = g_cache_slots != 0 ? n : 0;
  s_parsed_gen = s_cache_gen;
}

}  // namespace

bool key_node_write(const KeyNode& node) {
  if (!node_in_range(node.id) || node.count() > g_key_work.geometry.entries) return key_corrupt();
  uint8_t block[1024];
  key_node_build(g_key_work.geometry, key_length(), node, block);
  if (!key_write(node_offset(node.id), block, g_key_work.geometry.block_size)) {
    key_cache_forget(node.id);
    return false;
  }
  cache_put(node.id, block, g_key_work.geometry.block_size);
  return true;
}

namespace {

// Writes field (the parent's number, width bytes) into child's parent field.
bool set_parent_field(uint64_t child, const uint8_t* field, uint32_t width) {
  if (!node_in_range(child)) return key_corrupt();
  if (!key_write(node_offset(child) + 1, field, width)) {
    key_cache_forget(child);
    return false;
  }
  // The kept image takes the same bytes: the next read of the child
  // need not go to the file for them.
  auto it = g_cache_index.find(child);
  if (it != g_cache_index.end()) {
    ++s_cache_gen;
    std::memcpy(g_cache[it->second].block + 1, field, width);
  }
  return true;
}

}  // namespace

bool key_set_children_parent(const KeyNode& node) {
  uint32_t width = g_key_work.geometry.node_ptr;
  uint8_t field[8];
  key_be_put(field, width, node.id);
  for (uint32_t i = 0; i <= node.count(); ++i) {
    uint64_t child = node.child(i);
    if (child != 0 && !set_parent_field(child, field, width)) return false;
  }
  return true;
}

bool key_store_header() { return key_large() ? key_big_store_header() : key_classic_store_header(); }

uint64_t key_alloc_node() {
  if (key_large()) return key_big_alloc_block();
  uint32_t* words = g_key_file.words;
  uint32_t head = words[KEY_W_FREE_NODE];
  uint32_t n;
  if (head != 0) {
    // The root is never on the list; anything else outside the index is
    // damage, not a node to hand out.
    if (head < 2 || !node_in_range(head) || head >= words[KEY_W_NEXT_NODE]) return key_corrupt();
    uint8_t link[4];
    if (!key_read(node_offset(head), link, 4)) return 0;
    n = head;
    words[KEY_W_FREE_NODE] = mem_load_be_dword(link);
  } else {
    n = words[KEY_W_NEXT_NODE];
    if (!node_in_range(n)) return key_corrupt();
    words[KEY_W_NEXT_NODE] = n + 1;
  }
  if (!key_store_header()) return 0;
  return n;
}

bool key_free_node(uint64_t n) {
  if (key_large()) return key_big_free_block(n);
  if (n < 2 || !node_in_range(n)) return key_corrupt();
  uint32_t* words = g_key_file.words;
  uint8_t block[1024] = {};
  mem_store_be_dword(block, words[KEY_W_FREE_NODE]);
  key_cache_forget(n);
  if (!key_write(node_offset(n), block, g_key_work.geometry.block_size)) return false;
  words[KEY_W_FREE_NODE] = static_cast<uint32_t>(n);
  return key_store_header();
}

// ---- search and stepping ----------------------------------------------------------------

bool key_step_beyond(const uint8_t* key, bool next) { return step_by_descent(key, next); }

bool key_tree_search(const uint8_t* key, bool parse_miss, bool parse_hit) {
  s_hit_node = 0;
  g_key_work.found = false;
  g_key_path.depth = 0;
  g_key_path.has_low[0] = false;
  g_key_path.has_high[0] = false;
  uint64_t n = key_root();
  uint32_t key_len = key_length();
  const KeyGeometry& g = g_key_work.geometry;
  const uint32_t p = g.node_ptr;
  const uint64_t kp = key_len >= 8 ? key_prefix(key) : 0;
  // The descent scans the images; only the last node is parsed.
  for (;;) {
    if (g_key_path.depth >= KEY_MAX_DEPTH) return key_corrupt();
    const uint8_t* block = node_block(n);
    if (block == nullptr) return false;
    uint32_t count = block[0];
    if (count > g.entries) return key_corrupt();
    const uint8_t* entries = block + 1 + 2 * p;
    uint32_t i = 0;
    int c = 1;
    BlockOrder& order = order_of(block);
    if (order == ORDER_SEEN) {
      order = entries_sorted(entries, count, g.entry_size, key_len) ? ORDER_SORTED : ORDER_UNSORTED;
    } else if (order == ORDER_UNSEEN) {
      order = ORDER_SEEN;
    }
    if (order == ORDER_SORTED) {
      // The first entry not below the key, by halving.
      uint32_t hi = count;
      while (i < hi) {
        const uint32_t mid = i + (hi - i) / 2;
        const uint8_t* at = entries + mid * g.entry_size;
        int m;
        if (key_len >= 8) {
          const uint64_t ep = key_prefix(at);
          m = ep < kp ? -1 : ep > kp ? 1 : key_cmp(at, key, key_len);
        } else {
          m = key_cmp(at, key, key_len);
        }
        if (m < 0) {
          i = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (i < count) c = key_cmp(entries + i * g.entry_size, key, key_len);
    } else if (key_len >= 8) {
      // The first eight bytes as one number order all entries but those
      // that share them with the key, which are compared whole.
      for (const uint8_t* at = entries; i < count; ++i, at += g.entry_size) {
        const uint64_t ep = key_prefix(at);
        if (ep < kp) continue;
        c = ep > kp ? 1 : key_cmp(at, key, key_len);
        if (c >= 0) break;
      }
    } else {
      while (i < count && (c = key_cmp(entries + i * g.entry_size, key, key_len)) < 0) ++i;
    }
    int d = g_key_path.depth;
    g_key_path.node[d] = n;
    g_key_path.pos[d] = i;
    ++g_key_path.depth;
    if (d + 1 < KEY_MAX_DEPTH) {
      // The bounds of the child at i.
      g_key_path.has_low[d + 1] = i > 0 || g_key_path.has_low[d];
      const uint8_t* low = i > 0 ? entries + (i - 1) * g.entry_size : g_key_path.low[d];
      if (g_key_path.has_low[d + 1]) std::memmove(g_key_path.low[d + 1], low, key_len);
      g_key_path.has_high[d + 1] = i < count || g_key_path.has_high[d];
      const uint8_t* high = i < count ? entries + i * g.entry_size : g_key_path.high[d];
      if (g_key_path.has_high[d + 1]) std::memmove(g_key_path.high[d + 1], high, key_len);
    }
    uint64_t child = i == 0 ? key_be_get(block + 1 + p, p)
                            : key_be_get(entries + (i - 1) * g.entry_size + g.key_rec_size, p);
    bool found = i < count && c == 0;
    if (found && !parse_hit) {
      // A READ needs the entry it met, not the leaf: the entry is taken
      // from the image as the parse would take it.
      const uint8_t* at = entries + i * g.entry_size;
      std::memcpy(s_hit.key, at, key_len);
      const uint32_t r = g.rec_ptr;
      s_hit.record = r != 0 ? key_be_get(at + key_len, r) : 0;
      s_hit.child = key_be_get(at + key_len + r, p);
      s_hit_node = n;
      s_hit_at = i;
      g_key_node.id = 0;
      g_key_work.node = n;
      g_key_work.entry = i;
      g_key_work.found = true;
      g_record_ptr = s_hit.record;
      return true;
    }
    if (!found && child == 0 && !parse_miss) {
      // The insert that follows works on the leaf's image: the position's
      // node is read again only if someone asks for it.
      g_key_node.id = 0;
      g_key_work.node = n;
      g_key_work.entry = i;
      g_record_ptr = 0;
      return true;
    }
    if (found || child == 0) {
      if (!key_node_read(n, g_key_node)) return false;
      g_key_work.node = n;
      g_key_work.entry = i;
      if (found) {
        g_key_work.found = true;
        g_record_ptr = g_key_node.entries[i].record;
      } else {
        g_record_ptr = 0;
      }
      return true;
    }
    n = child;
  }
}

const KeyEntry* key_current_entry() {
  if (g_key_work.node == 0) return nullptr;
  if (g_key_node.id == 0 && s_hit_node == g_key_work.node && s_hit_at == g_key_work.entry) return &s_hit;
  if (g_key_node.id != g_key_work.node) return nullptr;
  if (g_key_work.entry >= g_key_node.count()) return nullptr;
  return &g_key_node.entries[g_key_work.entry];
}

namespace {

bool step_next();
bool step_prev();

// A step through the stored links that does not move past the key it
// started from (a copy a stopped change left, a link a damaged byte
// bent back) goes on by a descent from the root instead: every step then
// moves strictly on, so a scan ends whatever the links say.
bool guarded_step(bool next) {
  if (g_key_work.node != 0 && g_key_node.id != g_key_work.node && !key_node_read(g_key_work.node, g_key_node)) {
    return false;
  }
  // The key the step starts from: the entry at the position, or, stepping
  // on from past a node's last entry, that entry.
  const bool in_node = g_key_work.node != 0 && g_key_node.id == g_key_work.node && g_key_node.count() != 0;
  const bool have_ref = in_node && (next || g_key_work.entry < g_key_node.count());
  uint8_t ref[KEY_AREA];  // its first key_length() bytes, when have_ref
  if (have_ref) {
    uint32_t at = std::min(g_key_work.entry, g_key_node.count() - 1);
    std::memcpy(ref, g_key_node.entries[at].key, key_length());
  }
  if (!(next ? step_next() : step_prev())) return false;
  const KeyEntry* e = key_current_entry();
  if (!have_ref) return true;
  if (e == nullptr) return g_key_work.node == 0 ? true : step_by_descent(ref, next);
  int c = compare(e->key, ref);
  if (next ? c > 0 : c < 0) return true;
  return step_by_descent(ref, next);
}

}  // namespace

bool key_next_entry() { return guarded_step(true); }
bool key_prev_entry() { return guarded_step(false); }

namespace {

bool step_next() {
  if (g_key_work.node == 0) return true;
  if (g_key_node.id != g_key_work.node && !key_node_read(g_key_work.node, g_key_node)) {
    return false;
  }
  uint32_t pos = g_key_work.entry;
  uint8_t ref[KEY_AREA];  // its first key_length() bytes, when have_ref
  bool have_ref = g_key_node.count() != 0;
  if (have_ref) std::memcpy(ref, g_key_node.entries[std::min(pos, g_key_node.count() - 1)].key, key_length());
  if (pos < g_key_node.count()) ++pos;
  g_key_work.entry = pos;
  uint64_t child = pos <= g_key_node.count() ? g_key_node.child(pos) : 0;
  if (child != 0) {
    if (!descend_edge(child, true)) return false;
    set_record_ptr();
    return true;
  }
  if (pos < g_key_node.count()) {
    set_record_ptr();
    return true;
  }
  // Climb through the stored parent fields.
  KeyNode parent;
  uint64_t cur = g_key_node.id;
  uint64_t up = g_key_node.parent;
  for (int depth = 0;; ++depth) {
    if (up == 0) {
      g_key_work.node = 0;
      g_record_ptr = KEY_RECORD_NONE;
      return true;
    }
    if (depth >= KEY_MAX_DEPTH) return key_corrupt();
    if (!key_node_read(up, parent)) return false;
    int j = child_index(parent, cur);
    if (j < 0) return have_ref ? step_by_descent(ref, true) : key_corrupt();
    if (static_cast<uint32_t>(j) < parent.count()) {
      position_on_parsed(up, parent);
      g_key_work.node = up;
      g_key_work.entry = static_cast<uint32_t>(j);
      set_record_ptr();
      return true;
    }
    cur = up;
    up = parent.parent;
  }
}

bool step_prev() {
  auto at_start = [] {
    g_key_work.node = 0;
    g_key_work.entry = 0;
    g_record_ptr = KEY_RECORD_NONE;
    key_end();
    return true;
  };
  if (g_key_work.node == 0) return at_start();
  if (g_key_node.id != g_key_work.node && !key_node_read(g_key_work.node, g_key_node)) {
    return false;
  }
  uint32_t pos = std::min(g_key_work.entry, g_key_node.count());
  uint8_t ref[KEY_AREA];  // its first key_length() bytes, when have_ref
  bool have_ref = g_key_node.count() != 0;
  if (have_ref) std::memcpy(ref, g_key_node.entries[std::min(pos, g_key_node.count() - 1)].key, key_length());
  uint64_t child = g_key_node.child(pos);
  if (child != 0) {
    if (!descend_edge(child, false)) return false;
    set_record_ptr();
    return true;
  }
  if (pos > 0) {
    g_key_work.entry = pos - 1;
    set_record_ptr();
    return true;
  }
  KeyNode parent;
  uint64_t cur = g_key_node.id;
  uint64_t up = g_key_node.parent;
  for (int depth = 0;; ++depth) {
    if (up == 0) return at_start();
    if (depth >= KEY_MAX_DEPTH) return key_corrupt();
    if (!key_node_read(up, parent)) return false;
    int j = child_index(parent, cur);
    if (j < 0) return have_ref ? step_by_descent(ref, false) : key_corrupt();
    if (j > 0) {
      position_on_parsed(up, parent);
      g_key_work.node = up;
      g_key_work.entry = static_cast<uint32_t>(j - 1);
      set_record_ptr();
      return true;
    }
    cur = up;
    up = parent.parent;
  }
}

}  // namespace

// ---- insert ---------------------------------------------------------------------------------

bool key_trim_leaf(KeyNode& node, int level, const KeyNode* parent, int index) {
  if (node.child0 != 0 || level < 0 || level >= KEY_MAX_DEPTH) return false;
  const uint8_t* low = nullptr;
  const uint8_t* high = nullptr;
  if (parent == nullptr) {
    if (g_key_path.has_low[level]) low = g_key_path.low[level];
    if (g_key_path.has_high[level]) high = g_key_path.high[level];
  } else {
    uint32_t j = static_cast<uint32_t>(index);
    low = j > 0 ? parent->entries[j - 1].key : (g_key_path.has_low[level] ? g_key_path.low[level] : nullptr);
    high = j < parent->count() ? parent->entries[j].key : (g_key_path.has_high[level] ? g_key_path.high[level] : nullptr);
  }
  size_t before = node.entries.size();
  // Every insert checks its leaf, where nothing is out of place: with
  // keys of eight bytes or more, the first eight of each, as one number,
  // settle the comparison unless they equal the bound's.
  const uint32_t key_len = key_length();
  const bool by_prefix = key_len >= 8;
  const uint64_t low_prefix = low != nullptr && by_prefix ? key_prefix(low) : 0;
  const uint64_t high_prefix = high != nullptr && by_prefix ? key_prefix(high) : 0;
  auto out_of_place = [&](const KeyEntry& e) {
    if (by_prefix) {
      const uint64_t p = key_prefix(e.key);
      if (low != nullptr && (p < low_prefix || (p == low_prefix && compare(e.key, low) <= 0))) return true;
      return high != nullptr && (p > high_prefix || (p == high_prefix && compare(e.key, high) >= 0));
    }
    return (low != nullptr && compare(e.key, low) <= 0) || (high != nullptr && compare(e.key, high) >= 0);
  };
  node.entries.erase(std::remove_if(node.entries.begin(), node.entries.end(), out_of_place), node.entries.end());
  return node.entries.size() != before;
}

namespace {

// Child i of the node image block (0: the leftmost).
uint64_t raw_child(const uint8_t* block, uint32_t i) {
  const KeyGeometry& g = g_key_work.geometry;
  const uint32_t p = g.node_ptr;
  if (i == 0) return key_be_get(block + 1 + p, p);
  return key_be_get(block + 1 + 2 * p + (i - 1) * g.entry_size + key_length() + g.rec_ptr, p);
}

// A link of width W (known at compile time) as a number whose equality and
// zero are the link's: the loops over a node's children below run once a
// lookup, so the width's switch stays outside them.
template <uint32_t W>
inline uint64_t link_bits(const uint8_t* at) {
  if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
  } else if constexpr (W == 3) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return uint64_t{v} | uint64_t{at[2]} << 16;
  } else if constexpr (W == 6) {
    uint32_t v;
    uint16_t u;
    std::memcpy(&v, at, 4);
    std::memcpy(&u, at + 4, 2);
    return uint64_t{v} | uint64_t{u} << 32;
  } else {
    return key_be_get(at, W);
  }
}

// The first position among the children of the node image block (count
// entries) whose link has the bits `want`, or -1.
template <uint32_t W>
int find_link(const uint8_t* block, uint32_t count, uint64_t want) {
  const KeyGeometry& g = g_key_work.geometry;
  if (link_bits<W>(block + 1 + W) == want) return 0;
  const uint8_t* at = block + 1 + 2 * W + g.key_rec_size;
  for (uint32_t i = 1; i <= count; ++i, at += g.entry_size) {
    if (link_bits<W>(at) == want) return static_cast<int>(i);
  }
  return -1;
}

// The first position among the children of the node image block (count
// entries) that links child, or -1: the choice of a sibling looks its
// node up in the parent at every insert.
int image_child_index(const uint8_t* block, uint32_t count, uint64_t child) {
  const uint32_t p = g_key_work.geometry.node_ptr;
  uint8_t want[8] = {};
  key_be_put(want, p, child);
  switch (p) {
    case 2: return find_link<2>(block, count, link_bits<2>(want));
    case 3: return find_link<3>(block, count, link_bits<3>(want));
    case 6: return find_link<6>(block, count, link_bits<6>(want));
    default:
      for (uint32_t i = 0; i <= count; ++i) {
        if (raw_child(block, i) == child) return static_cast<int>(i);
      }
      return -1;
  }
}

// The positions of the children of the node image block (count entries)
// with a link that is not zero, in order, into out; their number.
template <uint32_t W>
uint32_t linked_children(const uint8_t* block, uint32_t count, uint32_t* out) {
  const KeyGeometry& g = g_key_work.geometry;
  uint32_t n = 0;
  if (link_bits<W>(block + 1 + W) != 0) out[n++] = 0;
  const uint8_t* at = block + 1 + 2 * W + g.key_rec_size;
  for (uint32_t i = 1; i <= count; ++i, at += g.entry_size) {
    if (link_bits<W>(at) != 0) [[unlikely]] out[n++] = i;
  }
  return n;
}

uint32_t image_linked_children(const uint8_t* block, uint32_t count, uint32_t* out) {
  switch (g_key_work.geometry.node_ptr) {
    case 2: return linked_children<2>(block, count, out);
    case 3: return linked_children<3>(block, count, out);
    case 6: return linked_children<6>(block, count, out);
    default: {
      uint32_t n = 0;
      for (uint32_t i = 0; i <= count; ++i) {
        if (raw_child(block, i) != 0) out[n++] = i;
      }
      return n;
    }
  }
}

}  // namespace

namespace {

// key_sibling_choice for node id with count entries, without the parent's
// parse: out.parent is left as it was.
bool sibling_of(uint64_t id, uint32_t count, int level, KeySibling& out, bool any) {
  out.dir = 0;
  out.level = level;
  out.sibling = 0;
  out.separator = 0;
  if (level <= 0) return true;
  // Most inserts balance nothing: the choice reads the parent's and the
  // sibling's images for a child link and a count.
  const uint64_t parent_id = g_key_path.node[level - 1];
  const uint8_t* block = node_block(parent_id);
  if (block == nullptr) return false;
  const uint32_t pc = block[0];
  if (pc > g_key_work.geometry.entries) return key_corrupt();
  const int j = image_child_index(block, pc, id);
  if (j < 0) return key_corrupt();
  int dir;
  if (static_cast<uint32_t>(j) < pc) {
    dir = 2;
    out.sibling = raw_child(block, static_cast<uint32_t>(j) + 1);
    out.separator = static_cast<uint32_t>(j);
  } else {
    if (j == 0) return true;  // a parent without entries: nothing to balance with
    dir = 1;
    out.sibling = raw_child(block, static_cast<uint32_t>(j) - 1);
    out.separator = static_cast<uint32_t>(j - 1);
  }
  const uint8_t* sib = node_block(out.sibling);
  if (sib == nullptr) return false;
  uint32_t s = sib[0], k = count;
  if (s > g_key_work.geometry.entries) return key_corrupt();
  if (!(any || s < k || s > k + 2)) return true;
  out.dir = dir;
  return true;
}

}  // namespace

bool key_sibling_choice(const KeyNode& node, int level, KeySibling& out, bool any) {
  // The parent keeps its storage for the next parse into it; it is read
  // only when a sibling is chosen.
  if (!sibling_of(node.id, node.count(), level, out, any)) return false;
  return out.dir == 0 || key_node_read(g_key_path.node[level - 1], out.parent);
}

namespace {

// key_balance's sibling and the two new entry sequences, kept from one
// balance to the next so that their storage is taken once (a balance
// never runs inside another).
KeyNode s_balance_other;
KeyEntries s_balance_left;
KeyEntries s_balance_right;
std::vector<const KeyEntry*> s_balance_seq;
// Where key_balance put the new entry: one of the two nodes or the
// parent, and its index there (node null: no entry was added).
struct BalanceLanding {
  KeyNode* node;
  uint32_t entry;
};
BalanceLanding s_balance_landed;

}  // namespace

bool key_balance(KeyNode& node, KeySibling& sib, uint32_t pos, const KeyEntry* entry) {
  KeyNode& other = s_balance_other;
  if (!key_node_read(sib.sibling, other)) return false;
  if (sib.level > 0) {
    int j = child_index(sib.parent, other.id);
    if (j >= 0) key_trim_leaf(other, sib.level - 1, &sib.parent, j);
  }
  bool node_left = sib.dir == 2;
  KeyNode& left = node_left ? node : other;
  KeyNode& right = node_left ? other : node;
  KeyEntry& separator = sib.parent.entries[sib.separator];
  // The sequence of both nodes' entries with the separator between them
  // (and the new entry) is one of pointers: each entry is copied once,
  // into the node it ends in.
  std::vector<const KeyEntry*>& seq = s_balance_seq;
  seq.clear();
  for (const KeyEntry& e : left.entries) seq.push_back(&e);
  KeyEntry mid = separator;
  mid.child = right.child0;
  seq.push_back(&mid);
  for (const KeyEntry& e : right.entries) seq.push_back(&e);
  uint32_t left_before = left.count() + (entry != nullptr && node_left ? 1 : 0);
  KeyEntry added;
  size_t added_at = 0;
  if (entry != nullptr) {
    size_t at = node_left ? pos : left.count() + 1 + pos;
    added = *entry;
    added.child = 0;
    added_at = std::min(at, seq.size());
    seq.insert(seq.begin() + added_at, &added);
  }
  size_t half = (seq.size() - 1) / 2;  // entries of both nodes: T = size - 1
  s_balance_landed.node = nullptr;
  if (entry != nullptr) {
    if (added_at < half) {
      s_balance_landed = {&left, static_cast<uint32_t>(added_at)};
    } else if (added_at == half) {
      s_balance_landed = {&sib.parent, sib.separator};
    } else {
      s_balance_landed = {&right, static_cast<uint32_t>(added_at - half - 1)};
    }
  }
  KeyEntries& to_left = s_balance_left;
  KeyEntries& to_right = s_balance_right;
  to_left.resize(half);
  for (size_t i = 0; i < half; ++i) to_left[i] = *seq[i];
  to_right.resize(seq.size() - half - 1);
  for (size_t i = half + 1; i < seq.size(); ++i) to_right[i - half - 1] = *seq[i];
  const KeyEntry& up = *seq[half];
  std::memcpy(separator.key, up.key, sizeof separator.key);
  separator.record = up.record;
  right.child0 = up.child;
  left.entries.swap(to_left);
  right.entries.swap(to_right);
  KeyNode& receiver = left.count() > left_before ? left : right;
  KeyNode& giver = left.count() > left_before ? right : left;
  if (!key_node_write(receiver) || !key_node_write(sib.parent)) return false;
  if (!key_set_children_parent(receiver)) return false;
  return key_node_write(giver);
}

namespace {

KeySibling s_insert_sibling;

}  // namespace

namespace {

bool insert_into_leaf(const uint8_t* key, uint64_t record);

}  // namespace

namespace {

// Every entry of the image (count entries from `entries`) lies strictly
// between low and high (null: no bound): nothing for key_trim_leaf to drop.
bool entries_in_place(const uint8_t* entries, uint32_t count, const uint8_t* low, const uint8_t* high) {
  const uint32_t e = g_key_work.geometry.entry_size;
  const uint32_t key_len = key_length();
  if (key_len >= 8) {
    // The first eight bytes as one number settle every entry strictly
    // inside them; only one that meets a bound's (or a missing bound's
    // extreme) is compared whole.
    const uint64_t lp = low != nullptr ? key_prefix(low) : 0;
    const uint64_t hp = high != nullptr ? key_prefix(high) : ~uint64_t{0};
    for (uint32_t i = 0; i < count; ++i, entries += e) {
      const uint64_t k = key_prefix(entries);
      if (k > lp && k < hp) [[likely]] continue;
      if (low != nullptr && (k < lp || (k == lp && key_cmp(entries, low, key_len) <= 0))) return false;
      if (high != nullptr && (k > hp || (k == hp && key_cmp(entries, high, key_len) >= 0))) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < count; ++i, entries += e) {
    if (low != nullptr && key_cmp(entries, low, key_len) <= 0) return false;
    if (high != nullptr && key_cmp(entries, high, key_len) >= 0) return false;
  }
  return true;
}

// key_node_write of a node image built here: kept as written.
bool write_image(uint64_t id, const uint8_t* block) {
  const KeyGeometry& g = g_key_work.geometry;
  if (!node_in_range(id) || block[0] > g.entries) return key_corrupt();
  if (!key_write(node_offset(id), block, g.block_size)) {
    key_cache_forget(id);
    return false;
  }
  cache_put(id, block, g.block_size);
  return true;
}

// key_set_children_parent of the node image block of node id.
bool set_children_parent_image(uint64_t id, const uint8_t* block) {
  const uint32_t width = g_key_work.geometry.node_ptr;
  uint8_t field[8];
  key_be_put(field, width, id);
  // A leaf's links are all zero: one pass finds none to set.
  uint32_t linked[256];
  const uint32_t n = image_linked_children(block, block[0], linked);
  for (uint32_t k = 0; k < n; ++k) {
    if (!set_parent_field(raw_child(block, linked[k]), field, width)) return false;
  }
  return true;
}

// The split of the full leaf leaf_id (image leaf, not the root) with the
// entry image `added` going in at pos, when its parent has room: split's
// writes and their bytes, on the images. Returns as insert_on_images; the
// general road when the parent is full (nothing written then).
int split_leaf_on_images(uint64_t leaf_id, const uint8_t* leaf, uint32_t pos, const uint8_t* added, int level) {
  const KeyGeometry& g = g_key_work.geometry;
  const uint32_t p = g.node_ptr, e = g.entry_size, c = g.entries, block_size = g.block_size;
  const size_t first = 1 + 2 * static_cast<size_t>(p);
  const uint64_t parent_id = g_key_path.node[level - 1];
  uint8_t seq[1024 + KEY_AREA + 16];
  uint8_t left[1024];
  const size_t at = first + static_cast<size_t>(pos) * e;
  const size_t used = first + static_cast<size_t>(c) * e;
  std::memcpy(left, leaf, first);
  std::memcpy(seq, leaf + first, at - first);
  std::memcpy(seq + (at - first), added, e);
  std::memcpy(seq + (at - first) + e, leaf + at, used - at);
  {
    const uint8_t* parent = node_block(parent_id);
    if (parent == nullptr) return 0;
    if (parent[0] >= c) return -1;  // a full parent (or a count past C): the general road
  }
  const uint32_t t = (c + 1) / 2;
  const uint8_t* up = seq + static_cast<size_t>(t) * e;
  const uint64_t fresh = key_alloc_node();
  if (fresh == 0) return 0;
  uint8_t right[1024];
  right[0] = static_cast<uint8_t>(c - t);
  key_be_put(right + 1, p, parent_id);
  std::memcpy(right + 1 + p, up + g.key_rec_size, p);
  std::memcpy(right + first, up + e, static_cast<size_t>(c - t) * e);
  std::memset(right + first + static_cast<size_t>(c - t) * e, 0, block_size - first - static_cast<size_t>(c - t) * e);
  if (!write_image(fresh, right)) return 0;
  const uint8_t* parent = node_block(parent_id);
  if (parent == nullptr) return 0;
  const uint32_t pc = parent[0];
  const int j = pc <= c ? image_child_index(parent, pc, leaf_id) : -1;
  if (j < 0) {
    key_corrupt();
    return 0;
  }
  uint8_t new_parent[1024];
  const size_t parent_at = first + static_cast<size_t>(j) * e;
  const size_t parent_used = first + static_cast<size_t>(pc) * e;
  std::memcpy(new_parent, parent, parent_at);
  std::memcpy(new_parent + parent_at, up, g.key_rec_size);
  key_be_put(new_parent + parent_at + g.key_rec_size, p, fresh);
  std::memcpy(new_parent + parent_at + e, parent + parent_at, parent_used - parent_at);
  std::memset(new_parent + parent_used + e, 0, block_size - parent_used - e);
  new_parent[0] = static_cast<uint8_t>(pc + 1);
  if (!write_image(parent_id, new_parent)) return 0;
  if (!set_children_parent_image(fresh, right)) return 0;
  left[0] = static_cast<uint8_t>(t);
  std::memcpy(left + first, seq, static_cast<size_t>(t) * e);
  std::memset(left + first + static_cast<size_t>(t) * e, 0, block_size - first - static_cast<size_t>(t) * e);
  if (!write_image(leaf_id, left)) return 0;
  // The parent that took an entry balances with its sibling as split's does.
  bool balanced = false;
  if (level - 1 > 0) {
    KeySibling sib;
    if (!sibling_of(parent_id, pc + 1, level - 1, sib, false)) return 0;
    if (sib.dir != 0) {
      KeyNode parent_node;
      if (!key_node_read(parent_id, parent_node) || !key_node_read(g_key_path.node[level - 2], sib.parent) ||
          !key_balance(parent_node, sib, 0, nullptr)) {
        return 0;
      }
      balanced = true;
    }
  }
  if (pos < t) {
    g_key_work.node = leaf_id;
    g_key_work.entry = pos;
  } else if (pos > t) {
    g_key_work.node = fresh;
    g_key_work.entry = pos - t - 1;
  } else if (!balanced) {
    g_key_work.node = parent_id;
    g_key_work.entry = static_cast<uint32_t>(j);
  } else {
    // The key went up into the parent, which the balance may have passed on.
    const bool saved = g_key_work.found;
    uint8_t k[KEY_AREA] = {};
    std::memcpy(k, added, key_length());
    if (!key_tree_search(k)) return 0;
    g_key_work.found = saved;
    return g_key_work.entry >= g_key_node.count() && !key_next_entry() ? 0 : 1;
  }
  g_record_ptr = key_be_get(added + key_length(), g.rec_ptr);
  return 1;
}

// The insert into a leaf with room, in place or balanced with a sibling
// leaf, made on the node images without a parse: a node's image is its
// count, its two links and its entries' bytes, so a shift or a
// redistribution is a move of those bytes, and a rebuild from parsed
// entries would give the same image (zero tail included). The writes, their
// order and their bytes are key_balance's and the in-place insert's. 1 when
// done, 0 on a status, -1 when this road does not apply (no node cache, a
// full leaf, a node that is not a leaf, entries out of their bounds): nothing
// was written and the general road takes the insert.
int insert_on_images(const uint8_t* key, uint64_t record) {
  const KeyGeometry& g = g_key_work.geometry;
  const int level = g_key_path.depth - 1;
  if (level < 0 || level >= KEY_MAX_DEPTH || g_cache_slots == 0) return -1;
  const uint32_t p = g.node_ptr, e = g.entry_size, key_len = key_length(), block_size = g.block_size;
  const size_t first = 1 + 2 * static_cast<size_t>(p);
  const uint64_t leaf_id = g_key_path.node[level];
  const uint8_t* leaf = node_block(leaf_id);
  if (leaf == nullptr) return 0;
  const uint32_t count = leaf[0];
  if (count > g.entries || key_be_get(leaf + 1 + p, p) != 0) return -1;
  if (!entries_in_place(leaf + first, count, g_key_path.has_low[level] ? g_key_path.low[level] : nullptr,
                        g_key_path.has_high[level] ? g_key_path.high[level] : nullptr)) {
    return -1;
  }
  const uint32_t pos = std::min(g_key_path.pos[level], count);
  uint8_t added[KEY_AREA + 16];
  std::memcpy(added, key, key_len);
  key_be_put(added + key_len, g.rec_ptr, record);
  key_be_put(added + key_len + g.rec_ptr, p, 0);
  if (count == g.entries) return level > 0 ? split_leaf_on_images(leaf_id, leaf, pos, added, level) : -1;

  KeySibling& sib = s_insert_sibling;
  sib.dir = 0;
  const uint64_t gen = s_cache_gen;
  if (level > 0 && !sibling_of(leaf_id, count, level, sib, false)) return 0;
  // The choice may have brought blocks into the cache: the images are
  // looked up again (one pushed out sends the insert to the general road).
  if (gen != s_cache_gen && (leaf = cache_find(leaf_id)) == nullptr) return -1;
  uint8_t out[3][1024];
  if (sib.dir == 0) {
    const size_t at = first + static_cast<size_t>(pos) * e;
    const size_t used = first + static_cast<size_t>(count) * e;
    uint8_t* block = out[0];
    std::memcpy(block, leaf, at);
    std::memcpy(block + at, added, e);
    std::memcpy(block + at + e, leaf + at, used - at);
    std::memset(block + used + e, 0, block_size - used - e);
    block[0] = static_cast<uint8_t>(count + 1);
    if (!write_image(leaf_id, block)) return 0;
    g_key_work.node = leaf_id;
    g_key_work.entry = pos;
    g_record_ptr = record;
    return 1;
  }

  const int plevel = level - 1;
  const uint64_t parent_id = g_key_path.node[plevel];
  const uint8_t* parent = cache_find(parent_id);
  const uint8_t* other = cache_find(sib.sibling);
  if (parent == nullptr || other == nullptr || key_be_get(other + 1 + p, p) != 0) return -1;
  const uint32_t pc = parent[0], s = other[0];
  // The sibling's bounds are the parent's separators around it.
  const int j = image_child_index(parent, pc, sib.sibling);
  if (j >= 0) {
    const uint32_t ju = static_cast<uint32_t>(j);
    const uint8_t* low = ju > 0 ? parent + first + (ju - 1) * e
                                : (g_key_path.has_low[plevel] ? g_key_path.low[plevel] : nullptr);
    const uint8_t* high = ju < pc ? parent + first + ju * e
                                  : (g_key_path.has_high[plevel] ? g_key_path.high[plevel] : nullptr);
    if (!entries_in_place(other + first, s, low, high)) return -1;
  }
  const bool node_left = sib.dir == 2;
  const uint8_t* left = node_left ? leaf : other;
  const uint8_t* right = node_left ? other : leaf;
  const uint64_t left_id = node_left ? leaf_id : sib.sibling;
  const uint64_t right_id = node_left ? sib.sibling : leaf_id;
  const uint32_t n_left = node_left ? count : s;
  const uint32_t n_right = node_left ? s : count;
  // The sequence: the left node's entries, the separator with the right
  // node's leftmost child, the right node's entries; the new entry in it.
  uint8_t seq[2 * 1024 + 2 * (KEY_AREA + 16)];
  const size_t total = static_cast<size_t>(n_left) + n_right + 2;
  const size_t added_at = node_left ? pos : static_cast<size_t>(n_left) + 1 + pos;
  uint8_t* w = seq;
  auto put = [&](const uint8_t* from, size_t bytes) {
    std::memcpy(w, from, bytes);
    w += bytes;
  };
  const uint8_t* sep = parent + first + static_cast<size_t>(sib.separator) * e;
  // Entries [from, to) of the sequence without the new entry, in runs.
  auto put_old = [&](size_t from, size_t to) {
    if (from < std::min<size_t>(to, n_left)) put(left + first + from * e, (std::min<size_t>(to, n_left) - from) * e);
    if (from <= n_left && n_left < to) {
      put(sep, g.key_rec_size);
      put(right + 1 + p, p);
    }
    const size_t r = std::max<size_t>(from, n_left + 1);
    if (r < to) put(right + first + (r - n_left - 1) * e, (to - r) * e);
  };
  put_old(0, added_at);
  put(added, e);
  put_old(added_at, total - 1);
  const size_t half = (total - 1) / 2;
  const uint8_t* up = seq + half * e;
  const size_t n_right_after = total - 1 - half;
  uint8_t* new_left = out[0];
  uint8_t* new_right = out[1];
  uint8_t* new_parent = out[2];
  new_left[0] = static_cast<uint8_t>(half);
  std::memcpy(new_left + 1, left + 1, 2 * static_cast<size_t>(p));
  std::memcpy(new_left + first, seq, half * e);
  std::memset(new_left + first + half * e, 0, block_size - first - half * e);
  new_right[0] = static_cast<uint8_t>(n_right_after);
  std::memcpy(new_right + 1, right + 1, p);
  std::memcpy(new_right + 1 + p, up + g.key_rec_size, p);
  std::memcpy(new_right + first, up + e, n_right_after * e);
  std::memset(new_right + first + n_right_after * e, 0, block_size - first - n_right_after * e);
  const size_t parent_used = first + static_cast<size_t>(pc) * e;
  std::memcpy(new_parent, parent, parent_used);
  std::memset(new_parent + parent_used, 0, block_size - parent_used);
  std::memcpy(new_parent + first + static_cast<size_t>(sib.separator) * e, up, g.key_rec_size);
  // Where the new key lands.
  uint64_t landed_node;
  uint32_t landed_entry;
  if (added_at < half) {
    landed_node = left_id;
    landed_entry = static_cast<uint32_t>(added_at);
  } else if (added_at == half) {
    landed_node = parent_id;
    landed_entry = sib.separator;
  } else {
    landed_node = right_id;
    landed_entry = static_cast<uint32_t>(added_at - half - 1);
  }
  const bool left_receives = half > n_left + (node_left ? 1u : 0u);
  const uint64_t receiver = left_receives ? left_id : right_id;
  const uint8_t* receiver_image = left_receives ? new_left : new_right;
  if (!write_image(receiver, receiver_image) || !write_image(parent_id, new_parent)) return 0;
  if (!set_children_parent_image(receiver, receiver_image)) return 0;
  if (!write_image(left_receives ? right_id : left_id, left_receives ? new_right : new_left)) return 0;
  g_key_work.node = landed_node;
  g_key_work.entry = landed_entry;
  g_record_ptr = record;
  return 1;
}

}  // namespace

bool key_insert(const uint8_t* key, uint64_t record) {
  const int on_images = insert_on_images(key, record);
  if (on_images == 1) {
    // The position's node is read again when someone asks for it.
    s_parsed_id = 0;
    g_key_node.id = 0;
    return true;
  }
  if (on_images < 0 && insert_into_leaf(key, record)) return true;
  // The position's node may hold a change that never reached the file:
  // the next step reads it again.
  s_parsed_id = 0;
  g_key_node.id = 0;
  return false;
}

namespace {

bool insert_into_leaf(const uint8_t* key, uint64_t record) {
  int level = g_key_path.depth - 1;
  if (level < 0) return key_corrupt();
  // The search left the leaf parsed as the position's node: the insert
  // changes it there, and it stays the position when nothing moves.
  KeyNode& leaf = g_key_node;
  if (!key_node_read(g_key_path.node[level], leaf)) return false;
  s_parsed_id = 0;
  KeyEntry entry;
  std::memset(entry.key, 0, sizeof entry.key);
  std::memcpy(entry.key, key, key_length());
  if (key_trim_leaf(leaf, level)) {
    // Copies a stopped operation left here go before the leaf takes more.
    if (!key_node_write(leaf) || !key_tree_search(entry.key)) return false;
    level = g_key_path.depth - 1;
    if (!key_node_read(g_key_path.node[level], leaf)) return false;
    s_parsed_id = 0;
  }
  uint32_t pos = std::min(g_key_path.pos[level], leaf.count());
  entry.record = record;
  entry.child = 0;
  bool moved = true;
  if (leaf.count() >= g_key_work.geometry.entries) {
    if (!(level == 0 ? split_root(leaf, pos, entry) : split(leaf, level, pos, entry))) return false;
  } else {
    KeySibling& sib = s_insert_sibling;
    if (!key_sibling_choice(leaf, level, sib, false)) return false;
    if (level > 0 && sib.dir != 0) {
      if (!key_balance(leaf, sib, pos, &entry)) return false;
      // The balance knows where the key went: the position is set there
      // without a second descent from the root.
      const BalanceLanding landed = s_balance_landed;
      if (landed.node != nullptr) {
        if (landed.node != &leaf) std::swap(leaf, *landed.node);
        g_key_work.node = leaf.id;
        g_key_work.entry = landed.entry;
        g_record_ptr = record;
        moved = false;
      }
    } else {
      leaf.entries.insert(leaf.entries.begin() + pos, entry);
      if (!key_node_write(leaf)) return false;
      g_key_work.node = leaf.id;
      g_key_work.entry = pos;
      g_record_ptr = record;
      moved = false;
    }
  }
  if (moved) {
    bool saved = g_key_work.found;
    if (!key_tree_search(entry.key)) return false;
    g_key_work.found = saved;
    if (g_key_work.entry >= g_key_node.count() && !key_next_entry()) return false;
  }
  return true;
}

}  // namespace
