/*
 * Checks the encoders and decoders of server replies against frames written out by hand. An
 * expected frame is a size plus tokens of the form offset:hex, which sparse_frame turns into
 * bytes, so an expectation names just the bytes that matter. Error and log-on replies are built,
 * compared and parsed back; the other decoders get hand-made frames, some whole and some too
 * short. A parser reports a bad length by returning false.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/wire/wire_reply.h"
#include "tests/peers/wire_bytes.h"

namespace {

TEST(WireReply, ErrorRepliesByNumber) {
  WireErrorContext context;
  // Only the low 16 bits reach the wire: 0x12345 appears as 2345 in the six-byte replies below.
  context.os_errno = 0x12345;
  for (uint32_t i = 0; i < 4; ++i) context.lock[i] = 0x01010101 * (i + 1);
  const uint8_t text[] = "DICTIONARY TEXT OF THIRTY BYTE";
  context.dict_text = text;
  struct Case {
    int error;
    size_t size;
    std::string tokens;
  };
  // Byte 3 carries the low byte of the error: 300 is 0x12c and goes out as 2c. 32767 is the
  // exception: its low byte is ff, yet 00 is expected.
  const Case cases[] = {
      {107, 22, "0:0800006b 4:01010101020202020303030304040404"},
      {166, 36, "0:010000a6 4:" + hex_of(text, 30)},
      {169, 36, "0:010000a9 4:" + hex_of(text, 30)},
      {11, 6, "0:0200000b 4:2345"},
      {300, 6, "0:0200002c 4:2345"},
      {32767, 6, "0:02000000 4:2345"},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    // A byte the encoder forgets to write stays ee and shows up in the comparison.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(wire_put_error_reply(out, c.error, context), c.size) << c.error;
    EXPECT_EQ(hex_of(out, c.size), hex_of(sparse_frame(c.size, c.tokens).data(), c.size)) << c.error;
    WireReply r;
    ASSERT_TRUE(wire_parse_reply(out, c.size, &r)) << c.error;
    EXPECT_EQ(r.error, out[3]);
  }
}

TEST(WireReply, DecodersCheckTheirLengths) {
  WireReply r;
  EXPECT_FALSE(wire_parse_reply(sparse_frame(5, "3:02").data(), 5, &r));   // announced 2, has 1
  EXPECT_FALSE(wire_parse_reply(sparse_frame(6, "0:08").data(), 6, &r));   // type 8 is 22 bytes
  EXPECT_FALSE(wire_parse_reply(sparse_frame(6, "0:05").data(), 6, &r));   // no such type
  EXPECT_TRUE(wire_parse_reply(sparse_frame(4, "").data(), 4, &r));
  EXPECT_EQ(r.length, 0u);

  uint64_t position = 0;
  uint32_t value = 0;
  // Six bytes, high byte first, make one 48-bit number, so it has to be read into 64 bits.
  EXPECT_TRUE(wire_parse_position(sparse_frame(6, "0:000100000002").data(), 6, &position));
  EXPECT_EQ(position, 0x000100000002u);
  EXPECT_FALSE(wire_parse_position(sparse_frame(5, "").data(), 5, &position));
  EXPECT_FALSE(wire_parse_value(sparse_frame(5, "").data(), 5, &value));

  WireNestedReply nested;
  ASSERT_TRUE(wire_parse_nested(sparse_frame(6, "0:00000002 4:abcd").data(), 6, &nested));
  EXPECT_EQ(nested.error, 0);
  EXPECT_EQ(nested.length, 2u);
  // With an error the data length moves to bytes 4-7 and the data to byte 8. Without one, as
  // above, the length sits in the first four bytes and the data starts at byte 4.
  const Bytes error_and_data = sparse_frame(9, "0:0100006b 4:00000001 8:aa");
  ASSERT_TRUE(wire_parse_nested(error_and_data.data(), 9, &nested));
  EXPECT_EQ(nested.error, 107);
  EXPECT_EQ(nested.data[0], 0xaa);
  EXPECT_FALSE(wire_parse_nested(sparse_frame(7, "0:0100006b").data(), 7, &nested));
  EXPECT_FALSE(wire_parse_nested(sparse_frame(6, "0:00000003").data(), 6, &nested));

  WireFileDescription d;
  // With candidates the frame opens with disk number, name length and name, so the fixed fields
  // start at byte 3 here. They end at byte 16, and the remaining 22 - 17 = 5 bytes are the keys.
  const Bytes described = sparse_frame(22, "0:010141 3:06 4:00000064 8:04 9:0080 11:0400 13:00000009 17:4b455953");
  ASSERT_TRUE(wire_parse_file_description(described.data(), 22, true, &d));
  EXPECT_EQ(d.disk, 1);
  EXPECT_EQ(d.name_len, 1);
  EXPECT_EQ(d.type, 6);
  EXPECT_EQ(d.records, 100u);
  EXPECT_EQ(d.rec_len, 0x80);
  EXPECT_EQ(d.block_count, 9u);
  EXPECT_EQ(d.keys_len, 5u);
  EXPECT_FALSE(wire_parse_file_description(sparse_frame(13, "0:02").data(), 13, false, &d));
  EXPECT_FALSE(wire_parse_file_description(sparse_frame(15, "0:02").data(), 15, false, &d));
  EXPECT_FALSE(wire_parse_file_description(sparse_frame(16, "0:01ff").data(), 16, true, &d));
}

TEST(WireReply, LogonReplyCarriesTheSeed) {
  const uint8_t list[] = {2, '/', 'a', 3, '/', 'b', 'c', 0};
  uint8_t out[64];
  const size_t n = wire_put_logon_reply(out, sizeof out, 0xA5, list, sizeof list);
  ASSERT_EQ(n, 40u);
  // The leading length leaves out its own four bytes: 0x24 is 36, and 4 + 36 = 40. The list starts
  // at byte 32 and fills the last 8.
  EXPECT_EQ(hex_of(out, n), hex_of(sparse_frame(40, "0:00000024 4:382e372e3000 14:57 16:a5 31:03 32:022f61032f626300").data(), 40));
  WireLogonReply logon;
  ASSERT_TRUE(wire_parse_logon(out, n, &logon));
  EXPECT_FALSE(logon.refused);
  EXPECT_STREQ(logon.version, "8.7.0");
  EXPECT_EQ(logon.os, 'W');
  EXPECT_EQ(logon.seed, 0xA5);
  EXPECT_EQ(logon.level, 3);
  EXPECT_EQ(logon.list_len, sizeof list);
  EXPECT_FALSE(wire_parse_logon(out, n - 1, &logon));  // the list loses its end
  // Now the announced length agrees with the 39 bytes passed (4 + 35), so a check of that length
  // alone would let the frame through.
  out[3] = 35;
  EXPECT_FALSE(wire_parse_logon(out, n - 1, &logon));  // the entry /bc runs past the end

  ASSERT_EQ(wire_put_logon_refusal(out), 32u);
  EXPECT_EQ(hex_of(out, 14), "0000001c4e4f54414c4c4f574544");
  ASSERT_TRUE(wire_parse_logon(out, 32, &logon));
  EXPECT_TRUE(logon.refused);
  // A buffer of exactly the frame size is enough; one byte less gives 0 and no shortened reply.
  EXPECT_EQ(wire_put_logon_reply(out, 40, 1, list, sizeof list), 40u);
  EXPECT_EQ(wire_put_logon_reply(out, 39, 1, list, sizeof list), 0u);
}

}  // namespace
