// A harness client of QVSERV for the benchmarks: svlisten started over a
// folder, one session's blocking exchanges (log-on, OPEN, keyed READ
// RECORD), and the benchmark file built in the calling process through the
// server profile's own driver (a DIRECT file of 128-byte records with
// 10-byte keys). The including program defines SVLISTEN_PATH and
// QVSERV_PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "bench/support/scratch.h"
#include "files/create.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "remote/wire_transport.h"
#include "server/server.h"
#include "values/cipher.h"
#include "values/value_cell.h"
#include "values/values.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t KEY_LEN = 10;
constexpr uint32_t RECORD = 128;
constexpr const char* FILE_NAME = "BENCHDF";

std::string key_of(uint32_t i) {
  char k[32];
  std::snprintf(k, sizeof k, "K%09u", i % 1000000000u);
  return std::string(k, KEY_LEN);
}

// ---- svlisten and one session ------------------------------------------------------
struct Listener {
  pid_t pid = -1;
  uint16_t port = 0;
  int stop_slot = -1;  // bench_scratch's command that stops it when a run fails
};

// Starts a program (looked up in PATH) with its standard output, and its
// standard error too when err_too (else /dev/null), on a pipe whose read
// end goes to *out_fd. The pid, or -1.
pid_t bench_spawn(std::vector<std::string> args, bool err_too, int* out_fd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err_too) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

// extra: more svlisten options (e.g. its pool size).
Listener start_listener(const fs::path& dir, const std::vector<std::string>& extra = {}) {
  Listener l;
  int out = -1;
  std::vector<std::string> args = {SVLISTEN_PATH, "-a", "127.0.0.1:0", "-n", "64", "-d", dir.string(), "-q", QVSERV_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  l.pid = bench_spawn(args, false, &out);
  if (l.pid < 0) return l;
  std::string line;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  int port = 0;
  std::sscanf(line.c_str(), "svlisten: listening on port %d", &port);
  l.port = static_cast<uint16_t>(port);
  return l;
}

[[maybe_unused]] int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  bench_nodelay(fd);
  return fd;
}

struct Session {
  int fd = -1;
  uint16_t sequence = 0;
  std::vector<uint8_t> frame = std::vector<uint8_t>(WIRE_MAX_REQUEST);
  std::vector<uint8_t> reply = std::vector<uint8_t>(WIRE_REPLY_BUFFER);
  // SECURE: requests and replies scrambled with the table of the log-on's
  // seed, as a SECURE entry of SERVER.MAP has them; null: in clear.
  const uint8_t* table = nullptr;
  uint8_t key_table[CRYPT_KEY_TABLE_SIZE] = {};

  // One exchange of a built request: false on any failure.
  bool call(ServerRequestHeader h, const WireRequestParts& parts, size_t* got = nullptr) {
    h.sequence = ++sequence;
    size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    if (n != 0 && table != nullptr) n = wire_pack(frame.data(), n, WIRE_REQUEST, 0, table, sequence);
    if (n == 0 || !bench_write_all(fd, frame.data(), n)) return false;
    uint8_t prefix[4];
    if (!bench_read_exact(fd, prefix, 4)) return false;
    const WireExtent e = wire_reply_frame_extent(prefix, 4);
    if (e.kind != WIRE_FRAME || e.n < 4 || e.n > reply.size()) return false;
    std::memcpy(reply.data(), prefix, 4);
    if (!bench_read_exact(fd, reply.data() + 4, e.n - 4)) return false;
    size_t total = e.n;
    if (table != nullptr) {
      const long k = wire_unpack(reply.data(), total, reply.size(), WIRE_REPLY, table, sequence);
      if (k < 4) return false;
      total = static_cast<size_t>(k);
    }
    if (got != nullptr) *got = total;
    return true;
  }
  // The log-on; a secure session takes the key table of its seed.
  bool logon(bool secure = false) {
    size_t got = 0;
    ServerRequestHeader h;
    h.code = DS_REQUEST_LOGON;
    if (!call(h, {}, &got)) return false;
    if (!secure) return true;
    WireLogonReply r;
    if (!wire_parse_logon(reply.data(), got, &r) || r.refused || r.level < 2) return false;
    wire_key_table(r.seed, key_table);
    table = key_table;
    return true;
  }
  // The log-on, then channel 3 opened on the benchmark file.
  bool start(bool secure = false) {
    if (!logon(secure)) return false;
    ServerRequestHeader h;
    h.code = DS_REQUEST_OPEN;
    h.channel = 3;
    WireRequestParts parts;
    parts.name = {reinterpret_cast<const uint8_t*>(FILE_NAME), std::strlen(FILE_NAME)};
    return call(h, parts) && reply[0] == 0;
  }
  // A data reply holding the record: false on anything else.
  bool read_record(const std::string& key, size_t* got = nullptr) {
    ServerRequestHeader h;
    h.code = DS_REQUEST_READ_RECORD;
    h.channel = 3;
    h.options = RQ_OPT_KEY;
    h.siz = RECORD;
    WireRequestParts parts;
    parts.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    size_t n = 0;
    if (!call(h, parts, &n) || reply[0] != 0 || n < 4 + RECORD) return false;
    if (got != nullptr) *got = n;
    return true;
  }
};

// ---- the local floor: the same read through the driver in this process ----------
bool local_setup(const fs::path& dir, uint32_t records) {
  fs::current_path(dir);
  std::strcpy(g_ipl_file_name, "IPLSERV.TXT");
  srv_profile_install();
  g_ipl_server.event = nullptr;
  if (ipl_read_config() != 1 || buf_io_reserve(40000) != 0) return false;
  ValueCell cell;
  val_set_string(&cell, "BENCHDF", 7);
  g_channel_no = CHAN_INTERNAL;
  int error = 0;
  OpenFileState* s = file_create_resolve_new(&cell, &error);
  if (s == nullptr) return false;
  s->key_len = KEY_LEN;
  s->rec_len = RECORD;
  s->max_records = records;
  if (file_create_on_device(s, &g_device_table[0], FILE_SORT, file_local_driver) != 0) return false;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  val_set_string(&cell, "BENCHDF", 7);
  g_channel_no = 3;
  const int r = file_resolve(&cell, -1);
  g_channel_no = 3;
  if (file_find_on_disks(r == 1 ? 2 : 1) != 0) return false;
  g_channel_no = 3;
  if (chan_table_op(1) != 0) return false;
  std::vector<uint8_t> record(RECORD, 'r');
  for (uint32_t i = 0; i < records; ++i) {
    const std::string key = key_of(i);
    std::memcpy(g_io_buffer, key.data(), KEY_LEN);
    g_opt_key_given = 1;
    g_io_data_len = KEY_LEN;
    const uint16_t n = RECORD;
    std::memcpy(g_io_buffer + KEY_LEN, &n, 2);
    std::memcpy(g_io_buffer + KEY_LEN + 2, record.data(), RECORD);
    g_io_status = 0;
    if (chan_driver_call(CHAN_OP_WRITE) != 0) return false;
  }
  return true;
}


// A scratch folder under $TMPDIR ("vellum-<tag>-XXXXXX") holding the
// benchmark file of `records` records, kept open by this process on
// channel 3, and svlisten serving it. False after a message. Folder and
// listener go however the run ends (bench/support/scratch.h);
// bench_listener_stop ends the listener on the run's own road.
bool bench_qvserv_setup(const char* tag, uint32_t records, fs::path* dir, Listener* l,
                        const std::vector<std::string>& listener_options = {}) {
  const std::string t = bench_scratch::make(tag);
  if (t.empty()) return false;
  *dir = t;
  if (!local_setup(*dir, records)) {
    std::fprintf(stderr, "the benchmark file could not be built\n");
    return false;
  }
  *l = start_listener(*dir, listener_options);
  if (l->pid > 0) l->stop_slot = bench_scratch::at_end({"/bin/kill", "-TERM", std::to_string(l->pid)});
  if (l->port == 0) {
    std::fprintf(stderr, "svlisten did not start\n");
    return false;
  }
  return true;
}

void bench_listener_stop(Listener* l) {
  if (l->pid <= 0) return;
  kill(l->pid, SIGTERM);
  waitpid(l->pid, nullptr, 0);
  bench_scratch::cancel(l->stop_slot);
  l->pid = -1;
}

}  // namespace
