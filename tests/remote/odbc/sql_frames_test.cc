// One table of frames run on a SQLite file and on PostgreSQL: the request
// in, the status and reply out, and the rows read back over a second
// connection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "remote/remote.h"
#include "tests/remote/odbc/odbc_world.h"

namespace odbc_test {
namespace {

// CUST(6) NAME(10) REGION(2) SEQ(3, a number) AMOUNT(8, 2 decimals) DUE(12)
std::vector<Field> fields() {
  // Initialisers run name, width, kind, nibble, date, flags, occurs, rule. The nibble is decimals
  // plus one: 1 makes SEQ whole, 3 gives AMOUNT two decimals. DUE is declared 6 wide, yet its date
  // takes 12 characters in a record.
  return {
      {"CUST", 6, 0, 0, 0, 0x40},
      {"NAME", 10},
      {"REGION", 2, 0, 0, 0, 0, 1, 2},
      {"SEQ", 3, 0, 1},
      {"AMOUNT", 8, 0, 3},
      {"DUE", 6, 0, 0, 5},
  };
}
// Key 0 CUST; key 1 REGION (duplicates); key 2 REGION, SEQ descending, NAME.
std::vector<KeyDesc> keys() {
  return {{0, {{1, 0, 0, 0}}}, {1, {{3, 0, 0, 0}}}, {2, {{3, 0, 0, 0}, {4, 1, 0, 0}, {2, 0, 0, 0}}}};
}

std::string pad(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}
// s must not be longer than w: the unsigned difference would wrap and the string constructor
// throw.
std::string right(const std::string& s, size_t w) { return std::string(w - s.size(), ' ') + s; }
std::string rec(const std::string& cust, const std::string& name, const std::string& region, const std::string& seq,
                const std::string& amount, const std::string& due = std::string(12, ' ')) {
  // Offsets the tests below rely on: CUST 0, NAME 6, REGION 16, SEQ 18, AMOUNT 21, DUE 29, 41
  // bytes in total.
  return pad(cust, 6) + pad(name, 10) + pad(region, 2) + right(seq, 3) + right(amount, 8) + due;
}

// Gives a test its own table, a connected channel a_, a spare channel b_ for a second client, and
// raw_ to look behind the mapper. A skip in SetUp leaves raw_ null and both conn at 0, which
// TearDown allows for.
class SqlFrames : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    ODBC_REQUIRE(source_missing(GetParam()));
    if (GetParam() == Source::SQLITE) {
      fresh_sqlite(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    table_ = std::string("T") + (GetParam() == Source::SQLITE ? "S" : "P") +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed() % 1) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The parameter suffix brings a slash into the test name. With it removed and the result cut
    // to 40 characters, KeyedReadsWalkEveryKey/SQLite gives TS0_KeyedReadsWalkEveryKeySQLite.
    table_.erase(std::remove_if(table_.begin(), table_.end(), [](char c) { return c == '/'; }), table_.end());
    table_ = table_.substr(0, 40);
    raw_ = std::make_unique<Raw>(GetParam());
    // The PostgreSQL cluster outlives a test, so a table left by an earlier repeat is removed. The
    // error for a table that does not exist is expected and ignored.
    raw_->exec("DROP TABLE \"" + table_ + "\"");
    capture_boxes();
    g_odbc_errors = std::getenv("ODBC_TEST_DEBUG") != nullptr ? 3 : 0;
    if (g_odbc_errors != 0) g_odbc_message_box = [](const char* c, const char* t, int) { std::fprintf(stderr, "%s: %s\n", c, t); };
    ASSERT_TRUE(a_.connect(GetParam())) << std::hex << g_io_status;
  }
  void TearDown() override {
    if (a_.conn != 0) a_.close();
    if (b_.conn != 0) b_.close();
    // The mapper's tables and the error level are global and would otherwise carry over into the
    // next test.
    sql_table_reset_all();
    g_odbc_errors = 0;
  }
  void create(Chan& ch) {
    // An ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_EQ(ch.send(14, open_payload(table_, "", fields(), keys())), 0u);
  }
  void insert(Chan& ch, const std::string& r) { ASSERT_EQ(ch.send_text(2, r), 0u) << r; }
  // Column values of every row, ordered by CUST.
  std::vector<std::vector<std::string>> rows(const std::string& cols = "*") {
    // NULL keys sort first in SQLite and last in PostgreSQL, so a row without CUST is better
    // selected with IS NULL than by its position here.
    return raw_->query("SELECT " + cols + " FROM \"" + table_ + "\" ORDER BY \"CUST\"");
  }
  // Reads and returns the reply's CUST and NAME, or the status in hex.
  std::string got(Chan& ch, ErrorFlagWord st) {
    // Folding status and record into one string lets a step table hold either: status 0x40000100
    // becomes "40000100", a hit "C3    |CAT       ".
    if (st != 0) {
      char b[16];
      std::snprintf(b, sizeof b, "%08X", st);
      return b;
    }
    const std::string r = ch.record();
    return r.substr(0, 6) + "|" + r.substr(6, 10);
  }
  std::string table_;
  std::unique_ptr<Raw> raw_;
  Chan a_{7};
  Chan b_{8};
};

TEST_P(SqlFrames, CreateMakesTheTableAndItsIndexesAndOpenFindsItByExactName) {
  create(a_);
  // The two databases list indexes in different catalogues; ordering by name makes _0, _1, _2 fall
  // in key order.
  const std::string idx = GetParam() == Source::SQLITE
                              ? "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='" + table_ + "' ORDER BY name"
                              : "SELECT indexname FROM pg_indexes WHERE tablename='" + table_ + "' ORDER BY indexname";
  const auto names = raw_->query(idx);
  ASSERT_EQ(names.size(), 3u) << raw_->error;
  EXPECT_EQ(names[0][0], "I_" + table_ + "_0");
  EXPECT_EQ(names[1][0], "I_" + table_ + "_1");
  EXPECT_EQ(names[2][0], "I_" + table_ + "_2");
  // REGION has entry rule 2: NOT NULL.
  EXPECT_FALSE(raw_->exec("INSERT INTO \"" + table_ + "\" (\"CUST\") VALUES ('X')"));
  ASSERT_TRUE(b_.connect(GetParam()));
  EXPECT_EQ(b_.send(0, open_payload(table_, "", fields(), keys())), 0u);
  // Closes the open table first, because a second open on a busy channel is refused, as the last
  // check shows for a_.
  b_.send(1);
  std::string lower = table_;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  // SQLite itself ignores case in table names, so there the exact match has to come from the
  // mapper.
  EXPECT_EQ(b_.send(0, open_payload(lower, "", fields(), keys())), 0x40000800u);
  EXPECT_EQ(b_.send(5, {0, 0, 0, 0}), 0x40000800u);  // no state after a failed open
  // A second open on the same channel is refused.
  EXPECT_EQ(a_.send(0, open_payload(table_, "", fields(), keys())), 0x40200000u);
}

TEST_P(SqlFrames, InsertUpdateDeleteWithNullsAndRowCounts) {
  create(a_);
  insert(a_, rec("C1", "ANN", "NE", "1", "12.50", "031526101500"));
  // A text field ended at once by 0x8A is empty: NULL, and blanks back.
  std::string with_empty = "C2    " + std::string("\x8A") + "NE" + right("2", 3) + right("1.00", 8) + std::string(12, ' ');
  insert(a_, with_empty);
  auto r = rows("\"CUST\",\"NAME\",\"AMOUNT\"");
  ASSERT_EQ(r.size(), 2u) << raw_->error;
  EXPECT_EQ(r[1][1], "<NULL>");
  EXPECT_EQ(a_.read(5, 0, "C2    "), 0u);
  EXPECT_EQ(a_.record().substr(6, 12), std::string(10, ' ') + "NE");
  EXPECT_EQ(a_.record().substr(21, 8), "    1.00");
  // The blank date is NULL.
  EXPECT_EQ(rows("\"DUE\"")[1][0], "<NULL>");
  EXPECT_EQ(a_.record().substr(29, 12), std::string(12, ' '));
  // Update: every column set, the row found by key 0.
  EXPECT_EQ(a_.send_text(3, rec("C1", "ANNE", "SW", "1", "99.99", "123125235959")), 0u);
  r = rows("\"NAME\",\"REGION\",\"AMOUNT\"");
  EXPECT_EQ(r[0][0].substr(0, 4), "ANNE");
  EXPECT_EQ(r[0][1], "SW");
  EXPECT_EQ(a_.read(5, 0, "C1    "), 0u);
  EXPECT_EQ(a_.record(), rec("C1", "ANNE", "SW", "1", "99.99", "123125235959"));
  // An update or delete that touches no row is "key not found".
  EXPECT_EQ(a_.send_text(3, rec("C9", "X", "NE", "1", "1.00")), 0x40000100u);
  // Delete takes the bare key from byte 6, without the four-byte key number that a read sends.
  EXPECT_EQ(a_.send_text(4, "C9    "), 0x40000100u);
  EXPECT_EQ(a_.send_text(4, "C2    "), 0u);
  EXPECT_EQ(rows("\"CUST\"").size(), 1u);
  // A NULL key (the key field empty) is found with IS NULL.
  insert(a_, "\x8A" "BOB       NE  3    2.00" + std::string(12, ' '));
  // The literal is split after \x8A because the hex escape would otherwise swallow the B that
  // follows.
  EXPECT_EQ(a_.send_text(3, "\x8A" "BOBBY     NE  3    2.00" + std::string(12, ' ')), 0u);
  r = raw_->query("SELECT \"NAME\" FROM \"" + table_ + "\" WHERE \"CUST\" IS NULL");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0].substr(0, 5), "BOBBY");
}

TEST_P(SqlFrames, KeyedReadsWalkEveryKey) {
  create(a_);
  insert(a_, rec("A1", "ANN", "NE", "1", "1.00"));
  insert(a_, rec("B2", "BEN", "NE", "2", "2.00"));
  insert(a_, rec("C3", "CAT", "SW", "1", "3.00"));
  insert(a_, rec("D4", "DAN", "NE", "2", "4.00"));
  insert(a_, rec("E5", "EVE", "SW", "3", "5.00"));
  struct Step {
    int code;
    uint32_t key_no;
    std::string key;
    std::string want;
  };
  // Steps share one channel and its position, so their order matters. Judged by the wanted rows, 5
  // takes the exact key, 8 the next after it, 9 at or after, 10 before, 12 the first and 13 the
  // last. In key 2 order the rows are B2, D4, A1, E5, C3: SEQ descends, so NE 2 DAN is followed by
  // NE 1 ANN, which is also the row before SW 3 EVE.
  const std::vector<Step> steps = {
      {5, 0, "C3    ", "C3    |CAT       "},
      {5, 0, "C4    ", "40000100"},
      {8, 0, "C3    ", "D4    |DAN       "},
      {9, 0, "C3    ", "C3    |CAT       "},
      {10, 0, "C3    ", "B2    |BEN       "},
      {5, 0, "C4    ", "40000100"},
      {11, 0, "", "C3    |CAT       "},  // at or before the key asked for last
      {12, 0, "", "A1    |ANN       "},
      {13, 0, "", "E5    |EVE       "},
      {22, 0, "D4    ", "D4    |          "},
      {8, 0, "E5    ", "40000400"},
      {10, 0, "A1    ", "40000400"},
      {55, 0, "B2    ", "B2    |BEN       "},
      {62, 0, "      ", "A1    |ANN       "},
      {63, 0, "", "E5    |EVE       "},
      // Key 2: REGION, SEQ descending, NAME.
      {12, 2, "", "B2    |BEN       "},
      {13, 2, "", "C3    |CAT       "},
      {9, 2, "NE  2BEN       ", "B2    |BEN       "},
      {8, 2, "NE  2BEN       ", "D4    |DAN       "},
      {8, 2, "NE  2DAN       ", "A1    |ANN       "},
      {10, 2, "SW  3EVE       ", "A1    |ANN       "},
      {10, 2, "SW  1CAT       ", "E5    |EVE       "},
      {5, 3, "", "40000010"},
      // A key-only next read peeks at the row the next READ returns...
      {12, 0, "", "A1    |ANN       "},
      {56, 0, "", "B2    |BEN       "},
      {56, 0, "", "B2    |BEN       "},
      {6, 0, "", "B2    |BEN       "},
      {6, 0, "", "C3    |CAT       "},
      // ...unless a read of its own moves the position first.
      {12, 0, "", "A1    |ANN       "},
      {56, 0, "", "B2    |BEN       "},
      {8, 0, "A1    ", "B2    |BEN       "},
      {6, 0, "", "C3    |CAT       "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.code) + " key " + std::to_string(s.key_no) + " '" + s.key + "'");
    EXPECT_EQ(got(a_, a_.read(s.code, s.key_no, s.key)), s.want);
  }
}

TEST_P(SqlFrames, SequentialReadsStepDownAThreeSegmentKeyBothWays) {
  create(a_);
  // Key 2 order: region asc, seq desc, name asc.
  const std::vector<std::string> order = {"NE 9 ZED", "NE 2 BEN", "NE 2 DAN", "NE 1 ANN", "SW 3 EVE", "SW 1 CAT", "SW 1 FAY"};
  int n = 0;
  for (const std::string& o : order) {
    const std::string cust = "K" + std::to_string(++n);
    // An entry packs region at 0, SEQ at 3 and name at 5, and K1 to K7 number the rows in the
    // expected order.
    insert(a_, rec(cust, o.substr(5), o.substr(0, 2), o.substr(3, 1), "1.00"));
  }
  std::vector<std::string> forward;
  ErrorFlagWord st = a_.read(12, 2);
  while (st == 0) {
    const std::string r = a_.record();
    forward.push_back(r.substr(16, 2) + " " + r.substr(20, 1) + " " + r.substr(6, 3));
    st = a_.read(6, 2);
  }
  EXPECT_EQ(st, 0x40000400u);
  EXPECT_EQ(forward, order);
  std::vector<std::string> backward;
  // Walks from the last row with 7, then reverses the result so that one list serves both
  // directions; either walk ends with 0x40000400.
  st = a_.read(13, 2);
  while (st == 0) {
    const std::string r = a_.record();
    backward.push_back(r.substr(16, 2) + " " + r.substr(20, 1) + " " + r.substr(6, 3));
    st = a_.read(7, 2);
  }
  EXPECT_EQ(st, 0x40000400u);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, order);
  // A read after a key that lies between groups finds the next group.
  EXPECT_EQ(got(a_, a_.read(8, 2, "NE  1ZZZ       ")), "K5    |EVE       ");
}

// Key 1 holds REGION alone, so rows tie. They go in from D7 down to D1, and the ties must come
// back in CUST order, not insertion order: NE gives D2, D4, D5, D7.
TEST_P(SqlFrames, DuplicatesOnKeyOneNeitherRepeatNorSkip) {
  create(a_);
  const char* regions[] = {"NE", "SW", "NE", "NE", "SW", "NE", "MW"};
  for (int i = 0; i < 7; ++i) insert(a_, rec("D" + std::to_string(7 - i), "N" + std::to_string(i), regions[i], "1", "1.00"));
  std::vector<std::string> seen;
  ErrorFlagWord st = a_.read(12, 1);
  while (st == 0) {
    seen.push_back(a_.record().substr(16, 2) + a_.record().substr(0, 2));
    // A change between two reads leaves the walk where it was.
    if (seen.size() == 3) {
      // Three rows have been seen, up to NED4. D7 lies ahead and keeps its region, so the next
      // read must still give NED5.
      EXPECT_EQ(a_.send_text(3, rec("D7", "N0", "NE", "1", "7.00")), 0u);
    }
    st = a_.read(6, 1);
  }
  EXPECT_EQ(st, 0x40000400u);
  const std::vector<std::string> expected = {"MWD1", "NED2", "NED4", "NED5", "NED7", "SWD3", "SWD6"};
  EXPECT_EQ(seen, expected);
  std::vector<std::string> back;
  st = a_.read(13, 1);
  while (st == 0) {
    back.push_back(a_.record().substr(16, 2) + a_.record().substr(0, 2));
    st = a_.read(7, 1);
  }
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, expected);
}

TEST_P(SqlFrames, ArrayFieldsAreColumnsPerElement) {
  // QTY is 2 wide and occurs 3 times, so "112233" fills bytes 6 to 11 and becomes three columns.
  // No key list is sent, yet a read on key 0 finds the row by CUST.
  std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"QTY", 2, 0, 0, 0, 0x10, 3}};
  ASSERT_EQ(a_.send(14, open_payload(table_, "", f, {})), 0u);
  insert(a_, "A1    112233");
  const auto r = raw_->query("SELECT \"QTY_1\",\"QTY_2\",\"QTY_3\" FROM \"" + table_ + "\"");
  ASSERT_EQ(r.size(), 1u) << raw_->error;
  EXPECT_EQ(r[0], (std::vector<std::string>{"11", "22", "33"}));
  EXPECT_EQ(a_.read(5, 0, "A1    "), 0u);
  EXPECT_EQ(a_.record(), "A1    112233");
}

// Covers requests that act on whole tables or end in a status alone. Several depend on the state
// left by earlier ones, above all on whether the channel has a table open.
TEST_P(SqlFrames, FileRequestsAndCodesWithoutStatements) {
  capture_boxes();
  g_odbc_errors = 1;
  // Drop of a missing table: not found, no box, no statement.
  std::string missing = "NOPE_" + table_;
  missing.resize(std::min<size_t>(missing.size(), 40));
  std::vector<uint8_t> p(missing.begin(), missing.end());
  // A zero byte ends the first name; a second name may follow it, as in names below.
  p.push_back(0);
  EXPECT_EQ(a_.send(36, p), 0x40000800u);
  EXPECT_TRUE(boxes().texts.empty());
  EXPECT_EQ(err_flags_to_basic(0x40000800u), 12);
  // Delete-all with its text table, then a drop with it.
  std::vector<Field> f = fields();
  f[1].text_link = 1;
  // The dot becomes an underscore in the database, so frames say .TXT and the raw connection _TXT.
  // Both forms must cut the table name at the same 30 characters.
  const std::string text_name = table_.substr(0, 30) + ".TXT";
  ASSERT_EQ(a_.send(14, open_payload(table_, text_name, f, keys())), 0u);
  const std::string text_table = table_.substr(0, 30) + "_TXT";
  insert(a_, rec("A1", "ANN", "NE", "1", "1.00"));
  EXPECT_TRUE(raw_->exec("INSERT INTO \"" + text_table + "\" (\"KEY_FIELD\") VALUES ('A1')")) << raw_->error;
  std::vector<uint8_t> names(table_.begin(), table_.end());
  names.push_back(0);
  names.insert(names.end(), text_name.begin(), text_name.end());
  EXPECT_EQ(a_.send(40, names), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(raw_->query("SELECT * FROM \"" + text_table + "\"").empty()) << raw_->error;
  // 44 ends the text; 45 and 145 carry text nothing stores; rename and
  // unknown codes are refused.
  EXPECT_EQ(a_.send(44), 0u);
  EXPECT_EQ(a_.buf[1], 10);
  EXPECT_EQ(a_.send_text(45, "more text"), 0x40000200u);
  EXPECT_EQ(a_.send_text(145, "more text"), 0x40000200u);
  EXPECT_EQ(a_.send(41, names), 0x40200000u);
  EXPECT_EQ(a_.read(105, 0, "A1    "), 0x40000001u);
  EXPECT_EQ(a_.send(30), 0x40000800u);  // the rename dropped the state
  ASSERT_EQ(a_.send(0, open_payload(table_, text_name, f, keys())), 0u);
  EXPECT_EQ(a_.send(30), 0x40000001u);
  EXPECT_EQ(a_.send(46), 0x40000001u);
  EXPECT_EQ(a_.send(37), 0u);
  EXPECT_EQ(a_.send(27), 0u);
  EXPECT_EQ(a_.send(36, names), 0u);
  // The failing SELECTs show that the drop took both tables; the read after them finds no open
  // state either.
  EXPECT_FALSE(raw_->exec("SELECT * FROM \"" + table_ + "\""));
  EXPECT_FALSE(raw_->exec("SELECT * FROM \"" + text_table + "\""));
  EXPECT_EQ(a_.send(5, {0, 0, 0, 0}), 0x40000800u);
}

TEST_P(SqlFrames, DebugSqlShowsPlaceholdersAndValuesNeverTheConnection) {
  create(a_);
  capture_boxes();
  g_odbc_errors = 2;
  insert(a_, rec("A1", "O'NEIL", "NE", "1", "1.00"));
  ASSERT_FALSE(boxes().texts.empty());
  const std::string shown = boxes().texts.back();
  EXPECT_EQ(boxes().captions.back(), "Debug SQL");
  // The blank DUE is written as a literal NULL, leaving five placeholders for six columns. A find
  // result of 0 means the text begins with the statement.
  EXPECT_EQ(shown.find("INSERT INTO \"" + table_ + "\" VALUES (?,?,?,?,?,NULL)"), 0u) << shown;
  EXPECT_NE(shown.find("'O''NEIL    '"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("DSN="), std::string::npos);
  // Bit 4 appends the same to the private log, with the database's errors.
  char cwd[4096];
  // The log's name is relative, so the test moves into a folder per source and has to return
  // before it ends. Between the two chdir calls no failed check leaves the body, so the way back
  // is reached.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = world().dir + "/log_" + (GetParam() == Source::SQLITE ? "s" : "p");
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  g_odbc_errors = 4;
  insert(a_, rec("A2", "BOB", "NE", "1", "1.00"));
  EXPECT_EQ(a_.send_text(2, rec("A2", "BOB", "NE", "1", "1.00")), 0x40200000u);  // a duplicate key
  std::ifstream in("odbcerr.log");
  std::stringstream log;
  log << in.rdbuf();
  struct stat st {};
  EXPECT_EQ(stat("odbcerr.log", &st), 0);
  // Owner-only access matters because the log holds row values.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_NE(log.str().find("INSERT INTO \"" + table_ + "\" VALUES (?,?,?,?,?,NULL)\nValues: 'A2    ', 'BOB       '"),
            std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("Program: "), std::string::npos);
  EXPECT_NE(log.str().find("SQL State: "), std::string::npos);
  EXPECT_EQ(log.str().find("DSN="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Both, SqlFrames, ::testing::Values(Source::SQLITE, Source::POSTGRES),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           // The result becomes the suffix of the test name, where gtest accepts
                           // only letters, digits and underscores; it also goes into the SQLite
                           // file name.
                           return std::string(i.param == Source::SQLITE ? "SQLite" : "PostgreSQL");
                         });

}  // namespace
}  // namespace odbc_test

namespace odbc_test {
namespace {

class SqlTextTable : public ::testing::TestWithParam<Source> {};

// A text table's long text comes back whole, past the 64000-byte pieces
// of SQLGetData.
TEST_P(SqlTextTable, ALongTextIsFetchedWhole) {
  ODBC_REQUIRE(source_missing(GetParam()));
  if (GetParam() == Source::SQLITE) fresh_sqlite("text_table");
  Raw raw(GetParam());
  raw.exec("DROP TABLE \"LONGT\"");
  raw.exec("DROP TABLE \"LONGT_TXT\"");
  Chan a(11), t(12);
  ASSERT_TRUE(a.connect(GetParam()));
  ASSERT_TRUE(t.connect(GetParam()));
  std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"NOTES", 10, 0, 0, 0, 0, 1, 0, 1}};
  ASSERT_EQ(a.send(14, open_payload("LONGT", "LONGT.TXT", f, {})), 0u);
  // Length-prefixed name, a zero, then the key length 7: one 0xFF byte plus the six of CUST.
  std::vector<uint8_t> p = {9};
  for (const char c : std::string("LONGT.TXT")) p.push_back(static_cast<uint8_t>(c));
  p.push_back(0);
  p.push_back(7);  // text-key length
  ASSERT_EQ(t.send(43, p), 0u);
  std::string text(65000, 'x');
  // A capital every 997 bytes (A at 0, J at 997, S at 1994) makes a lost, repeated or shifted
  // piece show up in the comparison.
  for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('A' + i % 26);
  // The head is 1 + 6 + 12 + 12 + 3 = 34 bytes, so the record has 65034 and its frame 65040, still
  // within the 16-bit length.
  const std::string record = std::string("\xFF" "C1    ") + "031526101500" + "031526101500" + "  1" + text;
  ASSERT_EQ(t.send_text(2, record), 0u);
  ASSERT_EQ(t.read(5, 0, "\xFF" "C1    "), 0u);
  EXPECT_EQ(t.record().size(), record.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 65 KB strings.
  EXPECT_TRUE(t.record() == record);
  // Rewritten and removed whole.
  ASSERT_EQ(t.send_text(3, record), 0u);
  EXPECT_EQ(t.send(4, std::vector<uint8_t>{0xFF, 'C', '1', ' ', ' ', ' ', ' '}), 0u);
  t.close();
  a.close();
  // This suite has no TearDown, so the mapper's tables are cleared by hand after both channels
  // close.
  sql_table_reset_all();
}

INSTANTIATE_TEST_SUITE_P(Both, SqlTextTable, ::testing::Values(Source::SQLITE, Source::POSTGRES),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           return std::string(i.param == Source::SQLITE ? "SQLite" : "PostgreSQL");
                         });

}  // namespace
}  // namespace odbc_test
