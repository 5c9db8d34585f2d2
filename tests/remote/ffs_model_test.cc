// The model test of the foreign-file channel: the same random statements
// (READ, READ with KEY= by every key, PREAD, EXTRACT, PEXTRACT, FIND, the
// key functions, SRT= switches, WRITE, and REMOVE by KEY= and of the
// record an EXTRACT holds, on key 0 and on key 1) run on two channels:
// channel 1 through the foreign-file driver against a server that keeps
// its rows in order, channel 2 on an MSORT pair through the local indexed
// engine. Every error, record and key must agree, and the two files must
// hold the same rows at the end; the seed and the statements of a failing
// run are printed.
//
// One difference is the two Parts' own and is checked as such: a PREAD
// right after a READ ran into the end. The server answers the last row
// (the foreign-file driver asks for it with code 13); the pair's last
// record stays current and its PREAD steps back to the record before it.
// The test then moves the pair on by one READ, after which both stand on
// the last row again.
#include <gtest/gtest.h>

#include <random>

#include "engines/isam/isam.h"
#include "files/pair.h"
#include "files/native.h"
#include "tests/remote/ffs_driver_fixture.h"
#include "tests/remote/ffs_model_peer.h"

namespace ffs_drv {
namespace {

using ffs_model::CODE;
using ffs_model::NOTE;
using ffs_model::ROW;

constexpr int FFS = 0, PAIR = 1;
constexpr int NOT_CURRENT = 13;  // REMOVE without KEY= and no record held

// What a statement gave: the error number, and the record or the key.
struct Out {
  int error = 0;
  std::string bytes;
  ErrorFlagWord status = 0;  // the driver's word, for the failure message
  bool operator==(const Out& o) const {
    return error == o.error && (error != 0 || bytes == o.bytes);
  }
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
  if (o.error == 0) return os << "[" << o.bytes << "]";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", o.status);
  return os << "!" << o.error << " (" << hex << ")";
}

std::string code_of(int i) {
  char c[16];
  std::snprintf(c, sizeof c, "A%05d", i);
  return c;
}
// Notes are unique (a letter per code, a digit per version) and sort in
// another order than the codes; a rewrite with another version moves the
// record in key 1's order.
std::string note_of(int i, int version) {
  std::string n = "M";
  n += static_cast<char>('a' + (i * 7) % 20);
  n += static_cast<char>('0' + version);
  n.resize(NOTE, ' ');
  return n;
}

// The read statements of the random programs, by the number drawn.
struct ReadCase {
  int what;
  const char* name;
  uint8_t stmt;
  bool keyed;    // with KEY= of a key drawn
  bool forward;  // a forward read without KEY=, which can meet the end
};
constexpr ReadCase READS[] = {
    {0, "READ", local_stmt::READ, false, true},
    {1, "READ", local_stmt::READ, false, true},
    {2, "PREAD", local_stmt::PREAD, false, false},
    {3, "READ-KEY=", local_stmt::READ, true, false},
    {4, "EXTRACT", local_stmt::EXTRACT, false, true},
    {5, "EXTRACT-KEY=", local_stmt::EXTRACT, true, false},
    {6, "FIND-KEY=", local_stmt::FIND, true, false},
    {15, "PEXTRACT", local_stmt::PEXTRACT, false, false},
};
const ReadCase* read_case(int what) {
  for (const ReadCase& c : READS) {
    if (c.what == what) return &c;
  }
  return nullptr;
}

class FfsModel : public FfsDriverTest {
 protected:
  void TearDown() override {
    Use(FFS);
    FfsDriverTest::TearDown();
    for (OpenFileState* s : pair_states_) delete s;
  }

  // Makes one side's channel current, keeping the other's context.
  void Use(int side) {
    if (side == on_) return;
    ctx_[on_] = g_cur_chan_ctx;
    g_cur_chan_ctx = ctx_[side];
    g_channel_no = side == FFS ? 1 : 2;
    on_ = side;
  }
  OpenFileState* PairState(const std::string& name) {
    auto* s = new OpenFileState{};
    pair_states_.push_back(s);
    s->data_handle = -1;
    s->index_handle = -1;
    s->device = &devices_[0];
    s->access_kind = ACCESS_LOCAL;
    s->file_type = FILE_MSORT;
    std::snprintf(s->name, sizeof s->name, "%s", name.c_str());
    s->name_len = static_cast<uint8_t>(name.size());
    file_name_tail(s->name, s->name_len, s->short_name);
    return s;
  }
  void SelectPair(OpenFileState* s) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = s->device;
    g_cur_driver = file_local_driver;
    g_cur_file_type = s->file_type;
    g_cur_key_len = s->key_len;
    g_cur_rec_len = s->rec_len;
    g_cur_chan_ctx.terminator = 0x8A;
  }
  static IsamKeyDescriptor Sort(int flags, int16_t start, int16_t length, const char* name) {
    IsamKeyDescriptor d{};
    d.flags = static_cast<int16_t>(flags);
    d.part[0].start = start;
    d.part[0].length = length;
    d.parts = 1;
    std::memset(d.name, ' ', sizeof d.name);
    std::memcpy(d.name, name, std::strlen(name));
    return d;
  }
  // An MSORT pair of the rows: the code unique (sort "0"), the note (sort
  // "1", named as the foreign keys are),
  // open on channel 2.
  void MakePair(const std::string& name) {
    Use(PAIR);
    OpenFileState* s = PairState(name);
    SelectPair(s);
    const IsamKeyDescriptor code = Sort(0, 0, CODE, "0");
    ASSERT_EQ(file_isam_build(ROW, &code, 0, 512, 0, 2), 0) << g_isam_error;
    const IsamKeyDescriptor note = Sort(KEY_DUPLICATES, CODE, NOTE, "1");
    ASSERT_EQ(file_isam_add_index(static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block), &note),
              0);
    file_unhold();
    file_isam_close();
    file_isam_os_close(s);
    OpenPair(name);
  }
  void OpenPair(const std::string& name) {
    Use(PAIR);
    OpenFileState* s = PairState(name);
    SelectPair(s);
    g_io_status = 0;
    g_io_op = CHAN_OP_OPEN;
    ASSERT_TRUE(file_local_open(2));
    ASSERT_EQ(g_cur_driver, &file_sisam_driver);
    g_cur_chan_ctx.terminator = 0x8A;
    ASSERT_EQ(Op(CHAN_OP_COMPLETE_OPEN), 0u);
  }
  void ClosePair() {
    Use(PAIR);
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }

  // ---- statements, the same on either side -------------------------------
  // The record a read left: behind the 144-byte key area on the foreign
  // channel, behind the key on the pair.
  std::string Record() const {
    const size_t at = on_ == FFS ? CHAN_KEY_AREA : g_cur_key_len;
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + at, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + at + 2), n < ROW ? n : ROW);
  }
  static Out Status(ErrorFlagWord st) { return {st == 0 ? 0 : err_flags_to_basic(st), "", st}; }
  static void SetKey(const std::string& key) {
    g_opt_key_given = 1;
    g_io_data_len = static_cast<uint32_t>(key.size());
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
    std::memcpy(g_io_buffer, key.data(), key.size());
  }
  Out ReadOn(uint8_t stmt, const std::string* key, int srt) {
    ResetOptions();
    g_stmt_opcode = stmt;
    if (key != nullptr) SetKey(*key);
    if (srt >= 0) {
      g_opt_srt_given = 1;
      g_opt_srt[0] = static_cast<uint8_t>('0' + srt);
    }
    Out o = Status(Op(CHAN_OP_READ));
    if (o.error == 0) o.bytes = Record();
    return o;
  }
  Out KeyFnOn(uint32_t op, size_t width) {
    ResetOptions();
    Out o = Status(Op(op));
    if (o.error == 0) o.bytes.assign(reinterpret_cast<const char*>(g_io_buffer), width);
    return o;
  }
  Out WriteOn(const std::string& row, bool dom) {
    ResetOptions();
    g_stmt_opcode = local_stmt::WRITE;
    g_opt_dom_line = dom ? 100 : 0;
    const size_t at = on_ == FFS ? CHAN_KEY_AREA : g_cur_key_len;
    std::memset(g_io_buffer, 0, at);
    const uint16_t n = static_cast<uint16_t>(row.size());
    std::memcpy(g_io_buffer + at, &n, 2);
    std::memcpy(g_io_buffer + at + 2, row.data(), row.size());
    return Status(Op(CHAN_OP_WRITE));
  }
  // REMOVE (KEY=key), or REMOVE without KEY= as the statement does it: the
  // held record's key placed in the buffer, error 13 when none is held.
  Out RemoveOn(const std::string* key) {
    ResetOptions();
    g_stmt_opcode = 0;
    if (key != nullptr) {
      SetKey(*key);
    } else {
      if (!g_cur_key_valid) return {NOT_CURRENT, ""};
      std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
      std::memcpy(g_io_buffer, g_cur_key, CHAN_KEY_AREA);
    }
    return Status(Op(CHAN_OP_REMOVE));
  }
  // The rows of the pair in key 0's order, read through the channel.
  std::map<std::string, std::string> PairRows() {
    Use(PAIR);
    std::map<std::string, std::string> rows;
    const std::string blank(CODE, ' ');
    ReadOn(local_stmt::READ, nullptr, 0);  // a sort switch puts the position before the first
    Out o = ReadOn(local_stmt::READ, &blank, 0);
    if (o.error == 0) rows[o.bytes.substr(0, CODE)] = o.bytes.substr(CODE);
    for (int guard = 0; guard < 100; ++guard) {
      o = ReadOn(local_stmt::READ, nullptr, -1);
      if (o.error != 0) break;
      rows[o.bytes.substr(0, CODE)] = o.bytes.substr(CODE);
    }
    return rows;
  }

  ChannelContext ctx_[2]{};
  int on_ = FFS;
  std::vector<OpenFileState*> pair_states_;
};

TEST_F(FfsModel, RandomStatementsAgreeWithAnMsortPair) {
  ASSERT_EQ(Format("#ROW"), 0);
  block_ = BlockOf("ROW");
  ASSERT_NE(block_, 0);
  node_->format = dict_format_by_number(block_);
  g_waitlock = 0;
  int differences = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The foreign channel: the open answered with key 0 on CODE and key 1
    // on NOTE by a canned reply, the rows then served by the model server.
    Use(FFS);
    ffs_model::ModelPeer peer;
    FfsDevice* f = net_ffs_device(&devices_[1]);
    ASSERT_NE(f, nullptr);
    Channel();
    {
      ScriptedPeer opener(OpenSteps(key_desc(0, {{1, 0, 0, 0}}) + key_desc(1, {{2, 0, 0, 0}})));
      f->fd = peer_connect(opener.port());
      ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
      ASSERT_EQ(opener.finish(), "");
      close(f->fd);
    }
    f->fd = peer.take_client();
    MakePair("PAIR" + std::to_string(seed));
    for (int i = 0; i < 20; i += 1 + static_cast<int>(rng() % 3)) {
      peer.rows[code_of(i)] = note_of(i, 0);
      ASSERT_EQ(WriteOn(code_of(i) + note_of(i, 0), false), Out{}) << code_of(i);
    }
    // Open again: both channels stand before their first record. A PREAD
    // there differs by the two Parts: end of file at once on the foreign
    // channel, the last record on the pair; the pair is opened again and
    // a READ puts both on the first record.
    ClosePair();
    OpenPair("PAIR" + std::to_string(seed));
    {
      Out fresh[2];
      for (int side : {FFS, PAIR}) {
        Use(side);
        fresh[side] = ReadOn(local_stmt::PREAD, nullptr, -1);
      }
      ASSERT_EQ(fresh[FFS].error, 2);
      ASSERT_EQ(fresh[PAIR],
                (Out{0, std::prev(peer.rows.end())->first + std::prev(peer.rows.end())->second}));
      ClosePair();
      OpenPair("PAIR" + std::to_string(seed));
      for (int side : {FFS, PAIR}) {
        Use(side);
        fresh[side] = ReadOn(local_stmt::READ, nullptr, -1);
      }
      ASSERT_EQ(fresh[FFS], fresh[PAIR]);
    }

    std::string trace;
    int last_key = 0;                 // the key in use, as the statements chose it
    bool ran_into_end = false;        // the last statement was a forward read that met the end
    bool extracted = false;           // a record is held by an EXTRACT
    bool key_fn_named = false;        // a KEY( named a record since the last read moved on
    bool start_after_key_fn = false;  // and then a PREAD met the start
    for (int step = 0; step < 500; ++step) {
      const int what = static_cast<int>(rng() % 16);
      const int pick = static_cast<int>(rng() % 20);
      const int version = static_cast<int>(rng() % 2);
      const std::string key_pick = last_key == 0 ? code_of(pick) : note_of(pick, version);
      const size_t width = last_key == 0 ? CODE : NOTE;
      // REMOVE: mostly a row that is there, now and then a missing key.
      std::string remove_key = code_of(pick);
      if (pick % 4 != 0 && !peer.rows.empty())
        remove_key = std::next(peer.rows.begin(), pick % peer.rows.size())->first;
      // REMOVE without KEY= right after an EXTRACT that succeeded: after a
      // failed EXTRACT by key the pair still holds the record an earlier
      // one took, where the foreign channel let it go before reading.
      if (what == 14 && !extracted) continue;
      Out got[2];
      bool forward_read = false;
      std::string what_text;
      for (int side : {FFS, PAIR}) {
        Use(side);
        const ReadCase* rc = read_case(what);
        if (rc != nullptr) {
          what_text = rc->name + (rc->keyed ? key_pick : std::string());
          got[side] = ReadOn(rc->stmt, rc->keyed ? &key_pick : nullptr, -1);
          forward_read = rc->forward;
          continue;
        }
        switch (what) {
          case 7:
            what_text = "KEY(";
            got[side] = KeyFnOn(CHAN_OP_NEXT_KEY, width);
            break;
          case 8: {
            static const uint32_t OPS[] = {CHAN_OP_PREVIOUS_KEY, CHAN_OP_FIRST_KEY,
                                           CHAN_OP_LAST_KEY};
            static const char* const NAMES[] = {"PKY(", "FKY(", "LKY("};
            const int which = pick % 3;
            what_text = NAMES[which];
            got[side] = KeyFnOn(OPS[which], width);
            break;
          }
          case 9: {
            const int k = pick % 2;
            what_text = "READ-SRT=" + std::to_string(k);
            got[side] = ReadOn(local_stmt::READ, nullptr, k);
            forward_read = true;
            break;
          }
          case 10:
          case 11: {
            const std::string row = code_of(pick) + note_of(pick, version);
            what_text = std::string(what == 10 ? "WRITE " : "WRITE-DOM= ") + row;
            got[side] = WriteOn(row, what == 11);
            break;
          }
          case 12:
          case 13: {
            what_text = "REMOVE-KEY=" + remove_key;
            got[side] = RemoveOn(&remove_key);
            break;
          }
          case 14:
            what_text = "REMOVE";
            got[side] = RemoveOn(nullptr);
            break;
        }
      }
      trace += " " + what_text;
      const bool was_held = extracted;
      const bool read_stmt = what <= 6 || what == 9 || what == 15;
      if (read_stmt) extracted = (what == 4 || what == 5 || what == 15) && got[FFS].error == 0;
      if (what >= 10 && what <= 14) extracted = false;
      if (what == 9) last_key = pick % 2;
      const bool prior_key_fn = what == 8 && pick % 3 == 0;
      if (ran_into_end && prior_key_fn && !(got[FFS] == got[PAIR])) {
        // PKY( there: the same difference, the server's last key beside
        // the pair's key before it; neither channel moves.
        ++differences;
        std::vector<std::string> keys;
        for (const auto& [code, note] : peer.rows) keys.push_back(last_key == 0 ? code : note);
        std::sort(keys.begin(), keys.end());
        ASSERT_EQ(got[FFS], (Out{0, keys.back()})) << trace;
        if (keys.size() > 1) {
          ASSERT_EQ(got[PAIR], (Out{0, keys[keys.size() - 2]})) << trace;
        }
        continue;
      }
      const bool after_end = ran_into_end && (what == 2 || what == 15);
      // A FIND that fails and the key functions leave both where they were.
      const bool stays = (what == 6 && got[FFS].error != 0) || what == 7 || what == 8;
      if (!stays) ran_into_end = forward_read && got[FFS].error == 2 && got[PAIR].error == 2;
      if (after_end && !(got[FFS] == got[PAIR])) {
        // The difference of the two Parts: the server's last row, the
        // pair's record before it; one READ brings the pair to the last.
        ++differences;
        Use(PAIR);
        const Out last = ReadOn(what == 15 ? local_stmt::EXTRACT : local_stmt::READ, nullptr, -1);
        ASSERT_EQ(last, got[FFS]) << trace << "\n" << peer.log;
        continue;
      }
      // A PREAD or PEXTRACT that met the start after a KEY( named a
      // record: the foreign channel's next READ and KEY( give the first
      // record, the pair's the second (its own fault, reported: the KEY('s
      // step outlives the PREAD). The foreign channel's result is checked
      // against the rows; then both are put on the first row again.
      const bool named_apart =
          start_after_key_fn && !(got[FFS] == got[PAIR]) && (what <= 1 || what == 4 || what == 7);
      start_after_key_fn = false;
      if (named_apart) {
        ++differences;
        std::string first;
        for (const auto& [code, note] : peer.rows) {
          const std::string k = last_key == 0 ? code : note;
          if (first.empty() || k < first) first = k;
        }
        ASSERT_EQ(got[FFS].error, 0) << trace;
        ASSERT_EQ(got[FFS].bytes.substr(what == 7       ? 0
                                        : last_key == 0 ? 0
                                                        : CODE,
                                        width),
                  first)
            << trace;
      } else {
        ASSERT_EQ(got[FFS], got[PAIR]) << trace << "\n" << peer.log;
      }
      if (what == 7 && got[FFS].error == 0) key_fn_named = true;
      if ((what <= 6 || what == 9 || what == 15) && what != 2 && got[FFS].error == 0)
        key_fn_named = false;
      if ((what == 2 || what == 15) && got[FFS].error == 2 && key_fn_named)
        start_after_key_fn = true;
      const bool removed_by_key = what == 12 || what == 13;
      const bool removed = (removed_by_key || what == 14) &&
                           (got[FFS].error != 0 || (removed_by_key && last_key != 0));
      // A WRITE: the foreign channel goes on from the written record's
      // place in the key in use; the pair takes the written record's key
      // in its last sort as its current key whatever the sort in use (its
      // own fault, reported: its next READ can meet the end at once).
      // Both are put on the first row of the key in use again.
      const bool written = what == 10 || what == 11;
      // A read by KEY= that fails while a record is held: the foreign
      // channel let the held record go before it read (the server holds
      // one row per channel), so that its next READ goes on after it; the
      // pair keeps it, and its next READ gives it again.
      const bool missed_while_held =
          was_held && (what == 3 || what == 5 || what == 6) && got[FFS].error != 0;
      if (removed || written || missed_while_held || named_apart) {
        extracted = false;
        key_fn_named = false;
        // Two REMOVEs leave the positions apart by the two Parts, and both
        // channels are put on the first row of the key in use again:
        // - one that failed: the pair's search on its primary sort loses
        //   the position, so that its next READ gives the record it stood
        //   on once more; the foreign channel goes on after the key given;
        // - one by KEY= while another key than 0 is in use: the pair goes
        //   on from the removed record's place in that key; the foreign
        //   channel, told only the record's key 0, keeps its position
        //   (on key 0 both go on after the key given, which the random
        //   statements check).
        ++differences;
        if (peer.rows.empty()) continue;
        std::string first;
        for (const auto& [code, note] : peer.rows) {
          const std::string k = last_key == 0 ? code : note;
          if (first.empty() || k < first) first = k;
        }
        trace += " (READ-KEY=" + first + ")";
        for (int side : {FFS, PAIR}) {
          Use(side);
          got[side] = ReadOn(local_stmt::READ, &first, -1);
        }
        ASSERT_EQ(got[FFS], got[PAIR]) << trace << "\n" << peer.log;
        ASSERT_EQ(got[FFS].error, 0) << trace;
      }
    }
    Use(FFS);
    delete ffs_channel();
    g_cur_chan_ctx.foreign_keys = nullptr;
    net_ffs_forget(&devices_[1]);
    EXPECT_EQ(PairRows(), peer.rows) << trace;
    ClosePair();
    Use(FFS);
  }
  // The difference must have been met, else the check above proves nothing.
  EXPECT_GT(differences, 0);
}

}  // namespace
}  // namespace ffs_drv
