// libsvrm beside a model: random inserts, updates, deletes and reads on a
// file with a unique segmented key (its second segment descending), a key
// with duplicates, an auto-increment key and a supplemental index that
// comes and goes; the model orders each key its own way (std::map).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "tests/engines/svrm/svrm_fixture.h"

namespace {

constexpr uint16_t RECLEN = 40;

class SvrmModelTest : public SvrmDirTest {
 protected:
  void SetUp() override {
    SvrmDirTest::SetUp();
    path_ = dir_ + "/model.btr";
  }
  std::string path_;
};

using Rec = std::vector<uint8_t>;

// The model's own sort key of each index: independent of the library's
// normalisation, written from what each key means.
Rec model_key(int k, const Rec& r) {
  switch (k) {
    case 0: {  // bytes 1-4 ascending, then bytes 5-7 descending
      Rec out(r.begin(), r.begin() + 4);
      // Taking the byte from 255 turns descending order into ascending: 'z' (122) gives 133 and
      // 'x' (120) gives 135, so 'z' sorts first.
      for (int i = 4; i < 7; ++i) out.push_back(static_cast<uint8_t>(255 - r[i]));
      return out;
    }
    case 1:
      return Rec(r.begin() + 9, r.begin() + 11);
    case 2: {  // signed little-endian
      int32_t v = static_cast<int32_t>(svrm_le32(r.data() + 12));
      // Adding 2^31 and storing the sum big-endian makes a bytewise comparison follow the signed
      // order: -1 becomes 7f ff ff ff, just before 0 at 80 00 00 00. The sum needs 64 bits because
      // it can pass the range of int32_t.
      int64_t biased = static_cast<int64_t>(v) + 0x80000000LL;
      Rec out(4);
      svrm_put_be32(out.data(), static_cast<uint32_t>(biased));
      return out;
    }
    default:
      return Rec(r.begin() + 19, r.begin() + 22);
  }
}

// The key as it stands in the key buffer: the segments' bytes joined, without the changes
// model_key makes for sorting. It fills the probe of a read and is compared with the key a call
// gives back.
Rec user_key(int k, const Rec& r) {
  switch (k) {
    case 0: return Rec(r.begin(), r.begin() + 7);
    case 1: return Rec(r.begin() + 9, r.begin() + 11);
    case 2: return Rec(r.begin() + 12, r.begin() + 16);
    default: return Rec(r.begin() + 19, r.begin() + 22);
  }
}

bool unique_key(int k) { return k == 0 || k == 2; }

// Records are held once, by insertion number, and the key orders are derived from them, so an
// insert, update or delete has no index to keep in step. The cursor holds an entry's value, not an
// iterator, and so can outlive the record it points to.
struct Model {
  std::map<uint32_t, Rec> by_seq;  // insertion number -> record
  uint32_t next_seq = 1;
  int nkeys = 3;
  // The cursor: key, entry (model key, seq), whether a record is current.
  int cur_key = -1;
  std::pair<Rec, uint32_t> cur;
  bool has_record = false;

  // Pairing the key with the insertion number keeps records with equal keys apart and puts them in
  // order of insertion.
  std::map<std::pair<Rec, uint32_t>, uint32_t> order(int k) const {
    std::map<std::pair<Rec, uint32_t>, uint32_t> m;
    for (const auto& [seq, r] : by_seq) m[{model_key(k, r), seq}] = seq;
    return m;
  }
  // own is the record being updated, which must not clash with itself. An insert passes 0, which
  // no record has since next_seq starts at 1.
  bool clash(int k, const Rec& r, uint32_t own) const {
    if (!unique_key(k) || k >= nkeys) return false;
    for (const auto& [seq, o] : by_seq) {
      if (seq != own && model_key(k, o) == model_key(k, r)) return true;
    }
    return false;
  }
};

TEST_F(SvrmModelTest, RandomOperationsMatchTheModel) {
  // The trace below prints the seed with a failure; setting SVRM_SEED to it replays the same
  // draws.
  unsigned seed = static_cast<unsigned>(getenv("SVRM_SEED") ? atoi(getenv("SVRM_SEED")) : time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Btr b;
  ASSERT_EQ(b.create(path_, svrm_spec(RECLEN, {{{1, 4, SVRM_KF_MOD}, {5, 3, SVRM_KF_MOD | SVRM_KF_DESC}},
                                              {{10, 2, SVRM_KF_DUP | SVRM_KF_MOD}},
                                              {{13, 4, 0, SVRM_EXT_AUTOINC}}})),
            0);
  ASSERT_EQ(b.open(path_), 0);
  Model m;
  auto random_rec = [&]() {
    Rec r(RECLEN, 0);
    // The alphabets are small so that keys meet: key 0 has 2^4 * 3^3 = 432 possible values and key
    // 1 has 12.
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>("AB"[pick(2)]);
    for (int i = 4; i < 7; ++i) r[i] = static_cast<uint8_t>("xyz"[pick(3)]);
    r[9] = static_cast<uint8_t>('0' + pick(4));
    r[10] = static_cast<uint8_t>('0' + pick(3));
    // Four in five records leave the number at 0, which asks the library to give one out; the rest
    // bring one from -1000 to 999.
    if (pick(5) == 0) svrm_put_le32(r.data() + 12, static_cast<uint32_t>(pick(2000) - 1000));
    for (int i = 19; i < 22; ++i) r[i] = static_cast<uint8_t>('a' + pick(3));
    for (int i = 22; i < RECLEN; ++i) r[i] = static_cast<uint8_t>(rng());
    return r;
  };
  // Checks a successful read against the model entry it should reach.
  auto expect_at = [&](int k, const std::pair<Rec, uint32_t>& entry, uint32_t seq, bool key_only) {
    const Rec& want = m.by_seq.at(seq);
    if (!key_only) {
      ASSERT_EQ(b.dlen, RECLEN);
      ASSERT_EQ(b.record(), want);
    }
    Rec uk = user_key(k, want);
    ASSERT_EQ(Rec(b.key, b.key + uk.size()), uk);
    m.cur_key = k;
    m.cur = entry;
    m.has_record = true;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int what = pick(100);
    int k = pick(m.nkeys);
    if (step == 1500) {  // a supplemental index over the records there
      std::vector<uint8_t> spec = svrm_spec(RECLEN, {{{20, 3, SVRM_KF_DUP | SVRM_KF_MOD}}});
      spec.erase(spec.begin(), spec.begin() + 16);
      memcpy(b.data.data(), spec.data(), spec.size());
      ASSERT_EQ(b.call(31, 0, static_cast<uint32_t>(spec.size())), 0);
      m.nkeys = 4;
      ASSERT_EQ(svrm_check_file(path_), "");
      continue;
    }
    if (step == 3000) {
      ASSERT_EQ(b.call(32, 0, 0), 6);  // key 0 came with the file
      ASSERT_EQ(b.call(32, 3, 0), 0);
      m.nkeys = 3;
      // A cursor on the dropped key is gone, so Get Next then expects 8. has_record stays as it
      // is: the current record can still be updated or deleted.
      if (m.cur_key == 3) m.cur_key = -1;
      ASSERT_EQ(svrm_check_file(path_), "");
      continue;
    }
    if (what < 30) {  // insert
      Rec r = random_rec();
      Rec stored = r;
      if (svrm_le32(r.data() + 12) == 0) {
        int32_t top = 0;
        bool any = false;
        for (const auto& [s, o] : m.by_seq) {
          int32_t v = static_cast<int32_t>(svrm_le32(o.data() + 12));
          // any makes the first number count even when it is negative: with only -7 stored, the
          // next number is -6, not 1.
          if (!any || v > top) top = v;
          any = true;
        }
        svrm_put_le32(stored.data() + 12, static_cast<uint32_t>(any ? top + 1 : 1));
      }
      bool clash = false;
      for (int i = 0; i < m.nkeys; ++i) clash = clash || m.clash(i, stored, 0);
      int st = b.insert(r, static_cast<int8_t>(k));
      if (clash) {
        ASSERT_EQ(st, 5);
        continue;
      }
      ASSERT_EQ(st, 0);
      ASSERT_EQ(b.record(), stored);  // the number given out comes back
      uint32_t seq = m.next_seq++;
      m.by_seq[seq] = stored;
      expect_at(k, {model_key(k, stored), seq}, seq, false);
    } else if (what < 45) {  // update the current record
      if (!m.has_record) {
        ASSERT_EQ(b.update(random_rec(), static_cast<int8_t>(k)), 8);
        continue;
      }
      uint32_t seq = m.cur.second;
      Rec r = m.by_seq.at(seq);
      if (pick(2)) r[pick(4)] = static_cast<uint8_t>("AB"[pick(2)]);
      if (pick(2)) r[9] = static_cast<uint8_t>('0' + pick(4));
      if (pick(2)) r[20] = static_cast<uint8_t>('a' + pick(3));
      r[30] = static_cast<uint8_t>(rng());
      bool auto_changed = pick(20) == 0;
      if (auto_changed) svrm_put_le32(r.data() + 12, svrm_le32(r.data() + 12) + 5000);
      // Keys are checked in order: the first changed key that may not
      // change (the auto-increment one) or that clashes decides.
      int want = 0;
      const Rec& old = m.by_seq.at(seq);
      // If key 0 now clashes and the number changed as well, key 0 comes first and the status is
      // 5; without that clash it is 10.
      for (int i = 0; i < m.nkeys && want == 0; ++i) {
        if (model_key(i, r) == model_key(i, old)) continue;
        if (i == 2) want = 10;
        else if (m.clash(i, r, seq)) want = 5;
      }
      int st = b.update(r, static_cast<int8_t>(k));
      if (want != 0) {
        ASSERT_EQ(st, want);
      } else {
        ASSERT_EQ(st, 0);
        // The record keeps its insertion number, so a changed duplicate key does not put it last
        // in its new group: number 4 joining 2 and 9 lands between them.
        m.by_seq[seq] = r;
        expect_at(k, {model_key(k, r), seq}, seq, true);
      }
    } else if (what < 52) {  // delete
      if (!m.has_record) {
        ASSERT_EQ(b.call(4, 0, 0), 8);
        continue;
      }
      ASSERT_EQ(b.call(4, 0, 0), 0);
      m.by_seq.erase(m.cur.second);
      // cur_key and cur stay, so the next Get Next goes on from the place of the deleted entry.
      m.has_record = false;
    } else {  // reads
      auto ord = m.order(k);
      int op = std::vector<int>{5, 6, 7, 8, 10, 12, 13, 23}[pick(8)];
      bool key_only = op != 23 && pick(4) == 0;
      Rec probe = m.by_seq.empty() || pick(3) == 0 ? random_rec() : std::next(m.by_seq.begin(), pick(static_cast<int>(m.by_seq.size())))->second;
      // Insertion numbers start at 1, so 0 sorts before the entries with this key, and the
      // 0xFFFFFFFF used for op 8 sorts after them, which passes all duplicates.
      std::pair<Rec, uint32_t> target{model_key(k, probe), 0};
      std::map<std::pair<Rec, uint32_t>, uint32_t>::iterator it = ord.end();
      int want = 0;
      if (op == 6 || op == 7) {
        if (m.cur_key < 0) {
          want = 8;
        } else if (m.cur_key != k) {
          want = 7;
        } else if (op == 6) {
          // A bound rather than find, since the entry under the cursor may have been deleted.
          it = ord.upper_bound(m.cur);
        } else {
          it = ord.lower_bound(m.cur);
          it = it == ord.begin() ? ord.end() : std::prev(it);
        }
        if (want == 0 && it == ord.end()) want = 9;
      } else if (op == 23) {
        if (!m.has_record) {
          ASSERT_EQ(b.call(22, 0, 4), 8);
          continue;
        }
        uint32_t pos = b.position();
        ASSERT_NE(pos, 0u);
        // Finds the current record again under key k. The direct read moves the cursor to that
        // key, so a later Get Next follows k.
        it = ord.find({model_key(k, m.by_seq.at(m.cur.second)), m.cur.second});
        ASSERT_EQ(b.get_direct(pos, static_cast<int8_t>(k), RECLEN), 0);
        expect_at(k, it->first, it->second, false);
        continue;
      } else {
        Rec uk = user_key(k, probe);
        b.set_key(uk.data(), uk.size());
        if (op == 5) {
          it = ord.lower_bound(target);
          // When the key is missing, lower_bound stops at the next greater entry or the end; both
          // are 4, which takes the place of the 9 below.
          if (it == ord.end() || it->first.first != target.first) want = 4;
        } else if (op == 8) {
          it = ord.upper_bound({target.first, 0xFFFFFFFFu});
        } else if (op == 10) {
          it = ord.lower_bound(target);
          it = it == ord.begin() ? ord.end() : std::prev(it);
        } else if (op == 12) {
          it = ord.begin();
        } else {
          it = ord.empty() ? ord.end() : std::prev(ord.end());
        }
        if (want == 0 && it == ord.end()) want = 9;
      }
      int st = b.call(static_cast<uint16_t>(op + (key_only ? 50 : 0)), static_cast<int8_t>(k), key_only ? 0 : RECLEN);
      ASSERT_EQ(st, want) << "op " << op << " key " << k;
      // A failed read leaves the model's cursor where it was, and later steps show whether the
      // library's stayed too.
      if (st == 0) expect_at(k, it->first, it->second, key_only);
    }
    if (step % 500 == 499) {
      ASSERT_EQ(svrm_check_file(path_), "");
    }
  }
  ASSERT_EQ(svrm_check_file(path_), "");
  // Stat reports what the file holds.
  ASSERT_EQ(b.call(15, 0, 512), 0);
  EXPECT_EQ(svrm_le16(b.data.data()), RECLEN);
  EXPECT_EQ(svrm_le16(b.data.data() + 2), 1024);
  EXPECT_EQ(svrm_le16(b.data.data() + 4), 3);
  EXPECT_EQ(svrm_le32(b.data.data() + 6), m.by_seq.size());
  // 16 bytes for the file plus 16 for each of four segments: two of key 0 and one each of keys 1
  // and 2, the supplemental index being gone.
  EXPECT_EQ(b.dlen, 16u + 4 * 16);
  EXPECT_EQ(svrm_le16(b.data.data() + 16 + 4), SVRM_KF_MOD | SVRM_KF_SEGMENTED | SVRM_KF_EXTENDED);
  EXPECT_EQ(svrm_le16(b.data.data() + 32 + 4), SVRM_KF_MOD | SVRM_KF_DESC | SVRM_KF_EXTENDED);
  EXPECT_EQ(b.data[64 + 10], SVRM_EXT_AUTOINC);
  ASSERT_EQ(b.close(), 0);
}

}  // namespace
