// The server profile's entries beside the local road, in one process and
// on the same fixtures: FORMAT INCLUDE of a 40-field format (the local
// include and delete against request 66's handler, fed a decoded request,
// which also builds the reply record and deletes its inclusion), and a
// journaled WRITE with and without the profile flag, and a DLINK READ by a
// secondary key (the local layer on a logical file against request 69's
// dispatch, fed the frame, on a channel with the client's link record),
// and OPEN and CLOSE of a logical file (LINK), without and with a link
// program, by vellum's statement and by the server's form of it, which
// programs the server runs use.
//
// The reply goes to no socket (the send fails at once), so the figures are
// the server's own work. The table at the end gives each server time over
// its local peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/dict_disk.h"
#include "bench/support/dlink_channel.h"
#include "bench/support/timing_reporter.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/journal/journal.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "files/names.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/control_stack.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "language/program_area.h"
#include "interpreter/var_store.h"
#include "interpreter/token_table.h"
#include "language/program_store.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "values/date.h"
#include "values/errors.h"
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
  return t + "end\nlink LNK\n  data LNKDATA\n  format BIG\nend\n" +
         "link LNKP\n  data LNKDATA\n  format BIG\n  type I\n  program LPBENCH\nend\n";
}

// The link program of LNKP, saved by a vellum session in the disk's folder
// as a user saves it: it sets two variables and goes back.
void save_link_program() {
#ifdef VELLUM_PATH
  const std::string session = g_folder + "/link.bas";
  std::FILE* f = std::fopen(session.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fputs("10 X$=\"LNKDATA\"\n20 N=N+1\n30 EXIT\nSAVE \"LPBENCH\"\n", f);
  std::fclose(f);
  const std::string cmd = "cd '" + g_folder + "' && mkdir -p cfg && VELLUM_CONFIG_DIR='" + g_folder + "/cfg/' '" +
                          VELLUM_PATH + "' < link.bas > link.out 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
#else
  std::abort();
#endif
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
  // The link program both roads run: a control stack, variables, CALL
  // levels and the work program.
  static std::vector<uint8_t> control(64 * 1024);
  exec_ctl_init(control.data(), static_cast<uint32_t>(control.size()));
  var_heap_init(4);
  static WorkspaceNode nodes[8];
  g_workspace_nodes = nodes;
  g_workspace_node_count = 8;
  exec_call_install();
  constexpr uint32_t PROGRAM_AREA = 64 * 1024;
  g_console_program = static_cast<uint8_t*>(mem_alloc(PROGRAM_AREA));
  if (g_console_program == nullptr) std::abort();
  prog_header(g_console_program)->allocated = PROGRAM_AREA;
  g_main_area_size = g_main_area_min = PROGRAM_AREA;
  prog_header_init();
  g_cur_program = g_console_program;
  save_link_program();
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
    // Found on the disk by the search, as a session finds it.
    if (jrn_open_journal("Journal") != 1) std::abort();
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

// ---- DLINK READ by a secondary key ------------------------------------------
// Two copies of one keyed data file (key 0 bytes 1-4, key 1 bytes 5-8) and
// its sort file: channel 5 linked as the server links it, channel 6 as
// vellum does.
constexpr uint16_t SERVER_CHANNEL = 5, LOCAL_CHANNEL = 6;
constexpr int DLINK_RECORDS = 200;

std::vector<uint8_t> key_code() {
  return {1, 0, 8, 0, 8, 0, 1, 0, 0, 0, 4, 0, 8, 1, 1, 0, 4, 0, 4, 0, 0};
}

void link_channel(uint16_t channel, const char* data, const char* sort, bool server) {
  ChannelContext side = bench_open_file(CHAN_INTERNAL, sort);
  side.dlink = side.link_indexed = side.link_physical = 1;
  g_cur_chan_ctx = bench_open_file(channel, data);
  g_cur_chan_ctx.dlink = g_cur_chan_ctx.link_indexed = 1;
  const std::vector<uint8_t> code = key_code();
  if (server) {
    std::vector<uint8_t> record = {'|', 0, 0};
    for (uint8_t b : code) record.push_back(b);
    g_cur_chan_ctx.link_record = dict_link_record_keep(record.data(), static_cast<uint32_t>(record.size()));
  } else {
    dict_get_free_logical_file();
    LogicalFileEntry* e = g_cur_logical_file;
    e->table[LF_T1_KEYS] = static_cast<uint8_t*>(mem_alloc(code.size()));
    std::memcpy(e->table[LF_T1_KEYS], code.data(), code.size());
    e->table_len[LF_T1_KEYS] = static_cast<uint32_t>(code.size());
    e->kind = 2;
    g_cur_chan_ctx.linked = 1;
    g_cur_chan_ctx.dict_id = e->number;
  }
  g_cur_chan_ext = side;
  g_channel_no = channel;
  chan_table_op(7);
}

// One local DLINK call on channel 6 as the statement leaves it.
ErrorFlagWord local_dlink(uint32_t op, uint8_t stmt, const std::string& key, const char* srt,
                          const std::string& rec) {
  return bench_dlink_call(LOCAL_CHANNEL, op, stmt, key, srt, rec);
}

void dlink_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  setup();
  for (const char* f : {"SDATA", "LDATA"}) bench_make_keyed_file(f, 4, 12, 1000);
  for (const char* f : {"SSORT", "LSORT"}) bench_make_keyed_file(f, 9, 0, 1000);
  link_channel(SERVER_CHANNEL, "SDATA", "SSORT", true);
  link_channel(LOCAL_CHANNEL, "LDATA", "LSORT", false);
  // Both copies get the same records through the local layer (the link
  // data are the same code either way).
  for (int i = 0; i < DLINK_RECORDS; ++i) {
    char rec[16];
    std::snprintf(rec, sizeof rec, "%04d%04dXXXX", i, (i * 7919) % 10000);
    if (local_dlink(CHAN_OP_WRITE, STMT_WRITE_RECORD, "", nullptr, rec) != 0) std::abort();
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  // The server's copy is the local one's, byte for byte.
  const std::string from = g_folder + "/L", to = g_folder + "/S";
  for (const char* f : {"DATA", "SORT"}) {
    std::FILE* in = std::fopen((from + f).c_str(), "rb");
    std::FILE* out = std::fopen((to + f).c_str(), "r+b");
    if (in == nullptr || out == nullptr) std::abort();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
  }
  srv_access_use({});
}

// The secondary key of record 123 with its identity.
std::string secondary_key() {
  char k[16];
  std::snprintf(k, sizeof k, "\x01%04d%04d", (123 * 7919) % 10000, 123);
  return std::string(k, 9);
}

void dlink_read_local(benchmark::State& state) {
  dlink_setup();
  const std::string key = secondary_key();
  for (auto _ : state) {
    if (local_dlink(CHAN_OP_READ_RECORD, STMT_READ_RECORD, key, "1", "") != 0) std::abort();
  }
}

void dlink_read_server(benchmark::State& state) {
  dlink_setup();
  const std::string key = secondary_key();
  ServerRequestHeader h;
  h.code = DS_REQUEST_DLINK_IO;
  h.channel = SERVER_CHANNEL;
  h.options = RQ_OPT_KEY | RQ_OPT_SRT;
  h.link_indexed = 1;
  h.count_b = CHAN_OP_READ_RECORD;
  h.selector = STMT_READ_RECORD;
  WireRequestParts parts;
  parts.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  parts.srt = {reinterpret_cast<const uint8_t*>("1"), 1};
  std::vector<uint8_t> frame(WIRE_MAX_REQUEST);
  frame.resize(wire_build_request(frame.data(), frame.size(), &h, parts));
  g_files_server_profile = 1;
  for (auto _ : state) {
    srv_dispatch(frame.data(), frame.size());
    srv_session_reset();
  }
  g_files_server_profile = 0;
}

// OPEN (7,OPT="LINK") and CLOSE (7) of LNK, or of LNKP, whose link program
// runs at each OPEN: the definition read, its format included and the data
// file opened, then all of it let go again.
void linked_open(benchmark::State& state, bool server, const char* name) {
  dlink_setup();
  static bool made = false;
  if (!made) {
    made = true;
    bench_make_keyed_file("LNKDATA", 4, 160, 1000);
  }
  std::snprintf(g_srv_dict_folder, sizeof g_srv_dict_folder, "%s", ".");
  g_files_server_profile = server ? 1 : 0;
  for (auto _ : state) {
    try {
      std::memcpy(g_opt_opt, "LINK", 5);
      g_opt_opt_len = 5;
      g_opt_opt_given = 1;
      g_opts_present = 1;
      g_stmt_opcode = STMT_OPEN;
      ValueCell* top = g_vstack_base - 1;
      val_set_string(top, name, static_cast<uint32_t>(std::strlen(name)));
      g_vstack_top = top;
      g_channel_no = 7;
      if (server) {
        verb_open_srv(top);
      } else {
        verb_open(top);
      }
      g_opt_opt_given = 0;
      g_opt_opt_len = 0;
      g_vstack_top = g_vstack_base;
      g_channel_no = 7;
      g_stmt_opcode = TOK_CLOSE;
      if (server) {
        verb_close_srv(g_vstack_base);
      } else {
        verb_close(g_vstack_base);
      }
    } catch (const BasicError& e) {
      std::fprintf(stderr, "linked OPEN: error %d\n", e.number);
      std::abort();
    }
    g_stmt_opcode = 0;
    g_strarea_top = g_strarea_base;
  }
  g_files_server_profile = 0;
}

BENCHMARK(include_local)->Name("format_include_local");
BENCHMARK(include_server)->Name("format_include_server");
BENCHMARK_CAPTURE(journal_write, local, false)->Name("journal_write_local");
BENCHMARK_CAPTURE(journal_write, server, true)->Name("journal_write_server");
BENCHMARK(dlink_read_local)->Name("dlink_read_local");
BENCHMARK(dlink_read_server)->Name("dlink_read_server");
BENCHMARK_CAPTURE(linked_open, local, false, "LNK")->Name("linked_open_local");
BENCHMARK_CAPTURE(linked_open, server, true, "LNK")->Name("linked_open_server");
BENCHMARK_CAPTURE(linked_open, program_local, false, "LNKP")->Name("linked_open_program_local");
BENCHMARK_CAPTURE(linked_open, program_server, true, "LNKP")->Name("linked_open_program_server");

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
      {"DLINK READ by a secondary key (request 69)", "dlink_read_local", "dlink_read_server", 1.1},
      {"OPEN and CLOSE of a logical file (LINK)", "linked_open_local", "linked_open_server", 1.5},
      {"OPEN and CLOSE of a logical file with a link program", "linked_open_program_local",
       "linked_open_program_server", 1.5},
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
