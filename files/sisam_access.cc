// Record access of the MSORT and SISAM driver: READ and its kin (ops 4
// and 5), WRITE (3), REMOVE (6), the key functions KEY(, PKY(, LKY(, FKY(
// and IND( (ops 9, 16, 20, 30, 18) and the before image (29).
//
// The I/O buffer holds the channel's key area (g_cur_key_len bytes), a
// 16-bit record length in machine order, then the record.
#include <cstring>
#include <vector>

#include "files/device_hooks.h"
#include "files/io.h"
#include "files/sisam.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"

namespace {

constexpr uint8_t LOG_TXN_BEGUN = 0x2;

uint32_t& pair_word(int pair, int n) { return sisam_control()->words[pair + n]; }

void set_pair(int pair, const IsamEntry& e) {
  pair_word(pair, 0) = e.dup;
  pair_word(pair, 1) = e.ptr;
}

void fail_with(ErrorFlagWord status) { g_io_status |= ERRF_FAILED | status; }

void fail_engine() { err_from_isam(g_isam_error != 0 ? g_isam_error : ISAM_BAD_FILE); }

// A key the engine did not find is the missing-key status; anything else
// is the engine's error.
void fail_key_or_engine() {
  if (g_isam_error == ISAM_NOT_FOUND) {
    fail_with(ERRF_KEY);
  } else {
    fail_engine();
  }
}

uint8_t* record_area() { return g_io_buffer + g_cur_key_len + 2; }

void set_length(uint32_t length) {
  uint16_t n = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
}

uint32_t given_length() {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
  return n;
}

bool buffer_room() {
  return file_io_buffer_room(static_cast<size_t>(g_cur_key_len) + 2 + g_cur_file->rec_len + 4, true);
}

const IsamKeyDescriptor* sort_desc() {
  IsamFileControl* fc = sisam_control();
  return fc->current_index < fc->indexes ? fc->desc[fc->current_index] : nullptr;
}

uint32_t sort_key_len() {
  const IsamKeyDescriptor* d = sort_desc();
  return d != nullptr ? static_cast<uint32_t>(d->key_len) : 0;
}

void set_channel_position(uint32_t record) {
  g_cur_rec_index = record - 1;
  g_cur_rec_index_hi = 0;
}

void take_current(const IsamEntry& e) {
  std::memset(g_cur_key, 0, sizeof g_cur_key);
  std::memcpy(g_cur_key, e.key, sort_key_len());
  set_pair(SIS_PAIR_CURRENT, e);
}

// The key of the current record in the sort named by SRT= (or the
// current sort) into out; false with the status set.
bool key_in_sort(int sort, uint32_t record, uint8_t* out) {
  IsamFileControl* fc = sisam_control();
  std::vector<uint8_t> rec(fc->rec_len + 1u);
  isam_begin(fc, 1);
  int16_t keep = fc->current_index;
  g_isam.index = static_cast<int16_t>(sort);
  g_isam.desc = fc->desc[sort];
  int live = isam_record_read_live(rec.data(), record);
  std::vector<uint8_t> key(ISAM_SAVED_KEY + 1);
  bool ok = live > 0 && file_isam_build_key(rec.data(), g_isam.record_len, key.data()) == 0;
  g_isam.index = keep;
  isam_end_ok();
  if (!ok) {
    if (live == 0) g_isam_error = ISAM_NO_CURRENT;
    fail_engine();
    return false;
  }
  std::memset(out, 0, g_cur_key_len);
  std::memcpy(out, key.data(), static_cast<size_t>(fc->desc[sort]->key_len));
  return true;
}

// The sort SRT= names (from 0), or -1 with invalid parameter.
int named_sort() {
  IsamFileControl* fc = sisam_control();
  uint8_t name[20];
  std::memset(name, ' ', sizeof name);
  for (size_t i = 0; i < sizeof name && g_opt_srt[i] != 0; ++i) name[i] = g_opt_srt[i];
  int n = file_isam_find_index(fc, nullptr, name);
  if (n <= 0) {
    fail_with(ERRF_PARAMETER);
    return -1;
  }
  return n - 1;
}

// Where the next sequential step goes from: a seek of key with its pair,
// or the first or last entry when nothing was read yet.
struct StepFrom {
  const uint8_t* key;
  int pair;
  bool inclusive;
};

// A re-seek (after a missing key, a REMOVE, the start of the file) goes
// forwards from the current key itself; backwards it goes to the record
// before it, as the engine's previous step does from the entry found.
StepFrom step_origin(bool backwards) {
  if (sisam_flag(SIS_SEQ_ACTIVE)) {
    if (!backwards && g_cur_chan_key_no) return {g_cur_prior_key, SIS_PAIR_PRIOR, true};
    if (backwards && g_cur_chan_key_flag) return {g_cur_next_key, SIS_PAIR_NEXT, true};
  }
  return {g_cur_key, SIS_PAIR_CURRENT, !backwards && sisam_flag(SIS_RESEEK) != 0};
}

// The engine on the record a sequential read or KEY( / PKY( goes to; the
// record's bytes into out (may be null). false with the status set.
bool step(bool backwards, bool again, uint8_t* out) {
  IsamFileControl* fc = sisam_control();
  int rc;
  if (sisam_flag(SIS_FRESH) && !sisam_flag(SIS_SEQ_ACTIVE)) {
    rc = file_isam_read(fc, nullptr, -1, nullptr, backwards ? 1 : 0, false, out);
  } else {
    StepFrom from = step_origin(backwards);
    bool inclusive = from.inclusive || again;
    rc = file_isam_seek(fc, from.key, pair_word(from.pair, 0), pair_word(from.pair, 1), backwards, inclusive, out);
  }
  if (rc == 0) return true;
  if (g_isam_error == ISAM_END || g_isam_error == ISAM_NOT_FOUND) {
    fail_with(ERRF_END_OF_FILE);
    sisam_flag(SIS_AT_END) = 1;
    return false;
  }
  fail_engine();
  return false;
}

void clear_sequence() {
  sisam_flag(SIS_SEQ_ACTIVE) = 0;
  sisam_flag(SIS_SEQ_BACK) = 0;
  sisam_flag(SIS_SEQ_FWD) = 0;
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
}

// The record is read into the buffer after the key with its length.
void deliver(uint32_t length) {
  set_length(length);
  g_io_data_len = g_cur_key_len;
}

// The write's record lock on the new slot (the engine asks before the
// record is written): taken for a locking write, else tested.
int slot_lock(uint32_t record, int mode) {
  ErrorFlagWord saved = g_io_status;
  bool ok = sisam_record_lock(record, mode != 0);
  if (ok && mode != 0) lock_add_current();
  if (ok) return 0;
  g_io_status = saved;
  return -1;
}

void read_by_index(bool locking) {
  IsamFileControl* fc = sisam_control();
  if (locking) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  uint32_t record = g_cur_rec_index + 1;
  if (!buffer_room()) return;
  // The record-number order (COBOL: offsets) by the position.
  int16_t keep = fc->current_index;
  uint8_t in[4];
  std::memcpy(in, &record, 4);
  int rc = file_isam_read(fc, fc->desc[fc->indexes], -1, in, 5, false, record_area());
  fc->current_index = keep;
  if (rc != 0) {
    if (g_isam_error == ISAM_NOT_FOUND || g_isam_error == ISAM_END) {
      fail_with(ERRF_END_OF_FILE);
    } else {
      fail_engine();
    }
    return;
  }
  uint32_t length = g_isam.record_len;
  if (!sisam_record_lock(record, false)) return;
  deliver(length);
  g_cur_key_valid = 0;
  g_cur_chan_pos_flag = g_opt_ind_given ? 1 : 0;
  sisam_flag(SIS_POS_OK) = 0;
  sisam_flag(SIS_RESEEK) = 1;
  if (keep < fc->indexes && key_in_sort(keep, record, g_cur_key)) {
    pair_word(SIS_PAIR_CURRENT, 0) = 0;
    pair_word(SIS_PAIR_CURRENT, 1) = record;
  }
  g_io_status &= ~(ERRF_FAILED | ERRF_KEY | ERRF_GENERAL);
}

// Switches the channel to sort n (from 0): the cursor starts again.
void switch_sort(int n) {
  IsamFileControl* fc = sisam_control();
  file_isam_select(fc, n);
  sisam_reset_cursor();
}

}  // namespace

void sisam_reset_cursor() {
  std::memset(g_cur_key, 0, sizeof g_cur_key);
  std::memset(g_cur_chan_ctx.sisam_state, 0, sizeof g_cur_chan_ctx.sisam_state);
  sisam_flag(SIS_FRESH) = 1;
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
  IsamFileControl* fc = sisam_control();
  if (fc != nullptr) std::memset(fc->words, 0, sizeof fc->words);
}

bool sisam_record_lock(uint32_t record, bool take) {
  LockLookup l = lock_lookup(record);
  if (l.code == 0) {
    g_cur_lock_node = nullptr;
    fail_with(ERRF_BUSY);
    return false;
  }
  if (l.code == 1 || l.node == nullptr) return true;  // ours, or READONLY
  if (take) {
    if (lock_isam_record(2) == 0) return true;
    g_io_op_flags.wait_lock = 1;
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  if (lock_isam_record(3) == 0) return true;
  if (g_opt_readonly != 0) {
    g_io_status = 0;
    return true;
  }
  g_io_op_flags.wait_lock = 1;
  return false;
}

void sisam_op_read() {
  IsamFileControl* fc = sisam_control();
  uint32_t& bits = g_io_op_flags.bits;
  bool locking = false;
  bool find = false;
  bool backwards = false;
  switch (g_stmt_opcode) {
    case local_stmt::PEXTRACT:
    case local_stmt::PEXTRACT_RECORD:
      backwards = true;
      [[fallthrough]];
    case local_stmt::EXTRACT:
    case local_stmt::EXTRACT_RECORD:
      locking = true;
      break;
    case local_stmt::FIND:
    case local_stmt::FIND_RECORD:
      find = true;
      break;
    case local_stmt::PREAD:
    case local_stmt::PREAD_RECORD:
      backwards = true;
      break;
    default:
      break;
  }
  if (g_io_state.opt_lock) {
    locking = true;
    g_io_state.opt_lock = 0;
  }
  if (locking) bits |= OPMOD_LOCK_1;
  if (backwards) bits |= OPMOD_BACKWARDS;
  if (find) bits |= OPMOD_KEY_SEARCH;
  bool after_extract = g_cur_key_valid != 0;
  if (after_extract && !locking) bits |= OPMOD_RELEASE_LOCK;
  if (g_opt_ind_given || (!g_opt_key_given && g_cur_key_valid && g_cur_chan_pos_flag)) {
    read_by_index(locking);
    return;
  }
  if (!buffer_room()) return;
  if (g_opt_srt_given) {
    int n = named_sort();
    if (n < 0) return;
    if (n != fc->current_index) {
      switch_sort(n);
      after_extract = false;
      if (!g_opt_key_given && backwards) {
        fail_with(ERRF_END_OF_FILE);
        sisam_flag(SIS_AT_END) = 1;
        return;
      }
    }
  }
  uint32_t key_len = sort_key_len();
  if (g_opt_key_given && g_io_data_len > key_len) {
    g_last_error = '.';
    fail_with(ERRF_CHAR_CODE);
    sisam_flag(SIS_RESEEK) = 1;
    sisam_flag(SIS_POS_OK) = 0;
    return;
  }
  bool found;
  if (g_opt_key_given) {
    std::vector<uint8_t> key(g_io_buffer, g_io_buffer + key_len);
    if (find) {
      // Looked up on a copy of the engine state: a missing key moves
      // nothing.
      IsamFileControl saved = *fc;
      int16_t index = fc->current_index;
      IsamKeyDescriptor cursor = *fc->desc[index];
      if (file_isam_read(fc, nullptr, 0, key.data(), 5, true, nullptr) != 0) {
        *fc = saved;
        *fc->desc[index] = cursor;
        if (g_isam_error == ISAM_NOT_FOUND) {
          fail_with(ERRF_KEY);
        } else {
          fail_engine();
        }
        return;
      }
    }
    found = file_isam_read(fc, nullptr, 0, key.data(), 5, true, record_area()) == 0;
    if (!found) {
      if (g_isam_error != ISAM_NOT_FOUND) {
        fail_engine();
        return;
      }
      // The next sequential read starts at the first key above it.
      std::memset(g_cur_key, 0, sizeof g_cur_key);
      std::memcpy(g_cur_key, key.data(), key_len);
      pair_word(SIS_PAIR_CURRENT, 0) = 0;
      pair_word(SIS_PAIR_CURRENT, 1) = 0;
      clear_sequence();
      sisam_flag(SIS_FRESH) = 0;
      sisam_flag(SIS_RESEEK) = 1;
      sisam_flag(SIS_POS_OK) = 0;
      fail_with(ERRF_KEY);
      return;
    }
  } else if (!step(backwards, after_extract, record_area())) {
    // A PREAD that ran into the start leaves the record read last current:
    // the next READ reads it again. At the end a READ stays at the end (a
    // program that waits there for new records must not get the last one
    // twice), while a PREAD reads the record before the current one.
    if (backwards && sisam_flag(SIS_AT_END) && !sisam_flag(SIS_FRESH)) {
      sisam_flag(SIS_RESEEK) = 1;
      sisam_flag(SIS_POS_OK) = 0;
    }
    g_cur_key_valid = 0;
    bits &= ~static_cast<uint32_t>(OPMOD_LOCK_1 | OPMOD_LOCK_2);
    return;
  }
  IsamEntry e = g_isam_found;
  uint32_t length = g_isam.record_len;
  if (!sisam_record_lock(e.ptr, locking)) return;
  deliver(length);
  set_channel_position(e.ptr);
  take_current(e);
  if (g_opt_key_given) std::memcpy(g_cur_key, g_io_buffer, key_len);
  clear_sequence();
  sisam_flag(SIS_FRESH) = 0;
  sisam_flag(SIS_AT_END) = 0;
  g_cur_key_valid = locking ? 1 : 0;
  g_cur_chan_pos_flag = 0;
  if (locking) {
    lock_add_current();
    sisam_flag(SIS_RESEEK) = 1;
    sisam_flag(SIS_POS_OK) = 0;
  } else {
    sisam_flag(SIS_RESEEK) = 0;
    sisam_flag(SIS_POS_OK) = 1;
  }
}

void sisam_op_write() {
  IsamFileControl* fc = sisam_control();
  uint32_t& bits = g_io_op_flags.bits;
  if (!buffer_room()) return;
  uint32_t length = given_length();
  uint32_t max = fc->rec_len;
  if (fc->file_type == FILE_COBOL_PAIR) {
    if (length < static_cast<uint32_t>(fc->min_rec_len) || length > max) {
      fail_with(ERRF_ACCESS);
      return;
    }
  } else {
    if (length > max) length = max;
    std::memset(record_area() + length, 0, max - length);
    length = max;
  }
  bool lock_option = g_io_state.opt_lock != 0;
  g_io_state.opt_lock = 0;
  if (lock_option) bits |= OPMOD_LOCK_1;
  // A data server also locks for the client's transaction (request 56).
  if ((g_log_flags & LOG_TXN_BEGUN) || (g_txn_client_state & LOG_TXN_BEGUN)) bits |= OPMOD_LOCK_2;
  bool after_extract = g_cur_key_valid != 0;
  if (after_extract && !lock_option) bits |= OPMOD_RELEASE_LOCK;
  int lock_mode = static_cast<int>(bits & (OPMOD_LOCK_1 | OPMOD_LOCK_2));
  const uint8_t* record = record_area();
  g_isam_slot_lock = slot_lock;
  int rc = file_isam_write_current(fc, record, length, lock_mode);
  g_isam_slot_lock = nullptr;
  uint32_t written = 0;
  if (rc != 0 && g_isam_error == ISAM_RECORD_LOCKED) {
    g_io_op_flags.wait_lock = 1;
    fail_with(ERRF_BUSY);
    return;
  }
  if (rc != 0 && g_isam_error == ISAM_DUPLICATE) {
    int32_t holder = g_isam_conflict_record;
    if (g_opt_dom_line != 0 || g_isam_conflict_index != 0 || holder <= 0) {
      fail_with(ERRF_KEY);
      return;
    }
    // The primary key is held by exactly one record: the write replaces it.
    if (!sisam_record_lock(static_cast<uint32_t>(holder), lock_mode != 0)) return;
    if (lock_mode != 0) lock_add_current();
    uint8_t in[4];
    std::memcpy(in, &holder, 4);
    int16_t keep = fc->current_index;
    rc = file_isam_read(fc, fc->desc[fc->indexes], -1, in, 5, false, nullptr);
    fc->current_index = keep;
    if (rc == 0) rc = file_isam_rewrite(fc, record, length);
    if (rc != 0) {
      if (g_isam_error == ISAM_DUPLICATE) {
        fail_with(ERRF_KEY);
      } else {
        fail_engine();
      }
      return;
    }
    written = static_cast<uint32_t>(fc->current_record);
  } else if (rc != 0) {
    fail_engine();
    return;
  } else {
    written = static_cast<uint32_t>(fc->current_record);
  }
  if (fc->current_index < fc->indexes && g_isam_found.ptr == written) take_current(g_isam_found);
  set_channel_position(written);
  clear_sequence();
  sisam_flag(SIS_FRESH) = 0;
  sisam_flag(SIS_POS_OK) = 1;
  sisam_flag(SIS_RESEEK) = 0;
  sisam_flag(SIS_AT_END) = 0;
  g_cur_key_valid = (bits & OPMOD_LOCK_1) ? 1 : 0;
  g_cur_chan_pos_flag = g_opt_ind_given ? 1 : 0;
}

void sisam_op_remove() {
  IsamFileControl* fc = sisam_control();
  // REMOVE without KEY= removes the record an EXTRACT left current (the
  // statement then places the current key).
  if (!g_opt_key_given && !g_cur_key_valid) {
    fail_with(ERRF_KEY);
    return;
  }
  int16_t keep = fc->current_index;
  uint32_t key_len = static_cast<uint32_t>(fc->desc[0]->key_len);
  std::vector<uint8_t> key(g_io_buffer, g_io_buffer + key_len);
  if (!g_opt_key_given && keep != 0) {
    // The statement placed the current sort's key: the record it names is
    // the one last read, found again by its first sort's key. That key
    // also goes back in the buffer for whoever removes the record's
    // other parts by it.
    if (keep >= fc->indexes || key_len > g_cur_key_len) {
      fail_with(ERRF_KEY);
      return;
    }
    std::vector<uint8_t> first(static_cast<size_t>(g_cur_key_len) + 1u);
    if (!key_in_sort(0, g_cur_rec_index + 1, first.data())) return;
    std::memcpy(key.data(), first.data(), key_len);
    std::memcpy(g_io_buffer, first.data(), g_cur_key_len);
  }
  fc->current_index = 0;
  int rc = file_isam_read(fc, nullptr, 0, key.data(), 5, true, nullptr);
  fc->current_index = keep;
  if (rc != 0) {
    sisam_flag(SIS_POS_OK) = 0;
    sisam_flag(SIS_RESEEK) = 1;
    fail_key_or_engine();
    return;
  }
  uint32_t record = g_isam_found.ptr;
  if (!sisam_record_lock(record, false)) return;
  // The current sort's key of the record: where reads go on from.
  IsamEntry place{};
  place.ptr = record;
  if (keep < fc->indexes) {
    std::vector<uint8_t> k(g_cur_key_len + 1u);
    if (!key_in_sort(keep, record, k.data())) return;
    std::memcpy(place.key, k.data(), sort_key_len());
  }
  if (file_isam_delete(fc) != 0) {
    fail_engine();
    return;
  }
  place.dup = static_cast<uint32_t>(fc->saved_dup);
  if (keep < fc->indexes) take_current(place);
  clear_sequence();
  sisam_flag(SIS_FRESH) = 0;
  sisam_flag(SIS_POS_OK) = 0;
  sisam_flag(SIS_RESEEK) = 1;
  if (g_io_op_flags.wait_lock == 0 && g_cur_lock_node != nullptr) {
    if (g_cur_lock_node->mode & OPMOD_LOCK_2) g_cur_lock_node->mode = OPMOD_LOCK_1;
    lock_release_checked(1);
    g_cur_key_valid = 0;
  }
}

void sisam_op_key_seq() {
  IsamFileControl* fc = sisam_control();
  uint32_t op = g_io_op;
  uint32_t key_len = g_cur_key_len;
  if (!file_io_buffer_room(static_cast<size_t>(key_len) + 2, false)) return;
  int sort = fc->current_index;
  if (g_opt_srt_given) {
    sort = named_sort();
    if (sort < 0) return;
  }
  if (fc->current_index >= fc->indexes) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  if (op == CHAN_OP_FIRST_KEY || op == CHAN_OP_LAST_KEY) {
    // On a copy of the engine state: the position does not move.
    IsamFileControl saved = *fc;
    int16_t index = fc->current_index;
    IsamKeyDescriptor cursor = *fc->desc[index];
    int rc = file_isam_read(fc, nullptr, -1, nullptr, op == CHAN_OP_FIRST_KEY ? 0 : 1, false, nullptr);
    IsamEntry e = g_isam_found;
    *fc = saved;
    *fc->desc[index] = cursor;
    if (rc != 0) {
      fail_with(g_isam_error == ISAM_END || g_isam_error == ISAM_NOT_FOUND ? ERRF_END_OF_FILE : ERRF_GENERAL);
      return;
    }
    std::memset(g_io_buffer, 0, key_len);
    if (sort != index) {
      if (!key_in_sort(sort, e.ptr, g_io_buffer)) return;
    } else {
      std::memcpy(g_io_buffer, e.key, sort_key_len());
    }
    g_io_data_len = key_len;
    return;
  }
  if (g_cur_key_valid) {
    // After an extract: the extracted record's key.
    std::memset(g_io_buffer, 0, key_len);
    if (sort != fc->current_index) {
      if (!key_in_sort(sort, pair_word(SIS_PAIR_CURRENT, 1), g_io_buffer)) return;
    } else {
      std::memcpy(g_io_buffer, g_cur_key, key_len);
    }
    g_io_data_len = key_len;
    return;
  }
  bool backwards = op == CHAN_OP_PREVIOUS_KEY || op == CHAN_OP_LAST_KEY;
  bool repeat = sisam_flag(SIS_SEQ_ACTIVE) && (backwards ? sisam_flag(SIS_SEQ_BACK) : sisam_flag(SIS_SEQ_FWD));
  IsamEntry e{};
  if (repeat) {
    std::memcpy(e.key, backwards ? g_cur_next_key : g_cur_prior_key, sort_key_len());
    int pair = backwards ? SIS_PAIR_NEXT : SIS_PAIR_PRIOR;
    e.dup = pair_word(pair, 0);
    e.ptr = pair_word(pair, 1);
  } else {
    // Sequence flags of the other direction do not steer this step.
    uint8_t active = sisam_flag(SIS_SEQ_ACTIVE);
    sisam_flag(SIS_SEQ_ACTIVE) = 0;
    bool ok = step(backwards, false, nullptr);
    sisam_flag(SIS_SEQ_ACTIVE) = active;
    if (!ok) return;
    e = g_isam_found;
  }
  std::memset(g_io_buffer, 0, key_len);
  if (sort != fc->current_index) {
    if (!key_in_sort(sort, e.ptr, g_io_buffer)) return;
  } else {
    std::memcpy(g_io_buffer, e.key, sort_key_len());
  }
  g_io_data_len = key_len;
  g_cur_rec_index = e.ptr - 1;
  g_cur_rec_index_hi = 0;
  sisam_flag(SIS_SEQ_ACTIVE) = 1;
  if (backwards) {
    std::memset(g_cur_next_key, 0, sizeof g_cur_next_key);
    std::memcpy(g_cur_next_key, e.key, sort_key_len());
    set_pair(SIS_PAIR_NEXT, e);
    g_cur_chan_key_flag = 1;
    g_cur_chan_key_no = 0;
    sisam_flag(SIS_SEQ_BACK) = 1;
    sisam_flag(SIS_SEQ_FWD) = 0;
  } else {
    std::memset(g_cur_prior_key, 0, sizeof g_cur_prior_key);
    std::memcpy(g_cur_prior_key, e.key, sort_key_len());
    set_pair(SIS_PAIR_PRIOR, e);
    g_cur_chan_key_no = 1;
    g_cur_chan_key_flag = 0;
    sisam_flag(SIS_SEQ_FWD) = 1;
    sisam_flag(SIS_SEQ_BACK) = 0;
  }
}

void sisam_op_record_index() {
  g_io_op = CHAN_OP_NEXT_KEY;
  sisam_op_key_seq();
  g_io_op = CHAN_OP_RECORD_INDEX;
  if (g_io_status & ERRF_END_OF_FILE) sisam_flag(SIS_AT_END) = 1;
}

void sisam_op_before_image() {
  IsamFileControl* fc = sisam_control();
  if (!buffer_room()) return;
  uint32_t key_len = static_cast<uint32_t>(fc->desc[0]->key_len);
  if (g_opt_key_given != ISAM_KEY_GIVEN_IMAGE) {
    // The primary key of the record in the buffer (padded with zeros).
    uint32_t length = given_length();
    if (length < fc->rec_len) std::memset(record_area() + length, 0, fc->rec_len - length);
    IsamFileControl saved = *fc;
    isam_begin(fc, 1);
    g_isam.index = 0;
    g_isam.desc = fc->desc[0];
    std::vector<uint8_t> key(ISAM_SAVED_KEY + 1);
    int rc = file_isam_build_key(record_area(), fc->rec_len, key.data());
    isam_end_ok();
    *fc = saved;
    if (rc != 0) {
      err_from_isam(ISAM_NO_FIELD);
      return;
    }
    std::memset(g_io_buffer, 0, g_cur_key_len);
    std::memcpy(g_io_buffer, key.data(), key_len);
    if (g_opt_key_given == 1) return;
  }
  IsamFileControl saved = *fc;
  int16_t index = fc->current_index;
  IsamKeyDescriptor cursor = *fc->desc[0];
  IsamKeyDescriptor current_cursor = index < fc->indexes ? *fc->desc[index] : IsamKeyDescriptor{};
  fc->current_index = 0;
  std::vector<uint8_t> key(g_io_buffer, g_io_buffer + key_len);
  int rc = file_isam_read(fc, nullptr, 0, key.data(), 5, true, record_area());
  uint32_t length = g_isam.record_len;
  *fc = saved;
  *fc->desc[0] = cursor;
  if (index < fc->indexes) *fc->desc[index] = current_cursor;
  if (rc != 0) {
    fail_key_or_engine();
    return;
  }
  set_length(length);
}
