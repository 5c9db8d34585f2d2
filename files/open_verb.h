// OPEN and ADD (verb_open), CLOSE, LOCK, UNLOCK and the statements that
// are refused at run time, with the services their roads use.
#pragma once

#include <cstdint>

#include "files/files.h"

// The statement's OPT= had REVERSED: the open tail positions the channel
// at the end of its key order.
extern uint8_t g_open_reversed;

// "Not available" as the OPEN roads hand it back for err_raise to give
// 65535 (a guarded raise reads it sign-extended as -1).
constexpr int ERR_NOT_AVAIL = -1;

// The printer-table road's loader: INITTAB (name null) or TABLE= name put
// into the printer's mnemonic table; 0 or the BASIC error. The printing
// layer, which sits above this one, sets it at session start; while it is
// null the road answers 65535.
extern int (*g_open_printer_table)(DeviceEntry* printer, const uint8_t* name, uint32_t len);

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

// What an OPEN holds at a given moment, for the clean-up when it fails
// (every road records what it took here, the dictionary's LINK and DLINK
// road included).
struct OpenRun {
  bool entry_made = false;         // the index entry of the channel exists
  // The data server makes the entry only when the opened channel is saved,
  // but a road that reads the dictionary saves the working channel on the
  // way: an entry of a channel that had none before goes on failure.
  bool entry_late = false;
  OpenFileState* state = nullptr;  // the state whose use this statement took
  bool opened_here = false;        // a new state: the statement opened its file
  DeviceEntry* printer = nullptr;  // DEV= settings applied to this printer
  bool logical = false;            // a logical file is open for the channel
  uint8_t link_flag_a = 0, link_flag_b = 0;
  uint16_t dict_id = 0;
  OpenFileState* second = nullptr;  // a linked channel's second file
  // The data server opened the channel on a state this side keeps open
  // already: a refusal after that must close it there too, or the server
  // holds the channel and its file after the statement failed.
  DeviceEntry* server_open = nullptr;
};

// The resolution and open of one file of a linked channel (the LINK and
// DLINK road), without saving the channel: 0 or the error. The state
// taken goes to *state. The data file's road notes an OPEN told to a data
// server in run (the second file's goes with the channel's link and is not
// undone here; run is null for it).
int chan_open_linked_file(ValueCell* name, OpenFileState** state, OpenRun* run);

// Shared-memory and socket channels: their own roads (private_channel.h).
// 0 or a BASIC error for OPEN to raise; a failed open leaves no channel.
int chan_open_shmem(ValueCell* name);
int chan_open_socket(ValueCell* name);
