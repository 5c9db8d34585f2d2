// Data sources and channel connections: the DEV line's check of a data
// source, the completed connection strings, and one connection per
// channel with its transaction.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "files/native.h"
#include "remote/net_client.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"

namespace {

// Keeps the completed connection strings and the table of channel connections. A DEV line looks
// its entry up in SERVER.MAP, opens the data source once as a test, closes it and stores the
// completed string under the map index. A channel later connects with that string: it takes a free
// slot, reads the driver's properties, turns autocommit off and allocates its statement. Closing,
// dropping and row locking find their connection through g_cur_odbc_conn, so that must name the
// right channel before they are called.
std::string s_completed[NET_SLOT_COUNT];
// Made at the first channel connection: a session that never connects
// neither builds nor destroys the table (several pages of it).
std::unique_ptr<OdbcConn[]> s_conns;

// Zeroes a string's bytes before it lets them go: it may hold a password.
void wipe(std::string* s) {
  // explicit_bzero is not optimised away as a plain memset before a release can be. It covers
  // size() bytes, so a secret must not be shortened before it comes here.
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
  s->shrink_to_fit();
}

// One attribute value of a connection string: braced when it holds a
// character that would end or open an attribute.
void append_value(std::string* out, const char* v, size_t n) {
  bool brace = false;
  for (size_t i = 0; i < n; ++i) brace = brace || v[i] == ';' || v[i] == '{' || v[i] == '}';
  if (!brace) {
    out->append(v, n);
    return;
  }
  out->push_back('{');
  for (size_t i = 0; i < n; ++i) {
    out->push_back(v[i]);
    // A closing brace inside a braced value is doubled, so a}b goes out as {a}}b}.
    if (v[i] == '}') out->push_back('}');
  }
  out->push_back('}');
}

// Makes the shared environment at first need; a failure leaves g_odbc_env null, so the next caller
// tries again. The call goes through g_odbc unchecked, so the library must be bound before.
int alloc_env() {
  if (g_odbc_env != nullptr) return 1;
  const SQLRETURN rc = g_odbc.SQLAllocEnv(&g_odbc_env);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return 1;
  sql_odbc_check(g_odbc_env, nullptr, nullptr, rc);
  g_odbc_env = nullptr;
  g_io_status |= ERRF_FAILED;
  return 0;
}

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The fallback is used only when the driver refuses the question; a 0 it reports itself is passed
// on as 0.
SQLUINTEGER info_u32(SQLHDBC dbc, SQLUSMALLINT what, SQLUINTEGER fallback) {
  SQLUINTEGER v = 0;
  return ok(g_odbc.SQLGetInfo(dbc, what, &v, sizeof v, nullptr)) ? v : fallback;
}

SQLUSMALLINT info_u16(SQLHDBC dbc, SQLUSMALLINT what, SQLUSMALLINT fallback) {
  SQLUSMALLINT v = 0;
  return ok(g_odbc.SQLGetInfo(dbc, what, &v, sizeof v, nullptr)) ? v : fallback;
}

std::string info_text(SQLHDBC dbc, SQLUSMALLINT what) {
  char buf[130] = {};
  SQLSMALLINT n = 0;
  if (!ok(g_odbc.SQLGetInfo(dbc, what, buf, sizeof buf - 1, &n))) return std::string();
  return std::string(buf);
}

// Runs one statement of the connection's own (settings at connect).
void run_direct(OdbcConn* c, const char* text) {
  // Failures are dropped without touching g_io_status, so a setting the server refuses does not
  // fail the connection.
  if (!ok(g_odbc.SQLPrepare(c->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS))) {
    return;
  }
  g_odbc.SQLExecute(c->stmt);
  g_odbc.SQLFreeStmt(c->stmt, SQL_CLOSE);
}

// The first column of a one-row query of the connection's own, as text.
std::string query_text(OdbcConn* c, const char* text) {
  std::string out;
  if (ok(g_odbc.SQLPrepare(c->stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS)) &&
      ok(g_odbc.SQLExecute(c->stmt)) && ok(g_odbc.SQLFetch(c->stmt))) {
    char buf[260] = {};
    SQLLEN n = 0;
    // A NULL column reports a negative length and an empty one 0, so both give the same empty
    // string as a failed query.
    if (ok(g_odbc.SQLGetData(c->stmt, 1, SQL_C_CHAR, buf, sizeof buf, &n)) && n > 0) out = buf;
  }
  // Runs on the failed paths too, because the same statement serves the next query.
  g_odbc.SQLFreeStmt(c->stmt, SQL_CLOSE);
  return out;
}

// The bytes a PostgreSQL session's client encoding cannot carry. Code page
// 1252, the documented setting, leaves five bytes without a character; the
// server would refuse each with a database error in the middle of a
// request, after other statements of it ran.
void note_unstorable(OdbcConn* c) {
  std::memset(c->unstorable, 0, sizeof c->unstorable);
  if (!c->postgres) return;
  std::string enc = query_text(c, "SHOW client_encoding");
  for (char& ch : enc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (enc != "WIN1252") return;
  // Byte 0x81 is 129, which lands in entry 16 of the map as bit 1.
  for (const uint8_t b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) c->unstorable[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
}

// A name as an SQLTables pattern that matches only itself.
std::string escaped(const OdbcConn* c, const std::string& name) {
  // Without an escape the name goes out as a raw pattern that may match other tables;
  // sql_odbc_table_exists sorts those out row by row.
  if (c->escape.empty()) return name;
  std::string out;
  for (const char ch : name) {
    // The last test catches the escape's own first character, so it is escaped as well. With a
    // backslash as escape, a_b becomes a\_b.
    if (ch == '_' || ch == '%' || c->escape.find(ch) == 0) out += c->escape;
    out.push_back(ch);
  }
  return out;
}

}  // namespace

void sql_odbc_lock_wait(OdbcConn* c, int seconds) {
  // The commit below would release a held row, so nothing changes while one is held. lock_wait
  // then keeps its old value, and a later call still sees the difference.
  if (c == nullptr || c->dbc == nullptr || c->held || c->lock_wait == seconds) return;
  if (c->postgres) {
    char set[64];
    const unsigned ms = seconds <= 0 ? 1u : static_cast<unsigned>(seconds) * 1000u;
    std::snprintf(set, sizeof set, "SET lock_timeout = %u", ms);
    run_direct(c, set);
    // Settings made inside a transaction go with it: commit at once.
    sql_odbc_end_transaction(c, 1);
  }
  c->lock_wait = seconds;
}

size_t sql_odbc_entry_name_length(const char* argument, size_t argument_len) {
  const void* colon = std::memchr(argument, ':', argument_len);
  return colon == nullptr ? argument_len : static_cast<size_t>(static_cast<const char*>(colon) - argument);
}

std::string sql_odbc_connection_string(const char* dsn, const char* argument, size_t argument_len) {
  std::string out = "DSN=";
  append_value(&out, dsn, std::strlen(dsn));
  // With dsn sales and argument srv:ann/x;y the result is DSN=sales;UID=ann;PWD={x;y}. An argument
  // without a colon gives the DSN part alone, while srv: with nothing after it gives an empty UID.
  const size_t name = sql_odbc_entry_name_length(argument, argument_len);
  if (name >= argument_len) return out;
  const char* user = argument + name + 1;
  const size_t rest = argument_len - name - 1;
  // The first slash ends the user name, so a password may contain slashes but a user name may not.
  const void* slash = std::memchr(user, '/', rest);
  const size_t user_len = slash == nullptr ? rest : static_cast<size_t>(static_cast<const char*>(slash) - user);
  out += ";UID=";
  append_value(&out, user, user_len);
  if (slash != nullptr) {
    out += ";PWD=";
    append_value(&out, user + user_len + 1, rest - user_len - 1);
  }
  return out;
}

const std::string& sql_odbc_completed_string(int map_index) {
  static const std::string none;
  // An index out of range gives the empty string, which the channel connect then refuses.
  return map_index >= 0 && map_index < NET_SLOT_COUNT ? s_completed[map_index] : none;
}

void sql_odbc_set_completed_string(int map_index, const std::string& text) {
  if (map_index < 0 || map_index >= NET_SLOT_COUNT) return;
  // The old text is zeroed first, since assigning a shorter one would leave its tail in the
  // buffer. For the same reason text must not refer to the stored string itself.
  wipe(&s_completed[map_index]);
  s_completed[map_index] = text;
}

std::string sql_odbc_driver_connect(const char* dsn, const DeviceEntry* device) {
  if (!alloc_env()) return std::string();
  std::string in = sql_odbc_connection_string(dsn, device->argument, device->argument_length);
  SQLHDBC dbc = nullptr;
  SQLRETURN rc = g_odbc.SQLAllocConnect(g_odbc_env, &dbc);
  if (!ok(rc)) {
    sql_odbc_check(g_odbc_env, nullptr, nullptr, rc);
    wipe(&in);
    return std::string();
  }
  // Room beyond the Part's 512 bytes: a cut completed string would be
  // useless for every later connection.
  SQLCHAR out[1024] = {};
  SQLSMALLINT out_len = 0;
  rc = g_odbc.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                               static_cast<SQLSMALLINT>(in.size()), out, sizeof out, &out_len,
                               SQL_DRIVER_COMPLETE);
  std::string result;
  if (ok(rc)) {
    // out_len is the full length the driver had to return, so 1024 or more means out was cut. In
    // that case, or when nothing came back, the string that was sent is kept instead.
    result = out_len > 0 && static_cast<size_t>(out_len) < sizeof out ? reinterpret_cast<char*>(out) : in;
    g_odbc.SQLDisconnect(dbc);
  } else if (rc == SQL_ERROR) {
    char text[300];
    // The text names the DSN only, because the connection string may hold the password.
    std::snprintf(text, sizeof text, "Data source %s, Not Defined!", dsn);
    g_odbc_message_box("ODBC Error", text, 0);
  } else {
    sql_odbc_check(g_odbc_env, dbc, nullptr, rc);
  }
  g_odbc.SQLFreeConnect(dbc);
  // Both local buffers may hold the password; result carries it on to the caller, who has to wipe
  // that copy.
  explicit_bzero(out, sizeof out);
  wipe(&in);
  return result;
}

int sql_odbc_connect(DeviceEntry* device) {
  if (!sql_odbc_bound()) {
    std::fprintf(stderr, "ODBC: the driver manager %s could not be loaded\n", g_odbc_library_name);
    std::fflush(stderr);
    return 1;
  }
  if (!alloc_env()) return 1;
  net_read_server_map();
  const size_t name_len = sql_odbc_entry_name_length(device->argument, device->argument_length);
  int found = -1;
  for (int i = 0; i < g_server_map_count && found < 0; ++i) {
    const char* name = g_server_map[i].name;
    // Length and bytes must both agree, so srv does not match srv2 and case counts. The first
    // match in the map wins.
    if (name != nullptr && std::strlen(name) == name_len && std::memcmp(name, device->argument, name_len) == 0) {
      found = i;
    }
  }
  if (found < 0) {
    char text[300];
    std::snprintf(text, sizeof text, "Server %.*s, not found in SERVER.MAP!", static_cast<int>(name_len),
                  device->argument);
    g_odbc_message_box("Error", text, 2);
    return 1;
  }
  const char* dsn = g_server_map[found].host != nullptr ? g_server_map[found].host : "";
  std::string completed = sql_odbc_driver_connect(dsn, device);
  if (completed.empty()) return 1;
  // The index found here is the key by which a channel later asks for the string.
  sql_odbc_set_completed_string(found, completed);
  wipe(&completed);
  return 0;
}

OdbcConn* sql_odbc_conn(uint32_t handle) {
  // Handle 1 is slot 0. A released slot answers null, but once it is taken again the old number
  // reaches the new connection.
  if (handle == 0 || handle > ODBC_CONN_MAX || s_conns == nullptr || !s_conns[handle - 1].in_use) return nullptr;
  return &s_conns[handle - 1];
}

int sql_odbc_channel_connect(int map_index) {
  return sql_odbc_channel_connect_string(sql_odbc_completed_string(map_index));
}

int sql_odbc_channel_connect_string(const std::string& connection) {
  // Cleared at the start so that the early failure returns leave the channel without a connection.
  g_cur_odbc_conn = 0;
  g_cur_odbc_stmt = 0;
  g_cur_sql_stmt_limit = 30000;
  if (!sql_odbc_bound() || connection.empty()) {
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
    return 0;
  }
  if (!alloc_env()) return 0;
  if (s_conns == nullptr) s_conns = std::make_unique<OdbcConn[]>(ODBC_CONN_MAX);
  int slot = -1;
  for (int i = 0; i < ODBC_CONN_MAX && slot < 0; ++i) {
    if (!s_conns[i].in_use) slot = i;
  }
  if (slot < 0) {
    g_io_status |= ERRF_FAILED | ERRF_CAPACITY;
    return 0;
  }
  OdbcConn* c = &s_conns[slot];
  *c = OdbcConn{};
  SQLRETURN rc = g_odbc.SQLAllocConnect(g_odbc_env, &c->dbc);
  if (!ok(rc)) {
    sql_odbc_check(g_odbc_env, nullptr, nullptr, rc);
    g_io_status |= ERRF_FAILED;
    return 0;
  }
  // Set only after the handle was allocated, so a failure above leaves the slot free.
  c->in_use = 1;
  g_cur_odbc_conn = static_cast<uint32_t>(slot + 1);
  // The cursor library can be chosen only before the connection is made, so this has to precede
  // SQLDriverConnect.
  rc = g_odbc.SQLSetConnectOption(c->dbc, SQL_ODBC_CURSORS, SQL_CUR_USE_IF_NEEDED);
  if (sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc) != 0) {
    g_odbc.SQLFreeConnect(c->dbc);
    *c = OdbcConn{};
    g_cur_odbc_conn = 0;
    g_io_status |= ERRF_FAILED;
    return 0;
  }
  // SQLDriverConnect takes a writable buffer; a copy keeps the stored string whole and can be
  // wiped straight after the call.
  std::string text = connection;
  SQLCHAR out[1024] = {};
  SQLSMALLINT out_len = 0;
  rc = g_odbc.SQLDriverConnect(c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                               static_cast<SQLSMALLINT>(text.size()), out, sizeof out, &out_len,
                               SQL_DRIVER_COMPLETE_REQUIRED);
  explicit_bzero(out, sizeof out);
  wipe(&text);
  // Nothing is connected at this point, so freeing the handle is enough; sql_odbc_drop_connection
  // would also disconnect.
  if (sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc) != 0) {
    g_io_status |= ERRF_FAILED;
    g_odbc.SQLFreeConnect(c->dbc);
    *c = OdbcConn{};
    g_cur_odbc_conn = 0;
    return 0;
  }
  const SQLUINTEGER limit = info_u32(c->dbc, SQL_MAX_STATEMENT_LEN, 30000);
  c->stmt_limit = limit;
  g_cur_sql_stmt_limit = limit;
  c->max_name = info_u16(c->dbc, SQL_MAX_COLUMN_NAME_LEN, 32);
  c->not_null = (info_u16(c->dbc, SQL_NON_NULLABLE_COLUMNS, 0) & 1) != 0;
  c->lock_types = static_cast<uint8_t>(info_u32(c->dbc, SQL_LOCK_TYPES, 0));
  c->cursors_survive = info_u16(c->dbc, SQL_CURSOR_COMMIT_BEHAVIOR, SQL_CB_PRESERVE) == SQL_CB_PRESERVE;
  const std::string quote = info_text(c->dbc, SQL_IDENTIFIER_QUOTE_CHAR);
  // A driver that has no quoting reports a blank. That, an empty answer or one longer than a
  // character falls back to the double quote.
  c->quote = quote.size() == 1 && quote[0] != ' ' ? quote[0] : '"';
  c->postgres = strcasecmp(info_text(c->dbc, SQL_DBMS_NAME).c_str(), "PostgreSQL") == 0;
  rc = g_odbc.SQLSetConnectOption(c->dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  if (sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc) != 0) {
    g_io_status |= ERRF_FAILED;
    // The connection is live from here on, so failures go through the drop, which disconnects
    // before it frees. It finds the slot by g_cur_odbc_conn, set above.
    sql_odbc_drop_connection();
    return 0;
  }
  rc = g_odbc.SQLAllocStmt(c->dbc, &c->stmt);
  if (sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc) != 0) {
    // Keeps sql_odbc_drop_connection from freeing a statement that was never allocated.
    c->stmt = nullptr;
    g_io_status |= ERRF_FAILED;
    sql_odbc_drop_connection();
    return 0;
  }
  // Both handles carry the same number, as the statement lives in the connection's slot.
  g_cur_odbc_stmt = g_cur_odbc_conn;
  // The statement options are wishes: a driver that refuses one (psqlODBC
  // answers SQL_CONCUR_LOCK with 01S02) must not fail every open.
  const ErrorFlagWord before = g_io_status;
  if (!ok(g_odbc.SQLSetStmtOption(c->stmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC))) {
    g_odbc.SQLSetStmtOption(c->stmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC);
  }
  if (!ok(g_odbc.SQLSetStmtOption(c->stmt, SQL_CONCURRENCY, SQL_CONCUR_LOCK))) {
    g_odbc.SQLSetStmtOption(c->stmt, SQL_CONCURRENCY, SQL_CONCUR_LOCK);
  }
  g_odbc.SQLSetStmtOption(c->stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
  g_io_status = before;
  c->escape = info_text(c->dbc, SQL_SEARCH_PATTERN_ESCAPE);
  if (c->postgres) c->schema = query_text(c, "SELECT current_schema()");
  note_unstorable(c);
  // Marks that no bound is in force yet, so a bound of 0 or more counts as a change in
  // sql_odbc_lock_wait.
  c->lock_wait = -1;
  // With autocommit off, the queries above may have opened a transaction; it is ended before the
  // lock wait is set.
  sql_odbc_end_transaction(c, 1);
  sql_odbc_lock_wait(c, g_waitlock);
  return 1;
}

int sql_odbc_close_cursor(SQLHSTMT stmt) {
  if (stmt == nullptr) return 1;
  // SQL_CLOSE discards the cursor and its pending rows, and SQL_UNBIND detaches the column buffers
  // so that a later fetch cannot write into them. The statement itself stays allocated.
  g_odbc.SQLFreeStmt(stmt, SQL_CLOSE);
  g_odbc.SQLFreeStmt(stmt, SQL_UNBIND);
  return 1;
}

void sql_odbc_end_transaction(OdbcConn* c, int commit) {
  if (c == nullptr || c->dbc == nullptr) return;
  const SQLRETURN rc = g_odbc.SQLTransact(g_odbc_env, c->dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (!ok(rc)) sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc);
  // The row counts as released even when SQLTransact failed; that failure shows only in
  // g_io_status.
  c->held = 0;
  c->held_key.clear();
}

void sql_odbc_drop_connection() {
  OdbcConn* c = sql_odbc_conn(g_cur_odbc_conn);
  if (c != nullptr) {
    // The order is fixed: statement, disconnect, connection handle. Each result adds its status
    // bits, but a failure does not stop the later steps.
    if (c->stmt != nullptr) sql_odbc_check(g_odbc_env, c->dbc, nullptr, g_odbc.SQLFreeStmt(c->stmt, SQL_DROP));
    sql_odbc_check(g_odbc_env, c->dbc, nullptr, g_odbc.SQLDisconnect(c->dbc));
    sql_odbc_check(g_odbc_env, nullptr, nullptr, g_odbc.SQLFreeConnect(c->dbc));
    *c = OdbcConn{};
  }
  g_cur_odbc_conn = 0;
  g_cur_odbc_stmt = 0;
}

int sql_odbc_close_channel() {
  OdbcConn* c = sql_odbc_conn(g_cur_odbc_conn);
  int result = 1;
  if (c != nullptr) {
    // The mapper forgets the channel's table (and frees its statements)
    // while the connection still stands.
    uint8_t close[10] = {0, 6, 0, 1, static_cast<uint8_t>(g_channel_no >> 8), static_cast<uint8_t>(g_channel_no)};
    // The request carries the channel number high byte first: channel 300 goes out as 1 and 44.
    // The saved status is put back afterwards, so the outcome of this inner request does not show.
    const ErrorFlagWord before = g_io_status;
    sql_process_request(close, sizeof close, 1);
    g_io_status = before;
    // Comes before SQLDisconnect, which refuses to close a connection with an open transaction.
    sql_odbc_end_transaction(c, 0);
    if (c->stmt != nullptr) g_odbc.SQLFreeStmt(c->stmt, SQL_DROP);
    if (!ok(g_odbc.SQLDisconnect(c->dbc))) result = 0;
    if (!ok(g_odbc.SQLFreeConnect(c->dbc))) result = 0;
    *c = OdbcConn{};
  }
  // Assigned instead of added: a failed close replaces whatever bits were set before.
  if (result == 0) g_io_status = ERRF_FAILED;
  g_cur_odbc_conn = 0;
  g_cur_odbc_stmt = 0;
  return result;
}

int sql_odbc_max_name_length() {
  const OdbcConn* c = sql_odbc_conn(g_cur_odbc_conn);
  // 32 stands in both when there is no connection and when the driver reported 0.
  return c == nullptr || c->max_name == 0 ? 32 : c->max_name;
}

int sql_odbc_not_null_supported() {
  const OdbcConn* c = sql_odbc_conn(g_cur_odbc_conn);
  return c != nullptr && c->not_null;
}

void sql_odbc_lock_row(SQLHSTMT stmt) {
  const OdbcConn* c = sql_odbc_conn(g_cur_odbc_conn);
  // A driver that does not report exclusive locks is passed over without setting any status.
  if (c == nullptr || (c->lock_types & SQL_LCK_EXCLUSIVE) == 0) return;
  // Works on row 1 of the current rowset. An error closes the statement's cursor through
  // sql_odbc_check, and the caller learns of it only from g_io_status.
  sql_odbc_check(g_odbc_env, c->dbc, stmt, g_odbc.SQLSetPos(stmt, 1, SQL_POSITION, SQL_LOCK_EXCLUSIVE));
}

int sql_odbc_table_exists(OdbcConn* c, const char* name, size_t len) {
  SQLHSTMT st = nullptr;
  // A statement of its own keeps the search from disturbing the cursor on the channel's statement.
  if (!ok(g_odbc.SQLAllocStmt(c->dbc, &st))) return -1;
  std::string n = escaped(c, std::string(name, len));
  std::string schema = c->schema.empty() ? std::string() : escaped(c, c->schema);
  // A null schema pattern leaves the search unrestricted; it is used where no schema was learnt at
  // connect.
  SQLRETURN rc = g_odbc.SQLTables(st, nullptr, 0, schema.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(schema.data()),
                                  static_cast<SQLSMALLINT>(schema.size()), reinterpret_cast<SQLCHAR*>(n.data()),
                                  static_cast<SQLSMALLINT>(n.size()), nullptr, 0);
  int found = ok(rc) ? 0 : -1;
  if (!ok(rc)) sql_odbc_check(g_odbc_env, c->dbc, st, rc);
  // Every row is looked at: a pattern the driver does not escape still
  // finds the exact name among its matches.
  while (found == 0 && ok(g_odbc.SQLFetch(st))) {
    char got[260] = {};
    SQLLEN got_len = 0;
    // Column 3 is the table name. Comparing the reported length as well keeps a longer name with
    // the same beginning from matching.
    if (!ok(g_odbc.SQLGetData(st, 3, SQL_C_CHAR, got, sizeof got, &got_len)) || got_len != static_cast<SQLLEN>(len) ||
        std::memcmp(got, name, len) != 0) {
      continue;
    }
    if (!c->schema.empty()) {
      char owner[260] = {};
      SQLLEN owner_len = 0;
      // Column 2 is the schema. It is compared exactly, because it too went out as a pattern and
      // may have matched others.
      if (!ok(g_odbc.SQLGetData(st, 2, SQL_C_CHAR, owner, sizeof owner, &owner_len)) || owner_len <= 0 ||
          c->schema != std::string(owner, static_cast<size_t>(owner_len))) {
        continue;
      }
    }
    found = 1;
  }
  // Reached after an error as well: sql_odbc_check closes only the cursor, and the handle still
  // has to be freed.
  g_odbc.SQLFreeStmt(st, SQL_DROP);
  return found;
}
