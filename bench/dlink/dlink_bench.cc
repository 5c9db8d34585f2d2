// DLINK channel I/O beside its floor and SQLite: N records of 200 bytes in
// an 'I' logical file with a 10-byte primary key and two secondary keys (an
// 8-byte text field, and a number through NUM( and STR(), kept in a sort
// file. Operations: inserts, updates moving one secondary key, reads by
// each secondary key, removes.
//   - dlink: the DLINK layer (dict_dlink_io) with the compiled key code;
//   - floor: the classic driver doing the same data-file and sort-file
//     calls directly, the keys cut from the record by hand;
//   - sqlite: a table with two secondary indexes, WAL, synchronous=OFF,
//     one transaction per statement.
// Prints us per operation, driver and lock calls per operation and the
// ratios. Times are process CPU time (the machine may be shared), the
// median of slices of the records that the three roads run in turn.
// Usage: bench_dlink [N] (default 100000); a failed operation aborts.
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/dict_disk.h"
#include "bench/support/dlink_channel.h"
#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/date.h"
#include "values/values.h"

namespace {

// Drives the same n records through three sets of operation functions, which main pairs up and
// hands to time_op one operation at a time. Both file roads end in driver calls that work on
// global state (the current channel context, the I/O buffer, the option flags), so each call loads
// that state first and the order of steps matters. The operations depend on each other as well:
// inserts store city i, updates move it to city i + 1, and the reads and removes then look for
// city i + 1.
constexpr uint16_t DLINK_CHANNEL = 6;
// A sort-file key is one byte of key number, the value and the 10-byte id. The text key fills it,
// 1 + 8 + 10 = 19; the number key needs 1 + 6 + 10 = 17 and is padded with zero bytes.
constexpr uint32_t KEY_LEN = 10, REC_LEN = 200, SORT_LEN = 19;
// Each name is padded to exactly 8 bytes, which keeps the number at byte 19 of the record, where
// the third key expression reads it.
const char* const CITIES[] = {"PARIS   ", "OSLO    ", "ROME    ", "LYON    ", "BERLIN  ", "MADRID  ", "VIENNA  ", "PRAGUE  "};

DeviceEntry g_disk[1];
// Only ever grows; time_op takes the difference around a slice, so calls made during setup don't
// count.
uint64_t g_driver_calls = 0;

void counting_driver() {
  ++g_driver_calls;
  file_local_driver();
}

// Zero padding makes the id exactly KEY_LEN bytes and keeps text order equal to number order: 42
// gives "0000000042".
std::string id_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "%010d", i);
  return b;
}
// The multiplier scatters the values, so this index isn't filled in ascending order like the id: 1
// gives "007919", 2 gives "015838", and 127 gives 1005713, cut to "005713".
std::string number_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "%06d", (i * 7919) % 1000000);
  return b;
}
// The city is passed apart from i so that an update can change it while id and number stay the
// same. The three fields take 10 + 8 + 6 = 24 bytes and the filler brings the record to 200.
std::string record(int i, int city) {
  std::string r = id_of(i) + CITIES[city % 8] + number_of(i);
  r.resize(REC_LEN, 'x');
  return r;
}

// Swaps the counting driver into the context, so the DLINK files and the floor files are counted
// in the same way.
ChannelContext open_file(uint16_t channel, const char* name) {
  ChannelContext c = bench_open_file(channel, name);
  c.driver = counting_driver;
  return c;
}

// The key-expression definition (T1 before compilation) of the texts.
std::string definition(const std::vector<std::string>& texts) {
  // Builds a zero byte, the number of texts, one 8-byte entry per text and then the texts end to
  // end. An entry holds the index, a two-byte offset with the high byte first, the length in one
  // byte and four zero bytes. Offsets count from 1 within the joined texts: the three expressions
  // of link_channel, 9, 9 and 28 bytes long, start at 1, 10 and 19.
  std::string entries, all;
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t offset = all.size() + 1;
    entries += static_cast<char>(i);
    entries += static_cast<char>(offset >> 8);
    entries += static_cast<char>(offset);
    entries += static_cast<char>(texts[i].size());
    entries.append(4, '\0');
    all += texts[i];
  }
  return std::string(1, '\0') + static_cast<char>(texts.size()) + entries + all;
}

// Ties the data file, the sort file and a new logical file entry together on DLINK_CHANNEL. It
// works through the current-entry and current-channel globals, so the steps can't be reordered
// freely.
void link_channel() {
  ChannelContext side = open_file(CHAN_INTERNAL, "DSORT");
  side.dlink = side.link_indexed = side.link_physical = 1;
  g_cur_chan_ctx = open_file(DLINK_CHANNEL, "DDATA");
  g_cur_chan_ctx.dlink = g_cur_chan_ctx.link_indexed = g_cur_chan_ctx.linked = 1;
  dict_get_free_logical_file();
  LogicalFileEntry* e = g_cur_logical_file;
  // Positions count from 1: bytes 1-10 are the id, 11-18 the city, 19-24 the number. A text's
  // place in the list is its key number, with the primary key at 0. NUM( and STR() turn the six
  // digits into a number and back to the same six digits, so number_of(i) can serve as the search
  // value.
  const std::string def = definition({"E1$(1,10)", "E1$(11,8)", "STR(NUM(E1$(19,6)):\"000000\")"});
  e->table[LF_T1_KEYS] = static_cast<uint8_t*>(mem_alloc(def.size()));
  std::memcpy(e->table[LF_T1_KEYS], def.data(), def.size());
  e->table_len[LF_T1_KEYS] = static_cast<uint32_t>(def.size());
  e->type_letter = 'I';
  e->kind = 2;
  // Takes no argument, so the entry must still be the current logical file and have its
  // definition, length and type in place.
  if (dict_dlink_compile_keys() != 0) std::abort();
  g_cur_chan_ctx.dict_id = e->number;
  // The sort file's context goes in beside the data file's; both have to be set, with the channel
  // number, before the table call below.
  g_cur_chan_ext = side;
  g_channel_no = DLINK_CHANNEL;
  chan_table_op(7);
}

ErrorFlagWord dlink(uint32_t op, uint8_t stmt, const std::string& key, const char* srt, const std::string& rec) {
  return bench_dlink_call(DLINK_CHANNEL, op, stmt, key, srt, rec);
}

// The floor: the data file and the sort file on contexts of their own.
ChannelContext g_floor_data, g_floor_sort;

// Performs one driver call on a context of the floor's own: copies it into the global, fills the
// buffer and options, calls, and copies the changed context back for the next call.
ErrorFlagWord floor_call(ChannelContext* ctx, uint32_t op, uint8_t stmt, const std::string* key,
                         const std::string* rec, bool lock = false) {
  g_cur_chan_ctx = *ctx;
  const uint32_t kl = g_cur_key_len;
  // Clearing the whole key area pads a short key: a 17-byte number key gets two zero bytes to
  // reach the 19 of the sort file.
  std::memset(g_io_buffer, 0, kl);
  if (key != nullptr) std::memcpy(g_io_buffer, key->data(), key->size());
  const uint16_t n = rec != nullptr ? static_cast<uint16_t>(rec->size()) : 0;
  // The buffer is laid out as key, two-byte record length, record. A null and an empty record both
  // give length 0, which is what sort-file entries use.
  std::memcpy(g_io_buffer + kl, &n, 2);
  if (n != 0) std::memcpy(g_io_buffer + kl + 2, rec->data(), n);
  // These options are globals that keep their last value, so every call sets them all again.
  g_opt_key_given = key != nullptr ? 1 : 0;
  g_opt_srt_given = 0;
  g_opt_ind_given = 0;
  g_io_data_len = key != nullptr ? kl : 0;
  g_stmt_opcode = stmt;
  g_io_state.opt_lock = lock ? 1 : 0;
  g_io_status = 0;
  const ErrorFlagWord st = chan_driver_call(op);
  // Cleared at once so that the lock request doesn't carry over to the next call.
  g_io_state.opt_lock = 0;
  *ctx = g_cur_chan_ctx;
  return st;
}
// Ends the lock on the data file once the sort file agrees with it; the sort file's context was
// the last one loaded, so the data file's has to be put back first.
void floor_release() {
  g_cur_chan_ctx = g_floor_data;
  chan_driver_call(CHAN_OP_RELEASE_LOCK);
  g_floor_data = g_cur_chan_ctx;
  g_io_status = 0;
}
// The id at the end keeps keys unique although only eight cities exist: records 1 and 9 are both
// OSLO but differ in their last ten bytes.
std::string sort_key(int k, const std::string& value, const std::string& id) {
  return std::string(1, static_cast<char>(k)) + value + id;
}

void floor_insert(int i) {
  const std::string id = id_of(i), rec = record(i, i), empty;
  // The extract has to fail here: success would mean that the id is already stored.
  if (floor_call(&g_floor_data, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &id, nullptr) == 0) std::abort();
  // floor_call doesn't reset this option, so it is set for the data write alone and cleared before
  // the sort-file writes.
  g_opt_dom_line = 1;
  if (floor_call(&g_floor_data, CHAN_OP_WRITE, STMT_WRITE, &id, &rec, true) != 0) std::abort();
  g_opt_dom_line = 0;
  const std::string k1 = sort_key(1, CITIES[i % 8], id), k2 = sort_key(2, number_of(i), id);
  if (floor_call(&g_floor_sort, CHAN_OP_WRITE, STMT_WRITE, &k1, &empty) != 0) std::abort();
  if (floor_call(&g_floor_sort, CHAN_OP_WRITE, STMT_WRITE, &k2, &empty) != 0) std::abort();
  floor_release();
}
// Moves the record from city i to city i + 1, for example record 9 from OSLO to ROME. The number
// is unchanged, so only key 1 is removed and written again, all between the extract and the
// release.
void floor_update(int i) {
  const std::string id = id_of(i), rec = record(i, i + 1), empty;
  if (floor_call(&g_floor_data, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &id, nullptr) != 0) std::abort();
  const std::string old_key = sort_key(1, CITIES[i % 8], id), new_key = sort_key(1, CITIES[(i + 1) % 8], id);
  if (floor_call(&g_floor_sort, CHAN_OP_REMOVE, STMT_WRITE, &old_key, nullptr) != 0) std::abort();
  if (floor_call(&g_floor_sort, CHAN_OP_WRITE, STMT_WRITE, &new_key, &empty) != 0) std::abort();
  if (floor_call(&g_floor_data, CHAN_OP_WRITE, STMT_WRITE_RECORD, &id, &rec) != 0) std::abort();
  floor_release();
}
// Expects the updates to have run, hence city i + 1. The sort-file read proves that the key
// exists; the data record is then read by the id, already known from i.
void floor_read(int i, int k) {
  const std::string id = id_of(i);
  const std::string key = k == 1 ? sort_key(1, CITIES[(i + 1) % 8], id) : sort_key(2, number_of(i), id);
  if (floor_call(&g_floor_sort, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &key, nullptr) != 0) std::abort();
  if (floor_call(&g_floor_data, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &id, nullptr) != 0) std::abort();
}
void floor_remove(int i) {
  const std::string id = id_of(i);
  if (floor_call(&g_floor_data, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &id, nullptr) != 0) std::abort();
  // Both keys are rebuilt from i, with the city left by the update, and not cut from the extracted
  // record.
  const std::string k1 = sort_key(1, CITIES[(i + 1) % 8], id), k2 = sort_key(2, number_of(i), id);
  if (floor_call(&g_floor_sort, CHAN_OP_REMOVE, STMT_WRITE, &k1, nullptr) != 0) std::abort();
  if (floor_call(&g_floor_sort, CHAN_OP_REMOVE, STMT_WRITE, &k2, nullptr) != 0) std::abort();
  if (floor_call(&g_floor_data, CHAN_OP_REMOVE, STMT_WRITE, &id, nullptr) != 0) std::abort();
  floor_release();
}

// No key is passed: the layer takes the primary key and both secondary keys from the record.
void dlink_insert(int i) {
  if (dlink(CHAN_OP_WRITE, STMT_WRITE_RECORD, "", nullptr, record(i, i)) != 0) std::abort();
}
// The same call as the insert; only the changed city makes it an update that moves key 1.
void dlink_update(int i) {
  if (dlink(CHAN_OP_WRITE, STMT_WRITE_RECORD, "", nullptr, record(i, i + 1)) != 0) std::abort();
}
// The search key carries the key number in its first byte, as in the sort file, and the number is
// also given as text to select the sort.
void dlink_read(int i, int k) {
  const std::string id = id_of(i);
  const std::string key = k == 1 ? sort_key(1, CITIES[(i + 1) % 8], id) : sort_key(2, number_of(i), id);
  if (dlink(CHAN_OP_READ_RECORD, STMT_READ_RECORD, key, k == 1 ? "1" : "2", "") != 0) std::abort();
}
void dlink_remove(int i) {
  if (dlink(CHAN_OP_REMOVE, STMT_WRITE, id_of(i), nullptr, "") != 0) std::abort();
}

// SQLite: one statement per operation, each its own transaction.
struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* by_city = nullptr;
  sqlite3_stmt* by_number = nullptr;
  sqlite3_stmt* remove = nullptr;
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  // The tables and indexes come before the prepares, because SQLite compiles a statement against
  // the existing schema. Both indexes end in the id, like the sort-file keys, so a lookup leads to
  // one row.
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE t(id TEXT PRIMARY KEY, city TEXT, num TEXT, rec BLOB)");
    exec("CREATE INDEX t_city ON t(city, id)");
    exec("CREATE INDEX t_num ON t(num, id)");
    insert = prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
    // Leaves ?3 out, but since ?4 is used the statement still has four parameters, so put can bind
    // all four for insert and update alike.
    update = prepare("UPDATE t SET city = ?2, rec = ?4 WHERE id = ?1");
    by_city = prepare("SELECT rec FROM t WHERE city = ?1 AND id = ?2");
    by_number = prepare("SELECT rec FROM t WHERE num = ?1 AND id = ?2");
    remove = prepare("DELETE FROM t WHERE id = ?1");
  }
  // Statements are finalized first, since sqlite3_close refuses to close a connection that still
  // has some.
  ~Sqlite() {
    for (sqlite3_stmt* s : {insert, update, by_city, by_number, remove}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, needed because callers pass temporaries that
  // are gone before the step.
  static void text(sqlite3_stmt* s, int n, const std::string& v) {
    sqlite3_bind_text(s, n, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Steps once: writes expect SQLITE_DONE, reads SQLITE_ROW. The reset ends the statement, and
  // with it a read's transaction, and lets it be bound again.
  static void run(sqlite3_stmt* s, int want) {
    if (sqlite3_step(s) != want) std::abort();
    sqlite3_reset(s);
  }
  void put(sqlite3_stmt* s, int i, int city) {
    const std::string rec = record(i, city);
    text(s, 1, id_of(i));
    text(s, 2, CITIES[city % 8]);
    text(s, 3, number_of(i));
    sqlite3_bind_blob(s, 4, rec.data(), static_cast<int>(rec.size()), SQLITE_TRANSIENT);
    run(s, SQLITE_DONE);
  }
  void read(int i, int k) {
    sqlite3_stmt* s = k == 1 ? by_city : by_number;
    text(s, 1, k == 1 ? std::string(CITIES[(i + 1) % 8]) : number_of(i));
    text(s, 2, id_of(i));
    run(s, SQLITE_ROW);
  }
  void erase(int i) {
    text(remove, 1, id_of(i));
    run(remove, SQLITE_DONE);
  }
};

struct Figure {
  double us = 0;
  double driver = 0;
  double locks = 0;
};

// Counts the CPU time of all threads in the process; time spent waiting for the disk isn't
// included.
double cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One operation on the three roads, the records taken in SLICES slices
// that the roads run in turn (a burst of load falls on all three): the
// median of the slices' CPU time per operation, and the driver and lock
// calls per operation over all.
constexpr int SLICES = 9;
void time_op(int n, const std::function<void(int)>* ops, Figure* out) {
  std::vector<double> per[3];
  uint64_t calls[3] = {}, locks[3] = {};
  for (int s = 0; s < SLICES; ++s) {
    // Widened to 64 bits before multiplying. Each slice starts where the previous one ended, so no
    // record is skipped or repeated: n = 100 gives 0-11, 11-22 and so on to 88-100.
    const int from = static_cast<int>(static_cast<int64_t>(n) * s / SLICES);
    const int to = static_cast<int>(static_cast<int64_t>(n) * (s + 1) / SLICES);
    // With fewer records than slices some are empty; skipping them avoids a division by zero
    // below.
    if (to == from) continue;
    for (int road = 0; road < 3; ++road) {
      const uint64_t c0 = g_driver_calls, l0 = g_stat_lock_calls;
      const double t0 = cpu_us();
      for (int i = from; i < to; ++i) ops[road](i);
      per[road].push_back((cpu_us() - t0) / (to - from));
      calls[road] += g_driver_calls - c0;
      locks[road] += g_stat_lock_calls - l0;
    }
  }
  for (int road = 0; road < 3; ++road) {
    std::vector<double>& v = per[road];
    std::sort(v.begin(), v.end());
    out[road].us = v.empty() ? 0 : v[v.size() / 2];
    out[road].driver = static_cast<double>(calls[road]) / n;
    out[road].locks = static_cast<double>(locks[road]) / n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  // Also catches an argument that isn't a number, for which atoi gives 0.
  if (n <= 0) return 64;
  val_session_init(1 << 20, 64 * 1024, 4096);
  date_session_reset();
  dict_session_reset();
  dict_format_table_init();
  dict_logical_table_init();
  dictfix::Dictionary dict;
  const std::string folder = bench_dictionary_disk(&g_disk[0], "file direct 256\n", &dict);
  bench_make_keyed_file("DDATA", KEY_LEN, REC_LEN, n + 16);
  // Two secondary keys per record, so twice the entries; the record length is 0 because the key
  // holds everything.
  bench_make_keyed_file("DSORT", SORT_LEN, 0, 2 * n + 16);
  bench_make_keyed_file("FDATA", KEY_LEN, REC_LEN, n + 16);
  bench_make_keyed_file("FSORT", SORT_LEN, 0, 2 * n + 16);
  link_channel();
  g_floor_data = open_file(7, "FDATA");
  g_floor_sort = open_file(8, "FSORT");
  Sqlite sql(folder + "/peer.sqlite");

  const char* const names[] = {"insert", "update one secondary key", "read by key 1 (text)",
                               "read by key 2 (NUM/STR)", "remove"};
  Figure d[5], f[5], s[5];
  // Times one operation on the three roads and files the results under its index, which must match
  // names.
  auto run = [&](int op, std::function<void(int)> dl, std::function<void(int)> fl, std::function<void(int)> sq) {
    const std::function<void(int)> roads[3] = {std::move(dl), std::move(fl), std::move(sq)};
    Figure out[3];
    time_op(n, roads, out);
    d[op] = out[0];
    f[op] = out[1];
    s[op] = out[2];
  };
  // The order is fixed: each operation needs the records as the one before left them, and the
  // removes come last.
  run(0, dlink_insert, floor_insert, [&](int i) { sql.put(sql.insert, i, i); });
  run(1, dlink_update, floor_update, [&](int i) { sql.put(sql.update, i, i + 1); });
  for (int k = 1; k <= 2; ++k) {
    run(1 + k, [k](int i) { dlink_read(i, k); }, [k](int i) { floor_read(i, k); },
        [&sql, k](int i) { sql.read(i, k); });
  }
  run(4, dlink_remove, floor_remove, [&](int i) { sql.erase(i); });

  std::printf("DLINK I/O, %d records of %u bytes: CPU us per operation, median of %d slices the roads run in turn"
              " (driver calls, lock calls per operation)\n",
              n, REC_LEN, SLICES);
  std::printf("%-26s %22s %22s %10s %9s %9s\n", "operation", "dlink", "floor", "sqlite", "/floor", "/sqlite");
  for (int i = 0; i < 5; ++i) {
    // The ratios divide the DLINK time by the other road's, so a value below 1 means DLINK is
    // faster.
    std::printf("%-26s %7.2f (%4.1f, %4.1f) %7.2f (%4.1f, %4.1f) %10.2f %8.2fx %8.2fx\n", names[i], d[i].us,
                d[i].driver, d[i].locks, f[i].us, f[i].driver, f[i].locks, s[i].us, d[i].us / f[i].us,
                d[i].us / s[i].us);
  }
  std::printf("goals: within 1.3x of the floor on every operation; below SQLite on every write\n");
  bench_scratch::remove(folder);
  return 0;
}
