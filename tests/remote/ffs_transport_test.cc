// The foreign file server transport against a scripted peer: frames byte
// for byte, replies in pieces, the markers, the wait limits and the replies
// a broken server sends.
#include <sys/socket.h>

#include "tests/remote/ffs_fixture.h"

namespace {

using namespace ffs_test;

// Each marker is ten bytes, as long as a bare reply header, so it can stand on the wire where a
// header is expected.
const Bytes PLEASESYNC = text_bytes("PLEASESYNC");
const Bytes SYNCAKNOWL = text_bytes("SYNCAKNOWL");
// The status alone does not prove that the link is down: a server may send these same bits in an
// ordinary reply, as the last exchange of CtcValuesBothWays does. The failure tests therefore also
// check that fd() is -1.
constexpr ErrorFlagWord LINK_FAILED = 0x40000001;

class FfsTransport : public FfsClient {};

// A request under ten bytes is padded on the wire, but its length field keeps the short count:
// "get CTC" is built as 4 bytes, leaves as 10 and still says 4. The 13-byte read shows that a
// longer frame goes out unpadded.
TEST_F(FfsTransport, ShortFramesGoOutAsTenBytesKeepingTheirLength) {
  struct Case {
    const char* what;
    Bytes request;  // as built: the length field and what it counts
    Bytes wire;     // as the server reads it
  } cases[] = {
      {"close", sparse_frame(6, "0:0006 2:0001 4:0003"), sparse_frame(10, "0:0006 2:0001 4:0003")},
      {"get CTC", sparse_frame(4, "0:0004 2:001e"), sparse_frame(10, "0:0004 2:001e")},
      {"set CTC", sparse_frame(8, "0:0008 2:001d 6:002a"), sparse_frame(10, "0:0008 2:001d 6:002a")},
      {"read by key", sparse_frame(13, "0:000d 2:0005 4:0003 10:414243"),
       sparse_frame(13, "0:000d 2:0005 4:0003 10:414243")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The third value of the reply header, 99, has to arrive in g_sql_native_error even though the
    // status is 0.
    ScriptedPeer peer({peer_expect(c.wire), peer_send(header(10, 0, 99))});
    attach(peer);
    // Stale bytes behind a short request must not reach the wire.
    std::memset(g_io_buffer, 0xEE, 16);
    transact(c.request);
    EXPECT_EQ(g_io_status, 0u);
    EXPECT_EQ(g_sql_native_error, 99);
    EXPECT_EQ(peer.finish(), "");
    // Each round brings its own peer, so the device drops this connection before the next attach.
    net_ffs_forget(&dev_);
  }
}

// The reply has 16 bytes, a 10-byte header and 6 of body, so the cuts 1 to 15 fall inside the
// header, exactly between the two (10) and inside the body.
TEST_F(FfsTransport, ReplySplitAtEveryOffsetReadsWhole) {
  const Bytes reply = header(16, 0x40000100, 5) + text_bytes("ABCDEF");
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The stall between the two sends keeps the pieces apart, so that the client meets a short
    // read rather than the whole reply at once.
    ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0006 2:0001")), peer_send(Bytes(reply.begin(), reply.begin() + cut)),
                       peer_stall(3), peer_send(Bytes(reply.begin() + cut, reply.end()))});
    attach(peer);
    transact(sparse_frame(6, "0:0006 2:0001"));
    EXPECT_EQ(g_io_status, 0x40000100u);  // the server's bits pass unchanged
    EXPECT_EQ(Bytes(g_io_buffer, g_io_buffer + 16), reply);
    EXPECT_EQ(peer.finish(), "");
    net_ffs_forget(&dev_);
  }
}

// A length of 10 means a header without a body. Reading ahead would swallow the start of whatever
// comes next, so the four bytes "NEXT" must still be in the socket afterwards.
TEST_F(FfsTransport, TenByteReplyReadsNothingMore) {
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0006 2:0001")), peer_send(header(10, 0) + text_bytes("NEXT"))});
  attach(peer);
  transact(sparse_frame(6, "0:0006 2:0001"));
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(peer.finish(), "");
  uint8_t rest[8];
  EXPECT_EQ(net_ffs_recv_exact(fd(), rest, 4), 4);
  EXPECT_EQ(Bytes(rest, rest + 4), text_bytes("NEXT"));
}

// Two markers in a row are skipped before the header. The 12 bytes of body then begin with the
// same marker text, which must be kept as data: once a header has said 22, the bytes after it are
// counted and not searched.
TEST_F(FfsTransport, MarkersAreDroppedOnlyBeforeAHeader) {
  const Bytes body = SYNCAKNOWL + text_bytes("XY");
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0006 2:0001")), peer_send(SYNCAKNOWL + SYNCAKNOWL),
                     peer_stall(3), peer_send(header(22, 0) + body)});
  attach(peer);
  transact(sparse_frame(6, "0:0006 2:0001"));
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(Bytes(g_io_buffer + 10, g_io_buffer + 22), body);
  EXPECT_EQ(peer.finish(), "");
}

// The peer stays silent for two waits and gets one PLEASESYNC for each. The request itself is not
// sent again.
TEST_F(FfsTransport, EachEmptyWaitAsksForResynchronisation) {
  g_net_wire_io = &net_test::FAKE_IO;
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0006 2:0001")), peer_expect(PLEASESYNC),
                     peer_expect(PLEASESYNC), peer_send(header(10, 0))});
  attach(peer);
  transact(sparse_frame(6, "0:0006 2:0001"));
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(peer.finish(), "");
}

// Twenty empty waits each send a PLEASESYNC; the twenty-first sends nothing and gives up. The
// closing stall keeps the peer connected and silent, so the failure comes from the count of waits
// and not from a closed socket.
TEST_F(FfsTransport, TwentyFirstEmptyWaitFailsAndClosesTheConnection) {
  g_net_wire_io = &net_test::FAKE_IO;
  std::vector<PeerStep> script{peer_expect(sparse_frame(10, "0:0006 2:0001"))};
  for (int i = 0; i < 20; ++i) script.push_back(peer_expect(PLEASESYNC));
  script.push_back(peer_stall(100));
  ScriptedPeer peer(script);
  attach(peer);
  transact(sparse_frame(6, "0:0006 2:0001"));
  EXPECT_EQ(g_io_status, LINK_FAILED);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 103);
  EXPECT_EQ(fd(), -1);
  EXPECT_EQ(peer.finish(), "");
}

// 64 MiB is more than the socket buffers take, so the send has to wait for a peer that does not
// read. The fake clock moves only when a wait comes back empty, and then by the full timeout,
// which makes the elapsed time exactly 21 waits although each lasts about 20 ms.
TEST_F(FfsTransport, PeerThatNeverReadsFailsTheSendAfterTwentyOneWaits) {
  g_net_wire_io = &net_test::FAKE_IO;
  ScriptedPeer peer({peer_stall(1500)});
  attach(peer);
  const Bytes big(64 << 20, 'x');
  const int64_t start = net_test::g_now;
  EXPECT_EQ(net_ffs_send_all(fd(), big.data(), big.size()), -1);
  EXPECT_EQ(net_test::g_now - start, 21 * FFS_WAIT_MS);
  EXPECT_EQ(peer.finish(), "");
}

// The fake io with a count of socket calls.
int g_socket_calls = 0;
int counting_poll(pollfd* fds, nfds_t n, int ms) {
  ++g_socket_calls;
  return patient_poll(fds, n, ms);
}
ssize_t counting_send(int fd, const void* p, size_t n, int flags) {
  ++g_socket_calls;
  return ::send(fd, p, n, flags);
}
// Receives go uncounted, but a request has to be sent before its reply is read, so a count of zero
// still shows that no request was tried.
const NetWireIo COUNTING_IO = {net_test::fake_now, counting_poll, counting_send, ::recv};

TEST_F(FfsTransport, BrokenRepliesFailBeforeTheirBodyAndCloseTheLink) {
  struct Case {
    const char* what;
    Bytes reply;
    size_t cap;
  } cases[] = {
      {"length 9", header(9, 0), 4096},
      {"length beyond the buffer", header(5000, 0) + Bytes(100, 'A'), 4096},
      {"closed in the middle of the body", header(40, 0) + Bytes(10, 'A'), 4096},
      {"closed in the middle of the header", Bytes{0, 10, 0}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0006 2:0001")), peer_send(c.reply), peer_close()});
    attach(peer);
    // Byte 10 is the first of the body, and zeroing it beforehand shows whether a body was read.
    // Only the 20-byte reply, cut off inside its body, leaves an 'A' there; the oversized one is
    // refused on its header and leaves 0.
    std::memset(g_io_buffer, 0, g_io_buffer_cap);
    transact(sparse_frame(6, "0:0006 2:0001"));
    EXPECT_EQ(g_io_status, LINK_FAILED);
    EXPECT_EQ(fd(), -1);
    // Nothing of an oversized body was taken.
    EXPECT_EQ(g_io_buffer[10], c.reply.size() > 10 && c.reply.size() <= 50 ? 'A' : 0);
    EXPECT_EQ(peer.finish(), "");
    // The next request answers at once without a socket call.
    g_socket_calls = 0;
    g_net_wire_io = &COUNTING_IO;
    transact(sparse_frame(6, "0:0006 2:0001"));
    // The next round talks to a live peer again, so the counting io is in place for the one
    // request on the dead link only.
    g_net_wire_io = &PATIENT_IO;
    EXPECT_EQ(g_io_status, LINK_FAILED);
    EXPECT_EQ(g_socket_calls, 0);
    net_ffs_forget(&dev_);
  }
}

// The release sends a ten-byte frame with code 0x27 and does not wait for an answer: the script
// holds no reply.
TEST_F(FfsTransport, ShutdownEndsTypesOneFourAndFiveOnly) {
  for (int type : {1, 4, 5}) {
    SCOPED_TRACE(type);
    dev_.foreign_type = type;
    ScriptedPeer peer({peer_expect(sparse_frame(10, "0:000a 2:0027"))});
    attach(peer);
    net_ffs_release(&dev_);
    EXPECT_EQ(dev_.ffs, nullptr);
    EXPECT_EQ(peer.finish(), "");
  }
  // An ODBC device has no socket: nothing is touched.
  dev_.foreign_type = 3;
  g_socket_calls = 0;
  g_net_wire_io = &COUNTING_IO;
  net_ffs_release(&dev_);
  g_net_wire_io = &PATIENT_IO;
  EXPECT_EQ(g_socket_calls, 0);
}

// A CTC value travels high byte first in both directions: 0x1234 is 12 34 at offset 6 of the
// request and 12 34 right after the header of the reply. Setting returns 0 on success and 1 when
// the reply carries an error status.
TEST_F(FfsTransport, CtcValuesBothWays) {
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0008 2:001d 6:1234")), peer_send(header(10, 0)),
                     peer_expect(sparse_frame(10, "0:0004 2:001e")), peer_send(header(12, 0) + Bytes{0x12, 0x34}),
                     peer_expect(sparse_frame(10, "0:0008 2:001d 6:0001")), peer_send(header(10, 0x40000001))});
  attach(peer);
  EXPECT_EQ(net_ffs_set_ctc(0x1234), 0);
  EXPECT_EQ(net_ffs_get_ctc(), 0x1234);
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(net_ffs_set_ctc(1), 1);
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
