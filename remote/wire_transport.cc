// The data-server client's transport (see wire_transport.h).
#include "remote/wire_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engines/wire/wire_frame.h"
#include "files/files.h"
#include "interpreter/main_loop.h"

namespace {

int64_t system_now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits up to ms for events on fd in slices that pump messages: 1 ready,
// 0 expired, -1 failed (g_os_errno set).
int wait_fd(int fd, short events, int ms) {
  const NetWireIo* io = g_net_wire_io;
  const int64_t start = io->now_ms();
  for (;;) {
    const int64_t left = ms - (io->now_ms() - start);
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = io->poll(&p, 1, static_cast<int>(left < NET_PUMP_SLICE_MS ? left : NET_PUMP_SLICE_MS));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) {
      g_os_errno = static_cast<uint32_t>(errno);
      return -1;
    }
    sys_pump_messages();
  }
}

// One receive call into p (at most n bytes): the count, or -1 with
// g_os_errno set (a closed peer is ECONNRESET).
ssize_t receive(int fd, uint8_t* p, size_t n) {
  if (n > NET_RECV_CHUNK) n = NET_RECV_CHUNK;
  for (;;) {
    const ssize_t r = g_net_wire_io->recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) return r;
    if (r == 0) {
      g_os_errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    g_os_errno = static_cast<uint32_t>(errno);
    return -1;
  }
}

// One receive into p (at most n > 0 bytes) on a socket of
// net_socket_recv_slice, which blocks for a slice at a time: each expired
// slice (or signal) pumps messages, as wait_fd's do. The count, 0 when ms
// passed with nothing, or -1 with g_os_errno set (a closed peer is
// ECONNRESET). A reply that is on its way costs one call, not a poll and
// a receive.
ssize_t receive_waiting(int fd, uint8_t* p, size_t n, int ms) {
  if (n > NET_RECV_CHUNK) n = NET_RECV_CHUNK;
  const int64_t start = system_now_ms();
  for (;;) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) return r;
    if (r == 0) {
      g_os_errno = ECONNRESET;
      return -1;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      g_os_errno = static_cast<uint32_t>(errno);
      return -1;
    }
    if (system_now_ms() - start >= ms) return 0;
    sys_pump_messages();
  }
}

// Reads and drops the rest of an oversized frame within the usual waits:
// false when the peer stays silent for as many waits as would start a
// resynchronisation, or the connection fails.
bool drain(int fd, uint64_t rest) {
  uint8_t scratch[4096];
  int empty = 0;
  while (rest > 0) {
    const int w = wait_fd(fd, POLLIN, NET_RECV_WAIT_MS);
    if (w < 0) return false;
    if (w == 0) {
      if (++empty >= NET_FIRST_SYNC_THRESHOLD) return false;
      continue;
    }
    const ssize_t r = receive(fd, scratch, rest < sizeof scratch ? rest : sizeof scratch);
    if (r < 0) return false;
    rest -= static_cast<uint64_t>(r);
    if (r > 0) empty = 0;
  }
  return true;
}

void drop_front(uint8_t* buffer, size_t* have, size_t n) {
  std::memmove(buffer, buffer + n, *have - n);
  *have -= n;
}

}  // namespace

const NetWireIo NET_WIRE_SYSTEM_IO = {system_now_ms, ::poll, ::send, ::recv};
const NetWireIo* g_net_wire_io = &NET_WIRE_SYSTEM_IO;

bool net_socket_nodelay(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return true;
  g_os_errno = static_cast<uint32_t>(errno);
  return false;
}

bool net_socket_recv_slice(int fd) {
  const timeval slice{NET_PUMP_SLICE_MS / 1000, (NET_PUMP_SLICE_MS % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0) return true;
  g_os_errno = static_cast<uint32_t>(errno);
  return false;
}

bool net_send_frame(NetWireConn* conn, const uint8_t* bytes, size_t n) {
  conn->send_waits = 0;
  size_t sent = 0;
  while (sent < n) {
    const size_t piece = n - sent < WIRE_PIECE_SIZE ? n - sent : WIRE_PIECE_SIZE;
    ssize_t r = g_net_wire_io->send(conn->fd, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        g_os_errno = static_cast<uint32_t>(errno);
        return false;
      }
      r = 0;
    }
    sent += static_cast<size_t>(r);
    if (sent == n || static_cast<size_t>(r) == piece) continue;
    // The socket took less than offered: wait until it takes more.
    const int w = wait_fd(conn->fd, POLLOUT, NET_SEND_WAIT_MS);
    if (w < 0) return false;
    if (w == 0 && ++conn->send_waits > NET_SEND_WAIT_LIMIT) {
      g_os_errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

bool net_send_request(NetWireConn* conn, uint8_t* frame, size_t n, const uint8_t* extra,
                      size_t extra_n) {
  if (extra != nullptr && extra_n != 0) {
    return net_send_frame(conn, frame, n) && net_send_frame(conn, extra, extra_n);
  }
  n = wire_pack(frame, n, WIRE_REQUEST, conn->level, conn->key_table, wire_request_sequence(frame, n));
  return net_send_frame(conn, frame, n);
}

NetRecvResult net_recv_reply(NetWireConn* conn, uint8_t* buffer, size_t cap, uint16_t sequence,
                             size_t* len) {
  *len = 0;
  size_t have = 0;
  int empty = 0;
  int threshold = NET_FIRST_SYNC_THRESHOLD;
  uint16_t syncs = 0;   // SYNCREQ records sent by this receive
  bool synced = false;  // a SYNCREQ is out: only its SYNCACK ends the receive
  for (;;) {
    if (!synced) {
      for (;;) {
        const WireExtent e = wire_reply_extent(buffer, have);
        if (e.kind == WIRE_SYNC) {  // left over from an earlier resynchronisation
          drop_front(buffer, &have, e.n);
          continue;
        }
        if (e.kind != WIRE_FRAME) break;
        if (e.n > cap) {
          if (!drain(conn->fd, e.n - have)) net_wire_close(conn);
          return NET_RECV_FAILED;
        }
        if (have < e.n) break;
        const long n = wire_unpack(buffer, e.n, cap, WIRE_REPLY, conn->key_table, sequence);
        if (n < 0) return NET_RECV_FAILED;
        *len = static_cast<size_t>(n);
        return NET_RECV_COMPLETE;
      }
    } else {
      // Record by record: our SYNCACK ends the receive, others are stale.
      while (have >= WIRE_SYNC_SIZE && wire_is_sync(buffer, WIRE_SYNCACK)) {
        if (wire_sync_count(buffer) == syncs) return NET_RECV_RESYNC;
        drop_front(buffer, &have, WIRE_SYNC_SIZE);
      }
      if (have >= WIRE_SYNC_SIZE) {
        // A late reply or garbage. The server echoes a SYNCREQ after what
        // it sent before, so our SYNCACK can only close such a chunk.
        const uint8_t* last = buffer + have - WIRE_SYNC_SIZE;
        if (wire_is_sync(last, WIRE_SYNCACK) && wire_sync_count(last) == syncs) return NET_RECV_RESYNC;
        have = 0;
        threshold = NET_FIRST_SYNC_THRESHOLD;
        empty = 0;
      }
    }

    // A test's clock and waits (g_net_wire_io) go by poll.
    const bool in_recv = conn->recv_slice && have < cap && g_net_wire_io == &NET_WIRE_SYSTEM_IO;
    int w;
    if (in_recv) {
      const ssize_t r = receive_waiting(conn->fd, buffer + have, cap - have, NET_RECV_WAIT_MS);
      if (r < 0) return NET_RECV_FAILED;
      have += static_cast<size_t>(r);
      w = r > 0 ? 1 : 0;
    } else {
      w = wait_fd(conn->fd, POLLIN, NET_RECV_WAIT_MS);
    }
    if (w < 0) return NET_RECV_FAILED;
    if (w > 0) {
      if (!in_recv) {
        if (have == cap) have = 0;  // only while resynchronising: nothing here is kept
        const ssize_t r = receive(conn->fd, buffer + have, cap - have);
        if (r < 0) return NET_RECV_FAILED;
        have += static_cast<size_t>(r);
      }
      continue;
    }
    if (++empty < threshold) continue;
    have = 0;
    threshold *= 2;
    empty = 0;
    ++syncs;
    uint8_t record[WIRE_SYNC_SIZE];
    wire_put_sync(record, WIRE_SYNCREQ, syncs);
    if (!net_send_frame(conn, record, sizeof record)) return NET_RECV_FAILED;
    synced = true;
  }
}

void net_wire_close(NetWireConn* conn) {
  if (conn->fd >= 0) close(conn->fd);
  conn->fd = -1;
}
