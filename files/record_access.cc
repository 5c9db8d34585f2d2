// The read/write core of the local driver for the record operations 3
// (write), 4 and 5 (read, read record) and 10 (load a program image): which
// record a statement addresses, the record-lock rules of EXTRACT and of
// transactions, and the channel's position afterwards.
//
// Records of INDEXED, PROGRAM and OS files and directories, and records of
// any file addressed by IND=, are placed here; SORT/DIRECT files without
// IND= through their index (files/key_access.cc), SERIAL files without
// SIZ= by their byte stream (files/serial_file.cc).
#include <cstring>

#include "files/device_hooks.h"
#include "files/key_index.h"
#include "files/local_driver.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr uint8_t LOG_TXN_BEGUN = 0x2;

uint64_t channel_position() {
  return static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
}

void set_channel_position(uint64_t position) {
  g_cur_rec_index = static_cast<uint32_t>(position);
  g_cur_rec_index_hi = static_cast<uint32_t>(position >> 32);
}

}  // namespace

void key_reset_position() {
  set_channel_position(~uint64_t{0});
  std::memset(g_cur_key, 0, sizeof g_cur_key);
  g_cur_key_valid = 0;
  g_cur_chan_pos_flag = 0;
  g_cur_chan_ctx.pos_state = 1;
  g_cur_chan_ctx.rec_number = 0;
  g_cur_chan_ctx.key_count = 0;
}

uint8_t g_txn_client_state = 0;

void file_local_read_write(int write) {
  OpenFileState* state = g_cur_file;
  uint32_t& bits = g_io_op_flags.bits;
  if (g_cur_key_valid) bits |= OPMOD_RELEASE_LOCK;
  // A data server also locks for the client's transaction (request 56).
  if (write && ((g_log_flags & LOG_TXN_BEGUN) || (g_txn_client_state & LOG_TXN_BEGUN))) bits |= OPMOD_LOCK_2;
  if (g_io_state.opt_lock) {
    bits |= OPMOD_LOCK_1;
    g_io_state.opt_lock = 0;
  }
  switch (g_stmt_opcode) {
    case local_stmt::EXTRACT:
    case local_stmt::EXTRACT_RECORD:
    case local_stmt::PEXTRACT:
    case local_stmt::PEXTRACT_RECORD:
      bits |= OPMOD_LOCK_1;
      break;
    case local_stmt::FIND:
    case local_stmt::FIND_RECORD:
      bits |= OPMOD_KEY_SEARCH;
      break;
    default:
      break;
  }
  bool held = g_cur_key_valid != 0;
  uint64_t target = channel_position();
  if (!g_opt_ind_given && !held) target += (bits & OPMOD_BACKWARDS) ? ~uint64_t{0} : 1;
  g_target_record = target;

  bool fixed = g_cur_chan_ctx.size_given != 0;
  bool load = (bits & OPMOD_LOAD_PROGRAM) != 0;
  uint8_t type = state->access_kind == ACCESS_BTRIEVE ? uint8_t{FILE_OS} : g_cur_file_type;
  bool keyed = state->file_type == FILE_SORT && state->key_len != 0;
  bool serial = type == FILE_SERIAL && !fixed && !load;
  bool by_key = keyed && !g_opt_ind_given && state->access_kind != ACCESS_BTRIEVE;

  uint32_t key_len = g_cur_key_len;
  uint32_t length = load ? g_prog_xfer_len : g_cur_rec_len;
  if (serial) {
    if (!file_serial_place(write, target, length)) return;
  } else if (!load && !file_io_buffer_room(static_cast<size_t>(key_len) + 2 + length, write != 0)) {
    return;
  }
  uint8_t* length_word = g_io_buffer + key_len;
  uint16_t given_length = 0;
  if (!load) std::memcpy(&given_length, length_word, 2);
  if (write && !load && !serial && given_length < length) {
    std::memset(length_word + 2 + given_length, 0, length - given_length);
  }
  bool found = false;
  bool new_key = false;
  if (serial) {
    // placed above
  } else if (by_key) {
    if (!key_keyed_read_write(write, target, new_key, found)) return;
  } else if (keyed && key_is_large() && !fixed && state->access_kind != ACCESS_BTRIEVE) {
    // IND= in the large format: the record is found through the directory.
    if (!key_op_begin()) return;
    if (length != 0) {
      g_record_ptr = key_big_record_pointer(target);
      if (g_record_ptr == 0) {
        if (g_io_status == 0) g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
        return;
      }
    }
  } else if (state->access_kind != ACCESS_BTRIEVE) {
    bool bounded = !(write && type == FILE_OS) && !fixed && type != FILE_PROGRAM && !load;
    if (bounded && target >= state->max_records) {
      g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
      return;
    }
  }
  g_target_record = target;

  if (!load) std::memset(length_word, 0, 2);
  bool done = false;
  if (g_io_status != 0) {
    // a READ of a missing key: no transfer, the position still moves
  } else if (length == 0) {
    done = true;
  } else {
    LockLookup found_lock = lock_lookup(target);
    // Extracting the record this channel already holds keeps the lock.
    if (found_lock.code == 1 && (bits & OPMOD_LOCK_1)) bits &= ~OPMOD_RELEASE_LOCK;
    // Going to another record, the lookup gave up the held record's lock
    // already: the release that was meant for it must not take the lock
    // this operation is about to take.
    if (held && g_cur_key_valid == 0 && (bits & OPMOD_LOCK_1)) bits &= ~OPMOD_RELEASE_LOCK;
    if (found_lock.code == 0 && !(g_opt_readonly != 0 && !write && (bits & 7) == 0)) {
      g_io_status |= ERRF_FAILED | ERRF_TIMEOUT;
    } else {
      file_local_record_io(length, target, write);
      done = g_io_status == 0;
    }
  }

  g_cur_chan_key_flag = 0;
  g_cur_chan_key_no = 0;
  g_cur_chan_ctx.pos_state = 0;
  if (g_io_status & (ERRF_TIMEOUT | ERRF_BUSY)) {
    if ((by_key || serial) && write) std::memcpy(length_word, &given_length, 2);
    // The new key's record was taken under the changing mark: give it back.
    if (new_key) key_undo_insert();
    return;
  }
  if (by_key) key_after_transfer(write, held, found);
  set_channel_position(target);
  if (by_key) key_save_position();
  if (!done) {
    g_cur_key_valid = 0;
    g_cur_chan_pos_flag = 0;
    // A new key whose record the disk refused: the record taken under the
    // changing mark goes back, and the file is as it was before the WRITE.
    if (new_key) key_undo_insert();
    return;
  }
  if (new_key) {
    bool in = (!key_is_large() || key_big_link_slot()) &&
              key_insert(g_io_buffer, key_is_large() ? g_record_ptr : target) && key_change_end();
    if (!in) {
      key_undo_insert();
      return;
    }
    key_save_position();
  }
  g_cur_key_valid = (bits & OPMOD_LOCK_1) ? 1 : 0;
  g_cur_chan_pos_flag = g_opt_ind_given ? 1 : 0;
  if (g_cur_lock_node != nullptr && g_cur_lock_node->mode == 0) {
    bits &= ~OPMOD_RELEASE_LOCK;
    g_cur_lock_node = nullptr;
  }
}
