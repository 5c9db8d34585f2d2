// The SQL mapper's entry: request preparation, the statements of each
// request, keyed reads over composite keys and duplicates, and the
// transaction of the channel's connection.
#include "remote/sql_mapper.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <memory>

#include "files/native.h"
#include "remote/remote.h"
#include "remote/sql_run.h"

namespace {

std::map<uint16_t, std::unique_ptr<SqlTableState>> s_tables;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct Request {
  uint8_t* frame;
  size_t cap;
  size_t len;
  int code;       // modifiers removed
  bool lock;      // +200
  bool key_only;  // +50
  uint16_t channel;
  const SqlCodec* codec;
  OdbcConn* conn;
  bool answered = false;  // the frame holds a reply already
  bool create = false;    // 43's payload, the text table created first
};

void fail(Request* r, ErrorFlagWord bits) {
  g_io_status |= ERRF_FAILED | bits;
  (void)r;
}

void ok_reply(Request* r) { std::memset(r->frame + 2, 0, 8); }

void record_reply(Request* r, const std::string& record) {
  if (10 + record.size() > r->cap || 10 + record.size() > 0xFFFF) {
    fail(r, ERRF_END_OF_RECORD);
    return;
  }
  put16(r->frame, 10 + record.size());
  std::memset(r->frame + 2, 0, 8);
  std::memcpy(r->frame + 10, record.data(), record.size());
  r->answered = true;
}

void row_reply(Request* r, SqlTableState& st, const SqlRow& row) {
  // Kept from reply to reply: a sequential read answers one per record.
  static std::string record;
  record.clear();
  if (!r->codec->row_to_record(st, row, &record)) {
    fail(r, ERRF_DATANAME_VALUE);
    return;
  }
  if (st.text) {
    // A long text goes in parts: the rest waits for requests 44.
    st.text_rest.clear();
    if (record.size() > SQL_TEXT_PART) {
      st.text_rest = record.substr(SQL_TEXT_PART);
      record.resize(SQL_TEXT_PART);
    }
  }
  record_reply(r, record);
}

// Runs one statement that returns no rows: 1 ok, 0 failed (rolled back).
int run_change(SqlTableState* st, OdbcConn* c, const SqlStatement& s, long* rows) {
  const int idx = sql_run_prepare(st, c, s, 0);
  if (idx < 0 || !sql_run_execute(st, c, idx, s)) {
    sql_odbc_end_transaction(c, 0);
    return 0;
  }
  if (rows != nullptr) *rows = sql_run_row_count(c, idx, st);
  return 1;
}

// File statements (drop, delete all) run outside any table state.
int run_file_statement(OdbcConn* c, const SqlStatement& s) {
  SqlTableState scratch;
  const int r = run_change(&scratch, c, s, nullptr);
  sql_run_drop_all(&scratch);
  if (r) sql_odbc_end_transaction(c, 1);
  return r;
}

void drop_state(uint16_t channel) {
  const auto it = s_tables.find(channel);
  if (it == s_tables.end()) return;
  sql_run_drop_all(it->second.get());
  s_tables.erase(it);
}

// ---- open and create ---------------------------------------------------------------
void open_table(Request* r) {
  if (s_tables.count(r->channel) != 0) {
    fail(r, ERRF_FOREIGN);
    return;
  }
  auto st = std::make_unique<SqlTableState>();
  st->channel = r->channel;
  const uint8_t* p = r->frame + 6;
  const size_t n = r->len - 6;
  if (r->code == 43) {
    if (n < 1 || n < 1u + p[0] + 2) {
      fail(r, ERRF_FOREIGN);
      return;
    }
    sql_table_make_text(std::string(reinterpret_cast<const char*>(p + 1), p[0]), be16(p + 1 + p[0]), st.get());
    if (!sql_identifier_ok(st->table)) {
      fail(r, ERRF_FOREIGN);
      return;
    }
  } else {
    const ErrorFlagWord e = sql_table_parse_open(p, n, r->conn->max_name, st.get());
    if (e != 0) {
      g_io_status |= e;
      return;
    }
  }
  OdbcConn* c = r->conn;
  if (r->code == 14 || r->create) {
    const std::vector<SqlStatement> list = sql_gen_create(*st, sql_run_type_names(c), c->not_null, c->quote);
    for (const SqlStatement& s : list) {
      if (!run_change(st.get(), c, s, nullptr)) {
        sql_run_drop_all(st.get());
        return;
      }
      // Each statement stands once it ran: a later failure never undoes it.
      sql_odbc_end_transaction(c, 1);
    }
    sql_run_drop_all(st.get());
  } else {
    const int found = sql_odbc_table_exists(c, st->table.data(), st->table.size());
    if (found <= 0) {
      if (found == 0) fail(r, ERRF_NOT_FOUND);
      return;
    }
  }
  if (!sql_run_describe(st.get(), c)) {
    sql_run_drop_all(st.get());
    return;
  }
  st->lock_mode = 1;
  s_tables[r->channel] = std::move(st);
}

// ---- file requests -----------------------------------------------------------------
// Names of a file request from byte 6: the first up to a 0 byte, the
// second after it (up to a 0 byte, a blank or the end).
void file_names(const Request& r, std::string* first, std::string* second) {
  const char* p = reinterpret_cast<const char*>(r.frame + 6);
  const size_t n = r.len > 6 ? r.len - 6 : 0;
  const void* zero = std::memchr(p, 0, n);
  const size_t a = zero == nullptr ? n : static_cast<size_t>(static_cast<const char*>(zero) - p);
  first->assign(p, a);
  second->clear();
  if (a + 1 < n) {
    const char* q = p + a + 1;
    size_t b = 0;
    while (a + 1 + b < n && q[b] != 0 && q[b] != ' ') ++b;
    second->assign(q, b);
    for (char& ch : *second) {
      if (ch == '.') ch = '_';
    }
  }
}

void file_request(Request* r) {
  std::string first, second;
  file_names(*r, &first, &second);
  OdbcConn* c = r->conn;
  if (r->code == 41) {
    drop_state(r->channel);
    fail(r, ERRF_FOREIGN);
    return;
  }
  if (!sql_identifier_ok(first) || (!second.empty() && !sql_identifier_ok(second))) {
    fail(r, ERRF_FOREIGN);
    return;
  }
  if (r->code == 36) {
    drop_state(r->channel);
    const int found = sql_odbc_table_exists(c, first.data(), first.size());
    if (found <= 0) {
      if (found == 0) fail(r, ERRF_NOT_FOUND);
      return;
    }
  }
  const char* verb = r->code == 36 ? "DROP TABLE " : "DELETE FROM ";
  SqlStatement s;
  s.text = verb + sql_quote(first, c->quote);
  if (!run_file_statement(c, s)) return;
  if (!second.empty()) {
    SqlStatement t;
    t.text = verb + sql_quote(second, c->quote);
    if (!run_file_statement(c, t)) g_io_status = 0;  // the text table may be missing
  }
  ok_reply(r);
}

// ---- writes ------------------------------------------------------------------------
void write_row(Request* r, SqlTableState* st, const uint8_t* rec, size_t n) {
  SqlRow row;
  const ErrorFlagWord e = r->codec->record_to_row(*st, rec, n, &row);
  if (e != 0) {
    g_io_status |= e;
    return;
  }
  OdbcConn* c = r->conn;
  if (r->code == 3 && st->keys[0].nseg == 0) {
    fail(r, ERRF_KEY);  // an unqualified UPDATE would touch every row
    return;
  }
  const SqlStatement s = r->code == 2 ? sql_gen_insert(*st, row, c->quote) : sql_gen_update(*st, row, c->quote);
  long rows = -1;
  if (!run_change(st, c, s, &rows)) return;
  if (r->code == 3 && rows == 0) {
    sql_odbc_end_transaction(c, 0);
    fail(r, ERRF_KEY);
    return;
  }
  ok_reply(r);
}

// A text table's write whose text comes in batches: the first (102 or
// 103) and the middle ones (145) are gathered, the last (45) writes the
// whole record, so that a write never stores part of its text.
void text_batch(Request* r, SqlTableState* st, bool first, bool last) {
  const uint8_t* p = r->frame + 6;
  const size_t n = r->len - 6;
  if (!st->text) {
    fail(r, ERRF_END_OF_RECORD);  // only a text table's text comes in batches
    return;
  }
  if (first) {
    st->text_write.assign(reinterpret_cast<const char*>(p), n);
    st->text_write_code = r->code;
  } else if (st->text_write_code == 0 || st->text_write.size() + n > SQL_TEXT_FIELD_MAX) {
    st->text_write_code = 0;
    st->text_write.clear();
    fail(r, ERRF_END_OF_RECORD);
    return;
  } else {
    st->text_write.append(reinterpret_cast<const char*>(p), n);
  }
  if (!last) {
    ok_reply(r);
    return;
  }
  const std::string rec = std::move(st->text_write);
  st->text_write.clear();
  r->code = st->text_write_code;
  st->text_write_code = 0;
  write_row(r, st, reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
}

// The next part of a text table's read (44): none when the text is spent.
void text_part(Request* r, SqlTableState* st) {
  const size_t n = st->text_rest.size() < SQL_TEXT_PART ? st->text_rest.size() : SQL_TEXT_PART;
  const std::string part = st->text_rest.substr(0, n);
  st->text_rest.erase(0, n);
  record_reply(r, part);
}

// ---- keys shorter than their field -----------------------------------------------
// A key given shorter than its field comes with zero bytes after it. No
// row holds a zero byte, so such a key names no row: as on a local keyed
// file, it stands just before the first key that begins with what was
// given. The length given, or npos when the key is not one of these (no
// zero byte, or one with other bytes after it, which SQL cannot hold).
constexpr size_t NOT_SHORT = static_cast<size_t>(-1);

size_t short_key_length(const SqlTableState& st, const SqlKey& k, const SqlCodec& codec, const uint8_t* p,
                        size_t n) {
  size_t total = 0;
  for (int i = 0; i < k.nseg; ++i) total += codec.seg_width(st.cols[k.seg[i].col], k.seg[i]);
  if (n > total) n = total;
  const void* zero = std::memchr(p, 0, n);
  if (zero == nullptr) return NOT_SHORT;
  const size_t given = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
  for (size_t i = given; i < n; ++i) {
    if (p[i] != 0) return NOT_SHORT;
  }
  return given;
}

// The segments up to the one where a short key ends (counted from 1).
int short_key_segments(const SqlTableState& st, const SqlKey& k, const SqlCodec& codec, size_t given) {
  size_t end = 0;
  for (int i = 0; i < k.nseg; ++i) {
    end += codec.seg_width(st.cols[k.seg[i].col], k.seg[i]);
    if (given < end) return i + 1;
  }
  return k.nseg;
}

void delete_row(Request* r, SqlTableState* st) {
  OdbcConn* c = r->conn;
  if (st->keys[0].nseg == 0 ||
      short_key_length(*st, st->keys[0], *r->codec, r->frame + 6, r->len - 6) != NOT_SHORT) {
    fail(r, ERRF_KEY);
    return;
  }
  SqlRow key;
  const ErrorFlagWord e = r->codec->key_to_values(*st, st->keys[0], r->frame + 6, r->len - 6, &key);
  if (e != 0) {
    g_io_status |= e;
    return;
  }
  for (size_t i = 0; i < key.size(); ++i) {
    // A blank date of a key compares as the lowest date; here it is NULL.
    if (st->cols[st->keys[0].seg[i].col].kind == SQL_KIND_DATE && key[i].ts.year == 100) key[i].null = 1;
  }
  long rows = -1;
  if (!run_change(st, c, sql_gen_delete(*st, key, c->quote), &rows)) return;
  if (rows == 0) {
    sql_odbc_end_transaction(c, 0);
    fail(r, ERRF_KEY);
    return;
  }
  ok_reply(r);
}

// ---- reads -------------------------------------------------------------------------
struct ReadPlan {
  int code;
  uint32_t key_no;
  int nsegs;
  SqlRow key;
  bool skipping = false;
  uint32_t limit = 0;  // LIMIT of the statement, 0 none
};

// The read statement of a plan, made once per shape; the values of this
// read filled in. The reference lasts until the next call.
const SqlStatement& read_statement(SqlTableState* st, const ReadPlan& plan, int lock, char quote) {
  char shape[64 + SQL_SEGS_MAX];
  int n = std::snprintf(shape, 64, "%d/%u/%d/%d/%u/", plan.code, plan.key_no, plan.nsegs, lock, plan.limit);
  for (size_t i = 0; i < plan.key.size() && i < SQL_SEGS_MAX; ++i) shape[n++] = plan.key[i].null ? 'N' : 'V';
  const std::string_view key(shape, static_cast<size_t>(n));
  for (auto& e : st->read_shapes) {
    if (e.first != key) continue;
    for (SqlParam& p : e.second.params) {
      if (p.key_index >= 0) p.value = plan.key[static_cast<size_t>(p.key_index)];
    }
    return e.second;
  }
  if (st->read_shapes.size() >= 32) st->read_shapes.clear();
  SqlStatement s = sql_gen_read(*st, plan.code, plan.key_no, plan.nsegs, plan.key, lock, quote);
  if (plan.limit != 0) s.text += " LIMIT " + std::to_string(plan.limit);
  st->read_shapes.emplace_back(std::string(key), std::move(s));
  return st->read_shapes.back().second;
}

// Runs a read statement with the locking clause machine; the index of
// its prepared statement, or -1 (status set, rolled back).
int start_read(Request* r, SqlTableState* st, const ReadPlan& plan) {
  OdbcConn* c = r->conn;
  const bool locking = r->lock && (plan.code == 5 || plan.code == 22);
  const uint16_t ncols = plan.code == 22 ? 1 : static_cast<uint16_t>(st->cols.size());
  for (int form = 1; form <= 2; ++form) {
    const SqlStatement& s = read_statement(st, plan, locking ? form : 0, c->quote);
    int idx = sql_run_prepare(st, c, s, ncols);
    if (idx >= 0 && locking && !c->postgres) {
      const SQLULEN wait = c->lock_wait <= 0 ? 1 : static_cast<SQLULEN>(c->lock_wait);
      g_odbc.SQLSetStmtOption(st->prepared[static_cast<size_t>(idx)].stmt, SQL_QUERY_TIMEOUT, wait);
    }
    if (idx >= 0 && sql_run_execute(st, c, idx, s)) {
      if (locking && st->lock_mode == 1) st->lock_mode = form == 1 ? 0 : 2;
      return idx;
    }
    // A failed statement ends its transaction before anything else runs:
    // an aborted transaction refuses every later statement.
    sql_odbc_end_transaction(c, 0);
    const bool busy = (g_io_status & (ERRF_BUSY | ERRF_TIMEOUT)) != 0;
    if (!locking || busy || form == 2 || st->lock_mode == 0) return -1;
    g_io_status = 0;
  }
  return -1;
}

// The first row of a started read: in row-skipping mode the row after the
// remembered one. 1 a row, 0 none, -1 failed.
int first_row(Request* r, SqlTableState* st, int idx, const ReadPlan& plan, SqlRow* row) {
  if (!plan.skipping) return sql_run_fetch(st, r->conn, idx, row);
  const SqlKey& k = st->keys[plan.key_no];
  const SqlRow group = sql_key_from_row(*st, k, st->skip_row);
  for (;;) {
    const int got = sql_run_fetch(st, r->conn, idx, row);
    if (got <= 0) return got;
    if (*row == st->skip_row) return sql_run_fetch(st, r->conn, idx, row);
    // Past the remembered row's group without meeting it (it is gone):
    // the first row beyond the group.
    if (!(sql_key_from_row(*st, k, *row) == group)) return 1;
  }
}

void read_done(Request* r, SqlTableState* st, const ReadPlan& plan, int idx, int nsegs, const SqlRow& row) {
  const bool forward = plan.code == 8 || plan.code == 9;
  const bool backward = plan.code == 10 || plan.code == 11;
  st->rs = forward || backward ? idx : -1;
  st->rs_forward = forward;
  st->rs_nsegs = static_cast<uint8_t>(nsegs);
  st->rs_key_no = plan.key_no;
  if (forward || backward) st->rs_row = row;
  st->rs_fetched = 1;
  st->rs_limit = plan.limit;
  st->key_no = plan.key_no;
  if (r->key_only) {
    st->kept = 1;
    st->kept_row = row;
  } else {
    // A read of its own moves the position: a kept row no longer comes next.
    st->kept = 0;
    st->lock_done = r->lock && (plan.code == 5 || plan.code == 22);
    if (plan.code != 22) {
      st->last_row = row;
      st->last_valid = 1;
    }
  }
  if (plan.code == 22) {
    SqlRow first(st->cols.size());
    first[0] = row[0];
    for (size_t i = 1; i < first.size(); ++i) first[i].null = 1;
    row_reply(r, *st, first);
    return;
  }
  row_reply(r, *st, row);
}

void read_failed(Request* r, SqlTableState* st) {
  st->rs = -1;
  if (!r->key_only) {
    st->last_valid = 0;
    st->kept = 0;
  }
}

// Runs the plan, stepping a composite key down one segment at a time
// while a read after or before a key finds nothing.
void run_read(Request* r, SqlTableState* st, ReadPlan plan) {
  for (;;) {
    // A read that a next or previous read may continue is bounded: it is
    // read on from its last row when it runs out at its limit. Skipping to
    // a remembered row among duplicates must see every row up to it.
    const bool continues = plan.code >= 8 && plan.code <= 13;
    plan.limit = continues && !plan.skipping && r->conn->postgres ? SQL_READ_BATCH : 0;
    const int idx = start_read(r, st, plan);
    if (idx < 0) {
      read_failed(r, st);
      return;
    }
    SqlRow row;
    const int got = first_row(r, st, idx, plan, &row);
    if (got > 0) {
      if (r->lock && (plan.code == 5 || plan.code == 22)) {
        sql_odbc_lock_row(st->prepared[static_cast<size_t>(idx)].stmt);
      }
      read_done(r, st, plan, idx, plan.nsegs, row);
      return;
    }
    sql_run_close_cursor(st, idx);
    const bool steps = plan.code >= 8 && plan.code <= 11 && plan.nsegs >= 2;
    if (got < 0 || !steps) {
      read_failed(r, st);
      return;
    }
    g_io_status = 0;
    --plan.nsegs;
    plan.code = plan.code == 9 ? 8 : plan.code == 11 ? 10 : plan.code;
    plan.skipping = false;
  }
}

// Continues the open result set of a next (6) or previous (7) read.
void continue_read(Request* r, SqlTableState* st, bool forward) {
  SqlRow row;
  const int idx = st->rs;
  const int got = sql_run_fetch(st, r->conn, idx, &row);
  if (got > 0) {
    ReadPlan plan{forward ? 8 : 10, st->rs_key_no, st->rs_nsegs, {}};
    plan.limit = st->rs_limit;
    const uint32_t fetched = st->rs_fetched + 1;
    read_done(r, st, plan, idx, st->rs_nsegs, row);
    st->rs_fetched = fetched;
    return;
  }
  const int used = st->rs_nsegs;
  sql_run_close_cursor(st, idx);
  if (got == 0 && st->rs_limit != 0 && st->rs_fetched >= st->rs_limit) {
    // The batch ran out, not the rows: on from the last row, past it on
    // every segment of the key (duplicates of another key by skipping).
    g_io_status = 0;
    const SqlKey& k = st->keys[st->rs_key_no];
    ReadPlan plan{forward ? 8 : 10, st->rs_key_no, k.nseg, sql_key_from_row(*st, k, st->rs_row)};
    if (st->rs_key_no != 0) {
      plan.code = forward ? 9 : 11;
      plan.skipping = true;
      st->skip_row = st->rs_row;
    }
    run_read(r, st, plan);
    return;
  }
  if (got < 0 || used < 2) {
    read_failed(r, st);
    return;
  }
  // The rows sharing the first used-1 segments are spent: go on from the
  // segments before them, one fewer at a time.
  g_io_status = 0;
  ReadPlan plan{forward ? 8 : 10, st->rs_key_no, used - 1, sql_key_from_row(*st, st->keys[st->rs_key_no], st->rs_row)};
  run_read(r, st, plan);
}

void read(Request* r, SqlTableState* st) {
  ReadPlan plan;
  plan.code = r->code;
  plan.key_no = r->len >= 10 ? be32(r->frame + 6) : 0;
  if (plan.key_no >= st->nkeys || st->keys[plan.key_no].nseg == 0) {
    fail(r, ERRF_PARAMETER);
    return;
  }
  const SqlKey& k = st->keys[plan.key_no];
  plan.nsegs = k.nseg;
  const bool carries_key = plan.code == 5 || plan.code == 8 || plan.code == 9 || plan.code == 10 ||
                           plan.code == 22 || (r->key_only && plan.code == 12);
  size_t short_len = NOT_SHORT;
  if (carries_key) {
    const uint8_t* key = r->frame + 10;
    size_t n = r->len > 10 ? r->len - 10 : 0;
    short_len = short_key_length(*st, k, *r->codec, key, n);
    if (short_len != NOT_SHORT) n = short_len;  // the rest compares as blanks
    const ErrorFlagWord e = r->codec->key_to_values(*st, k, key, n, &plan.key);
    if (e != 0) {
      g_io_status |= e;
      return;
    }
    st->asked_key = plan.key;
    st->asked_key_no = plan.key_no;
  } else if (plan.code == 11) {
    // At or before the key a read by key asked for last (it found another).
    if (st->asked_key.empty() || st->asked_key_no != plan.key_no) {
      plan.code = 13;
    } else {
      plan.key = st->asked_key;
    }
  }
  if (r->key_only && plan.code == 12) {
    plan.code = 8;
    st->last_valid = 0;
  }
  if (short_len != NOT_SHORT) {
    // No row has the key; the reads after and before it compare the
    // segments up to where it ends: at or after what was given, or before.
    if (plan.code == 5 || plan.code == 22) {
      read_failed(r, st);
      fail(r, ERRF_KEY);
      return;
    }
    plan.nsegs = short_key_segments(*st, k, *r->codec, short_len);
    plan.code = plan.code == 8 || plan.code == 9 ? 9 : 10;
    run_read(r, st, plan);
    return;
  }
  if (plan.code == 6 || plan.code == 7) {
    const bool forward = plan.code == 6;
    const bool cached = st->rs >= 0 && st->rs_forward == forward && st->rs_key_no == plan.key_no;
    if (cached && st->kept) {
      const SqlRow row = st->kept_row;
      if (!r->key_only) {
        st->kept = 0;
        st->last_row = row;
        st->last_valid = 1;
      }
      row_reply(r, *st, row);
      return;
    }
    if (cached) {
      continue_read(r, st, forward);
      return;
    }
    if (!st->last_valid) {
      plan.code = forward ? 12 : 13;
    } else {
      plan.code = forward ? 8 : 10;
      plan.key = sql_key_from_row(*st, k, st->last_row);
    }
  }
  if (plan.code == 5 && st->last_valid && r->key_only && st->lock_done &&
      plan.key == sql_key_from_row(*st, k, st->last_row)) {
    row_reply(r, *st, st->last_row);
    return;
  }
  if (plan.code == 5 && !r->lock && st->kept && plan.key == sql_key_from_row(*st, k, st->kept_row)) {
    const SqlRow row = st->kept_row;
    if (!r->key_only) {
      // A read of its own: the row becomes the position a 6 or 7 steps
      // from, as a read that went to the database would leave it.
      st->kept = 0;
      st->rs = -1;
      st->last_row = row;
      st->last_valid = 1;
    }
    row_reply(r, *st, row);
    return;
  }
  // Duplicates on a key other than key 0: read at or after the key and
  // skip to the row read last.
  if ((plan.code == 8 || plan.code == 10) && plan.key_no != 0 && st->last_valid &&
      plan.key == sql_key_from_row(*st, k, st->last_row)) {
    const bool cached = st->rs >= 0 && st->rs_forward == (plan.code == 8);
    if (r->key_only || !cached) {
      plan.code = plan.code == 8 ? 9 : 11;
      plan.skipping = true;
      st->skip_row = st->last_row;
    }
  }
  run_read(r, st, plan);
}

// ---- transactions ------------------------------------------------------------------
std::string held_key(const Request& r) {
  std::string k(reinterpret_cast<const char*>(r.frame + 4), 2);
  if (r.len > 6) k.append(reinterpret_cast<const char*>(r.frame + 6), r.len - 6);
  return k;
}

}  // namespace

SqlTableState* sql_table_find(uint16_t channel) {
  const auto it = s_tables.find(channel);
  return it == s_tables.end() ? nullptr : it->second.get();
}

void sql_table_reset_all() {
  for (auto& t : s_tables) sql_run_drop_all(t.second.get());
  s_tables.clear();
}

void sql_process_request(uint8_t* frame, size_t cap, int code) {
  sql_process_request_with(frame, cap, code, &g_sql_image_codec);
}

void sql_process_request_with(uint8_t* frame, size_t cap, int code, const SqlCodec* codec) {
  g_io_status = 0;
  if (cap < 10) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return;
  }
  Request r{frame, cap, be16(frame), 0, false, false, 0, codec, sql_odbc_conn(g_cur_odbc_conn)};
  if (r.len < 6 || r.len > cap) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    put16(frame, 10);
    return;
  }
  r.channel = be16(frame + 4);
  r.create = code == SQL_CREATE_TEXT;
  if (r.create) code = 43;
  int c = code % 200;
  r.lock = code >= 200;
  // The batches of a text table's write: 102 and 103 the first, 145 the
  // middle ones, 45 the last.
  const bool batch_first = c == 102 || c == 103;
  const bool batch_more = c == 145 || c == 45;
  if (batch_first) c -= 100;
  if (c >= 100 && !batch_more) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;  // no statement for it (105 is IND=)
    put16(frame, 10);
    return;
  }
  r.key_only = c >= 50;
  if (r.key_only) c -= 50;
  r.code = c;
  g_sql_request_code = c;
  if (c == 38 || c == 39) return;
  OdbcConn* conn = r.conn;
  if (conn == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    put16(frame, 10);
    return;
  }
  const bool reads = c == 5 || (c >= 6 && c <= 13) || c == 22;
  const bool locking = r.lock && (c == 5 || c == 22);
  // Taken from the request now: the reply overwrites the frame.
  const std::string asked_row = locking ? held_key(r) : std::string();
  // A locking read of another row lets the held one go first.
  if (locking && conn->held && conn->held_key != asked_row) sql_odbc_end_transaction(conn, 1);
  bool keeps = r.key_only || c == 27 || c == 37 || c == 44 || batch_first || c == 145;
  // A write gathering its batches ends with any other request, and a read's
  // further parts with any request but 44.
  if (SqlTableState* t = sql_table_find(r.channel); t != nullptr) {
    if (!batch_first && !batch_more) {
      t->text_write.clear();
      t->text_write_code = 0;
    }
    if (c != 44) t->text_rest.clear();
  }
  SqlTableState* st = nullptr;
  if (c == 0 || c == 14 || c == 43) {
    open_table(&r);
  } else if (c == 36 || c == 40 || c == 41) {
    file_request(&r);
  } else if ((st = sql_table_find(r.channel)) == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
    keeps = true;
  } else if (c == 1) {
    sql_odbc_end_transaction(conn, 0);
    drop_state(r.channel);
    ok_reply(&r);
    keeps = true;
  } else if (c == 27 || c == 37) {
    // No statement: the state exists, which is all these ask.
  } else if (c == 44) {
    text_part(&r, st);
  } else if (batch_first || batch_more) {
    text_batch(&r, st, batch_first, c == 45);
  } else if (c == 2 || c == 3) {
    write_row(&r, st, r.frame + 6, r.len - 6);
  } else if (c == 4) {
    delete_row(&r, st);
  } else if (reads) {
    read(&r, st);
  } else {
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
  }
  if (g_io_status != 0) put16(frame, 10);
  // Requests that leave a held row as it is still end any transaction
  // their own statement began when nothing is held.
  if (keeps && conn->held) return;
  if (locking && g_io_status == 0) {
    conn->held = 1;
    conn->held_key = asked_row;
    return;
  }
  // Nothing waits in a transaction without a held row: an idle open
  // transaction would block other sessions' DROP.
  sql_odbc_end_transaction(conn, g_io_status == 0 ? 1 : 0);
  if (!conn->cursors_survive && (st = sql_table_find(r.channel)) != nullptr) st->rs = -1;
}
