// The channel driver of data-server disks: each ChannelOp becomes one
// request, or the local work of the operation where nothing is sent.
#include <cstring>

#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/token_table.h"
#include "remote/net_client.h"
#include "remote/remote_keys.h"

namespace {

constexpr uint16_t HOLD_MARKER = '$';

int read_request(uint32_t op) {
  switch (g_stmt_opcode) {
    case TOK_READ: return DS_REQUEST_READ;
    case TOK_READRECORD: return DS_REQUEST_READ_RECORD;
    case TOK_FIND: return DS_REQUEST_FIND;
    case TOK_FINDRECORD: return DS_REQUEST_FIND_RECORD;
    case TOK_EXTRACT: return DS_REQUEST_EXTRACT;
    case TOK_EXTRACTRECORD: return DS_REQUEST_EXTRACT_RECORD;
    case TOK_PREAD: return DS_REQUEST_PREAD;
    case TOK_PREADRECORD: return DS_REQUEST_PREAD_RECORD;
    case TOK_PEXTRACT: return DS_REQUEST_PEXTRACT;
    case TOK_PEXTRACTRECORD: return DS_REQUEST_PEXTRACT_RECORD;
    default: return op == CHAN_OP_READ ? DS_REQUEST_READ : DS_REQUEST_READ_RECORD;
  }
}

bool backwards(int code) {
  return code == DS_REQUEST_PREAD || code == DS_REQUEST_PREAD_RECORD || code == DS_REQUEST_PEXTRACT ||
         code == DS_REQUEST_PEXTRACT_RECORD;
}

int create_request(const OpenFileState* state) {
  switch (state->file_type) {
    case FILE_INDEXED: return DS_REQUEST_INDEXED;
    case FILE_SERIAL: return DS_REQUEST_SERIAL;
    case FILE_SORT: return g_stmt_opcode == TOK_SORT ? DS_REQUEST_SORT : DS_REQUEST_DIRECT;
    case FILE_TEXT: return DS_REQUEST_TEXT;
    case FILE_PROGRAM: return DS_REQUEST_PROGRAM;
    case FILE_MSORT: return DS_REQUEST_MSORT;
    case FILE_SISAM: return DS_REQUEST_SISAM;
    default: return -1;
  }
}

void open_file(OpenFileState* state) {
  const int code = g_stmt_opcode == TOK_ADD ? DS_REQUEST_ADD : DS_REQUEST_OPEN;
  g_net_sent_candidates = 0;
  // A state that is not open yet may carry the memory of an earlier file
  // it stood for: its name is built afresh and replaces what was stored.
  const bool in_use = state != nullptr && state->os_mode == 2;
  // The server holds the file on its internal channel already for the
  // use in progress (the caller told it of the open itself).
  const bool held = g_channel_no == CHAN_INTERNAL && net_internal_holds(state);
  if (!held && net_request(state, code) != 0) return;
  if (state == nullptr) return;
  // As a local open does: a file first opened while the transaction log
  // is open may be changed inside a transaction.
  if (!in_use) state->logging_file = g_txn_open_mark;
  state->os_mode = 2;
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
  NetFileMemo* memo = net_file_memo(state);
  if (g_channel_no != CHAN_INTERNAL) {
    memo->has_channel = 1;
    memo->channel = g_channel_no;
  }
  if (!g_net_sent_candidates && !in_use) {
    memo->name_len = 0;
    const int index = net_slot_index(g_cur_device->name[1]);
    char name[NET_SERVER_NAME_MAX + 1];
    const int n = index >= 0 ? net_remote_file_name(state, &g_net_slots[index], name) : -1;
    if (n > 0) {
      memo->name_len = static_cast<uint8_t>(n);
      std::memcpy(memo->name, name, static_cast<size_t>(n));
    }
  }
}

void complete_open(OpenFileState* state) {
  if (g_cur_file_type == FILE_TEXT) {
    g_cur_rec_index = 0;
    g_cur_rec_index_hi = 0;
    g_cur_chan_lock_lo = 0;
    g_cur_chan_lock_hi = 0;
    g_cur_key_len = 0;
    g_cur_chan_flag_a = 1;
    g_cur_rec_len = g_opt_siz;
    return;
  }
  if (state != nullptr) {
    if (g_channel_no != CHAN_INTERNAL) ++state->holds;
    state->hold_marker = HOLD_MARKER;
  }
  g_cur_rec_index = 0xFFFFFFFF;
  g_cur_rec_index_hi = 0xFFFFFFFF;
  g_cur_chan_lock_lo = 11;
  g_cur_chan_lock_hi = 0;
  if (buf_io_reserve(g_cur_key_len + 2 + g_cur_rec_len) != 0) g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
}

// The second file of a DLINK channel (the working copy is its context):
// the server closes it with the channel, which holds it there.
bool linked_second_file() { return g_cur_chan_link_physical && g_channel_no != CHAN_INTERNAL; }

void end_of_use(OpenFileState* state) {
  if (state == nullptr) return;
  if (g_channel_no == CHAN_INTERNAL) {
    // This side keeps the state cached for the next use, which opens the
    // file on the server again.
    net_internal_end_of_use(state);
    return;
  }
  // The server holds the file per channel: a program channel's end of use
  // is its CLOSE there, even while this side keeps the state cached. A
  // DLINK channel's second file goes there with the channel's own CLOSE.
  if (!linked_second_file()) net_request(state, DS_REQUEST_CLOSE);
  g_io_status = 0;
  net_file_memo(state)->has_channel = 0;
  if (state->holds > 0) --state->holds;
  if (state->holds == 0) state->hold_marker = 0;
}

}  // namespace

void net_remote_driver() {
  g_io_status = 0;
  g_cur_key_valid = 0;
  OpenFileState* state = g_cur_file;
  if (state != nullptr && g_cur_device != nullptr) state->device = g_cur_device;
  switch (g_io_op) {
    case CHAN_OP_OPEN: open_file(state); break;
    case CHAN_OP_CLOSE: {
      if ((linked_second_file() || net_request(state, DS_REQUEST_CLOSE) == 0) && state != nullptr &&
          state->holds == 0) {
        state->os_mode = 0;
        state->logging_file = 0;
        state->locked = 0;
        net_file_memo_drop(state);
        net_free_key_table();
      }
      break;
    }
    case CHAN_OP_WRITE:
      net_request(state, g_stmt_opcode == TOK_WRITERECORD ? DS_REQUEST_WRITE_RECORD : DS_REQUEST_WRITE);
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD: {
      const int code = read_request(g_io_op);
      if (backwards(code)) g_io_op_flags.bits |= OPMOD_BACKWARDS;
      net_request(state, code);
      g_cur_chan_pos_flag = g_opt_ind_given;
      break;
    }
    case CHAN_OP_REMOVE: net_request(state, DS_REQUEST_REMOVE); break;
    case CHAN_OP_CREATE: {
      const int code = state != nullptr ? create_request(state) : -1;
      if (code < 0) {
        g_io_status = ERRF_FAILED | ERRF_PARAMETER;
        break;
      }
      if (net_request(state, code) == 0 && state->file_type != FILE_TEXT && state->file_type != FILE_MSORT &&
          state->file_type != FILE_SISAM) {
        state->os_mode = 2;  // closed later through the driver (deferred close)
        net_internal_created(state);
      }
      break;
    }
    case CHAN_OP_ERASE: net_request(state, DS_REQUEST_ERASE); break;
    case CHAN_OP_NEXT_KEY: net_request(state, DS_REQUEST_KEY); break;
    case CHAN_OP_COMPLETE_OPEN: complete_open(state); break;
    case CHAN_OP_RENAME: net_request(state, DS_REQUEST_RENAME); break;
    case CHAN_OP_LOCK: net_request(state, DS_REQUEST_LOCK); break;
    case CHAN_OP_UNLOCK: net_request(state, DS_REQUEST_UNLOCK); break;
    case CHAN_OP_PREVIOUS_KEY: net_request(state, DS_REQUEST_PKY); break;
    case CHAN_OP_RECORD_INDEX: net_request(state, DS_REQUEST_IND); break;
    case CHAN_OP_ENCRYPT: net_request(state, DS_REQUEST_ENCRYPT); break;
    case CHAN_OP_LAST_KEY: net_request(state, DS_REQUEST_LKY); break;
    case CHAN_OP_END_OF_USE: end_of_use(state); break;
    case CHAN_OP_INITIALISE:
      if (net_request(state, DS_REQUEST_INITFILE) == 0 && state != nullptr && state->file_type != FILE_TEXT) {
        state->keyed_state[0] = 0;
        state->keyed_state[1] = 0;
        state->keyed_state[2] = 0;
      }
      break;
    case CHAN_OP_ADD_SORT: net_request(state, DS_REQUEST_ADDSORT); break;
    case CHAN_OP_REMOVE_SORT: net_request(state, DS_REQUEST_REMSORT); break;
    case CHAN_OP_BEFORE_IMAGE: net_request(state, DS_REQUEST_RESTORE_ACCESS); break;
    case CHAN_OP_FIRST_KEY: net_request(state, DS_REQUEST_FKY); break;
    case CHAN_OP_SAVE_PROGRAM: net_save_program(); break;
    case CHAN_OP_LOAD:
      // The image goes straight into the caller's buffer (g_prog_xfer).
      // g_ds_size stays as the caller set it: the offset behind the file
      // header the server reads from, the buffer then having 4 spare bytes
      // after the image; 0 reads from the channel's record length, the
      // buffer having 4 spare bytes before the image.
      g_ds_extra = g_prog_xfer;
      g_ds_extra_len = g_prog_xfer_len;
      net_request(state, DS_REQUEST_LOAD);
      g_ds_extra = nullptr;
      g_ds_extra_len = 0;
      break;
    default: break;
  }
}
