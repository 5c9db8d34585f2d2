// CLOSE, LOCK and UNLOCK act on one open channel (CLOSE without a channel
// on all of them); GET and PUT are accepted by the language but refused
// at run time. Each handler takes the value-stack top and returns it.
//
// LOCK holds a file exclusively for the channel that took it until UNLOCK
// on that channel or its close; a file LOCKed by the transaction log
// (locked = 2) is never LOCKed or UNLOCKed by a program channel.
#include <cstring>

#include "files/device_hooks.h"
#include "files/files.h"
#include "files/io.h"
#include "files/open_verb.h"
#include "files/private_channel.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_BUSY = ERR_ZERO_CARRIER;  // error 0, told apart from success
constexpr int ERR_CHANNEL = 14;
constexpr int ERR_RANGE = 41;
constexpr uint32_t LOCKED_BY_PROGRAM = 1;
constexpr uint8_t LOG_TRANSACTION = 0x02;

uint16_t channel_max() { return g_ooio_depth > 0 ? CHAN_OOIO_MAX : CHAN_PROGRAM_MAX; }

// Opened with operation 0 (a printer, terminal or window). Shared-memory
// and socket channels were opened as files: their driver answers LOCK.
bool device_level(const OpenFileState* state) {
  return state == nullptr || (state->device_class != 0 && !chan_is_private_state(state));
}

// Leaves the working copy unchanged in the index and raises.
void refuse(int error) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  err_raise(error);
}

// Steps 1-2 of LOCK and UNLOCK: the channel loaded, its file's state; or
// null after raising 14 (not open) or 0 (a device-level channel).
OpenFileState* load_file_channel(uint16_t channel) {
  chan_select(channel | CHAN_SELECT_CLEAR);
  g_channel_no = channel;
  if (chan_table_op(1) != 0) {
    refuse(ERR_CHANNEL);
    return nullptr;
  }
  OpenFileState* state = g_cur_file;
  if (device_level(state)) {
    refuse(ERR_BUSY);
    return nullptr;
  }
  return state;
}

// The statement's code holds no channel expression (no channel marker
// before its end).
bool close_without_channel() {
  if (g_cur_program == nullptr || g_line_offset == 0) return false;
  const uint8_t* p = g_cur_program + g_line_offset + g_stmt_offset;
  return p[0] == TOK_CLOSE && (p[1] == 0xE7 || p[1] == 0xF2);
}

}  // namespace

ValueCell* verb_close(ValueCell* top) {
  const uint16_t channel = g_channel_no;
  // The data server closes the client's channel as given: the client has
  // checked the number, and its CLOSE of channel 0 arrives as 65534.
  const bool server = g_files_server_profile != 0;
  g_opt_err_line_fn = 0;
  if (!server && channel > channel_max()) {
    err_raise(ERR_RANGE);
    return top;
  }
  g_io_status = 0;
  if (!server && channel == CHAN_CONSOLE) {
    // Only the form without a channel closes them all; the grammar gives
    // CLOSE a channel always, so channel 0 here was written out.
    if (!close_without_channel()) {
      err_raise(ERR_RANGE);
      return top;
    }
    if (chan_ooio_close_pending() == 0) chan_close_all();
    return g_vstack_base;
  }
  chan_select(channel | CHAN_SELECT_CLEAR);
  g_channel_no = channel;
  if (chan_table_op(6) != 0) {
    // Closing a channel that is not open does nothing.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return g_vstack_base;
  }
  int error = 0;
  if (g_log_flags & LOG_TRANSACTION) {
    // The transaction's end closes it; until then it counts as closed.
    g_cur_chan_ctx.close_pending = 1;
    error = chan_table_op(2);
  } else if (g_cur_chan_ctx.ooio_active) {
    chan_ooio_on_close();
  } else {
    error = chan_close_current();
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (g_opt_err_line != 0 && (g_io_status != 0 || error != 0)) {
    err_raise(g_io_status != 0 ? err_flags_to_basic(g_io_status) : error);
    return top;
  }
  g_io_status = 0;
  return g_vstack_base;
}

ValueCell* verb_lock(ValueCell* top) {
  const uint16_t channel = g_channel_no;
  OpenFileState* state = load_file_channel(channel);
  if (state == nullptr) return top;
  // Other channels of this task matter only under LOCKBYCHANNEL, and the
  // file's own ADD use never does.
  const int64_t others = int64_t{state->use_count} - 1 - (state->added ? 1 : 0);
  if (g_prm_lockbychannel && others > 0) {
    refuse(ERR_BUSY);
    return top;
  }
  if (state->locked != 0) {
    refuse(ERR_CHANNEL);
    return top;
  }
  g_io_status = 0;
  if (chan_driver_call(CHAN_OP_LOCK) != 0) {
    const int error = err_flags_to_basic(g_io_status);
    g_io_status = 0;
    refuse(error);
    return top;
  }
  state->locked = LOCKED_BY_PROGRAM;
  state->lock_owner = channel;
  chan_table_op(2);
  return g_vstack_base;
}

ValueCell* verb_unlock(ValueCell* top) {
  const uint16_t channel = g_channel_no;
  OpenFileState* state = load_file_channel(channel);
  if (state == nullptr) return top;
  if (state->locked != LOCKED_BY_PROGRAM || state->lock_owner != channel) {
    refuse(ERR_CHANNEL);
    return top;
  }
  g_io_status = 0;
  if (chan_driver_call(CHAN_OP_UNLOCK) != 0) {
    g_io_status = 0;
    refuse(ERR_BUSY);
    return top;
  }
  state->locked = 0;
  state->lock_owner = 0;
  chan_table_op(2);
  g_opt_err_line = 0;
  return g_vstack_base;
}

ValueCell* verb_not_available(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}
