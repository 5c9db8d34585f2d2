// Lines per second and MB/s reading text files through the text driver
// (operation 4, line by line) beside getline on the same files in the same
// run (the floor): a 100 MB file of 80-byte lines and a 20 KB one (read
// many times). The last lines print the ratios; the goal is within 2x.
//
// Socket and shared-memory channels beside their floors, in the same run:
// line reads through the socket driver from a peer process streaming
// 80-byte lines over loopback beside a bare recv loop on the same stream
// (goal 1.5x); a WRITE and READ round trip of a line to an echo peer
// beside a bare send/recv round trip (goal 1.2x); a 65000-byte READ of a
// shared-memory block at the driver beside memcpy of the same bytes (goal
// 1.5x).
//   bench_streams [MB]   (100 by default; the socket stream is a fifth)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "files/files.h"
#include "files/native.h"
#include "files/private_channel.h"
#include "files/socket_driver.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Length of one line with its terminator: in the files and the stream it is 78 bytes of text plus
// CR LF, in the round trips 79 bytes plus LF.
constexpr int LINE = 80;
// Shared by the file runs: main fills it in before by_driver points both the file state and
// g_cur_device at it.
DeviceEntry g_disk;
std::string g_dir;

// Totals over all rounds of one run. The byte counts are whatever each reader reports, so only the
// line counts are compared for equality.
struct Figures {
  double seconds;
  uint64_t lines;
  uint64_t bytes;
};

// Writes whole lines only: 20480 bytes give 256 lines, while 1048576 bytes give 13107 and drop the
// last 16 bytes. The result of fclose counts too, since buffered data may fail to reach the file
// only then.
bool write_file(const std::string& path, uint64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  char line[LINE];
  std::memset(line, 'x', LINE - 2);
  line[LINE - 2] = '\r';
  line[LINE - 1] = '\n';
  for (uint64_t at = 0; at + LINE <= bytes; at += LINE) {
    char number[24];
    // The remainder keeps the number at exactly 10 digits, so the copy of 10 bytes below takes no
    // terminating null and leaves the x's after it in place.
    std::snprintf(number, sizeof number, "%010llu", static_cast<unsigned long long>(at / LINE % 10000000000ULL));
    std::memcpy(line, number, 10);
    line[10] = ' ';
    if (std::fwrite(line, 1, LINE, f) != LINE) return false;
  }
  return std::fclose(f) == 0;
}

// The clock covers the fopen and fclose of each round as well as the reads. The line buffer is
// kept across rounds, so getline need not allocate it anew.
Figures by_getline(const std::string& path, int rounds) {
  Figures r{0, 0, 0};
  char* buf = nullptr;
  size_t cap = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::exit(1);
    ssize_t n;
    // getline returns -1 at the end of the file. Its count includes the line feed, so each line
    // here adds 80 bytes.
    while ((n = getline(&buf, &cap, f)) > 0) {
      ++r.lines;
      r.bytes += static_cast<uint64_t>(n);
    }
    std::fclose(f);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::free(buf);
  return r;
}

// Sets up by hand the file state and channel globals that the text driver works on. The file is
// opened once, before the clock starts; each round then begins again from a cleared channel
// context.
Figures by_driver(const char* name, int rounds) {
  Figures r{0, 0, 0};
  OpenFileState s{};
  s.device = &g_disk;
  std::snprintf(s.name, sizeof s.name, "%s", name);
  s.name_len = static_cast<uint8_t>(std::strlen(name));
  s.data_handle = -1;
  s.index_handle = -1;
  s.use_count = 1;
  g_io_status = 0;
  if (!file_os_open(&s, 2)) std::exit(1);
  s.file_type = FILE_OS;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Drops the position and buffering left by the previous round. It has to come before the
    // terminator is set, which lives in the same structure.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = &s;
    g_cur_device = &g_disk;
    g_cur_driver = file_text_driver;
    g_cur_file_type = FILE_TEXT;
    g_cur_chan_ctx.terminator = 0x8A;
    chan_driver_call(CHAN_OP_COMPLETE_OPEN);
    while (chan_driver_call(CHAN_OP_READ) == 0) {
      uint16_t n;
      // The driver leaves a 2-byte length at the start of the I/O buffer, with the data after it.
      // memcpy reads it without relying on alignment.
      std::memcpy(&n, g_io_buffer, 2);
      ++r.lines;
      r.bytes += n;
    }
    // The read loop stops on any nonzero status, so this separates a normal end of file from a
    // real error, which would make the timing meaningless.
    if (g_io_status != (ERRF_FAILED | ERRF_END_OF_FILE)) std::exit(1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  file_os_close(&s);
  return r;
}

// MB/s counts 1000000 bytes to the MB, while the size given on the command line is in units of
// 1048576 bytes.
void show(const char* what, const Figures& f) {
  std::printf("%-28s %12.0f lines/s %9.1f MB/s  (%llu lines)\n", what, f.lines / f.seconds,
              f.bytes / f.seconds / 1e6, static_cast<unsigned long long>(f.lines));
}

// ---- sockets ------------------------------------------------------------------

// A peer process on 127.0.0.1: for each of `connections` accepted
// connections, streams `bytes` of 80-byte lines (stream) or echoes (echo).
struct PeerProcess {
  pid_t pid = -1;
  // In host byte order; bare_connect converts it again.
  uint16_t port = 0;
};

// The socket is already listening before the fork, so the parent can connect at once and wait in
// the queue until the child accepts. `connections` must match the number of connects made, or the
// child stays in accept and wait_peer never returns.
PeerProcess start_peer(bool echo, uint64_t bytes, int connections) {
  PeerProcess p;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // The address carries port 0, so the kernel picks a free port and getsockname reads back which
  // one.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::exit(1);
  }
  p.port = ntohs(at.sin_port);
  p.pid = fork();
  if (p.pid != 0) {
    // Only the child accepts, so the parent gives up its copy of the listener.
    close(listener);
    return p;
  }
  std::string chunk;
  char line[LINE];
  std::memset(line, 'x', LINE - 2);
  line[LINE - 2] = '\r';
  line[LINE - 1] = '\n';
  // 800 lines of 80 bytes make a 64000-byte chunk, so the sender makes few system calls.
  for (int i = 0; i < 800; ++i) chunk.append(line, LINE);
  // Connections are served one after another: a second client gets no data until the first one is
  // finished.
  for (int c = 0; c < connections; ++c) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(1);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (echo) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        if (send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    } else {
      // The total is rounded up to whole chunks: 20971520 bytes asked for become 328 sends,
      // 20992000 bytes or 262400 lines, when each send takes the full chunk.
      for (uint64_t sent = 0; sent < bytes;) {
        // With MSG_NOSIGNAL a reader that has gone shows up as a failed send, not as a SIGPIPE
        // that kills the process.
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
    }
    // This close is the end of file that the stream readers wait for.
    close(fd);
  }
  // _exit skips the stdio flush, so output the parent had buffered before the fork is not printed
  // a second time.
  _exit(0);
}

int bare_connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::exit(1);
  const int on = 1;
  // Turned on at both ends, so a lone 80-byte line is not held back waiting for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The driver's socket channel on the peer (as OPEN with OPT="SOCKET").
void driver_connect(uint16_t port) {
  if (chan_open_alloc_state(SOCK_RECV_BUFFER) != 0) std::exit(1);
  std::snprintf(g_cur_device->argument, sizeof g_cur_device->argument, "127.0.0.1");
  g_cur_device->argument_length = 9;
  g_cur_device->sock_port = port;
  g_cur_device->sock_fd = -1;
  if (chan_open_private_run(sock_channel_driver, DEVICE_CLASS_SOCKET, CHAN_OP_OPEN) != 0) std::exit(1);
  g_cur_chan_ctx.terminator = 0x8A;
}

Figures lines_by_recv(uint16_t port) {
  Figures r{0, 0, 0};
  const int fd = bare_connect(port);
  static char buf[1500];
  const auto t0 = Clock::now();
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    // Looks at each byte for a line feed, so the floor includes the cost of finding line ends and
    // not just of receiving.
    for (ssize_t i = 0; i < n; ++i) r.lines += buf[i] == '\n';
    r.bytes += static_cast<uint64_t>(n);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return r;
}

Figures lines_by_driver(uint16_t port) {
  Figures r{0, 0, 0};
  driver_connect(port);
  const auto t0 = Clock::now();
  while (chan_driver_call(CHAN_OP_READ) == 0) {
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    ++r.lines;
    r.bytes += n;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (g_io_status != (ERRF_FAILED | ERRF_END_OF_FILE)) std::exit(1);
  chan_driver_call(CHAN_OP_CLOSE);
  return r;
}

double round_trips_bare(uint16_t port, int rounds) {
  const int fd = bare_connect(port);
  char line[LINE];
  std::memset(line, 'r', LINE - 1);
  line[LINE - 1] = '\n';
  char buf[LINE];
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (send(fd, line, LINE, MSG_NOSIGNAL) != LINE) std::exit(1);
    // TCP may hand back the echo in pieces, say 30 bytes and then 50, so this reads on until the
    // whole line is back.
    for (ssize_t got = 0; got < LINE;) {
      const ssize_t n = recv(fd, buf + got, static_cast<size_t>(LINE - got), 0);
      if (n <= 0) std::exit(1);
      got += n;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Closing ends the peer's recv loop and lets it accept the next client.
  close(fd);
  return s;
}

double round_trips_driver(uint16_t port, int rounds) {
  driver_connect(port);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The record is a 2-byte length of 80, then 79 letters and a line feed. It is built anew on
    // each trip because READ delivers its line into the same buffer.
    const uint16_t n = LINE;
    std::memcpy(g_io_buffer, &n, 2);
    std::memset(g_io_buffer + 2, 'r', LINE - 1);
    g_io_buffer[2 + LINE - 1] = '\n';
    if (chan_driver_call(CHAN_OP_WRITE) != 0 || chan_driver_call(CHAN_OP_READ) != 0) std::exit(1);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  chan_driver_call(CHAN_OP_CLOSE);
  return s;
}

// Reaps the child and makes sure it is done before the next measurement starts.
void wait_peer(const PeerProcess& p) {
  int status = 0;
  waitpid(p.pid, &status, 0);
}

// ---- shared memory --------------------------------------------------------------

void shmem_figures(int rounds) {
  // Fits the 16-bit length prefix, and with those 2 bytes also the 70000 bytes main reserves for
  // the I/O buffer.
  constexpr uint32_t SIZE = 65000;
  if (chan_open_alloc_state(512) != 0) std::exit(1);
  // The process id keeps the blocks of two runs at the same time apart.
  std::snprintf(g_cur_device->argument, sizeof g_cur_device->argument, "bench%d", static_cast<int>(getpid()));
  g_cur_device->argument_length = static_cast<uint8_t>(std::strlen(g_cur_device->argument));
  // Given before the open, since the fill and the copies below touch all SIZE bytes of the block.
  g_opt_blk = SIZE;
  if (chan_open_private_run(file_shmem_driver, DEVICE_CLASS_SHMEM, CHAN_OP_OPEN) != 0) std::exit(1);
  std::memset(g_cur_device->shared_view, 'm', SIZE);
  static uint8_t copy[SIZE];
  uint64_t sum = 0;
  double bare = 1e30, driver = 1e30;
  g_opt_siz = SIZE;
  for (int turn = 0; turn < 3; ++turn) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      std::memcpy(copy, g_cur_device->shared_view, SIZE);
      sum += copy[i % SIZE];
      // Tells the compiler that the copy may be read here, so it cannot drop or merge the memcpy
      // calls being timed.
      asm volatile("" : : "r"(copy) : "memory");
    }
    bare = std::min(bare, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      // Set back before each read, so every round asks for the same record.
      g_cur_rec_index = 0;
      g_cur_rec_index_hi = 0;
      if (chan_driver_call(CHAN_OP_READ_RECORD) != 0) std::exit(1);
      sum += g_io_buffer[2 + i % SIZE];
    }
    driver = std::min(driver, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  g_opt_siz = 0;
  chan_driver_call(CHAN_OP_CLOSE);
  std::printf("65000-byte shared-memory READ, %d times, best of 3 (check %llu):\n", rounds, static_cast<unsigned long long>(sum));
  std::printf("  %-26s %9.2f us each\n", "memcpy (floor)", bare / rounds * 1e6);
  std::printf("  %-26s %9.2f us each\n", "shared-memory driver", driver / rounds * 1e6);
  std::printf("shared-memory READ %5.2f x memcpy (goal 1.5)\n", driver / bare);
}

// The faster of `rounds` runs of each side, the sides taking turns to go
// first: on a busy machine one slow moment must not decide a ratio.
void socket_figures(uint64_t mb) {
  constexpr int ROUNDS = 3;
  // For the default of 100 this is 20971520 bytes, printed below as 20 MB.
  const uint64_t bytes = (mb << 20) / 5;
  PeerProcess warm = start_peer(false, bytes, 1);
  lines_by_recv(warm.port);  // warms the loopback path alike for both
  wait_peer(warm);
  Figures bare{1e30, 0, 0}, driver{1e30, 0, 0};
  for (int round = 0; round < ROUNDS; ++round) {
    // Two connections: both readers of a round use the same peer, one after the other.
    PeerProcess stream = start_peer(false, bytes, 2);
    Figures b, d;
    if (round % 2 == 0) {
      b = lines_by_recv(stream.port);
      d = lines_by_driver(stream.port);
    } else {
      d = lines_by_driver(stream.port);
      b = lines_by_recv(stream.port);
    }
    wait_peer(stream);
    // The ratio divides times only, so it means something only when both sides read the same
    // number of lines.
    if (b.lines != d.lines) {
      std::fprintf(stderr, "socket line counts differ: %llu, %llu\n", static_cast<unsigned long long>(b.lines),
                   static_cast<unsigned long long>(d.lines));
      std::exit(1);
    }
    // Keeps the whole record of the faster run, so its lines and bytes stay with its time.
    if (b.seconds < bare.seconds) bare = b;
    if (d.seconds < driver.seconds) driver = d;
  }
  std::printf("%llu MB of %d-byte lines over loopback (best of %d):\n", static_cast<unsigned long long>(bytes >> 20),
              LINE, ROUNDS);
  show("  recv loop (floor)", bare);
  show("  socket driver", driver);
  constexpr int TRIPS = 20000;
  double rt_bare = 1e30, rt_driver = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    // The byte count is not used when echoing.
    PeerProcess echo = start_peer(true, 0, 2);
    double b, d;
    if (round % 2 == 0) {
      b = round_trips_bare(echo.port, TRIPS);
      d = round_trips_driver(echo.port, TRIPS);
    } else {
      d = round_trips_driver(echo.port, TRIPS);
      b = round_trips_bare(echo.port, TRIPS);
    }
    wait_peer(echo);
    rt_bare = std::min(rt_bare, b);
    rt_driver = std::min(rt_driver, d);
  }
  std::printf("%d round trips of an %d-byte line to an echo peer (best of %d):\n", TRIPS, LINE, ROUNDS);
  std::printf("  %-26s %9.2f us each\n", "send/recv (floor)", rt_bare / TRIPS * 1e6);
  std::printf("  %-26s %9.2f us each\n", "WRITE and READ", rt_driver / TRIPS * 1e6);
  std::printf("socket line reads %5.2f x recv loop (goal 1.5); round trip %5.2f x send/recv (goal 1.2)\n",
              driver.seconds / bare.seconds, rt_driver / rt_bare);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::string scratch = bench_scratch::make("bench-streams");
  if (scratch.empty()) return 1;
  g_dir = scratch;
  bench_local_disk(&g_disk, g_dir);
  g_disk.in_use = 1;
  // Must come before the first driver call, as the drivers deliver into the I/O buffer reserved
  // here.
  if (!val_session_init(1 << 20, 64 * 1024, 64 * 1024) || buf_io_reserve(70000) != 0) return 1;
  const std::string big = g_dir + "/BIG";
  const std::string small = g_dir + "/SMALL";
  if (!write_file(big, mb << 20) || !write_file(small, 20 * 1024)) return 1;
  // 2000 passes over 256 lines give 512000 lines, enough to time a file that is read in an
  // instant.
  const int small_rounds = 2000;
  // Warm the page cache for both readers alike.
  by_getline(big, 1);
  const Figures gb = by_getline(big, 1);
  const Figures db = by_driver("BIG", 1);
  const Figures gs = by_getline(small, small_rounds);
  const Figures ds = by_driver("SMALL", small_rounds);
  if (gb.lines != db.lines || gs.lines != ds.lines) {
    std::fprintf(stderr, "line counts differ\n");
    return 1;
  }
  std::printf("%llu MB of %d-byte lines:\n", static_cast<unsigned long long>(mb), LINE);
  show("  getline (floor)", gb);
  show("  text driver", db);
  std::printf("20 KB file, %d times:\n", small_rounds);
  show("  getline (floor)", gs);
  show("  text driver", ds);
  std::printf("text driver %5.2f x getline on the large file, %5.2f x on the small one (goal 2)\n",
              db.seconds / gb.seconds, ds.seconds / gs.seconds);
  unlink(big.c_str());
  unlink(small.c_str());
  // rmdir removes only an empty folder, so both files go first.
  rmdir(g_dir.c_str());
  socket_figures(mb);
  shmem_figures(20000);
  return 0;
}
