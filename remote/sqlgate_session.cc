// One svsqlgate connection: the greeting, the log-in, and the requests of
// the foreign file server answered through the SQL mapper with the
// wire-form codec, until request 39, a broken connection or an impossible
// frame. A "PLEASESYNC" marker found at a frame boundary is consumed, and
// "SYNCAKNOWL" then goes in front of the next reply.
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/native.h"
#include "platform/os_clock.h"
#include "remote/ffs_format.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sqlgate.h"

namespace {

// A reply holds a 10-byte header and a row: a text table's row reaches
// 66000 bytes.
constexpr size_t WORK_CAP = 10 + SQL_TEXT_ROW_MAX + 1024;
constexpr int LOGIN_TRIES_MAX = 10;
constexpr int REREAD_MAX = 8;  // a row gone before its lock: reads again from its key
constexpr uint8_t LOGIN_OTHER = 153;  // outside the client's table: result 6

constexpr ErrorFlagWord NOT_FOUND = ERRF_FAILED | ERRF_NOT_FOUND;

struct Channel {
  uint32_t conn = 0;  // the channel's own database connection
  bool open = false;
  uint8_t full_width = 0;
  int missed_open = -1;   // the code of an open that found no table
  std::string asked_key;  // the key of the last 422
  bool asked = false;
};

struct Session {
  int fd = -1;
  std::vector<uint8_t> in;
  bool sync = false;
  bool done = false;
  bool expired = false;     // the log-on deadline passed
  int64_t logon_by = 0;     // steady milliseconds; 0 while logged in or without a deadline
  bool logged_in = false;
  int tries = 0;
  std::string base;         // connection string without credentials
  std::string credentials;  // ";UID=...;PWD=..."
  uint8_t waitlock = 0;
  uint32_t file_conn = 0;   // the log-in's connection: ERASE and INITFILE
  uint16_t ctc = 0;
  std::map<uint16_t, Channel> channels;
  std::map<std::string, SqlgateOpen> catalogue;
  std::map<uint16_t, std::string> first_names;  // per channel: the name of a 46 that found none
  std::vector<uint8_t> work = std::vector<uint8_t>(WORK_CAP);
};

void wipe(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// ---- the wire ---------------------------------------------------------------------
// The log-on deadline: starts at the connection and again when a log-in
// replaces the session's; only a log-in that succeeds meets it. Whatever
// else a client sends meanwhile is answered but buys no time, so that a
// connection can hold a child only as long as the deadline unless it logs
// in.
void arm_deadline(Session* s) {
  s->logon_by = g_sqlgate.logon_deadline == 0 ? 0 : os_steady_ms() + int64_t{g_sqlgate.logon_deadline} * 1000;
}

// Milliseconds left to the deadline, -1 without one; 0 marks it passed.
int deadline_left(Session* s) {
  if (s->logon_by == 0) return -1;
  const int64_t left = s->logon_by - os_steady_ms();
  if (left > 0) return static_cast<int>(left);
  s->expired = true;
  return 0;
}

// Before the log-in a send waits no longer than the deadline: a client
// that never reads its replies cannot keep the child in a full socket.
bool send_all(Session* s, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int left = deadline_left(s);
    if (left == 0) return false;
    const ssize_t w = send(s->fd, p, n, MSG_NOSIGNAL | (left > 0 ? MSG_DONTWAIT : 0));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && left > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{s->fd, POLLOUT, 0};
      if (poll(&out, 1, left) < 0 && errno != EINTR) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends what the socket holds; blocking waits for at least one byte.
// False when the peer is gone.
bool receive(Session* s, bool blocking) {
  uint8_t chunk[16384];
  for (;;) {
    if (blocking) {
      // Keep-alive and the user time-out end the wait for a vanished peer;
      // the log-on deadline the wait for a log-in that never comes.
      const int wait_ms = deadline_left(s);
      if (wait_ms == 0) return false;
      pollfd p{s->fd, POLLIN, 0};
      const int r = poll(&p, 1, wait_ms);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
    }
    const ssize_t r = recv(s->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (r > 0) {
      s->in.insert(s->in.end(), chunk, chunk + r);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!blocking) return true;
      continue;
    }
    return false;
  }
}

// Markers that wait at the frame boundary: each is consumed; the reply
// about to go then carries "SYNCAKNOWL" in front.
void take_markers(Session* s) {
  // Only the bytes at the boundary can be a marker: with them held already
  // nothing more is read, so a client that sends faster than it is served
  // cannot make the buffer grow.
  if (s->in.size() < FFS_MARKER_SIZE && !receive(s, false)) return;  // a broken peer shows at the next wait
  while (sqlgate_frame_size(s->in.data(), s->in.size()) == SQLGATE_MARKER) {
    s->in.erase(s->in.begin(), s->in.begin() + FFS_MARKER_SIZE);
    s->sync = true;
  }
}

void reply(Session* s, const uint8_t* p, size_t n) {
  take_markers(s);
  if (s->sync) {
    s->sync = false;
    if (!send_all(s, reinterpret_cast<const uint8_t*>(FFS_SYNCAKNOWL), FFS_MARKER_SIZE)) {
      s->done = true;
      return;
    }
  }
  if (!send_all(s, p, n)) s->done = true;
}

void status_reply(Session* s, ErrorFlagWord status, uint32_t native = 0, const std::string& body = {}) {
  std::vector<uint8_t> r(FFS_REPLY_HEADER + body.size());
  ffs_put_reply_header(r.data(), {static_cast<uint16_t>(r.size()), status, native});
  if (!body.empty()) std::memcpy(r.data() + FFS_REPLY_HEADER, body.data(), body.size());
  reply(s, r.data(), r.size());
}

void login_reply(Session* s, uint8_t code, uint32_t connection) {
  uint8_t r[FFS_REPLY_HEADER] = {0, 10, code, 0, 0, 0};
  be32_put(r + FFS_RP_NATIVE, connection);
  reply(s, r, sizeof r);
}

// ---- the mapper -----------------------------------------------------------------
// Runs the frame in the work buffer (its length word set) for a channel.
ErrorFlagWord run_mapper(Session* s, uint16_t channel, uint32_t conn, uint8_t full_width, int code) {
  g_channel_no = channel;
  g_cur_odbc_conn = conn;
  g_cur_odbc_stmt = conn;
  g_sql_wire_full_width = full_width;
  g_waitlock = s->waitlock;
  g_sql_native_error = 0;
  sql_process_request_with(s->work.data(), s->work.size(), code, &g_sql_wire_codec);
  return g_io_status;
}

// A frame of code with a key number and key bytes in the work buffer.
size_t key_frame(Session* s, int code, uint16_t channel, uint32_t key_no, const std::string& key) {
  const size_t len = FFS_RQ_KEY + key.size();
  if (len > SQLGATE_FRAME_MAX) return 0;
  ffs_put_request(s->work.data(), {static_cast<uint16_t>(len), static_cast<uint16_t>(code), channel});
  be32_put(s->work.data() + FFS_RQ_KEY_NO, key_no);
  std::memcpy(s->work.data() + FFS_RQ_KEY, key.data(), key.size());
  return len;
}

void close_channel(uint16_t channel, Channel* ch) {
  if (ch->conn == 0) return;
  g_channel_no = channel;
  g_cur_odbc_conn = ch->conn;
  g_cur_odbc_stmt = ch->conn;
  sql_odbc_close_channel();
  ch->conn = 0;
  ch->open = false;
}

void end_session(Session* s) {
  for (auto& c : s->channels) close_channel(c.first, &c.second);
  s->channels.clear();
  if (s->file_conn != 0) {
    g_cur_odbc_conn = s->file_conn;
    sql_odbc_end_transaction(sql_odbc_conn(s->file_conn), 0);
    sql_odbc_drop_connection();
    s->file_conn = 0;
  }
  s->catalogue.clear();
  s->first_names.clear();
  s->logged_in = false;
  wipe(&s->credentials);
}

// ---- log-in ---------------------------------------------------------------------
// A name from the client as the log shows it: control bytes as '?', so
// that no client can forge a log line.
std::string shown(const std::string& name) {
  std::string out = name.substr(0, 64);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

void login(Session* s, size_t len) {
  SqlgateLogin l;
  if (!sqlgate_login_parse(s->work.data(), len, g_sqlgate.rotation, &l)) {
    login_reply(s, LOGIN_OTHER, 0);
    return;
  }
  // A log-in replaces the session: logged out, the connection has the
  // deadline again to log in.
  if (s->logged_in) arm_deadline(s);
  end_session(s);
  if (++s->tries > LOGIN_TRIES_MAX) {
    sqlgate_log(LOG_WARNING, "too many log-in attempts");
    s->done = true;
    return;
  }
  if (l.user.empty()) {
    login_reply(s, FFS_NEED_LOGIN_AUTH, 0);
    return;
  }
  s->base = sqlgate_database(l.database);
  if (s->base.empty()) {
    sqlgate_log(LOG_WARNING, "log-in of %s: unknown database \"%s\"", shown(l.user).c_str(),
                shown(l.database).c_str());
    login_reply(s, FFS_NO_RIVUREDU_FILE, 0);
    return;
  }
  if (sql_odbc_bind_dll() != 1) {
    sqlgate_log(LOG_ERR, "the ODBC driver manager cannot be loaded");
    login_reply(s, LOGIN_OTHER, 0);
    return;
  }
  s->waitlock = l.waitlock;
  g_waitlock = l.waitlock;
  s->credentials = sqlgate_credentials(l.user, l.password);
  std::string cs = s->base + s->credentials;
  g_io_status = 0;
  const int connected = sql_odbc_channel_connect_string(cs);
  wipe(&cs);
  if (!connected) {
    sqlgate_log(LOG_WARNING, "log-in of %s to \"%s\" refused by the database", shown(l.user).c_str(),
                shown(l.database).c_str());
    wipe(&s->credentials);
    login_reply(s, FFS_NEED_LOGIN, 0);
    return;
  }
  s->file_conn = g_cur_odbc_conn;
  s->logged_in = true;
  s->logon_by = 0;
  s->tries = 0;
  std::random_device rd;
  uint32_t number = 0;
  while (number == 0) number = rd();
  sqlgate_log(LOG_INFO, "%s logged in to \"%s\" as connection %u", shown(l.user).c_str(), shown(l.database).c_str(),
              number);
  login_reply(s, FFS_LOGGED_IN, number);
}

// ---- opens ----------------------------------------------------------------------
// known: the name a 46 finds the table by from now on ("" none).
void open_table(Session* s, uint16_t channel, const SqlgateOpen& o, const std::string& known) {
  Channel& ch = s->channels[channel];
  if (ch.open) {
    status_reply(s, ERRF_FAILED | ERRF_FOREIGN);
    return;
  }
  if (ch.conn == 0) {
    g_io_status = 0;
    g_waitlock = s->waitlock;
    std::string cs = s->base + s->credentials;
    const int connected = sql_odbc_channel_connect_string(cs);
    wipe(&cs);
    if (!connected) {
      const ErrorFlagWord st = g_io_status != 0 ? g_io_status : ERRF_FAILED | ERRF_GENERAL;
      s->channels.erase(channel);
      status_reply(s, st, static_cast<uint32_t>(g_sql_native_error));
      return;
    }
    ch.conn = g_cur_odbc_conn;
  }
  const size_t len = 6 + o.payload.size();
  ffs_put_request(s->work.data(), {static_cast<uint16_t>(len), static_cast<uint16_t>(o.mapper_code), channel});
  std::memcpy(s->work.data() + 6, o.payload.data(), o.payload.size());
  const ErrorFlagWord st = run_mapper(s, channel, ch.conn, o.full_width, o.mapper_code);
  if (st != 0) {
    ch.missed_open = (st & ERRF_NOT_FOUND) != 0 ? o.mapper_code : -1;
    status_reply(s, st, static_cast<uint32_t>(g_sql_native_error));
    return;
  }
  ch.open = true;
  ch.full_width = o.full_width;
  ch.missed_open = -1;
  s->first_names.erase(channel);
  // The catalogue opens the table from now on, by the name the client's
  // 46 asks for (the OPEN's, which may differ from the table's); a created
  // table exists.
  if (!known.empty()) {
    SqlgateOpen kept = o;
    if (kept.mapper_code == FFS_OPEN_CREATE) kept.mapper_code = FFS_OPEN_AGAIN;
    if (kept.mapper_code == SQL_CREATE_TEXT) kept.mapper_code = FFS_OPEN_TEXT;
    s->catalogue[known] = kept;
  }
  status_reply(s, 0, 0, sqlgate_key_reply(o));
}

void open_request(Session* s, int code, uint16_t channel, size_t len) {
  if (code == FFS_OPEN_FIRST) {
    const std::string name(reinterpret_cast<const char*>(s->work.data() + 7), s->work[6]);
    const auto it = s->catalogue.find(name);
    if (it == s->catalogue.end()) {
      s->first_names[channel] = name;
      status_reply(s, NOT_FOUND);
      return;
    }
    const SqlgateOpen o = it->second;
    open_table(s, channel, o, std::string());
    return;
  }
  const auto known = s->channels.find(channel);
  const bool text = known != s->channels.end() && known->second.missed_open == FFS_OPEN_TEXT;
  const auto by = s->first_names.find(channel);
  const std::string name = by != s->first_names.end() ? by->second : std::string();
  SqlgateOpen o;
  const ErrorFlagWord st = sqlgate_open_payload(code, s->work.data() + 6, len - 6, text, &o);
  if (st != 0) {
    status_reply(s, st);
    return;
  }
  open_table(s, channel, o, name.empty() ? o.name : name);
}

// ---- records ------------------------------------------------------------------------
void answer(Session* s, ErrorFlagWord st, bool read) {
  if (st != 0) {
    status_reply(s, st, static_cast<uint32_t>(g_sql_native_error));
    return;
  }
  if (!read) {
    status_reply(s, 0);
    return;
  }
  const size_t n = mem_load_be_word(s->work.data());
  reply(s, s->work.data(), n < FFS_REPLY_HEADER ? FFS_REPLY_HEADER : n);
}

// An INSERT after a 422 of the same key that met a row another session
// inserted meanwhile: the client meant the row to be written either way.
bool insert_became_update(Session* s, uint16_t channel, Channel* ch, const std::vector<uint8_t>& frame) {
  SqlTableState* st = sql_table_find(channel);
  if (st == nullptr || !ch->asked) return false;
  SqlRow row, asked;
  const uint8_t* key = reinterpret_cast<const uint8_t*>(ch->asked_key.data());
  if (g_sql_wire_codec.record_to_row(*st, frame.data() + 6, frame.size() - 6, &row) != 0 ||
      g_sql_wire_codec.key_to_values(*st, st->keys[0], key, ch->asked_key.size(), &asked) != 0 ||
      !(asked == sql_key_from_row(*st, st->keys[0], row))) {
    return false;
  }
  if (key_frame(s, FFS_READ_UPDATE + FFS_LOCK_OFFSET, channel, 0, ch->asked_key) == 0) return false;
  if (run_mapper(s, channel, ch->conn, ch->full_width, FFS_READ_UPDATE + FFS_LOCK_OFFSET) != 0) return false;
  std::memcpy(s->work.data(), frame.data(), frame.size());
  s->work[FFS_RQ_CODE + 1] = FFS_REWRITE;
  answer(s, run_mapper(s, channel, ch->conn, ch->full_width, FFS_REWRITE), false);
  return true;
}

// A locking read whose statement holds nothing (every code but 5 and 22):
// the row found is read again by key 0 with its lock, and that version is
// the answer; a row gone meanwhile makes the read go on from its key.
void locked_sequential_read(Session* s, uint16_t channel, Channel* ch, int code) {
  const int base = code - FFS_LOCK_OFFSET;
  const bool forward = base == 6 || base == 8 || base == 9 || base == 12;
  const uint32_t key_no = mem_load_be_dword(s->work.data() + FFS_RQ_KEY_NO);
  ErrorFlagWord st = run_mapper(s, channel, ch->conn, ch->full_width, code);
  for (int tries = 0; st == 0 && tries < REREAD_MAX; ++tries) {
    SqlTableState* t = sql_table_find(channel);
    if (t == nullptr || !t->last_valid || key_no >= t->nkeys) break;
    const SqlRow found = t->last_row;
    if (key_frame(s, FFS_READ_KEY + FFS_LOCK_OFFSET, channel, 0, sql_wire_key_of_row(*t, t->keys[0], found)) == 0) {
      break;
    }
    st = run_mapper(s, channel, ch->conn, ch->full_width, FFS_READ_KEY + FFS_LOCK_OFFSET);
    if ((st & ~ERRF_FAILED) != ERRF_KEY) break;
    // Gone: on from the found row's key, in the read's direction.
    t->last_row = found;
    t->last_valid = 1;
    const int next = (forward ? FFS_READ_AFTER : FFS_READ_BEFORE) + FFS_LOCK_OFFSET;
    if (key_frame(s, next, channel, key_no, sql_wire_key_of_row(*t, t->keys[key_no], found)) == 0) break;
    st = run_mapper(s, channel, ch->conn, ch->full_width, next);
  }
  answer(s, st, true);
}

void record_request(Session* s, int code, uint16_t channel, size_t len) {
  const auto it = s->channels.find(channel);
  if (it == s->channels.end() || !it->second.open) {
    status_reply(s, NOT_FOUND);
    return;
  }
  Channel& ch = it->second;
  const int base = code >= FFS_LOCK_OFFSET ? code - FFS_LOCK_OFFSET : code;
  // A text table's write in batches (102 or 103, 145, 45) answers a status;
  // the parts of its reads (44) a record.
  const bool read = code != FFS_WRITE_NEW && code != FFS_REWRITE && code != FFS_REMOVE && code != FFS_UNLOCK &&
                    code != FFS_LOCK && code != FFS_WRITE_NEW + FFS_MORE_OFFSET &&
                    code != FFS_REWRITE + FFS_MORE_OFFSET && code != FFS_TEXT_MORE && code != FFS_TEXT_LAST;
  const bool asked = ch.asked;
  ch.asked = false;
  if (code == FFS_READ_UPDATE + FFS_LOCK_OFFSET) {
    ch.asked_key.assign(reinterpret_cast<const char*>(s->work.data() + FFS_RQ_KEY), len - FFS_RQ_KEY);
    ch.asked = true;
  }
  if (code >= FFS_LOCK_OFFSET && base != FFS_READ_KEY && base != FFS_READ_UPDATE && base < FFS_KEY_FN_OFFSET) {
    locked_sequential_read(s, channel, &ch, code);
    return;
  }
  std::vector<uint8_t> frame;
  if (code == FFS_WRITE_NEW) frame.assign(s->work.begin(), s->work.begin() + static_cast<long>(len));
  const ErrorFlagWord st = run_mapper(s, channel, ch.conn, ch.full_width, code);
  if (code == FFS_WRITE_NEW && st != 0 && (st & ERRF_BUSY) == 0 && asked) {
    ch.asked = true;
    const bool done = insert_became_update(s, channel, &ch, frame);
    ch.asked = false;
    if (done) return;
    g_io_status = st;
  }
  answer(s, st, read);
}

void file_request(Session* s, int code) {
  g_channel_no = 0;
  g_cur_odbc_conn = s->file_conn;
  g_cur_odbc_stmt = s->file_conn;
  sql_process_request_with(s->work.data(), s->work.size(), code, &g_sql_wire_codec);
  answer(s, g_io_status, false);
}

// ---- dispatch ---------------------------------------------------------------------
void request(Session* s, size_t len) {
  const int code = mem_load_be_word(s->work.data() + FFS_RQ_CODE);
  const uint16_t channel = len >= 6 ? mem_load_be_word(s->work.data() + FFS_RQ_CHANNEL) : 0;
  if (code == FFS_END) {
    s->done = true;
    return;
  }
  const ErrorFlagWord bad = sqlgate_request_check(s->work.data(), len);
  if (bad != 0) {
    sqlgate_log(LOG_NOTICE, "malformed request: code %d, length %zu", code, len);
    status_reply(s, bad);
    return;
  }
  if (code == FFS_LOGIN) {
    login(s, len);
    return;
  }
  if (!s->logged_in) {
    status_reply(s, ERRF_FAILED | ERRF_ACCESS);
    return;
  }
  switch (code) {
    case FFS_SET_CTC:
      s->ctc = mem_load_be_word(s->work.data() + 6);
      status_reply(s, 0);
      return;
    case FFS_GET_CTC: {
      const char body[2] = {static_cast<char>(s->ctc >> 8), static_cast<char>(s->ctc)};
      status_reply(s, 0, 0, std::string(body, 2));
      return;
    }
    case FFS_OPEN_FIRST:
    case FFS_OPEN_AGAIN:
    case FFS_OPEN_CREATE:
    case FFS_OPEN_TEXT:
      open_request(s, code, channel, len);
      return;
    case FFS_CLOSE: {
      const auto it = s->channels.find(channel);
      if (it == s->channels.end()) {
        status_reply(s, NOT_FOUND);
        return;
      }
      g_io_status = 0;
      close_channel(channel, &it->second);
      const ErrorFlagWord st = g_io_status;
      s->channels.erase(it);
      status_reply(s, st);
      return;
    }
    case FFS_ERASE:
    case FFS_INITFILE:
      file_request(s, code);
      return;
    case FFS_RENAME:
      status_reply(s, ERRF_FAILED | ERRF_FOREIGN);  // no rename: the mapper has no statement for it
      return;
    case FFS_READ_POSITION:
      status_reply(s, ERRF_FAILED | ERRF_PARAMETER);  // records have no position in a table
      return;
    case FFS_POSITION_OF_KEY:
      status_reply(s, 0, 0, "000000000000");
      return;
    case FFS_REMOVE_FAILED: {
      const auto it = s->channels.find(channel);
      if (it != s->channels.end()) sql_odbc_end_transaction(sql_odbc_conn(it->second.conn), 0);
      status_reply(s, 0);
      return;
    }
    default:
      record_request(s, code, channel, len);
      return;
  }
}

// Debug statements go to the log with '?' for their values; every other
// box of the mapper goes to the log by its caption alone (texts may hold
// data).
void log_box(const char* caption, const char* text, int icon) {
  (void)icon;
  if (std::strcmp(caption, "Debug SQL") == 0) {
    const char* values = std::strstr(text, "\nValues:");
    const int n = values == nullptr ? static_cast<int>(std::strlen(text)) : static_cast<int>(values - text);
    sqlgate_log(LOG_DEBUG, "statement: %.*s", n, text);
    return;
  }
  sqlgate_log(LOG_NOTICE, "%s", caption);
}

}  // namespace

bool sqlgate_session(int fd) {
  Session s;
  s.fd = fd;
  arm_deadline(&s);
  g_odbc_errors = g_sqlgate.debug ? 2 : 0;
  g_odbc_message_box = log_box;
  // The greeting: a header of length 10 and status 0, whose first byte is
  // not 'S', so that the client sends its log-in.
  const uint8_t greeting[FFS_REPLY_HEADER] = {0, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!send_all(&s, greeting, sizeof greeting)) return !s.expired;
  while (!s.done) {
    // Frames already held are no log-in's time either.
    if (deadline_left(&s) == 0) break;
    const long size = sqlgate_frame_size(s.in.data(), s.in.size());
    if (size == SQLGATE_MARKER) {
      s.in.erase(s.in.begin(), s.in.begin() + FFS_MARKER_SIZE);
      s.sync = true;
      continue;
    }
    if (size < 0) {
      sqlgate_log(LOG_WARNING, "impossible frame length: connection ended");
      break;
    }
    if (size == 0 || s.in.size() < static_cast<size_t>(size)) {
      if (!receive(&s, true)) break;
      continue;
    }
    const size_t len = mem_load_be_word(s.in.data());
    std::memcpy(s.work.data(), s.in.data(), static_cast<size_t>(size));
    s.in.erase(s.in.begin(), s.in.begin() + size);
    g_io_status = 0;
    request(&s, len);
  }
  end_session(&s);
  return !s.expired;
}
