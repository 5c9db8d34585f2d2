// Byte encodings and check values: byte-exact vectors and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "numtext_test_util.h"
#include "values/encodings.h"

namespace {

using EncodingsTest = ValueStackTest;

// Takes ints so that values above 0x7F can be listed without a narrowing error. Appending one char
// at a time keeps embedded zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST_F(EncodingsTest, BitwiseStrings) {
  str("AB");
  str("AB");
  run(bif_xor);
  EXPECT_EQ(top_text(), bytes({0, 0}));
  EXPECT_EQ(g_strarea_top, g_vstack_top->low + 2);  // the second operand is released
  str(bytes({0xF0, 0x0F}));
  str(bytes({0x3C, 0x3C}));
  run(bif_and);
  EXPECT_EQ(top_text(), bytes({0x30, 0x0C}));
  str(bytes({0xF0, 0x0F}));
  str(bytes({0x3C, 0x3C}));
  run(bif_ior);
  EXPECT_EQ(top_text(), bytes({0xFC, 0x3F}));
  str(bytes({0x00, 0x5A}));
  run(bif_not);
  EXPECT_EQ(top_text(), bytes({0xFF, 0xA5}));
  // Operands of two and one bytes are refused with 17.
  str("AB");
  str("A");
  EXPECT_EQ(raised(bif_and), 17);
  // The expected bytes have an odd count of one bits: 0x41 has two, so bit 7 is set to give 0xC1,
  // while 0x7F has seven and stays as it is.
  str(bytes({0x00, 0x41, 0xC1, 0x7F, 0x80}));
  run(bif_gap);
  EXPECT_EQ(top_text(), bytes({0x80, 0xC1, 0xC1, 0x7F, 0x80}));
}

TEST_F(EncodingsTest, CheckValues) {
  str("");
  run(bif_lrc);
  EXPECT_EQ(top_text(), bytes({0}));
  str(bytes({0x01, 0x02, 0x04}));
  run(bif_lrc);
  EXPECT_EQ(top_text(), bytes({0x07}));

  // The text is pushed first and the value to continue from second; an empty one starts afresh.
  // The vectors fit h = 4 * h + byte: "ab" gives 97 * 4 + 98 = 486 (0x01E6), and "c" then gives
  // 486 * 4 + 99 = 2043 (0x07FB).
  str("abc");
  str("");
  run(bif_hsh);
  EXPECT_EQ(top_text(), bytes({0x07, 0xFB}));
  str("c");
  str(bytes({0x01, 0xE6}));  // HSH("ab") continued
  run(bif_hsh);
  EXPECT_EQ(top_text(), bytes({0x07, 0xFB}));
  str("a");
  str("x");
  EXPECT_EQ(raised(bif_hsh), 20);

  str("123456789");
  str("");
  run(bif_crc);
  EXPECT_EQ(top_text(), bytes({0xBB, 0x3D}));
  str("1234");
  str("");
  run(bif_crc);
  // The partial CRC is kept as a std::string so that it can be pushed again after the statement
  // reset. Hashing in two pieces must give the same result as in one.
  std::string first = top_text();
  val_reset_statement();
  str("56789");
  str(first);
  run(bif_crc);
  EXPECT_EQ(top_text(), bytes({0xBB, 0x3D}));
  str("");
  str("");
  run(bif_crc);
  EXPECT_EQ(top_text(), bytes({0, 0}));
  str("a");
  str("abc");
  EXPECT_EQ(raised(bif_crc), 20);
}

TEST_F(EncodingsTest, HexText) {
  str(bytes({10, 0xAB, 0}));
  run(bif_hta);
  EXPECT_EQ(top_text(), "0AAB00");
  // Two digits per byte make 32500 bytes fill the 65000-byte string limit exactly; one byte more
  // would need 65002 and raises 46.
  str(std::string(32500, 'x'));
  run(bif_hta);
  EXPECT_EQ(val_string_len(g_vstack_top), 65000);
  str(std::string(32501, 'x'));
  EXPECT_EQ(raised(bif_hta), 46);
}

// The image has eight bytes: the kind (0 integer, 0x20 hundredths, 0x40 decimal), a signed power
// of ten, and a six-byte big-endian mantissa. 32-bit values fill the low four bytes without sign
// extension, so -1.5, held as -150 hundredths, ends in FF FF FF 6A after two zero bytes.
TEST_F(EncodingsTest, NumericImages) {
  integer(1);
  run(bif_tnb);
  EXPECT_EQ(top_text(), bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  integer(-2);
  run(bif_tnb);
  EXPECT_EQ(top_text(), bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}));
  num("-1.5");
  run(bif_tnb);
  EXPECT_EQ(top_text(), bytes({0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x6A}));
  num("123456789012.34");  // 14 digits of a decimal
  ValueCell d = *g_vstack_top;
  run(bif_tnb);
  std::string img = top_text();
  EXPECT_EQ(static_cast<uint8_t>(img[0]), 0x40);
  EXPECT_EQ(static_cast<int8_t>(img[1]), d.exponent);
  run(bif_btn);
  EXPECT_EQ(g_vstack_top->kind, d.kind);
  EXPECT_EQ(g_vstack_top->exponent, d.exponent);
  EXPECT_EQ(num_mantissa(g_vstack_top), num_mantissa(&d));
  for (const char* v : {"0", "7", "-2147483648", "2147483647", "0.01", "-21474836.48",
                        "99999999999999", "-0.00000000000001", "1E100", "-123.456"}) {
    num(v);
    ValueCell x = *g_vstack_top;
    run(bif_tnb);
    run(bif_btn);
    // Comparing whole cells demands the same kind and exponent back, not merely an equal number.
    // The list includes both 32-bit limits, as integers and (the lower one) as hundredths, and the
    // largest 14-digit mantissa.
    EXPECT_EQ(std::memcmp(g_vstack_top, &x, sizeof x), 0) << v;
  }
  str("abc");
  EXPECT_EQ(raised(bif_tnb), 17);
  const std::string bad[] = {
      bytes({0, 0, 0, 0, 0, 0, 0}),                  // 7 bytes
      bytes({0, 1, 0, 0, 0, 0, 0, 1}),               // integer with a power of ten
      bytes({0x60, 0, 0, 0, 0, 0, 0, 1}),            // unknown kind
      bytes({0x40, 0, 0x5A, 0xF3, 0x10, 0x7A, 0x40, 0x00}),  // 10^14
  };
  for (const std::string& b : bad) {
    str(b);
    EXPECT_EQ(raised(bif_btn), 17);
  }
}

TEST_F(EncodingsTest, RunLengthVectors) {
  // An item starts with a two-byte big-endian header. With the top bit clear it is a repeat count
  // followed by one byte; with it set, the other 15 bits count the literal bytes that follow.
  // "ABB" stays literal because 2 + 3 bytes beat the 3 + 3 of a literal and a run.
  struct {
    std::string text;
    std::string packed;
  } cases[] = {
      {"AAAAAB", bytes({0x00, 0x05, 0x41, 0x80, 0x01, 0x42})},
      {"ABBC", bytes({0x80, 0x04}) + "ABBC"},
      {"", ""},
      {"AA", bytes({0x00, 0x02, 0x41})},
      {"ABB", bytes({0x80, 0x03}) + "ABB"},
      {"AAAABB", bytes({0x00, 0x04, 0x41, 0x00, 0x02, 0x42})},
      {"ABBBBCC", bytes({0x80, 0x01, 0x41, 0x00, 0x04, 0x42, 0x00, 0x02, 0x43})},
      {"XAAAY", bytes({0x80, 0x05}) + "XAAAY"},
  };
  for (const auto& c : cases) {
    str(c.text);
    run(bif_dcm);
    EXPECT_EQ(top_text(), c.packed) << c.text;
    run(bif_ucm);
    EXPECT_EQ(top_text(), c.text) << c.text;
  }
  // Long runs and stretches are split into items of at most 32767 bytes.
  str(std::string(40000, 'Z'));
  // 40000 = 32767 + 7233, and 7233 is 0x1C41, the count of the second item.
  run(bif_dcm);
  EXPECT_EQ(top_text(), bytes({0x7F, 0xFF, 'Z', 0x1C, 0x41, 'Z'}));
  // In order: half a header, a run without its byte, a literal shorter than its count, and a good
  // item followed by half a header.
  const std::string malformed[] = {bytes({0x80}), bytes({0x00, 0x05}), bytes({0x80, 0x03, 'A', 'B'}),
                                   bytes({0x00, 0x02, 'A', 0x80})};
  for (const std::string& m : malformed) {
    str(m);
    EXPECT_EQ(raised(bif_ucm), 20);
  }
  str(bytes({0x7F, 0xFF, 'A', 0x7F, 0xFF, 'B'}));  // 65534 bytes: more than 65000
  EXPECT_EQ(raised(bif_ucm), 32);
  // The three packed bytes fit into the remaining 100, but their expansion to 256 does not.
  g_strarea_limit = g_strarea_top + 100;
  str(bytes({0x01, 0x00, 'A'}));
  EXPECT_EQ(raised(bif_ucm), 33);
}

TEST_F(EncodingsTest, RunLengthRoundTripsAnyText) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    size_t n = rng() % (round < 250 ? 200 : 65000);
    std::string s(n, '\0');
    for (size_t i = 0; i < n;) {
      // A length of 0 leaves i where it is and the loop draws again. Lengths up to 39999 also pass
      // the 32767-byte item limit. This local hides the fixture's run() only inside the loop body.
      size_t run = (rng() % 4 == 0) ? rng() % (round < 250 ? 10 : 40000) : 1;
      char b = static_cast<char>(rng() % 3 == 0 ? 'A' : rng());
      for (size_t k = 0; k < run && i < n; ++k) s[i++] = b;
    }
    str(s);
    int err = raised(bif_dcm);
    if (err == 32) {  // incompressible text a few bytes too long
      val_reset_statement();
      continue;
    }
    ASSERT_EQ(err, 0);
    run(bif_ucm);
    ASSERT_EQ(top_text(), s) << "round " << round;
    val_reset_statement();
  }
}

TEST_F(EncodingsTest, Soundex) {
  // Equal codes merge when adjacent, and the first letter takes part: the f of "Pfister" vanishes
  // into the P. An h separates them here, so "Ashcraft" gives 2 for s and again 2 for c. Blanks
  // and hyphens are skipped, and short results are padded with zeros.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"Robert", "R163"},  {"Tymczak", "T522"}, {"Pfister", "P236"}, {"Ashcraft", "A226"},
               {"", " 000"},        {"lee", "L000"},     {" r-u p e r t ", "R163"},
               {"A", "A000"},       {"Bb", "B000"},      {"9z", "9200"}};
  for (const auto& c : cases) {
    str(c.in);
    run(bif_sdx);
    EXPECT_EQ(top_text(), c.out) << c.in;
  }
  str(std::string(70, 'A') + "BCD");
  run(bif_sdx);
  EXPECT_EQ(top_text(), "A123");
}

}  // namespace
