// Keyed record access of SORT/DIRECT files: the record a READ, WRITE,
// EXTRACT or FIND addresses by KEY=, by a held extract or by a sequential
// step (a new key's record is taken by the engine), and the key functions
// KEY(, PKY(, FKY(, LKY( and IND( (operations 9, 16, 30, 20 and 18).
//
// The channel's position: the current key, the look-ahead key that KEY(
// returned (prior_key, flag key_no), the look-behind key of PKY( (next_key,
// flag key_pos_flag), the fresh flag (pos_state: nothing read since the
// position was reset) and where the current key sits in the index
// (rec_number, key_count), which is only a hint: a node that no longer
// holds the key sends the step back to a search.
#include <cstring>

#include "files/io.h"
#include "files/file_cache.h"
#include "files/file_stamp.h"
#include "files/key_index.h"
#include "files/local_driver.h"
#include "files/record_cache.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

bool equal_key(const uint8_t* a, const uint8_t* b) { return key_cmp(a, b, key_length()) == 0; }

bool end_of_file() {
  g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
  return false;
}

// Is the saved key position on key? Leaves it current when it is.
bool saved_position_on(const uint8_t* key) {
  uint64_t n = g_key_work.node;
  if (n == 0 || !key_node_in_range(n)) return false;
  if (!key_node_read(n, g_key_node)) {
    g_io_status = 0;  // a stale hint: search instead
    g_key_status = 0;
    return false;
  }
  const KeyEntry* e = key_current_entry();
  return e != nullptr && equal_key(e->key, key);
}

void set_channel_position(uint64_t position) {
  g_cur_rec_index = static_cast<uint32_t>(position);
  g_cur_rec_index_hi = static_cast<uint32_t>(position >> 32);
}

}  // namespace

bool key_op_begin() {
  OpenFileState* state = g_cur_file;
  key_select_file(state);
  g_key_node.id = 0;
  // Held alone (LOCK), or unchanged since this process last looked: the
  // nodes and records kept are what the file holds.
  const bool holds = (state->locked != 0 && (state->stamp_state & STAMP_LAPSED) == 0) || g_file_cache_current;
  bool kept = key_cache_keep(state, holds);
  rcache_begin(state, holds);
  // The large format's header too stays as it was under LOCK.
  return !key_is_large() || kept || key_big_load_header();
}

namespace {

// The record number and data offset of the entry at the position.
void entry_record(const KeyEntry& e, uint64_t& target) {
  if (!key_is_large()) {
    target = e.record;
    return;
  }
  g_record_ptr = e.record;
  target = key_big_record_number(e.record);
}

}  // namespace

namespace {

// The key a step in key order starts from: the current key, or the
// look-ahead (look-behind) key that KEY( (PKY() returned.
const uint8_t* step_origin(bool backwards) {
  if (!backwards && g_cur_chan_key_no) return g_cur_prior_key;
  if (backwards && g_cur_chan_key_flag) return g_cur_next_key;
  return g_cur_key;
}

// A step in key order ends on a key beyond the one it started from (on it
// only when it stays there): whatever the stored links say, a scan never
// gives a key twice or goes back, and so it ends.
bool keep_order(const uint8_t* origin, bool backwards, bool stays) {
  const KeyEntry* e = key_current_entry();
  if (e == nullptr || g_io_status != 0) return true;
  int c = key_cmp(e->key, origin, key_length());
  if (backwards) c = -c;
  if (c > 0 || (c == 0 && stays)) return true;
  return key_step_beyond(origin, !backwards);
}

}  // namespace

bool key_find(bool backwards, uint64_t& record) {
  const uint8_t* key = step_origin(backwards);
  uint32_t& bits = g_io_op_flags.bits;
  bits &= ~OPMOD_KEY_FOUND;
  if (saved_position_on(key)) {
    bits |= OPMOD_KEY_FOUND;
  } else {
    if (!key_search(key)) return false;
    if (backwards && !g_cur_chan_key_flag) {
      if (!(bits & OPMOD_KEY_FOUND) && !key_prev_entry()) return false;
    } else if (g_key_work.entry >= g_key_node.count() && !key_next_entry()) {
      return false;
    }
  }
  const KeyEntry* e = key_current_entry();
  record = e != nullptr ? e->record : KEY_RECORD_NONE;
  g_record_ptr = record;
  return g_io_status == 0;
}

namespace {

// Taking a new key's record failed at a write the disk refused. The header
// on disk tells how far it got: a change begun there is settled at once
// (the record freed), one whose first write never landed leaves the file,
// and this process's view read again, as they were. The refusal stays the
// WRITE's answer.
void settle_refused_take() {
  const ErrorFlagWord failed = g_io_status;
  const uint32_t engine = g_key_status;
  g_io_status = 0;
  g_key_status = 0;
  bool read;
  if (key_is_large()) {
    read = key_big_load_header();
  } else {
    key_load_counts();
    read = g_io_status == 0;
  }
  g_io_status = failed;
  g_key_status = engine;
  if (read) key_settle_failed();
}

}  // namespace

bool key_keyed_read_write(int write, uint64_t& target, bool& new_key, bool& found) {
  uint32_t& bits = g_io_op_flags.bits;
  if (!key_op_begin()) return false;
  if (write && !key_settle_stopped()) return false;
  bool large = key_is_large();
  if (g_opt_key_given) {
    if (!key_search(g_io_buffer, write == 0, write != 0)) return false;
    found = (bits & OPMOD_KEY_FOUND) != 0;
    if (found) {
      target = large ? key_big_record_number(g_record_ptr) : g_record_ptr;
      if (g_io_status != 0) return false;  // a damaged record offset
      if (write && g_opt_dom_line != 0) {
        g_io_status |= ERRF_FAILED | ERRF_KEY;
        return false;
      }
      return true;
    }
    if (bits & OPMOD_KEY_SEARCH) {
      g_io_status |= ERRF_FAILED | ERRF_KEY;
      return false;  // FIND leaves the position as it was
    }
    if (!write) {
      g_io_status |= ERRF_FAILED | ERRF_KEY;
      return true;
    }
    // The header that takes the record marks the index changing until the
    // key is in (key_change_end after the insert).
    OpenFileState* state = g_cur_file;
    state->format_letter = KIH_MARKER_CHANGING;
    bool taken;
    if (large) {
      uint64_t data;
      taken = key_big_take_slot(target, data, g_opt_alloc != 0);
      g_record_ptr = data;
    } else {
      taken = key_take_record(target);
    }
    if (!taken) {
      // A full file is refused before anything is written; a write the
      // disk refused part way leaves the changing mark, settled at once.
      if ((g_io_status & ~(ERRF_FAILED | ERRF_END_OF_FILE)) == 0) {
        state->format_letter = KIH_MARKER_F;
      } else {
        settle_refused_take();
      }
      return false;
    }
    new_key = true;
    return true;
  }
  if (g_cur_key_valid) {
    target = static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
    if (large && g_cur_file->rec_len != 0) {
      g_record_ptr = key_big_record_pointer(target);
      if (g_record_ptr == 0) return g_io_status != 0 ? false : end_of_file();
    }
    return true;
  }
  bool backwards = (bits & OPMOD_BACKWARDS) != 0;
  uint64_t record;
  uint8_t origin[CHAN_KEY_AREA];
  std::memcpy(origin, step_origin(backwards), sizeof origin);
  if (!key_find(backwards, record)) return false;
  bool look = backwards ? g_cur_chan_key_flag != 0 : g_cur_chan_key_no != 0;
  bool stays = (bits & OPMOD_KEY_FOUND) != 0;
  if ((bits & OPMOD_KEY_FOUND) && g_cur_chan_ctx.pos_state == 0 && !look) {
    if (!(backwards ? key_prev_entry() : key_next_entry())) return false;
    if (g_io_status != 0) return false;
    stays = false;
  }
  if (!keep_order(origin, backwards, stays)) return false;
  const KeyEntry* e = key_current_entry();
  if (e == nullptr) return end_of_file();
  entry_record(*e, target);
  return g_io_status == 0;
}

// The key position after a keyed transfer, and a SORT file's key returned
// as its record.
void key_after_transfer(int write, bool held, bool found) {
  uint32_t key_len = key_length();
  const KeyEntry* e = key_current_entry();
  const uint8_t* current = nullptr;
  if (g_opt_key_given) {
    if (found && e != nullptr) {
      current = e->key;
    } else {
      std::memcpy(g_cur_key, g_io_buffer, key_len);
    }
  } else if (!held && e != nullptr) {
    current = e->key;
  }
  if (current != nullptr) std::memcpy(g_cur_key, current, key_len);
  bool sort_file = g_cur_file->rec_len == 0;
  if (sort_file && !write && (current != nullptr || (!g_opt_key_given && held))) {
    uint32_t n = key_len;
    while (n > 0 && g_cur_key[n - 1] == 0) --n;
    uint16_t len = static_cast<uint16_t>(n);
    std::memcpy(g_io_buffer + key_len, &len, 2);
    std::memcpy(g_io_buffer + key_len + 2, g_cur_key, n);
  }
}

void key_save_position() {
  g_cur_chan_ctx.rec_number = g_key_work.node;
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(g_key_work.entry);
}

void key_step() {
  if (!key_op_begin()) return;
  uint32_t& bits = g_io_op_flags.bits;
  bool backwards = (bits & OPMOD_BACKWARDS) != 0;
  uint64_t record;
  uint8_t origin[CHAN_KEY_AREA];
  std::memcpy(origin, step_origin(backwards), sizeof origin);
  if (!key_find(backwards, record)) return;
  bool found = (bits & OPMOD_KEY_FOUND) != 0;
  bool stays = found;
  if (backwards) {
    if (!g_cur_chan_key_flag && found && !(bits & OPMOD_LAST_KEY)) {
      if (!key_prev_entry()) return;
      stays = false;
    }
  } else if (!g_cur_chan_key_no && found && g_cur_chan_ctx.pos_state == 0) {
    if (!key_next_entry()) return;
    stays = false;
  }
  if (g_io_status != 0) return;
  // LKY( starts from above every key: whatever it finds is below.
  if (!(backwards && (bits & OPMOD_LAST_KEY)) && !keep_order(origin, backwards, stays)) return;
  if (g_io_status != 0) return;
  const KeyEntry* e = key_current_entry();
  if (e == nullptr) {
    end_of_file();
    return;
  }
  uint32_t key_len = key_length();
  if (!file_io_buffer_room(key_len + 2u, false)) return;
  std::memcpy(g_io_buffer, e->key, key_len);
  g_io_data_len = key_len;
  if (backwards) {
    std::memcpy(g_cur_next_key, e->key, key_len);
    g_cur_chan_key_flag = 1;
  } else {
    std::memcpy(g_cur_prior_key, e->key, key_len);
    g_cur_chan_key_no = 1;
  }
}

void chan_nested_op() {
  ChannelContext saved = g_cur_chan_ctx;
  g_cur_chan_key_flag = 0;
  g_cur_chan_key_no = 0;
  g_cur_chan_pos_flag = 0;
  g_cur_key_valid = 0;
  g_cur_chan_key_changed = 0;
  g_key_work.node = 0;
  g_key_work.entry = 0;
  uint32_t& bits = g_io_op_flags.bits;
  if (g_io_op == CHAN_OP_FIRST_KEY) {
    g_cur_chan_ctx.pos_state = 1;
    std::memset(g_cur_key, 0, sizeof g_cur_key);
    bits &= ~OPMOD_BACKWARDS;
  } else {
    std::memset(g_cur_key, 0xFF, sizeof g_cur_key);
    bits |= OPMOD_BACKWARDS | OPMOD_LAST_KEY;
  }
  key_step();
  g_cur_chan_ctx = saved;
}

void key_record_index() {
  if (!key_op_begin()) return;
  if (key_is_large()) {
    // A forward step: the next key becomes the look-ahead key and its
    // record number the channel's record position.
    key_step();
    if (g_io_status != 0) return;
    const KeyEntry* e = key_current_entry();
    uint64_t target = 0;
    if (e != nullptr && g_cur_file->rec_len != 0) entry_record(*e, target);
    if (g_io_status != 0) return;
    set_channel_position(target);
    return;
  }
  bool step = saved_position_on(g_cur_key);
  if (!step) {
    if (!key_search(g_cur_key)) return;
    bool found = (g_io_op_flags.bits & OPMOD_KEY_FOUND) != 0;
    step = (found && g_cur_chan_ctx.pos_state == 0) || g_key_work.entry >= g_key_node.count();
  }
  if (step && !key_next_entry()) return;
  if (g_io_status != 0) return;
  const KeyEntry* e = key_current_entry();
  if (e == nullptr) {
    end_of_file();
    return;
  }
  set_channel_position(e->record);
}
