// Loopback sockets for the test peers (see peer_socket.h).
#include "tests/peers/peer_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "remote/wire_transport.h"

namespace {

// Opens, accepts and connects IPv4 loopback sockets, moves bytes over them with time limits or
// until all is written, and finds out whether the process at the other end has read what was sent.
// That last answer combines the socket's own unsent count with the receive queue that the kernel's
// TCP tables list for the opposite end. Waits are measured on the monotonic clock, so a change of
// the system time does not stretch or shorten them.
int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

void pause_ms(int ms) {
  // The nanosecond field must stay below one second, so 1500 ms becomes 1 s and 500000000 ns.
  const timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int peer_listen(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // getsockname overwrites a with the real address, which is how the port picked by the kernel for
  // port 0 becomes known.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

int peer_accept(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) net_socket_nodelay(fd);
  return fd;
}

int peer_connect(uint16_t port) { return peer_connect_from(nullptr, port); }

int peer_connect_from(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The local port stays 0, so the kernel picks a free one on the given address.
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  net_socket_nodelay(fd);
  return fd;
}

size_t peer_read_exact(int fd, uint8_t* out, size_t n, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  size_t have = 0;
  while (have < n) {
    // The limit covers the whole read, not each part: with 1000 ms given and 300 ms used, the next
    // poll waits at most 700 ms.
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t got = recv(fd, out + have, n - have, 0);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  return have;
}

bool peer_write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the process. A send may take only part of the bytes, so the loop goes
    // on from there.
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<PeerTcpSocket> peer_tcp_sockets() {
  std::vector<PeerTcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    if (std::fgets(line, sizeof line, f) == nullptr) {  // the heading
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // "N: LOCALADDR:PORT REMADDR:PORT ST TXQ:RXQ ..." in hexadecimal.
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      // The skipped slot number does not count as a conversion, so a full row yields 5.
      if (std::sscanf(line, " %*[^:]: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
      const char* lp = std::strrchr(local, ':');
      const char* rp = std::strrchr(remote, ':');
      if (lp == nullptr || rp == nullptr) continue;
      PeerTcpSocket s;
      // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is
      // 8080.
      s.local_port = static_cast<uint16_t>(std::strtoul(lp + 1, nullptr, 16));
      s.remote_port = static_cast<uint16_t>(std::strtoul(rp + 1, nullptr, 16));
      s.established = state == 1;
      s.receive_queue = static_cast<long>(rx);
      out.push_back(s);
    }
    std::fclose(f);
  }
  return out;
}

long peer_unread(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t n1 = sizeof mine, n2 = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n1) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &n2) != 0) {
    return -1;
  }
  int unsent = 0;
  // Counts only bytes not yet sent; those already delivered show up in the other end's receive
  // queue, so the two are added below.
  if (ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return -1;
  const uint16_t here = port_of(mine), there = port_of(theirs);
  for (const PeerTcpSocket& s : peer_tcp_sockets()) {
    // The other end's row has the ports swapped: for a socket from 40000 to 8080 it is the one
    // with local port 8080 and remote port 40000.
    if (s.established && s.local_port == there && s.remote_port == here) return unsent + s.receive_queue;
  }
  return -1;
}

bool peer_wait_read(int fd, int bound_ms) {
  const int64_t end = now_ms() + bound_ms;
  for (;;) {
    const long unread = peer_unread(fd);
    if (unread == 0) return true;
    // Zero is tested before the time, so even a bound of 0 ms gets one real check.
    if (unread < 0 || now_ms() >= end) return false;
    pause_ms(1);
  }
}
