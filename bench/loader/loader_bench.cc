// SAVE and the loader on a program of about 1 MB (4,000 lines of about 250
// bytes) on a disk in a temporary folder: SAVE to its PROGRAM file (written
// beside the old one and synced), ADDR from the file (read, checked and
// indexed into a workspace), ADDR from an image string (no file), and the
// loader's walk of the statement code alone, whose share of the load from a
// string is the price of refusing damaged programs. Each reports programs
// per second and MB per second of image.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "files/files.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "language/program_area.h"
#include "language/program_store.h"
#include "commands/save.h"
#include "language/stmt_code.h"
#include "values/values.h"

namespace {

constexpr int LINES = 4000;
constexpr int TEXT = 240;
constexpr uint8_t OP_ADDR = 0x1A;

struct Disk {
  std::string dir;
  DeviceEntry device{};
  WorkspaceNode nodes[4]{};
  uint8_t* record = nullptr;
  uint32_t image_bytes = 0;

  Disk() {
    val_session_init(4 << 20, 64 * 1024, 64 * 1024);
    dir = bench_scratch::make("bench-loader");
    if (dir.empty()) std::abort();
    buf_io_reserve(65536);
    g_fdt_count = 16;
    chan_table_setup(16);
    file_state_setup(16);
    bench_ready_disk(&device, dir);
    g_device_table = &device;
    g_device_count = 1;
    g_workspace_nodes = nodes;
    g_workspace_node_count = 4;
    g_workspace_list = nullptr;
    BuildProgram();
  }
  ~Disk() {
    chan_close_all();
    g_device_table = nullptr;
    g_device_count = 0;
    g_workspace_nodes = nullptr;
    g_workspace_node_count = 0;
    bench_scratch::remove(dir);
  }

  // LINES lines of PRINT "text", the END line and an empty name list.
  void BuildProgram() {
    // Long form: 0, BE16 length, BE16 line; PRINT, 0xF4, 0xF0, 0xE3, the
    // length byte and the text; 0xF2.
    const uint32_t line_len = 5 + 4 + 1 + TEXT + 1;
    const uint32_t size = 370 + 12 + LINES * line_len + 8 + 16;
    record = static_cast<uint8_t*>(mem_alloc(size));
    ProgramHeader* h = prog_header(record);
    h->allocated = size;
    h->name_block_offset = 370;
    h->first_line_offset = 382;
    std::memcpy(record + 373, "BIG     ", 8);
    uint8_t* p = record + 382;
    for (int i = 1; i <= LINES; ++i) {
      const uint8_t head[] = {0,
                              static_cast<uint8_t>(line_len >> 8),
                              static_cast<uint8_t>(line_len),
                              static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i),
                              0x25,
                              0xF4,
                              0xF0,
                              0xE3};
      std::memcpy(p, head, sizeof head);
      p[sizeof head] = TEXT;
      std::memset(p + sizeof head + 1, 'A' + i % 26, TEXT);
      p[line_len - 1] = 0xF2;
      p += line_len;
    }
    const uint8_t end[] = {0x05, 0xFF, 0xFF, 0x34, 0xF2, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(p, end, sizeof end);
    h->var_names_offset = static_cast<uint32_t>(p + 8 - record);
    h->var_names_length = 1;
    h->used_end = h->var_names_offset + 1;
    image_bytes = h->used_end - h->name_block_offset;
  }

  ValueCell Name() {
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, "BIG", 3);
    return *c;
  }
};

Disk& disk() {
  static Disk d;
  return d;
}

void report(benchmark::State& state, uint32_t bytes) {
  state.counters["programs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_Save1MB(benchmark::State& state) {
  Disk& d = disk();
  for (auto _ : state) {
    g_cur_program = d.record;
    ValueCell name = d.Name();
    if (prog_save_to(&name, 0) != 0) state.SkipWithError("SAVE failed");
    g_strarea_top = g_strarea_base;
  }
  report(state, d.image_bytes);
}
BENCHMARK(BM_Save1MB)->Unit(benchmark::kMillisecond);

void BM_AddrFromFile1MB(benchmark::State& state) {
  Disk& d = disk();
  g_cur_program = d.record;
  ValueCell name = d.Name();
  if (prog_save_to(&name, 0) != 0) state.SkipWithError("SAVE failed");
  for (auto _ : state) {
    g_stmt_opcode = OP_ADDR;
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, "BIG", 3);
    g_vstack_top = top;
    try {
      prog_load_program(top);
    } catch (const BasicError&) {
      state.SkipWithError("ADDR failed");
      break;
    }
    mem_release_workspace_node(prog_find_workspace("BIG"));
    g_workspace_list = nullptr;
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
  report(state, d.image_bytes);
}
BENCHMARK(BM_AddrFromFile1MB)->Unit(benchmark::kMillisecond);

void BM_AddrFromString1MB(benchmark::State& state) {
  Disk& d = disk();
  const std::vector<uint8_t> image = prog_file_image(d.record);
  for (auto _ : state) {
    WorkspaceNode* node = nullptr;
    if (prog_load_image(image.data(), static_cast<uint32_t>(image.size()), "BIG", 2, &node) != 0) {
      state.SkipWithError("load failed");
      break;
    }
    mem_release_workspace_node(node);
    g_workspace_list = nullptr;
  }
  report(state, d.image_bytes);
}
BENCHMARK(BM_AddrFromString1MB)->Unit(benchmark::kMillisecond);

// The walk the loader makes over every line before the program may run.
void BM_CodeWalk1MB(benchmark::State& state) {
  Disk& d = disk();
  const ProgramHeader* h = prog_header(d.record);
  const CodeLimits limits{0, 0, 0, 0, false};
  for (auto _ : state) {
    uint32_t off = h->first_line_offset;
    bool intact = true;
    for (;;) {
      uint32_t header = 0;
      const uint32_t len = prog_record_length(d.record + off, &header);
      intact = intact && stmt_code_intact(d.record + off + header, d.record + off + len, limits);
      if (prog_record_line(d.record + off) == LINE_LAST) break;
      off += len;
    }
    if (!intact) state.SkipWithError("damaged");
    benchmark::DoNotOptimize(intact);
  }
  report(state, d.image_bytes);
}
BENCHMARK(BM_CodeWalk1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
