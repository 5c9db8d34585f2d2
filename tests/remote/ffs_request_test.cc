// Request frames as the server reads them off the wire, byte for byte.
#include <functional>

#include "remote/ffs_request.h"
#include "tests/remote/ffs_fixture.h"

namespace {

using namespace ffs_test;

// The cast carries no length, so each caller passes the byte count beside it; a literal may
// therefore hold a byte such as 0x8a, and a count shorter than the literal cuts it.
const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

class FfsFrames : public FfsClient {};

TEST_F(FfsFrames, OneTableOnTheWire) {
  uint8_t position[12];
  // Four hex digits of the high part, then eight of the low one: 0x0001 and 0x0000ABCD give
  // "00010000ABCD", the twelve bytes expected at offset 10 of the 105 frame.
  net_ffs_position_text(0x0001, 0x0000ABCD, position);
  struct Frame {
    const char* what;
    std::function<size_t(uint8_t*)> build;
    Bytes wire;
  };
  // It must stay a const set from a constant: most of the lambdas below use it with an empty
  // capture list. Only position really needs the capture by reference.
  const size_t cap = 4096;
  // The field at offset 0 counts the bytes built, but no fewer than 10 travel: a rewrite of three
  // bytes says 6+3=9 and goes out as 10, while five data bytes say 11 and go out as 11. Read
  // frames hold the key number at 6 and the key from 10, so "K01" makes 13; read next is handed
  // the same key and leaves it out. In table frames one byte parts the names: 6+4+1+9=20 for
  // ERASE. RENAME puts a two-byte length before each name instead.
  const std::vector<Frame> frames = {
      {"close: 6 in the field, 10 on the wire", [](uint8_t* b) { return net_ffs_bare_frame(b, FFS_CLOSE, 3); },
       sparse_frame(10, "0:0006 2:0001 4:0003")},
      {"UNLOCK", [](uint8_t* b) { return net_ffs_bare_frame(b, FFS_UNLOCK, 3); }, sparse_frame(10, "0:0006 2:001b 4:0003")},
      {"EXTRACT with KEY=: 405 and the key",
       [&](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_READ_KEY + FFS_LOCK_OFFSET, 3, 0, u("K01"), 3, nullptr); },
       sparse_frame(13, "0:000d 2:0195 4:0003 10:4b3031")},
      {"read next: no key", [](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_READ_NEXT, 3, 2, u("K01"), 3, nullptr); },
       sparse_frame(10, "0:000a 2:0006 4:0003 6:00000002")},
      {"key function first of a key (62) carries the key",
       [](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_READ_FIRST + FFS_KEY_FN_OFFSET, 3, 1, u("  "), 2, nullptr); },
       sparse_frame(12, "0:000c 2:003e 4:0003 6:00000001 10:2020")},
      {"read by position (105)",
       [&](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_READ_POSITION, 3, 0, nullptr, 0, position); },
       sparse_frame(22, "0:0016 2:0069 4:0003 10:303030313030303041424344")},
      {"position of a key (108)",
       [](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_POSITION_OF_KEY, 3, 0, u("AB"), 2, nullptr); },
       sparse_frame(12, "0:000c 2:006c 4:0003 10:4142")},
      {"read for update (422)",
       [](uint8_t* b) { return net_ffs_read_frame(b, cap, FFS_READ_UPDATE + FFS_LOCK_OFFSET, 3, 0, u("AB"), 2, nullptr); },
       sparse_frame(12, "0:000c 2:01a6 4:0003 10:4142")},
      {"rewrite (3)", [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_REWRITE, 3, u("AB\x8a"), 3); },
       sparse_frame(10, "0:0009 2:0003 4:0003 6:41428a")},
      {"new record (2)", [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_WRITE_NEW, 3, u("XYZW"), 4); },
       sparse_frame(10, "0:000a 2:0002 4:0003 6:58595a57")},
      {"new record, batches follow (102)",
       [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_WRITE_NEW + FFS_MORE_OFFSET, 3, u("XYZWV"), 5); },
       sparse_frame(11, "0:000b 2:0066 4:0003 6:58595a5756")},
      {"a batch, more follow (145)", [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_TEXT_MORE, 3, u("t1"), 2); },
       sparse_frame(10, "0:0008 2:0091 4:0003 6:7431")},
      {"the last batch (45)", [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_TEXT_LAST, 3, u("t2"), 2); },
       sparse_frame(10, "0:0008 2:002d 4:0003 6:7432")},
      {"remove (4)", [](uint8_t* b) { return net_ffs_data_frame(b, cap, FFS_REMOVE, 3, u("K01"), 3); },
       sparse_frame(10, "0:0009 2:0004 4:0003 6:4b3031")},
      {"remove after a failed read (28)", [](uint8_t* b) { return net_ffs_bare_frame(b, FFS_REMOVE_FAILED, 3); },
       sparse_frame(10, "0:0006 2:001c 4:0003")},
      {"ERASE (36): channel 0", [](uint8_t* b) { return net_ffs_table_frame(b, cap, FFS_ERASE, u("CUST"), 4, u("CUSTOMERS"), 9); },
       sparse_frame(20, "0:0014 2:0024 6:43555354 11:435553544f4d455253")},
      {"INITFILE (40)", [](uint8_t* b) { return net_ffs_table_frame(b, cap, FFS_INITFILE, u("CUST"), 4, u("C"), 1); },
       sparse_frame(12, "0:000c 2:0028 6:43555354 11:43")},
      {"RENAME (41)", [](uint8_t* b) { return net_ffs_rename_frame(b, cap, u("OLD"), 3, u("NEWER"), 5); },
       sparse_frame(18, "0:0012 2:0029 6:0003 8:4f4c44 11:0005 13:4e45574552")},
  };
  // The peer's steps run in table order, one reply per frame, so the sending loop below must go
  // through the same table in the same order.
  std::vector<PeerStep> script;
  for (const Frame& f : frames) {
    script.push_back(peer_expect(f.wire));
    script.push_back(peer_send(header(10, 0)));
  }
  ScriptedPeer peer(script);
  attach(peer);
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    // A builder returns 0 when it refuses, which stops the test before anything is sent. The frame
    // has to be built in g_io_buffer because net_ffs_transact takes no arguments.
    ASSERT_GT(f.build(g_io_buffer), 0u);
    net_ffs_transact();
    EXPECT_EQ(g_io_status, 0u);
  }
  // The peer compares the bytes, and its verdict is read once here, after the last frame and
  // outside the trace that names the case.
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FfsFrames, LimitsAndPositions) {
  Bytes b(16);
  // Ten bytes of header and ten of key need 20, more than the 16 given.
  EXPECT_EQ(net_ffs_read_frame(b.data(), b.size(), FFS_READ_KEY, 1, 0, u("0123456789"), 10, nullptr), 0u);
  // One byte too many: 6+11=17 against 16.
  EXPECT_EQ(net_ffs_data_frame(b.data(), b.size(), FFS_WRITE_NEW, 1, u("0123456789AB"), 11), 0u);
  // The second name of ERASE is cut at 31 characters, the new name of
  // RENAME at 64.
  Bytes big(256);
  const std::string long_name(80, 'N');
  // The size returned is that of the cut frame: the header, "A" with its parting byte, and 31
  // characters, 39 in all.
  EXPECT_EQ(net_ffs_table_frame(big.data(), big.size(), FFS_ERASE, u("A"), 1, u(long_name.c_str()), 80), 6u + 2 + 31);
  EXPECT_EQ(net_ffs_rename_frame(big.data(), big.size(), u("A"), 1, u(long_name.c_str()), 80), 6u + 3 + 2 + 64);
  uint8_t text[12];
  net_ffs_position_text(0xFFFF, 0x89ABCDEF, text);
  // No terminating zero is written, hence the explicit length of 12.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 12), "FFFF89ABCDEF");
  uint16_t hi = 0;
  uint32_t lo = 0;
  ASSERT_TRUE(net_ffs_position_value(text, &hi, &lo));
  EXPECT_EQ(hi, 0xFFFF);
  EXPECT_EQ(lo, 0x89ABCDEFu);
  // The bad digit stands last, so the text has to be checked to its end.
  EXPECT_FALSE(net_ffs_position_value(u("FFFF89ABCDEG"), &hi, &lo));
  // Lower-case digits are refused, although they would spell the value just accepted.
  EXPECT_FALSE(net_ffs_position_value(u("ffff89abcdef"), &hi, &lo));
}

}  // namespace
