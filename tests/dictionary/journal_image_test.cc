// The record-image hooks on real files of the local driver: a failed
// before-image read changes nothing and journals nothing, and the images
// of two processes rewriting one record chain in the journal.
#include "files/local_driver.h"
#include "files/io.h"
#include "interpreter/option_clauses.h"
#include "tests/dictionary/journal_fixture.h"
#include "tests/files/local_driver_fixture.h"

namespace journal_test {
namespace {

// A journal write pauses for a while first: room for the other task
// between a change and its journal record.
int slow_journal_writes(LocalFaultPoint point) {
  if (point == LOCAL_FAULT_WRITE && g_cur_file == g_journal_log.file) usleep(std::rand() % 300);
  return 0;
}

class ImageTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    g_opt_dom_line = 0;
    g_io_state.opt_lock = 0;
  }
  void TearDown() override {
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    g_stmt_opcode = 0;
    JournalFixture::TearDown();
  }
  static void Select(OpenFileState* s) { local_test::select_local(s); }
  // Creates and opens a classic file with the driver itself (no hook).
  OpenFileState* Make(const std::string& name, uint8_t type, uint8_t key, uint32_t rec, uint32_t max) {
    OpenFileState* s = State(name);
    s->file_type = type;
    s->key_len = key;
    s->rec_len = rec;
    s->max_records = max;
    Select(s);
    for (uint32_t op : {CHAN_OP_CREATE, CHAN_OP_CLOSE, CHAN_OP_OPEN, CHAN_OP_COMPLETE_OPEN}) {
      g_io_op = op;
      g_io_status = 0;
      file_local_driver();
      EXPECT_EQ(g_io_status, 0u) << name << " op " << op;
    }
    return s;
  }
  // Key area and record in the I/O buffer, then one statement's call.
  ErrorFlagWord Stmt(uint8_t stmt, uint32_t op, const std::string& key, const std::string& rec) {
    const uint32_t k = g_cur_key_len;
    EXPECT_EQ(buf_io_reserve(k + 2 + rec.size() + 1024), 0);
    std::memset(g_io_buffer, 0, k + 2 + g_cur_rec_len);
    std::memcpy(g_io_buffer, key.data(), key.size());
    const uint16_t n = static_cast<uint16_t>(rec.size());
    std::memcpy(g_io_buffer + k, &n, 2);
    std::memcpy(g_io_buffer + k + 2, rec.data(), rec.size());
    g_stmt_opcode = stmt;
    g_opt_key_given = key.empty() ? 0 : 1;
    g_io_status = 0;
    const ErrorFlagWord st = chan_driver_call(op);
    g_opt_key_given = 0;
    return st;
  }
  std::string Got() const {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
  }
  size_t Records() { return ReadJournal().records.size(); }
};

TEST_F(ImageTest, FailedBeforeImageReadChangesNothing) {
  OpenJournal();
  OpenFileState* ix = Make("IX", FILE_INDEXED, 0, 8, 4);
  const std::string bytes = Read("IX");
  const size_t before = Records();
  g_opt_ind_given = 1;
  g_cur_rec_index = 9;  // past the last record
  EXPECT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, "", "new"), ERRF_FAILED | ERRF_END_OF_FILE);
  g_opt_ind_given = 0;
  EXPECT_EQ(Read("IX"), bytes);
  EXPECT_EQ(Records(), before);
  EXPECT_EQ(ix->use_lock_held, 0);

  // DOM= on an existing key takes its branch and writes nothing.
  Make("DI", FILE_SORT, 4, 8, 4);
  ASSERT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, "K1", "old"), 0u);
  const std::string di = Read("DI");
  const size_t after_insert = Records();
  g_opt_dom_line = 100;
  EXPECT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, "K1", "new"), ERRF_FAILED | ERRF_KEY);
  g_opt_dom_line = 0;
  EXPECT_EQ(Read("DI"), di);
  EXPECT_EQ(Records(), after_insert);
  ASSERT_EQ(Stmt(local_stmt::READ, CHAN_OP_READ, "K1", ""), 0u);
  EXPECT_EQ(Got().substr(0, 3), "old");
}

// Two processes rewrite one counter record, each under its record lock
// (EXTRACT, then WRITE by the current key), with journal writes slowed
// down: each image's before value is the previous image's new value, so
// the before-image read sees the record the change replaces and the
// records of one record appear in the order of its changes.
TEST_F(ImageTest, ImagesOfOneRecordChainAcrossProcesses) {
  Write("J", "");
  Make("CT", FILE_SORT, 2, 8, 4);
  ASSERT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, "C", "00000000"), 0u);  // no log open
  g_io_op = CHAN_OP_CLOSE;
  file_local_driver();
  constexpr int ROUNDS = 200;
  RunTasks(2, [this](int) {
    jrn_session_reset();
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    if (jrn_open_journal(Path("J").c_str()) != 1) return 2;
    file_local_set_fault_hook(slow_journal_writes);
    OpenFileState* s = State("CT");
    Select(s);
    for (uint32_t op : {CHAN_OP_OPEN, CHAN_OP_COMPLETE_OPEN}) {
      g_io_op = op;
      g_io_status = 0;
      file_local_driver();
      if (g_io_status != 0) return 3;
    }
    for (int i = 0; i < ROUNDS; ++i) {
      ErrorFlagWord st;
      while ((st = Stmt(local_stmt::EXTRACT, CHAN_OP_READ, "C", "")) != 0) {
        if ((st & (ERRF_BUSY | ERRF_TIMEOUT)) == 0) return 4;
        usleep(100);
      }
      char next[16];
      std::snprintf(next, sizeof next, "%08d", std::atoi(Got().substr(0, 8).c_str()) + 1);
      if (Stmt(local_stmt::WRITE, CHAN_OP_WRITE, "", next) != 0) return 5;
    }
    jrn_close_journal();
    return 0;
  });
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  int expected_old = 0;
  int changes = 0;
  for (const auto& v : r.records) {
    if (Type(v) != "WR" || v.body[0] != 'W') continue;
    // 'W', five zeros, key length 1; section 1 "C" + 8 digits; section 2.
    ASSERT_GE(v.body_len, 7u + 11 + 10);
    const std::string b = Body(v);
    EXPECT_EQ(b.substr(7, 3), std::string("\0\x0b" "C", 3));
    const int now = std::atoi(b.substr(10, 8).c_str());
    EXPECT_EQ(b.substr(18, 2), std::string("\0\x0a", 2));
    const int old = std::atoi(b.substr(20, 8).c_str());
    ASSERT_EQ(old, expected_old) << "change " << changes;
    EXPECT_EQ(now, old + 1);
    expected_old = now;
    ++changes;
  }
  EXPECT_EQ(changes, 2 * ROUNDS);
}

// The largest record the writer builds: a key and record of the largest
// sizes in both sections, a 512-character OPT="LOCK..." text, a full path,
// a DLINK channel with a sort file of a full path, and the longest program
// name; under the sanitizers every byte of it stays inside the buffer, and
// the journal reads back whole.
TEST_F(ImageTest, TheLargestRecordFitsItsBuffer) {
  OpenJournal();
  constexpr uint32_t KEY = 144, REC = 65000;
  OpenFileState* big = Make("BIG", FILE_SORT, KEY, REC, 2);
  const std::string path = "/" + std::string(OFS_FULL_PATH_MAX - 2, 'p');
  std::snprintf(big->full_path, sizeof big->full_path, "%s", path.c_str());
  OpenFileState* sort = State("SRT");
  const std::string sort_path = "/" + std::string(OFS_FULL_PATH_MAX - 2, 's');
  std::snprintf(sort->full_path, sizeof sort->full_path, "%s", sort_path.c_str());
  g_cur_chan_ctx.dlink = 1;
  g_cur_chan_ctx.dict_id = 9;
  g_cur_chan_ext.file = sort;
  const std::string opt = "LOCK" + std::string(OPT_OPT_MAX - 4, 'o');
  std::memcpy(g_opt_opt, opt.data(), opt.size());
  g_opt_opt[OPT_OPT_MAX] = 0;
  g_opt_opt_len = OPT_OPT_MAX + 1;
  g_io_state.opt_lock = 1;
  SetProgram(std::string(PROGRAM_NAME_MAX, 'P'), 65000);
  const std::string key(KEY, 'k');
  ASSERT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, key, std::string(REC, 'a')), 0u);
  g_io_state.opt_lock = 1;
  ASSERT_EQ(Stmt(local_stmt::WRITE, CHAN_OP_WRITE, key, std::string(REC, 'b')), 0u);
  g_cur_chan_ext.file = nullptr;
  g_io_state.opt_lock = 0;
  g_opt_opt_len = 0;
  std::memset(g_opt_opt, 0, sizeof g_opt_opt);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  ASSERT_EQ(Type(r.records.back()), "WR");
  const std::string b = Body(r.records.back());
  auto be16 = [](size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; };
  const std::string extension = std::string(8, '\0') + "D" + std::string(2, '\0') + path + be16(path.size()) +
                                "SORT-FILE=" + sort_path + be16(sort_path.size() + 10);
  ASSERT_EQ(b.size(), 7 + OPT_OPT_MAX + 1 + (2 + KEY + REC) + (2 + REC) + extension.size());
  EXPECT_EQ(b.substr(7, OPT_OPT_MAX + 1), opt + std::string(1, '\0'));
  EXPECT_EQ(b.substr(b.size() - extension.size()), extension);
  EXPECT_EQ(b.substr(7 + OPT_OPT_MAX + 1 + 2 + KEY + REC + 2, 4), "aaaa");
  EXPECT_EQ(r.records.back().program_len, PROGRAM_NAME_MAX);
}

}  // namespace
}  // namespace journal_test
