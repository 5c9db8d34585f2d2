// Lock+unlock pairs per second through the lock layer, against the floor:
// a bare F_OFD_SETLK lock/unlock loop on the same file in the same run;
// and open/close cycles of the native file layer. The last lines print
// each lock benchmark's cost as a ratio to the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "files/native.h"

namespace {

std::string g_dir;
DeviceEntry g_disk;

OpenFileState* open_state() {
  auto* s = new OpenFileState{};
  s->data_handle = -1;
  s->device = &g_disk;
  std::strcpy(s->name, "BENCH");
  s->name_len = 5;
  if (!file_os_open(s, 2)) {
    std::fprintf(stderr, "cannot open the bench file\n");
    std::exit(1);
  }
  return s;
}

void BM_BareOfdPair(benchmark::State& state) {
  OpenFileState* s = open_state();
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_whence = SEEK_SET;
  fl.l_start = 4096;
  fl.l_len = 128;
  for (auto _ : state) {
    fl.l_type = F_WRLCK;
    if (fcntl(s->data_handle, F_OFD_SETLK, &fl) != 0) state.SkipWithError("lock");
    fl.l_type = F_UNLCK;
    fcntl(s->data_handle, F_OFD_SETLK, &fl);
  }
  state.SetItemsProcessed(state.iterations());
  file_os_close(s);
  delete s;
}

void BM_LockOsCallPair(benchmark::State& state) {
  OpenFileState* s = open_state();
  for (auto _ : state) {
    if (lock_os_call(s->data_handle, 4096, 128, 2) != 0) state.SkipWithError("lock");
    lock_os_unlock(s->data_handle, 4096, 128, 2);
  }
  state.SetItemsProcessed(state.iterations());
  file_os_close(s);
  delete s;
}

// The record region of a channel, with `held` other record locks of the
// same handle in the table (a program holding several extracted records).
void BM_RecordRegionPair(benchmark::State& state) {
  OpenFileState* s = open_state();
  g_cur_file = s;
  g_cur_rec_len = 128;
  g_channel_no = 1;
  for (int64_t i = 0; i < state.range(0); ++i) {
    lock_os_call(s->data_handle, 1000000 + static_cast<uint64_t>(i) * 256, 128, 2);
  }
  RecordLockNode node{};
  node.region = 4096;
  g_cur_lock_node = &node;
  for (auto _ : state) {
    if (!lock_record_region(0)) state.SkipWithError("lock");
    lock_record_unregion();
  }
  state.SetItemsProcessed(state.iterations());
  g_cur_lock_node = nullptr;
  file_os_close(s);
  delete s;
}

void BM_OpenClose(benchmark::State& state) {
  OpenFileState s{};
  s.device = &g_disk;
  std::strcpy(s.name, "BENCH");
  s.name_len = 5;
  for (auto _ : state) {
    if (!file_os_open(&s, 2)) state.SkipWithError("open");
    file_os_close(&s);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareOfdPair);
BENCHMARK(BM_LockOsCallPair);
BENCHMARK(BM_RecordRegionPair)->Arg(0)->Arg(8)->Arg(64)->Arg(10000);
BENCHMARK(BM_OpenClose);

// Keeps the time per iteration of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    auto floor = times_.find("BM_BareOfdPair");
    if (floor == times_.end() || floor->second <= 0) return;
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_OpenClose", 0) == 0) continue;
      std::printf("%-28s %6.2f x the bare F_OFD_SETLK pair\n", name.c_str(), t / floor->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = bench_scratch::make("bench-locks");
  if (scratch.empty()) return 1;
  g_dir = scratch;
  bench_local_disk(&g_disk, g_dir);
  std::string file = g_dir + "/BENCH";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "header of twenty-six bytes", 26) != 26) return 1;
  close(fd);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  unlink(file.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
