// The foreign file server transport (see ffs_client.h): the send and
// receive loops with their 10-second waits, the request exchange, the end
// of a connection and the CTC value requests.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files/files.h"
#include "remote/ffs_client.h"
#include "remote/remote.h"
#include "remote/wire_transport.h"

namespace {

constexpr ErrorFlagWord LINK_FAILED = ERRF_FAILED | ERRF_GENERAL;

// One wait for the socket through the transport's clock seam: 1 ready, 0
// expired, -1 failed (g_os_errno set).
int wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = g_net_wire_io->poll(&p, 1, FFS_WAIT_MS);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    g_os_errno = static_cast<uint32_t>(errno);
    return -1;
  }
}

// The receive loop of net_ffs_recv_exact with the caller's wait count. With
// `try_first` the bytes are asked for before the first wait (a body usually
// follows its header at once), saving a wait call per reply.
long recv_counted(int fd, uint8_t* buffer, size_t len, uint32_t* waits, bool try_first) {
  size_t got = 0;
  bool ready = try_first;
  while (got < len) {
    if (!ready) {
      const int w = wait_fd(fd, POLLIN);
      if (w < 0) return -1;
      if (w == 0) {
        if (++*waits > FFS_WAIT_LIMIT) {
          g_os_errno = ETIMEDOUT;
          return -1;
        }
        if (net_ffs_send_all(fd, reinterpret_cast<const uint8_t*>(FFS_PLEASESYNC), FFS_MARKER_SIZE) < 0) return -1;
        continue;
      }
    }
    const ssize_t r = g_net_wire_io->recv(fd, buffer + got, len - got, MSG_DONTWAIT);
    if (r == 0) break;  // the server closed the connection
    if (r < 0) {
      ready = errno == EINTR;
      if (ready || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      g_os_errno = static_cast<uint32_t>(errno);
      return -1;
    }
    got += static_cast<size_t>(r);
    ready = true;
  }
  return static_cast<long>(got);
}

FfsDevice* current_ffs() {
  DeviceEntry* d = g_cur_device;
  return d != nullptr ? d->ffs : nullptr;
}

}  // namespace

FfsDevice* net_ffs_device(DeviceEntry* device) {
  if (device->ffs == nullptr) device->ffs = new (std::nothrow) FfsDevice;
  return device->ffs;
}

long net_ffs_send_all(int fd, const uint8_t* buffer, size_t len) {
  uint32_t waits = 0;
  size_t sent = 0;
  while (sent < len) {
    // The socket is offered the bytes first and waited for only when it
    // has no room: a wait before every send would cost a call per request.
    const ssize_t r = g_net_wire_io->send(fd, buffer + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      g_os_errno = static_cast<uint32_t>(errno);
      return -1;
    }
    const int w = wait_fd(fd, POLLOUT);
    if (w < 0) return -1;
    if (w == 0 && ++waits > FFS_WAIT_LIMIT) {
      g_os_errno = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<long>(len);
}

long net_ffs_recv_exact(int fd, uint8_t* buffer, size_t len) {
  uint32_t waits = 0;
  return recv_counted(fd, buffer, len, &waits, true);
}

long net_ffs_recv_header(int fd, uint8_t* buffer) {
  uint32_t waits = 0;
  for (;;) {
    const long n = recv_counted(fd, buffer, FFS_REPLY_HEADER, &waits, false);
    if (n != static_cast<long>(FFS_REPLY_HEADER)) return n;
    if (std::memcmp(buffer, FFS_SYNCAKNOWL, FFS_MARKER_SIZE) != 0) return n;
  }
}

void net_ffs_drop_connection(FfsDevice* ffs) {
  if (ffs->fd >= 0) close(ffs->fd);
  ffs->fd = -1;
}

void net_ffs_transact() {
  FfsDevice* ffs = current_ffs();
  uint8_t* buffer = g_io_buffer;
  const size_t cap = g_io_buffer_cap;
  if (ffs == nullptr || ffs->fd < 0 || buffer == nullptr || cap < FFS_MIN_FRAME) {
    g_io_status = LINK_FAILED;
    return;
  }
  const size_t len = mem_load_be_word(buffer + FFS_RQ_LENGTH);
  if (len > cap) {
    g_io_status = LINK_FAILED;
    return;
  }
  if (len < FFS_MIN_FRAME) std::memset(buffer + len, 0, FFS_MIN_FRAME - len);
  const size_t wire = len < FFS_MIN_FRAME ? FFS_MIN_FRAME : len;
  if (net_ffs_send_all(ffs->fd, buffer, wire) < 0 ||
      net_ffs_recv_header(ffs->fd, buffer) != static_cast<long>(FFS_REPLY_HEADER)) {
    net_ffs_drop_connection(ffs);
    g_io_status = LINK_FAILED;
    return;
  }
  const ForeignFileReplyHeader h = ffs_get_reply_header(buffer);
  if (h.length < FFS_REPLY_HEADER || h.length > cap ||
      (h.length > FFS_REPLY_HEADER &&
       net_ffs_recv_exact(ffs->fd, buffer + FFS_RP_BODY, h.length - FFS_REPLY_HEADER) !=
           static_cast<long>(h.length - FFS_REPLY_HEADER))) {
    net_ffs_drop_connection(ffs);
    g_io_status = LINK_FAILED;
    return;
  }
  g_io_status = h.status;
  g_sql_native_error = static_cast<int32_t>(h.native);
}

void net_ffs_shutdown(DeviceEntry* device) {
  const int type = device->foreign_type;
  if (type != 1 && type != 4 && type != 5) return;
  FfsDevice* ffs = device->ffs;
  if (ffs == nullptr || ffs->fd < 0) return;
  uint8_t end[FFS_MIN_FRAME] = {};
  ffs_put_request(end, {static_cast<uint16_t>(FFS_MIN_FRAME), FFS_END, 0});
  (void)net_ffs_send_all(ffs->fd, end, sizeof end);
  shutdown(ffs->fd, SHUT_RDWR);
  net_ffs_drop_connection(ffs);
}

void net_ffs_forget(DeviceEntry* device) {
  FfsDevice* ffs = device->ffs;
  if (ffs == nullptr) return;
  net_ffs_drop_connection(ffs);
  // The kept text may hold a password: it must not outlive the session's
  // use of it in freed memory.
  explicit_bzero(ffs->login, sizeof ffs->login);
  ffs->login_len = 0;
  delete ffs;
  device->ffs = nullptr;
}

void net_ffs_release(DeviceEntry* device) {
  net_ffs_shutdown(device);
  net_ffs_forget(device);
}

uint16_t net_ffs_get_ctc() {
  if (g_io_buffer == nullptr || g_io_buffer_cap < FFS_RP_BODY + 2) {
    g_io_status = LINK_FAILED;
    return 0;
  }
  ffs_put_request(g_io_buffer, {4, FFS_GET_CTC, 0});
  net_ffs_transact();
  if (g_io_status != 0) return 0;
  if (mem_load_be_word(g_io_buffer + FFS_RP_LENGTH) < FFS_RP_BODY + 2) {
    // A success without the value in its body: the value is unknown.
    g_io_status = LINK_FAILED;
    return 0;
  }
  return mem_load_be_word(g_io_buffer + FFS_RP_BODY);
}

int net_ffs_set_ctc(uint16_t value) {
  if (g_io_buffer == nullptr || g_io_buffer_cap < FFS_MIN_FRAME) return 1;
  ffs_put_request(g_io_buffer, {8, FFS_SET_CTC, 0});
  be16_put(g_io_buffer + FFS_RQ_PAYLOAD, value);
  net_ffs_transact();
  return g_io_status != 0 ? 1 : 0;
}
