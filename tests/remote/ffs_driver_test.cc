// The foreign-file channel driver against a scripted foreign file server:
// the open requests and the key table from the reply, the reads the
// key-position machine chooses, writes and removes deciding by key 0, the
// lock list, the key in its text form and XFD(.
#include <gtest/gtest.h>

#include "remote/foreign_locks.h"
#include "tests/remote/ffs_driver_fixture.h"
#include "values/charmask.h"
#include "values/date.h"

namespace ffs_drv {
namespace {

std::string blanks(size_t n) { return std::string(n, ' '); }

class FfsDriver : public FfsDriverTest {
 protected:
  // A record reply of the table: CODE whole, AMT right-aligned at its
  // width, NOTE cut with a terminator, the two dates blank.
  Bytes RowReply(const std::string& code, const std::string& note, uint32_t status = 0) {
    std::string amount = "12.5";
    amount.insert(0, AmountWidth() - amount.size(), ' ');
    Bytes body = text(code) + text(amount) + text(note) + Bytes{FFS_FIELD_END, FFS_FIELD_END, FFS_FIELD_END};
    return reply(status, body);
  }
  static Bytes Key(const std::string& k) { return text(k); }
};

// The payload of requests 0 and 14: the table name (the definition's
// physical name, not the logical file's) and the text table's (the logical
// file's text-file name; CUST has none: the table's and ".TXT"), the
// options, the counts, names, occurrence counts and descriptors.
Bytes FormatPayload(const FormatBlock* f) {
  Bytes b = Bytes{7} + text("CUSTTAB") + Bytes{11} + text("CUSTTAB.TXT");
  b.insert(b.end(), {0, 0, 0, f->count, f->name_width, f->attr_width});
  b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(2 * f->count), 0, 0, 0, 0});
  b.insert(b.end(), f->sec[FSEC_NAMES], f->sec[FSEC_NAMES] + f->count * f->name_width);
  for (int i = 0; i < f->count; ++i) b.insert(b.end(), {0, 1});
  b.insert(b.end(), f->sec[FSEC_ATTRIBUTES], f->sec[FSEC_ATTRIBUTES] + f->count * f->attr_width);
  return b;
}

TEST_F(FfsDriver, OpenTriesFirstThenWholeFormatThenCreates) {
  const Bytes payload = FormatPayload(f_);
  {
    ScriptedPeer peer({peer_expect(frame(FFS_OPEN_FIRST, 1, Bytes{4} + text("CUST"))), peer_send(reply(0x40000800)),
                       peer_expect(frame(FFS_OPEN_AGAIN, 1, payload)), peer_send(reply(0x40000800)),
                       peer_expect(frame(FFS_OPEN_CREATE, 1, payload)), peer_send(reply(0, TwoKeys()))});
    Attach(peer);
    Channel(true);
    EXPECT_EQ(Op(CHAN_OP_OPEN), 0u);
    EXPECT_EQ(peer.finish(), "");
  }
  ASSERT_NE(ffs_channel(), nullptr);
  EXPECT_EQ(g_cur_file->file_type, FILE_MSORT);
  EXPECT_EQ(g_cur_file->access_kind, ACCESS_FOREIGN);
  EXPECT_EQ(g_cur_rec_len, 29u);
  EXPECT_EQ(g_cur_key_len, 6u);
  EXPECT_EQ(g_cur_chan_ctx.key_count, 2);
  EXPECT_EQ(Op(CHAN_OP_COMPLETE_OPEN), 0u);  // no second set of requests
  net_ffs_forget(&devices_[1]);
  {
    // Without CREATE a missing table stays missing: error 12.
    delete ffs_channel();
    g_cur_chan_ctx.foreign_keys = nullptr;
    ScriptedPeer peer({peer_expect(frame(FFS_OPEN_FIRST, 1, Bytes{4} + text("CUST"))), peer_send(reply(0x40000800)),
                       peer_expect(frame(FFS_OPEN_AGAIN, 1, payload)), peer_send(reply(0x40000800))});
    Attach(peer);
    Channel(false);
    EXPECT_EQ(Op(CHAN_OP_OPEN), 0x40000800u);
    EXPECT_EQ(err_flags_to_basic(g_io_status), 12);
    EXPECT_EQ(ffs_channel(), nullptr);
    EXPECT_EQ(peer.finish(), "");
  }
}

// A key description the table cannot hold is refused whole: nothing of
// the reply reaches the channel.
TEST_F(FfsDriver, OpenRefusesKeyDescriptionsBeyondTheTable) {
  std::vector<Seg> seventeen(17, Seg{1, 0, 0, 1});
  Bytes many{0, 0, 0};
  for (const Seg& s : seventeen) many.insert(many.end(), {s.field, 0, s.order, s.start, s.length});
  many.push_back(0);
  const Bytes cases[] = {key_desc(100, {{1, 0, 0, 0}}), key_desc(0, {{6, 0, 0, 0}}), many,
                         key_desc(0, {{1, 0, 0, 0}}) + Bytes{0, 0}};
  for (const Bytes& keys : cases) {
    SCOPED_TRACE(hex_of(keys.data(), keys.size()));
    ScriptedPeer peer(OpenSteps(keys));
    Attach(peer);
    Channel();
    EXPECT_EQ(Op(CHAN_OP_OPEN), 0x40000001u);
    EXPECT_EQ(ffs_channel(), nullptr);
    EXPECT_EQ(peer.finish(), "");
    net_ffs_forget(&devices_[1]);
  }
}

// The requests of a walk through the table, as the key-position machine
// chooses them, and what each leaves in the channel.
TEST_F(FfsDriver, ReadsFollowThePosition) {
  std::vector<PeerStep> steps = OpenSteps();
  auto add = [&](const Bytes& want, const Bytes& answer) {
    steps.push_back(peer_expect(want));
    steps.push_back(peer_send(answer));
  };
  add(read_frame(8, 0, Key(blanks(6))), RowReply("A00001", "FIRST"));  // fresh: first record
  add(read_frame(6, 0, {}), RowReply("B00002", "SECOND"));              // then the next
  add(read_frame(7, 0, {}), RowReply("A00001", "FIRST"));               // PREAD: the previous
  add(read_frame(5, 0, Key("A00003")), RowReply("A00004", "FOURTH"));   // KEY= between two rows
  add(read_frame(9, 0, Key("A00003")), RowReply("A00004", "FOURTH"));   // on from the key asked for
  add(read_frame(408, 0, Key("A00004")), RowReply("A00005", "FIFTH"));  // EXTRACT after a read
  add(read_frame(5, 0, Key("A00005")), RowReply("A00005", "FIFTH"));    // READ: the held record again
  add(read_frame(6, 0, {}), reply(0x40000400));                         // the end
  add(read_frame(13, 0, {}), RowReply("Z00009", "LAST"));               // PREAD after it: the last
  ScriptedPeer peer(steps);
  Open(peer);
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(Buffered().substr(0, 6), "A00001");
  EXPECT_EQ(Buffered().substr(6 + 5, 8), "FIRST   ");
  EXPECT_EQ(Buffered().substr(19, 6), blanks(6)) << "a blank date of width 6 stays blank";
  EXPECT_EQ(Buffered().substr(25), std::string("\x80\0\0\0", 4)) << "a blank date of width 4 is the empty day";
  EXPECT_EQ(Buffered().substr(0, 19), Row("A00001", "12.5", "FIRST").substr(0, 19));
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(Buffered().substr(0, 6), "B00002");
  EXPECT_EQ(Read(local_stmt::PREAD), 0u);
  const std::string asked = "A00003";
  EXPECT_EQ(Read(local_stmt::READ, &asked), 0x40000100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 6), "A00003") << "KEY( after the miss";
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(Read(local_stmt::EXTRACT), 0u);
  ASSERT_NE(lock_foreign_find(), nullptr);
  EXPECT_EQ(lock_foreign_find()->mode, 1);
  EXPECT_EQ(g_cur_key_valid, 1);
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(lock_foreign_find(), nullptr) << "the held record is let go";
  EXPECT_EQ(Read(local_stmt::READ), 0x40000400u);
  EXPECT_EQ(Read(local_stmt::PREAD), 0u);
  EXPECT_EQ(Buffered().substr(0, 6), "Z00009");
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FfsDriver, FreshPreadAndFindKeepThePosition) {
  std::vector<PeerStep> steps = OpenSteps();
  auto add = [&](const Bytes& want, const Bytes& answer) {
    steps.push_back(peer_expect(want));
    steps.push_back(peer_send(answer));
  };
  add(read_frame(8, 0, Key(blanks(6))), RowReply("A00001", "FIRST"));
  add(read_frame(5, 0, Key("B00000")), reply(0x40000100));             // FIND of a missing key
  add(read_frame(8, 0, Key("A00001")), RowReply("B00002", "SECOND"));  // on from the record read before
  add(read_frame(62, 1, Key(blanks(8))), RowReply("C00003", "ALPHA"));  // FKY( on key 1
  ScriptedPeer peer(steps);
  Open(peer);
  EXPECT_EQ(Read(local_stmt::PREAD), 0x40000400u) << "nothing before the first record, and no request";
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  const std::string missing = "B00000";
  EXPECT_EQ(Read(local_stmt::FIND, &missing), 0x40000100u);
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(Buffered().substr(0, 6), "B00002");
  ResetOptions();
  g_opt_srt_given = 1;
  g_opt_srt[0] = '1';
  EXPECT_EQ(Op(CHAN_OP_FIRST_KEY), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 8), "ALPHA   ") << "the first key of key 1";
  EXPECT_EQ(ffs_channel()->key_no, 0) << "the key in use returns";
  g_opt_srt[0] = '1';
  g_opt_srt[1] = '5';
  g_opt_srt[2] = '0';
  EXPECT_EQ(Op(CHAN_OP_FIRST_KEY), 0x40000010u) << "SRT=\"150\" names no key";
  EXPECT_EQ(err_flags_to_basic(g_io_status), 17);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FfsDriver, WritesDecideByKeyZero) {
  const std::string row = Row("A00001", "12.5", "FIRST");
  const Bytes head_new = Bytes{0, FFS_WRITE_NEW, 0, 1} + text("A00001");
  const Bytes head_over = Bytes{0, FFS_REWRITE, 0, 1} + text("A00001");
  ScriptedPeer peer([&] {
    std::vector<PeerStep> s = OpenSteps();
    s.insert(s.end(), {peer_expect_head(head_new), peer_send(reply(0x40000100)),          // DOM=: one request
                       peer_expect(read_frame(422, 0, Key("A00001"))), peer_send(RowReply("A00001", "OLD")),
                       peer_expect_head(head_over), peer_send(reply(0)),                   // there: rewritten
                       peer_expect(read_frame(422, 0, Key("A00001"))), peer_send(reply(0x40000100)),
                       peer_expect_head(head_new), peer_send(reply(0)),                    // not there: new
                       peer_expect(frame(FFS_CLOSE, 1, {})), peer_send(reply(0))});
    return s;
  }());
  Open(peer);
  EXPECT_EQ(Write(row, 100), 0x40000100u) << "the DOM= branch";
  EXPECT_EQ(Write(row), 0u);
  g_txn_in_progress = 1;
  EXPECT_EQ(Write(row), 0u);
  ASSERT_NE(lock_foreign_find(), nullptr) << "written inside a transaction";
  EXPECT_EQ(lock_foreign_find()->mode, 2);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(g_cur_lock_node, nullptr) << "no node outlives the close";
  EXPECT_EQ(ffs_channel(), nullptr);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FfsDriver, RemovesReadWithLockFirst) {
  ScriptedPeer peer([&] {
    std::vector<PeerStep> s = OpenSteps();
    s.insert(s.end(), {peer_expect(read_frame(422, 0, Key("A00001"))), peer_send(RowReply("A00001", "X")),
                       peer_expect(frame(FFS_REMOVE, 1, Key("A00001"))), peer_send(reply(0)),
                       peer_expect(read_frame(422, 0, Key("Z00000"))), peer_send(reply(0x40000100)),
                       peer_expect(frame(FFS_REMOVE_FAILED, 1, {})), peer_send(reply(0)),
                       peer_expect(read_frame(405, 0, Key("B00002"))), peer_send(RowReply("B00002", "Y")),
                       peer_expect(frame(FFS_REMOVE, 1, Key("B00002"))), peer_send(reply(0)),
                       // EXTRACT by key 1, then REMOVE names the record by its key 0
                       peer_expect(read_frame(405, 1, Key("ALPHA   "))), peer_send(RowReply("C00003", "ALPHA")),
                       peer_expect(frame(FFS_REMOVE, 1, Key("C00003"))), peer_send(reply(0)),
                       // REMOVE KEY= while key 1 is in use: the next READ goes on
                       // from key 1's position, not from key 0's bytes
                       peer_expect(read_frame(422, 0, Key("D00004"))), peer_send(RowReply("D00004", "DELTA")),
                       peer_expect(frame(FFS_REMOVE, 1, Key("D00004"))), peer_send(reply(0)),
                       peer_expect(read_frame(8, 1, Key("ALPHA   "))), peer_send(RowReply("E00005", "ECHO"))});
    return s;
  }());
  Open(peer);
  auto remove = [](const std::string* key) {
    ResetOptions();
    g_stmt_opcode = 0;
    if (key != nullptr) {
      g_opt_key_given = 1;
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, key->data(), key->size());
    }
    return Op(CHAN_OP_REMOVE);
  };
  const std::string a = "A00001", z = "Z00000", b = "B00002";
  EXPECT_EQ(remove(&a), 0u);
  EXPECT_EQ(remove(&z), 0x40000100u);
  EXPECT_EQ(remove(nullptr), 0x40000100u) << "no record held";
  EXPECT_EQ(Read(local_stmt::EXTRACT, &b), 0u);
  EXPECT_EQ(remove(nullptr), 0u) << "the held record: 4 at once";
  EXPECT_EQ(lock_foreign_find(), nullptr);
  ResetOptions();
  g_stmt_opcode = local_stmt::EXTRACT;
  g_opt_srt_given = 1;
  g_opt_srt[0] = '1';
  g_opt_key_given = 1;
  std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
  std::memcpy(g_io_buffer, "ALPHA   ", 8);
  EXPECT_EQ(Op(CHAN_OP_READ), 0u);
  std::memcpy(g_io_buffer, g_cur_key, CHAN_KEY_AREA);  // the statement hands over key 1's key
  EXPECT_EQ(remove(nullptr), 0u) << "removed by its key 0, not by key 1's bytes";
  EXPECT_EQ(ffs_channel()->key_no, 1) << "the key in use stays";
  const std::string d = "D00004";
  EXPECT_EQ(remove(&d), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_cur_key), 8), "ALPHA   ") << "key 1's position kept";
  EXPECT_EQ(Read(local_stmt::READ), 0u);
  EXPECT_EQ(peer.finish(), "");
}

// Under key 1: a WRITE leaves the written record's key 1 as the position
// (key 0's bytes there would send the next read from a place of another
// order); a REMOVE whose KEY= names the held record goes by key 0 at once;
// a key function after a KEY= miss moves the server, so that the next
// PREAD goes from the key asked for (10), not from the server's place (11).
TEST_F(FfsDriver, PositionUnderAnotherKeyAfterWriteRemoveAndKeyFunctions) {
  const Bytes head_new = Bytes{0, FFS_WRITE_NEW, 0, 1} + text("F00006");
  ScriptedPeer peer([&] {
    std::vector<PeerStep> s = OpenSteps();
    s.insert(s.end(), {peer_expect(read_frame(5, 1, Key("ALPHA   "))), peer_send(RowReply("C00003", "ALPHA")),
                       peer_expect(read_frame(422, 0, Key("F00006"))), peer_send(reply(0x40000100)),
                       peer_expect_head(head_new), peer_send(reply(0)),
                       peer_expect(read_frame(8, 1, Key("FOX     "))), peer_send(RowReply("G00007", "GOLF")),
                       peer_expect(read_frame(405, 1, Key("GOLF    "))), peer_send(RowReply("G00007", "GOLF")),
                       peer_expect(frame(FFS_REMOVE, 1, Key("G00007"))), peer_send(reply(0)),
                       peer_expect(read_frame(5, 1, Key("HOTEL   "))), peer_send(RowReply("I00009", "INDIA")),
                       peer_expect(read_frame(63, 1, {})), peer_send(RowReply("Z00026", "ZULU")),
                       peer_expect(read_frame(10, 1, Key("HOTEL   "))), peer_send(RowReply("G00007", "GOLF"))});
    return s;
  }());
  Open(peer);
  const std::string alpha = "ALPHA   ", golf = "GOLF    ", hotel = "HOTEL   ";
  ResetOptions();
  g_opt_srt_given = 1;
  g_opt_srt[0] = '1';
  g_opt_key_given = 1;
  std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
  std::memcpy(g_io_buffer, alpha.data(), alpha.size());
  EXPECT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_EQ(Write(Row("F00006", "12.5", "FOX")), 0u);
  EXPECT_EQ(Read(local_stmt::READ), 0u) << "on from the written record's key 1";
  EXPECT_EQ(Read(local_stmt::EXTRACT, &golf), 0u);
  ResetOptions();
  g_stmt_opcode = 0;
  g_opt_key_given = 1;
  std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
  std::memcpy(g_io_buffer, "G00007", 6);
  EXPECT_EQ(Op(CHAN_OP_REMOVE), 0u) << "the held record by its key 0";
  EXPECT_EQ(Read(local_stmt::READ, &hotel), 0x40000100u);
  ResetOptions();
  EXPECT_EQ(Op(CHAN_OP_LAST_KEY), 0u);
  EXPECT_EQ(Read(local_stmt::PREAD), 0u) << "back from the key asked for";
  EXPECT_EQ(peer.finish(), "");
}

// Keys and records in their text form: a date key of width 6 travels as
// 14 characters; a key whose text would pass the key area is refused.
TEST_F(FfsDriver, KeysAndRecordsInTextForm) {
  ScriptedPeer peer(OpenSteps(TwoKeys() + key_desc(2, {{4, 0, 0, 0}})));
  Open(peer);
  EXPECT_EQ(peer.finish(), "");
  const FfsChannel& ch = *ffs_channel();
  ASSERT_NE(ch.keys[2].flags & FFS_KEY_CONVERTS, 0);
  ASSERT_EQ(Assign(block_, 4, "739000.5", 0, true), 0);
  const uint8_t* a = dict_attr_of(f_, 4);
  uint8_t key[FFS_KEY_AREA] = {};
  std::memcpy(key, f_->sec[0] + dict_attr_start(a) - 1, 6);
  uint32_t len = 6;
  ASSERT_TRUE(net_ffs_key_to_wire(ch, ch.keys[2], key, &len, 0));
  CivilDate c;
  date_ymd_from_day(739000, &c);
  char want[32];
  std::snprintf(want, sizeof want, "%02d%02d%04d120000", c.month, c.day, c.year);
  EXPECT_EQ(len, 14u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), len), want);

  FfsKeyEntry wide = ch.keys[2];
  wide.segments = 11;  // 66 stored bytes, 154 as text
  for (int i = 0; i < 11; ++i) wide.seg[i] = ch.keys[2].seg[0];
  uint8_t big[FFS_KEY_AREA];
  for (int i = 0; i < 11; ++i) std::memcpy(big + 6 * i, f_->sec[0] + dict_attr_start(a) - 1, 6);
  uint8_t before[FFS_KEY_AREA];
  std::memcpy(before, big, sizeof big);
  len = 66;
  EXPECT_FALSE(net_ffs_key_to_wire(ch, wide, big, &len, 0));
  EXPECT_EQ(len, 66u);
  EXPECT_EQ(std::memcmp(before, big, sizeof big), 0) << "the key is left as it was";

  // The record and back (the day with its time as 14 characters); under a
  // comma decimal mask the number travels with a point.
  std::string row = Row("A00001", "12.5", "FIRST");
  ASSERT_EQ(Assign(block_, 4, "739000.5", 0, true), 0);
  row = Record(block_).substr(f_->data_start, 29);
  std::string wire, back;
  ASSERT_TRUE(net_ffs_record_to_wire(ch, reinterpret_cast<const uint8_t*>(row.data()), 29, true, &wire));
  EXPECT_EQ(wire.substr(0, 6), "A00001");
  EXPECT_EQ(wire.substr(6, 5), "12.5\x8A") << "the number's text, cut at its last digit";
  EXPECT_NE(wire.find(want), std::string::npos) << wire;
  ASSERT_TRUE(net_ffs_record_from_wire(ch, reinterpret_cast<const uint8_t*>(wire.data()),
                                       static_cast<uint32_t>(wire.size()), false, &back));
  EXPECT_EQ(back.substr(0, 25), row.substr(0, 25));
  const CharacterMask saved = num_char_mask();
  num_char_mask().decimal_char = ',';
  num_char_mask().thousands_char = '.';
  std::string comma;
  const bool ok = net_ffs_record_to_wire(ch, reinterpret_cast<const uint8_t*>(row.data()), 29, true, &comma);
  num_char_mask() = saved;
  ASSERT_TRUE(ok);
  EXPECT_EQ(comma.substr(0, 11), wire.substr(0, 11)) << "a point in place of the comma";
  // A reply whose fields would pass the record is refused.
  const std::string over = wire + "EXTRA";
  EXPECT_FALSE(net_ffs_record_from_wire(ch, reinterpret_cast<const uint8_t*>(over.data()),
                                        static_cast<uint32_t>(over.size()), false, &back));
}

TEST_F(FfsDriver, DescribesThreeKeys) {
  ScriptedPeer peer(OpenSteps(TwoKeys() + key_desc(2, {{1, 0, 2, 3}, {3, 0x80, 0, 0}})));
  Open(peer);
  EXPECT_EQ(peer.finish(), "");
  uint8_t out[FFS_DESCRIBE_MAX] = {};
  const int n = net_ffs_describe_file(g_cur_file, out);
  Bytes want(44, 0);
  want[0] = ACCESS_FOREIGN;
  want[1] = 0x83;
  want[2] = 3;
  want[4] = 'N';
  want[5] = 'N';
  want[6] = 'Y';
  auto key = [&](uint8_t len, const char* name, bool alt, std::initializer_list<Bytes> segs) {
    Bytes k{len, static_cast<uint8_t>(segs.size()), 0};
    Bytes nm(20, 0);
    std::memcpy(nm.data(), name, std::strlen(name));
    k.insert(k.end(), nm.begin(), nm.end());
    k.push_back('Y');
    k.push_back(alt ? 'Y' : 'N');
    k.resize(k.size() + 14, 0);
    for (const Bytes& s : segs) k.insert(k.end(), s.begin(), s.end());
    want.insert(want.end(), k.begin(), k.end());
  };
  key(6, "0", false, {{0, 0, 1, 6, 'A', 0, 0, 0}});
  key(8, "1", true, {{0, 0, 12, 8, 'D', 0, 0, 0}});
  key(11, "2", true, {{0, 0, 2, 3, 'A', 0, 0, 0}, {0, 0, 12, 8, 'D', 0, 0, 0}});
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(Bytes(out, out + n), want);
}

TEST_F(FfsDriver, DeviceItselfAndTheLockOption) {
  Channel();
  g_cur_file->device_class = DEVCLASS_FOREIGN;
  EXPECT_EQ(Op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(g_cur_file->file_type, FILE_DIRECTORY);
  EXPECT_EQ(Op(CHAN_OP_READ), 0x40000400u);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(Op(CHAN_OP_WRITE), 0x40000001u);
  ScriptedPeer peer(OpenSteps());
  Open(peer);
  g_io_state.opt_lock = 1;
  EXPECT_EQ(Read(local_stmt::READ), 0x40000010u);
  EXPECT_EQ(g_io_state.opt_lock, 0);
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace ffs_drv

namespace ffs_drv {
namespace {

// RENAME of a table: request 41 (channel 0) with both names; on success
// the logical file's physical name, and its channels' copies, name the new
// table; a refused rename leaves them.
TEST_F(FfsDriver, RenameMovesTheLogicalFilesTableName) {
  auto names = [](const char* n) {
    LogicalFileNames x{};
    std::memcpy(x.table_name, n, std::strlen(n));
    x.name_len[3] = static_cast<uint8_t>(std::strlen(n));
    return x;
  };
  e_->sql_link = 1;
  e_->names = names("CUSTTAB");
  node_->names = e_->names;
  const Bytes body = Bytes{0, 7} + text("CUSTTAB") + Bytes{0, 6} + text("NEWTAB");
  ScriptedPeer peer({peer_expect(frame(FFS_RENAME, 0, body)), peer_send(reply(0x40000800)),
                     peer_expect(frame(FFS_RENAME, 0, body)), peer_send(reply(0))});
  Attach(peer);
  Channel();
  std::snprintf(g_cur_file->new_name, sizeof g_cur_file->new_name, "NEWTAB");
  EXPECT_EQ(Op(CHAN_OP_RENAME), 0x40000800u);
  EXPECT_EQ(std::string(e_->names.table_name), "CUSTTAB");
  EXPECT_EQ(Op(CHAN_OP_RENAME), 0u);
  EXPECT_EQ(peer.finish(), "");
  for (const LogicalFileNames* n : {&e_->names, &node_->names}) {
    EXPECT_EQ(std::string(n->table_name, n->name_len[3]), "NEWTAB");
    EXPECT_EQ(n->table_name[6], '\0');
  }
}

}  // namespace
}  // namespace ffs_drv
