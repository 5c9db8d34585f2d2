// Whole-workload benchmark of the keyed files beside their peers: N
// records (VELLUM_BENCH_RECORDS or the first argument, 10^6 by default)
// with 10-byte keys and 100-byte records, one shuffled key set for every
// engine; insert all in one random order, read all in another (each record
// compared), then one scan in key order. Ours: a classic DIRECT file and a
// large-format file, LOCKed on a disk marked shared, then not LOCKed on that
// disk, then not LOCKed on a default disk. Peers: bench/support/keyed_peers.h.
// Prints microseconds per operation (median of the runs, 3 by default), the
// ratio of ours to each peer, bytes on disk per record, our system calls
// per operation (counted where the files layer makes each), and an OFD
// lock-and-unlock pair and an empty driver call measured in the same run.
//
//   bench_keyed [N [RUNS]]   N records (10^6), RUNS runs of each engine (3)
//
// VELLUM_BENCH_ONLY=TEXT runs only the engines whose name holds TEXT (a
// profile of one of them).
//
// A record read back wrong, a scan that misses one or an engine that fails
// makes the exit status 1. The engines work in folders under $TMPDIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/local_disk.h"
#include "bench/support/scratch.h"
#include "bench/support/keyed_peers.h"
#include "files/io.h"
#include "files/key_index.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr uint32_t KEY = 10;
constexpr uint32_t REC = 100;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void record_of(uint64_t i, uint8_t* out) {
  for (uint32_t b = 0; b < REC; ++b) out[b] = static_cast<uint8_t>('a' + (i * 31 + b) % 26);
}

class Ours : public bench_peers::Peer {
 public:
  Ours(bool large, bool locked, bool shared, uint64_t n) : large_(large), locked_(locked), shared_(shared), n_(n) {
    std::snprintf(name_, sizeof name_, "%s%s, %s disk", large ? "large" : "classic", locked ? " LOCKed" : "",
                  shared ? "shared" : "default");
  }
  const char* name() const override { return name_; }
  bool open(const std::string& dir) override {
    bench_local_disk(&disk_, dir);
    disk_.share = shared_ ? 1 : 0;
    path_ = dir + "/KEYED";
    state_ = OpenFileState{};
    Select();
    state_.file_type = FILE_SORT;
    state_.key_len = KEY;
    state_.rec_len = REC;
    state_.max_records = large_ ? 0 : static_cast<uint32_t>(n_);
    g_cur_key_len = KEY;
    g_cur_rec_len = REC;
    if (Op(CHAN_OP_CREATE) != 0) return false;
    Op(CHAN_OP_CLOSE);
    state_.data_handle = -1;
    Select();
    if (Op(CHAN_OP_OPEN) != 0 || Op(CHAN_OP_COMPLETE_OPEN) != 0) return false;
    if (!locked_) return true;
    if (Op(CHAN_OP_LOCK) != 0) return false;
    state_.locked = 1;  // as the LOCK statement marks the file
    return true;
  }
  bool put(const uint8_t* key, uint32_t, const uint8_t* val, uint32_t vlen) override {
    g_stmt_opcode = local_stmt::WRITE;
    g_opt_key_given = 1;
    std::memcpy(g_io_buffer, key, KEY);
    uint16_t n = static_cast<uint16_t>(vlen);
    std::memcpy(g_io_buffer + KEY, &n, 2);
    std::memcpy(g_io_buffer + KEY + 2, val, vlen);
    return Op(CHAN_OP_WRITE) == 0;
  }
  bool get(const uint8_t* key, uint32_t, uint8_t* out, uint32_t vlen) override {
    g_stmt_opcode = local_stmt::READ;
    g_opt_key_given = 1;
    std::memcpy(g_io_buffer, key, KEY);
    if (Op(CHAN_OP_READ_RECORD) != 0) return false;
    std::memcpy(out, g_io_buffer + KEY + 2, vlen);
    return true;
  }
  uint64_t scan() override {
    key_reset_position();
    g_stmt_opcode = local_stmt::READ;
    g_opt_key_given = 0;
    uint64_t n = 0;
    while (Op(CHAN_OP_READ_RECORD) == 0) ++n;
    return n;
  }
  // A driver call that does nothing (a lock release with no lock held):
  // the floor under every READ of a scan, which is one driver call.
  double empty_call_us(int calls) {
    g_stmt_opcode = local_stmt::READ;
    auto t = Clock::now();
    for (int i = 0; i < calls; ++i) Op(CHAN_OP_RELEASE_LOCK);
    return seconds_since(t) * 1e6 / calls;
  }
  void close() override {
    if (locked_) {
      Op(CHAN_OP_UNLOCK);
      state_.locked = 0;
    }
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }
 private:
  void Select() {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    state_.data_handle = state_.data_handle == 0 ? -1 : state_.data_handle;
    state_.index_handle = -1;
    state_.device = &disk_;
    state_.access_kind = ACCESS_LOCAL;
    state_.use_count = 1;
    std::snprintf(state_.name, sizeof state_.name, "KEYED");
    state_.name_len = 5;
    file_name_tail(state_.name, state_.name_len, state_.short_name);
    g_cur_file = &state_;
    g_cur_device = &disk_;
    g_cur_driver = file_local_driver;
    g_cur_file_type = FILE_SORT;
    g_channel_no = 1;
    g_cur_key_len = KEY;
    g_cur_rec_len = REC;
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_op = op;
    g_cur_driver();
    g_opt_key_given = 0;
    return g_io_status;
  }
  bool large_, locked_, shared_;
  uint64_t n_;
  char name_[64];
  DeviceEntry disk_{};
  OpenFileState state_{};
  std::string path_;
};

struct Times {
  double insert = 0, read = 0, scan = 0;
  uint64_t bytes = 0;
  bool ok = true;
  // Lock calls, native-layer calls and system calls per operation of the
  // last run (ours).
  double locks[3] = {}, native[3] = {}, os[3] = {};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fresh_dir() {
  std::string dir = bench_scratch::make("bench-keyed");
  if (dir.empty()) std::exit(1);
  return dir;
}

void remove_dir(const std::string& dir) { bench_scratch::remove(dir); }

Times run_engine(const std::function<std::unique_ptr<bench_peers::Peer>()>& make, const std::vector<std::string>& keys,
                 const std::vector<uint32_t>& insert_order, const std::vector<uint32_t>& read_order, int runs) {
  std::vector<double> ins, rd, sc;
  Times out;
  uint64_t n = keys.size();
  for (int run = 0; run < runs; ++run) {
    std::string dir = fresh_dir();
    std::unique_ptr<bench_peers::Peer> e = make();
    if (!e->open(dir)) {
      std::fprintf(stderr, "%s: open failed\n", e->name());
      out.ok = false;
      remove_dir(dir);
      return out;
    }
    uint8_t rec[REC], got[REC];
    uint64_t os = g_stat_os_calls;
    auto mark = [&](int phase, uint64_t locks, uint64_t native) {
      out.locks[phase] = static_cast<double>(g_stat_lock_calls - locks) / static_cast<double>(n);
      out.native[phase] = static_cast<double>(g_stat_native_calls - native) / static_cast<double>(n);
      out.os[phase] = static_cast<double>(g_stat_os_calls - os) / static_cast<double>(n);
      os = g_stat_os_calls;
    };
    uint64_t locks = g_stat_lock_calls, native = g_stat_native_calls;
    auto t = Clock::now();
    for (uint32_t i : insert_order) {
      record_of(i, rec);
      if (!e->put(reinterpret_cast<const uint8_t*>(keys[i].data()), KEY, rec, REC)) out.ok = false;
    }
    ins.push_back(seconds_since(t) * 1e6 / n);
    mark(0, locks, native);
    locks = g_stat_lock_calls;
    native = g_stat_native_calls;
    t = Clock::now();
    for (uint32_t i : read_order) {
      record_of(i, rec);
      if (!e->get(reinterpret_cast<const uint8_t*>(keys[i].data()), KEY, got, REC) || std::memcmp(rec, got, REC) != 0) {
        out.ok = false;
      }
    }
    rd.push_back(seconds_since(t) * 1e6 / n);
    mark(1, locks, native);
    locks = g_stat_lock_calls;
    native = g_stat_native_calls;
    t = Clock::now();
    if (e->scan() != n) out.ok = false;
    sc.push_back(seconds_since(t) * 1e6 / n);
    mark(2, locks, native);
    e->close();
    // After the close, which writes back what the engines cache.
    const char* names[] = {"KEYED", "peer.db", "data.mdb", "peer.sqlite", "peer.sqlite-wal",
                           "log.0000000001", "log.0000000002", "log.0000000003", nullptr};
    out.bytes = bench_peers::dir_bytes(dir, names);
    remove_dir(dir);
  }
  out.insert = median(ins);
  out.read = median(rd);
  out.scan = median(sc);
  return out;
}

// One OFD lock-and-unlock pair, the unit the lock protocol costs.
double ofd_pair_us(int pairs) {
  std::string dir = fresh_dir();
  int fd = open((dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  struct flock f {};
  f.l_whence = SEEK_SET;
  f.l_start = 1000;
  f.l_len = 1;
  auto t = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    f.l_type = F_WRLCK;
    fcntl(fd, F_OFD_SETLK, &f);
    f.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &f);
  }
  double us = seconds_since(t) * 1e6 / pairs;
  close(fd);
  remove_dir(dir);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = 1000000;
  if (const char* env = std::getenv("VELLUM_BENCH_RECORDS")) n = std::strtoull(env, nullptr, 10);
  if (argc > 1) n = std::strtoull(argv[1], nullptr, 10);
  if (n == 0 || n > 16000000) n = 1000000;
  const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  if (buf_io_reserve(4096) != 0) return 1;

  // One key set: i -> a 10-digit number, distinct because the multiplier
  // is prime to 10^10.
  std::vector<std::string> keys(n);
  for (uint64_t i = 0; i < n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%010llu", static_cast<unsigned long long>((i * 2654435761ull) % 10000000000ull));
    keys[i] = k;
  }
  std::mt19937 rng(12345);
  std::vector<uint32_t> insert_order(n), read_order(n);
  for (uint32_t i = 0; i < n; ++i) insert_order[i] = read_order[i] = i;
  std::shuffle(insert_order.begin(), insert_order.end(), rng);
  std::shuffle(read_order.begin(), read_order.end(), rng);

  struct Row {
    std::string name;
    Times t;
    bool ours;
  };
  std::vector<Row> rows;
  const char* only = std::getenv("VELLUM_BENCH_ONLY");
  auto wanted = [&](const char* name) { return only == nullptr || std::strstr(name, only) != nullptr; };
  for (bool large : {false, true}) {
    for (int mode = 0; mode < 3; ++mode) {
      bool locked = mode == 0, shared = mode != 2;
      Ours probe(large, locked, shared, n);
      if (!wanted(probe.name())) continue;
      rows.push_back({probe.name(), run_engine([&] { return std::make_unique<Ours>(large, locked, shared, n); }, keys,
                                               insert_order, read_order, runs),
                      true});
    }
  }
  if (wanted("bdb")) rows.push_back({"bdb", run_engine([] { return std::make_unique<bench_peers::BdbPeer>(false); }, keys, insert_order, read_order, runs), false});
  if (wanted("bdb-txn")) rows.push_back({"bdb-txn", run_engine([] { return std::make_unique<bench_peers::BdbPeer>(true); }, keys, insert_order, read_order, runs), false});
  if (wanted("lmdb")) rows.push_back({"lmdb", run_engine([] { return std::make_unique<bench_peers::LmdbPeer>(); }, keys, insert_order, read_order, runs), false});
  if (wanted("sqlite")) rows.push_back({"sqlite", run_engine([] { return std::make_unique<bench_peers::SqlitePeer>(); }, keys, insert_order, read_order, runs), false});

  std::printf("keyed workload: %llu records, 10-byte keys, 100-byte records, median of %d run%s\n",
              static_cast<unsigned long long>(n), runs, runs == 1 ? "" : "s");
  // 200,000 pairs at full size; a smoke run's few records take fewer.
  const int pairs = static_cast<int>(std::min<uint64_t>(200000, std::max<uint64_t>(1000, 2 * n)));
  std::printf("OFD lock-and-unlock pair: %.3f us\n", ofd_pair_us(pairs));
  {
    std::string dir = fresh_dir();
    Ours probe(false, false, true, 1000);
    if (probe.open(dir)) {
      std::printf("empty driver call (classic, shared disk): %.3f us\n", probe.empty_call_us(pairs));
      probe.close();
    }
    remove_dir(dir);
  }
  std::printf("%-32s %10s %10s %10s %12s\n", "engine", "insert us", "read us", "scan us", "bytes/rec");
  for (const Row& r : rows) {
    std::printf("%-32s %10.3f %10.3f %10.3f %12.1f%s\n", r.name.c_str(), r.t.insert, r.t.read, r.t.scan,
                static_cast<double>(r.t.bytes) / static_cast<double>(n), r.t.ok ? "" : "  (MISMATCH)");
  }
  std::printf("ratios ours / peer (insert, read, scan):\n");
  for (const Row& o : rows) {
    if (!o.ours) continue;
    std::printf("  %-30s", o.name.c_str());
    for (const Row& p : rows) {
      if (p.ours) continue;
      std::printf("  %s %.2f %.2f %.2f", p.name.c_str(), o.t.insert / p.t.insert, o.t.read / p.t.read,
                  o.t.scan / p.t.scan);
    }
    std::printf("\n");
  }
  std::printf("lock calls / native-layer calls per operation (insert, read, scan):\n");
  for (const Row& r : rows) {
    if (!r.ours) continue;
    std::printf("  %-30s  %.2f/%.2f  %.2f/%.2f  %.2f/%.2f\n", r.name.c_str(), r.t.locks[0], r.t.native[0],
                r.t.locks[1], r.t.native[1], r.t.locks[2], r.t.native[2]);
  }
  std::printf("system calls per operation, counted at each call (insert, read, scan):\n");
  for (const Row& r : rows) {
    if (!r.ours) continue;
    std::printf("  %-30s  %.2f  %.2f  %.2f\n", r.name.c_str(), r.t.os[0], r.t.os[1], r.t.os[2]);
  }
  // Opens whose change folder was missing, full or closed to us: those
  // files ran uncached, and their figures say so.
  std::printf("files run uncached (change folder missing, full or unwritable): %llu\n",
              static_cast<unsigned long long>(g_stat_uncached_files));
  bool all_ok = true;
  for (const Row& r : rows) all_ok = all_ok && r.t.ok;
  return all_ok ? 0 : 1;
}
