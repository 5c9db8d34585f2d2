// ATR(: the format-reference parser and the display width and edit mask
// rules of codes 23 to 26 for every kind of field.
#include "dictionary/attribute_rules.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AtrDisplayRule, EveryRule) {
  const AtrDateSetting plain{0, 'M', '/'}, text{7, 'M', '/'}, text_ymd{7, 'Y', '/'}, dashes{7, 'D', '-'};
  struct Case {
    int code;
    AtrField f;  // L, S, K, J, D
    AtrDateSetting d;
    const char* want;
  } cases[] = {
      // A string field: its width, no mask.
      {23, {9, 0, 0, 0, 0}, plain, "9"},
      {24, {9, 0, 0, 0, 0}, plain, "9"},
      {25, {9, 0, 0, 0, 0}, plain, ""},
      {26, {9, 0, 4, 0, 0}, plain, ""},
      // W = 9, two decimals and a sign position.
      {23, {9, 2, 0, 0, 3}, plain, "9"},
      {24, {9, 2, 0, 0, 3}, plain, "10"},
      {25, {9, 2, 0, 0, 3}, plain, "#####.00-"},
      {26, {9, 2, 0, 0, 3}, plain, "##,###.00-"},
      // No sign position (storage 1); J = 3 writes zeros; separators at
      // I = 3, 6 and 7.
      {25, {7, 1, 0, 3, 0}, plain, "0000000"},
      {26, {7, 1, 0, 3, 0}, plain, "0,000,000"},
      {24, {7, 1, 0, 0, 1}, plain, "9"},
      {26, {6, 1, 0, 0, 1}, plain, "###,###"},
      {24, {6, 1, 0, 0, 1}, plain, "7"},
      {26, {3, 1, 0, 0, 1}, plain, "###"},
      // J = 5 and J = 4, even on a string field.
      {25, {9, 1, 0, 5, 1}, plain, "000-00-0000"},
      {26, {9, 0, 0, 4, 0}, plain, "### 000-0000"},
      // K = 2: the order and the delimiter in state 7.
      {25, {6, 0, 2, 0, 0}, text, "00/00/0000"},
      {25, {6, 0, 2, 0, 0}, text_ymd, "0000/00/00"},
      {25, {6, 0, 2, 0, 0}, plain, "0000/00/00"},
      {25, {6, 0, 2, 0, 0}, dashes, "00-00-0000"},
      {25, {4, 0, 2, 0, 0}, text, "00/00/00"},
      // K = 5 and 8 in state 7.
      {25, {6, 3, 5, 0, 1}, text, "00/00/00 00:00:00"},
      {25, {4, 3, 5, 0, 1}, text, "00/00/00"},
      {26, {6, 0, 8, 0, 6}, text, "00:00:00"},
      {25, {6, 3, 5, 0, 1}, dashes, "00-00-00 00:00:00"},
      // ... and outside it: the numeric rule with S and D replaced.
      {25, {4, 0, 5, 0, 0}, plain, "###########"},
      {25, {6, 0, 5, 0, 0}, plain, "##########.0000-"},
      {25, {4, 3, 8, 0, 1}, plain, "####"},
      {24, {4, 3, 8, 0, 1}, plain, "11"},
      // Any other kind: the date pattern cut to the width.
      {25, {5, 1, 4, 0, 0}, plain, "00/00"},
      {25, {4, 0, 6, 0, 0}, dashes, "00-00-00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(atr_display_rule(c.code, c.f, c.d), c.want)
        << "code " << c.code << " L" << c.f.stored_len << " S" << c.f.storage_code << " K" << c.f.value_kind
        << " J" << c.f.justify << " D" << c.f.scale << " state " << c.d.dict_state;
  }
}

TEST(FormatNames, PrefixesLengthsAndDataNames) {
  struct Case {
    const char* text;
    int error;
    uint32_t format_len, dataname_at, dataname_len;
    bool percent;
  } cases[] = {
      {"#CUST", 0, 5, 0, 0, false},
      {"%CUST \t ", 0, 5, 0, 0, true},
      {"#CUSTOMER.NAME", 0, 9, 9, 5, false},
      {"#ABC", 0, 4, 0, 0, false},
      {"CUST", 161, 0, 0, 0, false},
      {"", 161, 0, 0, 0, false},
      {"#AB", 17, 0, 0, 0, false},
      {"#CUSTOMERS", 17, 0, 0, 0, false},
      {"#CUST.", 17, 0, 0, 0, false},
      {"#CUST.ABCDEFGHIJKLMNOPQRSTU", 17, 0, 0, 0, false},
      {"#CUST.ABCDEFGHIJKLMNOPQRST", 0, 5, 5, 21, false},
  };
  for (const Case& c : cases) {
    FormatRef ref;
    const int e = fmt_parse_name(reinterpret_cast<const uint8_t*>(c.text), static_cast<uint32_t>(std::strlen(c.text)), &ref);
    EXPECT_EQ(e, c.error) << c.text;
    if (e != 0) continue;
    EXPECT_EQ(ref.format_len, c.format_len) << c.text;
    EXPECT_EQ(ref.dataname_at, c.dataname_at) << c.text;
    EXPECT_EQ(ref.dataname_len, c.dataname_len) << c.text;
    EXPECT_EQ(ref.percent, c.percent) << c.text;
  }
}

}  // namespace
