// Writes a random console session (fixed by its seed) that stops programs
// in many ways and edits them before the next RUN: lines replaced,
// deleted, inserted and extended, long direct statements that move every
// line, EXECUTE of lines and statements. edit_run_random.sh feeds each
// session to vellum; whatever the program does, the session must end
// normally and without a sanitizer report.
//
//   edit_run_random SEED
//
// Programs never jump backwards except through FOR loops with fixed
// bounds and a RETRY handler that gives up after three tries, so every
// RUN ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t g_state = 0;

uint32_t next() {
  // splitmix64: the same session on every host for a given seed.
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}
uint32_t below(uint32_t n) { return next() % n; }

const char* const kStatements[] = {
    "PRINT \"P\";",
    "LET A=A+1, B=B+1, C$=\"X\"",
    "ESCAPE",
    "X=1/Z",
    "EXECUTE \"PRINT 7\"",
    "EXECUTE \"Q=1/Z\"",
    "EXECUTE \"ESCAPE\"",
    "EXECUTE \"REM xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"",
    "EXECUTE \"DELETE 30,50\"",
    "EXECUTE \"40 PRINT 4; ESCAPE\"",
    "EXECUTE \"20\"",
    "FOR I=1 TO 2",
    "NEXT I",
    "GOSUB 900",
    "SETERR 800",
    "SETERR 0",
    "DIM D(3); D(2)=5",
    "IF A>1 THEN PRINT \"T\" ELSE PRINT \"E\"",
    "WHILE W<2; W=W+1",
    "WEND",
    "ESCAPEWHEN B>3",
    "Z=0",
    "Z=1",
};
constexpr uint32_t kStatementCount = sizeof kStatements / sizeof kStatements[0];

std::string random_line() {
  std::string s;
  const uint32_t n = 1 + below(3);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) s += "; ";
    s += kStatements[below(kStatementCount)];
  }
  return s;
}

std::string line_number() { return std::to_string(10 * (1 + below(12))); }

// One edit of the program at the console.
std::string random_edit() {
  switch (below(9)) {
    case 0: return line_number();                                // delete
    case 1: return line_number() + ":; PRINT \"+\"";             // extend
    case 2: return std::to_string(5 + 10 * below(12)) + " " + random_line();  // insert between
    case 3: return "PRINT \"" + std::string(100 + below(200), 'y') + "\"";    // moves every line
    case 4: return "DELETE " + line_number() + "," + line_number();
    case 5: return "END";
    default: return line_number() + " " + random_line();        // replace or add
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: edit_run_random SEED\n");
    return 2;
  }
  g_state = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::string> session;
  const uint32_t lines = 4 + below(8);
  for (uint32_t i = 0; i < lines; ++i) session.push_back(line_number() + " " + random_line());
  session.push_back("800 K=K+1");
  session.push_back("805 IF K>3 THEN END");
  session.push_back("810 Z=1; RETRY");
  session.push_back("900 PRINT \"S\"; RETURN");
  session.push_back("RUN");
  const uint32_t rounds = 6 + below(10);
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t edits = below(4);
    for (uint32_t e = 0; e < edits; ++e) session.push_back(random_edit());
    const uint32_t how = below(8);
    session.push_back(how == 0 ? ";2" : how == 1 ? "." : "RUN");
    if (below(4) == 0) session.push_back("RUN");
  }
  for (const std::string& s : session) std::printf("%s\n", s.c_str());
  return 0;
}
