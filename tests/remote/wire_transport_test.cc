/*
 * Drives the client's send and receive paths over real sockets against peers that follow a script.
 * In the Transport tests the code under test reaches clock, poll and send through g_net_wire_io,
 * which SetUp points at fakes: empty waits move g_fake_now and sends are logged in g_sends, so
 * time limits can be checked to the millisecond. An exchange sends a request and receives its
 * reply, and the peer's finish() then tells whether the other side saw the expected bytes. The
 * later fixtures run on the system functions, to cover real waiting and a recv that times out by
 * itself.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <random>

#include "files/files.h"
#include "interpreter/main_loop.h"
#include "engines/wire/wire_frame.h"
#include "engines/keyindex/local_format.h"
#include "engines/wire/wire_reply.h"
#include "remote/wire_transport.h"
#include "terminal/terminal.h"
#include "tests/peers/peer_socket.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/test_deadline.h"

namespace {

// The fake clock: a wait that finds nothing within a short real slice
// counts as its whole time, so 2-, 4- and 8-wait thresholds take
// milliseconds; data that a peer sends at once still arrives in the wait.
std::atomic<int64_t> g_fake_now{0};
// Longest real time one fake poll may take. At 0 a poll just looks and returns, which suits a test
// whose peer is meant to stay silent.
int g_real_slice_ms = 10;
bool g_fail_syncreq = false;
struct SendRecord {
  int64_t at;
  size_t n;
  uint8_t first;
};
// Sends that moved bytes, stamped with the fake time. The first byte shows whether a frame left
// plain or packed.
std::vector<SendRecord> g_sends;

int64_t fake_now() { return g_fake_now; }
int fake_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  const int r = ::poll(fds, n, std::min(timeout_ms, g_real_slice_ms));
  // Time moves by the full timeout asked for, and just when nothing came. A 2000 ms wait made of
  // shorter polls therefore still adds up to 2000, while ready data or an error costs no fake
  // time.
  if (r == 0) g_fake_now += timeout_ms;
  return r;
}
ssize_t fake_send(int fd, const void* p, size_t n, int flags) {
  // Compares the 7 marker bytes and leaves out the count behind them, so a SYNCREQ fails whatever
  // its number while the request before it still goes out.
  if (g_fail_syncreq && n == WIRE_SYNC_SIZE && std::memcmp(p, WIRE_SYNCREQ, 7) == 0) {
    errno = EPIPE;
    return -1;
  }
  const ssize_t r = ::send(fd, p, n, flags);
  // Logs r and not n, since the kernel may take less than was offered; the sizes then add up to
  // what really left.
  if (r > 0) g_sends.push_back({g_fake_now, static_cast<size_t>(r), static_cast<const uint8_t*>(p)[0]});
  return r;
}
const NetWireIo FAKE_IO = {fake_now, fake_poll, fake_send, ::recv};

// A keyed READ of sequence 1 on channel 3, as the client sends it.
Bytes read_request(uint16_t sequence = 1) {
  Bytes f = sparse_frame(44, "1:00002c 6:000d 8:0003 24:02 37:01 43:4b");
  be16_put(f.data() + RQ_SEQUENCE, sequence);
  return f;
}

class Transport : public ::testing::Test {
 protected:
  // Two tests call this again at the top of a loop round to start from time 0 and an empty send
  // log. It does not touch conn, so those rounds close the socket themselves.
  void SetUp() override {
    g_net_wire_io = &FAKE_IO;
    g_fake_now = 0;
    g_real_slice_ms = 10;
    g_fail_syncreq = false;
    g_sends.clear();
    g_os_errno = 0;
  }
  void TearDown() override {
    g_net_wire_io = &NET_WIRE_SYSTEM_IO;
    // Tests that close the socket early set fd to -1, which keeps this from closing a number that
    // may by then belong to another file.
    if (conn.fd >= 0) close(conn.fd);
  }
  void connect(ScriptedPeer& peer, const uint8_t* table = nullptr) {
    conn.fd = peer_connect(peer.port());
    ASSERT_GE(conn.fd, 0);
    // Level 0 and no table is the plain setting: frames travel as written unless a test raises the
    // level or passes a table.
    conn.level = 0;
    conn.key_table = table;
  }
  // Sends the request and receives its reply into a buffer of cap bytes.
  NetRecvResult exchange(Bytes request, size_t cap, Bytes* reply, uint16_t sequence = 1) {
    if (!net_send_request(&conn, request.data(), request.size(), nullptr, 0)) return NET_RECV_FAILED;
    reply->assign(cap, 0);
    // Drops spare capacity kept from an earlier exchange, so that a write past cap leaves the
    // allocation and a memory checker can notice it.
    reply->shrink_to_fit();
    size_t len = 0;
    const NetRecvResult r = net_recv_reply(&conn, reply->data(), cap, sequence, &len);
    reply->resize(len);
    return r;
  }
  NetWireConn conn;
};

TEST_F(Transport, ErrorReplyInTwoPiecesIsOneFrame) {
  uint8_t lock[22];
  WireErrorContext context;
  context.lock[3] = 0x0A0B0C0D;
  wire_put_error_reply(lock, 107, context);
  // The pause of 30 ms outlasts the 10 ms real slice, so the receiver polls in vain in the middle
  // of the frame. It must keep the first 4 bytes and go on, not hand them over as a reply.
  ScriptedPeer peer({peer_expect(read_request()), peer_send(Bytes(lock, lock + 4)), peer_stall(30),
                     peer_send(Bytes(lock + 4, lock + 22))});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_COMPLETE);
  EXPECT_EQ(reply, Bytes(lock, lock + 22));
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, ScrambledErrorRepliesCompleteAtTheirFixedSizes) {
  Bytes table(CRYPT_KEY_TABLE_SIZE);
  wire_key_table(42, table.data());
  const uint8_t text[] = "NO SUCH FORMAT IN DICTIONARY..";
  WireErrorContext context;
  context.dict_text = text;
  context.lock[2] = 0x11223344, context.lock[3] = 0x55667788;  // bytes 12-19 are scrambled
  for (int error : {166, 107}) {
    SCOPED_TRACE(error);
    // Each round needs its own clock and send log, as the fixture's set-up runs just once for the
    // whole loop.
    SetUp();
    Bytes plain(64);
    plain.resize(wire_put_error_reply(plain.data(), error, context));
    Bytes wire = plain;
    wire.resize(wire_pack(wire.data(), wire.size(), WIRE_REPLY, 2, table.data(), 5));
    // Both first bytes carry 0x10 once scrambled, on top of the 1 or the 8 that the plain frame
    // starts with.
    ASSERT_EQ(wire[0], error == 166 ? 0x11 : 0x18);
    // The next reply follows at once: the error frame must end where it ends.
    Bytes sent = read_request(5);
    // Packs the expected request just as the connection will: level 0, the same table and sequence
    // 5. With another sequence the peer's comparison would fail.
    sent.resize(wire_pack(sent.data(), sent.size(), WIRE_REQUEST, 0, table.data(), 5));
    Bytes stream = wire;
    const Bytes next = sparse_frame(8, "3:04 4:01020304");
    stream.insert(stream.end(), next.begin(), next.end());
    ScriptedPeer peer({peer_expect(sent), peer_send(stream), peer_close()});
    connect(peer, table.data());
    Bytes request = read_request(5), reply;
    EXPECT_EQ(exchange(request, WIRE_REPLY_BUFFER, &reply, 5), NET_RECV_COMPLETE);
    EXPECT_EQ(reply, plain);
    EXPECT_EQ(peer.finish(), "");
    close(conn.fd);
    conn.fd = -1;
  }
}

TEST_F(Transport, StaleSyncAcksBeforeAReplyAreDropped) {
  // No SYNCREQ is outstanding, so neither count can match one. The receive skips both records and
  // still returns the reply behind them.
  ScriptedPeer peer({peer_expect(read_request()), peer_syncack(1), peer_syncack(2),
                     peer_send(sparse_frame(8, "3:04 4:01020304"))});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_COMPLETE);
  EXPECT_EQ(hex_of(reply.data(), reply.size()), "0000000401020304");
  EXPECT_EQ(peer.finish(), "");
}

// Atomic because the peer's thread reads it in the TransportInRecv tests while the client's thread
// counts.
std::atomic<int> g_pumped{0};
void count_pump() { ++g_pumped; }

TEST_F(Transport, SyncRequestsAfterTwoFourAndEightEmptyWaits) {
  // The waits pump messages; an ESCAPE is noted but does not end the receive.
  g_pumped = 0;
  ASSERT_TRUE(sys_pump_register(count_pump));
  g_pump_signalled = PUMP_SIGNAL_INTERRUPT;
  ScriptedPeer peer({peer_expect(read_request()), peer_expect_syncreq(1), peer_expect_syncreq(2),
                     peer_expect_syncreq(3), peer_syncack(3)});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_RESYNC);
  // The request itself and three SYNCREQs; index 0 is the request, so the times below start at
  // index 1.
  ASSERT_EQ(g_sends.size(), 4u);
  // With waits of 2000 ms the three requests go out at 4000, 12000 and 28000: the count of empty
  // waits starts again after each SYNCREQ and its limit doubles.
  EXPECT_EQ(g_sends[1].at, 2 * 2000);
  EXPECT_EQ(g_sends[2].at, (2 + 4) * 2000);
  EXPECT_EQ(g_sends[3].at, (2 + 4 + 8) * 2000);
  EXPECT_EQ(peer.finish(), "");
  // A wait is split into slices with a pump in each, which gives 14 waits times the slices per
  // wait. It is a lower bound, since waiting for the last SYNCACK may pump as well.
  EXPECT_GE(g_pumped.load(), (2 + 4 + 8) * (NET_RECV_WAIT_MS / NET_PUMP_SLICE_MS));
  EXPECT_EQ(g_escape_pending, 1);
  // The escape flag and the pump list are global and would otherwise carry over into later tests.
  g_escape_pending = 0;
  sys_pump_unregister_all();
}

TEST_F(Transport, LateReplyAfterASyncRequestIsDiscarded) {
  // Once SYNCREQ 1 is out, a reply can no longer be handed over: the 4 + 16 = 20 byte frame is
  // read and dropped, and the matching SYNCACK ends the receive with NET_RECV_RESYNC.
  ScriptedPeer peer({peer_expect(read_request()), peer_expect_syncreq(1),
                     peer_send(sparse_frame(20, "3:10 4:ff")), peer_stall(30), peer_syncack(1)});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_RESYNC);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, OnlyTheLastSyncCountEndsTheReceive) {
  // SYNCACK(1) after SYNCREQ(2) is stale: the client waits on and asks again.
  ScriptedPeer peer({peer_expect(read_request()), peer_expect_syncreq(1), peer_expect_syncreq(2),
                     peer_syncack(1), peer_expect_syncreq(3), peer_syncack(3)});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_RESYNC);
  // One request and three SYNCREQs. Had the stale SYNCACK 1 been accepted, the receive would have
  // ended after three sends.
  EXPECT_EQ(g_sends.size(), 4u);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, OversizedReplyFailsAndTheConnectionStaysInStep) {
  Bytes big = sparse_frame(4 + 3000, "3:c8 4:ee");  // announces 200, sends 3000
  // Overwrites the length, so head and body agree on 3000. The frame is well formed and merely too
  // big for the 100-byte buffer, which lets the receiver read it to its end.
  wire_put24(big.data() + 1, 3000);
  ScriptedPeer peer({peer_expect(read_request()), peer_send(big), peer_expect(read_request(2)),
                     peer_send(sparse_frame(6, "3:02 4:abcd"))});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), 100, &reply), NET_RECV_FAILED);
  EXPECT_GE(conn.fd, 0);
  // Works just because the rest of the big frame was drained. Left in the socket, its 0xee bytes
  // would be taken for the head of this reply.
  EXPECT_EQ(exchange(read_request(2), 100, &reply, 2), NET_RECV_COMPLETE);
  EXPECT_EQ(hex_of(reply.data(), reply.size()), "00000002abcd");
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, FailedDrainClosesTheConnection) {
  Bytes part = sparse_frame(50, "1:001000");  // announces 4096, sends 50
  ScriptedPeer peer({peer_expect(read_request()), peer_send(part), peer_stall(300)});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), 100, &reply), NET_RECV_FAILED);
  // The missing bytes do not come, so the start of the next frame cannot be found and the
  // connection is given up. The -1 also tells TearDown that nothing is left to close.
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, CompressedReplyThatWouldOverrunFails) {
  // The first frame has 6 body bytes, the last two being an expansion count of 65535 against a
  // 64-byte buffer. The second has a single body byte, too few to hold a two-byte count.
  for (const char* tokens : {"0:04000006 8:ffff", "0:04000001"}) {
    SetUp();
    // Character 9 is the last digit of the length, 6 or 1; with the 4-byte head that makes 10 or 5
    // bytes.
    Bytes wire = sparse_frame(tokens[9] == '6' ? 10 : 5, tokens);
    ScriptedPeer peer({peer_expect(read_request()), peer_send(wire)});
    connect(peer);
    Bytes reply;
    EXPECT_EQ(exchange(read_request(), 64, &reply), NET_RECV_FAILED) << tokens;
    EXPECT_EQ(peer.finish(), "");
    close(conn.fd);
    conn.fd = -1;
  }
}

TEST_F(Transport, PeerClosingMidFrameFails) {
  // Announces 0x20 = 32 body bytes and sends 6.
  ScriptedPeer peer({peer_expect(read_request()), peer_send(sparse_frame(10, "3:20")), peer_close()});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_FAILED);
  // An orderly close makes recv return 0 and sets no errno, so the transport has to supply the
  // error code itself.
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(ECONNRESET));
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, UnsendableSyncRequestFailsAtOnce) {
  g_fail_syncreq = true;
  ScriptedPeer peer({peer_expect(read_request()), peer_stall(200)});
  connect(peer);
  Bytes reply;
  EXPECT_EQ(exchange(read_request(), WIRE_REPLY_BUFFER, &reply), NET_RECV_FAILED);
  // The clock stands at the first SYNCREQ, after two waits of 2000 ms: the failed send ended the
  // receive without another wait.
  EXPECT_EQ(g_fake_now, 2 * 2000);
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(EPIPE));
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, LargeFrameLeavesInPieces) {
  Bytes frame(100 * 1024);
  std::mt19937 rng(3);
  // Random bytes make a swapped or repeated piece show up in the peer's comparison, and the fixed
  // seed repeats the same frame on each run.
  for (auto& b : frame) b = static_cast<uint8_t>(rng() | 1);
  frame[0] = 0;
  ScriptedPeer peer({peer_expect(frame)});
  connect(peer);
  ASSERT_TRUE(net_send_frame(&conn, frame.data(), frame.size()));
  size_t total = 0;
  for (const SendRecord& s : g_sends) {
    EXPECT_LE(s.n, WIRE_PIECE_SIZE);
    total += s.n;
  }
  EXPECT_EQ(total, frame.size());
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, SaveSendsHeaderAndExtraBytesUnpacked) {
  Bytes table(CRYPT_KEY_TABLE_SIZE);
  wire_key_table(1, table.data());
  // The lengths tie together: 0x3f = 63 is the 43 header bytes plus 20 extra, and offset 39 holds
  // 0x14 = 20.
  Bytes header = sparse_frame(43, "1:00003f 4:0001 6:0026 8:0003 39:00000014");
  const Bytes extra(20, 0);
  Bytes stream = header;
  stream.insert(stream.end(), extra.begin(), extra.end());
  ScriptedPeer peer({peer_expect(stream)});
  connect(peer, table.data());
  // Level and table are both set, so packing would be possible. The first byte 0 and the full 43
  // bytes below show that extra data switches it off.
  conn.level = WIRE_SERVER_LEVEL;
  ASSERT_TRUE(net_send_request(&conn, header.data(), header.size(), extra.data(), extra.size()));
  ASSERT_EQ(g_sends.size(), 2u);
  EXPECT_EQ(g_sends[0].n, 43u);
  EXPECT_EQ(g_sends[0].first, 0);
  EXPECT_EQ(g_sends[1].n, 20u);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(Transport, PeerThatNeverReadsFailsAfterTwentyOneWaits) {
  g_real_slice_ms = 0;
  ScriptedPeer peer({peer_stall(1500)});
  connect(peer);
  // A small send buffer and a 16 MB frame make sure the kernel cannot swallow the frame, so the
  // sender really has to wait.
  const int small = 4096;
  setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes frame(16 * 1024 * 1024, 1);
  EXPECT_FALSE(net_send_frame(&conn, frame.data(), frame.size()));
  // The wait that exceeds the limit is counted too, hence the + 1.
  EXPECT_EQ(conn.send_waits, NET_SEND_WAIT_LIMIT + 1);
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(ETIMEDOUT));
  close(conn.fd);
  conn.fd = -1;
  EXPECT_EQ(peer.finish(), "");
}

// One receive on the system clock: two real 2-second waits, then SYNCREQ;
// on both roads of the wait (poll, then a receive; a receive blocking on
// the socket's time-out of one pump slice).
class TransportRealClock : public ::testing::TestWithParam<bool> {};

TEST_P(TransportRealClock, ResynchronisesAfterTwoEmptyWaits) {
  ScriptedPeer peer({peer_expect(read_request()), peer_expect_syncreq(1), peer_syncack(1)});
  NetWireConn conn;
  conn.fd = peer_connect(peer.port());
  ASSERT_GE(conn.fd, 0);
  if (GetParam()) {
    // The socket option and the flag belong together: the flag makes the receive block in recv,
    // and without the time-out a silent peer would hold it there with no SYNCREQ sent.
    ASSERT_TRUE(net_socket_recv_slice(conn.fd));
    conn.recv_slice = true;
  }
  Bytes request = read_request(), reply(WIRE_REPLY_BUFFER);
  ASSERT_TRUE(net_send_request(&conn, request.data(), request.size(), nullptr, 0));
  size_t len = 0;
  EXPECT_EQ(net_recv_reply(&conn, reply.data(), reply.size(), 1, &len), NET_RECV_RESYNC);
  EXPECT_EQ(peer.finish(), "");
  net_wire_close(&conn);
}
INSTANTIATE_TEST_SUITE_P(Roads, TransportRealClock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "InRecv" : "Polled"; });

// The receive that waits in recv itself, against a peer on a raw socket.
class TransportInRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    g_os_errno = 0;
    g_pumped = 0;
    // Static, so the value of the previous test would still be there.
    received_ = false;
    const int listener = peer_listen(0, &port_);
    ASSERT_GE(listener, 0);
    conn_.fd = peer_connect(port_);
    server_ = peer_accept(listener, 5000);
    close(listener);
    ASSERT_GE(conn_.fd, 0);
    ASSERT_GE(server_, 0);
    ASSERT_TRUE(net_socket_recv_slice(conn_.fd));
    conn_.recv_slice = true;
    ASSERT_TRUE(sys_pump_register(count_pump));
  }
  void TearDown() override {
    // Joined first, because the thread uses server_ and may even change it; closing before that
    // would race with it.
    if (peer_.joinable()) peer_.join();
    sys_pump_unregister_all();
    net_wire_close(&conn_);
    if (server_ >= 0) close(server_);
  }
  // Sends the keyed READ, the peer reads it and runs `answer`, and the
  // reply is received into a buffer of the usual size. `answer` owns what
  // it sends (captured by value): the receive may end while the peer is
  // still in send(), past the test's own scope.
  NetRecvResult exchange(const std::function<void(int)>& answer, Bytes* reply) {
    Bytes request = read_request();
    if (!net_send_request(&conn_, request.data(), request.size(), nullptr, 0)) return NET_RECV_FAILED;
    // The size is captured as a value because request is local to this call, and the thread can
    // outlive it until TearDown joins.
    peer_ = std::thread([this, answer, n = request.size()] {
      Bytes got(n);
      // Answers only after the whole request has arrived, so no reply can overtake it.
      if (peer_read_exact(server_, got.data(), n, 30000) == n) answer(server_);
    });
    reply->assign(WIRE_REPLY_BUFFER, 0);
    size_t len = 0;
    const NetRecvResult r = net_recv_reply(&conn_, reply->data(), reply->size(), 1, &len);
    received_ = true;
    reply->resize(len);
    return r;
  }
  // Static so that a lambda without captures can read it, atomic because the client's thread sets
  // it while the peer's thread polls it.
  static inline std::atomic<bool> received_{false};  // the receive has ended
  uint16_t port_ = 0;
  int server_ = -1;
  NetWireConn conn_;
  std::thread peer_;
};

TEST_F(TransportInRecv, SilentSlicesPumpAndThePiecesMakeOneFrame) {
  // The peer answers only once the client has pumped: a slice that ends
  // with nothing is a wait that goes on, not a failure.
  const Bytes frame = sparse_frame(8, "3:04 4:01020304");
  Bytes reply;
  EXPECT_EQ(exchange(
                [frame](int fd) {
                  // A receive that ended without a pump has failed.
                  if (!testsupport::wait_until([] { return g_pumped > 0 || received_; }) || received_) {
                    shutdown(fd, SHUT_RDWR);
                    return;
                  }
                  // Cuts inside the 4-byte head, before the length byte at offset 3, so the
                  // receiver cannot yet know how long the frame is.
                  peer_write_all(fd, frame.data(), 3);
                  peer_write_all(fd, frame.data() + 3, frame.size() - 3);
                },
                &reply),
            NET_RECV_COMPLETE);
  EXPECT_EQ(reply, frame);
  EXPECT_GE(g_pumped.load(), 1);
  timeval slice{};
  socklen_t n = sizeof slice;
  ASSERT_EQ(getsockopt(conn_.fd, SOL_SOCKET, SO_RCVTIMEO, &slice, &n), 0);
  // Read back after the exchange: the receive must leave the socket's time-out at one pump slice.
  EXPECT_EQ(slice.tv_sec * 1000 + slice.tv_usec / 1000, NET_PUMP_SLICE_MS);
}

TEST_F(TransportInRecv, PeerClosingMidFrameFails) {
  const Bytes frame = sparse_frame(10, "3:20");
  Bytes reply;
  EXPECT_EQ(exchange(
                [this, frame](int fd) {
                  peer_write_all(fd, frame.data(), frame.size());
                  close(fd);
                  // Keeps TearDown from closing the descriptor twice. The write is seen there
                  // because join comes before the test of server_.
                  server_ = -1;
                },
                &reply),
            NET_RECV_FAILED);
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(ECONNRESET));
}

}  // namespace

namespace {

TEST(TransportSocket, NoDelayOnBothEnds) {
  uint16_t port = 0;
  const int listener = peer_listen(0, &port);
  ASSERT_GE(listener, 0);
  const int client = peer_connect(port);
  const int server = peer_accept(listener, 5000);
  // Neither end sets the option here: both must have it from peer_connect and peer_accept.
  for (int fd : {client, server}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
  const int not_a_socket = -1;
  // A descriptor of -1 makes the system call fail with EBADF, and the helper has to pass that on
  // in g_os_errno as well as return false.
  EXPECT_FALSE(net_socket_nodelay(not_a_socket));
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(EBADF));
  close(client);
  close(server);
  close(listener);
}

}  // namespace
