// Inner loops of the statement engine: operand decoding of a typical
// expression, resolving variable references, compaction of the variable
// heap, and the bare statement cycle (reset, fetch, decode, dispatch, pump).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interpreter/decode.h"
#include "interpreter/interpreter.h"
#include "language/program_store.h"
#include "values/values.h"
#include "bench/support/program_record.h"

namespace {

// Times single parts of the interpreter by setting its globals directly and calling the routine
// under test in a loop. Each benchmark makes its own Session, which sets up the value area,
// control area and variable heap and frees them at the end, so only one may live at a time. A
// benchmark then binds variables or builds a small program outside the timed loop. Inside the loop
// it first puts back the stack, work area or code pointer that the last pass moved.
struct Session {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(8192);
  std::vector<uint8_t> rec;

  explicit Session(uint32_t partition = 256 * 1024) {
    val_session_init(partition, 8192, 0);
    exec_ctl_init(ctl.data(), 8192);
    g_err_guard = 0;
    var_heap_init(4);
    exec_token_table_reset();
    exec_hooks_reset();
    g_console_mode = 0;
  }
  // The program pointer is cleared first, as it points into rec, which is destroyed right after
  // this body.
  ~Session() {
    g_cur_program = nullptr;
    var_heap_reset();
    val_session_free();
  }

  // rec owns the bytes and g_cur_program only points at them, so the two must always be replaced
  // together.
  void Build(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& lines,
             const std::vector<std::string>& vars) {
    rec = bench_record_from_code(lines, vars);
    g_cur_program = rec.data();
  }
};

// The slot gives an offset from the partition base, so the cell's address is worked out anew on
// each call.
void set_number(uint16_t slot, int32_t v) {
  val_set_int(reinterpret_cast<ValueCell*>(g_partition_base + var_slot_entry(slot) + VN_CELL), v);
}

// A + B * 2 - C / 4 with A, B, C bound and holding integers.
void BM_DecodeExpression(benchmark::State& state) {
  Session s;
  s.Build({}, {"A", "B", "C"});
  std::vector<uint8_t> bind = {0xC8, 0, 1, 0xC8, 0, 2, 0xC8, 0, 3, 0xF2};
  g_code_ptr = bind.data();
  // Run once, untimed, so that the three variables have slots before their values 10, 20 and 30
  // are stored.
  exec_main_loop(MAIN_LOOP_REFERENCES);
  for (uint32_t i = 1; i <= 3; ++i) {
    uint16_t slot;
    std::memcpy(&slot, exec_ref_entry(i), 2);
    set_number(slot, static_cast<int32_t>(i * 10));
  }
  std::vector<uint8_t> expr = {0xC8, 0, 1, 0xC8, 0, 2, 0xEB, 2, 0x5C, 0x5E, 0xC8, 0, 3, 0xEB, 4, 0x5B, 0x5D, 0xF2};
  for (auto _ : state) {
    // Evaluation leaves its result on the stack, so both areas are rewound before each pass.
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    g_code_ptr = expr.data();
    exec_main_loop(MAIN_LOOP_EVALUATE);
    benchmark::DoNotOptimize(g_vstack_top->low);
  }
  state.SetLabel("ns per expression of 3 references and 4 operators");
}
BENCHMARK(BM_DecodeExpression);

void BM_ResolveScalar(benchmark::State& state) {
  Session s;
  uint16_t slot = var_bind_name(reinterpret_cast<const uint8_t*>("X"), 1, 0, 0);
  set_number(slot, 7);
  for (auto _ : state) {
    // The stack grows downwards: one cell below the base is the first one pushed.
    ValueCell* top = g_vstack_base - 1;
    var_make_ref(top, 0, slot);
    top = var_resolve_ref(top);
    benchmark::DoNotOptimize(top->low);
  }
}
BENCHMARK(BM_ResolveScalar);

void BM_ResolveArrayElement(benchmark::State& state) {
  Session s;
  uint16_t slot = var_bind_name(reinterpret_cast<const uint8_t*>("M"), 1, 0x100, 0);
  uint32_t b = var_create_array(slot, false, 100, 1);
  // Describes the 100 elements as two dimensions with a step of 10 between rows.
  var_set_u32(b + VA_DIMS, 2);
  var_set_u32(b + VA_EXT1, 9);
  var_set_u32(b + VA_LB2, 1);
  var_set_u32(b + VA_EXT2, 9);
  var_set_u32(b + VA_MUL1, 10);
  int32_t i = 0;
  for (auto _ : state) {
    // Three cells: the reference on top and the two subscripts above it in memory. Both run from 1
    // to 8, giving 64 pairs before repeating; i = 10 gives 3 and 2.
    ValueCell* top = g_vstack_base - 3;
    val_set_int(top + 2, 1 + (i & 7));
    val_set_int(top + 1, 1 + ((i >> 3) & 7));
    var_make_ref(top, 2 << 7, slot);
    top = var_resolve_ref(top);
    benchmark::DoNotOptimize(top->low);
    ++i;
  }
  state.SetLabel("two subscripts with lower bounds");
}
BENCHMARK(BM_ResolveArrayElement);

void BM_ResolveString(benchmark::State& state) {
  Session s;
  uint16_t slot = var_bind_name(reinterpret_cast<const uint8_t*>("S$"), 2, REF_STRING, 0);
  std::string text(40, 'x');
  var_store_string(slot, reinterpret_cast<const uint8_t*>(text.data()), 40);
  for (auto _ : state) {
    // Each pass copies the string to the work area, which would fill up without this.
    g_strarea_top = g_strarea_base;
    ValueCell* top = g_vstack_base - 1;
    var_make_ref(top, REF_STRING, slot);
    top = var_resolve_ref(top);
    benchmark::DoNotOptimize(top->low);
  }
  state.SetLabel("40-byte string copied to the work area");
}
BENCHMARK(BM_ResolveString);

// Compaction of a heap of N string variables with every other one freed,
// with 8 live strings on the value stack to re-point.
void BM_Compact(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Session s(4 * 1024 * 1024);
  std::vector<uint16_t> slots;
  std::string text(24, 'v');
  for (int i = 0; i < n; ++i) {
    char name[16];
    int len = std::snprintf(name, sizeof name, "V%d$", i);
    uint16_t slot = var_bind_name(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(len), REF_STRING, 0);
    var_store_string(slot, reinterpret_cast<const uint8_t*>(text.data()), 24);
    slots.push_back(slot);
  }
  for (auto _ : state) {
    state.PauseTiming();
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    // Pushes the strings downwards one cell at a time, lowering the top after each so that the
    // compaction sees them as live.
    for (int i = 0; i < 8; ++i) {
      ValueCell* c = g_vstack_top - 1;
      val_set_string(c, "live", 4);
      g_vstack_top = c;
    }
    // Frees the even-numbered variables through the allocator's request globals, leaving holes
    // between the live blocks: 500 of them for n = 1000.
    for (int i = 0; i < n; i += 2) {
      g_var_alloc_mode = VAR_FREE_BLOCK;
      g_var_alloc_release = 0;
      g_var_alloc_block = var_slot_entry(slots[i]);
      var_alloc();
    }
    state.ResumeTiming();
    var_compact(1);
    state.PauseTiming();
    // Stores the freed strings again, untimed, so that every pass compacts a heap with the same
    // number of blocks.
    for (int i = 0; i < n; i += 2) var_store_string(slots[i], reinterpret_cast<const uint8_t*>(text.data()), 24);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("items = blocks walked");
}
BENCHMARK(BM_Compact)->Arg(1000)->Arg(4000);

// The bare statement cycle: a line of two no-op statements looped by an
// in-line GOTO. Measures reset, fetch, decode, dispatch and the pump.
uint8_t* goto_10(uint8_t*, uint8_t) {
  g_next_line_no = 10;
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  return nullptr;
}
struct Stop {};
int64_t g_budget = 0;
// The only way out of the endless program: with a budget of 100000 the next call throws Stop.
// Otherwise it returns the base, an empty stack.
ValueCell* counted_noop(ValueCell*) {
  if (--g_budget < 0) throw Stop{};
  return g_vstack_base;
}

void BM_StatementCycle(benchmark::State& state) {
  Session s;
  s.Build({{10, {0x49, 0xEB, 1, 0xE7, 0x49, 0xEB, 2, 0xE7, 0x36, 0xE0, 0, 10, 0xF2}}}, {});
  g_token_handlers[0x49] = counted_noop;
  exec_inline_goto = goto_10;
  const int64_t per_run = 100000;
  for (auto _ : state) {
    g_budget = per_run;
    g_line_offset = 0;
    g_line_no = 10;
    g_stmt_offset = 0;
    g_code_ptr = nullptr;
    try {
      exec_main_loop(MAIN_LOOP_RUN);
    } catch (const Stop&) {
    }
  }
  // Each GOTO goes with two counted no-ops, so 100000 no-ops make 150000 statements.
  state.SetItemsProcessed(state.iterations() * per_run * 3 / 2);
  state.SetLabel("items = statements (2 no-ops and a GOTO per line)");
  exec_token_table_reset();
  exec_hooks_reset();
}
BENCHMARK(BM_StatementCycle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
