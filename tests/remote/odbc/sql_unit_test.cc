// Statement generation and the conversions, without a data source.
#include <cstring>

#include "remote/sql_run.h"
#include "values/date.h"
#include "tests/remote/odbc/odbc_world.h"

namespace odbc_test {
namespace {

// Builds the table that most generator tests work on by packing fields and keys into an open
// payload and parsing it, so the state has the form an OPEN gives it. The parse is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value; after a failed parse
// the tests still run on whatever state came back.
SqlTableState table_state() {
  const std::vector<Field> f = {
      {"CUST", 6, 0, 0, 0, 0x40}, {"NAME", 10}, {"REGION", 2}, {"SEQ", 3, 0, 1}, {"DUE", 6, 0, 0, 5},
  };
  // A segment gives the field number counted from one, a descending flag, then a start and a
  // length, where 0,0 takes the whole field. Key 1 takes three characters of NAME from the second,
  // which the reads show as SUBSTRING("NAME",2,3); key 2 descends on SEQ.
  const std::vector<KeyDesc> k = {
      {0, {{1, 0, 0, 0}}},
      {1, {{2, 0, 2, 3}}},
      {2, {{3, 0, 0, 0}, {4, 1, 0, 0}, {2, 0, 0, 0}}},
  };
  SqlTableState st;
  const std::vector<uint8_t> p = open_payload("T", "", f, k);
  EXPECT_EQ(sql_table_parse_open(p.data(), p.size(), 64, &st), 0u);
  return st;
}

SqlValue text(const std::string& t) {
  SqlValue v;
  v.text = t;
  return v;
}
SqlValue null() {
  SqlValue v;
  v.null = 1;
  return v;
}

// The text ends in a "Values:" line listing the bound values in order. A statement that binds
// nothing has no such line.
std::string shown(const SqlStatement& s) { return sql_debug_text(s); }

TEST(SqlGen, ReadsTable) {
  const SqlTableState st = table_state();
  const std::string cols = "SELECT \"CUST\",\"NAME\",\"REGION\",\"SEQ\",\"DUE\" FROM \"T\"";
  struct Case {
    int code;
    uint32_t key_no;
    // The number of leading key segments compared. All but the last of them use equality and the
    // last takes the operator of the code; key values past this count are not bound.
    int nsegs;
    SqlRow key;
    int lock;
    std::string want;
  };
  // A descending segment turns its operator round: code 9 reads forward, yet compares SEQ with <=,
  // and code 11 reads backward with >=. Backward reads (10, 11, 13) also reverse every ORDER BY
  // term. Where the key is not CUST itself, CUST is added as the last term, so rows with equal
  // keys keep a fixed order.
  const std::vector<Case> cases = {
      {5, 0, 1, {text("C1    ")}, 0, cols + " WHERE \"CUST\" = ?\nValues: 'C1    '"},
      {22, 0, 1, {text("C1    ")}, 1,
       "SELECT \"CUST\" FROM \"T\" WHERE \"CUST\" = ? ORDER BY \"CUST\" FOR UPDATE\nValues: 'C1    '"},
      {5, 0, 1, {text("C1    ")}, 2,
       cols + " WHERE \"CUST\" = ? FOR UPDATE OF \"CUST\",\"NAME\",\"REGION\",\"SEQ\",\"DUE\"\nValues: 'C1    '"},
      {8, 2, 3, {text("NE"), text("2"), text("BEN       ")}, 0,
       cols + " WHERE \"REGION\" = ? AND \"SEQ\" = ? AND \"NAME\" > ? ORDER BY \"REGION\",\"SEQ\" DESC,\"NAME\",\"CUST\""
              "\nValues: 'NE', '2', 'BEN       '"},
      {9, 2, 2, {text("NE"), text("2"), text("BEN       ")}, 0,
       cols + " WHERE \"REGION\" = ? AND \"SEQ\" <= ? ORDER BY \"REGION\",\"SEQ\" DESC,\"NAME\",\"CUST\"\nValues: 'NE', '2'"},
      {10, 2, 1, {text("NE"), text("2"), text("BEN       ")}, 0,
       cols + " WHERE \"REGION\" < ? ORDER BY \"REGION\" DESC,\"SEQ\",\"NAME\" DESC,\"CUST\" DESC\nValues: 'NE'"},
      {11, 2, 2, {text("NE"), text("2"), text("BEN       ")}, 0,
       cols + " WHERE \"REGION\" = ? AND \"SEQ\" >= ? ORDER BY \"REGION\" DESC,\"SEQ\",\"NAME\" DESC,\"CUST\" DESC"
              "\nValues: 'NE', '2'"},
      {12, 0, 1, {}, 0, cols + " WHERE \"CUST\" > ? ORDER BY \"CUST\"\nValues: ''"},
      {12, 2, 3, {}, 0, cols + " ORDER BY \"REGION\",\"SEQ\" DESC,\"NAME\",\"CUST\""},
      {13, 0, 1, {}, 0, cols + " ORDER BY \"CUST\" DESC"},
      {8, 1, 1, {text("BCD")}, 0,
       cols + " WHERE { fn SUBSTRING(\"NAME\",2,3) } > ? ORDER BY { fn SUBSTRING(\"NAME\",2,3) },\"CUST\"\nValues: 'BCD'"},
      {5, 0, 1, {null()}, 0, cols + " WHERE \"CUST\" IS NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(sql_gen_read(st, c.code, c.key_no, c.nsegs, c.key, c.lock, '"')), c.want);
  }
}

TEST(SqlGen, ChangesBindEveryValueAndQuoteEveryName) {
  const SqlTableState st = table_state();
  SqlValue due;
  due.ts = TIMESTAMP_STRUCT{2026, 3, 15, 10, 15, 0, 0};
  // The first two values carry quotes and SQL text, which must show up among the bound values and
  // not in the statement. The null is written as NULL and takes no marker, so five columns bind
  // four values; the update binds CUST once more for its WHERE and so has five.
  const SqlRow row = {text("'); DROP TABLE \"T\"; --"), text("O'NEIL"), null(), text("1234.56"), due};
  EXPECT_EQ(shown(sql_gen_insert(st, row, '"')),
            "INSERT INTO \"T\" VALUES (?,?,NULL,?,?)\nValues: '''); DROP TABLE \"T\"; --', 'O''NEIL', '1234.56', "
            "{ts '2026-03-15 10:15:00'}");
  EXPECT_EQ(shown(sql_gen_update(st, row, '"')),
            "UPDATE \"T\" SET \"CUST\"=?,\"NAME\"=?,\"REGION\"=NULL,\"SEQ\"=?,\"DUE\"=? WHERE \"CUST\" = ?\nValues: "
            "'''); DROP TABLE \"T\"; --', 'O''NEIL', '1234.56', {ts '2026-03-15 10:15:00'}, '''); DROP TABLE \"T\"; --'");
  // In SQL a comparison "= NULL" matches no row, so a null key has to become IS NULL with nothing
  // bound.
  SqlRow null_key = row;
  null_key[0] = null();
  EXPECT_EQ(sql_gen_update(st, null_key, '"').text.substr(sql_gen_update(st, null_key, '"').text.find(" WHERE")),
            " WHERE \"CUST\" IS NULL");
  EXPECT_EQ(shown(sql_gen_delete(st, {text("C1    ")}, '"')), "DELETE FROM \"T\" WHERE \"CUST\" = ?\nValues: 'C1    '");
  EXPECT_EQ(sql_gen_delete(st, {null()}, '"').text, "DELETE FROM \"T\" WHERE \"CUST\" IS NULL");
}

// One statement makes the table and one more makes each key's index, hence four for three keys.
// Only key 0 is unique. The index on NAME covers the whole column although key 1 uses a part of
// it, and SEQ is indexed without DESC.
TEST(SqlGen, CreateNamesEveryIndexApartFromItsTable) {
  SqlTableState st = table_state();
  st.cols[1].not_null = 1;
  SqlTypeNames t;
  t.numeric = "numeric";
  t.date = "timestamp";
  t.long_text = "text";
  const std::vector<SqlStatement> s = sql_gen_create(st, t, 1, '"');
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].text,
            "CREATE TABLE \"T\" (\"CUST\" CHAR(6),\"NAME\" CHAR(10) NOT NULL,\"REGION\" CHAR(2),\"SEQ\" numeric,"
            "\"DUE\" timestamp)");
  EXPECT_EQ(s[1].text, "CREATE UNIQUE INDEX \"I_T_0\" ON \"T\" (\"CUST\")");
  EXPECT_EQ(s[2].text, "CREATE INDEX \"I_T_1\" ON \"T\" (\"NAME\")");
  EXPECT_EQ(s[3].text, "CREATE INDEX \"I_T_2\" ON \"T\" (\"REGION\",\"SEQ\",\"NAME\")");
  // NAME is still marked not_null here; the third argument alone decides whether that reaches the
  // statement.
  EXPECT_EQ(sql_gen_create(st, t, 0, '"')[0].text.find("NOT NULL"), std::string::npos);
}

TEST(SqlGen, OpenPayloadsAreCheckedBeforeUse) {
  // The last number of QTY repeats it three times, so the columns are CUST, three for QTY, and
  // NOTE: five in all. Keys name fields but the state holds column indexes from zero, so field 3
  // becomes column 4 and field 2 the first QTY column, 1.
  const std::vector<Field> f = {{"CUST", 6, 0, 0, 0, 0x40}, {"QTY", 2, 0, 0, 0, 0x10, 3}, {"NOTE", 4}};
  SqlTableState st;
  std::vector<uint8_t> p = open_payload("T", "T.TXT", f, {{0, {{3, 0, 0, 0}}}, {1, {{2, 0, 0, 0}}}});
  ASSERT_EQ(sql_table_parse_open(p.data(), p.size(), 64, &st), 0u);
  ASSERT_EQ(st.cols.size(), 5u);
  EXPECT_EQ(st.cols[2].name, "QTY_2");
  EXPECT_EQ(st.keys[0].seg[0].col, 4);  // NOTE, after the three QTY columns
  EXPECT_EQ(st.keys[1].seg[0].col, 1);
  EXPECT_EQ(st.text_table, "");         // no text-link field
  struct Bad {
    const char* what;
    std::vector<uint8_t> payload;
    ErrorFlagWord want;
  };
  std::vector<uint8_t> cut = p;
  cut.resize(p.size() - 3);
  std::vector<uint8_t> marker = p;
  // Each of the two one-segment keys takes nine bytes at the end of the payload, so the first one
  // starts 18 bytes from the end.
  marker[marker.size() - 18] = 0xFE;  // the first key's FF FF
  // Names end up between double quotes in the statements, so one that holds a quote is refused at
  // the open. A well-formed payload that merely lacks a key gets a status of its own.
  const std::vector<Bad> bad = {
      {"cut short", cut, 0x40200000},
      {"no marker", marker, 0x40200000},
      {"a quote in a name", open_payload("T", "", {{"CU\"ST", 6, 0, 0, 0, 0x40}}, {}), 0x40200000},
      {"a quote in the table", open_payload("T\"X", "", {{"CUST", 6, 0, 0, 0, 0x40}}, {}), 0x40200000},
      {"no key field", open_payload("T", "", {{"CUST", 6}}, {}), 0x40000100},
      {"empty", {}, 0x40200000},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    SqlTableState s;
    EXPECT_EQ(sql_table_parse_open(b.payload.data(), b.payload.size(), 64, &s), b.want);
  }
}

TEST(SqlGen, ATextPastTheStatementBufferIsRefused) {
  capture_boxes();
  SqlTableState st;
  OdbcConn conn{};
  SqlStatement s;
  // The seven characters of "SELECT " put the text past SQL_TEXT_MAX whatever that limit is.
  s.text = "SELECT " + std::string(SQL_TEXT_MAX, 'x');
  g_io_status = 0;
  EXPECT_EQ(sql_run_prepare(&st, &conn, s, 0), -1);
  EXPECT_EQ(g_io_status, 0x40200000u);
  // ASSERT, since the lines below index the first box.
  ASSERT_EQ(boxes().texts.size(), 1u);
  EXPECT_EQ(boxes().texts[0], "Generated SQL Statement Too Long!");
  EXPECT_EQ(boxes().captions[0], "SQL Error");
}

TEST(SqlConvert, NumbersTable) {
  struct Case {
    const char* number;
    uint8_t kind;
    uint8_t nibble;
    int width;
    const char* want;
  };
  // The nibble is the number of decimals plus one: 3 gives two decimals, 1 gives none. Surplus
  // decimals are cut, not rounded, so 12.567 becomes 12.56.
  const Case cases[] = {
      {"-42", 3, 1, 6, "-00042"},      // numeric kind: the sign first, zeros
      {"-42", 0, 1, 6, "   -42"},      // text kind: blanks
      {"12", 0, 3, 8, "   12.00"},     // integer text meeting decimals
      {"12.5", 0, 3, 8, "   12.50"},
      {"12.567", 0, 3, 8, "   12.56"},
      {"7.9", 0, 1, 4, "   7"},        // no decimals: the fraction cut
      {"-0.00", 0, 3, 6, "  0.00"},    // no negative zero
      {"123456789", 0, 1, 4, "1234"},  // too long: the first w characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    uint8_t d[13] = {};
    d[0] = static_cast<uint8_t>(c.width);
    // The kind sits in bits 1 to 3 and the nibble in the upper four: kind 3 with nibble 1 gives
    // 0x16.
    d[1] = static_cast<uint8_t>(((c.kind & 7) << 1) | (c.nibble << 4));
    EXPECT_EQ(sql_number_to_text(c.number, d, c.width), c.want);
  }
  const SQLINTEGER l = -42;
  EXPECT_EQ(sql_number_from_c(SQL_C_LONG, &l, 2), "-42");
  // Unlike the text conversion above, a double is rounded to the scale: 1234.5678 gives 1234.57.
  const double v = 1234.5678;
  EXPECT_EQ(sql_number_from_c(SQL_C_DOUBLE, &v, 2), "1234.57");
  // Blanks around the number and the grouping commas are dropped before it is bound; text of
  // blanks alone counts as zero.
  EXPECT_EQ(sql_number_for_sql("  1,234.56", 10), "1234.56");
  EXPECT_EQ(sql_number_for_sql("     ", 5), "0");
  EXPECT_EQ(sql_number_for_sql(" -12 ", 5), "-12");
  EXPECT_EQ(sql_number_for_sql("12a", 3), "");
  EXPECT_EQ(sql_number_for_sql("1-2", 3), "");
  EXPECT_EQ(sql_number_for_sql("1.2.3", 5), "");
  EXPECT_EQ(sql_numeric_text_width(8, 0, 0), 8);
  EXPECT_EQ(sql_numeric_text_width(3, 3, 1), 8);
  EXPECT_EQ(sql_numeric_text_width(6, 6, 3), 14);
}

TEST(SqlConvert, DatesTableWithTheClockIn2026) {
  sys_clock_set(1773576000);  // 2026-03-15
  // The date order is global and is put back further down. The checks in between are all EXPECT: a
  // failing ASSERT would return early and leave the changed order and the set clock to later
  // tests.
  const uint8_t order = g_date_order;
  g_date_order = 'M';
  struct Case {
    const char* text;
    int date_type;
    int r;
    int year, month, day, hour;
    const char* back;  // the text written back
  };
  // Type 5 is month, day, year and time, 6 the same without the time, 2 year first, and 4 the year
  // with the day of the year. Day 60 is 31 + 29, February 29, in 2024, but March 1 in 2025. The
  // result is 1 for a date, 0 for blanks and -1 for an impossible one such as month 13, February
  // 30 or hour 25.
  const Case cases[] = {
      {"031580101500", 5, 1, 1980, 3, 15, 10, "031580101500"},
      {"031510000000", 5, 1, 2010, 3, 15, 0, "031510000000"},
      {"031526", 6, 1, 2026, 3, 15, 0, "031526"},
      {"260315", 2, 1, 2026, 3, 15, 0, "260315"},
      {"24060", 4, 1, 2024, 2, 29, 0, "24060"},  // day 60 of a year divisible by 4
      {"25060", 4, 1, 2025, 3, 1, 0, "25060"},
      {"      ", 6, 0, 0, 0, 0, 0, "      "},
      {"133126", 6, -1, 0, 0, 0, 0, nullptr},
      {"023026", 6, -1, 0, 0, 0, 0, nullptr},
      {"0315AB", 6, -1, 0, 0, 0, 0, nullptr},
      {"031526256000", 5, -1, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TIMESTAMP_STRUCT ts{};
    const size_t len = std::strlen(c.text);
    EXPECT_EQ(sql_date_from_text(c.text, len, c.date_type, &ts), c.r);
    // Rows without a date stop here; the refused ones have a null back, which must not be compared
    // with a string.
    if (c.r != 1) continue;
    EXPECT_EQ(ts.year, c.year);
    EXPECT_EQ(ts.month, c.month);
    EXPECT_EQ(ts.day, c.day);
    EXPECT_EQ(ts.hour, c.hour);
    EXPECT_EQ(sql_date_to_text(ts, c.date_type, static_cast<int>(len)), c.back);
  }
  // An all-zero timestamp is written as blanks over the full width, the reverse of reading blanks
  // as no date.
  EXPECT_EQ(sql_date_to_text(TIMESTAMP_STRUCT{}, 5, 12), std::string(12, ' '));
  // Date type 1 follows the date order both ways.
  g_date_order = 'D';
  TIMESTAMP_STRUCT ts{};
  // With order D the first pair is the day: 15, then month 03, then year 26.
  EXPECT_EQ(sql_date_from_text("150326", 6, 1, &ts), 1);
  EXPECT_EQ(ts.month, 3);
  EXPECT_EQ(sql_date_to_text(ts, 1, 6), "150326");
  g_date_order = order;
  EXPECT_EQ(sql_full_year(80), 1980);
  EXPECT_EQ(sql_full_year(10), 2010);
  EXPECT_EQ(sql_full_year(26), 2026);
  // With the clock in 2026 the century changes fifty years ahead: 76 is still 2076, while 77 falls
  // back to 1977.
  EXPECT_EQ(sql_full_year(76), 2076);
  EXPECT_EQ(sql_full_year(77), 1977);
  sys_clock_set(2524608000);  // 2050-01-01: c = 50
  EXPECT_EQ(sql_full_year(49), 1949);
  EXPECT_EQ(sql_full_year(99), 1999);
  EXPECT_EQ(sql_full_year(0), 2000);
  sys_clock_release();
}

}  // namespace
}  // namespace odbc_test
