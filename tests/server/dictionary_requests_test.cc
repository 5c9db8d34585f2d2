// Requests 66, 67 and 68 in this process, on a QKDBD that the dictionary
// fixture writer makes in a folder of the served disk D0.
#include "dictionary/format_definition_format.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "tests/server/dispatch_fixture.h"

namespace {

using srvtest::Dispatch;
namespace fs = std::filesystem;

// CUST and CUSTL are the plain cases. BROKEN omits the letter N, which its letter list names, and
// must fail to include. KEYED adds a sort file, a layout and a key to a link. The tests repeat
// names, lengths and the stamp from this text, so a change here needs a matching change there.
const char* const TABLE = R"(file direct 256
format CUST
  language L
  stamp 12/01/05        10:00:00
  name NAME length=4 field_end
  name AMT length=3 storage=14 scale=1 field_end
  name ARR length=2 occurs=2 default=AB
  section 5 0200414142424343
  section 7 0200707071717272
end
format BROKEN
  letters A I N
  omit N
  name NAME length=4
end
printer P1 LASER1
mnemonics LASER1 0102
link CUSTL
  data CUSTDATA
  format CUST
end
link KEYED
  data KDATA
  sort KSORT
  format CUST
  type I
  layout NAME
  key 1 NAME
end
)";

// Each test builds a frame from a Block or through printer(), has the server answer it in this
// process, and then checks both the reply bytes and the dictionary globals, which must hold
// nothing of the request afterwards.
class DictRequests : public Dispatch {
 protected:
  // The base SetUp has to run first, since it makes the folder and configures the session that the
  // dictionary writer works in. The session is reset again at the end because writing the
  // dictionary uses the same channel globals as the server.
  void SetUp() override {
    Dispatch::SetUp();
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error)) << error;
    fs::create_directory(dir_ / "DICT");
    ASSERT_EQ(dictfix::write_dictionary((dir_ / "DICT").string(), d), "");
    // The writer's device lived on its stack.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = nullptr;
    g_cur_file = nullptr;
    srv_session_reset();
  }
  void TearDown() override {
    // One test replaces this hook. Restoring it here keeps the replacement out of later tests even
    // when an ASSERT leaves that test early.
    g_srv_format_statement = verb_format_srv;
    dict_session_reset();
    Dispatch::TearDown();
  }

  // The defaults ask for CUST in DICT with mode 0 and no language letter; a test sets only the
  // fields it is about.
  struct Block {
    uint8_t language = 0, client_flags = 0x01, first_attr = 0, local = 0, link = 0, state = 0, reload = 0;
    std::string name = "CUST";
    uint32_t day = 0, millionths = 0, mode = 0;
    std::string folder = "DICT";
  };
  // Returns the frame unsent so that a test can still patch its bytes. At most 9 bytes of the name
  // are copied, but name_len keeps the full length.
  Bytes frame_of(int code, const Block& b) {
    WireDictBlock w;
    const uint8_t head[7] = {b.language, b.client_flags, b.first_attr, b.local, b.link, b.state, b.reload};
    std::memcpy(w.head, head, 7);
    std::memcpy(w.name, b.name.data(), b.name.size() < 9 ? b.name.size() : 9);
    w.name_len = static_cast<uint16_t>(b.name.size());
    w.values[0] = b.day;
    w.values[1] = b.millionths;
    w.values[2] = b.mode;
    uint8_t block[WIRE_DICT_BLOCK_SIZE];
    wire_put_dict_block(block, w);
    WireRequestParts p;
    // The parts only point at block and at the caller's folder text, so both must live until
    // wire_build_request has written the frame.
    p.fixed = {block, sizeof block};
    p.name = {reinterpret_cast<const uint8_t*>(b.folder.data()), b.folder.size()};
    ServerRequestHeader h = rq(code);
    Bytes frame(WIRE_MAX_REQUEST);
    const size_t n = wire_build_request(frame.data(), frame.size(), &h, p);
    EXPECT_GT(n, 0u);
    frame.resize(n);
    // serve_frame sends the bytes as they are, so the sequence number that serve would set is set
    // here.
    be16_put(frame.data() + RQ_SEQUENCE, ++sequence_);
    return frame;
  }
  Bytes request(int code, const Block& b) { return serve_frame(frame_of(code, b)); }
  // With table_mode 1 the name is that of a printer table, with 0 that of a printer device whose
  // table is looked up.
  Bytes printer(uint8_t table_mode, const std::string& name, const std::string& folder = "DICT") {
    WireRequestParts p;
    p.name = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    p.name2 = {reinterpret_cast<const uint8_t*>(folder.data()), folder.size()};
    return serve(rq(DS_REQUEST_PRINTER_TABLE, 0, table_mode), p);
  }
  // The dictionary's change stamp of CUST as the server reads it.
  static void change_stamp(int32_t* day, int32_t* millionths) {
    // Lays a record out in the shared I/O buffer, a length word and then the stamp text, and lets
    // the server's own conversion fill the change globals. The text must equal the stamp line of
    // CUST in TABLE. What the buffer held before is lost.
    std::memset(g_io_buffer, 0, 256);
    const uint16_t len = 96;
    std::memcpy(g_io_buffer + QKDBD_KEY_LEN, &len, 2);
    std::memcpy(g_io_buffer + QKDBD_KEY_LEN + 2 + QKM_STAMP, "12/01/05        10:00:00", QKM_STAMP_LEN);
    dict_stamp_from_text();
    *day = g_def_change_day;
    *millionths = g_def_change_millionths;
  }
  static uint32_t section_len(const Bytes& reply, int s) {
    return fdr_get32(reply.data() + WIRE_PREFIX_SIZE + FDR_SECTION_LENGTHS + 4 * s);
  }
  // Only the low seven bits of users are tested; a block with just bit 0x80 set still counts as
  // not included.
  static bool nothing_included() {
    for (uint32_t i = 0; i < g_formats_in_use; ++i) {
      if ((g_format_table[i]->users & 0x7F) != 0) return false;
    }
    return true;
  }
};

TEST_F(DictRequests, FormatIncludeSendsTheRecordWithZeroSurplusAndKeepsNothing) {
  // Fills the buffer with a pattern, so that surplus bytes sent without being cleared would arrive
  // as 0xAB and not as zeros.
  std::memset(g_io_buffer, 0xAB, g_io_buffer_cap);
  const Bytes r = request(DS_REQUEST_FORMAT_INCLUDE, Block{});
  ASSERT_EQ(error_of(r), "data");
  const uint8_t* p = r.data() + WIRE_PREFIX_SIZE;
  uint32_t sum = 0;
  for (int s = 0; s < FMT_SECTIONS; ++s) sum += section_len(r, s);
  // The 122 is made up of the 108 bytes in front of the sections and the 14 surplus zeros at the
  // end.
  EXPECT_EQ(wire_get24(r.data() + 1), sum + 122);
  ASSERT_EQ(r.size(), WIRE_PREFIX_SIZE + FDR_SECTIONS + sum + 14);
  EXPECT_EQ(Bytes(r.end() - 14, r.end()), Bytes(14, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + FDR_NAME), 8), "CUST    ");
  EXPECT_EQ(p[FDR_HEADER + FDH_COUNT], 3);
  EXPECT_EQ(p[FDR_USERS] & FDR_REPLACE, 0);
  EXPECT_NE(section_len(r, FSEC_ATTRIBUTES), 0u);
  EXPECT_EQ(section_len(r, FSEC_LANGUAGE_GLOBAL), 0u);  // no language letter asked
  EXPECT_TRUE(nothing_included());
  EXPECT_EQ(g_srv_dict_request.name_len, 0);
  // The language letter of the request picks the section ('7': "ppqqrr").
  Block b;
  b.language = '7';
  const Bytes l = request(DS_REQUEST_FORMAT_INCLUDE, b);
  ASSERT_EQ(error_of(l), "data");
  ASSERT_EQ(section_len(l, FSEC_LANGUAGE_GLOBAL), 6u);
  EXPECT_EQ(l[WIRE_PREFIX_SIZE + FDR_HEADER + FDH_LANG_FLAGS], '7' - 4);
}

// A format counts as changed unless the client's stamp is later than the dictionary's, by day or,
// on the same day, by millionths. A changed format comes whole with the replace mark; an unchanged
// one comes without attributes but still with its language section.
TEST_F(DictRequests, ModesFiveAndSevenCompareTheClientsStamps) {
  int32_t day, millionths;
  change_stamp(&day, &millionths);
  struct Case {
    uint32_t mode;
    int32_t day_delta, millionths_delta;
    uint8_t reload;
    bool changed;
  } const cases[] = {
      {5, -1, 0, 0, true},  {7, 0, -1, 0, true},  {7, 0, 0, 0, true},  // equal counts as changed
      {5, 0, 1, 0, false},  {7, 1, 0, 0, false}, {7, -1, 0, 1, false},  // the reload mark: no check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.day_delta << " " << c.millionths_delta << " " << int{c.reload});
    Block b;
    b.mode = c.mode;
    b.language = '7';
    b.day = static_cast<uint32_t>(day + c.day_delta);
    b.millionths = static_cast<uint32_t>(millionths + c.millionths_delta);
    b.reload = c.reload;
    const Bytes r = request(DS_REQUEST_FORMAT_INCLUDE, b);
    ASSERT_EQ(error_of(r), "data");
    EXPECT_EQ((r[WIRE_PREFIX_SIZE + FDR_USERS] & FDR_REPLACE) != 0, c.changed);
    EXPECT_EQ(section_len(r, FSEC_ATTRIBUTES) != 0, c.changed);
    EXPECT_EQ(section_len(r, FSEC_LANGUAGE_GLOBAL), 6u);  // read again either way
    EXPECT_TRUE(nothing_included());
  }
}

TEST_F(DictRequests, AChangedFormatBringsTheClientsOtherVariantsAndDeletesThemAll) {
  for (uint8_t flags : {0x05, 0x15}) {
    SCOPED_TRACE(int{flags});
    Block b;
    // The day and millionths stay 0, earlier than the stamp of CUST, so mode 7 finds the format
    // changed.
    b.mode = 7;
    b.local = 1;
    b.state = 4;
    b.client_flags = flags;  // '#' and '%', then '&' as well
    const Bytes r = request(DS_REQUEST_FORMAT_INCLUDE, b);
    ASSERT_EQ(error_of(r), "data");
    EXPECT_NE(r[WIRE_PREFIX_SIZE + FDR_USERS] & FDR_REPLACE, 0);
    EXPECT_TRUE(nothing_included());
    EXPECT_EQ(g_dict_state, 0);
  }
}

TEST_F(DictRequests, FormatErrorsAnswerTheirNumbers) {
  Block missing;
  missing.name = "NOSUCH";
  // Language and reload are set to nonzero values so that the checks for 0 below prove a reset.
  missing.language = '7';
  missing.reload = 1;
  EXPECT_EQ(error_of(request(DS_REQUEST_FORMAT_INCLUDE, missing)), "161");
  // An error too leaves no block, mark or state for the next request.
  EXPECT_EQ(g_srv_dict_request.language, 0);
  EXPECT_EQ(g_srv_dict_request.reload, 0);
  EXPECT_EQ(g_dict_state, 0);
  Block broken;
  broken.name = "BROKEN";
  const Bytes r = request(DS_REQUEST_FORMAT_INCLUDE, broken);
  EXPECT_EQ(error_of(r), "169");
  EXPECT_EQ(r.size(), REPLY_ERROR_TEXT_SIZE);  // the 30-character context travels
  Block elsewhere;
  elsewhere.folder = "NODICT";
  EXPECT_EQ(error_of(request(DS_REQUEST_FORMAT_INCLUDE, elsewhere)), "168");
  // The session goes on with the right answer to the next request.
  EXPECT_EQ(error_of(request(DS_REQUEST_FORMAT_INCLUDE, Block{})), "data");
}

TEST_F(DictRequests, ADeleteErrorAfterTheReplyIsLoggedNeverAnswered) {
  // The same hook runs the include and the delete after it. A format reference on top of the stack
  // marks the delete, so only that one fails, with 162, once the reply has gone out.
  g_srv_format_statement = [](ValueCell* top) -> ValueCell* {
    if (top->kind == VALUE_FORMAT_REF) err_raise(162);  // the DELETE by number
    return verb_format_srv(top);
  };
  const Bytes first = request(DS_REQUEST_FORMAT_INCLUDE, Block{});
  EXPECT_EQ(error_of(first), "data");
  // The receive takes whatever is waiting on the socket, so a second reply for the failed delete
  // would make the size larger than the length in the prefix announces.
  EXPECT_EQ(first.size(), WIRE_PREFIX_SIZE + wire_get24(first.data() + 1));  // one reply, nothing after it
  g_srv_format_statement = verb_format_srv;
  Block missing;
  missing.name = "NOSUCH";
  EXPECT_EQ(error_of(request(DS_REQUEST_FORMAT_INCLUDE, missing)), "161");
}

TEST_F(DictRequests, LinkIncludeSendsTheDefinitionAsTheClientReadsIt) {
  dictfix::Dictionary d;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error));
  for (const dictfix::Link& l : d.links) {
    SCOPED_TRACE(l.name);
    Block b;
    b.name = l.name;
    const Bytes r = request(DS_REQUEST_LINK_INCLUDE, b);
    ASSERT_EQ(error_of(r), "data");
    const std::string expected = dictfix::link_reply(l);
    ASSERT_EQ(r.size(), WIRE_PREFIX_SIZE + expected.size() + 23);
    EXPECT_EQ(wire_get24(r.data() + 1), expected.size() + 23);
    // The first four bytes of the expected text are left out of the comparison; the rest must
    // match up to the 23 surplus zeros.
    EXPECT_EQ(std::string(r.begin() + WIRE_PREFIX_SIZE + 4, r.end() - 23), expected.substr(4));
    EXPECT_EQ(Bytes(r.end() - 23, r.end()), Bytes(23, 0));
  }
  // Without texts or tables: 93 bytes and a length of 116.
  Block plain;
  plain.name = "CUSTL";
  // CUSTDATA has 8 characters, so the length is 93 + 23 + 8 = 124.
  EXPECT_EQ(wire_get24(request(DS_REQUEST_LINK_INCLUDE, plain).data() + 1), 116u + 8u);  // the data name's 8
  for (const char* bad : {"AB", "NOTDEFD"}) {
    Block b;
    b.name = bad;
    EXPECT_EQ(error_of(request(DS_REQUEST_LINK_INCLUDE, b)), "171") << bad;
  }
  // Nothing stays loaded between requests.
  for (uint32_t i = 0; i < g_logicals_in_use; ++i) EXPECT_NE(g_logical_table[i]->kind, 2) << i;
}

// The reply has a 4-byte prefix, 11 fixed bytes, a 2-byte length at offset 15 and then that many
// bytes, hence 4 + 13 + len. Device P1 uses table LASER1, so asking by device must give the
// identical reply.
TEST_F(DictRequests, PrinterTableByTableOrByDevice) {
  Bytes r = printer(1, "LASER1");
  ASSERT_EQ(error_of(r), "data");
  EXPECT_EQ(std::string(r.begin() + 4, r.begin() + 15), std::string("\xFF\xFFpLASER111", 11));
  uint16_t len;
  std::memcpy(&len, r.data() + 15, 2);
  EXPECT_EQ(r.size(), 4u + 13u + len);
  EXPECT_EQ(printer(0, "P1"), r);
  EXPECT_EQ(error_of(printer(0, "P9")), "11");   // no device record: the read's status
  EXPECT_EQ(error_of(printer(1, "NONE")), "11");
  // Folders outside the disks open nothing.
  EXPECT_EQ(error_of(printer(1, "LASER1", "")), "13");  // "\QKDBD"
  EXPECT_EQ(error_of(printer(1, "LASER1", "..\\X")), "12");
}

TEST_F(DictRequests, FieldsPastTheirPlacesAnswer32AndRunNothing) {
  Block b;
  Bytes f = frame_of(DS_REQUEST_FORMAT_INCLUDE, b);
  be16_put(f.data() + 59, 10);
  EXPECT_EQ(error_of(serve_frame(f)), "32");
  // The longest folder accepted is 132 characters. That one may still fail because no such folder
  // exists, so the test only demands an error other than 32.
  b.folder = std::string(133, 'F');
  EXPECT_EQ(error_of(request(DS_REQUEST_LINK_INCLUDE, b)), "32");
  b.folder = std::string(132, 'F');
  EXPECT_NE(error_of(request(DS_REQUEST_LINK_INCLUDE, b)), "32");
  // Seven characters are too many for a table name, and six are too many for a device name.
  EXPECT_EQ(error_of(printer(1, "LASER12")), "32");
  EXPECT_EQ(error_of(printer(0, "P12345")), "32");
  EXPECT_TRUE(nothing_included());
  // A DLINK record longer than its 16-bit length word.
  const std::string big(70000, 'R');
  // 70000 is above 65535, the most a 16-bit length can hold. The test opens no channel, yet the
  // answer is 32 for the length.
  ServerRequestHeader h = rq(DS_REQUEST_DLINK_IO, 1);
  h.count_b = CHAN_OP_WRITE;
  EXPECT_EQ(error_of(serve(h, key_data("", big))), "32");
}

}  // namespace
