// multi_session VELLUM SESSION.mbas
//
// Drives several vellum processes in line mode in one shared temporary
// folder, line by line, for the sessions where processes meet (locks,
// appends, later the data server). The script's lines:
//   A: text      type text into process A and wait for its next prompt
//   A& text      type text into A without waiting (A runs on beside the others)
//   A<           wait for A's next prompt
//   A? text      wait until A has printed text (a running program's output)
//   A! TERM      send A SIGTERM (or HUP: SIGHUP) and wait for it to end
//   # ...        a comment
// Processes are named by one capital letter and started on first use. The
// transcript (each step, then what the process printed up to its prompt)
// is compared with SESSION.out beside the script; VELLUM_GOLDEN_UPDATE=1
// rewrites it. A SESSION.ipl beside the script is every process's
// configuration. Exit code 0 when the transcript matches.
//
// At the script's end every process still running must be back at its
// console: it is fed one line that prints an end marker, which it must
// print (a process that ended, or a program that took the line as input,
// stopped early); the marker is not part of the transcript.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/basic/session_harness.h"
#include "tests/support/test_deadline.h"

extern char** environ;

namespace {

using golden::Clock;
using golden::TempDir;
namespace fs = std::filesystem;

constexpr int STEP_TIMEOUT_S = 120;  // a hang bound, scaled
const char PROMPT[] = ">";
// The end line and what it prints (put together when it runs, so that an
// echo of the line is not the marker).
const char END_LINE[] = "PRINT \"@@ golden\"+\" session end @@\"\n";
const char END_MARKER[] = "@@ golden session end @@\n";

struct Process {
  pid_t pid = 0;
  int in = -1;
  int out = -1;
  std::string shown;
  size_t seen = 0;  // output already in the transcript
  int exited = -1;  // its exit code once it was found ended at the end
};

bool start(Process* p, const std::string& vellum, const fs::path& dir) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) return false;
  if (pipe2(from, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_adddup2(&fa, from[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string abs = fs::absolute(vellum).string();
  char* argv[] = {abs.data(), nullptr};
  const int rc = posix_spawn(&p->pid, abs.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(to[0]);
  close(from[1]);
  p->in = to[1];
  p->out = from[0];
  return rc == 0;
}

// Waits for the process's next prompt; false after the time-out.
bool wait_prompt(Process* p) {
  const size_t at = golden::expect(p->out, &p->shown, p->seen, PROMPT, STEP_TIMEOUT_S);
  if (at == std::string::npos) return false;
  return true;
}

// What the process printed since the last step, up to its prompt.
std::string take_output(Process* p) {
  const size_t at = p->shown.find(PROMPT, p->seen);
  const size_t end = at == std::string::npos ? p->shown.size() : at;
  std::string text = p->shown.substr(p->seen, end - p->seen);
  p->seen = at == std::string::npos ? end : at + 1;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: multi_session VELLUM SESSION.mbas\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a process that ended is reported, not fatal
  const std::string vellum = argv[1];
  const fs::path script = argv[2];
  TempDir dir;
  if (dir.path.empty()) return 2;
  // Every process shares the folder as its configuration folder (one
  // Master.Log), never the user's.
  setenv("VELLUM_CONFIG_DIR", dir.path.c_str(), 1);
  const fs::path ipl = fs::path(script).replace_extension(".ipl");
  std::error_code ec;
  if (fs::exists(ipl) && !fs::copy_file(ipl, dir.path / "IPLINPUT.TXT", ec)) return 2;
  // A dictionary table beside the script is every process's QKDBD.
  const fs::path table = fs::path(script).replace_extension(".dict");
  if (fs::exists(table)) {
    const std::string cmd = std::string("'") + VELLUM_DICTIONARY_TOOL + "' make '" + fs::absolute(table).string() + "' '" +
                            dir.path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "cannot build QKDBD from " << table << "\n";
      return 2;
    }
  }
  std::ifstream in(script);
  if (!in) {
    std::cerr << "cannot read " << script << "\n";
    return 2;
  }
  std::map<char, Process> procs;
  std::ostringstream transcript;
  std::string line;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.size() < 2 || line[0] < 'A' || line[0] > 'Z') {
      std::cerr << "bad script line: " << line << "\n";
      return 2;
    }
    Process& p = procs[line[0]];
    if (p.pid < 0) {
      std::cerr << "process " << line[0] << " has ended: " << line << "\n";
      return 2;
    }
    if (p.pid == 0) {
      if (!start(&p, vellum, dir.path) || !wait_prompt(&p)) {
        std::cerr << "cannot start " << vellum << "\n";
        return 2;
      }
      take_output(&p);
    }
    const char mode = line[1];
    const std::string text = line.size() > 3 ? line.substr(3) : "";
    if (mode == ':' || mode == '&') {
      const std::string typed = text + "\n";
      if (write(p.in, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) ok = false;
    }
    if (mode == ':' || mode == '<') {
      if (!wait_prompt(&p)) {
        transcript << line[0] << ": [timed out]\n";
        ok = false;
        break;
      }
      transcript << line << "\n" << take_output(&p);
    } else if (mode == '&') {
      transcript << line << "\n";
    } else if (mode == '?') {
      const size_t at = golden::expect(p.out, &p.shown, p.seen, text, STEP_TIMEOUT_S);
      if (at == std::string::npos) {
        transcript << line[0] << ": [timed out]\n";
        ok = false;
        break;
      }
      transcript << line << "\n" << p.shown.substr(p.seen, at - p.seen) << "\n";
      p.seen = at;
    } else if (mode == '!') {
      kill(p.pid, text == "HUP" ? SIGHUP : SIGTERM);
      close(p.in);
      std::string rest;
      golden::drain(p.out, &rest, Clock::now() + testsupport::deadline(std::chrono::seconds(STEP_TIMEOUT_S)));
      transcript << line << "\n[exit " << golden::wait_child(p.pid, false) << "]\n";
      close(p.out);
      p.pid = -1;
    }
  }
  for (auto& [name, p] : procs) {
    if (p.pid < 0 || !ok) continue;
    // A process the script ended (a SYSTEM that killed it) shows its exit
    // code in the transcript; one that ended with 0 left its console early.
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (p.exited == 0) {
        std::cerr << "process " << name << " did not reach its end: it ended before the end of the script\n";
        ok = false;
      }
      continue;
    }
    const std::string end = END_LINE;
    if (write(p.in, end.data(), end.size()) != static_cast<ssize_t>(end.size()) ||
        golden::expect(p.out, &p.shown, p.seen, END_MARKER, STEP_TIMEOUT_S) == std::string::npos) {
      std::cerr << "process " << name << " did not reach its end; after the last step it showed:\n"
                << p.shown.substr(p.seen) << "\n";
      ok = false;
    }
  }
  for (auto& [name, p] : procs) {
    if (p.pid < 0) continue;
    if (p.in >= 0) close(p.in);
    std::string rest;
    golden::drain(p.out, &rest, Clock::now() + testsupport::deadline(std::chrono::seconds(STEP_TIMEOUT_S)));
    const int code = p.exited >= 0 ? p.exited : golden::wait_child(p.pid, false);
    if (code != 0) transcript << name << ": [exit " << code << "]\n";
    close(p.out);
  }
  const fs::path expected = fs::path(script).replace_extension(".out");
  const char* update = std::getenv("VELLUM_GOLDEN_UPDATE");
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    // A script that did not run to its end is never recorded.
    if (!ok) {
      std::cerr << "not rewritten: the script did not run to its end\n--- got\n" << transcript.str();
      return 1;
    }
    std::ofstream(expected, std::ios::binary) << transcript.str();
    return 0;
  }
  std::ifstream want_in(expected, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(want_in)), {});
  if (want != transcript.str() || !ok) {
    std::cerr << "--- expected\n" << want << "--- got\n" << transcript.str();
    return 1;
  }
  return 0;
}
