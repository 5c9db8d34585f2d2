// The request check over the fuzz corpus of QVSERV's requests: every valid
// frame (one per code) passes, every mended case is refused with 32 before
// anything runs, and the link record's numeric constants are converted to
// the native cell layout in place.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "remote/srv_codec.h"
#include "engines/wire/wire_request.h"
#include "dictionary/logical/dlink_code.h"
#include "server/server.h"
#include "values/value_cell.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RequestCheck, ValidFramesPassAndMendedCasesAnswer32) {
  const fs::path corpus = fs::path(VELLUM_SOURCE_ROOT) / "fuzz/corpus/server_request";
  int valid = 0, mended = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    // Inputs a fuzz run added (named by their hash) are replayed by the
    // fuzz tests; only the named frames are valid or mended cases.
    if (name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos) continue;
    std::vector<uint8_t> frame = load(entry.path());
    g_srv_wire.level = name.find("link") != std::string::npos ? 2 : 1;
    const int result = srv_request_check(frame.data(), frame.size());
    if (name.rfind("mended-", 0) == 0) {
      EXPECT_EQ(result, 32) << name;
      ++mended;
    } else {
      EXPECT_EQ(result, 0) << name;
      ++valid;
    }
  }
  EXPECT_GE(valid, 72);
  EXPECT_GE(mended, 11);
}

TEST(RequestCheck, LinkConstantsBecomeNativeCells) {
  std::vector<uint8_t> frame =
      load(fs::path(VELLUM_SOURCE_ROOT) / "fuzz/corpus/server_request/link-constants-converted.bin");
  g_srv_wire.level = 2;
  ASSERT_EQ(srv_request_check(frame.data(), frame.size()), 0);
  ServerRequestHeader h;
  WireRequestParts parts;
  ASSERT_EQ(wire_decode_request(frame.data(), frame.size(), &h, &parts), WIRE_DECODE_OK);
  std::vector<uint8_t> link(parts.link.p, parts.link.p + parts.link.n);
  // separator, m = 3, "LFD", then the code: header (3), the key's length
  // and number (3), code 1 (5 bytes), code 3 with 2 bytes (5), code 4 and
  // its count (2), the cell.
  const size_t code_at = 1 + 2 + 3;
  uint8_t* code = link.data() + code_at;
  const uint32_t code_len = static_cast<uint32_t>(link.size() - code_at);
  chan_dlink_keys_from_wire(code, code_len);
  const size_t at = 3 + 3 + 5 + 5 + 2;
  ValueCell cell;
  std::memcpy(&cell, code + at, sizeof cell);
  EXPECT_EQ(cell.kind, 0);
  EXPECT_EQ(cell.exponent, 2);
  EXPECT_EQ(cell.high, 0x1234);
  EXPECT_EQ(cell.low, 0x5678u);
  // The client's encoder gives back the bytes that came.
  chan_dlink_keys_to_wire(code, code_len);
  EXPECT_TRUE(std::equal(link.begin(), link.end(), parts.link.p));
  // A code that cannot be walked is left as it came, and its record is
  // refused.
  std::vector<uint8_t> bad = {1, 0, 0, 0, 9, 0, 4, 8, 1};
  const std::vector<uint8_t> before = bad;
  chan_dlink_keys_from_wire(bad.data(), static_cast<uint32_t>(bad.size()));
  EXPECT_EQ(bad, before);
  std::vector<uint8_t> record = {'|', 0, 0};
  record.insert(record.end(), bad.begin(), bad.end());
  EXPECT_FALSE(dict_link_record_sound(record.data(), static_cast<uint32_t>(record.size())));
  record.resize(3);
  EXPECT_TRUE(dict_link_record_sound(record.data(), 3));  // no key code at all
}

}  // namespace
