// svsqlgate's listener: one forked child per connection, single-threaded,
// at most max_children at once. At the limit a connection is accepted and
// closed at once (with a log line), so that the client fails its log-in
// instead of waiting in the queue.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/os_listen.h"
#include "remote/sqlgate.h"

namespace {

int set_int(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

}  // namespace

int sqlgate_listen(const std::string& address) { return os_listen_on(address, "5675"); }

int sqlgate_bound_port(int fd) { return os_bound_port(fd); }

int sqlgate_socket_options(int fd) {
  // A vanished client's held rows must be freed within the bound, not
  // after the system's two hours: probes after KeepIdle seconds of
  // silence, and a reply left unacknowledged gives up after UserTimeout.
  const unsigned timeout_ms = g_sqlgate.user_timeout * 1000u;
  return set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1) && set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(g_sqlgate.keep_idle)) &&
         set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(g_sqlgate.keep_interval)) &&
         set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(g_sqlgate.keep_count)) &&
         setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms) == 0;
}

int sqlgate_serve(int listener) {
  const int wake = os_wake_install();
  if (wake < 0) return 1;
  std::set<pid_t> children;
  while (!g_os_stop) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      os_wake_drain();
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) children.erase(done);
    if (g_os_stop || n <= 0 || (fds[1].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const std::string who = os_peer_text(peer);
    if (children.size() >= g_sqlgate.max_children) {
      sqlgate_log(LOG_WARNING, "refused %s: %zu connections served", who.c_str(), children.size());
      close(conn);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      os_wake_forget();
      close(listener);
      if (!sqlgate_socket_options(conn)) {
        sqlgate_log(LOG_ERR, "socket options of %s: %s", who.c_str(), std::strerror(errno));
        _exit(1);
      }
      sqlgate_log(LOG_INFO, "connection from %s", who.c_str());
      sqlgate_session(conn);
      close(conn);
      _exit(0);
    }
    if (pid < 0) sqlgate_log(LOG_ERR, "cannot serve %s: %s", who.c_str(), std::strerror(errno));
    if (pid > 0) children.insert(pid);
    close(conn);
  }
  sqlgate_log(LOG_INFO, "stopped listening; %zu connections go on", children.size());
  return 0;
}
