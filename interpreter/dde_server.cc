// The DDE server of the session: the socket of service "B", its peers and
// their frames, served from the message pump without blocking.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/console_io.h"
#include "interpreter/dde.h"
#include "interpreter/dde_format.h"
#include "interpreter/main_loop.h"

namespace {

constexpr size_t PEERS_MAX = 16;
constexpr int SHUTDOWN_WAIT_MS = 1000;

struct Peer {
  int fd;
  bool connected;  // the topic "BASIC" was accepted
  std::vector<uint8_t> in;
};

int s_listen_fd = -1;
bool s_registered = false;
DdeAcceptGate s_gate;
bool s_initialised = false;
std::string s_path;
dev_t s_sock_dev = 0;
ino_t s_sock_ino = 0;
std::vector<Peer> s_peers;

void send_frame(int fd, uint8_t code, const uint8_t* data, uint32_t n) {
  dde_send_frame(fd, code, std::string(), data, n);
}

void send_refuse(int fd, uint32_t error) {
  const uint8_t e[2] = {static_cast<uint8_t>(error >> 8), static_cast<uint8_t>(error)};
  send_frame(fd, DDE_REFUSE, e, 2);
}

// Handles one whole frame; false to end the connection.
bool handle_frame(Peer* p, const DdeFrameHeader& h, const uint8_t* name, const uint8_t* data) {
  switch (h.code) {
    case DDE_CONNECT:
      if (h.name_len == std::strlen(DDE_TOPIC) && std::memcmp(name, DDE_TOPIC, h.name_len) == 0) {
        p->connected = true;
        send_frame(p->fd, DDE_ACK, nullptr, 0);
      } else {
        send_refuse(p->fd, DDE_ERR_NO_CONV);
      }
      return true;
    case DDE_EXECUTE:
    case DDE_POKE:
      if (!p->connected) {
        send_refuse(p->fd, DDE_ERR_NO_CONV);
        return true;
      }
      dde_type_chars(data, h.data_len);
      send_frame(p->fd, DDE_ACK, nullptr, 0);
      return true;
    case DDE_REQUEST:
    case DDE_ADVISE:
      send_refuse(p->fd, DDE_ERR_NOT_PROCESSED);
      return true;
    case DDE_DISCONNECT:
      return false;
    default:
      return false;  // replies are not requests
  }
}

// Reads what the peer sent and handles every whole frame; false to close.
bool serve_peer(Peer* p) {
  for (;;) {
    uint8_t buf[4096];
    const ssize_t r = ::recv(p->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      p->in.insert(p->in.end(), buf, buf + r);
      // Never hold more than one frame's worth that is not yet whole.
      if (p->in.size() > DDE_HEADER_SIZE + DDE_NAME_MAX + DDE_DATA_MAX + sizeof buf) return false;
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  size_t at = 0;
  while (p->in.size() - at >= DDE_HEADER_SIZE) {
    DdeFrameHeader h;
    if (!dde_get_header(p->in.data() + at, &h)) return false;
    const size_t total = DDE_HEADER_SIZE + h.name_len + h.data_len;
    if (p->in.size() - at < total) break;
    const uint8_t* name = p->in.data() + at + DDE_HEADER_SIZE;
    if (!handle_frame(p, h, name, name + h.name_len)) return false;
    at += total;
  }
  p->in.erase(p->in.begin(), p->in.begin() + static_cast<long>(at));
  return true;
}

void accept_peers() {
  for (int fd; (fd = dde_accept_own(s_listen_fd)) >= 0;) {
    if (s_peers.size() >= PEERS_MAX) {
      ::close(fd);
      continue;
    }
    s_peers.push_back(Peer{fd, false, {}});
  }
  dde_gate_accepted(&s_gate);
}

bool unsafe_char(char c) { return c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Binds the listening socket at s_path (mode 0600); false on failure.
bool bind_socket() {
  s_listen_fd = dde_listen_path(s_path, &s_sock_dev, &s_sock_ino);
  s_gate = DdeAcceptGate{};
  if (s_listen_fd >= 0) dde_gate_arm(&s_gate, s_listen_fd);
  return s_listen_fd >= 0;
}

// 1: another session of ours answers; 0: nobody (stale or absent);
// -1: something that is not ours.
int probe_socket() {
  int error = 0;
  const int fd = dde_connect_path(s_path, &error);
  if (fd < 0) return error == ECONNREFUSED || error == ENOENT ? 0 : -1;
  const int result = dde_peer_is_us(fd) ? 1 : -1;
  ::close(fd);
  return result;
}

}  // namespace

int dde_listen_path(const std::string& path, dev_t* dev, ino_t* ino) {
  // The socket is bound and listening under a name of this process first
  // and then linked to its final name, which fails when the name exists:
  // another process never sees the final name without a listener behind
  // it, so a refused connection there really is a stale socket.
  const std::string temp = path + "." + std::to_string(getpid()) + ".new";
  sockaddr_un a{};
  if (temp.size() >= sizeof a.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, temp.c_str(), temp.size() + 1);
  ::unlink(temp.c_str());  // left by an earlier process of this pid
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return -1;
  }
  struct stat st{};
  const bool ok = ::listen(fd, 8) == 0 && ::link(temp.c_str(), path.c_str()) == 0 &&
                  ::lstat(path.c_str(), &st) == 0;
  const int saved = errno;
  ::unlink(temp.c_str());
  if (!ok) {
    ::close(fd);
    errno = saved;
    return -1;
  }
  *dev = st.st_dev;
  *ino = st.st_ino;
  return fd;
}

int dde_accept_own(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Only the session's own user may type into it.
    if (dde_peer_is_us(fd)) return fd;
    ::close(fd);
  }
}

void dde_gate_arm(DdeAcceptGate* gate, int listen_fd) {
  struct sigaction current{};
  if (::sigaction(SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
    return;  // SIGIO would end the process, or never be seen
  }
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd, F_SETOWN, ::getpid()) != 0 ||
      ::fcntl(listen_fd, F_SETFL, flags | O_ASYNC) != 0) {
    return;
  }
  gate->on_signal = true;
}

bool dde_gate_due(DdeAcceptGate* gate) {
  if (gate->on_signal && !gate->owed && gate->seen == g_pump_events) return false;
  // Read before accepting: a connection that comes during the accepts
  // signals a count this turn has not seen.
  gate->seen = g_pump_events;
  gate->owed = false;
  return true;
}

void dde_gate_accepted(DdeAcceptGate* gate) {
  // A connection left waiting (no descriptor free) sends no new signal.
  if (errno != EAGAIN && errno != EWOULDBLOCK) gate->owed = true;
}

bool dde_peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

int dde_connect_path(const std::string& path, int* error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool dde_send_frame(int fd, uint8_t code, const std::string& name, const uint8_t* data, uint32_t n) {
  if (name.size() > DDE_NAME_MAX || n > DDE_DATA_MAX) return false;
  uint8_t h[DDE_HEADER_SIZE];
  dde_put_header(h, DdeFrameHeader{code, static_cast<uint16_t>(name.size()), n});
  std::string frame(reinterpret_cast<char*>(h), sizeof h);
  frame += name;
  frame.append(reinterpret_cast<const char*>(data), n);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t r = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool dde_service_name_ok(const std::string& service) {
  if (service.empty() || service == "." || service == ".." || service.size() > 64) return false;
  for (char c : service) {
    if (unsafe_char(c)) return false;
  }
  return true;
}

std::string dde_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    dir = "/tmp/vellum-" + std::to_string(getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  }
  // Ours, a folder, not a link, and closed to others.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (xdg == nullptr && (st.st_mode & 077) != 0)) {
    return std::string();
  }
  return dir;
}

std::string dde_socket_path(const std::string& service) {
  if (!dde_service_name_ok(service)) return std::string();
  const std::string dir = dde_runtime_dir();
  if (dir.empty()) return std::string();
  const std::string path = dir + "/vellum-dde-" + service;
  // Refused rather than cut: a cut name would be another socket.
  if (path.size() + 5 >= sizeof(sockaddr_un{}.sun_path)) return std::string();
  return path;
}

bool dde_registered() { return s_registered; }

void dde_type_chars(const uint8_t* text, size_t n) {
  size_t len = 0;
  while (len < n && text[len] != 0) ++len;
  con_queue_keys(text, len);
}

void dde_poll() {
  if (s_listen_fd < 0) return;
  if (dde_gate_due(&s_gate)) accept_peers();
  for (size_t i = 0; i < s_peers.size();) {
    if (!serve_peer(&s_peers[i])) {
      ::close(s_peers[i].fd);
      s_peers.erase(s_peers.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

int dde_init() {
  if (s_initialised) return 1;
  s_path = dde_socket_path(DDE_SERVICE);
  if (s_path.empty()) return 0;
  // The lock file beside the socket serialises sessions that start
  // together: only its holder probes, reclaims and binds.
  const std::string lock_path = s_path + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return 0;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int locked;
  do {
    locked = ::fcntl(lock_fd, F_OFD_SETLKW, &fl);
  } while (locked != 0 && errno == EINTR);
  int result = 0;
  if (locked == 0) {
    const int probe = probe_socket();
    if (probe == 1) {
      result = 1;  // another session serves "B"
    } else if (probe == 0) {
      // Nobody accepts there: a stale socket is ours to replace.
      ::unlink(s_path.c_str());
      if (bind_socket()) {
        s_registered = true;
        result = 1;
      }
    }
  }
  ::close(lock_fd);  // releases the lock
  if (result == 1) {
    s_initialised = true;
    if (s_registered) {
      sys_pump_register(dde_poll);
      g_con_keys_pumped = true;
    }
    std::atexit(dde_shutdown);
  }
  return result;
}

void dde_shutdown() {
  if (!s_registered) return;
  // The peers learn that the session ends; they get a bounded time to go.
  for (Peer& p : s_peers) {
    send_frame(p.fd, DDE_DISCONNECT, nullptr, 0);
    ::shutdown(p.fd, SHUT_WR);
  }
  for (Peer& p : s_peers) {
    pollfd w{p.fd, POLLIN, 0};
    if (::poll(&w, 1, SHUTDOWN_WAIT_MS) > 0) {
      uint8_t sink[256];
      while (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    ::close(p.fd);
  }
  s_peers.clear();
  // Only the socket this session bound is removed.
  struct stat st{};
  if (::lstat(s_path.c_str(), &st) == 0 && st.st_dev == s_sock_dev && st.st_ino == s_sock_ino) {
    if (::unlink(s_path.c_str()) != 0) std::fputs("DdeKill: CAN NOT UNREGISTER\n", stderr);
  }
  if (s_listen_fd >= 0) ::close(s_listen_fd);
  s_listen_fd = -1;
  s_registered = false;
  g_con_keys_pumped = false;
}

void dde_session_reset() {
  dde_client_reset();
  dde_shutdown();
  s_initialised = false;
}
