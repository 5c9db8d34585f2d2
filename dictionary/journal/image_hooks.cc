// The record-image hooks of WRITE (operation 3) and REMOVE (operation 6):
// the record as it was is read first, the change made, and the journal
// gets a "WR", "IN" or "RM" record holding both images.
//
// Image body: prefix letter (+0x80 with an OPT="LOCK..." text), six bytes
// of 48-bit position or five zeros and the key length, the option text and
// a zero when 0x80 is set, section 1 (16-bit length n + 2, then key and/or
// new record) and section 2 (the same form, the before image; absent for
// an insert and for an empty before image). Keys and records are trimmed
// of trailing zero bytes, except the data of text and PROGRAM files.
//
// Inside a transaction the same image goes to the transaction log before
// the change, with an undo entry (transaction.h, invariant 1); a REMOVE
// there only locks the record and leaves it to COMMIT.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/transaction.h"
#include "files/held_writes.h"
#include "files/io.h"
#include "files/sisam.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"

namespace {

bool journaling() { return (g_log_flags & 0x08) != 0 && g_journal_active != 0; }
bool in_txn() { return txn_in_progress(); }

// A file opened before LOGOPEN cannot be changed inside a transaction:
// error 64 through the status word, before anything is read or written.
constexpr int ERR_NOT_FOR_TXN = 64;
bool refused_in_txn() {
  if (!in_txn() || g_cur_file == nullptr || g_cur_file->logging_file != 0) return false;
  g_io_error_number = ERR_NOT_FOR_TXN;
  g_io_status = ERRF_FAILED | ERRF_NUMBER_A;
  return true;
}

uint32_t trimmed(const uint8_t* p, uint32_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

uint64_t channel_position() { return static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index; }

// What a driver call of the hook may change and the statement's own call
// needs back: the working context, the option words and the statement.
struct StatementState {
  ChannelContext ctx;
  uint8_t key_given;
  uint8_t ind_given;
  uint8_t stmt;
  uint8_t opt_lock;
  OpModifierBits flags;
  uint32_t data_len;
};

void save_state(StatementState& s) {
  s.ctx = g_cur_chan_ctx;
  s.key_given = g_opt_key_given;
  s.ind_given = g_opt_ind_given;
  s.stmt = g_stmt_opcode;
  s.opt_lock = g_io_state.opt_lock;
  s.flags = g_io_op_flags;
  s.data_len = g_io_data_len;
}

void restore_state(const StatementState& s) {
  g_cur_chan_ctx = s.ctx;
  g_opt_key_given = s.key_given;
  g_opt_ind_given = s.ind_given;
  g_stmt_opcode = s.stmt;
  g_io_state.opt_lock = s.opt_lock;
  g_io_op_flags = s.flags;
  g_io_data_len = s.data_len;
}

// The image under construction, in a block of its own: the I/O buffer may
// move while the before image is read.
struct Image {
  uint8_t* body = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;
  ~Image() { mem_free(body); }
  bool reserve(uint32_t n) {
    body = static_cast<uint8_t*>(mem_alloc(n));
    cap = body != nullptr ? n : 0;
    return body != nullptr;
  }
  void put(const uint8_t* p, uint32_t n) {
    std::memcpy(body + len, p, n);
    len += n;
  }
  // A section: its length n + 2, then a and b.
  void section(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
    be16_put(body + len, an + bn + 2);
    len += 2;
    if (an > 0) put(a, an);
    if (bn > 0) put(b, bn);
  }
};

void put_position(uint8_t* p, uint64_t position) {
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(position >> (8 * (5 - i)));
}

enum class Addressing : uint8_t { BY_KEY = 'T', CURRENT_KEY = 'W', NEXT = 'U', GIVEN = 'V' };

// The prefix: the letter (+0x80 and the text for OPT="LOCK..."), then the
// position or the key length.
void put_prefix(Image& img, Addressing how, uint64_t position, uint32_t key_len, bool opt_lock) {
  const bool lock_text = opt_lock && g_opt_opt_len > 4 && std::memcmp(g_opt_opt, "LOCK", 4) == 0;
  uint8_t* p = img.body;
  p[0] = static_cast<uint8_t>(static_cast<uint8_t>(how) | (lock_text ? 0x80 : 0));
  if (how == Addressing::BY_KEY || how == Addressing::CURRENT_KEY) {
    std::memset(p + 1, 0, 5);
    p[6] = static_cast<uint8_t>(key_len);
  } else {
    put_position(p + 1, position);
  }
  img.len = 7;
  if (lock_text) {
    const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(g_opt_opt), OPT_OPT_MAX));
    img.put(g_opt_opt, n);
    img.body[img.len++] = 0;
  }
}

// The largest image of this channel: prefix, option text, two sections.
uint32_t image_capacity(uint32_t new_len, uint32_t old_cap) {
  return 7 + OPT_OPT_MAX + 1 + 2 + g_cur_key_len + new_len + 2 + old_cap;
}

// Journals an image as the given record type; the caller's status stays.
void journal_image(const char* type, const Image& img) {
  if (!journaling() || g_journal_log.file == nullptr) return;
  LogState* saved = g_cur_log;
  g_cur_log = &g_journal_log;
  jrn_write_record(img.len, type, img.body, 0);
  g_cur_log = saved;
}

// Reads the before image with the channel's driver: the status, the record
// bytes left at g_io_buffer + key length.
// With keep_record the record stays in the buffer: the multi-key files'
// operation 29 takes the primary key from it.
ErrorFlagWord read_before(uint32_t op, bool force_lock, uint8_t stmt = local_stmt::READ, bool keep_record = false) {
  g_io_op_flags = {};
  g_stmt_opcode = stmt;
  if (force_lock) g_io_state.opt_lock = 1;
  if (g_io_buffer != nullptr && !keep_record) std::memset(g_io_buffer + g_cur_key_len, 0, 2);
  g_io_status = 0;
  g_io_op = op;
  if (g_cur_driver != nullptr) {
    g_cur_driver();
  } else {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
  }
  return g_io_status;
}

const uint8_t* read_record(uint32_t* n) {
  uint16_t len = 0;
  std::memcpy(&len, g_io_buffer + g_cur_key_len, 2);
  *n = len;
  return g_io_buffer + g_cur_key_len + 2;
}

// The driver's own call with the data file's use lock kept for the journal.
void call_change(uint32_t op, const StatementState& saved) {
  restore_state(saved);
  g_io_status = 0;
  g_io_op = op;
  jrn_call_driver_keeping();
}

// Puts key and record back into the I/O buffer (it may have moved).
bool put_back(const uint8_t* key, uint32_t key_len, const uint8_t* rec, uint32_t rec_len) {
  const uint32_t need = key_len + 2 + (rec_len > g_cur_rec_len ? rec_len : g_cur_rec_len) + 7;
  if ((g_io_buffer == nullptr || g_io_buffer_cap < need) && buf_io_reserve(need) != 0) return false;
  std::memcpy(g_io_buffer, key, key_len);
  const uint16_t n16 = static_cast<uint16_t>(rec_len);
  std::memcpy(g_io_buffer + key_len, &n16, 2);
  if (rec_len > 0) std::memcpy(g_io_buffer + key_len + 2, rec, rec_len);
  return true;
}

bool keyed_file() { return g_cur_file->file_type == FILE_SORT && g_cur_file->key_len != 0; }

// Around the driver call of a change whose record write may be held back.
struct HoldRecordWrite {
  explicit HoldRecordWrite(bool on) { g_hold_record_writes = on ? 1 : 0; }
  ~HoldRecordWrite() { g_hold_record_writes = 0; }
  HoldRecordWrite(const HoldRecordWrite&) = delete;
  HoldRecordWrite& operator=(const HoldRecordWrite&) = delete;
};

// A rewrite inside a transaction that may be held back in the process
// (transaction.h, invariant 7): the whole record of a classic keyed file
// with records, on the local driver, under a log this process syncs, with
// the record locked by this process (or the file LOCKed) so nobody else
// reads or writes it until the transaction ends.
bool holdable_rewrite(bool by_key, bool locked_record) {
  const OpenFileState* s = g_cur_file;
  return by_key && txn_change_syncs_log() && g_cur_driver == file_local_driver && s != nullptr &&
         s->access_kind != ACCESS_BTRIEVE && keyed_file() && s->rec_len != 0 && g_cur_chan_ctx.size_given == 0 &&
         s->index_type != 5 && s->index_type != 6 && (locked_record || s->locked != 0);
}

// A text file's write overwrites the bytes at the channel's position (or
// appends with OPT="APPEND"): its before image is those bytes as they are
// on disk, fewer at the end of the file, read through the native layer.
// Data is never trimmed, and the record is always "WR".
void hook_write_text(const StatementState& saved) {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer, 2);
  const bool append = g_io_state.opt_append != 0;
  const uint64_t at = channel_position();
  Image img;
  if (!img.reserve(image_capacity(n, n))) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  put_prefix(img, g_opt_ind_given ? Addressing::GIVEN : Addressing::NEXT, at, 0, g_io_state.opt_lock != 0);
  img.section(g_io_buffer + 2, n, nullptr, 0);
  int64_t got = 0;
  if (!append && n > 0) {
    g_io_status = 0;
    got = file_os_read_at(at, img.body + img.len + 2, n);
    if (got < 0) {
      g_io_status |= ERRF_FAILED;
      return;
    }
  }
  if (got > 0) {
    be16_put(img.body + img.len, static_cast<uint32_t>(got) + 2);
    img.len += 2 + static_cast<uint32_t>(got);
  }
  call_change(CHAN_OP_WRITE, saved);
  if (g_io_status != 0) return;
  // An append's place is known only now.
  if (append) put_position(img.body + 1, channel_position() - n);
  journal_image("WR", img);
}

// A PROGRAM file written with SIZ= while journaling: the bytes the write
// replaces are read first by the driver at the same place with SIZ= set
// to the new length (the end of the file: none). The data is not
// trimmed, and the record is always "WR": 'V' at the IND= position, else
// 'U' at the position the read left.
void hook_write_program(const StatementState& saved) {
  const uint32_t key_len = g_cur_key_len;
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + key_len, 2);
  const bool given = g_opt_ind_given != 0;
  const uint64_t before = channel_position();
  Image keep;
  Image img;
  if (!keep.reserve(key_len + n + 1) || !img.reserve(image_capacity(n, n))) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  keep.put(g_io_buffer, key_len);
  keep.put(g_io_buffer + key_len + 2, n);
  ErrorFlagWord st = ERRF_FAILED | ERRF_END_OF_FILE;
  if (n > 0) {
    g_cur_rec_len = n;
    st = read_before(CHAN_OP_READ, false);
  }
  if (st != 0 && st != (ERRF_FAILED | ERRF_END_OF_FILE)) {
    restore_state(saved);
    put_back(keep.body, key_len, keep.body + key_len, n);
    g_io_status = st;
    return;
  }
  put_prefix(img, given ? Addressing::GIVEN : Addressing::NEXT, given ? before : channel_position(), 0,
             saved.opt_lock != 0);
  img.section(keep.body + key_len, n, nullptr, 0);
  if (st == 0) {
    uint32_t old_len = 0;
    const uint8_t* old = read_record(&old_len);
    if (old_len > 0) img.section(old, old_len, nullptr, 0);
  }
  restore_state(saved);
  if (!put_back(keep.body, key_len, keep.body + key_len, n)) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  call_change(CHAN_OP_WRITE, saved);
  if (g_io_status == 0) journal_image("WR", img);
}

// The change's record in the transaction log and its undo entry, before
// the change: the entry, or null with the status set (nothing changed).
UndoEntry* log_change(const char* type, const Image& img, bool held = false) {
  UndoEntry* e = txn_next_undo_entry();
  if (e == nullptr) return nullptr;
  ErrorFlagWord st = txn_log_image(type, img.body, img.len);
  if (st != 0) {
    txn_drop_last_entry();
    g_io_status = st;
    return nullptr;
  }
  e->log_offset = static_cast<uint32_t>(g_txn_log.last_position);
  e->log_length = g_txn_log.record_length;
  e->file = g_cur_file;
  e->channel = g_channel_no;
  // A held change needs no sync now: the log is synced before it is let
  // go. Any other change is made after the sync, and so can every held one.
  if (!held) {
    st = txn_sync_log_ahead();
    if (st == 0) st = txn_write_held();
  }
  if (st != 0) {
    txn_unlog_last(e);
    g_io_status = st;
    return nullptr;
  }
  return e;
}

// After the change: the record's lock kept to the end of the transaction,
// a REMOVE of the same key earlier in it cancelled; a failed change gives
// its record up.
void finish_change(UndoEntry* e, const uint8_t* key, uint32_t key_n) {
  if (g_io_status != 0) {
    txn_unlog_last(e);
    return;
  }
  RecordLockNode* node = g_cur_lock_node;
  if (node != nullptr && node->owner != CHAN_FREE && node->mode != 0) {
    e->node = node;
    node->mode = static_cast<uint16_t>(node->mode & ~TXN_NODE_REMOVE);
  }
  if (key_n > 0) txn_cancel_deferred_remove(g_cur_file, key, key_n);
  txn_note_written(g_cur_file);
}

// The use lock of a change taken before its before-image read, kept (as
// the journal keeps it) until the statement ends: 1, or -1 when it is not
// had (its wait ran out: the status is set, as the read's own would be).
// Files that take no use lock, or hold one already, are left alone (0).
int use_lock_for_change() {
  OpenFileState* s = g_cur_file;
  if (s == nullptr || s->os_kind != FILE_OS || s->locked != 0 || s->read_only || s->use_lock_held != 0) {
    return 0;
  }
  g_io_status = 0;
  if (!lock_file_use(1)) return -1;
  g_keep_use_lock = 1;
  return 1;
}

void let_go_use_lock() {
  g_keep_use_lock = 0;
  lock_file_use(0);
}

// Lets go of the read lock (mode bit 1) a before-image read took on
// `taken`, the node keeping the transaction's bits and its region.
void drop_read_lock(RecordLockNode* taken) {
  if (taken == nullptr || taken->owner == CHAN_FREE || (taken->mode & 1) == 0) return;
  RecordLockNode* cur = g_cur_lock_node;
  g_cur_lock_node = taken;
  lock_release_node(1);
  g_cur_lock_node = cur == taken && taken->owner == CHAN_FREE ? nullptr : cur;
}

// The image of a REMOVE: prefix 'T', the key, and the record as it is
// when the file has records, read by key as statement `stmt` reads (the
// lock of EXTRACT RECORD inside a transaction). The read's status.
ErrorFlagWord removed_image(Image& img, const uint8_t* key, uint32_t kn, uint8_t stmt) {
  const uint8_t type = g_cur_file_type;
  const bool multikey = type == FILE_MSORT || type == FILE_SISAM;
  if (!img.reserve(image_capacity(0, g_cur_rec_len))) return ERRF_FAILED | ERRF_CAPACITY;
  put_prefix(img, Addressing::BY_KEY, 0, kn, false);
  img.section(key, kn, nullptr, 0);
  g_opt_key_given = multikey ? ISAM_KEY_GIVEN_IMAGE : 1;
  const ErrorFlagWord st = read_before(multikey ? CHAN_OP_BEFORE_IMAGE : CHAN_OP_READ, false, stmt);
  if (st == 0 && g_cur_file->rec_len != 0) {
    uint32_t old_len = 0;
    const uint8_t* old = read_record(&old_len);
    old_len = trimmed(old, old_len);
    if (old_len > 0) img.section(old, old_len, nullptr, 0);
  }
  return st;
}

// A REMOVE outside a transaction, and COMMIT's: the record as it was read
// by key, the remove, then "RM" journaled.
void remove_journaled(const StatementState& saved) {
  const uint32_t key_len = g_cur_key_len;
  uint8_t key[CHAN_KEY_AREA];
  std::memcpy(key, g_io_buffer, key_len);
  Image img;
  const ErrorFlagWord st = removed_image(img, key, trimmed(key, key_len), local_stmt::READ);
  restore_state(saved);
  std::memcpy(g_io_buffer, key, key_len);
  // A missing key: the remove fails by itself.
  if (st != 0 && st != (ERRF_FAILED | ERRF_KEY)) {
    g_io_status = st;
    return;
  }
  call_change(CHAN_OP_REMOVE, saved);
  if (g_io_status == 0) journal_image("RM", img);
}

// A REMOVE inside a transaction: the record read with EXTRACT RECORD's
// lock, "RM" logged, the lock held with the deferred-remove bit and a copy
// of the key. COMMIT removes it; ROLLBACK only lets it go.
void remove_deferred(const StatementState& saved) {
  const uint32_t key_len = g_cur_key_len;
  uint8_t key[CHAN_KEY_AREA];
  std::memcpy(key, g_io_buffer, key_len);
  const uint32_t kn = trimmed(key, key_len);
  auto* copy = static_cast<uint8_t*>(mem_alloc(kn + 1));
  if (copy == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return;
  }
  std::memcpy(copy, key, kn);
  Image img;
  ErrorFlagWord st = removed_image(img, key, kn, local_stmt::EXTRACT_RECORD);
  if (st == 0 && (g_cur_file_type == FILE_MSORT || g_cur_file_type == FILE_SISAM)) {
    // Operation 29 read without a lock: the record is locked by a keyed
    // read of EXTRACT RECORD, held until the transaction ends.
    std::memcpy(g_io_buffer, key, key_len);
    g_opt_key_given = 1;
    st = read_before(CHAN_OP_READ, false, local_stmt::EXTRACT_RECORD);
  }
  if (st != 0) {
    mem_free(copy);
    restore_state(saved);
    std::memcpy(g_io_buffer, key, key_len);
    // A missing key: the remove fails by itself, as outside a transaction.
    if (st == (ERRF_FAILED | ERRF_KEY)) {
      call_change(CHAN_OP_REMOVE, saved);
    } else {
      g_io_status = st;
    }
    return;
  }
  RecordLockNode* node = g_cur_lock_node;
  if (node != nullptr && (node->owner == CHAN_FREE || node->mode == 0)) node = nullptr;
  UndoEntry* e = log_change("RM", img);
  if (e == nullptr) {
    const ErrorFlagWord failed = g_io_status;
    if (node != nullptr) lock_release_node(1);
    mem_free(copy);
    restore_state(saved);
    std::memcpy(g_io_buffer, key, key_len);
    g_cur_lock_node = node != nullptr && node->owner != CHAN_FREE ? node : nullptr;
    g_io_status = failed;
    return;
  }
  e->key_copy = copy;
  e->key_len = static_cast<uint16_t>(kn);
  e->deferred = 1;
  txn_note_deferred_remove();
  e->node = node;
  if (node != nullptr) {
    node->mode = static_cast<uint16_t>((node->mode & ~1u) | TXN_NODE_HELD | TXN_NODE_REMOVE);
  }
  restore_state(saved);
  std::memcpy(g_io_buffer, key, key_len);
  g_cur_lock_node = node;
  g_cur_key_valid = 0;
  g_io_status = 0;
}

}  // namespace

void jrn_hook_write() {
  const uint8_t type = g_cur_file_type;
  const bool keyed = type == FILE_SORT && keyed_file();
  const bool multikey = type == FILE_MSORT || type == FILE_SISAM;
  const bool sized = g_cur_chan_ctx.size_given != 0;
  const bool imaged = type == FILE_INDEXED || type == FILE_SORT || type == FILE_TEXT || multikey ||
                      (type == FILE_PROGRAM && sized);
  StatementState saved;
  save_state(saved);
  if (!imaged || (in_txn() && sized)) {
    // SERIAL files and SIZ= channels in a transaction carry no images:
    // ROLLBACK cannot undo them, COMMIT still syncs them. Bytes of the file
    // held back go first, so this write lands after them.
    if (held_by(g_cur_file)) {
      if (ErrorFlagWord failed = txn_write_held(); failed != 0) {
        g_io_status = failed;
        return;
      }
    }
    call_change(CHAN_OP_WRITE, saved);
    if (in_txn() && g_io_status == 0) txn_note_written(g_cur_file);
    return;
  }
  if (refused_in_txn()) return;
  if (in_txn() && type == FILE_TEXT) {
    // Text data is not undone either (its before image is not the record
    // a write replaces).
    call_change(CHAN_OP_WRITE, saved);
    if (g_io_status == 0) txn_note_written(g_cur_file);
    return;
  }
  if (!in_txn() && journaling() && type == FILE_PROGRAM) {
    hook_write_program(saved);
    return;
  }
  if (!journaling() && !in_txn()) {
    call_change(CHAN_OP_WRITE, saved);
    return;
  }
  if (type == FILE_TEXT) {
    hook_write_text(saved);
    return;
  }
  const uint32_t key_len = g_cur_key_len;
  uint16_t given = 0;
  std::memcpy(&given, g_io_buffer + key_len, 2);
  // The statement's key and trimmed record, kept apart from the buffer.
  Image keep;
  if (!keep.reserve(key_len + given + 1)) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  keep.put(g_io_buffer, key_len);
  keep.put(g_io_buffer + key_len + 2, given);
  uint8_t* key = keep.body;
  uint8_t* rec = keep.body + key_len;
  const uint32_t rec_len = trimmed(rec, given);
  const bool opt_lock = g_io_state.opt_lock != 0;

  Addressing how;
  uint64_t position = 0;
  const bool held = g_cur_key_valid != 0;
  if (multikey || (keyed && !g_opt_ind_given && !(held && g_cur_chan_pos_flag))) {
    how = (g_opt_key_given || !held || multikey) ? Addressing::BY_KEY : Addressing::CURRENT_KEY;
    // A write by the current key reads that key.
    if (how == Addressing::CURRENT_KEY) std::memcpy(key, g_cur_key, key_len);
  } else if (type == FILE_INDEXED && !g_opt_ind_given && !held) {
    how = Addressing::NEXT;
    position = channel_position() + 1;
  } else {
    how = Addressing::GIVEN;
    position = channel_position();
  }
  const bool by_key = how == Addressing::BY_KEY || how == Addressing::CURRENT_KEY;
  // The key the image names: the statement's, or for MSORT and SISAM the
  // primary key the driver takes from the record.
  uint8_t image_key[CHAN_KEY_AREA];
  std::memcpy(image_key, key, key_len);

  // The before image. Operation 29 reads by the record's own primary key
  // (no KEY=) and leaves that key in the key area.
  ErrorFlagWord st;
  RecordLockNode* taken = nullptr;  // the read lock the before image took
  int use = 0;                      // the use lock taken for the read and the change
  if (multikey) {
    if (!put_back(key, key_len, rec, given)) {
      g_io_status = ERRF_FAILED | ERRF_CAPACITY;
      return;
    }
    g_opt_key_given = 0;
    st = read_before(CHAN_OP_BEFORE_IMAGE, held, local_stmt::READ, true);
    std::memcpy(image_key, g_io_buffer, key_len);
  } else {
    std::memcpy(g_io_buffer, key, key_len);
    if (how == Addressing::CURRENT_KEY) g_opt_key_given = 1;
    // Inside a transaction the record is read with EXTRACT's lock and kept
    // held from here through its change to the transaction's end: another
    // process can no longer change it between the read of its before image
    // and the change (ROLLBACK would put back an image that is no longer
    // the one replaced), and the change finds its lock already taken, so
    // the region is locked once, not locked, let go and locked again.
    const bool hold_read = in_txn() && !held && g_cur_driver == file_local_driver;
    // When no sync of the log comes between the read and the change (a log
    // on a data server), the file's use lock is taken exclusively for the
    // read and the change together (the change would take it so a moment
    // later): one lock and one release where the read and the change each
    // took and let go their own. A local log's sync of each change's
    // record comes between them, and other processes must not wait on
    // this file for it. The use lock is never held through a wait for a
    // record: the read tries the record once, and when another process
    // holds it the use lock goes and the read runs as always.
    // A rewrite that may be held back has no sync between either: its use
    // lock goes before the sync when the read finds it is not one.
    const bool may_hold = hold_read && holdable_rewrite(by_key, true);
    use = hold_read && (!txn_change_syncs_log() || may_hold) ? use_lock_for_change() : 0;
    st = use < 0 ? g_io_status : ERRF_FAILED | ERRF_BUSY;
    if (use > 0) {
      const uint8_t waitlock = g_waitlock;
      g_waitlock = 0;
      st = read_before(CHAN_OP_READ, true);
      g_waitlock = waitlock;
      if ((st & (ERRF_BUSY | ERRF_TIMEOUT)) != 0) {
        restore_state(saved);
        std::memcpy(g_io_buffer, key, key_len);
        if (how == Addressing::CURRENT_KEY) g_opt_key_given = 1;
        let_go_use_lock();
        use = 0;
      }
    }
    if (use >= 0 && (st & (ERRF_BUSY | ERRF_TIMEOUT)) != 0) st = read_before(CHAN_OP_READ, held || hold_read);
    // Without a current record the channel held no read lock: a bit 1 on
    // the node now is this read's.
    if (hold_read && st == 0 && g_cur_lock_node != nullptr && g_cur_lock_node->owner == g_channel_no &&
        (g_cur_lock_node->mode & 1) != 0) {
      taken = g_cur_lock_node;
    }
  }
  const uint32_t kn = by_key ? trimmed(image_key, key_len) : 0;
  Image img;
  if (!img.reserve(image_capacity(rec_len, g_cur_rec_len > rec_len ? g_cur_rec_len : rec_len))) {
    restore_state(saved);
    drop_read_lock(taken);
    put_back(key, key_len, rec, given);
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  put_prefix(img, how, position, kn, opt_lock);
  img.section(image_key, kn, rec, by_key && g_cur_file->rec_len == 0 ? 0 : rec_len);
  const char* record_type = "WR";
  bool same = false;
  if (st == 0) {
    if (g_opt_dom_line != 0 && by_key) {
      restore_state(saved);
      drop_read_lock(taken);
      put_back(key, key_len, rec, given);
      g_io_status = ERRF_FAILED | ERRF_KEY;
      return;
    }
    uint32_t old_len = 0;
    const uint8_t* old = read_record(&old_len);
    old_len = trimmed(old, old_len);
    if (by_key && g_cur_file->rec_len == 0) {
      same = true;  // a SORT file's key is all it has
    } else {
      same = old_len == rec_len && std::memcmp(old, rec, rec_len) == 0;
      if (old_len > 0) img.section(old, old_len, nullptr, 0);
    }
  } else if (st == (ERRF_FAILED | ERRF_KEY) && by_key) {
    record_type = "IN";
  } else {
    restore_state(saved);
    put_back(key, key_len, rec, given);
    g_io_status = st;
    return;
  }

  // Inside a transaction the record and its undo entry come first.
  UndoEntry* entry = nullptr;
  const RecordLockNode* lock = taken != nullptr ? taken : held ? g_cur_lock_node : nullptr;
  const bool locked_record = lock != nullptr && lock->owner == g_channel_no && lock->mode != 0;
  const bool hold = in_txn() && st == 0 && holdable_rewrite(by_key, locked_record);
  if (hold && held_bytes() + g_cur_file->rec_len > HELD_WRITES_LIMIT) {
    if (ErrorFlagWord failed = txn_write_held(); failed != 0) {
      restore_state(saved);
      drop_read_lock(taken);
      put_back(key, key_len, rec, given);
      g_io_status = failed;
      return;
    }
  }
  if (use > 0 && !hold && txn_change_syncs_log()) let_go_use_lock();
  if (in_txn()) {
    entry = log_change(record_type, img, hold);
    if (entry == nullptr) {
      const ErrorFlagWord failed = g_io_status;
      restore_state(saved);
      drop_read_lock(taken);
      put_back(key, key_len, rec, given);
      g_io_status = failed;
      return;
    }
  }
  // The change: the trimmed record, the statement's own key area.
  restore_state(saved);
  if (!put_back(key, key_len, rec, rec_len)) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    if (entry != nullptr) txn_unlog_last(entry);
    drop_read_lock(taken);
    return;
  }
  const uint64_t puts = held_puts();
  {
    const HoldRecordWrite holding(hold);
    call_change(CHAN_OP_WRITE, saved);
  }
  if (entry != nullptr) {
    // A write held is a change made, whatever the call said after it: its
    // undo entry stays.
    const ErrorFlagWord status = g_io_status;
    if (held_puts() != puts) g_io_status = 0;
    finish_change(entry, image_key, kn);
    g_io_status = status;
  }
  // The change holds the record for the transaction now; the read lock
  // goes as a WRITE's always does, unless the WRITE itself asked for one.
  if (g_io_status != 0 || saved.opt_lock == 0) {
    const ErrorFlagWord status = g_io_status;
    drop_read_lock(taken);
    g_io_status = status;
  }
  if (g_io_status == 0 && !same) journal_image(record_type, img);
}

void jrn_hook_remove() {
  if (refused_in_txn()) return;
  StatementState saved;
  save_state(saved);
  const uint8_t type = g_cur_file_type;
  const bool multikey = type == FILE_MSORT || type == FILE_SISAM;
  const bool keyed = multikey || (type == FILE_SORT && keyed_file());
  if (!keyed || (!journaling() && !in_txn())) {
    call_change(CHAN_OP_REMOVE, saved);
    if (in_txn() && g_io_status == 0) txn_note_written(g_cur_file);
    return;
  }
  if (in_txn()) {
    remove_deferred(saved);
  } else {
    remove_journaled(saved);
  }
}

void jrn_remove_logged() {
  StatementState saved;
  save_state(saved);
  if (!journaling()) {
    call_change(CHAN_OP_REMOVE, saved);
    return;
  }
  remove_journaled(saved);
}
