// ROLLBACK's replay of the undo list, COMMIT's deferred removes, the
// release of the locks a transaction held and the closes it deferred.
//
// Each undo entry names its record in the transaction log by offset and
// length. The record is read back and checked whole before anything is
// done with it; a record that fails is skipped and reported through the
// status (0x40004000), so that one damaged record never stops the
// rollback of the others or leaves locks and flags behind.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/journal/transaction.h"
#include "dictionary/journal/txn_scan.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "values/memory.h"

namespace {

constexpr ErrorFlagWord BAD_RECORD = ERRF_FAILED | ERRF_CORRUPT;
constexpr ErrorFlagWord SKIPPED = ERRF_FAILED | ERRF_GENERAL;

bool journaling() { return (g_log_flags & 0x08) != 0 && g_journal_active != 0; }

// Deferred removes COMMIT has made, newest last, until "TC" is on disk.
std::vector<UndoEntry*> g_applied;

// The record of an entry read from the transaction log into a tracked
// block: null when it cannot be read.
uint8_t* read_record(const UndoEntry* e) {
  OpenFileState* log = g_txn_log.file;
  if (log == nullptr || e->log_length < JRN_RECORD_MIN) return nullptr;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(e->log_length));
  if (bytes == nullptr) return nullptr;
  const int64_t got = jrn_log_read_at(log, e->log_offset, bytes, e->log_length);
  g_io_status = 0;
  if (got != e->log_length) {
    mem_free(bytes);
    return nullptr;
  }
  return bytes;
}

uint32_t trimmed(const uint8_t* p, uint32_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

void release_use_lock() {
  g_keep_use_lock = 0;
  OpenFileState* s = g_cur_file;
  if (s != nullptr && s->use_lock_held != 0 && s->data_handle >= 0) {
    const ErrorFlagWord caller = g_io_status;
    lock_file_use(0);
    g_io_status = caller;
  }
}

// An image journaled as the restore made it.
void journal_restore(const char* type, const TxnImage& v, const uint8_t* s1a, uint32_t s1a_n,
                     const uint8_t* s1b, uint32_t s1b_n, const uint8_t* s2, uint32_t s2_n) {
  if (!journaling() || g_journal_log.file == nullptr) return;
  const uint32_t cap = 7 + 4 + s1a_n + s1b_n + s2_n;
  auto* body = static_cast<uint8_t*>(mem_alloc(cap));
  if (body == nullptr) return;
  body[0] = v.letter;
  if (v.letter == 'T' || v.letter == 'W') {
    std::memset(body + 1, 0, 5);
    body[6] = static_cast<uint8_t>(s1a_n);
  } else {
    for (int i = 0; i < 6; ++i) body[1 + i] = static_cast<uint8_t>(v.position >> (8 * (5 - i)));
  }
  uint32_t p = 7;
  be16_put(body + p, s1a_n + s1b_n + 2);
  p += 2;
  if (s1a_n > 0) std::memcpy(body + p, s1a, s1a_n);
  p += s1a_n;
  if (s1b_n > 0) std::memcpy(body + p, s1b, s1b_n);
  p += s1b_n;
  if (s2 != nullptr && s2_n > 0) {
    be16_put(body + p, s2_n + 2);
    std::memcpy(body + p + 2, s2, s2_n);
    p += 2 + s2_n;
  }
  LogState* saved = g_cur_log;
  g_cur_log = &g_journal_log;
  const ErrorFlagWord caller = g_io_status;
  jrn_write_record(p, type, body, 0);
  g_io_status = caller;
  g_cur_log = saved;
  mem_free(body);
}

bool restorable() {
  const uint8_t type = g_cur_file_type;
  if (g_cur_chan_ctx.size_given != 0 || type == FILE_TEXT || type == FILE_PROGRAM) return false;
  return g_cur_file != nullptr;
}

// "WR" (and a removed record put back): the before image written back
// where the change went, by key or by position.
ErrorFlagWord undo_write(const TxnImage& v) {
  if (!restorable()) return 0;
  const bool by_key = v.letter == 'T' || v.letter == 'W';
  const uint8_t* key = v.section1;
  const uint32_t kn = by_key ? v.key_len : 0;
  const uint8_t* before = v.section2;
  const uint32_t before_n = v.section2 != nullptr ? v.section2_len : 0;
  g_opt_key_given = 0;
  g_opt_ind_given = 0;
  // A write by position goes to the record the change went to: the stored
  // position is that record's ('U' already counted the step).
  if (!by_key) {
    g_cur_rec_index = static_cast<uint32_t>(v.position);
    g_cur_rec_index_hi = static_cast<uint32_t>(v.position >> 32);
    g_opt_ind_given = 1;
  } else {
    g_opt_key_given = 1;
  }
  if (!txn_put_io_buffer(key, kn, before, before_n)) return ERRF_FAILED | ERRF_CAPACITY;
  const ErrorFlagWord status = txn_driver_call(CHAN_OP_WRITE, local_stmt::WRITE);
  if (status == 0) txn_journal_undo(v);
  release_use_lock();
  return status;
}

// "IN": the inserted key removed again.
ErrorFlagWord undo_insert(const TxnImage& v) {
  if (!restorable()) return 0;
  g_opt_key_given = 1;
  g_opt_ind_given = 0;
  if (!txn_put_io_buffer(v.section1, v.key_len, nullptr, 0)) return ERRF_FAILED | ERRF_CAPACITY;
  const ErrorFlagWord status = txn_driver_call(CHAN_OP_REMOVE, local_stmt::WRITE);
  if (status == 0) txn_journal_undo(v);
  release_use_lock();
  return status;
}

// Loads the channel of a record, ignoring a deferred close: false when it
// is not open any more.
bool load_channel(uint16_t channel) {
  g_channel_no = channel;
  if (channel == CHAN_TXN_LOG || channel == CHAN_JOURNAL || chan_table_op(6) != 0) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return false;
  }
  return true;
}

// Runs `action` on the entry's record in its channel, keeping the
// channel's position: the status of the action.
template <class F>
ErrorFlagWord on_record(const UndoEntry* e, F action) {
  uint8_t* bytes = read_record(e);
  TxnImage v;
  if (bytes == nullptr || !txn_parse_image(bytes, e->log_length, &v)) {
    mem_free(bytes);
    return BAD_RECORD;
  }
  ErrorFlagWord status = 0;
  // The 65534 form: the channel is in bytes 12-13.
  if (!load_channel(v.channel == CHAN_INTERNAL ? v.op_channel : v.channel)) {
    status = SKIPPED;
  } else {
    const uint32_t index = g_cur_rec_index;
    const uint32_t index_hi = g_cur_rec_index_hi;
    status = action(v);
    g_cur_rec_index = index;
    g_cur_rec_index_hi = index_hi;
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    chan_table_op(7);
  }
  mem_free(bytes);
  return status;
}

}  // namespace

void txn_journal_undo(const TxnImage& v) {
  const bool by_key = v.letter == 'T' || v.letter == 'W';
  const uint32_t kn = by_key ? v.key_len : 0;
  const uint8_t* rest = v.section1 + kn;
  const uint32_t rest_n = trimmed(rest, v.section1_len - kn);
  if (std::memcmp(v.type, "IN", 2) == 0) {
    // The inserted record removed again: "RM" with the record it had.
    journal_restore("RM", v, v.section1, v.key_len, nullptr, 0, rest, rest_n);
    return;
  }
  // The before image written back ("IN" for a removed record put back);
  // section 2 is the image it replaced, the change's.
  const uint32_t before_n = v.section2 != nullptr ? v.section2_len : 0;
  const char* type = std::memcmp(v.type, "RM", 2) == 0 ? "IN" : "WR";
  journal_restore(type, v, v.section1, kn, v.section2, before_n, rest, rest_n);
}

ErrorFlagWord txn_rollback_replay() {
  const uint16_t caller = g_channel_no;
  ErrorFlagWord status = 0;
  for (uint32_t i = txn_undo_count(); i-- > 0;) {
    UndoEntry* e = txn_undo_entry(i);
    status |= on_record(e, [](const TxnImage& v) -> ErrorFlagWord {
      if (std::memcmp(v.type, "WR", 2) == 0) return undo_write(v);
      if (std::memcmp(v.type, "IN", 2) == 0) return undo_insert(v);
      return 0;  // "RM": the record was never removed
    });
    if (g_cur_file != nullptr) txn_note_written(g_cur_file);
  }
  g_channel_no = caller;
  txn_release_held_locks();
  g_io_status = 0;
  return status;
}

ErrorFlagWord txn_apply_deferred_removes() {
  const uint16_t caller = g_channel_no;
  g_applied.clear();
  ErrorFlagWord status = 0;
  for (uint32_t i = txn_undo_count(); i-- > 0 && status == 0;) {
    UndoEntry* e = txn_undo_entry(i);
    if (e->deferred == 0) continue;
    if (!load_channel(e->channel)) {
      // The channel is gone (it cannot be: its close waits for COMMIT).
      e->deferred = 0;
      continue;
    }
    if (!txn_put_io_buffer(e->key_copy, e->key_len, nullptr, 0)) {
      status = ERRF_FAILED | ERRF_END_OF_RECORD;
      break;
    }
    g_opt_key_given = 1;
    g_io_status = 0;
    g_io_op = CHAN_OP_REMOVE;
    jrn_remove_logged();
    status = g_io_status;
    g_opt_key_given = 0;
    txn_note_written(g_cur_file);
    if (status == (ERRF_FAILED | ERRF_KEY)) status = 0;  // gone already: nothing to remove
    if (status == 0) {
      g_applied.push_back(e);
      e->deferred = 0;
      if (e->node != nullptr) e->node->mode = static_cast<uint16_t>(e->node->mode & ~TXN_NODE_REMOVE);
    }
    chan_table_op(7);
  }
  g_channel_no = caller;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (status != 0) txn_restore_applied_removes();
  g_io_status = 0;
  return status;
}

void txn_restore_applied_removes() {
  const uint16_t caller = g_channel_no;
  while (!g_applied.empty()) {
    UndoEntry* e = g_applied.back();
    g_applied.pop_back();
    on_record(e, [](const TxnImage& v) -> ErrorFlagWord { return undo_write(v); });
    e->deferred = 1;
    if (e->node != nullptr && e->node->owner != CHAN_FREE) {
      e->node->mode = static_cast<uint16_t>(e->node->mode | TXN_NODE_REMOVE | TXN_NODE_HELD);
    }
  }
  g_channel_no = caller;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_io_status = 0;
}

void txn_cancel_deferred_remove(OpenFileState* file, const uint8_t* key, uint32_t key_len) {
  if (!txn_any_deferred_remove()) return;
  for (uint32_t i = 0; i < txn_undo_count(); ++i) {
    UndoEntry* e = txn_undo_entry(i);
    if (e->deferred == 0 || e->file != file || e->key_len != key_len) continue;
    if (key_len > 0 && std::memcmp(e->key_copy, key, key_len) != 0) continue;
    e->deferred = 0;
    if (e->node != nullptr && e->node->owner != CHAN_FREE) {
      e->node->mode = static_cast<uint16_t>(e->node->mode & ~TXN_NODE_REMOVE);
    }
  }
}

namespace {

// The undo entries in the order their locks are let go: by file and, within
// a file, by region offset from the lowest up. The kernel keeps one
// handle's locks on a file in one list in offset order and looks for the
// one to unlock from the lowest, so releasing the lowest first finds each
// at the head: a transaction of n records lets them go in n steps, not in
// n * n / 2. Newest first, as the entries stand, without memory for the
// order.
std::vector<uint32_t> release_order() {
  std::vector<uint32_t> order;
  const uint32_t n = txn_undo_count();
  try {
    order.reserve(n);
    for (uint32_t i = n; i-- > 0;) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      const RecordLockNode* x = txn_undo_entry(a)->node;
      const RecordLockNode* y = txn_undo_entry(b)->node;
      if (x == nullptr || y == nullptr) return x != nullptr && y == nullptr;
      if (x->file != y->file) return std::less<const void*>()(x->file, y->file);
      return x->region < y->region;
    });
  } catch (const std::bad_alloc&) {
    order.clear();
  }
  return order;
}

}  // namespace

void txn_release_held_locks() {
  const uint16_t caller = g_channel_no;
  const std::vector<uint32_t> order = release_order();
  const uint32_t count = txn_undo_count();
  for (uint32_t k = 0; k < count; ++k) {
    UndoEntry* e = txn_undo_entry(order.size() == count ? order[k] : count - 1 - k);
    RecordLockNode* node = e->node;
    e->node = nullptr;
    if (node == nullptr || node->owner == CHAN_FREE || node->mode == 0) continue;
    node->mode = static_cast<uint16_t>(node->mode & ~TXN_NODE_REMOVE);
    if (!load_channel(node->owner)) continue;
    RecordLockNode* saved = g_cur_lock_node;
    g_cur_lock_node = node;
    lock_release_node(TXN_NODE_HELD);
    if (saved != node) g_cur_lock_node = saved;
    chan_table_op(7);
  }
  // A data server holds the record locks of its files itself.
  for (const ChannelIndexEntry* at = g_chan_index; g_chan_index != nullptr && at < g_chan_index_end; ++at) {
    const uint16_t ch = at->channel;
    if (ch == 0 || ch == CHAN_TXN_LOG || ch == CHAN_INTERNAL || ch == CHAN_FREE || at->block == nullptr) continue;
    OpenFileState* s = at->block->file;
    if (!jrn_log_is_remote(s)) continue;
    g_channel_no = ch;
    g_ds_arg = ch;  // request 57 names the channel
    jrn_log_request(s, DS_REQUEST_RELEASE_LOCKS);
  }
  g_channel_no = caller;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (chan_index_lookup() != nullptr) chan_table_op(1);
  g_io_status = 0;
}

void txn_finish_deferred_closes() {
  const uint16_t caller = g_channel_no;
  for (;;) {
    uint16_t found = CHAN_FREE;
    for (const ChannelIndexEntry* at = g_chan_index; g_chan_index != nullptr && at < g_chan_index_end; ++at) {
      if (at->channel == 0 || at->channel == CHAN_INTERNAL || at->block == nullptr) continue;
      if (at->block->close_pending != 0) {
        found = at->channel;
        break;
      }
    }
    if (found == CHAN_FREE) break;
    g_channel_no = found;
    if (chan_table_op(6) != 0) break;
    g_cur_chan_ctx.close_pending = 0;
    g_io_status = 0;
    chan_close_current();
    // A close that could not remove the entry must not be met again.
    if (ChannelIndexEntry* left = chan_index_lookup(); left != nullptr && left->block != nullptr) {
      left->block->close_pending = 0;
    }
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = caller;
  g_io_status = 0;
}

void txn_clear_channel_marks() {
  if (g_fdt_table == nullptr) return;
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    OpenFileState* s = &g_fdt_table[i];
    if ((s->in_use != 0 || s->deferred_close != 0) && s->device_class == 0) s->logging_file = 0;
  }
}

bool txn_put_io_buffer(const uint8_t* key, uint32_t key_n, const uint8_t* rec, uint32_t rec_n) {
  const uint32_t kl = g_cur_key_len;
  const uint32_t need = kl + 2 + (rec_n > g_cur_rec_len ? rec_n : g_cur_rec_len) + 8;
  if ((g_io_buffer == nullptr || g_io_buffer_cap < need) && buf_io_reserve(need) != 0) return false;
  std::memset(g_io_buffer, 0, kl);
  if (key_n > 0) std::memcpy(g_io_buffer, key, key_n < kl ? key_n : kl);
  const uint16_t n16 = static_cast<uint16_t>(rec_n);
  std::memcpy(g_io_buffer + kl, &n16, 2);
  if (rec_n > 0) std::memcpy(g_io_buffer + kl + 2, rec, rec_n);
  return true;
}

ErrorFlagWord txn_driver_call(uint32_t op, uint8_t stmt) {
  g_io_op_flags = {};
  g_io_state.opt_lock = 0;
  g_stmt_opcode = stmt;
  g_io_status = 0;
  g_io_op = op;
  jrn_call_driver_keeping();
  return g_io_status;
}
