// Lines compiled per second over the corpus of statement forms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "language/syntax.h"
#include "values/values.h"

namespace {

std::vector<std::string> load_corpus() {
  std::vector<std::string> lines;
  int number = 10;
  for (const std::string& line : bench_corpus_statements()) {
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", number);
    number += 10;
    // Each source line is three zero bytes, a five-digit number with a blank, then the statement,
    // so the first begins its text with "00010 ". The zero bytes make the length count: a C string
    // would end at once.
    lines.push_back(std::string(3, '\0') + head + line);
  }
  return lines;
}

void BM_CompileCorpus(benchmark::State& state) {
  std::vector<std::string> lines = load_corpus();
  // Tested before the session is set up, so this early return leaves nothing to free.
  if (lines.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  val_session_init(4u << 20, 256u << 10, 64u << 10);
  int64_t compiled = 0;
  for (auto _ : state) {
    for (const std::string& src : lines) {
      // Each line starts from a reset stack; without this the top would sink by a cell per line.
      val_reset_statement();
      ValueCell* cell = --g_vstack_top;
      val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
      benchmark::DoNotOptimize(syn_compile_line(cell));
      ++compiled;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(compiled), benchmark::Counter::kIsRate);
  val_session_free();
}
BENCHMARK(BM_CompileCorpus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
