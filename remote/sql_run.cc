// Prepared statements, bound values, fetched rows and type names.
#include "remote/sql_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dictionary/dictionary.h"

namespace {

// Runs generated SQL on a channel's ODBC connection and turns the fetched rows into column values.
// A request passes through prepare, which returns an index into the table state's statement cache,
// then execute, which binds the values, and then fetch or the row count. The describe step comes
// before the first execute, because both the parameter and the result bindings are chosen from the
// column types it stores. An index stays good until a later prepare takes over its slot or the
// cache is dropped. Failures are reported through return values and bits added to g_io_status.
constexpr SQLLEN PIECE = 64000;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

bool is_float(SQLSMALLINT t) { return t == SQL_REAL || t == SQL_FLOAT || t == SQL_DOUBLE; }
bool is_integer(SQLSMALLINT t) { return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIT; }
bool is_timestamp(SQLSMALLINT t) {
  return t == SQL_TIMESTAMP || t == SQL_DATE || t == SQL_TYPE_TIMESTAMP || t == SQL_TYPE_DATE;
}
bool is_time(SQLSMALLINT t) { return t == SQL_TIME || t == SQL_TYPE_TIME; }

// SQL_DROP gives back the handle with its cursor and bindings. The null left behind marks the slot
// as empty, so a second call does nothing.
void free_prepared(SqlPrepared* p) {
  if (p->stmt != nullptr) g_odbc.SQLFreeStmt(p->stmt, SQL_DROP);
  p->stmt = nullptr;
}

// A statement whose execution the database refused is not used again:
// the driver's state of the failed execution (its parameters, its result)
// stays with the handle and would answer a later execution of the same
// text. The slot stays, empty, so that no other index moves.
void retire_prepared(SqlTableState* st, int idx) {
  SqlPrepared* p = &st->prepared[static_cast<size_t>(idx)];
  free_prepared(p);
  *p = SqlPrepared{};
  if (st->rs == idx) st->rs = -1;
}

// A text value holding a byte the session's character set cannot carry.
bool unstorable(const OdbcConn* c, const std::string& text) {
  for (const char ch : text) {
    const uint8_t b = static_cast<uint8_t>(ch);
    if ((c->unstorable[b >> 3] >> (b & 7)) & 1) return true;
  }
  return false;
}

// Binds the result columns once per prepared statement, each to a buffer
// of its field's text width: a long value is cut there, never written past.
void bind_columns(SqlTableState* st, SqlPrepared* p) {
  p->col_buf.assign(p->ncols, {});
  p->col_len.assign(p->ncols, 0);
  p->col_ctype.assign(p->ncols, SQL_C_CHAR);
  for (uint16_t i = 0; i < p->ncols; ++i) {
    const SqlColumn& c = st->cols[i];
    SQLSMALLINT ctype = SQL_C_CHAR;
    // One byte more than the width, for the terminating zero the driver adds to character data.
    size_t size = c.width + 1u;
    // A long text column is left unbound with an empty buffer, and fetch must not look at its
    // col_buf or col_len entry.
    if (c.long_text) {
      p->col_ctype[i] = SQL_C_CHAR;
      continue;  // through SQLGetData
    }
    if (c.kind == SQL_KIND_NUMERIC) {
      if (is_float(c.sql_type)) {
        ctype = SQL_C_DOUBLE, size = sizeof(double);
      } else if (is_integer(c.sql_type)) {
        ctype = SQL_C_LONG, size = sizeof(SQLINTEGER);
      } else {
        // Any other numeric type is fetched as decimal text, so its digits do not pass through a
        // double.
        size = 80;
      }
    } else if (c.kind == SQL_KIND_DATE) {
      if (is_timestamp(c.sql_type)) {
        ctype = SQL_C_TIMESTAMP, size = sizeof(TIMESTAMP_STRUCT);
      } else if (is_time(c.sql_type)) {
        ctype = SQL_C_TIME, size = sizeof(TIME_STRUCT);
      }
    }
    p->col_ctype[i] = ctype;
    p->col_buf[i].assign(size, 0);
    g_odbc.SQLBindCol(p->stmt, static_cast<SQLUSMALLINT>(i + 1), ctype, p->col_buf[i].data(),
                      static_cast<SQLLEN>(size), &p->col_len[i]);
  }
  p->bound_cols = 1;
}

// Trims blanks at both ends, so "  12.50 " becomes "12.50". Only a value in exponent form, such as
// "1.5E+3", goes through a double to be written with the column's decimals; other text keeps its
// digits as they came.
std::string decimal_text(const char* t, size_t n, int decimals) {
  std::string s(t, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (s.find_first_of("eE") != std::string::npos) {
    const double v = std::strtod(s.c_str(), nullptr);
    return sql_number_from_c(SQL_C_DOUBLE, &v, decimals);
  }
  return s;
}

}  // namespace

// Returns the statement's index in the cache, or -1 with the failure bits set. ncols is the number
// of result columns, 0 for a statement without a result set; result column i must belong to
// st->cols[i], because binding and fetching pair them by position.
int sql_run_prepare(SqlTableState* st, OdbcConn* c, const SqlStatement& s, uint16_t ncols) {
  // The extra byte counts a terminating zero, so the longest text accepted is 29999 bytes.
  if (s.text.size() + 1 > SQL_TEXT_MAX) {
    g_odbc_message_box("SQL Error", "Generated SQL Statement Too Long!", 2);
    g_io_status |= ERRF_FAILED | ERRF_FOREIGN;
    return -1;
  }
  // The debug text is built only when a box (bit 2) or the log (bit 4) wants it. This comes before
  // the cache lookup, so reused statements are shown too.
  if ((g_odbc_errors & 6) != 0) {
    const std::string shown = sql_debug_text(s);
    if ((g_odbc_errors & 2) != 0) g_odbc_message_box("Debug SQL", shown.c_str(), 0);
    if ((g_odbc_errors & 4) != 0) sql_odbc_log_append((shown + "\n").c_str());
  }
  // Advanced before use, so a live statement's last_use is at least 1 and ranks after a retired
  // slot's 0.
  ++st->use_clock;
  for (size_t i = 0; i < st->prepared.size(); ++i) {
    // Values are bound and not part of the text, so equal text means the same statement whatever
    // its parameters. A cursor still open on it is left for execute to close.
    if (st->prepared[i].stmt != nullptr && st->prepared[i].text == s.text) {
      st->prepared[i].last_use = st->use_clock;
      return static_cast<int>(i);
    }
  }
  if (c->stmt_limit != 0 && s.text.size() > c->stmt_limit) {
    g_odbc_message_box("SQL Error", "Generated SQL Statement Too Long!", 2);
  }
  SqlPrepared p;
  p.text = s.text;
  p.ncols = ncols;
  p.last_use = st->use_clock;
  SQLRETURN rc = g_odbc.SQLAllocStmt(c->dbc, &p.stmt);
  if (!ok(rc)) {
    sql_odbc_check(g_odbc_env, c->dbc, nullptr, rc);
    g_io_status |= ERRF_FAILED;
    return -1;
  }
  // The calls here expect a final result, and nothing in them polls for a statement that is still
  // executing.
  g_odbc.SQLSetStmtOption(p.stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
  rc = g_odbc.SQLPrepare(p.stmt, reinterpret_cast<SQLCHAR*>(p.text.data()), static_cast<SQLINTEGER>(p.text.size()));
  if (!ok(rc)) {
    // The check comes before the free because it needs the handle to read the diagnostics.
    sql_odbc_check(g_odbc_env, c->dbc, p.stmt, rc);
    g_io_status |= ERRF_FAILED;
    free_prepared(&p);
    return -1;
  }
  // Eviction waits until the new statement has been prepared, so a failed prepare costs no cached
  // one. The least recently used slot is overwritten in place, which keeps the other indexes
  // valid; if it held the open result set, that set is gone and rs must say so.
  if (st->prepared.size() >= SQL_CACHE_MAX) {
    size_t old = 0;
    for (size_t i = 1; i < st->prepared.size(); ++i) {
      if (st->prepared[i].last_use < st->prepared[old].last_use) old = i;
    }
    free_prepared(&st->prepared[old]);
    if (st->rs == static_cast<int>(old)) st->rs = -1;
    st->prepared[old] = std::move(p);
    return static_cast<int>(old);
  }
  st->prepared.push_back(std::move(p));
  return static_cast<int>(st->prepared.size() - 1);
}

// Returns 1 when the statement ran, even if it touched no row, and 0 when it was refused, with the
// status set. After a database or binding error the slot is retired, so the caller has to prepare
// again before another try.
int sql_run_execute(SqlTableState* st, OdbcConn* c, int idx, const SqlStatement& s) {
  SqlPrepared* p = &st->prepared[static_cast<size_t>(idx)];
  // A statement with an open cursor cannot be executed again. SQL_CLOSE discards the pending rows
  // but keeps the prepared text and the bindings, which is why rs is cleared while the bindings
  // are reused.
  g_odbc.SQLFreeStmt(p->stmt, SQL_CLOSE);
  if (st->rs == idx) st->rs = -1;
  // Sized before any pointer is handed out: the buffers must not move
  // between binding and execution.
  if (p->param_buf.size() != s.params.size()) {
    p->param_buf.assign(s.params.size(), std::string());
    p->param_len.assign(s.params.size(), 0);
    p->bound.assign(s.params.size(), SqlPrepared::Binding{});
  }
  // Every value is checked before the first one is bound, so a refusal leaves the statement usable
  // and its slot is not retired. Only text columns and parameters without a column are checked.
  for (const SqlParam& prm : s.params) {
    const SqlColumn* col = prm.col >= 0 && static_cast<size_t>(prm.col) < st->cols.size() ? &st->cols[prm.col] : nullptr;
    if ((col == nullptr || col->kind == SQL_KIND_TEXT) && unstorable(c, prm.value.text)) {
      g_io_status |= ERRF_FAILED | ERRF_DATANAME_VALUE;  // refused as a zero byte is: nothing reaches SQL
      return 0;
    }
  }
  for (size_t i = 0; i < s.params.size(); ++i) {
    const SqlParam& prm = s.params[i];
    const SqlColumn* col = prm.col >= 0 && static_cast<size_t>(prm.col) < st->cols.size() ? &st->cols[prm.col] : nullptr;
    SQLSMALLINT ctype = SQL_C_CHAR;
    SQLSMALLINT stype = SQL_VARCHAR;
    SQLULEN size;
    SQLSMALLINT digits = 0;
    std::string& buf = p->param_buf[i];
    // A date column not yet described (sql_type 0) is treated as a timestamp.
    if (col != nullptr && col->kind == SQL_KIND_DATE && is_timestamp(col->sql_type == 0 ? SQL_TIMESTAMP : col->sql_type)) {
      ctype = SQL_C_TIMESTAMP;
      stype = SQL_TIMESTAMP;
      buf.assign(reinterpret_cast<const char*>(&prm.value.ts), sizeof(TIMESTAMP_STRUCT));
      // The size counts the characters of yyyy-mm-dd hh:mm:ss, and digits stays 0 because no
      // fraction is sent.
      size = 19;
    } else if (col != nullptr && col->kind == SQL_KIND_NUMERIC) {
      // Numbers travel as decimal text and the driver converts them to the column's type, or to
      // double when that type is not known.
      stype = col->sql_type != 0 ? col->sql_type : SQL_DOUBLE;
      buf = prm.value.text;
      size = 40;
      const int d = sql_field_decimals(col->desc);
      digits = static_cast<SQLSMALLINT>(d < 0 ? 0 : d);
    } else {
      if (col != nullptr && col->sql_type != 0 && !is_timestamp(col->sql_type) && !is_time(col->sql_type)) {
        stype = col->sql_type;
      }
      buf = prm.value.text;
      // Using the column's width keeps the size steady between executes: in a column 30 wide,
      // texts of 5 and 12 bytes both bind as 30. A longer value binds with its own length, and an
      // empty one with at least 1.
      size = col != nullptr && col->width > buf.size() ? col->width : buf.size();
      if (size < 1) size = 1;
    }
    // Stored on every execute, even when the binding is kept, because the driver reads the current
    // length through the bound address.
    p->param_len[i] = static_cast<SQLLEN>(buf.size());
    // Room for 64 bytes moves short values out of the string's internal storage and lets them
    // change length without a new buffer, so the comparison below usually finds the binding
    // unchanged.
    if (buf.capacity() < 64) buf.reserve(64);
    SqlPrepared::Binding want{ctype, stype, digits, size, buf.data(), static_cast<SQLLEN>(buf.capacity())};
    SqlPrepared::Binding& had = p->bound[i];
    if (had.ctype == want.ctype && had.stype == want.stype && had.digits == want.digits && had.size == want.size &&
        had.buffer == want.buffer && had.room == want.room) {
      continue;
    }
    had = want;
    const SQLRETURN rc = g_odbc.SQLBindParameter(p->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype,
                                                 stype, size, digits, buf.data(), want.room, &p->param_len[i]);
    if (!ok(rc)) {
      sql_odbc_check(g_odbc_env, c->dbc, p->stmt, rc);
      g_io_status |= ERRF_FAILED;
      retire_prepared(st, idx);
      return 0;
    }
  }
  const SQLRETURN rc = g_odbc.SQLExecute(p->stmt);
  // Tested ahead of the general check, so that an UPDATE or DELETE matching no row is not taken
  // for a failure and its statement is not retired.
  if (rc == SQL_NO_DATA_FOUND) return 1;  // a searched change that touched nothing
  if (sql_odbc_check(g_odbc_env, c->dbc, p->stmt, rc) != 0) {
    g_io_status |= ERRF_FAILED;
    retire_prepared(st, idx);
    return 0;
  }
  // Done once per handle, as the bindings outlast SQL_CLOSE; a retired slot starts again with
  // bound_cols 0.
  if (p->ncols != 0 && !p->bound_cols) bind_columns(st, p);
  return 1;
}

// Returns 1 with the row filled, 0 when no row is left and -1 on failure. After -1 the row may be
// partly filled and must not be used.
int sql_run_fetch(SqlTableState* st, OdbcConn* c, int idx, SqlRow* row) {
  SqlPrepared* p = &st->prepared[static_cast<size_t>(idx)];
  const SQLRETURN rc = g_odbc.SQLFetch(p->stmt);
  if (rc == SQL_NO_DATA_FOUND) {
    sql_odbc_check(g_odbc_env, c->dbc, p->stmt, rc);
    return 0;
  }
  if (sql_odbc_check(g_odbc_env, c->dbc, p->stmt, rc) != 0) {
    g_io_status |= ERRF_FAILED;
    return -1;
  }
  // Fresh values clear any null mark or text left from the previous row.
  row->assign(p->ncols, SqlValue{});
  for (uint16_t i = 0; i < p->ncols; ++i) {
    const SqlColumn& col = st->cols[i];
    SqlValue& v = (*row)[i];
    if (col.long_text) {
      // Long text in pieces, never more than a text row holds.
      std::string whole;
      // One byte more than PIECE, for the terminating zero of each piece.
      std::vector<char> piece(static_cast<size_t>(PIECE) + 1);
      for (;;) {
        SQLLEN got = 0;
        const SQLRETURN r = g_odbc.SQLGetData(p->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, piece.data(),
                                              PIECE + 1, &got);
        if (r == SQL_NO_DATA_FOUND) break;
        if (!ok(r)) {
          sql_odbc_check(g_odbc_env, c->dbc, p->stmt, r);
          g_io_status |= ERRF_FAILED;
          return -1;
        }
        if (got == SQL_NULL_DATA) {
          v.null = 1;
          break;
        }
        // got is the length still to come before this call, not the bytes delivered, so it is
        // capped at PIECE. For a text of 150000 bytes got is 150000, 86000 and 22000, and the
        // appended pieces are 64000, 64000 and 22000.
        const size_t n = got == SQL_NO_TOTAL || got > PIECE ? static_cast<size_t>(PIECE) : static_cast<size_t>(got);
        whole.append(piece.data(), n);
        if (whole.size() > SQL_TEXT_FIELD_MAX) {
          g_io_status |= ERRF_FAILED | ERRF_END_OF_RECORD;
          return -1;
        }
        // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means the text was cut and the
        // loop goes on.
        if (r == SQL_SUCCESS) break;
      }
      v.text = whole;
      continue;
    }
    const SQLLEN len = p->col_len[i];
    const std::vector<uint8_t>& b = p->col_buf[i];
    if (len == SQL_NULL_DATA) {
      v.null = 1;
      continue;
    }
    // The length reported for a cut value is that of the whole value. With a column 10 wide the
    // buffer has 11 bytes, so a stored value of 25 gives 10, leaving out the terminating zero.
    const size_t have = len == SQL_NO_TOTAL || len < 0 || static_cast<size_t>(len) >= b.size() ? b.size() - 1
                                                                                                 : static_cast<size_t>(len);
    switch (p->col_ctype[i]) {
      case SQL_C_TIMESTAMP: std::memcpy(&v.ts, b.data(), sizeof v.ts); break;
      case SQL_C_TIME: v.text.assign(reinterpret_cast<const char*>(b.data()), sizeof(TIME_STRUCT)); break;
      case SQL_C_DOUBLE:
      case SQL_C_LONG: v.text = sql_number_from_c(p->col_ctype[i], b.data(), sql_field_decimals(col.desc)); break;
      default:
        if (col.kind == SQL_KIND_NUMERIC) {
          v.text = decimal_text(reinterpret_cast<const char*>(b.data()), have, sql_field_decimals(col.desc));
        } else if (col.kind == SQL_KIND_DATE) {
          // A date column the data source keeps as text: the field's text.
          if (sql_date_from_text(reinterpret_cast<const char*>(b.data()), have, dict_attr_value_kind(col.desc),
                                 &v.ts) <= 0) {
            v.null = 1;
          }
        } else {
          v.text.assign(reinterpret_cast<const char*>(b.data()), have);
        }
        break;
    }
  }
  return 1;
}

// Meaningful after an execute on the same index and before its slot is used again; -1 means that
// the count is not known.
long sql_run_row_count(OdbcConn*, int idx, SqlTableState* st) {
  SQLLEN n = -1;
  if (!ok(g_odbc.SQLRowCount(st->prepared[static_cast<size_t>(idx)].stmt, &n))) return -1;
  return static_cast<long>(n);
}

// Accepts -1, so a caller may pass rs without testing it.
void sql_run_close_cursor(SqlTableState* st, int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= st->prepared.size()) return;
  g_odbc.SQLFreeStmt(st->prepared[static_cast<size_t>(idx)].stmt, SQL_CLOSE);
  if (st->rs == idx) st->rs = -1;
}

// Every index handed out earlier becomes invalid, and so does the open result set.
void sql_run_drop_all(SqlTableState* st) {
  for (SqlPrepared& p : st->prepared) free_prepared(&p);
  st->prepared.clear();
  st->rs = -1;
}

// Learns the columns' SQL types from a SELECT that is prepared but not executed. It runs on the
// connection's own statement, so it takes no cache slot and disturbs no cached cursor. described
// is set only after all columns are known, so a failure is tried again at the next call.
int sql_run_describe(SqlTableState* st, OdbcConn* c) {
  if (st->described) return 1;
  std::string text = "SELECT ";
  for (size_t i = 0; i < st->cols.size(); ++i) {
    if (i != 0) text += ",";
    text += sql_quote(st->cols[i].name, c->quote);
  }
  text += " FROM " + sql_quote(st->table, c->quote) + " WHERE 1=0";
  g_odbc.SQLFreeStmt(c->stmt, SQL_CLOSE);
  SQLRETURN rc = g_odbc.SQLPrepare(c->stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  if (sql_odbc_check(g_odbc_env, c->dbc, c->stmt, rc) != 0) {
    g_io_status |= ERRF_FAILED;
    return 0;
  }
  for (size_t i = 0; i < st->cols.size(); ++i) {
    SQLLEN type = 0;
    // The SELECT lists the columns in the order of st->cols, so result column i + 1 describes
    // cols[i].
    rc = g_odbc.SQLColAttributes(c->stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_COLUMN_TYPE, nullptr, 0, nullptr, &type);
    if (sql_odbc_check(g_odbc_env, c->dbc, c->stmt, rc) != 0) {
      g_io_status |= ERRF_FAILED;
      return 0;
    }
    st->cols[i].sql_type = static_cast<SQLSMALLINT>(type);
  }
  g_odbc.SQLFreeStmt(c->stmt, SQL_CLOSE);
  st->described = 1;
  return 1;
}

// Returns the data source's own name for an SQL type, or an empty string when it offers none that
// can be used. The answer is kept on the connection, so the catalogue is asked once per type.
std::string sql_odbc_type_name(OdbcConn* c, SQLSMALLINT type) {
  for (const auto& known : c->type_names) {
    if (known.first == type) return known.second;
  }
  std::string name;
  SQLHSTMT st = nullptr;
  if (ok(g_odbc.SQLAllocStmt(c->dbc, &st))) {
    // The first name the data source offers, passing over zoned forms
    // (a record's dates carry no zone).
    while (ok(g_odbc.SQLGetTypeInfo(st, type)) && ok(g_odbc.SQLFetch(st))) {
      char buf[130] = {};
      SQLLEN n = 0;
      if (ok(g_odbc.SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &n)) && n > 0) name = buf;
      const bool zoned = name.find("tz") != std::string::npos || name.find("zone") != std::string::npos;
      if (zoned && ok(g_odbc.SQLFetch(st))) {
        char other[130] = {};
        if (ok(g_odbc.SQLGetData(st, 1, SQL_C_CHAR, other, sizeof other, &n)) && n > 0) name = other;
      }
      // A VARCHAR type that takes creation parameters (result column 6) needs a length, and gets
      // the largest one reported (column 3): "varchar" with 255 becomes "varchar(255)".
      if (type == SQL_VARCHAR && !name.empty()) {
        char params[130] = {};
        SQLINTEGER precision = 0;
        SQLLEN m = 0;
        if (ok(g_odbc.SQLGetData(st, 3, SQL_C_LONG, &precision, sizeof precision, &m)) &&
            ok(g_odbc.SQLGetData(st, 6, SQL_C_CHAR, params, sizeof params, &m)) && m > 0 && params[0] != 0) {
          name += "(" + std::to_string(precision) + ")";
        }
      }
      break;
    }
    g_odbc.SQLFreeStmt(st, SQL_DROP);
  }
  // Only names made of plain words reach a CREATE TABLE.
  for (const char ch : name) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                       ch == ' ' || ch == '_' || ch == '(' || ch == ')';
    if (!plain) name.clear();
  }
  // Empty answers are remembered too, so a type the data source lacks is not asked for again.
  c->type_names.emplace_back(type, name);
  return name;
}

// Each list runs from the preferred type to the last resort, and the first one with a name wins.
// When none has a name, the CHAR defaults of SqlTypeNames stand.
SqlTypeNames sql_run_type_names(OdbcConn* c) {
  SqlTypeNames t;
  if (c->postgres) t.key_collation = " COLLATE \"C\"";
  for (const SQLSMALLINT type : {SQL_DECIMAL, SQL_NUMERIC, SQL_DOUBLE, SQL_FLOAT}) {
    const std::string n = sql_odbc_type_name(c, type);
    if (!n.empty()) {
      t.numeric = n;
      break;
    }
  }
  for (const SQLSMALLINT type : {SQL_TIMESTAMP, SQL_DATE}) {
    const std::string n = sql_odbc_type_name(c, type);
    if (!n.empty()) {
      t.date = n;
      break;
    }
  }
  for (const SQLSMALLINT type : {SQL_LONGVARCHAR, SQL_LONGVARBINARY, SQL_VARCHAR}) {
    const std::string n = sql_odbc_type_name(c, type);
    if (!n.empty()) {
      t.long_text = n;
      break;
    }
  }
  return t;
}

