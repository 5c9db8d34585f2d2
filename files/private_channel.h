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
// Makes the current private records a text channel of device_class driven
// by driver, at position 0, and runs the driver's operation op (open or
// erase): 0, or the BASIC error of its status with the records freed.
int chan_open_private_run(ChannelDriver driver, uint32_t device_class, uint32_t op);
// Keeps the channel just opened: its terminator is SEP= (or the default),
// SEP= goes back to the default and the working context is saved into the
// channel (chan_table_op 2). When it cannot be saved the driver closes the
// channel again. 0 or the error.
int chan_open_private_keep();

// The start of every private driver call: clears the status; false with
// the status set when there are no private records (0x40000001), or when
// the statement gave an option the driver does not take (0x60000000):
// KEY=, SRT=, LOCK, APPEND, or the driver's own (`own_refused`: TIM= for
// shared memory, IND= for sockets). A close always goes through, so that
// the records are never left behind.
bool chan_private_driver_start(bool own_refused);

void file_shmem_driver();
void sock_channel_driver();
