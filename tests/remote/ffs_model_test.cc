// The model test of the foreign-file channel: random statements (READ,
// READ with KEY=, PREAD, EXTRACT, FIND, KEY(, SRT= switches, WRITE and
// REMOVE) run through the driver against a server that keeps its rows in
// order, and through a reference that walks the same rows as a local
// indexed file does. Both must give the same records, keys and errors;
// the seed of a failing run is printed.
#include <gtest/gtest.h>

#include <random>

#include "tests/remote/ffs_driver_fixture.h"
#include "tests/remote/ffs_model_peer.h"

namespace ffs_drv {
namespace {

using ffs_model::CODE;
using ffs_model::NOTE;

// A local indexed file's walk over the same rows.
struct Reference {
  std::map<std::string, std::string> rows;  // code -> note
  int key = 0;
  enum Where { BEFORE, AT, AFTER } where = BEFORE;
  std::string pos;    // the key the position stands on
  bool held = false;  // EXTRACT: the next READ gives the same record

  std::string key_of(int k, const std::string& code) const { return k == 0 ? code : rows.at(code); }
  std::vector<std::pair<std::string, std::string>> order(int k) const {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& r : rows) v.emplace_back(key_of(k, r.first), r.first);
    std::sort(v.begin(), v.end());
    return v;
  }
  const std::pair<std::string, std::string>* next(const std::vector<std::pair<std::string, std::string>>& v) const {
    if (where == AFTER) return nullptr;
    for (const auto& r : v) {
      if (where == BEFORE || r.first > pos) return &r;
    }
    return nullptr;
  }
  // The outcome of a statement: error number and the row's code.
  struct Out {
    int error;
    std::string code;
  };
  Out read(bool lock) {
    const auto v = order(key);
    if (held) {
      held = lock;
      for (const auto& r : v) {
        if (r.first == pos) return {0, r.second};
      }
    }
    const auto* r = next(v);
    if (r == nullptr) {
      where = AFTER;
      held = false;
      return {2, ""};
    }
    where = AT;
    pos = r->first;
    held = lock;
    return {0, r->second};
  }
  Out pread() {
    // Unlike a local file, a channel holding an EXTRACTed record reads
    // that record again, backwards too (the server holds its lock).
    if (held) return read(false);
    if (where == BEFORE) return {2, ""};
    const auto v = order(key);
    const std::pair<std::string, std::string>* found = nullptr;
    for (const auto& r : v) {
      if (where == AFTER || r.first < pos) found = &r;
    }
    if (found == nullptr) {
      where = BEFORE;
      return {2, ""};
    }
    where = AT;
    pos = found->first;
    return {0, found->second};
  }
  Out by_key(const std::string& k, bool find, bool lock) {
    held = false;
    for (const auto& r : order(key)) {
      if (r.first == k) {
        where = AT;
        pos = k;
        held = lock;
        return {0, r.second};
      }
    }
    if (!find) {
      where = AT;
      pos = k;
    }
    return {11, ""};
  }
  Out next_key() const {
    const auto v = order(key);
    if (held) return {0, pos};
    const auto* r = next(v);
    return r == nullptr ? Out{2, ""} : Out{0, r->first};
  }
  void switch_key(int k) {
    if (k != key) {
      key = k;
      where = BEFORE;
      held = false;
    }
  }
  Out write(const std::string& code, const std::string& note) {
    rows[code] = note;
    held = false;
    where = AT;
    pos = code;
    return {0, ""};
  }
  Out remove(const std::string& code) {
    held = false;
    where = AT;
    pos = code;
    return {rows.erase(code) != 0 ? 0 : 11, ""};
  }
};

class FfsModel : public FfsDriverTest {};

std::string code_of(int i) {
  char c[16];
  std::snprintf(c, sizeof c, "A%05d", i);
  return c;
}
// Notes are unique and sort in another order than the codes.
std::string note_of(int i) {
  std::string n = "M";
  n += static_cast<char>('a' + (i * 7) % 20);
  n.resize(NOTE, ' ');
  return n;
}

TEST_F(FfsModel, RandomStatementsAgreeWithALocalIndexedFile) {
  ASSERT_EQ(Format("#ROW"), 0);
  block_ = BlockOf("ROW");
  ASSERT_NE(block_, 0);
  node_->format = dict_format_by_number(block_);
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ffs_model::ModelPeer peer;
    Reference ref;
    for (int i = 0; i < 20; i += 1 + static_cast<int>(rng() % 3)) {
      peer.rows[code_of(i)] = note_of(i);
      ref.rows[code_of(i)] = note_of(i);
    }
    // The open: 46 answered with key 0 on CODE and key 1 on NOTE.
    FfsDevice* f = net_ffs_device(&devices_[1]);
    ASSERT_NE(f, nullptr);
    f->fd = peer.take_client();
    Channel();
    // The model server answers every request with success first: the open
    // takes the key descriptions from a canned reply instead.
    {
      ScriptedPeer opener(OpenSteps(key_desc(0, {{1, 0, 0, 0}}) + key_desc(1, {{2, 0, 0, 0}})));
      const int model_fd = f->fd;
      f->fd = peer_connect(opener.port());
      ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
      ASSERT_EQ(opener.finish(), "");
      close(f->fd);
      f->fd = model_fd;
    }
    std::string trace;
    for (int step = 0; step < 400; ++step) {
      const int what = static_cast<int>(rng() % 11);
      const int pick = static_cast<int>(rng() % 20);
      Reference::Out want{0, ""};
      ErrorFlagWord got = 0;
      bool wants_record = true;
      std::string got_key;
      switch (what) {
        case 0:
        case 1:
          trace += " READ";
          got = Read(local_stmt::READ);
          want = ref.read(false);
          break;
        case 2:
          trace += " PREAD";
          got = Read(local_stmt::PREAD);
          want = ref.pread();
          break;
        case 3: {
          const std::string k = ref.key == 0 ? code_of(pick) : note_of(pick);
          trace += " READ-KEY=" + k;
          got = Read(local_stmt::READ, &k);
          want = ref.by_key(k, false, false);
          break;
        }
        case 4:
          trace += " EXTRACT";
          got = Read(local_stmt::EXTRACT);
          want = ref.read(true);
          break;
        case 5: {
          const std::string k = ref.key == 0 ? code_of(pick) : note_of(pick);
          trace += " FIND-KEY=" + k;
          got = Read(local_stmt::FIND, &k);
          want = ref.by_key(k, true, false);
          break;
        }
        case 6: {
          trace += " KEY(";
          ResetOptions();
          got = Op(CHAN_OP_NEXT_KEY);
          want = ref.next_key();
          wants_record = false;
          got_key.assign(reinterpret_cast<char*>(g_io_buffer), ref.key == 0 ? CODE : NOTE);
          break;
        }
        case 7: {
          const int k = static_cast<int>(rng() % 2);
          trace += " READ-SRT=" + std::to_string(k);
          ResetOptions();
          g_opt_srt_given = 1;
          g_opt_srt[0] = static_cast<uint8_t>('0' + k);
          got = Op(CHAN_OP_READ);
          ref.switch_key(k);
          want = ref.read(false);
          break;
        }
        case 8:
        case 9: {
          if (ref.key != 0) continue;
          const std::string row = code_of(pick) + note_of(pick);
          trace += " WRITE " + code_of(pick);
          got = Write(row);
          want = ref.write(code_of(pick), note_of(pick));
          wants_record = false;
          break;
        }
        default: {
          if (ref.key != 0) continue;
          const std::string k = code_of(pick);
          trace += " REMOVE " + k;
          ResetOptions();
          g_stmt_opcode = 0;
          g_opt_key_given = 1;
          std::memset(g_io_buffer, 0, CHAN_KEY_AREA);
          std::memcpy(g_io_buffer, k.data(), k.size());
          got = Op(CHAN_OP_REMOVE);
          want = ref.remove(k);
          wants_record = false;
          break;
        }
      }
      const int got_error = got == 0 ? 0 : err_flags_to_basic(got);
      std::string rows_seen;
      for (const auto& r : ref.rows) rows_seen += " " + r.first;
      ASSERT_EQ(got_error, want.error) << trace << "\nrows:" << rows_seen << "\nposition " << ref.where << " "
                                       << ref.pos << " held " << ref.held << " record " << Buffered().substr(0, CODE) << "\n" << peer.log;
      if (want.error != 0) continue;
      if (wants_record) {
        ASSERT_EQ(Buffered().substr(0, CODE), want.code) << trace << "\n" << peer.log;
        ASSERT_EQ(Buffered().substr(CODE), peer.rows.at(want.code)) << trace;
      } else if (what == 6) {
        ASSERT_EQ(got_key, want.code) << trace;
      }
    }
    EXPECT_EQ(peer.rows, ref.rows);
    delete ffs_channel();
    g_cur_chan_ctx.foreign_keys = nullptr;
    net_ffs_forget(&devices_[1]);
  }
}

}  // namespace
}  // namespace ffs_drv
