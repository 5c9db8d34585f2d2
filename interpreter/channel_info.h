// Built-ins that describe an open channel: FID( (the file identification
// record or the device name), XFD( (eleven extended descriptions), IND(
// (record index of the next record) and the key functions KEY(, PKY(,
// LKY( and FKY(.
//
// Each takes a channel 0..65531 (at most 32764 outside an OOIO method,
// else 41), makes it current for the question and makes the channel that
// was current before current again on every way out, a raised error
// included. A successful call clears the function-level ERR= line.
#pragma once

#include <cstdint>

#include "interpreter/channel_types.h"

#include "values/value_cell.h"

struct OpenFileState;

ValueCell* bif_fid(ValueCell* top);  // FID( chan: 14, 33, 41
ValueCell* bif_xfd(ValueCell* top);  // XFD( chan, selector 0..10: 14, 33, 41
ValueCell* bif_ind(ValueCell* top);  // IND( chan: 0 on a device, 2, 14, 41
ValueCell* bif_key(ValueCell* top);  // KEY( chan: 2, 13, 14, 17, 20, 41
ValueCell* bif_pky(ValueCell* top);  // PKY( chan
ValueCell* bif_lky(ValueCell* top);  // LKY( chan
ValueCell* bif_fky(ValueCell* top);  // FKY( chan

// Bits of OpenFileState.type_flags that the channel layer sets and FID(
// reads: a directory channel listing the long (wide) entry form, and a
// foreign-server or ODBC channel opened on its listing.
constexpr uint8_t OFS_FLAG_WIDE = 0x02;
constexpr uint8_t OFS_FLAG_LISTING = 0x04;

// Sends the data-server requests of these functions (net_request; the
// reply's *g_chan_info_reply bytes in the I/O buffer). Tests put a fake
// server here. The client's argument and reply words (g_ds_arg,
// g_ds_reply_value) are reached through the two pointers. The client
// installs all three at start-up (apps/wiring.cc); unwired, a request
// answers STATUS_NOT_AVAILABLE.
extern ErrorFlagWord (*g_chan_info_request)(void* block, int request_code);
extern uint32_t* g_chan_info_arg;
extern uint32_t* g_chan_info_reply;

// The FileIdRecord of the current channel's open file (g_cur_chan_ctx) into
// out (room for 14 + max(name length, 32) bytes): its length.
uint32_t chan_fid_record(uint8_t* out);
