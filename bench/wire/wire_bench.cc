// The data-server wire: the codec per request beside memcpy of the same
// bytes (the floor), and a whole round trip through the client transport
// and the server codec beside a bare loopback exchange of the same byte
// counts. The ratio table follows the benchmark output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "bench/support/timing_reporter.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "engines/wire/wire_take.h"
#include "remote/srv_codec.h"
#include "remote/wire_transport.h"

namespace {

constexpr size_t KEY_LEN = 10;
constexpr size_t RECORD = 128;  // the 132-byte data reply

struct Keyed {
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  Keyed() { wire_key_table(0x5C, table); }
};
const Keyed KEYED;

// Builds a keyed READ of sequence seq on channel 3 (SIZ=128); its length.
size_t build_read(uint8_t* frame, size_t cap, uint16_t seq) {
  static const uint8_t KEY[KEY_LEN] = {'C', 'U', 'S', 'T', '0', '0', '0', '1', '2', '3'};
  ServerRequestHeader h;
  h.sequence = seq;
  h.code = DS_REQUEST_READ;
  h.channel = 3;
  h.options = RQ_OPT_KEY;
  h.siz = 128;
  WireRequestParts parts;
  parts.key = {KEY, KEY_LEN};
  return wire_build_request(frame, cap, &h, parts);
}

// A keyed READ: built, packed and scrambled; then unpacked and decoded.
void BM_request_ours(benchmark::State& state) {
  uint8_t frame[WIRE_HEADER_SIZE + KEY_LEN + 32];
  uint16_t seq = 0;
  for (auto _ : state) {
    size_t n = build_read(frame, sizeof frame, ++seq);
    n = wire_pack(frame, n, WIRE_REQUEST, WIRE_SERVER_LEVEL, KEYED.table, seq);
    const long m = wire_unpack(frame, n, sizeof frame, WIRE_REQUEST, KEYED.table, seq);
    ServerRequestHeader got;
    WireRequestParts back;
    benchmark::DoNotOptimize(wire_decode_request(frame, static_cast<size_t>(m), &got, &back));
  }
}

// The 132-byte data reply: packed (server), then completed, unscrambled and parsed (client).
void BM_reply_ours(benchmark::State& state) {
  uint8_t record[RECORD];
  for (size_t i = 0; i < RECORD; ++i) record[i] = static_cast<uint8_t>('A' + i % 26);
  uint8_t frame[WIRE_PREFIX_SIZE + RECORD];
  uint16_t seq = 0;
  for (auto _ : state) {
    wire_put_data_prefix(frame, RECORD);
    std::memcpy(frame + WIRE_PREFIX_SIZE, record, RECORD);
    ++seq;
    const size_t n = wire_pack(frame, sizeof frame, WIRE_REPLY, WIRE_CLIENT_LEVEL, KEYED.table, seq);
    const WireExtent e = wire_reply_extent(frame, n);
    const long m = wire_unpack(frame, e.n, sizeof frame, WIRE_REPLY, KEYED.table, seq);
    WireReply reply;
    benchmark::DoNotOptimize(wire_parse_reply(frame, static_cast<size_t>(m), &reply));
  }
}

// The floor: copying the same bytes (the request, the reply, the 64 KB frame).
void BM_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A 64 KB WRITE: built, packed, scrambled, unpacked and decoded.
constexpr size_t BIG = 64 * 1024;
void BM_write64k_ours(benchmark::State& state) {
  std::vector<uint8_t> data(BIG), frame(WIRE_HEADER_SIZE + BIG + 64);
  for (size_t i = 0; i < BIG; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  uint16_t seq = 0;
  for (auto _ : state) {
    ServerRequestHeader h;
    h.sequence = ++seq;
    h.code = DS_REQUEST_WRITE;
    h.channel = 3;
    WireRequestParts parts;
    parts.data = {data.data(), data.size()};
    size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    n = wire_pack(frame.data(), n, WIRE_REQUEST, WIRE_SERVER_LEVEL, KEYED.table, seq);
    const long m = wire_unpack(frame.data(), n, frame.size(), WIRE_REQUEST, KEYED.table, seq);
    ServerRequestHeader got;
    WireRequestParts back;
    benchmark::DoNotOptimize(wire_decode_request(frame.data(), static_cast<size_t>(m), &got, &back));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BIG));
}
BENCHMARK(BM_request_ours);
BENCHMARK(BM_reply_ours);
BENCHMARK(BM_write64k_ours);
BENCHMARK(BM_memcpy)->Arg(WIRE_HEADER_SIZE + KEY_LEN)->Arg(WIRE_PREFIX_SIZE + RECORD)->Arg(BIG);

// The wire round trip: the client transport (pack, send, receive, complete,
// unscramble, expand) against a peer thread that splits, unpacks and
// answers with a canned 132-byte reply sealed by the server codec.
class WireRoundTrip {
 public:
  explicit WireRoundTrip(int cpu) {
    if (!bench_loopback_pair(&conn_.fd, &server_)) return;
    srv_wire_reset();
    srv_wire_set_seed(0x5C);
    g_srv_wire.level = WIRE_CLIENT_LEVEL;
    conn_.level = WIRE_SERVER_LEVEL;
    conn_.key_table = KEYED.table;
    peer_ = std::thread([this, cpu] {
      bench_pin_to_cpu(cpu);
      serve();
    });
  }
  ~WireRoundTrip() {
    if (conn_.fd >= 0) shutdown(conn_.fd, SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
    net_wire_close(&conn_);
    if (server_ >= 0) close(server_);
  }
  bool run(int rounds, std::vector<double>* samples) {
    uint8_t frame[WIRE_HEADER_SIZE + KEY_LEN];
    for (int i = 0; i < rounds; ++i) {
      const double t0 = bench_now_us();
      const uint16_t seq = ++sequence_;
      const size_t n = build_read(frame, sizeof frame, seq);
      up = wire_pack(frame, n, WIRE_REQUEST, conn_.level, conn_.key_table, seq);
      if (!net_send_frame(&conn_, frame, up)) return false;
      size_t len = 0;
      if (net_recv_reply(&conn_, in_.data(), in_.size(), seq, &len) != NET_RECV_COMPLETE) return false;
      samples->push_back(bench_now_us() - t0);
    }
    return true;
  }
  size_t up = 0;
  size_t down = WIRE_PREFIX_SIZE + RECORD;  // above 12 bytes and ending in data: never shorter

 private:
  void serve() {
    std::vector<uint8_t> buffer(WIRE_MAX_REQUEST);
    uint8_t reply[WIRE_PREFIX_SIZE + RECORD];
    size_t have = 0;
    for (;;) {
      WireTake t;
      while ((t = wire_take_request(buffer.data(), have)).kind == WIRE_TAKE_NEED_MORE) {
        const ssize_t r = recv(server_, buffer.data() + have, buffer.size() - have, 0);
        if (r <= 0) return;
        have += static_cast<size_t>(r);
      }
      if (t.kind != WIRE_TAKE_REQUEST || srv_unpack_request(buffer.data() + t.at, t.length) < 0) return;
      g_srv_wire.last_sequence = mem_load_be_word(buffer.data() + t.at + RQ_SEQUENCE);
      std::memmove(buffer.data(), buffer.data() + t.consumed, have - t.consumed);
      have -= t.consumed;
      wire_put_data_prefix(reply, RECORD);
      for (size_t k = 0; k < RECORD; ++k) reply[WIRE_PREFIX_SIZE + k] = static_cast<uint8_t>('A' + k % 26);
      if (!bench_write_all(server_, reply, srv_seal_reply(reply, sizeof reply))) return;
    }
  }
  NetWireConn conn_;
  int server_ = -1;
  uint16_t sequence_ = 0;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(WIRE_REPLY_BUFFER);
  std::thread peer_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double req = reporter.time("BM_request_ours"), rep = reporter.time("BM_reply_ours");
  const double floor_small = reporter.time("BM_memcpy/" + std::to_string(WIRE_HEADER_SIZE + KEY_LEN)) +
                             reporter.time("BM_memcpy/" + std::to_string(WIRE_PREFIX_SIZE + RECORD));
  const double big = reporter.time("BM_write64k_ours"), big_floor = reporter.time("BM_memcpy/" + std::to_string(BIG));
  std::printf("\ncodec (time per call):\n");
  std::printf("  keyed READ request + 132-byte reply  %8.1f ns  (memcpy of the same bytes %6.1f ns, ratio %.1f; goal < 300 ns)\n",
              req + rep, floor_small, floor_small > 0 ? (req + rep) / floor_small : 0);
  std::printf("  64 KB WRITE frame                    %8.1f MB/s (memcpy %8.1f MB/s, ratio %.2f; goal within 4x)\n",
              big > 0 ? BIG / big * 1e3 : 0, big_floor > 0 ? BIG / big_floor * 1e3 : 0,
              big_floor > 0 ? big / big_floor : 0);

  // Blocks of each alternate, so that the load of a shared machine falls
  // on both alike.
  const int blocks = 40, block = 500;
  size_t up = 0, down = 0;
  std::vector<double> wire, echo;
  {
    const int cpu = sched_getcpu();
    bench_pin_to_cpu(cpu);
    WireRoundTrip trip(cpu);
    trip.run(block, &wire);  // warm up; the sizes are known after one exchange
    wire.clear();
    LoopbackEcho floor_echo(trip.up, trip.down, cpu);
    for (int b = 0; b < blocks; ++b) {
      if (!trip.run(block, &wire) || !floor_echo.run(block, &echo)) break;
    }
    up = trip.up;
    down = trip.down;
  }
  const int rounds = blocks * block;
  const double w50 = bench_percentile(wire, 0.5), w99 = bench_percentile(wire, 0.99);
  const double e50 = bench_percentile(echo, 0.5), e99 = bench_percentile(echo, 0.99);
  std::printf("\nround trip, %d exchanges of %zu bytes up and %zu down (loopback):\n", rounds, up, down);
  std::printf("  wire transport + server codec  p50 %7.1f us  p99 %7.1f us\n", w50, w99);
  std::printf("  bare loopback echo (floor)     p50 %7.1f us  p99 %7.1f us\n", e50, e99);
  std::printf("  ratio p50 %.2f (goal within 1.15), p99 %.2f; codec share of the echo p50 %.2f %%\n",
              e50 > 0 ? w50 / e50 : 0, e50 > 0 ? w99 / e99 : 0, e50 > 0 ? (req + rep) / 1e3 / e50 * 100 : 0);
  return 0;
}
