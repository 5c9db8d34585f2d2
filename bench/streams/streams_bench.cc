// Lines per second and MB/s reading text files through the text driver
// (operation 4, line by line) beside getline on the same files in the same
// run (the floor): a 100 MB file of 80-byte lines and a 20 KB one (read
// many times). The last lines print the ratios; the goal is within 2x.
//   bench_streams [MB]   (100 by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/local_disk.h"
#include "files/files.h"
#include "files/native.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LINE = 80;
DeviceEntry g_disk;
std::string g_dir;

struct Figures {
  double seconds;
  uint64_t lines;
  uint64_t bytes;
};

bool write_file(const std::string& path, uint64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  char line[LINE];
  std::memset(line, 'x', LINE - 2);
  line[LINE - 2] = '\r';
  line[LINE - 1] = '\n';
  for (uint64_t at = 0; at + LINE <= bytes; at += LINE) {
    char number[24];
    std::snprintf(number, sizeof number, "%010llu", static_cast<unsigned long long>(at / LINE % 10000000000ULL));
    std::memcpy(line, number, 10);
    line[10] = ' ';
    if (std::fwrite(line, 1, LINE, f) != LINE) return false;
  }
  return std::fclose(f) == 0;
}

Figures by_getline(const std::string& path, int rounds) {
  Figures r{0, 0, 0};
  char* buf = nullptr;
  size_t cap = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::exit(1);
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) > 0) {
      ++r.lines;
      r.bytes += static_cast<uint64_t>(n);
    }
    std::fclose(f);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::free(buf);
  return r;
}

Figures by_driver(const char* name, int rounds) {
  Figures r{0, 0, 0};
  OpenFileState s{};
  s.device = &g_disk;
  std::snprintf(s.name, sizeof s.name, "%s", name);
  s.name_len = static_cast<uint8_t>(std::strlen(name));
  s.data_handle = -1;
  s.index_handle = -1;
  s.use_count = 1;
  g_io_status = 0;
  if (!file_os_open(&s, 2)) std::exit(1);
  s.file_type = FILE_OS;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = &s;
    g_cur_device = &g_disk;
    g_cur_driver = file_text_driver;
    g_cur_file_type = FILE_TEXT;
    g_cur_chan_ctx.terminator = 0x8A;
    chan_driver_call(CHAN_OP_COMPLETE_OPEN);
    while (chan_driver_call(CHAN_OP_READ) == 0) {
      uint16_t n;
      std::memcpy(&n, g_io_buffer, 2);
      ++r.lines;
      r.bytes += n;
    }
    if (g_io_status != (ERRF_FAILED | ERRF_END_OF_FILE)) std::exit(1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  file_os_close(&s);
  return r;
}

void show(const char* what, const Figures& f) {
  std::printf("%-28s %12.0f lines/s %9.1f MB/s  (%llu lines)\n", what, f.lines / f.seconds,
              f.bytes / f.seconds / 1e6, static_cast<unsigned long long>(f.lines));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/tmp/vellum_bench_streams_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  bench_local_disk(&g_disk, g_dir);
  g_disk.in_use = 1;
  if (!val_session_init(1 << 20, 64 * 1024, 64 * 1024) || buf_io_reserve(70000) != 0) return 1;
  const std::string big = g_dir + "/BIG";
  const std::string small = g_dir + "/SMALL";
  if (!write_file(big, mb << 20) || !write_file(small, 20 * 1024)) return 1;
  const int small_rounds = 2000;
  // Warm the page cache for both readers alike.
  by_getline(big, 1);
  const Figures gb = by_getline(big, 1);
  const Figures db = by_driver("BIG", 1);
  const Figures gs = by_getline(small, small_rounds);
  const Figures ds = by_driver("SMALL", small_rounds);
  if (gb.lines != db.lines || gs.lines != ds.lines) {
    std::fprintf(stderr, "line counts differ\n");
    return 1;
  }
  std::printf("%llu MB of %d-byte lines:\n", static_cast<unsigned long long>(mb), LINE);
  show("  getline (floor)", gb);
  show("  text driver", db);
  std::printf("20 KB file, %d times:\n", small_rounds);
  show("  getline (floor)", gs);
  show("  text driver", ds);
  std::printf("text driver %5.2f x getline on the large file, %5.2f x on the small one (goal 2)\n",
              db.seconds / gb.seconds, ds.seconds / gs.seconds);
  unlink(big.c_str());
  unlink(small.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
