// Decimal arithmetic speed: add, subtract, multiply, divide, multiply-add and
// rounding on business values (two decimals, up to 12 integer digits) in
// each cell kind and mixed, beside IEEE decimal64 (GCC's _Decimal64) and
// plain int64 counts of hundredths on the same values. Every contender runs
// one operation over a batch of 1024 operand pairs; the table at the end
// gives CPU ns per operation (the fastest of the repetitions, e.g.
// --benchmark_repetitions=5) and the two ratios. CPU time, because on a
// machine shared with other work the wall clock also counts the time the
// benchmark waited for a core; every contender is timed alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/decimal/decimal64_peer.h"
#include "values/values.h"

namespace {

constexpr int N = 1024;

// One operand set: the values as scaled integers (`scale` decimals) and as
// cells of the kind under test.
struct OperandSet {
  int scale = 2;
  std::vector<int64_t> a, b;
  std::vector<ValueCell> ca, cb;
  std::vector<d64_t> da, db;
};

std::map<std::string, OperandSet> g_sets;

ValueCell make_cell(int64_t scaled, int scale, uint8_t kind) {
  ValueCell c{};
  if (kind == VALUE_INT) {
    val_set_int(&c, static_cast<int32_t>(scaled / 100));
  } else if (kind == VALUE_HUNDREDTHS) {
    c.kind = VALUE_HUNDREDTHS;
    c.low = static_cast<uint32_t>(static_cast<int32_t>(scaled));
  } else {
    val_set_decimal(&c, scaled, -scale);
    num_normalise(&c);
  }
  return c;
}

int64_t draw(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  int64_t v = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  return (rng() & 3) == 0 ? -v : v;
}

// Kinds: int (whole numbers up to 10^6), hund (up to 20 million with two
// decimals), dec (two decimals, 10 to 12 integer digits), mixed (dec with
// hund), qty (dec with a whole quantity below 32768), and dec4 (four
// decimals, for rounding).
void build_sets() {
  std::mt19937_64 rng(7);
  auto fill = [&](const std::string& name, int scale, uint8_t ka, uint8_t kb, int64_t alo,
                  int64_t ahi, int64_t blo, int64_t bhi) {
    OperandSet& s = g_sets[name];
    s.scale = scale;
    for (int i = 0; i < N; ++i) {
      int64_t a = draw(rng, alo, ahi), b = draw(rng, blo, bhi);
      if (ka == VALUE_INT) a -= a % 100;
      if (kb == VALUE_INT) b -= b % 100;
      if (ka == VALUE_HUNDREDTHS && a % 100 == 0) a += 1;
      if (kb == VALUE_HUNDREDTHS && b % 100 == 0) b += 1;
      s.a.push_back(a);
      s.b.push_back(b);
      s.ca.push_back(make_cell(a, scale, ka));
      s.cb.push_back(make_cell(b, scale, kb));
    }
    s.da.resize(N);
    s.db.resize(N);
    peer_d64_from_scaled(s.a.data(), scale, s.da.data(), N);
    peer_d64_from_scaled(s.b.data(), scale, s.db.data(), N);
  };
  fill("int", 2, VALUE_INT, VALUE_INT, 100, 100000000, 100, 100000000);
  fill("hund", 2, VALUE_HUNDREDTHS, VALUE_HUNDREDTHS, 1, 2000000000, 1, 2000000000);
  fill("dec", 2, VALUE_DECIMAL, VALUE_DECIMAL, 100000000000LL, 99999999999999LL, 100000000000LL,
       99999999999999LL);
  fill("mixed", 2, VALUE_DECIMAL, VALUE_HUNDREDTHS, 100000000000LL, 99999999999999LL, 1,
       2000000000);
  fill("qty", 2, VALUE_DECIMAL, VALUE_INT, 100000000000LL, 99999999999999LL, 100, 3276700);
  fill("dec4", 4, VALUE_DECIMAL, VALUE_DECIMAL, 1, 9999999999999LL, 1, 2);
}

void ours_binary(benchmark::State& st, ValueHandler h, const OperandSet* s) {
  std::vector<ValueCell> out(N);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i) {
      ValueCell c[2] = {s->cb[i], s->ca[i]};
      out[i] = *h(&c[0]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void ours_muladd(benchmark::State& st, const OperandSet* s) {
  std::vector<ValueCell> out(N);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i) {
      ValueCell c[3];
      c[2] = s->ca[i];
      c[1] = s->cb[i];
      ValueCell* t = expr_op_multiply(&c[1]);
      t[-1] = s->ca[i];
      out[i] = *expr_op_add(t - 1);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void ours_round(benchmark::State& st, const OperandSet* s, int precision) {
  std::vector<ValueCell> out(N);
  uint8_t saved = g_precision;
  g_precision = static_cast<uint8_t>(precision);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i) {
      out[i] = s->ca[i];
      num_round_precision(&out[i]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  g_precision = saved;
  st.SetItemsProcessed(st.iterations() * N);
}

using D64Op = void (*)(const d64_t*, const d64_t*, d64_t*, int);
using I64Op = void (*)(const int64_t*, const int64_t*, int64_t*, int);

void d64_binary(benchmark::State& st, D64Op op, const OperandSet* s) {
  std::vector<d64_t> out(N);
  for (auto _ : st) {
    op(s->da.data(), s->db.data(), out.data(), N);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void i64_binary(benchmark::State& st, I64Op op, const OperandSet* s) {
  std::vector<int64_t> out(N);
  for (auto _ : st) {
    op(s->a.data(), s->b.data(), out.data(), N);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void d64_round(benchmark::State& st, const OperandSet* s, int decimals) {
  std::vector<d64_t> out(N);
  for (auto _ : st) {
    peer_d64_round(s->da.data(), decimals, out.data(), N);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void i64_round(benchmark::State& st, const OperandSet* s) {
  std::vector<int64_t> out(N);
  for (auto _ : st) {
    peer_i64_round(s->a.data(), out.data(), N);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * N);
}

struct OpDef {
  const char* name;
  ValueHandler ours;
  D64Op d64;
  I64Op i64;
};

void register_all() {
  const OpDef ops[] = {
      {"add", expr_op_add, peer_d64_add, peer_i64_add},
      {"sub", expr_op_subtract, peer_d64_sub, peer_i64_sub},
      {"mul", expr_op_multiply, peer_d64_mul, peer_i64_mul},
      {"div", expr_op_divide, peer_d64_div, peer_i64_div},
  };
  for (const char* kind : {"int", "hund", "dec", "mixed", "qty"}) {
    const OperandSet* s = &g_sets[kind];
    for (const OpDef& op : ops) {
      std::string base = std::string(op.name) + "/" + kind;
      benchmark::RegisterBenchmark((base + "/ours").c_str(), ours_binary, op.ours, s);
      benchmark::RegisterBenchmark((base + "/d64").c_str(), d64_binary, op.d64, s);
      benchmark::RegisterBenchmark((base + "/i64").c_str(), i64_binary, op.i64, s);
    }
    std::string base = std::string("muladd/") + kind;
    benchmark::RegisterBenchmark((base + "/ours").c_str(), ours_muladd, s);
    benchmark::RegisterBenchmark((base + "/d64").c_str(), d64_binary, peer_d64_muladd, s);
    benchmark::RegisterBenchmark((base + "/i64").c_str(), i64_binary, peer_i64_muladd, s);
  }
  const OperandSet* d4 = &g_sets["dec4"];
  benchmark::RegisterBenchmark("round/dec4/ours", ours_round, d4, 2);
  benchmark::RegisterBenchmark("round/dec4/d64", d64_round, d4, 2);
  benchmark::RegisterBenchmark("round/dec4/i64", i64_round, d4);
  const OperandSet* h = &g_sets["hund"];
  benchmark::RegisterBenchmark("round/hund/ours", ours_round, h, 0);
  benchmark::RegisterBenchmark("round/hund/d64", d64_round, h, 0);
  benchmark::RegisterBenchmark("round/hund/i64", i64_round, h);
}

// Keeps the console output and collects ns per operation by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // With repetitions the fastest run stands: the others were disturbed.
      double ns = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations) / N;
      std::string name = r.run_name.function_name;
      auto it = ns_.find(name);
      if (it == ns_.end() || ns < it->second) ns_[name] = ns;
    }
  }
  void print_ratios() const {
    std::printf("\n%-14s %10s %10s %10s %12s %12s\n", "operation", "ours ns", "d64 ns", "i64 ns",
                "ours/d64", "ours/i64");
    for (const auto& [name, ns] : ns_) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, "/ours") != 0) continue;
      std::string base = name.substr(0, name.size() - 5);
      auto d = ns_.find(base + "/d64");
      auto i = ns_.find(base + "/i64");
      if (d == ns_.end() || i == ns_.end()) continue;
      std::printf("%-14s %10.2f %10.2f %10.2f %12.2f %12.2f\n", base.c_str(), ns, d->second,
                  i->second, ns / d->second, ns / i->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  val_session_init(1 << 20, 64 * 1024, 4096);
  g_precision = 2;
  build_sets();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  val_session_free();
  return 0;
}
