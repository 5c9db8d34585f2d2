// The harness client (see harness_client.h).
#include "tests/peers/harness_client.h"

#include "engines/wire/wire_frame.h"
#include "engines/keyindex/local_format.h"
#include "tests/peers/peer_socket.h"

// Exchanges one request at a time with a data server over a single connection. call() builds a
// frame and hands it to call_frame(), which numbers it, sends it and reads the reply; logon() is a
// call with a fixed header. connect() must come first, and it starts the numbering afresh.
HarnessClient::~HarnessClient() { close(); }

bool HarnessClient::connect(uint16_t port) {
  close();
  conn_.fd = peer_connect(port);
  sequence_ = 0;
  return conn_.fd >= 0;
}

void HarnessClient::close() { net_wire_close(&conn_); }

void HarnessClient::set_seed(uint8_t seed) {
  wire_key_table(seed, table_);
  conn_.key_table = table_;
}

NetRecvResult HarnessClient::logon(Bytes* reply) {
  ServerRequestHeader h;
  h.code = DS_REQUEST_LOGON;
  h.selector = WIRE_CLIENT_LEVEL;
  return call(h, WireRequestParts{}, reply);
}

NetRecvResult HarnessClient::call(ServerRequestHeader h, const WireRequestParts& parts, Bytes* reply) {
  Bytes frame(WIRE_MAX_REQUEST);
  const size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
  if (n == 0) return NET_RECV_FAILED;
  frame.resize(n);
  return call_frame(frame, reply,
                    h.code == DS_REQUEST_SAVE ? Bytes(parts.data.p, parts.data.p + parts.data.n) : Bytes{});
}

NetRecvResult HarnessClient::call_frame(Bytes frame, Bytes* reply, const Bytes& extra) {
  ++sequence_;  // the first request of a session carries 1; 65535 wraps to 0
  // Written in big-endian order; a frame too short to hold the field goes unchanged, though the
  // number has advanced.
  if (frame.size() >= RQ_SEQUENCE + 2) be16_put(frame.data() + RQ_SEQUENCE, sequence_);
  resends_ = 0;
  for (;;) {
    Bytes packed = frame;  // packing works in place; a resend starts again
    if (!net_send_request(&conn_, packed.data(), packed.size(), extra.empty() ? nullptr : extra.data(),
                          extra.size())) {
      return NET_RECV_FAILED;
    }
    reply->assign(WIRE_REPLY_BUFFER, 0);
    size_t len = 0;
    const NetRecvResult r = net_recv_reply(&conn_, reply->data(), reply->size(), sequence_, &len);
    reply->resize(len);
    // With max_resends at 8 a frame is sent at most 9 times; after that the caller gets
    // NET_RECV_RESYNC itself.
    if (r != NET_RECV_RESYNC || resends_ >= max_resends) return r;
    ++resends_;
  }
}
