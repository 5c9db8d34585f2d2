// REMOVE on a SORT/DIRECT file (operation 6): the channel's part around
// the engine's removal (the key taken from the I/O buffer, the record's
// lock and region), and the index check that an index without the 'F'
// marker gets at open, under the update use lock.
#include <cstring>

#include "files/io.h"
#include "files/key_index.h"

namespace {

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
  if (lock_record_region_needless(state, node->region)) return true;
  if (!lock_record_region(0)) {
    if (g_io_status & ERRF_BUSY) g_io_op_flags.wait_lock = 1;
    return false;
  }
  took = true;
  return true;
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
    offset = key_record_offset(record);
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
    key_load_counts();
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
  // The key goes out first, then the record is freed (key_remove_key).
  bool ok = key_remove_key(g_cur_key, record, offset, head);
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

bool key_check_index() {
  OpenFileState* state = g_cur_file;
  key_select_file(state);
  g_key_work.geometry = key_geometry_load(state);
  g_key_node.id = 0;
  key_cache_clear();
  // The check writes under the update use lock, taken after giving up a
  // read use lock (two processes each holding one and waiting to raise it
  // would wait on each other); the header is read again once it is held.
  uint8_t had = state->use_lock_held;
  if (had != 0 && had != 1) lock_file_use(0);
  if (had != 1 && !lock_file_use(1)) return false;
  bool ok = key_check_classic();
  if (had != 1) {
    ErrorFlagWord saved = g_io_status;
    lock_file_use(0);
    if (had != 0) lock_file_use(had);
    g_io_status |= saved;
  }
  return ok && g_io_status == 0;
}
