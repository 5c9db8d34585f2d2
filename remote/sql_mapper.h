// The SQL mapper: one file request of an ODBC-linked channel (a frame in
// the foreign file server's layout, remote/sql_frame.h) turned into SQL,
// run on the channel's connection (remote/odbc.h) and answered in place.
//
// Invariants:
//  1. No value is ever pasted into SQL text: every value is a bound
//     parameter, every identifier matches [A-Za-z0-9_$#] and is quoted.
//  2. Rows are held as column values (SqlValue); the record forms of a
//     request and a reply belong to a codec (SqlCodec), so the in-process
//     driver (text image) and the foreign file server (wire form) share
//     every statement, the composite-key stepping, the duplicate skipping
//     and the row caches.
//  3. Reads on a key other than key 0 order by the key's segments and then
//     key 0's (unique), in the read's direction: equal keys always come
//     back in one order, so skipping to a remembered row neither repeats
//     nor skips a row.
//  4. A channel's prepared statements live in a small cache keyed by their
//     text, dropped at close, create, drop and rename; the columns' SQL
//     types are described once per open.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "remote/odbc.h"
#include "remote/sql_convert.h"

constexpr size_t SQL_TEXT_MAX = 30000;  // g_sql_text: one request's statements
constexpr size_t SQL_COLUMNS_MAX = 4096;  // columns after arrays are spread: past what SQL servers take (PostgreSQL 1600)
constexpr int SQL_KEYS_MAX = 16;
constexpr int SQL_SEGS_MAX = 16;
constexpr int SQL_DESC_MAX = 32;        // descriptor bytes kept per column
constexpr int SQL_CACHE_MAX = 8;        // prepared statements per channel
constexpr uint32_t SQL_TEXT_ROW_MAX = 66000;
// A text table's text: what a text-linked WRITE gathers from its batches
// (102 or 103, 145, 45) and a read answers in parts (44).
constexpr uint32_t SQL_TEXT_FIELD_MAX = 16u << 20;
constexpr uint32_t SQL_TEXT_PART = 0xFFFF - 10;  // a reply's record of a text table: what its length word holds
// Rows a read that a next or previous read may continue asks for at once
// on PostgreSQL, whose driver would otherwise fetch the whole result.
constexpr uint32_t SQL_READ_BATCH = 64;

// One column value. Text columns: the bytes; numeric columns: decimal text
// (sign, digits, point); date columns: ts. null: SQL NULL.
struct SqlValue {
  uint8_t null = 0;
  std::string text;
  TIMESTAMP_STRUCT ts{};
  bool operator==(const SqlValue& o) const;
};
using SqlRow = std::vector<SqlValue>;

// One generated statement: text with '?' and its values in order, each
// with the column whose type it takes.
struct SqlParam {
  SqlValue value;
  int col;             // -1: a text parameter with no column (names)
  int key_index = -1;  // reads: the key segment whose value it carries
};
struct SqlStatement {
  std::string text;
  std::vector<SqlParam> params;
};

struct SqlColumn {
  std::string name;          // the SQL identifier (shortened, '-' as '_', arrays _n)
  uint8_t desc[SQL_DESC_MAX];
  SqlColumnKind kind;
  uint16_t width;            // text width in the image
  uint8_t not_null;          // entry rule 2 or 3
  uint8_t text_link;         // a text-link field: a text table goes with it
  uint8_t long_text;         // the text table's TEXT_FIELD: its whole length
  SQLSMALLINT sql_type;      // from the describe (0 until then)
};

struct SqlKeySeg {
  uint16_t col;    // 0-based column (array columns spread)
  uint8_t flags;   // bit 0 descending
  uint16_t start;  // 1-based start in the column, 0 whole column
  uint16_t len;    // 0 the column's width
};
struct SqlKey {
  uint8_t nseg = 0;
  SqlKeySeg seg[SQL_SEGS_MAX];
};

// One prepared statement of the channel, with its parameter and column
// buffers (which must outlive every execute and fetch).
struct SqlPrepared {
  std::string text;
  SQLHSTMT stmt = nullptr;
  uint32_t last_use = 0;
  uint8_t bound_cols = 0;
  uint16_t ncols = 0;        // result columns (0: no result set)
  // Parameter buffers keep their room from one execute to the next, so a
  // binding whose types, sizes and buffer are unchanged is not repeated.
  struct Binding {
    SQLSMALLINT ctype = 0, stype = 0, digits = 0;
    SQLULEN size = 0;
    const void* buffer = nullptr;
    SQLLEN room = 0;
  };
  std::vector<std::string> param_buf;
  std::vector<SQLLEN> param_len;
  std::vector<Binding> bound;
  std::vector<std::vector<uint8_t>> col_buf;
  std::vector<SQLLEN> col_len;
  std::vector<SQLSMALLINT> col_ctype;
};

struct SqlTableState {
  uint16_t channel = 0;
  std::string table;         // TABLE
  std::string text_table;    // TEXTTABLE, "" none
  uint8_t text = 0;          // opened as a text table (43)
  uint16_t text_key_len = 0;
  std::vector<SqlColumn> cols;
  SqlKey keys[SQL_KEYS_MAX];
  uint8_t nkeys = 0;
  uint32_t key_no = 0;       // current key number
  uint8_t described = 0;
  // Row caches.
  SqlRow last_row;           // the last row read
  SqlRow kept_row;           // kept for the key-only form
  SqlRow skip_row;           // row-skipping mode: the row to skip to
  SqlRow asked_key;          // the key the last keyed request carried
  uint32_t asked_key_no = 0;
  uint8_t last_valid = 0;
  uint8_t kept = 0;
  uint8_t lock_done = 0;
  // The open result set that a next or previous read continues.
  int rs = -1;               // index into prepared, -1 none
  uint8_t rs_forward = 0;
  uint8_t rs_nsegs = 0;
  uint32_t rs_key_no = 0;
  SqlRow rs_row;             // the row the result set stands on
  uint32_t rs_fetched = 0;   // rows the result set gave
  uint32_t rs_limit = 0;     // its LIMIT (0 none): at the limit it is read on, not ended
  uint8_t lock_mode = 1;     // locking clause: 1 not tried, 0 plain, 2 with " OF "
  std::vector<SqlPrepared> prepared;
  uint32_t use_clock = 0;
  // Read statements by their shape (code, key, segments, locking clause,
  // which key values are NULL): the text is made once, the values filled
  // in for each read.
  std::vector<std::pair<std::string, SqlStatement>> read_shapes;
  // A text table's write whose text comes in batches: the record gathered
  // and its code (2 or 3; 0 none); a read's record past its first reply.
  std::string text_write;
  int text_write_code = 0;
  std::string text_rest;
};

// Record forms of requests and replies.
struct SqlCodec {
  // The column values of a record payload: 0 or status bits.
  ErrorFlagWord (*record_to_row)(const SqlTableState& st, const uint8_t* p, size_t n, SqlRow* out);
  // The segment values of a key (comparison forms: blank dates lowest,
  // numeric high values all '9').
  ErrorFlagWord (*key_to_values)(const SqlTableState& st, const SqlKey& key, const uint8_t* p, size_t n,
                                 SqlRow* out);
  // The reply record of a row, appended: false when the row cannot take
  // this form (a stored value holding the wire's field terminator).
  bool (*row_to_record)(const SqlTableState& st, const SqlRow& row, std::string* out);
  // The bytes one key segment takes in this form.
  size_t (*seg_width)(const SqlColumn& c, const SqlKeySeg& s);
};
extern const SqlCodec g_sql_image_codec;  // the text image of the in-process driver
extern const SqlCodec g_sql_wire_codec;   // the foreign file server's wire form (svsqlgate)
// 1 while the channel served asked for the full-width attribute
// (CREATWDBATTR): such fields travel whole, without 0x8A.
extern uint8_t g_sql_wire_full_width;
// One field's text of the text image as a column value (key: comparison
// forms); the wire form shares it for text and numeric columns.
ErrorFlagWord sql_image_value_of(const SqlColumn& c, const uint8_t* p, size_t n, bool key, SqlValue* v);
// A key's bytes as column values, segment by segment: each segment takes
// width(column, segment) bytes (blank past the end of the key) and the
// codec's reading of them; the first refused value stops the walk.
using SqlSegWidth = size_t (*)(const SqlColumn&, const SqlKeySeg&);
using SqlKeyValue = ErrorFlagWord (*)(const SqlColumn&, const uint8_t*, size_t, SqlValue*);
ErrorFlagWord sql_key_to_values(const SqlTableState& st, const SqlKey& key, const uint8_t* p, size_t n,
                                SqlSegWidth width, SqlKeyValue value, SqlRow* out);
// A key's bytes in the wire form, taken from a row.
std::string sql_wire_key_of_row(const SqlTableState& st, const SqlKey& key, const SqlRow& row);

// ---- the entry -----------------------------------------------------------------
// Answers the request in frame (cap bytes of room) on the working
// channel's connection; status in g_io_status.
void sql_process_request(uint8_t* frame, size_t cap, int code);
// A code of the drivers' own, never on a wire: create a text table alone
// from the payload of an open of one (43), as a text-linked OPEN with
// CREATE asks; the table is the one a main table's create makes beside it.
constexpr int SQL_CREATE_TEXT = 0x4000 | 43;
void sql_process_request_with(uint8_t* frame, size_t cap, int code, const SqlCodec* codec);
SqlTableState* sql_table_find(uint16_t channel);
// Drops every table state (tests, RELEASE).
void sql_table_reset_all();

// ---- statement text ------------------------------------------------------------
// A name as an identifier: 1 ok, 0 a character outside [A-Za-z0-9_$#].
int sql_identifier_ok(const std::string& name);
std::string sql_quote(const std::string& name, char quote);
// The column name up to its first blank, shortened to max_len with the
// column index in two hexadecimal digits.
std::string sql_column_name(const char* name, size_t width, int index, int max_len);
// Parses an open payload (codes 0 and 14) into a state: 0 or status bits.
ErrorFlagWord sql_table_parse_open(const uint8_t* p, size_t n, int max_name, SqlTableState* st);
void sql_table_make_text(const std::string& name, uint16_t text_key_len, SqlTableState* st);

// Reads: code 5, 8-13 or 22; nsegs segments compared (all for 5 and 22).
SqlStatement sql_gen_read(const SqlTableState& st, int code, uint32_t key_no, int nsegs, const SqlRow& key,
                          int lock, char quote);
SqlStatement sql_gen_insert(const SqlTableState& st, const SqlRow& row, char quote);
// UPDATE and DELETE on key 0's segments: the row's values or the key's.
SqlStatement sql_gen_update(const SqlTableState& st, const SqlRow& row, char quote);
SqlStatement sql_gen_delete(const SqlTableState& st, const SqlRow& key, char quote);
// The data source's type names that CREATE uses.
struct SqlTypeNames {
  std::string numeric = "CHAR";
  std::string date = "CHAR (12)";
  std::string long_text = "CHAR (255)";
  std::string key_collation;  // after a text key column's type: PostgreSQL " COLLATE \"C\""
};
std::vector<SqlStatement> sql_gen_create(const SqlTableState& st, const SqlTypeNames& types, int not_null,
                                         char quote);
// The segment values of a key taken from a row.
SqlRow sql_key_from_row(const SqlTableState& st, const SqlKey& key, const SqlRow& row);
// Text that Debug SQL and the log show: the text, then the values.
std::string sql_debug_text(const SqlStatement& s);
