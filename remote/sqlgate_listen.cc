// svsqlgate's listener: one forked child per connection, single-threaded,
// at most max_children at once and max_per_address of one client address.
// Past a limit no child is forked: the refused connection is greeted, its
// log-in answered with a failed log-in (153, the client's "could not
// connect to foreign database") and closed, so that the client fails its
// log-in instead of waiting in the queue; the reason goes to the log.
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
#include <map>
#include <string>
#include <vector>

#include "platform/os_listen.h"
#include "platform/os_refusals.h"
#include "remote/sqlgate.h"

namespace {

int set_int(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

void note_refusal(const std::string& peer, const char* what) {
  sqlgate_log(LOG_NOTICE, "refused connection of %s %s", peer.c_str(), what);
}

// The greeting of a session and a log-in reply that the client takes as a
// failed log-in.
constexpr uint8_t GREETING[10] = {0, 10, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t LOGIN_REFUSED[10] = {0, 10, 153, 0, 0, 0, 0, 0, 0, 0};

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
  std::map<pid_t, std::string> children;  // pid -> the client's address
  OsRefusals refusals;
  refusals.greeting.assign(reinterpret_cast<const char*>(GREETING), sizeof GREETING);
  refusals.reply.assign(reinterpret_cast<const char*>(LOGIN_REFUSED), sizeof LOGIN_REFUSED);
  refusals.wait_ms = (g_sqlgate.logon_deadline != 0 ? g_sqlgate.logon_deadline : 5) * 1000u;
  // A refused connection costs a descriptor only, never a process.
  refusals.cap = g_sqlgate.max_children < 32 ? 64 : 2 * size_t{g_sqlgate.max_children};
  refusals.note = note_refusal;
  while (!g_os_stop) {
    std::vector<pollfd> fds = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
    os_refusal_poll_fds(refusals, &fds);
    const int n = poll(fds.data(), fds.size(), os_refusal_timeout_ms(refusals));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      os_wake_drain();
    }
    if (n >= 0) os_refusal_service(&refusals, fds.data() + 2, fds.size() - 2);
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) children.erase(done);
    if (g_os_stop || n <= 0 || (fds[1].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const std::string who = os_peer_text(peer);
    const std::string host = os_peer_host(who);
    size_t of_host = 0;
    for (const auto& c : children) of_host += c.second == host ? 1 : 0;
    if (children.size() >= g_sqlgate.max_children || of_host >= g_sqlgate.max_per_address) {
      if (children.size() >= g_sqlgate.max_children) {
        sqlgate_log(LOG_WARNING, "refused %s: %zu connections served", who.c_str(), children.size());
      } else {
        sqlgate_log(LOG_WARNING, "refused %s: %zu connections of %s served", who.c_str(), of_host, host.c_str());
      }
      if (!os_refusal_add(&refusals, conn, who)) {
        sqlgate_log(LOG_WARNING, "closed %s at once: %zu refused connections wait", who.c_str(),
                    refusals.waiting.size());
        close(conn);
      }
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      os_wake_forget();
      close(listener);
      for (const OsRefusal& w : refusals.waiting) close(w.fd);
      if (!sqlgate_socket_options(conn)) {
        sqlgate_log(LOG_ERR, "socket options of %s: %s", who.c_str(), std::strerror(errno));
        _exit(1);
      }
      sqlgate_log(LOG_INFO, "connection from %s", who.c_str());
      if (!sqlgate_session(conn)) {
        sqlgate_log(LOG_NOTICE, "connection of %s ended: no log-in within %u s", who.c_str(), g_sqlgate.logon_deadline);
      }
      close(conn);
      _exit(0);
    }
    if (pid < 0) sqlgate_log(LOG_ERR, "cannot serve %s: %s", who.c_str(), std::strerror(errno));
    if (pid > 0) children[pid] = host;
    close(conn);
  }
  for (const OsRefusal& w : refusals.waiting) close(w.fd);
  sqlgate_log(LOG_INFO, "stopped listening; %zu connections go on", children.size());
  return 0;
}
