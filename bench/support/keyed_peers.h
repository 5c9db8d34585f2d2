// Peer key-value engines for the keyed-file benchmarks, each behind the
// same small interface: open a fresh store in a folder, put (insert), get
// (compare), scan in key order, close, bytes on disk. Nothing fsyncs.
//   bdb       Berkeley DB B-tree without an environment (single user)
//   bdb-txn   Berkeley DB B-tree in a transactional environment with
//             locking, DB_TXN_WRITE_NOSYNC, one transaction per put
//   lmdb      LMDB with MDB_NOSYNC | MDB_NOMETASYNC, one write txn per put
//   sqlite    SQLite, WAL, synchronous=OFF, WITHOUT ROWID table keyed by a
//             BLOB, prepared statements, one insert per transaction
// The last three make each insert visible to other processes and keep it
// when its process dies once the call returns.
#pragma once

#include <db.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench_peers {

// Read and write system calls this process made so far (/proc/self/io).
inline uint64_t syscalls_now() {
  std::ifstream in("/proc/self/io");
  std::string k;
  uint64_t v = 0, total = 0;
  while (in >> k >> v) {
    if (k == "syscr:" || k == "syscw:") total += v;
  }
  return total;
}

constexpr uint32_t CACHE_BYTES = 256u << 20;

struct Peer {
  virtual ~Peer() = default;
  virtual const char* name() const = 0;
  virtual bool open(const std::string& dir) = 0;
  virtual bool put(const uint8_t* key, uint32_t klen, const uint8_t* val, uint32_t vlen) = 0;
  // Copies the value into out (at least vlen bytes); false when absent.
  virtual bool get(const uint8_t* key, uint32_t klen, uint8_t* out, uint32_t vlen) = 0;
  // Visits every record in key order; the count.
  virtual uint64_t scan() = 0;
  virtual void close() = 0;
};

inline uint64_t dir_bytes(const std::string& dir, const char* const* names) {
  uint64_t total = 0;
  for (const char* const* n = names; *n != nullptr; ++n) {
    struct stat st;
    if (stat((dir + "/" + *n).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

class BdbPeer : public Peer {
 public:
  explicit BdbPeer(bool txn) : txn_(txn) {}
  const char* name() const override { return txn_ ? "bdb-txn" : "bdb"; }
  bool open(const std::string& dir) override {
    DB_ENV* env = nullptr;
    if (txn_) {
      if (db_env_create(&env, 0) != 0) return false;
      env->set_cachesize(env, 0, CACHE_BYTES, 1);
      env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1);
      env->set_lk_max_locks(env, 100000);
      env->set_lk_max_objects(env, 100000);
      if (env->open(env, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_TXN, 0600) != 0) {
        return false;
      }
      env_ = env;
    }
    if (db_create(&db_, env_, 0) != 0) return false;
    if (!txn_) db_->set_cachesize(db_, 0, CACHE_BYTES, 1);
    std::string file = txn_ ? "peer.db" : dir + "/peer.db";
    return db_->open(db_, nullptr, file.c_str(), nullptr, DB_BTREE, DB_CREATE | (txn_ ? DB_AUTO_COMMIT : 0), 0600) == 0;
  }
  bool put(const uint8_t* key, uint32_t klen, const uint8_t* val, uint32_t vlen) override {
    DBT k{}, v{};
    k.data = const_cast<uint8_t*>(key);
    k.size = klen;
    v.data = const_cast<uint8_t*>(val);
    v.size = vlen;
    if (!txn_) return db_->put(db_, nullptr, &k, &v, 0) == 0;
    DB_TXN* t = nullptr;
    if (env_->txn_begin(env_, nullptr, &t, 0) != 0) return false;
    if (db_->put(db_, t, &k, &v, 0) != 0) {
      t->abort(t);
      return false;
    }
    return t->commit(t, 0) == 0;
  }
  bool get(const uint8_t* key, uint32_t klen, uint8_t* out, uint32_t vlen) override {
    DBT k{}, v{};
    k.data = const_cast<uint8_t*>(key);
    k.size = klen;
    v.data = out;
    v.ulen = vlen;
    v.flags = DB_DBT_USERMEM;
    return db_->get(db_, nullptr, &k, &v, 0) == 0;
  }
  uint64_t scan() override {
    DBC* c = nullptr;
    if (db_->cursor(db_, nullptr, &c, 0) != 0) return 0;
    DBT k{}, v{};
    uint64_t n = 0;
    while (c->get(c, &k, &v, DB_NEXT) == 0) ++n;
    c->close(c);
    return n;
  }
  void close() override {
    if (db_ != nullptr) db_->close(db_, 0);
    if (env_ != nullptr) env_->close(env_, 0);
    db_ = nullptr;
    env_ = nullptr;
  }

 private:
  bool txn_;
  DB* db_ = nullptr;
  DB_ENV* env_ = nullptr;
};

class LmdbPeer : public Peer {
 public:
  const char* name() const override { return "lmdb"; }
  bool open(const std::string& dir) override {
    if (mdb_env_create(&env_) != 0) return false;
    mdb_env_set_mapsize(env_, size_t{8} << 30);
    if (mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0600) != 0) return false;
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    if (mdb_dbi_open(t, nullptr, 0, &dbi_) != 0) return false;
    return mdb_txn_commit(t) == 0;
  }
  bool put(const uint8_t* key, uint32_t klen, const uint8_t* val, uint32_t vlen) override {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
    MDB_val k{klen, const_cast<uint8_t*>(key)}, v{vlen, const_cast<uint8_t*>(val)};
    if (mdb_put(t, dbi_, &k, &v, 0) != 0) {
      mdb_txn_abort(t);
      return false;
    }
    return mdb_txn_commit(t) == 0;
  }
  bool get(const uint8_t* key, uint32_t klen, uint8_t* out, uint32_t vlen) override {
    if (read_ == nullptr && mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_) != 0) return false;
    MDB_val k{klen, const_cast<uint8_t*>(key)}, v{};
    if (mdb_get(read_, dbi_, &k, &v) != 0) return false;
    std::memcpy(out, v.mv_data, v.mv_size < vlen ? v.mv_size : vlen);
    return true;
  }
  uint64_t scan() override {
    if (read_ == nullptr && mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_) != 0) return 0;
    MDB_cursor* c = nullptr;
    if (mdb_cursor_open(read_, dbi_, &c) != 0) return 0;
    MDB_val k, v;
    uint64_t n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) ++n;
    mdb_cursor_close(c);
    return n;
  }
  void close() override {
    if (read_ != nullptr) mdb_txn_abort(read_);
    read_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* read_ = nullptr;  // one read transaction for the reads and the scan
};

class SqlitePeer : public Peer {
 public:
  const char* name() const override { return "sqlite"; }
  bool open(const std::string& dir) override {
    if (sqlite3_open((dir + "/peer.sqlite").c_str(), &db_) != SQLITE_OK) return false;
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
        "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return sqlite3_prepare_v2(db_, "INSERT INTO kv(k, v) VALUES(?, ?)", -1, &ins_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?", -1, &sel_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "SELECT k, v FROM kv ORDER BY k", -1, &all_, nullptr) == SQLITE_OK;
  }
  bool put(const uint8_t* key, uint32_t klen, const uint8_t* val, uint32_t vlen) override {
    sqlite3_bind_blob(ins_, 1, key, static_cast<int>(klen), SQLITE_STATIC);
    sqlite3_bind_blob(ins_, 2, val, static_cast<int>(vlen), SQLITE_STATIC);
    bool ok = sqlite3_step(ins_) == SQLITE_DONE;
    sqlite3_reset(ins_);
    return ok;
  }
  bool get(const uint8_t* key, uint32_t klen, uint8_t* out, uint32_t vlen) override {
    sqlite3_bind_blob(sel_, 1, key, static_cast<int>(klen), SQLITE_STATIC);
    bool ok = sqlite3_step(sel_) == SQLITE_ROW;
    if (ok) {
      int n = sqlite3_column_bytes(sel_, 0);
      std::memcpy(out, sqlite3_column_blob(sel_, 0), static_cast<uint32_t>(n) < vlen ? static_cast<size_t>(n) : vlen);
    }
    sqlite3_reset(sel_);
    return ok;
  }
  uint64_t scan() override {
    uint64_t n = 0;
    while (sqlite3_step(all_) == SQLITE_ROW) ++n;
    sqlite3_reset(all_);
    return n;
  }
  void close() override {
    sqlite3_finalize(ins_);
    sqlite3_finalize(sel_);
    sqlite3_finalize(all_);
    sqlite3_close(db_);
    ins_ = sel_ = all_ = nullptr;
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  sqlite3_stmt* sel_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
};

}  // namespace bench_peers
