// Request 69 against the DLINK layer run locally: one table of operations
// on a keyed data file with two secondary keys in a sort file, sent as
// requests to a channel opened with the client's link block, and run
// through dict_dlink_io on a second pair of files linked through a logical
// file in this process. Replies, errors and the files' bytes must agree.
#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_reader.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/io.h"
#include "tests/server/dispatch_fixture.h"

namespace {

using srvtest::Dispatch;

// Both channels are open at once in this process's one channel table, so the numbers must differ.
// The journal test also expects WIRE_CHANNEL in the records it reads back.
constexpr uint16_t WIRE_CHANNEL = 5;
constexpr uint16_t LOCAL_CHANNEL = 6;

// High byte first whatever the host's order, so 8 goes out as 00 08. Bits above the low 16 are
// dropped.
void put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// One key of compiled code: its entry length, number and operations.
void key_entry(std::vector<uint8_t>* code, uint8_t number, const std::vector<uint8_t>& ops) {
  // The length counts the whole entry: its own two bytes, the number byte and the operations. One
  // field operation is 5 bytes, which gives 8.
  put16(code, static_cast<uint32_t>(ops.size() + 3));
  code->push_back(number);
  for (uint8_t b : ops) code->push_back(b);
}

// The offset counts from 0, so bytes 5-8 of the record are field(4, 4), laid out as the operation
// byte and then 0, 4, 0, 4.
std::vector<uint8_t> field(uint16_t offset, uint16_t length) {
  return {DK_OP_FIELD, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Key 0 the record's bytes 1-4, key 1 bytes 5-8, key 2 bytes 9-12, in host
// order.
std::vector<uint8_t> host_code() {
  std::vector<uint8_t> code = {1, 0, 12};
  key_entry(&code, 0, field(0, 4));
  key_entry(&code, 1, field(4, 4));
  key_entry(&code, 2, field(8, 4));
  // A zero stands where the next entry's length would be. It can't be taken for an entry, since
  // key_entry never writes a length below 3.
  put16(&code, 0);
  return code;
}

// The code is copied as it stands, starting at byte 3. A caller that wants it in wire order must
// convert it before this call.
std::vector<uint8_t> link_record(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> r = {'|', 0, 0};
  for (uint8_t b : code) r.push_back(b);
  return r;
}

// The result of one operation in a form both paths can produce. A failure leaves data empty, so
// two failed runs are compared by their error alone.
struct Outcome {
  std::string error;  // "" when none
  std::string data;   // record or key
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints both outcomes through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Outcome& r) { return o << "{" << r.error << ", " << r.data << "}"; }

// One step of the operation table. An empty key or srt means the option is not given at all, so a
// row can't ask for an empty KEY= or SRT=. The strings carry their own length and may hold binary
// bytes, as a secondary key does.
struct DlinkOpRow {
  const char* what;
  uint32_t op;
  uint8_t stmt;
  std::string key;
  std::string srt;
  std::string record;
  bool dom = false;
};

class DlinkRequests : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    // The W files are worked through requests and the L files through the local layer. Both pairs
    // are created with the same shape, because the first test ends by comparing their bytes.
    for (const char* prefix : {"W", "L"}) {
      create(std::string(prefix) + "DATA", FILE_SORT, 4, 12, 50);
      // A sort-file key is 9 bytes: the key's number in one, the 4-byte secondary value and the
      // 4-byte primary key, such as 01 "EFGH" "QQQQ". There is no data beside the key, hence the
      // record length of 0.
      create(std::string(prefix) + "SORT", FILE_SORT, 9, 0, 100);
    }
    // At level 2 the OPEN converts the key code from wire order, so tests that keep this level
    // send code that went through chan_dlink_keys_to_wire.
    g_srv_wire.level = 2;
    g_srv_key_byte_order_swapped = 0;
  }
  void TearDown() override {
    // These settings are process-wide and would otherwise carry over into the next test.
    g_srv_key_byte_order_swapped = 0;
    g_dlink_key_order_rule = 0;
    dict_session_reset();
    Dispatch::TearDown();
  }

  // The client's OPEN of a DLINK channel on the server: the data file with
  // the link block, then the sort file as its indexed second file.
  Bytes open_wire(uint16_t channel, const std::vector<uint8_t>& record) {
    const std::string data = "WDATA", sort = "WSORT";
    WireRequestParts p = name_part(data);
    p.link = {record.data(), record.size()};
    Bytes r = serve(rq(DS_REQUEST_OPEN, channel, RQ_OPEN_LINK_BLOCK), p);
    // A refused first OPEN is returned as it is and the sort file is not sent, so the caller sees
    // the error that came first.
    if (r.empty() || r[0] != 0) return r;
    return serve(rq(DS_REQUEST_OPEN, channel, RQ_OPEN_LINK_INDEXED), name_part(sort));
  }

  // The same channel locally: the data file's channel links its sort file
  // as its second context and a logical file holding the code.
  void open_local() {
    // The sort file comes first because its finished context is needed when the data file's
    // channel is set up below.
    ASSERT_EQ(open_channel(CHAN_INTERNAL, "LSORT"), 0);
    g_channel_no = CHAN_INTERNAL;
    ASSERT_EQ(chan_table_op(1), 0);
    g_cur_chan_ctx.dlink = 1;
    g_cur_chan_ctx.link_indexed = 1;
    g_cur_chan_ctx.link_physical = 1;
    // Copied only after the three flags are set. This copy becomes the second context of LDATA's
    // channel, and an earlier one would lack them.
    const ChannelContext sort = g_cur_chan_ctx;
    chan_table_op(7);
    ASSERT_EQ(open_channel(LOCAL_CHANNEL, "LDATA"), 0);
    g_channel_no = LOCAL_CHANNEL;
    ASSERT_EQ(chan_table_op(1), 0);
    dict_get_free_logical_file();
    LogicalFileEntry* e = g_cur_logical_file;
    const std::vector<uint8_t> code = host_code();
    // The logical file entry outlives this function while the local vector does not, so the entry
    // gets a heap copy of its own.
    e->table[LF_T1_KEYS] = static_cast<uint8_t*>(mem_alloc(code.size()));
    std::memcpy(e->table[LF_T1_KEYS], code.data(), code.size());
    e->table_len[LF_T1_KEYS] = static_cast<uint32_t>(code.size());
    e->kind = 2;
    g_cur_chan_ctx.dlink = 1;
    g_cur_chan_ctx.linked = 1;
    g_cur_chan_ctx.link_indexed = 1;
    // This number is what ties the channel to the logical file holding its key code.
    g_cur_chan_ctx.dict_id = e->number;
    // The second context has to be in place before the table call that stores the channel, or the
    // channel would be kept without its sort file.
    g_cur_chan_ext = sort;
    chan_table_op(7);
    // The current contexts are cleared once stored, so that the next request or local run has to
    // load its own channel.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    srv_session_reset();
  }

  Outcome run_wire(const DlinkOpRow& row) {
    ServerRequestHeader h = rq(DS_REQUEST_DLINK_IO, WIRE_CHANNEL);
    h.count_b = row.op;
    h.selector = row.stmt;
    h.link_indexed = 1;
    WireRequestParts p;
    if (!row.key.empty()) {
      h.options |= RQ_OPT_KEY;
      p.key = {reinterpret_cast<const uint8_t*>(row.key.data()), row.key.size()};
    }
    if (!row.srt.empty()) {
      h.options |= RQ_OPT_SRT;
      p.srt = {reinterpret_cast<const uint8_t*>(row.srt.data()), row.srt.size()};
    }
    if (row.dom) h.options |= RQ_OPT_DOM;
    p.data = {reinterpret_cast<const uint8_t*>(row.record.data()), row.record.size()};
    const Bytes r = serve(h, p);
    // A nonzero first byte marks an error reply. Its data is dropped, to match run_local, which
    // fills data only when there is no error.
    if (r.size() >= 4 && r[0] != 0) return {error_of(r), ""};
    return {"", data_of(r)};
  }

  // Does by hand what a request does for run_wire: loads the channel, lays key, options and record
  // out in the I/O buffer, runs the layer, and stores the channel again. Storing it matters,
  // because rows such as "read next" go on from the position the previous row left.
  Outcome run_local(const DlinkOpRow& row) {
    // The setting is process-wide and is changed only for the local run. The old value is put back
    // just before the single return, so a new early return would have to restore it too.
    const uint8_t profile = g_files_server_profile;
    g_files_server_profile = 0;
    g_channel_no = LOCAL_CHANNEL;
    EXPECT_EQ(chan_table_op(1), 0);
    const uint32_t area = chan_io_key_area();
    // The buffer holds the key area, a two-byte record length and then the record, for which 256
    // bytes are reserved. EXPECT is used because GoogleTest's ASSERT macros need a function
    // returning void.
    EXPECT_EQ(buf_io_reserve(area + 2 + 256), 0);
    // Clears the key area and the length, so that nothing from the previous row can pass for this
    // row's key.
    std::memset(g_io_buffer, 0, area + 2);
    g_io_data_len = 0;
    if (!row.key.empty()) {
      std::memcpy(g_io_buffer, row.key.data(), row.key.size());
      g_opt_key_given = 1;
      g_io_data_len = static_cast<uint32_t>(row.key.size());
    }
    if (!row.srt.empty()) {
      // A short text is followed by zeros. One as long as the field or longer fills it with no
      // zero after it, and anything beyond OPT_SRT_SIZE is cut.
      std::memset(g_opt_srt, 0, OPT_SRT_SIZE);
      std::memcpy(g_opt_srt, row.srt.data(), std::min<size_t>(row.srt.size(), OPT_SRT_SIZE));
      g_opt_srt_given = 1;
    }
    if (row.dom) g_opt_dom_line = 1;
    const uint16_t n = static_cast<uint16_t>(row.record.size());
    // The length is stored in host order and is read back the same way after the call.
    std::memcpy(g_io_buffer + area, &n, 2);
    std::memcpy(g_io_buffer + area + 2, row.record.data(), n);
    g_stmt_opcode = row.stmt;
    g_io_op = row.op;
    g_io_status = 0;
    Outcome out;
    // The layer can fail in two ways, by setting ERRF_FAILED in the status or by throwing
    // BasicError. Both end as the decimal text of the low 8 bits, to be compared with what
    // error_of takes from a reply.
    try {
      dict_dlink_io();
      if (g_io_status & ERRF_FAILED) out.error = std::to_string(err_flags_to_basic_srv(g_io_status) & 0xFF);
    } catch (const BasicError& e) {
      out.error = std::to_string(static_cast<uint16_t>(e.number) & 0xFF);
    }
    // Writes and removes carry no data in their outcome. After a write the area may still hold the
    // record put there above, which would then differ from the empty data of the reply.
    if (out.error.empty() && row.op != CHAN_OP_WRITE && row.op != CHAN_OP_REMOVE) {
      // Key operations leave the key at the start of the buffer with its length in g_io_data_len.
      // The others leave a record behind the key area, with its length in front.
      if (row.op == CHAN_OP_NEXT_KEY || row.op == CHAN_OP_PREVIOUS_KEY || row.op == CHAN_OP_FIRST_KEY ||
          row.op == CHAN_OP_LAST_KEY) {
        out.data.assign(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
      } else {
        uint16_t len = 0;
        std::memcpy(&len, g_io_buffer + area, 2);
        out.data.assign(reinterpret_cast<const char*>(g_io_buffer + area + 2), len);
      }
    }
    // Set again so that the context is stored under this channel, whatever number the call left
    // here.
    g_channel_no = LOCAL_CHANNEL;
    chan_table_op(7);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    srv_session_reset();
    g_files_server_profile = profile;
    return out;
  }

  // Reads the whole file. One that can't be opened gives an empty string, on which the substr(8)
  // of the comparison below would throw.
  static std::string file_bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

const std::string K1 = "\x01";
// The key's number as one binary byte, the way a sort-file key begins, unlike SRT=, which takes
// the number as digits.
const std::string K2 = "\x02";

// The rows run in order and build on each other: the first five fill the files, and later ones
// depend on the position and the removals before them. Moving or inserting a row changes what
// those after it test.
TEST_F(DlinkRequests, EveryOperationAnswersAsTheLocalLayerDoes) {
  ASSERT_EQ(open_wire(WIRE_CHANNEL, link_record([] {
              std::vector<uint8_t> c = host_code();
              chan_dlink_keys_to_wire(c.data(), static_cast<uint32_t>(c.size()));
              return c;
            }()))[0],
            0);
  open_local();
  const uint32_t W = CHAN_OP_WRITE, R = CHAN_OP_READ_RECORD, RM = CHAN_OP_REMOVE, K = CHAN_OP_NEXT_KEY,
                 PK = CHAN_OP_PREVIOUS_KEY, FK = CHAN_OP_FIRST_KEY, LK = CHAN_OP_LAST_KEY;
  const uint8_t WR = STMT_WRITE_RECORD, RR = STMT_READ_RECORD, XR = STMT_EXTRACT_RECORD;
  // clang-format off
  const DlinkOpRow rows[] = {
      {"write new",             W,  WR, "", "", "AAAA1111XXXX"},
      {"write new",             W,  WR, "", "", "BBBB2222YYYY"},
      {"write new",             W,  WR, "", "", "CCCC1111ZZZZ"},
      {"write existing",        W,  WR, "", "", "BBBB3333YYYY"},
      {"write with DOM=",       W,  WR, "", "", "DDDD4444WWWW", true},
      {"read KEY= hit",         R,  RR, "AAAA", "", ""},
      {"read KEY= miss",        R,  RR, "ZZZZ", "", ""},
      {"read KEY= short",       R,  RR, "BBB", "", ""},
      {"read KEY= too long",    R,  RR, "AAAAA", "", ""},
      {"read by key 1",         R,  RR, "", "1", ""},
      {"read next by key 1",    R,  RR, "", "", ""},
      {"KEY",                   K,  RR, "", "", ""},
      {"PKY",                   PK, RR, "", "", ""},
      {"KEY SRT=2",             K,  RR, "", "2", ""},
      {"PKY SRT=0",             PK, RR, "", "0", ""},
      {"FKY",                   FK, RR, "", "", ""},
      {"LKY",                   LK, RR, "", "", ""},
      {"FKY SRT=2",             FK, RR, "", "2", ""},
      {"LKY SRT=0",             LK, RR, "", "0", ""},
      {"read secondary KEY=",   R,  RR, K2 + "CCCC", "2", ""},
      {"extract primary KEY=",  R,  XR, "BBBB", "0", ""},
      {"SRT=256",               R,  RR, "", "256", ""},
      {"SRT= of 21 digits",     R,  RR, "", "000000000000000000001", ""},
      {"SRT= of a missing key", R,  RR, "", "7", ""},
      {"remove by key",         RM, RR, "CCCC", "", ""},
      {"read removed",          R,  RR, "CCCC", "", ""},
      {"read by key 1 again",   R,  RR, "", "1", ""},
      {"read next",             R,  RR, "", "", ""},
      {"read next",             R,  RR, "", "", ""},
      {"read past the end",     R,  RR, "", "", ""},
  };
  // clang-format on
  for (const DlinkOpRow& row : rows) {
    // A mismatch does not stop the loop, and it can make later rows differ as well, so look at the
    // first one reported.
    const Outcome wire = run_wire(row);
    const Outcome local = run_local(row);
    EXPECT_EQ(wire, local) << row.what;
  }
  // The files differ only in the name their headers carry.
  EXPECT_EQ(file_bytes("WDATA").substr(8), file_bytes("LDATA").substr(8));
  EXPECT_EQ(file_bytes("WSORT").substr(8), file_bytes("LSORT").substr(8));
  // Nothing sent at level 2 here may set the byte-order mark.
  EXPECT_EQ(g_srv_key_byte_order_swapped, 0);
}

// A counting stand-in for the data file's driver.
int s_driver_calls = 0;
// Calls go on to the real driver, so requests still work while this is installed. The count is at
// namespace scope because a plain function can't capture one.
void counting_driver() {
  ++s_driver_calls;
  file_local_driver();
}

TEST_F(DlinkRequests, AHeldRecordsKeyIsAnsweredWithoutAReadAndNoLinkRecordIsAnError) {
  std::vector<uint8_t> code = host_code();
  chan_dlink_keys_to_wire(code.data(), static_cast<uint32_t>(code.size()));
  ASSERT_EQ(open_wire(WIRE_CHANNEL, link_record(code))[0], 0);
  ServerRequestHeader h = rq(DS_REQUEST_DLINK_IO, WIRE_CHANNEL);
  h.link_indexed = 1;
  // Captures the header by reference, so changing h.channel between calls sends later requests to
  // another channel. The options are assigned afresh each time, so no key flag is left from the
  // request before.
  auto request = [&](uint32_t op, uint8_t stmt, const std::string& key, const std::string& rec) {
    h.count_b = op;
    h.selector = stmt;
    h.options = key.empty() ? 0 : RQ_OPT_KEY;
    return serve(h, key_data(key, rec));
  };
  ASSERT_EQ(request(CHAN_OP_WRITE, STMT_WRITE_RECORD, "", "AAAA1111XXXX"), Bytes(4, 0));
  ASSERT_EQ(request(CHAN_OP_WRITE, STMT_WRITE_RECORD, "", "BBBB2222YYYY"), Bytes(4, 0));
  // Extract holds the record. The next key is then the held record's own, "AAAA", while after the
  // plain read further down it is the following one, "BBBB".
  EXPECT_EQ(data_of(request(CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, "AAAA", "")), "AAAA1111XXXX");
  g_channel_no = WIRE_CHANNEL;
  ASSERT_EQ(chan_table_op(1), 0);
  // Swapped in between loading and storing the channel, so that it stays with the channel for
  // later requests. The writes and the extract have already run on the real driver.
  g_cur_driver = counting_driver;
  chan_table_op(7);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  srv_session_reset();
  s_driver_calls = 0;
  EXPECT_EQ(data_of(request(CHAN_OP_NEXT_KEY, STMT_READ_RECORD, "", "")), "AAAA");
  EXPECT_EQ(s_driver_calls, 0);
  // Without a held record the key is read.
  EXPECT_EQ(data_of(request(CHAN_OP_READ_RECORD, STMT_READ_RECORD, "AAAA", "")), "AAAA1111XXXX");
  s_driver_calls = 0;
  EXPECT_EQ(data_of(request(CHAN_OP_NEXT_KEY, STMT_READ_RECORD, "", "")), "BBBB");
  // Also shows that the counting driver was really in place, without which the count of 0 above
  // would prove nothing.
  EXPECT_GT(s_driver_calls, 0);
  // A DLINK channel whose link record could not be kept answers the
  // layer's error, and the session goes on.
  mem_fail_nth_alloc(1);
  // The OPEN still answers 0 although an allocation was made to fail. The loss shows only at the
  // first DLINK request on channel 7, as error 13.
  ASSERT_EQ(open_wire(7, link_record(code))[0], 0);
  mem_fail_nth_alloc(0);
  h.channel = 7;
  EXPECT_EQ(error_of(request(CHAN_OP_READ_RECORD, STMT_READ_RECORD, "AAAA", "")), "13");
  h.channel = WIRE_CHANNEL;
  EXPECT_EQ(data_of(request(CHAN_OP_READ_RECORD, STMT_READ_RECORD, "BBBB", "")), "BBBB2222YYYY");
  // An operation outside the DLINK layer's never reaches the driver.
  EXPECT_EQ(error_of(request(CHAN_OP_CLOSE, STMT_READ_RECORD, "", "")), "32");
  // The refused close left the channel open, so it still reads.
  EXPECT_EQ(data_of(request(CHAN_OP_READ_RECORD, STMT_READ_RECORD, "AAAA", "")), "AAAA1111XXXX");
}

// Key 1 is CVT( of bytes 5-8 with code 32 (upper case), its code cell laid
// out in either order.
std::vector<uint8_t> cvt_code(uint32_t code, bool big_endian) {
  std::vector<uint8_t> c = {1, 0, 12};
  key_entry(&c, 0, field(0, 4));
  std::vector<uint8_t> ops = field(4, 4);
  ops.push_back(DK_OP_CELL);
  ops.push_back(DK_CELL_SIZE);
  ops.resize(ops.size() + 8, 0);
  // The value goes into the last four of the cell's 8 data bytes and the first four stay zero. The
  // pointer is taken after the resize and must not be used past the next push_back, which may move
  // the vector's storage.
  uint8_t* low = &ops[ops.size() - 4];
  // For code 32 the big-endian form is 00 00 00 20 and the other 20 00 00 00.
  for (int i = 0; i < 4; ++i) low[i] = static_cast<uint8_t>(big_endian ? code >> (24 - 8 * i) : code >> (8 * i));
  ops.push_back(DK_OP_CVT);
  key_entry(&c, 1, ops);
  put16(&c, 0);
  return c;
}

TEST_F(DlinkRequests, OnlyALevelOneClientsCvtCodeTurnsTheByteOrder) {
  ServerRequestHeader h = rq(DS_REQUEST_DLINK_IO, WIRE_CHANNEL);
  h.link_indexed = 1;
  h.count_b = CHAN_OP_WRITE;
  h.selector = STMT_WRITE_RECORD;
  // Searches the whole file for the key, so each case needs a record whose key no other case
  // writes.
  auto sort_holds = [&](const std::string& key) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return file_bytes("WSORT").find(key) != std::string::npos;
  };
  // One way of sending the conversion code, with the two results expected: whether the byte-order
  // mark is set, and whether the sort file holds the value in upper case.
  struct Case {
    uint8_t level;
    bool big_endian;
    uint32_t code;
    bool swapped;
    bool upper;
  };
  // clang-format off
  const Case cases[] = {
      {1, false, 32, false, true},     // the client's own order: as sent
      {1, true, 32, true, true},       // the other order: repaired, and the mark set
      {2, true, 32, false, true},      // converted by the OPEN
      {2, true, 70000, false, false},  // a code vellum would refuse stays as it is
  };
  // clang-format on
  uint16_t channel = 10;
  for (const Case& c : cases) {
    // A case that sets the mark must not affect the next one.
    g_srv_key_byte_order_swapped = 0;
    g_srv_wire.level = c.level;
    // The channel number makes the primary key unique: channel 10 gives "K10xabcdzzzz", with
    // "K10x" as its key. It must have two digits for the record to come to 12 bytes.
    const std::string record = "K" + std::to_string(channel) + "xabcdzzzz";
    // Sent as laid out, without chan_dlink_keys_to_wire, because the order of the cell's bytes is
    // what the cases vary.
    std::vector<uint8_t> code = cvt_code(c.code, c.big_endian);
    ASSERT_EQ(open_wire(channel, link_record(code))[0], 0);
    h.channel = channel;
    serve(h, key_data("", record.substr(0, 4) + "abcdzzzz"));
    // The level is turned into an int because a uint8_t would print as a character.
    EXPECT_EQ(g_srv_key_byte_order_swapped, c.swapped ? 1 : 0) << int{c.level} << " " << c.code;
    // For channel 10 this is 01 "ABCD" "K10x", the whole 9-byte sort-file key.
    const std::string upper = std::string("\x01") + "ABCD" + record.substr(0, 4);
    EXPECT_EQ(sort_holds(upper), c.upper) << int{c.level} << " " << c.code;
    ++channel;
  }
  // Once the mark is set, later constants load in the other order: a
  // level-1 key code in that order keeps building the same keys.
  g_srv_key_byte_order_swapped = 1;
  g_srv_wire.level = 1;
  ASSERT_EQ(open_wire(channel, link_record(cvt_code(32, true)))[0], 0);
  h.channel = channel;
  // Bytes 5-8, "efgh", must come out as "EFGH" in front of the primary key "QQQQ".
  serve(h, key_data("", "QQQQefghzzzz"));
  EXPECT_TRUE(sort_holds(std::string("\x01") + "EFGHQQQQ"));
}

// Copies the view and not the body it refers to, so the journal's bytes must stay alive while the
// list is in use.
bool collect(const JournalRecordView& r, void* context) {
  static_cast<std::vector<JournalRecordView>*>(context)->push_back(r);
  return true;
}

// The server journals a DLINK write of its data file under the client's
// channel, with the file's local path.
TEST_F(DlinkRequests, AJournaledWriteCarriesTheLinkedChannelAndLocalPaths) {
  std::vector<uint8_t> code = host_code();
  chan_dlink_keys_to_wire(code.data(), static_cast<uint32_t>(code.size()));
  ASSERT_EQ(open_wire(WIRE_CHANNEL, link_record(code))[0], 0);
  const std::string path = (dir_ / "J").string();
  // Leaves an empty file in place for the journal to be opened on.
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(jrn_open_journal(path.c_str()), 1) << std::hex << g_io_status;
  g_journal_active = 1;
  ServerRequestHeader h = rq(DS_REQUEST_DLINK_IO, WIRE_CHANNEL);
  h.link_indexed = 1;
  h.count_b = CHAN_OP_WRITE;
  h.selector = STMT_WRITE_RECORD;
  EXPECT_EQ(serve(h, key_data("", "AAAA1111XXXX")), Bytes(4, 0));
  // Closed before the file is read back, so that the records are compared in their finished form.
  jrn_close_journal();
  g_journal_active = 0;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<JournalRecordView> records;
  uint64_t bad = 0;
  ASSERT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), collect, &records, &bad),
            JRN_READ_OK);
  // The names are the local paths in the language's form.
  std::string local = "C:" + dir_.string();
  // Turns a path such as /tmp/x into C:\tmp\x.
  for (char& c : local) {
    if (c == '/') c = '\\';
  }
  int data = 0, sort = 0;
  for (const JournalRecordView& r : records) {
    if (std::string(r.type, 2) != "IN") continue;
    EXPECT_EQ(r.channel, WIRE_CHANNEL);
    const std::string body(reinterpret_cast<const char*>(r.body), r.body_len);
    // Counts a record when the path stands before its SORT-FILE= text, so a sort file merely named
    // there doesn't count. A missing path gives npos, which is never less than the other result,
    // and if only SORT-FILE= is missing the path still counts. The zero byte makes the name match
    // to its end, and is added separately because a literal would stop at it.
    if (body.find(local + "\\WDATA" + std::string(1, '\0')) < body.find("SORT-FILE=")) ++data;
    if (body.find(local + "\\WSORT" + std::string(1, '\0')) < body.find("SORT-FILE=")) ++sort;
  }
  // The record, then one sort-file key per secondary key.
  EXPECT_EQ(data, 1);
  EXPECT_EQ(sort, 2);
  jrn_session_reset();
}

}  // namespace
