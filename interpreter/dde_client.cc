// DDE channels: the client side of a conversation with another service
// ("service|topic" as the channel's name), driven by the channel
// operations. Every wait for the other side runs the message pump, so a
// session can talk to its own service; ESCAPE ends a wait early.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "interpreter/channel.h"
#include "interpreter/dde.h"
#include "interpreter/dde_format.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"

extern char** environ;

namespace {

constexpr uint32_t DDE_KEY_AREA = 144;
constexpr int WAIT_SLICE_MS = 50;
constexpr ErrorFlagWord STATUS_FAILED = ERRF_FAILED | ERRF_GENERAL;         // 0x40000001
constexpr ErrorFlagWord STATUS_BAD_NAME = ERRF_FAILED | ERRF_NAME_OR_KEY;   // 0x40000008
constexpr ErrorFlagWord STATUS_BAD_OPTION = ERRF_FAILED | ERRF_KEY;         // 0x40000100
constexpr ErrorFlagWord STATUS_TOO_LONG = ERRF_FAILED | ERRF_END_OF_RECORD; // 0x40000200

struct Conversation {
  int fd;
  DeviceEntry* device;  // the channel's own device entry
};
std::map<const OpenFileState*, Conversation> s_conversations;

uint64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// Waits until `fd` is readable, pumping; false on time-out or ESCAPE.
bool wait_readable(int fd, uint32_t timeout_ms) {
  const uint64_t end = now_ms() + timeout_ms;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, WAIT_SLICE_MS);
    if (r > 0) return true;
    sys_pump_messages();
    if (g_escape_pending != 0 || now_ms() >= end) return false;
  }
}

bool send_frame(int fd, uint8_t code, const std::string& name, const uint8_t* data, uint32_t n) {
  return dde_send_frame(fd, code, name, data, n);
}

// Reads exactly `n` bytes, waiting (pumping) within the time-out.
bool read_exact(int fd, uint8_t* out, size_t n, uint32_t timeout_ms) {
  size_t have = 0;
  while (have < n) {
    if (!wait_readable(fd, timeout_ms)) return false;
    const ssize_t r = ::recv(fd, out + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
  return true;
}

// The reply to a request: its code (0 when none came in time) and data.
uint8_t read_reply(int fd, std::string* data) {
  uint8_t h[DDE_HEADER_SIZE];
  if (!read_exact(fd, h, sizeof h, DDE_TIMEOUT_MS)) return 0;
  DdeFrameHeader hd;
  // The caps are checked before anything is allocated.
  if (!dde_get_header(h, &hd)) return 0;
  std::string body(hd.name_len + hd.data_len, '\0');
  if (!body.empty() && !read_exact(fd, reinterpret_cast<uint8_t*>(body.data()), body.size(), DDE_TIMEOUT_MS)) return 0;
  *data = body.substr(hd.name_len);
  return hd.code;
}

uint32_t refusal_number(const std::string& data, uint32_t fallback) {
  if (data.size() < 2) return fallback;
  return static_cast<uint32_t>(static_cast<uint8_t>(data[0]) << 8 | static_cast<uint8_t>(data[1]));
}

// A connected socket to `path` whose server runs as our user, or -1 (errno
// of the connect kept in *error).
int connect_to(const std::string& path, int* error) {
  const int fd = dde_connect_path(path, error);
  if (fd >= 0 && !dde_peer_is_us(fd)) {
    *error = EACCES;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the program named by the service (searched on PATH, no shell,
// one-word argument vector) and waits, pumping, for its socket; the fd
// connected or -1.
int start_server(const std::string& service, const std::string& path) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(service.c_str()), nullptr};
  if (posix_spawnp(&pid, service.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  const uint64_t end = now_ms() + DDE_TIMEOUT_MS;
  int fd = -1;
  for (;;) {
    int error = 0;
    fd = connect_to(path, &error);
    if (fd >= 0) break;
    // A program that ended is reaped at once.
    if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    sys_pump_messages();
    if (g_escape_pending != 0 || now_ms() >= end || pid < 0) break;
    ::poll(nullptr, 0, WAIT_SLICE_MS);
  }
  if (pid > 0) waitpid(pid, nullptr, WNOHANG);
  return fd;
}

void fail(ErrorFlagWord status, uint32_t os_error) {
  g_io_status = status;
  g_os_errno = os_error;
}

void open_channel() {
  OpenFileState* file = g_cur_file;
  if (file == nullptr) {
    fail(STATUS_FAILED, DDE_ERR_NO_CONV);
    return;
  }
  if (s_conversations.count(file) != 0) return;
  const std::string name(file->name, strnlen(file->name, sizeof file->name));
  const size_t bar = name.find('|');
  if (bar == std::string::npos || bar + 1 >= name.size()) {
    fail(STATUS_BAD_NAME, 0);
    return;
  }
  const std::string service = name.substr(0, bar), topic = name.substr(bar + 1);
  // The service names a socket and a program: no path, blanks or controls.
  const std::string path = dde_socket_path(service);
  if (path.empty() || topic.size() > DDE_NAME_MAX) {
    fail(STATUS_BAD_NAME, 0);
    return;
  }
  int error = 0;
  int fd = connect_to(path, &error);
  if (fd < 0 && (error == ENOENT || error == ECONNREFUSED)) fd = start_server(service, path);
  if (fd < 0) {
    fail(STATUS_FAILED, DDE_ERR_NO_CONV);
    return;
  }
  std::string reply;
  if (!send_frame(fd, DDE_CONNECT, topic, nullptr, 0) || read_reply(fd, &reply) != DDE_ACK) {
    ::close(fd);
    fail(STATUS_FAILED, DDE_ERR_NO_CONV);
    return;
  }
  auto* dev = static_cast<DeviceEntry*>(mem_alloc(sizeof(DeviceEntry)));
  if (dev == nullptr) {
    ::close(fd);
    fail(STATUS_FAILED, DDE_ERR_NO_CONV);
    return;
  }
  std::memset(dev, 0, sizeof *dev);
  dev->driver = dde_driver;
  dev->in_use = 1;
  // A conversation ends with the channel's last use: the close reaches
  // this driver (operation 2), which says DISCONNECT, rather than leaving
  // the state, and its conversation, to a later OPEN.
  dev->close_on_last_use = 1;
  file->os_mode = 2;
  s_conversations[file] = Conversation{fd, dev};
  g_cur_device = dev;
  g_cur_rec_index = 0;
  g_cur_rec_len = 0;
  g_cur_key_len = DDE_KEY_AREA;
}

void close_channel() {
  auto it = s_conversations.find(g_cur_file);
  if (it == s_conversations.end()) return;
  const bool told = send_frame(it->second.fd, DDE_DISCONNECT, std::string(), nullptr, 0);
  ::close(it->second.fd);
  if (g_cur_device == it->second.device) g_cur_device = nullptr;
  mem_free(it->second.device);
  s_conversations.erase(it);
  if (!told) fail(STATUS_FAILED, DDE_ERR_NO_CONV);
}

// The KEY= text in the key area (up to its first zero byte).
std::string item_name() {
  const uint8_t* k = g_io_buffer;
  size_t n = 0;
  while (n < DDE_KEY_AREA && k[n] != 0) ++n;
  while (n > 0 && k[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(k), n);
}

void write_channel(int fd) {
  if (!g_opt_srt_given) {
    fail(STATUS_BAD_OPTION, 0);
    return;
  }
  uint8_t code;
  uint32_t timeout_error;
  if (std::memcmp(g_opt_srt, "EXECUTE", 7) == 0) {
    code = DDE_EXECUTE;
    timeout_error = DDE_ERR_EXEC_TIMEOUT;
  } else if (std::memcmp(g_opt_srt, "POKE", 4) == 0) {
    code = DDE_POKE;
    timeout_error = DDE_ERR_POKE_TIMEOUT;
  } else {
    fail(STATUS_BAD_OPTION, 0);
    return;
  }
  uint16_t n;
  std::memcpy(&n, g_io_buffer + DDE_KEY_AREA, 2);
  const std::string item = g_opt_key_given ? item_name() : std::string();
  std::string reply;
  uint8_t got = 0;
  if (send_frame(fd, code, item, g_io_buffer + DDE_KEY_AREA + 2, n)) got = read_reply(fd, &reply);
  if (got == DDE_ACK) return;
  fail(STATUS_FAILED, got == DDE_REFUSE ? refusal_number(reply, DDE_ERR_NOT_PROCESSED) : timeout_error);
}

void read_channel(int fd) {
  if (!g_opt_key_given) {
    fail(STATUS_BAD_OPTION, 0);
    return;
  }
  std::string reply;
  uint8_t got = 0;
  if (send_frame(fd, DDE_REQUEST, item_name(), nullptr, 0)) got = read_reply(fd, &reply);
  if (got != DDE_DATA) {
    fail(STATUS_FAILED, got == DDE_REFUSE ? refusal_number(reply, DDE_ERR_NOT_PROCESSED) : DDE_ERR_DATA_TIMEOUT);
    return;
  }
  // The answer goes behind the key area; one the buffer or its 16-bit
  // length cannot hold is refused.
  if (reply.size() > 0xFFFF || buf_io_reserve(DDE_KEY_AREA + 2 + reply.size()) != 0) {
    fail(STATUS_TOO_LONG, 0);
    return;
  }
  const uint16_t n = static_cast<uint16_t>(reply.size());
  std::memcpy(g_io_buffer + DDE_KEY_AREA, &n, 2);
  std::memcpy(g_io_buffer + DDE_KEY_AREA + 2, reply.data(), n);
}

}  // namespace

void dde_driver() {
  g_io_status = 0;
  switch (g_io_op) {
    case CHAN_OP_OPEN:
    case CHAN_OP_COMPLETE_OPEN:
      open_channel();
      return;
    case CHAN_OP_CLOSE:
    case CHAN_OP_END_OF_USE:
      close_channel();
      return;
    case CHAN_OP_RECORD_INDEX:
      return;
    default:
      break;
  }
  auto it = s_conversations.find(g_cur_file);
  if (it == s_conversations.end()) {
    fail(STATUS_FAILED, DDE_ERR_NO_CONV);
    return;
  }
  switch (g_io_op) {
    case CHAN_OP_WRITE:
      write_channel(it->second.fd);
      return;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      read_channel(it->second.fd);
      return;
    default:
      g_io_status = STATUS_FAILED;
      return;
  }
}

void dde_client_reset() {
  for (auto& [file, c] : s_conversations) {
    ::close(c.fd);
    mem_free(c.device);
  }
  s_conversations.clear();
}
