// The private records of shared-memory and socket channels.
#include "files/private_channel.h"

#include "interpreter/device.h"
#include "values/memory.h"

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
  state->data_handle = -1;
  state->index_handle = -1;
  g_cur_device = device;
  g_cur_file = state;
  return 0;
}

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
