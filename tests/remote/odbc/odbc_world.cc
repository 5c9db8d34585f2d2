/*
 * Gives the ODBC tests two data sources and two ways to reach them. A global gtest environment
 * writes private driver and DSN files, starts the PostgreSQL cluster and notes why a source is
 * absent; it must have run before a connection is opened, since the driver manager finds the DSNs
 * through the variables it sets. Tests then build an open payload, send frames through the request
 * processor and read the reply out of the same buffer, while a separate raw connection checks the
 * stored rows. The world, the captured boxes and the SQLite path are file-level state shared by
 * these helpers.
 */
#include "tests/remote/odbc/odbc_world.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.h"
#include "tests/support/test_temp.h"

namespace odbc_test {

namespace {

World s_world;
Boxes s_boxes;
std::string s_sqlite_file;

std::string first_existing(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return "";
}

std::string script() { return std::string(VELLUM_SOURCE_ROOT) + "/scripts/private_pg.sh"; }

// Truncates and rewrites both sections, so the PostgreSQL port has to be known already or [PG]
// gets 0. The stream closes on return, and a connection opened afterwards sees the new file.
void write_odbc_ini() {
  std::ofstream ini(s_world.dir + "/odbc.ini");
  ini << "[SQ]\nDriver=SQLite3\nDatabase=" << s_sqlite_file << "\nTimeout=1000\n\n";
  ini << "[PG]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=" << s_world.pg_port
      << "\nDatabase=postgres\nUsername=vellum\nConnSettings=SET client_encoding TO 'WIN1252'\n";
}

void box(const char* caption, const char* text, int icon) {
  s_boxes.captions.push_back(caption);
  s_boxes.texts.push_back(text);
  s_boxes.icons.push_back(icon);
}

class OdbcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A folder of the run's own under $TMPDIR, removed at the end.
    s_world.dir = testsupport::make_temp_dir("odbc").string();
    chmod(s_world.dir.c_str(), 0755);
    const std::string lib = "/usr/lib/x86_64-linux-gnu/odbc/";
    const std::string sqlite = first_existing({lib + "libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"});
    const std::string pg = first_existing({lib + "psqlodbca.so", "/usr/lib/odbc/psqlodbca.so"});
    if (sql_odbc_bind_dll() != 1) s_world.odbc_missing = "the ODBC driver manager (libodbc.so.2) is not installed";
    if (sqlite.empty()) s_world.odbc_missing = "the SQLite ODBC driver (libsqliteodbc) is not installed";
    {
      std::ofstream inst(s_world.dir + "/odbcinst.ini");
      inst << "[SQLite3]\nDriver=" << sqlite << "\n\n[PostgreSQL ANSI]\nDriver=" << pg << "\n";
    }
    // ODBCSYSINI names a folder and ODBCINI a file; the final 1 replaces values inherited from the
    // caller's shell, which keeps the machine's own data sources out of the run.
    setenv("ODBCSYSINI", s_world.dir.c_str(), 1);
    setenv("ODBCINI", (s_world.dir + "/odbc.ini").c_str(), 1);
    s_sqlite_file = s_world.dir + "/start.db";
    if (pg.empty()) {
      s_world.pg_missing = "the PostgreSQL ODBC driver (odbc-postgresql) is not installed";
    } else {
      const std::string cmd = "'" + script() + "' start '" + s_world.dir + "/pg'";
      const int rc = std::system(cmd.c_str());
      // std::system returns a wait status, so the exit code must be unpacked: 3 means no server
      // binaries, another nonzero result a failed start.
      if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) {
        s_world.pg_missing = "the PostgreSQL server binaries (postgresql-15) are not installed";
      } else if (rc != 0) {
        s_world.pg_missing = "the private PostgreSQL cluster did not start";
      } else {
        std::ifstream(s_world.dir + "/pg/port") >> s_world.pg_port;
      }
    }
    if (!s_world.odbc_missing.empty() && s_world.pg_missing.empty()) s_world.pg_missing = s_world.odbc_missing;
    write_odbc_ini();
  }
  void TearDown() override {
    // A failed start leaves a reason but no port and still gets a stop, so a half-started cluster
    // is covered too. This precedes the removal because the cluster's files lie inside the folder.
    if (s_world.pg_port != 0 || !s_world.pg_missing.empty()) {
      const std::string cmd = "'" + script() + "' stop '" + s_world.dir + "/pg'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "private PostgreSQL did not stop\n");
    }
    std::error_code ec;
    if (!s_world.dir.empty() && std::filesystem::remove_all(s_world.dir, ec) == static_cast<std::uintmax_t>(-1)) {
      std::fprintf(stderr, "cannot remove %s\n", s_world.dir.c_str());
    }
  }
};

// Registered during static initialisation, before RUN_ALL_TESTS; gtest takes ownership, so nothing
// here deletes it.
[[maybe_unused]] ::testing::Environment* const s_env = ::testing::AddGlobalTestEnvironment(new OdbcEnvironment);

void put16(std::vector<uint8_t>* v, size_t x) {
  v->push_back(static_cast<uint8_t>(x >> 8));
  v->push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>* v, uint32_t x) {
  put16(v, x >> 16);
  put16(v, x & 0xFFFF);
}

}  // namespace

World& world() { return s_world; }
bool in_ci() { return std::getenv("CI") != nullptr && std::getenv("CI")[0] != 0; }

const char* source_name(Source s) { return s == Source::SQLITE ? "SQ" : "PG"; }
std::string source_missing(Source s) {
  return s == Source::SQLITE ? s_world.odbc_missing : s_world.pg_missing;
}

// Call it before connecting, because the path is looked up when the DSN is opened. A parameterised
// test name holds a slash, which would point into a folder that does not exist, so "Walk/SQLite"
// becomes Walk_SQLite.db.
void fresh_sqlite(std::string tag) {
  for (char& c : tag) {
    if (c == '/') c = '_';
  }
  s_sqlite_file = s_world.dir + "/" + tag + ".db";
  unlink(s_sqlite_file.c_str());
  write_odbc_ini();
}

std::string injection_fixture(const std::string& name) {
  std::ifstream in(std::string(VELLUM_SOURCE_ROOT) + "/tests/remote/odbc_injection/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string connection_string(Source s) { return std::string("DSN=") + source_name(s); }

Raw::Raw(Source s) {
  if (g_odbc_env == nullptr) g_odbc.SQLAllocEnv(&g_odbc_env);
  g_odbc.SQLAllocConnect(g_odbc_env, &dbc);
  std::string cs = connection_string(s);
  SQLCHAR out[1024];
  SQLSMALLINT n = 0;
  const SQLRETURN rc = g_odbc.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                               static_cast<SQLSMALLINT>(cs.size()), out, sizeof out, &n,
                                               SQL_DRIVER_NOPROMPT);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    g_odbc.SQLFreeConnect(dbc);
    dbc = nullptr;
  }
}

Raw::~Raw() {
  if (dbc == nullptr) return;
  g_odbc.SQLDisconnect(dbc);
  g_odbc.SQLFreeConnect(dbc);
}

std::vector<std::vector<std::string>> Raw::query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  error.clear();
  if (dbc == nullptr) {
    error = "no connection";
    return rows;
  }
  SQLHSTMT st = nullptr;
  g_odbc.SQLAllocStmt(dbc, &st);
  std::string text = sql;
  SQLRETURN rc = g_odbc.SQLPrepare(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = g_odbc.SQLExecute(st);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    SQLCHAR state[6] = {}, msg[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT n = 0;
    g_odbc.SQLError(nullptr, nullptr, st, state, &native, msg, sizeof msg - 1, &n);
    error = std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(msg);
    g_odbc.SQLFreeStmt(st, SQL_DROP);
    return rows;
  }
  // A statement without a result set has no columns and its first fetch fails, so exec gets an
  // empty vector and an empty error.
  SQLLEN ncols = 0;
  g_odbc.SQLColAttributes(st, 1, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &ncols);
  while (true) {
    rc = g_odbc.SQLFetch(st);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    std::vector<std::string> row;
    for (SQLUSMALLINT i = 1; i <= ncols; ++i) {
      std::vector<char> buf(70000);
      SQLLEN got = 0;
      g_odbc.SQLGetData(st, i, SQL_C_CHAR, buf.data(), static_cast<SQLLEN>(buf.size()), &got);
      // SQL_NULL_DATA is a negative marker in the length, so it must be tested before got is used
      // as a size.
      row.push_back(got == SQL_NULL_DATA ? "<NULL>" : std::string(buf.data(), static_cast<size_t>(got)));
    }
    rows.push_back(row);
  }
  g_odbc.SQLFreeStmt(st, SQL_DROP);
  g_odbc.SQLTransact(g_odbc_env, dbc, SQL_COMMIT);
  return rows;
}

bool Raw::exec(const std::string& sql) {
  query(sql);
  return error.empty();
}

// Layout: two length-prefixed names, field count, name width and descriptor size, then four 16-bit
// words, of which the second and fourth give the byte counts of the occurs list and the key list.
// Padded field names, occurs, descriptors and keys follow in that order.
std::vector<uint8_t> open_payload(const std::string& table, const std::string& second,
                                  const std::vector<Field>& fields, const std::vector<KeyDesc>& keys,
                                  uint8_t name_width) {
  // Built as text: growing a byte vector piecewise trips GCC 12's overread
  // warning at -O3.
  auto byte = [](std::string* s, unsigned v) { s->push_back(static_cast<char>(v & 0xFF)); };
  auto be16 = [&](std::string* s, unsigned v) { byte(s, v >> 8), byte(s, v); };
  std::string p, occ, descs, kd;
  byte(&p, static_cast<unsigned>(table.size()));
  p += table;
  byte(&p, static_cast<unsigned>(second.size()));
  p += second;
  byte(&p, static_cast<unsigned>(fields.size()));
  byte(&p, name_width);
  byte(&p, 13);
  // Record positions count from 1 and advance by width times occurs: widths 6, 10, 2 give
  // positions 1, 7, 17.
  unsigned pos = 1;
  for (const Field& f : fields) {
    if (f.flags & 0x10) be16(&occ, f.occurs);
    std::string d(13, '\0');
    d[0] = static_cast<char>(f.width);
    d[1] = static_cast<char>(((f.kind & 7) << 1) | (f.nibble << 4));
    // Date types above 7 are stored less 7 with bit 0 of byte 4 set, so 9 becomes 2 plus the flag.
    // Rule 2 lands in the top bits as 0x80.
    d[2] = static_cast<char>((f.date > 7 ? f.date - 7 : f.date) | (f.text_link ? 0x30 : 0) | (f.rule << 6));
    d[4] = static_cast<char>(f.flags | (f.date > 7 ? 1 : 0) | (f.kind > 7 ? 2 : 0));
    d[11] = static_cast<char>(pos >> 8);
    d[12] = static_cast<char>(pos);
    pos += static_cast<unsigned>(f.width * f.occurs);
    descs += d;
  }
  for (const KeyDesc& k : keys) {
    byte(&kd, 0xFF), byte(&kd, 0xFF), byte(&kd, k.key_no);
    for (const Seg& s : k.segs) byte(&kd, s.field), byte(&kd, 0), byte(&kd, s.flags), byte(&kd, s.start), byte(&kd, s.len);
    // Field numbers start at 1, so a 0 in a segment's place ends the list; a one-segment key takes
    // 3 + 5 + 1 = 9 bytes.
    byte(&kd, 0);
  }
  be16(&p, 0), be16(&p, static_cast<unsigned>(occ.size()));
  be16(&p, 0), be16(&p, static_cast<unsigned>(kd.size()));
  for (const Field& f : fields) {
    std::string n = f.name;
    n.resize(name_width, ' ');
    p += n;
  }
  p += occ + descs + kd;
  return std::vector<uint8_t>(p.begin(), p.end());
}

bool Chan::connect(Source s) {
  g_io_status = 0;
  const int r = sql_odbc_channel_connect_string(connection_string(s));
  conn = g_cur_odbc_conn;
  return r == 1;
}

// The globals select what gets closed, so they are set from this channel first. Zeroing conn lets
// a teardown tell that the channel is already closed.
void Chan::close() {
  g_cur_odbc_conn = conn;
  g_cur_odbc_stmt = conn;
  g_channel_no = no;
  sql_odbc_close_channel();
  EXPECT_EQ(sql_table_find(no), nullptr);
  conn = 0;
}

ErrorFlagWord Chan::send(int code, const std::vector<uint8_t>& payload) {
  // The length counts the six header bytes and has 16 bits, so a payload may hold at most 65529
  // bytes; four payload bytes give 00 0A.
  const size_t len = 6 + payload.size();
  buf[0] = static_cast<uint8_t>(len >> 8);
  buf[1] = static_cast<uint8_t>(len);
  buf[2] = static_cast<uint8_t>(code >> 8);
  buf[3] = static_cast<uint8_t>(code);
  buf[4] = static_cast<uint8_t>(no >> 8);
  buf[5] = static_cast<uint8_t>(no);
  std::copy(payload.begin(), payload.end(), buf.begin() + 6);
  // Channels share these globals, so they are set again before each request; the reply then
  // overwrites the frame in buf.
  g_cur_odbc_conn = conn;
  g_cur_odbc_stmt = conn;
  sql_process_request(buf.data(), buf.size(), code);
  return g_io_status;
}

ErrorFlagWord Chan::read(int code, uint32_t key_no, const std::string& key) {
  std::vector<uint8_t> p;
  put32(&p, key_no);
  p.insert(p.end(), key.begin(), key.end());
  return send(code, p);
}

ErrorFlagWord Chan::send_text(int code, const std::string& payload) {
  return send(code, std::vector<uint8_t>(payload.begin(), payload.end()));
}

std::string Chan::record() const {
  // The reply's own length bounds the record: 51 means 41 bytes after the ten-byte head, and 10 or
  // less means none.
  const size_t len = static_cast<size_t>(buf[0] << 8 | buf[1]);
  return len > 10 ? std::string(reinterpret_cast<const char*>(buf.data()) + 10, len - 10) : std::string();
}

Boxes& boxes() { return s_boxes; }
void capture_boxes() {
  s_boxes = Boxes{};
  g_odbc_message_box = box;
}

}  // namespace odbc_test
