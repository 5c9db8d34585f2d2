// The private records of shared-memory and socket channels.
#include "files/private_channel.h"

#include "files/io.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"
#include "values/strings.h"

// All three blocks are requested before any is checked, so a single failure path gives back
// whichever were obtained and returns 32. The globals are set only on success.
int chan_open_alloc_state(uint32_t buffer_size) {
  auto* device = static_cast<DeviceEntry*>(mem_alloc(sizeof(DeviceEntry)));
  auto* state = static_cast<OpenFileState*>(mem_alloc(sizeof(OpenFileState)));
  auto* buffer = static_cast<uint8_t*>(mem_alloc(buffer_size));
  if (device == nullptr || state == nullptr || buffer == nullptr) {
    mem_free(buffer);
    mem_free(state);
    mem_free(device);
    return 32;
  }
  device->io_buffer = buffer;
  device->buffer_size = static_cast<int32_t>(buffer_size);
  device->in_use = 1;
  state->device = device;
  state->in_use = 1;
  state->use_count = 1;
  // Descriptor 0 is a valid one, so -1 marks that no file is open.
  state->data_handle = -1;
  state->index_handle = -1;
  g_cur_device = device;
  g_cur_file = state;
  return 0;
}

// The buffer is reached through the device and must go first. With both globals null,
// chan_private_driver_start fails a later operation.
void chan_open_free_state() {
  if (g_cur_device != nullptr) mem_free(g_cur_device->io_buffer);
  mem_free(g_cur_file);
  mem_free(g_cur_device);
  g_cur_file = nullptr;
  g_cur_device = nullptr;
}

bool chan_is_private_state(const OpenFileState* state) {
  return state != nullptr && state->state_no == 0 &&
         (state->device_class == DEVICE_CLASS_SHMEM || state->device_class == DEVICE_CLASS_SOCKET);
}

// Needs the records from chan_open_alloc_state in place. If the driver refuses the operation, they
// are freed here and the caller gets the BASIC error.
int chan_open_private_run(ChannelDriver driver, uint32_t device_class, uint32_t op) {
  OpenFileState* state = g_cur_file;
  state->device_class = device_class;
  state->file_type = FILE_TEXT;
  state->os_mode = 2;
  g_cur_device->driver = driver;
  g_cur_file_type = FILE_TEXT;
  g_cur_driver = driver;
  g_cur_key_len = 0;
  g_cur_rec_len = 0;
  g_cur_rec_index = 0;
  g_cur_rec_index_hi = 0;
  g_io_status = 0;
  if (chan_driver_call(op) != 0) {
    const int error = err_flags_to_basic(g_io_status);
    chan_open_free_state();
    g_cur_driver = nullptr;
    return error;
  }
  return 0;
}

int chan_open_private_keep() {
  // The old separator must be stored before the next line overwrites it.
  g_cur_chan_ctx.terminator = g_field_separator;
  g_field_separator = g_opt_sep_char;
  const int error = chan_table_op(2);
  if (error != 0) {
    // The close's own result is dropped: the caller gets the error from chan_table_op.
    g_io_status = 0;
    chan_driver_call(CHAN_OP_CLOSE);
    g_cur_driver = nullptr;
  }
  return error;
}

bool chan_private_driver_start(bool own_refused) {
  g_io_status = 0;
  if (g_cur_file == nullptr || g_cur_device == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  // A close skips the option checks, so leftover options cannot keep a channel open.
  if (g_io_op != CHAN_OP_CLOSE &&
      (own_refused || g_opt_key_given || g_opt_srt_given || g_io_state.opt_lock || g_io_state.opt_append)) {
    g_io_status = STATUS_NOT_AVAILABLE;
    return false;
  }
  return true;
}
