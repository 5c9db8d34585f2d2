/*
 * Runs a program as a child process, on a pseudo-terminal or on two pipes, and collects what it
 * prints. A Console start method sets the descriptors and process id that its typing, waiting and
 * signalling then use, so it comes first. Output is appended to one growing string and never cut,
 * so a position in it stays valid: the end that one expect returns can be the start of the next
 * search. The free functions hold the read and wait loops, and callers with their own descriptors
 * can use them without a Console.
 */
#include "tests/basic/session_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

extern char** environ;

namespace golden {

TempDir::TempDir() : path(testsupport::make_temp_dir("golden")) {}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

// True means the stream ended, false that the deadline passed or poll failed; text read before
// either is kept in out. A read error counts as the end too, since on Linux a pseudo-terminal's
// master fails with EIO once the other side is closed.
bool drain(int fd, std::string* out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Blocks until the child ends, so without timed_out the caller must know that it will. A child
// ended by SIGTERM (15) gives 143.
int wait_child(pid_t pid, bool timed_out) {
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

size_t expect(int fd, std::string* out, size_t from, const std::string& what, int seconds, int row,
              size_t* answered) {
  auto deadline = Clock::now() + testsupport::deadline(std::chrono::seconds(seconds));
  char buf[4096];
  for (;;) {
    // The whole collected text is searched, not just the last read, so a request split over two
    // reads is still found. Moving *answered past its four bytes keeps it from being answered
    // twice.
    for (size_t q = answered != nullptr ? out->find("\x1b[6n", *answered) : std::string::npos; q != std::string::npos;
         q = out->find("\x1b[6n", *answered)) {
      *answered = q + 4;
      std::string reply = "\x1b[" + std::to_string(row) + ";1R";
      if (write(fd, reply.data(), reply.size()) < 0) return std::string::npos;
    }
    // Looks before it reads, so text that came with an earlier step matches at once. With from 0
    // and "10\n>" collected, waiting for ">" finds it at 3 and returns 4.
    size_t at = out->find(what, from);
    if (at != std::string::npos) return at + what.size();
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::string::npos;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again; the check of the time left ends the
    // loop.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::string::npos;
    out->append(buf, static_cast<size_t>(n));
  }
}

int start_on_pty(const std::string& vellum, const fs::path& dir, unsigned short rows, unsigned short cols, pid_t* pid) {
  *pid = 0;
  // These sessions exercise the console device in line mode on a
  // terminal (TERM=dumb below: no front end can draw there), where the
  // terminal's own line discipline echoes, edits and turns the interrupt
  // character into SIGINT. A console drawn by the front end is what
  // tests/terminal/vellum_tmux_test.cc drives.
  if (!fs::exists(dir / "IPLINPUT.TXT")) {
    std::ofstream(dir / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\n"
                                           "DEV T0,7,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n";
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  std::string slave = ptsname(master);
  // Made absolute before the child changes folder, or a relative path would no longer lead to the
  // program.
  std::string abs = fs::absolute(vellum).string();
  *pid = fork();
  if (*pid == 0) {
    // A new session has no controlling terminal, which is what lets the open below give it one.
    setsid();
    int s = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (s < 0) _exit(127);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ioctl(s, TIOCSWINSZ, &ws);
    dup2(s, 0);
    dup2(s, 1);
    dup2(s, 2);
    if (s > 2) close(s);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TERM", "dumb", 1);
    char* argv[] = {abs.data(), nullptr};
    execv(abs.c_str(), argv);
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  return master;
}

Console::~Console() {
  if (pid_ > 0) wait_child(pid_, true);
  if (in_ >= 0) close(in_);
  // On a pseudo-terminal both names hold one descriptor, which must be closed only once.
  if (out_ >= 0 && out_ != in_) close(out_);
}

bool Console::start_pty(const std::string& vellum, unsigned short rows, unsigned short cols) {
  if (dir_.path.empty()) return false;
  in_ = out_ = start_on_pty(vellum, dir_.path, rows, cols, &pid_);
  pty_ = true;
  rows_ = rows;
  return in_ >= 0;
}

bool Console::start_pipes(const std::string& vellum) {
  int to[2], from[2];
  // Close-on-exec keeps the parent's ends out of the child. If it inherited the write end of its
  // own input, close_input would never give it an end of file.
  if (dir_.path.empty() || pipe2(to, O_CLOEXEC) != 0) return false;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return false;
  }
  in_ = to[1];
  out_ = from[0];
  const bool ok = spawn(vellum, to[0], from[1]);
  close(to[0]);
  // While the parent held this write end, reading out_ would never reach its end.
  close(from[1]);
  return ok;
}

bool Console::spawn(const std::string& vellum, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path.c_str());
  std::string abs = fs::absolute(vellum).string();
  char* argv[] = {abs.data(), nullptr};
  const int rc = posix_spawn(&pid_, abs.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // Keeps the destructor from killing or waiting for a process that was never started.
  if (rc != 0) pid_ = 0;
  return rc == 0;
}

void Console::type(const std::string& text) {
  if (in_ < 0) return;
  ssize_t n = write(in_, text.data(), text.size());
  (void)n;
}

size_t Console::expect(size_t from, const std::string& what, int seconds) {
  return golden::expect(out_, &shown_, from, what, seconds, rows_, pty_ ? &answered_ : nullptr);
}

void Console::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void Console::close_input() {
  // A pseudo-terminal stays open, as its descriptor is also the one output is read from.
  if (pty_ || in_ < 0) return;
  close(in_);
  in_ = -1;
}

int Console::wait_exit(int seconds) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + testsupport::deadline(std::chrono::seconds(seconds));
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The id is free for reuse once the child is reaped, so a later signal could hit another
      // process.
      pid_ = 0;
      // What it wrote before it ended.
      drain(out_, &shown_, Clock::now() + std::chrono::milliseconds(200));
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) {
      wait_child(pid_, true);
      pid_ = 0;
      return -1;
    }
    // Keeps reading, so that a child blocked on a full pipe can go on.
    drain(out_, &shown_, Clock::now() + std::chrono::milliseconds(20));
  }
}

}  // namespace golden
