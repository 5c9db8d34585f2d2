// The server's receive rule: what to do with the bytes a data server holds
// from its client, decided at frame boundaries (wire_split_request) over
// bytes that are all untrusted. The socket, the buffer and the request that
// is run stay with the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/wire/wire_format.h"

// What the receive loop does next:
//  - WIRE_TAKE_NEED_MORE: receive more (the first `consumed` bytes, which
//    were no frame, are dropped first);
//  - WIRE_TAKE_ECHO: answer the SYNCREQ record at `at` (the last one of
//    those received) and drop the first `consumed` bytes; a request that
//    stands before it is dropped with it, the client sends it again;
//  - WIRE_TAKE_REQUEST: the request is the first `length` bytes at `at`;
//    drop the first `consumed` bytes after handling it. Bytes after it that
//    begin a SYNCREQ record are kept, other bytes after it are dropped
//    (one request is outstanding at a time);
//  - WIRE_TAKE_SKIP: a request announced above WIRE_MAX_REQUEST: drop every
//    byte held and skip `skip` more bytes from the stream.
enum WireTakeKind : uint8_t { WIRE_TAKE_NEED_MORE, WIRE_TAKE_ECHO, WIRE_TAKE_REQUEST, WIRE_TAKE_SKIP };
struct WireTake {
  WireTakeKind kind = WIRE_TAKE_NEED_MORE;
  size_t at = 0;
  size_t length = 0;
  size_t consumed = 0;
  size_t skip = 0;
};
WireTake wire_take_request(const uint8_t* bytes, size_t have);

// The 9-byte SYNCACK answer to a SYNCREQ record.
void wire_sync_echo(const uint8_t* syncreq, uint8_t* out);
