// SETPRM's new option flags, sent to every data server in use.
#pragma once

#include <cstdint>

// Sends the `count` flag bytes to each configured data-server disk in use
// (request 64); the current device is put back afterwards. A server that
// fails is not reported: SETPRM has set the flags of this session.
void net_send_session_options(uint8_t* flags, uint32_t count);
