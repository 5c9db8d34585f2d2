/*
 * Runs the BIN, PCK and UPK handlers on the shared value stack and compares the bytes, text or
 * error number they give. The number is pushed first and the length second, so the length lies on
 * top when a handler starts. A result stays on the stack until reset() winds the stack and the
 * string area back to their bases. The last test relies on that by letting UPK consume what PCK
 * left there.
 */
#include "values/bytes_numeric.h"

#include <random>
#include <string>

#include "dictionary/data_functions.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "numtext_test_util.h"

namespace {

class BytesNumericTest : public ValueStackTest {
 protected:
  std::string call2(ValueHandler h, const char* number, int len) {
    num(number);
    integer(len);
    return text_of(run(h));
  }
  int err2(ValueHandler h, const char* number, int len) {
    num(number);
    integer(len);
    return raised(h);
  }
  void reset() {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
};

// Appends value by value so that zero bytes count towards the length; a plain C string would end
// at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST_F(BytesNumericTest, Bin) {
  EXPECT_EQ(call2(bif_bin, "-2", 3), bytes({0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(call2(bif_bin, "258", 2), bytes({0x01, 0x02}));
  EXPECT_EQ(call2(bif_bin, "200", 1), bytes({0xC8}));
  EXPECT_EQ(call2(bif_bin, "-1", 6), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(call2(bif_bin, "3000000001", 5), bytes({0x00, 0xB2, 0xD0, 0x5E, 0x01}));
  EXPECT_EQ(call2(bif_bin, "-3000000001", 5), bytes({0xFF, 0x4D, 0x2F, 0xA1, 0xFF}));
  // A decimal with a positive power of ten is scaled byte-wise.
  EXPECT_EQ(call2(bif_bin, "3E12", 6), bytes({0x02, 0xBA, 0x7D, 0xEF, 0x30, 0x00}));
  EXPECT_EQ(call2(bif_bin, "-3E12", 8), bytes({0xFF, 0xFF, 0xFD, 0x45, 0x82, 0x10, 0xD0, 0x00}));
  EXPECT_EQ(err2(bif_bin, "70000", 2), 40);
  EXPECT_EQ(err2(bif_bin, "1.5", 2), 26);
  EXPECT_EQ(err2(bif_bin, "1", 0), 41);
  EXPECT_EQ(err2(bif_bin, "1", 65001), 41);
  EXPECT_EQ(err2(bif_bin, "1E30", 12), 40);
}

TEST_F(BytesNumericTest, PckAndUpk) {
  // Each byte is a digit pair plus 1: 1234 in 3 bytes is 00 12 34, stored as 1, 13, 35. A negative
  // number adds 150 to the first byte, so 1 becomes 151 (0x97).
  EXPECT_EQ(call2(bif_pck, "1234", 3), bytes({0x01, 0x0D, 0x23}));
  EXPECT_EQ(call2(bif_pck, "-1234", 3), bytes({0x97, 0x0D, 0x23}));
  EXPECT_EQ(call2(bif_pck, "12.9", 2), bytes({0x01, 0x0D}));
  EXPECT_EQ(call2(bif_pck, "-2147483648", 5), bytes({0xAC, 0x30, 0x31, 0x25, 0x31}));
  EXPECT_EQ(err2(bif_pck, "1234567", 3), 41);
  EXPECT_EQ(err2(bif_pck, "1", 7), 41);
  EXPECT_EQ(err2(bif_pck, "1E12", 6), 41);
  str(bytes({0x97, 0x0D, 0x23}));
  EXPECT_EQ(text_of(run(bif_upk)), "-1234");
  reset();
  str("1234567");
  EXPECT_EQ(raised(bif_upk), 46);
  reset();
  str(bytes({0x00}));
  EXPECT_EQ(raised(bif_upk), 26);
  reset();
  str(bytes({0x65}));  // 100: not a digit pair
  EXPECT_EQ(raised(bif_upk), 26);
  reset();
  g_stmt_opcode = STMT_DUMP;
  str(bytes({0x65}));
  ValueCell* r = run(bif_upk);
  EXPECT_EQ(val_int(r), 26);
  EXPECT_EQ(g_result_is_error, 1);
  // reset() does not touch these two globals, so they are put back by hand; otherwise later errors
  // would still be handled as in a dump statement.
  g_stmt_opcode = 0;
  g_result_is_error = 0;
}

// UPK(PCK(N,6)) is INT(N) for every integer of up to 12 digits.
TEST_F(BytesNumericTest, PackedRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    reset();
    int nd = 1 + static_cast<int>(rng() % 12);
    std::string t = rng() % 2 ? "-" : "";
    for (int k = 0; k < nd; ++k) t.push_back(static_cast<char>('0' + rng() % 10));
    num(t.c_str());
    integer(6);
    run(bif_pck);
    run(bif_upk);
    ValueCell want;
    num_parse_text(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint16_t>(t.size()), &want);
    ASSERT_EQ(top_text(), text_of(&want)) << t;
  }
}

}  // namespace
