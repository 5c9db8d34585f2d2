// svlisten with real QVSERV sessions: the limit, the loopback bind, the
// end of listening on SIGTERM, and no zombies after many sessions; silent
// connections past the limits, the log-on deadline and the per-address
// cap; the registry entries of killed sessions; the pool of started
// QVSERVs (hand-over, refusals, deadline, replacement, fallback, end).
#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/peers/fault_proxy.h"
#include "tests/server/server_fixture.h"

namespace server_test {
namespace {

class Listener : public ServerFixture {
 protected:
  // A session through the listener that has answered a log-on.
  int session(uint16_t port) {
    const int fd = peer_connect(port);
    EXPECT_GE(fd, 0);
    ServerRequestHeader h = code(DS_REQUEST_LOGON);
    const Bytes f = frame(h, {}, 1);
    EXPECT_TRUE(peer_write_all(fd, f.data(), f.size()));
    EXPECT_EQ(read_exact(fd, 32).size(), 32u);
    return fd;
  }

  // Sends a log-on on fd: its reply (32 bytes for a log-on or a refusal).
  Bytes logon(int fd) {
    const Bytes f = frame(code(DS_REQUEST_LOGON), {}, 1);
    EXPECT_TRUE(peer_write_all(fd, f.data(), f.size()));
    return read_exact(fd, 32);
  }
  static bool refused(const Bytes& reply) {
    return reply.size() == 32 && std::memcmp(reply.data(), "\0\0\0\x1c" "NOTALLOWED", 14) == 0;
  }

  // The pid of a logged-on session; its registry entry is written by then.
  pid_t session_pid(int fd) {
    const Bytes f = frame(code(DS_REQUEST_PROCESS_ID), {}, 2);
    EXPECT_TRUE(peer_write_all(fd, f.data(), f.size()));
    const Bytes r = read_exact(fd, 8);
    return r.size() == 8 ? static_cast<pid_t>(mem_load_be_dword(r.data() + 4)) : -1;
  }

  // The complete entries of the folder's session registry, by name.
  std::vector<std::string> registry() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / ".qvserv-sessions", ec)) {
      if (e.path().extension() != ".new") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Children of the listener in state Z (zombies_only), or all of them.
  int children(bool zombies_only = true) const {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      const long pid = std::strtol(e->d_name, nullptr, 10);
      if (pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      FILE* f = std::fopen(path, "r");
      if (f == nullptr) continue;
      char comm[256];
      char state = 0;
      long ppid = 0;
      if (std::fscanf(f, "%*d %255s %c %ld", comm, &state, &ppid) == 3 && ppid == listener_pid_ && (state == 'Z' || !zombies_only)) ++n;
      std::fclose(f);
    }
    closedir(d);
    return n;
  }

  // The listener's pool members that wait for a connection: its children
  // (of any of its threads) blocked reading their socket pairs, sorted.
  std::vector<pid_t> waiting_members() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(listener_pid_) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (long pid; in >> pid;) {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        std::getline(wchan, where);
        if (where == "unix_stream_read_generic") out.push_back(static_cast<pid_t>(pid));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until n members wait; they, or an empty list on a hang.
  std::vector<pid_t> await_members(size_t n) const {
    std::vector<pid_t> got;
    if (!testsupport::wait_until([&] { return (got = waiting_members()).size() == n; })) got.clear();
    return got;
  }
  // The listener's thread that starts pool members waits for work: no
  // start is under way or asked for.
  bool starter_idle() const {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(listener_pid_) + "/task", ec)) {
      if (task.path().filename() == std::to_string(listener_pid_)) continue;
      std::ifstream wchan(task.path() / "wchan");
      std::string where;
      std::getline(wchan, where);
      if (where.rfind("futex", 0) != 0) return false;
    }
    return true;
  }
  // The sessions' log-on deadline as long as the tests' hang bound, for a
  // test that sends a log-on only after other work: on a loaded machine
  // that may be later than the default five seconds.
  void long_logon_deadline() {
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(testsupport::hang_deadline()).count();
    write_file("cfg/QVI.INI", "[QVSERV]\nLogonDeadline=" + std::to_string(bound) + "\n");
  }
  static bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const size_t paren = all.rfind(')');
    return !in || paren == std::string::npos || all.compare(paren, 3, ") Z") == 0;
  }
};

// A connection past the limit starts no session: its log-on is answered
// with the refusal the client shows as a rejected client, and the
// connection closes.
TEST_F(Listener, AtTheLimitALogOnIsAnsweredNotAllowedWithALogLine) {
  const uint16_t port = start_listener({"-n", "2", "-P", "4"});
  EXPECT_TRUE(fs::exists(dir_ / "TERMINAL"));
  const int a = session(port);
  const int b = session(port);
  // The refused connection reaches no member of the pool.
  const std::vector<pid_t> members = await_members(4);
  ASSERT_EQ(members.size(), 4u);
  const int c = peer_connect(port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(refused(logon(c)));
  EXPECT_EQ(waiting_members(), members);
  uint8_t byte;
  EXPECT_EQ(peer_read_exact(c, &byte, 1, hang_ms()), 0u);  // closed after it
  ::close(c);
  ::close(a);
  ::close(b);
  kill(listener_pid_, SIGTERM);
  const std::string log = listener_log_to_end();
  EXPECT_NE(log.find("refused 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find(": 2 sessions running"), std::string::npos) << log;
  EXPECT_NE(log.find("told it is not allowed"), std::string::npos) << log;
  EXPECT_NE(log.find("started for 127.0.0.1"), std::string::npos) << log;
}

// Ten silent connections from one address, past the limit of six: three
// sessions start for it (its cap), the other seven are held by the
// listener without a process; a client of another address logs on and
// works meanwhile; every silent connection ends at the log-on deadline,
// without a reply, and each end is logged with its reason.
TEST_F(Listener, SilentConnectionsEndAtTheLogOnDeadlineWhileAClientWorks) {
  write_file("cfg/QVI.INI", "[QVSERV]\nLogonDeadline=2\n");
  const uint16_t port = start_listener({"-n", "6", "-p", "3"});
  const auto connected = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(peer_connect_from("127.0.0.2", port));
    ASSERT_GE(silent.back(), 0);
  }
  ASSERT_TRUE(await_listener_log("started for 127.0.0.2", 3)) << listener_log_;
  ASSERT_TRUE(await_listener_log(": 3 sessions of 127.0.0.2 running", 7)) << listener_log_;
  // The working client: logged on, served.
  const int fd = session(port);
  const pid_t pid = session_pid(fd);
  EXPECT_GT(pid, 0);
  for (int s : silent) {
    uint8_t byte;
    EXPECT_EQ(peer_read_exact(s, &byte, 1, hang_ms()), 0u);  // ended, nothing sent
    ::close(s);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(2));
  ASSERT_TRUE(await_listener_log("ended without a reply: no log-on within 2 s", 3)) << listener_log_;
  ASSERT_TRUE(await_listener_log("closed without a reply: no log-on within the deadline", 7)) << listener_log_;
  // The working session outlives the deadline.
  EXPECT_EQ(session_pid(fd), pid);
  ::close(fd);
}

// One address cannot take every slot: past its cap its log-on is refused
// while another address still gets a session.
TEST_F(Listener, PastTheAddressCapALogOnIsRefusedAndOtherAddressesGetIn) {
  const uint16_t port = start_listener({"-n", "8", "-p", "2", "-P", "4"});
  const int a = session(port);
  const int b = session(port);
  const std::vector<pid_t> members = await_members(4);
  ASSERT_EQ(members.size(), 4u);
  const int c = peer_connect(port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(refused(logon(c)));
  EXPECT_EQ(waiting_members(), members);
  const int d = peer_connect_from("127.0.0.2", port);
  ASSERT_GE(d, 0);
  const Bytes other = logon(d);
  EXPECT_EQ(other.size(), 32u);
  EXPECT_FALSE(refused(other));
  ASSERT_TRUE(await_listener_log("told it is not allowed")) << listener_log_;
  EXPECT_NE(listener_log_.find(": 2 sessions of 127.0.0.1 running"), std::string::npos) << listener_log_;
  for (int fd : {a, b, c, d}) ::close(fd);
}

// Sessions killed with -9 leave their registry entries; the listener
// removes them when it next counts its sessions, and an entry of a
// process that is no QVSERV of the folder when it starts.
TEST_F(Listener, EntriesOfKilledSessionsGoWhenTheListenerCountsItsSessions) {
  fs::create_directory(dir_ / ".qvserv-sessions");
  write_file(".qvserv-sessions/" + std::to_string(getpid()), std::to_string(getpid()) + " 1 127.0.0.1 0\n");
  const uint16_t port = start_listener({});
  EXPECT_TRUE(registry().empty());
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(session(port));
    pids.push_back(session_pid(fds.back()));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) kill(pid, SIGKILL);
  ASSERT_TRUE(await_listener_log("ended by signal 9", 3)) << listener_log_;
  EXPECT_EQ(registry().size(), 3u);
  const int fresh = session(port);
  const pid_t pid = session_pid(fresh);
  EXPECT_EQ(registry(), std::vector<std::string>{std::to_string(pid)});
  for (int fd : fds) ::close(fd);
  ::close(fresh);
}

TEST_F(Listener, TheBindIsLoopbackOnly) {
  const uint16_t port = start_listener({});
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(fd);
}

// Without a pool (-P 0): each connection gets a QVSERV started for it.
TEST_F(Listener, SigtermStopsListeningWhileSessionsGoOn) {
  const uint16_t port = start_listener({"-P", "0"});
  const int fd = session(port);
  kill(listener_pid_, SIGTERM);
  ASSERT_TRUE(await_listener_log("stopped listening")) << listener_log_;
  EXPECT_LT(peer_connect(port), 0);
  ServerRequestHeader h = code(DS_REQUEST_TASK_NUMBER);
  h.data_len = 3;
  const Bytes f = frame(h, {}, 2);
  ASSERT_TRUE(peer_write_all(fd, f.data(), f.size()));
  EXPECT_EQ(read_exact(fd, 8).size(), 8u);
  ::close(fd);
  // The listener ends once its last session has.
  int status = 0;
  ASSERT_TRUE(testsupport::wait_until([&] { return waitpid(listener_pid_, &status, WNOHANG) == listener_pid_; }));
  EXPECT_TRUE(WIFEXITED(status));
  listener_pid_ = -1;
}

TEST_F(Listener, ManySessionsLeaveNoZombies) {
  const uint16_t port = start_listener({"-P", "4"});
  for (int round = 0; round < 20; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(session(port));
    for (int fd : fds) {
      const Bytes release = frame(code(DS_REQUEST_RELEASE), {}, 2);
      peer_write_all(fd, release.data(), release.size());
      uint8_t byte;
      peer_read_exact(fd, &byte, 1, hang_ms());
      ::close(fd);
    }
  }
  // Every session has ended (its connection closed); the listener reaps
  // each, and a child it never reaps stays a zombie until the deadline.
  // What is left is its pool, waiting.
  EXPECT_TRUE(testsupport::wait_until([&] { return children(false) == 4 && waiting_members().size() == 4; }))
      << children() << " zombies";
  EXPECT_EQ(children(), 0);
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// Framing under faults, through svlisten and the fault proxy: SERIAL
// WRITEs on a channel opened over the wire, while the proxy drops a
// request, drops a reply, splits and merges frames and QVSERV sits stopped
// with a request in its socket until the client has resynchronised. Every reply arrives once,
// every request is served once (one served event each), and the file
// holds each record exactly once, in order.
TEST_F(Listener, EachRequestIsServedOnceUnderFaults) {
  basic("SERIAL \"SE\",100,16\n");
  const uint16_t port = start_listener({}, {"ELGROUP=TRANSACTION"});
  FaultProxy proxy(port);
  ProxyRule r;
  r = {ProxyRule::DROP, PROXY_UP, 4, 0, {}};
  proxy.add_rule(r);
  r = {ProxyRule::DROP, PROXY_DOWN, 6, 0, {}};
  proxy.add_rule(r);
  r = {ProxyRule::SPLIT, PROXY_UP, 8, 0, {5, 20}};
  proxy.add_rule(r);
  r = {ProxyRule::SPLIT, PROXY_DOWN, 9, 0, {1, 3}};
  proxy.add_rule(r);
  r = {ProxyRule::MERGE, PROXY_DOWN, 12, 0, {}};
  proxy.add_rule(r);
  HarnessClient client;
  ASSERT_TRUE(client.connect(proxy.port()));
  Bytes reply;
  ASSERT_EQ(client.logon(&reply), NET_RECV_COMPLETE);
  ASSERT_EQ(client.call(code(DS_REQUEST_PROCESS_ID), {}, &reply), NET_RECV_COMPLETE);
  ASSERT_EQ(reply.size(), 8u);
  const pid_t server = static_cast<pid_t>(mem_load_be_dword(reply.data() + 4));
  const std::string name = "SE";
  WireRequestParts open;
  open.name = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
  ASSERT_EQ(client.call(code(DS_REQUEST_OPEN, 7), open, &reply), NET_RECV_COMPLETE);
  ASSERT_EQ(reply[0], 0) << hex_of(reply.data(), reply.size());
  constexpr int WRITES = 10;
  for (int i = 0; i < WRITES; ++i) {
    const std::string record = "serial-record-" + std::to_string(i);
    WireRequestParts p;
    p.data = {reinterpret_cast<const uint8_t*>(record.data()), record.size()};
    if (i == 6) {
      // A stopped server with a request waiting: it goes on once the
      // client has resynchronised (its SYNCREQ has passed the proxy).
      kill(server, SIGSTOP);
      const uint32_t syncreqs = proxy.syncreqs();
      std::thread wake([server, &proxy, syncreqs] {
        testsupport::wait_until([&] { return proxy.syncreqs() != syncreqs; });
        kill(server, SIGCONT);
      });
      const NetRecvResult result = client.call(code(DS_REQUEST_WRITE, 7), p, &reply);
      wake.join();
      ASSERT_EQ(result, NET_RECV_COMPLETE) << i;
    } else {
      ASSERT_EQ(client.call(code(DS_REQUEST_WRITE, 7), p, &reply), NET_RECV_COMPLETE) << i;
    }
    EXPECT_EQ(reply, Bytes(4, 0)) << i;
  }
  ASSERT_EQ(client.call(code(DS_REQUEST_CLOSE, 7), {}, &reply), NET_RECV_COMPLETE);
  // One more exchange orders the last served event before the count.
  ASSERT_EQ(client.call(code(DS_REQUEST_PROCESS_ID), {}, &reply), NET_RECV_COMPLETE);
  const std::string log = events();
  EXPECT_EQ(count(log, " WRITE\n"), static_cast<size_t>(WRITES)) << log;
  std::ifstream in(dir_ / "SE", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (int i = 0; i < WRITES; ++i) {
    const std::string record = "serial-record-" + std::to_string(i);
    EXPECT_EQ(count(file, record), 1u) << record;
    const size_t found = file.find(record);
    EXPECT_TRUE(found != std::string::npos && found >= at) << record;
    at = found;
  }
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// An IPv4 client of an IPv6 socket is registered and logged dotted.
TEST_F(Listener, AMappedPeerIsShownDotted) {
  const uint16_t port = start_listener({"-a", "[::ffff:127.0.0.1]:0"});
  ASSERT_NE(port, 0);
  const int fd = session(port);
  // One more exchange: the log-on's registration is written by then.
  const Bytes list = frame(code(DS_REQUEST_PROCESS_ID), {}, 2);
  ASSERT_TRUE(peer_write_all(fd, list.data(), list.size()));
  ASSERT_EQ(read_exact(fd, 8).size(), 8u);
  std::string entry;
  for (const auto& e : fs::directory_iterator(dir_ / ".qvserv-sessions")) {
    if (e.path().extension() == ".new") continue;
    std::ifstream in(e.path());
    std::getline(in, entry);
  }
  EXPECT_NE(entry.find(" 127.0.0.1 "), std::string::npos) << entry;
  ::close(fd);
  kill(listener_pid_, SIGTERM);
  const std::string log = listener_log_to_end();
  EXPECT_NE(log.find("started for 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// A connection goes to a started QVSERV of the pool: it logs on and is
// served. Waiting members are no sessions (no registry entry, no task
// number); the one that took the connection registers at its log-on and
// takes a task number like any session, and the pool is made up again.
TEST_F(Listener, APooledSessionLogsOnAndIsServed) {
  const uint16_t port = start_listener({"-P", "2"});
  const std::vector<pid_t> members = await_members(2);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(registry().empty());
  const int fd = session(port);
  const pid_t pid = session_pid(fd);
  EXPECT_TRUE(std::find(members.begin(), members.end(), pid) != members.end()) << pid;
  EXPECT_EQ(registry(), std::vector<std::string>{std::to_string(pid)});
  ServerRequestHeader h = code(DS_REQUEST_TASK_NUMBER);
  h.data_len = 3;
  const Bytes f = frame(h, {}, 3);
  ASSERT_TRUE(peer_write_all(fd, f.data(), f.size()));
  const Bytes r = read_exact(fd, 8);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(mem_load_be_dword(r.data() + 4), 3u);
  const std::vector<pid_t> after = await_members(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(std::find(after.begin(), after.end(), pid) == after.end());
  ::close(fd);
  ASSERT_TRUE(await_listener_log("ended with exit code 0")) << listener_log_;
}

// A burst beyond the pool: the connections that wait for a member count
// against the limit like sessions, and each one is served.
TEST_F(Listener, ABurstBeyondThePoolIsServedWithinTheLimit) {
  long_logon_deadline();
  const uint16_t port = start_listener({"-P", "1", "-n", "3"});
  ASSERT_EQ(await_members(1).size(), 1u);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(peer_connect(port));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(await_listener_log("refused 127.0.0.1")) << listener_log_;
  for (int i = 0; i < 4; ++i) {
    const Bytes reply = logon(fds[static_cast<size_t>(i)]);
    EXPECT_EQ(reply.size(), 32u) << i;
    EXPECT_EQ(refused(reply), i == 3) << i;
  }
  for (int fd : fds) ::close(fd);
}

// A burst beyond the pool: the members started for the connections that
// waited go once none waits, so that the burst leaves no more members
// waiting than the pool's size.
TEST_F(Listener, ABurstLeavesNoMoreMembersWaitingThanThePool) {
  long_logon_deadline();
  const uint16_t port = start_listener({"-P", "2"});
  ASSERT_EQ(await_members(2).size(), 2u);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(peer_connect(port));
    ASSERT_GE(fds.back(), 0);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const Bytes reply = logon(fds[i]);
    EXPECT_EQ(reply.size(), 32u) << i;
    EXPECT_FALSE(refused(reply)) << i;
  }
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(await_listener_log("ended with exit code", fds.size())) << listener_log_;
  // Settled: no member is being started and every child waits.
  size_t waiting = 0;
  ASSERT_TRUE(testsupport::wait_until([&] {
    if (!starter_idle()) return false;
    waiting = waiting_members().size();
    return waiting > 0 && children(false) == static_cast<int>(waiting) && starter_idle();
  })) << listener_log_;
  EXPECT_LE(waiting, 2u);
}

// A connection its client has closed frees its place at once, before its
// QVSERV has ended: connections from one address, each closed before the
// next opens (every third after its log-on), with a cap of one session
// per address, are none of them refused.
TEST_F(Listener, AClosedConnectionFreesItsPlaceAtOnce) {
  const uint16_t port = start_listener({"-p", "1", "-P", "2"});
  for (int i = 0; i < 30; ++i) {
    const int fd = peer_connect(port);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      const Bytes reply = logon(fd);
      EXPECT_EQ(reply.size(), 32u) << i;
      EXPECT_FALSE(refused(reply)) << i;
    }
    ::close(fd);
  }
  // Answered: every connection before it has been judged.
  const int last = session(port);
  ::close(last);
  kill(listener_pid_, SIGTERM);
  const std::string log = listener_log_to_end();
  EXPECT_EQ(count(log, "refused"), 0u) << log;
}

// A closed connection's place is free while its QVSERV cannot end yet
// (stopped here); QVSERVs whose clients have gone are bounded all the same:
// with as many of them as the limit still ending, a connection is refused,
// and once they have ended one is served again.
TEST_F(Listener, ServersStillEndingHoldNoPlaceButAreBounded) {
  const uint16_t port = start_listener({"-n", "2", "-p", "1", "-P", "0"});
  std::vector<pid_t> stopped;
  struct Resume {
    std::vector<pid_t>* pids;
    ~Resume() {
      for (pid_t pid : *pids) kill(pid, SIGCONT);
    }
  } resume{&stopped};
  for (int i = 0; i < 2; ++i) {
    const int fd = peer_connect(port);
    ASSERT_GE(fd, 0);
    const Bytes reply = logon(fd);
    ASSERT_EQ(reply.size(), 32u) << i;
    ASSERT_FALSE(refused(reply)) << i;
    const pid_t pid = session_pid(fd);
    ASSERT_GT(pid, 0);
    kill(pid, SIGSTOP);
    stopped.push_back(pid);
    ::close(fd);
  }
  const int past = peer_connect(port);
  ASSERT_GE(past, 0);
  EXPECT_TRUE(refused(logon(past)));
  ::close(past);
  ASSERT_TRUE(await_listener_log(": 2 sessions ending")) << listener_log_;
  for (pid_t pid : stopped) kill(pid, SIGCONT);
  stopped.clear();
  ASSERT_TRUE(await_listener_log("ended with exit code", 2)) << listener_log_;
  const int again = peer_connect(port);
  ASSERT_GE(again, 0);
  EXPECT_FALSE(refused(logon(again)));
  ::close(again);
}

// The log-on deadline of a pooled session counts from the hand-over, not
// from the member's start: members idle past the deadline still give a
// silent connection the whole deadline. The first silent connection's end
// is the clock that shows the others have waited that long.
TEST_F(Listener, ThePooledLogOnDeadlineCountsFromTheHandOver) {
  write_file("cfg/QVI.INI", "[QVSERV]\nLogonDeadline=1\n");
  const uint16_t port = start_listener({"-P", "3"});
  ASSERT_EQ(await_members(3).size(), 3u);
  const int first = peer_connect(port);
  ASSERT_GE(first, 0);
  uint8_t byte;
  EXPECT_EQ(peer_read_exact(first, &byte, 1, hang_ms()), 0u);
  ::close(first);
  const auto connected = std::chrono::steady_clock::now();
  const int second = peer_connect(port);
  ASSERT_GE(second, 0);
  EXPECT_EQ(peer_read_exact(second, &byte, 1, hang_ms()), 0u);  // ended, nothing sent
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(1));
  ::close(second);
  ASSERT_TRUE(await_listener_log("ended without a reply: no log-on within 1 s", 2)) << listener_log_;
  EXPECT_EQ(count(listener_log_, "did not take"), 0u) << listener_log_;
}

// A member killed while it waits is replaced; a member that cannot take
// its connection (stopped) is ended and the connection gets a QVSERV of
// its own: the client logs on all the same.
TEST_F(Listener, AMemberLostIsReplacedAndItsConnectionStillServed) {
  const uint16_t port = start_listener({"-P", "1"});
  std::vector<pid_t> members = await_members(1);
  ASSERT_EQ(members.size(), 1u);
  kill(members[0], SIGKILL);
  ASSERT_TRUE(await_listener_log("pool member " + std::to_string(members[0]) + " ended while waiting"))
      << listener_log_;
  const std::vector<pid_t> fresh = await_members(1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], members[0]);
  kill(fresh[0], SIGSTOP);
  const int fd = session(port);
  const pid_t pid = session_pid(fd);
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, fresh[0]);
  ASSERT_TRUE(await_listener_log("pool member " + std::to_string(fresh[0]) + " did not take the connection of"))
      << listener_log_;
  EXPECT_TRUE(testsupport::wait_until([&] { return gone(fresh[0]); }));
  ::close(fd);
}

// SIGTERM ends the waiting members with the listening, and so does the
// listener's end however it comes: no member outlives it.
TEST_F(Listener, NoWaitingMemberOutlivesTheListener) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    start_listener({"-P", "3"});
    const std::vector<pid_t> members = await_members(3);
    ASSERT_EQ(members.size(), 3u) << sig;
    kill(listener_pid_, sig);
    int status = 0;
    ASSERT_EQ(waitpid(listener_pid_, &status, 0), listener_pid_);
    listener_pid_ = -1;
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_NE(listener_log_to_end().find("stopped listening; 0 sessions go on"), std::string::npos);
    }
    for (pid_t pid : members) {
      EXPECT_TRUE(testsupport::wait_until([&] { return gone(pid); })) << pid << " after signal " << sig;
    }
    for (int fd : {out_, err_}) ::close(fd);
    out_ = err_ = -1;
    listener_log_.clear();
  }
}

}  // namespace
}  // namespace server_test
