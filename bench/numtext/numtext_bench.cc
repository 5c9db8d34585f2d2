// Numbers as text, LIKE and the series: ns per call, with parse and format
// set against strtod and snprintf of a double in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "values/math.h"
#include "values/numtext.h"
#include "values/relations.h"
#include "values/values.h"

namespace {

// The mix covers a fraction, negative numbers, a 13-digit integer, a single digit and an exponent.
// PARSE_COUNT must equal the number of texts, since the loops wrap their index with it.
const char* const PARSE_TEXTS[] = {"12345.678", "-0.05", "1234567890123", "7", "-99.99", "1.5E-7"};
constexpr int PARSE_COUNT = 6;

// Empties the value stack and the string area by moving both tops back to their bases. Loops that
// push cells call it on each iteration, or the stack would keep growing.
void reset_stack() {
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
}

ValueCell parsed(const char* t) {
  ValueCell c;
  num_parse_text(reinterpret_cast<const uint8_t*>(t), static_cast<uint16_t>(std::strlen(t)), &c);
  return c;
}

void BM_num_parse_text(benchmark::State& state) {
  ValueCell c;
  int i = 0;
  for (auto _ : state) {
    const char* t = PARSE_TEXTS[i];
    // The index runs 0 to 5 and wraps, so the reported time is an average over the six texts.
    i = (i + 1) % PARSE_COUNT;
    num_parse_text(reinterpret_cast<const uint8_t*>(t), static_cast<uint16_t>(std::strlen(t)), &c);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_num_parse_text);

void BM_strtod(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const char* t = PARSE_TEXTS[i];
    i = (i + 1) % PARSE_COUNT;
    double d = std::strtod(t, nullptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_strtod);

void BM_num_to_text(benchmark::State& state) {
  ValueCell cells[PARSE_COUNT];
  // Parsing happens before the timed loop, which leaves only the formatting to be measured.
  for (int k = 0; k < PARSE_COUNT; ++k) cells[k] = parsed(PARSE_TEXTS[k]);
  uint8_t buf[NUM_TEXT_MAX];
  int i = 0;
  for (auto _ : state) {
    uint8_t* last = num_to_text(&cells[i], buf);
    i = (i + 1) % PARSE_COUNT;
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_num_to_text);

void BM_snprintf(benchmark::State& state) {
  double values[PARSE_COUNT];
  for (int k = 0; k < PARSE_COUNT; ++k) values[k] = std::strtod(PARSE_TEXTS[k], nullptr);
  char buf[40];
  int i = 0;
  for (auto _ : state) {
    // Fourteen significant digits are enough to print 1234567890123 in full, without an exponent.
    int n = std::snprintf(buf, sizeof buf, "%.14g", values[i]);
    i = (i + 1) % PARSE_COUNT;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_snprintf);

void BM_str_money_mask(benchmark::State& state) {
  const ValueCell number = parsed("-1234567.891");
  const char mask[] = "$###,###,##0.00-";
  for (auto _ : state) {
    reset_stack();
    // The stack grows downward: the number is pushed first and the mask lands in the cell below
    // it, and bif_str receives the mask's cell.
    ValueCell* n = --g_vstack_top;
    *n = number;
    ValueCell* m = --g_vstack_top;
    // The size less one leaves out the terminating NUL.
    val_set_string(m, mask, sizeof mask - 1);
    ValueCell* r = bif_str(m);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_str_money_mask);

// 25 stars against 2000 bytes that never match: retrying every earlier
// star would be exponential; this must stay polynomial.
void BM_like_many_stars(benchmark::State& state) {
  std::string subject(2000, 'A');
  std::string pattern;
  for (int k = 0; k < 25; ++k) pattern += "*A";
  // The subject holds no B, so the match must fail, after the 25 earlier stars have had their
  // chance to match.
  pattern += "*B";
  for (auto _ : state) {
    int r = expr_like_match(reinterpret_cast<const uint8_t*>(subject.data()), subject.size(),
                            reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_like_many_stars);

// The argument is parsed once and copied into a fresh cell on each iteration, so a handler that
// writes its result over the argument cannot change the next input.
void run_series(benchmark::State& state, ValueHandler h, const char* arg) {
  const ValueCell x = parsed(arg);
  for (auto _ : state) {
    reset_stack();
    ValueCell* c = --g_vstack_top;
    *c = x;
    benchmark::DoNotOptimize(h(c));
  }
}
void BM_SIN(benchmark::State& state) { run_series(state, bif_sin, "0.7"); }
void BM_LOG(benchmark::State& state) { run_series(state, bif_nlg, "123.456"); }
void BM_SQR(benchmark::State& state) { run_series(state, bif_sqr, "2"); }
BENCHMARK(BM_SIN);
BENCHMARK(BM_LOG);
BENCHMARK(BM_SQR);

// Console output plus a record of each run's time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by benchmark name; a later run with the same name replaces the earlier time. The
  // benchmarks here set no unit, so the times are in nanoseconds.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  val_session_init(1 << 20, 64 * 1024, 4096);
  g_precision = 2;
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing when either benchmark did not run, as under a name filter, or when the divisor
  // is zero. Times of 90 ns and 60 ns print a ratio of 1.50.
  auto ratio = [&](const char* a, const char* b) {
    if (reporter.ns.count(a) && reporter.ns.count(b) && reporter.ns[b] > 0)
      std::printf("%-20s %8.1f ns   %-12s %8.1f ns   ratio %.2f\n", a, reporter.ns[a], b, reporter.ns[b],
                  reporter.ns[a] / reporter.ns[b]);
  };
  ratio("BM_num_parse_text", "BM_strtod");
  ratio("BM_num_to_text", "BM_snprintf");
  benchmark::Shutdown();
  val_session_free();
  return 0;
}
