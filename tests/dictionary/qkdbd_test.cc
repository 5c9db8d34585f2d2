// The dictionary file access routine on DIRECT and large-format files:
// keys, chained sections, the prefix read, disks, and the channel given
// back on every way out.
#include "dictionary/qkdbd_format.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

// A format whose attribute and names sections need several parts at small
// record sizes.
std::string Table(const char* file) {
  std::string t = std::string("file ") + file + "\n";
  t += "format CUST\n";
  for (int i = 1; i <= 12; ++i) t += "  name F" + std::to_string(i) + " length=3\n";
  t += "  section Q 414243\n  section S 5354\nend\n";
  t += "printer P1 LASER1\n";
  t += "mnemonics LASER1 1B45\n";
  return t;
}

class Qkdbd : public DictSession {
 protected:
  // Op 0 on a key: status, and the data bytes.
  std::string Read(const std::string& key, size_t significant, ErrorFlagWord* st) {
    dict_request_key(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(significant));
    dict_file_access(0);
    *st = g_io_status;
    uint32_t n;
    const uint8_t* d = dict_record_data(&n);
    return *st == 0 ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
  }
};

struct FileCase {
  const char* file;
  int parts_of_attributes;  // records in the attribute section's chain
};

TEST_F(Qkdbd, ChainsJoinOnEveryFileKindAndRecordSize) {
  // 15-byte head, width, count and 12 x 13 attribute bytes: 173 bytes.
  const FileCase cases[] = {{"direct 600", 1}, {"direct 128", 2}, {"direct 96", 2},
                            {"large 600", 1},  {"large 100", 2},  {"large 96", 2}};
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    Dictionary(Table(c.file));
    ErrorFlagWord st;
    const std::string attrs = Read("FCUST    A1", 11, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(attrs.size(), 15u + 2 + 12 * 13);
    EXPECT_EQ(static_cast<uint8_t>(attrs[15]), 13);
    EXPECT_EQ(static_cast<uint8_t>(attrs[16]), 12);
    EXPECT_EQ(static_cast<uint8_t>(attrs[17]), 3);  // F1's length
    // The names: 15 + 1 + 12 x 20 = 256 bytes; three parts at 96.
    const std::string names = Read("FCUST    N1", 11, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(names.substr(17, 3), "F1 ");
    EXPECT_EQ(names.substr(17 + 11 * 20, 3), "F12");
    EXPECT_FALSE(g_qkdbd_open);
    EXPECT_EQ(g_channel_no, 0);
    EXPECT_EQ(Format("#CUST"), 0);
    std::string v;
    ASSERT_EQ(Assign(BlockOf("CUST"), 12, "XYZ"), 0);
    ASSERT_EQ(Fetch(BlockOf("CUST"), 12, &v), 0);
    EXPECT_EQ(v, "XYZ");
    EXPECT_EQ(Format("#CUST", 3), 0);
    chan_close_all();
  }
}

// Keys of 7 (a device's default printer), 9 (a main record) and 11 (a
// section, a printer's mnemonics) significant bytes.
TEST_F(Qkdbd, KeysOfSevenNineAndElevenBytes) {
  Dictionary(Table("direct 256"));
  ErrorFlagWord st;
  std::string d = Read(std::string("\x00\x06P1   ", 7), 7, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(d.substr(7, 6), "LASER1");
  d = Read("FCUST    ", 9, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(d.substr(1, 8), "CUST    ");
  d = Read("\xFF\xFFpLASER111", 11, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(d.substr(7, 2), "\x1B" "E");
  // A 9-byte request never matches an 11-byte key of the same prefix.
  Read("FCUST    ", 7, &st);
  EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A section record of `size` bytes whose head gives total `total`.
std::string SectionBytes(char letter, int total, size_t size) {
  std::string d(size, 'x');
  d[0] = d[1] = '\xFF';
  d[2] = 'F';
  d[3] = letter;
  d[5] = static_cast<char>(total >> 8);
  d[6] = static_cast<char>(total & 0xFF);
  return d;
}

// The records of a DIRECT file are as long as its record size (96 here).
TEST_F(Qkdbd, EdgeCasesOfTheJoinAndThePrefixRead) {
  std::string t = "file direct 96\n";
  auto raw = [&](const std::string& key, const std::string& data) { t += "raw " + Hex(key) + " " + Hex(data) + "\n"; };
  raw("FAAAAAAAAX1", SectionBytes('X', 96, 96));   // total = stored length
  raw("FBBBBBBBBX1", SectionBytes('X', 20, 96));   // stored length above the total
  raw("FCCCCCCCCX1", SectionBytes('X', 100, 96));  // part 2 missing, next key elsewhere
  raw("FDDDDDDDDX1", SectionBytes('X', 150, 96));  // next key of another letter
  raw("FDDDDDDDDY2", SectionBytes('Y', 0, 96));
  raw("FGGGGGGGGQ1", SectionBytes('Q', 30, 96));   // the only language table
  raw("FZZZZZZZZX1", SectionBytes('X', 100, 96));  // the last record of the file
  dictfix::Dictionary d;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table(t, &d, &error)) << error;
  ASSERT_EQ(dictfix::write_dictionary(dirs_[0], d), "");
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = 0;
  struct Case {
    const char* key;
    int op;
    ErrorFlagWord status;
    uint32_t length;
    char letter;
  };
  const Case cases[] = {
      {"FAAAAAAAAX1", 3, 0, 96, 'X'},
      {"FBBBBBBBBX1", 3, 0, 20, 'X'},
      {"FCCCCCCCCX1", 3, ERRF_FAILED | ERRF_KEY, 0, 0},
      {"FDDDDDDDDX1", 3, ERRF_FAILED | ERRF_KEY, 0, 0},
      {"FZZZZZZZZX1", 3, ERRF_FAILED | ERRF_END_OF_FILE, 0, 0},
      {"FGGGGGGGG51", 4, 0, 30, 'Q'},
      {"FGGGGGGGG51", 3, ERRF_FAILED | ERRF_KEY, 0, 0},
      {"FHHHHHHHH51", 4, ERRF_FAILED | ERRF_KEY, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " op " + std::to_string(c.op));
    dict_file_access(1);
    ASSERT_EQ(g_io_status, 0u);
    dict_request_key(reinterpret_cast<const uint8_t*>(c.key), 11);
    dict_file_access(c.op);
    const ErrorFlagWord st = g_io_status;
    uint32_t n;
    const uint8_t* p = dict_record_data(&n);
    if (c.status == 0) {
      EXPECT_EQ(n, c.length);
      EXPECT_EQ(p[3], static_cast<uint8_t>(c.letter));
    }
    dict_file_access(2);
    EXPECT_EQ(st & (ERRF_FAILED | ERRF_KEY | ERRF_END_OF_FILE), c.status);
    EXPECT_EQ(g_channel_no, 0);
    EXPECT_FALSE(g_qkdbd_open);
  }
}

TEST_F(Qkdbd, ReadsBeforeTheOpenAndTheChannelGivenBack) {
  Dictionary(Table("direct 256"));
  for (int op : {3, 4}) {
    dict_request_key(reinterpret_cast<const uint8_t*>("FCUST    "), 9);
    dict_file_access(op);
    EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
  }
  // A raised error inside the access (no room for the pushed name) gives
  // the channel back and leaves the file closed.
  g_channel_no = 0;
  const uint32_t keep = g_strarea_top;
  g_strarea_top = g_strarea_limit;
  EXPECT_EQ(Raised([] {
              dict_request_key(reinterpret_cast<const uint8_t*>("FCUST    "), 9);
              dict_file_access(0);
            }),
            33);
  g_strarea_top = keep;
  EXPECT_EQ(g_channel_no, 0);
  EXPECT_FALSE(g_qkdbd_open);
  EXPECT_EQ(g_cur_file, nullptr);
  ErrorFlagWord st;
  Read("FCUST    ", 9, &st);
  EXPECT_EQ(st, 0u);
}

TEST_F(Qkdbd, FoundOnTheSecondOfThreeDisksAndMissingOnAll) {
  Dictionary(Table("direct 256"), 1, 3);
  EXPECT_EQ(Format("#CUST"), 0);
  EXPECT_EQ(Format("#CUST", 3), 0);
  chan_close_all();
  std::string cmd = "rm '" + dirs_[1] + "/QKDBD'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Format("#CUST"), 168);
  EXPECT_EQ(g_channel_no, 0);
  EXPECT_FALSE(g_qkdbd_open);
  EXPECT_EQ(BlockOf("CUST"), 0);
}

TEST_F(Qkdbd, TheWriterRefusesARecordSizeBelowAMainRecord) {
  dictfix::Dictionary d;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table("file direct 95\nformat A\nend\n", &d, &error));
  EXPECT_NE(dictfix::write_dictionary(dirs_[0], d), "");
}

}  // namespace

namespace {

std::vector<int> g_requests;
ErrorFlagWord g_request_answer = 0;
ErrorFlagWord fake_request(void*, int code) {
  g_requests.push_back(code);
  return g_io_status = g_request_answer;
}
void fake_server_driver() { g_io_status = 0; }

// A QKDBD already open on a data-server disk: op 1 sends request 7 for it
// and notes the server; a refused request leaves its status.
TEST_F(Qkdbd, OnADataServerDiskTheOpenGoesToTheServer) {
  Dictionary(Table("direct 256"), 0, 2);
  DeviceEntry* server = &devices_[1];
  server->device_class = DEVCLASS_SERVER;
  server->driver = fake_server_driver;
  OpenFileState* s = file_state_take();
  ASSERT_NE(s, nullptr);
  std::snprintf(s->name, sizeof s->name, "QKDBD");
  s->name_len = 5;
  s->device = server;
  s->use_count = 1;
  s->file_type = FILE_SORT;
  s->key_len = QKDBD_KEY_LEN;
  auto* old = g_qkdbd_server_request;
  g_qkdbd_server_request = fake_request;
  for (ErrorFlagWord answer : {ERRF_FAILED | ERRF_BUSY, ErrorFlagWord{0}}) {
    SCOPED_TRACE(answer);
    g_requests.clear();
    g_request_answer = answer;
    dict_file_access(1);
    EXPECT_EQ(g_requests, std::vector<int>{7});
    EXPECT_EQ(g_io_status, answer);
    EXPECT_EQ(g_qkdbd_server, answer == 0 ? 2u : 0u);
    EXPECT_EQ(g_channel_no, 0);
    if (answer == 0) {
      // The definitions come from the server in one reply: not yet.
      dict_file_access(2);
      EXPECT_EQ(g_qkdbd_server, 0u);
    }
  }
  g_qkdbd_server_request = old;
}

}  // namespace
