// Fixture of the foreign-file channel driver tests: a dictionary session
// whose format CUST describes a table behind a scripted foreign file
// server on disk D1 (server type 5), channel 1 linked to it through the
// logical file CUST, and builders of the frames the peer expects.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "dictionary/journal/journal.h"
#include "dictionary/logical/logical_file.h"
#include "files/local_driver.h"
#include "remote/ffs_driver.h"
#include "remote/ffs_request.h"
#include "remote/remote.h"
#include "tests/dictionary/dict_fixture.h"
#include "tests/remote/ffs_fixture.h"

namespace ffs_drv {

using ffs_test::header;
using ffs_test::operator+;

// CODE is key 0; NOTE key 1; AMT a number (storage 3, two decimals); DAY
// a day number with its time (type 5 of width 6); SHORT a date of width 4.
inline const char* const FORMAT = R"(
file direct 256
format CUST
  name CODE length=6
  name AMT length=5 storage=3 scale=3
  name NOTE length=8
  name DAY length=6 type=5
  name SHORT length=4 type=5
end
format ROW
  name CODE length=6
  name NOTE length=8
end
format QKSV1
  name KEY-FIELD length=7
  name CREATE-DATE length=6 type=5
  name CHANGE-DATE length=6 type=5
  name TEXT-WIDTH length=3
  name TEXT-FIELD length=255
end
)";

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A request frame: code and channel, then the key number and the key for
// record-level reads.
inline Bytes frame(uint16_t code, uint16_t channel, const Bytes& rest) {
  Bytes b(std::max<size_t>(6 + rest.size(), FFS_MIN_FRAME), 0);
  ffs_put_request(b.data(), {static_cast<uint16_t>(6 + rest.size()), code, channel});
  for (size_t i = 0; i < rest.size(); ++i) b[6 + i] = rest[i];
  return b;
}
inline Bytes read_frame(uint16_t code, uint32_t key_no, const Bytes& key, uint16_t channel = 1) {
  Bytes rest(4);
  be32_put(rest.data(), key_no);
  rest.insert(rest.end(), key.begin(), key.end());
  return frame(code, channel, rest);
}
inline Bytes reply(uint32_t status, const Bytes& body = {}) {
  return header(static_cast<uint16_t>(FFS_REPLY_HEADER + body.size()), status) + body;
}
// A key description of the open reply: key number, then per segment the
// field number, order byte, start and length.
struct Seg {
  uint8_t field, order, start, length;
};
inline Bytes key_desc(uint8_t number, std::initializer_list<Seg> segs) {
  Bytes b{0, 0, number};
  for (const Seg& s : segs) b.insert(b.end(), {s.field, 0, s.order, s.start, s.length});
  b.push_back(0);
  return b;
}

class FfsDriverTest : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    g_net_wire_io = &ffs_test::PATIENT_IO;
    Dictionary(FORMAT);
    ASSERT_EQ(Format("#CUST"), 0);
    block_ = BlockOf("CUST");
    f_ = dict_format_by_number(block_);
    ASSERT_NE(f_, nullptr);
    ASSERT_TRUE(dict_logical_table_init());
    ASSERT_EQ(Raised([] { dict_get_free_logical_file(); }), 0);
    e_ = g_cur_logical_file;
    std::memset(e_->logical_name, ' ', 8);
    std::memcpy(e_->logical_name, "CUST", 4);
    e_->kind = 2;
    ASSERT_EQ(Raised([&] { node_ = dict_add_channel_node(e_, 1); }), 0);
    node_->format = f_;
    DeviceEntry& d = devices_[1];
    std::memset(&d, 0, sizeof d);
    d.name[0] = 'D';
    d.name[1] = '1';
    d.in_use = 1;
    d.device_class = DEVCLASS_FOREIGN;
    d.foreign_type = 5;
    d.driver = net_ffs_driver;
    g_device_count = 2;
    g_ffs_pending = {};
    ResetOptions();
  }
  void TearDown() override {
    if (g_cur_chan_ctx.foreign_keys != nullptr) {
      g_io_op = CHAN_OP_CLOSE;
      delete ffs_channel();
      g_cur_chan_ctx.foreign_keys = nullptr;
    }
    net_ffs_forget(&devices_[1]);
    g_net_wire_io = &NET_WIRE_SYSTEM_IO;
    g_txn_in_progress = 0;
    DictSession::TearDown();
  }
  void Attach(ScriptedPeer& peer) {
    FfsDevice* f = net_ffs_device(&devices_[1]);
    ASSERT_NE(f, nullptr);
    f->fd = peer_connect(peer.port());
    ASSERT_GE(f->fd, 0);
  }
  // Channel 1 current on a fresh state of the table, ready for OPEN.
  void Channel(bool create = false) {
    g_channel_no = 1;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &devices_[1];
    OpenFileState* s = file_state_take();
    ASSERT_NE(s, nullptr);
    std::snprintf(s->name, sizeof s->name, "CUSTTAB");
    s->name_len = 7;
    s->device = &devices_[1];
    s->access_kind = ACCESS_FOREIGN;
    g_cur_file = s;
    g_cur_driver = net_ffs_driver;
    g_cur_chan_dict_id = e_->number;
    g_cur_chan_link_create = create ? 1 : 0;
  }
  static void ResetOptions() {
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    g_opt_srt_given = 0;
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    g_opt_dom_line = 0;
    g_stmt_opcode = local_stmt::READ;
  }
  static ErrorFlagWord Op(uint32_t op) {
    g_io_status = 0;
    return chan_driver_call(op);
  }
  // A read statement: its statement byte, KEY= when given.
  static ErrorFlagWord Read(uint8_t stmt, const std::string* key = nullptr) {
    ResetOptions();
    g_stmt_opcode = stmt;
    if (key != nullptr) {
      g_opt_key_given = 1;
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, key->data(), key->size());
    }
    return Op(CHAN_OP_READ);
  }
  // The record a read left behind the key area.
  static std::string Buffered() {
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + CHAN_KEY_AREA, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), n);
  }
  // A WRITE of a record (KEY= not given).
  static ErrorFlagWord Write(const std::string& rec, int32_t dom = 0) {
    ResetOptions();
    g_stmt_opcode = local_stmt::WRITE;
    g_opt_dom_line = dom;
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
    const uint16_t n = static_cast<uint16_t>(rec.size());
    std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, rec.data(), rec.size());
    return Op(CHAN_OP_WRITE);
  }
  // The format's record of one row (the stored bytes of every field).
  std::string Row(const std::string& code, const std::string& amount, const std::string& note) {
    EXPECT_EQ(Format("#CUST", 1), 0);
    EXPECT_EQ(Assign(block_, 1, code), 0);
    EXPECT_EQ(Assign(block_, 2, amount, 0, true), 0);
    EXPECT_EQ(Assign(block_, 3, note), 0);
    return Record(block_).substr(f_->data_start, 29);
  }
  // The display width of the AMT field on the wire.
  uint16_t AmountWidth() const {
    const uint8_t* a = dict_attr_of(f_, 2);
    return dict_field_width(a[0], dict_attr_storage_code(a), dict_attr_value_kind(a), dict_attr_decimals(a));
  }
  // The open reply body of two keys: CODE (0) and NOTE (1).
  static Bytes TwoKeys() { return key_desc(0, {{1, 0, 0, 0}}) + key_desc(1, {{3, 0x80, 0, 0}}); }
  // OPEN on channel 1, the first request answered with these keys.
  void Open(ScriptedPeer& peer) {
    Attach(peer);
    Channel();
    ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
    ASSERT_NE(ffs_channel(), nullptr);
  }
  static std::vector<PeerStep> OpenSteps(const Bytes& keys = TwoKeys()) {
    return {peer_expect(frame(FFS_OPEN_FIRST, 1, Bytes{4} + text("CUST"))), peer_send(reply(0, keys))};
  }

  uint8_t block_ = 0;
  FormatBlock* f_ = nullptr;
  LogicalFileEntry* e_ = nullptr;
  LogicalFileChannelNode* node_ = nullptr;
};

}  // namespace ffs_drv
