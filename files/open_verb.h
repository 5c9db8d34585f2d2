// OPEN and ADD (verb_open), CLOSE, LOCK, UNLOCK and the statements that
// are refused at run time, with the services their roads use.
#pragma once

#include <cstdint>

#include "files/files.h"

// The statement's OPT= had REVERSED: the open tail positions the channel
// at the end of its key order.
extern uint8_t g_open_reversed;

ValueCell* verb_open(ValueCell* top);
ValueCell* verb_close(ValueCell* top);
ValueCell* verb_lock(ValueCell* top);
ValueCell* verb_unlock(ValueCell* top);
ValueCell* verb_not_available(ValueCell* top);

// The DEV= list of a printer channel (g_opt_dev) applied to g_cur_device:
// the settings are saved first. 0, 17 for a bad list (the saved settings
// put back), 33 without memory for the print buffer.
int chan_open_parse_size_options();
// Puts a printer's saved settings back and forgets them (no-op without).
// 0, or 33 when the print buffer cannot be made again.
int chan_printer_restore(DeviceEntry* device);

// Shared-memory and socket channels: their own roads (private_channel.h).
// 0 or a BASIC error for OPEN to raise; a failed open leaves no channel.
int chan_open_shmem(ValueCell* name);
int chan_open_socket(ValueCell* name);
