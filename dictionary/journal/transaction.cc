// LOGOPEN, TRANSACTIONBEGIN, COMMIT, ROLLBACK and LOGCLOSE, the implicit
// log of TRANSACTIONBEGIN, and the silent ROLLBACK and LOGCLOSE of the
// close-all routine. The invariants are in transaction.h.
//
// States: no log -> LOGOPEN -> log open -> TRANSACTIONBEGIN -> in
// progress -> COMMIT or ROLLBACK -> log open -> LOGCLOSE -> no log.
// Records of the running transaction lie between the log's saved position
// and its write position; COMMIT and ROLLBACK go back to the saved one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/transaction.h"
#include "dictionary/journal/txn_scan.h"
#include "files/held_writes.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

constexpr int ERR_LOG_NOT_OPEN = 60;
constexpr int ERR_IN_PROGRESS = 61;
constexpr int ERR_NOT_STARTED = 62;
constexpr int ERR_ALREADY_OPEN = 63;
constexpr int ERR_UNFINISHED = 65;
constexpr int ERR_NOT_CREATED = 67;
constexpr int ERR_MEMORY = 33;
constexpr int ERR_RANGE = 41;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_NAME = 13;
constexpr uint32_t LOCKED_BY_TXN_LOG = 2;
constexpr uint8_t LOG_OPEN = 0x01;
constexpr uint8_t LOG_BEGUN = 0x02;

// A COMMIT whose sync failed: the pages it could not write may be gone,
// and a later sync could succeed without them, so only ROLLBACK ends it.
ErrorFlagWord g_commit_poisoned = 0;
// Where the running transaction's "TB" went. An OPEN inside it moves the
// saved position past its "OP" (later transactions' records name the
// file through it), and then the transaction's end must stay too: the
// next record may not go over its "TC" or "TR".
uint64_t g_tb_offset = 0;

bool notrans() { return g_prm_notrans != 0; }

void set_flags(uint8_t flags) {
  g_log_flags = flags;
  g_txn_log_open = (flags & LOG_OPEN) != 0 ? 1 : 0;
  OpenFileState* log = g_txn_log.file;
  if (jrn_log_is_remote(log)) {
    g_ds_arg = g_log_flags;
    jrn_log_request(log, DS_REQUEST_LOGGING_FLAGS);
  }
  jrn_send_log_flags();
}

// One record to the transaction log, written on its own channel: 0 or
// the status.
ErrorFlagWord write_log(const char* type, const uint8_t* body, uint32_t length) {
  LogState* saved_log = g_cur_log;
  const uint16_t saved_channel = g_channel_no;
  g_cur_log = &g_txn_log;
  g_channel_no = CHAN_TXN_LOG;
  const ErrorFlagWord status = static_cast<ErrorFlagWord>(jrn_write_record(length, type, body, 0));
  g_channel_no = saved_channel;
  g_cur_log = saved_log;
  return status;
}

// Back to the saved position: the transaction's records are given up. On
// a data server request 52 positions the log there (reply value 0: it
// failed). Every later write names its offset, so a failed positioning
// loses nothing and is not the statement's failure.
void seek_saved() {
  g_txn_log.write_position = g_txn_log.saved_position;
  g_txn_log.last_position = g_txn_log.saved_position;
  OpenFileState* log = g_txn_log.file;
  if (jrn_log_is_remote(log)) {
    g_ds_offset = g_txn_log.saved_position;
    jrn_log_request(log, DS_REQUEST_LOG_SEEK);
  }
}

bool text_is(const ValueCell* cell, const char* want) {
  const size_t n = std::strlen(want);
  return val_string_len(cell) == n && std::memcmp(val_string_bytes(cell), want, n) == 0;
}

// What an open of the log holds, for the clean-up of a failure.
struct LogOpenRun {
  OpenFileState* state = nullptr;
  bool opened_here = false;
  bool entry_made = false;
  uint16_t caller_channel = 0;
};

void close_master_log() {
  OpenFileState* m = jrn_master_state();
  if (m->data_handle >= 0) {
    jrn_release_use_lock(m);
    file_os_close(m);
  }
  m->data_handle = -1;
}

// Undoes an open that failed from the resolution on: the file closed when
// this was its only use, its state given back, channel 65532's entry
// deleted, Master.Log closed. Returns the error for the caller to raise.
int fail_open(LogOpenRun& run, int error) {
  OpenFileState* state = run.state;
  if (state != nullptr && g_cur_file == state) {
    state->locked = 0;
    if (run.opened_here && state->use_count == 1 && state->os_mode != 0 && g_cur_driver != nullptr) {
      g_io_status = 0;
      chan_driver_call(CHAN_OP_CLOSE);
    }
    file_state_unref(2, state);
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = CHAN_TXN_LOG;
  if (run.entry_made) chan_table_op(4);
  close_master_log();
  g_txn_log.file = nullptr;
  g_txn_open_mark = 0;
  g_channel_no = run.caller_channel;
  g_io_status = 0;
  return error;
}

// Is the log named by this task's Master.Log slot another file that holds
// an unfinished transaction and that no task has open? Master.Log is open.
bool master_slot_unfinished(OpenFileState* log) {
  OpenFileState* m = jrn_master_state();
  if (m->data_handle < 0 || g_task_no < 0) return false;
  uint8_t slot[MASTER_SLOT_SIZE + 1] = {};
  OpenFileState* saved = g_cur_file;
  g_cur_file = m;
  const ErrorFlagWord caller = g_io_status;
  const int64_t got = file_os_read_at(jrn_master_slot_offset(g_task_no), slot, MASTER_SLOT_SIZE);
  g_io_status = caller;
  g_cur_file = saved;
  if (got <= 0 || slot[0] == 0) return false;
  const char* name = reinterpret_cast<const char*>(slot);
  uint8_t own[MASTER_SLOT_SIZE + OFS_FULL_PATH_MAX + 3];
  const uint32_t own_n = jrn_master_slot_name(log, own);
  if (strnlen(name, MASTER_SLOT_SIZE) == own_n && std::memcmp(name, own, own_n) == 0) return false;
  TxnLogReport report;
  return txn_check_log_path(name, strnlen(name, MASTER_SLOT_SIZE), true, &report) == TXN_LOG_UNFINISHED;
}

// Steps 5 to 12 of LOGOPEN ("REWIND"): 0, or the BASIC error with nothing
// left open.
int open_log(ValueCell* name) {
  LogOpenRun run;
  run.caller_channel = g_channel_no;
  if (jrn_open_master_log() != 0) {
    const ErrorFlagWord status = g_io_status;
    g_io_status = 0;
    return status != 0 ? err_flags_to_basic(status) : ERR_UNFINISHED;
  }
  chan_select(CHAN_TXN_LOG | CHAN_SELECT_CLEAR);
  g_channel_no = CHAN_TXN_LOG;
  if (int e = chan_table_op(3); e != 0) return fail_open(run, e);
  run.entry_made = true;
  LogFileFind found{};
  const int e = jrn_find_log_file(name, 1, &found);
  run.state = found.state;
  run.opened_here = found.opened_here;
  if (e != 0) return fail_open(run, e);
  OpenFileState* state = found.state;
  g_io_status = 0;
  if (chan_driver_call(CHAN_OP_LOCK) != 0) return fail_open(run, ERR_ZERO_CARRIER);
  g_io_status = 0;
  state->locked = LOCKED_BY_TXN_LOG;
  state->lock_owner = CHAN_TXN_LOG;
  g_txn_log.file = state;
  // Before anything is written: a transaction that a crash left unfinished
  // in this file, or in the one this task's slot names, must be restored
  // first (its before images are the only record of it).
  if (txn_check_open_log(state) == TXN_LOG_UNFINISHED || master_slot_unfinished(state)) {
    return fail_open(run, ERR_UNFINISHED);
  }
  uint8_t header[LOGH_SIZE_BYTES + OFS_FULL_PATH_MAX];
  jrn_build_log_header(header, 'M');
  ErrorFlagWord status = 0;
  if (jrn_log_is_remote(state)) {
    g_ds_offset = 0;
    g_ds_extra = header;
    g_ds_extra_len = LOGH_SIZE_BYTES;
    status = jrn_log_request(state, DS_REQUEST_LOG_WRITE);
  } else if (file_os_write_at(0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES) {
    status = g_io_status | ERRF_FAILED;
  }
  if (status != 0) return fail_open(run, err_flags_to_basic(status));
  g_txn_log.saved_position = g_txn_log.write_position = g_txn_log.last_position = LOGH_SIZE_BYTES;
  g_txn_in_progress = 0;
  g_txn_log.begun = 0;
  const size_t n = strnlen(state->full_path, OFS_FULL_PATH_MAX);
  std::memcpy(header + LOGH_SIZE_BYTES, state->full_path, n);
  status = write_log("LO", header, static_cast<uint32_t>(LOGH_SIZE_BYTES + n));
  if (status != 0) return fail_open(run, err_flags_to_basic(status));
  jrn_log_open_channels(&g_txn_log);
  g_cur_file = state;
  status = jrn_write_master_slot();
  if (status != 0) return fail_open(run, err_flags_to_basic(status));
  g_txn_open_mark = 1;
  chan_table_op(2);
  g_channel_no = run.caller_channel;
  set_flags(static_cast<uint8_t>(g_log_flags | LOG_OPEN));
  g_io_status = 0;
  return 0;
}

// Steps 1 to 4 of LOGOPEN, then the open: 0 or the error to raise.
int logopen(ValueCell* name, ValueCell* mode) {
  if ((g_log_flags & LOG_OPEN) != 0) return ERR_ALREADY_OPEN;
  g_cur_log = &g_txn_log;
  g_txn_in_progress = 0;
  g_txn_log.begun = 0;
  if (jrn_alloc_buffers() == 0 || jrn_grow_buffers() != 0) return ERR_MEMORY;
  if ((mode->kind & 0xE0) != VALUE_STRING) return ERR_RANGE;
  if (text_is(mode, "WRITE-THRU")) return 0;
  if (!text_is(mode, "REWIND")) return ERR_PARAMETER;
  if ((name->kind & 0xE0) != VALUE_STRING) return ERR_NAME;
  return open_log(name);
}

// TRANSACTIONBEGIN without a log: TPLOGPATH= and TPLOGNAME= name it; a
// missing file is created (0600, its folder synced so that the name
// survives a power loss as Master.Log does), then opened as LOGOPEN does.
int create_log_file() {
  char name[OFS_FULL_PATH_MAX + 1];
  const char* path = g_tplog_path != nullptr ? g_tplog_path : "";
  const char* file = g_tplog_name != nullptr ? g_tplog_name : "TPLOG";
  const size_t pn = std::strlen(path);
  const size_t fn = std::strlen(file);
  if (pn + fn >= sizeof name) return ERR_NOT_CREATED;
  std::memcpy(name, path, pn);
  std::memcpy(name + pn, file, fn + 1);
  char native[OS_PATH_MAX];
  if (file_os_native_path(name, pn + fn, native, sizeof native) != 0) return ERR_NOT_CREATED;
  const int fd = ::open(native, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) return ERR_NOT_CREATED;
  if (fd >= 0) {
    ::close(fd);
    char folder[OS_PATH_MAX];
    std::memcpy(folder, native, std::strlen(native) + 1);
    char* slash = std::strrchr(folder, '/');
    if (slash == folder) {
      slash[1] = 0;
    } else if (slash != nullptr) {
      *slash = 0;
    } else {
      std::memcpy(folder, ".", 2);
    }
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      ::close(dir);
    }
  }
  ValueCell cell{};
  val_set_string(&cell, name, static_cast<uint32_t>(pn + fn));
  ValueCell mode{};
  val_set_string(&mode, "REWIND", 6);
  const int e = logopen(&cell, &mode);
  val_string_release(&cell);
  return e;
}

int transaction_begin() {
  g_cur_log = &g_txn_log;
  if ((g_log_flags & LOG_OPEN) == 0) {
    if (int e = create_log_file(); e != 0) return e;
    if ((g_log_flags & LOG_OPEN) == 0) return ERR_LOG_NOT_OPEN;
  }
  if (g_txn_in_progress != 0) return ERR_IN_PROGRESS;
  g_txn_log.saved_position = g_txn_log.write_position;
  g_tb_offset = g_txn_log.saved_position;
  const uint8_t none = 0;
  const ErrorFlagWord status = write_log("TB", &none, 0);
  if (status != 0) return err_flags_to_basic(status);
  txn_reset_undo_list();
  g_commit_poisoned = 0;
  g_txn_in_progress = 1;
  g_txn_records_apart = 1;
  g_txn_log.begun = 1;
  set_flags(static_cast<uint8_t>(g_log_flags | LOG_BEGUN));
  return 0;
}

// The end both COMMIT and ROLLBACK share once their records are settled:
// the in-progress state ends first, so that the deferred closes and the
// locks' release pass the logging hook as ordinary operations.
void finish_transaction(bool locks_released) {
  if (g_txn_log.saved_position != g_tb_offset) g_txn_log.saved_position = g_txn_log.write_position;
  seek_saved();
  g_txn_in_progress = 0;
  g_txn_records_apart = 0;
  g_txn_log.begun = 0;
  set_flags(static_cast<uint8_t>(g_log_flags & ~LOG_BEGUN));
  if (!locks_released) txn_release_held_locks();
  txn_finish_deferred_closes();
  txn_reset_undo_list();
  g_commit_poisoned = 0;
}

int commit() {
  g_cur_log = &g_txn_log;
  if (g_log_flags == 0) return ERR_LOG_NOT_OPEN;
  if (g_txn_in_progress == 0 || (g_log_flags & LOG_OPEN) == 0) return ERR_NOT_STARTED;
  if (g_commit_poisoned != 0) return err_flags_to_basic(g_commit_poisoned);
  // The held rewrites first: a deferred REMOVE of the same record must
  // come after them.
  ErrorFlagWord status = txn_write_held();
  if (status != 0) return err_flags_to_basic(status);
  status = txn_apply_deferred_removes();
  if (status != 0) return err_flags_to_basic(status);
  // Processes committing at once share their syncs only below this code:
  // the file system joins fdatasync calls that meet in one journal commit
  // and the device's cache flushes that overlap. Each COMMIT still makes
  // its own calls, each after the writes it must cover (the data files'
  // before "TC" is written, the log's after), and returns only when they
  // have returned; so a COMMIT that returned has its changes and its "TC"
  // on disk whatever the other processes did, and a sync of the shared
  // data file by another process is never taken for one of its own.
  status = txn_sync_written();
  bool sync_failed = status != 0;
  const uint8_t none = 0;
  const uint64_t tc_at = g_txn_log.write_position;
  if (status == 0) status = write_log("TC", &none, 0);
  if (status == 0) {
    status = txn_sync_log();
    sync_failed = status != 0;
    // "TC" may or may not be on disk: the next record goes over it.
    if (sync_failed) g_txn_log.write_position = tc_at;
  }
  if (status != 0) {
    txn_restore_applied_removes();
    // After a failed write COMMIT may be tried again; after a failed sync
    // the pages it could not write may be gone, so only ROLLBACK ends it.
    if (sync_failed) g_commit_poisoned = status;
    return err_flags_to_basic(status);
  }
  finish_transaction(false);
  return 0;
}

// ROLLBACK's course; the accumulated status (0 when all went well).
ErrorFlagWord rollback() {
  // Held rewrites go out before their before images are put back; held
  // ones that cannot (their log not synced) never reached the file, and
  // their replay writes the record as it is.
  if (txn_write_held() != 0) file_local_drop_held();
  set_flags(static_cast<uint8_t>(g_log_flags & ~LOG_BEGUN));
  ErrorFlagWord status = txn_rollback_replay();
  // The restored files reach the disk before "TR" marks the end.
  if (ErrorFlagWord s = txn_sync_written(); s != 0) status |= s;
  const uint8_t none = 0;
  if (ErrorFlagWord s = write_log("TR", &none, 0); s != 0) status |= s;
  finish_transaction(true);
  return status;
}

int logclose() {
  g_cur_log = &g_txn_log;
  if (g_txn_in_progress != 0) return ERR_IN_PROGRESS;
  if ((g_log_flags & LOG_OPEN) == 0) return 0;
  set_flags(static_cast<uint8_t>(g_log_flags & ~LOG_OPEN));
  g_txn_open_mark = 0;
  const uint8_t none = 0;
  const ErrorFlagWord status = write_log("LC", &none, 0);
  const uint16_t caller = g_channel_no;
  g_channel_no = CHAN_TXN_LOG;
  if (chan_table_op(6) == 0) {
    OpenFileState* state = g_cur_file;
    if (state != nullptr) {
      // The log's LOCK goes with it: a state kept open for a later close
      // must not keep other tasks out of the file.
      state->locked = 0;
      g_io_status = 0;
      chan_driver_call(CHAN_OP_UNLOCK);
    }
    g_io_status = 0;
    chan_close_current();
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = caller;
  g_txn_log.file = nullptr;
  jrn_free_master_slot();
  txn_clear_channel_marks();
  g_io_status = 0;
  return status != 0 ? err_flags_to_basic(status) : 0;
}

ValueCell* finish(ValueCell* top, int error) {
  if (error != 0) {
    err_raise(error);
    return top;
  }
  return g_vstack_base;
}

}  // namespace

ValueCell* verb_logopen(ValueCell* top) {
  if (notrans()) return g_vstack_base;
  return finish(top, logopen(top + 1, top));
}

ValueCell* verb_logclose(ValueCell* top) {
  if (notrans()) return g_vstack_base;
  return finish(top, logclose());
}

ValueCell* verb_transactionbegin(ValueCell* top) {
  if (notrans()) return g_vstack_base;
  return finish(top, transaction_begin());
}

ValueCell* verb_commit(ValueCell* top) {
  if (notrans()) return g_vstack_base;
  return finish(top, commit());
}

ValueCell* verb_rollback(ValueCell* top) {
  if (notrans()) return g_vstack_base;
  g_cur_log = &g_txn_log;
  if ((g_log_flags & LOG_OPEN) == 0) return finish(top, ERR_LOG_NOT_OPEN);
  if (g_txn_in_progress == 0) return finish(top, ERR_NOT_STARTED);
  const ErrorFlagWord status = rollback();
  return finish(top, status != 0 ? err_flags_to_basic(status) : 0);
}

void jrn_rollback_silent() {
  if (notrans() || (g_log_flags & LOG_OPEN) == 0 || g_txn_in_progress == 0) return;
  g_cur_log = &g_txn_log;
  ErrGuard guard;
  rollback();
  g_io_status = 0;
}

void jrn_logclose() {
  if (notrans()) return;
  ErrGuard guard;
  if (g_txn_in_progress != 0) jrn_rollback_silent();
  logclose();
  g_io_status = 0;
}

ErrorFlagWord txn_write_held() {
  if (!held_any()) return 0;
  ErrorFlagWord status = txn_sync_log_ahead();
  if (status == 0) {
    // COMMIT syncs the files the held writes change.
    for (uint32_t i = 0; i < held_count(); ++i) txn_note_written(held_at(i).state);
    status = file_local_write_held();
  }
  // A busy use lock leaves them held for a later try; a failed sync or
  // write may have lost pages, so only ROLLBACK ends the transaction.
  if (status != 0 && (status & ERRF_BUSY) == 0) g_commit_poisoned = status;
  return status;
}

bool txn_in_progress() { return g_txn_in_progress != 0 || (g_log_flags & LOG_BEGUN) != 0; }

ErrorFlagWord txn_log_image(const char* type, const uint8_t* body, uint32_t length) {
  if (g_txn_log.file == nullptr) return ERRF_FAILED | ERRF_GENERAL;
  LogState* saved = g_cur_log;
  g_cur_log = &g_txn_log;
  const ErrorFlagWord status = static_cast<ErrorFlagWord>(jrn_write_record(length, type, body, 0));
  g_cur_log = saved;
  return status;
}

void txn_unlog_last(const UndoEntry* e) {
  // The record stays in the file, but the end marker written over its
  // start makes the next record take its place.
  g_txn_log.write_position = e->log_offset;
  OpenFileState* log = g_txn_log.file;
  uint8_t marker[JRN_END_MARKER] = {0xFF, 0xFF, 0xFF, 0xFF};
  ++g_txn_log_writes;
  if (jrn_log_is_remote(log)) {
    const ErrorFlagWord caller = g_io_status;
    g_ds_offset = e->log_offset;
    g_ds_extra = marker;
    g_ds_extra_len = JRN_END_MARKER;
    jrn_log_request(log, DS_REQUEST_LOG_WRITE);
    g_io_status = caller;
  } else if (log != nullptr) {
    OpenFileState* saved = g_cur_file;
    const ErrorFlagWord caller = g_io_status;
    g_cur_file = log;
    file_os_write_at(e->log_offset, marker, JRN_END_MARKER);
    g_cur_file = saved;
    g_io_status = caller;
  }
  txn_drop_last_entry();
}
