// Data-name fetch and assignment through dict_fetch_dataname and
// dict_eval_dataname, with the reference cells as the decoder leaves them
// (binding bytes stored), beside the floor: the same conversion alone on
// the same bytes (a 20-byte copy, the long NUM( and STR(, DTN().
//
// Fields: a 20-byte text of class 1, a binary amount (storage type 3,
// length 5, scale 3), a 4-byte type-5 date and a type-2 date. The table
// at the end divides each data-name time by its floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/timing_reporter.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "values/date.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

struct Field {
  uint8_t number, length, scale, storage;
  uint16_t offset;
};
// clang-format off
const Field TEXT  = {1, 20, 0, 0, 0};
const Field AMT   = {2, 5, 3, 3, 20};
const Field DATE5 = {3, 4, 0, 0, 25};
const Field DATE2 = {4, 6, 0, 0, 29};
// clang-format on

uint8_t g_block = 0;

void put_attr(uint8_t* a, const Field& f, uint8_t type_code, uint8_t justify) {
  std::memset(a, 0, 13);
  a[0] = f.length;
  a[1] = static_cast<uint8_t>(f.storage << 1 | f.scale << 4);
  a[2] = static_cast<uint8_t>(type_code | justify << 3);
  a[11] = static_cast<uint8_t>((f.offset + 1) >> 8);
  a[12] = static_cast<uint8_t>(f.offset + 1);
}

// A session with one format of the four fields, built in memory.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  val_session_init(1 << 20, 64 * 1024, 4096);
  date_session_reset();
  dict_session_reset();
  dict_format_table_init();
  dict_alloc_format();
  FormatBlock* b = g_cur_format;
  b->count = 4;
  b->attr_width = 13;
  b->name_width = 20;
  b->sec[FSEC_ATTRIBUTES] = static_cast<uint8_t*>(mem_alloc(4 * 13));
  b->sec_len[FSEC_ATTRIBUTES] = 4 * 13;
  put_attr(b->sec[FSEC_ATTRIBUTES], TEXT, 0, 1);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 13, AMT, 0, 0);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 26, DATE5, 5, 0);
  put_attr(b->sec[FSEC_ATTRIBUTES] + 39, DATE2, 2, 0);
  b->sec[FSEC_NAMES] = static_cast<uint8_t*>(mem_alloc(4 * 20));
  b->sec_len[FSEC_NAMES] = 80;
  std::memset(b->sec[FSEC_NAMES], ' ', 80);
  b->sec[0] = static_cast<uint8_t*>(mem_alloc(35));
  b->sec_len[0] = 35;
  std::memset(b->sec[0], ' ', 35);
  std::memcpy(b->sec[0] + AMT.offset, "\0\0\0\x04\xD2", 5);
  std::memcpy(b->sec[0] + DATE5.offset, "\0\0\x8E\xAD", 4);
  std::memcpy(b->sec[0] + DATE2.offset, "A50612", 6);
  std::memcpy(b->name, "BENCH   ", 8);
  b->state[0] = 2;
  b->users = 1;
  g_block = b->number;
}

ValueCell* push_ref(const Field& f, uint16_t flags) {
  ValueCell* top = g_vstack_base - 2;
  dict_make_format_ref(&top[1], 1, g_block, static_cast<uint16_t>(FREF_DATANAME | flags));
  dict_make_dataname_ref(&top[0], f.number, f.scale, f.storage, f.length, f.offset);
  g_vstack_top = top;
  return top;
}

void fetch_ours(benchmark::State& state, const Field& f) {
  setup();
  for (auto _ : state) {
    ValueCell* r = dict_fetch_dataname(push_ref(f, 0));
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

void assign_ours(benchmark::State& state, const Field& f, const char* text, bool number) {
  setup();
  ValueCell value;
  if (number) {
    num_parse_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)), &value);
  }
  for (auto _ : state) {
    ValueCell* top = push_ref(f, FREF_TARGET) - 1;
    if (number) *top = value;
    else val_set_string(top, text, static_cast<uint32_t>(std::strlen(text)));
    g_vstack_top = top;
    ValueCell* r = dict_eval_dataname(top);
    benchmark::DoNotOptimize(r);
    g_strarea_top = g_strarea_base;
  }
}

// Floors: the conversion alone on the same bytes.
void copy_floor(benchmark::State& state, const Field& f) {
  setup();
  const uint8_t* rec = dict_format_by_number(g_block)->sec[0];
  for (auto _ : state) {
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, rec + f.offset, f.length);
    benchmark::DoNotOptimize(c->low);
    g_strarea_top = g_strarea_base;
  }
}

// The long NUM( of `storage` and `scale` on the field's bytes.
void num_floor(benchmark::State& state, const Field& f, int storage, int scale) {
  setup();
  const uint8_t* rec = dict_format_by_number(g_block)->sec[0];
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 3;
    val_set_string(&top[2], rec + f.offset, f.length);
    val_set_int(&top[1], storage);
    top[0].kind = VALUE_HUNDREDTHS;
    top[0].exponent = 0;
    top[0].high = 0;
    top[0].low = static_cast<uint32_t>(scale);
    g_vstack_top = top;
    ValueCell* r = num_from_field(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// The long STR( of `storage`, the field's length and `scale`.
void str_floor(benchmark::State& state, const Field& f, const char* text, int storage, int scale) {
  setup();
  ValueCell value;
  num_parse_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)), &value);
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 3;
    top[2] = value;
    val_set_int(&top[1], storage);
    top[0].kind = VALUE_HUNDREDTHS;
    top[0].exponent = 0;
    top[0].high = 0;
    top[0].low = static_cast<uint32_t>(f.length * 100 + scale);
    g_vstack_top = top;
    ValueCell* r = num_format_core(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// DTN( of the external date text: what a date assignment checks.
void dtn_floor(benchmark::State& state, const char* text, const char* mask) {
  setup();
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    val_set_string(&top[1], text, static_cast<uint32_t>(std::strlen(text)));
    val_set_string(&top[0], mask, static_cast<uint32_t>(std::strlen(mask)));
    g_vstack_top = top;
    ValueCell* r = bif_dtn(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

// NTD( of a day number: what a date fetch produces at most.
void ntd_floor(benchmark::State& state, const char* mask) {
  setup();
  for (auto _ : state) {
    ValueCell* top = g_vstack_base - 2;
    val_set_int(&top[1], 732000);
    val_set_string(&top[0], mask, static_cast<uint32_t>(std::strlen(mask)));
    g_vstack_top = top;
    ValueCell* r = bif_ntd(top);
    benchmark::DoNotOptimize(r->low);
    g_strarea_top = g_strarea_base;
  }
}

BENCHMARK_CAPTURE(fetch_ours, text, TEXT)->Name("fetch_text_ours");
BENCHMARK_CAPTURE(copy_floor, text, TEXT)->Name("fetch_text_floor");
BENCHMARK_CAPTURE(fetch_ours, amount, AMT)->Name("fetch_amount_ours");
BENCHMARK_CAPTURE(num_floor, amount, AMT, 3, 3)->Name("fetch_amount_floor");
BENCHMARK_CAPTURE(fetch_ours, date5, DATE5)->Name("fetch_date5_ours");
BENCHMARK_CAPTURE(num_floor, date5, DATE5, 3, 1)->Name("fetch_date5_floor");
BENCHMARK_CAPTURE(fetch_ours, date2, DATE2)->Name("fetch_date2_ours");
BENCHMARK_CAPTURE(ntd_floor, date2, "YYYYMMDD")->Name("fetch_date2_floor");
BENCHMARK_CAPTURE(assign_ours, text, TEXT, "CUSTOMER NAME", false)->Name("assign_text_ours");
BENCHMARK_CAPTURE(copy_floor, text2, TEXT)->Name("assign_text_floor");
BENCHMARK_CAPTURE(assign_ours, amount, AMT, "12.34", true)->Name("assign_amount_ours");
BENCHMARK_CAPTURE(str_floor, amount, AMT, "12.34", 3, 3)->Name("assign_amount_floor");
BENCHMARK_CAPTURE(assign_ours, date5, DATE5, "732000", true)->Name("assign_date5_ours");
BENCHMARK_CAPTURE(str_floor, date5, DATE5, "38403", 3, 1)->Name("assign_date5_floor");
BENCHMARK_CAPTURE(assign_ours, date2, DATE2, "20050612", false)->Name("assign_date2_ours");
BENCHMARK_CAPTURE(dtn_floor, date2, "20050612", "YYYYMMDD")->Name("assign_date2_floor");

const char* const PAIRS[] = {"fetch_text", "fetch_amount", "fetch_date5", "fetch_date2",
                             "assign_text", "assign_amount", "assign_date5", "assign_date2"};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ndata name / floor (time per operation; goal: fetch within 2, assignment within 3):\n");
  for (const char* pair : PAIRS) {
    const double ours = reporter.time(std::string(pair) + "_ours");
    const double floor = reporter.time(std::string(pair) + "_floor");
    if (ours <= 0 || floor <= 0) continue;
    std::printf("  %-14s %8.1f ns vs %8.1f ns   ratio %.2f\n", pair, ours, floor, ours / floor);
  }
  benchmark::Shutdown();
  return 0;
}
