// vellum through the fault proxy to QVSERV: a reply held back past the
// client's waits, a server stopped until the client has resynchronised, and
// a connection cut in the middle of a WRITE stream that
// the program survives with ERR=, RECONNECT and a retry. Every record must
// end up in the file exactly once. And vellum beside connections that
// never log on: they neither lock it out nor outlive the log-on deadline,
// and a client past its address's cap is told it is rejected.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "tests/e2e/e2e_fixture.h"
#include "tests/peers/fault_proxy.h"
#include "tests/peers/peer_socket.h"

namespace e2e {
namespace {

// Writes keyed records 1..count (retrying the one a failure interrupted
// after a RECONNECT: a WRITE with KEY= replaces, so the one in flight is
// there once whatever the server did with it), then reads them all back by
// key.
std::string keyed_program(int count) {
  const std::string n = std::to_string(count);
  return "10 DIRECT \"RS\",6," + std::to_string(count * 3) + ",20\n"
         "20 OPEN (1)\"RS\"\n"
         "30 FOR I=1 TO " + n + "\n"
         "40 WRITE (1,KEY=STR(I),ERR=200)\"rec\"+STR(I)\n"
         "50 NEXT I\n"
         "60 CLOSE (1)\n"
         "70 OPEN (1)\"RS\"\n"
         "80 FOR J=1 TO " + n + "\n"
         "90 READ (1,KEY=STR(J),ERR=130)A$\n"
         "100 IF A$<>\"rec\"+STR(J) THEN GOTO 130\n"
         "110 NEXT J\n"
         "120 PRINT \"all records\"; STOP\n"
         "130 PRINT \"bad record \",J; STOP\n"
         "200 PRINT \"failed \",ERR\n"
         "210 CLOSE (1,ERR=220)\n"
         "220 ENABLE 0,\"RECONNECT\"\n"
         "230 OPEN (1)\"RS\"\n"
         "240 GOTO 40\n"
         "RUN\n";
}
const std::string PROGRAM = keyed_program(40);

// Whether the other side closes fd without sending a byte (false when it
// sends one, or hangs).
bool closed_silently(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

class Resilience : public E2e {
 protected:
  // The server and, in front of it, the proxy that SERVER.MAP names.
  FaultProxy& through_proxy() {
    proxy_ = std::make_unique<FaultProxy>(start_server(srv_ = server_folder("srv")));
    serve_at(proxy_->port());
    return *proxy_;
  }
  // The server that SERVER.MAP names directly.
  void direct() { serve_at(start_server(srv_ = server_folder("srv"))); }
  void serve_at(uint16_t port) {
    client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv_) + "\n");
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    E2e::TearDown();
  }
  fs::path srv_;
  std::unique_ptr<FaultProxy> proxy_;
};

// The proxy holds a reply until the client, tired of waiting, has sent its
// SYNCREQ: the late reply and the resent request's stored reply are sorted
// out, and every record is written once.
TEST_F(Resilience, AReplyHeldBackPastTheClientsWaitsIsServedOnce) {
  FaultProxy& proxy = through_proxy();
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("hold down 15", &rule));
  proxy.add_rule(rule);
  const Session run = vellum(PROGRAM);
  EXPECT_GE(proxy.syncreqs(), 1u);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
}

TEST_F(Resilience, ACutMidStreamFailsWith103AndTheProgramGoesOnAfterReconnect) {
  FaultProxy& proxy = through_proxy();
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("cut up 20", &rule));
  proxy.add_rule(rule);
  const Session run = vellum(PROGRAM);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("failed  103"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
}

// SERIAL records 1..60; at record 20 the program makes a marker file, on
// which the test stops the server, and waits in an INPUT for the test's go.
// Read back in order, counted.
const char* const SERIAL_PROGRAM =
    "10 SERIAL \"SQ\",100,20\n"
    "20 OPEN (1)\"SQ\"\n"
    "30 FOR I=1 TO 60\n"
    "40 WRITE (1,ERR=200)\"rec\"+STR(I)\n"
    "45 IF I=20 THEN GOSUB 300\n"
    "50 NEXT I\n"
    "60 CLOSE (1)\n"
    "70 OPEN (1)\"SQ\"\n"
    "80 N=0\n"
    "90 READ (1,END=130,ERR=140)A$\n"
    "100 N=N+1\n"
    "110 IF A$<>\"rec\"+STR(N) THEN GOTO 140\n"
    "120 GOTO 90\n"
    "130 PRINT \"records\",N; STOP\n"
    "140 PRINT \"bad record \",N; STOP\n"
    "200 PRINT \"failed \",ERR; STOP\n"
    "300 DIRECT \"MARK\",6,10,10\n"
    "310 INPUT G$\n"
    "320 RETURN\n"
    "RUN\n";

// A server stopped in the middle of a SERIAL stream until the client has
// resynchronised (its SYNCREQ has passed the proxy, which injects no fault
// of its own): the server answers the resent request from its stored reply,
// and no record is lost or written twice.
TEST_F(Resilience, AServerStoppedMidStreamLosesAndDoublesNothing) {
  FaultProxy& proxy = through_proxy();
  const Running running = vellum_start_piped(SERIAL_PROGRAM);
  pid_t stopped = 0;
  testsupport::wait_until([&] {
    if (!fs::exists(srv_ / "MARK")) return false;
    for (pid_t pid : live_sessions(srv_)) {
      if (kill(pid, SIGSTOP) == 0) stopped = pid;
    }
    return stopped != 0;
  });
  bool resynchronised = false;
  if (stopped != 0) {
    const uint32_t syncreqs = proxy.syncreqs();
    say(running, "GO\n");
    resynchronised = testsupport::wait_until([&] { return proxy.syncreqs() != syncreqs; });
    kill(stopped, SIGCONT);
  }
  const Session run = vellum_wait(running);
  ASSERT_NE(stopped, 0) << run.output;
  EXPECT_TRUE(resynchronised);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("records 60"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
}

// kill -9 of QVSERV three times in a keyed WRITE stream (each time 100
// more records have reached the file since the last kill, so no kill meets
// the recovery): each in-flight statement fails with 103, the session
// reconnects and goes on; every record is there byte for byte, the file
// checks sound, and another session extracts every record.
TEST_F(Resilience, RepeatedKillsInAKeyedStreamLoseNoAcknowledgedRecord) {
  direct();
  const Running running = vellum_start(keyed_program(1000));
  // The data part grows by one record's 20 bytes per new key.
  constexpr uintmax_t SPACING = 20 * 100;
  std::vector<pid_t> killed;
  uintmax_t next = 0;
  testsupport::wait_until([&] {
    std::error_code ec;
    const uintmax_t size = fs::file_size(srv_ / "RS", ec);
    if (!ec && next == 0) next = size + SPACING;
    if (!ec && size >= next) {
      for (pid_t pid : live_sessions(srv_)) {
        if (std::find(killed.begin(), killed.end(), pid) == killed.end() && kill(pid, SIGKILL) == 0) {
          killed.push_back(pid);
          next = size + SPACING;
        }
      }
    }
    return killed.size() >= 3;
  }, testsupport::hang_deadline(), std::chrono::milliseconds(1));
  const Session run = vellum_wait(running);
  EXPECT_EQ(killed.size(), 3u) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("failed  103"), std::string::npos) << run.output;
  // Another session takes every record.
  const Session other = vellum(
      "10 OPEN (1)\"RS\"\n20 FOR J=1 TO 1000\n30 EXTRACT (1,KEY=STR(J),ERR=60)A$\n"
      "40 NEXT J\n50 PRINT \"extracted all\"; STOP\n60 PRINT \"extract failed \",J,ERR; STOP\nRUN\n");
  EXPECT_NE(other.output.find("extracted all"), std::string::npos) << other.output;
  // The file checks sound (leaks of a cut write allowed).
  wait_sessions_ended();
  const std::string cmd = std::string(VELLUMCK_PATH) + " " + (srv_ / "RS").string() + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Eight connections from one address that never log on, past the limit
// of four: the listener starts two sessions for them (the address's cap)
// and holds the rest without a process, so vellum logs on and writes and
// reads its records; every silent connection then ends at the log-on
// deadline without a byte sent.
TEST_F(Resilience, SilentConnectionsPastTheLimitLockNoClientOutAndEndAtTheDeadline) {
  write(root_ / "cfg" / "QVI.INI", "[QVSERV]\nLogonDeadline=3\n");
  srv_ = server_folder("srv");
  const uint16_t port = start_server(srv_, {}, {"-n", "4", "-p", "2"});
  serve_at(port);
  const auto connected = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(peer_connect_from("127.0.0.2", port));
    ASSERT_GE(silent.back(), 0);
  }
  const Session run = vellum(PROGRAM);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
  for (int fd : silent) {
    EXPECT_TRUE(closed_silently(fd));
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(3));
}

// With the address's one session held by a connection that has not logged
// on, vellum's log-on is answered with the refusal: the client shows the
// rejected-client message and its start fails.
TEST_F(Resilience, AClientPastItsAddressCapIsToldItIsRejected) {
  write(root_ / "cfg" / "QVI.INI", "[QVSERV]\nLogonDeadline=600\n");
  srv_ = server_folder("srv");
  const uint16_t port = start_server(srv_, {}, {"-p", "1"});
  serve_at(port);
  const int held = peer_connect_from("127.0.0.1", port);
  ASSERT_GE(held, 0);
  const Session run = vellum("PRINT \"started\"\n");
  ::close(held);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("Cannot connect to the data server at"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" (Client Rejected)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("started"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace e2e
