// The keyed engine's host on the local driver: the file's bytes through
// the native reads (retried, covered against writers of the index) and
// the driver's writes (through the fault seam), the engine's statuses as
// the channel's status words, and the open file's index words, LOCK state
// and sizes handed to the engine before each operation.
#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/file_stamp.h"
#include "files/io.h"
#include "files/key_index.h"
#include "files/record_cache.h"

namespace {

// The large format's record number in front of a record, which every
// READ by key reads, is kept with the records while the file is unchanged
// (the engine keeps its node blocks itself; the other reads of record
// bytes, the header's counters and a free record's link, belong to writes).
bool keeps_record_bytes(const OpenFileState* state, uint32_t length) {
  return length <= 8 && key_is_large() && chg_records_kept(state);
}

int64_t host_read(uint64_t offset, uint8_t* buffer, uint32_t length, bool index) {
  const OpenFileState* state = g_cur_file;
  const bool keep = state != nullptr && keeps_record_bytes(state, length);
  if (keep && rcache_get(state, offset, buffer, length)) return length;
  int64_t got;
  if (index) {
    const TransferCover cover(TRANSFER_INDEX);
    got = file_os_read_retry(offset, buffer, length);
  } else {
    got = file_os_read_retry(offset, buffer, length);
  }
  if (keep && got == static_cast<int64_t>(length)) rcache_put(state, offset, buffer, length);
  // Nothing read with a status set is a refusal; nothing read without one
  // is the end of the file.
  return got == 0 && g_io_status != 0 ? -1 : got;
}

// The width of the large format's record number in front of a record.
constexpr uint32_t LARGE_NUMBER_SIZE = 4;

// The large format's record number goes out once, with its record or
// just before the slot's link (files/local_driver.cc): kept as written, the READ of the new key finds it
// with the record the WRITE kept, and reads nothing. The other small
// writes of a new key (its directory entries) are not kept: no READ by
// key or in key order asks for them, and kept they would only crowd the
// records a scan looks up.
bool host_write(uint64_t offset, const uint8_t* buffer, uint32_t length) {
  if (!file_local_write(offset, buffer, length)) return false;
  const OpenFileState* state = g_cur_file;
  if (state != nullptr && length == LARGE_NUMBER_SIZE && state->change_segment != nullptr && key_is_large()) {
    rcache_put(state, offset, buffer, length);
  }
  return true;
}

void host_report(uint32_t status) {
  if (status & KEY_ST_DAMAGED) g_io_status |= ERRF_FAILED | ERRF_CORRUPT;
  if (status & KEY_ST_END) g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
}

}  // namespace

void key_host_install() { g_key_host = KeyHost{host_read, host_write, host_report}; }

void key_select_file(OpenFileState* state) {
  key_host_install();
  g_key_status = 0;
  KeyFile& file = g_key_file;
  file.identity = state;
  // Held alone, but changed since by something that does not take our
  // locks (files/file_stamp.h): its counters are read as if not held.
  file.locked = state->locked != 0 && (state->stamp_state & STAMP_LAPSED) == 0;
  file.counts_current = g_file_cache_current && (state->change_flags & CHG_WORDS) != 0;
  file.key_len = state->key_len;
  file.rec_len = state->rec_len;
  file.max_records = state->max_records;
  file.block_size = state->block_size;
  file.blocks = state->blocks;
  file.index_blocks = state->index_blocks;
  file.index_type = &state->index_type;
  file.mark = &state->format_letter;
  file.words = state->keyed_state;
  file.count = &state->count;
}

bool key_search(const uint8_t* key, bool parse_miss, bool parse_hit) {
  uint32_t& bits = g_io_op_flags.bits;
  bits &= ~OPMOD_KEY_FOUND;
  bool ok = key_tree_search(key, parse_miss, parse_hit);
  if (g_key_work.found) bits |= OPMOD_KEY_FOUND;
  return ok;
}

void key_refresh_counts() {
  key_select_file(g_cur_file);
  key_load_counts();
}

void key_undo_insert() {
  // The error that stopped the insert is the WRITE's answer whatever the
  // undo meets. key_remove settles the stopped change first (the key may be
  // in whole, in part or not at all) and then takes the key out with its
  // record; a key that never got in leaves a record the settle frees. An
  // undo that fails too leaves the mark for the next writer.
  ErrorFlagWord failed = g_io_status;
  g_io_status = 0;
  key_remove();
  g_io_status = failed;
}

void key_settle_failed() {
  ErrorFlagWord failed = g_io_status;
  uint32_t engine = g_key_status;
  g_io_status = 0;
  g_key_status = 0;
  if (g_cur_file->format_letter == KIH_MARKER_CHANGING) key_finish_stopped();
  g_io_status = failed;
  g_key_status = engine;
}
