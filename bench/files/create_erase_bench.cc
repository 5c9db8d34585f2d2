// Create-and-erase cycles of the file creation statements, for each
// single-key type, with four disks configured: the file made on the first
// disk and on the last (where ERASE's search first fails on the three
// disks before it). Beside them, in the same run, the floor: a bare
// open(O_CREAT|O_EXCL), close and unlink of a file in the first disk's
// folder. Each row also counts the native-layer calls of one cycle, and
// times a floor cycle of its own after each of its cycles (in a folder no
// listing watches), so that its ratio to that floor holds however the
// machine's load moves during the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/files/create_erase_bench.h"
#include "files/local_driver.h"
#include "files/names.h"
#include "interpreter/token_table.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr int DISKS = 4;
std::string g_root;
DeviceEntry g_disks[DISKS];

struct Kind {
  const char* name;
  uint8_t stmt;
  std::vector<int32_t> before_disk;  // the statement's values up to its disk
};
const Kind KINDS[] = {
    {"INDEXED", TOK_INDEXED, {100, 20}},
    {"SERIAL", TOK_SERIAL, {100, 30}},
    {"SORT", TOK_SORT, {8, 100}},
    {"DIRECT", TOK_DIRECT, {8, 100, 40}},
    {"PROGRAM", TOK_PROGRAM, {1000}},
};

// Runs one statement's handler (its token row) on the cells it takes;
// false when it raised.
bool run(uint8_t stmt, const std::vector<int32_t>& numbers) {
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "BENCHFILE", 9);
  for (int32_t n : numbers) val_set_int(--top, n);
  g_stmt_opcode = stmt;
  try {
    g_token_handlers[stmt](top);
  } catch (const BasicError&) {
    return false;
  }
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  return true;
}

// The floor: a bare create, close and unlink. False when the create failed.
bool floor_cycle(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(path.c_str());
  return true;
}

// Each row's ratio to the floor timed between its own cycles (the last run
// of the row, the one reported).
std::map<std::string, double> g_paired;

void BM_Floor(benchmark::State& state) {
  const std::string path = g_root + "/d0/FLOOR";
  for (auto _ : state) {
    if (!floor_cycle(path)) state.SkipWithError("open");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateErase(benchmark::State& state) {
  // The OPEN benchmarks of this program work on their own one-disk table.
  g_device_table = g_disks;
  g_device_count = DISKS;
  g_channel_no = 1;
  const Kind& kind = KINDS[state.range(0)];
  const int32_t disk = static_cast<int32_t>(state.range(1));
  std::vector<int32_t> create = kind.before_disk;
  create.push_back(disk);
  create.push_back(0);
  const std::string floor_path = g_root + "/floor/FLOOR";
  using Clock = std::chrono::steady_clock;
  Clock::duration cycles{}, floors{};
  const uint64_t calls = g_stat_native_calls, locks = g_stat_lock_calls;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    if (!run(kind.stmt, create)) state.SkipWithError("create");
    if (!run(TOK_ERASE, {})) state.SkipWithError("erase");
    const Clock::time_point done = Clock::now();
    if (!floor_cycle(floor_path)) state.SkipWithError("floor");
    floors += Clock::now() - done;
    cycles += done - begin;
    state.SetIterationTime(std::chrono::duration<double>(done - begin).count());
  }
  if (floors.count() > 0) {
    g_paired["BM_CreateErase/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))] =
        static_cast<double>(cycles.count()) / static_cast<double>(floors.count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["native_calls"] = static_cast<double>(g_stat_native_calls - calls) / n;
  state.counters["lock_calls"] = static_cast<double>(g_stat_lock_calls - locks) / n;
  state.SetLabel(std::string(kind.name) + (disk == 0 ? " on the first disk" : " on the last disk"));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

bool bench_create_setup() {
  const std::string scratch = bench_scratch::make("bench-create");
  if (scratch.empty()) return false;
  g_root = scratch;
  if (mkdir((g_root + "/floor").c_str(), 0755) != 0) return false;
  for (int i = 0; i < DISKS; ++i) {
    const std::string dir = g_root + "/d" + std::to_string(i);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    DeviceEntry& d = g_disks[i];
    std::memset(&d, 0, sizeof d);
    d.in_use = 1;
    d.name[0] = 'D';
    d.name[1] = static_cast<char>('0' + i);
    d.device_class = DEVCLASS_DISK;
    d.lock_code_t = 1;
    d.lock_code_d = 1;
    std::snprintf(d.argument, sizeof d.argument, "%s", dir.c_str());
    d.argument_length = static_cast<uint8_t>(dir.size());
  }
  return true;
}

BENCHMARK(BM_Floor);
BENCHMARK(BM_CreateErase)->ArgsProduct({{0, 1, 2, 3, 4}, {0, DISKS - 1}})->UseManualTime();

void bench_create_report(const TimingReporter& reporter) {
  const double floor = reporter.time("BM_Floor");
  if (floor > 0) {
    for (int k = 0; k < 5; ++k) {
      // The rows time their cycles themselves (their names say so).
      const std::string row = "BM_CreateErase/" + std::to_string(k) + "/";
      const double first = reporter.time(row + "0/manual_time");
      const double last = reporter.time(row + std::to_string(DISKS - 1) + "/manual_time");
      std::printf("%-8s create+erase: first disk %5.2f x the floor, last disk %5.2f x;"
                  " against the floor timed between its cycles %5.2f x, %5.2f x\n",
                  KINDS[k].name, first / floor, last / floor, g_paired[row + "0"],
                  g_paired[row + std::to_string(DISKS - 1)]);
    }
  }
  const std::string cmd = "rm -rf '" + g_root + "'";
  if (std::system(cmd.c_str()) != 0) std::printf("could not remove %s\n", g_root.c_str());
}
