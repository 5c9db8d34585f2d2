// Fixture of the end-to-end suites: svlisten (and through it QVSERV) on
// ephemeral loopback ports over temporary server folders, and vellum in
// line mode in a client folder whose SERVER.MAP and IPL file name them.
// Every process the fixture starts is ended by its pid. Waits are for signs
// (a line, a process's end, a file); their bounds only catch hangs and are
// scaled by VELLUM_TEST_TIMEOUT_SCALE (tests/support/test_deadline.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace e2e {

namespace fs = std::filesystem;

struct Session {
  std::string output;  // standard output and error
  int exit_code = -1;  // -1: killed at the hang deadline
};

class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "cfg");
    fs::create_directories(root_ / "client");
    // Runtime sockets (the terminal partner's) go here, not to /tmp.
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The client's message texts.
    fs::copy_file(fs::path(VELLUM_SOURCE_ROOT) / "config" / "RURAREDI.INI", root_ / "cfg" / "RURAREDI.INI");
  }
  void TearDown() override {
    // A vellum that a failed test left running (waiting in an INPUT, say)
    // would keep its session, and so its listener, alive.
    for (int fd : inputs_) ::close(fd);
    for (int fd : replies_) ::close(fd);
    for (pid_t pid : vellums_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : listeners_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // The sessions end with their clients, which ended before this.
    for (int fd : held_) ::close(fd);
  }

  // A server folder under the root (created).
  fs::path server_folder(const std::string& name) {
    const fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The language form of a host path: drive C is "/".
  static std::string lang(const fs::path& p) {
    std::string s = "C:" + p.string();
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  }

  // Starts svlisten over folder on 127.0.0.1 (with more options); its port.
  uint16_t start_server(const fs::path& folder, const std::vector<std::string>& env = {},
                        const std::vector<std::string>& options = {}) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {SVLISTEN_PATH, "-a", "127.0.0.1:0", "-d", folder.string(), "-q", QVSERV_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                                     "VELLUM_CONFIG_DIR=" + (root_ / "cfg/").string(),
                                     "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                     "SVEVENTLOG=" + (folder / "events.log").string()};
    for (const std::string& e : env) envs.push_back(e);
    pid_t pid = -1;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    spawn(args, envs, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(null_fd);
    listeners_.push_back(pid);
    std::string line;
    char c;
    while (read_byte(out[0], &c) && c != '\n') line += c;
    ::close(out[0]);
    int port = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "svlisten: listening on port %d", &port), 1) << line;
    return static_cast<uint16_t>(port);
  }

  // The client folder's SERVER.MAP and IPL file; disks is the DEV lines of
  // the data-server disks.
  void client(const std::string& map, const std::string& disks) {
    write(root_ / "client" / "SERVER.MAP", map);
    write(root_ / "client" / "IPLINPUT.TXT",
          "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\n" + disks + "DEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n");
  }

  // A vellum started by vellum_start, running until vellum_wait.
  struct Running {
    pid_t pid = -1;
    fs::path output;
    int input = -1;  // the write end of its standard input (vellum_start_piped)
    int reply = -1;  // the read end of its standard output (vellum_start_talking)
  };

  // Starts vellum in line mode on these input lines, in the client folder
  // or in cwd.
  Running vellum_start(const std::string& lines, const std::vector<std::string>& args = {},
                       const fs::path& cwd = {}) {
    const int n = ++runs_;
    const fs::path input = root_ / ("input" + std::to_string(n) + ".bas");
    write(input, lines);
    const int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    return vellum_spawn(in_fd, args, cwd);
  }
  // The same with standard input a pipe that holds these lines and stays
  // open: a program's INPUT waits there for the test's go (say).
  Running vellum_start_piped(const std::string& lines, const std::vector<std::string>& args = {}) {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    Running r = vellum_spawn(in[0], args, {});
    r.input = in[1];
    inputs_.push_back(r.input);
    say(r, lines);
    return r;
  }
  // Writes more lines to a piped vellum's standard input.
  static void say(const Running& r, const std::string& lines) {
    EXPECT_EQ(::write(r.input, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }

  // The same with both ends pipes and more variables in its environment:
  // the test writes lines to r.input and reads the session's standard
  // output and error from r.reply, so it can wait for each answer.
  Running vellum_start_talking(const std::string& lines, const std::vector<std::string>& env = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    Running r = vellum_spawn(in[0], {}, {}, env, out[1]);
    r.input = in[1];
    r.reply = out[0];
    inputs_.push_back(r.input);
    replies_.push_back(r.reply);
    say(r, lines);
    return r;
  }

  Running vellum_spawn(int in_fd, const std::vector<std::string>& args, const fs::path& cwd,
                       const std::vector<std::string>& env = {}, int reply_fd = -1) {
    Running r;
    std::vector<std::string> argv_s = {VELLUM_PATH};
    for (const std::string& a : args) argv_s.push_back(a);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                                     "VELLUM_CONFIG_DIR=" + (root_ / "cfg/").string(),
                                     "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                     // Shared-memory blocks are machine-wide: sessions that count
                                     // theirs must not see other processes' blocks.
                                     "VELLUM_SHM_PREFIX=vte" + std::to_string(getpid()) + "."};
    for (const std::string& e : env) envs.push_back(e);
    int out_fd = reply_fd;
    if (out_fd < 0) {
      r.output = root_ / ("output" + std::to_string(++runs_) + ".txt");
      out_fd = open(r.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    const std::string dir = cwd.empty() ? (root_ / "client").string() : cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    spawn(argv_s, envs, &actions, &r.pid);
    posix_spawn_file_actions_destroy(&actions);
    if (r.pid > 0) vellums_.push_back(r.pid);
    ::close(in_fd);
    ::close(out_fd);
    return r;
  }

  // Waits for a started vellum (killed when it hangs: timeout_s scaled);
  // a piped standard input is closed first.
  Session vellum_wait(const Running& r, int timeout_s = 120) {
    Session run;
    if (r.input >= 0 && std::find(inputs_.begin(), inputs_.end(), r.input) != inputs_.end()) {
      inputs_.erase(std::find(inputs_.begin(), inputs_.end(), r.input));
      ::close(r.input);
    }
    vellums_.erase(std::remove(vellums_.begin(), vellums_.end(), r.pid), vellums_.end());
    int status = 0;
    if (testsupport::wait_until([&] { return waitpid(r.pid, &status, WNOHANG) == r.pid; },
                                testsupport::deadline(std::chrono::seconds(timeout_s)))) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      kill(r.pid, SIGKILL);
      waitpid(r.pid, nullptr, 0);
    }
    if (r.reply >= 0 && std::find(replies_.begin(), replies_.end(), r.reply) != replies_.end()) {
      replies_.erase(std::find(replies_.begin(), replies_.end(), r.reply));
      ::close(r.reply);
    }
    if (!r.output.empty()) run.output = read(r.output);
    return run;
  }

  // Runs vellum in line mode in the client folder on these input lines.
  Session vellum(const std::string& lines, const std::vector<std::string>& args = {}, int timeout_s = 120) {
    return vellum_wait(vellum_start(lines, args), timeout_s);
  }

  // Holds write locks on bytes [from, to] of a folder's "TERMINAL", as a
  // running session would: the descriptor stays open until the test ends.
  int hold_task_bytes(const fs::path& folder, off_t from, off_t to) {
    const int fd = open((folder / "TERMINAL").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = from;
    fl.l_len = to - from + 1;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    held_.push_back(fd);
    return fd;
  }

  // Waits until no QVSERV session started by this fixture's listeners
  // runs any more: a session closes its files after its client has gone,
  // so a test that reads the server's files waits for this first.
  void wait_sessions_ended() {
    const bool ended = testsupport::wait_until([&] {
      bool running = false;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = read(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
        // A member of the listener's pool waiting for a connection (on
        // its socket pair) is no session.
        if (read(e.path() / "wchan") == "unix_stream_read_generic") continue;
        for (pid_t l : listeners_) running = running || ppid == l;
      }
      return !running;
    });
    if (!ended) ADD_FAILURE() << "a QVSERV session did not end";
  }

  // The QVSERV processes alive that registered in a server folder.
  static std::vector<pid_t> live_sessions(const fs::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / ".qvserv-sessions", ec)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
      if (pid <= 0 || kill(pid, 0) != 0) continue;
      const std::string stat = read(fs::path("/proc") / std::to_string(pid) / "stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') out.push_back(pid);
    }
    return out;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testsupport::TempDir tmp_{"e2e"};
  fs::path root_;

 private:
  static bool read_byte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())) <= 0) return false;
    return ::read(fd, c, 1) == 1;
  }
  static void spawn(std::vector<std::string>& args, std::vector<std::string>& envs,
                    posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(pid, argv[0], actions, nullptr, argv.data(), envp.data()), 0);
  }
  std::vector<pid_t> listeners_;
  std::vector<pid_t> vellums_;  // started and not yet waited for
  std::vector<int> inputs_;     // piped standard inputs still open
  std::vector<int> replies_;    // piped standard outputs still open
  std::vector<int> held_;
  int runs_ = 0;
};

}  // namespace e2e
