// Golden console sessions: feeds a .bas file (console lines) to vellum in
// line mode and compares what it writes with the .out file beside it.
//
//   golden_runner VELLUM SESSION.bas      one session
//   golden_runner VELLUM --escape         ESCAPE through a pseudo-terminal
//                                         (77, skipped, on a host without one)
//   golden_runner VELLUM --NAME           a scenario of console_sessions.cc
//
// Each session runs in a fresh temporary folder (vellum's disk D0), so
// sessions that write files leave nothing behind. A session that needs its
// own configuration keeps it beside it as <behaviour>.ipl, copied into the
// folder as IPLINPUT.TXT (which vellum reads first); an ODBC session keeps
// its SERVER.MAP as <behaviour>.map and its data sources as
// <behaviour>.odbc.ini (ODBCINI); variables for the session's environment
// lie in <behaviour>.env (NAME=VALUE lines); a foreign-file-server session keeps a
// script of the scripted peer as <behaviour>.peer, started before vellum,
// whose port replaces "@PORT@" in the SERVER.MAP copy (a failed script is
// appended as "[peer exit N]"); data sources that name "@PGPORT@" run on
// a private PostgreSQL cluster started for the session, whose port replaces
// it. An exit code other than
// 0 is appended to the output as "[exit N]". With VELLUM_GOLDEN_UPDATE=1
// the .out file is rewritten instead of compared; review the diff.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/basic/console_sessions.h"
#include "tests/basic/session_harness.h"

extern char** environ;

namespace {

using namespace golden;

constexpr int SESSION_TIMEOUT_S = 30;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The scripted peer program on a script: its port once it listens.
struct ScriptPeer {
  pid_t pid = 0;
  std::string port;
  bool start(const fs::path& script) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = VELLUM_SCRIPTED_PEER, path = script.string(), flag = "--script", tflag = "--timeout",
                timeout = "20000";
    char* argv[] = {prog.data(), flag.data(), path.data(), tflag.data(), timeout.data(), nullptr};
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid = 0;
      return false;
    }
    std::string line;
    drain_line(out[0], &line);
    close(out[0]);
    if (line.rfind("port ", 0) != 0) return false;
    port = line.substr(5);
    return true;
  }
  static void drain_line(int fd, std::string* line) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') *line += c;
  }
  // The peer's exit code (0 when none ran).
  int finish() {
    if (pid == 0) return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
};

// A throw-away PostgreSQL cluster in the session's folder, stopped with it.
struct PrivatePg {
  std::string dir;
  std::string port;
  bool start(const fs::path& folder) {
    dir = (folder / "pg").string();
    // As root the cluster runs as another user, who must reach its folder.
    std::error_code ec;
    fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
    const std::string cmd = std::string("'") + VELLUM_PRIVATE_PG + "' start '" + dir + "' >&2";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream(dir + "/port") >> port;
    return !port.empty();
  }
  ~PrivatePg() {
    if (dir.empty()) return;
    const std::string cmd = std::string("'") + VELLUM_PRIVATE_PG + "' stop '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::cerr << "private PostgreSQL did not stop\n";
  }
};

bool copy_map(const fs::path& from, const fs::path& to, const std::string& port, const std::string& token = "@PORT@") {
  std::string text = read_file(from);
  for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), port);
  std::ofstream out(to, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

int run_session(const std::string& vellum, const fs::path& bas) {
  const fs::path expected = fs::path(bas).replace_extension(".out");
  TempDir dir;
  if (dir.path.empty()) {
    std::cerr << "no temporary folder\n";
    return 2;
  }
  const fs::path ipl = fs::path(bas).replace_extension(".ipl");
  std::error_code copy_error;
  if (fs::exists(ipl) && !fs::copy_file(ipl, dir.path / "IPLINPUT.TXT", copy_error)) {
    std::cerr << "cannot copy " << ipl << "\n";
    return 2;
  }
  const fs::path peer_script = fs::path(bas).replace_extension(".peer");
  ScriptPeer peer;
  if (fs::exists(peer_script) && !peer.start(fs::absolute(peer_script))) {
    std::cerr << "cannot start the scripted peer of " << bas << "\n";
    return 2;
  }
  // An ODBC session's SERVER.MAP and data sources (odbc.ini) lie beside it.
  const fs::path map = fs::path(bas).replace_extension(".map");
  const fs::path sources = fs::path(bas).replace_extension(".odbc.ini");
  PrivatePg pg;
  if (fs::exists(sources) && read_file(sources).find("@PGPORT@") != std::string::npos && !pg.start(dir.path)) {
    std::cerr << "cannot start a private PostgreSQL for " << bas << "\n";
    return 2;
  }
  if ((fs::exists(map) && !copy_map(map, dir.path / "SERVER.MAP", peer.port)) ||
      (fs::exists(sources) && !copy_map(sources, dir.path / "odbc.ini", pg.port, "@PGPORT@"))) {
    std::cerr << "cannot copy the ODBC files of " << bas << "\n";
    return 2;
  }
  if (fs::exists(sources)) setenv("ODBCINI", (dir.path / "odbc.ini").c_str(), 1);
  // A dictionary table beside the session becomes the session's QKDBD; the
  // tool's path and the table's stay in the environment, so that the
  // session can change its own dictionary with SYSTEM.
  const fs::path table = fs::path(bas).replace_extension(".dict");
  if (fs::exists(table)) {
    const std::string tool = VELLUM_QKDBD_TOOL;
    setenv("VELLUM_QKDBD_TOOL", tool.c_str(), 1);
    setenv("VELLUM_QKDBD_DIR", fs::absolute(table).parent_path().c_str(), 1);
    const std::string cmd = "'" + tool + "' build '" + fs::absolute(table).string() + "' '" + dir.path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "cannot build QKDBD from " << table << "\n";
      return 2;
    }
  }
  // NAME=VALUE lines of <behaviour>.env join the session's environment
  // (a print system's address, say); the runner serves one session.
  const fs::path env = fs::path(bas).replace_extension(".env");
  if (fs::exists(env)) {
    std::istringstream lines(read_file(env));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }
  // The session's configuration folder (Master.Log of the transaction
  // statements) is its own folder, never the user's.
  setenv("VELLUM_CONFIG_DIR", dir.path.c_str(), 1);
  int in = open(bas.c_str(), O_RDONLY | O_CLOEXEC);
  int pipefd[2];
  if (in < 0 || pipe2(pipefd, O_CLOEXEC) != 0) {
    std::cerr << "cannot open " << bas << "\n";
    return 2;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
  std::string abs = fs::absolute(vellum).string();
  char* argv[] = {abs.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, abs.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in);
  close(pipefd[1]);
  if (rc != 0) {
    std::cerr << "cannot start " << abs << ": " << std::strerror(rc) << "\n";
    return 2;
  }
  std::string out;
  bool done = drain(pipefd[0], &out, Clock::now() + std::chrono::seconds(SESSION_TIMEOUT_S));
  close(pipefd[0]);
  int code = wait_child(pid, !done);
  if (!done) out += "[timed out]\n";
  if (code != 0) out += "[exit " + std::to_string(code) + "]\n";
  if (const int peer_code = peer.finish(); peer_code != 0) out += "[peer exit " + std::to_string(peer_code) + "]\n";

  const char* update = std::getenv("VELLUM_GOLDEN_UPDATE");
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    std::ofstream(expected, std::ios::binary) << out;
    std::cout << "rewrote " << expected << "\n";
    return 0;
  }
  if (!fs::exists(expected)) {
    std::cerr << "no expected output " << expected << " (VELLUM_GOLDEN_UPDATE=1 writes it); got:\n" << out;
    return 1;
  }
  std::string want = read_file(expected);
  if (want == out) return 0;
  std::cerr << "session " << bas << " differs from " << expected << "\n--- expected\n"
            << want << "--- got\n"
            << out << "---\n";
  return 1;
}

// A program looping for ever is interrupted with the terminal's interrupt
// character; the console must list the interrupted line, come back with
// READY and its prompt, prompt again for an interrupt at the prompt, and
// take commands again.
int run_escape(const std::string& vellum) {
  TempDir dir;
  pid_t pid = 0;
  const int master = start_on_pty(vellum, dir.path, 24, 80, &pid);
  if (master < 0) {
    std::cerr << "no pseudo-terminal on this host: skipped\n";
    return SKIPPED;
  }
  std::string out;
  auto say = [&](const char* text) {
    ssize_t n = write(master, text, std::strlen(text));
    (void)n;
  };
  auto fail = [&](const char* why) {
    std::cerr << "escape: " << why << "\n--- terminal output\n" << out << "\n---\n";
    kill(pid, SIGKILL);
    wait_child(pid, false);
    return 1;
  };
  size_t pos = expect(master, &out, 0, ">", 10);
  if (pos == std::string::npos) return fail("no first prompt");
  say("10 GOTO 10\r");
  pos = expect(master, &out, pos, ">", 10);
  if (pos == std::string::npos) return fail("no prompt after the line");
  say("RUN\r");
  usleep(300 * 1000);  // the loop is running
  struct termios t {};
  tcgetattr(master, &t);
  char intr[2] = {static_cast<char>(t.c_cc[VINTR] != 0 ? t.c_cc[VINTR] : 3), 0};
  say(intr);
  pos = expect(master, &out, pos, "00010 GOTO 00010", 10);
  if (pos == std::string::npos) return fail("the interrupted line is not listed");
  pos = expect(master, &out, pos, "READY", 10);
  if (pos == std::string::npos) return fail("no READY after the interrupt");
  pos = expect(master, &out, pos, ">", 10);
  if (pos == std::string::npos) return fail("no prompt after READY");
  // The interrupt key at the prompt prompts again.
  say(intr);
  pos = expect(master, &out, pos, ">", 10);
  if (pos == std::string::npos) return fail("no prompt after an interrupt at the prompt");
  say("RELEASE\r");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  drain(master, &out, deadline);
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      close(master);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
      std::cerr << "escape: RELEASE ended with status " << status << "\n";
      return 1;
    }
    usleep(20 * 1000);
  }
  return fail("RELEASE did not end the session");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: golden_runner VELLUM (SESSION.bas | --escape | --SCENARIO)\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (std::strcmp(argv[2], "--escape") == 0) return run_escape(argv[1]);
  if (golden::ConsoleScenario scenario = golden::find_console_scenario(argv[2])) return scenario(argv[1]);
  return run_session(argv[1], argv[2]);
}
