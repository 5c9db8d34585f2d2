// The SISAM driver beside its peers, all in the same run on the same
// records, keys and operation order: N records (the first argument, 10^6
// by default) of 200 bytes with three indexes: a unique 10-byte key, an
// 8-byte text key with duplicates and a big-endian 4-byte number with
// duplicates. Operations: random inserts; reads by the primary and by the
// first secondary; a scan by each index; rewrites that change a secondary;
// removes.
//
// Ours goes through file_sisam_driver with the full lock protocol (a use
// lock per operation, record locks), and again LOCKed (no lock call per
// operation). Peers at equal durability (every commit survives the death
// of the process, nothing syncs):
//   sqlite  WAL, synchronous=OFF, a primary key and 2 secondary indexes,
//           one transaction per operation;
//   lmdb    MDB_NOSYNC|MDB_NOMETASYNC, 3 databases (the 2 secondaries
//           with MDB_DUPSORT) kept by hand in one write transaction per
//           operation.
// Prints microseconds per operation (p50, p99, mean), the ratio of ours to
// each peer (means), read and write system calls per operation, and bytes
// on disk per record.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/keyed_peers.h"
#include "files/io.h"
#include "files/isam/isam.h"
#include "files/isam/sisam.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr uint32_t REC = 200;
constexpr uint32_t K1 = 10;  // unique, at 0
constexpr uint32_t K2 = 8;   // text with duplicates, at 10
constexpr uint32_t K3 = 4;   // big-endian number with duplicates, at 18

using Clock = std::chrono::steady_clock;

struct Workload {
  std::vector<std::string> records;  // insert order
  std::vector<size_t> reads;         // another order
  std::vector<std::string> rewrites; // the same records with a new text key
};

std::string make_record(uint64_t id, uint64_t i) {
  char k[16];
  std::string r(REC, ' ');
  std::snprintf(k, sizeof k, "%010llu", static_cast<unsigned long long>(id));
  std::memcpy(&r[0], k, K1);
  std::snprintf(k, sizeof k, "G%07u", static_cast<unsigned>(i % 1000));
  std::memcpy(&r[10], k, K2);
  uint32_t n = static_cast<uint32_t>(i % 5000);
  r[18] = static_cast<char>(n >> 24);
  r[19] = static_cast<char>(n >> 16);
  r[20] = static_cast<char>(n >> 8);
  r[21] = static_cast<char>(n);
  for (uint32_t b = 22; b < REC; ++b) r[b] = static_cast<char>('a' + (i * 31 + b) % 26);
  return r;
}

Workload make_workload(size_t n) {
  Workload w;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i * 7 + 3;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i < n; ++i) w.records.push_back(make_record(ids[i], i));
  w.reads.resize(n);
  for (size_t i = 0; i < n; ++i) w.reads[i] = i;
  std::shuffle(w.reads.begin(), w.reads.end(), rng);
  for (size_t i = 0; i < n; ++i) {
    std::string r = w.records[i];
    char k[16];
    std::snprintf(k, sizeof k, "H%07u", static_cast<unsigned>((i * 13) % 1000));
    std::memcpy(&r[10], k, K2);
    w.rewrites.push_back(r);
  }
  return w;
}

uint64_t bytes_of(const std::string& dir) {
  uint64_t total = 0;
  std::string cmd = "du -sb '" + dir + "' 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned long long b = 0;
    if (std::fscanf(p, "%llu", &b) == 1) total = b;
    pclose(p);
  }
  return total;
}

// The operations every engine runs.
struct Engine {
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual bool open(const std::string& dir) = 0;
  virtual bool insert(const std::string& r) = 0;
  virtual bool read_primary(const std::string& r) = 0;  // compares the record
  virtual bool read_text(const std::string& r) = 0;     // a record of r's text key
  virtual uint64_t scan(int index) = 0;
  virtual bool rewrite(const std::string& old_r, const std::string& new_r) = 0;
  virtual bool remove(const std::string& r) = 0;
  virtual void close() = 0;
};

// ---- ours -------------------------------------------------------------------------------------

class Ours : public Engine {
 public:
  explicit Ours(bool locked) : locked_(locked) {}
  const char* name() const override { return locked_ ? "ours LOCKed" : "ours"; }
  bool open(const std::string& dir) override {
    std::memset(&disk_, 0, sizeof disk_);
    std::snprintf(disk_.argument, sizeof disk_.argument, "%s", dir.c_str());
    disk_.argument_length = static_cast<uint8_t>(dir.size());
    disk_.device_class = DEVCLASS_DISK;
    disk_.lock_code_t = 1;
    disk_.lock_code_d = 1;
    IsamCreateBlock block{};
    block.indexes = 3;
    block.rec_len = REC;
    block.node_size = 1024;
    auto key = [](int flags, int start, int len, int type) {
      IsamKeyDescriptor d{};
      d.flags = static_cast<int16_t>(flags);
      d.parts = 1;
      d.part[0] = {static_cast<int16_t>(start), static_cast<int16_t>(len), static_cast<int16_t>(type), 0};
      std::memset(d.name, ' ', sizeof d.name);
      return d;
    };
    block.keys[0] = key(KEY_LEAD_COMPRESS | KEY_TRAIL_COMPRESS, 0, K1, 0);
    block.keys[1] = key(KEY_DUPLICATES | KEY_DUP_COMPRESS | KEY_LEAD_COMPRESS, 10, K2, 0);
    block.keys[2] = key(KEY_DUPLICATES | KEY_DUP_COMPRESS, 18, K3, 0);
    Select(FILE_SISAM);
    state_.sort_table = reinterpret_cast<uint8_t*>(&block);
    g_cur_driver = file_sisam_driver;
    bool made = Op(CHAN_OP_CREATE) == 0;
    state_.sort_table = nullptr;
    if (!made) return false;
    state_ = OpenFileState{};
    Select(FILE_SISAM);
    g_cur_driver = file_local_driver;
    if (Op(CHAN_OP_OPEN) != 0) return false;
    g_cur_chan_ctx.terminator = 0x8A;
    if (Op(CHAN_OP_COMPLETE_OPEN) != 0) return false;
    if (!locked_) return true;
    if (Op(CHAN_OP_LOCK) != 0) return false;
    state_.locked = 1;  // as the LOCK statement marks the file
    return true;
  }
  bool insert(const std::string& r) override {
    g_stmt_opcode = local_stmt::WRITE;
    return Data(CHAN_OP_WRITE, nullptr, &r) == 0;
  }
  bool read_primary(const std::string& r) override {
    Sort("0");
    g_stmt_opcode = local_stmt::READ;
    if (Data(CHAN_OP_READ, r.data(), nullptr) != 0) return false;
    return std::memcmp(g_io_buffer + K1 + 2, r.data(), REC) == 0;
  }
  bool read_text(const std::string& r) override {
    Sort("1");
    g_stmt_opcode = local_stmt::READ;
    return Data(CHAN_OP_READ, r.data() + 10, nullptr) == 0 &&
           std::memcmp(g_io_buffer + K1 + 2 + 10, r.data() + 10, K2) == 0;
  }
  uint64_t scan(int index) override {
    char srt[2] = {static_cast<char>('0' + index), 0};
    Sort(srt);
    g_stmt_opcode = local_stmt::READ;
    uint64_t n = 0;
    if (Data(CHAN_OP_READ, nullptr, nullptr) == 0) ++n;
    Sort(nullptr);
    while (Data(CHAN_OP_READ, nullptr, nullptr) == 0) ++n;
    return n;
  }
  bool rewrite(const std::string& old_r, const std::string& new_r) override {
    Sort("0");
    g_stmt_opcode = local_stmt::EXTRACT;
    if (Data(CHAN_OP_READ, old_r.data(), nullptr) != 0) return false;
    g_stmt_opcode = local_stmt::WRITE;
    return Data(CHAN_OP_WRITE, nullptr, &new_r) == 0;
  }
  bool remove(const std::string& r) override {
    Sort("0");
    return Data(CHAN_OP_REMOVE, r.data(), nullptr) == 0;
  }
  void close() override {
    if (locked_) {
      state_.locked = 0;
      Op(CHAN_OP_UNLOCK);
    }
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }

 private:
  void Select(int type) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    state_.data_handle = -1;
    state_.index_handle = -1;
    state_.device = &disk_;
    state_.access_kind = ACCESS_LOCAL;
    state_.use_count = 1;
    state_.file_type = static_cast<uint8_t>(type);
    std::snprintf(state_.name, sizeof state_.name, "PAIR");
    state_.name_len = 4;
    file_name_tail(state_.name, state_.name_len, state_.short_name);
    g_cur_file = &state_;
    g_cur_device = &disk_;
    g_cur_file_type = static_cast<uint8_t>(type);
    g_channel_no = 1;
    g_cur_key_len = K1;
    g_cur_rec_len = REC;
  }
  void Sort(const char* name) {
    if (name == nullptr) {
      g_opt_srt_given = 0;
      return;
    }
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    std::memcpy(g_opt_srt, name, std::strlen(name));
    g_opt_srt_given = 1;
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_status = 0;
    g_io_op = op;
    g_cur_driver();
    return g_io_status;
  }
  // key: KEY= bytes (the channel's key length) or null; record: to write.
  ErrorFlagWord Data(uint32_t op, const char* key, const std::string* record) {
    g_opt_key_given = key != nullptr ? 1 : 0;
    std::memset(g_io_buffer, 0, K1);
    bool text = g_opt_srt_given != 0 && g_opt_srt[0] == '1';
    if (key != nullptr) std::memcpy(g_io_buffer, key, text ? K2 : K1);
    g_io_data_len = key == nullptr ? 0 : (text ? K2 : K1);
    if (record != nullptr) {
      uint16_t n = REC;
      std::memcpy(g_io_buffer + K1, &n, 2);
      std::memcpy(g_io_buffer + K1 + 2, record->data(), REC);
    }
    ErrorFlagWord st = Op(op);
    g_opt_key_given = 0;
    g_opt_srt_given = 0;
    return st;
  }
  bool locked_;
  DeviceEntry disk_{};
  OpenFileState state_{};
};

// ---- SQLite -----------------------------------------------------------------------------------

class Sqlite : public Engine {
 public:
  const char* name() const override { return "sqlite"; }
  bool open(const std::string& dir) override {
    if (sqlite3_open((dir + "/peer.sqlite").c_str(), &db_) != SQLITE_OK) return false;
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
        "CREATE TABLE r(k BLOB PRIMARY KEY, t BLOB, n INTEGER, v BLOB) WITHOUT ROWID;"
        "CREATE INDEX rt ON r(t); CREATE INDEX rn ON r(n);";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return Prep("INSERT INTO r(k, t, n, v) VALUES(?, ?, ?, ?)", &ins_) &&
           Prep("SELECT v FROM r WHERE k = ?", &sel_) && Prep("SELECT v FROM r WHERE t = ? LIMIT 1", &selt_) &&
           Prep("UPDATE r SET t = ?, v = ? WHERE k = ?", &upd_) && Prep("DELETE FROM r WHERE k = ?", &del_) &&
           Prep("SELECT v FROM r ORDER BY k", &scan_[0]) && Prep("SELECT v FROM r ORDER BY t", &scan_[1]) &&
           Prep("SELECT v FROM r ORDER BY n", &scan_[2]);
  }
  bool insert(const std::string& r) override {
    sqlite3_bind_blob(ins_, 1, r.data(), K1, SQLITE_STATIC);
    sqlite3_bind_blob(ins_, 2, r.data() + 10, K2, SQLITE_STATIC);
    sqlite3_bind_int64(ins_, 3, number(r));
    sqlite3_bind_blob(ins_, 4, r.data(), REC, SQLITE_STATIC);
    return Done(ins_);
  }
  bool read_primary(const std::string& r) override {
    sqlite3_bind_blob(sel_, 1, r.data(), K1, SQLITE_STATIC);
    bool ok = sqlite3_step(sel_) == SQLITE_ROW && std::memcmp(sqlite3_column_blob(sel_, 0), r.data(), REC) == 0;
    sqlite3_reset(sel_);
    return ok;
  }
  bool read_text(const std::string& r) override {
    sqlite3_bind_blob(selt_, 1, r.data() + 10, K2, SQLITE_STATIC);
    bool ok = sqlite3_step(selt_) == SQLITE_ROW;
    sqlite3_reset(selt_);
    return ok;
  }
  uint64_t scan(int index) override {
    uint64_t n = 0;
    while (sqlite3_step(scan_[index]) == SQLITE_ROW) ++n;
    sqlite3_reset(scan_[index]);
    return n;
  }
  bool rewrite(const std::string&, const std::string& r) override {
    sqlite3_bind_blob(upd_, 1, r.data() + 10, K2, SQLITE_STATIC);
    sqlite3_bind_blob(upd_, 2, r.data(), REC, SQLITE_STATIC);
    sqlite3_bind_blob(upd_, 3, r.data(), K1, SQLITE_STATIC);
    return Done(upd_) && sqlite3_changes(db_) == 1;
  }
  bool remove(const std::string& r) override {
    sqlite3_bind_blob(del_, 1, r.data(), K1, SQLITE_STATIC);
    return Done(del_) && sqlite3_changes(db_) == 1;
  }
  void close() override {
    for (sqlite3_stmt* s : {ins_, sel_, selt_, upd_, del_, scan_[0], scan_[1], scan_[2]}) sqlite3_finalize(s);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  static int64_t number(const std::string& r) {
    auto b = [&](int i) { return static_cast<int64_t>(static_cast<uint8_t>(r[static_cast<size_t>(i)])); };
    return b(18) << 24 | b(19) << 16 | b(20) << 8 | b(21);
  }
  bool Prep(const char* sql, sqlite3_stmt** out) { return sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK; }
  static bool Done(sqlite3_stmt* s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *selt_ = nullptr, *upd_ = nullptr, *del_ = nullptr;
  sqlite3_stmt* scan_[3] = {};
};

// ---- LMDB -------------------------------------------------------------------------------------

class Lmdb : public Engine {
 public:
  const char* name() const override { return "lmdb"; }
  bool open(const std::string& dir) override {
    if (mdb_env_create(&env_) != 0) return false;
    mdb_env_set_mapsize(env_, size_t{16} << 30);
    mdb_env_set_maxdbs(env_, 4);
    if (mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0600) != 0) return false;
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    bool ok = mdb_dbi_open(t, "p", MDB_CREATE, &db_[0]) == 0 &&
              mdb_dbi_open(t, "t", MDB_CREATE | MDB_DUPSORT, &db_[1]) == 0 &&
              mdb_dbi_open(t, "n", MDB_CREATE | MDB_DUPSORT, &db_[2]) == 0;
    return mdb_txn_commit(t) == 0 && ok;
  }
  bool insert(const std::string& r) override {
    return Write([&](MDB_txn* t) { return Put(t, r, MDB_NOOVERWRITE); });
  }
  bool read_primary(const std::string& r) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    MDB_val k{K1, const_cast<char*>(r.data())}, v{};
    bool ok = mdb_get(t, db_[0], &k, &v) == 0 && std::memcmp(v.mv_data, r.data(), REC) == 0;
    mdb_txn_abort(t);
    return ok;
  }
  bool read_text(const std::string& r) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    MDB_val k{K2, const_cast<char*>(r.data() + 10)}, p{}, v{};
    bool ok = mdb_get(t, db_[1], &k, &p) == 0 && mdb_get(t, db_[0], &p, &v) == 0;
    mdb_txn_abort(t);
    return ok;
  }
  uint64_t scan(int index) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return 0;
    MDB_cursor* c = nullptr;
    uint64_t n = 0;
    if (mdb_cursor_open(t, db_[index], &c) == 0) {
      MDB_val k, v, rec;
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        // Secondaries hold the primary key: the record is one more get.
        if (index == 0 || mdb_get(t, db_[0], &v, &rec) == 0) ++n;
      }
      mdb_cursor_close(c);
    }
    mdb_txn_abort(t);
    return n;
  }
  bool rewrite(const std::string& old_r, const std::string& new_r) override {
    return Write([&](MDB_txn* t) { return Del(t, old_r) && Put(t, new_r, 0); });
  }
  bool remove(const std::string& r) override {
    return Write([&](MDB_txn* t) { return Del(t, r); });
  }
  void close() override {
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  bool Write(const std::function<bool(MDB_txn*)>& body) {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    if (!body(t)) {
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }
  bool Put(MDB_txn* t, const std::string& r, unsigned flags) {
    MDB_val k{K1, const_cast<char*>(r.data())}, v{REC, const_cast<char*>(r.data())};
    MDB_val tk{K2, const_cast<char*>(r.data() + 10)}, nk{K3, const_cast<char*>(r.data() + 18)};
    return mdb_put(t, db_[0], &k, &v, flags) == 0 && mdb_put(t, db_[1], &tk, &k, 0) == 0 &&
           mdb_put(t, db_[2], &nk, &k, 0) == 0;
  }
  bool Del(MDB_txn* t, const std::string& r) {
    MDB_val k{K1, const_cast<char*>(r.data())};
    MDB_val tk{K2, const_cast<char*>(r.data() + 10)}, nk{K3, const_cast<char*>(r.data() + 18)};
    return mdb_del(t, db_[0], &k, nullptr) == 0 && mdb_del(t, db_[1], &tk, &k) == 0 &&
           mdb_del(t, db_[2], &nk, &k) == 0;
  }
  MDB_env* env_ = nullptr;
  MDB_dbi db_[3] = {};
};

// ---- the run ----------------------------------------------------------------------------------

struct Phase {
  std::vector<double> us;
  uint64_t syscalls = 0;
  size_t failed = 0;
  double mean() const {
    double s = 0;
    for (double v : us) s += v;
    return us.empty() ? 0 : s / static_cast<double>(us.size());
  }
  double pct(double p) const {
    if (us.empty()) return 0;
    std::vector<double> c = us;
    size_t at = static_cast<size_t>(p * static_cast<double>(c.size() - 1));
    std::nth_element(c.begin(), c.begin() + static_cast<long>(at), c.end());
    return c[at];
  }
};

const char* const PHASES[] = {"insert", "read primary", "read text key", "scan primary", "scan text",
                              "scan number", "rewrite text key", "remove"};
constexpr int PHASE_COUNT = 8;

struct Result {
  Phase phase[PHASE_COUNT];
  double bytes_per_record = 0;
};

template <class F>
void timed(Phase* p, size_t count, F&& op) {
  uint64_t sys = bench_peers::syscalls_now();
  p->us.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Clock::time_point t = Clock::now();
    if (!op(i)) ++p->failed;
    p->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  p->syscalls = bench_peers::syscalls_now() - sys;
}

Result run(Engine* e, const Workload& w, const std::string& dir) {
  Result r;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0 || !e->open(dir)) {
    std::fprintf(stderr, "%s: cannot open in %s\n", e->name(), dir.c_str());
    std::exit(1);
  }
  size_t n = w.records.size();
  timed(&r.phase[0], n, [&](size_t i) { return e->insert(w.records[i]); });
  timed(&r.phase[1], n, [&](size_t i) { return e->read_primary(w.records[w.reads[i]]); });
  timed(&r.phase[2], n, [&](size_t i) { return e->read_text(w.records[w.reads[i]]); });
  for (int x = 0; x < 3; ++x) {
    uint64_t count = 0;
    timed(&r.phase[3 + x], 1, [&](size_t) {
      count = e->scan(x);
      return count == n;
    });
    // A scan's time per record.
    r.phase[3 + x].us[0] /= static_cast<double>(n);
  }
  r.bytes_per_record = static_cast<double>(bytes_of(dir)) / static_cast<double>(n);
  timed(&r.phase[6], n, [&](size_t i) { return e->rewrite(w.records[w.reads[i]], w.rewrites[w.reads[i]]); });
  timed(&r.phase[7], n, [&](size_t i) { return e->remove(w.rewrites[i]); });
  e->close();
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000000;
  if (n == 0) n = 1000;
  std::string base = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                     "/sisam-bench-" + std::to_string(getpid());
  Workload w = make_workload(n);
  Ours ours(false);
  Ours locked(true);
  Sqlite sqlite;
  Lmdb lmdb;
  Engine* engines[] = {&ours, &locked, &sqlite, &lmdb};
  std::vector<Result> results;
  for (Engine* e : engines) results.push_back(run(e, w, base + "/" + e->name()));
  std::printf("SISAM pair with 3 indexes, %zu records of %u bytes, one process\n", n, REC);
  std::printf("%-18s %-12s %9s %9s %9s %9s %8s\n", "operation", "engine", "p50 us", "p99 us", "mean us", "sys/op",
              "failed");
  for (int p = 0; p < PHASE_COUNT; ++p) {
    for (size_t e = 0; e < results.size(); ++e) {
      const Phase& ph = results[e].phase[p];
      double ops = p >= 3 && p <= 5 ? static_cast<double>(n) : static_cast<double>(ph.us.size());
      std::printf("%-18s %-12s %9.2f %9.2f %9.2f %9.2f %8zu\n", PHASES[p], engines[e]->name(), ph.pct(0.5),
                  ph.pct(0.99), ph.mean(), static_cast<double>(ph.syscalls) / ops, ph.failed);
    }
  }
  std::printf("\nratio of ours (mean) to each peer; below 1: ours faster\n%-18s", "operation");
  for (size_t e = 2; e < results.size(); ++e) {
    std::printf(" %13s %13s", (std::string("ours/") + engines[e]->name()).c_str(),
                (std::string("LOCKed/") + engines[e]->name()).c_str());
  }
  std::printf("\n");
  for (int p = 0; p < PHASE_COUNT; ++p) {
    std::printf("%-18s", PHASES[p]);
    for (size_t e = 2; e < results.size(); ++e) {
      double peer = results[e].phase[p].mean();
      std::printf(" %13.2f %13.2f", results[0].phase[p].mean() / peer, results[1].phase[p].mean() / peer);
    }
    std::printf("\n");
  }
  std::printf("\nbytes on disk per record:");
  for (size_t e = 0; e < results.size(); ++e) std::printf(" %s %.0f;", engines[e]->name(), results[e].bytes_per_record);
  std::printf("\n");
  bool failed = false;
  for (const Result& r : results) {
    for (const Phase& p : r.phase) failed = failed || p.failed != 0;
  }
  return failed ? 1 : 0;
}
