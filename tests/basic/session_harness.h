// What the golden runner's sessions share: a fresh temporary folder per
// session, waiting for output, and vellum started on a pseudo-terminal or
// on pipes with a handle to type into it, signal it and wait for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace golden {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SKIPPED = 77;  // the test's SKIP_RETURN_CODE

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
};

// Reads everything from fd until it closes or the deadline passes.
bool drain(int fd, std::string* out, Clock::time_point deadline);

// Waits for the child (killed first when timed_out): its exit code, or
// 128 + the signal that ended it.
int wait_child(pid_t pid, bool timed_out);

// Hang bounds in seconds are scaled by VELLUM_TEST_TIMEOUT_SCALE.
constexpr int HANG_S = 60;

// Waits until the output holds `what` after position `from`; its end, or
// npos (a hang: `seconds` passed). With `answered` set, every cursor position request (ESC [ 6 n) past
// *answered is answered with row `row` and column 1, as a terminal does.
size_t expect(int fd, std::string* out, size_t from, const std::string& what, int seconds, int row = 0,
              size_t* answered = nullptr);

// Starts vellum on a new pseudo-terminal of the given size; the master's
// descriptor, or -1 (with *pid 0) when the host has none.
int start_on_pty(const std::string& vellum, const fs::path& dir, unsigned short rows, unsigned short cols, pid_t* pid);

// One vellum session driven as a user drives it: on a pseudo-terminal
// (raw mode) or on pipes (line mode), in a temporary folder of its own.
// The destructor kills a session that is still running.
class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();

  // False when the host has no pseudo-terminal (the test is skipped) or
  // vellum could not be started.
  bool start_pty(const std::string& vellum, unsigned short rows = 24, unsigned short cols = 80);
  bool start_pipes(const std::string& vellum);

  void type(const std::string& text);
  // Waits for `what` after `from` (answering cursor position reports);
  // its end, or npos after `seconds` (a hang).
  size_t expect(size_t from, const std::string& what, int seconds = HANG_S);
  void signal(int sig);
  // Ends typing: the pipe is closed (line mode's end of input).
  void close_input();
  // The exit code once the process ends (128 + signal), or -1 when it is
  // still running after `seconds` (a hang: it is killed then).
  int wait_exit(int seconds = HANG_S);
  // The master of the pseudo-terminal (-1 on pipes).
  int master() const { return pty_ ? in_ : -1; }
  const std::string& shown() const { return shown_; }
  size_t end() const { return shown_.size(); }

 private:
  bool spawn(const std::string& vellum, int in, int out);
  pid_t pid_ = 0;
  int in_ = -1;   // typed into: the master, or the write end of stdin's pipe
  int out_ = -1;  // read from: the master, or the read end of stdout's pipe
  bool pty_ = false;
  int rows_ = 24;
  size_t answered_ = 0;
  std::string shown_;
  TempDir dir_;
};

}  // namespace golden
