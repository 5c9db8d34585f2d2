// The ODBC layer under the ODBC-linked files and the SQL mapper: the
// driver manager bound at run time, the one environment, the data-source
// check of a DEV line, one connection per channel, and the one translator
// of ODBC return codes and diagnostic records into status bits.
//
// Invariants:
//  1. No ODBC call goes through a null slot: every entry point is checked
//     once at binding (sql_odbc_bound), and nothing connects unless all of
//     them were found.
//  2. The 32-bit handle fields of a channel (g_cur_odbc_conn,
//     g_cur_odbc_stmt) hold 1 + an index into the connection table, never
//     a host pointer; 0 is none.
//  3. Each channel connection runs with autocommit off. It is inside a
//     transaction only while a locking read holds a row (OdbcConn.held);
//     every other request ends committed, a failed statement rolled back.
//  4. The completed connection string of a data source holds the password:
//     it is never shown, logged or put in an error text, and it is zeroed
//     at RELEASE.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"

// ---- the entry table ----------------------------------------------------------
// The names bound from the driver manager, ODBC 2 calls where both exist.
// clang-format off
#define ODBC_ENTRY_LIST(X)                                                          \
  X(SQLAllocConnect, SQLRETURN (*)(SQLHENV, SQLHDBC*))                              \
  X(SQLAllocEnv, SQLRETURN (*)(SQLHENV*))                                           \
  X(SQLAllocStmt, SQLRETURN (*)(SQLHDBC, SQLHSTMT*))                                \
  X(SQLBindCol, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER,      \
                              SQLLEN, SQLLEN*))                                     \
  X(SQLColAttributes, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT,           \
                                    SQLPOINTER, SQLSMALLINT, SQLSMALLINT*, SQLLEN*)) \
  X(SQLDisconnect, SQLRETURN (*)(SQLHDBC))                                          \
  X(SQLDriverConnect, SQLRETURN (*)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT,        \
                                    SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT)) \
  X(SQLError, SQLRETURN (*)(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR*, SQLINTEGER*,      \
                            SQLCHAR*, SQLSMALLINT, SQLSMALLINT*))                   \
  X(SQLExecute, SQLRETURN (*)(SQLHSTMT))                                            \
  X(SQLFetch, SQLRETURN (*)(SQLHSTMT))                                              \
  X(SQLFreeConnect, SQLRETURN (*)(SQLHDBC))                                         \
  X(SQLFreeEnv, SQLRETURN (*)(SQLHENV))                                             \
  X(SQLFreeStmt, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT))                             \
  X(SQLGetData, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER,      \
                              SQLLEN, SQLLEN*))                                     \
  X(SQLGetInfo, SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,       \
                              SQLSMALLINT*))                                        \
  X(SQLGetTypeInfo, SQLRETURN (*)(SQLHSTMT, SQLSMALLINT))                           \
  X(SQLPrepare, SQLRETURN (*)(SQLHSTMT, SQLCHAR*, SQLINTEGER))                      \
  X(SQLSetConnectOption, SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLULEN))             \
  X(SQLSetPos, SQLRETURN (*)(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT))  \
  X(SQLSetStmtOption, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLULEN))               \
  X(SQLTables, SQLRETURN (*)(SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, \
                             SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT))         \
  X(SQLTransact, SQLRETURN (*)(SQLHENV, SQLHDBC, SQLUSMALLINT))                     \
  X(SQLBindParameter, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, \
                                    SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER,  \
                                    SQLLEN, SQLLEN*))                               \
  X(SQLRowCount, SQLRETURN (*)(SQLHSTMT, SQLLEN*))
// clang-format on

template <class T>
using OdbcEntry = T;
struct OdbcApi {
#define X(name, type) OdbcEntry<type> name;
  ODBC_ENTRY_LIST(X)
#undef X
};
constexpr int ODBC_ENTRY_COUNT = 24;

// The bound entry points; tests may replace single slots with fakes.
extern OdbcApi g_odbc;
extern void* g_odbc_library;           // dlopen handle, null until bound
extern char g_odbc_library_name[256];  // [Host] odbc_library, "libodbc.so.2"
extern SQLHENV g_odbc_env;             // the one environment, null = none
// g_odbc_menu_enabled (files/files.h): 1 once the library and every
// entry point are bound (the "&ODBC" menu popup is enabled then).
// ODBCErrors: 1 message box, 2 debug SQL, 4 log to "odbcerr.log". The
// window settings keep it and the "&ODBC" popup toggles it; the terminal
// sets this word from its setting whenever that changes
// (terminal/gui_settings.h).
extern int32_t g_odbc_errors;
// The mapper's current request code (modifiers removed): it gives a
// no-data answer its meaning.
extern int g_sql_request_code;

// Message boxes: a caption, a text and an icon (0 plain, 1 information,
// 2 error). Standard error by default; tests count them.
extern void (*g_odbc_message_box)(const char* caption, const char* text, int icon);

// 1 when every entry point is bound.
int sql_odbc_bound();
// Binds the driver manager (once). 1 bound, 0 not.
int sql_odbc_bind_dll();
// Enables the "&ODBC" popup when the driver manager is bound.
void sql_odbc_enable_menu();

// ---- status and diagnostics ------------------------------------------------------
// The one translator: rc and the handles' diagnostic records into
// g_io_status bits. 0: the caller may go on; 1: error.
int sql_odbc_check(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLRETURN rc);
// Appends text to "odbcerr.log" (mode 0600, begun anew past the cap).
void sql_odbc_log_append(const char* text);
// [Host] odbc_log_cap in bytes (1 MiB by default): past it the log moves
// to "odbcerr.log.1". Tests set it.
extern uint32_t g_odbc_log_cap;

// ---- connection strings ----------------------------------------------------------
// "DSN=" + dsn, then ";UID=" and ";PWD=" from the DEV argument
// "entry[:user[/password]]"; a value holding ';', '{' or '}' is brace-quoted.
std::string sql_odbc_connection_string(const char* dsn, const char* argument, size_t argument_len);
// Entry name of a DEV argument: the text before the first ':'.
size_t sql_odbc_entry_name_length(const char* argument, size_t argument_len);

// ---- data sources and channel connections ----------------------------------------
int sql_odbc_connect(DeviceEntry* device);  // 0 ok, 1 failed (the DEV line fails)
// Checks a data source: the completed connection string, or "" (failure).
std::string sql_odbc_driver_connect(const char* dsn, const DeviceEntry* device);
void sql_odbc_free_env();
// The completed connection string of a SERVER.MAP entry ("" none).
const std::string& sql_odbc_completed_string(int map_index);
void sql_odbc_set_completed_string(int map_index, const std::string& text);

// What a channel connection learnt about its data source at connect.
struct OdbcConn {
  SQLHDBC dbc;
  SQLHSTMT stmt;             // the channel's own statement
  uint8_t in_use;
  uint8_t postgres;          // the DBMS is PostgreSQL
  uint8_t held;              // a locking read holds a row: the transaction stays open
  uint8_t cursors_survive;   // SQL_CURSOR_COMMIT_BEHAVIOR is preserve
  uint8_t not_null;          // SQL_NON_NULLABLE_COLUMNS
  uint8_t lock_types;        // SQL_LOCK_TYPES
  uint16_t max_name;         // SQL_MAX_COLUMN_NAME_LEN (0: not told)
  uint32_t stmt_limit;       // SQL_MAX_STATEMENT_LEN (0: no limit)
  char quote;                // SQL_IDENTIFIER_QUOTE_CHAR
  std::string held_key;      // table and key of the held row
  std::string schema;        // PostgreSQL: current_schema(), what unqualified names reach
  std::string escape;        // SQL_SEARCH_PATTERN_ESCAPE ("" none)
  // Bytes the session's character set has no character for (bit n%8 of
  // byte n/8): a value holding one is refused before it reaches SQL.
  uint8_t unstorable[32] = {};
  int32_t lock_wait;         // the lock-wait bound in force, seconds
  // Type names learnt through SQLGetTypeInfo: {SQL type, name ("" none)}.
  std::vector<std::pair<int, std::string>> type_names;
};
constexpr int ODBC_CONN_MAX = 256;
OdbcConn* sql_odbc_conn(uint32_t handle);  // 1-based handle, null none
// Opens a connection for the working channel on a SERVER.MAP entry's
// completed string: g_cur_odbc_conn, g_cur_odbc_stmt and
// g_cur_sql_stmt_limit set. 1 ok, 0 failed (status set, nothing left open).
int sql_odbc_channel_connect(int map_index);
int sql_odbc_channel_connect_string(const std::string& connection);
// Closes the working channel's connection (rolled back) after the mapper
// forgot the channel g_channel_no's table: 1 ok, 0 failed.
int sql_odbc_close_channel();
void sql_odbc_drop_connection();
int sql_odbc_close_cursor(SQLHSTMT stmt);
// Ends the channel's transaction: commit (1) or roll back (0); the held
// row is let go either way.
void sql_odbc_end_transaction(OdbcConn* conn, int commit);
// Small data-source queries.
int sql_odbc_max_name_length();
int sql_odbc_not_null_supported();
void sql_odbc_lock_row(SQLHSTMT stmt);
// Exact-name lookup of a table through SQLTables: the name's '_' and '%'
// escaped (they are pattern characters there), every row walked for the
// exact name, and on PostgreSQL only the schema that unqualified
// statements reach (current_schema()). 1 found, 0 not, -1 error.
int sql_odbc_table_exists(OdbcConn* conn, const char* name, size_t len);
// The bound of a locking read's wait, in seconds: PostgreSQL's
// lock_timeout (0 as the smallest positive value: 0 there means none),
// elsewhere the statement's SQL_QUERY_TIMEOUT (at least 1 s) at each
// locking read. Set between transactions, never inside a held row's.
void sql_odbc_lock_wait(OdbcConn* conn, int seconds);
