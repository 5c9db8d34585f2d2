// svlisten: the outside listener of the data server. It accepts TCP
// connections and gives each a QVSERV of its own, with the connected
// socket on descriptor 3 (SVSOCKHNDL "3") and the server folder current:
// one of its pool (below), or one started for the connection.
//
//   svlisten [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-P POOL] [-q QVSERV] [ARGUMENT]
//
//   -a  the address to bind (default 127.0.0.1:5680; "[::]:5680" for IPv6)
//   -d  the server folder (default: the current folder)
//   -n  the most sessions at once (1 to 4096, default 64)
//   -p  the most sessions of one client address at once (1 to 4096,
//       default 32), so that one address cannot take every slot
//   -P  the QVSERVs kept started and waiting for a connection (0 to 256,
//       default 8; 0: each connection starts its own)
//   -q  the QVSERV program (default: QVSERV beside svlisten)
//   ARGUMENT  passed to QVSERV: an IPL file name or a task id
//
// A number out of its range or with anything but digits, a port past
// 65535, an unknown option or a second ARGUMENT is refused with a message
// naming it (exit 64); -h and --help print the usage, --version the
// version.
//
// A session holds its place under the limits while its client is
// connected (apps/svlisten_sessions.h): a connection its client has closed
// frees the place at once, not when its QVSERV has ended.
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
// start and, after a session has ended by a signal (the one way an entry
// outlives its process), before it next counts its sessions. Each start
// and end (pid, peer, exit code or signal) goes to syslog and standard
// error. SIGTERM stops the listening and ends the waiting QVSERVs;
// running sessions go on.
//
// The pool. Starting a QVSERV (program load, settings, IPL, session state)
// costs far more than its log-on, so -P N keeps N of them started, each
// past its IPL and waiting on a socket pair (on its descriptor 3, with
// SVPOOL=1) for a connection. An accepted connection that passes the
// limits is handed to a waiting one with SCM_RIGHTS; it takes descriptor 3
// over, as if it had inherited the connection, acknowledges, and runs the
// session from there: its log-on deadline starts at the hand-over. A
// waiting QVSERV is no session: it has no registry entry and no task
// number and does not count against -n or -p. When the one chosen does not
// acknowledge, the connection gets a QVSERV of its own, started for it as
// without a pool; when none is ready, it waits a little for one on its way
// (counted as a session; dropped when its client closes it meanwhile),
// which is sooner than a start of its own. Members started for waiting
// connections are let go once none waits, so that no more than -P wait. A
// waiting QVSERV ends when its socket pair closes: when svlisten ends it,
// stops, or goes away. Since settings and the IPL are read at start, the
// waiting ones are replaced after a minute, and at the next connection
// after "QVI.INI", the IPL file or "IPLPRM.TXT" has changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interpreter/os_env.h"
#include "platform/os_clock.h"
#include "platform/os_fdpass.h"
#include "platform/os_listen.h"
#include "platform/os_refusals.h"
#include "platform/os_usage.h"
#include "engines/wire/wire_reply.h"
#include "server/server.h"
#include "apps/svlisten_pool.h"
#include "apps/svlisten_sessions.h"

extern char** environ;

void svlisten_log(int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  std::fprintf(stderr, "svlisten: %s\n", text);
}

namespace {

const OsUsage USAGE = {
    "svlisten", "[-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-P POOL] [-q QVSERV] [ARGUMENT]",
    "Listens for data-server connections and gives each a QVSERV of its own.\n"
    "  -a ADDRESS:PORT  the address to bind (default 127.0.0.1:5680; port 0 picks a free one)\n"
    "  -d FOLDER        the server folder (default: the current folder)\n"
    "  -n MAX           the most sessions at once, 1 to 4096 (default 64)\n"
    "  -p MAX           the most sessions of one client address, 1 to 4096 (default 32)\n"
    "  -P POOL          the QVSERVs kept started and waiting, 0 to 256 (default 8)\n"
    "  -q QVSERV        the QVSERV program (default: QVSERV beside svlisten)\n"
    "  ARGUMENT         passed to QVSERV: an IPL file name or a task id\n"
    "  -h, --help       this text;  --version  the version\n"
    "Exit status: 0 stopped by SIGTERM, 1 cannot listen or enter the folder, 64 usage.\n"};
constexpr long MAX_SESSIONS = 4096;
constexpr long MAX_POOL = 256;

std::string default_qvserv(const char* argv0) {
  std::string self = argv0;
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) self.assign(buffer, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/QVSERV";
}

void note_refusal(const std::string& peer, const char* what) {
  svlisten_log(LOG_NOTICE, "refused connection of %s %s", peer.c_str(), what);
}

// How long an accepted connection waits for a member on its way before it
// gets a QVSERV of its own.
constexpr int64_t QUEUE_MS = 500;

// An accepted connection while every member is still starting: one of
// them is ready sooner than a QVSERV started for it, in a burst of
// connections.
struct Queued {
  int conn = -1;
  std::string who;
  std::string host;
  int64_t deadline_ms = 0;
};

// A connection sent to a member, until it says it has taken it (the
// connection is the member's session's watch meanwhile).
struct Handover {
  Member member;
  std::string who;
  int64_t deadline_ms = 0;
  bool reaped = false;  // the member has ended and been waited for
  int status = 0;       // then its wait status
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:5680";
  std::string folder;
  Starter starter;
  pthread_sigmask(SIG_SETMASK, nullptr, &starter.mask);
  long limit = 64;
  long per_address = 32;
  long pool_size = 8;
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  opterr = 0;  // the refusals below name the option in their own words
  int opt;
  // getopt_long with no long options names a wrong "--word" whole.
  static const option NONE[] = {{nullptr, 0, nullptr, 0}};
  while ((opt = getopt_long(argc, argv, ":a:d:n:p:P:q:", NONE, nullptr)) != -1) {
    switch (opt) {
      case 'a':
        address = optarg;
        if (std::string host, port; !os_listen_split(address, "5680", &host, &port)) {
          return os_usage_refuse(USAGE, "-a %s: the port must be a number from 0 to 65535", optarg);
        }
        break;
      case 'd': folder = optarg; break;
      case 'n':
        if (!os_usage_count(optarg, 1, MAX_SESSIONS, &limit)) {
          return os_usage_refuse(USAGE, "-n %s: the sessions at once must be a number from 1 to %ld", optarg,
                                 MAX_SESSIONS);
        }
        break;
      case 'p':
        if (!os_usage_count(optarg, 1, MAX_SESSIONS, &per_address)) {
          return os_usage_refuse(USAGE, "-p %s: the sessions of one address must be a number from 1 to %ld",
                                 optarg, MAX_SESSIONS);
        }
        break;
      case 'P':
        if (!os_usage_count(optarg, 0, MAX_POOL, &pool_size)) {
          return os_usage_refuse(USAGE, "-P %s: the pool must be a number from 0 to %ld", optarg, MAX_POOL);
        }
        break;
      case 'q': starter.qvserv = optarg; break;
      case ':': return os_usage_refuse(USAGE, "-%c needs a value", optopt);
      default:
        if (optopt == 0) return os_usage_refuse(USAGE, "unknown option %s", argv[optind - 1]);
        return os_usage_refuse(USAGE, "unknown option -%c", optopt);
    }
  }
  if (optind < argc) starter.argument = argv[optind];
  if (argc - optind > 1) return os_usage_refuse(USAGE, "one ARGUMENT at most, not %s", argv[optind + 1]);
  if (starter.qvserv.empty()) starter.qvserv = default_qvserv(argv[0]);
  const std::string& qvserv = starter.qvserv;
  openlog("svlisten", LOG_PID, LOG_DAEMON);
  if (!folder.empty() && chdir(folder.c_str()) != 0) {
    svlisten_log(LOG_ERR, "cannot enter %s: %s", folder.c_str(), std::strerror(errno));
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
    svlisten_log(LOG_ERR, "cannot listen on %s", address.c_str());
    return 1;
  }
  const int wake = os_wake_install();
  if (wake < 0) return 1;
  // The IPL file QVSERV reads: an argument of more than four characters
  // names it.
  Pool pool(static_cast<size_t>(pool_size), starter, starter.argument.size() > 4 ? starter.argument : "IPLSERV.TXT");
  pool.fill();
  std::printf("svlisten: listening on port %d\n", os_bound_port(listener));
  std::fflush(stdout);

  ListenerSessions sessions;
  std::vector<Handover> handovers;
  std::deque<Queued> queued;
  // A QVSERV of its own for a connection.
  auto spawn_for = [&](int conn, const std::string& who, const std::string& host) {
    int error = 0;
    const pid_t child = starter.spawn(conn, false, &error);
    if (child == 0) {
      close(conn);
      svlisten_log(LOG_ERR, "cannot start %s for %s: %s", qvserv.c_str(), who.c_str(), std::strerror(error));
      return;
    }
    sessions.add(child, who, host, conn);
    svlisten_log(LOG_INFO, "session %d started for %s", static_cast<int>(child), who.c_str());
  };
  // To a ready member: false when none is ready.
  auto offer = [&](int conn, const std::string& who, const std::string& host) {
    const Member member = pool.offer(conn);
    if (member.pid == 0) return false;
    // Counted from now; started once it acknowledges.
    sessions.add(member.pid, who, host, conn);
    handovers.push_back(Handover{member, who, os_steady_ms() + MEMBER_ACK_MS});
    pool.fill();
    return true;
  };
  // Queued connections whose clients have gone need no session.
  auto drop_gone_queued = [&]() {
    std::vector<int> fds;
    for (const Queued& q : queued) fds.push_back(q.conn);
    const std::vector<bool> gone = clients_gone(fds);
    std::deque<Queued> still;
    for (size_t i = 0; i < queued.size(); ++i) {
      if (!gone[i]) {
        still.push_back(queued[i]);
        continue;
      }
      svlisten_log(LOG_INFO, "connection of %s closed by the client before its session", queued[i].who.c_str());
      close(queued[i].conn);
    }
    queued.swap(still);
  };
  // A session ended by a signal may have left its registry entry; the
  // entries are swept before the sessions are next counted.
  bool sweep = false;
  auto session_ended = [&](pid_t done, int status) {
    const ListenerSession* it = sessions.find(done);
    const std::string peer = it != nullptr ? it->peer : "?";
    if (WIFEXITED(status) && WEXITSTATUS(status) == SRV_EXIT_NO_LOGON) {
      svlisten_log(LOG_NOTICE, "session %d of %s ended without a reply: no log-on within %u s", static_cast<int>(done),
               peer.c_str(), deadline);
    } else if (WIFSIGNALED(status)) {
      sweep = true;
      svlisten_log(LOG_INFO, "session %d of %s ended by signal %d", static_cast<int>(done), peer.c_str(),
               WTERMSIG(status));
    } else {
      svlisten_log(LOG_INFO, "session %d of %s ended with exit code %d", static_cast<int>(done), peer.c_str(),
               WEXITSTATUS(status));
    }
    sessions.erase(done);
  };
  int open_listener = listener;
  while (open_listener >= 0 || !sessions.empty() || !refusals.waiting.empty() || pool.waiting_for_ends() ||
         !queued.empty()) {
    std::vector<pollfd> fds = {{wake, POLLIN, 0}, {open_listener, POLLIN, 0}};
    os_refusal_poll_fds(refusals, &fds);
    const size_t handovers_at = fds.size();
    for (const Handover& h : handovers) fds.push_back({h.member.channel, POLLIN, 0});
    const size_t pool_at = fds.size();
    pool.poll_fds(&fds);
    int timeout = os_refusal_timeout_ms(refusals);
    auto sooner = [&timeout](int64_t t) {
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = static_cast<int>(t);
    };
    sooner(pool.timeout_ms());
    const int64_t now = os_steady_ms();
    for (const Handover& h : handovers) sooner(h.deadline_ms > now ? h.deadline_ms - now : 0);
    if (!queued.empty()) sooner(queued.front().deadline_ms > now ? queued.front().deadline_ms - now : 0);
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      os_wake_drain();
    }
    if (n >= 0) {
      os_refusal_service(&refusals, fds.data() + 2, handovers_at - 2);
      // Hand-overs: acknowledged, or a connection that gets a QVSERV of
      // its own.
      std::vector<Handover> still;
      const int64_t at = os_steady_ms();
      for (size_t i = 0; i < handovers.size(); ++i) {
        Handover& h = handovers[i];
        bool taken = false, failed = at >= h.deadline_ms;
        if ((fds[handovers_at + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char byte = 0;
          const ssize_t got = read(h.member.channel, &byte, 1);
          taken = got == 1 && byte == 'A';
          failed = !taken && !(got < 0 && (errno == EINTR || errno == EAGAIN));
        }
        if (taken) {
          close(h.member.channel);
          svlisten_log(LOG_INFO, "session %d started for %s", static_cast<int>(h.member.pid), h.who.c_str());
          if (h.reaped) session_ended(h.member.pid, h.status);
          continue;
        }
        if (!failed) {
          still.push_back(h);
          continue;
        }
        svlisten_log(LOG_WARNING, "pool member %d did not take the connection of %s", static_cast<int>(h.member.pid),
                 h.who.c_str());
        ListenerSession s;
        const int conn = sessions.take_connection(h.member.pid, &s);
        if (h.reaped) {
          close(h.member.channel);
        } else {
          pool.drop(&h.member);
        }
        if (conn >= 0) {
          spawn_for(conn, s.peer, s.host);
        } else {
          svlisten_log(LOG_INFO, "connection of %s closed by the client before its session", h.who.c_str());
        }
      }
      handovers.swap(still);
      pool.service(fds.data() + pool_at, fds.size() - pool_at);
      drop_gone_queued();
      while (!queued.empty() && offer(queued.front().conn, queued.front().who, queued.front().host)) {
        queued.pop_front();
      }
      // Waited too long, or no member is coming any more.
      while (!queued.empty() && (os_steady_ms() >= queued.front().deadline_ms || !pool.coming())) {
        spawn_for(queued.front().conn, queued.front().who, queued.front().host);
        queued.pop_front();
      }
      // Members asked for queued connections that no longer wait go.
      pool.trim(std::min(queued.size(), static_cast<size_t>(pool_size)));
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pool.reaped(done)) continue;
      bool offered = false;
      for (Handover& h : handovers) {
        if (h.member.pid != done) continue;
        // Its hand-over decides on the next pass: acknowledged (the byte
        // waits in its socket pair), or the connection gets a QVSERV of
        // its own.
        h.reaped = offered = true;
        h.status = status;
        h.deadline_ms = 0;
      }
      if (offered) continue;
      session_ended(done, status);
    }
    if (g_os_stop && open_listener >= 0) {
      close(open_listener);
      open_listener = -1;
      pool.stop();
      for (const Queued& q : queued) spawn_for(q.conn, q.who, q.host);
      queued.clear();
      svlisten_log(LOG_INFO, "stopped listening; %zu sessions go on", sessions.size());
      continue;
    }
    if (open_listener < 0) continue;
    pool.fill(std::min(queued.size(), static_cast<size_t>(pool_size)));
    if (n <= 0 || (fds[1].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int conn = accept4(open_listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const std::string who = os_peer_text(peer);
    const std::string host = os_peer_host(who);
    if (sweep) {
      srv_registry_sweep(qvserv.c_str());
      sweep = false;
    }
    // Closed connections free their places before the limits are judged.
    sessions.sweep();
    drop_gone_queued();
    long of_host = sessions.connected_of(host);
    for (const Queued& q : queued) of_host += q.host == host ? 1 : 0;
    const long running = sessions.connected() + static_cast<long>(queued.size());
    const long ending = sessions.ending();
    if (running >= limit || of_host >= per_address || ending >= limit) {
      if (running >= limit) {
        svlisten_log(LOG_WARNING, "refused %s: %ld sessions running", who.c_str(), limit);
      } else if (ending >= limit) {
        svlisten_log(LOG_WARNING, "refused %s: %ld sessions ending", who.c_str(), ending);
      } else {
        svlisten_log(LOG_WARNING, "refused %s: %ld sessions of %s running", who.c_str(), of_host, host.c_str());
      }
      if (!os_refusal_add(&refusals, conn, who)) {
        svlisten_log(LOG_WARNING, "closed %s at once: %zu refused connections wait", who.c_str(),
                 refusals.waiting.size());
        close(conn);
      }
      continue;
    }
    if (queued.empty() && offer(conn, who, host)) continue;
    if (pool.coming()) {
      queued.push_back(Queued{conn, who, host, os_steady_ms() + QUEUE_MS});
      pool.fill(std::min(queued.size(), static_cast<size_t>(pool_size)));
      continue;
    }
    spawn_for(conn, who, host);
  }
  return 0;
}
