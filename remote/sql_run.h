// Running the mapper's statements: the per-channel cache of prepared
// statements, parameter binding, row fetch, the one describe of a table's
// columns and the data source's type names.
#pragma once

#include "remote/sql_mapper.h"

// Prepares (or finds in the cache) the statement: the index in
// st->prepared, or -1 with the status set. ncols: result columns (0 none).
// Shows it under Debug SQL, logs it, and boxes a text past the data
// source's limit.
int sql_run_prepare(SqlTableState* st, OdbcConn* c, const SqlStatement& s, uint16_t ncols);
// Binds the values and executes: 1 ok, 0 failed (status set).
int sql_run_execute(SqlTableState* st, OdbcConn* c, int idx, const SqlStatement& s);
// The next row of a prepared statement's result: 1 a row, 0 none (status
// from the no-data rule), -1 failed (status set).
int sql_run_fetch(SqlTableState* st, OdbcConn* c, int idx, SqlRow* row);
// Rows an UPDATE or DELETE touched (-1 unknown).
long sql_run_row_count(OdbcConn* c, int idx, SqlTableState* st);
void sql_run_close_cursor(SqlTableState* st, int idx);
// Frees every prepared statement of the channel.
void sql_run_drop_all(SqlTableState* st);
// The columns' SQL types, once per open: 1 ok, 0 failed (status set).
int sql_run_describe(SqlTableState* st, OdbcConn* c);
// The data source's name of an SQL type ("" none), cached per connection.
std::string sql_odbc_type_name(OdbcConn* c, SQLSMALLINT type);
SqlTypeNames sql_run_type_names(OdbcConn* c);
