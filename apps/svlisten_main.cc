// svlisten: the outside listener of the data server. It accepts TCP
// connections and starts one QVSERV per connection with the connected
// socket on descriptor 3 (SVSOCKHNDL "3") and the server folder current.
//
//   svlisten [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-q QVSERV] [ARGUMENT]
//
//   -a  the address to bind (default 127.0.0.1:5680; "[::]:5680" for IPv6)
//   -d  the server folder (default: the current folder)
//   -n  the most sessions at once (default 64)
//   -p  the most sessions of one client address at once (default 32), so
//       that one address cannot take every slot
//   -q  the QVSERV program (default: QVSERV beside svlisten)
//   ARGUMENT  passed to QVSERV: an IPL file name or a task id
//
// A connection past either limit starts no session: its log-on is answered
// with the log-on refusal ("NOTALLOWED", which the client shows as a
// rejected client) and the connection closed; one that sends nothing
// within QVSERV's LogonDeadline ([QVSERV] of "QVI.INI", 5 s by default) is
// closed without a reply. Each refusal is logged with its reason, and so
// is a session that ended because it never logged on.
//
// It creates "TERMINAL" (empty, mode 0644) in the server folder when it is
// missing, so that every session can hold a task number, and removes the
// registry entries (".qvserv-sessions") of sessions that are gone at its
// start and whenever it counts its sessions. Each start and end (pid,
// peer, exit code or signal) goes to syslog and standard error. SIGTERM
// stops the listening; running sessions go on.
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

#include "interpreter/os_env.h"
#include "platform/os_listen.h"
#include "platform/os_refusals.h"
#include "engines/wire/wire_reply.h"
#include "server/server.h"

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
  std::string host;  // the peer's address alone
};

void note_refusal(const std::string& peer, const char* what) {
  log_line(LOG_NOTICE, "refused connection of %s %s", peer.c_str(), what);
}

long sessions_of(const std::map<pid_t, Session>& sessions, const std::string& host) {
  long n = 0;
  for (const auto& s : sessions) n += s.second.host == host ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:5680";
  std::string folder;
  std::string qvserv;
  long limit = 64;
  long per_address = 32;
  std::string argument;
  int opt;
  while ((opt = getopt(argc, argv, "a:d:n:p:q:h")) != -1) {
    switch (opt) {
      case 'a': address = optarg; break;
      case 'd': folder = optarg; break;
      case 'n': limit = std::strtol(optarg, nullptr, 10); break;
      case 'p': per_address = std::strtol(optarg, nullptr, 10); break;
      case 'q': qvserv = optarg; break;
      default:
        std::fprintf(stderr,
                     "usage: %s [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-q QVSERV] [ARGUMENT]\n",
                     argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  if (optind < argc) argument = argv[optind];
  if (limit < 1) limit = 1;
  if (per_address < 1) per_address = 1;
  if (qvserv.empty()) qvserv = default_qvserv(argv[0]);
  openlog("svlisten", LOG_PID, LOG_DAEMON);
  if (!folder.empty() && chdir(folder.c_str()) != 0) {
    log_line(LOG_ERR, "cannot enter %s: %s", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const int terminal = open("TERMINAL", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (terminal >= 0) close(terminal);
  // The sessions' settings: the log-on deadline bounds the wait for the
  // log-on of a refused connection as it bounds a session's.
  os_paths(1);
  srv_settings_load();
  const uint32_t deadline = g_srv_settings.logon_deadline != 0 ? g_srv_settings.logon_deadline : 5;
  OsRefusals refusals;
  uint8_t refusal[64] = {};
  refusals.reply.assign(reinterpret_cast<const char*>(refusal), wire_put_logon_refusal(refusal));
  refusals.wait_ms = deadline * 1000u;
  // A refused connection costs a descriptor only, never a process.
  refusals.cap = static_cast<size_t>(limit < 32 ? 64 : 2 * limit);
  refusals.note = note_refusal;
  srv_registry_sweep(qvserv.c_str());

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
  while (open_listener >= 0 || !sessions.empty() || !refusals.waiting.empty()) {
    std::vector<pollfd> fds = {{wake, POLLIN, 0}, {open_listener, POLLIN, 0}};
    os_refusal_poll_fds(refusals, &fds);
    const int n = poll(fds.data(), fds.size(), os_refusal_timeout_ms(refusals));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      os_wake_drain();
    }
    if (n >= 0) os_refusal_service(&refusals, fds.data() + 2, fds.size() - 2);
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = sessions.find(done);
      const std::string peer = it != sessions.end() ? it->second.peer : "?";
      if (WIFEXITED(status) && WEXITSTATUS(status) == SRV_EXIT_NO_LOGON) {
        log_line(LOG_NOTICE, "session %d of %s ended without a reply: no log-on within %u s",
                 static_cast<int>(done), peer.c_str(), deadline);
      } else if (WIFSIGNALED(status)) {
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
    const std::string host = os_peer_host(who);
    // Entries of sessions killed with -9 go when the sessions are counted.
    srv_registry_sweep(qvserv.c_str());
    const long of_host = sessions_of(sessions, host);
    if (static_cast<long>(sessions.size()) >= limit || of_host >= per_address) {
      if (static_cast<long>(sessions.size()) >= limit) {
        log_line(LOG_WARNING, "refused %s: %ld sessions running", who.c_str(), limit);
      } else {
        log_line(LOG_WARNING, "refused %s: %ld sessions of %s running", who.c_str(), of_host, host.c_str());
      }
      if (!os_refusal_add(&refusals, conn, who)) {
        log_line(LOG_WARNING, "closed %s at once: %zu refused connections wait", who.c_str(),
                 refusals.waiting.size());
        close(conn);
      }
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
    sessions[child] = Session{who, host};
    log_line(LOG_INFO, "session %d started for %s", static_cast<int>(child), who.c_str());
  }
  return 0;
}
