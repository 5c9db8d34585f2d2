// Fixture of the QVSERV tests: real QVSERV processes started on one end of
// a loopback TCP connection (descriptor 3, SVSOCKHNDL "3"), each in a
// temporary server folder with its own configuration folder, and the
// event sink of the folder read back as lines. Every wait is for a sign (a
// reply, a line, an exit); its bound only catches a hang
// (testsupport::hang_deadline, scaled by VELLUM_TEST_TIMEOUT_SCALE).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interpreter/server_requests.h"
#include "engines/wire/wire_frame.h"
#include "engines/keyindex/local_format.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "tests/peers/harness_client.h"
#include "tests/peers/peer_socket.h"
#include "tests/peers/wire_bytes.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

extern char** environ;

namespace server_test {

namespace fs = std::filesystem;

struct Spawned {
  pid_t pid = -1;
  int client = -1;      // our end of the connection
  int server_end = -1;  // the server's end, kept to read its options back (-1 when closed)
  int err = -1;         // read end of the server's standard error
};

// The bound of one wait for the other side, in milliseconds.
inline int hang_ms() { return static_cast<int>(testsupport::hang_deadline().count()); }

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    fs::create_directory(dir_ / "cfg");
    // Runtime sockets (the terminal partner's) go here, not to /tmp.
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    ASSERT_GE(listener_ = peer_listen(0, &port_), 0);
  }
  void TearDown() override {
    // The listener first: sessions it started end when their clients close.
    if (listener_pid_ > 0) {
      kill(listener_pid_, SIGKILL);
      waitpid(listener_pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
    for (Spawned& s : spawned_) {
      if (s.pid > 0 && waitpid(s.pid, nullptr, WNOHANG) == 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
      }
      if (s.client >= 0) ::close(s.client);
      if (s.server_end >= 0) ::close(s.server_end);
      if (s.err >= 0) ::close(s.err);
    }
    ::close(listener_);
  }

  // Starts svlisten on 127.0.0.1 (any port) over the test folder.
  uint16_t start_listener(const std::vector<std::string>& extra, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> args = {SVLISTEN_PATH, "-a", "127.0.0.1:0", "-d", dir_.string(), "-q", QVSERV_PATH};
    for (const std::string& e : extra) args.push_back(e);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                                     "VELLUM_CONFIG_DIR=" + (dir_ / "cfg/").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                     "SVEVENTLOG=" + (dir_ / "events.log").string()};
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    EXPECT_EQ(posix_spawn(&listener_pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    int port = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "svlisten: listening on port %d", &port), 1) << line;
    return static_cast<uint16_t>(port);
  }

  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string events() const {
    std::ifstream in(dir_ / "events.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Starts QVSERV with `env` added to a clean environment; `socket` false
  // gives descriptor 3 to the read end of a pipe instead.
  Spawned& start(const std::vector<std::string>& env, const std::vector<std::string>& args = {},
                 bool socket = true, bool with_handle = true) {
    Spawned s;
    int fd3 = -1;
    int pipe_fds[2] = {-1, -1};
    if (socket) {
      s.client = peer_connect(port_);
      EXPECT_GE(s.client, 0);
      fd3 = peer_accept(listener_, hang_ms());
      EXPECT_GE(fd3, 0);
      s.server_end = fd3;
    } else {
      EXPECT_EQ(pipe(pipe_fds), 0);
      fd3 = pipe_fds[0];
    }
    int err_pipe[2];
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    s.err = err_pipe[0];
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "VELLUM_CONFIG_DIR=" + (dir_ / "cfg/").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                     "SVEVENTLOG=" + (dir_ / "events.log").string(),
                                     "ASAN_OPTIONS=detect_leaks=0"};
    if (with_handle) envs.push_back("SVSOCKHNDL=3");
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QVSERV_PATH;
    std::vector<std::string> argv_s = {program};
    for (const std::string& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const std::string cwd = dir_.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    EXPECT_EQ(posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (socket && !keep_server_end_) {
      ::close(s.server_end);
      s.server_end = -1;
    }
    if (!socket) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    spawned_.push_back(s);
    return spawned_.back();
  }

  // Exit status of a spawned server: the wait status, or -1 when it hung.
  static int wait_exit(Spawned& s) {
    int status = -1;
    const bool ended = testsupport::wait_until([&] {
      int st = 0;
      if (waitpid(s.pid, &st, WNOHANG) != s.pid) return false;
      status = st;
      return true;
    });
    if (ended) s.pid = -1;
    return ended ? status : -1;
  }
  // Everything a pipe carries until its writers have closed it.
  static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the writer of a pipe did not end";
        break;
      }
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads svlisten's standard error until it holds `text` (`times` times);
  // false when it ended or hung first.
  bool await_listener_log(const std::string& text, size_t times = 1) {
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
    while (count(listener_log_, text) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{err_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = read(err_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      listener_log_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // svlisten's whole standard error, once it and its sessions have ended.
  std::string listener_log_to_end() {
    listener_log_ += read_all(err_);
    return listener_log_;
  }

  // Runs a shell command; its output (standard error included) and, when
  // asked, its exit status.
  static std::string run_command(const std::string& cmd, int* status = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[256];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    const int s = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = s;
    return out;
  }
  // Runs a local vellum session in the server folder (the lines piped in)
  // and returns what it printed.
  std::string basic(const std::string& lines) const {
    const std::string input = (dir_ / "session.bas").string();
    std::ofstream(input, std::ios::binary) << lines;
    return run_command("cd '" + dir_.string() + "' && ASAN_OPTIONS=detect_leaks=0 VELLUM_CONFIG_DIR='" +
                       (dir_ / "cfg/").string() + "' XDG_RUNTIME_DIR='" + (dir_ / "run").string() + "' '" +
                       VELLUM_PATH + "' < '" + input + "'");
  }

  // A harness client on the connection of s (the client keeps the descriptor).
  void attach(HarnessClient* client, Spawned& s) {
    client->connection().fd = s.client;
    s.client = -1;
  }

  // A request frame with sequence `sequence` (header fields from h, payload parts).
 public:
  static Bytes frame(ServerRequestHeader h, const WireRequestParts& parts, uint16_t sequence) {
    Bytes out(WIRE_MAX_REQUEST);
    const size_t n = wire_build_request(out.data(), out.size(), &h, parts);
    out.resize(n);
    if (n >= RQ_SEQUENCE + 2) be16_put(out.data() + RQ_SEQUENCE, sequence);
    return out;
  }
 protected:
  static Bytes read_exact(int fd, size_t n) {
    Bytes b(n);
    b.resize(peer_read_exact(fd, b.data(), n, hang_ms()));
    return b;
  }

  pid_t listener_pid_ = -1;  // svlisten, when a test started one
  int out_ = -1, err_ = -1;  // its standard output and error
  std::string listener_log_;  // what was read of err_ so far
  bool keep_server_end_ = false;  // keep our copy of the server's end (its options)
  testsupport::TempDir tmp_{"qvserv"};
  fs::path dir_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::deque<Spawned> spawned_;  // references to its elements stay valid
};

inline ServerRequestHeader code(int c, uint16_t channel = 0) {
  ServerRequestHeader h;
  h.code = static_cast<uint16_t>(c);
  h.channel = channel;
  return h;
}

}  // namespace server_test
