// QVSERV through svlisten from the harness client's transport, beside its
// floors in the same run: a bare loopback echo of the same byte counts, a
// fork-per-connection echo for the session start, and a keyed READ RECORD
// done locally through the driver on a DIRECT file of 100,000 records of
// 128 bytes with 10-byte keys.
//
// The remote request is a keyed READ RECORD (KEY= of 10 bytes) on a
// channel each session opens over the wire on the same file; the echo
// floor moves the same request and reply byte counts.
//
//   bench_qvserv [RECORDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "bench/support/qvserv_client.h"
#include "files/create.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "remote/wire_transport.h"
#include "server/server.h"
#include "values/value_cell.h"
#include "values/values.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The keyed read done locally through the driver, on channel 3.
bool local_read(const std::string& key) {
  std::memcpy(g_io_buffer, key.data(), KEY_LEN);
  g_opt_key_given = 1;
  g_io_data_len = KEY_LEN;
  g_io_status = 0;
  return chan_driver_call(CHAN_OP_READ_RECORD) == 0;
}

// ---- fork-per-connection echo: the session-start floor --------------------------------
struct ForkEcho {
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stop{false};
  ForkEcho() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 64);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      while (!stop) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) break;
        const pid_t child = fork();
        if (child == 0) {
          uint8_t in[WIRE_HEADER_SIZE], out[LOGON_REFUSAL_SIZE] = {};
          if (bench_read_exact(c, in, sizeof in)) bench_write_all(c, out, sizeof out);
          _exit(0);
        }
        close(c);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
    });
  }
  ~ForkEcho() {
    stop = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    if (acceptor.joinable()) acceptor.join();
  }
};

double start_time(uint16_t port, bool logon_frame) {
  const double t0 = bench_now_us();
  Session s;
  s.fd = connect_to(port);
  if (s.fd < 0) return -1;
  bool ok;
  if (logon_frame) {
    ok = s.logon();
  } else {
    uint8_t out[WIRE_HEADER_SIZE] = {}, in[LOGON_REFUSAL_SIZE];
    ok = bench_write_all(s.fd, out, sizeof out) && bench_read_exact(s.fd, in, sizeof in);
  }
  const double t = bench_now_us() - t0;
  if (logon_frame) {
    ServerRequestHeader h;
    h.code = DS_REQUEST_RELEASE;
    h.sequence = ++s.sequence;
    const size_t n = wire_build_request(s.frame.data(), s.frame.size(), &h, {});
    bench_write_all(s.fd, s.frame.data(), n);
  }
  close(s.fd);
  return ok ? t : -1;
}

long rss_kb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  signal(SIGPIPE, SIG_IGN);
  // The file is built (and kept open on channel 3) by this process's own
  // driver; the sessions open it over the wire.
  fs::path dir;
  Listener l;
  if (!bench_qvserv_setup("bq", records, &dir, &l)) return 1;
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % records));

  // Round trip at one client beside the echo of the same byte counts.
  Session s;
  s.fd = connect_to(l.port);
  if (s.fd < 0 || !s.start()) {
    std::fprintf(stderr, "the session could not open the file\n");
    return 1;
  }
  size_t request_len = 0, reply_len = 0;
  if (!s.read_record(keys[0], &reply_len)) {
    std::fprintf(stderr, "the keyed read failed\n");
    return 1;
  }
  {
    ServerRequestHeader h;
    h.code = DS_REQUEST_READ_RECORD;
    h.channel = 3;
    h.options = RQ_OPT_KEY;
    WireRequestParts parts;
    parts.key = {reinterpret_cast<const uint8_t*>(keys[0].data()), KEY_LEN};
    request_len = wire_build_request(s.frame.data(), s.frame.size(), &h, parts);
  }
  LoopbackEcho echo(request_len, reply_len, 0);
  std::vector<double> ours, floor;
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 100; ++i) {
      const double t0 = bench_now_us();
      if (!s.read_record(keys[(block * 100 + i) % keys.size()])) return 1;
      ours.push_back(bench_now_us() - t0);
    }
    echo.run(100, &floor);
  }
  const double p50 = bench_percentile(ours, 0.5), p99 = bench_percentile(ours, 0.99);
  const double f50 = bench_percentile(floor, 0.5), f99 = bench_percentile(floor, 0.99);
  std::printf("round trip, 1 client (keyed READ RECORD, %zu bytes up, %zu down):\n", request_len, reply_len);
  std::printf("  QVSERV   p50 %8.1f us  p99 %8.1f us\n", p50, p99);
  std::printf("  echo     p50 %8.1f us  p99 %8.1f us\n", f50, f99);
  std::printf("  ratio    p50 %8.2f x   (goal: within 2x and under 100 us)\n", p50 / f50);

  // Requests per second at 1, 2, 4 and 8 clients.
  for (int clients : {1, 2, 4, 8}) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Session t;
        t.fd = connect_to(l.port);
        if (t.fd < 0 || !t.start()) return;
        size_t i = static_cast<size_t>(c) * 97;
        while (!stop) {
          if (!t.read_record(keys[i++ % keys.size()])) break;
          ++done;
        }
        close(t.fd);
      });
    }
    const double t0 = bench_now_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double seconds = (bench_now_us() - t0) / 1e6;
    std::printf("  %d client%s %10.0f requests/s\n", clients, clients == 1 ? " " : "s", done / seconds);
  }

  // Session start: connect to log-on reply, beside a fork-per-connection echo.
  ForkEcho fork_echo;
  std::vector<double> starts, fork_starts;
  for (int i = 0; i < 40; ++i) {
    const double a = start_time(l.port, true), b = start_time(fork_echo.port, false);
    if (a > 0) starts.push_back(a);
    if (b > 0) fork_starts.push_back(b);
  }
  const double st = bench_percentile(starts, 0.5), ft = bench_percentile(fork_starts, 0.5);
  std::printf("session start p50: QVSERV %.0f us, fork-per-connection echo %.0f us, ratio %.2f (goal: under 5 ms)\n",
              st, ft, st / ft);

  // The resident size of an idle QVSERV.
  {
    ServerRequestHeader h;
    h.code = DS_REQUEST_PROCESS_ID;
    size_t got = 0;
    if (s.call(h, {}, &got) && got == 8) {
      const pid_t pid = static_cast<pid_t>(mem_load_be_dword(s.reply.data() + 4));
      std::printf("idle QVSERV resident size: %ld kB\n", rss_kb(pid));
    }
  }
  close(s.fd);

  // The same keyed read locally through the driver.
  {
    std::vector<double> local;
    for (int i = 0; i < 2000; ++i) {
      const double t0 = bench_now_us();
      if (!local_read(keys[i % keys.size()])) break;
      local.push_back(bench_now_us() - t0);
    }
    std::printf("local keyed READ RECORD through the driver (%u records): p50 %.2f us  p99 %.2f us\n", records,
                bench_percentile(local, 0.5), bench_percentile(local, 0.99));
  }

  bench_listener_stop(&l);
  bench_scratch::remove(dir);
  return 0;
}
