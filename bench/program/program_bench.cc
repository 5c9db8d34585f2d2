// Program store and lexer speed: line lookup on a 5,000-line program with
// and without the cache, storing 10,000 lines in ascending and descending
// order, entering 8,000 and 64,000 lines in order (the ratio of the two
// times shows whether entering a program stays linear), and lexing source
// lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "language/program_area.h"
#include "language/lexer.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "values/values.h"

namespace {

// A stand-in compiler: the image of PRINT "ABCDEFGHIJ" for the line number
// in the source, with four empty name lists.
ValueCell* bench_compile(ValueCell* top) {
  const uint8_t* s = val_string_bytes(top);
  uint32_t n = val_string_len(top);
  uint32_t line = 0;
  for (uint32_t i = 0; i < 5 && i < n; ++i) line = line * 10 + (s[i] - '0');
  uint8_t img[40] = {static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line), 0x25, 0xE3, 10};
  std::memcpy(img + 5, "ABCDEFGHIJ", 10);
  img[15] = 0xF2;
  img[16] = 0;
  img[17] = 16;
  uint32_t k = 18;
  for (int i = 0; i < 4; ++i) {
    img[k++] = 0;
    img[k++] = 0;
    img[k++] = 1;
  }
  val_set_string(top, img, k);
  return top;
}

struct Session {
  Session() {
    val_session_init(4 << 20, 64 * 1024, 64 * 1024);
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_prog_links.compile = bench_compile;
  }
  ~Session() {
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    val_session_free();
  }
};

void fresh_program() {
  if (g_console_program != nullptr) mem_free(g_console_program);
  g_console_program = static_cast<uint8_t*>(mem_alloc(4096));
  prog_header(g_console_program)->allocated = 4096;
  g_main_area_size = 4096;
  g_main_area_min = 4096;
  g_cur_program = g_console_program;
  prog_header_init();
}

void store(uint16_t line) {
  char text[8];
  std::snprintf(text, sizeof text, "%05u", line);
  std::string src = std::string(text) + " X";
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, src.data(), static_cast<uint32_t>(src.size()));
  prog_insert_line(top, line);
  val_reset_statement();
}

void BM_FindLineCached(benchmark::State& state) {
  Session session;
  fresh_program();
  for (uint16_t n = 1; n <= 5000; ++n) store(static_cast<uint16_t>(n * 10));
  prog_find_line(25000);
  for (auto _ : state) benchmark::DoNotOptimize(prog_find_line(25000));
}
BENCHMARK(BM_FindLineCached);

void BM_FindLineUncached(benchmark::State& state) {
  Session session;
  fresh_program();
  for (uint16_t n = 1; n <= 5000; ++n) store(static_cast<uint16_t>(n * 10));
  std::mt19937 rng(7);
  std::vector<uint16_t> targets(4096);
  for (auto& t : targets) t = static_cast<uint16_t>(10 * (1 + rng() % 5000));
  size_t i = 0;
  for (auto _ : state) {
    prog_header(g_cur_program)->line_cache_count = 0;
    benchmark::DoNotOptimize(prog_find_line(targets[i++ & 4095]));
  }
}
BENCHMARK(BM_FindLineUncached);

void BM_Insert10000(benchmark::State& state) {
  Session session;
  const bool reverse = state.range(0) != 0;
  for (auto _ : state) {
    fresh_program();
    for (int n = 1; n <= 10000; ++n) store(static_cast<uint16_t>(reverse ? 10001 - n : n));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Insert10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Entering a program line by line in ascending order, as a paste or a
// piped listing does: 8,000 and 64,000 lines in one run. Linear cost makes
// the larger eight times the smaller; the counter ratio_64k_8k says how
// far from that the store is (at most 10 is the goal).
double enter_in_order_seconds(int lines) {
  fresh_program();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= lines; ++n) store(static_cast<uint16_t>(n));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EnterInOrder(benchmark::State& state) {
  Session session;
  double small = 0, large = 0;
  for (auto _ : state) {
    small = enter_in_order_seconds(8000);
    large = enter_in_order_seconds(64000);
  }
  state.counters["ms_8k"] = small * 1000;
  state.counters["ms_64k"] = large * 1000;
  state.counters["ratio_64k_8k"] = small > 0 ? large / small : 0;
}
BENCHMARK(BM_EnterInOrder)->Unit(benchmark::kMillisecond);

// Peer: the same 10,000 lines kept in a std::map of line number to code.
void BM_Insert10000_StdMapPeer(benchmark::State& state) {
  const bool reverse = state.range(0) != 0;
  const std::string code =
      "\x25\xE3\x0A"
      "ABCDEFGHIJ\xF2";
  for (auto _ : state) {
    std::map<uint16_t, std::string> program;
    for (int n = 1; n <= 10000; ++n) {
      program[static_cast<uint16_t>(reverse ? 10001 - n : n)] = code;
    }
    benchmark::DoNotOptimize(program.size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Insert10000_StdMapPeer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reads every token of a line as the compiler does: keyword mode first,
// then name mode from the same position.
int lex_line(const std::string& line) {
  LexState lx;
  lex_begin(&lx, reinterpret_cast<const uint8_t*>(line.data()), 0,
            static_cast<uint32_t>(line.size()));
  int tokens = 0;
  for (;;) {
    lx.saved_pos = lx.pos;
    lx.flags |= SYN_FLAG_KEYWORD;
    uint8_t st = LEX_START_NORMAL;
    int r = lex_next_token(&lx, &st);
    if (r == LEX_NO_TOKEN) {
      lx.flags &= ~SYN_FLAG_KEYWORD;
      lx.pos = lx.saved_pos;
      st = LEX_START_NORMAL;
      r = lex_next_token(&lx, &st);
    }
    if (r != LEX_TOKEN) break;
    ++tokens;
  }
  return tokens;
}

void BM_LexLines(benchmark::State& state) {
  const std::vector<std::string> lines = {
      "PRINT (1,ERR=100)\"TOTAL: \",CUSTOMER_NAME$,AMOUNT(I%)*1.15;GOTO 1000",
      "IF A$(1,3)=\"ABC\" AND B<>C THEN LET X=ABS(Y-Z) ELSE GOSUB 500 FI",
      "READ RECORD (2,KEY=K$,DOM=200)R$; FOR I=1 TO 10 STEP 2; NEXT I",
      "LET TOTAL=TOTAL+QTY*PRICE-DISCOUNT; WRITE (3)'CS',TOTAL:\"###0.00\"",
  };
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lex_line(lines[i++ & 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LexLines);

}  // namespace

BENCHMARK_MAIN();
