// Bytes from the wire are untrusted: a frame cut short or with lengths that
// lie gives a status, and whatever a decoder hands back lies inside the
// bytes that arrived. Each frame sits in a buffer of exactly its size, so
// the sanitizer sees any read past it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "engines/wire/wire_take.h"
#include "tests/peers/wire_bytes.h"

namespace {

// Copies the bytes into a block of their own with no spare capacity, so that the end of the frame
// is also the end of the allocation.
Bytes exact(const uint8_t* p, size_t n) {
  Bytes b(p, p + n);
  b.shrink_to_fit();
  return b;
}

// An empty piece passes whatever its pointer is, so a decoder may leave it null. For others the
// length is compared with the room left in the frame; adding it to the pointer could overflow for
// a huge length.
bool inside(WireBytes piece, const Bytes& frame) {
  if (piece.n == 0) return true;
  return piece.p >= frame.data() && piece.n <= static_cast<size_t>(frame.data() + frame.size() - piece.p);
}

// Requests of every payload shape that carries lengths of its own.
std::vector<Bytes> sample_requests() {
  std::vector<Bytes> out;
  // The header is taken by value, so lengths the builder fills in for one sample do not leak into
  // the next.
  auto build = [&](ServerRequestHeader h, const WireRequestParts& parts) {
    Bytes frame(1024);
    const size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    EXPECT_NE(n, 0u) << h.code;
    frame.resize(n);
    out.push_back(frame);
  };
  static const uint8_t name[] = "DATA.FILE";
  static const uint8_t key[] = "KEY0001";
  static uint8_t keydefs[2 * WIRE_KEYDEF_SIZE];
  static const uint8_t link[] = {',', 0, 2, 1, 2, 0xF2};
  // Two entries of disk number, name length and name: 2 + 3 and 2 + 6 make 13 bytes.
  static const uint8_t candidates[] = {1, 3, 'A', 'B', 'C', 2, 6, 'U', 'S', 'R', 'A', 'B', 'C'};
  static uint8_t dict[WIRE_DICT_BLOCK_SIZE] = {1, 2, 3};
  ServerRequestHeader h;
  h.sequence = 7;
  WireRequestParts p;

  h.code = DS_REQUEST_MSORT, p.name = {name, 9}, p.keydefs = {keydefs, sizeof keydefs};
  build(h, p);
  // The parts are cleared between samples, but the header is carried on. Each sample therefore has
  // to set the code and options it needs; the candidates sample below keeps the OPEN code.
  p = {};
  h.code = DS_REQUEST_OPEN, h.options = RQ_OPEN_LINK_BLOCK, p.link = {link, sizeof link}, p.name = {name, 9};
  build(h, p);
  p = {};
  h.options = RQ_OPEN_CANDIDATES, p.name = {candidates, sizeof candidates}, p.candidates = 2;
  build(h, p);
  p = {};
  h.options = RQ_OPT_KEY | RQ_OPT_SRT, h.code = DS_REQUEST_READ, p.key = {key, 7}, p.srt = {name, 3};
  build(h, p);
  p = {};
  h.code = DS_REQUEST_DLINK_IO, h.options = RQ_OPT_KEY, p.key = {key, 7}, p.data = {name, 9};
  build(h, p);
  p = {};
  h.options = 0, h.code = DS_REQUEST_RENAME, p.name = {name, 4}, p.name2 = {name, 9};
  build(h, p);
  p = {};
  h.code = DS_REQUEST_FORMAT_INCLUDE, p.fixed = {dict, sizeof dict}, p.name = {name, 5};
  build(h, p);
  p = {};
  uint8_t info[WIRE_INFO_SIZE];
  h.code = DS_REQUEST_CLIENT_INFO, p.fixed = {info, wire_put_client_info(info, "host", "user")};
  build(h, p);
  return out;
}

TEST(WireUntrusted, RequestsCutShortOrWithLyingLengthsGiveAStatus) {
  // A fixed seed gives the same frames on each run, so a failing round can be repeated.
  std::mt19937 rng(80);
  for (const Bytes& whole : sample_requests()) {
    const uint16_t code = mem_load_be_word(whole.data() + RQ_CODE);
    SCOPED_TRACE("code " + std::to_string(code));
    // Cut at every length, the total told the truth about the cut: the
    // payload's own lengths now reach past it.
    for (size_t n = 0; n < whole.size(); ++n) {
      Bytes frame = exact(whole.data(), n);
      // The total can be rewritten only when the cut left the whole prefix; on a shorter frame the
      // write itself would run past the buffer.
      if (n >= WIRE_PREFIX_SIZE) wire_put24(frame.data() + RQ_TOTAL, static_cast<uint32_t>(n));
      ServerRequestHeader h;
      WireRequestParts parts;
      const WireDecodeResult r = wire_decode_request(frame.data(), frame.size(), &h, &parts);
      if (n < WIRE_HEADER_SIZE) {
        EXPECT_EQ(r, WIRE_DECODE_SHORT) << n;
      } else if (code == DS_REQUEST_CLIENT_INFO) {  // the payload is whatever follows the header
        EXPECT_EQ(r, WIRE_DECODE_OK) << n;
        EXPECT_TRUE(inside(parts.fixed, frame)) << n;
      } else {
        // Each of these samples ends with a part whose size comes from a header field or from the
        // code, so losing even the last byte must be noticed.
        EXPECT_EQ(r, WIRE_DECODE_OVERRUN) << n;
      }
    }
    // Header bytes at random: OK only with every piece inside the frame.
    for (int round = 0; round < 400; ++round) {
      Bytes frame = exact(whole.data(), whole.size());
      // Positions 8 to 42 are hit, which spares the total, sequence and code in bytes 1-7. The
      // frame then gets past the size check and reaches the payload rules of its own code.
      for (int k = 0; k < 3; ++k) frame[8 + rng() % (WIRE_HEADER_SIZE - 8)] = static_cast<uint8_t>(rng());
      // Odd rounds turn on both optional OPEN parts, whose lengths stand in the payload and not in
      // the header.
      if (round % 2) frame[RQ_OPTIONS] |= RQ_OPEN_LINK_BLOCK | RQ_OPEN_CANDIDATES;
      ServerRequestHeader h;
      WireRequestParts parts;
      // Any other status is a valid answer to random bytes, and the pieces are looked at only
      // after OK.
      if (wire_decode_request(frame.data(), frame.size(), &h, &parts) != WIRE_DECODE_OK) continue;
      for (WireBytes piece : {parts.link, parts.name, parts.name2, parts.keydefs, parts.key, parts.srt,
                              parts.data, parts.fixed}) {
        EXPECT_TRUE(inside(piece, frame)) << "round " << round;
      }
    }
  }
}

TEST(WireUntrusted, ReplyDecodersStayInsideWhatArrived) {
  std::mt19937 rng(81);
  uint8_t table[CRYPT_KEY_TABLE_SIZE];
  wire_key_table(5, table);
  for (int round = 0; round < 4000; ++round) {
    const size_t n = rng() % 64;
    Bytes bytes(n);
    // About a quarter of the bytes are held to 0, 1 or 2. Fully random length fields would nearly
    // always be too large, and the accepting paths would hardly run.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng());
    // A third of the rounds with four bytes or more start with type 0 or 1, so more of them get
    // past the type check.
    if (n >= 4 && round % 3 == 0) bytes[0] = static_cast<uint8_t>(round % 2 ? 0 : 1);
    const Bytes frame = exact(bytes.data(), n);
    WireReply reply;
    if (wire_parse_reply(frame.data(), n, &reply) && reply.length != 0) {
      EXPECT_TRUE(inside({reply.payload, reply.length}, frame));
    }
    WireFileDescription d;
    // The same bytes are read under both layouts, with and without the leading candidate entry.
    for (bool candidates : {false, true}) {
      if (wire_parse_file_description(frame.data(), n, candidates, &d)) {
        EXPECT_TRUE(inside({d.name, d.name_len}, frame));
        EXPECT_TRUE(inside({d.keys, d.keys_len}, frame));
      }
    }
    WireNestedReply nested;
    if (wire_parse_nested(frame.data(), n, &nested)) {
      EXPECT_TRUE(inside({nested.data, nested.length}, frame));
    }
    WireLogonReply logon;
    if (wire_parse_logon(frame.data(), n, &logon) && logon.list != nullptr) {
      EXPECT_TRUE(inside({logon.list, logon.list_len}, frame));
    }
    const WireExtent e = wire_reply_extent(frame.data(), n);
    // The extent is what the frame claims, and it may be more than has arrived. Only a frame held
    // completely is unpacked.
    if (e.kind == WIRE_FRAME && e.n <= n) {
      // Unpacking changes the bytes in place, so it gets its own copy of exactly e.n bytes, the
      // same number passed as capacity. Odd rounds use the key table and even rounds pass null.
      Bytes unpacked = exact(frame.data(), e.n);
      const long m = wire_unpack(unpacked.data(), e.n, e.n, WIRE_REPLY, round % 2 ? table : nullptr, 3);
      EXPECT_LE(m, static_cast<long>(e.n));
    }
  }
}

TEST(WireUntrusted, TheReceiveRuleNeverPointsPastTheBytesHeld) {
  std::mt19937 rng(82);
  // A complete request: the total 0x32 is 50, the size of the frame.
  const Bytes request = sparse_frame(50, "1:000032 4:0001 6:000d");
  for (int round = 0; round < 3000; ++round) {
    Bytes stream;
    const int pieces = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < pieces; ++i) {
      switch (rng() % 4) {
        case 0: stream.insert(stream.end(), request.begin(), request.end()); break;
        case 1: {
          uint8_t sync[WIRE_SYNC_SIZE];
          wire_put_sync(sync, rng() % 2 ? WIRE_SYNCREQ : WIRE_SYNCACK, static_cast<uint16_t>(rng()));
          stream.insert(stream.end(), sync, sync + sizeof sync);
          break;
        }
        case 2: {  // a prefix announcing any total
          uint8_t prefix[WIRE_PREFIX_SIZE] = {static_cast<uint8_t>(rng() % 2 ? 0 : 'S')};
          // Totals go up to 299999, far beyond the few hundred bytes a stream can hold here, so
          // many prefixes announce a frame that has not fully arrived.
          wire_put24(prefix + 1, static_cast<uint32_t>(rng() % 300000));
          stream.insert(stream.end(), prefix, prefix + sizeof prefix);
          break;
        }
        default:
          for (int k = 0; k < 7; ++k) stream.push_back(static_cast<uint8_t>(rng()));
      }
    }
    // Cutting at a random point, possibly to nothing, lets the stream end in the middle of a
    // piece, as a receive may.
    stream.resize(rng() % (stream.size() + 1));
    const Bytes held = exact(stream.data(), stream.size());
    const WireTake t = wire_take_request(held.data(), held.size());
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_LE(t.consumed, held.size());
    if (t.kind == WIRE_TAKE_REQUEST) {
      ASSERT_GE(t.length, WIRE_PREFIX_SIZE);
      ASSERT_LE(t.at + t.length, held.size());
      // The request must also lie within the consumed bytes, or dropping those would leave part of
      // it to be read again as a new frame.
      ASSERT_LE(t.at + t.length, t.consumed);
    }
    if (t.kind == WIRE_TAKE_ECHO) {
      ASSERT_LE(t.at + WIRE_SYNC_SIZE, t.consumed);
      // Only a sync request is echoed; an acknowledgement in the stream must not produce this
      // result.
      ASSERT_TRUE(wire_is_sync(held.data() + t.at, WIRE_SYNCREQ));
    }
    if (t.kind == WIRE_TAKE_SKIP) {
      // A skip of zero bytes would give the caller nothing to discard.
      ASSERT_GT(t.skip, 0u);
    }
  }
}

}  // namespace
