// The wire codec alone, on N requests and their replies as a session of
// the data server sends them: the client builds, compresses and scrambles
// each request into one byte stream; the server takes each request from
// the stream (its receive rule), unscrambles, expands and decodes it, and
// answers with a reply it builds and seals; the client finds where each
// reply ends, unscrambles, expands and parses it. Beside it in the same
// run, the floor: memcpy of the same bytes, the bytes each side would at
// least have to move. Every request and reply is checked, so a wrong count
// fails the run.
//
//   bench_wire_codec [N] [rounds]     N defaults to 100000, rounds to 5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "engines/wire/wire_take.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t KEY_LEN = 10;
constexpr size_t RECORD = 128;

// The mix, by request: a keyed READ answered with a 128-byte record, a
// WRITE of a 128-byte record answered empty, a next KEY answered with a
// key, an OPEN answered with a file description, a READ that finds no
// record (error reply 11).
enum Kind { READ, WRITE, KEY, OPEN, MISS, KINDS };

struct Session {
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  uint8_t key[KEY_LEN] = {'C', 'U', 'S', 'T', '0', '0', '0', '1', '2', '3'};
  uint8_t record[RECORD];
  const uint8_t name[12] = {'C', 'U', 'S', 'T', 'O', 'M', 'E', 'R', '.', 'D', 'A', 'T'};
  Session() {
    wire_key_table(0x5C, table);
    for (size_t i = 0; i < RECORD; ++i) record[i] = static_cast<uint8_t>(i % 7 ? 'A' + i % 26 : 0);
  }
};

size_t build_request(const Session& s, Kind kind, uint16_t seq, uint8_t* out, size_t cap) {
  ServerRequestHeader h;
  h.sequence = seq;
  h.channel = 3;
  WireRequestParts p;
  switch (kind) {
    case READ:
    case MISS:
      h.code = DS_REQUEST_READ, h.options = RQ_OPT_KEY, h.siz = RECORD, p.key = {s.key, KEY_LEN};
      break;
    case WRITE:
      h.code = DS_REQUEST_WRITE, h.options = RQ_OPT_KEY, p.key = {s.key, KEY_LEN}, p.data = {s.record, RECORD};
      break;
    case KEY: h.code = DS_REQUEST_KEY; break;
    default: h.code = DS_REQUEST_OPEN, h.count_b = RECORD, p.name = {s.name, sizeof s.name}; break;
  }
  const size_t n = wire_build_request(out, cap, &h, p);
  return wire_pack(out, n, WIRE_REQUEST, WIRE_SERVER_LEVEL, s.table, seq);
}

size_t build_reply(const Session& s, Kind kind, uint8_t* out) {
  switch (kind) {
    case READ:
      wire_put_data_prefix(out, RECORD);
      std::memcpy(out + WIRE_PREFIX_SIZE, s.record, RECORD);
      return WIRE_PREFIX_SIZE + RECORD;
    case WRITE: return wire_put_empty_reply(out);
    case KEY:
      wire_put_data_prefix(out, KEY_LEN);
      std::memcpy(out + WIRE_PREFIX_SIZE, s.key, KEY_LEN);
      return WIRE_PREFIX_SIZE + KEY_LEN;
    case OPEN: {
      uint8_t* d = out + WIRE_PREFIX_SIZE;
      std::memset(d, 0, WIRE_FILE_DESCRIPTION_SIZE);
      d[0] = 1, d[5] = KEY_LEN;
      wire_put32(d + 1, 100000);
      wire_put16(d + 6, RECORD);
      wire_put_data_prefix(out, WIRE_FILE_DESCRIPTION_SIZE);
      return WIRE_PREFIX_SIZE + WIRE_FILE_DESCRIPTION_SIZE;
    }
    default: return wire_put_error_reply(out, 11, WireErrorContext{});
  }
}

struct Figures {
  double ns = 0;        // per request and its reply
  size_t bytes = 0;     // on the wire, both ways
  size_t checked = 0;   // requests and replies that decoded as sent
};

// One round of the codec over n requests and their replies.
Figures run_codec(const Session& s, size_t n, std::vector<uint8_t>& up, std::vector<size_t>& ends,
                 std::vector<uint8_t>& down) {
  Figures f;
  const auto t0 = Clock::now();
  // Client: every request into one stream.
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at += build_request(s, static_cast<Kind>(i % KINDS), static_cast<uint16_t>(i + 1), up.data() + at,
                        up.size() - at);
    ends[i] = at;
  }
  const size_t up_len = at;
  // Server: take, unpack and decode each; answer it into the reply stream.
  // One request is outstanding at a time, so the server holds the bytes
  // of one request when it takes it.
  size_t held = 0, down_len = 0;
  uint8_t request[WIRE_HEADER_SIZE + RECORD + KEY_LEN + 64];
  for (size_t i = 0; i < n; ++i) {
    const WireTake t = wire_take_request(up.data() + held, ends[i] - held);
    if (t.kind != WIRE_TAKE_REQUEST || t.length > sizeof request - 20) return f;
    std::memcpy(request, up.data() + held + t.at, t.length);
    const uint16_t seq = wire_request_sequence(request, t.length);
    const long m = wire_unpack(request, t.length, sizeof request - 20, WIRE_REQUEST, s.table, seq);
    ServerRequestHeader h;
    WireRequestParts parts;
    if (m < 0 || wire_decode_request(request, static_cast<size_t>(m), &h, &parts) != WIRE_DECODE_OK) return f;
    const Kind kind = static_cast<Kind>(i % KINDS);
    if ((kind == WRITE && parts.data.n != RECORD) || (kind == READ && parts.key.n != KEY_LEN)) return f;
    held += t.at + t.length;
    uint8_t* out = down.data() + down_len;
    down_len += wire_pack(out, build_reply(s, kind, out), WIRE_REPLY, WIRE_CLIENT_LEVEL, s.table, seq);
    ++f.checked;
  }
  // Client: each reply from the stream, with the sequence of its request.
  size_t got = 0;
  uint8_t reply[WIRE_PREFIX_SIZE + RECORD + 64];
  for (size_t i = 0; i < n; ++i) {
    const WireExtent e = wire_reply_extent(down.data() + got, down_len - got);
    if (e.kind != WIRE_FRAME || e.n > sizeof reply - 20) return f;
    std::memcpy(reply, down.data() + got, e.n);
    got += e.n;
    const long m = wire_unpack(reply, e.n, sizeof reply - 20, WIRE_REPLY, s.table, static_cast<uint16_t>(i + 1));
    WireReply r;
    if (m < 0 || !wire_parse_reply(reply, static_cast<size_t>(m), &r)) return f;
    const Kind kind = static_cast<Kind>(i % KINDS);
    WireFileDescription d;
    const bool ok = kind == READ    ? r.length == RECORD && std::memcmp(r.payload, s.record, RECORD) == 0
                    : kind == WRITE ? r.type == REPLY_DATA && r.length == 0
                    : kind == KEY   ? r.length == KEY_LEN
                    : kind == OPEN  ? wire_parse_file_description(r.payload, r.length, false, &d) && d.rec_len == RECORD
                                    : r.type == REPLY_ERROR && r.error == 11;
    if (!ok) return f;
    ++f.checked;
  }
  f.ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
  f.bytes = up_len + down_len;
  return f;
}

// The floor: the same bytes copied once from a sender's buffer into the
// stream and once out of it at the receiver, both ways.
double run_floor(size_t n, size_t bytes, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  const size_t piece = bytes / n;
  const auto t0 = Clock::now();
  for (size_t i = 0, at = 0; i < n; ++i, at += piece) {
    std::memcpy(b.data() + at, a.data() + at, piece);
    std::memcpy(a.data() + at, b.data() + at, piece);
  }
  volatile uint8_t sink = a[bytes / 2];
  (void)sink;
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (n == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_wire_codec [N > 0] [rounds > 0]\n");
    return 2;
  }
  const Session session;
  std::vector<uint8_t> up(n * (WIRE_HEADER_SIZE + RECORD + KEY_LEN + 8) + 64);
  std::vector<size_t> ends(n);
  std::vector<uint8_t> down(n * (WIRE_PREFIX_SIZE + RECORD + 8) + 64);
  std::vector<uint8_t> a(up.size() + down.size(), 1), b(a.size());
  std::vector<double> ours, floor;
  size_t bytes = 0;
  // Rounds of each alternate, so that the load of a shared machine falls
  // on both alike.
  for (int r = 0; r < rounds; ++r) {
    const Figures f = run_codec(session, n, up, ends, down);
    if (f.checked != 2 * n) {
      std::fprintf(stderr, "wire codec: %zu of %zu requests and replies decoded as sent\n", f.checked, 2 * n);
      return 1;
    }
    bytes = f.bytes;
    ours.push_back(f.ns);
    floor.push_back(run_floor(n, bytes, a, b));
  }
  const double o = median(ours), m = median(floor);
  std::printf("wire codec, %zu requests and replies (READ, WRITE, KEY, OPEN, a miss), %zu bytes both ways, "
              "level 3, scrambled; median of %d rounds:\n", n, bytes, rounds);
  std::printf("  codec: build, pack, take, unpack, decode; reply, seal, unpack, parse  %8.1f ns per pair\n", o);
  std::printf("  memcpy of the same bytes in and out (floor)                          %8.1f ns per pair\n", m);
  std::printf("  ratio %.1f; %.0f MB/s through the codec, %.0f MB/s memcpy\n", m > 0 ? o / m : 0,
              o > 0 ? static_cast<double>(bytes) / static_cast<double>(n) / o * 1e3 : 0,
              m > 0 ? static_cast<double>(bytes) / static_cast<double>(n) / m * 1e3 : 0);
  return 0;
}
