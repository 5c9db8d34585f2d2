// The record format on its own: every record kind made into bytes and
// read back, the log header's bytes, and a table of truncated and
// damaged inputs, each giving the engine's status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/journal/journal_reader.h"

namespace {

// The type codes in the order the round-trip test writes them into one journal; the walk must hand
// them back in this same order. A code's index, 0 to 25, also picks its body through BodyOf, so no
// two records carry the same body.
const char* const KINDS[] = {"LO", "OP", "TB", "TC", "TR", "LC", "WR", "IN", "RM", "CI", "CS", "CD", "CX",
                             "CP", "CM", "CT", "ER", "IF", "RN", "AS", "RS", "FX", "EN", "CA", "CF", "BI"};

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string S(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The loop variable is an unsigned char so that bytes from 0x80 up stay positive; a negative value
// would index before the digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The fields start zeroed and the names are copied without a terminator, so what follows
// "MS-WINNT" and "HOST" is zero bytes. BytesAndChecks compares these exact values byte for byte;
// changing one here means changing the hex there.
LogHeaderFields JournalFields(uint8_t compression) {
  LogHeaderFields f{};
  f.counter = 7;
  f.kind = 'a';
  f.created = 1700000000;
  std::memcpy(f.os_name, "MS-WINNT", 8);
  std::memcpy(f.computer, "HOST", 4);
  std::memcpy(f.task_id, "AB\0\0", 4);
  f.limit_mb = 3;
  f.compression = compression;
  f.pid = 4242;
  return f;
}

// The compression byte in the header must agree with how the records after it were encoded, since
// the walk expands bodies by it. Callers pass 1 when they append compressed records.
std::string Header(uint8_t compression = 0) {
  uint8_t h[LOGH_SIZE_BYTES];
  jrn_put_log_header(h, JournalFields(compression));
  return S(h, LOGH_SIZE_BYTES);
}

// A body that compresses: runs and plain bytes.
std::string BodyOf(size_t i) {
  // The run of 40 or more zero bytes makes the compressed form shorter, which the round-trip test
  // asserts. The zeros also show that bodies go by length and not by terminator. For i = 7 this
  // gives "xxbody-7", 47 zeros and "end", 58 bytes.
  return std::string(i % 5, 'x') + "body-" + std::to_string(i) + std::string(40 + i, '\0') + "end";
}

struct Made {
  std::string bytes;
  int status;
};

Made Encode(const char* type, const std::string& body, bool compress, const JournalExtension* ext,
            const std::string& program = "TESTPRG", uint32_t cap = 4096) {
  std::vector<uint8_t> out(cap);
  const JournalRecordHead head{5, {type[0], type[1]}, 1700000001, 9, 3};
  uint32_t length = 0;
  const int status = jrn_encode_record(out.data(), cap, head, U(body), static_cast<uint32_t>(body.size()), compress,
                                       ext, 100, U(program), static_cast<uint8_t>(program.size()), &length);
  return {status == JRN_WRITE_OK ? S(out.data(), length) : std::string(), status};
}

TEST(JournalHeader, BytesAndChecks) {
  const std::string h = Header(1);
  // Numbers are stored high byte first: counter 7, then the four bytes the "wrong magic" case
  // clears, then "Ma" at offsets 8 and 9, then the creation time, 1700000000 = 0x6553F100.
  EXPECT_EQ(Hex(h.substr(0, 16)), "00000007000100014D616553F1000000");
  EXPECT_EQ(h.substr(LOGH_OS_NAME, 16), std::string("MS-WINNT") + std::string(8, '\0'));
  EXPECT_EQ(h.substr(LOGH_COMPUTER, 5), std::string("HOST") + '\0');
  // Four fields lie side by side here: the task id "AB" with two zero bytes, the limit 3 in two
  // bytes, the compression byte 1, and the pid 4242 = 0x1092 in four.
  EXPECT_EQ(Hex(h.substr(LOGH_TASK_ID, 11)), "41420000" "0003" "01" "00001092");
  EXPECT_EQ(h.substr(LOGH_FILLER), std::string(21, '\xFF'));
  EXPECT_TRUE(jrn_log_header_sound(U(h), h.size(), 'a'));
  // The two checks differ in strictness: the first accepts a header by its length, the M and the
  // kind letter, while the second also wants the magic. Only the last case tells them apart.
  struct Case {
    const char* what;
    std::string bytes;
    bool is;
    bool sound;
  } cases[] = {
      {"short", h.substr(0, LOGH_SIZE_BYTES - 1), false, false},
      {"no M", std::string(8, '\0') + "Xa" + h.substr(10), false, false},
      {"a transaction log", h.substr(0, 9) + "r" + h.substr(10), false, false},
      {"wrong magic", h.substr(0, 4) + std::string(4, '\0') + h.substr(8), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jrn_log_header_is(U(c.bytes), c.bytes.size(), 'a'), c.is);
    EXPECT_EQ(jrn_log_header_sound(U(c.bytes), c.bytes.size(), 'a'), c.sound);
  }
}

// Every kind, plain and in a compressed journal: the fields come back,
// the body reads as it was written, the extension of "WR", "IN" and "RM"
// follows the body unchanged, and the whole journal walks sound.
TEST(JournalRecord, EveryKindRoundTrips) {
  const std::string file = "C:\\D\\DATA";
  const std::string sort = "C:\\D\\SORT";
  const uint8_t logical[8] = {'C', 'U', 'S', 'T', ' ', ' ', ' ', ' '};
  const JournalExtension ext{logical, 'D', 120, U(file), static_cast<uint32_t>(file.size()), U(sort),
                             static_cast<uint32_t>(sort.size())};
  // The expected extension, built by hand: the 8-byte logical name, the letter D and 120 as
  // 0x0078, then each string followed by its two-byte length. The file name is 9 bytes; the second
  // length counts the "SORT-FILE=" prefix too, 10 + 9 = 19 = 0x13. The explicit sizes 11 and 2 are
  // needed because the literals hold zero bytes.
  const std::string ext_bytes = std::string("CUST    D\x00\x78", 11) + file + std::string("\0\x09", 2) + "SORT-FILE=" +
                                sort + std::string("\0\x13", 2);
  ASSERT_EQ(jrn_extension_size(ext), ext_bytes.size());
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    std::string journal = Header(compress ? 1 : 0);
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < std::size(KINDS); ++i) {
      const char* type = KINDS[i];
      SCOPED_TRACE(type);
      const bool extended = jrn_type_has_extension(type);
      const std::string body = BodyOf(i);
      const Made m = Encode(type, body, compress, extended ? &ext : nullptr);
      ASSERT_EQ(m.status, JRN_WRITE_OK);
      JournalRecordView v{};
      ASSERT_EQ(jrn_decode_record(U(m.bytes), m.bytes.size(), 0, &v), JRN_READ_OK);
      EXPECT_EQ(v.length, m.bytes.size());
      EXPECT_EQ(std::string(v.type, 2), type);
      EXPECT_EQ(v.channel, 5);
      EXPECT_EQ(v.time, 1700000001u);
      EXPECT_EQ(v.op_channel, 9);
      EXPECT_EQ(v.counter, 3u);
      EXPECT_EQ(v.line, 100);
      EXPECT_EQ(S(v.program, v.program_len), "TESTPRG");
      const std::string stored = S(v.body, v.body_len);
      std::string written = stored;
      if (extended) {
        // Stops the test before the subtraction below can wrap around on a body shorter than the
        // extension.
        ASSERT_GE(stored.size(), ext_bytes.size());
        EXPECT_EQ(stored.substr(stored.size() - ext_bytes.size()), ext_bytes);
        written = stored.substr(0, stored.size() - ext_bytes.size());
      }
      if (compress) {
        EXPECT_LT(written.size(), body.size());
        uint8_t out[4096];
        // A changed copy of the view: the body pointer stays, while the length is cut to end
        // before the extension, which is stored uncompressed. The type must change with it, or the
        // cut body would still be taken as one that ends in an extension.
        JournalRecordView proper = v;
        proper.type[0] = 'E';  // its body alone, as a record without extension
        proper.type[1] = 'R';
        proper.body_len = static_cast<uint32_t>(written.size());
        const int64_t n = jrn_record_body(proper, true, out, sizeof out);
        ASSERT_GE(n, 0);
        written = S(out, static_cast<size_t>(n));
      }
      EXPECT_EQ(written, body);
      // Taken before the record is appended, so it is the record's offset from the start of the
      // journal, header included, the same base the walk reports.
      offsets.push_back(journal.size());
      journal += m.bytes;
    }
    struct Seen {
      std::vector<std::string> types;
      std::vector<uint64_t> offsets;
    } seen;
    uint64_t bad = 99;
    JournalReadReport report{};
    // It captures nothing so that it can be passed as a plain function pointer; the results travel
    // through the context pointer instead.
    auto fn = [](const JournalRecordView& r, void* c) {
      static_cast<Seen*>(c)->types.emplace_back(r.type, 2);
      static_cast<Seen*>(c)->offsets.push_back(r.offset);
      return true;
    };
    ASSERT_EQ(jrn_read_journal(U(journal), journal.size(), fn, &seen, &bad, &report), JRN_READ_OK);
    EXPECT_EQ(seen.types, std::vector<std::string>(std::begin(KINDS), std::end(KINDS)));
    EXPECT_EQ(seen.offsets, offsets);
    EXPECT_EQ(report.tail, 0u);
    EXPECT_EQ(report.skipped, 0u);
  }
}

// An empty body and an empty program: the shortest record, byte for byte.
TEST(JournalRecord, ShortestRecordIsTwentyOneBytes) {
  const Made m = Encode("TC", "", false, nullptr, "");
  ASSERT_EQ(m.status, JRN_WRITE_OK);
  EXPECT_EQ(Hex(m.bytes), "00000015" "0005" "5443" "6553F101" "0009" "00000003" "0064" "00");
}

TEST(JournalRecord, EncoderRefusesWhatDoesNotFit) {
  const std::string file(200, 'F');
  const JournalExtension ext{nullptr, 0, 0, U(file), static_cast<uint32_t>(file.size()), nullptr, 0};
  // Each cap is a sum of head 18, body room, trailer 3 and the 7 letters of "TESTPRG". With room
  // for 79 body bytes, 79 fit and 80 are refused. The status names the part that failed: an empty
  // body passes in 20 bytes, but the trailer then does not fit, and 100 spare bytes cannot take an
  // extension with a 200-byte file name.
  struct Case {
    const char* what;
    const char* type;
    std::string body;
    bool compress;
    const JournalExtension* ext;
    uint32_t cap;
    int status;
  } cases[] = {
      {"fits exactly", "ER", std::string(79, 'b'), false, nullptr, 18 + 79 + 3 + 7, JRN_WRITE_OK},
      {"body one byte too long", "ER", std::string(80, 'b'), false, nullptr, 18 + 79 + 3 + 7, JRN_WRITE_BODY_ROOM},
      {"compressed body past its room", "ER", "abcdefghij", true, nullptr, 18 + 4 + 3 + 7, JRN_WRITE_COMPRESS_ROOM},
      {"no room for the trailer", "TB", "", false, nullptr, 18 + 2, JRN_WRITE_RECORD_ROOM},
      {"no room for the extension", "WR", "img", false, &ext, 18 + 3 + 3 + 7 + 100, JRN_WRITE_RECORD_ROOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encode(c.type, c.body, c.compress, c.ext, "TESTPRG", c.cap).status, c.status);
  }
}

// Truncated and damaged records: each is a status of the engine, with the
// torn-tail mark where the record needs more bytes than there are.
TEST(JournalRecord, DamagedRecordsGiveTheirStatus) {
  const std::string good = Encode("FX", "PROGRAM.FILE", false, nullptr).bytes;
  ASSERT_EQ(good.size(), 18u + 12 + 3 + 7);
  // Each call changes one byte in a fresh copy of the 40-byte record. Bytes 0 to 3 are the length,
  // high byte first, and the last byte is the length of the program name.
  auto with = [&](size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  // The past-end mark depends on the stated length, not just on missing bytes. A record of 40 cut
  // to 17 needs more, so it is marked; 14 bytes that state a length of 5 are not, because no
  // record is shorter than 21 and more bytes would not mend it.
  struct Case {
    const char* what;
    std::string bytes;
    int fault;
    bool past_end;
  } cases[] = {
      {"empty", "", JRN_READ_LENGTH, true},
      {"three bytes", good.substr(0, 3), JRN_READ_LENGTH, true},
      {"header cut", good.substr(0, 17), JRN_READ_LENGTH, true},
      {"body cut", good.substr(0, 25), JRN_READ_LENGTH, true},
      {"last byte missing", good.substr(0, good.size() - 1), JRN_READ_LENGTH, true},
      {"length below a record, cut short", good.substr(0, 3) + std::string(1, '\x05') + good.substr(4, 10),
       JRN_READ_LENGTH, false},
      {"length below a record", with(3, 20), JRN_READ_LENGTH, false},
      {"length zero", with(3, 0), JRN_READ_LENGTH, false},
      {"length past the bytes", with(0, '\x7F'), JRN_READ_LENGTH, true},
      {"unknown type", with(JRH_TYPE, 'Q'), JRN_READ_TYPE, false},
      {"type in lower case", with(JRH_TYPE + 1, 'x'), JRN_READ_TYPE, false},
      {"program name longer than the record", with(good.size() - 1, '\xFF'), JRN_READ_TRAILER, false},
      {"program name one past the body", with(good.size() - 1, 12 + 7 + 1), JRN_READ_TRAILER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = 99;
    // Starts as the opposite of the expected answer, and the length as 99, so a call that leaves
    // either one unset fails the test.
    bool past = !c.past_end;
    EXPECT_EQ(jrn_record_frame(U(c.bytes), c.bytes.size(), 0, &length, &past), c.fault);
    EXPECT_EQ(past, c.past_end);
    EXPECT_EQ(length, 0u);
    JournalRecordView v{};
    EXPECT_EQ(jrn_decode_record(U(c.bytes), c.bytes.size(), 0, &v), c.fault);
    EXPECT_EQ(v.body, nullptr);
  }
  // The program name may take the whole body.
  JournalRecordView v{};
  // The name length becomes 19, the 12 body bytes plus the 7 of the name, which leaves a body of
  // zero. One more, 20, would reach into the head and is refused in the table above.
  const std::string whole = with(good.size() - 1, 12 + 7);
  ASSERT_EQ(jrn_decode_record(U(whole), whole.size(), 0, &v), JRN_READ_OK);
  EXPECT_EQ(v.body_len, 0u);
  EXPECT_EQ(v.program_len, 19);
}

// A walk's statuses: a body of a compressed journal that does not expand,
// a header that is not a journal's, and a torn tail that is no fault.
TEST(JournalRecord, WalkStatuses) {
  const std::string fx = Encode("FX", "PROGRAM.FILE", true, nullptr).bytes;
  const std::string er = Encode("ER", "NAME", true, nullptr).bytes;
  // Only body bytes change, so the frame, type and trailer still pass and the fault shows up only
  // when the body is expanded. The walk then answers the offset of this record, although three
  // whole ones follow it.
  std::string broken = fx;
  broken[JRH_SIZE] = '\x80';  // a literal item of 127 bytes in a body of 14
  broken[JRH_SIZE + 1] = '\x7F';
  struct Case {
    const char* what;
    std::string bytes;
    int fault;
    uint64_t bad;
    uint64_t tail;
  } cases[] = {
      {"sound", Header(1) + fx + er, JRN_READ_OK, 0, 0},
      {"a body that does not expand", Header(1) + er + broken + er + er + er, JRN_READ_BODY,
       LOGH_SIZE_BYTES + er.size(), 0},
      {"torn tail", Header(1) + fx + er.substr(0, 9), JRN_READ_OK, 0, LOGH_SIZE_BYTES + fx.size()},
      {"a transaction log's header", Header(1).substr(0, 9) + "r" + Header(1).substr(10) + fx, JRN_READ_HEADER, 0,
       0},
      {"header cut", Header(1).substr(0, 50), JRN_READ_HEADER, 0, 0},
  };
  // The walk runs here without a callback. A torn tail leaves the status OK and the bad offset 0;
  // only the report's tail gives the offset where the incomplete record starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t bad = 99;
    JournalReadReport report{};
    EXPECT_EQ(jrn_read_journal(U(c.bytes), c.bytes.size(), nullptr, nullptr, &bad, &report), c.fault);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(report.tail, c.tail);
  }
}

// The digits after "JOURNAL." are read as decimal, so leading zeros do not count and more than six
// digits are accepted. No digits, a letter among them, or a value above 4294967295, the most 32
// bits hold, gives no number.
TEST(JournalRecord, ContinuedNumber) {
  struct Case {
    std::string body;
    bool ok;
    uint32_t number;
  } cases[] = {
      {"C:\\LOGS\\JOURNAL.000007", true, 7},
      {"C:\\LOGS\\J.V2\\JOURNAL.1234567", true, 1234567},
      {std::string(100, 'P') + "JOURNAL.000042", true, 42},
      // The number is looked for in the last 64 characters only.
      {"JOURNAL." + std::string(70, '1'), false, 0},
      {"JOURNAL", false, 0},
      {"JOURNAL.", false, 0},
      {"JOURNAL.00a7", false, 0},
      {"JOURNAL.99999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each name is tried as it stands and as the compressed body of a "CF" record, so the
    // 64-character limit is seen to apply to the expanded text.
    for (const bool compressed : {false, true}) {
      std::string stored = c.body;
      if (compressed) {
        const Made m = Encode("CF", c.body, true, nullptr);
        JournalRecordView v{};
        ASSERT_EQ(jrn_decode_record(U(m.bytes), m.bytes.size(), 0, &v), JRN_READ_OK);
        stored = S(v.body, v.body_len);
      }
      uint32_t n = 99;
      EXPECT_EQ(jrn_continued_number(U(stored), static_cast<uint32_t>(stored.size()), compressed, &n), c.ok);
      if (c.ok) {
        EXPECT_EQ(n, c.number);
      }
    }
  }
  // Bytes that are no run-length string name no number.
  uint32_t n = 0;
  // The second byte announces 16 literal bytes, but only the 7 of ".000001" follow.
  const std::string junk = "\x80\x10.000001";  // a literal item longer than the bytes
  EXPECT_FALSE(jrn_continued_number(U(junk), static_cast<uint32_t>(junk.size()), true, &n));
}

}  // namespace
