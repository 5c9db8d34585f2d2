// Text-linked channels of the foreign-file driver against a scripted
// server: a WRITE's items in batches (102 or 103, then 145 and 45), the
// row's two dates of QKSV1 as 14 characters each, a read's text in parts
// (44), and QKSV1 held from the open to the close.
#include <gtest/gtest.h>

#include "dictionary/format_table.h"
#include "files/io.h"
#include "tests/remote/ffs_driver_fixture.h"
#include "values/date.h"

namespace ffs_drv {
namespace {

const std::string KEY = "K00001 ";  // the key after its prefix byte: CODE and one byte

class FfsText : public FfsDriverTest {
 protected:
  void TearDown() override {
    g_io_text_items.clear();
    FfsDriverTest::TearDown();
  }
  // OPEN with DLINK and TEXT: 46 carries the physical name alone; the key
  // description's last segment is the one a text-linked channel drops.
  static std::vector<PeerStep> TextOpen() {
    return {peer_expect(frame(FFS_OPEN_FIRST, 1, Bytes{7} + text("CUSTTAB"))),
            peer_send(reply(0, key_desc(0, {{1, 0, 0, 0}, {3, 0, 0, 0}})))};
  }
  void OpenText(ScriptedPeer& peer) {
    Attach(peer);
    Channel();
    g_cur_chan_ctx.dlink_text = 1;
    ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
    ASSERT_NE(ffs_channel(), nullptr);
    ASSERT_EQ(g_cur_key_len, 8u);
  }
  // A WRITE with KEY= (prefix byte 255) of these items.
  static ErrorFlagWord WriteItems(const std::vector<std::string>& items, int32_t dom = 0) {
    ResetOptions();
    g_stmt_opcode = local_stmt::WRITE;
    g_opt_dom_line = dom;
    g_opt_key_given = 1;
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA + 2);
    g_io_buffer[0] = 255;
    std::memcpy(g_io_buffer + 1, KEY.data(), KEY.size());
    g_io_text_items = items;
    return Op(CHAN_OP_WRITE);
  }
  // The stored bytes of QKSV1's date field n after assigning a day.
  std::string StoredDate(int n, const std::string& day) {
    const uint8_t q = BlockOf("QKSV1");
    EXPECT_EQ(Assign(q, n, day, 0, true), 0);
    FormatBlock* f = dict_format_by_number(q);
    return Record(q).substr(dict_attr_start(dict_attr_of(f, n)) - 1, 6);
  }
};

std::string day_text(int32_t day, const char* time) {
  CivilDate c;
  date_ymd_from_day(day, &c);
  char t[32];
  std::snprintf(t, sizeof t, "%02d%02d%04d%s", c.month, c.day, c.year, time);
  return t;
}

// 70000 bytes of items: the first batch (as much as stays within 64000
// bytes, whole items) goes with the write as 102, the rest as 45; a write
// of exactly 64000 bytes is one request; an item no batch holds fails the
// write (error 32) before anything is sent.
TEST_F(FfsText, ItemsPastOneBatchGoInBatches) {
  const std::string dates(12, ' ');
  const std::string a(40000, 'a'), b(30000, 'b'), c(63988 - 3, 'c');
  const Bytes key = text(KEY);
  std::vector<PeerStep> steps = TextOpen();
  const std::vector<PeerStep> more = {
      peer_expect(read_frame(FFS_READ_UPDATE + FFS_LOCK_OFFSET, 0, key)), peer_send(reply(0x40000100)),
      peer_expect(frame(FFS_WRITE_NEW + FFS_MORE_OFFSET, 1, key + text(std::string(28, ' ') + "030" + a))),
      peer_send(reply(0)),
      peer_expect(frame(FFS_TEXT_LAST, 1, text(b))), peer_send(reply(0)),
      // Exactly 64000 bytes: one request, no batch after it.
      peer_expect(read_frame(FFS_READ_UPDATE + FFS_LOCK_OFFSET, 0, key)), peer_send(reply(0)),
      peer_expect(frame(FFS_REWRITE, 1, key + text(std::string(28, ' ') + "063" + c))), peer_send(reply(0)),
      // Three batches: 102 (here with DOM=, at once), 145, 45.
      peer_expect(frame(FFS_WRITE_NEW + FFS_MORE_OFFSET, 1, key + text(std::string(28, ' ') + a))),
      peer_send(reply(0)),
      peer_expect(frame(FFS_TEXT_MORE, 1, text(a))), peer_send(reply(0)),
      peer_expect(frame(FFS_TEXT_LAST, 1, text(b))), peer_send(reply(0)),
      // A failed batch ends the write with its status.
      peer_expect(frame(FFS_WRITE_NEW + FFS_MORE_OFFSET, 1, key + text(std::string(28, ' ') + a))),
      peer_send(reply(0)),
      peer_expect(frame(FFS_TEXT_MORE, 1, text(a))), peer_send(reply(0x40080000))};
  steps.insert(steps.end(), more.begin(), more.end());
  ScriptedPeer peer(steps);
  OpenText(peer);
  EXPECT_EQ(WriteItems({dates, "030", a, b}), 0u);
  EXPECT_EQ(WriteItems({dates, "063", c}), 0u);
  EXPECT_EQ(WriteItems({dates, a, a, b}, 900), 0u);
  EXPECT_EQ(WriteItems({dates, a, a, b}, 900), 0x40080000u);
  EXPECT_EQ(WriteItems({dates, std::string(FFS_TEXT_BATCH + 1, 'x')}), 0x40000200u);
  EXPECT_TRUE(g_io_text_items.empty());
  EXPECT_EQ(peer.finish(), "");
}

// A text-linked OPEN with CREATE: 46 and 43 carry the physical name alone
// (43 then the key fields: none in CUST), and 14 asks for the text table
// with 43's payload.
TEST_F(FfsText, OpenWithCreateNamesOnlyThePhysicalFile) {
  const Bytes payload = Bytes{7} + text("CUSTTAB") + Bytes{0, 0};
  ScriptedPeer peer({peer_expect(frame(FFS_OPEN_FIRST, 1, Bytes{7} + text("CUSTTAB"))), peer_send(reply(0x40000800)),
                     peer_expect(frame(FFS_OPEN_TEXT, 1, payload)), peer_send(reply(0x40000800)),
                     peer_expect(frame(FFS_OPEN_CREATE, 1, payload)),
                     peer_send(reply(0, key_desc(0, {{1, 0, 0, 0}, {3, 0, 0, 0}})))});
  Attach(peer);
  Channel(true);
  g_cur_chan_ctx.dlink_text = 1;
  EXPECT_EQ(Op(CHAN_OP_OPEN), 0u);
  EXPECT_NE(ffs_channel(), nullptr);
  EXPECT_EQ(peer.finish(), "");
}

// The row's dates travel as 14 characters (a day with its time of day),
// blank dates as 14 blanks; a reply converts back to the key and the
// stored record; a read's text goes on in parts until one is empty.
TEST_F(FfsText, DatesTravelAsTextAndAReadsTextComesInParts) {
  ASSERT_EQ(Format("#QKSV1"), 0);
  const std::string created = StoredDate(2, "739000.5");
  const std::string blank(6, ' ');
  const std::string on_wire = day_text(739000, "120000") + std::string(14, ' ') + "005HELLO";
  const Bytes key = text(KEY);
  std::vector<PeerStep> steps = TextOpen();
  const std::vector<PeerStep> more = {
      peer_expect(frame(FFS_WRITE_NEW, 1, key + text(on_wire))), peer_send(reply(0)),
      peer_expect(read_frame(FFS_READ_KEY, 0, key)), peer_send(reply(0, key + text(on_wire))),
      peer_expect(frame(FFS_TEXT_NEXT, 1, {})), peer_send(reply(0, text(" WORLD"))),
      peer_expect(frame(FFS_TEXT_NEXT, 1, {})), peer_send(reply(0)),
      peer_expect(frame(FFS_CLOSE, 1, {})), peer_send(reply(0))};
  steps.insert(steps.end(), more.begin(), more.end());
  ScriptedPeer peer(steps);
  OpenText(peer);
  const uint8_t q = BlockOf("QKSV1");
  FormatBlock* qf = dict_format_by_number(q);
  ASSERT_NE(qf, nullptr);
  EXPECT_EQ(qf->lf_uses[FVAR_GLOBAL], 1) << "the open holds QKSV1";
  EXPECT_EQ(WriteItems({created + blank, "005", "HELLO"}, 900), 0u);
  std::string asked = std::string(1, '\xFF') + KEY;
  ASSERT_EQ(Read(local_stmt::READ, &asked), 0u);
  EXPECT_EQ(Buffered(), KEY + created + blank + "005HELLO") << "the key, then the record as written";
  const std::string rec = Buffered();
  ASSERT_EQ(net_ffs_text_parts(*ffs_channel(), rec), 0u);
  EXPECT_EQ(g_io_text_items, (std::vector<std::string>{created + blank + "005HELLO", " WORLD"}));
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(qf->lf_uses[FVAR_GLOBAL], 0) << "the close lets QKSV1 go";
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace ffs_drv
