// Programs calling programs: CALL/ENTER/EXIT of a program read from its
// PROGRAM file each time and of a resident one (ADDR), in calls per second,
// and LOAD and RUN of a program file of about 1 MB, in MB per second. The
// files live on a temporary disk D0.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "files/files.h"
#include "interpreter/call_level.h"
#include "interpreter/console_io.h"
#include "interpreter/device.h"
#include "interpreter/flow.h"
#include "interpreter/interpreter.h"
#include "language/program_area.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "language/program_store.h"
#include "commands/save.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/memory.h"
#include "values/values.h"
#include "bench/support/program_record.h"
#include "bench/support/run_program.h"

namespace {

struct Stop {};
// END of a called program returns; END of the main program ends the run.
ValueCell* end_or_return(ValueCell* top) {
  if (g_in_called_program) return verb_end(top);
  throw Stop{};
}
void stop_at_console() { throw Stop{}; }
void discard_output(const uint8_t*, uint32_t) {}

constexpr uint32_t WORK_AREA = 4u << 20;

struct Session {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(16384);
  std::vector<uint8_t> rec;
  WorkspaceNode nodes[8] = {};
  DeviceEntry devices[1] = {};
  std::string dir;

  Session() {
    val_session_init(8 << 20, 8192, 0);
    exec_ctl_init(ctl.data(), static_cast<uint32_t>(ctl.size()));
    g_err_guard = 0;
    var_heap_init(4);
    exec_token_table_reset();
    exec_flow_session_reset();
    g_workspace_nodes = nodes;
    g_workspace_node_count = 8;
    g_workspace_list = nullptr;
    exec_call_install();
    g_token_handlers[0x34] = end_or_return;
    exec_console = stop_at_console;
    g_con_write = discard_output;
    g_console_mode = 0;
    const std::string scratch = bench_scratch::make("bench-calls");
    if (scratch.empty()) std::abort();
    dir = scratch;
    if (buf_io_reserve(65536) != 0) std::abort();
    g_fdt_count = 16;
    if (chan_table_setup(16) != 0 || file_state_setup(16) != 0) std::abort();
    DeviceEntry* d = &devices[0];
    bench_ready_disk(d, dir);
    g_device_table = devices;
    g_device_count = 1;
    g_console_program = static_cast<uint8_t*>(mem_alloc(WORK_AREA));
    prog_header(g_console_program)->allocated = WORK_AREA;
    g_main_area_size = g_main_area_min = WORK_AREA;
    prog_header_init();
  }
  ~Session() {
    chan_close_all();
    exec_call_session_reset();
    g_device_table = nullptr;
    g_device_count = 0;
    g_workspace_nodes = nullptr;
    g_workspace_node_count = 0;
    g_console_program = nullptr;
    g_cur_program = nullptr;
    var_heap_reset();
    val_session_free();
    bench_scratch::remove(dir);
  }

  void Program(const std::vector<std::string>& lines) {
    rec = bench_program_record(lines);
    g_cur_program = rec.data();
  }

  // Names the record's program and SAVEs it under that name.
  void Save(const std::string& name) {
    ProgramHeader* h = prog_header(rec.data());
    uint8_t* nb = rec.data() + h->name_block_offset;
    const uint32_t len = h->var_names_offset - h->name_block_offset;
    nb[0] = static_cast<uint8_t>(len >> 16);
    nb[1] = static_cast<uint8_t>(len >> 8);
    nb[2] = static_cast<uint8_t>(len);
    std::memset(nb + 3, ' ', 8);
    std::memcpy(nb + 3, name.data(), name.size());
    ValueCell* cell = g_vstack_base - 1;
    val_set_string(cell, name.data(), static_cast<uint32_t>(name.size()));
    ValueCell c = *cell;
    if (prog_save_to(&c, 0) != 0) {
      std::fprintf(stderr, "cannot save %s\n", name.c_str());
      std::abort();
    }
    g_strarea_top = g_strarea_base;
  }

  // Runs g_cur_program from its first line until its END.
  void Run() { bench_run_program<Stop>(); }

  // LOAD (0x0B) or RUN (0x04) of the program file `name`.
  void LoadOrRun(const std::string& name, uint8_t opcode) {
    g_enter_console = 0;  // left set by a LOAD
    g_stmt_opcode = opcode;
    g_line_no = 0;
    g_vstack_top = g_vstack_base - 1;
    val_set_string(g_vstack_top, name.data(), static_cast<uint32_t>(name.size()));
    try {
      prog_load_program(g_vstack_top);
    } catch (const BasicError& e) {
      std::fprintf(stderr, "cannot load %s: error %d\n", name.c_str(), e.number);
      std::abort();
    }
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
};

constexpr int CALLS = 10000;
constexpr int BIG_LINES = 1040;

// One CALL of a program that takes a parameter by reference and one by
// value, per turn of a FOR loop.
void call_loop(benchmark::State& state, bool resident) {
  Session s;
  s.Program({"10 ENTER X,Y", "20 X=X+Y", "30 EXIT"});
  s.Save("INC");
  std::vector<std::string> main = {"20 A=0", "30 FOR I=1 TO 10000", "40 CALL \"INC\",A,1", "50 NEXT I",
                                   "60 IF A<>10000 THEN STOP", "70 END"};
  if (resident) main.insert(main.begin(), "10 ADDR \"INC\"");
  s.Program(main);
  for (auto _ : state) {
    g_cur_program = s.rec.data();
    s.Run();
    if (g_call_depth != 0) state.SkipWithError("a call did not return");
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(CALLS) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CallFromFile(benchmark::State& state) { call_loop(state, false); }
BENCHMARK(BM_CallFromFile)->Unit(benchmark::kMillisecond);

void BM_CallResident(benchmark::State& state) { call_loop(state, true); }
BENCHMARK(BM_CallResident)->Unit(benchmark::kMillisecond);

// A program of about 1 MB: lines of 1000-byte string literals.
std::vector<std::string> big_program() {
  std::vector<std::string> lines;
  const std::string text(1000, 'X');
  for (int i = 1; i <= BIG_LINES; ++i) lines.push_back(std::to_string(i * 10) + " A$=\"" + text + "\"");
  lines.push_back("20000 END");
  return lines;
}

void load_or_run(benchmark::State& state, uint8_t opcode) {
  Session s;
  s.Program(big_program());
  s.Save("BIG");
  const double bytes = static_cast<double>(s.rec.size());
  for (auto _ : state) {
    g_cur_program = g_console_program;
    if (opcode == 0x04) {
      s.LoadOrRun("BIG", opcode);
      try {
        exec_recovery_point();  // from where RUN left the cursor
      } catch (const Stop&) {
      }
      const int32_t slot = var_name_search(reinterpret_cast<const uint8_t*>("A$"), 2, 0);
      if (slot <= 0 || var_u32(var_slot_entry(static_cast<uint32_t>(slot)) + VS_LEN) != 1000) {
        state.SkipWithError("the program did not run");
      }
    } else {
      s.LoadOrRun("BIG", opcode);
    }
  }
  state.counters["MB/s"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_LoadOneMegabyte(benchmark::State& state) { load_or_run(state, 0x0B); }
BENCHMARK(BM_LoadOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_RunOneMegabyte(benchmark::State& state) { load_or_run(state, 0x04); }
BENCHMARK(BM_RunOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
