// OPEN/CLOSE-equivalent cycles of the local driver per second: the name
// check and the disk path of the name, then operations 1 (open and header
// check), 11 (hold and header), 21 (end of use) and 2 (close) on an
// INDEXED file; against the floor of a bare open, 26-byte pread and close
// of the same file in the same run. Then the OPEN and CLOSE statements
// (verb_open, verb_close) on one file (the deferred close reused) and on
// 1,000 files in turn, beside a bare open and close pair, and the
// create-and-erase cycles of create_erase_bench.cc. The last lines print
// the ratios (goals for OPEN and CLOSE: 2x and 3x of the bare pair).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "bench/files/create_erase_bench.h"
#include "bench/support/indexed_fixture.h"
#include "files/local_driver.h"
#include "files/names.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "values/errors.h"
#include "values/value_cell.h"

namespace {

std::string g_dir;
std::string g_file;
DeviceEntry g_disk;

void BM_BareOpenReadClose(benchmark::State& state) {
  uint8_t header[LFH_SIZE];
  for (auto _ : state) {
    int fd = open(g_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      state.SkipWithError("open");
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DriverOpenClose(benchmark::State& state) {
  OpenFileState s{};
  s.device = &g_disk;
  g_channel_no = 1;
  for (auto _ : state) {
    char name[16] = "BENCHIDX";
    int length = file_os_check_name(name, std::strlen(name));
    std::memcpy(s.name, name, static_cast<size_t>(length) + 1);
    s.name_len = static_cast<uint8_t>(length);
    s.data_handle = -1;
    s.index_handle = -1;
    s.use_count = 1;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = &s;
    g_cur_device = &g_disk;
    g_io_op = CHAN_OP_OPEN;
    file_local_driver();
    if (g_io_status != 0) state.SkipWithError("open");
    g_io_op = CHAN_OP_COMPLETE_OPEN;
    file_local_driver();
    if (g_io_status != 0 || g_cur_file_type != FILE_INDEXED) state.SkipWithError("header");
    g_io_op = CHAN_OP_END_OF_USE;
    file_local_driver();
    g_io_op = CHAN_OP_CLOSE;
    file_local_driver();
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int MANY_FILES = 1000;
std::vector<std::string> g_names;

void BM_BareOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    int fd = open(g_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open");
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// OPEN (1)name then CLOSE (1), as the main loop hands them over, on the
// one disk of these benchmarks (the create benchmarks have their own).
bool open_close_statements(const std::string& name) {
  g_device_table = &g_disk;
  g_device_count = 1;
  g_stmt_opcode = STMT_OPEN;
  g_channel_no = 1;
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
  try {
    verb_open(top);
    g_strarea_top = g_strarea_base;
    g_channel_no = 1;
    verb_close(g_vstack_base);
  } catch (const BasicError& e) {
    std::fprintf(stderr, "OPEN of %s: error %d\n", name.c_str(), e.number);
    return false;
  }
  return true;
}

void BM_OpenCloseStatementOneFile(benchmark::State& state) {
  // No channel is current between statements.
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  for (auto _ : state) {
    if (!open_close_statements("BENCHIDX")) state.SkipWithError("OPEN");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenCloseStatementManyFiles(benchmark::State& state) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  size_t i = 0;
  for (auto _ : state) {
    if (!open_close_statements(g_names[i])) state.SkipWithError("OPEN");
    if (++i == g_names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareOpenReadClose);
BENCHMARK(BM_DriverOpenClose);
BENCHMARK(BM_BareOpenClose);
BENCHMARK(BM_OpenCloseStatementOneFile)->Iterations(100000);
BENCHMARK(BM_OpenCloseStatementManyFiles)->Iterations(10 * MANY_FILES);

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = bench_scratch::make("bench-files");
  if (scratch.empty()) return 1;
  g_dir = scratch;
  bench_local_disk(&g_disk, g_dir);
  g_file = g_dir + "/BENCHIDX";
  if (!bench_write_indexed_fixture(g_file)) return 1;
  for (int i = 0; i < MANY_FILES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%d", i);
    g_names.emplace_back(name);
    if (!bench_write_indexed_fixture(g_dir + "/" + g_names.back())) return 1;
  }
  std::memcpy(g_disk.name, "D0", 2);
  g_disk.in_use = 1;
  g_disk.driver = file_local_driver;
  g_device_table = &g_disk;
  g_device_count = 1;
  if (!val_session_init(1 << 20, 64 * 1024, 64 * 1024) || buf_io_reserve(65536) != 0 ||
      chan_table_setup(16) != 0 || file_state_setup(32) != 0) {
    return 1;
  }

  if (!bench_create_setup()) return 1;

  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time("BM_BareOpenReadClose");
  if (floor > 0) {
    std::printf("OPEN/CLOSE cycle %6.2f x a bare open, header read and close\n",
                reporter.time("BM_DriverOpenClose") / floor);
  }
  const double pair = reporter.time("BM_BareOpenClose");
  if (pair > 0) {
    const double one = reporter.time("BM_OpenCloseStatementOneFile");
    const double many = reporter.time("BM_OpenCloseStatementManyFiles");
    std::printf("OPEN and CLOSE statements, one file:   %8.2f us a pair, %6.2f x a bare open and close (goal 2)\n",
                one / 1000, one / pair);
    std::printf("OPEN and CLOSE statements, %d files: %8.2f us a pair, %6.2f x a bare open and close (goal 3)\n",
                MANY_FILES, many / 1000, many / pair);
  }
  bench_create_report(reporter);
  benchmark::Shutdown();
  unlink(g_file.c_str());
  for (const std::string& n : g_names) unlink((g_dir + "/" + n).c_str());
  rmdir(g_dir.c_str());
  return 0;
}
