// Whole programs, compiled from source and run through the recovery point
// until END; each reports the statements it runs per second
// ("stmts/s"). The statement counts are those of the programs' own loops.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/flow.h"
#include "interpreter/recovery.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/values.h"
#include "bench/support/program_record.h"
#include "bench/support/run_program.h"

namespace {

struct Stop {};
ValueCell* stop_at_end(ValueCell*) { throw Stop{}; }

struct Session {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(8192);
  std::vector<uint8_t> rec;

  Session() {
    val_session_init(4 << 20, 8192, 0);
    bench_program_session(&ctl, stop_at_end);
  }
  ~Session() {
    g_cur_program = nullptr;
    val_session_free();
  }

  void Program(const std::vector<std::string>& lines) {
    rec = bench_program_record(lines);
    g_cur_program = rec.data();
  }

  void Run() { bench_run_program<Stop>(); }
};

// Runs `lines` once per iteration in a fresh session; `statements` is the
// number of statements one run executes.
void RunProgram(benchmark::State& state, const std::vector<std::string>& lines, double statements) {
  for (auto _ : state) {
    state.PauseTiming();
    Session s;
    s.Program(lines);
    state.ResumeTiming();
    s.Run();
  }
  state.counters["stmts/s"] = benchmark::Counter(statements * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_EmptyForLoop(benchmark::State& state) {
  RunProgram(state, {"10 FOR I=1 TO 1000000", "20 NEXT I", "30 END"}, 1e6 + 2);
}
BENCHMARK(BM_EmptyForLoop)->Unit(benchmark::kMillisecond);

void BM_CounterWithIfBackBranch(benchmark::State& state) {
  RunProgram(state, {"10 A=0", "20 A=A+1", "30 IF A<1000000 THEN GOTO 20", "40 END"}, 3e6);
}
BENCHMARK(BM_CounterWithIfBackBranch)->Unit(benchmark::kMillisecond);

void BM_ArrayElements1D(benchmark::State& state) {
  RunProgram(state, {"10 DIM A(999)", "20 FOR J=1 TO 100; FOR I=0 TO 999", "30 A(I)=A(I)+I", "40 NEXT I; NEXT J",
                     "50 END"},
             100.0 * 1000 * 2 + 300);
}
BENCHMARK(BM_ArrayElements1D)->Unit(benchmark::kMillisecond);

void BM_ArrayElements2D(benchmark::State& state) {
  RunProgram(state, {"10 DIM A(99,99)", "20 FOR K=1 TO 10; FOR I=0 TO 99; FOR J=0 TO 99", "30 A(I,J)=A(I,J)+I",
                     "40 NEXT J; NEXT I; NEXT K", "50 END"},
             10.0 * 100 * 100 * 2 + 2000);
}
BENCHMARK(BM_ArrayElements2D)->Unit(benchmark::kMillisecond);

void BM_StringAppend(benchmark::State& state) {
  RunProgram(state, {"10 A$=\"\"", "20 FOR I=1 TO 10000; A$=A$+\"X\"; NEXT I", "30 END"}, 2e4 + 2);
}
BENCHMARK(BM_StringAppend)->Unit(benchmark::kMillisecond);

void BM_GosubReturn(benchmark::State& state) {
  RunProgram(state, {"10 FOR I=1 TO 100000; GOSUB 100; NEXT I", "20 END", "100 RETURN"}, 3e5);
}
BENCHMARK(BM_GosubReturn)->Unit(benchmark::kMillisecond);

// Each turn raises an error that SETERR catches: the cost of unwinding.
void BM_ErrorCaughtBySeterr(benchmark::State& state) {
  RunProgram(state, {"10 SETERR 100", "20 I=I+1; IF I>10000 THEN END", "30 A%=1.5", "100 SETERR 100; GOTO 20"},
             10000.0 * 5);
}
BENCHMARK(BM_ErrorCaughtBySeterr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
