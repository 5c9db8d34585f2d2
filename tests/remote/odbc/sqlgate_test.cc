// svsqlgate: the request reading and wire codec in process, and the real
// program on loopback in front of the private PostgreSQL cluster, driven
// with raw frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "remote/ffs_driver.h"
#include "remote/ffs_format.h"
#include "remote/ffs_login.h"
#include "remote/net_client.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sqlgate.h"
#include "tests/dictionary/dict_fixture.h"
#include "tests/remote/odbc/odbc_world.h"
#include "tests/support/test_deadline.h"

extern char** environ;

namespace {

using namespace odbc_test;
using Bytes = std::vector<uint8_t>;

// Built as text and copied once: growing a byte vector piecewise trips
// GCC 12's overread warning at -O3.
Bytes frame(int code, uint16_t channel, const std::string& payload = "") {
  const size_t len = 6 + payload.size();
  std::string f = {static_cast<char>(len >> 8), static_cast<char>(len),  static_cast<char>(code >> 8),
                   static_cast<char>(code),     static_cast<char>(channel >> 8), static_cast<char>(channel)};
  f += payload;
  if (f.size() < 10) f.resize(10, '\0');
  return Bytes(f.begin(), f.end());
}

std::string key_no(uint32_t k) {
  return std::string{static_cast<char>(k >> 24), static_cast<char>(k >> 16), static_cast<char>(k >> 8),
                     static_cast<char>(k)};
}

Bytes login_frame(const std::string& user, const std::string& password, const std::string& db, uint8_t waitlock,
                  int rotation = 3) {
  std::string text = user;
  if (!password.empty() || user.find('/') == std::string::npos) {
    std::string pw = password;
    net_ffs_scramble_password(reinterpret_cast<uint8_t*>(pw.data()), pw.size(), rotation);
    text += "/" + pw;
  }
  std::string p(1, static_cast<char>(text.size()));
  p += text;
  const std::string host = "testhost 42";
  p += static_cast<char>(host.size()) + host;
  p += static_cast<char>(db.size()) + db;
  p += static_cast<char>(waitlock);
  p += std::string(4, '\0');
  p += '\0';
  Bytes f = frame(FFS_LOGIN, 0, p);
  f[2] = 0;
  return f;
}

// The test table: a text key, a name (key 1, descending, duplicates), an
// amount with two decimals and a date of type 5.
std::vector<Field> fields() {
  return {{"CODE", 10, 0, 0, 0, 0x40}, {"NAME", 20}, {"AMOUNT", 4, 3, 3}, {"WHEN", 6, 0, 0, 5}};
}
std::vector<KeyDesc> keys() { return {{0, {{1, 0, 0, 0}}}, {1, {{2, 1, 0, 0}}}}; }

// The client's open payload (codes 0 and 14): the mapper's with the three
// option bytes after the names.
std::string client_open(const std::string& table, const std::vector<Field>& f = fields(),
                        const std::vector<KeyDesc>& k = keys(), const std::string& second = "") {
  const std::vector<uint8_t> m = open_payload(table, second, f, k);
  std::string p(m.begin(), m.end());
  const size_t names = 1 + static_cast<uint8_t>(p[0]) + 1 + static_cast<uint8_t>(p[1 + static_cast<uint8_t>(p[0])]);
  p.insert(names, std::string(3, '\0'));
  return p;
}

uint16_t amount_width() {
  uint8_t d[13] = {4, (3 << 1) | (3 << 4)};
  return sql_text_width(d);
}

std::string wire_record(const std::string& code, const std::string& name, const std::string& amount,
                        const std::string& when) {
  std::string r = code + "\x8A" + name + "\x8A";
  std::string a = amount;
  a.insert(0, amount_width() - a.size(), ' ');
  return r + a + when;
}

// ---- in process -------------------------------------------------------------------
TEST(SqlgateRequest, FrameSizesMarkersAndImpossibleLengths) {
  const uint8_t close[] = {0, 6, 0, 1, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(sqlgate_frame_size(close, 1), 0);
  EXPECT_EQ(sqlgate_frame_size(close, sizeof close), 10);  // a short frame still fills 10 bytes
  const uint8_t big[] = {0x01, 0x00};
  EXPECT_EQ(sqlgate_frame_size(big, 2), 256);
  const uint8_t bad[] = {0, 3};
  EXPECT_EQ(sqlgate_frame_size(bad, 2), -1);
  EXPECT_EQ(sqlgate_frame_size(reinterpret_cast<const uint8_t*>("PLEASE"), 6), 0);
  EXPECT_EQ(sqlgate_frame_size(reinterpret_cast<const uint8_t*>("PLEASESYNC"), 10), SQLGATE_MARKER);
}

TEST(SqlgateRequest, EveryLengthIsCheckedAgainstTheFrame) {
  struct Case {
    Bytes f;
    size_t len;
    bool ok;
  };
  const ErrorFlagWord bad = ERRF_FAILED | ERRF_GENERAL;
  const std::vector<Case> cases = {
      {frame(5, 1, key_no(0) + "K"), 11, true},
      {frame(5, 1, key_no(0)), 8, false},            // the key number cut
      {frame(406, 1, key_no(0)), 10, true},
      {frame(105, 1, key_no(0) + "00000000"), 18, false},
      {frame(29, 0, "\x01\x02"), 8, true},
      {frame(29, 0, "\x01"), 7, false},
      {frame(30, 0), 4, true},
      {frame(46, 1, "\x05" "AB"), 9, false},          // the name passes the frame
      {frame(46, 1, "\x02" "AB"), 9, true},
      {frame(41, 0, std::string("\x00\x02" "AB\x00\x09" "X", 7)), 13, false},
      {frame(77, 1), 6, false},                       // no such code
      {frame(0, 1, client_open("T")), 6 + client_open("T").size(), true},
      {frame(0, 1, client_open("T").substr(0, 20)), 26, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sqlgate_request_check(cases[i].f.data(), cases[i].len), cases[i].ok ? 0u : bad) << "case " << i;
  }
}

TEST(SqlgateRequest, LogInUndoesTheClientsTransformAndIsBoundedByItsFrame) {
  for (const int rotation : {0, 3, 8, 13, 61}) {
    const Bytes f = login_frame("alice", "pa}ss;word", "sales", 15, rotation);
    SqlgateLogin l;
    ASSERT_EQ(sqlgate_login_parse(f.data(), f.size(), rotation, &l), 1) << rotation;
    EXPECT_EQ(l.user, "alice");
    EXPECT_EQ(l.password, "pa}ss;word") << rotation;
    EXPECT_EQ(l.database, "sales");
    EXPECT_EQ(l.waitlock, 15);
  }
  const Bytes f = login_frame("alice", "pw", "sales", 15);
  SqlgateLogin cut;
  EXPECT_EQ(sqlgate_login_parse(f.data(), f.size() - 7, 3, &cut), 0);
  EXPECT_EQ(sqlgate_credentials("a;b", "x}y"), ";UID={a;b};PWD={x}}y}");
  EXPECT_EQ(sqlgate_credentials("al", "pw"), ";UID=al;PWD=pw");
}

TEST(SqlgateRequest, OpenPayloadLosesTheClientOptionsAndAnswersKeysWithBit7ForDescending) {
  const std::string p = client_open("ITEMS");
  SqlgateOpen o;
  ASSERT_EQ(sqlgate_open_payload(0, reinterpret_cast<const uint8_t*>(p.data()), p.size(), false, &o), 0u);
  const std::vector<uint8_t> m = open_payload("ITEMS", "", fields(), keys());
  EXPECT_EQ(o.payload, std::string(m.begin(), m.end()));
  EXPECT_EQ(o.name, "ITEMS");
  const std::string want("\xFF\xFF\x00\x01\x00\x00\x00\x00\x00\xFF\xFF\x01\x02\x00\x80\x00\x00\x00", 18);
  EXPECT_EQ(sqlgate_key_reply(o), want);
  // Without key descriptions the key fields make key 0.
  const std::string q = client_open("ITEMS", fields(), {});
  ASSERT_EQ(sqlgate_open_payload(0, reinterpret_cast<const uint8_t*>(q.data()), q.size(), false, &o), 0u);
  EXPECT_EQ(sqlgate_key_reply(o), std::string("\xFF\xFF\x00\x01\x00\x00\x00\x00\x00", 9));
}

SqlTableState wire_state() {
  const std::vector<uint8_t> m = open_payload("ITEMS", "", fields(), keys());
  SqlTableState st;
  EXPECT_EQ(sql_table_parse_open(m.data(), m.size(), 32, &st), 0u);
  return st;
}

TEST(SqlgateWireCodec, RecordsRoundTripInWireFormAndBadValuesNeverReachSql) {
  const SqlTableState st = wire_state();
  const std::string rec = wire_record("K1", "Alice", "12.50", "02292024103000");
  SqlRow row;
  ASSERT_EQ(g_sql_wire_codec.record_to_row(st, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), &row), 0u);
  EXPECT_EQ(row[0].text, "K1        ");
  EXPECT_EQ(row[2].text, "12.50");
  EXPECT_EQ(row[3].ts.year, 2024);
  EXPECT_EQ(row[3].ts.month, 2);
  EXPECT_EQ(row[3].ts.day, 29);
  EXPECT_EQ(row[3].ts.hour, 10);
  std::string back;
  g_sql_wire_codec.row_to_record(st, row, &back);
  EXPECT_EQ(back.substr(0, 9), std::string("K1\x8A" "Alice\x8A", 9));
  EXPECT_EQ(back.substr(back.size() - 14), "02292024103000");
  // A blank date is NULL and answers 14 blanks.
  const std::string blank = wire_record("K2", "", "1,234.5", "\x8A");
  ASSERT_EQ(g_sql_wire_codec.record_to_row(st, reinterpret_cast<const uint8_t*>(blank.data()), blank.size(), &row),
            0u);
  EXPECT_EQ(row[2].text, "1234.5");
  EXPECT_EQ(row[3].null, 1);
  back.clear();
  EXPECT_TRUE(g_sql_wire_codec.row_to_record(st, row, &back));
  EXPECT_EQ(back.back(), '\x8A');
  // A stored value holding the terminator (written by another program)
  // cannot be answered in wire form: refused, never sent cut.
  row[1].text = "Al\x8A" "ce";
  back.clear();
  EXPECT_FALSE(g_sql_wire_codec.row_to_record(st, row, &back));
  const ErrorFlagWord bad = ERRF_FAILED | ERRF_DATANAME_VALUE;
  for (const std::string& r : {wire_record("K3", "", "12a", "\x8A"), wire_record("K3", "", "1", "02302024000000"),
                               wire_record("K3", "", "1", "0229202410300"), wire_record("K3", "", "1", "13012024000000"),
                               std::string("K\0" "3\x8A\x8A" "1\x8A\x8A", 8)}) {
    EXPECT_EQ(g_sql_wire_codec.record_to_row(st, reinterpret_cast<const uint8_t*>(r.data()), r.size(), &row), bad)
        << r;
  }
}

TEST(SqlgateListener, AnAcceptedSocketCarriesKeepAliveUserTimeOutAndNoDelay) {
  g_sqlgate = SqlgateSettings{};
  g_sqlgate.keep_idle = 61;
  g_sqlgate.keep_interval = 7;
  g_sqlgate.keep_count = 3;
  g_sqlgate.user_timeout = 90;
  const int l = sqlgate_listen("127.0.0.1:0");
  ASSERT_GE(l, 0);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sqlgate_bound_port(l)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  ASSERT_EQ(sqlgate_socket_options(s), 1);
  auto opt = [&](int level, int name) {
    int v = 0;
    socklen_t n = sizeof v;
    getsockopt(s, level, name, &v, &n);
    return v;
  };
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 61);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  close(s);
  close(c);
  close(l);
}

// ---- the program --------------------------------------------------------------------
constexpr const char* PASSWORD = "Zq7-Secret-Word";

// A running svsqlgate with its own settings file and sink.
class Gate {
 public:
  // settings: more lines of the [svsqlgate] section. Without a
  // LogonDeadline there the deadline is the tests' hang bound: a loaded
  // machine may take seconds to a log-in that a test sends late.
  explicit Gate(int max_children = 8, const std::string& more_databases = "", const std::string& settings = "") {
    dir_ = world().dir + "/gate" + std::to_string(++count_);
    mkdir(dir_.c_str(), 0700);
    sink_ = dir_ + "/gate.log";
    std::ofstream ini(dir_ + "/svsqlgate.ini");
    ini << "[svsqlgate]\nListen=127.0.0.1:0\nMaxChildren=" << max_children << "\nDefaultDatabase=pg\nLogFile="
        << sink_ << "\nDebug=1\n" << settings << "\n";
    if (settings.find("LogonDeadline=") == std::string::npos) {
      const auto bound = std::chrono::duration_cast<std::chrono::seconds>(testsupport::hang_deadline()).count();
      ini << "LogonDeadline=" << std::min<long long>(bound, 3600) << "\n";
    }
    ini << "[Databases]\npg=Driver=PostgreSQL ANSI;Servername=127.0.0.1;Port=" << world().pg_port
        << ";Database=postgres;ConnSettings=SET client_encoding TO 'WIN1252'\n"
        << more_databases;
    ini.close();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string ini_path = dir_ + "/svsqlgate.ini";
    char* argv[] = {const_cast<char*>(SVSQLGATE_PATH), const_cast<char*>("-c"), const_cast<char*>(ini_path.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, SVSQLGATE_PATH, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char line[128] = {};
    size_t got = 0;
    pollfd p{out[0], POLLIN, 0};
    const int bound = static_cast<int>(testsupport::hang_deadline().count());
    while (got < sizeof line - 1 && poll(&p, 1, bound) > 0) {
      const ssize_t r = read(out[0], line + got, 1);
      if (r <= 0 || line[got] == '\n') break;
      ++got;
    }
    close(out[0]);
    std::sscanf(line, "svsqlgate: listening on port %d", &port_);
  }
  ~Gate() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Its children not yet waited for (ended ones included until then).
  size_t children() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    size_t n = 0;
    for (long pid; in >> pid;) ++n;
    return n;
  }
  std::string sink_text() const {
    std::ifstream f(sink_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  const std::string& sink() const { return sink_; }

 private:
  static inline int count_ = 0;
  std::string dir_, sink_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A raw client connection.
class Client {
 public:
  // from: a loopback address of the client's end (another client to the
  // gate), else the system's choice.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  void drop() {
    close(fd_);
    fd_ = -1;
  }
  // Whether every byte sent has reached the server's socket (the server's
  // kernel acknowledged it): the sign that the server can read it.
  bool delivered() const {
    int unacked = -1;
    return ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }
  void send_bytes(const Bytes& b) const { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // n bytes, or fewer when the server closes or hangs.
  Bytes recv_bytes(size_t n) const {
    Bytes b(n);
    size_t got = 0;
    pollfd p{fd_, POLLIN, 0};
    const int bound = static_cast<int>(testsupport::hang_deadline().count());
    while (got < n && poll(&p, 1, bound) > 0) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // A reply: its header and body (markers kept in `marker`).
  Bytes reply(bool* marker = nullptr) const {
    Bytes h = recv_bytes(10);
    if (marker != nullptr) *marker = false;
    if (h.size() == 10 && std::memcmp(h.data(), "SYNCAKNOWL", 10) == 0) {
      if (marker != nullptr) *marker = true;
      h = recv_bytes(10);
    }
    if (h.size() < 10) return h;
    const size_t len = mem_load_be_word(h.data());
    if (len > 10) {
      const Bytes body = recv_bytes(len - 10);
      h.insert(h.end(), body.begin(), body.end());
    }
    return h;
  }
  Bytes ask(const Bytes& f) const {
    send_bytes(f);
    return reply();
  }
  uint8_t greet_and_log_in(const std::string& user, const std::string& pw, const std::string& db, uint8_t wait = 2) {
    if (recv_bytes(10).size() != 10) return 255;
    const Bytes r = ask(login_frame(user, pw, db, wait));
    return r.size() == 10 ? r[2] : 255;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the connection ends (within the hang bound), what the server
// sent before its end read and dropped.
bool ended(const Client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  const int bound = static_cast<int>(testsupport::hang_deadline().count());
  uint8_t drop[4096];
  while (poll(&p, 1, bound) > 0) {
    if (::recv(c.fd(), drop, sizeof drop, 0) <= 0) return true;
  }
  return false;
}

uint32_t status(const Bytes& r) { return r.size() >= 10 ? mem_load_be_dword(r.data() + 2) : 0xFFFFFFFF; }
std::string body(const Bytes& r) { return r.size() > 10 ? std::string(r.begin() + 10, r.end()) : ""; }

std::string table_name(const char* tag) {
  static int n = 0;
  return std::string("GT_") + tag + "_" + std::to_string(getpid() % 10000) + "_" + std::to_string(++n);
}

// Opens (creating) the test table on a channel: the open reply.
Bytes open_created(const Client& c, uint16_t ch, const std::string& table) {
  const Bytes miss = c.ask(frame(FFS_OPEN_FIRST, ch, std::string(1, static_cast<char>(table.size())) + table));
  EXPECT_EQ(status(miss), ERRF_FAILED | ERRF_NOT_FOUND);
  const Bytes missing = c.ask(frame(FFS_OPEN_AGAIN, ch, client_open(table)));
  EXPECT_EQ(status(missing), ERRF_FAILED | ERRF_NOT_FOUND);
  return c.ask(frame(FFS_OPEN_CREATE, ch, client_open(table)));
}

Bytes write_frame(int code, uint16_t ch, const std::string& record) { return frame(code, ch, record); }
std::string key10(const std::string& k) { return k + std::string(10 - k.size(), ' '); }

class SqlgateProgram : public ::testing::Test {
 protected:
  void SetUp() override { ODBC_REQUIRE(source_missing(Source::POSTGRES)); }

  // Waits until the request just sent on `c` either waits in the database
  // for a row's lock (a lock request not granted) or is answered; true
  // for the wait. Every session of svsqlgate runs in one process of its
  // own, so one that waits in the database answers nothing meanwhile.
  static bool WaitsForARowLock(const Client& c) {
    Raw raw(Source::POSTGRES);
    pollfd p{c.fd(), POLLIN, 0};
    bool waits = false;
    const bool seen = testsupport::wait_until([&] {
      const auto r = raw.query("SELECT count(*) FROM pg_locks WHERE NOT granted");
      waits = !r.empty() && !r[0].empty() && r[0][0] != "0";
      return waits || poll(&p, 1, 0) != 0;
    });
    return seen && waits && poll(&p, 1, 0) == 0;
  }
};

TEST_F(SqlgateProgram, LogInAnswersEveryCodeAndTheSinkHoldsNoPassword) {
  Gate g;
  ASSERT_GT(g.port(), 0);
  {
    Client c(g.port());
    EXPECT_EQ(c.greet_and_log_in("", PASSWORD, ""), FFS_NEED_LOGIN_AUTH);  // no user
    EXPECT_EQ(c.ask(login_frame("vellum", PASSWORD, "nosuchdb", 2)).at(2), FFS_NO_RIVUREDU_FILE);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.ask(login_frame("nobody_here", PASSWORD, "", 2)).at(2), FFS_NEED_LOGIN);
    const Bytes ok = c.ask(login_frame("vellum", PASSWORD, "pg", 2));
    ASSERT_EQ(ok.size(), 10u);
    EXPECT_EQ(ok[2], FFS_LOGGED_IN);
    EXPECT_NE(mem_load_be_dword(ok.data() + 6), 0u);
    // 29 and 30 keep the connection's value; 39 ends it without a reply.
    EXPECT_EQ(status(c.ask(frame(FFS_SET_CTC, 0, "\x12\x34"))), 0u);
    EXPECT_EQ(body(c.ask(frame(FFS_GET_CTC, 0))), "\x12\x34");
    c.send_bytes(frame(FFS_END, 0));
    EXPECT_EQ(c.recv_bytes(1).size(), 0u);
  }
  struct stat st {};
  ASSERT_EQ(stat(g.sink().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string log = g.sink_text();
  EXPECT_NE(log.find("vellum logged in"), std::string::npos) << log;
  EXPECT_EQ(log.find(PASSWORD), std::string::npos);
  EXPECT_EQ(log.find("Servername"), std::string::npos);
}

TEST_F(SqlgateProgram, RequestsOpenReadAndWriteThroughTheMapperInWireForm) {
  Gate g;
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  const std::string t = table_name("rw");
  const Bytes opened = open_created(c, 3, t);
  ASSERT_EQ(status(opened), 0u);
  EXPECT_EQ(body(opened), std::string("\xFF\xFF\x00\x01\x00\x00\x00\x00\x00\xFF\xFF\x01\x02\x00\x80\x00\x00\x00", 18));
  const std::string a = wire_record("A1", "Alice", "12.50", "02292024103000");
  const std::string b = wire_record("B2", "Bob", "-3", "\x8A");
  EXPECT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW, 3, a))), 0u);
  EXPECT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW, 3, b))), 0u);
  // A number that is no number: nothing reaches SQL.
  EXPECT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW, 3, wire_record("C3", "", "1x", "\x8A")))),
            ERRF_FAILED | ERRF_DATANAME_VALUE);
  // A write whose text needs another batch is refused before anything is stored.
  EXPECT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW + 100, 3, wire_record("D4", "", "1", "\x8A")))),
            ERRF_FAILED | ERRF_END_OF_RECORD);
  Bytes r = c.ask(frame(FFS_READ_KEY, 3, key_no(0) + key10("A1")));
  ASSERT_EQ(status(r), 0u);
  std::string rec = body(r);
  EXPECT_EQ(rec.substr(0, 9), std::string("A1\x8A" "Alice\x8A", 9));
  EXPECT_EQ(rec.substr(rec.size() - 14), "02292024103000");
  r = c.ask(frame(FFS_READ_NEXT, 3, key_no(0)));
  ASSERT_EQ(status(r), 0u);
  EXPECT_EQ(body(r).substr(0, 3), "B2\x8A");
  EXPECT_EQ(body(r).back(), '\x8A');  // the blank date
  EXPECT_EQ(status(c.ask(frame(FFS_READ_NEXT, 3, key_no(0)))), ERRF_FAILED | ERRF_END_OF_FILE);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY, 3, key_no(0) + key10("ZZ")))), ERRF_FAILED | ERRF_KEY);
  // Key 1 descends.
  r = c.ask(frame(FFS_READ_FIRST, 3, key_no(1)));
  EXPECT_EQ(body(r).substr(0, 3), "B2\x8A");
  // 422 then an update; a remove by key.
  EXPECT_EQ(status(c.ask(frame(FFS_READ_UPDATE + 400, 3, key_no(0) + key10("A1")))), 0u);
  EXPECT_EQ(status(c.ask(write_frame(FFS_REWRITE, 3, wire_record("A1", "Alicia", "13", "\x8A")))), 0u);
  EXPECT_EQ(status(c.ask(write_frame(FFS_REMOVE, 3, key10("B2")))), 0u);
  EXPECT_EQ(body(c.ask(frame(FFS_READ_KEY, 3, key_no(0) + key10("A1")))).substr(0, 10), "A1\x8A" "Alicia\x8A");
  // The other codes as in process.
  EXPECT_EQ(status(c.ask(frame(FFS_READ_POSITION, 3, key_no(0) + "000000000000"))), ERRF_FAILED | ERRF_PARAMETER);
  EXPECT_EQ(body(c.ask(frame(FFS_POSITION_OF_KEY, 3, key_no(0) + key10("A1")))), "000000000000");
  EXPECT_EQ(status(c.ask(frame(FFS_LOCK, 3))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_UNLOCK, 3))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_TEXT_NEXT, 3))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_TEXT_LAST, 3, "x"))), ERRF_FAILED | ERRF_END_OF_RECORD);
  EXPECT_EQ(status(c.ask(frame(FFS_CLOSE, 3))), 0u);
  // The catalogue answers the next first try.
  EXPECT_EQ(status(c.ask(frame(FFS_OPEN_FIRST, 4, std::string(1, static_cast<char>(t.size())) + t))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY, 4, key_no(0) + key10("A1")))), 0u);

  // The same rows through the in-process road.
  Chan in(9);
  ASSERT_TRUE(in.connect(Source::POSTGRES));
  const std::vector<uint8_t> open = open_payload(t, "", fields(), keys());
  ASSERT_EQ(in.send(0, open), 0u);
  ASSERT_EQ(in.read(5, 0, key10("A1")), 0u);
  EXPECT_EQ(in.record().substr(0, 16), "A1        Alicia");
  in.close();
}

TEST_F(SqlgateProgram, MalformedFramesGetTheirStatusAndTheSessionGoesOn) {
  Gate g;
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  const std::string t = table_name("bad");
  ASSERT_EQ(status(open_created(c, 1, t)), 0u);
  ASSERT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "x", "1", "\x8A")))), 0u);
  const ErrorFlagWord bad = ERRF_FAILED | ERRF_GENERAL;
  Bytes short_read = frame(FFS_READ_KEY, 1, std::string(2, '\0'));  // length 8: no key number
  EXPECT_EQ(status(c.ask(short_read)), bad);
  Bytes past = frame(FFS_OPEN_FIRST, 2, "\x30" "AB");  // the name passes the frame
  EXPECT_EQ(status(c.ask(past)), bad);
  EXPECT_EQ(status(c.ask(frame(77, 1))), bad);
  // A good request byte by byte, then two in one send.
  const Bytes good = frame(FFS_READ_KEY, 1, key_no(0) + key10("K"));
  for (const uint8_t byte : good) c.send_bytes(Bytes{byte});
  EXPECT_EQ(status(c.reply()), 0u);
  Bytes two = good;
  const Bytes ctc = frame(FFS_GET_CTC, 0);
  two.insert(two.end(), ctc.begin(), ctc.end());
  c.send_bytes(two);
  EXPECT_EQ(body(c.reply()).substr(0, 2), "K\x8A");
  EXPECT_EQ(c.reply().size(), 12u);
  // An impossible frame length ends the connection.
  c.send_bytes(Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(c.recv_bytes(1).size(), 0u);
}

TEST_F(SqlgateProgram, HeldRowsWaitWithSyncMarkersAndAVanishedClientFreesThem) {
  Gate g;
  Client a(g.port()), b(g.port());
  ASSERT_EQ(a.greet_and_log_in("vellum", PASSWORD, "", 15), FFS_LOGGED_IN);
  ASSERT_EQ(b.greet_and_log_in("vellum", PASSWORD, "", 15), FFS_LOGGED_IN);
  const std::string t = table_name("hold");
  ASSERT_EQ(status(open_created(a, 1, t)), 0u);
  ASSERT_EQ(status(a.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "x", "1", "\x8A")))), 0u);
  const std::string name = std::string(1, static_cast<char>(t.size())) + t;
  ASSERT_EQ(status(b.ask(frame(FFS_OPEN_AGAIN, 1, client_open(t)))), 0u);
  // A holds K; B waits for it as the client does, under WAITLOCK 15: once
  // its wait has lasted (here: once the server waits for the row) it asks
  // for a resynchronisation, and it gets the marker in front of its reply
  // once A lets the row go.
  ASSERT_EQ(status(a.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K")))), 0u);
  b.send_bytes(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K")));
  ASSERT_TRUE(WaitsForARowLock(b)) << "B's read answered while A holds the row";
  b.send_bytes(Bytes(FFS_PLEASESYNC, FFS_PLEASESYNC + 10));
  ASSERT_TRUE(testsupport::wait_until([&] { return b.delivered(); })) << "the marker never reached the server";
  EXPECT_TRUE(WaitsForARowLock(b)) << "the marker was answered before the reply";
  ASSERT_EQ(status(a.ask(write_frame(FFS_REWRITE, 1, wire_record("K", "from A", "2", "\x8A")))), 0u);
  bool marker = false;
  const Bytes got = b.reply(&marker);
  EXPECT_TRUE(marker);
  ASSERT_EQ(status(got), 0u);
  EXPECT_EQ(body(got).substr(0, 9), "K\x8A" "from A\x8A");
  // B holds K now and vanishes: A's locking read gets it at once.
  b.drop();
  EXPECT_EQ(status(a.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K")))), 0u);
  // A sequential locking read holds its row too.
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, "", 1), FFS_LOGGED_IN);
  ASSERT_EQ(status(c.ask(frame(FFS_OPEN_AGAIN, 1, client_open(t)))), 0u);
  EXPECT_EQ(status(a.ask(frame(FFS_CLOSE, 1))), 0u);
  ASSERT_EQ(status(a.ask(frame(FFS_OPEN_FIRST, 1, name))), 0u);
  ASSERT_EQ(status(a.ask(frame(FFS_READ_FIRST + 400, 1, key_no(0)))), 0u);
  EXPECT_NE(status(c.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K")))) & ERRF_BUSY, 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY, 1, key_no(0) + key10("K")))), 0u);
}

// A locking sequential read whose row goes before its lock is granted
// reads on from that row's key and answers (and holds) the next row.
TEST_F(SqlgateProgram, ASequentialLockingReadWhoseRowGoesReadsOn) {
  Gate g;
  Client a(g.port()), b(g.port()), c(g.port());
  ASSERT_EQ(a.greet_and_log_in("vellum", PASSWORD, "", 15), FFS_LOGGED_IN);
  ASSERT_EQ(b.greet_and_log_in("vellum", PASSWORD, "", 15), FFS_LOGGED_IN);
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, "", 1), FFS_LOGGED_IN);
  const std::string t = table_name("gone");
  ASSERT_EQ(status(open_created(a, 1, t)), 0u);
  for (const char* k : {"K1", "K2", "K3"}) {
    ASSERT_EQ(status(a.ask(write_frame(FFS_WRITE_NEW, 1, wire_record(k, "x", "1", "\x8A")))), 0u);
  }
  ASSERT_EQ(status(b.ask(frame(FFS_OPEN_AGAIN, 1, client_open(t)))), 0u);
  ASSERT_EQ(status(c.ask(frame(FFS_OPEN_AGAIN, 1, client_open(t)))), 0u);
  // B holds K1; A's first locking read finds K1 and waits for its lock.
  ASSERT_EQ(status(b.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K1")))), 0u);
  a.send_bytes(frame(FFS_READ_FIRST + 400, 1, key_no(0)));
  ASSERT_TRUE(WaitsForARowLock(a)) << "A's read did not wait for K1";
  // B removes K1: the client's existence read keeps the row B holds (the
  // waiting A does not get it in between), then the delete.
  ASSERT_EQ(status(b.ask(frame(FFS_READ_UPDATE + 400, 1, key_no(0) + key10("K1")))), 0u);
  ASSERT_EQ(status(b.ask(write_frame(FFS_REMOVE, 1, key10("K1")))), 0u);
  const Bytes got = a.reply();
  ASSERT_EQ(status(got), 0u);
  EXPECT_EQ(body(got).substr(0, 3), "K2\x8A") << "the row after the one gone";
  // A holds K2: C's locking read of it is busy, of K3 not.
  EXPECT_NE(status(c.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K2")))) & ERRF_BUSY, 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY + 400, 1, key_no(0) + key10("K3")))), 0u);
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELLUM_SOURCE_ROOT) + "/tests/remote/odbc_injection/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(SqlgateProgram, HostileValuesAreStoredVerbatimOrRefused) {
  Gate g;
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  const std::string t = table_name("inj");
  const std::vector<Field> f = {{"CUST", 30, 0, 0, 0, 0x40}, {"NAME", 30}};
  ASSERT_EQ(status(c.ask(frame(FFS_OPEN_CREATE, 1, client_open(t, f, {})))), 0u);
  struct Case {
    const char* file;
    ErrorFlagWord insert;
  };
  const Case cases[] = {{"apostrophes.txt", 0},       {"backslash_apostrophe.txt", 0},
                        {"drop_table.txt", 0},        {"percent_underscore.txt", 0},
                        {"cp1252_high.txt", 0},       {"cp1252_undefined.txt", ERRF_FAILED | ERRF_DATANAME_VALUE},
                        {"zero_byte.txt", ERRF_FAILED | ERRF_DATANAME_VALUE}};
  int stored = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string v = fixture(k.file);
    ASSERT_FALSE(v.empty());
    const std::string record = v + "\x8A" + v + "\x8A";
    EXPECT_EQ(status(c.ask(frame(FFS_WRITE_NEW, 1, record))), k.insert);
    if (k.insert != 0) continue;
    ++stored;
    std::string key = v;
    key.resize(30, ' ');
    EXPECT_EQ(body(c.ask(frame(FFS_READ_KEY, 1, key_no(0) + key))), record);
  }
  Raw raw(Source::POSTGRES);
  EXPECT_EQ(raw.query("SELECT \"NAME\" FROM \"" + t + "\"").size(), static_cast<size_t>(stored)) << raw.error;
}

TEST_F(SqlgateProgram, TextLinkedRecordsRoundTripInBatchesAndParts) {
  Gate g;
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  const std::string t = table_name("txt");
  Field note{"NOTE", 10};
  note.text_link = 1;
  const std::string open = client_open(t, {{"CODE", 10, 0, 0, 0, 0x40}, note}, {}, t + ".TXT");
  ASSERT_EQ(status(c.ask(frame(FFS_OPEN_CREATE, 1, open))), 0u);
  // The text-linked open: the physical name, then the key field.
  const std::string phys = t + ".TXT";
  std::string text_open = std::string(1, static_cast<char>(phys.size())) + phys + "\x0B\x01" + std::string("CODE    ");
  std::string desc(13, '\0');
  desc[0] = 10;
  desc[4] = 0x40;
  text_open += desc;
  const Bytes opened = c.ask(frame(FFS_OPEN_TEXT, 2, text_open));
  ASSERT_EQ(status(opened), 0u);
  EXPECT_EQ(body(opened), std::string("\xFF\xFF\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00", 14));
  const std::string key = "K1         ";  // the key column: the key field and one byte
  const std::string text(60000, 'x');
  const std::string record = key + std::string(28, ' ') + "  1" + text;
  ASSERT_EQ(status(c.ask(frame(FFS_WRITE_NEW, 2, record))), 0u);
  const Bytes back = c.ask(frame(FFS_READ_KEY, 2, key_no(0) + key));
  ASSERT_EQ(status(back), 0u);
  EXPECT_EQ(body(back), record);
  // Text past one batch: 102, 145 and 45 gather the record, which is
  // written whole at the last; a read answers it in parts (44) until one
  // is empty.
  const size_t part = 0xFFFF - 10;  // the most a reply carries
  std::string whole = "K2         " + std::string(28, ' ') + "  1";
  for (size_t i = whole.size(); i < 2 * part + 5000; ++i) whole.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(status(c.ask(frame(FFS_WRITE_NEW + 100, 2, whole.substr(0, 64000)))), 0u);
  ASSERT_EQ(status(c.ask(frame(FFS_TEXT_MORE, 2, whole.substr(64000, 64000)))), 0u);
  {
    Raw raw(Source::POSTGRES);
    const auto rows = raw.query("SELECT COUNT(*) FROM \"" + t + "_TXT\" WHERE \"KEY_FIELD\" = 'K2'");
    ASSERT_EQ(rows.size(), 1u) << raw.error;
    EXPECT_EQ(rows[0][0], "0") << "nothing is written before the last batch";
  }
  ASSERT_EQ(status(c.ask(frame(FFS_TEXT_LAST, 2, whole.substr(128000)))), 0u);
  Bytes r = c.ask(frame(FFS_READ_KEY, 2, key_no(0) + "K2         "));
  ASSERT_EQ(status(r), 0u);
  EXPECT_TRUE(body(r) == whole.substr(0, part));
  EXPECT_TRUE(body(c.ask(frame(FFS_TEXT_NEXT, 2))) == whole.substr(part, part));
  EXPECT_TRUE(body(c.ask(frame(FFS_TEXT_NEXT, 2))) == whole.substr(2 * part));
  EXPECT_EQ(body(c.ask(frame(FFS_TEXT_NEXT, 2))), "");
  // A batch without its first, or after another request, is refused.
  EXPECT_EQ(status(c.ask(frame(FFS_TEXT_LAST, 2, "x"))), ERRF_FAILED | ERRF_END_OF_RECORD);
  ASSERT_EQ(status(c.ask(frame(FFS_WRITE_NEW + 100, 2, "K3         " + std::string(28, ' ') + "  1a"))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY, 2, key_no(0) + "K2         "))), 0u);
  EXPECT_EQ(status(c.ask(frame(FFS_TEXT_LAST, 2, "b"))), ERRF_FAILED | ERRF_END_OF_RECORD);
  EXPECT_EQ(status(c.ask(frame(FFS_READ_KEY, 2, key_no(0) + "K3         "))), ERRF_FAILED | ERRF_KEY);
}

TEST_F(SqlgateProgram, AnInsertMeetingARowMadeAfterItsExistenceReadBecomesTheUpdate) {
  Gate g;
  Client a(g.port()), b(g.port());
  ASSERT_EQ(a.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  ASSERT_EQ(b.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  const std::string t = table_name("ins");
  ASSERT_EQ(status(open_created(a, 1, t)), 0u);
  ASSERT_EQ(status(b.ask(frame(FFS_OPEN_AGAIN, 1, client_open(t)))), 0u);
  EXPECT_EQ(status(a.ask(frame(FFS_READ_UPDATE + 400, 1, key_no(0) + key10("K")))), ERRF_FAILED | ERRF_KEY);
  EXPECT_EQ(status(b.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "from B", "1", "\x8A")))), 0u);
  EXPECT_EQ(status(a.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "from A", "1", "\x8A")))), 0u);
  EXPECT_EQ(body(b.ask(frame(FFS_READ_KEY, 1, key_no(0) + key10("K")))).substr(0, 9), "K\x8A" "from A\x8A");
  // Without the existence read before it, a duplicate stays refused.
  EXPECT_EQ(status(a.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "again", "1", "\x8A")))),
            ERRF_FAILED | ERRF_FOREIGN);
}

TEST_F(SqlgateProgram, SqliteServesReadsAndRefusesTheLockingReadOfAWrite) {
  ODBC_REQUIRE(source_missing(Source::SQLITE));
  const std::string file = world().dir + "/gate_sqlite.db";
  unlink(file.c_str());
  Gate g(8, "sq=Driver=SQLite3;Database=" + file + "\n");
  Client c(g.port());
  ASSERT_EQ(c.greet_and_log_in("vellum", PASSWORD, "sq"), FFS_LOGGED_IN);
  const std::string t = table_name("sq");
  ASSERT_EQ(status(open_created(c, 1, t)), 0u);
  EXPECT_EQ(status(c.ask(write_frame(FFS_WRITE_NEW, 1, wire_record("K", "x", "1", "\x8A")))), 0u);
  EXPECT_EQ(body(c.ask(frame(FFS_READ_KEY, 1, key_no(0) + key10("K")))).substr(0, 4), "K\x8Ax\x8A");
  EXPECT_EQ(status(c.ask(frame(FFS_READ_NEXT, 1, key_no(0)))), ERRF_FAILED | ERRF_END_OF_FILE);
  // A WRITE begins with a locking read, which SQLite refuses (error 150).
  EXPECT_EQ(status(c.ask(frame(FFS_READ_UPDATE + 400, 1, key_no(0) + key10("K")))), ERRF_FAILED | ERRF_FOREIGN);
}

// Past the limit no child serves: the connection is greeted and its
// log-in answered as a failed log-in (153), then closed.
TEST_F(SqlgateProgram, TheChildLimitHolds) {
  Gate g(2);
  Client a(g.port()), b(g.port());
  ASSERT_EQ(a.recv_bytes(10).size(), 10u);
  ASSERT_EQ(b.recv_bytes(10).size(), 10u);
  Client c(g.port());
  EXPECT_EQ(c.greet_and_log_in("vellum", PASSWORD, ""), 153);
  EXPECT_EQ(c.recv_bytes(1).size(), 0u);  // closed after it
  EXPECT_TRUE(testsupport::wait_until([&] { return g.sink_text().find("told it is not allowed") != std::string::npos; }));
  EXPECT_NE(g.sink_text().find("refused 127.0.0.1:"), std::string::npos);
}

// Six silent connections from one address past the limit of four: two
// children serve it (its cap), the listener holds the rest; a client of
// another address logs in and works meanwhile; every silent connection
// ends at the log-on deadline with nothing past the greeting, each end
// logged with its reason; and past its cap an address's log-in is
// refused.
TEST_F(SqlgateProgram, SilentConnectionsEndAtTheDeadlineAndAnAddressKeepsToItsCap) {
  Gate g(4, "", "MaxPerAddress=2\nLogonDeadline=2\n");
  const auto connected = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<Client>(g.port(), "127.0.0.2"));
    ASSERT_EQ(silent.back()->recv_bytes(10).size(), 10u);  // greeted
  }
  Client w(g.port());
  ASSERT_EQ(w.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  EXPECT_EQ(status(open_created(w, 1, table_name("cap"))), 0u);
  for (auto& s : silent) EXPECT_EQ(s->recv_bytes(1).size(), 0u);  // ended, nothing sent
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(2));
  Client x(g.port());
  ASSERT_EQ(x.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  Client y(g.port());
  EXPECT_EQ(y.greet_and_log_in("vellum", PASSWORD, ""), 153);
  EXPECT_EQ(y.recv_bytes(1).size(), 0u);
  // The working client is served after all of it.
  EXPECT_EQ(status(w.ask(frame(FFS_SET_CTC, 0, "\x12\x34"))), 0u);
  std::string log;
  EXPECT_TRUE(testsupport::wait_until([&] {
    log = g.sink_text();
    return count_of(log, "no log-in within 2 s") == 2 && count_of(log, "closed without a reply") == 4 &&
           log.find("told it is not allowed") != std::string::npos;
  })) << log;
  EXPECT_EQ(count_of(log, "connections of 127.0.0.2 served"), 4u) << log;
  EXPECT_EQ(count_of(log, "connections of 127.0.0.1 served"), 1u) << log;
}

// Only a log-in that succeeds meets the log-on deadline. Four
// connections take every child: one sends a read request and then
// nothing, one random frames, one random bytes, and one a read request
// again after each reply; each gets its replies (not allowed) and ends
// at the deadline, and a real client then logs in. A log-in that replaces
// a session and fails leaves the connection the deadline again.
TEST_F(SqlgateProgram, OnlyALogInMeetsTheLogOnDeadline) {
  Gate g(4, "", "LogonDeadline=2\n");
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 4; ++i) {
    c.push_back(std::make_unique<Client>(g.port()));
    ASSERT_EQ(c.back()->recv_bytes(10).size(), 10u);  // greeted
  }
  const Bytes read = {0, 10, 0, 5, 0, 1, 0, 0, 0, 0};
  c[0]->send_bytes(read);
  EXPECT_EQ(status(c[0]->reply()), ERRF_FAILED | ERRF_ACCESS);
  std::mt19937 random(89);
  Bytes frames(5000), noise(5000);
  for (uint8_t& b : frames) b = static_cast<uint8_t>(random());
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  // Whole frames of random lengths and contents, the last one cut short.
  for (size_t at = 0; at + 2 <= frames.size();) {
    const size_t len = 10 + random() % 200;
    frames[at] = static_cast<uint8_t>(len >> 8);
    frames[at + 1] = static_cast<uint8_t>(len);
    at += len;
  }
  c[1]->send_bytes(frames);
  c[2]->send_bytes(noise);
  size_t answered = 0;
  const auto bound = std::chrono::steady_clock::now() + testsupport::hang_deadline();
  Bytes r;
  while (std::chrono::steady_clock::now() < bound && (c[3]->send_bytes(read), r = c[3]->reply()).size() == 10) {
    ASSERT_EQ(status(r), ERRF_FAILED | ERRF_ACCESS);
    ++answered;
  }
  EXPECT_LT(r.size(), 10u) << "still answered at the hang bound";
  EXPECT_GT(answered, 0u);
  // Each connection's replies, then its end.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(ended(*c[i])) << i;
  std::string log;
  EXPECT_TRUE(testsupport::wait_until([&] {
    log = g.sink_text();
    return count_of(log, "no log-in within 2 s") >= 3;
  })) << log;
  ASSERT_TRUE(testsupport::wait_until([&] { return g.children() == 0; }));
  const size_t ends = count_of(g.sink_text(), "no log-in within 2 s");
  Client real(g.port());
  ASSERT_EQ(real.greet_and_log_in("vellum", PASSWORD, ""), FFS_LOGGED_IN);
  EXPECT_EQ(status(real.ask(frame(FFS_SET_CTC, 0, "\x12\x34"))), 0u);
  EXPECT_EQ(real.ask(login_frame("nobody_here", PASSWORD, "", 2)).at(2), FFS_NEED_LOGIN);
  EXPECT_TRUE(ended(real));
  EXPECT_TRUE(testsupport::wait_until([&] { return count_of(g.sink_text(), "no log-in within 2 s") == ends + 1; }));
}

}  // namespace

// ---- the foreign-file client against svsqlgate ----------------------------------------
namespace ffs_road {

using odbc_test::Raw;

// CODE is the key field; AMT a number with two decimals; DAY a day with
// its time of day.
const char* const FORMAT = R"(
file direct 256
format ROAD
  name CODE length=6 uncounted
  name AMT length=5 storage=3 scale=3
  name NOTE length=8
  name DAY length=6 type=5
end
format QKSV1
  name KEY-FIELD length=7
  name CREATE-DATE length=6 type=5
  name CHANGE-DATE length=6 type=5
  name TEXT-WIDTH length=3
  name TEXT-FIELD length=255
end
)";

// The driver net_ffs_driver on a DEV line of server type 5 whose SERVER.MAP
// entry names svsqlgate, logged in with the database's own user: OPEN
// creates the table, and WRITE, READ, EXTRACT and REMOVE go through
// svsqlgate to PostgreSQL, where the rows are read back.
class FfsRoad : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    ODBC_REQUIRE(source_missing(Source::POSTGRES));
    Dictionary(FORMAT);
    ASSERT_EQ(Format("#ROAD"), 0);
    block_ = BlockOf("ROAD");
    ASSERT_TRUE(dict_logical_table_init());
    ASSERT_EQ(Raised([] { dict_get_free_logical_file(); }), 0);
    e_ = g_cur_logical_file;
    table_ = "RD" + std::to_string(getpid() % 100000);
    std::memset(e_->logical_name, ' ', 8);
    std::memcpy(e_->logical_name, table_.data(), table_.size());
    e_->kind = 2;
    LogicalFileChannelNode* node = nullptr;
    ASSERT_EQ(Raised([&] { node = dict_add_channel_node(e_, 1); }), 0);
    node->format = dict_format_by_number(block_);
    Raw(Source::POSTGRES).exec("DROP TABLE \"" + table_ + "\"");
  }
  void TearDown() override {
    net_ffs_shutdown(&dev_);
    net_ffs_forget(&dev_);
    g_cur_chan_ctx.foreign_keys = nullptr;
    net_server_map_reset();
    g_device_table = nullptr;
    g_device_count = 0;
    DictSession::TearDown();
  }
  // The device logged in to the gate on `port`.
  int Connect(int port) {
    // A map of each process's own: forked sessions connecting at once
    // must not read a map another one is rewriting.
    const std::string map = world().dir + "/SERVER.MAP." + std::to_string(getpid());
    std::ofstream(map, std::ios::binary) << "XY:127.0.0.1:" << port << "\n";
    net_server_map_reset();
    const int fd = open(map.c_str(), O_RDONLY | O_CLOEXEC);
    if (net_parse_server_map_file(fd) != 1) return -1;
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/none/QVI.INI", world().dir.c_str());
    std::memset(&dev_, 0, sizeof dev_);
    dev_.name[0] = 'D';
    dev_.name[1] = '1';
    dev_.in_use = 1;
    dev_.device_class = DEVCLASS_FOREIGN;
    dev_.foreign_type = 5;
    dev_.driver = net_ffs_driver;
    const std::string arg = std::string("XY:vellum/") + PASSWORD;
    std::snprintf(dev_.argument, sizeof dev_.argument, "%s", arg.c_str());
    dev_.argument_length = static_cast<uint8_t>(arg.size());
    g_device_table = &dev_;
    g_device_count = 1;
    return net_ffs_connect(&dev_, 0);
  }
  // Channel 1 on the table, the logical file linked, CREATE given.
  void Channel() {
    g_channel_no = 1;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &dev_;
    OpenFileState* s = file_state_take();
    ASSERT_NE(s, nullptr);
    std::snprintf(s->name, sizeof s->name, "%s", table_.c_str());
    s->name_len = static_cast<uint16_t>(table_.size());
    s->device = &dev_;
    s->access_kind = ACCESS_FOREIGN;
    g_cur_file = s;
    g_cur_driver = net_ffs_driver;
    g_cur_chan_dict_id = e_->number;
    g_cur_chan_link_create = 1;
  }
  static ErrorFlagWord Op(uint32_t op, uint8_t stmt = local_stmt::READ, const std::string* key = nullptr) {
    g_opt_key_given = key != nullptr;
    g_opt_ind_given = g_opt_srt_given = 0;
    g_opt_dom_line = 0;
    g_stmt_opcode = stmt;
    if (key != nullptr) {
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, key->data(), key->size());
    }
    g_io_status = 0;
    return chan_driver_call(op);
  }
  // The stored record of one row.
  std::string Row(const std::string& code, const std::string& amount, const std::string& note) {
    EXPECT_EQ(Format("#ROAD", 1), 0);
    EXPECT_EQ(Assign(block_, 1, code), 0);
    EXPECT_EQ(Assign(block_, 2, amount, 0, true), 0);
    EXPECT_EQ(Assign(block_, 3, note), 0);
    EXPECT_EQ(Assign(block_, 4, "739000.5", 0, true), 0);
    const FormatBlock* f = dict_format_by_number(block_);
    return Record(block_).substr(f->data_start, 25);
  }
  static ErrorFlagWord Write(const std::string& rec) {
    const uint16_t n = static_cast<uint16_t>(rec.size());
    std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, rec.data(), rec.size());
    return Op(CHAN_OP_WRITE, local_stmt::WRITE);
  }
  static std::string Buffered() {
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + CHAN_KEY_AREA, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), n);
  }

  DeviceEntry dev_{};
  uint8_t block_ = 0;
  LogicalFileEntry* e_ = nullptr;
  std::string table_;
};

TEST_F(FfsRoad, OpenWriteReadExtractAndRemoveReachPostgres) {
  Gate g;
  ASSERT_GT(g.port(), 0);
  ASSERT_EQ(Connect(g.port()), 0);
  Channel();
  ASSERT_EQ(Op(CHAN_OP_OPEN), 0u) << "OPEN with CREATE makes the table";
  const std::string a = Row("A00001", "12.5", "FIRST"), b = Row("B00002", "-3", "SECOND");
  ASSERT_EQ(Write(a), 0u);
  ASSERT_EQ(Write(b), 0u);
  const std::string ka = "A00001", kb = "B00002", kz = "ZZZZZZ";
  ASSERT_EQ(Op(CHAN_OP_READ, local_stmt::READ, &kb), 0u);
  EXPECT_EQ(Buffered(), b) << "the record read back is the record written";
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::PREAD), 0u);
  EXPECT_EQ(Buffered(), a);
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::PREAD), 0x40000400u);
  // EXTRACT holds the row; the WRITE after it rewrites it.
  ASSERT_EQ(Op(CHAN_OP_READ, local_stmt::EXTRACT, &ka), 0u);
  ASSERT_EQ(Write(Row("A00001", "99.99", "CHANGED")), 0u);
  EXPECT_EQ(Op(CHAN_OP_REMOVE, local_stmt::READ, &kb), 0u);
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::READ, &kb), 0x40000100u);
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::READ, &kz), 0x40000100u);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  Raw raw(Source::POSTGRES);
  const auto rows = raw.query("SELECT \"CODE\", \"AMT\", \"NOTE\" FROM \"" + table_ + "\" ORDER BY \"CODE\"");
  ASSERT_EQ(rows.size(), 1u) << raw.error;
  EXPECT_EQ(rows[0][0], "A00001");
  EXPECT_EQ(std::stod(rows[0][1]), 99.99);
  EXPECT_EQ(rows[0][2].substr(0, 7), "CHANGED");
}

// The locking model through the foreign file server client, in real
// processes each logged in to svsqlgate with WAITLOCK 2: a row A holds
// makes B's EXTRACT busy (error 0) within 3 seconds while B's READ does
// not wait; A killed frees the row at once; two processes writing the
// same 200 new keys at once both succeed, one row per key.
TEST_F(FfsRoad, HeldRowsAndNewKeysAcrossProcesses) {
  Gate g;
  ASSERT_GT(g.port(), 0);
  ASSERT_EQ(Connect(g.port()), 0);
  Channel();
  ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
  ASSERT_EQ(Write(Row("K00001", "1", "ONE")), 0u);
  ASSERT_EQ(Op(CHAN_OP_CLOSE), 0u);
  net_ffs_shutdown(&dev_);
  net_ffs_forget(&dev_);
  std::vector<std::string> fresh;
  for (int i = 0; i < 200; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "N%05d", i);
    fresh.push_back(Row(key, "2", "RACER"));
  }
  const std::string uno = Row("K00001", "3", "UNO");
  g_waitlock = 2;  // the log-in carries it to svsqlgate's lock wait
  // Each process logs in on a connection of its own.
  auto session = [&]() {
    if (Connect(g.port()) != 0) return false;
    Channel();
    return Op(CHAN_OP_OPEN) == 0;
  };
  const std::string k = "K00001";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t a = fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    int code = session() && Op(CHAN_OP_READ, local_stmt::EXTRACT, &k) == 0 ? 0 : 1;
    const char byte = static_cast<char>(code);
    if (write(ready[1], &byte, 1) != 1) code = 2;
    pause();
    _exit(code);
  }
  char byte = 9;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 0);
  ASSERT_TRUE(session());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::EXTRACT, &k), ERRF_FAILED | ERRF_BUSY) << "error 0: busy";
  // Bounded by WAITLOCK (2 s); the bound here only tells it from a wait
  // without end or the default's, whatever the machine's load.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            testsupport::deadline(std::chrono::seconds(10)).count() / 1000.0);
  EXPECT_EQ(Op(CHAN_OP_READ, local_stmt::READ, &k), 0u) << "a plain read does not wait";
  kill(a, SIGKILL);
  int status = 0;
  waitpid(a, &status, 0);
  const bool freed = testsupport::wait_until([&] { return Op(CHAN_OP_READ, local_stmt::EXTRACT, &k) == 0; },
                                             testsupport::hang_deadline(), std::chrono::milliseconds(100));
  EXPECT_TRUE(freed) << "the killed session's row is free";
  EXPECT_EQ(Write(uno), 0u) << "the WRITE releases the row";
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  close(ready[0]);
  close(ready[1]);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      int code = session() ? 0 : 1;
      for (size_t i = 0; i < fresh.size() && code == 0; ++i) {
        if (Write(fresh[i]) != 0) code = 3;
      }
      _exit(code);
    }
  }
  for (pid_t kid : kids) {
    waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
  Raw raw(Source::POSTGRES);
  const auto rows = raw.query("SELECT COUNT(*), COUNT(DISTINCT \"CODE\") FROM \"" + table_ + "\" WHERE \"CODE\" LIKE 'N%'");
  ASSERT_EQ(rows.size(), 1u) << raw.error;
  EXPECT_EQ(rows[0][0], "200");
  EXPECT_EQ(rows[0][1], "200");
  // No session is left idle in a transaction without a held row.
  const auto idle = raw.query("SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'idle in transaction'");
  ASSERT_EQ(idle.size(), 1u) << raw.error;
  EXPECT_EQ(idle[0][0], "0");
}

// A text-linked OPEN with CREATE of a table that has none: svsqlgate makes
// the text table alone (its key column unique), and a record written with
// its key reads back as written.
TEST_F(FfsRoad, ATextLinkedOpenWithCreateMakesTheTextTableAlone) {
  const std::string text_table = table_ + "_TXT";
  Raw(Source::POSTGRES).exec("DROP TABLE \"" + text_table + "\"");
  Gate g;
  ASSERT_GT(g.port(), 0);
  ASSERT_EQ(Connect(g.port()), 0);
  Channel();
  std::snprintf(g_cur_file->name, sizeof g_cur_file->name, "%s.TXT", table_.c_str());
  g_cur_file->name_len = static_cast<uint16_t>(table_.size() + 4);
  g_cur_chan_ctx.dlink_text = 1;
  ASSERT_EQ(Op(CHAN_OP_OPEN), 0u) << "46 and 43 miss, 14 makes the text table";
  ASSERT_EQ(g_cur_key_len, 8u);
  const std::string key = "A00001 ";  // CODE and one byte, after the prefix byte
  g_io_text_items = {std::string(12, ' '), "005", "HELLO"};
  std::memset(g_io_buffer, 0, CHAN_KEY_AREA + 2);
  g_io_buffer[0] = 255;
  std::memcpy(g_io_buffer + 1, key.data(), key.size());
  const std::string asked = "\xFF" + key;
  EXPECT_EQ(Op(CHAN_OP_WRITE, local_stmt::WRITE, &asked), 0u);
  g_io_text_items.clear();
  ASSERT_EQ(Op(CHAN_OP_READ, local_stmt::READ, &asked), 0u);
  EXPECT_EQ(Buffered(), key + std::string(12, ' ') + "005HELLO") << "the key, then the record as written";
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  Raw raw(Source::POSTGRES);
  const auto rows = raw.query("SELECT \"KEY_FIELD\", \"TEXT_FIELD\" FROM \"" + text_table + "\"");
  ASSERT_EQ(rows.size(), 1u) << raw.error;
  EXPECT_EQ(rows[0][0].substr(0, 6), "A00001");
  EXPECT_EQ(rows[0][1], "HELLO");
  const auto unique = raw.query("SELECT indexdef FROM pg_indexes WHERE tablename = '" + text_table + "'");
  ASSERT_EQ(unique.size(), 1u) << raw.error;
  EXPECT_NE(unique[0][0].find("UNIQUE"), std::string::npos) << unique[0][0];
  Raw(Source::POSTGRES).exec("DROP TABLE \"" + text_table + "\"");
}

}  // namespace ffs_road
