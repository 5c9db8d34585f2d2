#include "values/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;

Block block_of(const char* text8) {
  Block b{};
  std::memcpy(b.data(), text8, 8);
  return b;
}

TEST(ProgramCipher, PermuteNumbersBitsFromTheLowBitAndFillsGroupsHighFirst) {
  const uint8_t src[2] = {0x01, 0x80};  // bits 0 and 15 set
  uint8_t out[2] = {};
  const uint8_t identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  crypt_des_permute(src, out, identity, 2, 8);
  EXPECT_EQ(out[0], 0x80);  // bit 0 became the group's most significant bit
  EXPECT_EQ(out[1], 0x01);

  const uint8_t six[12] = {0, 15, 0, 15, 0, 15, 1, 1, 1, 1, 1, 15};
  crypt_des_permute(src, out, six, 2, 6);
  EXPECT_EQ(out[0], 0x3F);  // right-aligned 6-bit groups
  EXPECT_EQ(out[1], 0x01);
}

TEST(ProgramCipher, SubstitutionBoxesAreThoseOfFips46) {
  // 6-bit group b5..b0: row b5b0, column b4..b1.
  struct Case {
    int box;
    uint8_t group;
    uint8_t out;
  };
  const Case cases[] = {
      {0, 0x1B, 5},   // S1 row 1 column 13
      {0, 0x00, 14},  // S1 row 0 column 0
      {1, 0x21, 13},  // S2 row 3 column 0
      {3, 0x0E, 10},  // S4 row 0 column 7
      {4, 0x3F, 3},   // S5 row 3 column 15
      {7, 0x20, 7},   // S8 row 2 column 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(crypt_des_sbox(c.box, c.group), c.out) << "box " << c.box << " group " << int(c.group);
}

TEST(ProgramCipher, RoundCombinesTheSubkeyByOr) {
  // A subkey of all ones forces every group to 63 whatever the half holds:
  // with XOR the two results would differ.
  uint8_t ones[8];
  std::memset(ones, 0x3F, 8);
  uint8_t a[4] = {0, 0, 0, 0};
  uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
  crypt_des_round(a, ones);
  crypt_des_round(b, ones);
  EXPECT_EQ(0, std::memcmp(a, b, 4));
  const uint8_t expected[4] = {0xBF, 0x5C, 0xBD, 0x0B};
  EXPECT_EQ(0, std::memcmp(a, expected, 4));

  uint8_t zero_key[8] = {};
  uint8_t c[4] = {0x12, 0x34, 0x56, 0x78};
  crypt_des_round(c, zero_key);
  const uint8_t expected_c[4] = {0xA2, 0x1F, 0x43, 0xAA};
  EXPECT_EQ(0, std::memcmp(c, expected_c, 4));
}

// Known answers: these values fix the format of protected program files and
// TFF( texts. A change here means files written earlier no longer load.
TEST(ProgramCipher, KnownAnswers) {
  struct Case {
    const char* password;
    Block self;  // password block transformed with itself as key
    Block pad;   // pad derived from that result
  };
  const Case cases[] = {
      {"SECRET\0\0",
       {0x8A, 0xE7, 0x04, 0x4B, 0x37, 0x0E, 0x94, 0x0E},
       {0xFC, 0x8F, 0x92, 0x9E, 0x0D, 0x0A, 0xEF, 0x84}},
      {"\0\0\0\0\0\0\0\0",
       {0x45, 0x21, 0x25, 0x81, 0x44, 0x41, 0x2E, 0x17},
       {0x90, 0xDC, 0x04, 0x6F, 0x7D, 0xBD, 0xDB, 0x75}},
      {"ABCDEFGH",
       {0xFC, 0x02, 0x51, 0xCE, 0x1A, 0x9B, 0xBB, 0xD1},
       {0x13, 0x71, 0xFD, 0xC7, 0xFB, 0x7C, 0xFE, 0xC9}},
  };
  for (const Case& c : cases) {
    Block b = block_of(c.password);
    crypt_des_encrypt_block(b.data(), b.data());  // key and block in one area
    EXPECT_EQ(b, c.self) << c.password;
    Block pad{};
    crypt_des_pad(b.data(), pad.data());
    EXPECT_EQ(pad, c.pad) << c.password;
  }

  // Separate key and block areas; the key is not changed.
  const Block key = {1, 2, 3, 4, 5, 6, 7, 8};
  Block blk = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  Block key_copy = key;
  crypt_des_encrypt_block(key_copy.data(), blk.data());
  EXPECT_EQ(key_copy, key);
  EXPECT_EQ(blk, (Block{0x53, 0xB1, 0x9A, 0x91, 0xE7, 0x03, 0x92, 0x65}));
}

TEST(ProgramCipher, XorBufferUsesThePadFromItsPhase) {
  Block block = block_of("SECRET\0\0");
  crypt_des_encrypt_block(block.data(), block.data());
  Block pad{};
  crypt_des_pad(block.data(), pad.data());
  const Block block_before = block;

  uint8_t three[3] = {0, 0, 0};
  crypt_des_xor_buffer(block.data(), three, 3, 0);
  EXPECT_EQ(three[0], pad[0]);
  EXPECT_EQ(three[1], pad[1]);
  EXPECT_EQ(three[2], pad[2]);
  EXPECT_EQ(block, block_before);

  // Phase 5 over 11 zero bytes: pad bytes 5,6,7,0,1,... recur with period 8.
  std::vector<uint8_t> zeros(11, 0);
  crypt_des_xor_buffer(block.data(), zeros.data(), zeros.size(), 5);
  for (size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(zeros[i], pad[(5 + i) % 8]) << i;
}

TEST(ProgramCipher, XorTwiceRestoresAndPiecesMatchTheWhole) {
  Block block = block_of("pass\0\0\0\0");
  crypt_des_encrypt_block(block.data(), block.data());
  std::vector<uint8_t> plain(1037);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);

  std::vector<uint8_t> whole = plain;
  crypt_des_xor_buffer(block.data(), whole.data(), whole.size(), 0);
  EXPECT_NE(whole, plain);

  // Pieces of odd sizes with the phase carried modulo 8.
  std::vector<uint8_t> pieces = plain;
  const size_t sizes[] = {5, 13, 1024, 1, 0, 100};
  size_t at = 0;
  unsigned phase = 0;
  for (size_t n : sizes) {
    n = std::min(n, pieces.size() - at);
    crypt_des_xor_buffer(block.data(), pieces.data() + at, n, phase);
    at += n;
    phase = (phase + n) % 8;
  }
  ASSERT_EQ(at, pieces.size());
  EXPECT_EQ(pieces, whole);

  crypt_des_xor_buffer(block.data(), whole.data(), whole.size(), 0);
  EXPECT_EQ(whole, plain);
}

// ---- record scrambler ---------------------------------------------------------

std::array<uint8_t, CRYPT_KEY_TABLE_SIZE> key_table() {
  std::array<uint8_t, CRYPT_KEY_TABLE_SIZE> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i + 1);
  return t;
}

TEST(RecordScrambler, ShortRecordsAndUnflaggedRecordsStayAsTheyAre) {
  const auto table = key_table();
  std::vector<uint8_t> rec(12, 0x41);
  const auto before = rec;
  crypt_record_xor(rec.data(), rec.size(), table.data(), 3, 0);
  EXPECT_EQ(rec, before);

  std::vector<uint8_t> body(40, 0x42);
  body[0] = 0x04;  // compressed flag only
  const auto body_before = body;
  crypt_record_xor(body.data(), body.size(), table.data(), 3, 1);
  EXPECT_EQ(body, body_before);
  crypt_record_xor(body.data(), body.size(), nullptr, 3, 0);  // no key table
  EXPECT_EQ(body, body_before);
  crypt_record_xor(body.data(), body.size(), table.data(), 3, 2);  // unknown mode
  EXPECT_EQ(body, body_before);

  // A flagged frame too short to hold a body: only the flag is cleared.
  std::vector<uint8_t> flagged = {0x14, 1, 2, 3, 4};
  crypt_record_xor(flagged.data(), flagged.size(), table.data(), 3, 1);
  EXPECT_EQ(flagged, (std::vector<uint8_t>{0x04, 1, 2, 3, 4}));
  std::vector<uint8_t> twelve(12, 7);
  twelve[0] = 0x10;
  crypt_record_xor(twelve.data(), twelve.size(), table.data(), 3, 1);
  EXPECT_EQ(twelve[0], 0);
  for (size_t i = 1; i < 12; ++i) EXPECT_EQ(twelve[i], 7);
}

TEST(RecordScrambler, SelectorPicksRowAndWordOrder) {
  const auto table = key_table();
  // 12 header bytes and 25 body bytes: one whole group and 5 bytes of the next.
  // The record is exactly as long as the frame, so ASan sees any byte
  // read or written past it.
  struct Case {
    uint16_t selector;
    int row;
    bool in_order;
  };
  const Case cases[] = {{7, 2, false}, {0x17, 3, true}, {0, 0, false}, {0x10, 1, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(37, 0);
    crypt_record_xor(rec.data(), rec.size(), table.data(), c.selector, 0);
    EXPECT_EQ(rec[0], CRYPT_RECORD_FLAG);
    for (size_t i = 1; i < 12; ++i) EXPECT_EQ(rec[i], 0) << i;
    for (size_t j = 0; j < 25; ++j) {
      const size_t k = j % 20;
      const size_t word = c.in_order ? k / 4 : 4 - k / 4;
      EXPECT_EQ(rec[12 + j], table[c.row * 20 + word * 4 + k % 4])
          << "selector " << c.selector << " body byte " << j;
    }
  }
}

TEST(RecordScrambler, UnscrambleRestoresEveryLength) {
  const auto table = key_table();
  for (size_t len = 1; len <= 90; ++len) {
    for (uint16_t selector : {uint16_t{1}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
      std::vector<uint8_t> rec(len);
      for (size_t i = 0; i < len; ++i) rec[i] = static_cast<uint8_t>(i * 31 + 5) & 0xEF;
      const auto before = rec;
      crypt_record_xor(rec.data(), rec.size(), table.data(), selector, 0);
      if (len > 12) {
        EXPECT_NE(rec, before) << len;
      }
      crypt_record_xor(rec.data(), rec.size(), table.data(), selector, 1);
      EXPECT_EQ(rec, before) << "length " << len << " selector " << selector;
    }
  }
}

}  // namespace
