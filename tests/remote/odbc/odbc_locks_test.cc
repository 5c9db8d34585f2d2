// Locking reads and transactions on two channels, the caches counted
// through the entry table, the date types and a time column on both data
// sources.
#include <chrono>
#include <cstring>

#include "files/native.h"
#include "values/date.h"
#include "tests/remote/odbc/odbc_world.h"

namespace odbc_test {
namespace {

// Checks row locks, transactions, statement reuse and date conversion on PostgreSQL and SQLite.
// The lock tests run two channels against one PostgreSQL table while a separate raw connection
// counts the sessions left in an open transaction. The cache tests swap entries of g_odbc for
// counting wrappers that pass the call on to the saved table, so a test can zero s_counts, send a
// request and see what it cost in driver calls. Both fixtures drop their table before a channel
// opens it, and close their channels before the table state is reset.
std::string pad(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

// A record is 16 bytes, CUST in the first 6 and NAME in the next 10. pad brings a part to exactly
// its width, cutting it if it is longer, so the offsets hold.
const std::vector<Field> FIELDS = {{"CUST", 6, 0, 0, 0, 0x40}, {"NAME", 10}};

class OdbcLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ODBC_REQUIRE(source_missing(Source::POSTGRES));
    raw_ = std::make_unique<Raw>(Source::POSTGRES);
    raw_->exec("DROP TABLE \"LOCKS\"");
    // The setting is global, so the old value is kept for TearDown. At 1, a read blocked by the
    // other channel's lock is expected to last about a second.
    waitlock_ = g_waitlock;
    g_waitlock = 1;
    ASSERT_TRUE(a_.connect(Source::POSTGRES));
    ASSERT_TRUE(b_.connect(Source::POSTGRES));
    // The table was just dropped, so A's request 14 has to come first; B's request 0 then opens
    // what it made.
    ASSERT_EQ(a_.send(14, open_payload("LOCKS", "", FIELDS, {})), 0u);
    ASSERT_EQ(b_.send(0, open_payload("LOCKS", "", FIELDS, {})), 0u);
    ASSERT_EQ(a_.send_text(2, pad("K1", 6) + pad("ONE", 10)), 0u);
    ASSERT_EQ(a_.send_text(2, pad("K2", 6) + pad("TWO", 10)), 0u);
  }
  void TearDown() override {
    if (a_.conn != 0) a_.close();
    if (b_.conn != 0) b_.close();
    sql_table_reset_all();
    g_waitlock = waitlock_;
  }
  // A session running this query is active, so raw_ does not count itself. The count spans the
  // whole server, and the expected numbers hold only while no other client sits idle in a
  // transaction. No row gives -1, which matches no expected count.
  int idle_in_transaction() {
    const auto r = raw_->query("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction'");
    return r.empty() ? -1 : std::stoi(r[0][0]);
  }
  std::unique_ptr<Raw> raw_;
  Chan a_{1};
  Chan b_{2};
  uint8_t waitlock_ = 0;
};

TEST_F(OdbcLocks, ALockingReadHoldsItsRowUntilTheNextRequest) {
  EXPECT_EQ(idle_in_transaction(), 0);
  EXPECT_EQ(a_.read(205, 0, "K1    "), 0u);
  EXPECT_EQ(idle_in_transaction(), 1);
  EXPECT_EQ(a_.read(55, 0, "K1    "), 0u);  // the key-only form keeps the hold
  EXPECT_EQ(a_.read(205, 0, "K1    "), 0u);  // the same key goes on holding
  // A steady clock keeps a change of system time out of the measurement; the 0.95 bound leaves 50
  // ms of slack under one second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b_.read(205, 0, "K1    "), 0x40002000u);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.95);
  EXPECT_EQ(err_flags_to_basic(0x40002000u), 32767);  // error 0, busy
  EXPECT_EQ(b_.buf[1], 10);
  // B may lock another row meanwhile.
  EXPECT_EQ(b_.read(205, 0, "K2    "), 0u);
  EXPECT_EQ(b_.read(5, 0, "K2    "), 0u);  // and lets it go
  // A's next READ lets the row go.
  EXPECT_EQ(a_.read(5, 0, "K2    "), 0u);
  // Zero needs both releases: B's plain read gave up K2 and A's gave up K1.
  EXPECT_EQ(idle_in_transaction(), 0);
  EXPECT_EQ(b_.read(205, 0, "K1    "), 0u);
  // A locking read of another key lets B's first row go.
  EXPECT_EQ(b_.read(205, 0, "K2    "), 0u);
  // This succeeds only if B really let K1 go when it locked K2; otherwise A would get the busy
  // error.
  EXPECT_EQ(a_.read(205, 0, "K1    "), 0u);
  EXPECT_EQ(b_.read(5, 0, "K1    "), 0u);  // a plain read never waits
  EXPECT_EQ(a_.send_text(3, pad("K1", 6) + pad("UNO", 10)), 0u);  // the update ends A's hold
  EXPECT_EQ(b_.send(1), 0u);  // a close rolls B back
  EXPECT_EQ(a_.read(205, 0, "K2    "), 0u);
}

TEST_F(OdbcLocks, NothingWaitsInATransactionAndChangesShowAtOnce) {
  EXPECT_EQ(a_.read(12, 0), 0u);
  EXPECT_EQ(a_.read(6, 0), 0u);
  EXPECT_EQ(a_.send_text(2, pad("K3", 6) + pad("THREE", 10)), 0u);
  EXPECT_EQ(idle_in_transaction(), 0);
  EXPECT_EQ(a_.send_text(4, "K2    "), 0u);
  // PostgreSQL hides uncommitted changes from other sessions, so B missing K2 and finding K3
  // proves that A's delete and insert were both committed.
  EXPECT_EQ(b_.read(5, 0, "K2    "), 0x40000100u);
  EXPECT_EQ(b_.read(5, 0, "K3    "), 0u);
  EXPECT_EQ(a_.read(205, 0, "K9    "), 0x40000100u);  // a failed locking read holds nothing
  EXPECT_EQ(idle_in_transaction(), 0);
  // Request 55 keeps a hold that is already there, but starts none of its own.
  EXPECT_EQ(a_.read(55, 0, "K3    "), 0u);  // nor does a key-only read
  EXPECT_EQ(a_.read(62, 0, "      "), 0u);
  EXPECT_EQ(idle_in_transaction(), 0);
}

TEST(OdbcLocksSqlite, ALockingReadIsADatabaseError) {
  ODBC_REQUIRE(source_missing(Source::SQLITE));
  fresh_sqlite("locks");
  Chan a(1);
  ASSERT_TRUE(a.connect(Source::SQLITE));
  ASSERT_EQ(a.send(14, open_payload("LOCKS", "", FIELDS, {})), 0u);
  ASSERT_EQ(a.send_text(2, pad("K1", 6) + pad("ONE", 10)), 0u);
  EXPECT_EQ(a.read(205, 0, "K1    "), 0x40200000u);
  // The refused lock must leave the channel usable, so a plain read of the same row still works.
  EXPECT_EQ(a.read(5, 0, "K1    "), 0u);
  a.close();
  sql_table_reset_all();
}

// ---- caching ----------------------------------------------------------------
struct Counts {
  int execute = 0, fetch = 0, prepare = 0, col_attributes = 0, type_info = 0;
  std::vector<std::string> prepared;
};
Counts s_counts;
// The wrappers call through this copy; going through g_odbc would bring them back to themselves
// without end.
OdbcApi s_real;
SQLRETURN count_execute(SQLHSTMT s) {
  ++s_counts.execute;
  return s_real.SQLExecute(s);
}
SQLRETURN count_fetch(SQLHSTMT s) {
  ++s_counts.fetch;
  return s_real.SQLFetch(s);
}
SQLRETURN count_prepare(SQLHSTMT s, SQLCHAR* t, SQLINTEGER n) {
  ++s_counts.prepare;
  // With SQL_NTS the text ends at its zero byte; otherwise n gives the length and no terminator
  // can be relied on.
  s_counts.prepared.emplace_back(reinterpret_cast<char*>(t), n == SQL_NTS ? std::strlen(reinterpret_cast<char*>(t)) : static_cast<size_t>(n));
  return s_real.SQLPrepare(s, t, n);
}
SQLRETURN count_col_attributes(SQLHSTMT s, SQLUSMALLINT c, SQLUSMALLINT f, SQLPOINTER p, SQLSMALLINT m,
                               SQLSMALLINT* l, SQLLEN* v) {
  ++s_counts.col_attributes;
  return s_real.SQLColAttributes(s, c, f, p, m, l, v);
}
SQLRETURN count_type_info(SQLHSTMT s, SQLSMALLINT t) {
  ++s_counts.type_info;
  return s_real.SQLGetTypeInfo(s, t);
}

class OdbcCaches : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    ODBC_REQUIRE(source_missing(GetParam()));
    if (GetParam() == Source::SQLITE) fresh_sqlite("caches");
    Raw(GetParam()).exec("DROP TABLE \"CACHED\"");
    // The copy must come before the assignments below, or s_real would hold the wrappers
    // themselves.
    s_real = g_odbc;
    g_odbc.SQLExecute = count_execute;
    g_odbc.SQLFetch = count_fetch;
    g_odbc.SQLPrepare = count_prepare;
    g_odbc.SQLColAttributes = count_col_attributes;
    g_odbc.SQLGetTypeInfo = count_type_info;
    ASSERT_TRUE(a_.connect(GetParam()));
  }
  void TearDown() override {
    if (a_.conn != 0) a_.close();
    sql_table_reset_all();
    // Restored last, so the close and reset above still run through the wrappers, which need
    // s_real intact.
    g_odbc = s_real;
  }
  Chan a_{5};
};

TEST_P(OdbcCaches, ARepeatedReadPreparesAndDescribesNothing) {
  const std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"NAME", 10}, {"DUE", 6, 0, 0, 5}};
  ASSERT_EQ(a_.send(14, open_payload("CACHED", "", f, {})), 0u);
  // Zeroed after the open, so that statements prepared by the open itself are not counted.
  s_counts = Counts{};
  ASSERT_EQ(a_.send_text(2, pad("K1", 6) + pad("ONE", 10) + "031526101500"), 0u);
  ASSERT_EQ(a_.send_text(2, pad("K2", 6) + pad("TWO", 10) + "041526101500"), 0u);
  for (const std::string& text : s_counts.prepared) EXPECT_EQ(text.find("SELECT * FROM"), std::string::npos) << text;
  EXPECT_EQ(s_counts.prepare, 1);  // one INSERT for both rows
  EXPECT_EQ(s_counts.type_info, 0);
  // This first read may prepare its statement; the counts are zeroed after it, so the read of K2
  // shows the cost of a repeat alone.
  ASSERT_EQ(a_.read(5, 0, "K1    "), 0u);
  s_counts = Counts{};
  ASSERT_EQ(a_.read(5, 0, "K2    "), 0u);
  EXPECT_EQ(a_.record(), pad("K2", 6) + pad("TWO", 10) + "041526101500");
  EXPECT_EQ(s_counts.execute, 1);
  EXPECT_EQ(s_counts.fetch, 1);
  EXPECT_EQ(s_counts.prepare, 0);
  EXPECT_EQ(s_counts.col_attributes, 0);
  EXPECT_EQ(s_counts.type_info, 0);
}

TEST_P(OdbcCaches, EveryDateTypeIsWrittenComparedAndReadBack) {
  sys_clock_set(1773576000);  // 2026
  g_date_order = 'M';
  // Dates of types 1, 2, 4, 5 (with and without a time) and 6; key 1 on D6.
  const std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"D1", 6, 0, 0, 1}, {"D2", 6, 0, 0, 2},
                                {"D4", 5, 0, 0, 4},          {"D5", 6, 0, 0, 5}, {"D5S", 4, 0, 0, 5},
                                {"D6", 6, 0, 0, 6}};
  // Fields are numbered from 1 here: key 0 is on field 1, CUST, and key 1 on field 7, D6.
  ASSERT_EQ(a_.send(14, open_payload("CACHED", "", f, {{0, {{1, 0, 0, 0}}}, {1, {{7, 0, 0, 0}}}})), 0u);
  // A type 5 field of width 6 takes 12 characters, date and time, while D5S with width 4 takes
  // only the 6 of the date. In D4, 24060 is day 60 of 2024, 29 February (31 + 29).
  const std::string r1 = pad("A", 6) + "031526" + "260315" + "24060" + "123199235959" + "010280" + "070426";
  const std::string r2 = pad("B", 6) + "022924" + "991231" + "99365" + "010100000000" + "123199" + "070326";
  // D6 stays filled so that the row has a place in key 1, after the other two.
  const std::string blank = pad("C", 6) + std::string(6 + 6 + 5 + 12 + 6, ' ') + "123126";
  for (const std::string& r : {r1, r2, blank}) ASSERT_EQ(a_.send_text(2, r), 0u) << r;
  for (const std::string& r : {r1, r2, blank}) {
    EXPECT_EQ(a_.read(5, 0, r.substr(0, 6)), 0u);
    EXPECT_EQ(a_.record(), r);
  }
  // Compared as dates, not as text: 07/03/26 comes before 07/04/26.
  EXPECT_EQ(a_.read(12, 1), 0u);
  EXPECT_EQ(a_.record().substr(0, 1), "B");
  // Key 1 runs B 070326, A 070426, C 123126. Request 8 looks strictly above the value, so it skips
  // B and gives A; request 10 looks strictly below it and finds nothing.
  EXPECT_EQ(a_.read(8, 1, "070326"), 0u);
  EXPECT_EQ(a_.record().substr(0, 1), "A");
  EXPECT_EQ(a_.read(10, 1, "070326"), 0x40000400u);
  const auto nulls = Raw(GetParam()).query("SELECT \"CUST\" FROM \"CACHED\" WHERE \"D5\" IS NULL");
  ASSERT_EQ(nulls.size(), 1u);  // a blank date is NULL
  EXPECT_EQ(nulls[0][0].substr(0, 1), "C");
  sys_clock_release();
}

TEST_P(OdbcCaches, ATimeColumnIsCopiedAsItComes) {
  Raw raw(GetParam());
  ASSERT_TRUE(raw.exec("CREATE TABLE \"CACHED\" (\"CUST\" CHAR(6), \"AT\" TIME)")) << raw.error;
  ASSERT_TRUE(raw.exec("INSERT INTO \"CACHED\" VALUES ('T1    ', '10:15:30')")) << raw.error;
  const std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"AT", 6, 0, 0, 6}};
  ASSERT_EQ(a_.send(0, open_payload("CACHED", "", f, {})), 0u);
  ASSERT_EQ(a_.read(5, 0, "T1    "), 0u);
  // TIME_STRUCT is three 16-bit numbers, 6 bytes, exactly the width of AT. The record holds those
  // raw bytes, not digits, so the expected value is built from the struct's memory.
  TIME_STRUCT t{10, 15, 30};
  EXPECT_EQ(a_.record(), pad("T1", 6) + std::string(reinterpret_cast<const char*>(&t), sizeof t));
}

INSTANTIATE_TEST_SUITE_P(Both, OdbcCaches, ::testing::Values(Source::SQLITE, Source::POSTGRES),
                         [](const ::testing::TestParamInfo<Source>& i) {
                           // Names must be unique within the suite; a third source would also be
                           // called PostgreSQL here and needs its own branch.
                           return std::string(i.param == Source::SQLITE ? "SQLite" : "PostgreSQL");
                         });

}  // namespace
}  // namespace odbc_test
