// API( and XCALL calls per second into the project's test library with 0,
// 4 and 20 arguments, beside a direct call through a function pointer (the
// floor) and python3's ctypes calling the same functions with the same
// arguments (the peer, printed after the run). API('s load and unload is
// set beside a bare dlopen+dlsym+dlclose loop.
//
// Goals: XCALL and API( (library already loaded) faster than ctypes;
// API('s load and unload within 1.5x of the bare loop.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/program_record.h"
#include "bench/support/run_program.h"
#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/external_calls.h"
#include "interpreter/flow.h"
#include "interpreter/interpreter.h"
#include "interpreter/recovery.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

const std::string LIB = VELLUM_EXT_BENCH_LIB;
constexpr int LOOP = 2000;  // calls per program run

struct Stop {};
ValueCell* stop_at_end(ValueCell*) { throw Stop{}; }
void stop_at_console() { throw Stop{}; }
void discard_output(const uint8_t*, uint32_t) {}

struct Session {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(16384);
  std::vector<uint8_t> rec;
  Session() {
    val_session_init(4 << 20, 8192, 0);
    bench_program_session(&ctl, stop_at_end);
    exec_console = stop_at_console;
    g_con_write = discard_output;
    setenv("SVFAL_EXTERNAL", LIB.c_str(), 1);
  }
  ~Session() {
    ext_session_reset();
    g_cur_program = nullptr;
    var_heap_reset();
    val_session_free();
  }
  void Program(const std::string& body) {
    rec = bench_program_record({"10 L$=\"" + LIB + "\"", "20 FOR I=1 TO " + std::to_string(LOOP), "30 " + body,
                                "40 NEXT I", "50 END"});
    g_cur_program = rec.data();
  }
  void Run() { bench_run_program<Stop>(); }
};

const char* const ARGS[3] = {"", ",1,2,3,4", ",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"};
const char* const API_PROCS[3] = {"ext_static_text", "ext_add4", "ext_sum20"};
const char* const XCALL_DESC[3] = {"", ",\"V,V,V,V\"", ",\"V\""};

int arg_index(int64_t n) { return n == 0 ? 0 : n == 4 ? 1 : 2; }

void BM_Api(benchmark::State& state) {
  const int k = arg_index(state.range(0));
  Session s;
  // Another handle keeps the library loaded, so each call's dlopen only
  // counts a reference.
  void* held = state.range(1) != 0 ? dlopen(LIB.c_str(), RTLD_NOW) : nullptr;
  s.Program(std::string("X=API(L$,\"") + API_PROCS[k] + "\"" + ARGS[k] + ")");
  for (auto _ : state) s.Run();
  if (held != nullptr) dlclose(held);
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_Api)->ArgNames({"args", "loaded"})->Args({0, 1})->Args({4, 1})->Args({20, 1})->Args({4, 0});

void BM_Xcall(benchmark::State& state) {
  const int k = arg_index(state.range(0));
  Session s;
  const char* procs[3] = {"ext_static_text", "ext_add4", "ext_sum20"};
  s.Program(std::string("XCALL \"") + procs[k] + "\"" + XCALL_DESC[k] + ARGS[k]);
  for (auto _ : state) s.Run();
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_Xcall)->ArgName("args")->Arg(0)->Arg(4)->Arg(20);

// The loop alone, so the figures above can be read without it.
void BM_LoopOnly(benchmark::State& state) {
  Session s;
  s.Program("X=1");
  for (auto _ : state) s.Run();
  state.SetItemsProcessed(state.iterations() * LOOP);
}
BENCHMARK(BM_LoopOnly);

void BM_DirectCall(benchmark::State& state) {
  void* h = dlopen(LIB.c_str(), RTLD_NOW);
  using F0 = const char* (*)();
  using F4 = long (*)(long, long, long, long);
  using F20 = long (*)(long, long, long, long, long, long, long, long, long, long, long, long, long, long, long,
                       long, long, long, long, long);
  auto* f0 = reinterpret_cast<F0>(dlsym(h, "ext_static_text"));
  auto* f4 = reinterpret_cast<F4>(dlsym(h, "ext_add4"));
  auto* f20 = reinterpret_cast<F20>(dlsym(h, "ext_sum20"));
  for (auto _ : state) {
    if (state.range(0) == 0) benchmark::DoNotOptimize(f0());
    if (state.range(0) == 4) benchmark::DoNotOptimize(f4(1, 2, 3, 4));
    if (state.range(0) == 20) {
      benchmark::DoNotOptimize(f20(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20));
    }
  }
  dlclose(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall)->ArgName("args")->Arg(0)->Arg(4)->Arg(20);

void BM_BareDlopenDlsymDlclose(benchmark::State& state) {
  for (auto _ : state) {
    void* h = dlopen(LIB.c_str(), RTLD_NOW | RTLD_LOCAL);
    benchmark::DoNotOptimize(dlsym(h, "ext_add4"));
    dlclose(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDlopenDlsymDlclose);

// python3 ctypes: the same functions and arguments, calls per second.
void run_ctypes_peer() {
  const std::string script =
      "import ctypes, time\n"
      "lib = ctypes.CDLL('" + LIB + "')\n"
      "f0 = lib.ext_static_text; f0.restype = ctypes.c_char_p\n"
      "f4 = lib.ext_add4; f4.restype = ctypes.c_long\n"
      "f20 = lib.ext_sum20; f20.restype = ctypes.c_long\n"
      "a = list(range(1, 21))\n"
      "for name, call in (('0', lambda: f0()), ('4', lambda: f4(1, 2, 3, 4)), ('20', lambda: f20(*a))):\n"
      "    n = 200000; t = time.perf_counter()\n"
      "    for _ in range(n): call()\n"
      "    print('ctypes args=%s: %.0f calls/s' % (name, n / (time.perf_counter() - t)))\n";
  const std::string cmd = "python3 -c \"$VELLUM_CTYPES_SCRIPT\"";
  setenv("VELLUM_CTYPES_SCRIPT", script.c_str(), 1);
  std::printf("peer (python3 ctypes, same run):\n");
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) std::printf("python3 ctypes not available\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_ctypes_peer();
  return 0;
}
