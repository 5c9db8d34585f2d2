// The ODBC-linked driver against a fake mapper that records the frames it
// is handed and answers from a script: the key-position transitions, the
// frames byte for byte, the key table and its description, and the
// driver-side mends (key table limits, buffer size, the existence read
// before an INSERT, REMOVE by key 0, the second text batch, locking
// sequential reads).
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "files/io.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/ffs_format.h"
#include "remote/foreign_locks.h"
#include "remote/net_client.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sql_road.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

// CODE is key 0, GRP key 2 (groups with duplicates); AMT a number, so
// that key 3 (AMT) converts.
const char* const FORMAT = R"(
file direct 256
format CUST
  name CODE length=6
  name NAME length=10
  name GRP length=2
  name AMT length=4 storage=3 scale=1
end
format QKSV1
  name KEY-FIELD length=1
  name CREATE-DATE length=6 type=5
  name CHANGE-DATE length=6 type=5
  name TEXT-WIDTH length=3
  name TEXT-FIELD length=255
end
)";

struct Sent {
  int code;
  std::vector<uint8_t> frame;  // the whole frame as handed over
  // Three two-byte words come first (length, code and channel), so the payload starts at byte 6.
  std::string payload() const { return std::string(frame.begin() + 6, frame.end()); }
  // A read's key number and key text.
  uint32_t key_no() const { return frame.size() >= 10 ? (frame[6] << 24 | frame[7] << 16 | frame[8] << 8 | frame[9]) : 0; }
  // In a read the key text follows the four-byte key number. A frame of ten bytes or fewer has
  // none, and the test on the size keeps the iterator inside the frame.
  std::string key() const { return frame.size() > 10 ? std::string(frame.begin() + 10, frame.end()) : ""; }
};
// One scripted answer of the mapper. With a status other than 0 the image is not used.
struct Reply {
  ErrorFlagWord status;
  std::string image;
};

std::vector<Sent> s_sent;
std::deque<Reply> s_script;
// The format and key descriptions that fake_link() lends to the driver. They are looked up at each
// call, so a test can change s_keys before it opens the channel.
FormatBlock* s_format = nullptr;
std::vector<uint8_t> s_keys;

// Records the request and answers in the same buffer, as the mapper does. The code is reduced to
// its basic form first: 205, 58 and 222 become 5, 8 and 22, which count as reads. A read with no
// script left gets end of file, while another request then succeeds, so tests need not script each
// update.
void fake_mapper(uint8_t* frame, size_t cap, int code) {
  const size_t len = static_cast<size_t>(frame[0] << 8 | frame[1]);
  // The frame is copied before anything is answered, because the reply overwrites it.
  s_sent.push_back(Sent{code, std::vector<uint8_t>(frame, frame + len)});
  const int c = code % 200 % 50;
  const bool reads = (c >= 5 && c <= 13) || c == 22;
  // An unlock (27) succeeds without taking a scripted reply; otherwise it would use up the answer
  // meant for the next read.
  if (!reads && (s_script.empty() || c == 27)) {
    std::memset(frame + 2, 0, 8);
    return;
  }
  Reply r = s_script.empty() ? Reply{ERRF_FAILED | ERRF_END_OF_FILE, ""} : s_script.front();
  if (!s_script.empty()) s_script.pop_front();
  if (r.status != 0) {
    // A failure is told through the status word, and the frame shrinks to its ten-byte head. A
    // success leaves the status word alone, so an old value there is not cleared by this mapper.
    g_io_status = r.status;
    frame[0] = 0;
    frame[1] = 10;
    return;
  }
  const size_t n = 10 + r.image.size();
  // On failure the macro returns from the function, so an image too long for the buffer is not
  // copied.
  ASSERT_LE(n, cap);
  frame[0] = static_cast<uint8_t>(n >> 8);
  frame[1] = static_cast<uint8_t>(n);
  std::memset(frame + 2, 0, 8);
  std::memcpy(frame + 10, r.image.data(), r.image.size());
}

int fake_link(SqlOdbcLink* out) {
  out->format = s_format;
  out->keys = s_keys.data();
  out->keys_len = static_cast<uint32_t>(s_keys.size());
  out->table = "CUST";
  out->physical = "CUST";
  out->server[0] = 'P';
  out->server[1] = 'G';
  return 1;
}

// Builds the key descriptions: two 0xFF bytes and the key number, then five bytes a segment, then
// a 0. In a segment the first byte is the column counted from 1, the third the descending option
// and the last two the first character and the count. So {1, 1, 0, 2, 3} takes characters 2 to 4
// of column 1, and two zeros take the whole column.
std::vector<uint8_t> key_descs(const std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>>& keys) {
  std::vector<uint8_t> out;
  for (const auto& k : keys) {
    out.insert(out.end(), {0xFF, 0xFF, static_cast<uint8_t>(k.first)});
    for (const auto& seg : k.second) out.insert(out.end(), seg.begin(), seg.end());
    out.push_back(0);
  }
  return out;
}

// A record of three text fields and AMT's stored 12.5.
std::string s_amt;
// Pads or cuts each text to its column, so a record has 6 + 10 + 2 bytes of text and the 4 stored
// bytes of AMT, 22 in all.
std::string rec(std::string code, std::string name, std::string grp) {
  code.resize(6, ' ');
  name.resize(10, ' ');
  grp.resize(2, ' ');
  return code + name + grp + s_amt;
}

// Puts the driver between a fake link and a fake mapper and sets by hand the globals that describe
// the channel, device, file and statement. A test describes a statement with Stmt(), scripts the
// replies, calls Op() and looks at the frames in s_sent.
class OdbcDriver : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    Dictionary(FORMAT);
    ASSERT_EQ(Format("#CUST"), 0);
    s_format = dict_format_by_number(BlockOf("CUST"));
    ASSERT_NE(s_format, nullptr);
    ASSERT_EQ(Assign(BlockOf("CUST"), 4, "12.5", 0, true), 0);
    // The dictionary makes the stored form of 12.5 and the test cuts it out. AMT lies 18 bytes
    // into the data, behind CODE, NAME and GRP.
    s_amt = DictSession::Record(BlockOf("CUST")).substr(s_format->data_start + 18, 4);
    // Keys 0, 2 and 3 lie on columns 1, 3 and 4. Number 1 is left out, so key numbers and key
    // counts differ.
    s_keys = key_descs({{0, {{1, 1, 0, 0, 0}}}, {2, {{3, 1, 0, 0, 0}}}, {3, {{4, 1, 0, 0, 0}}}});
    g_sql_odbc_link_of = fake_link;
    g_sql_odbc_mapper = fake_mapper;
    s_sent.clear();
    s_script.clear();
    net_server_map_reset();
    map_dir_ = dirs_[0];
    const std::string path = map_dir_ + "/SERVER.MAP";
    FILE* m = std::fopen(path.c_str(), "w");
    std::fputs("PGSQL:PG\n", m);
    std::fclose(m);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(net_parse_server_map_file(fd), 1);
    std::memset(&dev_, 0, sizeof dev_);
    std::memcpy(dev_.name, "D5", 2);
    dev_.device_class = DEVCLASS_ODBC;
    dev_.foreign_type = 3;
    dev_.in_use = 1;
    std::memset(&file_, 0, sizeof file_);
    std::memcpy(file_.name, "CUST", 4);
    file_.name_len = 4;
    file_.use_count = 1;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &dev_;
    g_cur_file = &file_;
    g_channel_no = 5;
    g_sql_odbc_pending = KeyPosPending{};
    Stmt(local_stmt::READ);
  }
  void TearDown() override {
    lock_foreign_clear();
    // The context is a global that outlives the test, so the key table is freed and its pointer
    // cleared before the next SetUp() wipes the structure.
    mem_free(g_cur_chan_ctx.foreign_keys);
    g_cur_chan_ctx.foreign_keys = nullptr;
    g_sql_odbc_link_of = saved_link_;
    g_sql_odbc_mapper = sql_process_request;
    net_server_map_reset();
    DictSession::TearDown();
  }
  // Leaves the globals as a statement with these clauses would. Each call clears the clauses of
  // the one before, so a test sets DOM= or IND= after it.
  void Stmt(uint8_t opcode, const char* key = nullptr, const char* srt = nullptr) {
    g_stmt_opcode = opcode;
    g_opt_key_given = key != nullptr;
    g_opt_ind_given = 0;
    g_opt_srt_given = srt != nullptr;
    g_opt_dom_line = 0;
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    if (srt != nullptr) std::memcpy(g_opt_srt, srt, std::strlen(srt));
    // Without KEY= the buffer is left alone, so a key or record from the step before stays in it.
    if (key != nullptr) {
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, key, std::strlen(key));
      g_io_data_len = static_cast<uint32_t>(std::strlen(key));
    }
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_op = op;
    sql_odbc_driver();
    return g_io_status;
  }
  // Scripts one successful reply, then forgets the open's own requests, so that s_sent[0] is the
  // first request of the step under test.
  ErrorFlagWord Open() {
    s_script.push_back(Reply{0, ""});
    const ErrorFlagWord s = Op(CHAN_OP_COMPLETE_OPEN);
    s_sent.clear();
    return s;
  }
  // The record behind the key area after a read.
  static std::string Record() {
    // The record is preceded by a two-byte count in the machine's own byte order, unlike the words
    // of a frame, which have the high byte first. PutRecord() lays it out the same way.
    uint16_t n;
    std::memcpy(&n, g_io_buffer + CHAN_KEY_AREA, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), n);
  }
  static void PutRecord(const std::string& r) {
    const uint16_t n = static_cast<uint16_t>(r.size());
    std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, r.data(), r.size());
  }
  // The record's image as the mapper answers it (AMT as its text).
  std::string Image(const std::string& r) {
    std::string image;
    EXPECT_EQ(sql_record_to_text(s_format, reinterpret_cast<const uint8_t*>(r.data()),
                                 static_cast<uint32_t>(r.size()), &image),
              1);
    return image;
  }
  DeviceEntry dev_{};
  OpenFileState file_{};
  std::string map_dir_;
  // Takes its value when the fixture is constructed, before SetUp() installs the fake link.
  int (*saved_link_)(SqlOdbcLink*) = g_sql_odbc_link_of;
};

// ---- the transition table --------------------------------------------------------

struct Row {
  const char* rule;
  uint8_t stmt;
  const char* key;      // KEY=, or null
  const char* srt;      // SRT=, or null
  uint8_t flags;        // KPS_* before
  uint8_t pending;      // 1: both pending words set
  bool answers;         // the mapper finds a row (else: key not found / end of file)
  int code;             // request code expected, -1 none
  const char* sent;     // key text sent ("" none)
  uint8_t after;        // KPS_* after
  ErrorFlagWord status;
};

// Each row opens the channel afresh, forces the position flags and pending words, runs one read
// and checks the first request and the flags left behind.
TEST_F(OdbcDriver, ReadTransitionsFollowTheTable) {
  constexpr uint8_t V = KPS_VALID, S = KPS_KEY_SET, B = KPS_BEFORE_FIRST, C = KPS_KEY_CHANGED;
  constexpr uint8_t R = local_stmt::READ, P = local_stmt::PREAD, X = local_stmt::EXTRACT;
  constexpr uint8_t PX = local_stmt::PEXTRACT;
  constexpr ErrorFlagWord EOFS = ERRF_FAILED | ERRF_END_OF_FILE;
  // clang-format off
  const Row rows[] = {
      {"forwards before first, key 0: blank key, 8", R, nullptr, nullptr, B, 0, true, 8, "      ", S, 0},
      {"forwards, key number set: 6", R, nullptr, nullptr, S, 0, true, 6, "", S, 0},
      {"forwards, key number set, pending: 9 with the key", R, nullptr, nullptr, S, 1, true, 9, "B00002", S, 0},
      {"forwards, nothing set: 8 with the key", R, nullptr, nullptr, 0, 0, true, 8, "B00002", S, 0},
      {"forwards, pending: 9", R, nullptr, nullptr, 0, 1, true, 9, "B00002", S, 0},
      {"forwards end of file sets key changed", R, nullptr, nullptr, S, 0, false, 6, "", C, EOFS},
      {"backwards before first: end of file at once", P, nullptr, nullptr, B, 0, true, -1, "", B, EOFS},
      {"backwards, key changed: 13", P, nullptr, nullptr, C, 0, true, 13, "", S, 0},
      {"backwards, key number set: 7", P, nullptr, nullptr, S, 0, true, 7, "", S, 0},
      {"backwards, key number set, pending: 11", P, nullptr, nullptr, S, 1, true, 11, "", S, 0},
      {"backwards, nothing set: 10 with the key", P, nullptr, nullptr, 0, 0, true, 10, "B00002", S, 0},
      {"backwards end of file sets before first", P, nullptr, nullptr, S, 0, false, 7, "", B, EOFS},
      {"KEY= reads with lock: 205, held", X, "A00001", nullptr, B, 0, true, 205, "A00001", V | S, 0},
      {"a held record is read again: 5", R, nullptr, nullptr, V | S, 0, true, 5, "B00002", S, 0},
      {"SRT= of another key: before first, 12 without a key", R, nullptr, "2", S, 0, true, 12, "", S, 0},
      {"PEXTRACT before first on a changed key: end of file", PX, nullptr, "2", S, 0, true, -1, "", B, EOFS},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    ASSERT_EQ(Open(), 0u);
    std::memset(g_cur_key, 0, CHAN_KEY_AREA);
    // A known current key lets the table tell three requests apart: one that carries this key, one
    // with six blanks and one with no key text.
    std::memcpy(g_cur_key, "B00002", 6);
    // Set after the open, so that the read starts from the row's state and not from the one the
    // open left.
    g_cur_chan_ctx.pos_state = row.flags;
    g_sql_odbc_pending = KeyPosPending{row.pending, row.pending};
    Stmt(row.stmt, row.key, row.srt);
    // The row that the mapper finds: the one asked for with KEY=, the current one when it is read
    // again with code 5, and a later one otherwise.
    const std::string found = rec(row.key != nullptr ? row.key : row.code == 5 ? "B00002" : "C00003", "Carol", "G1");
    s_script.push_back(row.answers ? Reply{0, Image(found)} : Reply{EOFS, ""});
    EXPECT_EQ(Op(CHAN_OP_READ), row.status);
    if (row.code < 0) {
      EXPECT_TRUE(s_sent.empty());
    } else {
      ASSERT_FALSE(s_sent.empty());
      // Just the first request is compared, since others, such as an unlock, may follow it.
      EXPECT_EQ(s_sent[0].code, row.code);
      EXPECT_EQ(s_sent[0].key(), row.sent);
    }
    EXPECT_EQ(g_cur_chan_ctx.pos_state, row.after);
    EXPECT_EQ(g_cur_key_valid, (row.after & V) ? 1 : 0);
    EXPECT_EQ(g_sql_odbc_pending.forward, 0) << "every read clears the pending words";
    if (row.status == 0) {
      EXPECT_EQ(Record(), found);
    }
    // A row that expects no request leaves its reply in the script, where it would answer a
    // request of the next row.
    s_script.clear();
    s_sent.clear();
    lock_foreign_clear();
    Op(CHAN_OP_CLOSE);
  }
}

// Every combination of inputs finds a rule, and every outcome an effect.
TEST(OdbcKeyTable, EveryInputDecides) {
  for (const KeyPosKind kind : {KP_READ, KP_NEXT, KP_PREVIOUS, KP_LAST, KP_FIRST}) {
    // Twelve input bits give 4096 combinations for each of the five kinds. State and pending words
    // are made anew each time, so no decision depends on the one before.
    for (uint32_t in = 0; in < (1u << 12); ++in) {
      KeyPosState state{0};
      KeyPosPending pending{};
      const KeyPosDecision d = key_pos_decide(ODBC_KEY_RULES, ODBC_KEY_RULE_COUNT, kind, static_cast<uint16_t>(in),
                                              &state, &pending);
      ASSERT_NE(d.rule, nullptr) << kind << " " << in;
    }
  }
  for (const KeyPosOutcome out : {KPO_SUCCESS, KPO_END_OF_FILE, KPO_KEY_MISMATCH, KPO_FAILED}) {
    KeyPosState state{0};
    KeyPosPending pending{};
    EXPECT_TRUE(key_pos_apply(ODBC_KEY_EFFECTS, ODBC_KEY_EFFECT_COUNT, out, 0, &state, &pending)) << out;
  }
}

TEST_F(OdbcDriver, KeyFunctionsFollowTheTable) {
  ASSERT_EQ(Open(), 0u);
  // From before first, the next key is read with a blank key, key-only.
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  EXPECT_EQ(Op(CHAN_OP_NEXT_KEY), 0u);
  ASSERT_EQ(s_sent.size(), 2u) << "the key-only read, then an unlock (nothing held)";
  // 58 is request 8 with 50 added for a key-only read; 62 and 63 below are 12 and 13 in the same
  // way. Adding 200 instead asks for the lock, as in 205, 206 and 208.
  EXPECT_EQ(s_sent[0].code, 58);
  EXPECT_EQ(s_sent[0].key(), "      ");
  EXPECT_EQ(s_sent[1].code, 27);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 6), "A00001");
  EXPECT_EQ(g_io_data_len, 6u);
  // A held record answers its own key without a request.
  s_sent.clear();
  Stmt(local_stmt::EXTRACT, "B00002");
  s_script.push_back(Reply{0, Image(rec("B00002", "Bob", "G2"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  s_sent.clear();
  EXPECT_EQ(Op(CHAN_OP_NEXT_KEY), 0u);
  EXPECT_TRUE(s_sent.empty());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 6), "B00002");
  // LKY( and FKY( ask 63 and 62; the current key stays.
  Stmt(local_stmt::READ);
  s_script.push_back(Reply{0, Image(rec("Z00009", "Zed", "G9"))});
  EXPECT_EQ(Op(CHAN_OP_LAST_KEY), 0u);
  // An unlock (27) may follow the key-only read, in which case the read is the request before the
  // last.
  EXPECT_EQ(s_sent.back().code == 27 ? s_sent[s_sent.size() - 2].code : s_sent.back().code, 63);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 6), "Z00009");
  // The buffer shows the last key, but the position has not moved, so a following READ would go on
  // from B00002.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_cur_key), 6), "B00002");
  s_sent.clear();
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  EXPECT_EQ(Op(CHAN_OP_FIRST_KEY), 0u);
  EXPECT_EQ(s_sent[0].code, 62);
  EXPECT_EQ(s_sent[0].key(), "      ") << "the key-only first read carries its blank key";
}

// ---- frames byte for byte ------------------------------------------------------------

TEST_F(OdbcDriver, FramesByteForByte) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::READ, "A00001");
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  // The length 16 counts itself: three words of 2 bytes, the key number of 4 and the key of 6.
  // Code and channel both happen to be 5 here.
  const std::vector<uint8_t> read = {0, 16, 0, 5, 0, 5, 0, 0, 0, 0, 'A', '0', '0', '0', '0', '1'};
  EXPECT_EQ(s_sent[0].frame, read);
  // WRITE of a new key: the existence read, then the insert of the image.
  s_sent.clear();
  Stmt(local_stmt::WRITE);
  const std::string r = rec("N00007", "Nina", "G3");
  PutRecord(r);
  // Just the existence read is scripted. The script is then empty, so the insert succeeds.
  s_script.push_back(Reply{ERRF_FAILED | ERRF_KEY, ""});
  ASSERT_EQ(Op(CHAN_OP_WRITE), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  const std::vector<uint8_t> exists = {0, 16, 0, 222, 0, 5, 0, 0, 0, 0, 'N', '0', '0', '0', '0', '7'};
  EXPECT_EQ(s_sent[0].frame, exists);
  const std::string image = Image(r);
  // An insert has no key number: the image starts right behind the three words. The high byte of
  // the length is fixed at 0, so this holds for images of up to 249 bytes.
  std::vector<uint8_t> insert = {0, static_cast<uint8_t>(6 + image.size()), 0, 2, 0, 5};
  insert.insert(insert.end(), image.begin(), image.end());
  EXPECT_EQ(s_sent[1].frame, insert) << "the word counts the whole frame, as the mapper reads it";
  // REMOVE by KEY=: the existence read and the delete by key 0.
  s_sent.clear();
  Stmt(local_stmt::READ, "N00007");
  s_script.push_back(Reply{0, ""});
  ASSERT_EQ(Op(CHAN_OP_REMOVE), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[0].code, 222);
  // The delete, too, carries the bare key without a key number, so its length is 6 + 6.
  const std::vector<uint8_t> remove = {0, 12, 0, 4, 0, 5, 'N', '0', '0', '0', '0', '7'};
  EXPECT_EQ(s_sent[1].frame, remove);
}

// ---- the Part's edge cases -------------------------------------------------------------

TEST_F(OdbcDriver, KeyBetweenTwoRowsThenTheNextHigher) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::READ, "B00000");
  s_script.push_back(Reply{ERRF_FAILED | ERRF_KEY, ""});
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ)), 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 6), "B00000") << "KEY( after the miss";
  Stmt(local_stmt::READ);
  s_sent.clear();
  s_script.push_back(Reply{0, Image(rec("B00002", "Bob", "G2"))});
  EXPECT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_EQ(s_sent[0].code, 8);
  EXPECT_EQ(s_sent[0].key(), "B00000");
  EXPECT_EQ(Record(), rec("B00002", "Bob", "G2"));
}

// PREAD at the first record fails with error 2 and leaves the position before the first record.
// The READ after it has to start with a blank key; going on from A00001 would skip that record.
TEST_F(OdbcDriver, PreadAfterTheFirstRecordThenReadAgain) {
  ASSERT_EQ(Open(), 0u);
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  Stmt(local_stmt::PREAD);
  s_script.push_back(Reply{ERRF_FAILED | ERRF_END_OF_FILE, ""});
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ)), 2);
  Stmt(local_stmt::READ);
  s_sent.clear();
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_EQ(s_sent[0].code, 8);
  EXPECT_EQ(s_sent[0].key(), "      ") << "from before first: the first record again";
}

TEST_F(OdbcDriver, WriteUpdatesOrTakesTheDomBranch) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::WRITE);
  PutRecord(rec("A00001", "Alice", "G1"));
  s_script.push_back(Reply{0, "A00001"});
  ASSERT_EQ(Op(CHAN_OP_WRITE), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[1].code, 3) << "an existing key is updated";
  s_sent.clear();
  // Set after Stmt(), which clears it. With DOM= given, an existing key ends the WRITE with a key
  // error after the existence read instead of an update.
  g_opt_dom_line = 100;
  PutRecord(rec("A00001", "Alice", "G1"));
  s_script.push_back(Reply{0, "A00001"});
  EXPECT_EQ(Op(CHAN_OP_WRITE), ERRF_FAILED | ERRF_KEY);
  EXPECT_EQ(s_sent.size(), 1u) << "DOM=: nothing written";
}

// A missing table ends the open with error 12 unless CREATE is given. With it, request 14 follows
// the failed open (0) and the channel is then set up as after a normal open.
TEST_F(OdbcDriver, OpenCreatesOnlyWithCreate) {
  s_script.push_back(Reply{ERRF_FAILED | ERRF_NOT_FOUND, ""});
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_COMPLETE_OPEN)), 12);
  ASSERT_EQ(s_sent.size(), 1u);
  EXPECT_EQ(s_sent[0].code, 0);
  s_sent.clear();
  g_cur_chan_link_create = 1;
  s_script.push_back(Reply{ERRF_FAILED | ERRF_NOT_FOUND, ""});
  EXPECT_EQ(Op(CHAN_OP_COMPLETE_OPEN), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[1].code, 14);
  EXPECT_EQ(s_sent[0].payload(), s_sent[1].payload()) << "the create carries the open's payload";
  EXPECT_EQ(file_.file_type, FILE_MSORT);
  EXPECT_EQ(file_.access_kind, ACCESS_ODBC);
  EXPECT_EQ(file_.index_type, 0x83);
  EXPECT_EQ(file_.key_len, 6);
}

// An EXTRACT leaves a node in the lock list, and the WRITE that follows must remove it. Although
// the row is held, the WRITE still sends the existence read with lock before the update.
TEST_F(OdbcDriver, ExtractHoldsAndWriteReadsAgainWithLock) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::EXTRACT, "A00001");
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_NE(lock_foreign_find(), nullptr);
  Stmt(local_stmt::WRITE);
  PutRecord(rec("A00001", "Alicia", "G1"));
  s_sent.clear();
  s_script.push_back(Reply{0, "A00001"});
  ASSERT_EQ(Op(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(lock_foreign_find(), nullptr) << "the held node went";
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[0].code, 222);
  EXPECT_EQ(s_sent[1].code, 3);
}

// ---- mends ------------------------------------------------------------------------------

// A WRITE inserts only after "not found": a database error or busy stands.
TEST_F(OdbcDriver, WriteInsertsOnlyAfterNotFound) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::WRITE);
  // Three failures that are not "key not found". An insert after one of them could add a row that
  // is there but could not be read, or hide the real error.
  for (const ErrorFlagWord failure : {ERRF_FAILED | ERRF_FOREIGN, ERRF_FAILED | ERRF_BUSY, ERRF_FAILED | ERRF_GENERAL}) {
    SCOPED_TRACE(failure);
    s_sent.clear();
    PutRecord(rec("A00001", "Alice", "G1"));
    s_script.push_back(Reply{failure, ""});
    EXPECT_EQ(Op(CHAN_OP_WRITE), failure);
    EXPECT_EQ(s_sent.size(), 1u) << "no INSERT after a failed existence read";
  }
  // An INSERT that meets another session's row: one more look, then the update.
  s_sent.clear();
  PutRecord(rec("A00001", "Alice", "G1"));
  // The first look finds no row, the insert is refused, and the second look finds the row that
  // came in between. The update takes the empty script, so the codes are 222, 2, 222 and 3.
  s_script.push_back(Reply{ERRF_FAILED | ERRF_KEY, ""});
  s_script.push_back(Reply{ERRF_FAILED | ERRF_FOREIGN, ""});
  s_script.push_back(Reply{0, "A00001"});
  EXPECT_EQ(Op(CHAN_OP_WRITE), 0u);
  ASSERT_EQ(s_sent.size(), 4u);
  EXPECT_EQ(s_sent[1].code, 2);
  EXPECT_EQ(s_sent[2].code, 222);
  EXPECT_EQ(s_sent[3].code, 3);
}

// After an EXTRACT by key 2, REMOVE deletes by the record's key 0.
TEST_F(OdbcDriver, RemoveAfterReadByAnotherKeyUsesKeyZero) {
  ASSERT_EQ(Open(), 0u);
  // SRT= chooses key 2, whose values need not be unique. A delete by "G2" could hit other rows of
  // the group, so REMOVE has to take CODE from the record that was read.
  Stmt(local_stmt::EXTRACT, "G2", "2");
  s_script.push_back(Reply{0, Image(rec("B00002", "Bob", "G2"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_EQ(s_sent[0].key_no(), 2u);
  Stmt(local_stmt::READ);
  s_sent.clear();
  s_script.push_back(Reply{0, "B00002"});
  ASSERT_EQ(Op(CHAN_OP_REMOVE), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[0].code, 222);
  EXPECT_EQ(s_sent[0].key_no(), 0u);
  EXPECT_EQ(s_sent[0].key(), "B00002");
  EXPECT_EQ(s_sent[1].payload(), "B00002") << "never key 2's bytes";
  // Without a record read, REMOVE has no key.
  s_sent.clear();
  EXPECT_EQ(Op(CHAN_OP_REMOVE), ERRF_FAILED | ERRF_KEY);
  EXPECT_TRUE(s_sent.empty());
}

// A sequential EXTRACT reads the row found again by key 0 with the lock;
// a row gone meanwhile sends the read on from its key.
TEST_F(OdbcDriver, SequentialExtractLocksByKeyZero) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::EXTRACT);
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice", "G1"))});
  s_script.push_back(Reply{0, Image(rec("A00001", "Alice2", "G1"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  // The row is found with 208 and read again with 205. The second reply has another name in it on
  // purpose: the caller must get the version read under the lock, not the one seen before it.
  ASSERT_EQ(s_sent.size(), 2u);
  EXPECT_EQ(s_sent[0].code, 208);
  EXPECT_EQ(s_sent[1].code, 205);
  EXPECT_EQ(s_sent[1].key(), "A00001");
  EXPECT_EQ(Record(), rec("A00001", "Alice2", "G1")) << "the version the lock holds";
  EXPECT_EQ(g_cur_key_valid, 1);
  // As after the WRITE that lets the row go: the next EXTRACT goes on.
  lock_foreign_clear();
  g_cur_chan_ctx.pos_state = KPS_KEY_SET;
  s_sent.clear();
  s_script.push_back(Reply{0, Image(rec("B00002", "Bob", "G2"))});
  s_script.push_back(Reply{ERRF_FAILED | ERRF_KEY, ""});
  s_script.push_back(Reply{0, Image(rec("C00003", "Carol", "G2"))});
  s_script.push_back(Reply{0, Image(rec("C00003", "Carol", "G2"))});
  ASSERT_EQ(Op(CHAN_OP_READ), 0u);
  // B00002 is found with 206 but is gone when it is read with 205. The search then goes on from
  // its key with 208 and finds C00003, which the fourth request locks. The caller sees no error
  // for the lost row.
  ASSERT_EQ(s_sent.size(), 4u);
  EXPECT_EQ(s_sent[0].code, 206);
  EXPECT_EQ(s_sent[2].code, 208);
  EXPECT_EQ(s_sent[2].key(), "B00002");
  EXPECT_EQ(s_sent[3].key(), "C00003");
  EXPECT_EQ(Record(), rec("C00003", "Carol", "G2"));
}

TEST_F(OdbcDriver, RefusedRequestsAreNeverSent) {
  ASSERT_EQ(Open(), 0u);
  Stmt(local_stmt::READ);
  g_opt_ind_given = 1;
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ)), 17) << "a read by IND=";
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_WRITE)), 17);
  g_opt_ind_given = 0;
  g_io_state.opt_lock = 1;
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ)), 17) << "the LOCK option";
  // The option is cleared although the read was refused, so it does not refuse the next statement
  // as well.
  EXPECT_EQ(g_io_state.opt_lock, 0);
  EXPECT_EQ(Op(CHAN_OP_LOAD), ERRF_FAILED | ERRF_GENERAL);
  EXPECT_TRUE(s_sent.empty());
}

// A text-linked WRITE's items past one batch: the row's key and the first
// batch with 102, the rest with 45 (a middle batch with 145); an item no
// batch holds fails with error 32 before anything is sent.
TEST_F(OdbcDriver, TextLinkedItemsGoInBatches) {
  ASSERT_EQ(Format("#QKSV1"), 0);
  // Has to be set before the open, which lays out the key for a text link.
  g_cur_chan_ctx.dlink_text = 1;
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(g_cur_key_len, 2u);  // the prefix byte and the key's room
  const std::string a(40000, 'a'), b(30000, 'b');
  auto write = [this](const std::vector<std::string>& items) {
    Stmt(local_stmt::WRITE, "\xFF" "K");
    // The record area stays empty because the data of a text-linked WRITE comes from
    // g_io_text_items.
    PutRecord("");
    g_io_text_items = items;
    return Op(CHAN_OP_WRITE);
  };
  s_script.push_back(Reply{ERRF_FAILED | ERRF_KEY, ""});  // the existence read finds none
  // No two of the long items share a batch, as even 40000 and 30000 bytes are too many together.
  // So the first batch ends with "003" and the first long item, and the other two items go alone.
  ASSERT_EQ(write({std::string(12, ' '), "003", a, a, b}), 0u);
  ASSERT_EQ(s_sent.size(), 4u);
  EXPECT_EQ(s_sent[0].code, 222);
  EXPECT_EQ(s_sent[0].key(), "K") << "the existence read's key, without its prefix byte";
  EXPECT_EQ(s_sent[1].code, 102);
  EXPECT_EQ(s_sent[1].payload().substr(0, 1), "K") << "the row begins with its key";
  EXPECT_EQ(s_sent[1].payload().substr(s_sent[1].payload().size() - a.size() - 3), "003" + a);
  EXPECT_EQ(s_sent[2].code, 145);
  // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of characters.
  EXPECT_TRUE(s_sent[2].payload() == a);
  EXPECT_EQ(s_sent[3].code, 45);
  EXPECT_TRUE(s_sent[3].payload() == b);
  s_sent.clear();
  // One byte more than a batch holds. The size is checked before the existence read, so no part of
  // the row is written.
  EXPECT_EQ(err_flags_to_basic(write({std::string(FFS_TEXT_BATCH + 1, 'x')})), 32);
  EXPECT_TRUE(s_sent.empty());
  // The items are global and would otherwise be left for the next test.
  g_io_text_items.clear();
}

// A text-linked OPEN with CREATE of a missing text table asks the mapper to
// make the text table alone, with the text open's payload.
TEST_F(OdbcDriver, TextLinkedOpenCreatesTheTextTableAlone) {
  ASSERT_EQ(Format("#QKSV1"), 0);
  g_cur_chan_ctx.dlink_text = 1;
  g_cur_chan_link_create = 1;
  s_script.push_back(Reply{ERRF_FAILED | ERRF_NOT_FOUND, ""});
  EXPECT_EQ(Op(CHAN_OP_COMPLETE_OPEN), 0u);
  ASSERT_EQ(s_sent.size(), 2u);
  // A text link opens with 43 where a plain channel uses 0, and its create request differs from
  // the plain 14 as well.
  EXPECT_EQ(s_sent[0].code, 43);
  EXPECT_EQ(s_sent[1].code, SQL_CREATE_TEXT);
  EXPECT_EQ(s_sent[0].payload(), s_sent[1].payload());
}

// The device itself opened: it lists no tables, and nothing is sent.
TEST_F(OdbcDriver, DeviceLevelChannel) {
  file_.device_owned = 1;
  EXPECT_EQ(Op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(file_.file_type, FILE_DIRECTORY);
  EXPECT_EQ(Op(CHAN_OP_READ), ERRF_FAILED | ERRF_END_OF_FILE);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(Op(CHAN_OP_WRITE), ERRF_FAILED | ERRF_GENERAL);
  EXPECT_TRUE(s_sent.empty());
  // Without a file there is no place to record the open state, so the driver must answer with an
  // error before it uses the pointer.
  g_cur_file = nullptr;
  EXPECT_EQ(Op(CHAN_OP_OPEN), ERRF_FAILED | ERRF_GENERAL) << "no file: a failure, never a crash";
  g_cur_file = &file_;
}

// The buffer holds the reply's text image, not only the stored record.
TEST_F(OdbcDriver, BufferHoldsTheImage) {
  ASSERT_EQ(Open(), 0u);
  const uint32_t image = sql_odbc_image_length(s_format);
  // Numbers such as AMT travel as text and take more room than in the stored record. A buffer
  // sized for the record alone would be too small for the reply.
  EXPECT_GT(image, sql_odbc_record_length(s_format));
  // The room counts the ten-byte head of a reply, the image, the key area and the two-byte count
  // before the record.
  EXPECT_GE(g_io_buffer_cap, 10 + image + CHAN_KEY_AREA + 2);
}

// The data source is the first SERVER.MAP entry whose name begins with the
// server field; the disk is the ODBC disk bound to that entry.
TEST_F(OdbcDriver, TheDiskThatServesAServerField) {
  DeviceEntry* saved = g_device_table;
  const uint32_t saved_count = g_device_count;
  DeviceEntry devs[3]{};
  // Just the second device fits. PGX begins with PG but is not the name of the map entry, PGSQL,
  // and the third device has that name but is a plain disk. The part after the colon plays no role
  // in the match.
  const char* args[3] = {"PGX", "PGSQL:bob/pw", "PGSQL"};
  const int classes[3] = {DEVCLASS_ODBC, DEVCLASS_ODBC, DEVCLASS_DISK};
  for (int i = 0; i < 3; ++i) {
    devs[i].in_use = 1;
    devs[i].device_class = classes[i];
    std::snprintf(devs[i].argument, sizeof devs[i].argument, "%s", args[i]);
    devs[i].argument_length = static_cast<uint8_t>(std::strlen(args[i]));
  }
  g_device_table = devs;
  g_device_count = 3;
  EXPECT_EQ(sql_odbc_disk_for_server("PG"), &devs[1]);
  EXPECT_EQ(sql_odbc_disk_for_server("XY"), nullptr);
  devs[1].disabled = 1;
  EXPECT_EQ(sql_odbc_disk_for_server("PG"), nullptr);
  // devs is a local array, so the global table must be put back before the test returns.
  g_device_table = saved;
  g_device_count = saved_count;
}

// ---- the key table and its description ---------------------------------------------------

TEST_F(OdbcDriver, KeyTableAndDescriptionBytes) {
  // Key 1: GRP descending, then CODE's characters 2 to 4.
  s_keys = key_descs({{0, {{1, 1, 0, 0, 0}}}, {1, {{3, 1, 1, 0, 0}, {1, 1, 0, 2, 3}}}, {3, {{4, 1, 0, 0, 0}}}});
  OdbcKeyEntry table[ODBC_KEYS];
  int n = 0;
  ASSERT_EQ(sql_odbc_build_keys(s_format, s_keys.data(), s_keys.size(), table, &n), 0u);
  // The count is 3, but the table is indexed by key number, so entry 2 stays unused and the last
  // key is in table[3].
  EXPECT_EQ(n, 3);
  EXPECT_EQ(table[1].flags, ODBC_KEY_ALTERNATE);
  EXPECT_EQ(table[3].flags, ODBC_KEY_ALTERNATE | ODBC_KEY_CONVERTS);
  EXPECT_EQ(table[1].nseg, 2);
  // Two characters of GRP and three of CODE.
  EXPECT_EQ(table[1].total, 5);
  // CODE is the first field, so its second character has the offset 1 when counted from 0.
  EXPECT_EQ(table[1].seg[1].pos, 1);
  EXPECT_EQ(table[1].seg[1].start, 1);
  EXPECT_STREQ(table[1].name, "1");
  OpenFileState st{};
  st.access_kind = ACCESS_ODBC;
  st.index_type = 0x83;
  st.block_size = 0x0400;
  uint8_t out[2716];
  const int len = sql_odbc_describe_keys(&st, table, n, 1, 0, out);
  // A head of 44 bytes, then 39 bytes for each key and 8 for each of its segments: 44 + 47 + 55 +
  // 47 = 193.
  ASSERT_EQ(len, 44 + (39 + 8) + (39 + 16) + (39 + 8));
  const uint8_t head[16] = {ACCESS_ODBC, 0x83, 3, 1, 'N', 'N', 'Y', 0, 0, 0, 0, 0, 0x04, 0x00, 0, 0};
  EXPECT_EQ(std::memcmp(out, head, 16), 0);
  // Key 0 has one segment and takes 39 + 8 = 47 bytes, so the entry of key 1 starts at byte 91.
  const uint8_t* k1 = out + 44 + 47;
  EXPECT_EQ(k1[0], 5);
  EXPECT_EQ(k1[1], 2);
  EXPECT_EQ(k1[3], '1');
  EXPECT_EQ(k1[23], 'Y');
  EXPECT_EQ(k1[24], 'Y');
  // The description counts positions from 1: GRP follows 6 + 10 characters and starts at 17, with
  // length 2. The next segment starts at 2, where the table itself has 1.
  const uint8_t seg0[8] = {0, 0, 17, 2, 'D', 0, 0, 0};
  const uint8_t seg1[8] = {0, 0, 2, 3, 'A', 0, 0, 0};
  EXPECT_EQ(std::memcmp(k1 + 39, seg0, 8), 0) << "the D option (value 1) reads as descending";
  EXPECT_EQ(std::memcmp(k1 + 47, seg1, 8), 0);
  EXPECT_EQ(out[44 + 24], 'N') << "key 0 is not an alternate";
}

// Each table goes past one limit of the key areas or cannot be read to its end. The open must fail
// before the first request and leave no key table in the channel's context.
TEST_F(OdbcDriver, KeyTablesTheAreasCannotHoldFailTheOpen) {
  const std::vector<uint8_t> seg = {1, 1, 0, 0, 0};
  std::vector<std::vector<uint8_t>> seventeen(17, seg);
  // Behind an ordinary segment on column 1, the bytes from 0, 2, 3 on describe a literal of three
  // characters, XYZ, before the closing 0.
  std::vector<uint8_t> literal = {0xFF, 0xFF, 0, 1, 1, 0, 0, 0, 0, 2, 3, 'X', 'Y', 'Z', 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> descs;
  };
  // The long key uses 15 segments, within the limit of 16, so it is its length that fails: 15
  // times the 10 characters of NAME are 150 bytes, more than 144. Column 9 lies outside a format
  // of four columns.
  std::vector<Case> cases = {
      {"a key number above 15", key_descs({{0, {seg}}, {16, {seg}}})},
      {"more than 16 segments", key_descs({{0, seventeen}})},
      {"a literal segment", literal},
      {"a field outside the format", key_descs({{0, {{9, 1, 0, 0, 0}}}})},
      {"a key past 144 bytes", key_descs({{0, std::vector<std::vector<uint8_t>>(15, {2, 1, 0, 0, 0})}})},
      {"a key cut short", {0xFF, 0xFF, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_keys = c.descs;
    s_sent.clear();
    EXPECT_EQ(Op(CHAN_OP_COMPLETE_OPEN), ERRF_FAILED | ERRF_GENERAL);
    EXPECT_TRUE(s_sent.empty()) << "nothing sent";
    // No key table is kept after a failed open, so there is nothing to free and no later call can
    // use a half-built one.
    EXPECT_EQ(g_cur_chan_ctx.foreign_keys, nullptr);
  }
}

}  // namespace
