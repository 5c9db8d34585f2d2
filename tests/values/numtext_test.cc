/*
 * Checks how numbers are read from text and written back, both plainly and through masks. Most
 * tests push a number, and a mask where one is needed, onto the value stack of the shared fixture,
 * run a handler and compare the text of the cell left on top. Precision, option flags and the
 * character table are globals the handlers read, so a test sets them before the call. Results stay
 * on the stack, and loops over many cases rewind it themselves.
 */
#include <cstring>
#include <string>

#include "numtext_test_util.h"

namespace {

class NumTextTest : public ValueStackTest {
 protected:
  // Parses text: the error, and the cell's plain text when there is none.
  std::pair<int, std::string> parse(const std::string& s) {
    ValueCell c;
    // Seeds the cell with a value outside the table, so a parse that reports success without
    // storing anything shows up as "-99".
    val_set_int(&c, -99);
    int err = num_parse_text(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()), &c);
    return {err, err == 0 ? text_of(&c) : std::string()};
  }
  // Pushes the number first, so the mask is on top when the handler starts. The result is left on
  // the stack.
  std::string str_mask(const char* number, const std::string& mask) {
    num(number);
    str(mask);
    return text_of(run(bif_str));
  }
  std::string str_plain(const char* number) {
    num(number);
    return text_of(run(bif_str));
  }
};

TEST_F(NumTextTest, ParseTable) {
  struct Case {
    const char* text;
    int err;
    const char* value;
  };
  // Digits count from the first nonzero one, so fifteen characters with one significant digit pass
  // while fifteen significant digits give 26. Twenty-two characters fail even when all but the
  // last are zeros. A bad form is 26 and a value out of range is 40: "1E999" has a readable
  // exponent that is too large, while "1E1234" has one exponent digit too many. At the upper end
  // 1E140 is 10000000000000 times 10 to the 127th, which uses all fourteen digits, so 1E141 has no
  // room left.
  const Case cases[] = {
      {" 1 2 ", 0, "12"},
      {"1e5", 26, ""},
      {"1E+", 0, "1"},
      {"1E-", 0, "1"},
      {"1E", 26, ""},
      {".", 26, ""},
      {"-", 26, ""},
      {"+", 26, ""},
      {"", 0, "0"},
      {"   ", 0, "0"},
      {"123456789012345", 26, ""},
      {"000000000000001", 0, "1"},
      {"-000000000000001", 0, "-1"},
      {"+000000000000001", 0, "1"},
      {"12345678901234", 0, "12345678901234"},
      {"1.2345678901234", 0, "1.2345678901234"},
      {".00000000000001", 0, ".00000000000001"},
      {".000000000000001", 26, ""},
      {"1E130", 0, ".1000E+131"},  // the mantissa takes the excess at 127
      {"1E-129", 40, ""},
      {"1E-128", 0, ".1E-127"},
      {"1E999", 40, ""},
      {"99999999999999E999", 40, ""},
      {"1E141", 40, ""},
      {"1E140", 0, ".10000000000000E+141"},
      {"-1.5", 0, "-1.5"},
      {"+.5", 0, ".5"},
      {"1.", 0, "1"},
      {"0.000", 0, "0"},
      {"-0", 0, "0"},
      {"2147483647", 0, "2147483647"},
      {"-2147483648", 0, "-2147483648"},
      {"2147483648", 0, "2147483648"},
      {"1.5E2", 0, "150"},
      {"1E1E", 26, ""},
      {"1-", 26, ""},
      {"--1", 26, ""},
      {"1,5", 26, ""},
      {"1E1234", 26, ""},
      {"1234567890123456789012", 26, ""},
      {"0000000000000000000001", 26, ""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.first, c.err) << '"' << c.text << '"';
    // On an error the helper returns an empty string, so only the error number means anything.
    if (c.err == 0) {
      EXPECT_EQ(r.second, c.value) << '"' << c.text << '"';
    }
  }
}

// The parser picks the simplest kind that holds the value exactly: 1.25 becomes 125 hundredths,
// 1.00 drops to an integer, 1E3 is multiplied out to 1000, and 0.125 needs a third place, so it is
// kept as 125 with exponent -3.
TEST_F(NumTextTest, ParseGivesCompactKinds) {
  ValueCell c;
  num_parse_text(reinterpret_cast<const uint8_t*>("1.25"), 4, &c);
  EXPECT_EQ(c.kind, VALUE_HUNDREDTHS);
  EXPECT_EQ(val_int(&c), 125);
  num_parse_text(reinterpret_cast<const uint8_t*>("1.00"), 4, &c);
  EXPECT_EQ(c.kind, VALUE_INT);
  num_parse_text(reinterpret_cast<const uint8_t*>("1E3"), 3, &c);
  EXPECT_EQ(c.kind, VALUE_INT);
  EXPECT_EQ(val_int(&c), 1000);
  num_parse_text(reinterpret_cast<const uint8_t*>("0.125"), 5, &c);
  EXPECT_EQ(c.kind, VALUE_DECIMAL);
  EXPECT_EQ(num_mantissa(&c), 125);
  EXPECT_EQ(c.exponent, -3);
}

// Plain notation lasts while the number fits fourteen digits: 1E13 is written out, 1E14 switches
// to exponent form. The same limit holds after the point, where 1.5E-13 takes fourteen places and
// 1.5E-14 would take fifteen.
TEST_F(NumTextTest, PlainText) {
  EXPECT_EQ(str_plain("0.05"), ".05");
  EXPECT_EQ(str_plain("-1.5"), "-1.5");
  EXPECT_EQ(str_plain("1E20"), ".1E+21");
  EXPECT_EQ(str_plain("0"), "0");
  EXPECT_EQ(str_plain("1E13"), "10000000000000");
  EXPECT_EQ(str_plain("1E14"), ".1E+15");
  EXPECT_EQ(str_plain("-2147483648"), "-2147483648");
  // At the fixture's two places, rounding would wipe out the tiny values that follow.
  g_precision = 127;
  EXPECT_EQ(str_plain("1E-20"), ".1E-19");
  EXPECT_EQ(str_plain("1.5E-13"), ".00000000000015");
  EXPECT_EQ(str_plain("1.5E-14"), ".15E-13");
  EXPECT_EQ(str_plain("1E-15"), ".1E-14");
  g_precision = 1;
  EXPECT_EQ(str_plain("2.25"), "2.3");  // one-argument STR( rounds
}

TEST_F(NumTextTest, NumHandler) {
  // The blank between the digits is skipped, as in the parse table, so this reads as -12.5.
  str(" -1 2.5");
  ValueCell* r = run(bif_num);
  EXPECT_EQ(top_text(), "-12.5");
  EXPECT_EQ(r->kind, VALUE_HUNDREDTHS);
  num("1");
  EXPECT_EQ(raised(bif_num), 20);
  str("12A");
  EXPECT_EQ(raised(bif_num), 26);
}

// The handler accepts the local decimal character, but the cell's own text still uses a point,
// because the fixture converts without the character table. The source string must keep its comma,
// since a program may go on using it.
TEST_F(NumTextTest, NumReadsTheLocalDecimalCharacterWithoutRewriting) {
  num_char_mask().decimal_char = ',';
  num_char_mask().thousands_char = '.';
  ValueCell* s = str("1,5");
  // The address is saved before the call because the result may take over this cell.
  uint32_t at = s->low;
  run(bif_num);
  EXPECT_EQ(top_text(), "1.5");
  EXPECT_EQ(val_addr(at)[1], ',');
}

TEST_F(NumTextTest, MaskTable) {
  struct Case {
    const char* number;
    const char* mask;
    const char* expected;
  };
  // A number that fits gives a text as wide as its mask, with unused positions blank or filled
  // with "*". After the point "#" drops trailing zeros to blanks and "0" prints them. If the
  // integer part needs more positions than the mask has, the plain number comes back instead:
  // 9.996 rounds to 10.00, which "#.##" cannot hold, so the result is "10". Rounding comes before
  // the sign and zero are judged, so -0.004 gives blanks with no minus.
  const Case cases[] = {
      {"1234.5", "##,###.00", " 1,234.50"},
      {"-5", "###-", "  5-"},
      {"5", "###-", "  5 "},
      {"5", "+###", "  +5"},
      {"-5", "+###", "  -5"},
      {"-5", "(###)", "  (5)"},
      {"5", "(###)", "   5 "},
      {"12", "$####", "  $12"},
      {"123456", "###", "123456"},
      {"0", "##.##", "     "},
      {"0", "##.00", "  .00"},
      {"0.5", "#0.00", " 0.50"},
      {"0.5", "$#0.00", " $0.50"},
      {"5", "#,##0.00", "    5.00"},
      {"1234567.891", "#,###,###.##", "1,234,567.89"},
      {"12", "*###.##", "**12.  "},
      {"12", "***#.##", "12"},  // "*" is not a digit position
      {"12.5", "*#,###.00", "****12.50"},
      {"1234", "*#,###.00", "*1,234.00"},
      {"5", "000", "005"},
      {"-5", "##CR", " 5CR"},
      {"5", "##CR", " 5  "},
      {"5", "##DR", " 5DR"},
      {"-5", "##DR", " 5CR"},
      {"123", "#B##", "1 23"},
      {"12", "##/##", "  /12"},
      {"2.345", "#.##", "2.35"},
      {"-2.345", "#.##-", "2.35-"},
      {"9.996", "#.##", "10"},  // rounds into a second integer digit
      {"-0.004", "#.##", "    "},
      {"1234.5", "$$$,$$#.##", " $1,234.5 "},
      {"5", "", "5"},
      {"2.25", "ABC", "2.25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_mask(c.number, c.mask), c.expected) << c.number << " with \"" << c.mask << '"';
    // Drops the result cell and its bytes together, so each case starts from an empty stack and
    // string area.
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
}

// A report lays every line out through the same few masks: a mask seen
// again, among more masks than are remembered, and one whose "$" the scan
// rewrites, each gives the same text every time.
TEST_F(NumTextTest, MasksUsedAgainAndInTurn) {
  struct Case {
    const char* number;
    std::string mask;
    const char* expected;
  };
  const std::string long_mask = std::string(40, '#') + ".##";
  // Two masks come twice in a row with different numbers, so a remembered mask must carry nothing
  // over from the number before: "(###)" gives brackets for -5 and blanks for 5.
  const Case cases[] = {
      {"1234.5", "$$$,$$#.##", " $1,234.5 "}, {"7", "$$$,$$#.##", "     $7.  "}, {"-5", "(###)", "  (5)"},
      {"5", "(###)", "   5 "},                {"42", "000000", "000042"},     {"3", "#0", " 3"},
      {"12.5", "*#,###.00", "****12.50"},     {"0.5", "$#0.00", " $0.50"},    {"2.345", long_mask, nullptr},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      // A null expectation stands for the long mask: 2.345 fills one of its 40 integer positions,
      // leaving 39 blanks before "2.35".
      std::string want = c.expected != nullptr ? c.expected : std::string(39, ' ') + "2.35";
      EXPECT_EQ(str_mask(c.number, c.mask), want) << c.number << " with \"" << c.mask << "\" round " << round;
      g_vstack_top = g_vstack_base;
      g_strarea_top = g_strarea_base;
    }
  }
}

// The widest layouts a number can take: every digit of the largest
// exponent, the smallest exponent's leading zeros, and a mask whose
// decimal places far outnumber any number's digits.
TEST_F(NumTextTest, MaskAtTheEdgesOfTheExponent) {
  struct Case {
    const char* number;
    std::string mask;
    std::string expected;
  };
  const std::string decimals_3000 = "#." + std::string(3000, '#');
  // 1E140 has 141 digits, so 150 positions leave nine blanks and 141 positions fit exactly. 1E-127
  // has its only digit in the 127th decimal place, after 126 zeros.
  const Case cases[] = {
      {"1E140", std::string(150, '#'), std::string(9, ' ') + "1" + std::string(140, '0')},
      {"-1E140", "-" + std::string(141, '#'), "-1" + std::string(140, '0')},
      {"1E-127", "." + std::string(130, '0'), "." + std::string(126, '0') + "1000"},
      {"-1E-127", "." + std::string(127, '0') + "-", "." + std::string(126, '0') + "1-"},
      {"0.5", decimals_3000, " .5" + std::string(2999, ' ')},
      {"0", decimals_3000, std::string(3002, ' ')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_mask(c.number, c.mask), c.expected) << c.number << " with a mask of " << c.mask.size();
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
}

// Either setting turns the overflow into error 43. With both off, as in the mask table, the same
// number and mask return the plain number.
TEST_F(NumTextTest, MaskOverflowWithErrmaskOrErrClause) {
  g_opt_errmask = 1;
  num("123456");
  str("###");
  EXPECT_EQ(raised(bif_str), 43);
  g_opt_errmask = 0;
  g_opt_err_line_fn = 100;
  // The handler threw before a new top was stored, so the operands of the first call are still on
  // the stack.
  g_vstack_top = g_vstack_base;
  num("123456");
  str("###");
  EXPECT_EQ(raised(bif_str), 43);
}

TEST_F(NumTextTest, MaskWithNumberOfStringIsError20) {
  str("A");
  str("###");
  EXPECT_EQ(raised(bif_str), 20);
}

// With the flag set, "-" in the middle of a mask is copied as an ordinary character and not
// treated as a sign.
TEST_F(NumTextTest, LiteralMinusForDateFormatters) {
  g_mask_literal_minus = 1;
  EXPECT_EQ(str_mask("1231", "##-##"), "12-31");
}

// 2.5 rounds to 3 although rounding is switched off, and the caller's setting must be back
// afterwards.
TEST_F(NumTextTest, StrClearsNoRoundForTheCallOnly) {
  g_opt_noround = 1;
  g_precision = 0;
  EXPECT_EQ(str_plain("2.5"), "3");
  EXPECT_EQ(g_opt_noround, 1);
}

TEST_F(NumTextTest, Localised) {
  num_char_mask().decimal_char = ',';
  num_char_mask().thousands_char = '.';
  // Masks are always written with "," for thousands and "." for decimals; only the output takes
  // the local characters.
  EXPECT_EQ(str_mask("1234.5", "#,###.##"), "1.234,5 ");
  g_vstack_top = g_vstack_base;
  EXPECT_EQ(str_plain("1.5"), "1,5");
  g_vstack_top = g_vstack_base;
  // Puts the default characters back, so the currency case is tested on its own.
  num_cmask_init();
  std::memcpy(num_char_mask().currency, "EUR", 3);
  num_char_mask().currency_len = 3;
  // The mask has five characters but the result has seven, because the three-letter currency
  // replaces a single "$".
  EXPECT_EQ(str_mask("12", "$####"), "  EUR12");
}

TEST_F(NumTextTest, DigitsText) {
  uint8_t buf[14];
  EXPECT_EQ(num_digits_text(0, 0, buf), nullptr);
  // The two arguments are the upper and lower parts of one number: 0x5AF3107A3FFF is
  // 99999999999999, the largest fourteen-digit value. It fills the buffer, so the first digit is
  // at its start.
  uint8_t* first = num_digits_text(0x5AF3, 0x107A3FFF, buf);
  EXPECT_EQ(first, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 14), "99999999999999");
  // Shorter numbers are right-aligned behind zeros, and the returned pointer skips to the first
  // nonzero digit, here buf + 10. Zero has no such digit, hence the null above.
  first = num_digits_text(0, 1205, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 4), "1205");
  EXPECT_EQ(buf[0], '0');
}

}  // namespace
