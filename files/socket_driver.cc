// Socket channels: OPEN with OPT="SOCKET" connects to "host:port" over
// TCP; output statements send the whole record, READ takes one line up to
// the channel's terminator and READ RECORD a count of bytes.
//
// Connection: a dotted address is used as given; a name is looked up with
// getaddrinfo (IPv4, the first address). The socket is close-on-exec and
// non-blocking, with no delay and keep-alive on and no linger.
//
// Waits: every wait (the connect, a receive, a send into a full socket,
// the one-second look-ahead after a CR) blocks in poll in slices that run
// the message pump, so a silent peer never stops the session: an ESCAPE
// ends the wait with the time-out status and stays pending for the main
// loop. Sends use MSG_NOSIGNAL: a peer that has gone away is a failed
// send, never a SIGPIPE.
//
// The receive buffer (the private buffer, sock_held bytes of which
// sock_next is the next unread) keeps what arrived after a line end for
// the next read. A read that fails on a time-out, an ESCAPE or a socket
// error gives the bytes it had taken back to the front of that buffer, so
// a program that retries gets them again; a read that meets the peer's
// close keeps the end-of-file rule and gives nothing back.
//
// The driver never raises: it leaves its result in g_io_status.
#include "files/socket_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/io.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "files/private_channel.h"
#include "interpreter/device.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"
#include "values/strings.h"

namespace {

constexpr uint32_t HOST_MAX_CHARS = 80;
constexpr uint32_t PORT_MAX = 65535;
constexpr uint32_t LINE_MAX_BYTES = 65000;
constexpr uint32_t LINE_BUFFER_NEED = 65016;
constexpr uint32_t READ_MAX_DEFAULT = 65000;
constexpr int LOOKAHEAD_MS = 1000;
// A wait polls this long between two runs of the message pump.
constexpr int SLICE_MS = 100;
constexpr int ERR_NO_MEMORY = 32;
constexpr int ERR_NAME = 20;
constexpr int ERR_HOST_LENGTH = 47;
constexpr int ERR_PORT_RANGE = 40;

constexpr ErrorFlagWord STATUS_FAILED = ERRF_FAILED | ERRF_GENERAL;
constexpr ErrorFlagWord STATUS_REFUSED = ERRF_FAILED | ERRF_ACCESS;
constexpr ErrorFlagWord STATUS_NO_HOST = ERRF_FAILED | ERRF_PARAMETER;
constexpr ErrorFlagWord STATUS_EOF = ERRF_FAILED | ERRF_END_OF_FILE;
constexpr ErrorFlagWord STATUS_TIMEOUT = ERRF_FAILED | ERRF_TIMEOUT;
constexpr ErrorFlagWord STATUS_NO_BUFFER = ERRF_FAILED | ERRF_END_OF_RECORD;

// Results of a wait.
enum WaitResult { WAIT_READY, WAIT_EXPIRED, WAIT_ESCAPE, WAIT_ERROR };

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void keep_errno() { g_os_errno = static_cast<uint32_t>(errno); }

// Waits for `events` on fd for up to ms milliseconds (forever when ms is
// negative), running the pump between slices.
WaitResult wait_for(int fd, short events, int64_t ms) {
  const int64_t deadline = ms < 0 ? 0 : now_ms() + ms;
  for (;;) {
    int slice = SLICE_MS;
    if (ms >= 0) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return WAIT_EXPIRED;
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, slice);
    if (rc > 0) return WAIT_READY;
    if (rc < 0 && errno != EINTR) {
      keep_errno();
      return WAIT_ERROR;
    }
    sys_pump_messages();
    if (g_escape_pending != 0) return WAIT_ESCAPE;
  }
}

void set_length(uint32_t n) {
  const auto n16 = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer, &n16, 2);
}

// Gives n bytes taken by a failed read back to the front of the receive
// buffer, before the bytes it still holds.
void put_back(const uint8_t* bytes, uint32_t n) {
  if (n == 0) return;
  DeviceEntry* d = g_cur_device;
  const uint32_t rest = d->sock_held - d->sock_next;
  const uint32_t need = n + rest;
  if (need > static_cast<uint32_t>(d->buffer_size)) {
    auto* grown = static_cast<uint8_t*>(mem_realloc(d->io_buffer, need));
    if (grown == nullptr) return;  // nothing better is possible: the read has failed already
    d->io_buffer = grown;
    d->buffer_size = static_cast<int32_t>(need);
  }
  std::memmove(d->io_buffer + n, d->io_buffer + d->sock_next, rest);
  std::memcpy(d->io_buffer, bytes, n);
  d->sock_held = need;
  d->sock_next = 0;
}

// Refills the empty receive buffer: false with the status set (and the
// bytes of the read so far given back, except at the peer's close, which
// is the line read's end of file) when nothing came.
bool refill_for_line(uint32_t stored) {
  DeviceEntry* d = g_cur_device;
  const int got = sock_client_recv(d->io_buffer, SOCK_RECV_BUFFER);
  if (got > 0) {
    d->sock_held = static_cast<uint32_t>(got);
    d->sock_next = 0;
    return true;
  }
  d->sock_held = 0;
  d->sock_next = 0;
  set_length(stored);
  if (got == SOCK_RECV_CLOSED) {
    g_io_status |= STATUS_EOF;
    return false;
  }
  g_io_status |= got == SOCK_RECV_TIMEOUT ? STATUS_TIMEOUT : STATUS_FAILED;
  put_back(g_io_buffer + 2, stored);
  return false;
}

// After a CR: an LF that follows belongs to it. With nothing held, one
// byte is awaited for at most a second; none, or the peer's close, and
// the CR ends the line alone. Another byte stays for the next read.
void take_lf_after_cr() {
  DeviceEntry* d = g_cur_device;
  if (d->sock_next == d->sock_held) {
    const int got = sock_client_recv(d->io_buffer, 0);
    if (got <= 0) return;
    d->sock_held = static_cast<uint32_t>(got);
    d->sock_next = 0;
  }
  if (d->io_buffer[d->sock_next] == '\n') ++d->sock_next;
}

// The count of bytes before the first CR, LF or terminator among n (n
// when there is none): each search narrows the next one.
uint32_t plain_run(const uint8_t* from, uint32_t n, uint8_t term) {
  for (const uint8_t stop : {uint8_t{'\n'}, uint8_t{'\r'}, term}) {
    const void* at = std::memchr(from, stop, n);
    if (at != nullptr) n = static_cast<uint32_t>(static_cast<const uint8_t*>(at) - from);
  }
  return n;
}

void read_line() {
  // A grown buffer loses its bytes: grown before anything is stored.
  if (buf_io_reserve(LINE_BUFFER_NEED) != 0) {
    g_io_status |= STATUS_NO_BUFFER;
    return;
  }
  DeviceEntry* d = g_cur_device;
  const uint8_t term = g_cur_chan_ctx.terminator;
  uint8_t* out = g_io_buffer + 2;
  uint32_t stored = 0;
  while (stored < LINE_MAX_BYTES) {
    if (d->sock_next == d->sock_held && !refill_for_line(stored)) return;
    // Copy the run of plain bytes up to the next line end in one go.
    const uint8_t* from = d->io_buffer + d->sock_next;
    uint32_t span = d->sock_held - d->sock_next;
    if (span > LINE_MAX_BYTES - stored) span = LINE_MAX_BYTES - stored;
    const uint32_t run = plain_run(from, span, term);
    std::memcpy(out + stored, from, run);
    stored += run;
    d->sock_next += run;
    if (run == span) continue;
    const uint8_t c = from[run];
    ++d->sock_next;
    if (c == '\r') take_lf_after_cr();
    out[stored++] = term;
    break;
  }
  set_length(stored);
}

void read_bytes() {
  const uint32_t count = g_opt_siz != 0 ? g_opt_siz : READ_MAX_DEFAULT;
  if (buf_io_reserve(count + 2) != 0) {
    g_io_status |= STATUS_NO_BUFFER;
    return;
  }
  DeviceEntry* d = g_cur_device;
  uint8_t* out = g_io_buffer + 2;
  uint32_t taken = d->sock_held - d->sock_next;
  if (taken > count) taken = count;
  std::memcpy(out, d->io_buffer + d->sock_next, taken);
  d->sock_next += taken;
  if (d->sock_next == d->sock_held) d->sock_held = d->sock_next = 0;
  while (taken < count) {
    const int got = sock_client_recv(out + taken, count - taken);
    if (got > 0) {
      taken += static_cast<uint32_t>(got);
      continue;
    }
    if (got == SOCK_RECV_TIMEOUT) {
      if (taken > 0 && g_opt_siz == 0) break;
      g_io_status |= STATUS_TIMEOUT;
    } else if (got == SOCK_RECV_CLOSED) {
      if (taken > 0) break;
      g_io_status |= STATUS_REFUSED;
    } else {
      g_io_status |= STATUS_FAILED;
    }
    put_back(out, taken);
    break;
  }
  set_length(taken);
}

}  // namespace

int sock_client_recv(uint8_t* buffer, uint32_t maximum) {
  const int fd = g_cur_device->sock_fd;
  int64_t wait_ms = -1;
  if (maximum == 0) {
    wait_ms = LOOKAHEAD_MS;
    maximum = 1;
  } else if (g_opt_tim_given && g_opt_tim != 0) {
    wait_ms = int64_t{g_opt_tim} * 1000;
  }
  const int64_t deadline = now_ms() + wait_ms;
  for (;;) {
    const ssize_t got = recv(fd, buffer, maximum, 0);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return SOCK_RECV_CLOSED;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      keep_errno();
      return SOCK_RECV_ERROR;
    }
    int64_t left = -1;
    if (wait_ms >= 0) {
      left = deadline - now_ms();
      if (left < 0) left = 0;
    }
    switch (wait_for(fd, POLLIN, left)) {
      case WAIT_READY:
        break;
      case WAIT_EXPIRED:
        errno = ETIMEDOUT;
        keep_errno();
        return SOCK_RECV_TIMEOUT;
      case WAIT_ESCAPE:
        return SOCK_RECV_TIMEOUT;
      case WAIT_ERROR:
        return SOCK_RECV_ERROR;
    }
  }
}

ErrorFlagWord sock_client_connect() {
  DeviceEntry* d = g_cur_device;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(d->sock_port);
  if (inet_pton(AF_INET, d->argument, &to.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(d->argument, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      g_os_errno = static_cast<uint32_t>(rc == EAI_SYSTEM ? errno : rc);
      if (found != nullptr) freeaddrinfo(found);
      return STATUS_NO_HOST;
    }
    to.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    keep_errno();
    return STATUS_FAILED;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      keep_errno();
      close(fd);
      return STATUS_REFUSED;
    }
    const WaitResult w = wait_for(fd, POLLOUT, -1);
    int error = 0;
    socklen_t len = sizeof error;
    if (w == WAIT_READY && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (w != WAIT_READY || error != 0) {
      if (error != 0) g_os_errno = static_cast<uint32_t>(error);
      close(fd);
      return w == WAIT_ESCAPE ? STATUS_TIMEOUT : STATUS_REFUSED;
    }
  }
  const int on = 1;
  const linger off{0, 0};
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
    keep_errno();
    close(fd);
    return STATUS_FAILED;
  }
  d->sock_fd = fd;
  d->sock_held = 0;
  d->sock_next = 0;
  return 0;
}

ErrorFlagWord sock_client_send() {
  if (g_opt_tim_given) return STATUS_NOT_AVAILABLE;
  const int fd = g_cur_device->sock_fd;
  uint16_t count;
  std::memcpy(&count, g_io_buffer, 2);
  const uint8_t* at = g_io_buffer + 2;
  uint32_t left = count;
  while (left > 0) {
    const ssize_t sent = send(fd, at, left, MSG_NOSIGNAL);
    if (sent > 0) {
      at += sent;
      left -= static_cast<uint32_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const WaitResult w = wait_for(fd, POLLOUT, -1);
      if (w == WAIT_READY) continue;
      if (w == WAIT_ESCAPE) return STATUS_TIMEOUT;
      return STATUS_REFUSED;
    }
    if (sent < 0) keep_errno();
    return STATUS_REFUSED;
  }
  return 0;
}

void sock_client_close() {
  DeviceEntry* d = g_cur_device;
  if (d->sock_fd >= 0) close(d->sock_fd);
  d->sock_fd = -1;
}

void sock_channel_driver() {
  if (!chan_private_driver_start(g_opt_ind_given != 0)) return;
  switch (g_io_op) {
    case CHAN_OP_OPEN:
      g_io_status = sock_client_connect();
      break;
    case CHAN_OP_CLOSE:
      sock_client_close();
      chan_open_free_state();
      break;
    case CHAN_OP_WRITE:
      g_io_status = sock_client_send();
      break;
    case CHAN_OP_READ:
      read_line();
      break;
    case CHAN_OP_READ_RECORD:
      read_bytes();
      break;
    default:
      g_io_status = STATUS_NOT_AVAILABLE;
      break;
  }
}

int chan_open_socket(ValueCell* name) {
  if (chan_open_alloc_state(SOCK_RECV_BUFFER) != 0) return ERR_NO_MEMORY;
  const auto* text = reinterpret_cast<const char*>(val_string_bytes(name));
  const uint32_t length = val_string_len(name);
  const auto* colon = static_cast<const char*>(std::memchr(text, ':', length));
  int error = 0;
  uint32_t host_len = 0;
  uint32_t port = 0;
  if (colon == nullptr) {
    error = ERR_NAME;
  } else if ((host_len = static_cast<uint32_t>(colon - text)) > HOST_MAX_CHARS) {
    error = ERR_HOST_LENGTH;
  } else {
    for (const char* p = colon + 1; p < text + length && error == 0; ++p) {
      if (*p < '0' || *p > '9') error = ERR_NAME;
      // Saturates: every digit is still checked.
      if (port <= PORT_MAX) port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (error == 0 && port > PORT_MAX) error = ERR_PORT_RANGE;
    // A zero byte inside the host would cut the name the lookup sees.
    if (error == 0 && std::memchr(text, 0, host_len) != nullptr) error = ERR_NAME;
  }
  if (error != 0) {
    chan_open_free_state();
    return error;
  }
  DeviceEntry* device = g_cur_device;
  std::memset(device->argument, 0, sizeof device->argument);
  std::memcpy(device->argument, text, host_len);
  device->argument_length = static_cast<uint8_t>(host_len);
  device->sock_host_len = static_cast<uint16_t>(host_len);
  device->sock_port = static_cast<uint16_t>(port);
  device->sock_fd = -1;
  val_string_release(name);
  error = chan_open_private_run(sock_channel_driver, DEVICE_CLASS_SOCKET, CHAN_OP_OPEN);
  if (error != 0) return error;
  return chan_open_private_keep();
}
