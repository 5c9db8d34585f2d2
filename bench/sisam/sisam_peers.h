// The peers of the SISAM pair benchmark at equal durability: every commit
// survives the death of the process, nothing syncs.
//   sqlite  WAL, synchronous=OFF, a primary key and 2 secondary indexes,
//           one transaction per operation;
//   lmdb    MDB_NOSYNC|MDB_NOMETASYNC, 3 databases (the 2 secondaries
//           with MDB_DUPSORT) kept by hand in one write transaction per
//           operation;
//   bdb     a transactional environment with locking and
//           DB_TXN_WRITE_NOSYNC, the primary and 2 associated secondaries
//           (sorted duplicates), one transaction per operation.
// The durable tier syncs every commit: SQLite synchronous=FULL, LMDB with
// its defaults, Berkeley DB synchronous commits.
#pragma once

#include <db.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "bench/sisam/sisam_workload.h"

namespace sisam_bench {

// Puts SQLite, LMDB and Berkeley DB behind the Engine interface so that the same workload can run
// on each. All three store the whole record under its first K1 bytes and index the text at offset
// 10 and the number at offset 18. They differ in who maintains the indexes: SQLite does it from
// the table's columns, the LMDB code writes three databases itself, and Berkeley DB calls back for
// the secondary keys. The durable_ flag is read only in open, so it must be set before that.
class Sqlite : public Engine {
 public:
  const char* name() const override { return "sqlite"; }
  bool open(const std::string& dir) override {
    if (sqlite3_open((dir + "/peer.sqlite").c_str(), &db_) != SQLITE_OK) return false;
    // A negative cache_size counts KiB, so -262144 is 256 MiB, the same as the Berkeley DB cache.
    // WITHOUT ROWID keeps the rows in the primary key's own tree. IF NOT EXISTS lets another
    // process open the same directory.
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA cache_size=-262144;"
        "CREATE TABLE IF NOT EXISTS r(k BLOB PRIMARY KEY, t BLOB, n INTEGER, v BLOB) WITHOUT ROWID;"
        "CREATE INDEX IF NOT EXISTS rt ON r(t); CREATE INDEX IF NOT EXISTS rn ON r(n);";
    // Set before the setup runs, because switching the journal mode and creating tables can
    // already meet another process's lock. A blocked call then retries for up to 10 seconds.
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // The synchronous setting belongs to the connection and is not stored in the file, so every
    // open has to issue it.
    const char* sync = durable_ ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=OFF;";
    if (sqlite3_exec(db_, sync, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // Preparing needs the tables to exist, so it follows the setup. The chain stops at the first
    // failure and leaves the remaining statements null.
    return Prep("INSERT INTO r(k, t, n, v) VALUES(?, ?, ?, ?)", &ins_) &&
           Prep("SELECT v FROM r WHERE k = ?", &sel_) && Prep("SELECT v FROM r WHERE t = ? LIMIT 1", &selt_) &&
           Prep("UPDATE r SET t = ?, v = ? WHERE k = ?", &upd_) && Prep("DELETE FROM r WHERE k = ?", &del_) &&
           Prep("SELECT v FROM r ORDER BY k", &scan_[0]) && Prep("SELECT v FROM r ORDER BY t", &scan_[1]) &&
           Prep("SELECT v FROM r ORDER BY n", &scan_[2]) && Prep("SELECT v FROM r WHERE n = ? LIMIT 1", &seln_) &&
           Prep("BEGIN IMMEDIATE", &begin_) && Prep("COMMIT", &commit_) && Prep("UPDATE r SET v = ? WHERE k = ?", &updv_);
  }
  bool insert(const std::string& r) override {
    // SQLITE_STATIC makes SQLite keep the pointer and not copy the bytes, so r must stay alive
    // until the statement has run. Reset does not drop bindings, so each operation binds again
    // before stepping.
    sqlite3_bind_blob(ins_, 1, r.data(), K1, SQLITE_STATIC);
    sqlite3_bind_blob(ins_, 2, r.data() + 10, K2, SQLITE_STATIC);
    sqlite3_bind_int64(ins_, 3, record_number(r));
    sqlite3_bind_blob(ins_, 4, r.data(), REC, SQLITE_STATIC);
    return Done(ins_);
  }
  bool read_primary(const std::string& r) override {
    sqlite3_bind_blob(sel_, 1, r.data(), K1, SQLITE_STATIC);
    // The compare comes before the reset, which invalidates the column pointer.
    bool ok = sqlite3_step(sel_) == SQLITE_ROW && std::memcmp(sqlite3_column_blob(sel_, 0), r.data(), REC) == 0;
    sqlite3_reset(sel_);
    return ok;
  }
  bool read_text(const std::string& r) override {
    sqlite3_bind_blob(selt_, 1, r.data() + 10, K2, SQLITE_STATIC);
    // Several rows can share a text, so finding one row is enough and its content is not compared.
    bool ok = sqlite3_step(selt_) == SQLITE_ROW;
    sqlite3_reset(selt_);
    return ok;
  }
  bool read_number(const std::string& r) override {
    sqlite3_bind_int64(seln_, 1, record_number(r));
    bool ok = sqlite3_step(seln_) == SQLITE_ROW;
    sqlite3_reset(seln_);
    return ok;
  }
  uint64_t scan(int index) override {
    uint64_t n = 0;
    while (sqlite3_step(scan_[index]) == SQLITE_ROW) ++n;
    sqlite3_reset(scan_[index]);
    return n;
  }
  // Finds the row by the new record's key and sets only t and v, so the new record must keep the
  // old key and number. An UPDATE that matches no row still finishes normally, hence the check for
  // exactly one changed row.
  bool rewrite(const std::string&, const std::string& r) override {
    sqlite3_bind_blob(upd_, 1, r.data() + 10, K2, SQLITE_STATIC);
    sqlite3_bind_blob(upd_, 2, r.data(), REC, SQLITE_STATIC);
    sqlite3_bind_blob(upd_, 3, r.data(), K1, SQLITE_STATIC);
    return Done(upd_) && sqlite3_changes(db_) == 1;
  }
  bool update(const std::string& r) override {
    // BEGIN IMMEDIATE takes the write lock up front, so no other writer can get in between the
    // read and the update.
    if (!Done(begin_)) return false;
    sqlite3_bind_blob(sel_, 1, r.data(), K1, SQLITE_STATIC);
    bool ok = sqlite3_step(sel_) == SQLITE_ROW;
    sqlite3_reset(sel_);
    sqlite3_bind_blob(updv_, 1, r.data(), REC, SQLITE_STATIC);
    sqlite3_bind_blob(updv_, 2, r.data(), K1, SQLITE_STATIC);
    ok = ok && Done(updv_) && sqlite3_changes(db_) == 1;
    // The commit is attempted even when the read or update failed, so that the transaction does
    // not stay open for the next operation.
    return Done(commit_) && ok;
  }
  bool remove(const std::string& r) override {
    sqlite3_bind_blob(del_, 1, r.data(), K1, SQLITE_STATIC);
    return Done(del_) && sqlite3_changes(db_) == 1;
  }
  void close() override {
    // Statements go first, because sqlite3_close refuses while any are unfinalized. Finalizing a
    // null one does nothing, which covers an open that stopped halfway.
    for (sqlite3_stmt* s : {ins_, sel_, selt_, seln_, upd_, updv_, del_, begin_, commit_, scan_[0], scan_[1], scan_[2]}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  bool Prep(const char* sql, sqlite3_stmt** out) { return sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK; }
  // Runs a statement that returns no rows. The reset happens on failure too, so the statement can
  // be used again.
  static bool Done(sqlite3_stmt* s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *selt_ = nullptr, *seln_ = nullptr, *upd_ = nullptr, *updv_ = nullptr,
               *del_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
  sqlite3_stmt* scan_[3] = {};
};

// Keeps db_[0] as primary key to record, and db_[1] and db_[2] as text and number to primary key.
// LMDB does not link them, so the methods here must keep the three in step.
class Lmdb : public Engine {
 public:
  const char* name() const override { return "lmdb"; }
  bool open(const std::string& dir) override {
    if (mdb_env_create(&env_) != 0) return false;
    // The map size is the upper limit of the database, here 16 GiB. The size_t matters: 16 << 30
    // would overflow an int.
    mdb_env_set_mapsize(env_, size_t{16} << 30);
    mdb_env_set_maxdbs(env_, 4);
    if (mdb_env_open(env_, dir.c_str(), durable_ ? 0 : MDB_NOSYNC | MDB_NOMETASYNC, 0600) != 0) return false;
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    // The array order matches the index numbers scan takes. The handles become usable by later
    // transactions once this one commits.
    bool ok = mdb_dbi_open(t, "p", MDB_CREATE, &db_[0]) == 0 &&
              mdb_dbi_open(t, "t", MDB_CREATE | MDB_DUPSORT, &db_[1]) == 0 &&
              mdb_dbi_open(t, "n", MDB_CREATE | MDB_DUPSORT, &db_[2]) == 0;
    return mdb_txn_commit(t) == 0 && ok;
  }
  bool insert(const std::string& r) override {
    // With MDB_NOOVERWRITE a primary key that already exists fails the put, and Write then aborts.
    return Write([&](MDB_txn* t) { return Put(t, r, MDB_NOOVERWRITE); });
  }
  bool read_primary(const std::string& r) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    MDB_val k{K1, const_cast<char*>(r.data())}, v{};
    // The value points into the memory map and is valid only until the transaction ends, so the
    // compare precedes the abort.
    bool ok = mdb_get(t, db_[0], &k, &v) == 0 && std::memcmp(v.mv_data, r.data(), REC) == 0;
    mdb_txn_abort(t);
    return ok;
  }
  bool read_text(const std::string& r) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    MDB_val k{K2, const_cast<char*>(r.data() + 10)}, p{}, v{};
    // The first get yields a primary key, the first of the duplicates if there are several; the
    // second uses it to fetch the record.
    bool ok = mdb_get(t, db_[1], &k, &p) == 0 && mdb_get(t, db_[0], &p, &v) == 0;
    mdb_txn_abort(t);
    return ok;
  }
  bool read_number(const std::string& r) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return false;
    MDB_val k{K3, const_cast<char*>(r.data() + 18)}, p{}, v{};
    bool ok = mdb_get(t, db_[2], &k, &p) == 0 && mdb_get(t, db_[0], &p, &v) == 0;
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
      // MDB_NEXT also steps through the duplicates of a key, so records sharing a text or number
      // are counted one by one.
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
    // Deletes before putting, because a changed text would otherwise leave its old index entry
    // behind.
    return Write([&](MDB_txn* t) { return Del(t, old_r) && Put(t, new_r, 0); });
  }
  // Replaces only the primary's value, so the new record must have the same text and number as the
  // stored one.
  bool update(const std::string& r) override {
    return Write([&](MDB_txn* t) {
      MDB_val k{K1, const_cast<char*>(r.data())}, v{};
      if (mdb_get(t, db_[0], &k, &v) != 0) return false;
      MDB_val nv{REC, const_cast<char*>(r.data())};
      return mdb_put(t, db_[0], &k, &nv, 0) == 0;
    });
  }
  bool remove(const std::string& r) override {
    return Write([&](MDB_txn* t) { return Del(t, r); });
  }
  void close() override {
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  // Runs body in one write transaction. A false result aborts it, so a change that reached only
  // some of the three databases is undone. A failed commit needs no abort, as it frees the
  // transaction itself.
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
    // Passing the primary key as data removes just that one duplicate; a null there would delete
    // every entry with the same text or number.
    return mdb_del(t, db_[0], &k, nullptr) == 0 && mdb_del(t, db_[1], &tk, &k) == 0 &&
           mdb_del(t, db_[2], &nk, &k) == 0;
  }
  MDB_env* env_ = nullptr;
  MDB_dbi db_[3] = {};
};

// Only the primary is ever written directly. The secondaries are associated with it, and reads
// through them return the primary's record.
class Bdb : public Engine {
 public:
  const char* name() const override { return "bdb"; }
  bool open(const std::string& dir) override {
    if (db_env_create(&env_, 0) != 0) return false;
    // The size is 0 GB plus 256 << 20 = 268435456 bytes, in one cache region.
    env_->set_cachesize(env_, 0, 256u << 20, 1);
    if (!durable_) env_->set_flags(env_, DB_TXN_WRITE_NOSYNC, 1);
    // Runs the deadlock detector whenever a lock request has to wait. The losing call returns an
    // error, which makes Txn abort.
    env_->set_lk_detect(env_, DB_LOCK_DEFAULT);
    env_->set_lk_max_locks(env_, 100000);
    env_->set_lk_max_objects(env_, 100000);
    if (env_->open(env_, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_TXN, 0600) != 0) {
      return false;
    }
    if (!Open(&db_[0], "p.db", 0)) return false;
    for (int x = 1; x < 3; ++x) {
      if (!Open(&db_[x], x == 1 ? "t.db" : "n.db", DB_DUP | DB_DUPSORT)) return false;
      // Both handles must be open before they can be associated. Index 1 takes its keys from
      // TextKey, index 2 from NumberKey.
      if (db_[0]->associate(db_[0], nullptr, db_[x], x == 1 ? TextKey : NumberKey, DB_AUTO_COMMIT) != 0) return false;
    }
    return true;
  }
  bool insert(const std::string& r) override {
    return Txn([&](DB_TXN* t) { return Put(t, r, DB_NOOVERWRITE); });
  }
  bool read_primary(const std::string& r) override {
    return Get(db_[0], r.data(), K1) && std::memcmp(buf_, r.data(), REC) == 0;
  }
  bool read_text(const std::string& r) override { return Get(db_[1], r.data() + 10, K2); }
  bool read_number(const std::string& r) override { return Get(db_[2], r.data() + 18, K3); }
  uint64_t scan(int index) override {
    DBC* c = nullptr;
    if (db_[index]->cursor(db_[index], nullptr, &c, 0) != 0) return 0;
    DBT k{}, v{};
    uint64_t n = 0;
    while (c->get(c, &k, &v, DB_NEXT) == 0) ++n;
    c->close(c);
    return n;
  }
  // The associated secondaries follow the primary's put and delete.
  bool rewrite(const std::string&, const std::string& r) override {
    // With flags 0 the put replaces the record under its key, so the new record must keep the old
    // primary key.
    return Txn([&](DB_TXN* t) { return Put(t, r, 0); });
  }
  bool update(const std::string& r) override {
    return Txn([&](DB_TXN* t) {
      DBT k = Dbt(r.data(), K1), v{};
      v.data = buf_;
      v.ulen = sizeof buf_;
      v.flags = DB_DBT_USERMEM;
      // DB_RMW takes the write lock at the read. Two updates of one record then queue, where
      // shared locks would deadlock when both tried to write.
      return db_[0]->get(db_[0], t, &k, &v, DB_RMW) == 0 && Put(t, r, 0);
    });
  }
  bool remove(const std::string& r) override {
    return Txn([&](DB_TXN* t) {
      DBT k = Dbt(r.data(), K1);
      return db_[0]->del(db_[0], t, &k, 0) == 0;
    });
  }
  void close() override {
    // Counts down so the secondaries close before their primary, and the environment after all of
    // them. The null checks let this follow a failed open.
    for (int x = 2; x >= 0; --x) {
      if (db_[x] != nullptr) db_[x]->close(db_[x], 0);
      db_[x] = nullptr;
    }
    if (env_ != nullptr) env_->close(env_, 0);
    env_ = nullptr;
  }

 private:
  // Borrows the caller's bytes without copying, so they must outlive the call. The other fields
  // must be zero, which the braces ensure.
  static DBT Dbt(const char* data, uint32_t size) {
    DBT d{};
    d.data = const_cast<char*>(data);
    d.size = size;
    return d;
  }
  static int Secondary(const DBT* data, DBT* out, uint32_t at, uint32_t len) {
    std::memset(out, 0, sizeof *out);
    // Points into the primary's record, so no memory is allocated. Returning 0 tells Berkeley DB
    // to index the record under this key.
    out->data = static_cast<char*>(data->data) + at;
    out->size = len;
    return 0;
  }
  static int TextKey(DB*, const DBT*, const DBT* data, DBT* out) { return Secondary(data, out, 10, K2); }
  static int NumberKey(DB*, const DBT*, const DBT* data, DBT* out) { return Secondary(data, out, 18, K3); }
  bool Open(DB** db, const char* file, uint32_t flags) {
    if (db_create(db, env_, 0) != 0) return false;
    // Duplicate support has to be set before the database is opened. If a step fails, the handle
    // stays in *db for close to release.
    if (flags != 0 && (*db)->set_flags(*db, flags) != 0) return false;
    return (*db)->open(*db, nullptr, file, nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600) == 0;
  }
  bool Txn(const std::function<bool(DB_TXN*)>& body) {
    DB_TXN* t = nullptr;
    if (env_->txn_begin(env_, nullptr, &t, 0) != 0) return false;
    if (!body(t)) {
      t->abort(t);
      return false;
    }
    // Flags of 0 leave the choice of syncing to the environment, as set in open.
    return t->commit(t, 0) == 0;
  }
  bool Put(DB_TXN* t, const std::string& r, uint32_t flags) {
    DBT k = Dbt(r.data(), K1), v = Dbt(r.data(), REC);
    return db_[0]->put(db_[0], t, &k, &v, flags) == 0;
  }
  // Reads through an index without a transaction (read committed is
  // what the other engines' reads see too).
  bool Get(DB* db, const char* key, uint32_t len) {
    DBT k = Dbt(key, len), v{};
    // The record is copied into buf_, which the next read overwrites. A record longer than REC
    // makes the get fail.
    v.data = buf_;
    v.ulen = sizeof buf_;
    v.flags = DB_DBT_USERMEM;
    return db->get(db, nullptr, &k, &v, 0) == 0;
  }
  DB_ENV* env_ = nullptr;
  DB* db_[3] = {};
  char buf_[REC];
};

}  // namespace sisam_bench
