// QVSERV's framing state and the wire codec bound to it: unpacking a
// received request with the session's key table, packing and scrambling a
// reply to the last request. The receive loop, the stored reply and the
// reply routines that call these belong to the server; the frames
// themselves are the wire engine's (engines/wire/).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/wire/wire_format.h"

// Framing state of the one session of a QVSERV process.
struct SrvWireState {
  uint8_t level = 0;          // the client's level (request 65): 0 = no compression
  bool has_seed = false;      // set by srv_wire_set_seed at process start
  uint8_t seed = 0;           // sent in the log-on reply
  bool has_table = false;     // made from the seed at the first scrambled request
  uint8_t table[CRYPT_KEY_TABLE_SIZE] = {};
  uint16_t last_sequence = 0; // of the last request: the row of the reply's scrambling
};
extern SrvWireState g_srv_wire;

void srv_wire_reset();
void srv_wire_set_seed(uint8_t seed);
// Draws the session's seed from the system's random source (getrandom);
// false when none could be read.
bool srv_wire_random_seed();

// Unscrambles and expands a request of length bytes in a buffer of
// WIRE_MAX_REQUEST bytes. Returns the new length, or -1 when a scrambled
// request finds no seed for the key table or the expansion would not fit
// (the caller answers error 32).
long srv_unpack_request(uint8_t* buffer, size_t length);

// Compresses a reply frame when the client's level is non-zero; returns
// the new length.
size_t srv_pack_reply(uint8_t* frame, size_t length);
// Compresses and scrambles a reply to the last request (frames under 13
// bytes stay clear); returns the length to send. Not for LOAD's reply,
// which goes out as it is.
size_t srv_seal_reply(uint8_t* frame, size_t length);
