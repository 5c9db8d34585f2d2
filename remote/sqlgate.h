// svsqlgate: the foreign file server in front of a SQL database through
// ODBC. A listener accepts TCP connections and forks one child per
// connection; the child greets, logs the client in to the database with the
// client's own user and password, and answers the foreign file server's
// requests (remote/ffs_format.h) through the SQL mapper (remote/sql_mapper.h)
// with the wire-form codec.
//
// Invariants:
//  1. svsqlgate holds no credentials of its own: the database names of
//     "svsqlgate.ini" map to connection strings without user or password,
//     and every connection authenticates as the client.
//  2. Every length of a request is checked against its frame before a byte
//     of the payload is read; a malformed request answers 0x40000001 and
//     the session goes on; a frame length below 4 ends the connection.
//  3. One database connection per open channel; a lost client rolls back
//     and disconnects every channel of its session.
//  4. Nothing logged holds a password, a connection string or record data;
//     statements are logged only under Debug, with '?' for the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "interpreter/channel_types.h"

// ---- settings ("svsqlgate.ini" in the configuration folder) --------------------
// [svsqlgate] Listen, MaxChildren, MaxPerAddress, LogonDeadline,
// DefaultDatabase, PasswordRotation, KeepIdle, KeepInterval, KeepCount,
// UserTimeout, LogFile, LogCap, Debug;
// [Databases] name = connection string without credentials.
struct SqlgateSettings {
  std::string path;                  // the ini file read
  std::string listen = "127.0.0.1:5675";
  uint32_t max_children = 64;
  uint32_t max_per_address = 32;     // connections of one client address at once
  uint32_t logon_deadline = 5;       // seconds to a log-in that succeeds; 0 none
  std::string default_database;
  int rotation = 3;                  // the client's PasswordRotation
  uint32_t keep_idle = 300;          // as QVSERV's defaults
  uint32_t keep_interval = 30;
  uint32_t keep_count = 4;
  uint32_t user_timeout = 420;
  std::string log_file;              // the sink ("" none)
  uint32_t log_cap = 8u << 20;       // the sink stops growing here
  uint8_t debug = 0;                 // statements go to the log
};
extern SqlgateSettings g_sqlgate;
// Reads the settings from path (missing keys keep their defaults).
void sqlgate_settings_load(const char* path);
// The connection string of a database name ("" unknown); an empty name
// is the default database.
std::string sqlgate_database(const std::string& name);

// ---- log ---------------------------------------------------------------------------
// syslog ("svsqlgate") and the sink, created 0600 and capped.
void sqlgate_log_open();
void sqlgate_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- listener --------------------------------------------------------------------
// "host:port" or "[v6]:port": a listening socket, -1 on failure.
int sqlgate_listen(const std::string& address);
int sqlgate_bound_port(int fd);
// Options of an accepted connection: TCP_NODELAY, keep-alive with the
// probe times of the settings and TCP_USER_TIMEOUT. 1 ok, 0 failed.
int sqlgate_socket_options(int fd);
// Accepts until SIGTERM, one forked child per connection, at most
// max_children at once and max_per_address of one client address. A
// connection past either limit is greeted, its log-in answered with the
// refusal of a failed log-in (153) and closed; one that says nothing
// within the log-on deadline is closed without a reply. A child's
// connection that has not logged in within the deadline ends. The exit
// code.
int sqlgate_serve(int listener);

// ---- session ----------------------------------------------------------------------
// Serves one connection until the client ends it or goes away; every
// channel is rolled back and disconnected at the end. A connection that
// has not logged in within the log-on deadline (from its start, or from a
// log-in that replaced its session) ends: false then. Requests before the
// log-in are answered (not allowed) but do not meet the deadline.
bool sqlgate_session(int fd);

// ---- requests -------------------------------------------------------------------
constexpr size_t SQLGATE_FRAME_MAX = 65535;
// Bytes at a frame boundary: the frame's size on the wire (at least 10),
// SQLGATE_MARKER for a "PLEASESYNC" marker, 0 when more bytes are needed,
// -1 for an impossible frame length.
constexpr long SQLGATE_MARKER = -2;
long sqlgate_frame_size(const uint8_t* p, size_t n);
// The length checks of a request frame (n: its length field): 0, or the
// status of a malformed or unknown request.
ErrorFlagWord sqlgate_request_check(const uint8_t* f, size_t n);

// The log-in request (38), the password's transform undone.
struct SqlgateLogin {
  std::string user;
  std::string password;
  std::string database;
  uint8_t option = 0;
  uint8_t waitlock = 0;
  uint32_t connection = 0;
  uint8_t numeric_nulls = 0;
  ~SqlgateLogin();
};
// 1 parsed, 0 a field passes the frame.
int sqlgate_login_parse(const uint8_t* f, size_t n, int rotation, SqlgateLogin* out);
// The inverse of the client's transform (net_ffs_scramble_password).
void sqlgate_unscramble_password(uint8_t* p, size_t n, int bits);
// user and password as ODBC attributes, brace-quoted when they hold ';',
// '{' or '}' (so that no value can add an attribute).
std::string sqlgate_credentials(const std::string& user, const std::string& password);

// An open request (0, 14 or 43 of the client) as the mapper's open payload.
struct SqlgateOpen {
  int mapper_code = 0;       // 0, 14, 43 or SQL_CREATE_TEXT
  std::string name;          // the catalogue's name (what 46 carries)
  std::string payload;       // from byte 6 of the mapper's frame
  uint8_t full_width = 0;    // CREATWDBATTR of the client
};
// text: the open follows a text-linked open (43) of the channel.
ErrorFlagWord sqlgate_open_payload(int code, const uint8_t* p, size_t n, bool text, SqlgateOpen* out);
// The key descriptions of an open reply: per key FF FF and its number,
// then 5-byte segments (bit 7 of the order byte descending), then 0; a
// text table's key ends with one extra segment. "" when malformed.
std::string sqlgate_key_reply(const SqlgateOpen& open);
