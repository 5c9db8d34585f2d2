// Hostile values, stored verbatim one per file in tests/remote/odbc_injection:
// each one goes in as a key and as a value, and afterwards every table
// holds what it should, and the value comes back byte for byte or gives
// its pinned error.

#include <cstring>

#include "tests/remote/odbc/odbc_world.h"

namespace odbc_test {
namespace {

std::string pad(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

class OdbcInjection : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    ODBC_REQUIRE(source_missing(GetParam()));
    if (GetParam() == Source::SQLITE) fresh_sqlite("injection");
    raw_ = std::make_unique<Raw>(GetParam());
    raw_->exec("DROP TABLE \"VALS\"");
    raw_->exec("DROP TABLE \"T\"");
    ASSERT_TRUE(raw_->exec("CREATE TABLE \"T\" (\"X\" CHAR(4))")) << raw_->error;
    ASSERT_TRUE(raw_->exec("INSERT INTO \"T\" VALUES ('keep')")) << raw_->error;
    ASSERT_TRUE(a_.connect(GetParam()));
    ASSERT_EQ(a_.send(14, open_payload("VALS", "", fields_, {})), 0u);
  }
  void TearDown() override {
    if (a_.conn != 0) a_.close();
    sql_table_reset_all();
  }
  // CUST(30, key) NAME(30) AMOUNT(12, 2 decimals)
  const std::vector<Field> fields_ = {{"CUST", 30, 0, 0, 0, 0x40}, {"NAME", 30}, {"AMOUNT", 12, 0, 3}};
  std::unique_ptr<Raw> raw_;
  Chan a_{3};
};

TEST_P(OdbcInjection, HostileValuesAreValuesOnly) {
  const bool pg = GetParam() == Source::POSTGRES;
  struct Case {
    const char* file;
    ErrorFlagWord insert;  // pinned outcome of the insert
  };
  const Case cases[] = {
      {"apostrophes.txt", 0},
      {"backslash_apostrophe.txt", 0},
      {"drop_table.txt", 0},
      {"percent_underscore.txt", 0},
      {"cp1252_high.txt", 0},
      // Bytes code page 1252 leaves undefined: refused before anything is
      // sent on a PostgreSQL session in that code page (error 167, as a
      // zero byte); SQLite keeps them.
      {"cp1252_undefined.txt", pg ? 0x40080000u : 0u},
      // A zero byte would end the value early in every driver: refused
      // before anything is sent (error 167).
      {"zero_byte.txt", 0x40080000},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string v = injection_fixture(c.file);
    ASSERT_FALSE(v.empty());
    const std::string key = pad(v, 30);
    const std::string record = key + pad(v, 30) + "        1.00";
    EXPECT_EQ(a_.send_text(2, record), c.insert);
    if (c.insert != 0) {
      EXPECT_EQ(a_.buf[1], 10);
      continue;
    }
    ++stored;
    EXPECT_EQ(a_.read(5, 0, key), 0u);
    EXPECT_EQ(a_.record(), record);
  }
  // A LIKE pattern character is an ordinary byte of a key.
  EXPECT_EQ(a_.read(5, 0, pad("100%", 30)), 0x40000100u);
  EXPECT_EQ(a_.read(5, 0, pad("100__off__", 30)), 0x40000100u);
  const auto rows = raw_->query("SELECT \"NAME\" FROM \"VALS\"");
  EXPECT_EQ(static_cast<int>(rows.size()), stored) << raw_->error;
  const auto kept = raw_->query("SELECT \"X\" FROM \"T\"");
  ASSERT_EQ(kept.size(), 1u) << raw_->error;
  EXPECT_EQ(kept[0][0], "keep");
  // The value as the second connection sees it.
  const auto high = raw_->query("SELECT \"NAME\" FROM \"VALS\" WHERE \"CUST\" LIKE 'O''Brien%'");
  ASSERT_EQ(high.size(), 1u) << raw_->error;
  EXPECT_EQ(pad(high[0][0], 30), pad(injection_fixture("apostrophes.txt"), 30));
}

// A read the database itself refuses leaves nothing behind: the same read
// statement, run again after a miss and the refusal, finds its row. The
// session's refusal of the undefined bytes is lifted so that one reaches
// the server, which answers 22P05 (error 150).
TEST_P(OdbcInjection, AReadTheDatabaseRefusedLeavesNoStateBehind) {
  if (GetParam() != Source::POSTGRES) GTEST_SKIP() << "SQLite keeps every byte";
  OdbcConn* c = sql_odbc_conn(a_.conn);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->unstorable[0x9D >> 3] & (1u << (0x9D & 7)), 0) << "code page 1252 has no 0x9D";
  std::memset(c->unstorable, 0, sizeof c->unstorable);
  ASSERT_EQ(a_.send_text(2, pad("ab", 30) + pad("one", 30) + "        1.00"), 0u);
  EXPECT_EQ(a_.read(5, 0, pad("zz", 30)), 0x40000100u);
  EXPECT_EQ(a_.read(5, 0, pad("\x9D", 30)), 0x40200000u);
  ASSERT_EQ(a_.send_text(3, pad("ab", 30) + pad("two", 30) + "        1.00"), 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(a_.read(5, 0, pad("ab", 30)), 0u);
    EXPECT_EQ(a_.record().substr(30, 30), pad("two", 30));
  }
}

TEST_P(OdbcInjection, GroupedNumbersAndQuotedNames) {
  const std::string amount = injection_fixture("numeric_comma.txt");
  EXPECT_EQ(a_.send_text(2, pad("N1", 30) + pad("x", 30) + std::string(12 - amount.size(), ' ') + amount), 0u);
  const auto rows = raw_->query("SELECT \"AMOUNT\" FROM \"VALS\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::stod(rows[0][0]), 1234.56);
  EXPECT_EQ(a_.read(5, 0, pad("N1", 30)), 0u);
  EXPECT_EQ(a_.record().substr(60), "     1234.56");
  // Not a number at all: refused, nothing sent.
  EXPECT_EQ(a_.send_text(2, pad("N2", 30) + pad("x", 30) + "  12;DROP 1 "), 0x40080000u);
  EXPECT_EQ(raw_->query("SELECT \"AMOUNT\" FROM \"VALS\"").size(), 1u);
  // A field name holding a quote is refused at open.
  Chan b(4);
  ASSERT_TRUE(b.connect(GetParam()));
  EXPECT_EQ(b.send(0, open_payload("VALS", "", {{injection_fixture("quote_field_name.txt"), 30, 0, 0, 0, 0x40}}, {})),
            0x40200000u);
  EXPECT_EQ(b.send(14, open_payload("VALS\"; --", "", fields_, {})), 0x40200000u);
  b.close();
}

INSTANTIATE_TEST_SUITE_P(Both, OdbcInjection, ::testing::Values(Source::SQLITE, Source::POSTGRES),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           return std::string(i.param == Source::SQLITE ? "SQLite" : "PostgreSQL");
                         });

}  // namespace
}  // namespace odbc_test
