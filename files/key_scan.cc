// The next record of a scan in key order, taken from the node images the
// node cache holds. A plain READ without KEY= steps from the channel's key
// to the next entry by the stored links, read in the cached images as they
// are (no parse): one entry on in a leaf, or at a leaf's end up to the
// separator in an ancestor, or from a separator down to the next leaf.
// Where an image is not held, the engine's own step reads it. The record
// is one cache lookup or one read. Anything else (a record region someone
// may hold, a lock this process holds on the file, a change, the end of
// the index) leaves the READ to the general road with the channel
// untouched.
//
// Two kinds of file are served. One not LOCKed runs, like the unlocked
// road of the driver, without the use lock, on caches stamped with the
// file's change number, and keeps its answer only when the number did not
// move while it ran. One this process has LOCKed needs none of that: the
// exclusive file lock is granted only while no other process has the file
// open, and no other process can open it while it is held, so nobody else
// can change the file or hold a record region of it; this process's own
// changes keep the caches as they keep the file.
#include <bit>
#include <cstring>

#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/io.h"
#include "files/key_index.h"
#include "files/local_driver.h"
#include "files/record_cache.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"

namespace {

// The READ asks for exactly a forward step from the channel's key, with
// no lock, no look-ahead key and no record given by number.
bool plain_forward_read(const OpenFileState* state) {
  const ChannelContext& ctx = g_cur_chan_ctx;
  const uint8_t op = g_stmt_opcode;
  return !local_stmt::locks(op) && !local_stmt::finds(op) && !local_stmt::backwards(op) &&
         g_opt_key_given == 0 && g_opt_ind_given == 0 && ctx.key_no == 0 && ctx.pos_state == 0 &&
         ctx.size_given == 0 && ctx.key_valid == 0 && g_io_state.opt_lock == 0 &&
         g_cur_file_type == state->file_type && state->access_kind != ACCESS_BTRIEVE && state->rec_len != 0 &&
         g_cur_rec_len == state->rec_len && g_cur_key_len == state->key_len;
}

// No record lock of this process can meet the record: the file has none,
// and the channel holds no lock node of its own.
bool no_own_locks(const OpenFileState* state) {
  return state->lock_list == nullptr && g_cur_lock_node == nullptr && g_lock_free_list != nullptr;
}

// Bytes of a record from the record cache, or read without a lock call
// (a change shows in the change number, or the file is held alone) and
// kept where the general road would keep it. False when the read fell
// short or failed: the general road reads again and answers.
bool read_kept(OpenFileState* state, bool keep, uint64_t offset, uint8_t* out, uint32_t length) {
  if (keep && rcache_get(state, offset, out, length)) return true;
  if (keep) rcache_begin(state, true);  // kept for this file from now on, as the general road keeps it
  g_unlocked_read = UNLOCKED_RUNNING;
  const int64_t got = file_os_read_retry(offset, out, length);
  const bool refused = g_unlocked_read == UNLOCKED_REFUSED;
  g_unlocked_read = 0;
  if (got != static_cast<int64_t>(length) || refused) {
    g_io_status = 0;
    return false;
  }
  if (keep) rcache_put(state, offset, out, length);
  return true;
}

// The step past the last entry of a leaf, or on from a separator entry:
// the engine's own step, on node images from the node cache (a block it
// lacks is read like the unlocked road's reads: what a change touched
// shows in the change number). The position is left in g_key_work and
// g_key_node; false, with the statuses cleared, when the step failed or
// ran off the index's end.
[[gnu::noinline]] const KeyEntry* step_across(const OpenFileState* state, uint64_t node, uint32_t at) {
  g_key_work.geometry = key_geometry_load(state);
  g_key_work.node = node;
  g_key_work.entry = at;
  g_unlocked_read = UNLOCKED_RUNNING;
  const bool stepped = key_next_entry();
  const bool refused = g_unlocked_read == UNLOCKED_REFUSED;
  g_unlocked_read = 0;
  const KeyEntry* e = key_current_entry();
  if (!stepped || refused || g_io_status != 0 || g_key_status != 0 || e == nullptr) {
    g_io_status = 0;
    g_key_status = 0;
    return nullptr;
  }
  return e;
}

// The stored links of a node image (engines/keyindex/key_node.h): P-byte
// parent and leftmost child after the count, then entries of key, R-byte
// record pointer and P-byte right child. The geometry is the one the open
// computed, which the engine trusts as well.
struct NodeShape {
  uint32_t p;        // node pointer width
  uint32_t r;        // record pointer width
  uint32_t e;        // entry size
  uint32_t c;        // entries a node holds at most
  uint32_t key_len;
};
// A link or record pointer: the widths an index uses, without a loop.
[[gnu::always_inline]] inline uint64_t link_at(const uint8_t* p, uint32_t width) {
  switch (width) {
    case 0:
      return 0;
    case 2:
      return uint64_t{p[0]} << 8 | p[1];
    case 3:
      return uint64_t{p[0]} << 16 | uint64_t{p[1]} << 8 | p[2];
    case 4:
      return mem_load_be_dword(p);
    case 6:
      return (uint64_t{p[0]} << 8 | p[1]) << 32 | uint64_t{mem_load_be_dword(p + 2)};
    default:
      return key_be_get(p, width);
  }
}
const uint8_t* entries_of(const uint8_t* block, const NodeShape& s) { return block + 1 + 2 * s.p; }
uint64_t child_at(const uint8_t* block, const NodeShape& s, uint32_t i) {
  if (i == 0) return link_at(block + 1 + s.p, s.p);
  return link_at(entries_of(block, s) + (i - 1) * s.e + s.key_len + s.r, s.p);
}
// Block n as the node cache holds it, its count no more than a node holds.
const uint8_t* kept_block(const OpenFileState* state, const NodeShape& s, uint64_t n) {
  const uint8_t* block = key_block_kept(state, n);
  return block != nullptr && block[0] <= s.c ? block : nullptr;
}

// The parent the last climb went through and the child it climbed from.
uint64_t s_climb_node = 0;
uint32_t s_climb_child = 0;

// The entry after entry at of node n (whose image is block) in key order,
// by the stored links and on the images the node cache holds, as the
// engine's step takes it: down the right child to its leftmost leaf, else
// on in the node, else up to the first ancestor the climb arrives at from
// the left. Null (n and at untouched) when a block is not held, at the
// index's end, or where the links do not lead on: the engine's step
// decides there.
[[gnu::noinline]] const uint8_t* kept_step(const OpenFileState* state, const NodeShape& s, const uint8_t* block,
                                           uint64_t& n, uint32_t& at) {
  uint64_t down = child_at(block, s, at + 1);
  if (down != 0) {
    for (int depth = 0; depth < KEY_MAX_DEPTH; ++depth) {
      const uint8_t* child = kept_block(state, s, down);
      if (child == nullptr || child[0] == 0) return nullptr;
      const uint64_t left = child_at(child, s, 0);
      if (left == 0) {
        n = down;
        at = 0;
        return entries_of(child, s);
      }
      down = left;
    }
    return nullptr;
  }
  if (at + 1 < block[0]) {
    ++at;
    return entries_of(block, s) + at * s.e;
  }
  uint64_t from = n;
  uint64_t up = key_be_get(block + 1, s.p);
  for (int depth = 0; depth < KEY_MAX_DEPTH && up != 0; ++depth) {
    const uint8_t* parent = kept_block(state, s, up);
    if (parent == nullptr) return nullptr;
    const uint32_t count = parent[0];
    // A scan climbs out of a parent's children in turn: the child after
    // the one it last climbed out of is tried first.
    uint32_t j = up == s_climb_node && s_climb_child < count && child_at(parent, s, s_climb_child + 1) == from
                     ? s_climb_child + 1
                     : 0;
    while (j <= count && child_at(parent, s, j) != from) ++j;
    s_climb_node = up;
    s_climb_child = j;
    if (j > count) return nullptr;
    if (j < count) {
      n = up;
      at = j;
      return entries_of(parent, s) + j * s.e;
    }
    from = up;
    up = key_be_get(parent + 1, s.p);
  }
  return nullptr;
}

// The READ is left to the general road. Anything read into the caches
// meanwhile is dropped when a change began since the caches were stamped
// (nothing can change a file held alone).
[[gnu::noinline]] bool give_up(OpenFileState* state, bool alone) {
  if (alone || chg_op_unchanged(state)) return false;
  chg_forget(state);
  key_cache_clear();
  rcache_clear();
  state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);
  g_file_cache_current = false;
  return false;
}

// How many entries ahead a scan starts fetching a record's bytes: far
// enough for the fetch to land before the READ that wants it (paired runs
// measured five ahead 10-30% quicker than two, records kept in the order
// they were written lying in pages a scan meets at random).
constexpr uint32_t SCAN_AHEAD = 5;

// Where the records of one leaf's entries lie in the record cache (kept in
// the order they were written, which a scan in key order meets at random),
// looked up together when the scan enters the leaf, so that their misses
// overlap and each READ copies its record without a lookup of its own. An
// entry's pointer serves while the record cache has moved no record (its
// stamp) and the entry still names the offset it was found for.
struct LeafRecords {
  const OpenFileState* state = nullptr;
  uint64_t stamp = 0;
  uint64_t node = 0;
  uint32_t from = 0;  // entries [from, to) were looked up
  uint32_t to = 0;
  uint64_t offset[256];          // of the record (large format: of its data)
  const uint8_t* bytes[256];
  const uint8_t* number[256];    // large format: the record number in front
};
LeafRecords s_leaf;

// The record offsets of a leaf's entries [from, to): each entry's record
// pointer of width W at stride e, the offset base + pointer * step (the
// large format: the pointer itself, its number 4 bytes before it).
template <uint32_t W>
void leaf_offsets(const uint8_t* e, uint32_t stride, uint32_t from, uint32_t to, uint64_t base, uint64_t step,
                  uint64_t* numbers) {
  for (uint32_t i = from; i < to; ++i, e += stride) {
    const uint64_t at = link_at(e, W);
    s_leaf.offset[i] = numbers == nullptr ? base + at * step : at;
    if (numbers != nullptr) numbers[i] = at - 4;
  }
}

[[gnu::noinline]] void leaf_records_find(const OpenFileState* state, const NodeShape& s, const uint8_t* block,
                                         uint64_t node, uint32_t from, uint32_t length, bool large) {
  const uint32_t to = block[0];
  s_leaf.state = state;
  s_leaf.node = node;
  s_leaf.from = from;
  s_leaf.to = to;
  uint64_t numbers[256];
  uint64_t* nums = large ? numbers : nullptr;
  const uint8_t* e = entries_of(block, s) + from * s.e + s.key_len;
  // A classic record lies at the engine's offset of its number, a linear
  // one; an offset found wrong here only sends its READ the slow way (each
  // READ checks it against the engine's).
  const uint64_t base = large ? 0 : key_record_offset(0);
  const uint64_t step = large ? 1 : key_record_offset(1) - base;
  switch (s.r) {
    case 2:
      leaf_offsets<2>(e, s.e, from, to, base, step, nums);
      break;
    case 3:
      leaf_offsets<3>(e, s.e, from, to, base, step, nums);
      break;
    case 4:
      leaf_offsets<4>(e, s.e, from, to, base, step, nums);
      break;
    case 6:
      leaf_offsets<6>(e, s.e, from, to, base, step, nums);
      break;
    default:
      for (uint32_t i = from; i < to; ++i, e += s.e) {
        const uint64_t at = link_at(e, s.r);
        s_leaf.offset[i] = large ? at : base + at * step;
        numbers[i] = at - 4;
      }
      break;
  }
  rcache_find_many(state, s_leaf.offset + from, to - from, length, s_leaf.bytes + from);
  if (large) rcache_find_many(state, numbers + from, to - from, 4, s_leaf.number + from);
  s_leaf.stamp = rcache_stamp();
  // The first records are wanted before any READ could fetch them ahead.
  for (uint32_t i = from; i < to && i < from + SCAN_AHEAD; ++i) {
    if (s_leaf.bytes[i] != nullptr) __builtin_prefetch(s_leaf.bytes[i]);
    if (large && s_leaf.number[i] != nullptr) __builtin_prefetch(s_leaf.number[i]);
  }
}

// Keys of the usual lengths (8 to 16 bytes) in two overlapping words.
bool same_key(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8 || n > 16) return key_cmp(a, b, n) == 0;
  uint64_t x0, y0, x1, y1;
  std::memcpy(&x0, a, 8);
  std::memcpy(&y0, b, 8);
  std::memcpy(&x1, a + n - 8, 8);
  std::memcpy(&y1, b + n - 8, 8);
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
bool key_after(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8 || n > 16) return key_cmp(a, b, n) > 0;
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x == y) {
    // The words overlap where they were found equal.
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
  }
  if constexpr (std::endian::native == std::endian::little) {
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
  }
  return x > y;
}
void copy_key(uint8_t* to, const uint8_t* from, uint32_t n) {
  if (n < 8 || n > 16) {
    std::memcpy(to, from, n);
    return;
  }
  uint64_t x0, x1;
  std::memcpy(&x0, from, 8);
  std::memcpy(&x1, from + n - 8, 8);
  std::memcpy(to, &x0, 8);
  std::memcpy(to + n - 8, &x1, 8);
}

}  // namespace

bool key_scan_next(OpenFileState* state) {
  if (!plain_forward_read(state) || !no_own_locks(state)) return false;
  // The key engine's words must be this file's already: the general road
  // would point them at it and trust its counters on the same terms.
  if (g_key_file.identity != state) return false;
  // The driver sends a file here only when it is LOCKed by this process or
  // its caches are served unlocked.
  const bool alone = state->locked != 0;
  if (!alone) {
    g_file_cache_current = chg_op_start(state);
    if (!g_file_cache_current) return false;
  } else if (!chg_file_same(state, CHG_PROOF_READ)) {
    return false;
  }
  const uint32_t key_len = state->key_len;
  const KeyGeometry g = key_geometry_load(state);
  const NodeShape shape{g.node_ptr, g.rec_ptr, g.entry_size, g.entries, key_len};
  const uint64_t node = g_cur_chan_ctx.rec_number;
  const uint32_t at = g_cur_chan_ctx.key_count;
  const uint8_t* block = kept_block(state, shape, node);
  if (block == nullptr || at >= block[0]) return false;
  // The channel's key is the entry it stands on: what the general road
  // checks before it trusts the position.
  const uint8_t* here = entries_of(block, shape) + at * shape.e;
  if (!same_key(here, g_cur_key, key_len)) return false;

  const uint32_t length = g_cur_rec_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < static_cast<size_t>(key_len) + 2 + length) return false;
  uint64_t next_node = node;
  uint32_t next = at;
  const uint8_t* next_key;
  uint64_t entry_record;
  const uint8_t* raw;
  const uint8_t* leaf = nullptr;  // the image next stands in, when kept
  // Most steps stay in a leaf: no child between this entry and the next.
  if (at + 1 < block[0] && link_at(here + key_len + shape.r, shape.p) == 0) {
    raw = here + shape.e;
    next = at + 1;
    leaf = block;
  } else {
    raw = kept_step(state, shape, block, next_node, next);
  }
  if (raw != nullptr) {
    next_key = raw;
    entry_record = link_at(raw + key_len, shape.r);
  } else {
    const KeyEntry* step = step_across(state, node, at);
    if (step == nullptr) return give_up(state, alone);
    next_node = g_key_work.node;
    next = g_key_work.entry;
    next_key = step->key;
    entry_record = step->record;
  }
  // The step moves strictly on, whatever the stored links say.
  if (!key_after(next_key, g_cur_key, key_len) || next > 0xFF) return give_up(state, alone);

  const bool large = key_is_large();
  const bool keep = chg_records_kept(state);
  uint64_t record = entry_record;
  uint64_t offset;
  if (large) {
    // The entry gives the record's data offset, the number in front of
    // the record its record number (IND().
    offset = entry_record;
    if (!key_big_data_ok(offset)) return give_up(state, alone);
  } else {
    offset = key_record_offset(record);
  }
  // Where the leaf's records lie in the record cache, looked up when the
  // scan enters the leaf (or the cache moved a record since).
  bool listed = false;
  if (keep) {
    listed = s_leaf.state == state && s_leaf.node == next_node && next >= s_leaf.from && next < s_leaf.to &&
             s_leaf.stamp == rcache_stamp();
    if (!listed && raw != nullptr) {
      if (leaf == nullptr) leaf = kept_block(state, shape, next_node);
      if (leaf != nullptr && next < leaf[0]) {
        leaf_records_find(state, shape, leaf, next_node, next, length, large);
        listed = true;
      }
    }
    listed = listed && s_leaf.offset[next] == offset;
  }
  if (listed && next + SCAN_AHEAD < s_leaf.to) {
    // Its bytes start on their way to the processor now, to be met by
    // the READ that wants them.
    const uint8_t* soon = s_leaf.bytes[next + SCAN_AHEAD];
    if (soon != nullptr) {
      __builtin_prefetch(soon);
      if (length > 64) __builtin_prefetch(soon + length - 1);
    }
    if (large && s_leaf.number[next + SCAN_AHEAD] != nullptr) __builtin_prefetch(s_leaf.number[next + SCAN_AHEAD]);
  }
  if (large) {
    uint8_t number[4];
    const uint8_t* kept_number = listed ? s_leaf.number[next] : nullptr;
    if (kept_number != nullptr) {
      std::memcpy(number, kept_number, 4);
    } else if (!read_kept(state, keep, offset - 4, number, 4)) {
      return give_up(state, alone);
    }
    record = mem_load_be_dword(number);
  }
  // Both kinds of record number are at most 32 bits and a record at most
  // 65,000 bytes: the offset cannot overflow.
  if (record > UINT32_MAX) return give_up(state, alone);
  // The record region nobody holds needs no take (the rule of the unlocked
  // road); one that may be held is the general road's. Nobody holds one
  // of a file held alone.
  if (!alone) {
    const bool token = state->lock_placement[0] == 'T';
    if (!chg_region_free(state, token ? state->lock_base - record : offset)) return give_up(state, alone);
  }
  // (The number's read above may have put into the record cache.)
  const uint8_t* kept_bytes = listed && s_leaf.stamp == rcache_stamp() ? s_leaf.bytes[next] : nullptr;
  if (kept_bytes != nullptr) {
    std::memcpy(g_io_buffer + key_len + 2, kept_bytes, length);
  } else if (!read_kept(state, keep, offset, g_io_buffer + key_len + 2, length)) {
    return give_up(state, alone);
  }
  if (!alone) {
    if (g_unlocked_read_hook != nullptr) g_unlocked_read_hook();
    if (!chg_op_unchanged(state) || !chg_op_in_lease(state)) return give_up(state, alone);
    // What the caches hold stays stamped with the number just checked: the
    // operation's end has nothing to record (a change beginning from now
    // on moves the number past the stamp).
    state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);
    g_key_file.counts_current = (state->change_flags & CHG_WORDS) != 0;
  }

  // The operation's words and the channel after the READ, as the general
  // road leaves them.
  const uint16_t got_length = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer + key_len, &got_length, 2);
  g_io_op_flags = {};
  g_io_status = 0;
  g_key_work.node = next_node;
  g_key_work.entry = next;
  g_record_ptr = record;
  g_target_record = record;
  ChannelContext& ctx = g_cur_chan_ctx;
  copy_key(ctx.key, next_key, key_len);
  ctx.key_pos_flag = 0;
  ctx.rec_index = static_cast<uint32_t>(record);
  ctx.rec_index_hi = static_cast<uint32_t>(record >> 32);
  ctx.rec_number = next_node;
  ctx.key_count = static_cast<uint8_t>(next);
  ctx.pos_valid = 0;
  return true;
}
