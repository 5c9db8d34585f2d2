// The I/O statements against a fake driver that scripts statuses and
// records per operation: statement bytes, KEY=, IND=, OPT=, the status
// mapping with DOM=/END=, REVERSED, record bytes and input splitting.
#include <deque>
#include <functional>
#include <string>

#include "files/io.h"
#include "tests/interpreter/engine_fixture.h"

namespace {

struct DriverCall {
  uint32_t op;
  uint8_t opcode;
  std::string key;     // the key area
  std::string record;  // the record written
};
std::vector<DriverCall> g_calls;
std::deque<std::pair<uint32_t, std::string>> g_script;  // status, record read

void fake_driver() {
  DriverCall c{g_io_op, g_stmt_opcode, {}, {}};
  uint32_t area = g_cur_key_len;
  c.key.assign(reinterpret_cast<char*>(g_io_buffer), area);
  if (g_io_op == CHAN_OP_WRITE) {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + area, 2);
    c.record.assign(reinterpret_cast<char*>(g_io_buffer + area + 2), n);
  }
  g_calls.push_back(c);
  g_io_status = 0;
  if (g_script.empty()) return;
  auto [status, record] = g_script.front();
  g_script.pop_front();
  g_io_status = status;
  if (g_io_op == CHAN_OP_READ || g_io_op == CHAN_OP_READ_RECORD) {
    uint16_t n = static_cast<uint16_t>(record.size());
    std::memcpy(g_io_buffer + area, &n, 2);
    std::memcpy(g_io_buffer + area + 2, record.data(), n);
  }
}

ValueCell* fake_end(ValueCell*) { throw StopRun{0}; }

class IoVerbs : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    // Room for records of 65000 bytes in the string work area.
    var_heap_reset();
    val_session_free();
    ASSERT_TRUE(val_session_init(512 * 1024, 4096, 0));
    var_heap_init(4);
    mem_free_all();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(8), 0);
    ASSERT_EQ(buf_io_reserve(1024), 0);
    g_calls.clear();
    g_script.clear();
    g_token_handlers[TOK_END] = fake_end;
    disk_ = DeviceEntry{};
    disk_.device_class = DEVCLASS_DISK;
    state_ = OpenFileState{};
    state_.in_use = 1;
    state_.use_count = 1;
    state_.device = &disk_;
    g_io_state = IoStatementState{};
  }
  void TearDown() override {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    EngineSession::TearDown();
  }
  // Opens channel 1 on the fake driver.
  void Open(uint8_t type, uint32_t key_len, uint32_t rec_len, uint8_t reversed = 0) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &disk_;
    g_cur_file = &state_;
    g_cur_driver = fake_driver;
    g_cur_file_type = type;
    g_cur_key_len = key_len;
    g_cur_rec_len = rec_len;
    state_.rec_len = rec_len;  // the file's declared length, as an open leaves it
    g_cur_chan_ctx.terminator = 0x8A;
    g_cur_chan_ctx.reversed = reversed;
    g_channel_no = 1;
    ASSERT_EQ(chan_table_op(2), 0);
  }
  // Runs one line of statement code (ending in 0xF2); 0 or the error.
  int Run(const Code& code, const std::vector<std::string>& vars = {}) {
    std::vector<std::pair<uint16_t, Code>> lines{{10, code}, {20, {0x34, 0xF2}}};
    lines.insert(lines.end(), extra_lines_.begin(), extra_lines_.end());
    Build(lines, vars);
    if (before_run_) before_run_();
    g_line_offset = 0;
    g_line_no = 1;
    g_stmt_offset = 0;
    g_branch_pending = 0;
    g_code_ptr = nullptr;
    try {
      exec_main_loop(MAIN_LOOP_RUN);
    } catch (const StopRun&) {
      return 0;
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number);
    }
    return -1;
  }
  std::string Var(uint8_t index, bool string = true) {
    Eval({static_cast<uint8_t>(string ? 0xCE : 0xCA), 0, index, 0xF2}, MAIN_LOOP_EVALUATE_BY_REF);
    if (!string) return std::to_string(val_int(&Top()));
    return Text(Top());
  }
  static Code Chan1(uint8_t opcode, const Code& options, const Code& items) {
    Code c;
    if (opcode >= 0x50) c.push_back(0x8E);  // statement bytes 0x50 and above are prefixed
    for (uint8_t b : {opcode, uint8_t{0xEB}, uint8_t{0x01}, uint8_t{0xE1}}) c.push_back(b);
    for (uint8_t b : options) c.push_back(b);
    c.push_back(0xF4);
    for (uint8_t b : items) c.push_back(b);
    c.push_back(0xF2);
    return c;
  }
  DeviceEntry disk_;
  OpenFileState state_;
  std::function<void()> before_run_;
  std::vector<std::pair<uint16_t, Code>> extra_lines_;  // after line 20
};

TEST_F(IoVerbs, WriteBuildsFieldsWithSeparatorsOrCrLfOnTextFiles) {
  const Code items = Cat({{0xF0}, Str("A"), {0xF1, 0xEB, 0x01, 0xF0}, Str("")});
  Open(FILE_INDEXED, 4, 100);
  EXPECT_EQ(Run(Chan1(0x26, Cat({Str("K"), {0xB8}}), items)), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].op, uint32_t{CHAN_OP_WRITE});
  EXPECT_EQ(g_calls[0].record, "A\x8a" "1\x8a\x8a");
  EXPECT_EQ(g_calls[0].key, std::string("K\0\0\0", 4));  // zero padding

  g_calls.clear();
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x26, {}, items)), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].record, "A\r\n1\r\n\r\n");

  // WRITE with no items: one separator, but nothing on a key-only SORT file.
  g_calls.clear();
  EXPECT_EQ(Run(Chan1(0x26, {}, {})), 0);
  EXPECT_EQ(g_calls.back().record, "\r\n");
  Open(FILE_SORT, 4, 0);
  EXPECT_EQ(Run(Chan1(0x26, Cat({Str("K"), {0xB8}}), {})), 0);
  EXPECT_EQ(g_calls.back().record, "");
  EXPECT_EQ(Run(Chan1(0x26, Cat({Str("K"), {0xB8}}), Cat({{0xF0}, Str("data")}))), 1);
  // A keyed file without KEY= and without a current key: 13.
  Open(FILE_INDEXED, 4, 100);
  EXPECT_EQ(Run(Chan1(0x26, {}, items)), 13);
  // A record longer than the file's record length: 1.
  Open(FILE_TEXT, 0, 0);
  g_calls.clear();
  Open(FILE_SERIAL, 0, 3);
  EXPECT_EQ(Run(Chan1(0x26, {}, items)), 1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(IoVerbs, PrintPutsBlanksBeforeNumbersAndEndsWithTheLineFeedMnemonic) {
  Open(FILE_INDEXED, 0, 0);
  EXPECT_EQ(Run(Chan1(0x25, {}, Cat({{0xF0}, Str("X"), {0xF1, 0xEB, 0x05}}))), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].record, "X 5\x1bLF");
  g_calls.clear();
  // A text file holds lines: its line feed is CR LF, as WRITE's.
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x25, {}, Cat({{0xF0}, Str("X"), {0xF1, 0xEB, 0x05}}))), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].record, "X 5\r\n");
  g_calls.clear();
  EXPECT_EQ(Run(Chan1(0x25, {}, Cat({{0xF0}, Str("X"), {0xF0}}))), 0);  // trailing comma
  EXPECT_EQ(g_calls[0].record, "X");
  g_calls.clear();
  // PRINT RECORD joins its items with no separator and no line feed.
  EXPECT_EQ(Run(Chan1(0x4E, {}, Cat({{0xF0}, Str("AB"), {0xF0}, Str("C")}))), 0);
  EXPECT_EQ(g_calls[0].record, "ABC");
}

TEST_F(IoVerbs, RecordOf65000BytesIsAcceptedOneMoreIs32) {
  Open(FILE_TEXT, 0, 0);
  // A$ holds 32500 bytes in the program that runs.
  before_run_ = [this] {
    Eval({0xCE, 0x00, 0x01, 0xF2}, MAIN_LOOP_REFERENCES);
    std::string half(32500, 'x');
    var_store_string(var_ref_slot(&Top()), reinterpret_cast<const uint8_t*>(half.data()),
                     static_cast<uint32_t>(half.size()));
  };
  ASSERT_EQ(buf_io_reserve(70000), 0);
  const Code a{0xF0, 0xCE, 0x00, 0x01};
  EXPECT_EQ(Run(Chan1(0x4E, {}, Cat({a, a})), {"A$"}), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].record.size(), 65000u);
  EXPECT_EQ(Run(Chan1(0x4E, {}, Cat({a, a, {0xF0}, Str("y")})), {"A$"}), 32);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(IoVerbs, ReadSplitsFieldsAndNeedsTerminatedLastField) {
  Open(FILE_SERIAL, 0, 100);
  const Code read2 = Chan1(0x2A, {}, {0xF0, 0xCE, 0x00, 0x01, 0xF0, 0xCE, 0x00, 0x02});
  g_script.push_back({0, "P\x8aQ"});
  EXPECT_EQ(Run(read2, {"A$", "B$"}), 1);
  g_script.push_back({0, "P\x8aQ\x8a"});
  EXPECT_EQ(Run(read2, {"A$", "B$"}), 0);
  EXPECT_EQ(Var(1), "P");
  EXPECT_EQ(Var(2), "Q");
  g_script.push_back({0, std::string("R\x8a\0\0", 4)});
  EXPECT_EQ(Run(read2, {"A$", "B$"}), 0);
  EXPECT_EQ(Var(1), "R");
  EXPECT_EQ(Var(2), "");
  // An empty item skips a field; a numeric target takes the number.
  g_script.push_back({0, "S\x8a" "12\x8a"});
  EXPECT_EQ(Run(Chan1(0x2A, {}, {0xED, 0xF0, 0xCA, 0x00, 0x01}), {"N"}), 0);
  EXPECT_EQ(Var(1, false), "12");
  g_script.push_back({0, "x1\x8a"});
  EXPECT_EQ(Run(Chan1(0x2A, {}, {0xF0, 0xCA, 0x00, 0x01}), {"N"}), 26);
  // READ RECORD gives one item the whole record.
  g_script.push_back({0, "P\x8aQ"});
  EXPECT_EQ(Run(Chan1(0x4B, {}, {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 0);
  EXPECT_EQ(Var(1), "P\x8aQ");
  EXPECT_EQ(g_calls.back().op, uint32_t{CHAN_OP_READ_RECORD});
}

TEST_F(IoVerbs, StatementBytesSelectTheReadOperationAndReversedSwaps) {
  struct Case {
    uint8_t opcode;
    uint8_t reversed;
    uint8_t seen;
    uint32_t op;
  };
  const Case cases[] = {
      {0x2A, 0, 0x2A, CHAN_OP_READ},        {0x2B, 0, 0x2B, CHAN_OP_READ},
      {0x2C, 0, 0x2C, CHAN_OP_READ},        {0x54, 0, 0x54, CHAN_OP_READ},
      {0x55, 0, 0x55, CHAN_OP_READ},        {0x4B, 0, 0x4B, CHAN_OP_READ_RECORD},
      {0x4D, 0, 0x4D, CHAN_OP_READ_RECORD}, {0x2A, 1, 0x54, CHAN_OP_READ},
      {0x54, 1, 0x2A, CHAN_OP_READ},        {0x4C, 1, 0x57, CHAN_OP_READ},
      {0x2B, 1, 0x56, CHAN_OP_READ},
  };
  for (const Case& c : cases) {
    Open(FILE_SERIAL, 0, 100, c.reversed);
    g_calls.clear();
    g_script.push_back({0, "A\x8a"});
    EXPECT_EQ(Run(Chan1(c.opcode, {}, {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].opcode, c.seen) << int(c.opcode);
    EXPECT_EQ(g_calls[0].op, c.op) << int(c.opcode);
  }
}

TEST_F(IoVerbs, KeyAndIndexOptions) {
  // A record length beyond the buffer: the buffer grows before the key is
  // placed, so the key survives.
  ASSERT_EQ(buf_io_reserve(16), 0);
  Open(FILE_INDEXED, 4, 3000);
  g_script.push_back({0, "R\x8a"});
  EXPECT_EQ(Run(Chan1(0x2A, Cat({Str("AB"), {0xB8}}), {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 0);
  EXPECT_EQ(g_calls.back().key, std::string("AB\0\0", 4));
  Open(FILE_INDEXED, 4, 100);
  const Code item{0xF0, 0xCE, 0x00, 0x01};
  g_script.push_back({0, "R\x8a"});
  EXPECT_EQ(Run(Chan1(0x2A, Cat({Str("AB"), {0xB8}}), item), {"A$"}), 0);
  EXPECT_EQ(g_calls.back().key, std::string("AB\0\0", 4));
  EXPECT_EQ(Run(Chan1(0x2A, Cat({Str("ABCDE"), {0xB8}}), item), {"A$"}), 46);
  EXPECT_EQ(Run(Chan1(0x2A, {0xEB, 0x05, 0xB8}, item), {"A$"}), 20);
  Open(FILE_SERIAL, 0, 100);
  EXPECT_EQ(Run(Chan1(0x2A, Cat({Str("K"), {0xB8}}), item), {"A$"}), 17);

  struct IndCase {
    Code value;
    int error;
    uint64_t index;
  };
  const IndCase cases[] = {
      {{0xEB, 0x07}, 0, 7},
      {{0xE9, 0x00, 0x00, 0x00, 0xFA}, 20, 0},                          // 2.5 as hundredths
      {{0xEA, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x08, 0x4D}, 41, 0},        // 2.125
      {{0xEA, 0x02, 0x00, 0x00, 0x00, 0x98, 0x96, 0x80}, 0, 1000000000ull},  // 10^7 * 10^2
      {{0xEA, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 41, 0},        // 2^32 * 10^14: beyond 64 bits
      {{0xEA, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 41, 0},        // power 15
  };
  for (const IndCase& c : cases) {
    g_script.push_back({0, "R\x8a"});
    Code opts = c.value;
    opts.push_back(0xB5);
    EXPECT_EQ(Run(Chan1(0x2A, opts, item), {"A$"}), c.error);
    if (c.error == 0) {
      g_channel_no = 1;
      ASSERT_EQ(chan_table_op(1), 0);
      uint64_t index = (uint64_t{g_cur_rec_index_hi} << 32) | g_cur_rec_index;
      EXPECT_EQ(index, c.index);
      std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    }
    g_script.clear();
  }
}

TEST_F(IoVerbs, OptWordsMatchExactly) {
  const Code items = Cat({{0xF0}, Str("A")});
  auto opt = [](const std::string& text) { return Cat({Str(text), {0xB1, 0x8E}}); };
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x26, opt("LOCK"), items)), 0);
  EXPECT_EQ(Run(Chan1(0x26, opt("LOCK "), items)), 20);
  EXPECT_EQ(Run(Chan1(0x26, opt("APPEND"), items)), 0);
  EXPECT_EQ(Run(Chan1(0x26, opt("SIGNAL=3"), items)), 0);
  EXPECT_EQ(Run(Chan1(0x25, opt("LOCK"), items)), 20);
  Open(FILE_SERIAL, 0, 100);
  EXPECT_EQ(Run(Chan1(0x26, opt("APPEND"), items)), 20);
}

TEST_F(IoVerbs, DriverStatusMapsToErrorsAndBranches) {
  const Code item{0xF0, 0xCE, 0x00, 0x01};
  Open(FILE_SERIAL, 0, 100);
  // END= before ERR=: end of file takes the END= line as the error line.
  g_script.push_back({ERRF_FAILED | ERRF_END_OF_FILE, ""});
  EXPECT_EQ(Run(Chan1(0x2A, {0xE0, 0x01, 0xF4, 0xB3, 0xE0, 0x03, 0x84, 0xB4}, item), {"A$"}), 2);
  EXPECT_EQ(g_opt_err_line, 500);
  g_script.push_back({ERRF_FAILED | ERRF_END_OF_FILE, ""});
  EXPECT_EQ(Run(Chan1(0x2A, {0xE0, 0x03, 0x84, 0xB4}, item), {"A$"}), 2);
  EXPECT_EQ(g_opt_err_line, 900);

  // Busy is error 0, carried as 32767; several causes map by row order.
  g_script.push_back({ERRF_FAILED | ERRF_BUSY, ""});
  EXPECT_EQ(Run(Chan1(0x2A, {}, item), {"A$"}), 32767);
  g_script.push_back({ERRF_FAILED | ERRF_TRANSACTION, ""});
  EXPECT_EQ(Run(Chan1(0x2A, {}, item), {"A$"}), 61);

  // The cause value of each status, chosen by the status map's row order.
  struct Case {
    uint32_t cause;
    int error;
  };
  const Case cases[] = {
      {0x1, 103},     {0x2, 13},       {0x4, 103},     {0x8, 10},        {0x10, 17},
      {0x40, 16},     {0x80, 29},      {0x100, 11},    {0x200, 1},       {0x400, 2},
      {0x800, 12},    {0x1000, 0},     {0x2000, 0},    {0x3000, 0},      {0x4000, 7},
      {0x10000, 50},  {0x20000, 58},   {0x40000, 61},  {0x80000, 167},   {0x100000, 15},
      {0x200000, 150}, {0x1000000, 179}, {0x20000000, 65535},
      {0x500, 11},    {0xA00, 12},     {0x2400, 0},    {0x10400, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chan_io_status_error(ERRF_FAILED | c.cause, 0), c.error) << std::hex << c.cause;
  }
  g_io_error_number = 208;
  EXPECT_EQ(chan_io_status_error(ERRF_FAILED | 0x2000000, 0), 208);
  EXPECT_EQ(chan_io_status_error(ERRF_FAILED | 0x400000, 0), 208);
  g_last_error = 44;
  EXPECT_EQ(chan_io_status_error(ERRF_FAILED | 0x8000, 0), 44);
  EXPECT_EQ(chan_io_status_error(0, 127), 127);
  g_io_error_number = 0;
  g_last_error = 0;

  // Guarded: the error goes to the guard word and the statement completes.
  g_io_status = ERRF_FAILED | ERRF_KEY;
  {
    ErrGuard guard;
    EXPECT_EQ(chan_io_finish(0), 0);
    EXPECT_EQ(guard.result(), 11);
    EXPECT_EQ(g_stmt_complete, 1);
  }
  g_io_status = 0;
}

TEST_F(IoVerbs, InputVerificationLists) {
  Open(FILE_SERIAL, 0, 100);
  // INPUT (1) N:(10) given 11 assigns 11, then raises 48.
  const Code limit10 = Chan1(0x29, {}, {0xF0, 0xCA, 0x00, 0x01, 0xEF, 0xEB, 0x0A, 0xFA});
  g_script.push_back({0, "11"});
  EXPECT_EQ(Run(limit10, {"N"}), 48);
  EXPECT_EQ(Var(1, false), "11");
  g_script.push_back({0, "10"});
  EXPECT_EQ(Run(limit10, {"N"}), 0);
  // A negative limit compares magnitudes.
  const Code limit_m10 =
      Chan1(0x29, {}, {0xF0, 0xCA, 0x00, 0x01, 0xEF, 0xE8, 0xFF, 0xFF, 0xFF, 0xF6, 0xFA});
  g_script.push_back({0, "-7"});
  EXPECT_EQ(Run(limit_m10, {"N"}), 0);
  g_script.push_back({0, "-11"});
  EXPECT_EQ(Run(limit_m10, {"N"}), 48);
  // A text list branches to the paired line; no match is 48.
  const Code yes_no = Chan1(0x29, {}, Cat({{0xF0, 0xCE, 0x00, 0x01, 0xEF}, Str("Y"), {0xE0, 0x00, 0x14}, Str("N"),
                                          {0xE0, 0x00, 0x14, 0xFA}}));
  g_script.push_back({0, "N"});
  EXPECT_EQ(Run(yes_no, {"A$"}), 0);
  g_script.push_back({0, "Q"});
  EXPECT_EQ(Run(yes_no, {"A$"}), 48);
}

TEST_F(IoVerbs, InputWritesPromptsAndReadsEachItem) {
  Open(FILE_SERIAL, 0, 100);
  g_script.push_back({0, ""});  // the prompt's write
  g_script.push_back({0, "abc"});
  g_script.push_back({0, "42"});
  EXPECT_EQ(Run(Chan1(0x29, {}, Cat({{0xF0}, Str("NAME? "), {0xF0, 0xCE, 0x00, 0x01, 0xF0, 0xCA, 0x00, 0x02}})),
                {"A$", "N"}),
            0);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].op, uint32_t{CHAN_OP_WRITE});
  EXPECT_EQ(g_calls[0].record, "NAME? ");
  EXPECT_EQ(Var(1), "abc");
  EXPECT_EQ(Var(2, false), "42");
  // INPUT with no items reads one line and discards it.
  g_calls.clear();
  g_script.push_back({0, "ignored"});
  EXPECT_EQ(Run({0x29, 0xEB, 0x01, 0xE1, 0xF4, 0xF2}), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].op, uint32_t{CHAN_OP_READ});
}

TEST_F(IoVerbs, ClosedChannelIs14AndOtherStatementBytes65535) {
  EXPECT_EQ(Run(Chan1(0x2A, {}, {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 14);
  g_stmt_opcode = 0x27;
  EXPECT_THROW(verb_io(g_vstack_base), BasicError);
}

TEST_F(IoVerbs, IolistLinesServeOutputAndInputLists) {
  // 100 IOLIST A$,B$   200 REM
  extra_lines_ = {{100, {0x43, 0xF5, 0xF0, 0xCE, 0x00, 0x01, 0xF0, 0xCE, 0x00, 0x02, 0xF2}},
                  {200, {0x40, 0xF5, 0xF2}}};
  Open(FILE_SERIAL, 0, 100);
  // READ (1)IOL=100 then WRITE (1)"<",IOL=100,">"
  g_script.push_back({0, "P\x8aQ\x8a"});
  EXPECT_EQ(Run(Chan1(0x2A, {}, {0xB6, 0xE0, 0x00, 0x64}), {"A$", "B$"}), 0);
  EXPECT_EQ(Var(1), "P");
  EXPECT_EQ(Var(2), "Q");
  g_calls.clear();
  const uint32_t ctl_top_before = g_ctl_top;
  EXPECT_EQ(Run(Chan1(0x26, {}, Cat({{0xF0}, Str("<"), {0xB6, 0xE0, 0x00, 0x64, 0xF0}, Str(">")})),
                {"A$", "B$"}),
            0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].record, "<\x8a\x8a\x8a>\x8a");  // A$ and B$ are empty in this program
  EXPECT_EQ(g_ctl_top, ctl_top_before);  // every IOLIST frame was popped
  // A missing line is 21, a line that is not an IOLIST 45.
  EXPECT_EQ(Run(Chan1(0x26, {}, {0xB6, 0xE0, 0x00, 0x65}), {}), 21);
  EXPECT_EQ(Run(Chan1(0x26, {}, {0xB6, 0xE0, 0x00, 0xC8}), {}), 45);
}

TEST_F(IoVerbs, TblTranslatesKeysAndRecordsBothWays) {
  // 300 TABLE with 3 entries "abc", mask 0x7F
  extra_lines_ = {{300, {0x42, 0xF5, 0xFB, 0x00, 0x04, 0x7F, 'a', 'b', 'c', 0xF2}}};
  const Code tbl{0xE0, 0x01, 0x2C, 0xBA};
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x4E, tbl, Cat({{0xF0}, Str(std::string("\x00\x81\x02\x05", 4))}))), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  // The mask clears the top bit first; masked bytes beyond the table stay.
  EXPECT_EQ(g_calls[0].record, "abc\x05");
  g_script.push_back({0, std::string("\x01x", 2)});
  EXPECT_EQ(Run(Chan1(0x4B, tbl, {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 0);
  EXPECT_EQ(Var(1), "bx");
  Open(FILE_INDEXED, 4, 100);
  g_script.push_back({0, "R"});
  EXPECT_EQ(Run(Chan1(0x4B, Cat({Str(std::string("\x02", 1)), {0xB8}, tbl}), {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 0);
  EXPECT_EQ(g_calls.back().key, std::string("c\0\0\0", 4));
  // TBL= naming a line that is not a TABLE: 45.
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x4E, {0xE0, 0x00, 0x14, 0xBA}, Cat({{0xF0}, Str("x")}))), 45);
}

TEST_F(IoVerbs, WholeArraysAreWrittenAndReadInStorageOrder) {
  Open(FILE_SERIAL, 0, 0);
  const Code dim{0x41, 0xEB, 0x02, 0xEB, 0x03, 0xCB, 0x00, 0x01, 0xE7};  // DIM A[2,3]
  auto stmt = [](uint8_t opcode, const Code& items) {
    Code c{opcode, 0xEB, 0x01, 0xE1, 0xF4};
    for (uint8_t b : items) c.push_back(b);  // byte by byte: clean at -O3
    return c;
  };
  const Code all{0xF0, 0xCA, 0xE0, 0x01};
  std::string fields;
  for (int i = 1; i <= 12; ++i) fields += std::to_string(i) + "\x8a";
  g_script.push_back({0, fields});
  // DIM A[2,3]; READ (1)A[ALL]; WRITE (1)A[ALL]; PRINT (1)A[0,1],A[2,3]
  Code line = Cat({dim, stmt(0x2A, all), {0xE7}, stmt(0x26, all), {0xE7},
                   stmt(0x25, {0xF0, 0xEB, 0x00, 0xEB, 0x01, 0xCB, 0x00, 0x01, 0xF0, 0xEB, 0x02, 0xEB, 0x03, 0xCB,
                               0x00, 0x01}),
                   {0xF2}});
  EXPECT_EQ(Run(line, {"A"}), 0);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[1].record, fields);  // 12 fields
  EXPECT_EQ(g_calls[2].record, " 2 12\x1bLF");
  // Too few fields for the array: 1. An array never dimensioned: 42.
  g_script.push_back({0, "1\x8a"});
  EXPECT_EQ(Run(Cat({dim, stmt(0x2A, all), {0xF2}}), {"A"}), 1);
  EXPECT_EQ(Run(Cat({stmt(0x26, all), {0xF2}}), {"A"}), 42);
}

TEST_F(IoVerbs, LaterSubsystemsAnswerNotAvailable) {
  // FPRINT without its field descriptor: 41 before any driver call. A
  // DLINK channel whose logical file is gone answers 13 (access) without
  // reaching the driver.
  Open(FILE_TEXT, 0, 0);
  EXPECT_EQ(Run(Chan1(0x5B, {}, Cat({{0xF0}, Str("x")}))), 41);
  Open(FILE_SERIAL, 0, 100);
  g_channel_no = 1;
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_chan_dlink = 1;
  ASSERT_EQ(chan_table_op(2), 0);
  EXPECT_EQ(Run(Chan1(0x2A, {}, {0xF0, 0xCE, 0x00, 0x01}), {"A$"}), 13);
  EXPECT_TRUE(g_calls.empty());
}

// FINPUT, which waits for keys, runs the journal's periodic re-check
// first, as every I/O statement does (here it then fails for want of its
// field descriptor).
int g_rechecks = 0;
TEST_F(IoVerbs, FinputRunsTheJournalRecheckBeforeItWaits) {
  Open(FILE_TEXT, 0, 0);
  g_rechecks = 0;
  g_io_recheck = [] { ++g_rechecks; };
  EXPECT_EQ(Run(Chan1(0x59, {}, {0xCE, 0x00, 0x01}), {"A$"}), 41);
  g_io_recheck = nullptr;
  EXPECT_EQ(g_rechecks, 1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(IoVerbs, RunAgainAfterAHotKeySkipsTheCompletedItems) {
  Open(FILE_SERIAL, 0, 100);
  g_io_state.items_done = 1;  // A$ was read before the hot-key program ran
  g_script.push_back({0, "second"});
  EXPECT_EQ(Run(Chan1(0x29, {}, {0xF0, 0xCE, 0x00, 0x01, 0xF0, 0xCE, 0x00, 0x02}), {"A$", "B$"}), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(Var(1), "");
  EXPECT_EQ(Var(2), "second");
  EXPECT_EQ(g_io_state.items_done, 0u);
}

}  // namespace
