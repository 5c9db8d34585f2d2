// DTN(, NTD( and local time beside the C library's conversions of the same
// dates in the same run; CRC-16 and the run-length codec in MB/s.
//
// Each "ours" benchmark has a "libc" twin doing the same conversion (the C
// library with TZ set to the same rule); the ratio table at the end divides
// our time by the C library's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "values/date.h"
#include "values/encodings.h"
#include "values/tz.h"
#include "values/values.h"

namespace {

// Must stay a power of two: the loops pick a sample with i++ & (kDays - 1), so with 64 samples
// turn 64 comes back to sample 0.
constexpr int kDays = 64;
int32_t g_days[kDays];
time_t g_times[kDays];
ValueCell g_values[kDays];
char g_texts[kDays][32];

// Every benchmark that needs the samples calls this, since a filter can make any of them the first
// and the library may enter a function several times. The flag keeps the work to one pass.
void setup_session() {
  static bool done = false;
  if (done) return;
  done = true;
  val_session_init(1 << 20, 64 * 1024, 4096);
  date_session_reset();
  setenv("TZ", "UTC0", 1);
  tzset();
  // Dates with times spread over 1970-2037, built once.
  for (int i = 0; i < kDays; ++i) {
    // Sample 0 is day 17 at midnight, 18 January 1970. Sample 1 is day 400 plus 7919 seconds, 5
    // February 1971 at 02:11:59.
    int64_t t = 86400LL * (i * 383 + 17) + (i * 7919) % 86400;
    g_times[i] = static_cast<time_t>(t);
    g_days[i] = static_cast<int32_t>(719165 + t / 86400);
    ValueCell* top = g_vstack_base - 2;
    char text[32];
    tm g;
    gmtime_r(&g_times[i], &g);
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &g);
    val_set_string(&top[1], text, 14);
    val_set_string(&top[0], "YYYYMMDDHHMISS", 14);
    // The result is copied out of its cell because the stack is reset at the end of the turn.
    g_values[i] = *bif_dtn(top);
    strftime(g_texts[i], sizeof g_texts[i], "%d-%b-%Y %H:%M:%S", &g);
    // strftime writes the month as "Jan"; characters 3 to 5 are raised to give "18-JAN-1970
    // 00:00:00". strptime ignores case, so both twins can read the same text.
    for (char* p = g_texts[i] + 3; p < g_texts[i] + 6; ++p) *p = static_cast<char>(toupper(*p));
    val_reset_statement();
  }
}

void ntd_ours(benchmark::State& state, const char* mask) {
  setup_session();
  uint32_t mlen = static_cast<uint32_t>(std::strlen(mask));
  int i = 0;
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    top[1] = g_values[i++ & (kDays - 1)];
    val_set_string(&top[0], mask, mlen);
    ValueCell* r = bif_ntd(top);
    benchmark::DoNotOptimize(r->high);
    // Drops the mask and the result text of this turn; otherwise the string area would fill up
    // over the run.
    g_strarea_top = g_strarea_base;
  }
}
void ntd_libc(benchmark::State& state, const char* fmt) {
  setup_session();
  char out[64];
  int i = 0;
  for (auto _ : state) {
    tm g;
    // Splitting the time into fields is part of the timed work, because NTD( also starts from a
    // plain number.
    gmtime_r(&g_times[i++ & (kDays - 1)], &g);
    size_t n = strftime(out, sizeof out, fmt, &g);
    benchmark::DoNotOptimize(n);
  }
}

void dtn_ours(benchmark::State& state) {
  setup_session();
  int i = 0;
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    const char* t = g_texts[i++ & (kDays - 1)];
    // The text and the mask are both exactly 20 characters long.
    val_set_string(&top[1], t, 20);
    val_set_string(&top[0], "DD-MON-YYYY HH:MI:SS", 20);
    ValueCell* r = bif_dtn(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}
void dtn_libc(benchmark::State& state) {
  setup_session();
  int i = 0;
  for (auto _ : state) {
    tm g;
    // strptime sets only the fields its format names, so the rest must not hold stray values when
    // mktime reads them.
    std::memset(&g, 0, sizeof g);
    strptime(g_texts[i++ & (kDays - 1)], "%d-%b-%Y %H:%M:%S", &g);
    g.tm_isdst = 0;
    time_t t = mktime(&g);
    benchmark::DoNotOptimize(t);
  }
}

void local_ours(benchmark::State& state) {
  setup_session();
  // Sets the zone globals that date_from_epoch is given below: daylight time runs from the second
  // Sunday in March to the first Sunday in November. The reset after the loop keeps this rule out
  // of the other benchmarks.
  date_tz_parse("EST5EDT,M3.2.0,M11.1.0");
  int i = 0;
  for (auto _ : state) {
    LocalDate ld;
    int32_t s = date_from_epoch(g_times[i++ & (kDays - 1)], g_tz_minutes_west, g_tz_daylight, &ld);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(ld.day);
  }
  date_session_reset();
}
void local_libc(benchmark::State& state) {
  setup_session();
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // localtime_r need not look at TZ again by itself, so tzset is called after each change. UTC0 is
  // put back at the end because dtn_libc's mktime depends on it.
  tzset();
  int i = 0;
  for (auto _ : state) {
    tm lt;
    localtime_r(&g_times[i++ & (kDays - 1)], &lt);
    benchmark::DoNotOptimize(lt.tm_mday);
  }
  setenv("TZ", "UTC0", 1);
  tzset();
}

std::vector<uint8_t> sample_text(size_t n) {
  // Record-like text: fields of letters and digits with blank padding.
  std::vector<uint8_t> v(n);
  // A fixed seed gives every benchmark the same bytes on each run.
  uint32_t x = 12345;
  for (size_t i = 0; i < n;) {
    x = x * 1103515245 + 12345;
    // Fields are 4 to 23 capital letters long, followed by 0 to 11 blanks, which supply runs for
    // the codec. The test on i in both inner loops cuts the last field or padding off at n.
    size_t field = 4 + (x >> 16) % 20;
    for (size_t k = 0; k < field && i < n; ++k) v[i++] = static_cast<uint8_t>('A' + (x >> (k % 24)) % 26);
    size_t pad = (x >> 8) % 12;
    for (size_t k = 0; k < pad && i < n; ++k) v[i++] = ' ';
  }
  return v;
}

void BM_crc16(benchmark::State& state) {
  std::vector<uint8_t> v = sample_text(60000);
  for (auto _ : state) benchmark::DoNotOptimize(buf_crc16_update(v.data(), v.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size()));
}
void BM_rle_compress(benchmark::State& state) {
  std::vector<uint8_t> v = sample_text(60000);
  std::vector<uint8_t> out(70000);
  for (auto _ : state)
    benchmark::DoNotOptimize(enc_rle_compress(v.data(), 60000, out.data(), 65000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 60000);
}
void BM_rle_expand(benchmark::State& state) {
  std::vector<uint8_t> v = sample_text(60000);
  std::vector<uint8_t> packed(70000), out(70000);
  // Packed once before timing. The rate below counts the 60000 expanded bytes, not the n packed
  // ones, so it compares directly with the compressor's.
  int32_t n = enc_rle_compress(v.data(), 60000, packed.data(), 65000);
  for (auto _ : state)
    benchmark::DoNotOptimize(enc_rle_expand(packed.data(), static_cast<uint32_t>(n), out.data(), 65000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 60000);
}

BENCHMARK_CAPTURE(ntd_ours, datemask, "DD-MON-YYYY HH:MI:SS");
BENCHMARK_CAPTURE(ntd_libc, datemask, "%d-%b-%Y %H:%M:%S");
BENCHMARK_CAPTURE(ntd_ours, iso, "YYYY-MM-DD");
BENCHMARK_CAPTURE(ntd_libc, iso, "%Y-%m-%d");
BENCHMARK_CAPTURE(ntd_ours, names, "Day, DD Month YYYY");
BENCHMARK_CAPTURE(ntd_libc, names, "%A, %d %B %Y");
// The name needs a slash after "_ours", as BENCHMARK_CAPTURE gives the others, or the ratio table
// would pass this pair over.
BENCHMARK(dtn_ours)->Name("dtn_ours/datemask");
BENCHMARK(dtn_libc)->Name("dtn_libc/datemask");
BENCHMARK(local_ours)->Name("local_ours/epoch");
BENCHMARK(local_libc)->Name("local_libc/epoch");
BENCHMARK(BM_crc16);
BENCHMARK(BM_rle_compress);
BENCHMARK(BM_rle_expand);

// Collects the times to print the ratio table after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Keyed by name, so when a benchmark is repeated under one name the last time stands.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nours / C library (time per call; below 1 is faster):\n");
    for (const auto& [name, t] : times_) {
      if (name.rfind("_ours/") == std::string::npos) continue;
      // These aggregates describe spread and are not times, so a ratio of them would say nothing
      // about speed.
      if (name.find("_stddev") != std::string::npos || name.find("_cv") != std::string::npos)
        continue;
      std::string peer = name;
      // Six is the length of "_ours/": "ntd_ours/iso" looks up "ntd_libc/iso". A suffix such as
      // "_mean" stays in place, so means are compared with means.
      peer.replace(peer.find("_ours/"), 6, "_libc/");
      auto it = times_.find(peer);
      // The twin may be absent, for instance when a filter left it out.
      if (it == times_.end() || it->second <= 0) continue;
      std::printf("  %-22s %8.1f ns vs %8.1f ns   ratio %.2f\n", name.c_str(), t, it->second,
                  t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
