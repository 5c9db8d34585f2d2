// The server profile's entries beside the local road, in one process and
// on the same fixtures: FORMAT INCLUDE of a 40-field format (the local
// include and delete against request 66's handler, fed a decoded request,
// which also builds the reply record and deletes its inclusion), and a
// journaled WRITE with and without the profile flag.
//
// The reply goes to no socket (the send fails at once), so the figures are
// the server's own work. The table at the end gives each server time over
// its local peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/dict_disk.h"
#include "bench/support/timing_reporter.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/journal/journal.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "remote/wire_request.h"
#include "server/server.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "values/date.h"
#include "values/values.h"

namespace {

DeviceEntry g_disk[1];
std::string g_folder;

std::string big_table() {
  std::string t = "file direct 256\nformat BIG\n";
  for (int i = 1; i <= 40; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "  name FIELD%02d length=4\n", i);
    t += line;
  }
  return t + "end\n";
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  val_session_init(1 << 20, 64 * 1024, 4096);
  date_session_reset();
  dict_session_reset();
  dict_format_table_init();
  dictfix::Dictionary dict;
  g_folder = bench_dictionary_disk(&g_disk[0], big_table(), &dict);
  g_srv_socket = -1;
}

uint8_t big_block() { return bench_format_block("BIG     "); }

void include_local(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    dictfix::format_statement("#BIG", 0, 0);
    dictfix::format_statement("#BIG", 3, big_block());
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
  }
}

void include_server(benchmark::State& state) {
  setup();
  WireDictBlock w;
  w.head[1] = 0x01;
  std::memcpy(w.name, "BIG", 3);
  w.name_len = 3;
  uint8_t block[WIRE_DICT_BLOCK_SIZE];
  wire_put_dict_block(block, w);
  WireRequestParts parts;
  parts.fixed = {block, sizeof block};
  // The fixture's disk holds QKDBD in its own folder: the folder is ".".
  parts.name = {reinterpret_cast<const uint8_t*>("."), 1};
  g_files_server_profile = 1;
  for (auto _ : state) {
    srv_serve_format_include(parts);
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
  g_files_server_profile = 0;
}

// A journaled WRITE's record, as the logging hook writes it after the
// data file's change, with and without the profile.
OpenFileState g_data;

void journal_write(benchmark::State& state, bool server) {
  setup();
  static bool open = false;
  if (!open) {
    open = true;
    std::snprintf(g_log_name, sizeof g_log_name, "%s/Journal", g_folder.c_str());
    std::FILE* f = std::fopen(g_log_name, "wb");  // the journal opens an existing file
    if (f == nullptr) std::abort();
    std::fclose(f);
    if (jrn_open_journal(g_log_name) != 1) std::abort();
    g_data.data_handle = -1;
    std::snprintf(g_data.full_path, sizeof g_data.full_path, "/d/DATA");
  }
  uint8_t body[100];
  std::memset(body, 'R', sizeof body);
  g_files_server_profile = server ? 1 : 0;
  for (auto _ : state) {
    g_cur_file = &g_data;
    g_cur_log = &g_journal_log;
    jrn_write_record(sizeof body, "WR", body, 0);
    g_cur_log = nullptr;
  }
  g_files_server_profile = 0;
}

BENCHMARK(include_local)->Name("format_include_local");
BENCHMARK(include_server)->Name("format_include_server");
BENCHMARK_CAPTURE(journal_write, local, false)->Name("journal_write_local");
BENCHMARK_CAPTURE(journal_write, server, true)->Name("journal_write_server");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* what;
    const char* local;
    const char* server;
    double goal;
  } const pairs[] = {
      {"FORMAT INCLUDE of 40 fields (request 66)", "format_include_local", "format_include_server", 1.5},
      {"journaled WRITE record", "journal_write_local", "journal_write_server", 1.1},
  };
  std::printf("\n");
  for (const Pair& p : pairs) {
    const double local = reporter.time(p.local);
    const double server = reporter.time(p.server);
    if (local > 0 && server > 0) {
      std::printf("%s: local %.0f ns, server %.0f ns, ratio %.2f (goal %.1f)\n", p.what, local, server,
                  server / local, p.goal);
    }
  }
  benchmark::Shutdown();
  return 0;
}
