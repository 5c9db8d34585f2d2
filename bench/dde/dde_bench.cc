// A DDE EXECUTE round trip to a session's service (frame out, the server
// served from the message pump, acknowledgement back), beside a bare
// Unix-domain socket round trip of the same bytes. Goal: within 2x.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/support/scratch.h"
#include "interpreter/dde.h"
#include "interpreter/dde_format.h"
#include "interpreter/main_loop.h"

namespace {

// The session side runs on its own thread, serving from the pump as the
// interpreter's waits do.
struct Service {
  std::string dir;
  std::atomic<bool> stop{false};
  std::thread thread;
  Service() {
    dir = bench_scratch::make("bench-dde");
    if (dir.empty()) std::abort();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (dde_init() != 1 || !dde_registered()) std::abort();
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{-1, 0, 0};
        ::poll(&p, 0, 0);
        dde_poll();
      }
    });
  }
  ~Service() {
    stop = true;
    thread.join();
    dde_session_reset();
    bench_scratch::remove(dir);
  }
};

std::string execute_frame() {
  uint8_t h[DDE_HEADER_SIZE];
  dde_put_header(h, DdeFrameHeader{DDE_EXECUTE, 0, 0});
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

void read_n(int fd, size_t n) {
  char buf[64];
  size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd, buf, n - have, 0);
    if (r <= 0) std::abort();
    have += static_cast<size_t>(r);
  }
}

void BM_DdeExecuteRoundTrip(benchmark::State& state) {
  Service service;
  int error = 0;
  const int fd = dde_connect_path(dde_socket_path(DDE_SERVICE), &error);
  if (fd < 0 || !dde_send_frame(fd, DDE_CONNECT, DDE_TOPIC, nullptr, 0)) std::abort();
  read_n(fd, DDE_HEADER_SIZE);
  const std::string frame = execute_frame();
  for (auto _ : state) {
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::abort();
    read_n(fd, DDE_HEADER_SIZE);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DdeExecuteRoundTrip)->UseRealTime();

// The peer: the same 8 bytes each way over a socket pair, echoed by a
// thread that polls the same way.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  std::atomic<bool> stop{false};
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  std::thread echo([&] {
    char buf[DDE_HEADER_SIZE];
    while (!stop) {
      const ssize_t r = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) (void)::send(sv[1], buf, static_cast<size_t>(r), MSG_NOSIGNAL);
    }
  });
  const std::string frame = execute_frame();
  for (auto _ : state) {
    if (::send(sv[0], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::abort();
    read_n(sv[0], DDE_HEADER_SIZE);
  }
  stop = true;
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
