// Channels opened over the wire by real QVSERV sessions that svlisten
// starts: record locks between sessions and local processes, a dead
// client's locks, SIGTERM during a lock wait, and a server killed in the
// middle of keyed writes.
#include <sys/syscall.h>

#include <cstdio>
#include <map>
#include <thread>

#include "tests/server/server_fixture.h"
#include "tests/support/proc_syscall.h"
#include "values/memory.h"

namespace server_test {
namespace {

class Wire : public ServerFixture {
 protected:
  // A logged-on session through svlisten, and its QVSERV's process id
  // (request 71 answers it).
  struct Session {
    pid_t pid = -1;
    HarnessClient client;
  };
  void logon(Session& s) {
    if (listen_port_ == 0) listen_port_ = start_listener({}, {"ELGROUP=NORMAL"});
    const int fd = peer_connect(listen_port_);
    ASSERT_GE(fd, 0);
    s.client.connection().fd = fd;
    Bytes reply;
    ASSERT_EQ(s.client.logon(&reply), NET_RECV_COMPLETE);
    ASSERT_EQ(s.client.call(code(DS_REQUEST_PROCESS_ID), {}, &reply), NET_RECV_COMPLETE);
    ASSERT_EQ(reply.size(), 8u);
    s.pid = static_cast<pid_t>(mem_load_be_dword(reply.data() + 4));
    ASSERT_GT(s.pid, 0);
  }
  // Waits until the session's QVSERV has ended (svlisten reaps it): false
  // when it hung.
  static bool ended(pid_t pid) {
    return testsupport::wait_until([pid] {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
      FILE* f = std::fopen(path, "r");
      if (f == nullptr) return true;
      char state = 0;
      const bool zombie = std::fscanf(f, "%*d %*s %c", &state) == 1 && state == 'Z';
      std::fclose(f);
      return zombie;
    });
  }
  // True while the process sleeps in a pause (nanosleep): a QVSERV waits
  // for its requests in a receive or ppoll, so this is its wait between
  // lock tries.
  static bool pausing(pid_t pid) {
    const long number = testsupport::process_syscall(pid);
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
  }
  // svlisten's log line of a session's end.
  std::string end_line(pid_t pid) {
    kill(listener_pid_, SIGTERM);
    const std::string log = listener_log_to_end();
    const std::string tag = "session " + std::to_string(pid) + " ";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
      const size_t eol = log.find('\n', at);
      const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      if (line.find("ended") != std::string::npos) return line;
    }
    return log;
  }
  uint16_t listen_port_ = 0;
  static Bytes call(Session& s, ServerRequestHeader h, const WireRequestParts& parts = {}) {
    Bytes reply;
    EXPECT_EQ(s.client.call(h, parts, &reply), NET_RECV_COMPLETE) << h.code;
    return reply;
  }
  static WireRequestParts named(const std::string& name) {
    WireRequestParts p;
    p.name = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    return p;
  }
  static WireRequestParts keyed(const std::string& key, const std::string& data = "") {
    WireRequestParts p;
    p.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    p.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    return p;
  }
  static ServerRequestHeader with_key(int c, uint16_t channel) {
    ServerRequestHeader h = code(c, channel);
    h.options = RQ_OPT_KEY;
    return h;
  }
  // "data" for a data reply, else the error number it carries.
  static std::string answer(const Bytes& reply) {
    if (reply.size() < 4) return "none";
    return reply[0] == 0 ? "data" : std::to_string(reply[3]);
  }
  static std::string record_of(const Bytes& reply) {
    return reply.size() > 4 && reply[0] == 0 ? std::string(reply.begin() + 4, reply.end()) : "";
  }
  void open(Session& s, uint16_t channel, const std::string& name) {
    ASSERT_EQ(answer(call(s, code(DS_REQUEST_OPEN, channel), named(name))), "data");
  }
};

// EXTRACT through one session makes the record busy (error 0) for another
// session and for a local process; the holder's client dies, its server
// ends and the record is free again.
TEST_F(Wire, ExtractHoldsTheRecordUntilItsClientDies) {
  write_file("cfg/IPLPRM.TXT", "PRM WAITLOCK=1\n");  // a busy record waits a second
  const std::string made = basic("DIRECT \"DI\",6,100,20\nOPEN (1)\"DI\"\nWRITE (1,KEY=\"K1\")\"first\"\nCLOSE (1)\n");
  Session a, b;
  logon(a);
  logon(b);
  open(a, 1, "DI");
  open(b, 1, "DI");
  EXPECT_EQ(record_of(call(a, with_key(DS_REQUEST_EXTRACT, 1), keyed("K1"))).substr(0, 5), "first") << made;
  EXPECT_EQ(answer(call(b, with_key(DS_REQUEST_EXTRACT, 1), keyed("K1"))), "0");
  const std::string local =
      basic("10 OPEN (1)\"DI\"\n20 EXTRACT (1,KEY=\"K1\",ERR=50)A$\n30 PRINT \"GOT \"+A$\n40 STOP\n"
            "50 PRINT \"BUSY\",ERR\nRUN\n");
  EXPECT_NE(local.find("BUSY"), std::string::npos) << local;
  a.client.close();
  ASSERT_TRUE(ended(a.pid));
  EXPECT_NE(events().find("id=0x40000006"), std::string::npos) << events();
  EXPECT_EQ(record_of(call(b, with_key(DS_REQUEST_EXTRACT, 1), keyed("K1"))).substr(0, 5), "first");
}

// A SIGTERM while a request waits for a lock (WAITLOCK) lets the request
// finish and answer; RELEASE follows and the server ends with 0.
TEST_F(Wire, SigtermDuringALockWaitAnswersFirst) {
  basic("DIRECT \"DW\",6,100,20\nOPEN (1)\"DW\"\nWRITE (1,KEY=\"K1\")\"held\"\nCLOSE (1)\n");
  Session a, b;
  logon(a);
  logon(b);
  open(a, 1, "DW");
  open(b, 1, "DW");
  ASSERT_EQ(answer(call(a, with_key(DS_REQUEST_EXTRACT, 1), keyed("K1"))), "data");
  ServerRequestHeader options = code(DS_REQUEST_SESSION_OPTIONS);
  options.size = 2;  // WAITLOCK seconds
  const Bytes switches(WIRE_SWITCH_COUNT, 0);
  WireRequestParts p;
  p.fixed = {switches.data(), switches.size()};
  ASSERT_EQ(call(b, options, p), Bytes(4, 0));
  // The EXTRACT goes out by hand: the reply is read after the signal.
  const int fd = b.client.connection().fd;
  const Bytes f = frame(with_key(DS_REQUEST_EXTRACT, 1), keyed("K1"), static_cast<uint16_t>(b.client.sequence() + 1));
  ASSERT_TRUE(peer_write_all(fd, f.data(), f.size()));
  // The signal comes while the server waits between its lock tries.
  ASSERT_TRUE(testsupport::wait_until([&] { return pausing(b.pid); }));
  kill(b.pid, SIGTERM);
  const Bytes head = read_exact(fd, 4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_NE(head[0], 0);  // busy after the wait
  EXPECT_EQ(head[3], 0);
  ASSERT_TRUE(ended(b.pid));
  a.client.close();
  ASSERT_TRUE(ended(a.pid));
  EXPECT_NE(end_line(b.pid).find("ended with exit code 0"), std::string::npos);
}

// QVSERV killed with SIGKILL in the middle of a stream of keyed WRITEs,
// several times: every answered WRITE is there byte for byte, the file
// passes vellumck, the pending request fails, and a new session can lock
// every record.
TEST_F(Wire, AServerKilledDuringKeyedWritesLeavesASoundFile) {
  basic("DIRECT \"DK\",8,2000,24\n");
  std::map<std::string, std::string> answered;
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    Session s;
    logon(s);
    open(s, 1, "DK");
    const int writes = 20 + round * 13;
    for (int i = 0; i < writes; ++i, ++next) {
      // Room for any int keeps the optimised build's truncation check quiet;
      // the values written stay 8 and 24 bytes long.
      char key[16], data[40];
      std::snprintf(key, sizeof key, "K%07d", next);
      std::snprintf(data, sizeof data, "record %07d round %d ", next, round);
      if (i + 1 == writes) {
        // The server dies while the last WRITE is under way: answered, it
        // must be there; else the session fails and it may be missing.
        const pid_t pid = s.pid;
        std::thread killer([pid] { kill(pid, SIGKILL); });
        Bytes reply;
        const NetRecvResult r = s.client.call(with_key(DS_REQUEST_WRITE, 1), keyed(key, data), &reply);
        killer.join();
        if (r == NET_RECV_COMPLETE && reply == Bytes(4, 0)) answered[key] = data;
        EXPECT_EQ(s.client.call(code(DS_REQUEST_PROCESS_ID), {}, &reply), NET_RECV_FAILED);
        ++next;
        break;
      }
      ASSERT_EQ(call(s, with_key(DS_REQUEST_WRITE, 1), keyed(key, data)), Bytes(4, 0)) << key;
      answered[key] = data;
    }
    EXPECT_TRUE(ended(s.pid));
  }
  // The last kill may stop a change of the index: the checker says so (3)
  // and the next writer finishes it; nothing may be damaged (1).
  int status = -1;
  const std::string vellumck = "'" + std::string(VELLUMCK_PATH) + "' '" + (dir_ / "DK").string() + "'";
  std::string out = run_command(vellumck, &status);
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << out;
  Session check;
  logon(check);
  open(check, 1, "DK");
  for (const auto& [key, data] : answered) {
    const Bytes r = call(check, with_key(DS_REQUEST_EXTRACT, 1), keyed(key));
    EXPECT_EQ(record_of(r).substr(0, data.size()), data) << key;
  }
  ASSERT_EQ(call(check, with_key(DS_REQUEST_WRITE, 1), keyed("Z0000000", "written after the kills")), Bytes(4, 0));
  check.client.close();
  ASSERT_TRUE(ended(check.pid));
  out = run_command(vellumck, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
}  // namespace server_test
