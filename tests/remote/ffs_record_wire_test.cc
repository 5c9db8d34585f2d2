#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "remote/ffs_format.h"
#include "tests/peers/wire_bytes.h"

namespace {

Bytes compress(const std::vector<FfsWireField>& f, const std::string& image, size_t cap = 4096) {
  Bytes out(cap);
  const long n = net_ffs_compress_record(f.data(), f.size(), reinterpret_cast<const uint8_t*>(image.data()),
                                         image.size(), out.data(), cap);
  if (n < 0) return {0xEE};
  out.resize(static_cast<size_t>(n));
  return out;
}

long expand(const std::vector<FfsWireField>& f, const Bytes& wire, std::string* image, size_t cap = 4096) {
  std::string out(cap, '\0');
  const long n = net_ffs_expand_record(f.data(), f.size(), wire.data(), wire.size(),
                                       reinterpret_cast<uint8_t*>(out.data()), cap);
  if (n >= 0) *image = out.substr(0, static_cast<size_t>(n));
  return n;
}

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
const std::string END(1, static_cast<char>(FFS_FIELD_END));

TEST(FfsRecordWire, FieldsBothWays) {
  struct Case {
    const char* what;
    std::vector<FfsWireField> fields;
    std::string image;
    std::string wire;
  } cases[] = {
      {"two characters and four blanks", {{6, 0}}, "AB    ", "AB" + END},
      {"all blank", {{6, 0}}, "      ", END},
      {"full width, no terminator", {{4, 0}}, "ABCD", "ABCD"},
      {"full-width attribute keeps blanks", {{4, 1}, {3, 0}}, "A   X  ", "A   X" + END},
      {"inner blanks kept", {{6, 0}}, "A B   ", "A B" + END},
      {"one blank left at the end", {{4, 0}}, "ABC ", "ABC" + END},
      {"array occurrences each", {{3, 0}, {3, 0}, {3, 0}}, "A  BBB   ", "A" + END + "BBB" + END},
      {"date of 14 and number", {{14, 0}, {8, 0}}, "01312024000000   12.50", "01312024000000   12.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compress(c.fields, c.image), b(c.wire));
    std::string back;
    ASSERT_GE(expand(c.fields, b(c.wire), &back), 0);
    EXPECT_EQ(back, c.image);
  }
}

TEST(FfsRecordWire, ReadingRules) {
  std::string image;
  // A terminator in the field's last position is one blank.
  ASSERT_EQ(expand({{3, 0}, {2, 0}}, b("AB" + END + "CD"), &image), 5);
  EXPECT_EQ(image, "AB CD");
  // Wire bytes that end early leave the rest blank.
  ASSERT_EQ(expand({{3, 0}, {2, 0}}, b("AB"), &image), 5);
  EXPECT_EQ(image, "AB   ");
  // A short image counts its missing bytes as blanks when sending.
  EXPECT_EQ(compress({{3, 0}, {2, 1}}, "AB"), b("AB" + END + "  "));
}

TEST(FfsRecordWire, HostileRepliesAreRefused) {
  std::string image;
  // Bytes left over after the last field.
  EXPECT_EQ(expand({{3, 0}}, b("AB" + END + "X"), &image), -1);
  // An expansion that would pass the target (each terminator grows to its
  // field's width).
  EXPECT_EQ(expand({{100, 0}, {100, 0}}, b(END + END), &image, 150), -1);
  // Sending into too small a buffer.
  EXPECT_EQ(compress({{6, 0}}, "ABCDEF", 5), Bytes{0xEE});
  EXPECT_EQ(compress({{4, 1}}, "", 3), Bytes{0xEE});
}

// The terminator inside a field cannot travel: the other end would end the
// field there (at full width with no sign of it). A field of the
// full-width attribute is never searched for it, so it may hold one.
TEST(FfsRecordWire, ATerminatorInsideAFieldIsRefused) {
  EXPECT_EQ(compress({{6, 0}}, "A" + END + "B   "), Bytes{0xEE});
  EXPECT_EQ(compress({{4, 0}, {3, 0}}, "ABC" + END + "X  "), Bytes{0xEE});
  EXPECT_EQ(compress({{4, 0}}, "AB" + END + " "), Bytes{0xEE});
  EXPECT_EQ(compress({{4, 1}}, "AB" + END + " "), b("AB" + END + " "));
}

TEST(FfsRecordWire, RandomRecordsRoundTrip) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 500; ++round) {
    std::vector<FfsWireField> fields(1 + rng() % 8);
    std::string image;
    for (FfsWireField& f : fields) {
      f.width = static_cast<uint16_t>(rng() % 12);
      f.full = rng() % 4 == 0;
      for (int i = 0; i < f.width; ++i) image += rng() % 3 == 0 ? ' ' : static_cast<char>('A' + rng() % 26);
    }
    const Bytes wire = compress(fields, image);
    ASSERT_LE(wire.size(), image.size() + fields.size());
    std::string back;
    ASSERT_GE(expand(fields, wire, &back), 0);
    EXPECT_EQ(back, image);
  }
}

}  // namespace

namespace {

// Random wire bytes from a hostile server: the expansion stays inside its
// target (ASan watches an exact-size buffer) and fills it whole or refuses.
TEST(FfsRecordWire, RandomWireBytesStayInsideTheTarget) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    std::vector<FfsWireField> fields(1 + rng() % 6);
    size_t total = 0;
    for (FfsWireField& f : fields) {
      f.width = static_cast<uint16_t>(rng() % 20);
      f.full = rng() % 5 == 0;
      total += f.width;
    }
    Bytes wire(rng() % 80);
    for (uint8_t& b : wire) b = rng() % 3 == 0 ? FFS_FIELD_END : static_cast<uint8_t>('A' + rng() % 26);
    const size_t cap = rng() % 2 == 0 ? total : rng() % (total + 1);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
    const long n = net_ffs_expand_record(fields.data(), fields.size(), wire.data(), wire.size(), out.get(), cap);
    ASSERT_TRUE(n == -1 || static_cast<size_t>(n) == total);
    if (n >= 0) {
      ASSERT_LE(static_cast<size_t>(n), cap);
    }
  }
}

}  // namespace
