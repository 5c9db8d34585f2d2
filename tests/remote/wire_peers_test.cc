// The test peers themselves: the proxy's rules one by one, and the harness
// client's resend loop through them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "engines/wire/wire_frame.h"
#include "engines/keyindex/local_format.h"
#include "tests/peers/fault_proxy.h"
#include "tests/peers/harness_client.h"
#include "tests/peers/peer_socket.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/test_deadline.h"

namespace {

// Requests differ in nothing but the big-endian sequence, so the peer's byte-for-byte comparison
// shows which one got through.
Bytes request(uint16_t sequence) {
  Bytes f = sparse_frame(44, "1:00002c 6:000d 8:0003 43:4b");
  be16_put(f.data() + RQ_SEQUENCE, sequence);
  return f;
}
// Byte 3 counts what follows the 4-byte head: 4 + 4 = 8 bytes. The differing bodies tell the two
// replies apart.
const Bytes REPLY_A = sparse_frame(8, "3:04 4:0a0a0a0a");
const Bytes REPLY_B = sparse_frame(8, "3:04 4:0b0b0b0b");

// What arrives on fd within ms, chunk by chunk.
std::vector<Bytes> chunks(int fd, size_t total, int ms) {
  // One recv gives one element, so element sizes show how the stream was cut. The bound ms starts
  // anew at each poll; a time-out, close or error ends the loop with whatever has come so far,
  // perhaps nothing.
  std::vector<Bytes> out;
  size_t have = 0;
  while (have < total) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    uint8_t buf[4096];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.emplace_back(buf, buf + r);
    have += static_cast<size_t>(r);
  }
  return out;
}

// The bound of a wait for bytes that will come: it only catches a hang.
int hang_ms() { return static_cast<int>(testsupport::hang_deadline().count()); }

// Milliseconds from `since` to now.
int64_t ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct ProxyCase : ::testing::Test {
  // The order matters: the proxy needs the peer's port, and the rules must be in place before the
  // client connects, or the first frame could pass them by.
  void start(std::vector<PeerStep> script, const std::vector<std::string>& rules) {
    peer = std::make_unique<ScriptedPeer>(std::move(script));
    proxy = std::make_unique<FaultProxy>(peer->port());
    for (const std::string& text : rules) {
      ProxyRule rule;
      ASSERT_TRUE(proxy_parse_rule(text, &rule)) << text;
      proxy->add_rule(rule);
    }
    fd = peer_connect(proxy->port());
    ASSERT_GE(fd, 0);
  }
  void send(const Bytes& b) { ASSERT_TRUE(peer_write_all(fd, b.data(), b.size())); }
  // The client end closes first, so nobody waits for more input from it. The proxy goes last
  // because the peer's traffic runs through it until finish() has given its verdict, where an
  // empty string means the script was met.
  void TearDown() override {
    if (fd >= 0) close(fd);
    if (peer) {
      EXPECT_EQ(peer->finish(), "");
    }
    proxy.reset();
  }
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<FaultProxy> proxy;
  int fd = -1;
};

TEST_F(ProxyCase, DropsTheNthFrame) {
  // The script has no step for request 1, so a frame that slipped past the rule would fail the
  // peer's comparison with request 2.
  start({peer_expect(request(2)), peer_send(REPLY_B)}, {"drop up 1"});
  send(request(1));
  send(request(2));
  EXPECT_EQ(chunks(fd, 8, hang_ms()).front(), REPLY_B);
}

TEST_F(ProxyCase, DelaysAFrame) {
  start({peer_expect(request(1)), peer_send(REPLY_A)}, {"delay down 1 400"});
  // The reply comes no sooner than the delay after the request went (a
  // lower bound: however loaded the machine, it only comes later).
  const auto sent = std::chrono::steady_clock::now();
  send(request(1));
  EXPECT_EQ(chunks(fd, 8, hang_ms()).front(), REPLY_A);
  EXPECT_GE(ms_since(sent), 400);
}

TEST_F(ProxyCase, SplitsAFrameAtOffsets) {
  Bytes lock(22);
  lock[0] = 8, lock[3] = 107;
  start({peer_expect(request(1)), peer_send(lock)}, {"split down 1 4 10"});
  send(request(1));
  const std::vector<Bytes> got = chunks(fd, 22, hang_ms());
  // Just the first cut is checked by size: the pieces behind it may reach one recv together.
  // Joining the chunks then shows that no byte was lost or moved.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 4u);
  Bytes all;
  for (const Bytes& c : got) all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(all, lock);
}

TEST_F(ProxyCase, SplitsASyncRequestRecord) {
  Bytes sync(WIRE_SYNC_SIZE);
  wire_put_sync(sync.data(), WIRE_SYNCREQ, 1);
  start({peer_expect(sync), peer_syncack(1)}, {"split up 1 5"});
  send(sync);
  Bytes ack = chunks(fd, 9, hang_ms()).front();
  EXPECT_TRUE(wire_is_sync(ack.data(), WIRE_SYNCACK));
  // Cut into two writes, the record still counts as one unit; the numbers in rules mean whole
  // records or frames, not writes.
  EXPECT_EQ(proxy->units(PROXY_UP), 1u);
}

TEST_F(ProxyCase, MergesAFrameWithTheNext) {
  // The 100 ms pause would normally deliver the replies apart. Getting 8 + 8 = 16 bytes in the
  // first chunk shows that the proxy held REPLY_A back.
  start({peer_expect(request(1)), peer_send(REPLY_A), peer_stall(100), peer_send(REPLY_B)}, {"merge down 1"});
  send(request(1));
  const std::vector<Bytes> got = chunks(fd, 16, hang_ms());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].size(), 16u);
}

TEST_F(ProxyCase, StallsADirection) {
  // The stall runs from the rule's start: the reply comes no sooner.
  const auto sent = std::chrono::steady_clock::now();
  start({peer_expect(request(1)), peer_send(REPLY_A)}, {"stall down 400"});
  send(request(1));
  EXPECT_EQ(chunks(fd, 8, hang_ms()).front(), REPLY_A);
  EXPECT_GE(ms_since(sent), 400);
}

TEST_F(ProxyCase, CutsTheConnection) {
  // Request 1 passes and is answered, request 2 triggers the cut. The stall gives the cut time to
  // happen before the script runs out.
  start({peer_expect(request(1)), peer_send(REPLY_A), peer_stall(200)}, {"cut up 2"});
  send(request(1));
  EXPECT_EQ(chunks(fd, 8, hang_ms()).front(), REPLY_A);
  send(request(2));
  uint8_t b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, hang_ms()), 1);
  // An orderly close gives 0 and a reset gives -1; either counts as cut.
  EXPECT_LE(recv(fd, &b, 1, 0), 0);
}

TEST(ProxyRules, ReadFromText) {
  ProxyRule r;
  ASSERT_TRUE(proxy_parse_rule("split up 3 4 9", &r));
  EXPECT_EQ(r.kind, ProxyRule::SPLIT);
  EXPECT_EQ(r.unit, 3u);
  EXPECT_EQ(r.offsets, (std::vector<size_t>{4, 9}));
  EXPECT_TRUE(proxy_parse_rule("stall down 50", &r));
  EXPECT_EQ(r.ms, 50u);
  // In turn: an unknown direction, unit 0 although units count from 1, a split without offsets, a
  // delay without a time and an unknown action.
  for (const char* bad : {"drop sideways 1", "drop up 0", "split up 1", "delay up 2", "explode up 1"}) {
    EXPECT_FALSE(proxy_parse_rule(bad, &r)) << bad;
  }
}

// The harness client resends after a lost reply and gets the stored one.
TEST(HarnessClientLoop, ResendsAfterALostReply) {
  // The script is the whole recovery: the first REPLY_A is dropped by the proxy, the client asks
  // with SYNCREQ 1, is acknowledged, and sends the same sequence 1 again to get the reply a second
  // time.
  ScriptedPeer peer({peer_expect(request(1)), peer_send(REPLY_A), peer_expect_syncreq(1), peer_syncack(1),
                     peer_expect(request(1)), peer_send(REPLY_A)});
  FaultProxy proxy(peer.port());
  ProxyRule drop;
  ASSERT_TRUE(proxy_parse_rule("drop down 1", &drop));
  proxy.add_rule(drop);
  HarnessClient client;
  ASSERT_TRUE(client.connect(proxy.port()));
  Bytes reply;
  // Goes in with sequence 0 while the peer expects 1: the client stamps its own number on the
  // frame.
  EXPECT_EQ(client.call_frame(request(0), &reply), NET_RECV_COMPLETE);
  EXPECT_EQ(reply, REPLY_A);
  EXPECT_EQ(client.resends(), 1);
  client.close();
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace

namespace {

TEST(PeerScript, ReadsEveryStepAndRefusesBadLines) {
  std::vector<PeerStep> steps;
  std::string error;
  ASSERT_TRUE(peer_parse_script("# log-on\nexpect-any-sequence 00 00 00 2b\nsend 00000004\nsyncack 2\n"
                                "stall 10\nexpect 53594e43\nclose\n",
                                &steps, &error))
      << error;
  // Seven lines give six steps, as the comment line adds none. Hex is accepted with or without
  // spaces.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_TRUE(steps[0].any_sequence);
  EXPECT_EQ(steps[0].bytes, Bytes({0, 0, 0, 0x2b}));
  EXPECT_EQ(steps[2].kind, PeerStep::SEND_SYNCACK);
  EXPECT_EQ(steps[2].count, 2u);
  EXPECT_EQ(steps[5].kind, PeerStep::CLOSE);
  // A character that is not hex, an odd number of digits, an unknown word, a count that is no
  // number, a count above the 16-bit limit of 65535, and one argument too many.
  for (const char* bad : {"send 0g\n", "send 123\n", "wait 5\n", "syncack x\n", "syncack 70000\n", "stall 5 6\n"}) {
    steps.clear();
    EXPECT_FALSE(peer_parse_script(bad, &steps, &error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos);
  }
}

}  // namespace
