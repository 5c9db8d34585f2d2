// The next record of a scan in key order, taken in the leaf the channel
// stands in. A plain READ without KEY= steps from the channel's key to the
// next entry; when that entry is the next of the same leaf, the leaf's
// parsed image is still what the node cache holds for this file, and the
// file is unchanged since the caches were filled, everything the general
// road would look up is known already: the position is the leaf image's
// entry, the step is one entry on, and the record is one cache lookup or
// one read. Anything else (the leaf's end, a record region someone may
// hold, a lock this process holds on the file, a change) leaves the READ
// to the general road with the channel untouched.
//
// Like the unlocked road of the driver, it runs without the use lock and
// keeps its answer only when the change number did not move while it ran.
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
// (a change shows in the change number) and kept. False when the read
// fell short or failed: the general road reads again and answers.
bool read_kept(OpenFileState* state, uint64_t offset, uint8_t* out, uint32_t length) {
  if (rcache_get(state, offset, out, length)) return true;
  rcache_begin(state, true);  // kept for this file from now on, as the general road keeps it
  g_unlocked_read = UNLOCKED_RUNNING;
  const int64_t got = file_os_read_retry(offset, out, length);
  const bool refused = g_unlocked_read == UNLOCKED_REFUSED;
  g_unlocked_read = 0;
  if (got != static_cast<int64_t>(length) || refused) {
    g_io_status = 0;
    return false;
  }
  rcache_put(state, offset, out, length);
  return true;
}

}  // namespace

bool key_scan_next(OpenFileState* state) {
  if (!plain_forward_read(state) || !no_own_locks(state)) return false;
  // The key engine's words must be this file's already: the general road
  // would point them at it and trust its counters on the same terms.
  if (g_key_file.identity != state) return false;
  g_file_cache_current = chg_op_start(state);
  if (!g_file_cache_current) return false;
  const uint64_t node = g_cur_chan_ctx.rec_number;
  const KeyNode* leaf = key_position_node_kept(state, node);
  if (leaf == nullptr) return false;
  const uint32_t at = g_cur_chan_ctx.key_count;
  const uint32_t next = at + 1;
  if (next >= leaf->count() || leaf->child0 != 0 || leaf->entries[at].child != 0) return false;
  const uint32_t key_len = state->key_len;
  const KeyEntry& here = leaf->entries[at];
  const KeyEntry& e = leaf->entries[next];
  // The channel's key is the entry it stands on, and the step moves
  // strictly on: what the general road checks before it trusts a step.
  if (key_cmp(here.key, g_cur_key, key_len) != 0 || key_cmp(e.key, here.key, key_len) <= 0) return false;

  const uint32_t length = g_cur_rec_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < static_cast<size_t>(key_len) + 2 + length) return false;
  uint64_t record;
  uint64_t offset;
  if (key_is_large()) {
    // The entry gives the record's data offset, the number in front of
    // the record its record number (IND().
    offset = e.record;
    uint8_t number[4];
    if (!key_big_data_ok(offset) || !read_kept(state, offset - 4, number, 4)) return false;
    record = mem_load_be_dword(number);
  } else {
    record = e.record;
    offset = record * length + static_cast<uint64_t>(state->block_size) * state->index_blocks + state->block_size;
  }
  if (record > (INT64_MAX >> 1) / length) return false;
  // The record region nobody holds needs no take (the rule of the unlocked
  // road); one that may be held is the general road's.
  const bool token = state->lock_placement[0] == 'T';
  if (!chg_region_free(state, token ? state->lock_base - record : offset)) return false;

  if (!read_kept(state, offset, g_io_buffer + key_len + 2, length)) return false;
  if (g_unlocked_read_hook != nullptr) g_unlocked_read_hook();
  if (!chg_op_unchanged(state)) {
    chg_forget(state);
    key_cache_clear();
    rcache_clear();
    state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);
    g_file_cache_current = false;
    return false;
  }

  // What the caches hold stays stamped with the number just checked: the
  // operation's end has nothing to record (a change beginning from now on
  // moves the number past the stamp).
  state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);

  // The operation's words and the channel after the READ, as the general
  // road leaves them.
  const uint16_t got_length = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer + key_len, &got_length, 2);
  g_key_file.counts_current = (state->change_flags & CHG_WORDS) != 0;
  g_io_op_flags = {};
  g_io_status = 0;
  g_key_work.node = node;
  g_key_work.entry = next;
  g_record_ptr = record;
  g_target_record = record;
  ChannelContext& ctx = g_cur_chan_ctx;
  std::memcpy(ctx.key, e.key, key_len);
  ctx.key_pos_flag = 0;
  ctx.rec_index = static_cast<uint32_t>(record);
  ctx.rec_index_hi = static_cast<uint32_t>(record >> 32);
  ctx.rec_number = node;
  ctx.key_count = static_cast<uint8_t>(next);
  ctx.pos_valid = 0;
  return true;
}
