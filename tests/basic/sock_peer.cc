// sock_peer: the scripted TCP peer of the socket-channel sessions.
//
//   sock_peer [-r] ACTION...   (started with SYSTEM "$VELLUM_SOCK_PEER ... >FILE")
//
// Listens on 127.0.0.1 at a port the system picks, writes that port and a
// line end to standard output, and returns once it listens: the script's
// actions then run in a background child (standard output closed), which
// ends after its last action, or after a hang bound of 300 seconds (times
// VELLUM_TEST_TIMEOUT_SCALE). With -r it binds the port without listening,
// so a connect to it is refused, and holds it for 30 seconds (scaled too).
// The peer never waits for a time: it waits for a sign of the session (a
// file the session makes, a byte it sends).
//
// Actions, one per argument (TEXT takes %HH for any byte, so a shell word
// carries CR, LF and quotes):
//   accept          take the next connection (the one before is closed)
//   send:TEXT       send TEXT on the current connection
//   sendfile:PATH   send PATH's bytes
//   mark:FILE       say "what was sent before has arrived" through FILE, a
//                   FIFO the session made and reads (`cat FILE` ends when
//                   the peer has opened and closed it); a FILE that is no
//                   FIFO is made as a plain file
//   await:FILE      wait until the session has opened and closed FILE for
//                   writing (`: > FILE`): it has passed the point the next
//                   action must follow; FILE is made as a FIFO if missing
//   close           close the current connection
//   drain:FILE      read until the client closes; write what came to FILE
//                   (made whole under a temporary name, then renamed)
//   echo            send back what comes, until the client closes
//   lines:N         send N lines "line NNNNNN" CR LF in one go
//   garbage:N:SEED  send N pseudo-random bytes of every value
//   interrupt:FILE  wait for one byte from the client, then for the
//                   process whose id FILE holds to block in a wait for
//                   input, then send it SIGINT
//   relay           take two connections and copy each one's bytes to the
//                   other until both have closed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/peers/peer_socket.h"
#include "tests/support/test_deadline.h"

namespace {

int g_listener = -1;
int g_conn = -1;

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '%' && p[1] != 0 && p[2] != 0) {
      const char hex[3] = {p[1], p[2], 0};
      out.push_back(static_cast<char>(std::strtoul(hex, nullptr, 16)));
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

bool send_all(int fd, const std::string& bytes) {
  return peer_write_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void pause_ms(long ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// The peer's end of a FIFO gate: opens it for writing once the session
// reads it, and closes it, which ends the session's read. A path that is
// no FIFO is made as a plain file (a session that only looks for it).
bool mark(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    FILE* f = std::fopen(path, "w");
    return f != nullptr && std::fclose(f) == 0;
  }
  int fd = -1;
  // Without a reader the open fails at once (ENXIO): the session's `cat`
  // is the sign that it has come to the gate.
  if (!testsupport::wait_until([&] { return (fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
  return close(fd) == 0;
}

// Waits until the session has opened the FIFO `path` for writing and closed
// it: the kernel reports that as a hang-up of the read end.
bool await(const char* path) {
  if (mkfifo(path, 0600) != 0 && errno != EEXIST) return false;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return true;  // a plain file the session made: it has passed already
  }
  const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
  bool done = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buf[64];
    if ((p.revents & POLLIN) != 0 && read(fd, buf, sizeof buf) < 0 && errno != EAGAIN) break;
    done = (p.revents & POLLHUP) != 0;
  }
  close(fd);
  return done;
}

int take_connection() { return peer_accept(g_listener, static_cast<int>(testsupport::hang_deadline().count())); }

// True once `pid` sleeps in the kernel waiting for input (poll, select or a
// socket read): the signal then reaches it inside its READ.
bool blocked_in_read(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char state = 0;
  if (FILE* f = std::fopen((proc + "/stat").c_str(), "r")) {
    char line[512];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    if (const char* close_paren = std::strrchr(line, ')'); close_paren != nullptr && close_paren[1] == ' ') {
      state = close_paren[2];
    }
  }
  if (state != 'S') return false;
  char wchan[128] = {};
  if (FILE* f = std::fopen((proc + "/wchan").c_str(), "r")) {
    const size_t n = std::fread(wchan, 1, sizeof wchan - 1, f);
    std::fclose(f);
    wchan[n] = 0;
  }
  return std::strstr(wchan, "poll") != nullptr || std::strstr(wchan, "select") != nullptr ||
         std::strstr(wchan, "wait_data") != nullptr || std::strstr(wchan, "recv") != nullptr ||
         std::strstr(wchan, "wait_woken") != nullptr;
}

std::string read_to_close(int fd, bool echo) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (echo && !send_all(fd, std::string(buf, static_cast<size_t>(n)))) break;
  }
  return got;
}

void relay() {
  int side[2] = {take_connection(), take_connection()};
  bool open[2] = {side[0] >= 0, side[1] >= 0};
  char buf[4096];
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? side[0] : -1, POLLIN, 0}, {open[1] ? side[1] : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || p[i].revents == 0) continue;
      const ssize_t n = recv(side[i], buf, sizeof buf, 0);
      if (n <= 0) {
        open[i] = false;
        if (open[1 - i]) shutdown(side[1 - i], SHUT_WR);
        continue;
      }
      if (open[1 - i]) send_all(side[1 - i], std::string(buf, static_cast<size_t>(n)));
    }
  }
  for (int fd : side) {
    if (fd >= 0) close(fd);
  }
}

// A socket bound to a loopback port without listening: connects to it
// are refused while it is held.
int bound_only(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

bool run(const char* action) {
  const std::string a = action;
  if (a == "accept") {
    if (g_conn >= 0) close(g_conn);
    g_conn = take_connection();
    return g_conn >= 0;
  }
  if (a == "close") {
    if (g_conn >= 0) close(g_conn);
    g_conn = -1;
    return true;
  }
  if (a.rfind("send:", 0) == 0) return send_all(g_conn, unescape(action + 5));
  if (a.rfind("sendfile:", 0) == 0) {
    FILE* f = std::fopen(action + 9, "rb");
    if (f == nullptr) return false;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return send_all(g_conn, bytes);
  }
  if (a.rfind("mark:", 0) == 0) return mark(action + 5);
  if (a.rfind("await:", 0) == 0) return await(action + 6);
  if (a.rfind("drain:", 0) == 0) {
    const std::string got = read_to_close(g_conn, false);
    const std::string path = action + 6;
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(got.data(), 1, got.size(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (a == "echo") {
    read_to_close(g_conn, true);
    return true;
  }
  if (a.rfind("lines:", 0) == 0) {
    std::string bytes;
    const long n = std::atol(action + 6);
    char line[32];
    for (long i = 1; i <= n; ++i) {
      std::snprintf(line, sizeof line, "line %06ld\r\n", i);
      bytes += line;
    }
    return send_all(g_conn, bytes);
  }
  if (a.rfind("garbage:", 0) == 0) {
    char* rest = nullptr;
    const long n = std::strtol(action + 8, &rest, 10);
    unsigned seed = rest != nullptr && *rest == ':' ? static_cast<unsigned>(std::atol(rest + 1)) : 1;
    std::string bytes;
    for (long i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(seed >> 16));
    }
    return send_all(g_conn, bytes);
  }
  if (a.rfind("interrupt:", 0) == 0) {
    // The client's byte says it is about to wait in a read: the break key
    // goes to it once it waits there.
    char c;
    if (recv(g_conn, &c, 1, 0) != 1) return false;
    FILE* f = std::fopen(action + 10, "r");
    long pid = 0;
    if (f == nullptr || std::fscanf(f, "%ld", &pid) != 1 || pid <= 1) return false;
    std::fclose(f);
    if (!testsupport::wait_until([&] { return blocked_in_read(pid); })) return false;
    return kill(static_cast<pid_t>(pid), SIGINT) == 0;
  }
  if (a == "relay") {
    relay();
    return true;
  }
  std::fprintf(stderr, "sock_peer: unknown action %s\n", action);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool refuse = argc > 1 && std::strcmp(argv[1], "-r") == 0;
  if (refuse) first = 2;
  uint16_t port = 0;
  g_listener = refuse ? bound_only(&port) : peer_listen(0, &port);
  if (g_listener < 0) {
    std::perror("sock_peer");
    return 1;
  }
  std::printf("%u\n", port);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  // The child must not hold the caller's output open: the session harness
  // waits for it to close.
  setsid();
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  alarm(static_cast<unsigned>(testsupport::deadline(std::chrono::seconds(300)).count() / 1000));
  if (refuse) {
    pause_ms(static_cast<long>(testsupport::deadline(std::chrono::seconds(30)).count()));
    return 0;
  }
  for (int i = first; i < argc; ++i) {
    if (!run(argv[i])) return 1;
  }
  if (g_conn >= 0) close(g_conn);
  return 0;
}
