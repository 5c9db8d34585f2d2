// The number of an "ERROR nnn" answer: digits up to the first non-digit,
// never overflowing, and anything past 65535 reported as 65536.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/ooio.h"

namespace {

uint32_t number_of(const std::string& text) {
  return chan_ooio_answer_number(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(OoioAnswer, DigitsUpToTheFirstNonDigit) {
  struct Case {
    const char* text;
    uint32_t number;
  };
  const Case cases[] = {
      {"0", 0},         {"12x", 12},      {"12 34", 12},   {"", 0},
      {"x12", 0},       {"65535", 65535}, {"65536", 65536}, {"70000", 65536},
      {"0000000000000000000000012", 12},
      {"99999999999999999999999999999999", 65536},
      {"4294967296", 65536},  // would wrap a 32-bit count to 0
  };
  for (const Case& c : cases) EXPECT_EQ(number_of(c.text), c.number) << c.text;
}

TEST(OoioAnswer, ReadsNoFurtherThanItsLength) {
  const char text[] = "123456";
  EXPECT_EQ(chan_ooio_answer_number(reinterpret_cast<const uint8_t*>(text), 2), 12u);
}

}  // namespace
