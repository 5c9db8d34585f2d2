// What the tmux tests share: a command's output, a file's bytes, and a tmux
// server private to one test. The server's socket lives in the test's own
// temporary folder (never in tmux's shared one), so tests run side by side,
// and the server is killed and waited for when the object goes, also when
// the test fails, so no server outlives its test.
//
// A test waits on the screen for the text that shows a state (capture-pane
// polled under a hang deadline), never for a fixed time.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace tmux_test {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool tmux_installed() { return std::system("command -v tmux > /dev/null 2>&1") == 0; }

// Waits for `ready`, polling every 20 ms (a capture-pane costs a process).
inline bool wait_for(const std::function<bool()>& ready) {
  return testsupport::wait_until(ready, testsupport::hang_deadline(), std::chrono::milliseconds(20));
}

// True while the process `pid` exists and is not a zombie.
inline bool process_alive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z';
}

// True while a live process of session `sid` exists (a pane's processes
// are the session of its first one).
inline bool session_alive(int sid) {
  if (sid <= 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After ")": state, ppid, pgrp, session.
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z") return true;
  }
  return false;
}

// True when `pid` sleeps in the kernel waiting for input: state 'S' in a
// poll, select or read system call. With the text that comes just before
// a read on the screen, it tells that the read is waiting for keys.
inline bool waits_for_input(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = slurp(base + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
  const std::string call = slurp(base + "/syscall");
  if (call.empty() || call.compare(0, 7, "running") == 0) return false;
  switch (std::atoi(call.c_str())) {
    case 0:    // read
    case 7:    // poll
    case 23:   // select
    case 232:  // epoll_wait
    case 270:  // pselect6
    case 271:  // ppoll
    case 281:  // epoll_pwait
    case 441:  // epoll_pwait2
      return true;
    default:
      return false;
  }
}

// A tmux server of one test, its socket in `dir`. Start() may be called
// again after Kill(): each server gets a socket of its own.
class Server {
 public:
  explicit Server(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~Server() { Kill(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // tmux with this server's socket and `args`.
  std::string Command(const std::string& args) const { return "tmux -S " + socket_.string() + " " + args; }
  std::string operator()(const std::string& args) const { return run(Command(args)); }

  // A detached session of `cols` x `rows` running `shell_command` (quoted
  // for sh by the caller), with escape-time 0 and the prefix on Ctrl+A
  // (Ctrl+B is the quit key of the programs under test) set before it runs.
  bool Start(const std::string& shell_command, int cols = 80, int rows = 25) {
    Kill();
    socket_ = dir_ / ("tmux-" + std::to_string(++count_));
    const std::filesystem::path conf = dir_ / "tmux.conf";
    std::ofstream(conf) << "set -g prefix C-a\nset -s escape-time 0\n";
    run(Command("-f " + conf.string() + " new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                " " + shell_command));
    server_pid_ = std::atoi(run(Command("display -p '#{pid}'")).c_str());
    pane_pid_ = std::atoi(run(Command("display -p '#{pane_pid}'")).c_str());
    return server_pid_ > 0;
  }

  // Ends the server and waits until it and the pane's processes (hung up
  // by it) are gone, so nothing of them writes into the test's folder or
  // is left when the test (or its next session) goes on.
  void Kill() {
    if (socket_.empty()) return;
    run(Command("kill-server") + " 2>/dev/null");
    if (server_pid_ > 0 && !wait_for([&] { return !process_alive(server_pid_); })) kill(server_pid_, SIGKILL);
    if (pane_pid_ > 0 && !wait_for([&] { return !session_alive(pane_pid_); })) kill(-pane_pid_, SIGKILL);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    socket_.clear();
    server_pid_ = 0;
    pane_pid_ = 0;
  }

  std::string Screen(bool escapes = false) const {
    return run(Command(std::string("capture-pane -p") + (escapes ? " -e" : "")));
  }
  bool WaitScreen(const std::string& text, bool escapes = false) const {
    return wait_for([&] { return Screen(escapes).find(text) != std::string::npos; });
  }
  bool WaitScreenWithout(const std::string& text) const {
    return wait_for([&] { return Screen().find(text) == std::string::npos; });
  }
  void Keys(const std::string& args) const { run(Command("send-keys " + args)); }
  std::string Display(const std::string& format) const { return run(Command("display -p '" + format + "'")); }
  bool AlternateOn() const { return Display("#{alternate_on}") == "1\n"; }

  // The process the pane's shell runs (its first child), 0 when none.
  int PaneChild() const {
    const std::string shell = Display("#{pane_pid}");
    const std::string pid = run("ps -o pid= --ppid " + std::to_string(std::atoi(shell.c_str())));
    return std::atoi(pid.c_str());
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int server_pid_ = 0;
  int pane_pid_ = 0;
  int count_ = 0;
};

}  // namespace tmux_test
