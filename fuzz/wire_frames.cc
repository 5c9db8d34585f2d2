// Fuzz target: arbitrary bytes as a data-server request stream (the
// splitter, srv_unpack_request without and with a key table, the request
// decoder) and as a reply stream (the extents, unscrambling and expansion
// into a bounded buffer, the reply decoders). Any result that claims more
// bytes than its buffer holds aborts.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "engines/wire/wire_take.h"
#include "remote/srv_codec.h"

namespace {

// Size of each reply buffer. Longer frames are skipped, and wire_unpack is told this capacity, so
// an expansion past it must fail instead of writing on.
constexpr size_t REPLY_CAP = 512;

void check(bool ok) {
  if (!ok) std::abort();
}

// An empty view passes whatever its pointer is, so an absent field may be null. A view with bytes
// must begin and end within the n bytes at base.
void check_inside(WireBytes b, const uint8_t* base, size_t n) {
  if (b.n == 0) return;
  check(b.p >= base && b.p + b.n <= base + n);
}

// Splits, unpacks and decodes one request after another, then seals the same bytes as a reply.
// With keyed set, the first input byte is the key seed and is still read as part of the stream.
void request_stream(const uint8_t* data, size_t size, bool keyed) {
  static std::vector<uint8_t> buffer(WIRE_MAX_REQUEST);
  // The codec state is global, so it is reset before the seed and level are set; otherwise the
  // previous pass would affect this one.
  srv_wire_reset();
  if (keyed) srv_wire_set_seed(size != 0 ? data[0] : 0);
  g_srv_wire.level = WIRE_CLIENT_LEVEL;
  size_t at = 0;
  while (at < size) {
    const WireExtent e = wire_split_request(data + at, size - at, WIRE_MAX_REQUEST);
    if (e.kind == WIRE_NEED_MORE) break;
    // A zero length would leave the offset where it is and the loop would never end.
    check(e.n != 0);
    if (e.kind != WIRE_FRAME) {
      // The extent of skipped bytes may reach past the input, so the step is clamped to what
      // remains.
      at += e.n < size - at ? e.n : size - at;
      continue;
    }
    check(e.n <= WIRE_MAX_REQUEST);
    if (e.n > size - at) break;
    // Unpacking and sealing rewrite their buffer in place, and the input is const, so each frame
    // is copied first.
    std::memcpy(buffer.data(), data + at, e.n);
    at += e.n;
    const long n = srv_unpack_request(buffer.data(), e.n);
    if (n < 0) continue;
    check(static_cast<size_t>(n) <= WIRE_MAX_REQUEST);
    ServerRequestHeader h;
    WireRequestParts parts;
    if (wire_decode_request(buffer.data(), static_cast<size_t>(n), &h, &parts) != WIRE_DECODE_OK) continue;
    for (WireBytes b : {parts.link, parts.name, parts.name2, parts.keydefs, parts.key, parts.srt, parts.data,
                        parts.fixed}) {
      check_inside(b, buffer.data(), static_cast<size_t>(n));
    }
    const size_t packed = srv_seal_reply(buffer.data(), static_cast<size_t>(n));
    check(packed <= static_cast<size_t>(n));
  }
}

// A null table runs the frames unkeyed.
void reply_stream(const uint8_t* data, size_t size, const uint8_t* table) {
  size_t at = 0;
  while (at < size) {
    const WireExtent e = wire_reply_extent(data + at, size - at);
    if (e.kind == WIRE_NEED_MORE) break;
    check(e.n >= WIRE_PREFIX_SIZE);
    if (e.n > size - at) break;
    const uint8_t* frame = data + at;
    at += e.n;
    if (e.kind == WIRE_SYNC || e.n > REPLY_CAP) continue;  // oversized: drained by the client
    // Each frame gets a fresh heap block trimmed towards REPLY_CAP bytes, so that a memory checker
    // can see a write past the capacity.
    std::vector<uint8_t> buffer(frame, frame + e.n);
    buffer.resize(REPLY_CAP);
    buffer.shrink_to_fit();
    const long n = wire_unpack(buffer.data(), e.n, REPLY_CAP, WIRE_REPLY, table, 1);
    if (n < 0) continue;
    check(static_cast<size_t>(n) <= REPLY_CAP);
    WireReply reply;
    if (!wire_parse_reply(buffer.data(), static_cast<size_t>(n), &reply) || reply.type != REPLY_DATA) continue;
    check(reply.payload + reply.length <= buffer.data() + n);
    uint64_t position;
    uint32_t value;
    // The results are ignored: these calls only exercise the decoders on payloads of arbitrary
    // length.
    wire_parse_position(reply.payload, reply.length, &position);
    wire_parse_value(reply.payload, reply.length, &value);
    WireFileDescription d;
    for (bool candidates : {false, true}) {
      if (!wire_parse_file_description(reply.payload, reply.length, candidates, &d)) continue;
      check(d.keys == nullptr || d.keys + d.keys_len <= reply.payload + reply.length);
      check(d.name == nullptr || d.name + d.name_len <= reply.payload + reply.length);
    }
    WireNestedReply nested;
    if (wire_parse_nested(reply.payload, reply.length, &nested)) {
      check(nested.data + nested.length <= reply.payload + reply.length);
    }
    WireLogonReply logon;
    if (wire_parse_logon(buffer.data(), static_cast<size_t>(n), &logon) && logon.list != nullptr) {
      check(logon.list + logon.list_len <= buffer.data() + n);
    }
  }
}

// The receive loop's decisions never point outside what was received.
void take_stream(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const WireTake t = wire_take_request(data + at, size - at);
    check(t.consumed <= size - at);
    if (t.kind == WIRE_TAKE_REQUEST) check(t.at + t.length <= size - at && t.length >= WIRE_PREFIX_SIZE);
    if (t.kind == WIRE_TAKE_ECHO) check(t.at + WIRE_SYNC_SIZE <= t.consumed);
    // Nothing consumed means that the rest is an incomplete request; going on would repeat the
    // same call forever.
    if (t.consumed == 0) break;
    at += t.consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  take_stream(data, size);
  request_stream(data, size, false);
  request_stream(data, size, true);
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  wire_key_table(size != 0 ? data[size - 1] : 0, table);
  reply_stream(data, size, nullptr);
  reply_stream(data, size, table);
  // Leaves no seed or level behind for the next input, which runs in the same process.
  srv_wire_reset();
  return 0;
}
