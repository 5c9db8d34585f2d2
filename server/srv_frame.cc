// Server framing: the receive loop over the request splitter, SYNCREQ
// echoes, repeated requests answered from the stored reply, and the reply
// routines.
//
// Invariants:
//  1. The stored reply is a copy of the last frame sent, exactly as it went
//     out (compressed, scrambled). A frame built in the I/O buffer or a
//     static frame may change before the client repeats its request; the
//     copy may not.
//  2. A SIGTERM or SIGHUP that arrives before any byte of the next request
//     ends the wait for it (g_quit_now set), never lost between the check
//     and the wait; with bytes of a request held, the request is served
//     first. Once logged on the wait is the blocking recv itself, the quit
//     signals left deliverable (a lock wait inside a request must see
//     them): a quit interrupts the recv, and one that comes between the
//     check and the recv times the recv out (g_pump_quit_socket). Until
//     then it is a ppoll with the quit signals unblocked only inside it.
//  3. Until the first request has arrived whole, every wait ends at the
//     log-on deadline (LogonDeadline seconds after the framing's reset):
//     a connection that never speaks, or speaks too slowly to complete a
//     request, cannot hold a session for ever. SYNCREQ records and skipped
//     requests do not end it.
//  4. A request announced above the maximum is skipped exactly (its
//     announced total, 24 bits at most) and answered with error 32; its
//     bytes are never read as requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_take.h"
#include "files/files.h"
#include "interpreter/main_loop.h"
#include "platform/os_clock.h"
#include "remote/remote.h"
#include "remote/srv_codec.h"
#include "server/server.h"
#include "values/memory.h"

int g_srv_socket = -1;
uint8_t g_srv_request[SRV_REQUEST_BUFFER];
size_t g_srv_request_len = 0;
uint8_t g_srv_open_pending = 0;
uint8_t g_srv_logon_expired = 0;

namespace {

// Bytes received and not yet taken: at most one request and what follows it.
constexpr size_t IN_CAP = WIRE_MAX_REQUEST + WIRE_SYNC_SIZE;
uint8_t s_in[IN_CAP];
size_t s_have = 0;
std::vector<uint8_t> s_stored;  // invariant 1
bool s_has_stored = false;
uint8_t s_frame[REPLY_ERROR_TEXT_SIZE];  // the static error and empty frames
int64_t s_logon_by = 0;  // invariant 3: steady milliseconds, 0 once a request has come

void drop_front(size_t n) {
  if (n >= s_have) {
    s_have = 0;
    return;
  }
  std::memmove(s_in, s_in + n, s_have - n);
  s_have -= n;
}

enum WaitResult { WAIT_READY, WAIT_QUIT, WAIT_FAILED, WAIT_EXPIRED };

// Invariant 2. With bytes of a request held, a quit request waits for the
// request to be served.
WaitResult wait_readable() {
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGHUP);
  sigprocmask(SIG_BLOCK, &quit, &old);
  WaitResult result = WAIT_READY;
  for (;;) {
    sys_pump_take_signals();
    if (g_quit_now && s_have == 0) {
      result = WAIT_QUIT;
      break;
    }
    timespec left{};
    if (s_logon_by != 0) {
      const int64_t ms = s_logon_by - os_steady_ms();
      if (ms <= 0) {
        result = WAIT_EXPIRED;
        break;
      }
      left.tv_sec = static_cast<time_t>(ms / 1000);
      left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    }
    pollfd fd{g_srv_socket, POLLIN, 0};
    const int r = ppoll(&fd, 1, s_logon_by != 0 ? &left : nullptr, &old);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) {
      result = WAIT_FAILED;
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The recv of a logged-on session, blocking (invariant 2): with nothing
// of a request held the socket is named to the quit handler for the time
// of the look at the flags and the recv. A quit pending then sets *quit
// and nothing is received.
long receive_blocking(bool* quit) {
  const bool idle = s_have == 0;
  if (idle) g_pump_quit_socket = g_srv_socket;
  sys_pump_take_signals();
  long n = -1;
  *quit = idle && g_quit_now != 0;
  if (!*quit) n = srv_sock_recv(s_in + s_have, IN_CAP - s_have);
  if (idle) g_pump_quit_socket = -1;
  return n;
}

// Receives more bytes into s_in: false when the peer closed, the receive
// failed or a quit request ended the wait.
bool receive_more() {
  if (s_have == IN_CAP) return false;
  bool polled = false;
  for (;;) {
    long n;
    if (s_logon_by == 0 && !polled) {
      bool quit = false;
      n = receive_blocking(&quit);
      if (quit) return false;
    } else {
      const WaitResult w = wait_readable();
      if (w == WAIT_EXPIRED) g_srv_logon_expired = 1;
      if (w != WAIT_READY) return false;
      n = srv_sock_recv(s_in + s_have, IN_CAP - s_have);
      polled = false;
    }
    if (n > 0) {
      s_have += static_cast<size_t>(n);
      return true;
    }
    // EAGAIN: a socket left non-blocking, or the time-out a quit set; the
    // next turn waits in ppoll, which tells the two apart.
    if (n < 0 && errno == EAGAIN) polled = true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

// Reads and drops n bytes of the stream.
bool skip_stream(size_t n) {
  while (n > 0) {
    if (s_have == 0 && !receive_more()) return false;
    const size_t take = s_have < n ? s_have : n;
    drop_front(take);
    n -= take;
  }
  return true;
}

}  // namespace

void srv_frame_reset() {
  s_have = 0;
  s_stored.clear();
  s_has_stored = false;
  g_srv_request_len = 0;
  g_srv_open_pending = 0;
  g_srv_wire.last_sequence = 0;
  g_srv_logon_expired = 0;
  const uint32_t deadline = g_srv_settings.logon_deadline;
  s_logon_by = deadline == 0 ? 0 : os_steady_ms() + int64_t{deadline} * 1000;
}

long srv_sock_recv(uint8_t* buffer, size_t maximum) {
  const ssize_t n = recv(g_srv_socket, buffer, maximum, 0);
  // A receive that is tried again (a signal, the time-out of a quit) is no
  // failure: the next error reply must not carry its errno.
  if (n < 0 && errno != EINTR && errno != EAGAIN) g_os_errno = static_cast<uint32_t>(errno);
  return static_cast<long>(n);
}

long srv_sock_send(const uint8_t* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const size_t piece = length - sent < WIRE_PIECE_SIZE ? length - sent : WIRE_PIECE_SIZE;
    const ssize_t n = send(g_srv_socket, data + sent, piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      g_os_errno = static_cast<uint32_t>(errno);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<long>(length);
}

long srv_send_reply(uint8_t* frame, size_t length, bool clear) {
  if (!clear) length = srv_seal_reply(frame, length);
  s_stored.assign(frame, frame + length);
  s_has_stored = true;
  srv_report_event(SRV_EVENT_REPLY, length, frame, 0);
  const long r = srv_sock_send(s_stored.data(), s_stored.size());
  g_srv_last_send = r < 0 ? -1 : 1;
  return r;
}

long srv_reply_status(int error) {
  WireErrorContext context;
  context.os_errno = g_os_errno;
  context.dict_text = reinterpret_cast<const uint8_t*>(g_dict_error_text);
  // Error 107 carries the session's four reply values: which key of a
  // DLINK write left the sort file out of step, and why.
  context.lock[0] = g_ds_reply_first;
  context.lock[1] = g_ds_reply_second;
  context.lock[2] = g_ds_reply_third;
  context.lock[3] = g_ds_reply_fourth;
  std::memset(s_frame, 0, sizeof s_frame);
  const size_t n = wire_put_error_reply(s_frame, error, context);
  return srv_send_reply(s_frame, n);
}

long srv_reply_data() {
  const size_t key = g_cur_key_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < key + 2) return srv_reply_status(32);
  uint16_t n;
  std::memcpy(&n, g_io_buffer + key, 2);
  if (key + 2 + n > g_io_buffer_cap) return srv_reply_status(32);
  size_t start;
  if (key >= 2) {
    start = key - 2;
  } else {
    // No room for the prefix in front of the data: move the data up.
    if (4 + static_cast<size_t>(n) > g_io_buffer_cap) return srv_reply_status(32);
    std::memmove(g_io_buffer + 4, g_io_buffer + key + 2, n);
    start = 0;
  }
  wire_put_data_prefix(g_io_buffer + start, n);
  return srv_send_reply(g_io_buffer + start, 4 + static_cast<size_t>(n));
}

bool srv_peer_address(char* buffer, size_t n) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(g_srv_socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  } else {
    return false;
  }
  const size_t t = std::strlen(text);
  if (t == 0 || t >= n) return false;
  std::memset(buffer, 0, n);
  std::memcpy(buffer, text, t);
  return true;
}

long srv_recv_request() {
  if (g_srv_open_pending != 0) return 0;
  for (;;) {
    // Nothing held: nothing to split yet.
    if (s_have == 0 && !receive_more()) return -1;
    const WireTake take = wire_take_request(s_in, s_have);
    switch (take.kind) {
      case WIRE_TAKE_NEED_MORE:
        drop_front(take.consumed);
        if (!receive_more()) return -1;
        continue;
      case WIRE_TAKE_ECHO: {
        uint8_t echo[WIRE_SYNC_SIZE];
        wire_sync_echo(s_in + take.at, echo);
        drop_front(take.consumed);
        if (srv_sock_send(echo, sizeof echo) < 0) return -1;
        continue;
      }
      case WIRE_TAKE_SKIP: {
        if (s_have >= RQ_SEQUENCE + 2) g_srv_wire.last_sequence = mem_load_be_word(s_in + RQ_SEQUENCE);
        s_have = 0;
        if (!skip_stream(take.skip)) return -1;
        if (srv_reply_status(32) < 0) return -1;
        continue;
      }
      case WIRE_TAKE_REQUEST:
        break;
    }
    std::memcpy(g_srv_request, s_in + take.at, take.length);
    drop_front(take.consumed);
    const long n = srv_unpack_request(g_srv_request, take.length);
    const uint16_t sequence = mem_load_be_word(g_srv_request + RQ_SEQUENCE);
    if (n < 0) {
      g_srv_wire.last_sequence = sequence;
      if (srv_reply_status(32) < 0) return -1;
      continue;
    }
    if (sequence == g_srv_wire.last_sequence) {
      if (!s_has_stored) return -1;
      if (srv_sock_send(s_stored.data(), s_stored.size()) < 0) return -1;
      continue;
    }
    g_srv_wire.last_sequence = sequence;
    g_srv_request_len = static_cast<size_t>(n);
    s_logon_by = 0;
    srv_report_event(SRV_EVENT_REQUEST, g_srv_request_len, g_srv_request, 0);
    return n;
  }
}
