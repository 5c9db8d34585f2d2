// The one translator of ODBC return codes and diagnostic records into
// status bits, with their boxes and the "odbcerr.log" entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "interpreter/cursor.h"
#include "language/program_store.h"
#include "remote/odbc.h"
#include "remote/remote.h"

namespace {

// Turns an ODBC return code into g_io_status bits. Plain success passes straight through, a
// no-data answer is read by the mapper's request code, and other codes drain the diagnostic
// records through SQLError. Each record can add status bits and, as g_odbc_errors asks, a message
// box and a log entry. Bits are only added here, so earlier ones stay set.
constexpr const char* LOG_NAME = "odbcerr.log";
constexpr const char* LOG_OLD_NAME = "odbcerr.log.1";
constexpr int MAX_RECORDS = 11;

bool state_is(const char* state, const char* want) { return std::strcmp(state, want) == 0; }

// A lock wait that ran out, a deadlock or a serialisation failure: the
// row is held elsewhere, as a held local record answers.
bool state_is_busy(const char* s) {
  return state_is(s, "55P03") || state_is(s, "40P01") || state_is(s, "40001") || state_is(s, "HYT00") ||
         state_is(s, "S1T00");
}

bool state_is_missing_table(const char* s) {
  return state_is(s, "S0002") || state_is(s, "42S02") || state_is(s, "42P01");
}

}  // namespace

uint32_t g_odbc_log_cap = 1u << 20;

void sql_odbc_log_append(const char* text) {
  int fd = open(LOG_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The size is tested before the write, so the last entry may carry the file past the cap. The
  // rename replaces the older log, and a cap of 0 turns the move off.
  if (fstat(fd, &st) == 0 && g_odbc_log_cap != 0 && static_cast<uint64_t>(st.st_size) >= g_odbc_log_cap) {
    close(fd);
    if (std::rename(LOG_NAME, LOG_OLD_NAME) != 0) return;
    fd = open(LOG_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
  }
  // The mode given to open counts only for a file it creates; this narrows a log that already
  // existed.
  fchmod(fd, 0600);
  const size_t n = std::strlen(text);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, text + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
}

int sql_odbc_check(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLRETURN rc) {
  if (rc == SQL_SUCCESS) return 0;
  if (rc == SQL_STILL_EXECUTING) {
    g_io_status |= ERRF_TIMEOUT;
    return 0;
  }
  // A code from 50 up is read as the code 50 below it: 64 becomes 14, so no data then means not
  // found instead of a key error.
  const int code = g_sql_request_code >= 50 ? g_sql_request_code - 50 : g_sql_request_code;
  if (rc == SQL_NO_DATA_FOUND) {
    if (code == 0 || code == 14) {
      g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
    } else if (code >= 6 && code <= 13) {
      g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
    } else {
      g_io_status |= ERRF_FAILED | ERRF_KEY;
    }
    // No data counts as an answer: the bits are set, but the cursor stays open and the caller goes
    // on.
    return 0;
  }
  int records = 0;
  if (g_odbc.SQLError != nullptr) {
    // Each SQLError call takes the next record, so the loop ends when none is left; the limit of
    // 11 bounds it otherwise.
    for (; records < MAX_RECORDS; ++records) {
      SQLCHAR state[6] = {};
      SQLINTEGER native = 0;
      SQLCHAR message[512] = {};
      SQLSMALLINT message_len = 0;
      const SQLRETURN r = g_odbc.SQLError(env, dbc, stmt, state, &native, message, 511, &message_len);
      if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
      const char* s = reinterpret_cast<const char*>(state);
      g_sql_native_error = native;
      bool clean = false;
      // State 01004, a cut column, adds no status bit but still reaches the box and the log.
      if (state_is(s, "00000")) {
        clean = true;
      } else if (state_is_busy(s)) {
        g_io_status |= ERRF_FAILED | ERRF_BUSY;
      } else if (!state_is(s, "01004")) {
        g_io_status |= ERRF_FAILED | ERRF_FOREIGN;
      }
      if (code == 36 && state_is_missing_table(s)) {
        g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
        clean = true;
      }
      char formatted[600];
      std::snprintf(formatted, sizeof formatted, "SQL State: %s\nNative: %ld\nMessage: %s\n", s,
                    static_cast<long>(native), reinterpret_cast<const char*>(message));
      if (!clean && (g_odbc_errors & 1) != 0) {
        g_odbc_message_box("ODBC Error", formatted, s[0] == '0' && s[1] == '1' ? 1 : 2);
      }
      if ((g_odbc_errors & 4) != 0) {
        char line[800];
        std::snprintf(line, sizeof line, "Program: %.*s Line:%d %s", static_cast<int>(PROGRAM_NAME_MAX),
                      reinterpret_cast<const char*>(g_program_name), static_cast<int>(g_line_no), formatted);
        sql_odbc_log_append(line);
      }
    }
  }
  if (records == 0 && code == 0) g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
  // A warning leaves the cursor where it stands: a fetch that cut a
  // column goes on with its row.
  if (stmt != nullptr && rc != SQL_SUCCESS_WITH_INFO) sql_odbc_close_cursor(stmt);
  return rc == SQL_SUCCESS_WITH_INFO ? 0 : 1;
}
