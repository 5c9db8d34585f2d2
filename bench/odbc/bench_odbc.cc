// The SQL mapper beside the bare ODBC loop on the same driver, and beside
// libpq and sqlite3: a table of N rows (a 10-character key and 20 columns
// of text, numbers and dates) on a SQLite file and on a private
// PostgreSQL cluster; inserts (request 2) and reads by key (request 5),
// each with its commit.
//
//   bench_odbc [N [ROUNDS]]   N rows (100,000 by default) in ROUNDS rounds (4)
//
// A peer that fails makes the exit status 1; without PostgreSQL binaries
// only SQLite runs; exit status 3: no ODBC driver manager (nothing ran).
// The cluster and the files live in a folder under $TMPDIR, stopped and
// removed however the run ends.
//
// Prints microseconds per operation and the ratios mapper / bare ODBC
// (the goal: within 1.25) and bare ODBC / native client (information).
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "remote/odbc.h"
#include "remote/sql_mapper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TEXTS = 10, NUMBERS = 5, DATES = 5;
// 1 + 10 + 5 + 5 = 21 columns. The row image, the table definitions and the bindings all follow
// the order key, texts, numbers, dates.
constexpr int COLUMNS = 1 + TEXTS + NUMBERS + DATES;

std::string s_dir;
// Filled by main from the cluster's port file; it stays 0 when no cluster runs.
int s_port = 0;

// Elapsed microseconds divided by n, which must not be zero: 2 seconds over 100,000 rows give 20.
double since(Clock::time_point t0, long n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n);
}

// The next key of the reads: the same pseudo-random walk for every peer.
std::string next_key(uint32_t* x, long rows) {
  *x = *x * 1103515245u + 12345u;
  char b[32];
  // The unsigned step wraps at 2^32, and the remainder keeps the row number within 0 to rows - 1,
  // the range that was inserted. The format must match key_of.
  std::snprintf(b, sizeof b, "K%09ld", static_cast<long>(*x % static_cast<uint32_t>(rows)));
  return b;
}

// Row 42 gives K000000042, ten characters as the key column expects; this holds up to row
// 999,999,999.
std::string key_of(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "K%09ld", i);
  return b;
}

// Row i as the mapper's text image: KEY(10) T1..T10(12) N1..N5(10) D1..D5(12).
std::string image(long i) {
  // The fields have fixed widths and no separators: 10 + 10 * 12 + 5 * 10 + 5 * 12 = 240 bytes.
  // Readers of the image find a field by its offset alone.
  std::string r = key_of(i);
  char b[32];
  for (int t = 0; t < TEXTS; ++t) {
    std::snprintf(b, sizeof b, "TEXT%02d%06ld", t, i % 1000000);
    r += b;
  }
  for (int n = 0; n < NUMBERS; ++n) {
    // Padded on the left to ten characters: row 123456 with n = 2 gives 23456.50 after two blanks.
    std::snprintf(b, sizeof b, "%10.2f", static_cast<double>(i % 100000) + 0.25 * n);
    r += b;
  }
  for (int d = 0; d < DATES; ++d) {
    // Month, day, year, hour, minute and second, two digits each. Row 25 with d = 0 gives
    // 020126013000, which is 1 February 2026, 01:30:00.
    std::snprintf(b, sizeof b, "%02d%02d%02d%02d%02d%02d", 1 + static_cast<int>(i % 12), 1 + d, 26,
                  static_cast<int>(i % 24), 30, 0);
    r += b;
  }
  return r;
}

// Builds the payload of request 14: the table name behind a length byte, a short fixed part with
// the column count, then 21 names of 10 bytes and 21 descriptors of 13 bytes. For BENCH_M that is
// 20 + 210 + 273 = 503 bytes.
std::vector<uint8_t> open_payload(const std::string& table) {
  std::vector<uint8_t> p;
  p.push_back(static_cast<uint8_t>(table.size()));
  p.insert(p.end(), table.begin(), table.end());
  p.push_back(0);
  p.push_back(COLUMNS);
  p.push_back(10);
  p.push_back(13);
  for (int i = 0; i < 8; ++i) p.push_back(0);
  auto name = [&](const std::string& n) {
    std::string s = n;
    // Pads with blanks to exactly ten bytes; a longer name would be cut.
    s.resize(10, ' ');
    p.insert(p.end(), s.begin(), s.end());
  };
  name("KEY");
  char b[8];
  // The comma operator puts both calls in the loop body, so each name is formatted and then
  // appended.
  for (int t = 1; t <= TEXTS; ++t) std::snprintf(b, sizeof b, "T%d", t), name(b);
  for (int n = 1; n <= NUMBERS; ++n) std::snprintf(b, sizeof b, "N%d", n), name(b);
  for (int d = 1; d <= DATES; ++d) std::snprintf(b, sizeof b, "D%d", d), name(b);
  auto desc = [&](uint8_t width, uint8_t b1, uint8_t b2, uint8_t b4) {
    // The fourth byte is zero, b4 lands in the fifth, and the remaining eight are
    // zero-initialized.
    uint8_t d[13] = {width, b1, b2, 0, b4};
    p.insert(p.end(), d, d + 13);
  };
  // Descriptors follow the order of the names above. The key, text and number widths equal those
  // in image(), while a date is described with width 6 although its text takes 12 characters.
  desc(10, 0, 0, 0x40);
  for (int t = 0; t < TEXTS; ++t) desc(12, 0, 0, 0);
  for (int n = 0; n < NUMBERS; ++n) desc(10, 3 << 4, 0, 0);
  for (int d = 0; d < DATES; ++d) desc(6, 0, 5, 0);
  return p;
}

struct Frame {
  std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
  uint16_t channel;
  explicit Frame(uint16_t ch) : channel(ch) {}
  // Puts a six-byte header before the payload: total length, request code and channel, each with
  // the high byte first. A 240-byte row sent as request 2 on channel 1 starts 00 F6 00 02 00 01.
  // The outcome is read from the global g_io_status, and callers take zero as success.
  ErrorFlagWord send(int code, const uint8_t* payload, size_t n) {
    const size_t len = 6 + n;
    buf[0] = static_cast<uint8_t>(len >> 8), buf[1] = static_cast<uint8_t>(len);
    buf[2] = static_cast<uint8_t>(code >> 8), buf[3] = static_cast<uint8_t>(code);
    buf[4] = static_cast<uint8_t>(channel >> 8), buf[5] = static_cast<uint8_t>(channel);
    // Request 1 is sent with a null payload and n = 0, which must not reach memcpy.
    if (n != 0) std::memcpy(buf.data() + 6, payload, n);
    sql_process_request(buf.data(), buf.size(), code);
    return g_io_status;
  }
};

// SQL_NO_DATA is not accepted, so a fetch that finds no row counts as a failure.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One side of the comparison: inserts rows [from, to) and reads n keys,
// each with its commit; false on a failure (said on standard error).
struct Peer {
  virtual ~Peer() = default;
  virtual bool insert(long from, long to) = 0;
  // The seed is advanced in the caller's variable, so equal starting seeds give every peer the
  // same keys.
  virtual bool read(long n, long rows, uint32_t* seed) = 0;
};

// Requests 2 and 5 through the mapper on table BENCH_M.
struct MapperPeer : Peer {
  Frame f{1};
  // Keeps this peer's connection, because the current connection is a global that BarePeer's
  // constructor also works through. Each method puts it back before sending a request.
  uint32_t conn = 0;
  explicit MapperPeer(const std::string& dsn) {
    // A failed connect returns with conn still 0, before any create request is sent.
    if (!sql_odbc_channel_connect_string("DSN=" + dsn)) return;
    conn = g_cur_odbc_conn;
    const std::vector<uint8_t> p = open_payload("BENCH_M");
    if (f.send(14, p.data(), p.size()) != 0) std::fprintf(stderr, "create failed: %08X\n", g_io_status);
  }
  ~MapperPeer() override {
    // The globals must point at this connection again before the last request and the close, or
    // these would act on whichever connection is current.
    g_cur_odbc_conn = g_cur_odbc_stmt = conn;
    f.send(1, nullptr, 0);
    sql_odbc_close_channel();
  }
  bool insert(long from, long to) override {
    g_cur_odbc_conn = g_cur_odbc_stmt = conn;
    for (long i = from; i < to; ++i) {
      const std::string r = image(i);
      if (f.send(2, reinterpret_cast<const uint8_t*>(r.data()), r.size()) != 0) {
        std::fprintf(stderr, "insert %ld failed: %08X\n", i, g_io_status);
        return false;
      }
    }
    return true;
  }
  bool read(long n, long rows, uint32_t* seed) override {
    g_cur_odbc_conn = g_cur_odbc_stmt = conn;
    for (long i = 0; i < n; ++i) {
      // Four zero bytes precede the ten-character key, so the payload is 14 bytes and the whole
      // frame 20. The count constructor is needed because a literal would end at its first NUL.
      const std::string k = std::string(4, '\0') + next_key(seed, rows);
      if (f.send(5, reinterpret_cast<const uint8_t*>(k.data()), k.size()) != 0) {
        std::fprintf(stderr, "read failed: %08X\n", g_io_status);
        return false;
      }
    }
    return true;
  }
};

// The same work written straight against ODBC on table BENCH_B (created
// by the mapper, so the types are the same): a prepared, bound INSERT and
// SELECT, and a commit after each.
struct BarePeer : Peer {
  SQLHDBC dbc = nullptr;
  SQLHSTMT ins = nullptr, sel = nullptr;
  // ODBC keeps the addresses of bound buffers and reads or writes them at execute and fetch time.
  // The buffers are therefore members, which outlive the calls that bind them.
  std::vector<std::string> text = std::vector<std::string>(1 + TEXTS + NUMBERS);
  TIMESTAMP_STRUCT ts[DATES] = {};
  std::vector<SQLLEN> len = std::vector<SQLLEN>(COLUMNS);
  // Forty bytes hold the longest text column with its NUL as well as a timestamp structure.
  std::vector<std::vector<char>> cols = std::vector<std::vector<char>>(COLUMNS, std::vector<char>(40));
  std::vector<SQLLEN> got = std::vector<SQLLEN>(COLUMNS);
  std::string key = std::string(10, ' ');
  SQLLEN key_len = 10;

  explicit BarePeer(const std::string& dsn) {
    // Channel 2 serves only to create the table through the mapper; it is closed before the direct
    // connection below is opened.
    if (sql_odbc_channel_connect_string("DSN=" + dsn)) {
      Frame f(2);
      const std::vector<uint8_t> p = open_payload("BENCH_B");
      f.send(14, p.data(), p.size());
      f.send(1, nullptr, 0);
      sql_odbc_close_channel();
    }
    g_odbc.SQLAllocConnect(g_odbc_env, &dbc);
    std::string cs = "DSN=" + dsn;
    SQLCHAR out[512];
    SQLSMALLINT n = 0;
    g_odbc.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, out, sizeof out, &n,
                            SQL_DRIVER_NOPROMPT);
    // With autocommit off, the SQLTransact after each insert and each read is the one commit of
    // that operation.
    g_odbc.SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    g_odbc.SQLAllocStmt(dbc, &ins);
    g_odbc.SQLAllocStmt(dbc, &sel);
    std::string isql = "INSERT INTO \"BENCH_B\" VALUES (?";
    // One marker is already in the text, so the loop adds the other 20.
    for (int i = 1; i < COLUMNS; ++i) isql += ",?";
    isql += ")";
    g_odbc.SQLPrepare(ins, reinterpret_cast<SQLCHAR*>(isql.data()), SQL_NTS);
    std::string ssql = "SELECT * FROM \"BENCH_B\" WHERE \"KEY\" = ?";
    g_odbc.SQLPrepare(sel, reinterpret_cast<SQLCHAR*>(ssql.data()), SQL_NTS);
    for (int c = 0; c < COLUMNS; ++c) {
      // Columns 16 to 20 are the dates, fetched as timestamp structures; the columns before them
      // arrive as text.
      const bool date = c >= 1 + TEXTS + NUMBERS;
      g_odbc.SQLBindCol(sel, static_cast<SQLUSMALLINT>(c + 1), date ? SQL_C_TIMESTAMP : SQL_C_CHAR, cols[c].data(),
                        40, &got[c]);
    }
    // Bound once for all reads: read() overwrites the ten bytes in place, so the address stays
    // valid. The key string must not be resized or reassigned.
    g_odbc.SQLBindParameter(sel, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 10, 0, key.data(), 10, &key_len);
  }
  ~BarePeer() override {
    // ODBC needs this order: statements are dropped first, then the connection is closed, and only
    // then can its handle be freed.
    g_odbc.SQLFreeStmt(ins, SQL_DROP);
    g_odbc.SQLFreeStmt(sel, SQL_DROP);
    g_odbc.SQLDisconnect(dbc);
    g_odbc.SQLFreeConnect(dbc);
  }
  bool insert(long from, long to) override {
    for (long r = from; r < to; ++r) {
      const std::string img = image(r);
      // Offset of the next field in the image; every branch below advances it by the full field
      // width, reaching 240 after the last column.
      size_t at = 0;
      for (int c = 0; c < COLUMNS; ++c) {
        const auto no = static_cast<SQLUSMALLINT>(c + 1);
        if (c < 1 + TEXTS) {
          const size_t w = c == 0 ? 10 : 12;
          // Assigning may move the string's buffer, so the address is taken afterwards and the
          // parameter is bound again for each row.
          text[c].assign(img, at, w);
          at += w;
          len[c] = static_cast<SQLLEN>(w);
          g_odbc.SQLBindParameter(ins, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, w, 0, text[c].data(),
                                  static_cast<SQLLEN>(w), &len[c]);
        } else if (c < 1 + TEXTS + NUMBERS) {
          std::string v = img.substr(at, 10);
          at += 10;
          // Leading blanks are removed, so a padded 23456.50 is sent as eight characters. The
          // precision passed is this text length, which counts the point as well, and the scale is
          // 2.
          v.erase(0, v.find_first_not_of(' '));
          text[c] = v;
          len[c] = static_cast<SQLLEN>(v.size());
          g_odbc.SQLBindParameter(ins, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, v.size(), 2, text[c].data(),
                                  static_cast<SQLLEN>(v.size()), &len[c]);
        } else {
          // Columns 16 to 20 become the indexes 0 to 4 of ts.
          const int d = c - 1 - TEXTS - NUMBERS;
          const char* s = img.data() + at;
          at += 12;
          // Turns the two digits at offset k into a number. The image has the month first, so the
          // year comes from offset 4, the month from 0 and the day from 2.
          auto two = [&](int k) { return (s[k] - '0') * 10 + (s[k + 1] - '0'); };
          ts[d] = TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(2000 + two(4)), static_cast<SQLUSMALLINT>(two(0)),
                                   static_cast<SQLUSMALLINT>(two(2)), static_cast<SQLUSMALLINT>(two(6)),
                                   static_cast<SQLUSMALLINT>(two(8)), static_cast<SQLUSMALLINT>(two(10)), 0};
          len[c] = sizeof ts[d];
          g_odbc.SQLBindParameter(ins, no, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 0, &ts[d],
                                  sizeof ts[d], &len[c]);
        }
      }
      if (!ok(g_odbc.SQLExecute(ins))) {
        std::fprintf(stderr, "bare insert failed\n");
        return false;
      }
      g_odbc.SQLTransact(g_odbc_env, dbc, SQL_COMMIT);
    }
    return true;
  }
  bool read(long n, long rows, uint32_t* seed) override {
    for (long i = 0; i < n; ++i) {
      const std::string k = next_key(seed, rows);
      // Exactly ten bytes go into the bound buffer, which matches the fixed key_len.
      std::memcpy(key.data(), k.data(), 10);
      // Closes the cursor left by the previous read, without which the statement could not be
      // executed again. The prepared text and the bindings survive, and the call does nothing when
      // no cursor is open.
      g_odbc.SQLFreeStmt(sel, SQL_CLOSE);
      // The fetch also converts all 21 columns into the bound buffers, so that work is part of the
      // measured time.
      if (!ok(g_odbc.SQLExecute(sel)) || !ok(g_odbc.SQLFetch(sel))) {
        std::fprintf(stderr, "bare read failed\n");
        return false;
      }
      g_odbc.SQLTransact(g_odbc_env, dbc, SQL_COMMIT);
    }
    return true;
  }
};

std::string create_sql(const char* table, const char* numeric, const char* date) {
  // The quotes keep KEY in upper case on PostgreSQL, so queries must quote it too; the unquoted
  // names are folded to lower case there.
  std::string s = std::string("CREATE TABLE ") + table + " (\"KEY\" CHAR(10) PRIMARY KEY";
  for (int t = 1; t <= TEXTS; ++t) s += ",T" + std::to_string(t) + " CHAR(12)";
  for (int n = 1; n <= NUMBERS; ++n) s += ",N" + std::to_string(n) + " " + numeric;
  for (int d = 1; d <= DATES; ++d) s += ",D" + std::to_string(d) + " " + date;
  return s + ")";
}

// Row r as text parameters of the native clients.
std::vector<std::string> params_of(long r) {
  const std::string img = image(r);
  std::vector<std::string> v;
  size_t at = 0;
  for (int c = 0; c < COLUMNS; ++c) {
    if (c < 1 + TEXTS) {
      const size_t w = c == 0 ? 10 : 12;
      v.push_back(img.substr(at, w));
      at += w;
    } else if (c < 1 + TEXTS + NUMBERS) {
      std::string n = img.substr(at, 10);
      // The blanks that pad the number on the left are dropped, as in BarePeer::insert.
      n.erase(0, n.find_first_not_of(' '));
      v.push_back(n);
      at += 10;
    } else {
      const std::string s = img.substr(at, 12);
      at += 12;
      // Rearranges the digits into ISO order: 020126013000 becomes 2026-02-01 01:30:00.
      v.push_back("20" + s.substr(4, 2) + "-" + s.substr(0, 2) + "-" + s.substr(2, 2) + " " + s.substr(6, 2) + ":" +
                  s.substr(8, 2) + ":" + s.substr(10, 2));
    }
  }
  return v;
}

// No transaction is opened, so the server commits each statement on its own, which matches the
// commit per operation of the other peers.
struct LibpqPeer : Peer {
  PGconn* c = nullptr;
  LibpqPeer() {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(s_port) + " user=vellum dbname=postgres";
    c = PQconnectdb(conninfo.c_str());
    // Hides the notice that DROP TABLE IF EXISTS raises when the table is not there.
    PQclear(PQexec(c, "SET client_min_messages TO warning"));
    PQclear(PQexec(c, "DROP TABLE IF EXISTS bench_q"));
    PQclear(PQexec(c, create_sql("bench_q", "numeric", "timestamp").c_str()));
    std::string isql = "INSERT INTO bench_q VALUES ($1";
    // Markers are numbered from 1 and $1 is already in the text, so this adds $2 to $21.
    for (int i = 2; i <= COLUMNS; ++i) isql += ",$" + std::to_string(i);
    isql += ")";
    // A null type list leaves the server to infer each parameter's type from its column, which
    // lets all values go as text.
    PQclear(PQprepare(c, "ins", isql.c_str(), COLUMNS, nullptr));
    PQclear(PQprepare(c, "sel", "SELECT * FROM bench_q WHERE \"KEY\" = $1", 1, nullptr));
  }
  ~LibpqPeer() override { PQfinish(c); }
  bool insert(long from, long to) override {
    for (long r = from; r < to; ++r) {
      const std::vector<std::string> v = params_of(r);
      const char* vals[COLUMNS];
      // The pointers refer to the strings in v, which must live until the call below returns.
      for (int i = 0; i < COLUMNS; ++i) vals[i] = v[static_cast<size_t>(i)].c_str();
      PGresult* res = PQexecPrepared(c, "ins", COLUMNS, vals, nullptr, nullptr, 0);
      // The status has to be read before PQclear frees the result.
      const bool good = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!good) return false;
    }
    return true;
  }
  bool read(long n, long rows, uint32_t* seed) override {
    for (long i = 0; i < n; ++i) {
      const std::string k = next_key(seed, rows);
      const char* vals[1] = {k.c_str()};
      PGresult* res = PQexecPrepared(c, "sel", 1, vals, nullptr, nullptr, 0);
      // A failed query has no tuples, so this one test catches both an error and a missing key.
      const bool good = PQntuples(res) == 1;
      PQclear(res);
      if (!good) return false;
    }
    return true;
  }
};

struct Sqlite3Peer : Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  Sqlite3Peer() {
    const std::string file = s_dir + "/peer.db";
    sqlite3_open(file.c_str(), &db);
    // Matches SyncPragma=off in the odbc.ini that main writes, so neither side of the SQLite
    // comparison waits for the disk. With no transaction opened, each insert commits by itself.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, create_sql("bench_s", "numeric", "timestamp").c_str(), nullptr, nullptr, nullptr);
    std::string isql = "INSERT INTO bench_s VALUES (?";
    for (int i = 1; i < COLUMNS; ++i) isql += ",?";
    isql += ")";
    sqlite3_prepare_v2(db, isql.c_str(), -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM bench_s WHERE \"KEY\" = ?", -1, &sel, nullptr);
  }
  ~Sqlite3Peer() override {
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
  }
  bool insert(long from, long to) override {
    for (long r = from; r < to; ++r) {
      const std::vector<std::string> v = params_of(r);
      for (int i = 0; i < COLUMNS; ++i) {
        // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy the text, so v may go
        // away with each row.
        sqlite3_bind_text(ins, i + 1, v[static_cast<size_t>(i)].c_str(), -1, SQLITE_TRANSIENT);
      }
      const bool good = sqlite3_step(ins) == SQLITE_DONE;
      // A statement must be reset before it can be bound again; the result of the step is saved
      // beforehand.
      sqlite3_reset(ins);
      if (!good) return false;
    }
    return true;
  }
  bool read(long n, long rows, uint32_t* seed) override {
    for (long i = 0; i < n; ++i) {
      const std::string k = next_key(seed, rows);
      sqlite3_bind_text(sel, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      const bool good = sqlite3_step(sel) == SQLITE_ROW;
      // The step stopped on a row, so the statement is still active; the reset ends it and its
      // read transaction.
      sqlite3_reset(sel);
      if (!good) return false;
    }
    return true;
  }
};

// Set by main from the command line and never above the number of rows.
int ROUNDS = 4;

// Inserts and then reads in ROUNDS rounds, the three peers taking turns
// within each round; the best round of each, in microseconds per
// operation. -1 where a peer failed; false then.
bool compare(const char* source, Peer* mapper, Peer* bare, Peer* native, const char* native_name, long rows) {
  // The order matters: the output lines take index 0 as the mapper, 1 as bare ODBC and 2 as the
  // native client.
  Peer* peers[3] = {mapper, bare, native};
  double best_insert[3] = {-1, -1, -1}, best_read[3] = {-1, -1, -1};
  bool good[3] = {true, true, true};
  // The division rounds down and the last insert round takes the rest: 10 rows in 4 rounds go in
  // as 2, 2, 2 and 4.
  const long step = rows / ROUNDS;
  for (int r = 0; r < ROUNDS; ++r) {
    for (int i = 0; i < 3; ++i) {
      // A peer that failed once sits out all later rounds, the reads included.
      if (!good[i]) continue;
      const auto t0 = Clock::now();
      good[i] = peers[i]->insert(r * step, r == ROUNDS - 1 ? rows : (r + 1) * step);
      // Divides by the rows this round really inserted, which in the last round may be more than
      // step.
      const double us = since(t0, r == ROUNDS - 1 ? rows - r * step : step);
      if (good[i] && (best_insert[i] < 0 || us < best_insert[i])) best_insert[i] = us;
    }
  }
  // Reads begin only after all insert rounds, so each key that next_key can produce is in the
  // table.
  for (int r = 0; r < ROUNDS; ++r) {
    for (int i = 0; i < 3; ++i) {
      if (!good[i]) continue;
      // Reset for every peer, so within a round all three read the same keys; the next round
      // starts one higher and reads others.
      uint32_t seed = 12345u + static_cast<uint32_t>(r);
      const auto t0 = Clock::now();
      good[i] = peers[i]->read(step, rows, &seed);
      const double us = since(t0, step);
      if (good[i] && (best_read[i] < 0 || us < best_read[i])) best_read[i] = us;
    }
  }
  // A ratio prints as 0.00 when its divisor is not positive, as for a failed peer. Times of 25 us
  // and 20 us give mapper/bare 1.25x.
  auto line = [&](const char* what, const double* t) {
    std::printf("%-10s %-13s mapper %8.2f us  bare ODBC %8.2f us  %-7s %8.2f us  mapper/bare %.2fx  bare/%s %.2fx\n",
                source, what, t[0], t[1], native_name, t[2], t[1] > 0 ? t[0] / t[1] : 0.0, native_name,
                t[2] > 0 ? t[1] / t[2] : 0.0);
  };
  line("insert (2)", best_insert);
  line("read (5)", best_read);
  return good[0] && good[1] && good[2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number, zero and negative values all fall back to the default.
  const long rows = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : 100000;
  if (argc > 2 && std::atoi(argv[2]) > 0) ROUNDS = std::atoi(argv[2]);
  // This also keeps step in compare() above zero, which since() divides by.
  if (rows < ROUNDS) ROUNDS = static_cast<int>(rows);  // every round at least a row
  s_dir = bench_scratch::make("bench-odbc");
  if (s_dir.empty()) return 1;
  chmod(s_dir.c_str(), 0755);  // the cluster's user must reach its folder
  bool failed = false;
  const std::string lib = "/usr/lib/x86_64-linux-gnu/odbc/";
  {
    // The inner block closes the stream, so the file is complete on disk before a driver manager
    // reads it.
    std::ofstream inst(s_dir + "/odbcinst.ini");
    inst << "[SQLite3]\nDriver=" << lib << "libsqlite3odbc.so\n\n[PostgreSQL ANSI]\nDriver=" << lib << "psqlodbca.so\n";
  }
  const std::string script = std::string(VELLUM_SOURCE_ROOT) + "/scripts/private_pg.sh";
  // Registered before the start, so the stop command is already in place if starting fails
  // halfway.
  const int pg_stop = bench_scratch::at_end({script, "stop", s_dir + "/pg"});
  // The single quotes keep a path with blanks as one word for the shell.
  const int pg_rc = std::system(("'" + script + "' start '" + s_dir + "/pg'").c_str());
  const bool pg = pg_rc == 0;
  // Without PostgreSQL binaries (exit 3) SQLite runs alone; a cluster that
  // cannot start where they are is a failure.
  if (!pg && !(WIFEXITED(pg_rc) && WEXITSTATUS(pg_rc) == 3)) failed = true;
  // Must come before odbc.ini is written and LibpqPeer connects, since both use the port.
  if (pg) std::ifstream(s_dir + "/pg/port") >> s_port;
  {
    std::ofstream ini(s_dir + "/odbc.ini");
    ini << "[SQ]\nDriver=SQLite3\nDatabase=" << s_dir << "/odbc.db\nSyncPragma=off\n\n";
    ini << "[PG]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=" << s_port
        << "\nDatabase=postgres\nUsername=vellum\nConnSettings=SET client_encoding TO 'WIN1252'\n";
  }
  // Both variables have to be set before the driver manager is loaded and connects, so that it
  // finds the drivers and the SQ and PG sources in this folder.
  setenv("ODBCSYSINI", s_dir.c_str(), 1);
  setenv("ODBCINI", (s_dir + "/odbc.ini").c_str(), 1);
  if (sql_odbc_bind_dll() != 1) {
    std::printf("bench_odbc: the ODBC driver manager is not installed\n");
    return 3;
  }
  std::printf("bench_odbc: %ld rows, as many reads by key, a commit after each; best of %d rounds\n", rows, ROUNDS);
  {
    // The mapper connects first and BarePeer then uses the same globals, which is why MapperPeer
    // restores its own connection. The block ends all three connections before the folder is
    // removed.
    MapperPeer mapper("SQ");
    BarePeer bare("SQ");
    Sqlite3Peer native;
    if (!compare("SQLite", &mapper, &bare, &native, "sqlite3", rows)) failed = true;
  }
  if (pg) {
    {
      // The inner block disconnects the peers before the cluster is stopped below.
      MapperPeer mapper("PG");
      BarePeer bare("PG");
      LibpqPeer native;
      if (!compare("PostgreSQL", &mapper, &bare, &native, "libpq", rows)) failed = true;
    }
    // Stops the cluster now, while its folder still exists; the folder is removed afterwards.
    bench_scratch::run_now(pg_stop);
  } else {
    std::printf("PostgreSQL: the private cluster could not start\n");
  }
  sql_table_reset_all();
  bench_scratch::remove(s_dir);
  return failed ? 1 : 0;
}
