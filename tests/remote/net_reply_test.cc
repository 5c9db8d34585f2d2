// net_parse_reply on its own: the error table with its side effects, the
// OPEN description and key table, the FID(/XFD( rewrites, request 42's
// nested reply, and malformed replies, which must fail as 103 without
// writing past the reply or the target.
#include "dictionary/dictionary.h"
#include "net_client_fixture.h"
#include "remote/remote_keys.h"
#include "values/errors.h"

namespace {

using namespace net_test;

// Replies are parsed without a peer or a connection: the fixture sets up a disk 'C' and a channel
// on "CUSTOMERS", and each test hands net_parse_reply a finished frame. The key table an OPEN
// reply allocates outlives the parse, so TearDown frees it before the next test looks for a null
// g_cur_key_descs.
class Replies : public NetClient {
 protected:
  void SetUp() override {
    NetClient::SetUp();
    channel(disk(0, 'C', "S:d"), "CUSTOMERS");
    g_net_sent_candidates = 0;
  }
  void TearDown() override {
    net_free_key_table();
    NetClient::TearDown();
  }
  // The status is cleared first, so the result holds only flags this reply raised. The reply is
  // taken by value, which gives the parser its own writable bytes and leaves the caller's frame
  // unchanged.
  ErrorFlagWord parse(int code, Bytes reply) {
    g_io_status = 0;
    net_parse_reply(code, &state_, reply.data(), reply.size());
    return g_io_status;
  }
};

TEST_F(Replies, ErrorTable) {
  struct Row {
    int error;
    ErrorFlagWord bits;
  };
  // Several errors share one flag: 1 and 32 both give 0x200, and 161, 165 and 168 all give
  // 0x400000. Errors 3, 180 and 255 fall to 0x1.
  const Row rows[] = {
      {0, 0x3000},   {1, 0x200},     {32, 0x200},    {2, 0x400},      {7, 0x4000},     {10, 0x8},
      {11, 0x100},   {12, 0x800},    {13, 0x2},      {15, 0x100000},  {16, 0x40},      {17, 0x10},
      {19, 0x20},    {29, 0x80},     {46, 0x8000},   {50, 0x10000},   {58, 0x20000},   {61, 0x40000},
      {107, 0x2000000}, {161, 0x400000}, {165, 0x400000}, {168, 0x400000}, {171, 0x400000},
      {166, 0x800000}, {167, 0x800000}, {169, 0x800000}, {3, 0x1}, {170, 0x400000}, {173, 0x400000},
      {179, 0x400000}, {180, 0x1}, {255, 0x1},
  };
  for (const Row& r : rows) {
    g_io_error_number = 0;
    EXPECT_EQ(parse(DS_REQUEST_LOCK, error_reply(REPLY_ERROR, r.error, {0, 0})), ERRF_FAILED | r.bits) << r.error;
    // These three flags each stand for a group of errors, so the flag alone cannot name the error;
    // the number has to be kept beside it.
    if (r.bits & (ERRF_NUMBER_A | ERRF_NUMBER_B | ERRF_NUMBER_C)) {
      EXPECT_EQ(g_io_error_number, r.error);
    }
  }
  EXPECT_EQ(err_flags_to_basic(net_error_status(1)), err_flags_to_basic(net_error_status(32)));
  EXPECT_EQ(err_flags_to_basic(net_error_status(14)), 14);
  g_last_error = 0;
  parse(DS_REQUEST_LOCK, error_reply(REPLY_ERROR, 46));
  EXPECT_EQ(g_last_error, 46);
  // Type 2 carries the OS error number.
  parse(DS_REQUEST_ERASE, error_reply(REPLY_ERROR, 13, {0x01, 0x02}));
  // The two bytes after the error are read high byte first: 0x01, 0x02 gives 0x102.
  EXPECT_EQ(g_os_errno, 0x102u);
  // 166 with its dictionary text.
  Bytes text(30, 'Q');
  text[0] = 'T';
  EXPECT_EQ(parse(DS_REQUEST_LOCK, error_reply(REPLY_ERROR_TEXT, 166, text)), ERRF_FAILED | ERRF_NUMBER_B);
  EXPECT_EQ(std::string(g_dict_error_text, 30), "T" + std::string(29, 'Q'));
  // 107 fills the four lock-holder values.
  EXPECT_EQ(parse(DS_REQUEST_LOCK, error_reply(REPLY_ERROR_LOCK, 107,
                                               {0, 0, 0, 9, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0})),
            ERRF_FAILED | ERRF_NUMBER_C);
  // The sixteen bytes are four 32-bit values, high byte first, so 0, 0, 1, 0 in the second group
  // reads as 0x100.
  EXPECT_EQ(g_ds_reply_first, 9u);
  EXPECT_EQ(g_ds_reply_second, 0x100u);
  EXPECT_EQ(g_ds_reply_third, 0x10000u);
  EXPECT_EQ(g_ds_reply_fourth, 0x1000000u);
}

// An MSORT description: the fixed part, then the key text.
Bytes msort_description(int keys, int segments, size_t cut = 0) {
  // The fixed part is 14 bytes: type at 0, record count at 1, key length at 5, record length at 6.
  // Its key length of 4 is deliberately none of the lengths in the key text, so a parser that took
  // it would be seen.
  Bytes p(14, 0);
  p[0] = FILE_MSORT;
  be32_put(p.data() + 1, 500);
  p[5] = 4;
  be16_put(p.data() + 6, 80);
  Bytes text(NET_KEY_TEXT_FIRST, 0);
  text[2] = static_cast<uint8_t>(keys);
  text[3] = 7;
  be16_put(text.data() + 12, 0x1234);
  for (int k = 0; k < keys; ++k) {
    Bytes key(NET_KEY_SEGMENT0 + segments * NET_KEY_SEGMENT_SIZE, 0);
    // Keys get lengths 6, 10, 14 and so on, the last being the largest, so taking the first key's
    // length would fail the test.
    key[0] = static_cast<uint8_t>(6 + k * 4);
    key[1] = static_cast<uint8_t>(segments);
    key[3] = 'K';
    key[4] = static_cast<uint8_t>('0' + k);
    key[24] = k == 0 ? 'N' : 'D';
    for (int s = 0; s < segments; ++s) {
      uint8_t* g = key.data() + NET_KEY_SEGMENT0 + s * NET_KEY_SEGMENT_SIZE;
      g[0] = static_cast<uint8_t>(s);
      // Positions count from 1 in the reply and from 0 in the descriptor: segment 1 is sent as 11
      // and must be read as start 10.
      be16_put(g + 1, static_cast<uint16_t>(1 + s * 10));
      g[3] = 3;
      g[4] = s == 1 ? 'D' : 'A';
    }
    append(&text, key.data(), key.size());
  }
  append(&p, text.data(), text.size());
  // The cut is made before the frame is built, so the outer length agrees with the bytes and only
  // the counts in the key text promise more than is there.
  if (cut != 0) p.resize(p.size() - cut);
  return data_reply(p);
}

TEST_F(Replies, AnMsortDescriptionGivesTheKeyTable) {
  EXPECT_EQ(parse(DS_REQUEST_OPEN, msort_description(3, 2)), 0u);
  EXPECT_EQ(g_cur_file_type, FILE_MSORT);
  EXPECT_EQ(state_.max_records, 500u);
  EXPECT_EQ(g_cur_rec_len, 80u);
  EXPECT_EQ(g_cur_key_len, 14u);  // the largest of 6, 10 and 14
  EXPECT_EQ(state_.key_len, 14);
  const auto* block = reinterpret_cast<const NetKeyBlock*>(g_cur_key_descs);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->count, 3);
  EXPECT_EQ(block->numbers[0], 7);
  EXPECT_EQ(block->numbers[1], 0x1234);
  const IsamKeyDescriptor& k0 = *block->desc[0];
  EXPECT_EQ(k0.flags, 0);  // 'N'
  EXPECT_EQ(block->desc[1]->flags, 1);
  EXPECT_EQ(k0.parts, 2);
  EXPECT_EQ(k0.name[0], 'K');
  EXPECT_EQ(k0.part[0].start, 0);
  EXPECT_EQ(k0.part[1].start, 10);
  EXPECT_EQ(k0.part[1].length, 3);
  // Segment 0 is marked 'A' and segment 1 'D'; the type words they give, 0xFF7F and 0x80, are
  // bitwise complements.
  EXPECT_EQ(k0.part[0].type, static_cast<int16_t>(0xFF7F));
  EXPECT_EQ(k0.part[1].type, 0x80);
  EXPECT_EQ(k0.part[1].field, 1);
  // A later OPEN keeps the descriptors it allocated.
  const IsamKeyDescriptor* kept = block->desc[0];
  EXPECT_EQ(parse(DS_REQUEST_OPEN, msort_description(1, 1)), 0u);
  EXPECT_EQ(reinterpret_cast<const NetKeyBlock*>(g_cur_key_descs)->desc[0], kept);
  EXPECT_EQ(g_cur_key_len, 6u);
}

TEST_F(Replies, MalformedRepliesFailAsLinkErrors) {
  struct Case {
    const char* what;
    int code;
    Bytes reply;
  };
  Bytes xfd_no_zero = text_reply(std::string(30, 'x'));
  // Most rows break a single count or length. The description rows stand on either side of the
  // valid size: 14 bytes is the fixed part, so 13 is too short and 15 leaves a byte over.
  const Case cases[] = {
      {"17 segments", DS_REQUEST_OPEN, msort_description(1, 17)},
      {"17 keys", DS_REQUEST_OPEN, msort_description(17, 1)},
      {"key text beyond the reply", DS_REQUEST_OPEN, msort_description(2, 3, 5)},
      {"description too short", DS_REQUEST_OPEN, data_reply(Bytes(13, 0))},
      {"description with bytes after it", DS_REQUEST_OPEN, data_reply(Bytes(15, 0))},
      {"XFD( text without a zero", DS_REQUEST_XFD, xfd_no_zero},
      {"IND( of 5 bytes", DS_REQUEST_IND, data_reply(Bytes(5, 0))},
      {"a value of 3 bytes", DS_REQUEST_TASK_NUMBER, data_reply(Bytes(3, 0))},
      {"a prefix longer than the frame", DS_REQUEST_READ, Bytes{0, 0, 0, 9, 'a'}},
      {"an unknown reply type", DS_REQUEST_LOCK, Bytes{5, 0, 0, 1, 0, 0}},
      {"a nested reply whose length disagrees", DS_REQUEST_RESTORE_ACCESS, data_reply({0, 0, 0, 9, 'a'})},
  };
  for (const Case& c : cases) {
    // The search for the zero byte belongs to selector 5, so the XFD( row needs that selector to
    // reach it.
    g_ds_arg = c.code == DS_REQUEST_XFD ? 5 : 0;
    const ErrorFlagWord st = parse(c.code, c.reply);
    EXPECT_EQ(err_flags_to_basic(st), 103) << c.what;
  }
  EXPECT_EQ(g_cur_key_descs, nullptr);  // nothing stored
}

TEST_F(Replies, FidLengthsAndTheServerId) {
  struct Case {
    std::string name;
    uint8_t marks;
    uint32_t length;
  };
  // An unmarked name gives 20 plus the characters past the sixth, with 22 as the least: 9
  // characters give 23, 40 give 54, and 5 give 22. The marked name of 30 characters would come to
  // 44 that way, but 46 is expected.
  const Case cases[] = {
      {"SHORT", 0, 22},
      {"CUSTOMERS", 0, 23},
      {std::string(30, 'D'), 1, 46},
      {std::string(40, 'L'), 0, 54},
  };
  for (const Case& c : cases) {
    channel(g_cur_device, c.name);
    state_.device_owned = c.marks;
    Bytes text(142, '.');
    EXPECT_EQ(parse(DS_REQUEST_FID, data_reply(text)), 0u) << c.name;
    EXPECT_EQ(g_ds_reply_value, c.length) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer) + 3, 6), (c.name + "      ").substr(0, 6));
    EXPECT_EQ(g_io_buffer[19], 12);  // server id 'C'
    EXPECT_EQ(g_io_buffer[0], '.');
    if (c.name.size() > 6) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer) + 20, c.name.size() - 6), c.name.substr(6));
    }
  }
  state_.device_owned = 0;
}

TEST_F(Replies, XfdSelectorFiveMovesTheServersTail) {
  channel(g_cur_device, "LONGERNAME12");  // 12 characters: the tail moves to 26
  std::string text(20, 'h');
  text += "srvname";
  text += '\0';
  text += "TAIL";
  g_ds_arg = 5;
  EXPECT_EQ(parse(DS_REQUEST_XFD, text_reply(text)), 0u);
  const std::string got(reinterpret_cast<char*>(g_io_buffer), g_ds_reply_value);
  // The first 26 bytes are the fixed part and the six characters "NAME12"; then come the 5 bytes
  // of "\0TAIL" and a closing zero, 32 in all.
  EXPECT_EQ(got.size(), 26u + 5 + 1);
  EXPECT_EQ(got.substr(3, 6), "LONGER");
  EXPECT_EQ(got.substr(20, 6), "NAME12");
  EXPECT_EQ(got[19], 12);
  EXPECT_EQ(got.substr(26), std::string("\0TAIL\0", 6));
  g_ds_arg = 0;
}

TEST_F(Replies, RestoreAccessCarriesDataWithAnError) {
  EXPECT_EQ(parse(DS_REQUEST_RESTORE_ACCESS, data_reply({0, 0, 0, 3, 'a', 'b', 'c'})), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 3), "abc");
  EXPECT_EQ(g_net_request42_done, 1);
  // The nested reply is itself an error: number 11 in its fourth byte, then a four-byte length of
  // 2 and the data. The data must reach the buffer although the status reports a failure.
  EXPECT_EQ(parse(DS_REQUEST_RESTORE_ACCESS, data_reply({1, 0, 0, 11, 0, 0, 0, 2, 'x', 'y'})),
            ERRF_FAILED | ERRF_KEY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 2), "xy");
}

TEST_F(Replies, ARecordLargerThanTheBufferGrowsIt) {
  g_cur_key_len = 4;
  std::memcpy(g_io_buffer, "KEY1", 4);
  const std::string big(20000, 'r');
  EXPECT_EQ(parse(DS_REQUEST_READ, text_reply(big)), 0u);
  EXPECT_EQ(record_read(), big);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 4), "KEY1");  // the key area stays
  // A TEXT channel advances by the reply length without SIZ=.
  g_cur_file_type = FILE_TEXT;
  g_cur_key_len = 0;
  // Position 10 plus the 3 bytes received gives 13.
  g_cur_rec_index = 10;
  parse(DS_REQUEST_READ, text_reply("abc"));
  EXPECT_EQ(g_cur_rec_index, 13u);
}

}  // namespace
