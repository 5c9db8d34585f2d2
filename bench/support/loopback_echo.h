// The floor of every data-server round trip: a bare loopback exchange of
// the same byte counts (blocking send and recv, TCP_NODELAY), and the
// percentiles of a list of samples.
#pragma once

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

inline double bench_now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Keeps the calling thread on one CPU. The round-trip benchmarks put both
// ends of every exchange on the same CPU: otherwise each wake-up may cross
// to a sleeping core and the figures swing by ten times between runs.
// A negative cpu leaves the thread where it is.
inline void bench_pin_to_cpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

inline double bench_percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

inline void bench_nodelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connected loopback pair: listener-side fd in server, the other in client.
inline bool bench_loopback_pair(int* client, int* server) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return false;
  }
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  *server = accept(l, nullptr, nullptr);
  close(l);
  bench_nodelay(*client);
  bench_nodelay(*server);
  return *server >= 0;
}

inline bool bench_read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool bench_write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A persistent loopback exchange of request_len bytes up and reply_len
// bytes down; run() adds one sample (microseconds) per round trip, so that
// blocks of it can alternate with the exchange it is the floor of.
class LoopbackEcho {
 public:
  LoopbackEcho(size_t request_len, size_t reply_len, int cpu) : out_(request_len, 0xA5), in_(reply_len) {
    if (!bench_loopback_pair(&client_, &server_)) return;
    peer_ = std::thread([this, request_len, reply_len, cpu] {
      bench_pin_to_cpu(cpu);
      std::vector<uint8_t> in(request_len), out(reply_len, 0x5A);
      while (bench_read_exact(server_, in.data(), in.size()) && bench_write_all(server_, out.data(), out.size())) {
      }
    });
  }
  ~LoopbackEcho() {
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }
  bool run(int rounds, std::vector<double>* samples) {
    for (int i = 0; i < rounds; ++i) {
      const double t0 = bench_now_us();
      if (!bench_write_all(client_, out_.data(), out_.size()) || !bench_read_exact(client_, in_.data(), in_.size()))
        return false;
      samples->push_back(bench_now_us() - t0);
    }
    return true;
  }

 private:
  int client_ = -1, server_ = -1;
  std::vector<uint8_t> out_, in_;
  std::thread peer_;
};
