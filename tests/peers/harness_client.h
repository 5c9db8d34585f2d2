// A harness client that drives a data server from tests: this system's
// transport and codec with the client's resend loop (after a SYNCACK the
// same frame goes again with the same sequence number).
#pragma once

#include <cstdint>

#include "engines/wire/wire_request.h"
#include "remote/wire_transport.h"
#include "tests/peers/wire_bytes.h"

class HarnessClient {
 public:
  ~HarnessClient();
  bool connect(uint16_t port);
  void close();
  // Compression (level non-zero) and scrambling (with the table of seed).
  void set_level(uint8_t level) { conn_.level = level; }
  void set_seed(uint8_t seed);
  // Sends request 65 and reads the log-on reply.
  NetRecvResult logon(Bytes* reply);
  // Builds the request with the next sequence number and exchanges it.
  NetRecvResult call(ServerRequestHeader h, const WireRequestParts& parts, Bytes* reply);
  // Exchanges a built frame after writing the next sequence number into it;
  // extra bytes follow as a second send (request 38).
  NetRecvResult call_frame(Bytes frame, Bytes* reply, const Bytes& extra = {});
  uint16_t sequence() const { return sequence_; }
  int resends() const { return resends_; }
  int max_resends = 8;
  NetWireConn& connection() { return conn_; }

 private:
  NetWireConn conn_;
  uint8_t table_[CRYPT_KEY_TABLE_SIZE] = {};
  uint16_t sequence_ = 0;
  int resends_ = 0;
};
