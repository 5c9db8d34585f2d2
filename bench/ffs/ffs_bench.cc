// The foreign file server client: the record wire codec on a 20-field
// record (8 text, 8 numeric, 4 date fields in their text forms) beside
// memcpy of the same bytes, and a read by key through the request exchange
// (net_ffs_transact) against a peer answering that record, beside a bare
// loopback echo of the same byte counts. The ratios follow the output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "bench/support/timing_reporter.h"
#include "files/files.h"
#include "remote/ffs_client.h"
#include "remote/ffs_request.h"

namespace {

constexpr size_t KEY_LEN = 10;

struct Record {
  std::vector<FfsWireField> fields;
  std::string image;
  std::vector<uint8_t> wire;
  Record() {
    for (int i = 0; i < 8; ++i) {
      fields.push_back({static_cast<uint16_t>(12 + i * 2), 0});
      std::string t = "TEXT" + std::to_string(i);
      t.resize(fields.back().width, ' ');
      image += t;
    }
    for (int i = 0; i < 8; ++i) {
      fields.push_back({10, 0});
      char n[16];
      std::snprintf(n, sizeof n, "%10.2f", 1234.5 * (i + 1));
      image += n;
    }
    for (int i = 0; i < 4; ++i) {
      fields.push_back({14, 0});
      image += i == 3 ? std::string(14, ' ') : "01312024000000";
    }
    wire.resize(image.size() + fields.size());
    wire.resize(static_cast<size_t>(net_ffs_compress_record(fields.data(), fields.size(),
                                                            reinterpret_cast<const uint8_t*>(image.data()),
                                                            image.size(), wire.data(), wire.size())));
  }
};
const Record RECORD;

void BM_compress(benchmark::State& state) {
  std::vector<uint8_t> out(RECORD.image.size() + RECORD.fields.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(net_ffs_compress_record(RECORD.fields.data(), RECORD.fields.size(),
                                                     reinterpret_cast<const uint8_t*>(RECORD.image.data()),
                                                     RECORD.image.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_compress);

void BM_expand(benchmark::State& state) {
  std::vector<uint8_t> out(RECORD.image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(net_ffs_expand_record(RECORD.fields.data(), RECORD.fields.size(), RECORD.wire.data(),
                                                   RECORD.wire.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_expand);

void BM_memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(static_cast<size_t>(state.range(0)), 'x'), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

// A read by key (code 5) through net_ffs_transact against a peer that
// answers the record.
class ReadRoundTrip {
 public:
  size_t up = FFS_RQ_KEY + KEY_LEN, down = FFS_REPLY_HEADER + RECORD.wire.size();
  explicit ReadRoundTrip(int cpu) {
    int client = -1;
    if (!bench_loopback_pair(&client, &server_)) return;
    device_.foreign_type = 1;
    device_.ffs = net_ffs_device(&device_);
    device_.ffs->fd = client;
    peer_ = std::thread([this, cpu] {
      bench_pin_to_cpu(cpu);
      std::vector<uint8_t> in(up), out(down);
      ffs_put_reply_header(out.data(), {static_cast<uint16_t>(down), 0, 0});
      std::memcpy(out.data() + FFS_REPLY_HEADER, RECORD.wire.data(), RECORD.wire.size());
      while (bench_read_exact(server_, in.data(), in.size()) && bench_write_all(server_, out.data(), out.size())) {
      }
    });
  }
  ~ReadRoundTrip() {
    if (device_.ffs != nullptr && device_.ffs->fd >= 0) shutdown(device_.ffs->fd, SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
    net_ffs_forget(&device_);
    if (server_ >= 0) close(server_);
  }
  bool run(int rounds, std::vector<double>* samples) {
    g_cur_device = &device_;
    for (int i = 0; i < rounds; ++i) {
      const double t0 = bench_now_us();
      net_ffs_read_frame(g_io_buffer, g_io_buffer_cap, FFS_READ_KEY, 3, 0,
                         reinterpret_cast<const uint8_t*>("CUST000123"), KEY_LEN, nullptr);
      net_ffs_transact();
      if (g_io_status != 0) return false;
      samples->push_back(bench_now_us() - t0);
    }
    return true;
  }

 private:
  DeviceEntry device_{};
  int server_ = -1;
  std::thread peer_;
};

}  // namespace

int main(int argc, char** argv) {
  BENCHMARK(BM_memcpy)->Arg(static_cast<int64_t>(RECORD.image.size()))->Arg(static_cast<int64_t>(RECORD.wire.size()));
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double c = reporter.time("BM_compress"), e = reporter.time("BM_expand");
  const double mi = reporter.time("BM_memcpy/" + std::to_string(RECORD.image.size()));
  std::printf("\nrecord wire codec, 20 fields, %zu bytes of text image, %zu on the wire:\n", RECORD.image.size(),
              RECORD.wire.size());
  std::printf("  image to wire  %7.1f ns  (memcpy of the image %5.1f ns, ratio %.1f; goal < 5000 ns)\n", c, mi,
              mi > 0 ? c / mi : 0);
  std::printf("  wire to image  %7.1f ns  (ratio %.1f; goal < 5000 ns)\n", e, mi > 0 ? e / mi : 0);

  if (buf_io_reserve(4096) != 0) return 1;
  const int blocks = 40, block = 500;
  std::vector<double> trip_us, echo_us;
  size_t up = 0, down = 0;
  {
    const int cpu = sched_getcpu();
    bench_pin_to_cpu(cpu);
    ReadRoundTrip trip(cpu);
    up = trip.up;
    down = trip.down;
    trip.run(block, &trip_us);  // warm up
    trip_us.clear();
    LoopbackEcho floor_echo(up, down, cpu);
    for (int b = 0; b < blocks; ++b) {
      if (!trip.run(block, &trip_us) || !floor_echo.run(block, &echo_us)) break;
    }
  }
  const double t50 = bench_percentile(trip_us, 0.5), t99 = bench_percentile(trip_us, 0.99);
  const double e50 = bench_percentile(echo_us, 0.5), e99 = bench_percentile(echo_us, 0.99);
  std::printf("\nread by key, %d exchanges of %zu bytes up and %zu down (loopback):\n", blocks * block, up, down);
  std::printf("  request exchange    p50 %7.1f us  p99 %7.1f us\n", t50, t99);
  std::printf("  bare loopback echo  p50 %7.1f us  p99 %7.1f us\n", e50, e99);
  std::printf("  ratio p50 %.2f (goal within 1.2), p99 %.2f; codec share of the echo p50 %.2f %%\n",
              e50 > 0 ? t50 / e50 : 0, e99 > 0 ? t99 / e99 : 0, e50 > 0 ? (c + e) / 1e3 / e50 * 100 : 0);
  return 0;
}
