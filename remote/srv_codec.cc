// QVSERV's half of the wire codec (see srv_codec.h).
#include "remote/srv_codec.h"

#include <sys/random.h>

#include <cstring>

#include "remote/wire_frame.h"

SrvWireState g_srv_wire;

void srv_wire_reset() { g_srv_wire = SrvWireState{}; }

void srv_wire_set_seed(uint8_t seed) {
  g_srv_wire.seed = seed;
  g_srv_wire.has_seed = true;
  g_srv_wire.has_table = false;
}

bool srv_wire_random_seed() {
  uint8_t seed = 0;
  if (getrandom(&seed, 1, 0) != 1) return false;
  srv_wire_set_seed(seed);
  return true;
}

long srv_unpack_request(uint8_t* buffer, size_t length) {
  if (length != 0 && (buffer[0] & WIRE_FLAG_SCRAMBLED) && !g_srv_wire.has_table) {
    if (!g_srv_wire.has_seed) return -1;
    wire_key_table(g_srv_wire.seed, g_srv_wire.table);
    g_srv_wire.has_table = true;
  }
  const uint16_t sequence = length >= RQ_SEQUENCE + 2 ? mem_load_be_word(buffer + RQ_SEQUENCE) : 0;
  return wire_unpack(buffer, length, WIRE_MAX_REQUEST, WIRE_REQUEST,
                     g_srv_wire.has_table ? g_srv_wire.table : nullptr, sequence);
}

size_t srv_pack_reply(uint8_t* frame, size_t length) {
  return g_srv_wire.level != 0 ? wire_compress(frame, length, WIRE_REPLY) : length;
}

size_t srv_seal_reply(uint8_t* frame, size_t length) {
  return wire_pack(frame, length, WIRE_REPLY, g_srv_wire.level,
                   g_srv_wire.has_table ? g_srv_wire.table : nullptr, g_srv_wire.last_sequence);
}

SrvTake srv_take_request(const uint8_t* bytes, size_t have) {
  SrvTake t;
  size_t pos = 0;
  bool sync = false;  // a SYNCREQ record ends at pos when set; t.at is the last
  auto echo = [&](size_t end) {
    t.kind = SRV_TAKE_ECHO;
    t.consumed = end;
    return t;
  };
  for (;;) {
    const WireExtent e = wire_split_request(bytes + pos, have - pos, WIRE_MAX_REQUEST);
    if (e.kind == WIRE_SYNC) {
      t.at = pos;
      pos += e.n;
      sync = true;
      continue;
    }
    if (e.kind == WIRE_DISCARD && e.n <= have - pos) {
      pos += e.n;
      continue;
    }
    if (sync) return echo(t.at + WIRE_SYNC_SIZE);
    if (e.kind == WIRE_DISCARD) {
      t.kind = SRV_TAKE_SKIP;
      t.consumed = have;
      t.skip = e.n - (have - pos);
      return t;
    }
    if (e.kind == WIRE_NEED_MORE || e.n > have - pos) {
      t.consumed = pos;
      return t;
    }
    break;
  }
  // A whole request at pos. A SYNCREQ among the bytes after it drops it.
  t.at = pos;
  t.length = wire_get24(bytes + pos + 1);
  size_t after = pos + t.length;
  size_t last_sync = 0;
  bool followed = false;
  for (;;) {
    const WireExtent e = wire_split_request(bytes + after, have - after, WIRE_MAX_REQUEST);
    if (e.kind == WIRE_NEED_MORE || e.n > have - after) break;
    if (e.kind == WIRE_SYNC) last_sync = after, followed = true;
    after += e.n;
  }
  if (followed) {
    t.at = last_sync;
    t.length = 0;
    return echo(last_sync + WIRE_SYNC_SIZE);
  }
  t.kind = SRV_TAKE_REQUEST;
  const size_t end = pos + t.length;
  // Surplus that begins a SYNCREQ record waits for the rest of it.
  const size_t rest = have - end;
  const size_t n = rest < WIRE_SYNC_LETTERS ? rest : WIRE_SYNC_LETTERS;
  const bool keep = rest != 0 && std::memcmp(bytes + end, WIRE_SYNCREQ, n) == 0;
  t.consumed = keep ? end : have;
  return t;
}

void srv_sync_echo(const uint8_t* syncreq, uint8_t* out) {
  wire_put_sync(out, WIRE_SYNCACK, wire_sync_count(syncreq));
}
