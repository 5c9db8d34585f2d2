/*
 * Opens listening TCP sockets from an address text, names peers for logs, and turns signals into
 * bytes that a poll loop can wait on. An address is split first, and a bad port ends the attempt
 * before the resolver is asked. The wake-up functions share one pipe, s_wake: install creates it
 * before it sets the handlers, drain empties it, and forget gives both ends up.
 */
#include "platform/os_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_usage.h"

bool os_listen_split(const std::string& address, const char* default_port, std::string* host, std::string* port) {
  *host = address;
  *port = default_port;
  // Brackets keep the colons of a v6 address apart from the port's: "[::1]:80" gives "::1" and
  // "80", while a bare "::1" splits at its last colon into ":" and "1".
  if (!address.empty() && address[0] == '[') {
    const size_t close_at = address.find(']');
    if (close_at == std::string::npos) return false;
    *host = address.substr(1, close_at - 1);
    if (close_at + 1 < address.size()) {
      if (address[close_at + 1] != ':') return false;
      *port = address.substr(close_at + 2);
    }
  } else {
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
      *host = address.substr(0, colon);
      *port = address.substr(colon + 1);
    }
  }
  // The resolver takes a number past 65535 modulo 65536 and a service
  // name as well: a port is its decimal digits alone, or nothing is bound.
  long value = 0;
  return os_usage_count(port->c_str(), 0, 65535, &value);
}

int os_listen_on(const std::string& address, const char* default_port) {
  std::string host, port;
  if (!os_listen_split(address, default_port, &host, &port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The first address that both binds and listens wins; fd set back to -1 keeps the loop going,
    // and is the result when none does.
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

int os_bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

std::string os_peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    // An IPv4 client on a v6 socket shows as ::ffff:a.b.c.d, so its four bytes start at offset 12.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    port = ntohs(a->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

volatile sig_atomic_t g_os_stop = 0;

namespace {

int s_wake[2] = {-1, -1};

void on_signal(int sig) {
  if (sig == SIGTERM) g_os_stop = 1;
  // The write may change errno under the code the signal interrupted. On a full pipe it fails
  // without blocking, and the bytes already there still wake the poll.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  if (write(s_wake[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

int os_wake_install() {
  if (s_wake[0] < 0 && pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return s_wake[0];
}

void os_wake_drain() {
  char drain[64];
  while (read(s_wake[0], drain, sizeof drain) > 0) {
  }
}

void os_wake_forget() {
  // The handlers go first: a signal after the close would write to a descriptor that is gone.
  // SIGPIPE stays ignored.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  close(s_wake[0]);
  close(s_wake[1]);
  s_wake[0] = s_wake[1] = -1;
}
