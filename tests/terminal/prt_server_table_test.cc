// The printer-table record a data server sends for request 68: every
// length it carries is checked against the reply's bytes before the table
// is handed to the printer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "terminal/printer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// FF FF 'p', the name, "11", the data length (native order), 7 bytes
// before the table, the table.
Bytes reply(const std::string& name, const Bytes& table, int length_adjust = 0) {
  Bytes r = {0xFF, 0xFF, 'p'};
  std::string n = name;
  n.resize(6, ' ');
  r.insert(r.end(), n.begin(), n.end());
  r.push_back('1');
  r.push_back('1');
  const uint16_t len = static_cast<uint16_t>(7 + table.size() + length_adjust);
  uint8_t lb[2];
  std::memcpy(lb, &len, 2);
  r.insert(r.end(), lb, lb + 2);
  r.insert(r.end(), 7, 0);
  r.insert(r.end(), table.begin(), table.end());
  return r;
}

const Bytes LASER = {7, 2, 'L', 'F', '<', 'n', '>', 6, 2, 'B', 'O', '[', 'B'};

TEST(PrinterServerTable, AGoodRecordGivesItsModelAndTable) {
  PrinterServerTable t;
  Bytes r = reply("LASER1", LASER);
  ASSERT_TRUE(prt_server_table_parse(r.data(), r.size(), &t));
  EXPECT_STREQ(t.model, "LASER1");
  EXPECT_EQ(Bytes(t.blob, t.blob + t.length), LASER);
  // A fixed-size record's zero padding is no part of the table.
  Bytes padded = LASER;
  padded.insert(padded.end(), 20, 0);
  r = reply("LASER1", padded);
  ASSERT_TRUE(prt_server_table_parse(r.data(), r.size(), &t));
  EXPECT_EQ(t.length, LASER.size());
}

TEST(PrinterServerTable, LengthsTheBytesDoNotHoldAreRefused) {
  PrinterServerTable t;
  const Bytes good = reply("LASER1", LASER);
  // Cut anywhere: a short head, or data shorter than its length word.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(prt_server_table_parse(good.data(), n, &t)) << n;
  }
  Bytes r = reply("LASER1", LASER, 1);  // the length word one beyond the bytes
  EXPECT_FALSE(prt_server_table_parse(r.data(), r.size(), &t));
  r = reply("LASER1", {}, -1);  // less than the 7 bytes before the table
  r.pop_back();
  EXPECT_FALSE(prt_server_table_parse(r.data(), r.size(), &t));
  r = reply("LASER1", {9, 2, 'L', 'F', 'x'});  // an entry past the table's end
  EXPECT_FALSE(prt_server_table_parse(r.data(), r.size(), &t));
  r = reply("LASER1", LASER);
  r[2] = 'F';  // another record kind
  EXPECT_FALSE(prt_server_table_parse(r.data(), r.size(), &t));
  EXPECT_FALSE(prt_server_table_parse(nullptr, 40, &t));
}

}  // namespace
