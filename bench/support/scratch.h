// Scratch folders of the benchmarks: made under $TMPDIR (or /tmp) and
// removed however the run ends: on return from main and on exit() (atexit),
// and when a failed check aborts the program or it is told to stop (SIGABRT,
// SIGTERM, SIGINT, SIGHUP; a sanitizer's report ends in abort() under
// abort_on_error=1). A command registered with at_end (stopping a private
// PostgreSQL cluster, say) runs first. Only the process that made a folder
// removes it, so a forked child that exits leaves its parent's folder alone.
//
// The signal road only forks and execs (rm -rf, the registered commands),
// which is safe there; the paths live in fixed buffers made beforehand.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "tests/support/test_temp.h"

namespace bench_scratch {
namespace detail {

constexpr int SLOTS = 16;
constexpr int ARGS = 8;
constexpr size_t LEN = 4096;

struct Command {
  bool used = false;
  char text[ARGS][LEN] = {};
  int argc = 0;
};

inline char g_folder[SLOTS][LEN];
inline Command g_command[SLOTS];
inline pid_t g_owner = 0;
inline bool g_hooked = false;

// fork + exec + wait: the one thing the signal road may do.
inline void spawn_and_wait(char* const* argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

inline void run_commands() {
  for (Command& c : g_command) {
    if (!c.used) continue;
    c.used = false;
    char* argv[ARGS + 1] = {};
    for (int i = 0; i < c.argc; ++i) argv[i] = c.text[i];
    spawn_and_wait(argv);
  }
}

inline void remove_all_by_rm() {
  for (char* f : g_folder) {
    if (f[0] == '\0') continue;
    char* argv[] = {const_cast<char*>("/bin/rm"), const_cast<char*>("-rf"), const_cast<char*>("--"), f, nullptr};
    spawn_and_wait(argv);
    f[0] = '\0';
  }
}

inline void on_signal(int sig) {
  if (getpid() == g_owner) {
    run_commands();
    remove_all_by_rm();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

inline void remove_folder(char* f) {
  std::error_code ec;
  std::filesystem::permissions(f, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(f, ec);
  f[0] = '\0';
}

inline void on_exit() {
  if (getpid() != g_owner) return;
  run_commands();
  for (char* f : g_folder) {
    if (f[0] != '\0') remove_folder(f);
  }
}

inline void hook() {
  if (g_hooked) return;
  g_hooked = true;
  g_owner = getpid();
  std::atexit(on_exit);
  for (int sig : {SIGABRT, SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace detail

// A fresh folder "<$TMPDIR or /tmp>/vellum-<tag>-XXXXXX", removed when the
// run ends (or by remove()); empty when it cannot be made.
inline std::string make(const std::string& tag) {
  detail::hook();
  const std::string path = testsupport::make_temp_dir(tag).string();
  if (path.empty() || path.size() >= detail::LEN) return {};
  for (char* f : detail::g_folder) {
    if (f[0] == '\0') {
      std::memcpy(f, path.c_str(), path.size() + 1);
      return path;
    }
  }
  return path;  // past the slots: only an explicit remove() takes it away
}

// Removes a folder made by make() now (a run that makes many in turn).
inline void remove(const std::string& path) {
  for (char* f : detail::g_folder) {
    if (f[0] != '\0' && path == f) {
      detail::remove_folder(f);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A command (an absolute program path and its arguments) run once when the
// run ends, before the folders go, unless cancel_at_end() came first.
// Returns its slot, or -1.
inline int at_end(std::initializer_list<std::string> argv) {
  detail::hook();
  if (argv.size() == 0 || argv.size() > static_cast<size_t>(detail::ARGS)) return -1;
  for (int s = 0; s < detail::SLOTS; ++s) {
    detail::Command& c = detail::g_command[s];
    if (c.used) continue;
    int i = 0;
    for (const std::string& a : argv) {
      if (a.size() >= detail::LEN) return -1;
      std::memcpy(c.text[i++], a.c_str(), a.size() + 1);
    }
    c.argc = i;
    c.used = true;
    return s;
  }
  return -1;
}

// Forgets the command of a slot: the run has done its work itself.
inline void cancel(int slot) {
  if (slot >= 0 && slot < detail::SLOTS) detail::g_command[slot].used = false;
}

// A file with no name under $TMPDIR (made and unlinked at once, so it
// goes when it is closed or the run ends), open for reading and writing;
// null when it cannot be made.
inline FILE* anonymous_file() {
  std::string path = (testsupport::temp_root() / "vellum-file-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return nullptr;
  unlink(path.c_str());
  FILE* f = fdopen(fd, "w+");
  if (f == nullptr) close(fd);
  return f;
}

// Runs the command of a slot now (and not again at the end).
inline void run_now(int slot) {
  if (slot < 0 || slot >= detail::SLOTS || !detail::g_command[slot].used) return;
  detail::Command& c = detail::g_command[slot];
  c.used = false;
  char* argv[detail::ARGS + 1] = {};
  for (int i = 0; i < c.argc; ++i) argv[i] = c.text[i];
  detail::spawn_and_wait(argv);
}

}  // namespace bench_scratch
