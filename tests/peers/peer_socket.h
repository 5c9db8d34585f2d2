// Loopback sockets for the test peers.
#pragma once

#include <cstddef>
#include <cstdint>

// A listening socket on 127.0.0.1 (port 0: any); its port in *port. -1 on failure.
int peer_listen(uint16_t port, uint16_t* bound);
// Accepts one connection within timeout_ms; -1 on failure or time-out.
int peer_accept(int listener, int timeout_ms);
// Connects to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int peer_connect(uint16_t port);
// Reads exactly n bytes within timeout_ms in all: n, or fewer when the peer
// closed, failed or the time ran out.
size_t peer_read_exact(int fd, uint8_t* out, size_t n, int timeout_ms);
// Writes all n bytes (blocking); false on failure.
bool peer_write_all(int fd, const uint8_t* p, size_t n);
