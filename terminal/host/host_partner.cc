// The front-end partner's messages: a Unix-domain socket per session in
// the user's runtime folder, named by the task id, mode 0600, whose path
// the session's children find in VELLUM_PARTNER. Only a peer running as
// our user is served: a partner can type into the session (SYSTEM among
// what it could type) and end it. Every frame's length is checked against
// its cap before its payload is read; a bad frame closes that connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/dde.h"
#include "interpreter/main_loop.h"
#include "terminal/host/host.h"
#include "terminal/host/partner_format.h"
#include "terminal/terminal.h"

namespace {

constexpr size_t PEERS_MAX = 8;

struct PartnerPeer {
  int fd;
  std::vector<uint8_t> in;
};

int s_listen = -1;
DdeAcceptGate s_gate;
std::string s_path;
dev_t s_dev = 0;
ino_t s_ino = 0;
std::vector<PartnerPeer> s_peers;
int s_partner = -1;         // the remembered partner's connection
bool s_raw_block = false;   // inside STX "HST" ... STX "THS"
bool s_registered = false;

// "**cF" + two characters + "**": the letter pairs that name one byte.
struct PairByte {
  char pair[3];
  uint8_t byte;
};
const PairByte PAIRS[] = {{"PU", 150}, {"PD", 151}, {"CI", 157}, {"CD", 158}, {"LI", 10},
                          {"LD", 4},   {"LA", 155}, {"RA", 156}, {"UA", 153}, {"DA", 154},
                          {"HM", 159}, {"TR", 9},   {"TL", 152}, {"CR", 13}};

bool ends_with(const std::string& s, const char* tail, size_t n) {
  return s.size() >= n && std::memcmp(s.data() + s.size() - n, tail, n) == 0;
}

// The key a mnemonic names: its bytes appended, or false (left as typed).
bool mnemonic_key(const uint8_t* two, std::string* out) {
  if (two[0] >= '0' && two[0] <= '9' && two[1] >= '0' && two[1] <= '9') {
    const int n = (two[0] - '0') * 10 + (two[1] - '0');
    if (n == 0) return false;
    const uint8_t* bytes = nullptr;
    const int len = host_definition_key(n, &bytes);
    if (len <= 0) return false;
    out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
    return true;
  }
  for (const PairByte& p : PAIRS) {
    if (two[0] == static_cast<uint8_t>(p.pair[0]) && two[1] == static_cast<uint8_t>(p.pair[1])) {
      out->push_back(static_cast<char>(p.byte));
      return true;
    }
  }
  return false;
}

void type_bytes(const std::string& keys) {
  if (g_term_instance != nullptr) {
    for (const char c : keys) gui_term_queue_key(static_cast<uint8_t>(c));
  } else {
    dde_type_chars(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
  }
}

void close_peer(size_t i) {
  if (s_peers[i].fd == s_partner) s_partner = -1;
  ::close(s_peers[i].fd);
  s_peers.erase(s_peers.begin() + static_cast<long>(i));
}

// Handles one frame.
void handle(int fd, uint32_t code, const uint8_t* payload, uint32_t n) {
  switch (code) {
    case PARTNER_TEXT:
      type_bytes(gui_partner_text(payload, n));
      break;
    case PARTNER_REGISTER:
    case PARTNER_REGISTER_HIDE:
      s_partner = fd;
      break;
    case PARTNER_FORGET:
      s_partner = -1;
      break;
    case PARTNER_RELEASE:
      // Ends the session through RELEASE at the pump, as a quit message.
      g_quit_now = 1;
      break;
    default:
      // 0, 4..16 and 99: nothing to act on here (the frame is the user's
      // own terminal); other codes are not handled.
      break;
  }
}

// Reads and handles what a peer sent: false to close the connection.
bool serve(PartnerPeer* p) {
  for (;;) {
    // Never more than one frame's worth held; the header says first.
    uint8_t buf[PARTNER_HEADER_SIZE + PARTNER_PAYLOAD_MAX];
    size_t want = sizeof buf;
    if (p->in.size() >= PARTNER_HEADER_SIZE) {
      const PartnerHeader h = partner_get_header(p->in.data());
      if (h.length > PARTNER_PAYLOAD_MAX) return false;
      want = PARTNER_HEADER_SIZE + h.length - p->in.size();
    } else {
      want = PARTNER_HEADER_SIZE - p->in.size();
    }
    if (want > 0) {
      const ssize_t r = ::recv(p->fd, buf, want, MSG_DONTWAIT);
      if (r == 0) return false;  // a frame cut short is dropped with it
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      p->in.insert(p->in.end(), buf, buf + r);
    }
    if (p->in.size() < PARTNER_HEADER_SIZE) continue;
    const PartnerHeader h = partner_get_header(p->in.data());
    if (h.length > PARTNER_PAYLOAD_MAX) return false;
    if (p->in.size() < PARTNER_HEADER_SIZE + h.length) continue;
    handle(p->fd, h.code, p->in.data() + PARTNER_HEADER_SIZE, h.length);
    p->in.clear();
    if (s_listen < 0) return false;  // the session ended under the frame
  }
}

void accept_peers() {
  for (int fd; (fd = dde_accept_own(s_listen)) >= 0;) {
    if (s_peers.size() >= PEERS_MAX) {
      ::close(fd);
      continue;
    }
    s_peers.push_back(PartnerPeer{fd, {}});
  }
  dde_gate_accepted(&s_gate);
}

bool bind_at(const std::string& path) {
  s_listen = dde_listen_path(path, &s_dev, &s_ino);
  s_gate = DdeAcceptGate{};
  if (s_listen >= 0) dde_gate_arm(&s_gate, s_listen);
  return s_listen >= 0;
}

}  // namespace

std::string gui_partner_text(const uint8_t* text, size_t n) {
  std::string in(reinterpret_cast<const char*>(text), n);
  static const char OPEN[] = "\x02HST";
  static const char CLOSE[] = "\x02THS";
  if (!s_raw_block && in.compare(0, 4, OPEN) == 0) {
    s_raw_block = true;
    in.erase(0, 4);
  }
  if (s_raw_block) {
    if (ends_with(in, CLOSE, 4)) {
      in.resize(in.size() - 4);
      s_raw_block = false;
    }
    return in;
  }
  std::string out;
  for (size_t i = 0; i < in.size();) {
    if (i + 8 <= in.size() && in.compare(i, 4, "**cF") == 0 && in.compare(i + 6, 2, "**") == 0 &&
        mnemonic_key(reinterpret_cast<const uint8_t*>(in.data() + i + 4), &out)) {
      i += 8;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

void gui_partner_reset_text() { s_raw_block = false; }

std::string gui_partner_path(const char* task_id) {
  const std::string dir = dde_runtime_dir();
  if (dir.empty() || task_id == nullptr || *task_id == 0) return {};
  std::string name = "partner-";
  for (const char* p = task_id; *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c <= 0x20 || c == 0x7F) return {};
    name.push_back(*p);
  }
  return dir + "/" + name;
}

int gui_partner_open(const char* task_id) {
  if (s_listen >= 0) return 1;
  const std::string base = gui_partner_path(task_id);
  if (base.empty()) return 0;
  // Sessions of the same task id may start and end at this very moment:
  // the name can change hands between two looks, so a few rounds settle it.
  bool bound = false;
  for (int round = 0; round < 5 && !bound; ++round) {
    s_path = base;
    if (bind_at(s_path)) {
      bound = true;
      break;
    }
    int error = 0;
    const int probe = dde_connect_path(s_path, &error);
    struct stat st{};
    if (probe >= 0) {
      // A live session of the same task id holds the name: this one takes
      // a name of its own, which its children find in the environment.
      ::close(probe);
      s_path = base + "-" + std::to_string(getpid());
      if (::lstat(s_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) {
        ::unlink(s_path.c_str());  // an earlier process of this pid left it
      }
      bound = bind_at(s_path);
      break;
    }
    if (error == ECONNREFUSED && ::lstat(s_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == getuid()) {
      // Nobody answers: a stale socket of ours, replaced in the next round.
      ::unlink(s_path.c_str());
    } else if (error != ENOENT && error != ECONNREFUSED) {
      break;  // not ours, or not a socket: the session goes on without one
    }
  }
  if (!bound) return 0;
  static bool s_at_exit = false;
  if (!s_at_exit) s_at_exit = std::atexit(gui_partner_close) == 0;
  ::setenv("VELLUM_PARTNER", s_path.c_str(), 1);
  if (!s_registered) {
    s_registered = sys_pump_register(gui_partner_poll, s_listen) && sys_pump_watch(gui_partner_wait_fds);
  }
  return 1;
}

void gui_partner_poll() {
  if (s_listen < 0) return;
  if (dde_gate_due(&s_gate)) accept_peers();
  for (size_t i = 0; i < s_peers.size();) {
    if (!serve(&s_peers[i])) {
      close_peer(i);
    } else {
      ++i;
    }
  }
}

int gui_partner_wait_fds(pollfd* fds, int cap) {
  int n = 0;
  for (const PartnerPeer& p : s_peers) {
    if (n < cap) fds[n++] = pollfd{p.fd, POLLIN, 0};
  }
  return n;
}

void gui_partner_close() {
  if (s_listen < 0) return;
  // The remembered partner learns that the session ends.
  if (s_partner >= 0) {
    uint8_t frame[PARTNER_HEADER_SIZE];
    partner_put_header(frame, PARTNER_FORGET, 0);
    const ssize_t w = ::send(s_partner, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
  }
  while (!s_peers.empty()) close_peer(s_peers.size() - 1);
  struct stat st{};
  if (::lstat(s_path.c_str(), &st) == 0 && st.st_dev == s_dev && st.st_ino == s_ino) ::unlink(s_path.c_str());
  ::close(s_listen);
  s_listen = -1;
  s_partner = -1;
  s_raw_block = false;
}
