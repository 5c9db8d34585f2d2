// The data-server client's transport: sending a request in pieces and
// receiving its reply with resynchronisation.
//
// Waits and the clock go through NetWireIo so that tests can run the 2-,
// 4-, 8- and 16-second thresholds on a fake clock; the system's form is
// the default. Every wait is cut into slices that pump the session's
// messages (ESCAPE, quit and terminal events are noted during a long wait)
// while the wait's accounting stays in whole 2- or 3-second waits; the
// receive itself never ends on them.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "engines/wire/wire_format.h"

struct NetWireIo {
  int64_t (*now_ms)();
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  ssize_t (*send)(int fd, const void* data, size_t n, int flags);
  ssize_t (*recv)(int fd, void* data, size_t n, int flags);
};
extern const NetWireIo NET_WIRE_SYSTEM_IO;
extern const NetWireIo* g_net_wire_io;

constexpr int NET_RECV_WAIT_MS = 2000;
constexpr int NET_SEND_WAIT_MS = 3000;
constexpr uint32_t NET_SEND_WAIT_LIMIT = 20;  // the 21st expired wait fails
constexpr int NET_PUMP_SLICE_MS = 100;
constexpr size_t NET_RECV_CHUNK = 65535;
constexpr int NET_FIRST_SYNC_THRESHOLD = 2;

// The transport's part of one connection.
struct NetWireConn {
  int fd = -1;
  uint8_t level = 0;                   // the server's level: 0 = no compression
  const uint8_t* key_table = nullptr;  // SECURE: 100 bytes; null = clear
  uint32_t send_waits = 0;             // expired send waits of the current frame
  // The socket is blocking and its receive time-out is one pump slice
  // (net_socket_recv_slice): a receive waits in recv itself, with no poll
  // before it.
  bool recv_slice = false;
};

// TCP_NODELAY, set by the client's connect and the server's adoption of
// its socket. False (errno in g_os_errno) when the option is refused.
bool net_socket_nodelay(int fd);

// Sets a blocking socket's receive time-out to one pump slice, so that
// net_recv_reply can wait in recv and still pump messages between slices.
// False (errno in g_os_errno) when the option is refused.
bool net_socket_recv_slice(int fd);

// Sends n bytes in pieces of at most 1472, waiting up to 3 seconds at a
// time for the socket to take more. False on a failed send or wait, or on
// the 21st expired wait; g_os_errno holds the error.
bool net_send_frame(NetWireConn* conn, const uint8_t* bytes, size_t n);

// Packs (compress, scramble) and sends a request of n bytes. With extra
// bytes (request 38) the header goes as built and the extra bytes follow
// as a second send, neither packed.
bool net_send_request(NetWireConn* conn, uint8_t* frame, size_t n, const uint8_t* extra,
                      size_t extra_n);

enum NetRecvResult : int {
  NET_RECV_COMPLETE,  // a reply of *len bytes, unscrambled and expanded
  NET_RECV_RESYNC,    // the server echoed our SYNCREQ: send the same frame again
  NET_RECV_FAILED,    // g_os_errno holds the OS error where there was one
};
// Receives the reply to the request of the given sequence into buffer (cap
// bytes). A reply larger than cap, a compressed reply too short for its
// count or one that would expand past cap fails; the rest of an oversized
// frame is read and dropped so that the connection stays in step, and the
// connection is closed (fd -1) when that drain fails.
NetRecvResult net_recv_reply(NetWireConn* conn, uint8_t* buffer, size_t cap, uint16_t sequence,
                             size_t* len);

// Closes the connection's socket (fd becomes -1).
void net_wire_close(NetWireConn* conn);
