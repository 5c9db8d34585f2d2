// QVSERV's half of the wire codec: unpacking a received request, packing
// and scrambling a reply, echoing a SYNCREQ. The receive loop, the stored
// reply and the reply routines that call these belong to the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/wire_format.h"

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

// What QVSERV's receive loop does with the bytes it holds, decided at
// frame boundaries by wire_split_request:
//  - SRV_TAKE_NEED_MORE: receive more (the first `consumed` bytes, which
//    were no frame, are dropped first);
//  - SRV_TAKE_ECHO: answer the SYNCREQ record at `at` (the last one of
//    those received) and drop the first `consumed` bytes; a request that
//    stands before it is dropped with it, the client sends it again;
//  - SRV_TAKE_REQUEST: the request is the first `length` bytes at `at`;
//    drop the first `consumed` bytes after handling it. Bytes after it that
//    begin a SYNCREQ record are kept, other bytes after it are dropped
//    (one request is outstanding at a time);
//  - SRV_TAKE_SKIP: a request announced above the maximum: drop every byte
//    held and skip `skip` more bytes from the stream.
enum SrvTakeKind : uint8_t { SRV_TAKE_NEED_MORE, SRV_TAKE_ECHO, SRV_TAKE_REQUEST, SRV_TAKE_SKIP };
struct SrvTake {
  SrvTakeKind kind = SRV_TAKE_NEED_MORE;
  size_t at = 0;
  size_t length = 0;
  size_t consumed = 0;
  size_t skip = 0;
};
SrvTake srv_take_request(const uint8_t* bytes, size_t have);

// The 9-byte SYNCACK answer to a SYNCREQ record.
void srv_sync_echo(const uint8_t* syncreq, uint8_t* out);
