// The channel index and the working channel context.
//
// Invariants of the index:
//  1. g_chan_index[0] is channel 0 and g_chan_index_end[-1] is channel
//     0xFFFE; both exist from initialisation on and are never deleted.
//  2. Used entries are contiguous and sorted by channel, strictly ascending.
//  3. Entries from g_chan_index_end up to the capacity are free: channel
//     0xFFFF and null blocks.
//  4. Every saved block is either owned by exactly one entry (as block or
//     second_block) or on g_chan_free_blocks; blocks are never given back
//     to the allocator one by one (the sweep at exit frees them).
//  5. g_chan_insert_at is valid only until the index next changes.
#include <cstring>

#include "interpreter/channel.h"
#include "values/memory.h"

ChannelContext g_cur_chan_ctx;
ChannelContext g_cur_chan_ext;

ChannelIndexEntry* g_chan_index = nullptr;
ChannelIndexEntry* g_chan_index_end = nullptr;
uint32_t g_chan_index_cap = 0;
ChannelIndexEntry* g_chan_insert_at = nullptr;
ChannelContext* g_chan_free_blocks = nullptr;

uint32_t g_fdt_count = 0;
OpenFileState* g_fdt_table = nullptr;
OpenFileState* g_fdt_free_head = nullptr;
OpenFileState* g_fdt_free_tail = nullptr;
uint8_t g_releasing = 0;

uint16_t g_channel_no = 0;

namespace {

// The blocks allocated with the configuration: the first two belong to
// channels 0 and 0xFFFE, the rest start on the free list.
ChannelContext** s_prealloc = nullptr;
uint32_t s_prealloc_count = 0;

void clear_working_copies() {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
}

void push_free(ChannelContext* block) {
  block->free_link = g_chan_free_blocks;
  g_chan_free_blocks = block;
}

// A zeroed block from the free list (allocating one when it is empty), or
// null without memory.
ChannelContext* take_block() {
  if (g_chan_free_blocks == nullptr && !chan_block_new()) return nullptr;
  ChannelContext* block = g_chan_free_blocks;
  g_chan_free_blocks = block->free_link;
  std::memset(block, 0, sizeof *block);
  return block;
}

// How many bytes of the current-key area and of the next/prior key areas
// travel with a context whose device and key length are given.
size_t key_bytes(const DeviceEntry* device) {
  return (device != nullptr && device->spool_mode == 3) ? 19 : CHAN_KEY_AREA;
}
size_t side_key_bytes(const DeviceEntry* device, uint32_t key_len) {
  if (key_len == 0) return 0;
  if (device != nullptr && device->foreign_type != 0) return CHAN_KEY_AREA;
  // A key length beyond the area would run past it; the area is the limit.
  return key_len < CHAN_KEY_AREA ? key_len : CHAN_KEY_AREA;
}

void copy_context(ChannelContext* dst, const ChannelContext* src) {
  ChannelContext* keep_link = dst->free_link;
  std::memcpy(dst, src, CHAN_CONTROL_SIZE);
  dst->free_link = keep_link;
  std::memcpy(dst->key, src->key, key_bytes(src->device));
  size_t side = side_key_bytes(src->device, src->key_len);
  std::memcpy(dst->next_key, src->next_key, side);
  std::memcpy(dst->prior_key, src->prior_key, side);
}

// The working copy of a saved block: what copy_context carries, and zeros
// in every byte it leaves behind, without clearing the whole copy first
// (every I/O statement loads its channel).
void load_context(ChannelContext* dst, const ChannelContext* src) {
  std::memcpy(dst, src, CHAN_CONTROL_SIZE);
  dst->free_link = nullptr;
  size_t kb = key_bytes(src->device);
  std::memcpy(dst->key, src->key, kb);
  std::memset(dst->key + kb, 0, CHAN_KEY_AREA - kb);
  size_t side = side_key_bytes(src->device, src->key_len);
  std::memcpy(dst->next_key, src->next_key, side);
  std::memset(dst->next_key + side, 0, CHAN_KEY_AREA - side);
  std::memcpy(dst->prior_key, src->prior_key, side);
  std::memset(dst->prior_key + side, 0, CHAN_KEY_AREA - side);
}

// Creates the entry for g_channel_no at the insertion point (ops 2, 3, 7).
int insert_entry(ChannelIndexEntry** out) {
  // 0xFFFF marks free entries and can never be a channel of the index.
  if (g_channel_no == CHAN_FREE) return 14;
  if (g_chan_index_end - g_chan_index >= static_cast<ptrdiff_t>(g_chan_index_cap)) {
    int err = chan_index_grow();
    if (err != 0) return err;
  }
  ChannelContext* block = take_block();
  if (block == nullptr) return 32;
  ChannelIndexEntry* at = g_chan_insert_at;
  std::memmove(at + 1, at, static_cast<size_t>(g_chan_index_end - at) * sizeof *at);
  ++g_chan_index_end;
  at->channel = g_channel_no;
  at->block = block;
  at->second_block = nullptr;
  *out = at;
  return 0;
}

int save(int op) {
  ChannelIndexEntry* entry = chan_index_lookup();
  if (entry == nullptr) {
    int err = insert_entry(&entry);
    if (err != 0) return err;
  }
  copy_context(entry->block, &g_cur_chan_ctx);
  if (g_cur_chan_ext.link_physical) {
    if (entry->second_block == nullptr) {
      entry->second_block = take_block();
      if (entry->second_block == nullptr) return 32;
    }
    std::memcpy(entry->second_block, &g_cur_chan_ext, sizeof g_cur_chan_ext);
    entry->second_block->free_link = nullptr;
  }
  if (op == 2) clear_working_copies();
  return 0;
}

int load(int op) {
  ChannelIndexEntry* entry = chan_index_lookup();
  if (entry == nullptr) return 14;
  if (op == 1 && entry->block->close_pending) return 14;
  load_context(&g_cur_chan_ctx, entry->block);
  // The second working copy always belongs to the channel just loaded: a
  // stale copy left by another channel would be saved into this one.
  if (entry->second_block != nullptr) {
    std::memcpy(&g_cur_chan_ext, entry->second_block, sizeof g_cur_chan_ext);
    g_cur_chan_ext.free_link = nullptr;
  } else {
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  }
  return 0;
}

int remove_entry() {
  ChannelIndexEntry* entry = chan_index_lookup();
  if (entry == nullptr) return 14;
  if (entry->channel == CHAN_INTERNAL) {
    // The internal channel keeps its entry; only a Btrieve position block
    // can outlive its use there. The data server's clients open files on
    // it by request, so there it must say whether it holds one: nothing
    // of a closed file stays.
    entry->block->btr_block = nullptr;
    if (g_files_server_profile) {
      ChannelContext* keep_link = entry->block->free_link;
      std::memset(entry->block, 0, sizeof *entry->block);
      entry->block->free_link = keep_link;
    }
  } else if (entry->channel != CHAN_CONSOLE) {
    // Channel 0 keeps its entry too: lookups of channel 0 take the first
    // entry unseen, so removing it would hand channel 0 another's block.
    if (entry->second_block != nullptr) push_free(entry->second_block);
    push_free(entry->block);
    std::memmove(entry, entry + 1,
                 static_cast<size_t>(g_chan_index_end - entry - 1) * sizeof *entry);
    --g_chan_index_end;
    g_chan_index_end->channel = CHAN_FREE;
    g_chan_index_end->block = nullptr;
    g_chan_index_end->second_block = nullptr;
  }
  clear_working_copies();
  return 0;
}

void initialise() {
  for (uint32_t i = 0; i < g_chan_index_cap; ++i) {
    g_chan_index[i] = ChannelIndexEntry{CHAN_FREE, nullptr, nullptr};
  }
  g_chan_free_blocks = nullptr;
  for (uint32_t i = 0; i < s_prealloc_count; ++i) std::memset(s_prealloc[i], 0, sizeof(ChannelContext));
  g_chan_index[0] = ChannelIndexEntry{CHAN_CONSOLE, s_prealloc[0], nullptr};
  g_chan_index[1] = ChannelIndexEntry{CHAN_INTERNAL, s_prealloc[1], nullptr};
  g_chan_index_end = g_chan_index + 2;
  for (uint32_t i = 2; i < s_prealloc_count; ++i) push_free(s_prealloc[i]);
  g_chan_insert_at = g_chan_index + 1;
}

}  // namespace

int chan_table_setup(uint32_t count) {
  if (count < 2) count = 2;
  auto* index = static_cast<ChannelIndexEntry*>(mem_alloc(count * sizeof(ChannelIndexEntry)));
  auto* blocks = static_cast<ChannelContext**>(mem_alloc(count * sizeof(ChannelContext*)));
  if (index == nullptr || blocks == nullptr) return 32;
  for (uint32_t i = 0; i < count; ++i) {
    blocks[i] = static_cast<ChannelContext*>(mem_alloc(sizeof(ChannelContext)));
    if (blocks[i] == nullptr) return 32;
  }
  g_chan_index = index;
  g_chan_index_cap = count;
  s_prealloc = blocks;
  s_prealloc_count = count;
  initialise();
  return 0;
}

void chan_session_reset() {
  g_chan_index = g_chan_index_end = g_chan_insert_at = nullptr;
  g_chan_index_cap = 0;
  g_chan_free_blocks = nullptr;
  s_prealloc = nullptr;
  s_prealloc_count = 0;
  g_channel_no = 0;
  g_result_is_error = 0;
  clear_working_copies();
}

ChannelIndexEntry* chan_index_lookup() {
  if (g_chan_index == nullptr) {
    g_chan_insert_at = nullptr;
    return nullptr;
  }
  ChannelIndexEntry* first = g_chan_index + 1;    // after channel 0
  ChannelIndexEntry* last = g_chan_index_end - 1; // channel 0xFFFE
  if (g_channel_no == CHAN_CONSOLE) {
    g_chan_insert_at = first;
    return g_chan_index;
  }
  if (g_channel_no == CHAN_INTERNAL) {
    g_chan_insert_at = last;
    return last;
  }
  // The place of the entry found last answers again while it lies among
  // the used entries and holds the same channel: the index holds each
  // channel once, in order, so that is the entry the search would find.
  // (A place, not a pointer: the index may have been moved since.)
  static ptrdiff_t s_found_at = 0;
  if (s_found_at >= first - g_chan_index && s_found_at < last - g_chan_index &&
      g_chan_index[s_found_at].channel == g_channel_no) {
    g_chan_insert_at = g_chan_index + s_found_at;
    return g_chan_insert_at;
  }
  ChannelIndexEntry* lo = first;
  ChannelIndexEntry* hi = last;
  while (lo < hi) {
    ChannelIndexEntry* mid = lo + (hi - lo) / 2;
    if (mid->channel < g_channel_no) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  g_chan_insert_at = lo;
  if (lo < last && lo->channel == g_channel_no) {
    s_found_at = lo - g_chan_index;
    return lo;
  }
  return nullptr;
}

int chan_index_grow() {
  if (g_chan_index_cap > CHAN_INDEX_MAX_GROW) return 16;
  uint32_t cap = g_chan_index_cap + CHAN_INDEX_STEP;
  auto* index = static_cast<ChannelIndexEntry*>(mem_alloc(cap * sizeof(ChannelIndexEntry)));
  if (index == nullptr) return 32;
  size_t used = static_cast<size_t>(g_chan_index_end - g_chan_index);
  std::memcpy(index, g_chan_index, used * sizeof *index);
  for (uint32_t i = static_cast<uint32_t>(used); i < cap; ++i) {
    index[i] = ChannelIndexEntry{CHAN_FREE, nullptr, nullptr};
  }
  mem_free(g_chan_index);
  g_chan_index = index;
  g_chan_index_end = index + used;
  g_chan_index_cap = cap;
  chan_index_lookup();
  return 0;
}

int chan_block_new() {
  auto* block = static_cast<ChannelContext*>(mem_alloc(sizeof(ChannelContext)));
  if (block == nullptr) return 0;
  push_free(block);
  return 1;
}

uint32_t chan_free_at_most(uint32_t bound) {
  // The index is in channel order: the open channels at the top of the
  // range are met from the end, each closing the gap below the candidate.
  uint32_t candidate = bound;
  for (ChannelIndexEntry* e = g_chan_index_end; e != nullptr && e != g_chan_index && candidate > 0;) {
    --e;
    // An entry without its saved block yet is still taken: creating it
    // again would fail.
    if (e->channel == CHAN_FREE || e->channel > candidate) continue;
    if (e->channel < candidate) break;
    --candidate;
  }
  return candidate;
}

int chan_table_op(int op) {
  // The configuration reader sizes the index through chan_table_setup; a
  // session that never did gets the smallest index rather than a crash.
  if (g_chan_index == nullptr && op >= 1 && op <= 7) {
    if (chan_table_setup(g_fdt_count) != 0) return 32;
    if (op == 5) return 0;
  }
  switch (op) {
    case 1:
    case 6:
      return load(op);
    case 2:
    case 7:
      return save(op);
    case 3: {
      if (chan_index_lookup() != nullptr) return 14;
      ChannelIndexEntry* entry;
      return insert_entry(&entry);
    }
    case 4:
      return remove_entry();
    case 5:
      initialise();
      return 0;
    default:
      return 0;
  }
}

uint32_t chan_select(uint32_t arg) {
  g_result_is_error = 0;
  uint32_t previous = g_channel_no;
  if (g_cur_chan_ctx.device != nullptr) {
    chan_table_op(2);  // a failed save of the previous channel is not reported
  } else {
    previous += CHAN_SELECT_CLEAR;
  }
  g_channel_no = static_cast<uint16_t>(arg);
  if (arg & CHAN_SELECT_CLEAR) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return previous;
  }
  int err = chan_table_op(1);
  if (err != 0) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_result_is_error = 1;
    return static_cast<uint32_t>(err);
  }
  return previous;
}
