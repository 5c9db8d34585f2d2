// svlisten: the outside listener of the data server. It accepts TCP
// connections and gives each a QVSERV of its own, with the connected
// socket on descriptor 3 (SVSOCKHNDL "3") and the server folder current:
// one of its pool (below), or one started for the connection.
//
//   svlisten [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-P POOL] [-q QVSERV] [ARGUMENT]
//
//   -a  the address to bind (default 127.0.0.1:5680; "[::]:5680" for IPv6)
//   -d  the server folder (default: the current folder)
//   -n  the most sessions at once (default 64)
//   -p  the most sessions of one client address at once (default 32), so
//       that one address cannot take every slot
//   -P  the QVSERVs kept started and waiting for a connection (default 8;
//       0: each connection starts its own)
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
// (counted as a session), which is sooner than a start of its own. A
// waiting QVSERV ends when its socket pair closes: when svlisten ends it,
// stops, or goes away. Since settings and the IPL are read at start, the
// waiting ones are replaced after a minute, and at the next connection
// after "QVI.INI", the IPL file or "IPLPRM.TXT" has changed.
#include <arpa/inet.h>
#include <fcntl.h>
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
std::vector<char*> session_environment(std::vector<std::string>* store, bool pooled) {
  store->clear();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "SVSOCKHNDL=", 11) != 0 && std::strncmp(*e, "SVPOOL=", 7) != 0) store->push_back(*e);
  }
  store->push_back("SVSOCKHNDL=3");
  if (pooled) store->push_back("SVPOOL=1");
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

// How QVSERV is started: the program, its argument, and the environment.
struct Starter {
  std::string qvserv;
  std::string argument;
  // The signal mask a QVSERV starts with: the listener's own at its start,
  // whichever thread starts it (the pool's starter blocks every signal).
  sigset_t mask;

  // A QVSERV with fd on its descriptor 3: the pid, or 0 (the error number
  // in *error).
  pid_t spawn(int fd, bool pooled, int* error) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 3 clears close-on-exec there; fd itself stays close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    std::vector<char*> args = {const_cast<char*>(qvserv.c_str())};
    if (!argument.empty()) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> store;
    std::vector<char*> env = session_environment(&store, pooled);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    *error = posix_spawn(&child, qvserv.c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return *error == 0 ? child : 0;
  }
};

// The files a QVSERV reads at its start, as their state on disk: a
// waiting QVSERV started before a change is replaced.
std::string start_files_stamp(const std::string& ipl_file) {
  std::string stamp;
  const std::string files[] = {g_path_settings_ini, ipl_file, std::string(g_path_config) + "IPLPRM.TXT"};
  for (const std::string& f : files) {
    struct stat st {};
    if (stat(f.c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    char part[96];
    std::snprintf(part, sizeof part, "%llu.%ld.%lld.%llu;", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino));
    stamp += part;
  }
  return stamp;
}

constexpr int64_t MEMBER_LIFE_MS = 60000;  // a waiting QVSERV is replaced after this
constexpr int64_t MEMBER_ACK_MS = 2000;    // the wait for a hand-over's acknowledgement
constexpr int64_t REFILL_PAUSE_MS = 20;    // a pause in connections that ends a burst

struct Member {
  pid_t pid = 0;
  int channel = -1;  // our end of its socket pair
  bool ready = false;
  int64_t born_ms = 0;
  std::string stamp;
};

// Starts pool members on a thread of its own: a start blocks its caller
// until the new program runs, which would hold up the next accept.
class Spawner {
 public:
  explicit Spawner(const Starter& starter) : starter_(starter) {
    if (pipe2(notify_, O_CLOEXEC | O_NONBLOCK) != 0) notify_[0] = notify_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
    for (const Member& m : done_) close(m.channel);
    close(notify_[0]);
    close(notify_[1]);
  }
  int notify_fd() const { return notify_[0]; }
  void request(size_t n, const std::string& stamp) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wanted_ += n;
      stamp_ = stamp;
    }
    wake_.notify_one();
  }
  // Drops the starts not begun yet: how many.
  size_t cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = wanted_;
    wanted_ = 0;
    return n;
  }
  // The members started since the last call; *error: the error number of
  // a start that failed since, else 0.
  std::vector<Member> take(int* error) {
    char drain[64];
    while (read(notify_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Member> out;
    out.swap(done_);
    *error = failed_ ? (error_ != 0 ? error_ : EAGAIN) : 0;
    failed_ = false;
    return out;
  }

 private:
  void run() {
    // Signals are the main thread's.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || wanted_ > 0; });
      if (quit_) return;
      --wanted_;
      const std::string stamp = stamp_;
      lock.unlock();
      Member m;
      int pair[2];
      int error = 0;
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
      } else {
        m.pid = starter_.spawn(pair[1], true, &error);
        close(pair[1]);
        if (m.pid == 0) {
          close(pair[0]);
        } else {
          m.channel = pair[0];
          m.born_ms = os_steady_ms();
          m.stamp = stamp;
        }
      }
      lock.lock();
      if (m.pid != 0) {
        done_.push_back(m);
      } else {
        failed_ = true;
        error_ = error;
        wanted_ = 0;  // the main thread asks again later
      }
      const char byte = 1;
      if (write(notify_[1], &byte, 1) < 0) {
        // The pipe is full: the main thread has a wake-up pending already.
      }
    }
  }

  const Starter& starter_;
  int notify_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t wanted_ = 0;
  bool quit_ = false;
  bool failed_ = false;
  int error_ = 0;
  std::string stamp_;
  std::vector<Member> done_;
};

class Pool {
 public:
  Pool(size_t size, const Starter& starter, std::string ipl_file)
      : size_(size), starter_(starter), ipl_file_(std::move(ipl_file)) {
    if (size_ > 0) spawner_ = std::make_unique<Spawner>(starter_);
    stamp_ = start_files_stamp(ipl_file_);
  }
  ~Pool() {
    stop();
    spawner_.reset();
  }

  // Asks for members up to the size (none once stopped, none for a while
  // after a start failed).
  // While connections come in a burst, the ready half of the pool serves
  // them without the starts of its replacements beside them; the pool is
  // made up once the burst pauses, or at once below half. extra: members
  // wanted beyond the size (connections waiting for one).
  void fill(size_t extra = 0) {
    if (spawner_ == nullptr || stopped_) return;
    const int64_t now = os_steady_ms();
    if (now < retry_at_ || (ready() * 2 >= size_ && now < last_offer_ms_ + REFILL_PAUSE_MS && extra == 0)) return;
    const size_t have = members_.size() + starting_;
    if (have >= size_ + extra) return;
    const size_t more = size_ + extra - have;
    starting_ += more;
    spawner_->request(more, stamp_);
  }

  void poll_fds(std::vector<pollfd>* out) const {
    if (spawner_ != nullptr) out->push_back({spawner_->notify_fd(), POLLIN, 0});
    for (const Member& m : members_) out->push_back({m.channel, POLLIN, 0});
  }

  // Acts on what poll reported for the pool's pollfds: new members, a
  // member ready, or a member ended (its socket pair closed). Replaces
  // old members.
  void service(const pollfd* fds, size_t n) {
    if (spawner_ == nullptr) return;
    const size_t count = members_.size();
    std::vector<Member> keep;
    const int64_t now = os_steady_ms();
    for (size_t i = 0; i < count; ++i) {
      Member& m = members_[i];
      bool gone = false;
      if (i + 1 < n && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char byte = 0;
        const ssize_t got = read(m.channel, &byte, 1);
        if (got == 1 && byte == 'R') {
          m.ready = true;
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          lost(m);
          gone = true;
        }
      }
      if (!gone && m.ready && now - m.born_ms >= MEMBER_LIFE_MS) gone = true;
      if (gone) {
        retire(&m);
      } else {
        keep.push_back(m);
      }
    }
    members_.swap(keep);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      int error = 0;
      for (Member& m : spawner_->take(&error)) {
        if (starting_ > 0) --starting_;
        if (stopped_ || m.stamp != stamp_) {
          retire(&m);
        } else {
          members_.push_back(m);
        }
      }
      if (error != 0) {
        log_line(LOG_ERR, "cannot start %s for the pool: %s", starter_.qvserv.c_str(), std::strerror(error));
        starting_ = 0;
        retry_at_ = os_steady_ms() + 1000;
      }
    }
  }

  // Milliseconds until the pool needs the loop again: a member due for
  // replacement, or the next try after a failed start; -1: none.
  int timeout_ms() const {
    if (spawner_ == nullptr || stopped_) return -1;
    const int64_t now = os_steady_ms();
    int64_t next = -1;
    if (members_.size() + starting_ < size_) {
      const int64_t at = std::max(retry_at_, ready() * 2 >= size_ ? last_offer_ms_ + REFILL_PAUSE_MS : 0);
      next = at > now ? at - now : 0;
    }
    for (const Member& m : members_) {
      if (!m.ready) continue;
      int64_t left = m.born_ms + MEMBER_LIFE_MS - now;
      if (left < 0) left = 0;
      if (next < 0 || left < next) next = left;
    }
    return static_cast<int>(next);
  }

  // Sends conn to a ready member: the member (its channel now the
  // caller's, to wait for the acknowledgement), or pid 0 when none is
  // ready. The caller still owns conn.
  Member offer(int conn) {
    const std::string now_stamp = start_files_stamp(ipl_file_);
    if (now_stamp != stamp_) {
      // Changed settings or IPL: the waiting members go; new ones read them.
      stamp_ = now_stamp;
      for (Member& m : members_) retire(&m);
      members_.clear();
      return Member{};
    }
    for (size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i].ready) continue;
      Member m = members_[i];
      members_.erase(members_.begin() + static_cast<long>(i));
      last_offer_ms_ = os_steady_ms();
      if (os_fd_send(m.channel, conn, 'C')) return m;
      // Gone before it could take it.
      retire(&m);
      --i;
    }
    return Member{};
  }

  // Ends every member (they end on the close of their socket pairs) and
  // starts no more.
  void stop() {
    stopped_ = true;
    if (spawner_ != nullptr) starting_ -= std::min(starting_, spawner_->cancel());
    for (Member& m : members_) retire(&m);
    members_.clear();
  }

  // A member that was offered a connection and did not acknowledge it:
  // killed, so that it cannot serve the connection beside its fallback.
  void drop(Member* m) {
    kill(m->pid, SIGKILL);
    retire(m);
  }
  // Whether pid is a member let go or ended; forgets a let-go one.
  bool reaped(pid_t pid) {
    if (retired_.erase(pid) != 0) return true;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].pid != pid) continue;
      lost(members_[i]);
      close(members_[i].channel);
      members_.erase(members_.begin() + static_cast<long>(i));
      return true;
    }
    return false;
  }
  bool waiting_for_ends() const { return !retired_.empty() || starting_ > 0; }
  size_t ready() const {
    size_t n = 0;
    for (const Member& m : members_) n += m.ready ? 1 : 0;
    return n;
  }
  // Whether a member is on its way to being ready.
  bool coming() const {
    if (stopped_) return false;
    if (starting_ > 0) return true;
    for (const Member& m : members_) {
      if (!m.ready) return true;
    }
    return false;
  }

 private:
  // A member that ended on its own. One that ended before it was ready
  // could not start (a bad IPL file, say): the next start waits a second
  // rather than repeat the failure at once.
  void lost(const Member& m) {
    if (m.ready) {
      log_line(LOG_WARNING, "pool member %d ended while waiting", static_cast<int>(m.pid));
      return;
    }
    log_line(LOG_ERR, "pool member %d ended before it was ready", static_cast<int>(m.pid));
    retry_at_ = os_steady_ms() + 1000;
  }

  void retire(Member* m) {
    if (m->channel >= 0) close(m->channel);
    m->channel = -1;
    retired_.insert(m->pid);
  }

  size_t size_;
  const Starter& starter_;
  std::string ipl_file_;
  std::string stamp_;
  bool stopped_ = false;
  size_t starting_ = 0;   // asked of the spawner, not yet back
  int64_t retry_at_ = 0;  // after a failed start, the next try
  int64_t last_offer_ms_ = 0;
  std::unique_ptr<Spawner> spawner_;
  std::vector<Member> members_;
  std::set<pid_t> retired_;
};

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

// A connection sent to a member, until it says it has taken it.
struct Handover {
  Member member;
  int conn = -1;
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
  int opt;
  while ((opt = getopt(argc, argv, "a:d:n:p:P:q:h")) != -1) {
    switch (opt) {
      case 'a': address = optarg; break;
      case 'd': folder = optarg; break;
      case 'n': limit = std::strtol(optarg, nullptr, 10); break;
      case 'p': per_address = std::strtol(optarg, nullptr, 10); break;
      case 'P': pool_size = std::strtol(optarg, nullptr, 10); break;
      case 'q': starter.qvserv = optarg; break;
      default:
        std::fprintf(stderr,
                     "usage: %s [-a ADDRESS:PORT] [-d FOLDER] [-n MAX] [-p MAX] [-P POOL] [-q QVSERV] [ARGUMENT]\n",
                     argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  if (optind < argc) starter.argument = argv[optind];
  if (limit < 1) limit = 1;
  if (per_address < 1) per_address = 1;
  if (pool_size < 0) pool_size = 0;
  if (pool_size > 256) pool_size = 256;
  if (starter.qvserv.empty()) starter.qvserv = default_qvserv(argv[0]);
  const std::string& qvserv = starter.qvserv;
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
  // The IPL file QVSERV reads: an argument of more than four characters
  // names it.
  Pool pool(static_cast<size_t>(pool_size), starter, starter.argument.size() > 4 ? starter.argument : "IPLSERV.TXT");
  pool.fill();
  std::printf("svlisten: listening on port %d\n", os_bound_port(listener));
  std::fflush(stdout);

  std::map<pid_t, Session> sessions;
  std::vector<Handover> handovers;
  std::deque<Queued> queued;
  // A QVSERV of its own for a connection.
  auto spawn_for = [&](int conn, const std::string& who, const std::string& host) {
    int error = 0;
    const pid_t child = starter.spawn(conn, false, &error);
    close(conn);
    if (child == 0) {
      log_line(LOG_ERR, "cannot start %s for %s: %s", qvserv.c_str(), who.c_str(), std::strerror(error));
      return;
    }
    sessions[child] = Session{who, host};
    log_line(LOG_INFO, "session %d started for %s", static_cast<int>(child), who.c_str());
  };
  // To a ready member: false when none is ready.
  auto offer = [&](int conn, const std::string& who, const std::string& host) {
    const Member member = pool.offer(conn);
    if (member.pid == 0) return false;
    // Counted from now; started once it acknowledges.
    sessions[member.pid] = Session{who, host};
    handovers.push_back(Handover{member, conn, who, os_steady_ms() + MEMBER_ACK_MS});
    pool.fill();
    return true;
  };
  // A session ended by a signal may have left its registry entry; the
  // entries are swept before the sessions are next counted.
  bool sweep = false;
  auto session_ended = [&](pid_t done, int status) {
    auto it = sessions.find(done);
    const std::string peer = it != sessions.end() ? it->second.peer : "?";
    if (WIFEXITED(status) && WEXITSTATUS(status) == SRV_EXIT_NO_LOGON) {
      log_line(LOG_NOTICE, "session %d of %s ended without a reply: no log-on within %u s", static_cast<int>(done),
               peer.c_str(), deadline);
    } else if (WIFSIGNALED(status)) {
      sweep = true;
      log_line(LOG_INFO, "session %d of %s ended by signal %d", static_cast<int>(done), peer.c_str(),
               WTERMSIG(status));
    } else {
      log_line(LOG_INFO, "session %d of %s ended with exit code %d", static_cast<int>(done), peer.c_str(),
               WEXITSTATUS(status));
    }
    if (it != sessions.end()) sessions.erase(it);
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
          close(h.conn);
          log_line(LOG_INFO, "session %d started for %s", static_cast<int>(h.member.pid), h.who.c_str());
          if (h.reaped) session_ended(h.member.pid, h.status);
          continue;
        }
        if (!failed) {
          still.push_back(h);
          continue;
        }
        log_line(LOG_WARNING, "pool member %d did not take the connection of %s", static_cast<int>(h.member.pid),
                 h.who.c_str());
        auto it = sessions.find(h.member.pid);
        Session s = it != sessions.end() ? it->second : Session{h.who, os_peer_host(h.who)};
        if (it != sessions.end()) sessions.erase(it);
        if (h.reaped) {
          close(h.member.channel);
        } else {
          pool.drop(&h.member);
        }
        spawn_for(h.conn, s.peer, s.host);
      }
      handovers.swap(still);
      pool.service(fds.data() + pool_at, fds.size() - pool_at);
      while (!queued.empty() && offer(queued.front().conn, queued.front().who, queued.front().host)) {
        queued.pop_front();
      }
      // Waited too long, or no member is coming any more.
      while (!queued.empty() && (os_steady_ms() >= queued.front().deadline_ms || !pool.coming())) {
        spawn_for(queued.front().conn, queued.front().who, queued.front().host);
        queued.pop_front();
      }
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
      log_line(LOG_INFO, "stopped listening; %zu sessions go on", sessions.size());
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
    long of_host = sessions_of(sessions, host);
    for (const Queued& q : queued) of_host += q.host == host ? 1 : 0;
    const long running = static_cast<long>(sessions.size() + queued.size());
    if (running >= limit || of_host >= per_address) {
      if (running >= limit) {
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
