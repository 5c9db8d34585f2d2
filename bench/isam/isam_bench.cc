// The indexed engine alone (one index, no locks, one process) beside SQLite,
// LMDB and Berkeley DB in the same run, on identical keys, values and
// operation order: random inserts, random reads of every record with the
// record compared (hits and misses), and a scan in key order.
//
// Equal durability: every completed insert survives the death of the
// process and nothing syncs. Ours writes its files before an insert
// returns; SQLite runs WAL with synchronous=OFF and one transaction per
// insert; LMDB runs MDB_NOSYNC|MDB_NOMETASYNC with one write transaction
// per insert; Berkeley DB runs a transactional B-tree with
// DB_TXN_WRITE_NOSYNC, one transaction per insert. A batched run beside it
// (one transaction, no environment for Berkeley DB) is labelled as such.
//
// ISAM_BENCH_N sets the record count (default 100000).
#include <db.h>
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
#include <random>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "bench/support/keyed_peers.h"
#include "engines/isam/isam.h"
#include "files/pair.h"
#include "files/native.h"

namespace {

using Clock = std::chrono::steady_clock;

// One workload, built once by make_work and passed read-only to each engine's run. keys[i] and
// values[i] belong together. reads numbers hits and misses in one range: with 100000 keys, entry 7
// looks up keys[7] and expects values[7], while entry 100003 looks up misses[3] and expects
// nothing.
struct Work {
  size_t key_len;
  size_t value_len;
  std::vector<std::string> keys;    // insert order
  std::vector<std::string> values;
  std::vector<size_t> reads;        // indexes into keys; >= keys.size(): a miss
  std::vector<std::string> misses;
};

// Samples of one timed loop. us holds a latency for each operation, but syscalls is a total for
// the whole loop, so print divides it by us.size().
struct Phase {
  std::vector<double> us;  // per operation
  uint64_t syscalls = 0;
  double mean() const {
    double s = 0;
    for (double v : us) s += v;
    return us.empty() ? 0 : s / static_cast<double>(us.size());
  }
  // Selects by nth_element instead of a full sort, on a copy because that call reorders its range.
  // The rank is cut down to a whole index: with 100 samples, p = 0.99 gives 98.01 and picks index
  // 98, and p = 0.5 gives 49.5 and picks 49. No samples give 0.
  double pct(double p) {
    if (us.empty()) return 0;
    std::vector<double> c = us;
    size_t at = static_cast<size_t>(p * static_cast<double>(c.size() - 1));
    std::nth_element(c.begin(), c.begin() + static_cast<long>(at), c.end());
    return c[at];
  }
};

// shape is filled by run_ours alone; it stays empty for the other engines, and print skips the
// empty ones.
struct Result {
  std::string name;
  Phase insert, read, scan;
  double bytes_per_record = 0;
  std::string shape;
};

// Runs op(0) to op(n - 1) in order and appends one latency for each, so the phase passed in must
// start empty. The end time is read before push_back runs, which keeps the bookkeeping out of the
// sample. Whatever op does, checks and comparisons included, is counted in both the time and the
// system calls.
template <class F>
void timed(Phase* p, size_t n, F&& op) {
  // Reserved before the first counter reading, so that growing the vector adds neither allocations
  // nor system calls to the loop.
  p->us.reserve(n);
  uint64_t s0 = bench_peers::syscalls_now();
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    op(i);
    p->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p->syscalls = bench_peers::syscalls_now() - s0;
}

// Draws n + n / 10 random lowercase keys, drops duplicates, and splits the shuffled rest into
// stored keys and misses. Splitting one set without duplicates guarantees that no miss equals a
// stored key. For n = 100000 that is 110000 draws, hence up to 10000 misses; for n below 10 there
// are none. The same seed and sizes give the same workload again.
Work make_work(size_t n, size_t key_len, size_t value_len, unsigned seed) {
  Work w{key_len, value_len, {}, {}, {}, {}};
  std::mt19937_64 rng(seed);
  std::vector<std::string> all;
  auto random_key = [&] {
    std::string k(key_len, '\0');
    for (char& c : k) c = static_cast<char>('a' + rng() % 26);
    return k;
  };
  std::vector<std::string> sorted;
  while (sorted.size() < n + n / 10) sorted.push_back(random_key());
  // std::unique removes adjacent equals, so the keys are sorted first; the shuffle afterwards
  // takes the order away again, or the inserts would arrive in key order.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::shuffle(sorted.begin(), sorted.end(), rng);
  // Duplicates dropped above shorten the misses first. The minimum covers the case where fewer
  // than n distinct keys are left, so callers size their loops by keys.size(), not by n.
  w.keys.assign(sorted.begin(), sorted.begin() + static_cast<long>(std::min(n, sorted.size())));
  w.misses.assign(sorted.begin() + static_cast<long>(w.keys.size()), sorted.end());
  for (size_t i = 0; i < w.keys.size(); ++i) {
    std::string v(value_len, '\0');
    // Keeps the low byte of each draw, so values may hold zero bytes and must be handled by
    // length, not as C strings.
    for (char& c : v) c = static_cast<char>(rng());
    w.values.push_back(v);
  }
  // Each stored key and each miss is read exactly once, in shuffled order.
  for (size_t i = 0; i < w.keys.size() + w.misses.size(); ++i) w.reads.push_back(i);
  std::shuffle(w.reads.begin(), w.reads.end(), rng);
  return w;
}

// Sums apparent file sizes through du, the directory's own entry included. Yields 0 when the
// command cannot start or prints no number.
double dir_bytes(const std::string& dir) {
  std::string cmd = "du -sb '" + dir + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  double b = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%lf", &b) != 1) b = 0;
    pclose(p);
  }
  return b;
}

// Ends the program when no folder can be made. The caller owns the folder and removes it after
// measuring its size.
std::string fresh_dir(const char* tag) {
  const std::string d = bench_scratch::make(std::string("bench-isam-") + tag);
  if (d.empty()) std::exit(1);
  return d;
}

// Callers put the operation itself in the argument, so this has to be a function that is compiled
// in every build; an assert would drop the work under NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

// ---- ours ----------------------------------------------------------------------------------

std::string g_shape;
// Callback for isam_check_loaded: keeps the last line that contains "depth" and ignores the rest.
void shape_sink(void*, const char* line) {
  if (std::strstr(line, "depth") != nullptr) g_shape = line;
}

// Drives the engine directly through its global state. g_cur_file points at the local st, and
// st.device at the local disk, so both must outlive the closes at the end. Any nonzero flags get
// the "compressed" label.
Result run_ours(const Work& w, int flags) {
  Result r{flags == 0 ? "vellum" : "vellum (compressed)", {}, {}, {}, 0, ""};
  std::string dir = fresh_dir("ours");
  DeviceEntry disk{};
  std::memcpy(disk.name, "D0", 2);
  std::snprintf(disk.argument, sizeof disk.argument, "%s", dir.c_str());
  // The length field is one byte, so the folder path has to stay below 256 characters.
  disk.argument_length = static_cast<uint8_t>(dir.size());
  disk.device_class = DEVCLASS_DISK;
  OpenFileState st{};
  st.data_handle = -1;
  st.index_handle = -1;
  st.device = &disk;
  std::strcpy(st.name, "B");
  st.name_len = 1;
  st.file_type = FILE_SISAM;
  g_cur_file = &st;
  g_channel_no = 1;
  size_t rec_len = w.key_len + w.value_len;
  IsamKeyDescriptor key{};
  key.flags = static_cast<int16_t>(flags);
  key.parts = 1;
  // A record is the key at offset 0 with the value right behind it, which for the first workload
  // makes 10 + 100 = 110 bytes. The inserts and the comparisons below rely on this layout.
  key.part[0] = IsamKeyPart{0, static_cast<int16_t>(w.key_len), 0, 0};
  check(file_isam_build(static_cast<uint16_t>(rec_len), &key, 0, 4096, 0, 2) == 0, "build");
  // Every operation begins as a driver call does: the working state loaded
  // and the change counter read once (kept node images hold while it
  // stands still).
  IsamFileControl* fc = g_isam.fc;
  std::string rec(rec_len, '\0');
  timed(&r.insert, w.keys.size(), [&](size_t i) {
    isam_load(fc, 0);
    std::memcpy(rec.data(), w.keys[i].data(), w.key_len);
    std::memcpy(rec.data() + w.key_len, w.values[i].data(), w.value_len);
    int32_t slot = isam_slot_alloc();
    // The && chain fixes the order: a slot, then the record in it, then the key that points to it.
    // A key is thus entered only once its record has been written.
    check(slot > 0 && isam_record_write(reinterpret_cast<uint8_t*>(rec.data()), static_cast<uint32_t>(slot)) == 0 &&
              isam_insert(reinterpret_cast<const uint8_t*>(w.keys[i].data()), static_cast<uint32_t>(slot), -1) == 0,
          "insert");
  });
  std::vector<uint8_t> got(rec_len);
  timed(&r.read, w.reads.size(), [&](size_t i) {
    isam_load(fc, 0);
    size_t at = w.reads[i];
    bool hit = at < w.keys.size();
    const std::string& k = hit ? w.keys[at] : w.misses[at - w.keys.size()];
    // Zero means found. The entry then at the current position carries the record number in ptr,
    // through which the record is fetched and its value part compared.
    int s = isam_search(reinterpret_cast<const uint8_t*>(k.data()), 0, 0);
    if (!hit) {
      check(s != 0, "miss");
      return;
    }
    IsamEntry e;
    check(s == 0 && isam_current(&e) == 0 && isam_record_read(got.data(), e.ptr) == 0 &&
              std::memcmp(got.data() + w.key_len, w.values[at].data(), w.value_len) == 0,
          "read");
  });
  size_t n = 0;
  // Positioned before timing starts, so operation 0 reads the current entry without a step and
  // isam_next begins with operation 1.
  check(isam_first() == 0, "first");
  timed(&r.scan, w.keys.size(), [&](size_t i) {
    isam_load(fc, 0);
    IsamEntry e;
    if (i > 0) check(isam_next() == 0, "next");
    check(isam_current(&e) == 0 && isam_record_read(got.data(), e.ptr) == 0, "scan");
    ++n;
  });
  // Cleared so that a line from an earlier run cannot be reported for this one; the check runs
  // while the file is still open.
  g_shape.clear();
  isam_check_loaded(shape_sink, nullptr);
  r.shape = g_shape;
  file_isam_close();
  file_isam_os_close(&st);
  r.bytes_per_record = dir_bytes(dir) / static_cast<double>(w.keys.size());
  bench_scratch::remove(dir);
  return r;
}

// ---- SQLite ---------------------------------------------------------------------------------

Result run_sqlite(const Work& w, bool batched) {
  Result r{batched ? "SQLite (batched)" : "SQLite", {}, {}, {}, 0, ""};
  std::string dir = fresh_dir("sqlite");
  sqlite3* db = nullptr;
  check(sqlite3_open((dir + "/t.db").c_str(), &db) == SQLITE_OK, "sqlite open");
  // A negative cache_size counts KiB, so this is 64 MiB, the same as the Berkeley DB cache below.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;", nullptr, nullptr, nullptr);
  // WITHOUT ROWID keeps the value in the primary key's own B-tree, so a lookup descends one tree
  // instead of an index and then a table.
  sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr);
  sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &all, nullptr);
  // Without this BEGIN, SQLite's autocommit makes each insert its own transaction. The matching
  // COMMIT comes after the timed loop and is not part of the insert figures.
  if (batched) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  timed(&r.insert, w.keys.size(), [&](size_t i) {
    // SQLITE_STATIC makes SQLite use the bytes in place; w outlives the statement, so no copy is
    // needed.
    sqlite3_bind_blob(ins, 1, w.keys[i].data(), static_cast<int>(w.key_len), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, w.values[i].data(), static_cast<int>(w.value_len), SQLITE_STATIC);
    check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(ins);
  });
  if (batched) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  timed(&r.read, w.reads.size(), [&](size_t i) {
    size_t at = w.reads[i];
    bool hit = at < w.keys.size();
    const std::string& k = hit ? w.keys[at] : w.misses[at - w.keys.size()];
    sqlite3_bind_blob(get, 1, k.data(), static_cast<int>(w.key_len), SQLITE_STATIC);
    int s = sqlite3_step(get);
    if (hit) {
      // The blob pointer is valid until the statement is stepped or reset, so the comparison comes
      // before sqlite3_reset.
      check(s == SQLITE_ROW && std::memcmp(sqlite3_column_blob(get, 0), w.values[at].data(), w.value_len) == 0,
            "sqlite read");
    } else {
      check(s == SQLITE_DONE, "sqlite miss");
    }
    sqlite3_reset(get);
  });
  // The first step starts the query and each step yields one row in key order; the columns are not
  // fetched.
  timed(&r.scan, w.keys.size(), [&](size_t) { check(sqlite3_step(all) == SQLITE_ROW, "sqlite scan"); });
  // sqlite3_close refuses while prepared statements remain, so they are finalized first. The size
  // is taken after the close.
  sqlite3_finalize(ins);
  sqlite3_finalize(get);
  sqlite3_finalize(all);
  sqlite3_close(db);
  r.bytes_per_record = dir_bytes(dir) / static_cast<double>(w.keys.size());
  bench_scratch::remove(dir);
  return r;
}

// ---- LMDB -------------------------------------------------------------------------------------

Result run_lmdb(const Work& w, bool batched) {
  Result r{batched ? "LMDB (batched)" : "LMDB", {}, {}, {}, 0, ""};
  std::string dir = fresh_dir("lmdb");
  MDB_env* env = nullptr;
  check(mdb_env_create(&env) == 0, "lmdb env");
  // An upper bound of 4 GiB on the database; a put that needs more fails with MDB_MAP_FULL.
  mdb_env_set_mapsize(env, size_t{4} << 30);
  check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644) == 0, "lmdb open");
  MDB_dbi dbi;
  MDB_txn* txn = nullptr;
  // The handle must be opened inside a transaction, and committing that one makes dbi usable in
  // the later ones.
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_commit(txn);
  MDB_txn* batch = nullptr;
  if (batched) mdb_txn_begin(env, nullptr, 0, &batch);
  timed(&r.insert, w.keys.size(), [&](size_t i) {
    // Batched puts share the open transaction; otherwise t is replaced by a new one and committed
    // within the same timed operation.
    MDB_txn* t = batch;
    if (!batched) mdb_txn_begin(env, nullptr, 0, &t);
    MDB_val k{w.key_len, const_cast<char*>(w.keys[i].data())};
    MDB_val v{w.value_len, const_cast<char*>(w.values[i].data())};
    check(mdb_put(t, dbi, &k, &v, 0) == 0, "lmdb put");
    if (!batched) check(mdb_txn_commit(t) == 0, "lmdb commit");
  });
  if (batched) mdb_txn_commit(batch);
  MDB_txn* rt = nullptr;
  // One read transaction serves both the reads and the scan, so its start is not in their times.
  // It has to begin after the inserts are committed, because it sees a snapshot.
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &rt);
  timed(&r.read, w.reads.size(), [&](size_t i) {
    size_t at = w.reads[i];
    bool hit = at < w.keys.size();
    const std::string& key = hit ? w.keys[at] : w.misses[at - w.keys.size()];
    MDB_val k{w.key_len, const_cast<char*>(key.data())};
    MDB_val v;
    int s = mdb_get(rt, dbi, &k, &v);
    if (hit) {
      check(s == 0 && std::memcmp(v.mv_data, w.values[at].data(), w.value_len) == 0, "lmdb read");
    } else {
      check(s == MDB_NOTFOUND, "lmdb miss");
    }
  });
  MDB_cursor* c = nullptr;
  mdb_cursor_open(rt, dbi, &c);
  timed(&r.scan, w.keys.size(), [&](size_t i) {
    MDB_val k, v;
    check(mdb_cursor_get(c, &k, &v, i == 0 ? MDB_FIRST : MDB_NEXT) == 0, "lmdb scan");
  });
  // The cursor belongs to rt and is closed first; aborting a read-only transaction merely releases
  // its snapshot.
  mdb_cursor_close(c);
  mdb_txn_abort(rt);
  mdb_env_close(env);
  r.bytes_per_record = dir_bytes(dir) / static_cast<double>(w.keys.size());
  bench_scratch::remove(dir);
  return r;
}

// ---- Berkeley DB ----------------------------------------------------------------------------------

Result run_bdb(const Work& w, bool batched) {
  Result r{batched ? "Berkeley DB (batched, no environment)" : "Berkeley DB", {}, {}, {}, 0, ""};
  std::string dir = fresh_dir("bdb");
  DB_ENV* env = nullptr;
  if (!batched) {
    check(db_env_create(&env, 0) == 0, "bdb env");
    // Arguments are gigabytes, bytes and number of caches: 64 MiB in one piece. It has to be set
    // before the environment is opened.
    env->set_cachesize(env, 0, 64 << 20, 1);
    env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1);
    check(env->open(env, dir.c_str(), DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL, 0644) == 0,
          "bdb env open");
  }
  DB* db = nullptr;
  check(db_create(&db, env, 0) == 0, "bdb create");
  // With an environment the cache belongs to it, so the database handle gets its own only when
  // there is none.
  if (batched) db->set_cachesize(db, 0, 64 << 20, 1);
  // A relative name is resolved against the environment's home, which is dir; without an
  // environment the full path is needed.
  std::string file = batched ? dir + "/t.db" : "t.db";
  // DB_AUTO_COMMIT makes the open itself transactional, which the later puts under a transaction
  // require.
  check(db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, DB_CREATE | (batched ? 0 : DB_AUTO_COMMIT), 0644) == 0,
        "bdb open");
  timed(&r.insert, w.keys.size(), [&](size_t i) {
    // DBTs must be zeroed before use, since the library also reads the fields not set here.
    DBT k{}, v{};
    k.data = const_cast<char*>(w.keys[i].data());
    k.size = static_cast<u_int32_t>(w.key_len);
    v.data = const_cast<char*>(w.values[i].data());
    v.size = static_cast<u_int32_t>(w.value_len);
    // Stays null in the batched run, and put then works without a transaction.
    DB_TXN* t = nullptr;
    if (!batched) env->txn_begin(env, nullptr, &t, 0);
    check(db->put(db, t, &k, &v, 0) == 0, "bdb put");
    if (!batched) check(t->commit(t, 0) == 0, "bdb commit");
  });
  timed(&r.read, w.reads.size(), [&](size_t i) {
    size_t at = w.reads[i];
    bool hit = at < w.keys.size();
    const std::string& key = hit ? w.keys[at] : w.misses[at - w.keys.size()];
    DBT k{}, v{};
    k.data = const_cast<char*>(key.data());
    k.size = static_cast<u_int32_t>(w.key_len);
    int s = db->get(db, nullptr, &k, &v, 0);
    if (hit) {
      check(s == 0 && std::memcmp(v.data, w.values[at].data(), w.value_len) == 0, "bdb read");
    } else {
      check(s == DB_NOTFOUND, "bdb miss");
    }
  });
  DBC* c = nullptr;
  db->cursor(db, nullptr, &c, 0);
  timed(&r.scan, w.keys.size(), [&](size_t) {
    DBT k{}, v{};
    // On a cursor not yet positioned DB_NEXT returns the first record, so operation 0 needs no
    // special case.
    check(c->get(c, &k, &v, DB_NEXT) == 0, "bdb scan");
  });
  // Closed from the inside out: cursor, database, then the environment they live in.
  c->close(c);
  db->close(db, 0);
  if (env != nullptr) env->close(env, 0);
  r.bytes_per_record = dir_bytes(dir) / static_cast<double>(w.keys.size());
  bench_scratch::remove(dir);
  return r;
}

// rs[0] is the numerator of all ratios, so rs must not be empty and the run to compare must come
// first. The table shows percentiles, while the ratios use means: 2 us against 4 us prints 0.50,
// and below 1 means rs[0] is faster.
void print(std::vector<Result>& rs, const Work& w) {
  std::printf("\n%zu records, %zu-byte keys, %zu-byte values\n", w.keys.size(), w.key_len, w.value_len);
  std::printf("%-40s %21s %21s %21s %9s %9s %9s %8s\n", "", "insert us p50/p99", "read us p50/p99",
              "scan us p50/p99", "sys/ins", "sys/read", "sys/scan", "B/rec");
  for (Result& r : rs) {
    auto per = [](const Phase& p) { return p.us.empty() ? 0.0 : static_cast<double>(p.syscalls) / static_cast<double>(p.us.size()); };
    std::printf("%-40s %9.2f/%-11.2f %9.2f/%-11.2f %9.3f/%-11.3f %9.2f %9.2f %9.2f %8.0f\n", r.name.c_str(),
                r.insert.pct(0.5), r.insert.pct(0.99), r.read.pct(0.5), r.read.pct(0.99), r.scan.pct(0.5),
                r.scan.pct(0.99), per(r.insert), per(r.read), per(r.scan), r.bytes_per_record);
  }
  Result& ours = rs[0];
  for (size_t i = 1; i < rs.size(); ++i) {
    std::printf("ratio %s / %s (means): insert %.2f, read %.2f, scan %.2f\n", ours.name.c_str(), rs[i].name.c_str(),
                ours.insert.mean() / rs[i].insert.mean(), ours.read.mean() / rs[i].read.mean(),
                ours.scan.mean() / rs[i].scan.mean());
  }
  for (Result& r : rs) {
    if (!r.shape.empty()) std::printf("%s: %s\n", r.name.c_str(), r.shape.c_str());
  }
}

}  // namespace

int main() {
  size_t n = 100000;
  if (const char* e = std::getenv("ISAM_BENCH_N")) n = static_cast<size_t>(std::strtoull(e, nullptr, 10));
  // Two workloads, with records of 110 and 288 bytes; each gets its own table.
  for (auto [key_len, value_len] : {std::pair<size_t, size_t>{10, 100}, {32, 256}}) {
    Work w = make_work(n, key_len, value_len, 42);
    std::vector<Result> rs;
    // The uncompressed run goes first because print takes rs[0] as its baseline.
    rs.push_back(run_ours(w, 0));
    rs.push_back(run_sqlite(w, false));
    rs.push_back(run_lmdb(w, false));
    rs.push_back(run_bdb(w, false));
    rs.push_back(run_ours(w, KEY_LEAD_COMPRESS | KEY_TRAIL_COMPRESS));
    rs.push_back(run_sqlite(w, true));
    rs.push_back(run_lmdb(w, true));
    rs.push_back(run_bdb(w, true));
    print(rs, w);
  }
  return 0;
}
