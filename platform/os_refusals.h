// Connections a listener (svlisten, svsqlgate) refuses without starting a
// session for them. A client that is turned away must learn why in its own
// protocol rather than see a dead connection: each refused connection gets
// the protocol's greeting at once (none for the data server), and the
// protocol's refusal once its first bytes (the log-on) have arrived; the
// listener's side is then shut and the connection closed when the client
// closes it. A connection that sends nothing within the log-on deadline is
// closed without a reply.
//
// The refusals waiting at once are bounded (cap): past it a connection is
// closed at once, so that a flood costs the listener descriptors only up
// to the bound, never a process.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

struct OsRefusal {
  int fd = -1;
  int64_t deadline_ms = 0;  // steady clock
  bool answered = false;    // the refusal has gone; waiting for the close
  std::string peer;         // for the log
};

struct OsRefusals {
  std::vector<OsRefusal> waiting;
  std::string greeting;   // sent at once (may be empty)
  std::string reply;      // sent once the client has spoken
  uint32_t wait_ms = 5000;
  size_t cap = 64;
  // A line for the log: the peer and what happened to its connection.
  void (*note)(const std::string& peer, const char* what) = nullptr;
};

// Takes a refused connection: false (nothing kept) when cap connections
// wait already; the caller then closes it.
bool os_refusal_add(OsRefusals* r, int fd, const std::string& peer);
// Appends one pollfd per waiting connection, in the order of r->waiting.
void os_refusal_poll_fds(const OsRefusals& r, std::vector<pollfd>* out);
// Acts on what poll reported for those pollfds (fds: the first of them)
// and on the deadlines that have passed.
void os_refusal_service(OsRefusals* r, const pollfd* fds, size_t n);
// Milliseconds until the next deadline, or -1 when nothing waits.
int os_refusal_timeout_ms(const OsRefusals& r);
// The peer's address alone (no port), for counting sessions per address.
std::string os_peer_host(const std::string& peer_text);
