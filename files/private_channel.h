// Channels that live outside the open-file pool and the driver table:
// shared-memory blocks and sockets. Each has a private device record and
// a private open-file state; closing such a channel runs its driver's
// operation 2, which frees them, and never returns the state to the pool.
#pragma once

#include <cstdint>

#include "files/files.h"

constexpr uint32_t DEVICE_CLASS_SOCKET = 7;
constexpr uint32_t DEVICE_CLASS_SHMEM = 8;

// A zeroed DeviceEntry and OpenFileState and a buffer of buffer_size bytes
// (kept in the device record), made g_cur_device and g_cur_file: 0, or 32
// when any allocation fails (nothing is left allocated then).
int chan_open_alloc_state(uint32_t buffer_size);
// Frees the current channel's private state, buffer and device record and
// clears g_cur_file and g_cur_device.
void chan_open_free_state();
// True for a state made by chan_open_alloc_state.
bool chan_is_private_state(const OpenFileState* state);

void file_shmem_driver();
