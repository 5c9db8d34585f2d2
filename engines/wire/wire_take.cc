// The server's receive rule (see wire_take.h).
#include "engines/wire/wire_take.h"

#include <cstring>

#include "engines/wire/wire_frame.h"

WireTake wire_take_request(const uint8_t* bytes, size_t have) {
  WireTake t;
  size_t pos = 0;
  bool sync = false;  // a SYNCREQ record ends at pos when set; t.at is the last
  auto echo = [&](size_t end) {
    t.kind = WIRE_TAKE_ECHO;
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
      t.kind = WIRE_TAKE_SKIP;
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
  t.kind = WIRE_TAKE_REQUEST;
  const size_t end = pos + t.length;
  // Surplus that begins a SYNCREQ record waits for the rest of it.
  const size_t rest = have - end;
  const size_t n = rest < WIRE_SYNC_LETTERS ? rest : WIRE_SYNC_LETTERS;
  const bool keep = rest != 0 && std::memcmp(bytes + end, WIRE_SYNCREQ, n) == 0;
  t.consumed = keep ? end : have;
  return t;
}

void wire_sync_echo(const uint8_t* syncreq, uint8_t* out) {
  wire_put_sync(out, WIRE_SYNCACK, wire_sync_count(syncreq));
}
