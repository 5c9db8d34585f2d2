// Loopback sockets for the test peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A listening socket on 127.0.0.1 (port 0: any); its port in *port. -1 on failure.
int peer_listen(uint16_t port, uint16_t* bound);
// Accepts one connection within timeout_ms; -1 on failure or time-out.
int peer_accept(int listener, int timeout_ms);
// Connects to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int peer_connect(uint16_t port);
// The same from another loopback address (say "127.0.0.2"), which a
// listener counts as another client; -1 on failure.
int peer_connect_from(const char* from, uint16_t port);
// Reads exactly n bytes within timeout_ms in all: n, or fewer when the peer
// closed, failed or the time ran out.
size_t peer_read_exact(int fd, uint8_t* out, size_t n, int timeout_ms);
// Writes all n bytes (blocking); false on failure.
bool peer_write_all(int fd, const uint8_t* p, size_t n);

// A TCP connection of this machine as /proc/net/tcp and tcp6 show it.
struct PeerTcpSocket {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  bool established = false;
  long receive_queue = 0;  // received bytes its process has not read yet
};
std::vector<PeerTcpSocket> peer_tcp_sockets();

// Bytes sent on fd (a connection on this machine) that the process at the
// other end has not read yet: not yet sent, or waiting in its receive queue.
// -1 when it cannot tell (closed, or the other end is elsewhere).
long peer_unread(int fd);
// Waits until the process at the other end of fd (a connection on this
// machine) has read every byte sent on fd: the sign that a piece written
// alone was taken alone. False when that did not happen within bound_ms
// (the reader hung) or the other end is not on this machine.
bool peer_wait_read(int fd, int bound_ms);
