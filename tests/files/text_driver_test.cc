// The text driver at the driver level: line ends of every kind and their
// terminators, a CR LF split across two 512-byte chunks, the SIZ= limit,
// empty and unterminated files in text and binary mode, record and block
// reads, writes at the position, APPEND, and the operations it refuses.
#include <sys/wait.h>
#include <fstream>
#include <unistd.h>

#include "files/text_driver.h"
#include "local_driver_fixture.h"

namespace {

using local_test::LocalFixture;

constexpr uint8_t TERM = 0x8A;

class TextDriver : public LocalFixture {
 protected:
  void TearDown() override {
    g_prog_xfer = nullptr;
    g_prog_xfer_len = 0;
    g_io_state.opt_append = 0;
    LocalFixture::TearDown();
  }
  // Opens `name` as a text channel, binary when asked.
  OpenFileState* Text(const std::string& name, bool binary = false, uint16_t siz = 0) {
    OpenFileState* s = Open(name, 2, 0);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    s->file_type = FILE_OS;
    if (binary) s->format_letter = TEXT_SUBTYPE_BINARY;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = s->device;
    g_cur_driver = file_text_driver;
    g_cur_file_type = FILE_TEXT;
    g_cur_chan_ctx.terminator = TERM;
    g_opt_siz = siz;
    EXPECT_EQ(Call(CHAN_OP_COMPLETE_OPEN), 0u);
    g_opt_siz = 0;
    return s;
  }
  ErrorFlagWord Call(uint32_t op) {
    g_io_op = op;
    file_text_driver();
    return g_io_status;
  }
  uint64_t Position() const { return (uint64_t{g_cur_rec_index_hi} << 32) | g_cur_rec_index; }
  // Every line until end of file, with the position after each.
  std::vector<std::pair<std::string, uint64_t>> Lines() {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (int guard = 0; guard < 1000 && Call(CHAN_OP_READ) == 0; ++guard) {
      out.emplace_back(GotRecord(), Position());
    }
    EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_END_OF_FILE);
    return out;
  }
  static std::string T(const std::string& s) {
    std::string r = s;
    for (char& c : r) {
      if (c == '~') c = static_cast<char>(TERM);
    }
    return r;
  }
};

TEST_F(TextDriver, EveryLineEndGivesItsTerminatorsAndPositions) {
  Write("A", "A\r\nB\nC\r");
  Text("A");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(T("A~~"), uint64_t{3}));
  EXPECT_EQ(lines[1], std::make_pair(T("B~"), uint64_t{5}));
  EXPECT_EQ(lines[2], std::make_pair(T("C~"), uint64_t{7}));
  // LF CR pairs as CR LF does; the channel terminator ends a line alone.
  Write("B", std::string("x\n\ry") + static_cast<char>(TERM) + "z\n");
  Text("B");
  lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, T("x~~"));
  EXPECT_EQ(lines[1].first, T("y~"));
  EXPECT_EQ(lines[2].first, T("z~"));
}

TEST_F(TextDriver, CrLfAcrossTwoChunksIsOneLineEnd) {
  std::string body(511, 'a');
  Write("A", body + "\r\nnext\n");
  Text("A");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, body + T("~~"));
  EXPECT_EQ(lines[0].second, 513u);
  EXPECT_EQ(lines[1].first, T("next~"));
}

TEST_F(TextDriver, LongLineIsCutAtTheLimitAndGoesOn) {
  std::string body(70000, 'q');
  body[65000] = 'R';
  Write("A", body + "\n");
  Text("A");
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  std::string first = GotRecord();
  ASSERT_EQ(first.size(), 65001u);
  EXPECT_EQ(static_cast<uint8_t>(first.back()), TERM);
  EXPECT_EQ(Position(), 65000u);
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  std::string rest = GotRecord();
  ASSERT_EQ(rest.size(), 5001u);
  EXPECT_EQ(rest[0], 'R');
  // SIZ= at OPEN is the channel's limit.
  Write("B", "abcdefgh\n");
  Text("B", false, 3);
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  EXPECT_EQ(GotRecord(), T("abc~"));
}

TEST_F(TextDriver, EmptyAndUnterminatedFilesByMode) {
  Write("E", "");
  Text("E");
  EXPECT_EQ(Call(CHAN_OP_READ), ERRF_FAILED | ERRF_END_OF_FILE);
  Write("U", "one\r\ntwo");
  Text("U");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, T("one~~"));
  EXPECT_EQ(Position(), 5u);  // the unterminated line is not taken
  Text("U", true);
  lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, T("one~"));  // binary mode never pairs CR LF
  EXPECT_EQ(lines[1].first, T("~"));
  EXPECT_EQ(lines[2].first, T("two~"));
}

TEST_F(TextDriver, RecordAndBlockReads) {
  Write("A", "0123456789");
  Text("A", false, 4);
  ASSERT_EQ(Call(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(GotRecord(), "0123");
  ASSERT_EQ(Call(CHAN_OP_READ_RECORD), 0u);
  ASSERT_EQ(Call(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(GotRecord(), "89");
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), ERRF_FAILED | ERRF_END_OF_FILE);
  // A block read for the loader does not move the position.
  uint8_t block[8] = {};
  SetPosition(4);
  g_prog_xfer = block;
  g_prog_xfer_len = 4;
  EXPECT_EQ(Call(CHAN_OP_LOAD), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 4), "4567");
  EXPECT_EQ(Position(), 4u);
  g_prog_xfer_len = 8;
  EXPECT_EQ(Call(CHAN_OP_LOAD), ERRF_FAILED | ERRF_END_OF_FILE);
}

TEST_F(TextDriver, WritesAtThePositionAndAppendsAtTheEnd) {
  Write("A", "");
  Text("A");
  PutRecord("hello\r\n");
  ASSERT_EQ(Call(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(Position(), 7u);
  SetPosition(0);
  PutRecord("J");
  ASSERT_EQ(Call(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(Read("A"), "Jello\r\n");
  SetPosition(0);
  g_io_state.opt_append = 1;
  PutRecord("tail\r\n");
  ASSERT_EQ(Call(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(Position(), 13u);  // the old end plus the length
  g_io_state.opt_append = 0;
  // A positioned write after the append still writes in place.
  SetPosition(1);
  PutRecord("E");
  ASSERT_EQ(Call(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(Read("A"), "JEllo\r\ntail\r\n");
}

// The read-ahead never hides a change: lines appended by another writer
// after a read, and a write through the native layer in place.
TEST_F(TextDriver, ReadAheadSeesAppendsAndWritesElsewhere) {
  Write("A", "one\n");
  Text("A");
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  EXPECT_EQ(GotRecord(), T("one~"));
  EXPECT_EQ(Call(CHAN_OP_READ), ERRF_FAILED | ERRF_END_OF_FILE);
  std::ofstream(Path("A"), std::ios::app) << "two\n";
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  EXPECT_EQ(GotRecord(), T("two~"));
  const uint8_t big = 'O';
  ASSERT_EQ(file_os_write_at(0, &big, 1), 1);
  SetPosition(0);
  ASSERT_EQ(Call(CHAN_OP_READ), 0u);
  EXPECT_EQ(GotRecord(), T("One~"));
}

// A CR LF split by the end of the read-ahead window is still one line end.
TEST_F(TextDriver, CrLfAcrossTheReadAheadWindow) {
  const std::string second(40000, 'b');
  const std::string third(65535 - 40004, 'c');  // its CR is byte 65535
  Write("A", "x\n" + second + "\r\n" + third + "\r\nlast\n");
  Text("A");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].first, second + T("~~"));
  EXPECT_EQ(lines[2].first, third + T("~~"));
  EXPECT_EQ(lines[2].second, 65537u);
  EXPECT_EQ(lines[3].first, T("last~"));
}

TEST_F(TextDriver, RefusedOperations) {
  Write("A", "x\n");
  Text("A");
  EXPECT_EQ(Call(CHAN_OP_ADD_SORT), 0x40000010u);
  EXPECT_EQ(Call(CHAN_OP_REMOVE_SORT), 0x40000010u);
  EXPECT_EQ(Call(CHAN_OP_REMOVE), 0x40000001u);
  EXPECT_EQ(Call(CHAN_OP_NEXT_KEY), 0x40000001u);
  EXPECT_EQ(Call(CHAN_OP_RECORD_INDEX), 0u);
}

// Two processes append to one file at once: every line arrives whole.
TEST_F(TextDriver, TwoProcessesAppendingLoseNoLine) {
  Write("A", "");
  constexpr int LINES = 10000;
  pid_t child[2];
  for (int c = 0; c < 2; ++c) {
    child[c] = fork();
    ASSERT_GE(child[c], 0);
    if (child[c] == 0) {
      Text("A");
      g_io_state.opt_append = 1;
      for (int i = 0; i < LINES; ++i) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "%c%05d.........\r\n", 'a' + c, i);
        PutRecord(std::string(line, static_cast<size_t>(n)));
        if (Call(CHAN_OP_WRITE) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t p : child) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all = Read("A");
  ASSERT_EQ(all.size(), size_t{2 * LINES * 17});
  int next[2] = {0, 0};
  for (size_t at = 0; at < all.size(); at += 17) {
    const std::string line = all.substr(at, 17);
    ASSERT_EQ(line.substr(15), "\r\n") << at;
    const int c = line[0] - 'a';
    ASSERT_TRUE(c == 0 || c == 1) << at;
    ASSERT_EQ(std::stoi(line.substr(1, 5)), next[c]) << at;
    ++next[c];
  }
  EXPECT_EQ(next[0], LINES);
  EXPECT_EQ(next[1], LINES);
}

}  // namespace
