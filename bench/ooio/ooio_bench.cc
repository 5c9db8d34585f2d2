// OOIO read methods: N READs of a DIRECT file whose read method answers
// "continue" at once, beside N plain READs of a file without methods and N
// CALL/EXIT of an empty resident program, each a whole vellum session run
// in a temporary folder. Every session does the same set-up (files, the
// resident programs, the definitions), and a session whose loop does
// nothing is taken off each time, so the figures are the statements' own.
// Goal: READ with its method <= 1.3 x (plain READ + empty CALL).
//
//   bench_ooio [N] [path/to/vellum]      (N = 100000 by default)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The set-up every session shares, then a loop of N runs of `body`.
std::string session(long n, const std::string& body) {
  std::string s =
      "DIRECT \"OOIOT0\",22,10,47\n"
      "DIRECT \"DATA\",6,10,10\n"
      "DIRECT \"PLAIN\",6,10,10\n"
      "OPEN (1)\"OOIOT0\"\n"
      "WRITE RECORD (1,KEY=\"PROGA   DATA          \")\"PROGA   DATA          R1      R2      R3      N\"\n"
      "CLOSE (1)\n"
      "OPEN (1)\"DATA\"\n"
      "WRITE RECORD (1,KEY=\"K1\")\"R\"\n"
      "CLOSE (1)\n"
      "OPEN (1)\"PLAIN\"\n"
      "WRITE RECORD (1,KEY=\"K1\")\"R\"\n"
      "CLOSE (1)\n"
      "10 EXIT\n"
      "SAVE \"OOIO\"\n"
      "SAVE \"EMPTY\"\n"
      "DELETE 10\n"
      "ADDR \"OOIO\"\n"
      "ADDR \"EMPTY\"\n"
      "LOAD \"PROGA\",OPT=\"IOT\"\n"
      "10 OPEN (1)\"DATA\"\n"
      "15 OPEN (2)\"PLAIN\"\n"
      "20 FOR I=1 TO " + std::to_string(n) + "\n"
      "30 " + body + "\n"
      "40 NEXT I\n"
      "50 PRINT \"DONE\"\n"
      "60 END\n"
      "RUN\n";
  return s;
}

// Runs one session in a fresh folder: seconds, or -1 when it failed.
double run(const std::string& vellum, const std::string& script) {
  const std::string scratch = bench_scratch::make("bench-ooio");
  if (scratch.empty()) return -1;
  const fs::path dir = scratch;
  { std::ofstream(dir / "session.bas") << script; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = (dir / "session.bas").string();
  const std::string out = (dir / "out.txt").string();
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string path = vellum;
  char* argv[] = {path.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = -1;
  const bool started = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) == 0;
  if (started) waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  std::string text;
  {
    std::ifstream f(out);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bench_scratch::remove(dir.string());
  if (!started || status != 0 || text.find("DONE") == std::string::npos) {
    std::fprintf(stderr, "bench_ooio: a session failed:\n%s\n", text.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
#ifdef VELLUM_PATH
  std::string vellum = VELLUM_PATH;
#else
  std::string vellum = "vellum";
#endif
  if (argc > 2) vellum = argv[2];
  if (n <= 0) return 2;
  const double empty = run(vellum, session(n, "REM"));
  const double plain = run(vellum, session(n, "READ RECORD (2,KEY=\"K1\")A$"));
  const double call = run(vellum, session(n, "CALL \"EMPTY\""));
  const double method = run(vellum, session(n, "READ RECORD (1,KEY=\"K1\")A$"));
  if (empty < 0 || plain < 0 || call < 0 || method < 0) return 1;
  const double p = plain - empty, c = call - empty, m = method - empty;
  std::printf("%ld statements each (loop and set-up taken off: %.3f s)\n", n, empty);
  std::printf("plain READ          %8.3f us\n", p * 1e6 / n);
  std::printf("empty CALL/EXIT     %8.3f us\n", c * 1e6 / n);
  std::printf("READ with method    %8.3f us\n", m * 1e6 / n);
  std::printf("ratio method / (plain + call) = %.2f (goal <= 1.3)\n", m / (p + c));
  return 0;
}
