#include <gtest/gtest.h>

#include "dictionary/dictionary.h"

namespace {

struct WidthCase {
  int len, code, kind, decimals;
  int width;
};

// Storage codes by stored length; "decimals" is the attribute nibble
// (places + 1): 1 means no decimal point.
// clang-format off
const WidthCase kCases[] = {
    // code 3: 2c+1 / 2c+2 / 2c+3, sign, point
    {2, 3, 0, 3, 7},  {4, 3, 0, 1, 11}, {6, 3, 0, 1, 16},
    // code 5 like 3
    {3, 5, 0, 1, 8},  {5, 5, 0, 2, 14}, {7, 5, 0, 1, 18},
    // code 4: 2c+1 / 2c+2 / 2c+3 / 2c+4, no sign
    {2, 4, 0, 1, 5},  {3, 4, 0, 1, 8},  {4, 4, 0, 2, 11}, {5, 4, 0, 1, 13},
    {7, 4, 0, 1, 17}, {8, 4, 0, 1, 20}, {8, 4, 0, 3, 21},
    // codes 6 and 12: 2c; 6 has a sign
    {5, 6, 0, 1, 11}, {5, 12, 0, 1, 10}, {5, 12, 0, 2, 11},
    // code 7: 16 at 10 bytes, else by the parity of the decimals nibble
    {10, 7, 0, 1, 17}, {10, 7, 0, 2, 18}, {8, 7, 0, 1, 15}, {8, 7, 0, 2, 15}, {8, 7, 0, 3, 16},
    // codes 8 and 9: fixed digits and a sign; a numeric storage type with
    // scale 0 counts as scale 1 (no point)
    {4, 8, 0, 1, 9},  {4, 8, 0, 0, 9}, {4, 9, 0, 1, 15},
    // codes 10 and 11: 2c-1; 10 has a sign
    {4, 10, 0, 1, 8}, {4, 11, 0, 1, 7}, {4, 11, 0, 2, 8},
    // the other codes: c, sign for 13, point from code 3 up
    {6, 13, 0, 1, 7}, {6, 14, 0, 1, 6}, {6, 14, 0, 2, 7}, {6, 15, 0, 3, 7},
    {6, 1, 0, 3, 6},  {6, 2, 0, 2, 6},  {10, 0, 0, 0, 10}, {10, 0, 0, 3, 10},
    // no stored bytes: never a negative width
    {0, 11, 0, 1, 0},
    // value kinds with a layout
    {6, 0, 2, 0, 10}, {6, 0, 6, 0, 10}, {6, 0, 7, 0, 13}, {6, 0, 4, 0, 6},
    {4, 0, 5, 0, 11}, {6, 0, 5, 0, 16}, {2, 3, 8, 3, 7},  {6, 0, 1, 0, 8},
    {6, 0, 9, 0, 8},  {6, 0, 14, 0, 8},
};
// clang-format on

TEST(DictFieldWidth, EachStorageCodeAndKind) {
  for (const WidthCase& c : kCases) {
    EXPECT_EQ(dict_field_width(c.len, c.code, c.kind, c.decimals), c.width)
        << "len " << c.len << " code " << c.code << " kind " << c.kind << " dec " << c.decimals;
  }
}

TEST(DictAttr, FieldsFromTheAttributeBytes) {
  // length 6, storage code 3 + 8, decimals nibble 3, value kind 2 + 7, start 0x0102
  const uint8_t attr[13] = {6, 0x36, 0x02, 0, 0x03, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
  EXPECT_EQ(dict_attr_stored_len(attr), 6);
  EXPECT_EQ(dict_attr_storage_code(attr), 11);
  EXPECT_EQ(dict_attr_decimals(attr), 3);
  EXPECT_EQ(dict_attr_value_kind(attr), 9);
  EXPECT_EQ(dict_attr_start(attr), 0x0102);
}

}  // namespace
