// svlisten's sessions as the limits count them. A session holds its place
// under -n and -p while its client is connected, not until its QVSERV has
// noticed the close, ended and been waited for: a client that connects and
// closes at a high rate would otherwise find its own closed connections
// holding every place of its address. So svlisten keeps its own copy of
// each session's connection (the watch) and looks at it before it judges a
// limit: a connection whose client has closed or reset it frees its place
// at once, and the copy is closed then. A QVSERV whose client has gone ends
// by itself soon; while as many of them as -n are still ending, a new
// connection is refused as at the limit, so that a flood of short
// connections cannot start processes without bound.
//
// The copy is closed when the session's QVSERV has been waited for at the
// latest, so a session's end still reaches its client at once (SIGCHLD
// wakes the accept loop).
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

struct ListenerSession {
  std::string peer;
  std::string host;  // the peer's address alone
  int watch = -1;    // our copy of the connection while the client is there
};

// Whether the client of each connection has closed or reset it: one poll
// of them all, without waiting.
inline std::vector<bool> clients_gone(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (const int fd : fds) p.push_back(pollfd{fd, POLLRDHUP, 0});
  std::vector<bool> gone(fds.size(), false);
  if (p.empty() || poll(p.data(), p.size(), 0) <= 0) return gone;
  for (size_t i = 0; i < p.size(); ++i) gone[i] = (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return gone;
}

class ListenerSessions {
 public:
  ~ListenerSessions() {
    for (auto& s : sessions_) forget_watch(&s.second);
  }
  // A session of pid on conn, which the table keeps as its watch.
  void add(pid_t pid, const std::string& peer, const std::string& host, int conn) {
    ListenerSession& s = sessions_[pid];
    forget_watch(&s);
    s = ListenerSession{peer, host, conn};
  }
  // The session of pid, or nullptr.
  ListenerSession* find(pid_t pid) {
    auto it = sessions_.find(pid);
    return it == sessions_.end() ? nullptr : &it->second;
  }
  // Forgets pid's session (its copy closed); false when it had none.
  bool erase(pid_t pid) {
    auto it = sessions_.find(pid);
    if (it == sessions_.end()) return false;
    forget_watch(&it->second);
    sessions_.erase(it);
    return true;
  }
  // Takes pid's connection back from the table (the session forgotten):
  // -1 when its client has gone.
  int take_connection(pid_t pid, ListenerSession* out) {
    auto it = sessions_.find(pid);
    if (it == sessions_.end()) return -1;
    *out = it->second;
    sessions_.erase(it);
    return out->watch;
  }
  // Closes the copies of the connections whose clients have gone.
  void sweep() {
    std::vector<int> fds;
    std::vector<ListenerSession*> of;
    for (auto& s : sessions_) {
      if (s.second.watch < 0) continue;
      fds.push_back(s.second.watch);
      of.push_back(&s.second);
    }
    const std::vector<bool> gone = clients_gone(fds);
    for (size_t i = 0; i < gone.size(); ++i) {
      if (gone[i]) forget_watch(of[i]);
    }
  }
  // Sessions whose clients are there: all of them, and those of host.
  long connected() const {
    long n = 0;
    for (const auto& s : sessions_) n += s.second.watch >= 0 ? 1 : 0;
    return n;
  }
  long connected_of(const std::string& host) const {
    long n = 0;
    for (const auto& s : sessions_) n += s.second.watch >= 0 && s.second.host == host ? 1 : 0;
    return n;
  }
  // QVSERVs whose clients have gone, not yet waited for.
  long ending() const { return static_cast<long>(sessions_.size()) - connected(); }
  bool empty() const { return sessions_.empty(); }
  size_t size() const { return sessions_.size(); }

 private:
  static void forget_watch(ListenerSession* s) {
    if (s->watch >= 0) close(s->watch);
    s->watch = -1;
  }
  std::map<pid_t, ListenerSession> sessions_;
};
