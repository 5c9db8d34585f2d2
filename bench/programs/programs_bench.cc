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

namespace {

struct Stop {};
ValueCell* stop_at_end(ValueCell*) { throw Stop{}; }

struct Session {
  std::vector<uint8_t> ctl = std::vector<uint8_t>(8192);
  std::vector<uint8_t> rec;

  Session() {
    val_session_init(4 << 20, 8192, 0);
    exec_ctl_init(ctl.data(), 8192);
    g_err_guard = 0;
    var_heap_init(4);
    exec_token_table_reset();
    exec_flow_session_reset();
    g_token_handlers[0x34] = stop_at_end;
    g_console_mode = 0;
  }
  ~Session() {
    g_cur_program = nullptr;
    val_session_free();
  }

  // Compiles the lines and binds their names into one program record.
  void Program(const std::vector<std::string>& lines) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> codes;
    std::vector<std::string> vars;
    for (const std::string& l : lines) {
      size_t sp = l.find(' ');
      char head[16];
      std::snprintf(head, sizeof head, "%05d ", std::stoi(l.substr(0, sp)));
      std::string src = std::string(3, '\0') + head + l.substr(sp + 1);
      g_vstack_top = g_vstack_base - 1;
      g_strarea_top = g_strarea_base;
      val_set_string(g_vstack_top, src.data(), static_cast<uint32_t>(src.size()));
      syn_compile_line(g_vstack_top);
      const uint8_t* p = val_string_bytes(g_vstack_top);
      std::vector<uint8_t> img(p, p + val_string_len(g_vstack_top));
      g_vstack_top = g_vstack_base;
      size_t f2 = 0;
      for (size_t end = 3; end + 2 <= img.size(); ++end) {
        if (img[end - 1] == 0xF2 && static_cast<size_t>(img[end] << 8 | img[end + 1]) == end) {
          f2 = end;
          break;
        }
      }
      if (img[2] == 0xF3 || f2 == 0) {
        std::fprintf(stderr, "does not compile: %s\n", l.c_str());
        std::abort();
      }
      std::vector<uint8_t> code(img.begin() + 2, img.begin() + static_cast<long>(f2));
      std::vector<std::string> names;
      for (size_t q = f2 + 2; img[q] != 0; q += 1 + img[q]) names.emplace_back(reinterpret_cast<const char*>(&img[q + 1]), img[q]);
      int flag = 0;
      for (uint8_t* r = stmt_next_ref(code.data(), code.data() + code.size(), &flag, REF_VARIABLE); r != nullptr;
           r = stmt_next_ref(r + 3, code.data() + code.size(), &flag, REF_VARIABLE)) {
        const std::string& n = names[stmt_var_number(r) - 1];
        size_t k = 0;
        while (k < vars.size() && vars[k] != n) ++k;
        if (k == vars.size()) vars.push_back(n);
        stmt_set_var_number(r, static_cast<uint16_t>(k + 1));
      }
      codes.push_back({static_cast<uint16_t>(img[0] << 8 | img[1]), code});
    }
    rec.assign(370, 0);
    for (const auto& [no, code] : codes) {
      size_t len = code.size() + 3;
      rec.push_back(static_cast<uint8_t>(len));
      rec.push_back(static_cast<uint8_t>(no >> 8));
      rec.push_back(static_cast<uint8_t>(no));
      rec.insert(rec.end(), code.begin(), code.end());
    }
    const uint8_t tail[] = {5, 0xFF, 0xFF, 0x34, 0xF2, 3, 0, 0};
    rec.insert(rec.end(), std::begin(tail), std::end(tail));
    uint32_t names_at = static_cast<uint32_t>(rec.size());
    std::vector<uint16_t> offsets;
    for (const std::string& v : vars) {
      offsets.push_back(static_cast<uint16_t>(rec.size() - names_at));
      rec.push_back(static_cast<uint8_t>(v.size()));
      rec.insert(rec.end(), v.begin(), v.end());
    }
    rec.push_back(0);
    uint32_t names_len = static_cast<uint32_t>(rec.size()) - names_at;
    while (rec.size() % 4) rec.push_back(0);
    uint32_t refs = static_cast<uint32_t>(rec.size());
    for (uint16_t off : offsets) {
      rec.push_back(0);
      rec.push_back(0);
      rec.push_back(static_cast<uint8_t>(off));
      rec.push_back(static_cast<uint8_t>(off >> 8));
    }
    ProgramHeader h{};
    h.used_end = h.allocated = static_cast<uint32_t>(rec.size());
    h.first_line_offset = 370;
    h.name_block_offset = 358;
    h.var_names_offset = names_at;
    h.var_names_length = names_len;
    h.var_refs_offset = vars.empty() ? 0 : refs;
    h.var_refs_count = static_cast<uint32_t>(vars.size());
    std::memcpy(rec.data(), &h, sizeof h);
    g_cur_program = rec.data();
  }

  void Run() {
    g_line_offset = 0;
    g_line_no = 1;
    g_stmt_offset = 0;
    g_branch_pending = 0;
    g_code_ptr = nullptr;
    try {
      exec_recovery_point();
    } catch (const Stop&) {
    }
  }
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
