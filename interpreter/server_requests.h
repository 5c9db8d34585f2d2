// The words a data-server request is sent with and its reply leaves, for
// every folder that sends a request through net_request. They stand below
// the callers that fill them (the loader's DROP, SETPRM's session options,
// the dictionary's requests) and below remote/, which reads and sets them;
// the request codes themselves are the wire engine's.
#pragma once

#include <cstdint>

#include "engines/wire/request_codes.h"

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
