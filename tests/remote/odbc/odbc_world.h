// The ODBC tests' world: a private odbcinst.ini and odbc.ini (ODBCSYSINI,
// ODBCINI), a SQLite file per test, a private PostgreSQL cluster for the
// whole run (scripts/private_pg.sh), and request frames built the way the
// ODBC-linked driver builds them.
//
// Without the packages or the server a test skips with the reason, except
// under CI, where the same lack fails it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote/odbc.h"
#include "remote/sql_mapper.h"

namespace odbc_test {

// Set by the environment at start.
struct World {
  std::string dir;           // private folder: ini files, SQLite files
  std::string odbc_missing;  // why the driver manager or drivers are absent
  std::string pg_missing;    // why PostgreSQL is absent
  int pg_port = 0;
};
World& world();

// Skips (or under CI fails) when the data source is not to be had.
#define ODBC_REQUIRE(reason)                                                       \
  do {                                                                             \
    const std::string why_ = (reason);                                             \
    if (!why_.empty()) {                                                           \
      if (::odbc_test::in_ci()) FAIL() << why_;                                    \
      GTEST_SKIP() << why_;                                                        \
    }                                                                              \
  } while (0)
bool in_ci();

// Data sources: "SQ" (the SQLite file of the current test) and "PG".
enum class Source { SQLITE, POSTGRES };
const char* source_name(Source s);
std::string source_missing(Source s);
// Points "SQ" at a fresh SQLite file.
void fresh_sqlite(std::string tag);
std::string connection_string(Source s);

// A second connection outside the mapper, to read back what it wrote.
struct Raw {
  SQLHDBC dbc = nullptr;
  explicit Raw(Source s);
  ~Raw();
  // Rows of a query, each column as text, "<NULL>" for NULL; the empty
  // vector on failure (error text in `error`).
  std::vector<std::vector<std::string>> query(const std::string& sql);
  bool exec(const std::string& sql);
  std::string error;
};

// A hostile value of tests/remote/odbc_injection, byte for byte.
std::string injection_fixture(const std::string& name);

// ---- frames ----------------------------------------------------------------------
struct Field {
  std::string name;
  uint8_t width;
  uint8_t kind = 0;     // numeric kind (storage code)
  uint8_t nibble = 0;   // decimals + 1
  uint8_t date = 0;     // date type
  uint8_t flags = 0;    // 0x40 key field, 0x10 array
  uint16_t occurs = 1;
  uint8_t rule = 0;     // entry rule (2, 3: NOT NULL)
  uint8_t text_link = 0;
};
struct Seg {
  uint8_t field;  // 1-based
  uint8_t flags;  // bit 0 descending
  uint8_t start;
  uint8_t len;
};
struct KeyDesc {
  uint8_t key_no;
  std::vector<Seg> segs;
};
std::vector<uint8_t> open_payload(const std::string& table, const std::string& second,
                                  const std::vector<Field>& fields, const std::vector<KeyDesc>& keys,
                                  uint8_t name_width = 20);

// One channel with its own connection.
struct Chan {
  uint16_t no;
  uint32_t conn = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(70000);
  explicit Chan(uint16_t channel) : no(channel) {}
  // Connects through the completed-string road; false with the status.
  bool connect(Source s);
  void close();
  // Sends code with a payload from byte 6; the status word.
  ErrorFlagWord send(int code, const std::vector<uint8_t>& payload = {});
  // Reads: the key number and key bytes from byte 10.
  ErrorFlagWord read(int code, uint32_t key_no, const std::string& key = "");
  ErrorFlagWord send_text(int code, const std::string& payload);
  // The reply's record (bytes from 10).
  std::string record() const;
};

// The Debug SQL boxes and log lines of a test.
struct Boxes {
  std::vector<std::string> texts;
  std::vector<std::string> captions;
  std::vector<int> icons;
};
Boxes& boxes();
void capture_boxes();

}  // namespace odbc_test
