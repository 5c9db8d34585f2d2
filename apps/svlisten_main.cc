// svlisten: the outside listener of the data server. It accepts TCP
// connections and starts one QVSERV per connection with the connected
// socket on descriptor 3 (SVSOCKHNDL "3") and the server folder current.
//
//   svlisten [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-q QVSERV] [ARGUMENT]
//
//   -a  the address to bind (default 127.0.0.1:5680; "[::]:5680" for IPv6)
//   -d  the server folder (default: the current folder)
//   -n  the most sessions at once (default 64); at the limit a connection
//       is accepted and closed at once, so that the client fails with 103
//       instead of waiting in its start-up
//   -q  the QVSERV program (default: QVSERV beside svlisten)
//   ARGUMENT  passed to QVSERV: an IPL file name or a task id
//
// It creates "TERMINAL" (empty, mode 0644) in the server folder when it is
// missing, so that every session can hold a task number. Each start and
// end (pid, peer, exit code or signal) goes to syslog and standard error.
// SIGTERM stops the listening; running sessions go on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

int g_wake[2] = {-1, -1};  // self-pipe: SIGCHLD and SIGTERM
volatile sig_atomic_t g_stop = 0;

void on_signal(int sig) {
  if (sig == SIGTERM) g_stop = 1;
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  if (write(g_wake[1], &byte, 1) < 0) {
  }
  errno = saved;
}

void log_line(int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  std::fprintf(stderr, "svlisten: %s\n", text);
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    // An IPv4 client of a dual-stack socket is shown dotted, as QVSERV does.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    port = ntohs(a->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// "host:port" or "[v6]:port" -> a listening socket, -1 on failure.
int listen_on(const std::string& address) {
  std::string host = address, port = "5680";
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return -1;
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The port actually bound (for "-a 127.0.0.1:0"), printed for tests.
int bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

std::string default_qvserv(const char* argv0) {
  std::string self = argv0;
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) self.assign(buffer, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/QVSERV";
}

// The environment of a session: ours, with SVSOCKHNDL=3 (ELGROUP, SVCNF7,
// SVCHANNELS and the event sink pass through as they are).
std::vector<char*> session_environment(std::vector<std::string>* store) {
  store->clear();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SVSOCKHNDL=", 11) != 0) store->push_back(*e);
  }
  store->push_back("SVSOCKHNDL=3");
  std::vector<char*> out;
  for (std::string& s : *store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Session {
  std::string peer;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:5680";
  std::string folder;
  std::string qvserv;
  long limit = 64;
  std::string argument;
  int opt;
  while ((opt = getopt(argc, argv, "a:d:n:q:h")) != -1) {
    switch (opt) {
      case 'a': address = optarg; break;
      case 'd': folder = optarg; break;
      case 'n': limit = std::strtol(optarg, nullptr, 10); break;
      case 'q': qvserv = optarg; break;
      default:
        std::fprintf(stderr, "usage: %s [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-q QVSERV] [ARGUMENT]\n",
                     argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  if (optind < argc) argument = argv[optind];
  if (limit < 1) limit = 1;
  if (qvserv.empty()) qvserv = default_qvserv(argv[0]);
  openlog("svlisten", LOG_PID, LOG_DAEMON);
  if (!folder.empty() && chdir(folder.c_str()) != 0) {
    log_line(LOG_ERR, "cannot enter %s: %s", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const int terminal = open("TERMINAL", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (terminal >= 0) close(terminal);

  const int listener = listen_on(address);
  if (listener < 0) {
    log_line(LOG_ERR, "cannot listen on %s", address.c_str());
    return 1;
  }
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("svlisten: listening on port %d\n", bound_port(listener));
  std::fflush(stdout);

  std::map<pid_t, Session> sessions;
  std::vector<std::string> env_store;
  int open_listener = listener;
  while (open_listener >= 0 || !sessions.empty()) {
    pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {open_listener, POLLIN, 0}};
    const int n = poll(fds, open_listener >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = sessions.find(done);
      const std::string peer = it != sessions.end() ? it->second.peer : "?";
      if (WIFSIGNALED(status)) {
        log_line(LOG_INFO, "session %d of %s ended by signal %d", static_cast<int>(done), peer.c_str(),
                 WTERMSIG(status));
      } else {
        log_line(LOG_INFO, "session %d of %s ended with exit code %d", static_cast<int>(done), peer.c_str(),
                 WEXITSTATUS(status));
      }
      if (it != sessions.end()) sessions.erase(it);
    }
    if (g_stop && open_listener >= 0) {
      close(open_listener);
      open_listener = -1;
      log_line(LOG_INFO, "stopped listening; %zu sessions go on", sessions.size());
      continue;
    }
    if (open_listener < 0 || n <= 0 || (fds[1].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int conn = accept4(open_listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const std::string who = peer_text(peer);
    if (static_cast<long>(sessions.size()) >= limit) {
      log_line(LOG_WARNING, "refused %s: %ld sessions running", who.c_str(), limit);
      close(conn);
      continue;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 3 clears close-on-exec there; the accepted descriptor
    // itself stays close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, conn, 3);
    std::vector<char*> args = {const_cast<char*>(qvserv.c_str())};
    if (!argument.empty()) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env = session_environment(&env_store);
    pid_t child = 0;
    const int rc = posix_spawn(&child, qvserv.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(conn);
    if (rc != 0) {
      log_line(LOG_ERR, "cannot start %s for %s: %s", qvserv.c_str(), who.c_str(), std::strerror(rc));
      continue;
    }
    sessions[child] = Session{who};
    log_line(LOG_INFO, "session %d started for %s", static_cast<int>(child), who.c_str());
  }
  return 0;
}
