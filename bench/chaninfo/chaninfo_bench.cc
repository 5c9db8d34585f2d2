// FID( and XFD(0) per call on a channel open on a local file, beside the
// floor of the channel layer's own description record (file_os_fid_info
// called directly) in the same run, and UNT( of the last of 1,000 open
// channels. The last lines print the ratios and UNT('s time per channel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/support/local_disk.h"
#include "bench/support/timing_reporter.h"
#include "bench/support/indexed_fixture.h"
#include "files/local_driver.h"
#include "interpreter/native_info_format.h"
#include "interpreter/channel_info.h"
#include "dictionary/unit_function.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// Channel 1 holds the file BENCHIDX, and the units U1 to U1000 take channels 2 to 1001.
constexpr int UNT_CHANNELS = 1000;

std::string g_dir;
DeviceEntry g_disk;
OpenFileState g_file_state;
// Channel blocks keep raw pointers to these elements, so the vector must not be resized once
// session_setup has run.
std::vector<OpenFileState> g_unit_states(UNT_CHANNELS);

// Empties the string area, so strings from earlier turns do not pile up, and returns a cell with
// room for two arguments below the stack base. The cells are reused on every turn.
ValueCell* argument_cell() {
  g_strarea_top = g_strarea_base;
  return g_vstack_base - 2;
}

// Starts from the file state itself, with no channel number to resolve and no value cell to build,
// which leaves only the cost of the record.
void BM_FileDescriptionFloor(benchmark::State& state) {
  uint8_t out[FID_PATH + OFS_FULL_PATH_MAX + 8];
  for (auto _ : state) {
    benchmark::DoNotOptimize(file_os_fid_info(&g_file_state, out));
  }
}

void BM_Fid(benchmark::State& state) {
  for (auto _ : state) {
    ValueCell* c = argument_cell();
    val_set_int(c, 1);
    benchmark::DoNotOptimize(bif_fid(c));
  }
}

void BM_Xfd0(benchmark::State& state) {
  for (auto _ : state) {
    ValueCell* c = argument_cell();
    // The first argument, the channel, lies in the higher cell and the last argument in the lower
    // one, which is the cell handed to the function.
    val_set_int(c + 1, 1);
    val_set_int(c, 0);
    benchmark::DoNotOptimize(bif_xfd(c));
  }
}

void BM_UntOfTheLastChannel(benchmark::State& state) {
  char last[16];
  const int n = std::snprintf(last, sizeof last, "U%d", UNT_CHANNELS);
  for (auto _ : state) {
    ValueCell* c = argument_cell();
    val_set_string(c, last, static_cast<uint32_t>(n));
    ValueCell* r = bif_unt(c);
    // U1 sits on channel 2, so U1000 must come back as 1 + 1000 = 1001. Any other answer means the
    // walk did not reach the last channel, and its time would be worthless.
    if (val_int(r) != 1 + UNT_CHANNELS) state.SkipWithError("UNT( missed the channel");
  }
}

BENCHMARK(BM_FileDescriptionFloor);
BENCHMARK(BM_Fid);
BENCHMARK(BM_Xfd0);
BENCHMARK(BM_UntOfTheLastChannel);

void print_ratios(const TimingReporter& r) {
  const double floor = r.time("BM_FileDescriptionFloor");
  // Without a positive floor time there is nothing to divide by, so no line is printed at all.
  if (floor <= 0) return;
  for (const char* name : {"BM_Fid", "BM_Xfd0"}) {
    if (r.time(name) > 0) std::printf("%-8s %6.2f x file_os_fid_info\n", name + 3, r.time(name) / floor);
  }
  if (r.time("BM_UntOfTheLastChannel") > 0) {
    std::printf("UNT(     %6.2f ns per channel walked\n", r.time("BM_UntOfTheLastChannel") / (UNT_CHANNELS + 2));
  }
}

// Opens the file on channel 1 through the local driver and saves it in the
// channel index; then 1,000 more channels on named states for UNT(.
bool session_setup() {
  if (!val_session_init(1 << 20, 64 * 1024, 64 * 1024)) return false;
  if (buf_io_reserve(65536) != 0 || chan_table_setup(UNT_CHANNELS + 8) != 0) return false;
  g_file_state.device = &g_disk;
  // Nine bytes take in the terminating zero; name_len counts only the eight letters.
  std::memcpy(g_file_state.name, "BENCHIDX", 9);
  g_file_state.name_len = 8;
  g_file_state.data_handle = -1;
  g_file_state.index_handle = -1;
  g_file_state.use_count = 1;
  g_channel_no = 1;
  // Makes the table entry for the channel in g_channel_no, which therefore has to be set first.
  if (chan_table_op(3) != 0) return false;
  // The driver takes no arguments: it works on the current context, file, device and operation
  // held in globals, so these are set before it is called.
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = &g_file_state;
  g_cur_device = &g_disk;
  g_cur_driver = file_local_driver;
  for (uint32_t op : {CHAN_OP_OPEN, CHAN_OP_COMPLETE_OPEN}) {
    g_io_op = op;
    file_local_driver();
    if (g_io_status != 0) return false;
  }
  // Saves the opened context under channel 1. This must come before the memset below, which wipes
  // the current context for the channels that follow.
  if (chan_table_op(7) != 0) return false;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  for (int i = 0; i < UNT_CHANNELS; ++i) {
    OpenFileState& s = g_unit_states[static_cast<size_t>(i)];
    s.name_len = static_cast<uint8_t>(std::snprintf(s.name, sizeof s.name, "U%d", i + 1));
    g_channel_no = static_cast<uint16_t>(2 + i);
    if (chan_table_op(3) != 0) return false;
    // No driver runs for these channels. Each one only gets a file state with a name for UNT( to
    // find.
    chan_index_lookup()->block->file = &s;
  }
  chan_select(CHAN_SELECT_CLEAR);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = bench_scratch::make("bench-chaninfo");
  if (scratch.empty()) return 1;
  g_dir = scratch;
  bench_local_disk(&g_disk, g_dir);
  const std::string file = g_dir + "/BENCHIDX";
  // The file must be on the disk before session_setup opens it through the driver.
  if (!bench_write_indexed_fixture(file)) return 1;
  if (!session_setup()) {
    std::fprintf(stderr, "session set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  unlink(file.c_str());
  // rmdir removes only an empty directory, so the file is unlinked first.
  rmdir(g_dir.c_str());
  return 0;
}
