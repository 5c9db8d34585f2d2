// The record-manager access method: the driver of access kind 4 for
// single-key files (type 2: key, data and an auto-increment number per
// record) and multi-key files (type 6: the record itself, keys described
// by the file's Stat). Each ChannelOp becomes record-manager operations
// through the call wrappers; files the record manager does not take go
// to the local driver.
//
// The I/O buffer holds the record manager's data buffer from its third
// byte during a call; the statements find a record behind the key area
// (key length bytes, then its 16-bit length, then the data), so reads move
// the record there and writes build the record manager's record from it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/option_clauses.h"
#include "interpreter/token_table.h"
#include "remote/btrieve.h"
#include "remote/btrieve_keys.h"
#include "remote/foreign_locks.h"
#include "remote/remote.h"

namespace {

constexpr ErrorFlagWord BAD_OPTION = ERRF_FAILED | ERRF_PARAMETER;
constexpr ErrorFlagWord NO_KEY = ERRF_FAILED | ERRF_KEY;
constexpr int UPDATE_ROUNDS = 150;
constexpr uint8_t LOG_TXN_BEGUN = 0x2;

OpenFileState* file() { return g_cur_file; }
bool type2() { return file()->file_type == FILE_SORT; }

// The record manager's record length of the channel's file.
uint32_t btr_reclen() {
  return type2() ? file()->key_len + file()->rec_len + 4u : file()->rec_len;
}

bool reserve(size_t n) {
  if (buf_io_reserve(n) != 0) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return false;
  }
  return true;
}

bool locking_stmt() { return local_stmt::locks(g_stmt_opcode); }
bool find_stmt() { return local_stmt::finds(g_stmt_opcode); }
bool backwards_stmt() {
  return local_stmt::backwards(g_stmt_opcode) || (g_io_op_flags.bits & OPMOD_BACKWARDS) != 0;
}

uint32_t rec_index_of_record(const uint8_t* rec) {
  uint32_t n = 0;
  memcpy(&n, rec + file()->key_len + file()->rec_len, 4);
  return n - 1;
}

}  // namespace

void btr_free_channel() {
  free(g_cur_chan_ctx.btr_keys);
  g_cur_chan_ctx.btr_keys = nullptr;
  free(g_cur_chan_ctx.btr_block);
  g_cur_chan_ctx.btr_block = nullptr;
}

namespace {

// The key of the key in use from the record at `rec` into `out` (144).
void key_of(const uint8_t* rec, int key_no, uint8_t* out) {
  if (type2()) {
    memset(out, 0, CHAN_KEY_AREA);
    memcpy(out, rec, file()->key_len);
  } else {
    file_btrieve_key_from_record(rec, key_no, out);
  }
}

// ---- open and close ----

void hand_to_local() {
  file()->access_kind = ACCESS_LOCAL;
  g_cur_driver = file_local_driver;
  file_local_driver();
}

void open_btrieve() {
  OpenFileState* s = file();
  if (g_cur_chan_ctx.btr_block != nullptr) return;
  if (!g_btrieve_mode || s->device_owned || s->directory) {
    hand_to_local();
    return;
  }
  int type = -1;
  for (bool alt = false;; alt = true) {
    if (!file_os_build_path(s, alt)) return;
    type = file_probe_type(g_os_path);
    if (type != -1 || alt || !file_path_can_try_alt_usr(s)) break;
  }
  if (type == -1) {
    g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
    return;
  }
  // ERASE opens with a SIZ= of its own; a record-manager file it erases
  // takes its key file with it, so it still comes here.
  bool siz = g_opt_siz != 0 && g_stmt_opcode != TOK_ERASE;
  if (type != FILE_OS || siz) {
    hand_to_local();
    return;
  }
  if (s->access_kind == ACCESS_BTRIEVE && (s->file_type == FILE_SORT || s->file_type == FILE_MSORT) &&
      s->use_count > 1) {
    g_io_status = ERRF_FAILED | ERRF_BUSY;  // open on another channel
    return;
  }
  auto* ch = static_cast<BtrChannel*>(calloc(1, sizeof(BtrChannel)));
  if (ch == nullptr || !reserve(4096)) {
    free(ch);
    g_io_status = ERRF_FAILED | ERRF_PARAMETER | 0x4;
    return;
  }
  g_cur_chan_ctx.btr_block = ch;
  int ok = 0;
  for (int n = 0; n < BTR_RETRIES; ++n) {
    if (n > 0) g_btrieve_pause(BTR_RETRY_PAUSE_MS);
    g_io_status = 0;
    ok = file_btrieve_open_file(s, 2, 0);
    if (ok || (g_io_status & ERRF_BUSY) == 0) break;
  }
  if (!ok) {
    btr_free_channel();
    if (g_io_status & (ERRF_PROGRAM_FORMAT | ERRF_GENERAL)) {
      g_io_status = 0;
      hand_to_local();
    }
    return;
  }
  if (!file_btrieve_stat()) {
    file_btrieve_close_file();
    btr_free_channel();
    return;
  }
  const uint8_t* stat = btr_io_data();
  g_cur_driver = file_btrieve_driver;
  g_lock_release_foreign = btr_release_node;
  int kind = file_btrieve_classify(stat, btr_io_len());
  s->file_type = static_cast<uint8_t>(kind);
  s->block_size = btr_stat_page_size(stat);
  s->count = btr_stat_records(stat);
  uint32_t reclen = btr_stat_reclen(stat);
  if (kind == FILE_SORT) {
    uint32_t klen = btr_stat_key_len(stat, btr_io_len(), 0);
    if (klen > CHAN_KEY_AREA) {
      // No key area holds it: the OPEN ends (error 32).
      file_btrieve_close_file();
      btr_free_channel();
      g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
      return;
    }
    s->key_len = static_cast<uint8_t>(klen);
    s->rec_len = reclen - s->key_len - 4;
    s->index_type = FILE_SORT;
  } else {
    // The key file made with the file names its keys; without one the
    // Stat describes them. A key longer than a channel's key area cannot
    // be held: the OPEN ends here rather than going to the local driver.
    int from_key_file = file_btrieve_read_key_file(s, reclen, stat[4] | stat[5] << 8);
    if (from_key_file < 0 || (from_key_file == 0 && !file_btrieve_build_keys(stat, btr_io_len()))) {
      file_btrieve_close_file();
      btr_free_channel();
      return;
    }
    s->key_len = CHAN_KEY_AREA & 0xFF;
    s->rec_len = reclen;
    s->index_type = from_key_file != 0 ? FILE_MSORT : 0x83;
  }
  if (!reserve(CHAN_KEY_AREA + 8 + reclen)) {
    file_btrieve_close_file();
    btr_free_channel();
    return;
  }
  g_cur_file_type = s->file_type;
  g_cur_key_len = kind == FILE_SORT ? s->key_len : CHAN_KEY_AREA;
  g_cur_rec_len = s->rec_len;
  g_cur_rec_index = 0;
  g_cur_rec_index_hi = 0;
  s->access_kind = ACCESS_BTRIEVE;
  s->os_mode = 2;  // open: the last channel's CLOSE reaches this driver
  s->logging_file = g_txn_open_mark;  // opened inside LOGOPEN: changes may join a transaction
  ch->key_no = 0;
  ch->before_first = 1;
  memset(g_cur_key, 0, CHAN_KEY_AREA);
}

}  // namespace

void btr_close_channel() {
  if (g_cur_chan_ctx.btr_block == nullptr) return;
  file_btrieve_close_file();  // the record manager lets go of every lock
  lock_foreign_clear();
  btr_free_channel();
  file()->os_mode = 0;
  g_cur_chan_ctx.key_count = 0;
  g_cur_chan_lock_lo = 0;
  g_cur_chan_lock_hi = 0;
}

namespace {

// ---- reads ----

void read_btrieve() {
  BtrChannel* ch = btr_channel();
  OpenFileState* s = file();
  uint32_t len = btr_reclen();
  file_btrieve_unlock_record(1);
  bool lock = locking_stmt() || g_io_state.opt_lock != 0;
  bool find = find_stmt();
  bool back = backwards_stmt();
  bool by_index = g_opt_ind_given != 0;
  if (g_opt_srt_given) {
    if (type2()) {
      g_io_status = BAD_OPTION;
      return;
    }
    int k = file_btrieve_key_by_name(g_opt_srt);
    if (k < 0) {
      g_io_status = BAD_OPTION;
      return;
    }
    ch->key_no = k;
    ch->before_first = 1;
    // The key held is another key's: the read starts at the first record
    // in the named key's order.
    if (!g_opt_key_given && !by_index) memset(g_cur_key, 0, CHAN_KEY_AREA);
    ch->key_no_set = 0;
  }
  uint8_t saved_next[CHAN_KEY_AREA], saved_cur[CHAN_KEY_AREA], saved_prior[CHAN_KEY_AREA];
  int op;
  if (by_index) {
    memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
    ch->key_no = 1;
    memset(g_cur_key, 0, CHAN_KEY_AREA);
    uint32_t n = g_cur_rec_index + 1;
    memcpy(g_cur_key, &n, 4);
    op = 5;
  } else {
    if (find) {
      memcpy(saved_next, g_cur_next_key, CHAN_KEY_AREA);
      memcpy(saved_cur, g_cur_key, CHAN_KEY_AREA);
      memcpy(saved_prior, g_cur_prior_key, CHAN_KEY_AREA);
      memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
    }
    if (g_opt_key_given) {
      uint32_t klen = type2() ? s->key_len : CHAN_KEY_AREA;
      memset(g_cur_key, 0, CHAN_KEY_AREA);
      memcpy(g_cur_key, g_io_buffer, klen);
      memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
      op = 5;
    } else if (ch->held) {
      op = 5;
    } else if (back) {
      op = ch->key_no_set || g_cur_chan_key_changed ? 7 : 10;
    } else if (ch->key_no_set) {
      op = 6;
    } else {
      op = ch->before_first && g_cur_key[0] == 0 ? 12 : 8;
    }
  }
  uint8_t asked[CHAN_KEY_AREA];
  memcpy(asked, g_cur_key, CHAN_KEY_AREA);
  memset(btr_io_data(), 0, len);
  if (!file_btrieve_get(op, lock, len)) {
    ErrorFlagWord failure = g_io_status;
    if (find) {
      memcpy(g_cur_next_key, saved_next, CHAN_KEY_AREA);
      memcpy(g_cur_key, saved_cur, CHAN_KEY_AREA);
      memcpy(g_cur_prior_key, saved_prior, CHAN_KEY_AREA);
    } else {
      ch->key_no_set = 0;
    }
    if (op == 5 && !find && !by_index) {
      // Position at the neighbour of the missing key, so that the next
      // READ goes on from there; its outcome does not matter.
      memcpy(g_cur_key, asked, CHAN_KEY_AREA);
      if (file_btrieve_get(back ? 10 : 8, false, len)) file_btrieve_unlock();
      memcpy(g_cur_key, asked, CHAN_KEY_AREA);
    }
    g_io_status = failure;
    memcpy(g_io_buffer, g_cur_next_key, type2() ? s->key_len : CHAN_KEY_AREA);
    g_cur_key_valid = 0;
    if (g_io_status & ERRF_END_OF_FILE) {
      if (back) ch->before_first = 1;
      else g_cur_chan_key_changed = 1;
    }
  } else {
    uint8_t* rec = btr_io_data();
    if (type2()) {
      uint32_t klen = s->key_len, dlen = s->rec_len;
      uint32_t n = rec_index_of_record(rec);
      key_of(rec, ch->key_no, g_cur_key);
      memmove(g_io_buffer, rec, klen);  // the data already sits at klen + 2
      uint16_t out_len = static_cast<uint16_t>(dlen);
      if (dlen == 0) {
        out_len = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(g_io_buffer), klen));
        memcpy(g_io_buffer + klen + 2, g_io_buffer, out_len);
      }
      memcpy(g_io_buffer + klen, &out_len, 2);
      if (!by_index) ch->key_no = 0;
      g_cur_rec_index = n;
      g_cur_rec_index_hi = 0;
    } else {
      key_of(rec, ch->key_no, g_cur_key);
      memmove(g_io_buffer + CHAN_KEY_AREA + 2, rec, len);
      memset(g_io_buffer, 0, CHAN_KEY_AREA);
      uint16_t out_len = static_cast<uint16_t>(len);
      memcpy(g_io_buffer + CHAN_KEY_AREA, &out_len, 2);
    }
    if (lock && lock_foreign_add(1)) {
      g_cur_key_valid = 1;
      ch->held = 1;
    } else {
      g_cur_key_valid = 0;
      file_btrieve_unlock();
    }
    ch->key_no_set = 1;
    ch->before_first = 0;
    g_cur_chan_key_changed = 0;
  }
  if (by_index) {
    memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
    ch->key_no = 0;
    g_cur_chan_pos_flag = 1;
  } else {
    g_cur_chan_pos_flag = 0;
  }
  ch->by_index = by_index ? 1 : 0;
  g_io_op_flags.bits &= ~(OPMOD_LOCK_1 | OPMOD_LOCK_2 | OPMOD_LOCK_4);
  ch->removed_key = 0;
}

// Restore access (the journal's before-image of a multi-key record): the
// record of key 0's key, from KEY= or from the record behind the key area,
// read into place behind the key area, leaving the channel's key and key
// number as they were. The record stays locked only for a locking caller
// or a held record.
void restore_btrieve() {
  BtrChannel* ch = btr_channel();
  if (type2()) {
    g_io_status = BAD_OPTION;
    return;
  }
  bool keep_lock = g_io_state.opt_lock != 0 || ch->held;
  g_io_state.opt_lock = 0;
  uint32_t len = btr_reclen();
  uint8_t saved[CHAN_KEY_AREA];
  memcpy(saved, g_cur_key, CHAN_KEY_AREA);
  int32_t saved_key_no = ch->key_no;
  memset(g_cur_key, 0, CHAN_KEY_AREA);
  if (g_opt_key_given) {
    memcpy(g_cur_key, g_io_buffer, CHAN_KEY_AREA);
  } else {
    std::vector<uint8_t> rec(len, 0);
    uint16_t given = 0;
    memcpy(&given, g_io_buffer + CHAN_KEY_AREA, 2);
    memcpy(rec.data(), g_io_buffer + CHAN_KEY_AREA + 2, given < len ? given : len);
    file_btrieve_key_from_record(rec.data(), 0, g_cur_key);
  }
  memcpy(g_cur_next_key, g_cur_key, CHAN_KEY_AREA);
  ch->key_no = 0;
  if (file_btrieve_get(5, true, len)) {
    memmove(g_io_buffer + CHAN_KEY_AREA + 2, btr_io_data(), len);
    uint16_t out_len = static_cast<uint16_t>(len);
    memcpy(g_io_buffer + CHAN_KEY_AREA, &out_len, 2);
    if (!keep_lock) file_btrieve_unlock();
  }
  memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
  memcpy(g_cur_key, saved, CHAN_KEY_AREA);
  ch->key_no = saved_key_no;
}

// ---- writes ----

// Reads the record of the key in g_cur_key with the lock: 1 found, 0 not
// found (status cleared), -1 another failure (status set).
int find_locked(uint32_t len) {
  if (file_btrieve_get(5, true, len)) return 1;
  if (g_os_errno == 4) {
    g_io_status = 0;
    return 0;
  }
  return -1;
}

void write_btrieve() {
  BtrChannel* ch = btr_channel();
  OpenFileState* s = file();
  uint32_t len = btr_reclen();
  bool by_index = g_opt_ind_given != 0 || (ch->held && ch->by_index);
  std::vector<uint8_t> rec(len, 0);
  int32_t saved_key_no = ch->key_no;
  uint16_t given = 0;
  if (type2()) {
    uint32_t klen = s->key_len;
    memcpy(&given, g_io_buffer + klen, 2);
    memcpy(rec.data() + klen, g_io_buffer + klen + 2, given < s->rec_len ? given : s->rec_len);
    if (by_index) {
      ch->key_no = 1;
      memset(g_cur_key, 0, CHAN_KEY_AREA);
      uint32_t n = g_cur_rec_index + 1;
      memcpy(g_cur_key, &n, 4);
    } else if (g_opt_key_given) {
      memset(g_cur_key, 0, CHAN_KEY_AREA);
      memcpy(g_cur_key, g_io_buffer, klen);
      ch->key_no = 0;
    } else if (!ch->held) {
      g_io_status = NO_KEY;
      return;
    } else {
      ch->key_no = 0;
    }
    if (!by_index) memcpy(rec.data(), g_cur_key, klen);
  } else {
    if (g_opt_ind_given) {
      g_io_status = BAD_OPTION;
      return;
    }
    memcpy(&given, g_io_buffer + CHAN_KEY_AREA, 2);
    memcpy(rec.data(), g_io_buffer + CHAN_KEY_AREA + 2, given < len ? given : len);
    file_btrieve_key_from_record(rec.data(), 0, g_cur_key);
    ch->key_no = 0;
  }
  file_btrieve_unlock_record(1);
  bool inserted_once = false;
  for (int round = 0;; ++round) {
    if (round >= UPDATE_ROUNDS) {
      g_io_status = ERRF_FAILED | ERRF_BUSY;
      break;
    }
    int found = find_locked(len);
    if (found < 0) break;
    if (found == 1) {
      if (g_opt_dom_line != 0) {
        file_btrieve_unlock();
        g_io_status = NO_KEY;
        break;
      }
      uint8_t* cur = btr_io_data();
      if (type2()) {
        memcpy(cur + s->key_len, rec.data() + s->key_len, s->rec_len);
      } else {
        memcpy(cur, rec.data(), len);
      }
      if (file_btrieve_update(len)) break;
      if (g_os_errno != 80) break;
      g_io_status = 0;  // changed since read: decide again
      continue;
    }
    if (by_index) {
      g_io_status = NO_KEY;
      break;
    }
    memcpy(btr_io_data(), rec.data(), len);
    if (file_btrieve_insert(len)) {
      // Read again with the lock: its position, and its lock inside a
      // transaction.
      file_btrieve_get(5, true, len);
      break;
    }
    // Another process wrote the same new key first: this WRITE updates it.
    if (g_os_errno != 5 || inserted_once) break;
    inserted_once = true;
    g_io_status = 0;
  }
  if (g_io_status == 0) {
    // Inside a transaction the record stays locked until COMMIT or
    // ROLLBACK releases it.
    bool txn = (g_log_flags & LOG_TXN_BEGUN) != 0;
    if (!txn || !lock_foreign_add(2)) file_btrieve_unlock();
  }
  ch->key_no = saved_key_no;
  if (!type2() && ch->key_no != 0 && g_io_status == 0) file_btrieve_key_from_record(rec.data(), ch->key_no, g_cur_key);
  ch->key_no_set = g_io_status == 0 ? 1 : 0;
  if (g_opt_ind_given) {
    memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
    g_cur_chan_pos_flag = 1;
  }
  g_cur_key_valid = 0;
}

void remove_btrieve() {
  BtrChannel* ch = btr_channel();
  OpenFileState* s = file();
  if (g_opt_ind_given || g_opt_srt_given) {
    g_io_status = BAD_OPTION;
    return;
  }
  int32_t saved_key_no = ch->key_no;
  int used_key = type2() ? static_cast<int>(ch->key_no) : 0;
  ch->key_no = used_key;
  uint32_t klen = type2() ? s->key_len : CHAN_KEY_AREA;
  bool ready = false;
  if (g_opt_key_given) {
    if (ch->held && memcmp(g_cur_key, g_io_buffer, klen) == 0) {
      ready = true;
    } else {
      file_btrieve_unlock_record(1);
      memset(g_cur_key, 0, CHAN_KEY_AREA);
      memcpy(g_cur_key, g_io_buffer, klen);
      ready = file_btrieve_get(5, true, btr_reclen()) == 1;
      // A multi-key channel reading along another key goes on from the
      // removed record's place in that key's order.
      if (ready && !type2() && saved_key_no != 0) file_btrieve_key_from_record(btr_io_data(), saved_key_no, g_cur_key);
    }
  } else if (ch->held) {
    ready = true;
  } else {
    g_io_status = NO_KEY;
  }
  if (ready) {
    file_btrieve_unlock_record(3);
    ch->held = 0;
    file_btrieve_delete();
  }
  ch->removed_key = static_cast<uint16_t>((ch->removed_key & 0x7F00) | 0x8000 | (used_key & 0xFF));
  ch->key_no = saved_key_no;
  g_cur_key_valid = 0;
  ch->key_no_set = 0;
  ch->before_first = 0;
  g_cur_chan_pos_flag = 0;
  ch->by_index = 0;
}

// ---- the key functions ----

constexpr uint16_t REMOVED_FRESH = 0x8000;    // the position is the removed record's place
constexpr uint16_t REMOVED_STEPPED = 0x4000;  // stepped from there onto a neighbour...
constexpr uint16_t REMOVED_BACK = 0x1000;     // ...the previous one (else the next)

// The answer of a key function: the key of the record just read on the
// answered key, into the next key and the I/O buffer; the record is let go.
void answer_key(int target) {
  file_btrieve_unlock();
  key_of(btr_io_data(), target, g_cur_next_key);
  memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
}

// KEY( and PKY( of a multi-key channel after a REMOVE: the records on
// either side of the removed one in the removed key's order, answered on
// the named key. The position block stays on the removed record's place
// or on the neighbour a step reached (the word says which), so asking
// again gives the same answer and a READ goes on from the removed key.
void removed_key_step(bool next, int target, uint32_t len) {
  BtrChannel* ch = btr_channel();
  int32_t in_use = ch->key_no;
  ch->key_no = ch->removed_key & 0xFF;
  bool back_side = (ch->removed_key & REMOVED_BACK) != 0;
  bool ok;
  if ((ch->removed_key & REMOVED_FRESH) == 0 && back_side != next) {
    // Already on the neighbour asked for.
    ok = file_btrieve_get_position() && file_btrieve_get_direct(len, false);
  } else {
    ok = file_btrieve_get(next ? 6 : 7, false, len);
    if (ok) {
      uint16_t word = static_cast<uint16_t>((ch->removed_key & ~(REMOVED_FRESH | REMOVED_BACK)) | REMOVED_STEPPED);
      ch->removed_key = next ? word : static_cast<uint16_t>(word | REMOVED_BACK);
    }
  }
  if (ok) answer_key(target);
  ch->key_no = in_use;
}

// The key functions of a multi-key channel: the step is taken on the key
// in use from the channel's record and answered on the target key; the
// channel's own record is fetched again afterwards, so its read position
// does not move.
void multi_key_step(int op, int target, uint32_t len) {
  BtrChannel* ch = btr_channel();
  bool positioned = ch->key_no_set && !ch->before_first;
  int32_t in_use = ch->key_no;
  uint32_t here = 0;
  if (positioned) {
    if (!file_btrieve_get_position()) return;
    here = g_cur_chan_lock_lo;
  }
  bool step = op == 6 || op == 7;
  bool ok;
  if (ch->held && positioned && (op == 6 || op == 7)) {
    // An extracted record is still the channel's: its own key answers.
    ok = file_btrieve_get_direct(len, false);
  } else if (op == 12 || op == 13) {
    ch->key_no = target;  // first and last are the target key's own
    ok = file_btrieve_get(op, false, len);
  } else if (step && !positioned) {
    ok = file_btrieve_get(op == 6 ? 12 : 13, false, len);
  } else {
    // From the channel's record (6, 7) or its key (8, 10), on the key
    // in use.
    ok = file_btrieve_get(op, false, len);
  }
  if (ok) {
    if (ch->held && positioned && step) {
      key_of(btr_io_data(), target, g_cur_next_key);
      memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
    } else {
      answer_key(target);
    }
  }
  ErrorFlagWord result = g_io_status;
  ch->key_no = in_use;
  if (positioned) {  // back to the channel's own record
    g_cur_chan_lock_lo = here;
    if (file_btrieve_get_direct(len, false) && !ch->held) file_btrieve_unlock();
    g_cur_chan_lock_lo = here;
    // That read went through the I/O buffer: the answer goes back in.
    if (ok) memcpy(g_io_buffer, g_cur_next_key, CHAN_KEY_AREA);
  }
  g_io_status = result;
}

void key_op(int which) {
  BtrChannel* ch = btr_channel();
  OpenFileState* s = file();
  uint32_t len = btr_reclen();
  int op;
  switch (which) {
    case 0: op = ch->before_first ? 12 : ch->key_no_set && !ch->by_index ? 6 : 8; break;
    case 1: op = g_cur_chan_key_changed ? 13 : ch->key_no_set && !ch->by_index ? 7 : 10; break;
    case 2: op = 13; break;
    default: op = 12;
  }
  if (!ch->before_first) memcpy(g_cur_prior_key, g_cur_key, CHAN_KEY_AREA);
  if (type2()) {
    if (g_opt_srt_given) {
      g_io_status = BAD_OPTION;
      return;
    }
    if (file_btrieve_get_key(op)) {
      memcpy(g_io_buffer, g_cur_key, CHAN_KEY_AREA);
      if (s->key_len < CHAN_KEY_AREA) g_io_buffer[s->key_len] = 0;
    }
  } else {
    // While a REMOVE's word stands, the SRT= text as it last stood still
    // names the key answered.
    int target = ch->key_no;
    if (g_opt_srt_given || (ch->removed_key != 0 && g_opt_srt[0] != 0)) {
      target = file_btrieve_key_by_name(g_opt_srt);
      if (target < 0) {
        g_io_status = BAD_OPTION;
        return;
      }
    }
    if ((ch->removed_key & (REMOVED_FRESH | REMOVED_STEPPED)) != 0 && (which == 0 || which == 1)) {
      removed_key_step(which == 0, target, len);
    } else {
      multi_key_step(op, target, len);
    }
  }
  if (ch->before_first) {
    memset(g_cur_key, 0, CHAN_KEY_AREA);
  } else {
    memcpy(g_cur_key, g_cur_prior_key, CHAN_KEY_AREA);
  }
  if (type2()) ch->key_no_set = 0;
  g_io_data_len = type2() ? s->key_len : CHAN_KEY_AREA;
}

void record_index_btrieve() {
  BtrChannel* ch = btr_channel();
  if (!type2()) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  uint8_t saved[CHAN_KEY_AREA];
  memcpy(saved, g_cur_key, CHAN_KEY_AREA);
  int32_t saved_key_no = ch->key_no;
  ch->key_no = 0;
  if (file_btrieve_get(ch->before_first ? 12 : 8, false, btr_reclen())) {
    g_cur_rec_index = rec_index_of_record(btr_io_data());
    g_cur_rec_index_hi = 0;
    file_btrieve_unlock();
  }
  ch->key_no = saved_key_no;
  memcpy(g_cur_key, saved, CHAN_KEY_AREA);
}

void reopen_btrieve(bool lock) {
  BtrChannel* ch = btr_channel();
  uint8_t saved[CHAN_KEY_AREA];
  memcpy(saved, g_cur_key, CHAN_KEY_AREA);
  uint32_t saved_index = g_cur_rec_index;
  bool positioned = ch->key_no_set != 0;
  if (positioned && !file_btrieve_get_position()) return;
  uint32_t here = g_cur_chan_lock_lo;
  file_btrieve_close_file();
  g_io_status = 0;
  bool ok = file_btrieve_open_file(file(), lock ? 1 : 2, 0) == 1;
  if (!ok && lock) {
    g_io_status = 0;
    ok = file_btrieve_open_file(file(), 2, 0) == 1;
    if (ok) g_io_status = ERRF_FAILED | ERRF_BUSY;
  }
  if (ok && positioned) {
    ErrorFlagWord st = g_io_status;
    g_cur_chan_lock_lo = here;
    if (file_btrieve_get_direct(btr_reclen(), false)) file_btrieve_unlock();
    g_io_status = st;
  }
  if (!ch->before_first) {
    memcpy(g_cur_key, saved, CHAN_KEY_AREA);
    g_cur_rec_index = saved_index;
  }
  g_cur_rec_index_hi = 0;
}

}  // namespace

void file_btrieve_driver() {
  g_io_status = 0;
  if (g_cur_file != nullptr && g_cur_file->device == nullptr) g_cur_file->device = g_cur_device;
  bool open_ops = g_io_op == CHAN_OP_OPEN || g_io_op == CHAN_OP_COMPLETE_OPEN || g_io_op == CHAN_OP_CREATE ||
                  g_io_op == CHAN_OP_ERASE || g_io_op == CHAN_OP_RENAME;
  if (!open_ops && g_cur_chan_ctx.btr_block == nullptr && g_io_op != CHAN_OP_CLOSE) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  if (g_opt_ind_given && g_cur_file != nullptr && g_cur_file->file_type == FILE_MSORT) {
    g_opt_ind_given = 0;
    g_io_status = BAD_OPTION;
    return;
  }
  if (g_io_state.opt_lock && g_io_op != CHAN_OP_READ && g_io_op != CHAN_OP_READ_RECORD &&
      g_io_op != CHAN_OP_BEFORE_IMAGE) {
    g_io_state.opt_lock = 0;
    g_io_status = BAD_OPTION;
    return;
  }
  switch (g_io_op) {
    case CHAN_OP_OPEN:
    case CHAN_OP_COMPLETE_OPEN: open_btrieve(); break;
    case CHAN_OP_CLOSE: btr_close_channel(); break;
    case CHAN_OP_END_OF_USE:
      file_btrieve_stat();
      btr_close_channel();
      break;
    case CHAN_OP_WRITE: write_btrieve(); break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD: read_btrieve(); break;
    case CHAN_OP_REMOVE: remove_btrieve(); break;
    case CHAN_OP_CREATE: file_btrieve_create(); break;
    case CHAN_OP_ERASE: file_btrieve_erase_or_rename(false); break;
    case CHAN_OP_RENAME: file_btrieve_erase_or_rename(true); break;
    case CHAN_OP_NEXT_KEY: key_op(0); break;
    case CHAN_OP_PREVIOUS_KEY: key_op(1); break;
    case CHAN_OP_LAST_KEY: key_op(2); break;
    case CHAN_OP_FIRST_KEY: key_op(3); break;
    case CHAN_OP_LOCK: reopen_btrieve(true); break;
    case CHAN_OP_UNLOCK: reopen_btrieve(false); break;
    case CHAN_OP_RECORD_INDEX: record_index_btrieve(); break;
    case CHAN_OP_INITIALISE: file_btrieve_initfile(); break;
    case CHAN_OP_ADD_SORT: file_btrieve_add_index(); break;
    case CHAN_OP_REMOVE_SORT: file_btrieve_drop_index(); break;
    case CHAN_OP_BEFORE_IMAGE: restore_btrieve(); break;
    case CHAN_OP_LOAD:
    case CHAN_OP_SAVE_PROGRAM: g_io_status = ERRF_FAILED | ERRF_GENERAL; break;
    default: break;
  }
}

// The lock layer's release of a node of a record-manager channel (COMMIT
// and ROLLBACK letting go of what a transaction held): the record at the
// node's position, keeping the channel's own lock position.
void btr_release_node(uint16_t bits) {
  uint32_t lo = g_cur_chan_lock_lo, hi = g_cur_chan_lock_hi;
  g_cur_chan_lock_lo = static_cast<uint32_t>(g_cur_lock_node->position);
  g_cur_chan_lock_hi = static_cast<uint32_t>(g_cur_lock_node->position >> 32);
  file_btrieve_unlock_record(bits);
  g_cur_chan_lock_lo = lo;
  g_cur_chan_lock_hi = hi;
}

int file_btrieve_unlock_record(int mode) {
  BtrChannel* ch = btr_channel();
  RecordLockNode* node = lock_foreign_find();
  if (node == nullptr) return 0;
  if (ch != nullptr && (mode & 1)) ch->held = 0;
  uint16_t left = static_cast<uint16_t>(node->mode & ~mode);
  // While logging, the node stays for the transaction's undo entry.
  lock_foreign_remove(static_cast<uint16_t>(mode), g_log_flags != 0);
  if (left == 0 && ch != nullptr) {
    ErrorFlagWord saved = g_io_status;
    file_btrieve_unlock();
    g_io_status = saved;
  }
  return 1;
}
