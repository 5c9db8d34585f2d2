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
// it; a session served by svsqlgate keeps that program's settings as
// <behaviour>.gate, started for the session, whose port replaces "@GATEPORT@"
// in the SERVER.MAP copy; while a cluster runs, PGHOST, PGPORT, PGUSER and
// PGDATABASE name it, so that the session's psql (SYSTEM) reads its tables
// back (on a host without PostgreSQL such a setup is skipped, and a
// session all of whose setups are skipped exits 77; under CI it fails).
// A session with setups (<behaviour>.<setup>.ipl, say crossroad.local.ipl
// and crossroad.odbc.ipl) runs once per setup, each in a folder of its
// own, every file above taken as <behaviour>.<setup>.<ext>
// where one exists; every run must give the one .out file, but a setup that
// differs for a known reason (a fault of another part, say) keeps its own
// <behaviour>.<setup>.out, and one that waits for a part not built yet
// says why in <behaviour>.<setup>.waiting and is left out. An exit code
// other than 0 is appended to the output as "[exit N]". With
// VELLUM_GOLDEN_UPDATE=1 the .out file is rewritten (from the first setup)
// instead of compared; review the diff.
//
// Every session must reach its end: after its own lines (before the last
// RELEASE or BYE console line, which ends the session) the runner feeds
// one console line of its own that prints an end marker. A session
// whose output lacks the marker, or goes on after it, stopped early (vellum
// ended, or a program took the line as input) and fails whatever its .out
// says; the marker and the prompt it was typed at are taken out before the
// comparison. A session that ends before its last line by design says why
// in <behaviour>.stops: the end line then goes before its last RELEASE or
// BYE line (whose later lines must not run) and must be reached, or, when
// it has none (vellum refuses to start), must not be.
#include <sys/mman.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "tests/support/test_deadline.h"

extern char** environ;

namespace {

using namespace golden;

// Hang bounds (scaled by VELLUM_TEST_TIMEOUT_SCALE): a session, and the
// scripted peer's waits for a connection and for each request.
constexpr std::chrono::seconds SESSION_TIMEOUT{120};
constexpr std::chrono::seconds PEER_TIMEOUT{300};

// The line the runner feeds after the session's own, and what it prints:
// the text is put together when it runs, so that a program that reads the
// line as input does not print the marker by echoing it.
const char END_LINE[] = "PRINT \"@@ golden\"+\" session end @@\"\n";
const char END_MARKER[] = "@@ golden session end @@\n";
const char PROMPT[] = ">";

// A console line that ends the session: RELEASE or BYE, with or without
// arguments (a program line starts with its number).
bool ends_session(const std::string& line) {
  std::string word;
  for (char c : line) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word == "RELEASE" || word == "BYE";
}

// The console lines fed to vellum: the session's, with the end line before
// its last line when that ends the session, else after them all. A session
// that ends before its last lines by design (`stops`) gets the end line
// before its last line that ends the session, when it has one.
std::string fed_lines(const std::string& session, bool stops, bool* released) {
  *released = false;
  std::vector<std::string> lines;
  std::istringstream in(session);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  size_t at = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (ends_session(lines[i])) {
      at = i;
      *released = true;
      break;
    }
    if (!stops) break;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), END_LINE);
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// Takes the end marker, and the prompt that follows it, out of the output:
// an empty string, or why the session did not reach its end. Only the
// session's RELEASE or BYE may write after that prompt.
std::string take_marker(std::string* out, bool released) {
  const size_t at = out->rfind(END_MARKER);
  if (at == std::string::npos) return "its output lacks the end marker";
  const size_t after = at + std::strlen(END_MARKER);
  const size_t prompt = std::strlen(PROMPT);
  if (out->compare(after, prompt, PROMPT) != 0 || (!released && out->size() != after + prompt)) {
    return "it wrote more after the end marker";
  }
  out->erase(at, after + prompt - at);
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a helper program that prints one line once it listens: its pid
// (0 when it did not start) and that line.
pid_t spawn_listener(std::vector<std::string> args, std::string* line) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) pid = 0;
  char c;
  while (pid != 0 && read(out[0], &c, 1) == 1 && c != '\n') *line += c;
  close(out[0]);
  return pid;
}

// The scripted peer program on a script: its port once it listens.
struct ScriptPeer {
  pid_t pid = 0;
  std::string port;
  bool start(const fs::path& script) {
    std::string line;
    pid = spawn_listener({VELLUM_SCRIPTED_PEER, "--script", script.string(), "--timeout",
                           std::to_string(testsupport::deadline(PEER_TIMEOUT).count())},
                          &line);
    if (pid == 0 || line.rfind("port ", 0) != 0) return false;
    port = line.substr(5);
    return true;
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
  bool absent = false;  // no PostgreSQL binaries on this host
  bool start(const fs::path& folder) {
    dir = (folder / "pg").string();
    // As root the cluster runs as another user, who must reach its folder.
    std::error_code ec;
    fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
    const std::string cmd = std::string("'") + VELLUM_PRIVATE_PG + "' start '" + dir + "' >&2";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) {
      absent = WIFEXITED(rc) && WEXITSTATUS(rc) == 3;
      return false;
    }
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

// The setup's own form of a side file (<behaviour>.<setup><ext>) where it
// exists, else the session's (<behaviour><ext>).
fs::path side_file(const fs::path& bas, const std::string& setup, const std::string& ext) {
  const std::string stem = fs::path(bas).replace_extension().string();
  if (!setup.empty()) {
    const fs::path own = stem + "." + setup + ext;
    if (fs::exists(own)) return own;
  }
  return stem + ext;
}

// The setups of a session: the <setup> of every <behaviour>.<setup>.ipl
// beside it, in name order (none: the session runs once).
std::vector<std::string> setups_of(const fs::path& bas) {
  std::vector<std::string> out;
  const std::string stem = fs::path(bas).stem().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::absolute(bas).parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= stem.size() + 4 || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - 4, 4, ".ipl") != 0) {
      continue;
    }
    const std::string setup = name.substr(stem.size(), name.size() - stem.size() - 4);
    if (setup.find('.') == std::string::npos) out.push_back(setup);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// svsqlgate on a settings file, stopped with the session.
struct Gate {
  pid_t pid = 0;
  std::string port;
  bool start(const fs::path& ini) {
    std::string line;
    pid = spawn_listener({VELLUM_SVSQLGATE, "-c", ini.string()}, &line);
    const std::string said = "svsqlgate: listening on port ";
    if (pid == 0 || line.rfind(said, 0) != 0) return false;
    port = line.substr(said.size());
    return true;
  }
  ~Gate() {
    if (pid == 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// One run of the session in a fresh folder: its output, or a failure to
// set it up (the runner's exit code, 2) or to reach its end (1) in
// *setup_failed.
std::string run_once(const std::string& vellum, const fs::path& bas, const std::string& setup, int* setup_failed) {
  *setup_failed = 0;
  const std::string what = setup.empty() ? bas.string() : bas.string() + " (setup " + setup + ")";
  auto fail = [&](const std::string& why) {
    std::cerr << why << " " << what << "\n";
    *setup_failed = 2;
    return std::string();
  };
  TempDir dir;
  if (dir.path.empty()) return fail("no temporary folder for");
  const fs::path ipl = side_file(bas, setup, ".ipl");
  std::error_code copy_error;
  if (fs::exists(ipl) && !fs::copy_file(ipl, dir.path / "IPLINPUT.TXT", copy_error)) return fail("cannot copy the IPL of");
  const fs::path peer_script = side_file(bas, setup, ".peer");
  ScriptPeer peer;
  if (fs::exists(peer_script) && !peer.start(fs::absolute(peer_script))) return fail("cannot start the scripted peer of");
  // An ODBC session's SERVER.MAP and data sources (odbc.ini) lie beside it.
  const fs::path map = side_file(bas, setup, ".map");
  const fs::path sources = side_file(bas, setup, ".odbc.ini");
  const fs::path gate_ini = side_file(bas, setup, ".gate");
  const bool wants_pg = (fs::exists(sources) && read_file(sources).find("@PGPORT@") != std::string::npos) ||
                        (fs::exists(gate_ini) && read_file(gate_ini).find("@PGPORT@") != std::string::npos);
  // The PostgreSQL driver reads its log settings from the system's driver
  // list, where a host may turn its communication log on (written to /tmp,
  // never removed): the session's ODBC programs get a driver list of their
  // own, outside the session's folder, with the logs off.
  TempDir odbc_system;
  if (fs::exists(sources) || fs::exists(gate_ini)) {
    std::ofstream(odbc_system.path / "odbcinst.ini")
        << "[PostgreSQL ANSI]\nCommLog=0\nDebug=0\n[PostgreSQL Unicode]\nCommLog=0\nDebug=0\n";
    setenv("ODBCSYSINI", odbc_system.path.c_str(), 1);
  }
  PrivatePg pg;
  if (wants_pg && !pg.start(dir.path)) {
    // A host without PostgreSQL skips the setup (77), except under CI,
    // where the lack fails it.
    const char* ci = std::getenv("CI");
    if (pg.absent && (ci == nullptr || ci[0] == 0)) {
      std::cerr << "no PostgreSQL on this host: " << what << " skipped\n";
      *setup_failed = 77;
      return std::string();
    }
    return fail("cannot start a private PostgreSQL for");
  }
  // psql in the session (SYSTEM) reads the cluster's tables back: the
  // standard variables name it; a session without one has none of them.
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}) unsetenv(name);
  if (wants_pg) {
    setenv("PGHOST", "127.0.0.1", 1);
    setenv("PGPORT", pg.port.c_str(), 1);
    setenv("PGUSER", "vellum", 1);
    setenv("PGDATABASE", "postgres", 1);
  }
  Gate gate;
  if (fs::exists(gate_ini) && (!copy_map(gate_ini, dir.path / "svsqlgate.ini", pg.port, "@PGPORT@") ||
                               !gate.start(dir.path / "svsqlgate.ini"))) {
    return fail("cannot start svsqlgate for");
  }
  if (fs::exists(map)) {
    const fs::path copied = dir.path / "SERVER.MAP";
    if (!copy_map(map, copied, peer.port) || !copy_map(copied, copied, gate.port, "@GATEPORT@")) {
      return fail("cannot copy the SERVER.MAP of");
    }
  }
  if (fs::exists(sources) && !copy_map(sources, dir.path / "odbc.ini", pg.port, "@PGPORT@")) {
    return fail("cannot copy the ODBC files of");
  }
  if (fs::exists(sources)) setenv("ODBCINI", (dir.path / "odbc.ini").c_str(), 1);
  // A dictionary definition beside the session becomes the session's QKDBD
  // (vellumdd make); the fixture tool's path and the definition's folder
  // stay in the environment, so that the session can replace formats in
  // its own dictionary with SYSTEM.
  const fs::path table = side_file(bas, setup, ".dict");
  if (fs::exists(table)) {
    const std::string tool = VELLUM_QKDBD_TOOL;
    setenv("VELLUM_QKDBD_TOOL", tool.c_str(), 1);
    setenv("VELLUM_QKDBD_DIR", fs::absolute(table).parent_path().c_str(), 1);
    const std::string cmd = std::string("'") + VELLUM_DICTIONARY_TOOL + "' make '" + fs::absolute(table).string() + "' '" +
                            dir.path.string() + "'";
    if (std::system(cmd.c_str()) != 0) return fail("cannot build QKDBD for");
  }
  // NAME=VALUE lines of <behaviour>.env join the session's environment
  // (a print system's address, say); the runner serves one session.
  const fs::path env = side_file(bas, setup, ".env");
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
  // The lines are fed from an unnamed file, so that the session's folder
  // holds only what the session makes.
  const fs::path stops = side_file(bas, setup, ".stops");
  bool released = false;
  const std::string fed = fed_lines(read_file(bas), fs::exists(stops), &released);
  int in = memfd_create("golden-session", MFD_CLOEXEC);
  if (in < 0 || write(in, fed.data(), fed.size()) != static_cast<ssize_t>(fed.size()) || lseek(in, 0, SEEK_SET) != 0) {
    if (in >= 0) close(in);
    return fail("cannot feed");
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    close(in);
    return fail("cannot open");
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
  if (rc != 0) return fail(std::string("cannot start ") + abs + " (" + std::strerror(rc) + ") for");
  std::string out;
  // A long session (a migration of many records) names its bound in its
  // .env as VELLUM_GOLDEN_TIMEOUT (seconds), which may raise the bound,
  // never lower it; either only catches a hang, and is scaled.
  std::chrono::seconds timeout = SESSION_TIMEOUT;
  if (const char* t = std::getenv("VELLUM_GOLDEN_TIMEOUT"); t != nullptr && std::atoi(t) > 0) {
    timeout = std::max(timeout, std::chrono::seconds(std::atoi(t)));
  }
  bool done = drain(pipefd[0], &out, Clock::now() + testsupport::deadline(timeout));
  close(pipefd[0]);
  int code = wait_child(pid, !done);
  // A session that stopped early fails, whatever its expected output says.
  const std::string early = take_marker(&out, released);
  const bool never_starts = fs::exists(stops) && !released;
  if (!done) out += "[timed out]\n";
  if (code != 0) out += "[exit " + std::to_string(code) + "]\n";
  if (const int peer_code = peer.finish(); peer_code != 0) out += "[peer exit " + std::to_string(peer_code) + "]\n";
  if (!early.empty() && !never_starts) {
    std::cerr << what << " did not reach its end: " << early << "\n--- got\n" << out << "---\n";
    *setup_failed = 1;
  } else if (early.empty() && never_starts) {
    std::cerr << what << " reached its end, but " << stops << " says vellum ends before: " << read_file(stops);
    *setup_failed = 1;
  }
  return out;
}

int run_session(const std::string& vellum, const fs::path& bas) {
  std::vector<std::string> setups = setups_of(bas);
  if (setups.empty()) setups.push_back("");
  const char* update_env = std::getenv("VELLUM_GOLDEN_UPDATE");
  const bool update = update_env != nullptr && std::strcmp(update_env, "1") == 0;
  bool shared_written = false;
  int result = 0;
  size_t skipped = 0;
  for (const std::string& setup : setups) {
    // A setup that waits for a part of the system not built yet says why
    // in <behaviour>.<setup>.waiting and is not run.
    const fs::path waiting = side_file(bas, setup, ".waiting");
    if (!setup.empty() && waiting != side_file(bas, "", ".waiting")) {
      std::cerr << "setup " << setup << " of " << bas << " waits: " << read_file(waiting);
      continue;
    }
    // A setup whose output differs for a known reason keeps its own
    // <behaviour>.<setup>.out, which says why in the diff against the
    // session's.
    const fs::path expected = side_file(bas, setup, ".out");
    const bool own = expected != side_file(bas, "", ".out");
    if (own) std::cerr << "setup " << setup << " of " << bas << " is compared with " << expected << "\n";
    int setup_failed = 0;
    const std::string out = run_once(vellum, bas, setup, &setup_failed);
    if (setup_failed == 77) {
      ++skipped;
      continue;
    }
    if (setup_failed != 0) return setup_failed;
    if (update && (own || !shared_written)) {
      std::ofstream(expected, std::ios::binary) << out;
      std::cout << "rewrote " << expected << "\n";
      shared_written = shared_written || !own;
      continue;
    }
    if (!fs::exists(expected)) {
      std::cerr << "no expected output " << expected << " (VELLUM_GOLDEN_UPDATE=1 writes it); got:\n" << out;
      return 1;
    }
    const std::string want = read_file(expected);
    if (want == out) continue;
    std::cerr << "session " << bas << (setup.empty() ? "" : " (setup " + setup + ")") << " differs from "
              << expected << "\n--- expected\n"
              << want << "--- got\n"
              << out << "---\n";
    result = 1;
  }
  return result == 0 && skipped == setups.size() ? 77 : result;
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
  size_t pos = expect(master, &out, 0, ">", HANG_S);
  if (pos == std::string::npos) return fail("no first prompt");
  say("10 PRINT \"LOO\"+\"PING\"\r");
  pos = expect(master, &out, pos, ">", HANG_S);
  if (pos == std::string::npos) return fail("no prompt after the line");
  say("20 GOTO 20\r");
  pos = expect(master, &out, pos, ">", HANG_S);
  if (pos == std::string::npos) return fail("no prompt after the line");
  say("RUN\r");
  // The program's own line (the echo of the typed one has its quotes): the
  // loop is running.
  pos = expect(master, &out, pos, "LOOPING\r\n", HANG_S);
  if (pos == std::string::npos) return fail("the program does not run");
  struct termios t {};
  tcgetattr(master, &t);
  char intr[2] = {static_cast<char>(t.c_cc[VINTR] != 0 ? t.c_cc[VINTR] : 3), 0};
  say(intr);
  const size_t before_ready = pos;
  pos = expect(master, &out, pos, "READY", HANG_S);
  if (pos == std::string::npos) return fail("no READY after the interrupt");
  // The loop's line is the one interrupted, unless the interrupt came
  // before the PRINT line had ended (the output is seen before the
  // statement's end): then that line is.
  const std::string listed = out.substr(before_ready, pos - before_ready);
  if (listed.find("00020 GOTO 00020") == std::string::npos &&
      listed.find("00010 PRINT \"LOO\"+\"PING\"") == std::string::npos) {
    return fail("the interrupted line is not listed");
  }
  pos = expect(master, &out, pos, ">", HANG_S);
  if (pos == std::string::npos) return fail("no prompt after READY");
  // The interrupt key at the prompt prompts again.
  say(intr);
  pos = expect(master, &out, pos, ">", HANG_S);
  if (pos == std::string::npos) return fail("no prompt after an interrupt at the prompt");
  say("RELEASE\r");
  auto deadline = Clock::now() + testsupport::deadline(std::chrono::seconds(HANG_S));
  drain(master, &out, deadline);
  // The process's end is the sign: its pidfd becomes readable then.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return fail("no pidfd for the session");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{pidfd, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
  close(pidfd);
  int status = 0;
  if (ready != 1 || waitpid(pid, &status, 0) != pid) return fail("RELEASE did not end the session");
  close(master);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  std::cerr << "escape: RELEASE ended with status " << status << "\n";
  return 1;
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
