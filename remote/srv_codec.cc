// QVSERV's framing state (see srv_codec.h).
#include "remote/srv_codec.h"

#include <sys/random.h>

#include "engines/wire/wire_frame.h"

// Keeps one process-wide framing state for both directions: unpacking a scrambled request turns
// the seed into a key table, and sealing a reply reuses that table, or passes null while there is
// none.
SrvWireState g_srv_wire;

void srv_wire_reset() { g_srv_wire = SrvWireState{}; }

void srv_wire_set_seed(uint8_t seed) {
  g_srv_wire.seed = seed;
  g_srv_wire.has_seed = true;
  // A table built from an earlier seed no longer matches, so clearing the flag forces a rebuild.
  g_srv_wire.has_table = false;
}

bool srv_wire_random_seed() {
  uint8_t seed = 0;
  if (getrandom(&seed, 1, 0) != 1) return false;
  srv_wire_set_seed(seed);
  return true;
}

long srv_unpack_request(uint8_t* buffer, size_t length) {
  // Testing length first keeps an empty request from reading buffer[0].
  if (length != 0 && (buffer[0] & WIRE_FLAG_SCRAMBLED) && !g_srv_wire.has_table) {
    if (!g_srv_wire.has_seed) return -1;
    wire_key_table(g_srv_wire.seed, g_srv_wire.table);
    g_srv_wire.has_table = true;
  }
  return wire_unpack(buffer, length, WIRE_MAX_REQUEST, WIRE_REQUEST,
                     g_srv_wire.has_table ? g_srv_wire.table : nullptr,
                     wire_request_sequence(buffer, length));
}

size_t srv_pack_reply(uint8_t* frame, size_t length) {
  return g_srv_wire.level != 0 ? wire_compress(frame, length, WIRE_REPLY) : length;
}

size_t srv_seal_reply(uint8_t* frame, size_t length) {
  // No function here stores a request's sequence, so last_sequence must be set before sealing.
  return wire_pack(frame, length, WIRE_REPLY, g_srv_wire.level,
                   g_srv_wire.has_table ? g_srv_wire.table : nullptr, g_srv_wire.last_sequence);
}
