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

#include "platform/os_listen.h"

extern char** environ;

namespace {

void log_line(int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  std::fprintf(stderr, "svlisten: %s\n", text);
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

  const int listener = os_listen_on(address, "5680");
  if (listener < 0) {
    log_line(LOG_ERR, "cannot listen on %s", address.c_str());
    return 1;
  }
  const int wake = os_wake_install();
  if (wake < 0) return 1;
  std::printf("svlisten: listening on port %d\n", os_bound_port(listener));
  std::fflush(stdout);

  std::map<pid_t, Session> sessions;
  std::vector<std::string> env_store;
  int open_listener = listener;
  while (open_listener >= 0 || !sessions.empty()) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {open_listener, POLLIN, 0}};
    const int n = poll(fds, open_listener >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      os_wake_drain();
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
    if (g_os_stop && open_listener >= 0) {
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
    const std::string who = os_peer_text(peer);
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
