// What the dictionary asks of the device rooms above it: the data-server
// client's requests (remote/), the name a data server knows a file by, and
// the console's output paging (terminal/). The hook words are set at
// start-up by app_wire_devices (apps/wiring.cc); unwired, no data server
// answers and the console does not page.
#pragma once

#include <cstdint>

#include "interpreter/channel.h"

// A request when no data-server client is wired: answered as by a server
// that is not connected (g_io_status failed, the request block cleared).
// The default of the request words g_jrn_net_request and
// g_qkdbd_server_request.
ErrorFlagWord dict_no_server_request(void* block, int request_code);
// The default of jrn_server_file_name: no server name (0).
uint32_t dict_no_server_file_name(OpenFileState* state, uint8_t* out);

// Turns the console's output paging on (true) or off around a report the
// dictionary prints on channel 0.
extern void (*dict_console_paging)(bool on);
