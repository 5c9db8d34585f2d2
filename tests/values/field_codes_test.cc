/*
 * Converts numbers to the bytes of a data field and back, by numeric field code, and checks exact
 * bytes, scaling, errors and random round trips. The write helpers push number, code and width for
 * num_format_core; the read helpers push field, code and an optional scale for num_from_field.
 * Results come back as std::string, so they outlive the stack and string area that reset() empties
 * between cases. Global options and the statement and dictionary state change byte order and error
 * reporting, so tests that set them must restore them.
 */
#include <cstring>
#include <random>
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "files/files.h"
#include "numtext_test_util.h"

namespace {

class FieldCodeTest : public ValueStackTest {
 protected:
  // These globals turn read errors into returned values, so leaving them set would hide raises in
  // later tests.
  void TearDown() override {
    g_stmt_opcode = 0;
    g_dict_state = 0;
    g_result_is_error = 0;
    ValueStackTest::TearDown();
  }
  // STR(number, code, width) or STR(number, code, width.scale).
  std::string write(const char* number, int code, int width, int scale = 0) {
    num(number);
    integer(code);
    if (scale == 0)
      integer(width);
    else
      hundredths(width * 100 + scale);
    return text_of(run(num_format_core));
  }
  int write_error(const char* number, int code, int width, int scale = 0) {
    num(number);
    integer(code);
    if (scale == 0)
      integer(width);
    else
      hundredths(width * 100 + scale);
    return raised(num_format_core);
  }
  ValueCell* push_read(const std::string& field, int code, int scale) {
    str(field);
    integer(code);
    // Reading takes no width, so scale 3 is pushed as 0.03. Without a scale the argument is left
    // out altogether.
    if (scale != 0) hundredths(scale);
    return g_vstack_top;
  }
  std::string read(const std::string& field, int code, int scale = 0) {
    push_read(field, code, scale);
    return text_of(run(num_from_field));
  }
  int read_error(const std::string& field, int code, int scale = 0) {
    push_read(field, code, scale);
    return raised(num_from_field);
  }
  void reset() {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST_F(FieldCodeTest, ExamplesByteExact) {
  // Packed decimal holds two digits per byte and the sign in the last half byte, C for plus and D
  // for minus. Code 11 puts F there, and code 12 has no sign at all.
  EXPECT_EQ(write("12", 10, 2), bytes({0x01, 0x2C}));
  EXPECT_EQ(read(bytes({0x01, 0x2C}), 10), "12");
  EXPECT_EQ(write("-12", 10, 2), bytes({0x01, 0x2D}));
  EXPECT_EQ(read(bytes({0x01, 0x2D}), 10), "-12");
  EXPECT_EQ(write("-12", 15, 4), "012-");
  EXPECT_EQ(read("012-", 15), "-12");
  EXPECT_EQ(read("012+", 15), "12");
  EXPECT_EQ(write("12", 14, 4), "+012");
  // A negative number is marked by setting 0x40 in its last digit: '2' (0x32) becomes 0x72.
  EXPECT_EQ(write("-12", 13, 3), bytes({'0', '1', '2' | 0x40}));
  EXPECT_EQ(read(bytes({'0', '1', '2' | 0x40}), 13), "-12");
  EXPECT_EQ(write("12", 11, 2), bytes({0x01, 0x2F}));
  EXPECT_EQ(write("123", 12, 2), bytes({0x01, 0x23}));
  EXPECT_EQ(write("-2", 3, 3), bytes({0xFF, 0xFF, 0xFE}));
  // Each byte is a pair of digits plus one: 00, 12, 34 become 0x01, 0x0D, 0x23.
  EXPECT_EQ(write("1234", 6, 3), bytes({0x01, 0x0D, 0x23}));
  EXPECT_EQ(write("12.5", 0, 6), "  12.5");
  EXPECT_EQ(write("12", 7, 3), bytes({0xC1, 12, 0}));
  // The first byte is 0xC0 plus the number of base-100 digits before the point: 12 and 34 give
  // 0xC2, and the decimal 5 is stored as 50.
  EXPECT_EQ(write("1234.5", 7, 5), bytes({0xC2, 12, 34, 50, 0}));
  EXPECT_EQ(write("0.5", 7, 2), bytes({0xC0, 50}));
  EXPECT_EQ(write("0", 7, 2), bytes({0xC0, 0}));
  EXPECT_EQ(read(bytes({0, 0, 0}), 7), "0");
  EXPECT_EQ(read(bytes({0xC0, 0, 0}), 7), "0");
  // Negative base-100: digits less 100, whole field negated.
  std::string neg = write("-12", 7, 3);
  // 12 - 100 = -88, or 0xA8; negating C1 A8 00 as one 24-bit number gives 3E 58 00.
  EXPECT_EQ(neg, bytes({0x3E, 0x58, 0x00}));
  EXPECT_EQ(read(neg, 7), "-12");
  // Width 0 is accepted for the floating-point codes, whose length is fixed: eight bytes for code
  // 9, four for code 8.
  EXPECT_EQ(write("1.5", 9, 0), bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  EXPECT_EQ(write("1.5", 8, 0), bytes({0, 0, 0xC0, 0x3F}));
  g_opt_ieeeswap = 1;
  EXPECT_EQ(write("1.5", 8, 0), bytes({0x3F, 0xC0, 0, 0}));
  EXPECT_EQ(read(bytes({0x3F, 0xC0, 0, 0}), 8), "1.5");
  g_opt_ieeeswap = 0;
  // These bytes are a NaN, which reads as 0, whereas an infinity is refused with 41 in the error
  // table further down.
  EXPECT_EQ(read(bytes({0xFF, 0xFF, 0xFF, 0xFF}), 8), "0");
  EXPECT_EQ(read(bytes({0xFF, 0xFF}), 4), "65535");
  EXPECT_EQ(read(bytes({0xFF, 0xFF}), 3), "-1");
  EXPECT_EQ(read(bytes({0x00, 0x01, 0x23, 0x4C}), 10), "1234");
  EXPECT_EQ(read(bytes({0x12, 0x3F}), 11), "123");
  EXPECT_EQ(read(" -12.5", 0), "-12.5");
  EXPECT_EQ(read("-0012", 14), "-12");
}

TEST_F(FieldCodeTest, Scaling) {
  // Scale 3 stands for two decimals, so 12.34 is stored as the integer 1234.
  EXPECT_EQ(write("12.34", 10, 3, 3), bytes({0x01, 0x23, 0x4C}));
  reset();
  EXPECT_EQ(read(bytes({0x01, 0x23, 0x4C}), 10, 3), "12.34");
  reset();
  EXPECT_EQ(write("12.345", 3, 2, 3), bytes({0x04, 0xD3}));  // 1235 (rounded)
  reset();
  EXPECT_EQ(read(bytes({0x04, 0xD3}), 3, 3), "12.35");
  reset();
  EXPECT_EQ(write("1.2345", 0, 6, 3), "  1.23");
  reset();
  // Text that carries its own decimal point is not divided by the scale; it is rounded to two
  // decimals.
  EXPECT_EQ(read("1.2345", 0, 3), "1.23");
  reset();
  // Integer digits beyond the field's capacity: 43 (unless NOSTRERR).
  EXPECT_EQ(write_error("123456", 10, 3, 3), 43);
  reset();
  EXPECT_EQ(write_error("1", 10, 3, 0), 0);
  reset();
  EXPECT_EQ(write_error("1", 0, 3, 16), 41);
}

TEST_F(FieldCodeTest, PerCodeErrors) {
  struct Case {
    const char* number;
    int code;
    int width;
    int err;
  };
  // An err of 0 marks a write that must succeed. Limits follow from the layout: packed width 3 has
  // 3 * 2 - 1 = 5 digits, so "123456" fails. 1E20 fits a four-byte float and 1E60 does not.
  const Case writes[] = {
      {"-1", 1, 4, 41},   {"1", 2, 4, 41},    {"-1", 4, 4, 41},   {"1", 5, 4, 41},
      {"-1", 11, 4, 41},  {"-1", 12, 4, 41},  {"12345", 0, 4, 43}, {"1.5", 3, 4, 26},
      {"70000", 3, 2, 40}, {"1234567", 6, 3, 41}, {"1", 6, 7, 41}, {"1.5", 10, 4, 40},
      {"1.5", 13, 4, 40}, {"12345", 13, 4, 43}, {"1234", 14, 4, 43}, {"1234", 15, 4, 43},
      {"123456", 10, 3, 41}, {"1234", 12, 1, 41}, {"123456", 7, 3, 41}, {"1E20", 7, 20, 40},
      {"1", 16, 4, 41},   {"1", -1, 4, 41},   {"1", 0, 65001, 41}, {"1E20", 8, 4, 0},
      {"1E60", 8, 4, 41},
      // a binary field of width 0 is BIN( with length 0: a range error,
      // after the sign checks and the integer check
      {"12", 3, 0, 41},   {"0", 3, 0, 41},    {"12", 4, 0, 41},   {"-12", 5, 0, 41},
      {"0", 5, 0, 41},    {"-12", 4, 0, 41},  {"12", 5, 0, 41},   {"1.5", 3, 0, 26},
      {"12", 6, 0, 41},
  };
  for (const Case& c : writes) {
    EXPECT_EQ(write_error(c.number, c.code, c.width), c.err) << c.number << " code " << c.code << " width " << c.width;
    reset();
  }
  // With this option on, the sign violation that raised 41 above is no longer an error.
  g_opt_nostrerr = 1;
  EXPECT_EQ(write_error("-1", 1, 4), 0);
  reset();
  g_opt_nostrerr = 0;
  struct ReadCase {
    std::string field;
    int code;
    int err;
  };
  // The sign rules hold on reading too: under code 5, 0xFF is -1 and passes, while 0x01 is
  // positive and gets 41. Codes 8 and 9 insist on four and eight bytes, and A is no packed digit,
  // hence 26.
  const ReadCase reads[] = {
      {"-1", 1, 41},      {"1", 2, 41},         {bytes({0xFF}), 5, 0}, {bytes({0x01}), 5, 41},
      {"12A", 0, 26},     {bytes({0, 0}), 8, 46}, {bytes({0, 0, 0}), 9, 46},
      {bytes({0xC3, 1}), 7, 41}, {bytes({0x1A, 0x2C}), 10, 26}, {"", 6, 46},
      {bytes({0, 0, 0x80, 0x7F}), 8, 41},                      // infinity
      {bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x43}), 9, 41},  // 2^52: > 10^14
      {"12", 16, 41},
  };
  for (const ReadCase& c : reads) {
    EXPECT_EQ(read_error(c.field, c.code), c.err) << "code " << c.code;
    reset();
  }
}

TEST_F(FieldCodeTest, ReadErrorsReportedDuringDumpAndFormattingFetches) {
  g_stmt_opcode = STMT_DUMP;
  // The comma operator makes sure the arguments are pushed before the call. The error number comes
  // back as an ordinary integer, so g_result_is_error is what tells it from data.
  ValueCell* r = (push_read("12A", 0, 0), run(num_from_field));
  EXPECT_EQ(r->kind, VALUE_INT);
  EXPECT_EQ(val_int(r), 26);
  EXPECT_EQ(g_result_is_error, 1);
  reset();
  g_stmt_opcode = 0;
  // Cleared by hand so that the last check proves the second read set it again.
  g_result_is_error = 0;
  g_dict_state = 7;
  r = (push_read("-1", 1, 0), run(num_from_field));
  EXPECT_EQ(val_int(r), 41);
  EXPECT_EQ(g_result_is_error, 1);
}

// Write then read over random values that each code holds exactly.
TEST_F(FieldCodeTest, RoundTripEveryCode) {
  g_precision = 127;
  std::mt19937_64 rng(20261214);
  struct Spec {
    int code;
    int width;
    int sign;      // 1 non-negative, -1 non-positive, 0 either
    int digits;    // integer digits at most
    int decimals;  // decimals at most
  };
  // Widths leave room for the longest value: six signed bytes reach 2^47 - 1, above the 14-digit
  // maximum. Code 8 has no row, as a four-byte float cannot hold that many digits exactly.
  const Spec specs[] = {
      {0, 20, 0, 12, 2},  {1, 20, 1, 12, 2},  {2, 20, -1, 12, 2}, {3, 6, 0, 14, 0},
      {4, 6, 1, 14, 0},   {5, 6, -1, 14, 0},  {6, 6, 0, 11, 0},   {7, 12, 0, 10, 4},
      {9, 8, 0, 8, 6},    {10, 8, 0, 14, 0},  {11, 8, 1, 14, 0},  {12, 8, 1, 14, 0},
      {13, 16, 0, 14, 0}, {14, 16, 0, 14, 0}, {15, 16, 0, 14, 0},
  };
  for (const Spec& s : specs) {
    for (int iter = 0; iter < 300; ++iter) {
      int nd = 1 + static_cast<int>(rng() % s.digits);
      std::string text;
      for (int i = 0; i < nd; ++i) text.push_back(static_cast<char>('0' + rng() % 10));
      if (s.decimals > 0 && rng() % 2) {
        text.push_back('.');
        int k = 1 + static_cast<int>(rng() % s.decimals);
        for (int i = 0; i < k; ++i) text.push_back(static_cast<char>('0' + rng() % 10));
      }
      bool negative = s.sign < 0 || (s.sign == 0 && rng() % 2);
      if (negative) text.insert(text.begin(), '-');
      reset();
      ValueCell want;
      // The text may have leading or trailing zeros, such as "-007.50", so the expected value is
      // its parsed form written back, not the text itself.
      ASSERT_EQ(num_parse_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), &want), 0);
      std::string field, back;
      try {
        field = write(text.c_str(), s.code, s.width);
        reset();
        back = read(field, s.code);
      } catch (const BasicError& e) {
        // A raise is recorded and the loop goes on, so one bad value does not hide others; the
        // reset() of the next round drops any cells left behind.
        ADD_FAILURE() << "error " << e.number << " code " << s.code << " value " << text;
        continue;
      }
      EXPECT_EQ(back, text_of(&want)) << "code " << s.code << " value " << text;
    }
  }
}

}  // namespace
