/*
 * Checks the frame layer of the wire protocol in both directions: packing a frame for sending, and
 * finding and unpacking one in received bytes. A slow second packer builds the expected bytes for
 * random frames, and unpacking must then give back the original in the same buffer. Fixed answers
 * cover the key table, which the second packer takes from the library and so cannot judge. The
 * functions that cut received bytes into frames and sync records run over tables of cases, each
 * giving the bytes that have arrived and the expected verdict.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_take.h"
#include "tests/peers/wire_bytes.h"

namespace {

Bytes table_of(uint8_t seed) {
  Bytes t(CRYPT_KEY_TABLE_SIZE);
  wire_key_table(seed, t.data());
  return t;
}

// The sender's steps as written for the protocol, one by one and slowly:
// count at most min(n - 4, 65535) trailing zeros, keep the frame below 3,
// else put the count over the first two of them; then XOR whole 20-byte
// blocks from byte 12 with the row (sequence mod 5), its words in stored
// order when bit 0x10 of the sequence is set, reversed otherwise, in a
// copy with 20 spare bytes.
Bytes reference_pack(Bytes f, WireDirection dir, uint8_t level, const uint8_t* table, uint16_t seq) {
  const size_t n = f.size();
  if (level != 0 && n > 6 && f[0] == 0) {
    size_t c = 0;
    while (c < n - 4 && c < 65535 && f[n - 1 - c] == 0) ++c;
    // The count takes two bytes itself, so a run of 3 is the shortest that saves anything.
    if (c >= 3) {
      f[n - c] = static_cast<uint8_t>(c >> 8);
      f[n - c + 1] = static_cast<uint8_t>(c);
      f[0] = 0x04;
      f.resize(n - c + 2);
      // A request's length field counts the whole frame, a reply's leaves out the 4-byte prefix:
      // 27 bytes are written as 27 in a request and as 23 in a reply.
      const size_t len = dir == WIRE_REQUEST ? f.size() : f.size() - 4;
      f[1] = static_cast<uint8_t>(len >> 16), f[2] = static_cast<uint8_t>(len >> 8), f[3] = static_cast<uint8_t>(len);
    }
  }
  // Scrambling has to follow compression, as the XOR would hide the run of zeros. The size tested
  // is the compressed one, so a frame that shrinks to 12 bytes or fewer stays clear.
  if (table != nullptr && f.size() >= 13) {
    f[0] |= 0x10;
    uint8_t row[20];
    // Sequence 7 takes row 2 (bytes 40-59) with its words reversed; 21 is 0x15, so it takes row 1
    // in stored order.
    const uint8_t* r = table + 20 * (seq % 5);
    for (int w = 0; w < 5; ++w) {
      const int from = (seq & 0x10) ? w : 4 - w;
      std::memcpy(row + 4 * w, r + 4 * from, 4);
    }
    const size_t len = f.size();
    // The last block may reach past the frame. (len + 7) / 20 is (len - 12) / 20 rounded up: 32
    // bytes make one block, 33 make two, ending at byte 52, and the resize below drops the excess.
    f.resize(len + 20);
    for (size_t b = 0; b < (len + 7) / 20; ++b) {
      for (size_t j = 0; j < 20; ++j) f[12 + 20 * b + j] ^= row[j];
    }
    f.resize(len);
  }
  return f;
}

// n includes the prefix, so it must be at least 4. Byte 0 stays 0, without which nothing is
// compressed. The last random byte may be 0 too, which makes the run longer than zeros.
Bytes random_frame(std::mt19937& rng, WireDirection dir, size_t n, size_t zeros) {
  Bytes f(n + zeros, 0);
  for (size_t i = 4; i < n; ++i) f[i] = static_cast<uint8_t>(rng());
  const size_t len = dir == WIRE_REQUEST ? f.size() : f.size() - 4;
  wire_put24(f.data() + 1, static_cast<uint32_t>(len));
  return f;
}

TEST(WireFrame, KeyTableKnownAnswers) {
  const char* want[] = {
      "e220a8397b1dcdaf6e789e6aa1b965f406c45d188009454ff88bb8a8724c81ec1b39896a51a8749b53cb9f0c747ea2ea"
      "2c829abe1f4532e1c584133ac916ab3c3ee5789041c98ac3f3b8488c368cb0a6657eecdd3cb13d09c2d326e0055bdef6"
      "8621a03f",
      "910a2dec89025cc1beeb8da1658eec67f893a2eefb32555e71c18690ee42c90b71bb54d8d101b5b9c34d0bff90150280"
      "e099ec6cd7363ca585e7bb0f12278575491718de357e3da8cb435c8e746167966775dc7701564f619afcd44d14cf8bfe"
      "7476cf8a",
      "338c507146283fb4ef84b9a82c2c8d15d66c8117e962d63da616a87e6e2ae1ad0e7312e4b51416f54705dcc1600e73dc"
      "c38f0d75789c8d7631e49387e1550d3fd7f1b5e07d006163336ffe83f990f84315b510658dc06153cf1ff259bc7bd090"
      "b7536e3e"};
  const uint8_t seeds[] = {0, 1, 255};
  for (int i = 0; i < 3; ++i) {
    Bytes t = table_of(seeds[i]);
    EXPECT_EQ(hex_of(t.data(), t.size()), want[i]) << "seed " << int(seeds[i]);
  }
}

TEST(WireFrame, PackingEdgeCases) {
  Bytes table = table_of(7);
  // A 43-byte request whose bytes 25-42 are zero goes out as 27 bytes.
  Bytes req = sparse_frame(43, "1:00002b 4:0001 6:0009 24:07");
  // The run is 43 - 25 = 18 zeros, stopped by the 07 at byte 24. Two count bytes replace it, so 43
  // - 18 + 2 = 27 (0x1b) bytes remain, with 18 (0x0012) at byte 25.
  EXPECT_EQ(wire_pack(req.data(), req.size(), WIRE_REQUEST, 3, nullptr, 1), 27u);
  EXPECT_EQ(hex_of(req.data(), 27), hex_of(sparse_frame(27, "0:0400001b 4:0001 6:0009 24:07 25:0012").data(), 27));
  // Exactly two trailing zeros: unchanged.
  Bytes two = sparse_frame(20, "1:000010 17:01");
  EXPECT_EQ(wire_compress(two.data(), two.size(), WIRE_REPLY), 20u);
  EXPECT_EQ(two[0], 0);
  // A reply of at most 6 bytes is never compressed; 7 bytes with 3 zeros is.
  Bytes six = sparse_frame(6, "3:02");
  EXPECT_EQ(wire_compress(six.data(), 6, WIRE_REPLY), 6u);
  Bytes seven = sparse_frame(7, "3:03");
  // The three zeros become the count 0003, which leaves 7 - 3 + 2 = 6 bytes and a reply length of
  // 2.
  EXPECT_EQ(wire_compress(seven.data(), 7, WIRE_REPLY), 6u);
  EXPECT_EQ(hex_of(seven.data(), 6), "040000020003");
  // The empty reply is never scrambled; 12 bytes stay clear, 13 are scrambled.
  for (size_t n : {4, 12, 13}) {
    Bytes f = sparse_frame(n, n > 4 ? "4:01" : "");
    wire_put24(f.data() + 1, static_cast<uint32_t>(n - 4));
    const Bytes before = f;
    EXPECT_EQ(wire_pack(f.data(), n, WIRE_REPLY, 0, table.data(), 1), n);
    EXPECT_EQ(f == before, n < 13) << n;
    EXPECT_EQ(f[0], n < 13 ? 0 : 0x10) << n;
  }
  // A frame ending in 70,000 zeros keeps 65,535 in its count and round-trips.
  for (WireDirection dir : {WIRE_REQUEST, WIRE_REPLY}) {
    std::mt19937 rng(1);
    const Bytes f = random_frame(rng, dir, 100, 70000);
    Bytes buf = f;
    const size_t n = wire_pack(buf.data(), buf.size(), dir, 2, nullptr, 1);
    // That is 70100 - 65535 + 2 = 4567 bytes: the count has 16 bits, so the other 4465 zeros
    // travel as they are.
    EXPECT_EQ(n, f.size() - 65535 + 2);
    EXPECT_EQ(mem_load_be_word(buf.data() + n - 2), 65535);
    EXPECT_EQ(wire_unpack(buf.data(), n, buf.size(), dir, nullptr, 1), static_cast<long>(f.size()));
    EXPECT_EQ(buf, f);
  }
}

TEST(WireFrame, PackedFramesMatchTheReferenceAndUnpackBack) {
  std::mt19937 rng(20261214);
  Bytes table = table_of(99);
  for (int round = 0; round < 3000; ++round) {
    const WireDirection dir = round % 2 ? WIRE_REQUEST : WIRE_REPLY;
    const uint8_t level = round % 3 == 0 ? 0 : 2;
    // The three remainders together run through every mix of direction, compression and scrambling
    // within 12 rounds.
    const uint8_t* t = round % 4 < 2 ? table.data() : nullptr;
    const uint16_t seq = static_cast<uint16_t>(rng());
    const size_t n = 4 + rng() % 120;
    const size_t zeros = rng() % 4 == 0 ? 0 : rng() % 200;
    const Bytes f = random_frame(rng, dir, n, zeros);
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes buf = f;
    buf.resize(f.size());
    const size_t packed = wire_pack(buf.data(), buf.size(), dir, level, t, seq);
    const Bytes want = reference_pack(f, dir, level, t, seq);
    // Only the first packed bytes are the frame; the buffer keeps its full size as room for
    // unpacking in place.
    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + packed), want);
    ASSERT_EQ(wire_unpack(buf.data(), packed, buf.size(), dir, t, seq), static_cast<long>(f.size()));
    ASSERT_EQ(buf, f);
  }
}

TEST(WireFrame, ExpansionNeverPassesItsBuffer) {
  // A compressed frame too short to hold its count, and counts that would
  // expand past the buffer (exactly sized, so ASan sees any overrun).
  struct Case {
    size_t n;
    std::string tokens;
    size_t cap;
    long want;
  };
  // An expanded frame has n - 2 + count bytes: the count ffff would give 8 - 2 + 65535 = 65541,
  // past the 1000 there are. Five bytes cannot hold two count bytes after the prefix.
  const Case cases[] = {
      {5, "0:04000001", 5, -1},
      {6, "0:04000002 4:0005", 6, -1},        // 4 + 5 = 9 > 6
      {6, "0:04000002 4:0005", 9, 9},         // exactly fits
      {8, "0:04000004 6:ffff", 1000, -1},
      {8, "0:04000004 6:0000", 8, 6},         // a zero count only drops itself
  };
  for (const Case& c : cases) {
    Bytes f = sparse_frame(c.n, c.tokens);
    // The bytes added are the room to expand into; shrink_to_fit asks for a block that ends right
    // after them.
    f.resize(c.cap);
    f.shrink_to_fit();
    EXPECT_EQ(wire_expand(f.data(), c.n, c.cap, WIRE_REPLY), c.want) << c.tokens;
  }
  // A scrambled frame without a key table is refused.
  Bytes f = sparse_frame(20, "0:10000010");
  EXPECT_EQ(wire_unpack(f.data(), f.size(), f.size(), WIRE_REPLY, nullptr, 0), -1);
}

TEST(WireFrame, RequestSplitter) {
  Bytes sync(9);
  wire_put_sync(sync.data(), WIRE_SYNCREQ, 2);
  Bytes frame = sparse_frame(50, "1:000032 4:0001 6:0009");
  Bytes compressed_scrambled = sparse_frame(30, "0:1400001e");
  struct Case {
    const char* what;
    Bytes stream;
    size_t have;  // 0: all
    WireExtentKind kind;
    size_t n;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A frame's size comes from its 4-byte prefix alone: the row for 196605 (0x02fffd) has no
  // payload yet and is still a WIRE_FRAME. For a discard, n is the announced total, or 4 when that
  // total is smaller than the prefix.
  const Case cases[] = {
      {"SYNCREQ alone", sync, 0, WIRE_SYNC, 9},
      {"SYNCREQ, its first 5 bytes", sync, 5, WIRE_NEED_MORE, 0},
      {"a frame then a SYNCREQ", cat(frame, sync), 0, WIRE_FRAME, 50},
      {"merged frames", cat(frame, frame), 0, WIRE_FRAME, 50},
      {"byte 0 of 0x14", compressed_scrambled, 0, WIRE_FRAME, 30},
      {"total above 196605", sparse_frame(4, "1:02fffe"), 0, WIRE_DISCARD, 196606},
      {"total 196605", sparse_frame(4, "1:02fffd"), 0, WIRE_FRAME, 196605},
      {"total below the prefix", sparse_frame(4, "1:000003"), 0, WIRE_DISCARD, 4},
      {"a record that is not SYNCREQ", text_bytes(std::string("SYNCACK\0\1", 9)), 0, WIRE_DISCARD, 9},
      {"nothing", {}, 0, WIRE_NEED_MORE, 0},
  };
  for (const Case& c : cases) {
    const WireExtent e = wire_split_request(c.stream.data(), c.have ? c.have : c.stream.size(), WIRE_MAX_REQUEST);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.n, c.n) << c.what;
  }
  // A frame split at every offset is one frame once its prefix is in; the
  // record after it is found at the boundary.
  const Bytes stream = cat(frame, sync);
  for (size_t have = 0; have <= frame.size(); ++have) {
    const WireExtent e = wire_split_request(stream.data(), have, WIRE_MAX_REQUEST);
    EXPECT_EQ(e.kind, have < 4 ? WIRE_NEED_MORE : WIRE_FRAME) << have;
  }
  const WireExtent next = wire_split_request(stream.data() + 50, 9, WIRE_MAX_REQUEST);
  EXPECT_EQ(next.kind, WIRE_SYNC);
  EXPECT_EQ(wire_sync_count(stream.data() + 50), 2);
}

TEST(WireFrame, ReplyExtent) {
  struct Case {
    const char* what;
    Bytes bytes;
    WireExtentKind kind;
    size_t n;
  };
  // In a data reply the number after byte 0 is the length without the prefix: 0x80 + 4 = 132. In
  // the error rows it does not give the size: 0xa6 is 166, yet that frame has 36 bytes.
  const Case cases[] = {
      {"scrambled error with text", sparse_frame(4, "0:110000a6"), WIRE_FRAME, 36},
      {"scrambled error with lock holder", sparse_frame(4, "0:1800006b"), WIRE_FRAME, 22},
      {"error", sparse_frame(4, "0:02000014"), WIRE_FRAME, 6},
      {"empty reply", sparse_frame(4, ""), WIRE_FRAME, 4},
      {"compressed, scrambled data", sparse_frame(4, "0:14000080"), WIRE_FRAME, 132},
      {"a SYNCACK record", text_bytes(std::string("SYNCACK\0\1", 9)), WIRE_SYNC, 9},
      {"part of a SYNCACK", text_bytes("SYNC"), WIRE_NEED_MORE, 0},
      {"three bytes", sparse_frame(3, ""), WIRE_NEED_MORE, 0},
  };
  for (const Case& c : cases) {
    const WireExtent e = wire_reply_extent(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.n, c.n) << c.what;
  }
}

TEST(WireTake, ReceiveRulesAtFrameBoundaries) {
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto sync = [](uint16_t count) {
    Bytes b(WIRE_SYNC_SIZE);
    wire_put_sync(b.data(), WIRE_SYNCREQ, count);
    return b;
  };
  const Bytes req = sparse_frame(50, "1:000032 4:0001 6:000d");
  const Bytes big = sparse_frame(8, "1:030000");  // announces 196608
  // Named because the split case calls begin() twice, and both iterators must come from one
  // vector.
  const Bytes sync3 = sync(3);
  struct Case {
    const char* what;
    Bytes bytes;
    WireTakeKind kind;
    // consumed is what to take off the front of the buffer; skip is what has yet to arrive and be
    // dropped.
    size_t at, length, consumed, skip;
  };
  // A complete SYNCREQ after a request cancels it: with two, the last, at 50 + 9 = 59, is answered
  // and 68 bytes go. The letters SYNC may still grow into a record, so the request stands and they
  // stay in the buffer. For the oversized frame, 196608 - 8 = 196600 bytes are left to skip.
  const Case cases[] = {
      {"nothing", {}, WIRE_TAKE_NEED_MORE, 0, 0, 0, 0},
      {"a SYNCREQ alone", sync(3), WIRE_TAKE_ECHO, 0, 0, 9, 0},
      {"a SYNCREQ split 5 + 4: its first part", Bytes(sync3.begin(), sync3.begin() + 5), WIRE_TAKE_NEED_MORE, 0, 0, 0, 0},
      {"a request", req, WIRE_TAKE_REQUEST, 0, 50, 50, 0},
      {"part of a request", Bytes(req.begin(), req.begin() + 30), WIRE_TAKE_NEED_MORE, 0, 0, 0, 0},
      {"a request then a SYNCREQ: dropped", cat({req, sync(1)}), WIRE_TAKE_ECHO, 50, 0, 59, 0},
      {"a request then two SYNCREQs: the last", cat({req, sync(1), sync(2)}), WIRE_TAKE_ECHO, 59, 0, 68, 0},
      {"a SYNCREQ then a request: echo first", cat({sync(1), req}), WIRE_TAKE_ECHO, 0, 0, 9, 0},
      {"a request then part of a SYNCREQ: kept", cat({req, text_bytes("SYNC")}), WIRE_TAKE_REQUEST, 0, 50, 50, 0},
      {"a request then other bytes: dropped", cat({req, text_bytes("xyz")}), WIRE_TAKE_REQUEST, 0, 50, 53, 0},
      {"a record that is no SYNCREQ, then a request", cat({text_bytes(std::string("SYNCACK\0\1", 9)), req}),
       WIRE_TAKE_REQUEST, 9, 50, 59, 0},
      {"a total above the maximum", big, WIRE_TAKE_SKIP, 0, 0, 8, 196600},
  };
  for (const Case& c : cases) {
    const WireTake t = wire_take_request(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(t.kind, c.kind) << c.what;
    EXPECT_EQ(t.at, c.at) << c.what;
    EXPECT_EQ(t.length, c.length) << c.what;
    EXPECT_EQ(t.consumed, c.consumed) << c.what;
    EXPECT_EQ(t.skip, c.skip) << c.what;
  }
}

TEST(WireTake, SyncEchoKeepsTheCount) {
  uint8_t req[WIRE_SYNC_SIZE], ack[WIRE_SYNC_SIZE];
  // Two different bytes in the count would show them swapped or one of them lost.
  wire_put_sync(req, WIRE_SYNCREQ, 0x0102);
  wire_sync_echo(req, ack);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ack), 9), std::string("SYNCACK\1\2", 9));
}

}  // namespace
