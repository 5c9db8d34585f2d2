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
#include "files/create.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "remote/wire_reply.h"
#include "remote/wire_request.h"
#include "remote/wire_transport.h"
#include "server/server.h"
#include "values/value_cell.h"
#include "values/values.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t KEY_LEN = 10;
constexpr uint32_t RECORD = 128;
constexpr const char* FILE_NAME = "BENCHDF";

std::string key_of(uint32_t i) {
  char k[32];
  std::snprintf(k, sizeof k, "K%09u", i % 1000000000u);
  return std::string(k, KEY_LEN);
}

// ---- svlisten and one session ------------------------------------------------------
struct Listener {
  pid_t pid = -1;
  uint16_t port = 0;
};

Listener start_listener(const fs::path& dir) {
  Listener l;
  int out[2];
  if (pipe(out) != 0) return l;
  std::vector<std::string> args = {SVLISTEN_PATH, "-a", "127.0.0.1:0", "-n", "64", "-d", dir.string(), "-q",
                                   QVSERV_PATH};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn(&l.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  int port = 0;
  std::sscanf(line.c_str(), "svlisten: listening on port %d", &port);
  l.port = static_cast<uint16_t>(port);
  return l;
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  bench_nodelay(fd);
  return fd;
}

struct Session {
  int fd = -1;
  uint16_t sequence = 0;
  std::vector<uint8_t> frame = std::vector<uint8_t>(WIRE_MAX_REQUEST);
  std::vector<uint8_t> reply = std::vector<uint8_t>(WIRE_REPLY_BUFFER);

  // One exchange of a built request: false on any failure.
  bool call(ServerRequestHeader h, const WireRequestParts& parts, size_t* got = nullptr) {
    h.sequence = ++sequence;
    const size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    if (n == 0 || !bench_write_all(fd, frame.data(), n)) return false;
    uint8_t prefix[4];
    if (!bench_read_exact(fd, prefix, 4)) return false;
    const size_t error = wire_error_reply_size(prefix[0]);
    const size_t rest = error != 0 ? error - 4 : wire_get24(prefix + 1);
    std::memcpy(reply.data(), prefix, 4);
    if (!bench_read_exact(fd, reply.data() + 4, rest)) return false;
    if (got != nullptr) *got = 4 + rest;
    return true;
  }
  bool logon() {
    ServerRequestHeader h;
    h.code = DS_REQUEST_LOGON;
    return call(h, {});
  }
  // The log-on, then channel 3 opened on the benchmark file.
  bool start() {
    if (!logon()) return false;
    ServerRequestHeader h;
    h.code = DS_REQUEST_OPEN;
    h.channel = 3;
    WireRequestParts parts;
    parts.name = {reinterpret_cast<const uint8_t*>(FILE_NAME), std::strlen(FILE_NAME)};
    return call(h, parts) && reply[0] == 0;
  }
  // A data reply holding the record: false on anything else.
  bool read_record(const std::string& key, size_t* got = nullptr) {
    ServerRequestHeader h;
    h.code = DS_REQUEST_READ_RECORD;
    h.channel = 3;
    h.options = RQ_OPT_KEY;
    h.siz = RECORD;
    WireRequestParts parts;
    parts.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    size_t n = 0;
    if (!call(h, parts, &n) || reply[0] != 0 || n < 4 + RECORD) return false;
    if (got != nullptr) *got = n;
    return true;
  }
};

// ---- the local floor: the same read through the driver in this process ----------
bool local_setup(const fs::path& dir, uint32_t records) {
  fs::current_path(dir);
  std::strcpy(g_ipl_file_name, "IPLSERV.TXT");
  srv_profile_install();
  g_ipl_server.event = nullptr;
  if (ipl_read_config() != 1 || buf_io_reserve(40000) != 0) return false;
  ValueCell cell;
  val_set_string(&cell, "BENCHDF", 7);
  g_channel_no = CHAN_INTERNAL;
  int error = 0;
  OpenFileState* s = file_create_resolve_new(&cell, &error);
  if (s == nullptr) return false;
  s->key_len = KEY_LEN;
  s->rec_len = RECORD;
  s->max_records = records;
  if (file_create_on_device(s, &g_device_table[0], FILE_SORT, file_local_driver) != 0) return false;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  val_set_string(&cell, "BENCHDF", 7);
  g_channel_no = 3;
  const int r = file_resolve(&cell, -1);
  g_channel_no = 3;
  if (file_find_on_disks(r == 1 ? 2 : 1) != 0) return false;
  g_channel_no = 3;
  if (chan_table_op(1) != 0) return false;
  std::vector<uint8_t> record(RECORD, 'r');
  for (uint32_t i = 0; i < records; ++i) {
    const std::string key = key_of(i);
    std::memcpy(g_io_buffer, key.data(), KEY_LEN);
    g_opt_key_given = 1;
    g_io_data_len = KEY_LEN;
    const uint16_t n = RECORD;
    std::memcpy(g_io_buffer + KEY_LEN, &n, 2);
    std::memcpy(g_io_buffer + KEY_LEN + 2, record.data(), RECORD);
    g_io_status = 0;
    if (chan_driver_call(CHAN_OP_WRITE) != 0) return false;
  }
  return true;
}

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
  char tmpl[] = "/tmp/vellum-bench-qvserv-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // The file is built (and kept open on channel 3) by this process's own
  // driver; the sessions open it over the wire.
  const bool local_ok = local_setup(dir, records);
  if (!local_ok) {
    std::fprintf(stderr, "the benchmark file could not be built\n");
    return 1;
  }
  const Listener l = start_listener(dir);
  if (l.port == 0) {
    std::fprintf(stderr, "svlisten did not start\n");
    return 1;
  }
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

  kill(l.pid, SIGTERM);
  waitpid(l.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
