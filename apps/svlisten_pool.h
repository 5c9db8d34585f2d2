// svlisten's pool of started QVSERVs: how a QVSERV is started (program,
// argument, environment, signal mask), the thread that starts members so
// that a start never holds up an accept, and the pool's bookkeeping of its
// members (ready, offered a connection, retired, replaced when old or when
// the files a start reads have changed). apps/svlisten_main.cc says what
// the pool is for and how a connection reaches a member.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interpreter/os_env.h"
#include "platform/os_clock.h"
#include "platform/os_fdpass.h"

extern char** environ;

// svlisten's log: syslog and standard error (svlisten_main.cc).
void svlisten_log(int priority, const char* format, ...);

// The environment of a session: ours, with SVSOCKHNDL=3 (ELGROUP, SVCNF7,
// SVCHANNELS and the event sink pass through as they are).
inline std::vector<char*> session_environment(std::vector<std::string>* store, bool pooled) {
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
inline std::string start_files_stamp(const std::string& ipl_file) {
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

  // Keeps the pool to its size and the members still wanted for waiting
  // connections (extra): the starts not begun beyond that are dropped and
  // the members beyond it let go, those still starting first, so that a
  // burst never leaves more members waiting than the size.
  void trim(size_t extra) {
    if (spawner_ == nullptr || stopped_) return;
    const size_t want = size_ + extra;
    if (members_.size() + starting_ > want && starting_ > 0) {
      starting_ -= std::min(starting_, spawner_->cancel());
    }
    while (members_.size() > want) {
      size_t at = 0;  // the oldest ready member, unless one still starts
      for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i].ready) at = i;
      }
      retire(&members_[at]);
      members_.erase(members_.begin() + static_cast<long>(at));
    }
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
        svlisten_log(LOG_ERR, "cannot start %s for the pool: %s", starter_.qvserv.c_str(), std::strerror(error));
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
      svlisten_log(LOG_WARNING, "pool member %d ended while waiting", static_cast<int>(m.pid));
      return;
    }
    svlisten_log(LOG_ERR, "pool member %d ended before it was ready", static_cast<int>(m.pid));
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
