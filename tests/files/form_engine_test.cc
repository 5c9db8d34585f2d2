// The field descriptor as the field engine reads it: both forms, their
// length rules, and a long form cut inside its attribute block.
#include <gtest/gtest.h>

#include <string>

#include "files/form_engine.h"
#include "files/files.h"

namespace {

int Parse(const std::string& d, int dataname, FormDescriptor* f) {
  return form_parse_descriptor(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), dataname,
                               f);
}

TEST(FormDescriptor, LengthsAndPlaces) {
  g_cur_device = nullptr;  // an 80 x 25 terminal
  struct Case {
    std::string desc;
    int dataname;
    int error;
  } cases[] = {
      {std::string("\x05\x0A\x05\x0A\x14", 5), 0, 0},
      {std::string("\x05\x0A\x05\x0A\x14\x01\x02", 7), 0, 0},
      {std::string("\x05\x0A\x05\x0A\x14\x01\x02\x03", 8), 0, 41},
      {std::string("\x05\x0A\x05\x0A", 4), 0, 41},
      {std::string("\x05\x0A\x05\x0A", 4), 1, 0},
      {std::string("\x05\x0A\x05", 3), 1, 41},
      {std::string("\x05\x51\x05\x0A\x14", 5), 0, 41},  // column 81
      {std::string("\x05\x50\x19\x0A\x14", 5), 0, 0},   // column 80, row 25
      {std::string("\x05\x0A\x1A\x0A\x14", 5), 0, 41},  // row 26
      {std::string("\x06\x0A\x05\x0A\x00\x00\x00", 7), 0, 0},
      {std::string("\x06\x0A\x05\x0A\x00\x00", 6), 0, 47},
      {std::string("\x06\x0A\x05\x0A", 4), 1, 0},
  };
  for (const Case& c : cases) {
    FormDescriptor f;
    EXPECT_EQ(Parse(c.desc, c.dataname, &f), c.error) << c.desc.size() << " bytes";
  }
}

TEST(FormDescriptor, AttributeBlockAndColours) {
  g_cur_device = nullptr;
  // n = 6; the block from byte 8: length 10, decimals 2 (0x30 >> 4 = 3),
  // type (A[4] & 1) * 7 + (A[2] & 7), kind (A[4] & 2) * 4 + ((A[1] >> 1) & 7).
  std::string d = std::string("\x06\x0A\x05\x0C\x01\x00\x00\x0F", 8) +
                   std::string("\x0A\x34\x03\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x0E\x01", 15);
  FormDescriptor f;
  ASSERT_EQ(Parse(d, 0, &f), 0);
  EXPECT_EQ(f.stored_len, 10);
  EXPECT_EQ(f.decimals, 3);
  EXPECT_EQ(f.type_code, 10);
  EXPECT_EQ(f.kind_code, 8 + 2);
  EXPECT_EQ(f.fg, 14);
  EXPECT_EQ(f.bg, 1);
  // Cut inside the block: what is missing reads as absent, the colours
  // as the terminal's current ones; nothing is read past the end.
  const std::string cut = d.substr(0, 11);
  ASSERT_EQ(Parse(cut, 0, &f), 0);
  EXPECT_EQ(f.stored_len, 10);
  EXPECT_EQ(f.type_code, 3);
  EXPECT_EQ(f.kind_code, 2);
  EXPECT_EQ(f.fg, FORM_COLOUR_CURRENT);
  EXPECT_EQ(f.bg, FORM_COLOUR_CURRENT);
  // Short form colours count only below 16.
  ASSERT_EQ(Parse(std::string("\x05\x0A\x05\x0A\x14\x10\x02", 7), 0, &f), 0);
  EXPECT_EQ(f.fg, FORM_COLOUR_CURRENT);
  EXPECT_EQ(f.bg, 2);
}

}  // namespace
