// The ODBC-linked driver on PostgreSQL through the real mapper: CREATE and
// its indexes, byte-order keys, the exact table lookup, the keyed
// operations a DLINK channel makes, and the locks of concurrent sessions
// (real processes).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/foreign_locks.h"
#include "remote/net_client.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sql_road.h"
#include "tests/dictionary/dict_fixture.h"
#include "tests/remote/odbc/odbc_world.h"
#include "tests/support/test_deadline.h"

namespace odbc_test {
namespace {

// CODE is key 0, GRP key 2 (duplicates).
const char* const FORMAT = R"(
file direct 256
format ROAD
  name CODE length=6
  name NAME length=10
  name GRP length=2
end
format HOSTILE
  name KEYV length=30
  name TEXTV length=30
end
)";


// road_link reads these three at the moment it is called, because the link hook is a plain
// function pointer and takes no context. A test that wants another table changes them before it
// calls Open.
FormatBlock* s_format = nullptr;
// The link receives a pointer into this vector, so do not assign or resize it while a link is
// still using that pointer.
std::vector<uint8_t> s_keys;
std::string s_table = "ROAD";

// The two server bytes have to agree with the name after the colon in the text given to Map: PG
// here, SQ in the SQLite test.
int road_link(SqlOdbcLink* out) {
  out->format = s_format;
  out->keys = s_keys.data();
  out->keys_len = static_cast<uint32_t>(s_keys.size());
  out->table = s_table;
  out->physical = s_table;
  out->server[0] = 'P';
  out->server[1] = 'G';
  return 1;
}

// Builds the 18-byte ROAD record: CODE at 0, NAME at 6, GRP at 16. Short values are padded with
// blanks and longer ones are cut, so rec("C1", "one", "G1") has G1 at offset 16, where the tests
// cut the group out again.
std::string rec(const std::string& code, const std::string& name, const std::string& grp) {
  std::string c = code, n = name, g = grp;
  c.resize(6, ' ');
  n.resize(10, ' ');
  g.resize(2, ' ');
  return c + n + g;
}

// Plays the part of the interpreter: the helpers fill the statement, channel and I/O globals, set
// g_io_op, call sql_odbc_driver and then look at g_io_status. Two channels share one device entry,
// and Use swaps their contexts through the globals.
class OdbcRoad : public DictSession {
 protected:
  void SetUp() override {
    ODBC_REQUIRE(source_missing(Source::POSTGRES));
    DictSession::SetUp();
    Dictionary(FORMAT);
    ASSERT_EQ(Format("#ROAD"), 0);
    s_format = dict_format_by_number(BlockOf("ROAD"));
    s_keys = {0xFF, 0xFF, 0, 1, 1, 0, 0, 0, 0, 0xFF, 0xFF, 2, 3, 1, 0, 0, 0, 0};
    s_table = "ROAD";
    // Kept so that TearDown can put the hook back, also after a test has installed one of its own.
    saved_link_ = g_sql_odbc_link_of;
    g_sql_odbc_link_of = road_link;
    g_sql_odbc_mapper = sql_process_request;
    waitlock_ = g_waitlock;
    // One second, so that an unexpected lock wait ends soon; the test with two processes raises it
    // to 2.
    g_waitlock = 1;
    Map("PGSQL:PG\n", connection_string(Source::POSTGRES));
    raw_ = std::make_unique<Raw>(Source::POSTGRES);
    // The result is ignored because the table need not exist. A table left from an earlier run
    // would spoil the check that opening without CREATE gives error 12.
    raw_->exec("DROP TABLE \"ROAD\"");
    std::memset(&dev_, 0, sizeof dev_);
    std::memcpy(dev_.name, "D5", 2);
    dev_.device_class = DEVCLASS_ODBC;
    dev_.foreign_type = 3;
    dev_.in_use = 1;
    g_sql_odbc_pending = KeyPosPending{};
  }
  void TearDown() override {
    // Channels are closed first: Close still goes through the driver, which needs the link hook
    // and the server map that are taken away below.
    for (int i = 0; i < 2; ++i) {
      if (open_[i]) Close(i);
    }
    sql_table_reset_all();
    g_sql_odbc_link_of = saved_link_;
    g_waitlock = waitlock_;
    net_server_map_reset();
    raw_.reset();
    DictSession::TearDown();
  }
  // Writes a one-line server map, parses it and gives entry 0 its connection string. The reset
  // comes first so that the map starts empty. A test that calls this again must do so before Open.
  void Map(const std::string& text, const std::string& connection) {
    net_server_map_reset();
    const std::string path = dirs_[0] + "/SERVER.MAP";
    FILE* m = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), m);
    std::fclose(m);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(net_parse_server_map_file(fd), 1);
    sql_odbc_set_completed_string(0, connection);
  }
  // Channel i (5 or 6) made current.
  void Use(int i) {
    // The live context is a copy, so it is saved to its own slot before the other one is loaded;
    // otherwise the channel left behind would lose whatever the driver had recorded in it. With
    // cur_ at -1 there is nothing to save.
    if (cur_ >= 0) ctx_[cur_] = g_cur_chan_ctx;
    g_cur_chan_ctx = ctx_[i];
    g_cur_device = &dev_;
    g_cur_file = &file_[i];
    g_channel_no = static_cast<uint16_t>(5 + i);
    cur_ = i;
  }
  // Opens channel i from zeroed state and returns the raw status, 0 for success. open_ is set only
  // on success, so TearDown closes only channels that did open.
  ErrorFlagWord Open(int i, bool create) {
    std::memset(&ctx_[i], 0, sizeof ctx_[i]);
    std::memset(&file_[i], 0, sizeof file_[i]);
    std::memcpy(file_[i].name, s_table.data(), s_table.size());
    file_[i].name_len = static_cast<uint8_t>(s_table.size());
    file_[i].use_count = 1;
    // Without this, Use would first save the old live context over the slot that was just zeroed,
    // and the reopened channel would start with its former state.
    if (cur_ == i) cur_ = -1;
    Use(i);
    g_cur_chan_link_create = create ? 1 : 0;
    g_io_op = CHAN_OP_COMPLETE_OPEN;
    sql_odbc_driver();
    open_[i] = g_io_status == 0;
    return g_io_status;
  }
  void Close(int i) {
    Use(i);
    g_io_op = CHAN_OP_CLOSE;
    sql_odbc_driver();
    open_[i] = false;
  }
  // Sets every option flag on each call, so nothing carries over from the previous statement. The
  // key goes to the front of the I/O buffer, with the rest of the key area zeroed, and must fit in
  // CHAN_KEY_AREA. A nonzero DOM line stands for DOM= being present.
  static void Stmt(uint8_t opcode, const std::string* key = nullptr, const char* srt = nullptr, bool dom = false) {
    g_stmt_opcode = opcode;
    g_opt_key_given = key != nullptr;
    g_opt_ind_given = 0;
    g_opt_srt_given = srt != nullptr;
    g_opt_dom_line = dom ? 100 : 0;
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    if (srt != nullptr) std::memcpy(g_opt_srt, srt, std::strlen(srt));
    if (key != nullptr) {
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, key->data(), key->size());
    }
  }
  // The record goes behind the key area as a two-byte length and its bytes, the same layout Read
  // takes it from. No key is passed, since the key is part of the record. Returns 0 or the BASIC
  // error number.
  int Write(const std::string& r, bool dom = false) {
    Stmt(local_stmt::WRITE, nullptr, nullptr, dom);
    const uint16_t n = static_cast<uint16_t>(r.size());
    std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, r.data(), r.size());
    g_io_op = CHAN_OP_WRITE;
    sql_odbc_driver();
    return g_io_status == 0 ? 0 : err_flags_to_basic(g_io_status);
  }
  // A read of the statement; the record or "!<error>".
  std::string Read(uint8_t stmt, const char* key = nullptr, const char* srt = nullptr) {
    // A null key means no KEY= at all, which is different from an empty one. The key ends at its
    // first zero byte, and a record must not begin with '!', or callers would take it for an
    // error.
    std::string k = key != nullptr ? key : "";
    Stmt(stmt, key != nullptr ? &k : nullptr, srt);
    g_io_op = CHAN_OP_READ;
    sql_odbc_driver();
    if (g_io_status != 0) return "!" + std::to_string(err_flags_to_basic(g_io_status));
    uint16_t n;
    std::memcpy(&n, g_io_buffer + CHAN_KEY_AREA, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), n);
  }
  // Without a key this removes the row that the preceding EXTRACT read; with one, the row of that
  // key. The READ opcode only fills in the statement, and g_io_op selects the operation.
  int Remove(const char* key = nullptr) {
    std::string k = key != nullptr ? key : "";
    Stmt(local_stmt::READ, key != nullptr ? &k : nullptr);
    g_io_op = CHAN_OP_REMOVE;
    sql_odbc_driver();
    return g_io_status == 0 ? 0 : err_flags_to_basic(g_io_status);
  }
  // The key functions leave their answer at the front of the I/O buffer, where a KEY= value would
  // go, and its length in g_io_data_len.
  std::string KeyFn(uint32_t op) {
    Stmt(local_stmt::READ);
    g_io_op = op;
    sql_odbc_driver();
    if (g_io_status != 0) return "!" + std::to_string(err_flags_to_basic(g_io_status));
    return std::string(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : raw_->query(sql)) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }
  // Zero shows that no session was left holding a transaction open. The view covers the whole
  // server, so other clients count too. A query without rows gives -1, which cannot pass for zero.
  int IdleInTransaction() {
    const auto r = raw_->query("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction'");
    return r.empty() ? -1 : std::stoi(r[0][0]);
  }

  std::unique_ptr<Raw> raw_;
  DeviceEntry dev_{};
  OpenFileState file_[2]{};
  ChannelContext ctx_[2]{};
  bool open_[2] = {false, false};
  // The slot whose context is live in g_cur_chan_ctx; until Use saves it, ctx_[cur_] may be out of
  // date.
  int cur_ = -1;
  uint8_t waitlock_ = 0;
  int (*saved_link_)(SqlOdbcLink*) = nullptr;
};

TEST_F(OdbcRoad, CreateMakesTheTableWithIndexesInByteOrder) {
  EXPECT_EQ(err_flags_to_basic(Open(0, false)), 12) << "a missing table without CREATE";
  ASSERT_EQ(Open(0, true), 0u);
  EXPECT_EQ(Column("SELECT indexname || ' ' || (indexdef LIKE 'CREATE UNIQUE%') FROM pg_indexes WHERE tablename = "
                   "'ROAD' ORDER BY indexname"),
            (std::vector<std::string>{"I_ROAD_0 true", "I_ROAD_2 false"}));
  // Only the key columns carry the C collation. PostgreSQL reports a null collation name for a
  // column with the default one, which coalesce turns into '-'.
  EXPECT_EQ(Column("SELECT column_name || ' ' || coalesce(collation_name, '-') FROM information_schema.columns "
                   "WHERE table_name = 'ROAD' ORDER BY ordinal_position"),
            (std::vector<std::string>{"CODE C", "NAME -", "GRP C"}));
  // Keys that differ only in case, and lower-case letters, run in byte order.
  for (const char* k : {"b1", "B1", "a1", "A1"}) ASSERT_EQ(Write(rec(k, "x", "G")), 0);
  std::vector<std::string> order;
  Stmt(local_stmt::READ);
  // One read more than there are rows: the fifth has to report the end as error 2.
  for (int i = 0; i < 5; ++i) {
    const std::string r = Read(local_stmt::READ);
    order.push_back(r[0] == '!' ? r : r.substr(0, 2));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "a1", "b1", "!2"}));
}

TEST_F(OdbcRoad, KeysRunInByteOrderUnderAnIcuLocale) {
  raw_->exec("DROP DATABASE IF EXISTS roadicu");
  // PostgreSQL accepts a locale that differs from the template's only with template0. Under en-US
  // rules the keys would run a1 b1 B1, so the expected B1 a1 b1 can only come from the key
  // column's own collation.
  if (!raw_->exec("CREATE DATABASE roadicu LOCALE_PROVIDER icu ICU_LOCALE 'en-US' TEMPLATE template0")) {
    GTEST_SKIP() << "no ICU locale: " << raw_->error;
  }
  Map("PGSQL:PG\n", connection_string(Source::POSTGRES) + ";Database=roadicu");
  ASSERT_EQ(Open(0, true), 0u);
  for (const char* k : {"b1", "a1", "B1"}) ASSERT_EQ(Write(rec(k, "x", "G")), 0);
  std::string order;
  for (int i = 0; i < 3; ++i) order += Read(local_stmt::READ).substr(0, 2) + " ";
  EXPECT_EQ(order, "B1 a1 b1 ");
  Close(0);
  // PostgreSQL refuses to drop a database that still has sessions, so the driver's state is
  // cleared before the DROP.
  sql_table_reset_all();
  raw_->exec("DROP DATABASE IF EXISTS roadicu");
}

// The lookup escapes '_' and '%', and sees the schema unqualified
// statements reach.
TEST_F(OdbcRoad, TheLookupIsExact) {
  raw_->exec("DROP TABLE \"CUST_A\"");
  raw_->exec("DROP TABLE \"CUSTXA\"");
  raw_->exec("DROP SCHEMA IF EXISTS other CASCADE");
  // The names differ only at the underscore, which in a catalog search pattern matches any one
  // character.
  ASSERT_TRUE(raw_->exec("CREATE TABLE \"CUSTXA\" (\"CODE\" CHAR(6))"));
  ASSERT_TRUE(raw_->exec("CREATE SCHEMA other"));
  ASSERT_TRUE(raw_->exec("CREATE TABLE other.\"ROAD\" (\"CODE\" CHAR(6), \"NAME\" CHAR(10), \"GRP\" CHAR(2))"));
  s_table = "CUST_A";
  EXPECT_EQ(err_flags_to_basic(Open(0, false)), 12) << "CUSTXA is not CUST_A";
  EXPECT_EQ(Open(0, true), 0u) << "so CREATE makes it";
  Close(0);
  s_table = "ROAD";
  EXPECT_EQ(err_flags_to_basic(Open(1, false)), 12) << "another schema's table is not this one";
  raw_->exec("DROP TABLE \"CUST_A\"");
  raw_->exec("DROP TABLE \"CUSTXA\"");
  raw_->exec("DROP SCHEMA IF EXISTS other CASCADE");
}

TEST_F(OdbcRoad, KeyedOperationsOfAChannel) {
  ASSERT_EQ(Open(0, true), 0u);
  ASSERT_EQ(Write(rec("C1", "one", "G1")), 0);
  ASSERT_EQ(Write(rec("C2", "two", "G2")), 0);
  ASSERT_EQ(Write(rec("C3", "three", "G2")), 0);
  ASSERT_EQ(Write(rec("C4", "four", "G3")), 0);
  EXPECT_EQ(Write(rec("C2", "dup", "G2"), true), 11) << "DOM=";
  EXPECT_EQ(Write(rec("C2", "deux", "G2")), 0) << "an existing key is updated";
  EXPECT_EQ(Read(local_stmt::READ, "C2    "), rec("C2", "deux", "G2"));
  EXPECT_EQ(Read(local_stmt::READ, "C25   "), "!11");
  EXPECT_EQ(Read(local_stmt::READ), rec("C3", "three", "G2")) << "the READ after the miss";
  // The position is now on C2. FIND then fetches C4 without moving it, so the next READ gives C3;
  // had FIND moved the position, that READ would have met the end of the file.
  EXPECT_EQ(Read(local_stmt::PREAD), rec("C2", "deux", "G2"));
  EXPECT_EQ(Read(local_stmt::FIND, "C4    "), rec("C4", "four", "G3"));
  EXPECT_EQ(Read(local_stmt::READ), rec("C3", "three", "G2")) << "FIND kept the position";
  EXPECT_EQ(KeyFn(CHAN_OP_LAST_KEY), "C4    ");
  EXPECT_EQ(KeyFn(CHAN_OP_FIRST_KEY), "C1    ");
  // SRT= over key 2's duplicates, in key 0's order within a group.
  std::string groups;
  // SRT= is given on the first read only; the later reads must stay on key 2 by themselves.
  for (const char* srt = "2";; srt = nullptr) {
    const std::string r = Read(local_stmt::READ, nullptr, srt);
    if (r[0] == '!') {
      groups += r;
      break;
    }
    groups += r.substr(0, 2) + r.substr(16, 2) + " ";
  }
  EXPECT_EQ(groups, "C1G1 C2G2 C3G2 C4G3 !2");
  // EXTRACT by key 2 then REMOVE: only that row goes.
  Close(0);
  ASSERT_EQ(Open(0, false), 0u);
  // C2 and C3 share group G2 and C2 comes first by key 0. The REMOVE must therefore go by the
  // extracted row and not by the group, or C3 would vanish as well.
  EXPECT_EQ(Read(local_stmt::EXTRACT, "G2", "2"), rec("C2", "deux", "G2"));
  EXPECT_EQ(Remove(), 0);
  EXPECT_EQ(Column("SELECT \"CODE\" FROM \"ROAD\" ORDER BY 1"), (std::vector<std::string>{"C1    ", "C3    ", "C4    "}));
  EXPECT_EQ(Remove("C4    "), 0);
  EXPECT_EQ(Remove("C4    "), 11);
  EXPECT_EQ(IdleInTransaction(), 0);
}

// Sequential reads go on past each bounded batch, on key 0 and over a
// group of duplicates of key 2 longer than a batch.
TEST_F(OdbcRoad, SequentialReadsCrossBatches) {
  ASSERT_EQ(Open(0, true), 0u);
  // Enough rows for more than two batches. The last ten written go to G2, which leaves G1 with two
  // batches and ten rows.
  const int rows = static_cast<int>(SQL_READ_BATCH) * 2 + 20;
  for (int i = 0; i < rows; ++i) {
    char key[8];
    // Multiplying by 31 scatters the keys, so that insertion order cannot pass for key order. The
    // keys are distinct only while the row count is no multiple of 31, and three digits sort
    // correctly only up to 1000 rows; check both when changing SQL_READ_BATCH.
    std::snprintf(key, sizeof key, "N%03d", (i * 31) % rows);
    ASSERT_EQ(Write(rec(key, "n", i < rows - 10 ? "G1" : "G2")), 0);
  }
  capture_boxes();
  g_odbc_errors = 2;
  const char* srt = nullptr;
  for (const char* key : {"0", "2"}) {
    SCOPED_TRACE(key);
    Close(0);
    ASSERT_EQ(Open(0, false), 0u);
    std::vector<std::string> seen;
    srt = key;
    for (;;) {
      const std::string r = Read(local_stmt::READ, nullptr, srt);
      srt = nullptr;
      if (r[0] == '!') {
        EXPECT_EQ(r, "!2");
        break;
      }
      // Group before code, as in G1N000, so a plain sort of these strings gives the order expected
      // from key 2. For key 0 the group is stripped and the codes are sorted again.
      seen.push_back(r.substr(16, 2) + r.substr(0, 4));
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(rows));
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    if (key[0] == '0') {
      for (std::string& k : sorted) k = k.substr(2);
      std::vector<std::string> codes;
      for (const std::string& k : seen) codes.push_back(k.substr(2));
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(codes, sorted);
    } else {
      EXPECT_EQ(seen, sorted) << "by group, then key 0: no repeat, no skip";
    }
  }
  g_odbc_errors = 0;
  bool limited = false;
  for (const std::string& t : boxes().texts) limited = limited || t.find(" LIMIT ") != std::string::npos;
  EXPECT_TRUE(limited) << "no read fetches the whole table";
}

// The injection fixtures as keys and values through the driver: stored
// verbatim, read back by key byte for byte; a zero byte gives 167 and
// stores nothing; the other table is untouched.
TEST_F(OdbcRoad, HostileKeysAndValuesAreValuesOnly) {
  ASSERT_EQ(Format("#HOSTILE"), 0);
  s_format = dict_format_by_number(BlockOf("HOSTILE"));
  s_keys = {0xFF, 0xFF, 0, 1, 1, 0, 0, 0, 0};
  s_table = "HOSTILE";
  raw_->exec("DROP TABLE \"HOSTILE\"");
  raw_->exec("DROP TABLE \"T\"");
  ASSERT_TRUE(raw_->exec("CREATE TABLE \"T\" (\"X\" CHAR(4))"));
  ASSERT_TRUE(raw_->exec("INSERT INTO \"T\" VALUES ('keep')"));
  ASSERT_EQ(Open(0, true), 0u);
  for (const char* name : {"apostrophes.txt", "backslash_apostrophe.txt", "drop_table.txt", "percent_underscore.txt",
                           "cp1252_high.txt"}) {
    SCOPED_TRACE(name);
    std::string v = injection_fixture(name);
    ASSERT_FALSE(v.empty());
    v.resize(30, ' ');
    // The same 30 bytes serve as KEYV and TEXTV, so each fixture is tried both as a key and as a
    // value.
    ASSERT_EQ(Write(v + v), 0);
    EXPECT_EQ(Read(local_stmt::READ, v.c_str()), v + v);
  }
  std::string zero = "A";
  // Appended separately because a string literal would end at the zero byte. The byte sits in
  // TEXTV, while the key is ordinary text.
  zero.push_back('\0');
  zero += "B";
  zero.resize(30, ' ');
  EXPECT_EQ(Write(std::string("ZERO") + std::string(26, ' ') + zero), 167);
  // One row for each fixture, which requires their first 30 bytes to differ; the refused record
  // adds none.
  EXPECT_EQ(Column("SELECT count(*) FROM \"HOSTILE\""), (std::vector<std::string>{"5"}));
  EXPECT_EQ(Column("SELECT \"X\" FROM \"T\""), (std::vector<std::string>{"keep"}));
  Close(0);
  raw_->exec("DROP TABLE \"HOSTILE\"");
  raw_->exec("DROP TABLE \"T\"");
}

// SQLite refuses both locking clauses: it serves CREATE and reads, and a
// WRITE ends with 150 from its existence read, nothing written.
TEST_F(OdbcRoad, SqliteServesReadsAndCreate) {
  ODBC_REQUIRE(source_missing(Source::SQLITE));
  fresh_sqlite("road_sqlite");
  Map("SQLITE:SQ\n", connection_string(Source::SQLITE));
  s_table = "ROAD";
  // A lambda without captures converts to the plain function pointer the hook needs. It lets
  // road_link fill in the link and then replaces only the server name.
  g_sql_odbc_link_of = [](SqlOdbcLink* out) {
    road_link(out);
    out->server[0] = 'S';
    out->server[1] = 'Q';
    return 1;
  };
  ASSERT_EQ(Open(0, true), 0u);
  Raw sq(Source::SQLITE);
  // Inserted directly, as the driver cannot write to this source.
  ASSERT_TRUE(sq.exec("INSERT INTO \"ROAD\" VALUES ('C1    ', 'one       ', 'G1')")) << sq.error;
  EXPECT_EQ(Read(local_stmt::READ, "C1    "), rec("C1", "one", "G1"));
  EXPECT_EQ(Read(local_stmt::READ), "!2");
  EXPECT_EQ(Write(rec("C2", "two", "G1")), 150);
  EXPECT_EQ(sq.query("SELECT count(*) FROM \"ROAD\"")[0][0], "1");
}

// Two sessions in two processes: a held row answers busy within the bound,
// a plain read never waits, and a killed holder frees the row at once.
TEST_F(OdbcRoad, HeldRowsAcrossProcesses) {
  ASSERT_EQ(Open(0, true), 0u);
  ASSERT_EQ(Write(rec("K1", "one", "G1")), 0);
  ASSERT_EQ(Write(rec("K2", "two", "G1")), 0);
  Close(0);
  g_waitlock = 2;
  // The child sends one byte once it holds K1, or a nonzero code if it failed. The parent blocks
  // on that byte, so its own EXTRACT cannot run before the row is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t a = fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    // A: EXTRACTs K1 sequentially (the read by key 0 holds it), then waits.
    int code = Open(0, false) == 0 && Read(local_stmt::EXTRACT) == rec("K1", "one", "G1") ? 0 : 1;
    const char byte = static_cast<char>(code);
    if (write(ready[1], &byte, 1) != 1) code = 2;
    // Keeps the session, and with it the row lock, alive until the parent kills the process.
    pause();
    _exit(code);
  }
  char byte = 9;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 0);
  ASSERT_EQ(Open(1, false), 0u);
  const auto start = std::chrono::steady_clock::now();
  // Error 0 arrives as 32767, so it cannot be mistaken for the 0 that means success in Write and
  // Remove.
  EXPECT_EQ(Read(local_stmt::EXTRACT, "K1    "), "!32767") << "error 0: busy";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Bounded by WAITLOCK (2 s); the bound here only tells it from a wait
  // without end or the default's, whatever the machine's load.
  EXPECT_LT(waited, testsupport::deadline(std::chrono::seconds(10)).count() / 1000.0);
  EXPECT_EQ(Read(local_stmt::READ, "K1    "), rec("K1", "one", "G1")) << "a plain read does not wait";
  // SIGKILL gives the child no chance to end its transaction, so only the server's notice of the
  // lost connection can free the row.
  kill(a, SIGKILL);
  int status = 0;
  waitpid(a, &status, 0);
  // The killed session's row is freed once the server has seen its
  // connection go.
  const bool freed = testsupport::wait_until([&] { return Read(local_stmt::EXTRACT, "K1    ") == rec("K1", "one", "G1"); },
                                             testsupport::hang_deadline(), std::chrono::milliseconds(100));
  EXPECT_TRUE(freed);
  // The successful EXTRACT above left this session holding K1; the count below confirms that the
  // WRITE ended that transaction.
  EXPECT_EQ(Write(rec("K1", "uno", "G1")), 0) << "the WRITE releases the row";
  EXPECT_EQ(IdleInTransaction(), 0);
  close(ready[0]);
  close(ready[1]);
}

// Two processes write the same new keys at once: no error, one row each.
TEST_F(OdbcRoad, ConcurrentWritesOfNewKeys) {
  ASSERT_EQ(Open(0, true), 0u);
  Close(0);
  // Cleared before the forks so that each child opens its own connection instead of sharing one
  // inherited from the parent.
  sql_table_reset_all();
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      int code = Open(0, false) == 0 ? 0 : 1;
      // Both children go through the same 200 keys in the same order, so they keep meeting on new
      // keys. Whichever comes second must end up updating the row, not reporting a duplicate.
      for (int i = 0; i < 200 && code == 0; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "N%03d", i);
        if (Write(rec(key, "racer", "G1")) != 0) code = 3;
      }
      // Leaves without running destructors or TearDown, which belong to the parent, and keeps the
      // first child from going on to fork another.
      _exit(code);
    }
  }
  for (const pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Column("SELECT count(*) || '/' || count(DISTINCT \"CODE\") FROM \"ROAD\""),
            (std::vector<std::string>{"200/200"}));
}

}  // namespace
}  // namespace odbc_test
