// vellum through the fault proxy to QVSERV: a reply held back past the
// client's waits, and a connection cut in the middle of a WRITE stream that
// the program survives with ERR=, RECONNECT and a retry. Every record must
// end up in the file exactly once.
#include <csignal>
#include <memory>

#include "tests/e2e/e2e_fixture.h"
#include "tests/peers/fault_proxy.h"

namespace e2e {
namespace {

// Writes records 1..40 (retrying the one a failure interrupted after a
// RECONNECT), then reads them all back by key.
const char* const PROGRAM =
    "10 DIRECT \"RS\",6,100,20\n"
    "20 OPEN (1)\"RS\"\n"
    "30 FOR I=1 TO 40\n"
    "40 WRITE (1,KEY=STR(I),ERR=200)\"rec\"+STR(I)\n"
    "50 NEXT I\n"
    "60 CLOSE (1)\n"
    "70 OPEN (1)\"RS\"\n"
    "80 FOR J=1 TO 40\n"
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

class Resilience : public E2e {
 protected:
  // The server and, in front of it, the proxy that SERVER.MAP names.
  FaultProxy& through_proxy() {
    srv_ = server_folder("srv");
    const uint16_t port = start_server(srv_);
    proxy_ = std::make_unique<FaultProxy>(port);
    client("SV:127.0.0.1:" + std::to_string(proxy_->port()) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv_) + "\n");
    return *proxy_;
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    E2e::TearDown();
  }
  fs::path srv_;
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(Resilience, AReplyHeldBackFiveSecondsIsWaitedForAndServedOnce) {
  FaultProxy& proxy = through_proxy();
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("delay down 15 5000", &rule));
  proxy.add_rule(rule);
  const Session run = vellum(PROGRAM, {}, 90);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
}

TEST_F(Resilience, ACutMidStreamFailsWith103AndTheProgramGoesOnAfterReconnect) {
  FaultProxy& proxy = through_proxy();
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("cut up 20", &rule));
  proxy.add_rule(rule);
  const Session run = vellum(PROGRAM, {}, 90);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("failed  103"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("all records"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace e2e
