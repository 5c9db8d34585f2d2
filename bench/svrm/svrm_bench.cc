// libsvrm beside Berkeley DB 5.3 on the same workload: N records of 100
// bytes with a 10-byte unique key 0 and an 8-byte key 1 holding about ten
// duplicates per value, inserted in random order; random Get Equal without
// a lock and with +400 then Unlock; Get Next along both keys; updates of
// half the records (key 1 changes), deletes of a tenth. The peer is a
// primary btree with a DB_DUPSORT secondary joined by DB->associate, once
// without an environment and once in an environment with DB_INIT_MPOOL |
// DB_INIT_LOCK, both with a 64 MiB cache; nothing is synced in a timed
// phase. Prints microseconds per operation and our ratio to each peer.
//
//   bench_svrm [N]   (10^6 by default)
//
// A failed operation or a scan that misses a record ends the run with
// status 1. The files are in a folder under $TMPDIR, removed at the end.
#include <db.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/btrieve.h"
#include "remote/remote.h"
#include "engines/svrm/svrm_internal.h"

namespace {

// Key 1 follows key 0 directly, so K1_AT equals K0: bytes 0 to 9 are key 0 and bytes 10 to 17 are
// key 1, counted from zero.
constexpr uint32_t REC = 100, K0 = 10, K1 = 8, K1_AT = 10;

// The three zero-padded fields fill 10 + 8 + 82 = 100 characters, exactly REC, and the terminator
// is left out. The product wraps at 32 bits before the modulo: i = 1 gives key 0 "0654435747". Key
// 1 is i / 10, so records 20 to 29 share "00000002".
std::string record(uint32_t i, uint32_t version) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%010u%08u%082u", i * 2654435761u % 1000000007u, i / 10, version);
  return std::string(buf, REC);
}

// A monotonic clock, so a change of the system time during a phase cannot distort a difference.
double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The three times are averages in microseconds per operation. A scan counts as one operation, so
// its figures cover the whole pass until main divides them by the record count.
struct Phase {
  const char* name;
  double ours = 0, bdb = 0, bdb_env = 0;
  uint32_t ops = 0;
};

// ---- libsvrm through its call ----
struct Ours {
  // The position block carries the open file from one call to the next, so one object serves one
  // file. Data and key buffers are shared by all operations, and each call may find there what the
  // one before left.
  uint8_t pb[128] = {};
  uint8_t data[4096] = {};
  uint8_t key[255] = {};
  uint32_t len = 0;
  // The length is passed by address, so it is set afresh for each call instead of relying on what
  // the last one left.
  int call(uint16_t op, int8_t k, uint32_t l) {
    len = l;
    return svrm_call(op, pb, data, &len, key, 255, k);
  }
  // Creates the file, then opens it. The specification is 16 bytes for the file and 16 for each of
  // the two keys, 48 in all. Key positions count from 1, hence 1 for key 0 and K1_AT + 1 = 11 for
  // key 1.
  bool open(const std::string& path) {
    std::vector<uint8_t> spec(16 + 32, 0);
    svrm_put_le16(spec.data(), REC);
    svrm_put_le16(spec.data() + 2, 4096);
    svrm_put_le16(spec.data() + 4, 2);
    svrm_put_le16(spec.data() + 16, 1);
    svrm_put_le16(spec.data() + 18, K0);
    svrm_put_le16(spec.data() + 20, 0x100);
    svrm_put_le16(spec.data() + 32, K1_AT + 1);
    svrm_put_le16(spec.data() + 34, K1);
    svrm_put_le16(spec.data() + 36, 0x103);  // duplicates, modifiable
    std::memcpy(data, spec.data(), spec.size());
    // Clearing the whole buffer first leaves zero bytes behind the path, which is copied without
    // its terminator.
    std::memset(key, 0, sizeof key);
    std::memcpy(key, path.data(), path.size());
    if (call(14, -1, static_cast<uint32_t>(spec.size())) != 0) return false;
    // Copied again so that the open does not depend on what the create call left in the key
    // buffer.
    std::memcpy(key, path.data(), path.size());
    return call(0, -1, 0) == 0;
  }
  bool insert(const std::string& r) {
    std::memcpy(data, r.data(), REC);
    return call(2, 0, REC) == 0;
  }
  // Without a lock the record stays in the data buffer and becomes the current one, which update
  // and remove build on. With a lock (5 + 400) the record's 4-byte position is fetched next and
  // handed back as the data of the unlock, so the buffer then no longer begins with the record.
  bool get(const std::string& r, bool lock) {
    std::memset(key, 0, K0);
    std::memcpy(key, r.data(), K0);
    if (call(lock ? 405 : 5, 0, REC) != 0) return false;
    if (!lock) return true;
    uint32_t pos = 0;
    if (call(22, 0, 4) != 0) return false;
    std::memcpy(&pos, data, 4);
    std::memcpy(data, &pos, 4);
    return call(27, -1, 4) == 0;
  }
  // Any non-zero status ends the loop, an error as well as the end of the file. The caller
  // therefore has to compare the count with the number of records expected.
  uint32_t scan(int k) {
    uint32_t n = 0;
    for (int st = call(12, static_cast<int8_t>(k), REC); st == 0; st = call(6, static_cast<int8_t>(k), REC)) ++n;
    return n;
  }
  // The update acts on the current record, so the read must come first. Every updated record gets
  // the same key 1, which gathers them all under one long run of duplicates.
  bool update(const std::string& r) {
    if (!get(r, false)) return false;
    std::memcpy(data, r.data(), REC);
    std::memcpy(data + K1_AT, "99999999", K1);
    return call(3, 0, REC) == 0;
  }
  // As with update, the read makes the record current for the delete, so the time of this
  // operation includes a Get Equal.
  bool remove(const std::string& r) { return get(r, false) && call(4, 0, 0) == 0; }
  void close() { call(1, 0, 0); }
};

// ---- Berkeley DB with an associated DB_DUPSORT secondary ----
int secondary_key(DB*, const DBT*, const DBT* data, DBT* out) {
  // The secondary key points into the primary's record instead of being copied. Returning 0 tells
  // Berkeley DB to index the record under it.
  std::memset(out, 0, sizeof *out);
  out->data = static_cast<char*>(data->data) + K1_AT;
  out->size = K1;
  return 0;
}

// Both peers use this type: with env null each database stands alone, otherwise both databases
// share the environment's cache and locks.
struct Bdb {
  DB_ENV* env = nullptr;
  DB* db[2] = {};
  char buf[REC];
  bool open(const std::string& dir, bool with_env) {
    if (with_env) {
      if (db_env_create(&env, 0) != 0) return false;
      env->set_cachesize(env, 0, 64u << 20, 1);
      if (env->open(env, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOCK, 0600) != 0) return false;
    }
    for (int x = 0; x < 2; ++x) {
      if (db_create(&db[x], env, 0) != 0) return false;
      // Without an environment each handle has a cache of its own, so 32 MiB for each of the two
      // adds up to the 64 MiB the environment gets.
      if (!with_env) db[x]->set_cachesize(db[x], 0, 32u << 20, 1);
      // Key 1 repeats, so the secondary must allow duplicates, and this flag has to be set before
      // the database is opened.
      if (x == 1) db[x]->set_flags(db[x], DB_DUP | DB_DUPSORT);
      // Inside an environment a relative name is resolved against its home folder; a standalone
      // database needs the full path.
      std::string file = with_env ? std::string(x == 0 ? "p.db" : "s.db") : dir + (x == 0 ? "/p.db" : "/s.db");
      if (db[x]->open(db[x], nullptr, file.c_str(), nullptr, DB_BTREE, DB_CREATE, 0600) != 0) return false;
    }
    // From here on, puts and deletes on the primary also maintain the secondary, so the other
    // methods write to db[0] alone.
    return db[0]->associate(db[0], nullptr, db[1], secondary_key, 0) == 0;
  }
  static DBT dbt(const void* p, uint32_t n) {
    DBT d{};
    d.data = const_cast<void*>(p);
    d.size = n;
    return d;
  }
  bool put(const std::string& r, uint32_t flags) {
    DBT k = dbt(r.data(), K0), v = dbt(r.data(), REC);
    return db[0]->put(db[0], nullptr, &k, &v, flags) == 0;
  }
  // With DB_NOOVERWRITE a repeated key 0 is an error instead of a silent replacement; update
  // passes 0 because it has to replace.
  bool insert(const std::string& r) { return put(r, DB_NOOVERWRITE); }
  bool get(const std::string& r) {
    // DB_DBT_USERMEM has the record copied into buf, whose 100 bytes hold it exactly.
    DBT k = dbt(r.data(), K0), v{};
    v.data = buf;
    v.ulen = sizeof buf;
    v.flags = DB_DBT_USERMEM;
    return db[0]->get(db[0], nullptr, &k, &v, 0) == 0;
  }
  // The first DB_NEXT on a new cursor yields the first entry, and later ones visit each duplicate
  // too. A cursor on the secondary returns the primary's data, so both scans fetch whole records.
  uint32_t scan(int x) {
    DBC* c = nullptr;
    if (db[x]->cursor(db[x], nullptr, &c, 0) != 0) return 0;
    DBT k{}, v{};
    uint32_t n = 0;
    while (c->get(c, &k, &v, DB_NEXT) == 0) ++n;
    c->close(c);
    return n;
  }
  bool update(const std::string& r) {
    if (!get(r)) return false;
    std::string changed = r;
    std::memcpy(&changed[K1_AT], "99999999", K1);
    return put(changed, 0);
  }
  bool remove(const std::string& r) {
    DBT k = dbt(r.data(), K0);
    return db[0]->del(db[0], nullptr, &k, 0) == 0;
  }
  // The secondary is closed before its primary, and the environment after both. Clearing the
  // pointers makes a second close do nothing.
  void close() {
    for (int x = 1; x >= 0; --x) {
      if (db[x] != nullptr) db[x]->close(db[x], 0);
      db[x] = nullptr;
    }
    if (env != nullptr) env->close(env, 0);
    env = nullptr;
  }
};

// The access method on the same file: a channel opened through the
// driver, READ with KEY= as the statement runs it.
struct Method {
  DeviceEntry disk{};
  OpenFileState state{};
  bool open(const std::string& dir, const char* name) {
    std::memcpy(disk.name, "D0", 2);
    std::snprintf(disk.argument, sizeof disk.argument, "%s", dir.c_str());
    disk.argument_length = static_cast<uint8_t>(dir.size());
    disk.device_class = DEVCLASS_DISK;
    // No handles are open yet; -1 keeps the zeroed state from naming descriptor 0.
    state.data_handle = state.index_handle = -1;
    state.device = &disk;
    state.access_kind = ACCESS_BTRIEVE;
    std::snprintf(state.name, sizeof state.name, "%s", name);
    state.name_len = static_cast<uint8_t>(std::strlen(name));
    if (buf_io_reserve(8192) != 0) return false;
    // The driver's Btrieve calls are pointed at the same svrm_call that Ours uses, so the two
    // timings differ by the access method's own work.
    g_btrcall = reinterpret_cast<void*>(svrm_call);
    g_btrieve_mode = 1;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    // The driver takes no arguments and works from these globals, which must be set before the
    // call. They point into this object, so it has to stay in place until close.
    g_cur_file = &state;
    g_cur_device = &disk;
    g_channel_no = 1;
    g_io_op = CHAN_OP_OPEN;
    g_io_status = 0;
    file_btrieve_driver();
    return g_io_status == 0;
  }
  // The key area is cleared before the 10 key bytes go in. The record is expected two bytes past
  // that area, and its key 0 is compared, so a read that succeeds on the wrong record still fails.
  bool read(const std::string& r) {
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
    std::memcpy(g_io_buffer, r.data(), K0);
    g_opt_key_given = 1;
    g_stmt_opcode = local_stmt::READ;
    g_io_op = CHAN_OP_READ;
    g_io_status = 0;
    file_btrieve_driver();
    return g_io_status == 0 && std::memcmp(g_io_buffer + CHAN_KEY_AREA + 2, r.data(), K0) == 0;
  }
  void close() {
    g_io_op = CHAN_OP_CLOSE;
    file_btrieve_driver();
  }
};

// The clock is read only before and after the loop, so it adds nothing to single operations. n
// must not be 0, since the total is divided by it. A failure leaves through exit(), which still
// runs the scratch folder's clean-up.
template <class F>
double timed(uint32_t n, F body) {
  double t0 = now_us();
  for (uint32_t i = 0; i < n; ++i) {
    if (!body(i)) {
      std::fprintf(stderr, "operation %u failed\n", i);
      std::exit(1);
    }
  }
  return (now_us() - t0) / n;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  if (n < 10) n = 10;  // a tenth is deleted
  const std::string dir = bench_scratch::make("bench-svrm");  // the access method takes it as disk D0
  if (dir.empty()) return 1;
  std::string d1 = dir + "/bdb", d2 = dir + "/env";
  // The peers get separate folders because both name their files p.db and s.db, and the
  // environment's home must exist before it is opened.
  if (system(("mkdir -p '" + d1 + "' '" + d2 + "'").c_str()) != 0) return 1;
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // The fixed seed repeats the same insert order and probes from run to run.
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::string> recs(n);
  for (uint32_t i = 0; i < n; ++i) recs[i] = record(i, 0);
  // Probes are drawn with replacement: some records are read several times and others not at all,
  // but every contender gets the same sequence.
  std::vector<uint32_t> probe(n);
  for (uint32_t i = 0; i < n; ++i) probe[i] = static_cast<uint32_t>(rng() % n);

  Ours ours;
  Bdb bdb, env;
  if (!ours.open(dir + "/SVRM.BTR") || !bdb.open(d1, false) || !env.open(d2, true)) {
    std::fprintf(stderr, "cannot open the files\n");
    return 1;
  }
  std::vector<Phase> phases;
  // Runs one phase on the three contenders in turn with the same indices. The order of the phases
  // matters: the scans expect all n records and so precede the deletes, and the summary picks
  // phases by position.
  auto run = [&](const char* name, uint32_t ops, const std::function<bool(uint32_t)>& o,
                 const std::function<bool(Bdb&, uint32_t)>& b) {
    Phase p{name};
    p.ops = ops;
    p.ours = timed(ops, o);
    p.bdb = timed(ops, [&](uint32_t i) { return b(bdb, i); });
    p.bdb_env = timed(ops, [&](uint32_t i) { return b(env, i); });
    phases.push_back(p);
  };
  run("insert (random order)", n, [&](uint32_t i) { return ours.insert(recs[order[i]]); },
      [&](Bdb& d, uint32_t i) { return d.insert(recs[order[i]]); });
  run("Get Equal", n, [&](uint32_t i) { return ours.get(recs[probe[i]], false); },
      [&](Bdb& d, uint32_t i) { return d.get(recs[probe[i]]); });
  run("Get Equal +400, Unlock", n, [&](uint32_t i) { return ours.get(recs[probe[i]], true); },
      [&](Bdb& d, uint32_t i) { return d.get(recs[probe[i]]); });
  // READ with KEY= through the access method beside the same Get Equal
  // (with +400, then Unlock, as the method reads) through BTRCALL.
  Method method;
  if (!method.open(dir, "SVRM.BTR")) {
    std::fprintf(stderr, "the access method cannot open the file\n");
    return 1;
  }
  // Get Equal with the lock is timed again here, next to the access method's run over the same
  // probes, instead of reusing the earlier phase.
  double direct = timed(n, [&](uint32_t i) { return ours.get(recs[probe[i]], true); });
  double through = timed(n, [&](uint32_t i) { return method.read(recs[probe[i]]); });
  method.close();
  run("Get Next along key 0", 1, [&](uint32_t) { return ours.scan(0) == n; },
      [&](Bdb& d, uint32_t) { return d.scan(0) == n; });
  run("Get Next along key 1", 1, [&](uint32_t) { return ours.scan(1) == n; },
      [&](Bdb& d, uint32_t) { return d.scan(1) == n; });
  run("update half (key 1 moves)", n / 2, [&](uint32_t i) { return ours.update(recs[order[i]]); },
      [&](Bdb& d, uint32_t i) { return d.update(recs[order[i]]); });
  // Deletes take the shuffled order from its end, clear of the updated first half. With n =
  // 1000000, entries 0 to 499999 are updated and 999999 down to 900000 deleted.
  run("delete a tenth", n / 10, [&](uint32_t i) { return ours.remove(recs[order[n - 1 - i]]); },
      [&](Bdb& d, uint32_t i) { return d.remove(recs[order[n - 1 - i]]); });

  std::printf("libsvrm beside Berkeley DB 5.3, %u records of %u bytes (us per operation; scans per record)\n", n, REC);
  std::printf("%-28s %10s %10s %10s %8s %8s\n", "phase", "libsvrm", "bdb", "bdb+lock", "x bdb", "x lock");
  for (Phase& p : phases) {
    if (p.ops == 1) {  // a scan: per record
      p.ours /= n;
      p.bdb /= n;
      p.bdb_env /= n;
    }
    std::printf("%-28s %10.3f %10.3f %10.3f %8.2f %8.2f\n", p.name, p.ours, p.bdb, p.bdb_env, p.ours / p.bdb,
                p.ours / p.bdb_env);
  }
  // Index 1 is the plain Get Equal and index 2 the locked one, so a phase added before them would
  // shift this difference.
  std::printf("the +400/Unlock pair adds %.3f us per read\n", phases[2].ours - phases[1].ours);
  std::printf("READ with KEY= through the access method %.3f us, Get Equal +400 and Unlock through BTRCALL %.3f us: %.2fx\n",
              through, direct, through / direct);
  // Everything is closed before the folder is removed. The early returns above rely on the exit
  // hook of bench_scratch::make instead.
  ours.close();
  bdb.close();
  env.close();
  svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);
  bench_scratch::remove(dir);
  return 0;
}
