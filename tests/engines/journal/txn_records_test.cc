// The change records of a transaction log, checked before ROLLBACK uses
// them, and the state of a log read back after a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/journal/journal_format.h"
#include "engines/journal/txn_records.h"

namespace {

// ---- change records ------------------------------------------------------------------

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// High half first: 1700000000 is 0x6553F100, so the bytes are 65 53 F1 00.
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A record as the writer makes it: header, body, the trailer of line 10
// in program "P".
std::string Record(const std::string& type, const std::string& body, uint16_t channel = 1) {
  // The name's length comes after the name, as the last byte, so a parser can find the trailer by
  // working back from the record's end.
  const std::string trailer = be16(10) + "P" + std::string(1, '\1');
  // The length counts the whole record, itself included: 18 header bytes, the body and 4 trailer
  // bytes, so an empty body gives 22. The type lands at offset 6 and the body at 18, which the
  // damage cases below rely on.
  std::string r = be32(static_cast<uint32_t>(18 + body.size() + trailer.size())) + be16(channel) + type +
                  be32(1700000000) + be16(0) + be32(0);
  return r + body + trailer;
}

// A section's length includes its own two bytes: "K1new" is stored as 00 07 and then five
// characters.
std::string Section(const std::string& bytes) { return be16(static_cast<uint32_t>(bytes.size() + 2)) + bytes; }

// Only the key's length goes in here, as the seventh byte; the key itself is the start of section
// 1. An option sets the letter's top bit ('T' 0x54 becomes 0xD4) and adds its text, which has no
// length and ends at a zero byte.
std::string KeyPrefix(const std::string& key, const std::string& option = "") {
  std::string p(1, static_cast<char>(option.empty() ? 'T' : 'T' | 0x80));
  p += std::string(5, '\0') + std::string(1, static_cast<char>(key.size()));
  if (!option.empty()) p += option + std::string(1, '\0');
  return p;
}

bool Parse(const std::string& r, TxnImage* v) {
  return txn_parse_image(reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), v);
}

TEST(TxnImageTest, SoundRecordsParse) {
  TxnImage v;
  const std::string wr = Record("WR", KeyPrefix("K1") + Section("K1new") + Section("old"), 7);
  ASSERT_TRUE(Parse(wr, &v));
  EXPECT_EQ(v.letter, 'T');
  EXPECT_EQ(v.channel, 7);
  EXPECT_EQ(v.key_len, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.section1), v.section1_len), "K1new");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.section2), v.section2_len), "old");
  // An insert has no section 2; a long OPT="LOCK..." text is skipped whole.
  ASSERT_TRUE(Parse(Record("IN", KeyPrefix("K1") + Section("K1new")), &v));
  EXPECT_EQ(v.section2, nullptr);
  // 300 characters, more than a one-byte length could count, so the parser has to look for the
  // closing zero to find section 1.
  const std::string option = "LOCK" + std::string(296, 'L');
  const std::string locked = Record("WR", KeyPrefix("K3", option) + Section("K3x") + Section("y"));
  ASSERT_TRUE(Parse(locked, &v));
  EXPECT_EQ(v.lock_text, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.section2), v.section2_len), "y");
  // By position: the 48-bit record number.
  const std::string at = std::string("V") + std::string(3, '\0') + "\x01\x02\x03";
  // The number fills the six bytes after the letter, where a keyed record has five zeros and the
  // key length. This WR carries a single section and still parses.
  ASSERT_TRUE(Parse(Record("WR", at + Section("rec")), &v));
  EXPECT_EQ(v.position, 0x010203u);
}

TEST(TxnImageTest, DamagedRecordsAreRefused) {
  // Offsets in this record: prefix 18 to 24, "LOCK" 25 to 28, its zero byte 29, section 1 from 30,
  // section 2 from 37, trailer 42 to 45. A change to the key, option or section lengths moves the
  // offsets in the table.
  const std::string good = Record("WR", KeyPrefix("K1", "LOCK") + Section("K1new") + Section("old"));
  TxnImage v;
  ASSERT_TRUE(Parse(good, &v));
  struct Case {
    const char* what;
    size_t at;
    char byte;
  } cases[] = {
      {"length field", 3, '\x7F'},
      {"type", 6, 'X'},
      {"letter", 18, 'Q'},
      {"key longer than section 1", 24, '\x40'},
      {"zero byte after the option text", 18 + 7 + 4, 'X'},
      {"section 1 length", 18 + 12, '\x7F'},
      {"section 2 length", 18 + 12 + 7 + 1, '\x03'},
      {"program-name length", good.size() - 1, '\x7F'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps the damage to one byte, so a refusal can come only from that
    // byte.
    std::string bad = good;
    bad[c.at] = c.byte;
    EXPECT_FALSE(Parse(bad, &v));
  }
  // Twenty bytes hold the full header but end inside the key prefix, while the length field still
  // says 46.
  EXPECT_FALSE(Parse(good.substr(0, 20), &v));
  // Well formed, but TB holds no change, so there is no image to parse.
  EXPECT_FALSE(Parse(Record("TB", ""), &v));
}

// ---- the log after a crash ------------------------------------------------------------

int64_t read_string(void* context, uint64_t at, uint8_t* out, uint32_t n) {
  const auto* s = static_cast<const std::string*>(context);
  if (at > s->size()) return -1;
  // A read across the end is cut short: at 90 of 100 bytes, a request for 18 returns 10. A read
  // exactly at the end returns 0, and only one beyond it fails.
  const uint64_t k = s->size() - at < n ? s->size() - at : n;
  std::memcpy(out, s->data() + at, k);
  return static_cast<int64_t>(k);
}

int Scan(const std::string& log, TxnLogReport* r) {
  return txn_scan_log(read_string, const_cast<std::string*>(&log), log.size(), r);
}

TEST(TxnScanTest, TheLatestTransactionsState) {
  uint8_t h[LOGH_SIZE_BYTES];
  LogHeaderFields fields{};
  fields.kind = 'r';
  jrn_put_log_header(h, fields);
  const std::string header(reinterpret_cast<char*>(h), LOGH_SIZE_BYTES);
  const std::string end = "\xFF\xFF\xFF\xFF";
  const std::string wr = Record("WR", KeyPrefix("K1") + Section("K1new") + Section("old"));
  const std::string opened = header + Record("LO", header) + Record("OP", std::string(3, '\0') + "DI");
  TxnLogReport r;
  EXPECT_EQ(Scan("", &r), TXN_LOG_NONE);
  EXPECT_EQ(Scan(opened + end, &r), TXN_LOG_NONE);
  EXPECT_EQ(Scan(opened + Record("TB", "") + end, &r), TXN_LOG_NONE);  // nothing changed
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + end, &r), TXN_LOG_UNFINISHED);
  EXPECT_EQ(r.changes, 1u);
  // The offset counts from the start of the file, so it equals the length of all that precedes the
  // TB record.
  EXPECT_EQ(r.tb_offset, opened.size());
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + Record("TC", "") + end, &r), TXN_LOG_FINISHED);
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + Record("TR", "") + end, &r), TXN_LOG_FINISHED);
  // Stale bytes behind the end marker, a torn last record, and a record
  // whose length runs past the file end the walk.
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + end + Record("TC", ""), &r), TXN_LOG_UNFINISHED);
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + Record("TC", "").substr(0, 10), &r), TXN_LOG_UNFINISHED);
  std::string runaway = Record("TC", "");
  // The top length byte turns 22 into 0x7F000016, far beyond the file. The TC must then not count
  // as an end of the transaction.
  runaway[0] = '\x7F';
  EXPECT_EQ(Scan(opened + Record("TB", "") + wr + runaway, &r), TXN_LOG_UNFINISHED);
  // A journal or any other file is not a transaction log.
  fields.kind = 'a';
  // Only the kind differs from the header used above, so the refusal rests on that field alone.
  jrn_put_log_header(h, fields);
  EXPECT_EQ(Scan(std::string(reinterpret_cast<char*>(h), LOGH_SIZE_BYTES) + end, &r), TXN_LOG_NOT_A_LOG);
  EXPECT_EQ(Scan("plain text, not a log", &r), TXN_LOG_NOT_A_LOG);
}

}  // namespace
