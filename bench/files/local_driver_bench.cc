// OPEN/CLOSE-equivalent cycles of the local driver per second: the name
// check and the disk path of the name, then operations 1 (open and header
// check), 11 (hold and header), 21 (end of use) and 2 (close) on an
// INDEXED file; against the floor of a bare open, 26-byte pread and close
// of the same file in the same run, and the create-and-erase cycles of
// create_erase_bench.cc. The last lines print the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/files/create_erase_bench.h"
#include "bench/support/indexed_fixture.h"
#include "files/local_driver.h"
#include "files/names.h"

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

BENCHMARK(BM_BareOpenReadClose);
BENCHMARK(BM_DriverOpenClose);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vellum_bench_files_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  std::memset(&g_disk, 0, sizeof g_disk);
  std::snprintf(g_disk.argument, sizeof g_disk.argument, "%s", g_dir.c_str());
  g_disk.argument_length = static_cast<uint8_t>(g_dir.size());
  g_disk.lock_code_t = 1;
  g_disk.lock_code_d = 1;
  g_file = g_dir + "/BENCHIDX";
  if (!bench_write_indexed_fixture(g_file)) return 1;

  if (!bench_create_setup()) return 1;

  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time("BM_BareOpenReadClose");
  if (floor > 0) {
    std::printf("OPEN/CLOSE cycle %6.2f x a bare open, header read and close\n",
                reporter.time("BM_DriverOpenClose") / floor);
  }
  bench_create_report(reporter);
  benchmark::Shutdown();
  unlink(g_file.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
