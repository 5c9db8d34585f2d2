// Lines listed per second (the statement images of the corpus of statement
// forms back to text), and compile + list round trips per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "language/image.h"
#include "language/lister.h"
#include "values/values.h"

namespace {

std::vector<std::string> load_corpus() {
  // Statements are numbered 10, 20, 30 and so on, so the second corpus statement S becomes the
  // line "20 S".
  std::vector<std::string> lines;
  int number = 10;
  for (const std::string& line : bench_corpus_statements()) {
    lines.push_back(std::to_string(number) + " " + line);
    number += 10;
  }
  return lines;
}

// The text goes into the cell just below g_vstack_base and bif_cpl leaves the image in that same
// cell. Returning a std::string copies the image out, so it no longer depends on the cell, which
// the next call reuses.
std::string compile(const std::string& src) {
  val_reset_statement();
  ValueCell* cell = g_vstack_base - 1;
  val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
  bif_cpl(cell);
  return std::string(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
}

void BM_ListCorpus(benchmark::State& state) {
  val_session_init(4u << 20, 256u << 10, 64u << 10);
  std::vector<std::string> images;
  // All lines are compiled before the timed loop, so only listing is measured.
  for (const std::string& l : load_corpus()) images.push_back(compile(l));
  if (images.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  int64_t listed = 0;
  for (auto _ : state) {
    for (const std::string& img : images) {
      val_reset_statement();
      ValueCell* cell = g_vstack_base - 1;
      val_set_string(cell, img.data(), static_cast<uint32_t>(img.size()));
      benchmark::DoNotOptimize(lst_list_statement(cell));
      // Counts lines, not iterations: 50 passes over 200 images give 10,000, which kIsRate divides
      // by the elapsed time.
      ++listed;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
  val_session_free();
}
BENCHMARK(BM_ListCorpus)->Unit(benchmark::kMillisecond);

// Each trip works in one cell: text to image, image back to text, and that text to an image again.
// One trip therefore costs two compiles and one listing.
void BM_CompileListRoundTrip(benchmark::State& state) {
  val_session_init(4u << 20, 256u << 10, 64u << 10);
  const std::vector<std::string> lines = load_corpus();
  if (lines.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  int64_t trips = 0;
  for (auto _ : state) {
    for (const std::string& src : lines) {
      val_reset_statement();
      // The cell is filled from the source again for every trip, because the calls below overwrite
      // it.
      ValueCell* cell = g_vstack_base - 1;
      val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
      bif_cpl(cell);
      bif_lst(cell);
      benchmark::DoNotOptimize(bif_cpl(cell));
      ++trips;
    }
  }
  state.counters["round trips/s"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
  val_session_free();
}
BENCHMARK(BM_CompileListRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
