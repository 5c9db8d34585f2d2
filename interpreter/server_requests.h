// The data-server request codes and the words a request is sent with, for
// every folder that sends a request through net_request. The list lives here, below the callers that name
// codes (the loader's DROP, SETPRM's session options) and below remote/,
// which expands its other columns into the wire codec.
#pragma once

#include <cstdint>

enum ServerRequestCode : int {
#define X(id, code, name, fields, payload, reply) id = code,
#include "interpreter/server_requests.def"
#undef X
};

constexpr int DS_REQUEST_COUNT = 72;

// The four 32-bit values of the last data-server reply (TCB( 40 to 43).
extern uint32_t g_ds_reply_first;
extern uint32_t g_ds_reply_second;
extern uint32_t g_ds_reply_third;
extern uint32_t g_ds_reply_fourth;
// Request argument block of net_request; set before, cleared after a call.
extern uint32_t g_ds_arg;
extern uint8_t* g_ds_extra;
extern uint32_t g_ds_extra_len;
extern uint64_t g_ds_offset;   // 48-bit file offset of requests 54 and 55
extern uint32_t g_ds_reply_value;  // count of reply data bytes, or the reply value
extern uint32_t g_ds_size;
