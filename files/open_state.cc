// Open-file states: the pool of OpenFileState records shared by the
// channels that opened one file, the deferred close that keeps a file open
// after its last channel let go, and the routines that end a channel's use
// of its file.
//
// Invariants of the pool:
//  1. Every state of g_fdt_table is either in use (in_use set, not on the
//     free list) or on the free list exactly once.
//  2. The free list runs from g_fdt_free_head to g_fdt_free_tail through
//     free_link; closed states go to the head, states whose file stays
//     open (deferred_close) to the tail, so a deferred state is reused last.
//  3. A state is released onto the list only when its use_count reaches 0,
//     so it can never be put there twice.
//  4. state_no (1-based place in the table) survives every clearing.
#include <cstring>

#include "files/device_hooks.h"
#include "files/files.h"
#include "files/open_library.h"
#include "files/open_verb.h"
#include "files/private_channel.h"

namespace {

bool on_free_list(const OpenFileState* state) {
  for (const OpenFileState* s = g_fdt_free_head; s != nullptr; s = s->free_link) {
    if (s == state) return true;
  }
  return false;
}

void push_head(OpenFileState* state) {
  state->free_link = g_fdt_free_head;
  g_fdt_free_head = state;
  if (g_fdt_free_tail == nullptr) g_fdt_free_tail = state;
}

void push_tail(OpenFileState* state) {
  state->free_link = nullptr;
  if (g_fdt_free_tail == nullptr) {
    g_fdt_free_head = g_fdt_free_tail = state;
  } else {
    g_fdt_free_tail->free_link = state;
    g_fdt_free_tail = state;
  }
}

// Unlinks a state from wherever it is on the free list; false when absent.
bool unlink_state(OpenFileState* state) {
  OpenFileState* prev = nullptr;
  for (OpenFileState* s = g_fdt_free_head; s != nullptr; prev = s, s = s->free_link) {
    if (s != state) continue;
    if (prev == nullptr) {
      g_fdt_free_head = s->free_link;
    } else {
      prev->free_link = s->free_link;
    }
    if (g_fdt_free_tail == s) g_fdt_free_tail = prev;
    s->free_link = nullptr;
    return true;
  }
  return false;
}

void zero_keeping_number(OpenFileState* state) {
  uint32_t number = state->state_no;
  std::memset(state, 0, sizeof *state);
  state->state_no = number;
  state->data_handle = -1;
  state->index_handle = -1;
}

// The driver that closes a state's file when no channel is current for it.
ChannelDriver driver_for_state(const OpenFileState* state) {
  if (g_cur_driver != nullptr) return g_cur_driver;
  if (state->access_kind == ACCESS_BTRIEVE) return file_local_driver;
  return chan_driver_for(state->access_kind, state->file_type);
}

bool is_sql_disk(const DeviceEntry* device) {
  return device != nullptr &&
         (device->device_class == DEVCLASS_FOREIGN || device->device_class == DEVCLASS_ODBC);
}

}  // namespace

int file_state_setup(uint32_t count) {
  if (count == 0) count = 1;
  auto* table = static_cast<OpenFileState*>(mem_alloc(count * sizeof(OpenFileState)));
  if (table == nullptr) return 32;
  g_fdt_table = table;
  g_fdt_count = count;
  g_fdt_free_head = g_fdt_free_tail = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    table[i].state_no = i + 1;
    table[i].data_handle = -1;
    table[i].index_handle = -1;
    push_tail(&table[i]);
  }
  return 0;
}

OpenFileState* file_state_take() {
  OpenFileState* state = g_fdt_free_head;
  if (state == nullptr) return nullptr;
  // The head holds a deferred close only when every closed state is gone:
  // its file is closed now so the slot can serve another name.
  if (state->deferred_close) chan_driver_close(state);
  unlink_state(state);
  zero_keeping_number(state);
  state->in_use = 1;
  return state;
}

OpenFileState* file_state_unref(int kind, OpenFileState* state) {
  if (kind == 4 || kind == 5) {
    if (state == nullptr) return state;
    unlink_state(state);
    if (kind == 5) zero_keeping_number(state);
    state->in_use = 1;
    return state;
  }
  if (kind < 0 || kind > 3) return state;
  if (state != nullptr && state->use_count > 0 && --state->use_count == 0) {
    DeviceEntry* device = state->device;
    if (device != nullptr && (state->device_class != 0 || state->device_owned) &&
        device->open_state == state) {
      device->open_state = nullptr;
    }
    state->locked = 0;
    state->reopened = 0;
    state->reserved_byte = 0;
    state->added = 0;
    state->in_use = 0;
    if (!on_free_list(state)) {
      if (kind == 0 || kind == 2) {
        state->created = 0;
        state->device_owned = 0;
        state->directory = 0;
        state->deferred_close = 0;
        push_head(state);
      } else {
        state->deferred_close = 1;
        push_tail(state);
      }
    }
  }
  if (kind == 2 || kind == 3) {
    uint8_t physical = g_cur_chan_ctx.link_physical;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_chan_ctx.link_physical = physical;
  }
  return state;
}

void chan_driver_close(OpenFileState* state) {
  if (state == nullptr) return;
  if (state->os_mode != 0) {
    DeviceEntry* keep_device = g_cur_device;
    OpenFileState* keep_file = g_cur_file;
    ChannelDriver keep_driver = g_cur_driver;
    uint32_t keep_op = g_io_op;
    ChannelDriver driver = driver_for_state(state);
    g_cur_file = state;
    g_cur_device = state->device;
    g_cur_driver = driver;
    g_io_status = 0;
    // An empty driver-table cell is never called: such a state could not
    // have been opened, and there is nothing to close.
    if (driver != nullptr) chan_driver_call(CHAN_OP_CLOSE);
    g_cur_device = keep_device;
    g_cur_file = keep_file;
    g_cur_driver = keep_driver;
    g_io_op = keep_op;
  }
  state->in_use = 0;
  state->deferred_close = 0;
  state->reopened = 0;
}

void chan_file_detach() {
  OpenFileState* state = g_cur_file;
  if (state == nullptr) return;
  DeviceEntry* device = g_cur_device;
  bool full = state->use_count == 1 &&
              (g_releasing || (device != nullptr && device->close_on_last_use));
  uint32_t op = full ? CHAN_OP_CLOSE : CHAN_OP_END_OF_USE;
  if (device != nullptr && g_cur_driver != nullptr) {
    g_io_status = 0;
    chan_driver_call(op);
  }
  file_state_unref(op == CHAN_OP_END_OF_USE ? 3 : 2, state);
}

namespace {

// Steps 5-7 of closing a channel for the context in the working copy.
void let_go_of_file() {
  OpenFileState* state = g_cur_file;
  DeviceEntry* device = g_cur_device;
  if (state == nullptr) return;
  bool device_level = state->device_class != 0;
  bool full = state->use_count <= 1 &&
              (device_level || g_releasing || device == nullptr ||
               (device->device_class == DEVCLASS_DISK && device->prefix_or_links) ||
               device->close_on_last_use || state->device_owned);
  uint32_t op = 0;
  if (full) {
    bool control_terminal = device != nullptr && device->device_class == DEVCLASS_TERMINAL &&
                            device->control_terminal == 1;
    if (!control_terminal) {
      if (is_sql_disk(device)) {
        op = CHAN_OP_CLOSE;
      } else if (state->hold_marker == '$') {
        op = CHAN_OP_END_OF_USE;
      } else if (state->os_mode != 0 || device_level) {
        op = CHAN_OP_CLOSE;
      }
    }
  } else if (state->hold_marker == '$' || is_sql_disk(device) ||
             (device != nullptr && device->device_class == DEVCLASS_SERVER)) {
    // A data-server disk is told through its own driver, which turns the
    // end of use into the server's CLOSE request.
    op = CHAN_OP_END_OF_USE;
  }
  if (op != 0 && g_cur_driver != nullptr) {
    g_io_status = 0;
    chan_driver_call(op);
  }
  if (state->locked && state->lock_owner == g_channel_no) {
    state->locked = 0;
    state->lock_owner = 0;
  }
  if (op == CHAN_OP_END_OF_USE || (!full && state->os_mode != 0)) {
    file_state_unref(1, state);
  } else {
    state->deferred_close = 0;
    file_state_unref(0, state);
  }
}

}  // namespace

int file_close_current() {
  OpenFileState* state = g_cur_file;
  // Step 1: the channel's own object-library entry (each OLIB channel has
  // one; the table goes with the file's last).
  if (g_cur_chan_ctx.table_ref && state != nullptr) {
    chan_library_release(g_channel_no, state);
    g_cur_chan_ctx.table_ref = 0;
  }
  // Step 2: a shared-memory or socket channel's driver frees its private
  // records on operation 2; they never go back to the pool.
  if (chan_is_private_state(state)) {
    if (g_cur_driver != nullptr) {
      g_io_status = 0;
      chan_driver_call(CHAN_OP_CLOSE);
    }
    g_cur_file = nullptr;
    g_cur_device = nullptr;
    return chan_table_op(4);
  }
  if (g_cur_chan_ctx.linked) g_file_dict_hooks.logical_close(g_cur_chan_ctx.link_flag_a, g_cur_chan_ctx.link_flag_b);
  DeviceEntry* device = g_cur_device;
  int error = 0;
  if (device != nullptr && device->device_class == DEVCLASS_PRINTER && device->printer_open_count > 0) {
    // Step 6: the printer's DEV= settings come back with its last channel.
    if (--device->printer_open_count == 0) error = chan_printer_restore(device);
  }
  let_go_of_file();
  // The link record a data server's OPEN kept for the channel.
  mem_free(g_cur_chan_ctx.link_record);
  g_cur_chan_ctx.link_record = nullptr;
  // A DLINK channel whose physical file is open in the second working
  // copy lets go of that file as well (in the data server too, where the
  // client's OPEN of that file handed it to the channel).
  if (g_cur_chan_ext.link_physical && g_cur_chan_ext.file != nullptr) {
    ChannelContext keep = g_cur_chan_ctx;
    g_cur_chan_ctx = g_cur_chan_ext;
    let_go_of_file();
    g_cur_chan_ctx = keep;
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  }
  const int removed = chan_table_op(4);
  return error != 0 ? error : removed;
}
