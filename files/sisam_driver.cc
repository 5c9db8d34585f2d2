// The MSORT and SISAM driver (file types 6 and 7, and through the COBOL
// cell of the driver table the variable-record variant): the operation
// switch, the use lock per operation with its WAITLOCK retry, complete
// open, close and release, LOCK and UNLOCK, and the file-level operations
// (create, INITFILE, ADDSORT, REMSORT, erase, rename, record count).
//
// Invariants:
//   1. At the driver's exit the use lock is not held unless the logging
//      hook keeps it (g_keep_use_lock).
//   2. Every engine failure becomes a status through err_from_isam alone.
//   3. INITFILE keeps the old pair until the empty one is complete: the new
//      index file is built beside the old one, synced, locked exclusively
//      and renamed over it; the data file is emptied after that.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "files/change_segment.h"
#include "files/create.h"
#include "files/device_hooks.h"
#include "files/io.h"
#include "files/sisam.h"
#include "files/lock_format.h"
#include "files/pair.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

void fail_with(ErrorFlagWord status) { g_io_status |= ERRF_FAILED | status; }
void fail_engine() { err_from_isam(g_isam_error != 0 ? g_isam_error : ISAM_BAD_FILE); }

// The use lock of each operation: 1 shared, 2 exclusive, 0 none.
int use_lock_of(uint32_t op) {
  switch (op) {
    case CHAN_OP_WRITE:
    case CHAN_OP_REMOVE:
      return 2;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
    case CHAN_OP_NEXT_KEY:
    case CHAN_OP_PREVIOUS_KEY:
    case CHAN_OP_LAST_KEY:
    case CHAN_OP_FIRST_KEY:
    case CHAN_OP_RECORD_INDEX:
      return 1;
    default:
      return 0;
  }
}

void run_data_op(uint32_t op) {
  switch (op) {
    case CHAN_OP_WRITE: sisam_op_write(); break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD: sisam_op_read(); break;
    case CHAN_OP_REMOVE: sisam_op_remove(); break;
    case CHAN_OP_NEXT_KEY:
    case CHAN_OP_PREVIOUS_KEY:
    case CHAN_OP_LAST_KEY:
    case CHAN_OP_FIRST_KEY: sisam_op_key_seq(); break;
    case CHAN_OP_RECORD_INDEX: sisam_op_record_index(); break;
    default: break;
  }
}

// The shared use lock of a read only keeps writers out while it reads.
// A plain READ or PREAD (one engine read, no record lock taken, none to
// give back) needs none while the engine can tell no writer began during
// it (the change counter, isam_lockless_begin): the engine takes it
// itself and reads again when one did.
ErrorFlagWord g_deferred_lock_status = 0;

bool take_deferred_use_lock() {
  ErrorFlagWord before = g_io_status;
  g_io_status = 0;
  bool ok = lock_isam_file(1) == 0;
  if (ok) {
    g_io_op_flags.bits |= OPMOD_USE_LOCK;
  } else {
    g_deferred_lock_status = g_io_status;
  }
  g_io_status = before;
  return ok;
}

bool read_without_lock(uint32_t op) {
  if (op != CHAN_OP_READ || g_cur_file->locked != 0) return false;
  if (local_stmt::locks(g_stmt_opcode) || local_stmt::finds(g_stmt_opcode)) return false;
  if (g_io_state.opt_lock || g_opt_ind_given || g_cur_key_valid != 0) return false;
  return isam_lockless_begin(sisam_control(), take_deferred_use_lock, lock_isam_use_idle);
}

// The engine keeps node images while every bump of the pair's counter
// since was told in the segment: once the segment is doubted (a writer
// announces elsewhere or nowhere) a bump told by one writer could stand for
// another's untold one, and the pair runs uncached until the close.
void keep_only_on_sound_counts() {
  IsamFileControl* fc = sisam_control();
  if (fc == nullptr || fc->cache_ok == 0 || chg_counts_vouch(g_cur_file)) return;
  fc->cache_ok = 0;
  isam_cache_drop();
}

void data_path(uint32_t op) {
  uint32_t entry_bits = g_io_op_flags.bits;
  for (;;) {
    g_io_op_flags.bits = entry_bits;
    isam_forget_counter();
    // The pair's change counter tells the changes of every process that
    // writes it as ours do; a restore or a cut by another program can put
    // an old counter back. What the engine keeps goes when the index file
    // looks other than at the last operation.
    const bool kept = sisam_control() != nullptr && (sisam_control()->cache_ok != 0 || g_cur_file->locked != 0);
    chg_pair_prove(g_cur_file, use_lock_of(op) == 2 ? CHG_PROOF_WRITE : CHG_PROOF_READ, kept);
    keep_only_on_sound_counts();
    if (read_without_lock(op)) {
      g_deferred_lock_status = 0;
      run_data_op(op);
      bool failed = isam_lockless_failed();
      isam_lockless_end();
      if (failed) {
        // The lock the read came to need could not be had: the status of
        // a use lock refused before the read.
        g_io_status = g_deferred_lock_status;
        g_io_op_flags.bits = entry_bits;
        return;
      }
    } else {
      if (lock_isam_file(use_lock_of(op)) != 0) return;
      g_io_op_flags.bits |= OPMOD_USE_LOCK;
      run_data_op(op);
    }
    if (g_io_op_flags.wait_lock == 0 || g_waitlock == 0) return;
    // Another process holds the record: wait for it with the use lock
    // dropped (and whatever change this try made ended), give it back,
    // and run the operation again.
    if (g_cur_file->change_flags & CHG_CHANGING) chg_op_end(g_cur_file);
    g_io_status = 0;
    g_io_op_flags.wait_lock = 0;
    lock_isam_file(3);
    g_io_op_flags.bits &= ~OPMOD_USE_LOCK;
    if (g_cur_lock_node == nullptr) return;
    if (lock_isam_record(0x11) != 0) return;
    lock_isam_record(4);
  }
}

void data_path_exit() {
  uint32_t& bits = g_io_op_flags.bits;
  ErrorFlagWord saved = g_io_status;
  g_io_status = 0;
  if (g_cur_lock_node != nullptr) {
    if (bits & OPMOD_RELEASE_LOCK) {
      lock_release_checked(1);
      g_cur_key_valid = 0;
    } else if (g_cur_lock_node != nullptr && g_cur_lock_node->mode == 0) {
      g_cur_lock_node = nullptr;
    }
  }
  if (bits & OPMOD_USE_LOCK) lock_isam_file(3);
  g_io_status |= saved;
}

void op_complete_open() {
  OpenFileState* state = g_cur_file;
  if (!file_hold(state)) {
    fail_with(ERRF_GENERAL);
    return;
  }
  if (file_isam_open_header() != 0) {
    fail_engine();
    file_unhold();
    return;
  }
  chg_attach(state);
  keep_only_on_sound_counts();
  IsamFileControl* fc = sisam_control();
  g_cur_rec_len = state->rec_len;
  g_cur_key_len = state->key_len;
  if (fc->indexes == 0) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  file_isam_select(fc, 0);
  sisam_reset_cursor();
  if (buf_io_reserve(static_cast<size_t>(g_cur_key_len) + 2 + state->rec_len + 4) != 0) {
    fail_with(ERRF_END_OF_RECORD);
  }
}

void op_release() {
  OpenFileState* state = g_cur_file;
  lock_release_channel(7);
  file_isam_close();
  if (state->hold_marker == '$' && !file_unhold()) fail_with(ERRF_GENERAL);
  if (state->use_count <= 1) lock_isam_file_mode(5);
}

// Runs f with the LOCKed mark cleared, so that the lock calls reach the OS.
template <class F>
void unlocked(F&& f) {
  OpenFileState* state = g_cur_file;
  uint32_t locked = state->locked;
  state->locked = 0;
  f();
  state->locked = locked;
}

void op_lock() {
  unlocked([] {
    if (lock_isam_file(1) != 0) {
      g_io_status = ERRF_FAILED | ERRF_BUSY;
      return;
    }
    if (lock_isam_file(18) != 0) {
      g_io_status = ERRF_FAILED | ERRF_BUSY;
      lock_isam_file(3);
      return;
    }
    // The whole record range: this process's own record locks stay
    // counted beneath it in the lock table.
    if (lock_isam_record(5) != 0) {
      g_io_status = 0;
      lock_isam_file(17);
      g_io_status = ERRF_FAILED | ERRF_BUSY;
      lock_isam_file(3);
      return;
    }
    g_cur_file->file_lock_held = 1;
    // While the pair was not ours alone another process may have changed
    // it: what is kept in memory is read again once.
    isam_cache_drop();
    lock_isam_file(3);
  });
}

void op_unlock() {
  unlocked([] {
    bool ok = lock_isam_records_apply();
    ok = lock_isam_record(6) == 0 && ok;
    ok = lock_isam_file(17) == 0 && ok;
    g_cur_file->file_lock_held = 2;
    g_io_status = ok ? 0 : ERRF_FAILED | ERRF_BUSY;
  });
}

// The pair is taken exclusively for a change of its structure: busy while
// any other process has it open.
bool take_exclusive() {
  if (lock_isam_file(18) == 0) return true;
  g_io_status = ERRF_FAILED | ERRF_BUSY;
  return false;
}

void give_back_exclusive() {
  ErrorFlagWord saved = g_io_status;
  lock_isam_file(17);
  g_io_status = saved;
}

void op_create() {
  OpenFileState* state = g_cur_file;
  auto* block = reinterpret_cast<IsamCreateBlock*>(state->sort_table);
  if (block == nullptr || block->indexes < 1) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  if (g_cur_file_type == FILE_COBOL_PAIR) state->file_type = FILE_COBOL_PAIR;
  isam_forget_counter();
  int rc = file_isam_build(block->rec_len, &block->keys[0], block->max_records, block->node_size,
                           block->min_rec_len, block->counter_width != 0 ? block->counter_width : 2);
  IsamFileControl* fc = sisam_control();
  for (int i = 1; rc == 0 && i < block->indexes; ++i) rc = file_isam_add_index(fc, &block->keys[i]);
  if (rc != 0) {
    ErrorFlagWord saved = g_io_status;
    g_io_status = 0;
    int32_t error = g_isam_error;
    if (fc != nullptr) {
      file_isam_close();
      file_unhold();
      file_isam_os_erase();
    }
    g_io_status = saved;
    err_from_isam(error != 0 ? error : ISAM_BAD_FILE);
    return;
  }
  file_isam_close();
  file_unhold();
  file_isam_os_close(state);
}

void op_erase() {
  OpenFileState* state = g_cur_file;
  file_isam_close();
  if (!file_isam_os_erase()) return;
  if (state->hold_marker == '$' && !file_unhold()) fail_with(ERRF_GENERAL);
  file_isam_os_close(state);
}

// The sort ADDSORT adds: a free number, a name MSORT does not hold yet (an
// unnamed one gets the first unused of "0" to "15"), SISAM sorts unnamed
// with at most 8 parts.
bool sort_to_add(IsamFileControl* fc, IsamKeyDescriptor* d) {
  if (fc->indexes >= ISAM_MAX_INDEXES) return false;
  bool named = false;
  for (uint8_t c : d->name) named = named || (c != ' ' && c != 0);
  if (fc->file_type != FILE_MSORT) {
    if (named || d->parts > 8) return false;
    std::memset(d->name, ' ', sizeof d->name);
    return true;
  }
  if (named) {
    for (size_t i = 0; i < sizeof d->name; ++i) {
      if (d->name[i] == 0) d->name[i] = ' ';
    }
    return file_isam_find_index(fc, nullptr, d->name) < 0;
  }
  for (int n = 0; n < ISAM_MAX_INDEXES; ++n) {
    std::memset(d->name, ' ', sizeof d->name);
    file_two_digits(n, reinterpret_cast<char*>(d->name));
    if (file_isam_find_index(fc, nullptr, d->name) < 0) return true;
  }
  return false;
}

void op_addsort() {
  OpenFileState* state = g_cur_file;
  IsamFileControl* fc = sisam_control();
  auto* block = reinterpret_cast<IsamCreateBlock*>(state->sort_table);
  if (fc == nullptr || block == nullptr) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  if (!take_exclusive()) return;
  IsamKeyDescriptor d = block->keys[0];
  d.root = 0;
  if (!sort_to_add(fc, &d)) {
    fail_with(ERRF_PARAMETER);
  } else {
    isam_forget_counter();
    if (file_isam_add_index(fc, &d) != 0) fail_engine();
  }
  give_back_exclusive();
}

void op_remsort() {
  IsamFileControl* fc = sisam_control();
  if (fc == nullptr) {
    fail_with(ERRF_PARAMETER);
    return;
  }
  if (!take_exclusive()) return;
  uint8_t name[20];
  std::memset(name, ' ', sizeof name);
  for (size_t i = 0; i < sizeof name && g_opt_srt[i] != 0; ++i) name[i] = g_opt_srt[i];
  IsamKeyDescriptor d;
  if (file_isam_find_index(fc, &d, name) < 0) {
    fail_with(ERRF_PARAMETER);
  } else {
    isam_forget_counter();
    if (file_isam_remove_index(fc, &d) != 0) fail_engine();
  }
  give_back_exclusive();
}

// The native path of an open handle.
bool path_of(int fd, char* out, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
  out[n] = 0;
  return true;
}

// INITFILE: an empty pair with the same sorts and sizes. The new index
// file is built beside the old one under a temporary name (with an empty
// data file beside it), synced, locked exclusively and renamed over the
// old index file; then the empty data file replaces the old one. A crash
// before the first rename leaves the old pair; after it, the new index
// beside records that the checker reports as orphans.
void op_init() {
  OpenFileState* state = g_cur_file;
  bool opened_here = sisam_control() == nullptr;
  if (opened_here && file_isam_open_header() != 0) {
    fail_engine();
    return;
  }
  IsamFileControl* fc = sisam_control();
  if (!take_exclusive()) {
    if (opened_here) file_isam_close();
    return;
  }
  IsamCreateBlock block{};
  block.rec_len = fc->rec_len;
  block.min_rec_len = fc->min_rec_len;
  block.max_records = static_cast<uint32_t>(fc->max_records);
  block.node_size = fc->node_size;
  block.counter_width = fc->counter_width;
  block.indexes = static_cast<uint8_t>(fc->indexes);
  for (int i = 0; i < fc->indexes; ++i) {
    block.keys[i] = *fc->desc[i];
    block.keys[i].root = 0;
    block.keys[i].depth = 0;
  }
  uint8_t type = fc->file_type;
  char index_path[OS_PATH_MAX];
  char data_path[OS_PATH_MAX];
  char new_index[OS_PATH_MAX + 16];
  char new_data[OS_PATH_MAX + 16];
  if (!path_of(state->data_handle, index_path, sizeof index_path) ||
      !path_of(state->index_handle, data_path, sizeof data_path)) {
    fail_with(ERRF_GENERAL);
    give_back_exclusive();
    return;
  }
  std::snprintf(new_index, sizeof new_index, "%s.i%d", index_path, static_cast<int>(getpid()));
  std::snprintf(new_data, sizeof new_data, "%s.d%d", data_path, static_cast<int>(getpid()));
  int fi = open(new_index, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int fd = open(new_data, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int old_index = state->data_handle;
  int old_data = state->index_handle;
  file_isam_close();
  // The engine builds on the new handles.
  state->data_handle = fi;
  state->index_handle = fd;
  uint8_t keep_type = state->file_type;
  state->file_type = type;
  isam_forget_counter();
  int rc = fi >= 0 && fd >= 0 ? 0 : -1;
  if (rc != 0) g_isam_error = ISAM_BAD_FILE;
  if (rc == 0) {
    rc = file_isam_build_on_handles(block.rec_len, &block.keys[0], block.max_records, block.node_size,
                                    block.min_rec_len, block.counter_width);
  }
  IsamFileControl* nfc = sisam_control();
  for (int i = 1; rc == 0 && i < block.indexes; ++i) rc = file_isam_add_index(nfc, &block.keys[i]);
  if (nfc != nullptr) file_isam_close();
  state->file_type = keep_type;
  if (rc == 0 && (os_fsync(fi) != 0 || os_fsync(fd) != 0 || lock_os_call(fi, LOCK_PAIR_FILE_BYTE, LOCK_PAIR_RANGE, HOLD_WRITE) != 0)) {
    rc = -1;
    g_isam_error = ISAM_BAD_FILE;
  }
  if (rc == 0 && os_rename_replacing(new_index, index_path) != 0) {
    rc = -1;
    g_isam_error = ISAM_BAD_FILE;
  }
  if (rc != 0) {
    // The old pair stays as it was.
    int32_t error = g_isam_error;
    state->data_handle = old_index;
    state->index_handle = old_data;
    // The new index was locked before its rename: its counts go with the
    // descriptor, or the next file opened on that number would take them
    // for its own and never ask the kernel.
    for (int h : {fi, fd}) {
      if (h < 0) continue;
      lock_os_forget(h);
      close(h);
    }
    unlink(new_index);
    unlink(new_data);
    give_back_exclusive();
    err_from_isam(error);
    if (!opened_here) file_isam_open_header();
    return;
  }
  if (os_rename_replacing(new_data, data_path) != 0) {
    // Records stay behind the new index as orphans; empty them in place.
    unlink(new_data);
    lock_os_forget(fd);
    close(fd);
    fd = dup(old_data);
    if (ftruncate(fd, type == FILE_COBOL_PAIR ? CH_DATA_HEADER : 0) != 0) fail_with(ERRF_GENERAL);
  }
  lock_os_forget(old_index);
  // The segment named the old index file: the new one's is attached at the
  // next write.
  pair_segment_detach(state);
  close(old_index);
  lock_os_forget(old_data);
  close(old_data);
  state->data_handle = fi;
  state->index_handle = fd;
  chg_attach(state);
  give_back_exclusive();
  isam_forget_counter();
  if (!opened_here && file_isam_open_header() != 0) fail_engine();
  if (!opened_here) sisam_reset_cursor();
}

}  // namespace

void file_sisam_driver() {
  DeviceEntry* device = g_cur_device;
  if (device != nullptr && device->device_class == DEVCLASS_SERVER) {
    g_file_remote_hooks.server_driver();
    return;
  }
  g_io_op_flags = {};
  g_io_status = 0;
  isam_forget_counter();
  OpenFileState* state = g_cur_file;
  if (state == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  if (device != nullptr) state->device = device;
  g_isam_error = 0;
  switch (g_io_op) {
    case CHAN_OP_CLOSE:
      file_isam_os_close(state);
      break;
    case CHAN_OP_CREATE:
      op_create();
      break;
    case CHAN_OP_ERASE:
      op_erase();
      break;
    case CHAN_OP_LOAD:
    case CHAN_OP_SAVE_PROGRAM:
      fail_with(ERRF_PARAMETER);
      break;
    case CHAN_OP_COMPLETE_OPEN:
      op_complete_open();
      break;
    case CHAN_OP_RENAME:
      file_isam_close();
      file_isam_os_rename(state);
      break;
    case CHAN_OP_LOCK:
      op_lock();
      break;
    case CHAN_OP_UNLOCK:
      op_unlock();
      break;
    case CHAN_OP_END_OF_USE:
      op_release();
      break;
    case CHAN_OP_INITIALISE:
      op_init();
      break;
    case CHAN_OP_ADD_SORT:
      op_addsort();
      break;
    case CHAN_OP_REMOVE_SORT:
      op_remsort();
      break;
    case CHAN_OP_FILE_INFO: {
      IsamFileControl* fc = sisam_control();
      int64_t n = -1;
      if (fc != nullptr) {
        isam_begin(fc, 1);
        n = isam_record_count();
        isam_end_ok();
      }
      if (n < 0) {
        fail_with(ERRF_GENERAL);
        state->count = 0;
      } else {
        state->count = static_cast<uint32_t>(n);
      }
      break;
    }
    case CHAN_OP_BEFORE_IMAGE:
      if (sisam_control() == nullptr) {
        fail_with(ERRF_GENERAL);
      } else {
        sisam_op_before_image();
      }
      break;
    case CHAN_OP_RELEASE_LOCK:
      if (g_cur_lock_node != nullptr) {
        lock_release_checked(1);
        g_cur_key_valid = 0;
      }
      break;
    case CHAN_OP_WRITE:
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
    case CHAN_OP_REMOVE:
    case CHAN_OP_NEXT_KEY:
    case CHAN_OP_PREVIOUS_KEY:
    case CHAN_OP_LAST_KEY:
    case CHAN_OP_FIRST_KEY:
    case CHAN_OP_RECORD_INDEX:
      if (sisam_control() == nullptr) {
        fail_with(ERRF_GENERAL);
        break;
      }
      data_path(g_io_op);
      data_path_exit();
      break;
    default:
      break;
  }
  // The driver call's change, if it made one, is over.
  if (g_cur_file == state && (state->change_flags & CHG_CHANGING) != 0) chg_op_end(state);
}

void file_local_driver_cobol() {
  if (g_cur_file_type != FILE_MSORT) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  // The channel's file type tells the driver to build the variable-record
  // variant; the pair's own header says which variant an open pair is.
  uint8_t type = g_cur_file_type;
  g_cur_file_type = FILE_COBOL_PAIR;
  file_sisam_driver();
  g_cur_file_type = type;
}
