// The ODBC layer through a fake entry table: the translator of return
// codes and diagnostic records, the connection strings, a driver manager
// that is not there, and the log file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "language/program_store.h"
#include "interpreter/cursor.h"
#include "interpreter/os_env.h"
#include "remote/remote.h"
#include "tests/remote/odbc/odbc_world.h"
#include "tests/support/test_temp.h"

namespace odbc_test {
namespace {

struct Record {
  const char* state;
  long native;
  const char* message;
};
// The records waiting to be fetched, oldest first. Each SQLError call takes one, so what is left
// shows how far the caller read.
std::deque<Record> s_records;

// Ignores the handles and hands out the next record of s_records. SQL_NO_DATA_FOUND on an empty
// queue is what ends the caller's loop.
SQLRETURN fake_error(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR* state, SQLINTEGER* native, SQLCHAR* msg, SQLSMALLINT cap,
                     SQLSMALLINT* len) {
  if (s_records.empty()) return SQL_NO_DATA_FOUND;
  const Record r = s_records.front();
  s_records.pop_front();
  // Six bytes are the five characters of an SQL state and its terminator, so a state in the tables
  // must be exactly five long.
  std::memcpy(state, r.state, 6);
  *native = static_cast<SQLINTEGER>(r.native);
  // The text is cut to the caller's buffer, while the length reported below is that of the uncut
  // message.
  std::snprintf(reinterpret_cast<char*>(msg), static_cast<size_t>(cap), "%s", r.message);
  *len = static_cast<SQLSMALLINT>(std::strlen(r.message));
  return SQL_SUCCESS;
}
SQLRETURN fake_free_stmt(SQLHSTMT, SQLUSMALLINT) { return SQL_SUCCESS; }

// Replaces two entries of the ODBC table and saves the whole of it, so a test may replace more.
// The tests run inside a temporary directory because the log is opened by a relative name.
class OdbcFake : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_odbc;
    saved_errors_ = g_odbc_errors;
    g_odbc.SQLError = fake_error;
    g_odbc.SQLFreeStmt = fake_free_stmt;
    s_records.clear();
    capture_boxes();
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    // If the old directory cannot be read, the name is left empty and TearDown() does not try to
    // go back.
    if (getcwd(old_cwd_, sizeof old_cwd_) == nullptr) old_cwd_[0] = 0;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    g_io_status = 0;
    std::memset(g_program_name, 0, sizeof g_program_name);
    std::memcpy(g_program_name, "PAYROLL", 7);
    g_line_no = 120;
  }
  void TearDown() override {
    g_odbc = saved_;
    g_odbc_errors = saved_errors_;
    g_sql_request_code = 0;
    g_odbc_log_cap = 1u << 20;
    // The process must leave the temporary directory here, because temp_ removes it when the
    // fixture is destroyed, after TearDown().
    if (old_cwd_[0] != 0 && chdir(old_cwd_) != 0) ADD_FAILURE() << "cannot go back";
  }
  // A log that does not exist gives an empty string, so a case that logs nothing simply counts
  // zero.
  static std::string log_text(const char* name = "odbcerr.log") {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  OdbcApi saved_{};
  int32_t saved_errors_ = 0;
  testsupport::TempDir temp_{"odbc-check"};  // removed with the fixture, on failure too
  std::string dir_;
  char old_cwd_[4096] = {};
};

// Each case sets the request code, the switches and the waiting records, makes one call and checks
// the result, the status word, the boxes and the log.
TEST_F(OdbcFake, CheckTranslatesCodesAndRecords) {
  struct Case {
    const char* what;
    SQLRETURN rc;
    // The request code decides what "no data" means: for an open (0) or create (14) it sets 0x800,
    // for the next row (6) or the last key (63) 0x400, and for a read by key (5) 0x100. It also
    // keeps a missing table on a drop (36) from raising a box.
    int code;
    std::vector<Record> records;
    // Bit 1 allows the message box and bit 4 the log, so 5 allows both and 0 neither.
    int errors;  // ODBCErrors
    ErrorFlagWord status;
    // Follows the return code and not the status word: "no data" and a warning answer 0 although
    // bits are set, while SQL_ERROR with state 00000 answers 1 with none set.
    int result;
    int boxes;
    // 2 for an error and 1 for SQL_SUCCESS_WITH_INFO; not looked at when no box is expected.
    int icon;  // of the first box
    int logged;
  };
  const std::vector<Case> cases = {
      {"success", SQL_SUCCESS, 5, {}, 5, 0, 0, 0, 0, 0},
      {"still executing", SQL_STILL_EXECUTING, 5, {}, 5, ERRF_TIMEOUT, 0, 0, 0, 0},
      {"no data on open", SQL_NO_DATA_FOUND, 0, {}, 5, 0x40000800, 0, 0, 0, 0},
      {"no data on create", SQL_NO_DATA_FOUND, 14, {}, 5, 0x40000800, 0, 0, 0, 0},
      {"no data on next", SQL_NO_DATA_FOUND, 6, {}, 5, 0x40000400, 0, 0, 0, 0},
      {"no data on key-only last", SQL_NO_DATA_FOUND, 63, {}, 5, 0x40000400, 0, 0, 0, 0},
      {"no data on read by key", SQL_NO_DATA_FOUND, 5, {}, 5, 0x40000100, 0, 0, 0, 0},
      {"an error", SQL_ERROR, 5, {{"HY000", 7, "boom"}}, 5, 0x40200000, 1, 1, 2, 1},
      {"a warning still goes on", SQL_SUCCESS_WITH_INFO, 5, {{"01000", 1, "warn"}}, 1, 0x40200000, 0, 1, 1, 0},
      {"01004 sets nothing", SQL_SUCCESS_WITH_INFO, 5, {{"01004", 0, "cut"}}, 5, 0, 0, 1, 1, 1},
      {"00000 never boxed, logged", SQL_ERROR, 5, {{"00000", 0, "fine"}}, 5, 0, 1, 0, 0, 1},
      {"no box without bit 1", SQL_ERROR, 5, {{"HY000", 7, "boom"}}, 4, 0x40200000, 1, 0, 0, 1},
      {"no log without bit 4", SQL_ERROR, 5, {{"HY000", 7, "boom"}}, 1, 0x40200000, 1, 1, 2, 0},
      {"S0002 on drop", SQL_ERROR, 36, {{"S0002", 0, "no table"}}, 5, 0x40200800, 1, 0, 0, 1},
      {"42P01 on drop", SQL_ERROR, 36, {{"42P01", 0, "no relation"}}, 5, 0x40200800, 1, 0, 0, 1},
      {"42S02 on drop", SQL_ERROR, 36, {{"42S02", 0, "no table"}}, 5, 0x40200800, 1, 0, 0, 1},
      {"S0002 elsewhere", SQL_ERROR, 5, {{"S0002", 0, "no table"}}, 5, 0x40200000, 1, 1, 2, 1},
      {"lock wait ran out", SQL_ERROR, 5, {{"55P03", 0, "lock"}}, 0, 0x40002000, 1, 0, 0, 0},
      {"deadlock", SQL_ERROR, 22, {{"40P01", 0, "deadlock"}}, 0, 0x40002000, 1, 0, 0, 0},
      {"query time-out", SQL_ERROR, 5, {{"HYT00", 0, "timeout"}}, 0, 0x40002000, 1, 0, 0, 0},
      {"open without records", SQL_ERROR, 0, {}, 5, 0x40000800, 1, 0, 0, 0},
      {"other without records", SQL_ERROR, 5, {}, 5, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is appended to, so the previous case's lines would be counted again if it stayed.
    unlink("odbcerr.log");
    capture_boxes();
    g_io_status = 0;
    g_sql_request_code = c.code;
    g_odbc_errors = c.errors;
    s_records.assign(c.records.begin(), c.records.end());
    EXPECT_EQ(sql_odbc_check(nullptr, nullptr, nullptr, c.rc), c.result);
    EXPECT_EQ(g_io_status, c.status);
    EXPECT_EQ(static_cast<int>(boxes().texts.size()), c.boxes);
    if (c.boxes > 0) {
      EXPECT_EQ(boxes().captions[0], "ODBC Error");
      EXPECT_EQ(boxes().icons[0], c.icon);
    }
    EXPECT_EQ(count(log_text(), "Program: PAYROLL Line:120 SQL State: "), c.logged);
  }
}

// Twelve records wait, with native errors 1 to 12, and the check stops after eleven. So the native
// error kept is 11 and one record stays in the queue; the bound keeps a driver that repeats its
// records from holding the loop forever.
TEST_F(OdbcFake, TwelveRecordsLogElevenAndKeepTheLastNativeError) {
  g_odbc_errors = 4;
  g_sql_request_code = 5;
  for (int i = 1; i <= 12; ++i) s_records.push_back({"HY000", i, "record"});
  EXPECT_EQ(sql_odbc_check(nullptr, nullptr, nullptr, SQL_ERROR), 1);
  EXPECT_EQ(count(log_text(), "SQL State: HY000\nNative: "), 11);
  EXPECT_EQ(g_sql_native_error, 11);
  EXPECT_EQ(s_records.size(), 1u);
  const std::string log = log_text();
  EXPECT_NE(log.find("Program: PAYROLL Line:120 SQL State: HY000\nNative: 1\nMessage: record\n"), std::string::npos);
}

TEST_F(OdbcFake, LogIsPrivateAndBegunAnewAtItsCap) {
  g_odbc_log_cap = 64;
  sql_odbc_log_append(std::string(50, 'a').c_str());
  struct stat st {};
  ASSERT_EQ(stat("odbcerr.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sql_odbc_log_append(std::string(30, 'b').c_str());  // still under the cap when opened
  // The cap of 64 is tested when the log is opened, not against the text to be added: at 50 bytes
  // the file still takes 30 more and reaches 80. The next call finds 80, moves the file to
  // odbcerr.log.1 and starts with "c".
  EXPECT_EQ(log_text().size(), 80u);
  sql_odbc_log_append("c");
  EXPECT_EQ(log_text(), "c");
  EXPECT_EQ(log_text("odbcerr.log.1").size(), 80u);
  ASSERT_EQ(stat("odbcerr.log", &st), 0);
  // The file made after the move is a new one, so its mode is checked again.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The user ends at the first slash, and later slashes belong to the password. A value with a
// character such as ';' or a brace is put in braces with each '}' doubled, so "a}b" becomes
// "{a}}b}" and "a;DRIVER=x" stays one password.
TEST(OdbcStrings, ConnectionStringsQuoteWhatWouldAddAttributes) {
  struct Case {
    const char* argument;
    const char* want;
  };
  const Case cases[] = {
      {"ACCT", "DSN=sales"},
      {"ACCT:bob", "DSN=sales;UID=bob"},
      {"ACCT:bob/secret", "DSN=sales;UID=bob;PWD=secret"},
      {"ACCT:bob/a;DRIVER=x", "DSN=sales;UID=bob;PWD={a;DRIVER=x}"},
      {"ACCT:bob/a}b", "DSN=sales;UID=bob;PWD={a}}b}"},
      {"ACCT:b{o/pw", "DSN=sales;UID={b{o};PWD=pw"},
      {"ACCT:/pw", "DSN=sales;UID=;PWD=pw"},
      {"ACCT:bob/pw/more", "DSN=sales;UID=bob;PWD=pw/more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(sql_odbc_connection_string("sales", c.argument, std::strlen(c.argument)), c.want);
    EXPECT_EQ(sql_odbc_entry_name_length(c.argument, std::strlen(c.argument)), 4u);
  }
}

TEST(OdbcStrings, ColumnNamesAreShortenedToTheirIndex) {
  EXPECT_EQ(sql_column_name("CUSTOMER-NAME       ", 20, 5, 10), "CUSTOMER05");
  EXPECT_EQ(sql_column_name("SHORT ", 6, 27, 10), "SHORT");
  // A name that reaches the limit of 10 keeps its first eight characters and gets the low byte of
  // its index in hexadecimal: 300 is 0x12C, hence 2C. Nine characters, as in the next case, stay
  // as they are, and trailing blanks do not count.
  EXPECT_EQ(sql_column_name("ABCDEFGHIJ", 10, 300, 10), "ABCDEFGH2C");
  EXPECT_EQ(sql_column_name("ABCDEFGHI", 9, 1, 10), "ABCDEFGHI");
  EXPECT_EQ(sql_identifier_ok("A_1$#"), 1);
  EXPECT_EQ(sql_identifier_ok("A\"B"), 0);
  EXPECT_EQ(sql_identifier_ok("A B"), 0);
  EXPECT_EQ(sql_identifier_ok(""), 0);
}

// A statement option refused with 01S02 (psqlODBC on SQL_CONCUR_LOCK)
// must not fail the channel's connection.
SQLRETURN ok_alloc(SQLHDBC, SQLHSTMT* out) {
  *out = reinterpret_cast<SQLHSTMT>(0x5);
  return SQL_SUCCESS;
}
SQLRETURN ok_alloc_conn(SQLHENV, SQLHDBC* out) {
  *out = reinterpret_cast<SQLHDBC>(0x3);
  return SQL_SUCCESS;
}
SQLRETURN ok_env(SQLHENV* out) {
  *out = reinterpret_cast<SQLHENV>(0x1);
  return SQL_SUCCESS;
}
SQLRETURN ok_connect_option(SQLHDBC, SQLUSMALLINT, SQLULEN) { return SQL_SUCCESS; }
SQLRETURN ok_driver_connect(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR* out, SQLSMALLINT, SQLSMALLINT* n,
                            SQLUSMALLINT) {
  std::strcpy(reinterpret_cast<char*>(out), "DSN=x");
  *n = 5;
  return SQL_SUCCESS;
}
SQLRETURN no_info(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) { return SQL_ERROR; }
int s_option_calls = 0;
// Each call queues its own record, so a check that translated the result would find 01S02 and set
// the status word.
SQLRETURN refusing_option(SQLHSTMT, SQLUSMALLINT, SQLULEN) {
  ++s_option_calls;
  s_records.push_back({"01S02", 0, "Option value changed"});
  return SQL_SUCCESS_WITH_INFO;
}
SQLRETURN ok_transact(SQLHENV, SQLHDBC, SQLUSMALLINT) { return SQL_SUCCESS; }
SQLRETURN ok_disconnect(SQLHDBC) { return SQL_SUCCESS; }

// The environment handle is cleared so that the connection is built from the faked entries alone.
// The fixture does not save this handle, so the test puts it back itself.
TEST_F(OdbcFake, RefusedStatementOptionsAreIgnored) {
  SQLHENV saved_env = g_odbc_env;
  g_odbc_env = nullptr;
  g_odbc.SQLAllocEnv = ok_env;
  g_odbc.SQLAllocConnect = ok_alloc_conn;
  g_odbc.SQLSetConnectOption = ok_connect_option;
  g_odbc.SQLDriverConnect = ok_driver_connect;
  g_odbc.SQLGetInfo = no_info;
  g_odbc.SQLAllocStmt = ok_alloc;
  g_odbc.SQLSetStmtOption = refusing_option;
  g_odbc.SQLTransact = ok_transact;
  g_odbc.SQLDisconnect = ok_disconnect;
  g_odbc.SQLFreeConnect = ok_disconnect;
  g_odbc_errors = 1;
  s_option_calls = 0;
  g_io_status = 0;
  EXPECT_EQ(sql_odbc_channel_connect_string("DSN=x"), 1);
  EXPECT_EQ(g_io_status, 0u);
  // SQLGetInfo fails in this test, so the limit is the value used when the driver reports none.
  EXPECT_EQ(g_cur_sql_stmt_limit, 30000u);
  // At least three options were tried, so the first refusal did not stop the others.
  EXPECT_GE(s_option_calls, 3);
  EXPECT_NE(g_cur_odbc_conn, 0u);
  EXPECT_EQ(g_cur_odbc_stmt, g_cur_odbc_conn);
  EXPECT_EQ(sql_odbc_close_channel(), 1);
  g_odbc_env = saved_env;
}

// Points the library name at a path that does not exist and works without the fixture, so it saves
// and restores the table, the library handle, the library name and the settings path itself.
TEST(OdbcUnbound, AMissingDriverManagerFailsTheDevLineAndEveryRequest) {
  const OdbcApi saved = g_odbc;
  void* const saved_lib = g_odbc_library;
  char saved_name[sizeof g_odbc_library_name];
  std::memcpy(saved_name, g_odbc_library_name, sizeof saved_name);
  g_odbc = OdbcApi{};
  g_odbc_library = nullptr;
  std::snprintf(g_odbc_library_name, sizeof g_odbc_library_name, "/nonexistent/libodbc.so.2");
  char saved_ini[sizeof g_path_settings_ini];
  std::memcpy(saved_ini, g_path_settings_ini, sizeof saved_ini);
  g_path_settings_ini[0] = 0;

  EXPECT_EQ(sql_odbc_bind_dll(), 0);
  EXPECT_EQ(g_odbc_menu_enabled, 0);
  DeviceEntry dev{};
  std::snprintf(dev.argument, sizeof dev.argument, "ACCT:bob/pw");
  // The length of "ACCT:bob/pw", which is stored apart from the text: 4 + 1 + 3 + 1 + 2.
  dev.argument_length = 11;
  ::testing::internal::CaptureStderr();
  // Answers 1 with the library missing, unlike sql_odbc_bind_dll() above, which answers 0.
  EXPECT_EQ(sql_odbc_connect(&dev), 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  EXPECT_NE(said.find("/nonexistent/libodbc.so.2"), std::string::npos);
  // The message must name the library but not show the password from the device's argument.
  EXPECT_EQ(said.find("pw"), std::string::npos);

  // The status word gathers bits as the channel layer's does: each call
  // starts from a clear one, whatever an earlier test left in it.
  g_cur_odbc_conn = 0;
  g_io_status = 0;
  EXPECT_EQ(sql_odbc_channel_connect_string("DSN=x"), 0);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_GENERAL);
  // A complete read request in ten bytes: the length 10, the code 5, the channel 1 and a four-byte
  // key number of 0, with no key text.
  uint8_t frame[64] = {0, 10, 0, 5, 0, 1, 0, 0, 0, 0};
  g_io_status = 0;
  sql_process_request(frame, sizeof frame, 5);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_GENERAL);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 103);
  SQLHENV const saved_env = g_odbc_env;
  sql_odbc_free_env();  // nothing bound: no call
  g_odbc_env = saved_env;

  std::memcpy(g_path_settings_ini, saved_ini, sizeof saved_ini);
  std::memcpy(g_odbc_library_name, saved_name, sizeof saved_name);
  g_odbc_library = saved_lib;
  g_odbc = saved;
  // Has to follow the restores: it shows that binding works again under the saved library name.
  EXPECT_EQ(sql_odbc_bind_dll(), 1);
}

}  // namespace
}  // namespace odbc_test
