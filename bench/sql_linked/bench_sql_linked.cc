// The ODBC-linked file driver on PostgreSQL beside its floor: the same
// statements prepared once and run straight through unixODBC on the same
// driver. A table of N rows of 128 bytes (a 10-byte text key, a second key
// with duplicates, a number, a date, text); READ with KEY=, EXTRACT+WRITE,
// a new WRITE, REMOVE and the sequential READ, each with its commit; then
// the first READ of a table of 1,000,000 rows (100,000 when N is below
// 100,000, 10,000 when below 1,000) beside one of 1,000. The
// same operations through svsqlgate over loopback, as the foreign file
// server client frames them (a locking read by key 0 before each write
// and remove), beside the same floor.
//
//   bench_sql_linked [N]      N rows (100,000 by default)
//
// An operation that fails makes the exit status 1; exit status 3: no
// PostgreSQL binaries or no ODBC driver manager on this machine (nothing
// ran). The cluster and the files live in a folder under $TMPDIR, stopped
// and removed however the run ends.
//
// Prints microseconds per operation (p50, p99) and the ratios driver /
// floor (goals: 1.3 for keyed reads and writes, 2 per record for the
// sequential READ; svsqlgate 2; the first READ on 10^6 rows within 2x of
// 10^3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/dict_disk.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/option_clauses.h"
#include "remote/ffs_format.h"
#include "remote/ffs_login.h"
#include "remote/net_client.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sql_convert.h"
#include "remote/sql_road.h"
#include "values/memory.h"
#include "values/value_cell.h"

// Times the same row operations along several paths into one PostgreSQL table and prints their
// ratios. main starts a private cluster, builds a dictionary format and lets fill create the table
// through the driver. Driver calls are made by setting the I/O globals (stmt, op, write_record)
// and reading g_io_status, while Floor runs prepared ODBC statements and Gate speaks frames over a
// socket. File-level state such as s_table and s_format ties these together, so it must be set
// before a channel is opened. Each path's samples collect in a Times, and line prints them side by
// side.
extern char** environ;

// A bare connection for the set-up statements (autocommit).
struct Raw {
  SQLHDBC dbc = nullptr;
  Raw();
  ~Raw();
  bool exec(const std::string& sql);
};

namespace {

using Clock = std::chrono::steady_clock;

const char* const TABLE = R"(
file direct 256
format SQLB
  name KEYV length=10
  name GRP length=4
  name AMT length=8 storage=3 scale=2
  name DAY length=4 type=5
  name NAME length=102
end
)";

std::string s_dir;
// Set once in main from the dictionary. bench_link hands this pointer to the driver, so it must be
// set before the first open_channel.
FormatBlock* s_format = nullptr;
std::vector<uint8_t> s_keys = {0xFF, 0xFF, 0, 1, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 1, 0, 0, 0, 0};
// The table that bench_link, open_channel and Floor::start refer to. fill changes it, so whatever
// is opened afterwards is the table filled last.
std::string s_table = "BENCH_L";
std::string s_stored_tail;  // AMT and DAY as stored, and NAME
DeviceEntry s_dev{};
OpenFileState s_file{};

// Called by the driver through g_sql_odbc_link_of. The link points into s_keys and s_format
// instead of owning copies, so both must outlive its use. Logical and physical name are the same
// table here.
int bench_link(SqlOdbcLink* out) {
  out->format = s_format;
  out->keys = s_keys.data();
  out->keys_len = static_cast<uint32_t>(s_keys.size());
  out->table = s_table;
  out->physical = s_table;
  out->server[0] = 'P';
  out->server[1] = 'G';
  return 1;
}

// Must give the same text as the SQL in fill, or keyed reads would miss their rows: row 42 is
// K000000042 in both. Nine digits keep the key at 10 bytes, so i must stay below 1,000,000,000.
std::string key_of(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "K%09ld", i);
  return b;
}

// Builds a stored record of 128 bytes: 10 of key, 4 of group, then the shared tail. Row 123 gets
// K000000123 and G023, since groups repeat after 100 rows. s_stored_tail must already be filled in
// by main.
std::string record(long i) {
  char g[24];
  std::snprintf(g, sizeof g, "G%03ld", i % 100);
  return key_of(i) + g + s_stored_tail;
}

// Sets the statement globals for the next op call. With a key, the key area is cleared first so
// that no bytes of a longer earlier key remain behind it. Without one the key area is left as it
// was, and g_opt_key_given tells the driver not to use it; a READ is then sequential.
void stmt(uint8_t opcode, const std::string* key) {
  g_stmt_opcode = opcode;
  g_opt_key_given = key != nullptr;
  g_opt_ind_given = 0;
  g_opt_srt_given = 0;
  g_opt_dom_line = 0;
  if (key != nullptr) {
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
    std::memcpy(g_io_buffer, key->data(), key->size());
  }
}

// The driver takes its request from globals and leaves its result in one, so stmt and the buffer
// have to be prepared before this call. Zero means success.
ErrorFlagWord op(uint32_t code) {
  g_io_op = code;
  sql_odbc_driver();
  return g_io_status;
}

// Lays the record out behind the key area as a 2-byte length in host byte order followed by the
// bytes. The length is 16 bits wide, which the 128-byte records fit easily.
ErrorFlagWord write_record(const std::string& r) {
  stmt(local_stmt::WRITE, nullptr);
  const uint16_t n = static_cast<uint16_t>(r.size());
  std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
  std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, r.data(), r.size());
  return op(CHAN_OP_WRITE);
}

// Starts from a blank channel and file state, so no position or pending key survives from an
// earlier open; the sequential and first READ measurements depend on that. The name comes from
// s_table, which must be set first. With create set, the driver makes the table during the open.
bool open_channel(bool create) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&s_file, 0, sizeof s_file);
  std::memcpy(s_file.name, s_table.data(), s_table.size());
  s_file.name_len = static_cast<uint8_t>(s_table.size());
  s_file.use_count = 1;
  g_cur_device = &s_dev;
  g_cur_file = &s_file;
  g_channel_no = 7;
  g_cur_chan_link_create = create ? 1 : 0;
  g_sql_odbc_pending = KeyPosPending{};
  return op(CHAN_OP_COMPLETE_OPEN) == 0;
}

void close_channel() { op(CHAN_OP_CLOSE); }

struct Times {
  std::vector<double> us;
  void add(Clock::time_point t0) { us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count()); }
  // Sorts the samples in place, so their time order is lost after the first call. The index is
  // rounded down: with 2000 samples p50 takes index 999 and p99 index 1979. No samples gives 0,
  // which callers check before dividing.
  double pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))];
  }
};

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The floor: the statements the driver's requests run, prepared once and
// run straight through ODBC on the driver's own table, a commit after each
// operation as the driver's connection does.
struct Floor {
  SQLHDBC dbc = nullptr;
  // These handles are not freed one by one; SQLDisconnect in the destructor releases the
  // statements of the connection.
  SQLHSTMT read = nullptr, lock = nullptr, exists = nullptr, insert = nullptr, update = nullptr, remove = nullptr,
           next = nullptr;
  // ODBC keeps the addresses of the bound buffers and reads them at each execute. Changing key or
  // grp is therefore enough to point a prepared statement at another row, and a Floor must not be
  // copied or moved after start.
  char key[16] = {};
  SQLLEN key_len = 10;
  // 160 bytes hold the widest column, the 102-character name, with its terminator. The inner
  // vectors must not be resized once bind_cols has passed their addresses to ODBC.
  std::vector<std::vector<char>> cols = std::vector<std::vector<char>>(5, std::vector<char>(160));
  std::vector<SQLLEN> got = std::vector<SQLLEN>(5);
  char grp[8] = {}, amt[16] = {}, name[110] = {};
  TIMESTAMP_STRUCT day{};
  SQLLEN grp_len = 4, amt_len = 0, name_len = 102, day_len = sizeof day;

  bool prepare(SQLHSTMT* s, const std::string& text) {
    return ok(g_odbc.SQLAllocStmt(dbc, s)) &&
           ok(g_odbc.SQLPrepare(*s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS));
  }
  void bind_key(SQLHSTMT s, SQLUSMALLINT n) {
    g_odbc.SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 10, 0, key, sizeof key, &key_len);
  }
  // Binds five parameters from marker number first, in column order. The UPDATE uses markers 1 to
  // 5 for its new values and 6 for the WHERE key; 1 and 6 share the key buffer, so the row keeps
  // its key.
  void bind_row(SQLHSTMT s, SQLUSMALLINT first) {
    g_odbc.SQLBindParameter(s, first, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 10, 0, key, sizeof key, &key_len);
    g_odbc.SQLBindParameter(s, first + 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 4, 0, grp, sizeof grp, &grp_len);
    g_odbc.SQLBindParameter(s, first + 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DOUBLE, 40, 2, amt, sizeof amt, &amt_len);
    g_odbc.SQLBindParameter(s, first + 3, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 0, &day, sizeof day,
                            &day_len);
    g_odbc.SQLBindParameter(s, first + 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 102, 0, name, sizeof name, &name_len);
  }
  void bind_cols(SQLHSTMT s) {
    for (SQLUSMALLINT c = 0; c < 5; ++c) {
      g_odbc.SQLBindCol(s, c + 1, SQL_C_CHAR, cols[c].data(), static_cast<SQLLEN>(cols[c].size()), &got[c]);
    }
  }
  // Needs g_odbc_env and an existing table, both of which fill provides. The table name goes into
  // the statement text here, so the floor stays on this table even when s_table changes later.
  bool start() {
    g_odbc.SQLAllocConnect(g_odbc_env, &dbc);
    std::string cs = "DSN=PG";
    SQLCHAR out[512];
    SQLSMALLINT n = 0;
    if (!ok(g_odbc.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, out, sizeof out, &n,
                                    SQL_DRIVER_NOPROMPT))) {
      return false;
    }
    // With autocommit on, the driver would end the transaction after each statement, and the
    // grouping of statements before commit() would no longer match an operation.
    g_odbc.SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    const std::string cols_list = "\"KEYV\",\"GRP\",\"AMT\",\"DAY\",\"NAME\"";
    const std::string from = " FROM \"" + s_table + "\"";
    bool good = prepare(&read, "SELECT " + cols_list + from + " WHERE \"KEYV\" = ?") &&
                prepare(&lock, "SELECT " + cols_list + from + " WHERE \"KEYV\" = ? FOR UPDATE") &&
                prepare(&exists, "SELECT \"KEYV\"" + from + " WHERE \"KEYV\" = ? FOR UPDATE") &&
                prepare(&insert, "INSERT INTO \"" + s_table + "\" VALUES (?,?,?,?,?)") &&
                prepare(&update, "UPDATE \"" + s_table + "\" SET \"KEYV\"=?,\"GRP\"=?,\"AMT\"=?,\"DAY\"=?,\"NAME\"=? "
                                 "WHERE \"KEYV\" = ?") &&
                prepare(&remove, "DELETE FROM \"" + s_table + "\" WHERE \"KEYV\" = ?") &&
                prepare(&next, "SELECT " + cols_list + from + " WHERE \"KEYV\" > ? ORDER BY \"KEYV\" LIMIT 64");
    if (!good) return false;
    // The same key buffer serves as the first parameter of these five statements, so a single
    // set() positions whichever runs next.
    for (SQLHSTMT s : {read, lock, exists, remove, next}) bind_key(s, 1);
    bind_row(insert, 1);
    bind_row(update, 1);
    bind_key(update, 6);
    for (SQLHSTMT s : {read, lock, next}) bind_cols(s);
    g_odbc.SQLBindCol(exists, 1, SQL_C_CHAR, cols[0].data(), 160, &got[0]);
    // Amount, date and name are fixed once for the whole run; set() changes just the key and the
    // group.
    std::snprintf(amt, sizeof amt, "12.50");
    amt_len = SQL_NTS;
    day = TIMESTAMP_STRUCT{2026, 3, 1, 0, 0, 0, 0};
    std::memset(name, 'x', 102);
    return true;
  }
  void set(long i) {
    std::memcpy(key, key_of(i).c_str(), 10);
    std::snprintf(grp, sizeof grp, "G%03ld", i % 100);
  }
  // SQL_CLOSE drops the cursor but keeps the prepared statement and its bindings, so the next call
  // can execute it again without preparing. Pass fetch as false for statements that return no
  // rows; the result then tells whether the execute worked, otherwise whether a row was found.
  bool run(SQLHSTMT s, bool fetch) {
    if (!ok(g_odbc.SQLExecute(s))) return false;
    const bool row = !fetch || ok(g_odbc.SQLFetch(s));
    g_odbc.SQLFreeStmt(s, SQL_CLOSE);
    return row;
  }
  void commit() { g_odbc.SQLTransact(g_odbc_env, dbc, SQL_COMMIT); }
  // The statements of one operation of each kind on row i, timed into t.
  void read_by_key(long i, Times* t) {
    set(i);
    const auto t0 = Clock::now();
    run(read, true);
    commit();
    t->add(t0);
  }
  void extract_write(long i, Times* t) {
    set(i);
    const auto t0 = Clock::now();
    // Three statements in one transaction: the locking read stands for EXTRACT, the second lookup
    // and the UPDATE for WRITE. The row lock is held until the commit.
    run(lock, true);
    run(exists, true);
    run(update, false);
    commit();
    t->add(t0);
  }
  void write_new(long i, Times* t) {
    set(i);
    const auto t0 = Clock::now();
    // The lookup finds no row for a new key, and its result is ignored. It has its own commit, so
    // this operation pays for two commits, unlike the update and the remove.
    run(exists, true);
    commit();
    run(insert, false);
    commit();
    t->add(t0);
  }
  void remove_row(long i, Times* t) {
    set(i);
    const auto t0 = Clock::now();
    run(exists, true);
    run(remove, false);
    commit();
    t->add(t0);
  }
  ~Floor() {
    if (dbc != nullptr) {
      commit();
      g_odbc.SQLDisconnect(dbc);
      g_odbc.SQLFreeConnect(dbc);
    }
  }
};

// The ratio compares medians only; p99 is printed for reading, not judged. A floor without samples
// prints a ratio of 0.00 instead of dividing by zero.
void line(const char* what, Times& drv, Times& flo, double goal) {
  const double d50 = drv.pct(0.5), d99 = drv.pct(0.99), f50 = flo.pct(0.5), f99 = flo.pct(0.99);
  std::printf("  %-22s driver %8.1f / %8.1f   floor %8.1f / %8.1f   ratio %.2f (goal %.1f)\n", what, d50, d99, f50,
              f99, f50 > 0 ? d50 / f50 : 0.0, goal);
}

bool fill(const std::string& table, long rows) {
  // The first call allocates the environment that Raw and Floor connect through, which is why fill
  // has to run before either is made.
  if (g_odbc_env == nullptr) g_odbc.SQLAllocEnv(&g_odbc_env);
  Raw raw;
  const std::string t = "\"" + table + "\"";
  // Fails when the table does not exist yet, which is normal on a fresh cluster; the result is
  // ignored and Raw::exec prints nothing for a DROP.
  raw.exec("DROP TABLE " + t);
  // Must precede open_channel, which takes the name to create from here.
  s_table = table;
  if (!open_channel(true)) {
    std::printf("bench_sql_linked: OPEN with CREATE of %s: %08X\n", table.c_str(), g_io_status);
    return false;
  }
  close_channel();
  char sql[512];
  // The server generates the rows itself, from 0 to rows - 1, in one statement. The texts follow
  // key_of and record: i = 142 gives K000000142 and G042. The doubled percent sign is the modulo
  // operator after snprintf.
  std::snprintf(sql, sizeof sql,
                "INSERT INTO %s SELECT 'K' || lpad(i::text, 9, '0'), 'G' || lpad((i %% 100)::text, 3, '0'), 12.5, "
                "'2026-03-01', repeat('x', 102) FROM generate_series(0, %ld) AS i",
                t.c_str(), rows - 1);
  if (raw.exec(sql)) return true;
  std::printf("bench_sql_linked: the rows of %s cannot be inserted\n", table.c_str());
  return false;
}

// ---- svsqlgate over loopback ----------------------------------------------------------
// The program on its own settings file; its port, 0 when it did not start.
struct Gate {
  pid_t pid = -1;
  int port = 0;
  int fd = -1;
  std::vector<uint8_t> in = std::vector<uint8_t>(70000);
  bool start(int pg_port) {
    const std::string ini = s_dir + "/svsqlgate.ini";
    // Port 0 lets the system pick a free port, so the run cannot collide with another server. The
    // program reports the chosen port on its standard output, which is read back through the pipe
    // below.
    std::ofstream(ini) << "[svsqlgate]\nListen=127.0.0.1:0\nMaxChildren=4\nDefaultDatabase=pg\n\n[Databases]\n"
                       << "pg=Driver=PostgreSQL ANSI;Servername=127.0.0.1;Port=" << pg_port
                       << ";Database=postgres;ConnSettings=SET client_encoding TO 'WIN1252'\n";
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(SVSQLGATE_PATH), const_cast<char*>("-c"), const_cast<char*>(ini.c_str()),
                    nullptr};
    // environ passes on ODBCSYSINI, set by main, whose folder holds the definition of the driver
    // name used in the settings file. On failure pid is put back to -1 so the destructor neither
    // signals nor waits for a process.
    if (posix_spawn(&pid, SVSQLGATE_PATH, &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or a child that exits early would not show as
    // end of file and the loop would sit out its timeout.
    close(out[1]);
    char line[128] = {};
    size_t got = 0;
    pollfd p{out[0], POLLIN, 0};
    // Reads byte by byte up to the newline, waiting at most 20 seconds for each byte. Stopping at
    // sizeof line - 1 leaves the terminating zero that sscanf needs.
    while (got < sizeof line - 1 && poll(&p, 1, 20000) > 0) {
      if (read(out[0], line + got, 1) != 1 || line[got] == '\n') break;
      ++got;
    }
    close(out[0]);
    return pid > 0 && std::sscanf(line, "svsqlgate: listening on port %d", &port) == 1;
  }
  // send may accept part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL makes
  // a closed connection return an error here instead of ending the benchmark with SIGPIPE.
  bool send_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // TCP keeps no message boundaries, so a reply can arrive in pieces. A peer that closes before n
  // bytes have come counts as a failure.
  bool recv_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Sends a frame (code, channel 7, payload) and reads the reply into `in`:
  // its status, or 0xFFFFFFFF when the connection failed.
  uint32_t ask(int code, const std::string& payload) {
    uint8_t f[70000];
    // The length field counts the 6-byte header and the payload: a keyed read sends 4 bytes of key
    // number and 10 of key, so 20. Short frames are padded with zeros on the wire, but the field
    // keeps the unpadded length. It is 16 bits wide, so the payload must stay within 65,529 bytes.
    const size_t len = 6 + payload.size();
    ffs_put_request(f, {static_cast<uint16_t>(len), static_cast<uint16_t>(code), 7});
    std::memcpy(f + 6, payload.data(), payload.size());
    if (len < FFS_MIN_FRAME) std::memset(f + len, 0, FFS_MIN_FRAME - len);
    if (!send_all(f, len < FFS_MIN_FRAME ? FFS_MIN_FRAME : len) || !recv_exact(in.data(), FFS_REPLY_HEADER)) {
      return 0xFFFFFFFF;
    }
    // The reply's length includes its header, so just the remainder is read. Leaving any of it
    // unread would make the next ask take old bytes for a new header. A 16-bit total fits the
    // 70,000 bytes of in.
    const size_t total = mem_load_be_word(in.data());
    if (total > FFS_REPLY_HEADER && !recv_exact(in.data() + FFS_REPLY_HEADER, total - FFS_REPLY_HEADER)) {
      return 0xFFFFFFFF;
    }
    return mem_load_be_dword(in.data() + FFS_RP_STATUS);
  }
  // Returns a copy of the last reply's payload, empty when the reply was a bare header. The next
  // ask overwrites in, so call this first.
  std::string body() const {
    const size_t total = mem_load_be_word(in.data());
    return std::string(reinterpret_cast<const char*>(in.data()) + FFS_REPLY_HEADER,
                       total > FFS_REPLY_HEADER ? total - FFS_REPLY_HEADER : 0);
  }
  // Connects, takes the greeting and logs in as the cluster's user.
  bool log_in() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The greeting must be consumed before the login is sent, or it would be taken for the login's
    // reply.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !recv_exact(in.data(), FFS_REPLY_HEADER)) {
      return false;
    }
    std::string pw = "x";
    // Scrambled in place, so its length is unchanged and the length byte put before the text still
    // fits.
    net_ffs_scramble_password(reinterpret_cast<uint8_t*>(pw.data()), pw.size(), 3);
    const std::string text = "vellum/" + pw, host = "bench 1";
    std::string p(1, static_cast<char>(text.size()));
    p += text;
    p += static_cast<char>(host.size()) + host;
    p += std::string(1, '\0');   // no database name: the default
    p += static_cast<char>(5);   // WAITLOCK
    p += std::string(5, '\0');
    uint8_t f[256];
    const size_t len = 6 + p.size();
    ffs_put_request(f, {static_cast<uint16_t>(len), FFS_LOGIN, 0});
    std::memcpy(f + 6, p.data(), p.size());
    // Does not go through ask: success is told by byte 2 of the reply, not by a zero status word.
    return send_all(f, len) && recv_exact(in.data(), FFS_REPLY_HEADER) && in[2] == FFS_LOGGED_IN;
  }
  ~Gate() {
    // Closes the connection first, then stops the program and waits so that no zombie is left.
    // Echo uses a Gate as a mere socket holder; there pid stays -1 and no process is touched.
    if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A bare loopback peer: a forked echo that answers each 10-byte request
// with `reply` bytes, what each sequential READ through svsqlgate costs on
// the wire alone.
struct Echo {
  pid_t child = -1;
  Gate client;  // its socket
  size_t reply = 0;
  std::vector<uint8_t> got;
  bool start(size_t reply_size) {
    reply = reply_size;
    got.resize(reply);
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // Binding to port 0 picks a free port, which getsockname then writes into a for the connect
    // below. Listening before the fork means the parent's connect is queued even if the child has
    // not reached accept yet.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
      if (l >= 0) close(l);
      return false;
    }
    child = fork();
    if (child == 0) {
      Gate peer;
      peer.fd = accept(l, nullptr, nullptr);
      const int one = 1;
      setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<uint8_t> in(10), out(reply, 'x');
      while (peer.recv_exact(in.data(), in.size()) && peer.send_all(out.data(), out.size())) {
      }
      // _exit leaves without running the exit handlers or flushing the output buffers copied from
      // the parent, which would stop the cluster or print lines twice. The handler that stops the
      // cluster belongs to the parent.
      _exit(0);
    }
    close(l);
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return child > 0 && connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void trip(Times* t) {
    // Has the size of a sequential READ request: 6 header bytes, starting with the length 10 and
    // ending with channel 7, and a 4-byte key number. A failed trip adds no sample.
    const uint8_t frame[10] = {0, 10, 0, 6, 0, 7, 0, 0, 0, 0};
    const auto t0 = Clock::now();
    if (client.send_all(frame, sizeof frame) && client.recv_exact(got.data(), got.size())) t->add(t0);
  }
  ~Echo() {
    // Closing the socket ends the child's receive loop and so the child; waiting first would block
    // forever. Resetting fd keeps the destructor of client from closing the same number again.
    if (client.fd >= 0) close(client.fd);
    client.fd = -1;
    if (child > 0) waitpid(child, nullptr, 0);
  }
};

// Big-endian, four bytes. The braces build the string from characters, so zero bytes are kept:
// key_no(0) is four of them, not an empty string.
std::string key_no(uint32_t k) {
  return std::string{static_cast<char>(k >> 24), static_cast<char>(k >> 16), static_cast<char>(k >> 8),
                     static_cast<char>(k)};
}

// The client's open payload: the mapper's with the client's three option
// bytes after the two names.
std::string client_open_payload() {
  SqlOdbcLink link;
  bench_link(&link);
  const std::vector<uint8_t> m = sql_odbc_open_payload(link);
  std::string p(m.begin(), m.end());
  // Each name is preceded by a length byte, so the offset behind both is 1 + first + 1 + second:
  // 16 for two names of 7 bytes. The casts keep a length above 127 from turning negative.
  const size_t names = 1 + static_cast<uint8_t>(p[0]) + 1 + static_cast<uint8_t>(p[1 + static_cast<uint8_t>(p[0])]);
  p.insert(names, std::string(3, '\0'));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, zero, negative or non-numeric argument falls back to 100,000, so rows is at least 1
  // and can be used as a divisor in pick.
  const long rows = argc > 1 && std::atol(argv[1]) > 0 ? std::atol(argv[1]) : 100000;
  s_dir = bench_scratch::make("bench-sqll");
  if (s_dir.empty()) return 1;
  chmod(s_dir.c_str(), 0755);  // the cluster's user must reach its folder
  bool failed = false;
  const std::string lib = "/usr/lib/x86_64-linux-gnu/odbc/";
  std::ofstream(s_dir + "/odbcinst.ini") << "[PostgreSQL ANSI]\nDriver=" << lib << "psqlodbca.so\n";
  const std::string script = std::string(VELLUM_SOURCE_ROOT) + "/scripts/private_pg.sh";
  int port = 0;
  // Registered before the start, so a cluster that comes up halfway is stopped as well.
  const int pg_stop = bench_scratch::at_end({script, "stop", s_dir + "/pg"});
  const int pg_rc = std::system(("'" + script + "' start '" + s_dir + "/pg'").c_str());
  if (pg_rc != 0) {
    const bool none = WIFEXITED(pg_rc) && WEXITSTATUS(pg_rc) == 3;
    std::printf("bench_sql_linked: the private PostgreSQL cluster could not start%s\n",
                none ? " (no PostgreSQL on this machine)" : "");
    return none ? 3 : 1;
  }
  std::ifstream(s_dir + "/pg/port") >> port;
  std::ofstream(s_dir + "/odbc.ini") << "[PG]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=" << port
                                     << "\nDatabase=postgres\nUsername=vellum\n"
                                        "ConnSettings=SET client_encoding TO 'WIN1252'\n";
  // Both variables have to be set before the first connection, because unixODBC finds the driver
  // definition and the PG data source through them.
  setenv("ODBCSYSINI", s_dir.c_str(), 1);
  setenv("ODBCINI", (s_dir + "/odbc.ini").c_str(), 1);
  if (sql_odbc_bind_dll() != 1) {
    std::printf("bench_sql_linked: the ODBC driver manager is not installed\n");
    return 3;
  }
  val_session_init(1 << 20, 64 * 1024, 4096);
  dict_session_reset();
  dict_format_table_init();
  DeviceEntry disk{};
  dictfix::Dictionary dict;
  bench_dictionary_disk(&disk, TABLE, &dict);
  dictfix::format_statement("#SQLB", 0, 0);
  s_format = dict_format_by_number(bench_format_block("SQLB    "));
  if (s_format == nullptr) std::abort();
  // AMT 12.50 and DAY as stored, then NAME.
  {
    std::string amt = "12.50", day = "030126";
    const uint16_t amt_w = sql_text_width(dict_attr_of(s_format, 3));
    const uint16_t day_w = sql_text_width(dict_attr_of(s_format, 4));
    // The amount is padded on the left and the date on the right to the text widths that the
    // format reports, since sql_record_from_text takes fields by position, not by separators.
    if (amt.size() < amt_w) amt.insert(0, amt_w - amt.size(), ' ');
    day.resize(day_w, ' ');
    std::string image = key_of(0) + "G000" + amt + day + std::string(102, 'x');
    std::string rec;
    if (!sql_record_from_text(s_format, reinterpret_cast<const uint8_t*>(image.data()),
                              static_cast<uint32_t>(image.size()), 0, &rec)) {
      std::printf("bench_sql_linked: the record cannot be formed\n");
      return 1;
    }
    // Cuts off the 10 bytes of key and 4 of group. record() puts its own in front, so text is
    // converted once here and not inside the timed loops.
    s_stored_tail = rec.substr(14);
  }
  buf_io_reserve(70000);
  {
    // The map entry links PGSQL, which the device carries as its argument below, to the data
    // source PG from odbc.ini.
    const std::string map = s_dir + "/SERVER.MAP";
    std::ofstream(map) << "PGSQL:PG\n";
    const int fd = open(map.c_str(), O_RDONLY | O_CLOEXEC);
    net_parse_server_map_file(fd);
    sql_odbc_set_completed_string(0, "DSN=PG");
  }
  std::memcpy(s_dev.name, "D5", 2);
  s_dev.device_class = DEVCLASS_ODBC;
  s_dev.foreign_type = 3;
  s_dev.in_use = 1;
  std::snprintf(s_dev.argument, sizeof s_dev.argument, "PGSQL");
  s_dev.argument_length = 5;
  // From here on the driver gets its link from bench_link, so s_format must be valid by now. The
  // lock wait of 5 matches the one sent in Gate::log_in.
  g_sql_odbc_link_of = bench_link;
  g_waitlock = 5;

  std::printf("bench_sql_linked: %ld rows of %zu bytes; microseconds per operation (p50 / p99)\n", rows,
              record(0).size());
  if (!fill("BENCH_L", rows)) {
    std::printf("bench_sql_linked: the table cannot be made\n");
    return 1;
  }
  Floor floor;
  if (!floor.start()) {
    std::printf("bench_sql_linked: the floor's statements cannot be prepared\n");
    return 1;
  }
  // At most 2000 operations of a kind, fewer for a small table: N = 500 gives 500.
  const long ops = std::min<long>(rows, 2000);
  uint32_t seed = 7;
  // A fixed seed makes runs pick the same rows. The arithmetic is unsigned and wraps at 2^32: from
  // seed 7 the first state is 3429651764, so with 100,000 rows the first key is row 51764.
  auto pick = [&] { return static_cast<long>((seed = seed * 1103515245u + 12345u) % static_cast<uint32_t>(rows)); };
  Times dread, fread, dext, fext, dnew, fnew, drem, frem, dseq, fseq;
  if (!open_channel(false)) return 1;
  // Driver and floor take turns on the same row, so changes in machine load fall on both. The
  // driver goes first.
  for (long i = 0; i < ops; ++i) {
    const long k = pick();
    const std::string key = key_of(k);
    const auto t0 = Clock::now();
    stmt(local_stmt::READ, &key);
    // printf returns a nonzero count, so this prints the status and sets failed in one expression.
    // Nothing sets failed back to false.
    if (op(CHAN_OP_READ) != 0) failed = std::printf("read failed %08X\n", g_io_status) != 0;
    dread.add(t0);
    floor.read_by_key(k, &fread);
  }
  for (long i = 0; i < ops; ++i) {
    const long k = pick();
    const std::string key = key_of(k);
    const auto t0 = Clock::now();
    stmt(local_stmt::EXTRACT, &key);
    op(CHAN_OP_READ);
    // Writes back the content the row already had, so the table stays the same for the later
    // measurements.
    if (write_record(record(k)) != 0) failed = std::printf("update failed %08X\n", g_io_status) != 0;
    dext.add(t0);
    floor.extract_write(k, &fext);
  }
  for (long i = 0; i < ops; ++i) {
    const auto t0 = Clock::now();
    // Driver and floor insert into separate key ranges, so neither meets the other's rows. With
    // the defaults the driver uses 100000 to 101999 and the floor 102000 to 103999. The next loop
    // removes both ranges again.
    if (write_record(record(rows + i)) != 0) failed = std::printf("insert failed %08X\n", g_io_status) != 0;
    dnew.add(t0);
    floor.write_new(rows + ops + i, &fnew);
  }
  for (long i = 0; i < ops; ++i) {
    const std::string key = key_of(rows + i);
    const auto t0 = Clock::now();
    stmt(local_stmt::READ, &key);
    if (op(CHAN_OP_REMOVE) != 0) failed = std::printf("remove failed %08X\n", g_io_status) != 0;
    drem.add(t0);
    floor.remove_row(rows + ops + i, &frem);
  }
  close_channel();
  // Opening again clears the position left by the keyed operations, so the sequential READ begins
  // afresh.
  if (!open_channel(false)) return 1;
  stmt(local_stmt::READ, nullptr);
  for (long i = 0; i < ops * 4; ++i) {
    auto t0 = Clock::now();
    // A table smaller than ops * 4 rows ends the loop early: with N = 500 the limit is 2000, but
    // READ number 501 finds no record. This is not counted as a failure.
    if (op(CHAN_OP_READ) != 0) break;
    dseq.add(t0);
  }
  close_channel();
  // The floor's sequential read: batches of 64 by key, as the driver asks.
  std::memset(floor.key, ' ', 10);
  // i advances per row, not per batch; 8000 rows take 125 batches. The first row of a batch
  // carries the cost of the execute, the other 63 just a fetch. Closing the cursor and committing
  // fall outside the samples.
  for (long i = 0; i < ops * 4;) {
    auto t0 = Clock::now();
    if (!ok(g_odbc.SQLExecute(floor.next))) break;
    long got = 0;
    while (ok(g_odbc.SQLFetch(floor.next))) {
      fseq.add(t0);
      // The last key fetched becomes the lower bound of the next batch. Parameters are read at
      // execute, so overwriting the buffer does not disturb the open cursor.
      std::memcpy(floor.key, floor.cols[0].data(), 10);
      t0 = Clock::now();
      ++got;
      ++i;
    }
    g_odbc.SQLFreeStmt(floor.next, SQL_CLOSE);
    floor.commit();
    if (got == 0) break;
  }
  line("READ with KEY=", dread, fread, 1.3);
  line("EXTRACT + WRITE", dext, fext, 1.3);
  line("new WRITE", dnew, fnew, 1.3);
  line("REMOVE", drem, frem, 1.3);
  line("sequential READ", dseq, fseq, 2.0);
  // svsqlgate: the same operations as the foreign file server client
  // frames them, on loopback.
  {
    // Lives in its own block, so the program is stopped before the first READ of the large and
    // small tables is timed.
    Gate gate;
    if (!gate.start(port) || !gate.log_in()) {
      std::printf("bench_sql_linked: svsqlgate did not start or log in\n");
      failed = true;
    } else if (gate.ask(FFS_OPEN_AGAIN, client_open_payload()) != 0) {
      std::printf("bench_sql_linked: svsqlgate cannot open %s: %08X\n", s_table.c_str(),
                  mem_load_be_dword(gate.in.data() + FFS_RP_STATUS));
      failed = true;
    } else {
      // Each operation beside the floor's, in turn, as the driver's are.
      Times gread, gext, gnew, grem, gseq, hread, hext, hnew, hrem, echo;
      std::string wire;  // a row in wire form: its key is replaced
      // An untimed read whose reply serves as the template for the rows written below.
      gate.ask(FFS_READ_KEY, key_no(0) + key_of(0));
      wire = gate.body();
      auto with_key = [&](long i) {
        std::string r = wire;
        // Replaces the key alone. The rest, group included, stays as it was in row 0, whichever
        // row is written.
        r.replace(0, 10, key_of(i));
        return r;
      };
      for (long i = 0; i < ops; ++i) {
        const long k = pick();
        const auto t0 = Clock::now();
        if (gate.ask(FFS_READ_KEY, key_no(0) + key_of(k)) != 0) failed = std::printf("gate read failed\n") != 0;
        gread.add(t0);
        floor.read_by_key(k, &hread);
      }
      for (long i = 0; i < ops; ++i) {
        const long k = pick();
        const std::string key = key_of(k);
        const auto t0 = Clock::now();
        // Two locking reads and a rewrite, the counterpart of the floor's lock, exists and update
        // statements.
        gate.ask(FFS_READ_KEY + FFS_LOCK_OFFSET, key_no(0) + key);
        gate.ask(FFS_READ_UPDATE + FFS_LOCK_OFFSET, key_no(0) + key);
        if (gate.ask(FFS_REWRITE, with_key(k)) != 0) failed = std::printf("gate update failed\n") != 0;
        gext.add(t0);
        floor.extract_write(k, &hext);
      }
      for (long i = 0; i < ops; ++i) {
        // Continues behind the ranges used above: with the defaults 104000 to 105999 for svsqlgate
        // and 106000 to 107999 for the floor.
        const long k = rows + 2 * ops + i;
        const auto t0 = Clock::now();
        // The key is new, so no row is expected and the status is not checked.
        gate.ask(FFS_READ_UPDATE + FFS_LOCK_OFFSET, key_no(0) + key_of(k));
        if (gate.ask(FFS_WRITE_NEW, with_key(k)) != 0) failed = std::printf("gate insert failed\n") != 0;
        gnew.add(t0);
        floor.write_new(rows + 3 * ops + i, &hnew);
      }
      for (long i = 0; i < ops; ++i) {
        const std::string key = key_of(rows + 2 * ops + i);
        const auto t0 = Clock::now();
        gate.ask(FFS_READ_UPDATE + FFS_LOCK_OFFSET, key_no(0) + key);
        if (gate.ask(FFS_REMOVE, key) != 0) failed = std::printf("gate remove failed\n") != 0;
        grem.add(t0);
        floor.remove_row(rows + 3 * ops + i, &hrem);
      }
      // Each sequential READ is one request on the wire: beside a bare
      // loopback round trip of the same sizes, in turn.
      Echo bare;
      // The reply has the size of a header plus one row, like that of a sequential READ. If the
      // echo cannot start, its samples stay empty and the ratio prints as 0.00.
      const bool echoes = bare.start(FFS_REPLY_HEADER + wire.size());
      // Sets the position to the first row outside the timing, so the loop can ask for the next
      // one from its first turn.
      gate.ask(FFS_READ_FIRST, key_no(0));
      for (long i = 0; i < ops * 4; ++i) {
        const auto t0 = Clock::now();
        if (gate.ask(FFS_READ_NEXT, key_no(0)) != 0) break;
        gseq.add(t0);
        if (echoes) bare.trip(&echo);
      }
      gate.ask(FFS_CLOSE, "");
      line("svsqlgate READ KEY=", gread, hread, 2.0);
      line("svsqlgate EXTRACT+WRITE", gext, hext, 2.0);
      line("svsqlgate new WRITE", gnew, hnew, 2.0);
      line("svsqlgate REMOVE", grem, hrem, 2.0);
      // Compared with the floor's batched read from the driver's part; it is not measured again.
      line("svsqlgate sequential", gseq, fseq, 2.0);
      std::printf("  %-22s svsqlgate %8.1f   bare loopback round trip %8.1f   ratio %.2f\n", "sequential on the wire",
                  gseq.pct(0.5), echo.pct(0.5), echo.pct(0.5) > 0 ? gseq.pct(0.5) / echo.pct(0.5) : 0.0);
    }
  }
  // The first READ of a large table beside a small one.
  Times big, small;
  const long large = rows >= 100000 ? 1000000 : rows >= 1000 ? 100000 : 10000;
  for (const long n : {1000L, large}) {
    // Also moves s_table to the new table, which the open_channel calls below then use. large is
    // at least 10,000, so n == 1000 picks out the small table.
    if (!fill(n == 1000 ? "BENCH_S" : "BENCH_B", n)) {
      failed = true;
      break;
    }
    Times& t = n == 1000 ? small : big;
    // The channel is opened anew for each sample so that the READ is the first one on it. The open
    // itself is not timed. With five samples p50 is the middle one.
    for (int r = 0; r < 5; ++r) {
      if (!open_channel(false)) break;
      stmt(local_stmt::READ, nullptr);
      auto t0 = Clock::now();
      op(CHAN_OP_READ);
      t.add(t0);
      close_channel();
    }
  }
  std::printf("  %-22s %ld rows %8.1f   1000 rows %8.1f   ratio %.2f (goal 2.0)\n", "first READ", large,
              big.pct(0.5), small.pct(0.5), small.pct(0.5) > 0 ? big.pct(0.5) / small.pct(0.5) : 0.0);
  // The order matters: the driver's table state is reset while the server still runs, and the
  // cluster is stopped before the folder that holds its files is removed.
  sql_table_reset_all();
  bench_scratch::run_now(pg_stop);
  bench_scratch::remove(s_dir);
  return failed ? 1 : 0;
}

// g_odbc_env must already be allocated. A failed connect is not reported here; it shows when exec
// returns false, as no statement can be run on the connection.
Raw::Raw() {
  g_odbc.SQLAllocConnect(g_odbc_env, &dbc);
  std::string cs = "DSN=PG";
  SQLCHAR out[512];
  SQLSMALLINT n = 0;
  g_odbc.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, out, sizeof out, &n,
                          SQL_DRIVER_NOPROMPT);
}
Raw::~Raw() {
  g_odbc.SQLDisconnect(dbc);
  g_odbc.SQLFreeConnect(dbc);
}
bool Raw::exec(const std::string& sql) {
  SQLHSTMT s = nullptr;
  g_odbc.SQLAllocStmt(dbc, &s);
  const bool good = ok(g_odbc.SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)) &&
                    ok(g_odbc.SQLExecute(s));
  // Errors go to stderr except for a DROP, whose table may not exist yet. The details have to be
  // fetched before SQL_DROP frees the statement they belong to.
  if (!good && sql.compare(0, 5, "DROP ") != 0) {
    SQLCHAR state[6] = {}, text[300] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT n = 0;
    g_odbc.SQLError(g_odbc_env, dbc, s, state, &native, text, sizeof text - 1, &n);
    std::fprintf(stderr, "%s: %s\n", state, text);
  }
  g_odbc.SQLFreeStmt(s, SQL_DROP);
  return good;
}
