// The indexed engine's operations beside a model: a std::multimap per
// index (entries of equal keys in the order they were filed), records by
// number; random writes, rewrites that move keys, deletes and reads in all
// eight modes on every index and on the record-number order, for SISAM,
// MSORT (keys by field number) and COBOL pairs, the checker after each
// batch. Then the bracket's and the operations' own cases.
#include <map>
#include <random>

#include "isam_fixture.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

// Setup puts this same byte in the channel's terminator, so the records Make builds and the
// engine's field-number keys agree on where a field ends.
constexpr uint8_t SEP = 0x8A;

// The name serves both as the pair's file name and as the label in failure traces.
struct Variant {
  const char* name;
  int type;
  int indexes;  // 1..16
};

// Record layout: `indexes` fields of 4 bytes each (MSORT: each followed by
// the separator), then filler. Field 0 is the unique primary key; odd
// fields allow duplicates and take few values, even ones are unique.
class IsamModel : public IsamFixture {
 protected:
  int type_ = FILE_SISAM;
  int indexes_ = 3;
  int rec_len_ = 0;
  std::mt19937 rng_{1};
  // Holds the bytes exactly as last written, at their written length, so Walk can compare length
  // as well as content.
  std::map<uint32_t, std::string> records_;

  // Byte offset of a field. The MSORT step is 5 because a separator follows each 4-byte field:
  // field 2 starts at 10 there and at 8 in the other types.
  int FieldAt(int f) const { return type_ == FILE_MSORT ? f * 5 : f * 4; }
  bool Dups(int f) const { return f % 2 == 1; }
  // Built afresh on each call, and it must give the same result each time, because reads pass the
  // description to select the index that was created from it. Field f is therefore tied to index
  // f.
  IsamKeyDescriptor Desc(int f) const {
    int flags = Dups(f) ? KEY_DUPLICATES : 0;
    // MSORT parts name the field by a number counted from 1, with start relative to that field,
    // hence start 0 and f + 1.
    if (type_ == FILE_MSORT) return Key(flags, {{0, 4, 0, f + 1}}, ("S" + std::to_string(f)).c_str());
    // Indexes 2, 5, 8 and so on are compressed. Index 5 is the first that combines compression
    // with duplicates, so it is reached only by the sixteen-index run.
    return Key(flags | (f % 3 == 2 ? KEY_LEAD_COMPRESS | KEY_TRAIL_COMPRESS : 0), {{FieldAt(f), 4, 0, 0}});
  }
  // Zero padding to four digits makes byte order equal numeric order, so the model can compare
  // keys as plain strings: 7 becomes 0007 and sorts before 0012. The modulo keeps the text at four
  // characters.
  std::string Field(int /*f*/, int value) const {
    char b[8];
    std::snprintf(b, sizeof b, "%04d", value % 10000);
    return b;
  }
  std::string Make(const std::vector<int>& values, size_t length) const {
    std::string r;
    for (int f = 0; f < indexes_; ++f) {
      r += Field(f, values[static_cast<size_t>(f)]);
      if (type_ == FILE_MSORT) r += static_cast<char>(SEP);
    }
    // The length passed must cover all key fields, or this would cut keys instead of filler. The
    // shortest COBOL record in RunModel is 24 - 7 = 17 bytes, against 12 bytes of keys.
    r.resize(length, 'x');
    return r;
  }
  std::string KeyOf(const std::string& r, int f) const { return r.substr(static_cast<size_t>(FieldAt(f)), 4); }

  IsamFileControl* Setup(const Variant& v) {
    type_ = v.type;
    indexes_ = v.indexes;
    // Twelve bytes of filler follow the keys: with three indexes a record is 27 bytes for MSORT
    // and 24 for the others.
    rec_len_ = (type_ == FILE_MSORT ? 5 : 4) * indexes_ + 12;
    OpenFileState* s = State(v.name);
    s->file_type = static_cast<uint8_t>(type_);
    Select(s);
    g_cur_chan_ctx.terminator = SEP;
    // A nonzero minimum gives the COBOL pair variable record lengths; with 24-byte records it is
    // 16, one below the shortest length RunModel draws.
    int min_len = type_ == FILE_COBOL_PAIR ? rec_len_ - 8 : 0;
    EXPECT_EQ(file_isam_build(static_cast<uint16_t>(rec_len_), ptr(Desc(0)), 0, 512, static_cast<int16_t>(min_len), 2), 0)
        << g_isam_error;
    IsamFileControl* fc = Control();
    // Added in field order, so the engine's index number equals the model's f, which the loops
    // over fields rely on.
    for (int f = 1; f < indexes_; ++f) {
      IsamKeyDescriptor d = Desc(f);
      EXPECT_EQ(file_isam_add_index(fc, &d), 0) << f << " " << g_isam_error;
    }
    return fc;
  }
  // Gives a temporary description an address by copying it into held_. The pointer stays valid,
  // but the next call overwrites what it points to.
  const IsamKeyDescriptor* ptr(const IsamKeyDescriptor& d) {
    held_ = d;
    return &held_;
  }
  IsamKeyDescriptor held_{};

  // The model's entries of index f, in entry order.
  std::vector<std::pair<std::string, uint32_t>> Expected(int f) {
    std::vector<std::pair<std::string, uint32_t>> out;
    auto& order = filed_[f];
    // A multimap keeps equal keys in insertion order. Inserting in filing sequence therefore
    // yields entries sorted by key, and by time of filing within one key.
    std::multimap<std::string, uint32_t> m;
    for (auto& [seq, rec] : order) {
      auto it = records_.find(rec);
      // Filing entries whose record is gone from records_ are passed over, so the result depends
      // on live records alone.
      if (it == records_.end()) continue;
      m.emplace(KeyOf(it->second, f), rec);
    }
    for (auto& [k, r] : m) out.emplace_back(k, r);
    return out;
  }
  // Per index: records in the order their current key was filed.
  std::map<int, std::map<uint64_t, uint32_t>> filed_;
  // One counter serves all the indexes; it only ever grows, and only the relative order within one
  // index matters.
  uint64_t seq_ = 0;
  // Drops the record's old place in the index and appends it at the end, so a refiled record goes
  // behind the others with the same key. If 4, 7 and 9 share a key and 4 is filed again, the order
  // becomes 7, 9, 4.
  void File(int f, uint32_t rec) {
    auto& m = filed_[f];
    for (auto it = m.begin(); it != m.end();) it = it->second == rec ? m.erase(it) : std::next(it);
    m[++seq_] = rec;
  }
  // Takes the record out of every index. It must run when a record number is given up, since the
  // engine may hand the number out again with other keys.
  void Unfile(uint32_t rec) {
    for (auto& [f, m] : filed_) {
      for (auto it = m.begin(); it != m.end();) it = it->second == rec ? m.erase(it) : std::next(it);
    }
  }

  void Walk(IsamFileControl* fc, int f, bool backwards) {
    IsamKeyDescriptor d = Desc(f);
    std::vector<std::pair<std::string, uint32_t>> got;
    std::vector<uint8_t> rec(static_cast<size_t>(rec_len_) + 1);
    // The first read passes the description to choose the index, with mode 0 for the first entry
    // or 1 for the last. The later reads pass null and go on in that index with mode 2 (next) or 3
    // (previous).
    int rc = file_isam_read(fc, &d, -1, nullptr, backwards ? 1 : 0, false, rec.data());
    while (rc == 0) {
      // The length comes from the engine's last read, not from rec_len_, so a short COBOL record
      // compares equal only if its stored length came back too.
      std::string r(reinterpret_cast<char*>(rec.data()), g_isam.record_len);
      got.emplace_back(KeyOf(r, f), static_cast<uint32_t>(fc->current_record));
      EXPECT_EQ(r, records_[static_cast<uint32_t>(fc->current_record)]);
      rc = file_isam_read(fc, nullptr, -1, nullptr, backwards ? 3 : 2, false, rec.data());
    }
    // The loop stops on any error, so the reason is checked: a real failure midway must not pass
    // for the end of the index. An empty file may report either of the two codes.
    EXPECT_TRUE(records_.empty() ? g_isam_error == ISAM_END || g_isam_error == ISAM_NOT_FOUND : g_isam_error == ISAM_END)
        << g_isam_error;
    auto want = Expected(f);
    // Reversing the whole list also reverses records of equal key, so reading backwards must
    // return duplicates newest first.
    if (backwards) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << "index " << f << (backwards ? " backwards" : "");
  }

  void WalkOrder(IsamFileControl* fc) {
    // A description without parts selects the record-number order, which matches the ascending
    // keys of records_.
    IsamKeyDescriptor none{};
    std::vector<uint32_t> got;
    std::vector<uint8_t> rec(static_cast<size_t>(rec_len_) + 1);
    for (int rc = file_isam_read(fc, &none, -1, nullptr, 0, false, rec.data()); rc == 0;
         rc = file_isam_read(fc, nullptr, -1, nullptr, 2, false, rec.data())) {
      got.push_back(static_cast<uint32_t>(fc->current_record));
    }
    std::vector<uint32_t> want;
    for (auto& [n, r] : records_) want.push_back(n);
    EXPECT_EQ(got, want);
    // Puts the channel back on the primary index, because later calls that pass no description
    // work on the current one.
    fc->current_index = 0;
  }

  // A random key-mode read with a compare length against the model.
  void Probe(IsamFileControl* fc, int f) {
    IsamKeyDescriptor d = Desc(f);
    // Drawn from the same ranges as the written values, 8 for duplicate fields and 400 for unique
    // ones, so that probes hit as well as miss.
    std::string probe = Field(f, static_cast<int>(rng_() % (Dups(f) ? 8 : 400)));
    int clen = static_cast<int>(rng_() % 5);  // 0: the whole key
    int mode = 5 + static_cast<int>(rng_() % 3);
    uint8_t key[ISAM_SAVED_KEY + 1] = {};
    std::memcpy(key, probe.data(), 4);
    std::vector<uint8_t> rec(static_cast<size_t>(rec_len_) + 1);
    int rc = file_isam_read(fc, &d, clen, key, mode, true, rec.data());
    size_t n = clen == 0 ? 4 : static_cast<size_t>(clen);
    std::string p = probe.substr(0, n);
    const std::pair<std::string, uint32_t>* want = nullptr;
    auto entries = Expected(f);
    for (auto& e : entries) {
      std::string k = e.first.substr(0, n);
      // Mode 5 wants an equal key, 6 a greater one and 7 one at least as great, judged on the
      // first n bytes alone. With probe 0123 and length 2, mode 5 takes the first key starting
      // with 01, while mode 6 skips all of those and may land on 0200.
      bool ok = mode == 5 ? k == p : mode == 6 ? k > p : k >= p;
      if (ok) {
        want = &e;
        break;
      }
    }
    SCOPED_TRACE("probe " + probe + " mode " + std::to_string(mode) + " clen " + std::to_string(clen));
    if (want == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(g_isam_error, ISAM_NOT_FOUND);
      return;
    }
    ASSERT_EQ(rc, 0) << g_isam_error;
    EXPECT_EQ(static_cast<uint32_t>(fc->current_record), want->second);
    fc->current_index = 0;
  }

  void RunModel(const Variant& v, uint32_t seed) {
    SCOPED_TRACE(std::string(v.name) + " seed " + std::to_string(seed));
    rng_.seed(seed);
    IsamFileControl* fc = Setup(v);
    ASSERT_NE(fc, nullptr);
    bool cobol = type_ == FILE_COBOL_PAIR;
    for (int batch = 0; batch < 6; ++batch) {
      for (int op = 0; op < 60; ++op) {
        // Out of ten, 0 to 4 write, 5 to 7 rewrite and 8 or 9 delete; an empty file turns any draw
        // into a write, since the others need a record to act on.
        int what = static_cast<int>(rng_() % 10);
        std::vector<int> values;
        for (int f = 0; f < indexes_; ++f) values.push_back(static_cast<int>(rng_() % (Dups(f) ? 8 : 400)));
        // COBOL lengths run from rec_len_ - 7 to rec_len_, which stays above the minimum given in
        // Setup.
        size_t length = cobol ? static_cast<size_t>(rec_len_ - static_cast<int>(rng_() % 8)) : static_cast<size_t>(rec_len_);
        std::string r = Make(values, length);
        if (what < 5 || records_.empty()) {
          // A write: refused when a unique key is taken.
          bool taken = false;
          // Predicts the refusal before the call: a single unique field equal to that of any live
          // record is enough.
          for (auto& [n, old] : records_) {
            for (int f = 0; f < indexes_; ++f) taken = taken || (!Dups(f) && KeyOf(old, f) == KeyOf(r, f));
          }
          fc->current_index = 0;
          int rc = file_isam_write_current(fc, reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), 0);
          if (taken) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(g_isam_error, ISAM_DUPLICATE);
            // The model is left untouched, so if a refused write left anything behind, the walks
            // at the end of the batch would show it.
            continue;
          }
          ASSERT_EQ(rc, 0) << g_isam_error;
          uint32_t n = static_cast<uint32_t>(fc->current_record);
          // A number may be used again after a delete, but not while a live record holds it.
          ASSERT_EQ(records_.count(n), 0u);
          records_[n] = r;
          for (int f = 0; f < indexes_; ++f) File(f, n);
          continue;
        }
        auto it = records_.begin();
        std::advance(it, static_cast<long>(rng_() % records_.size()));
        uint32_t n = it->first;
        std::string old = it->second;
        // Position on it by its primary key.
        uint8_t key[ISAM_SAVED_KEY + 1] = {};
        std::memcpy(key, KeyOf(old, 0).data(), 4);
        // The read below passes no description and so searches the current index; the key is field
        // 0, which belongs to index 0.
        fc->current_index = 0;
        // Compare length 0 means the whole key, and since the primary key is unique, mode 5 can
        // only land on the chosen record. The null buffer asks for the position without the data.
        ASSERT_EQ(file_isam_read(fc, nullptr, 0, key, 5, true, nullptr), 0) << g_isam_error;
        ASSERT_EQ(static_cast<uint32_t>(fc->current_record), n);
        if (what < 8) {
          // A rewrite keeping the primary key and moving some others.
          values[0] = std::stoi(KeyOf(old, 0));
          for (int f = 1; f < indexes_; ++f) {
            if (rng_() % 2) values[static_cast<size_t>(f)] = std::stoi(KeyOf(old, f));
          }
          r = Make(values, length);
          bool taken = false;
          for (auto& [m, other] : records_) {
            // The record being rewritten is left out, as its own old keys do not stand in its way.
            if (m == n) continue;
            for (int f = 0; f < indexes_; ++f) taken = taken || (!Dups(f) && KeyOf(other, f) == KeyOf(r, f));
          }
          int rc = file_isam_rewrite(fc, reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()));
          if (taken) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(g_isam_error, ISAM_DUPLICATE);
            continue;
          }
          ASSERT_EQ(rc, 0) << g_isam_error;
          uint32_t now = static_cast<uint32_t>(fc->current_record);
          // Erased before the new bytes are stored, which is right both when the number stays and
          // when the rewrite moved the record to another one.
          records_.erase(n);
          records_[now] = r;
          for (int f = 0; f < indexes_; ++f) {
            // A moved record gets new entries in all indexes, so even an unchanged key goes behind
            // its equals. The inner loop files them all, hence the break.
            if (now != n) {
              Unfile(n);
              for (int g = 0; g < indexes_; ++g) File(g, now);
              break;
            }
            // With the number unchanged, an index whose key is the same keeps the entry where it
            // was among its duplicates.
            if (KeyOf(old, f) != KeyOf(r, f)) File(f, n);
          }
        } else {
          ASSERT_EQ(file_isam_delete(fc), 0) << g_isam_error;
          records_.erase(n);
          Unfile(n);
          // The deleted record stays current: next goes on after its place.
          std::vector<uint8_t> rec(static_cast<size_t>(rec_len_) + 1);
          int rc = file_isam_read(fc, nullptr, -1, nullptr, 2, false, rec.data());
          auto want = Expected(0);
          // Taken after the model dropped the record. Deleting 0120 from between 0100 and 0150
          // must make the next read return 0150, or report the end if nothing greater is left.
          auto at = std::find_if(want.begin(), want.end(), [&](auto& e) { return e.first > KeyOf(old, 0); });
          if (at == want.end()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(g_isam_error, ISAM_END);
          } else {
            ASSERT_EQ(rc, 0) << g_isam_error;
            EXPECT_EQ(static_cast<uint32_t>(fc->current_record), at->second);
          }
        }
      }
      for (int f = 0; f < indexes_; ++f) {
        Walk(fc, f, false);
        Walk(fc, f, true);
        for (int p = 0; p < 10; ++p) Probe(fc, f);
      }
      WalkOrder(fc);
      EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
      fc->current_index = 0;
    }
    // An index added now equals, entry for entry, one kept from the start.
    if (indexes_ >= 2 && indexes_ < ISAM_MAX_INDEXES) {
      // The same order from another description: the field in two parts.
      IsamKeyDescriptor again = Desc(1);
      // Splits the 4-byte field into two adjoining 2-byte parts: for SISAM, bytes 4-5 and 6-7. The
      // joined key has the same bytes as the original.
      again.parts = 2;
      again.part[1] = again.part[0];
      again.part[0].length = 2;
      again.part[1].length = 2;
      again.part[1].start = static_cast<int16_t>(again.part[1].start + 2);
      // Gives the index a name of its own, since S1 is already taken in the MSORT pair.
      again.name[0] = 'T';
      ASSERT_EQ(file_isam_add_index(fc, &again), 0) << g_isam_error;
      auto want = Expected(1);
      std::vector<std::pair<std::string, uint32_t>> got;
      std::vector<uint8_t> rec(static_cast<size_t>(rec_len_) + 1);
      for (int rc = file_isam_read(fc, &again, -1, nullptr, 0, false, rec.data()); rc == 0;
           rc = file_isam_read(fc, nullptr, -1, nullptr, 2, false, rec.data())) {
        std::string r(reinterpret_cast<char*>(rec.data()), g_isam.record_len);
        got.emplace_back(KeyOf(r, 1), static_cast<uint32_t>(fc->current_record));
      }
      // Equal keys of the added index come in the order of the fill (by
      // record), those kept from the start in their filing order.
      std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
      });
      // With both sides sorted by key and then record, the comparison tells which entries exist,
      // not the order in which they were read.
      std::stable_sort(got.begin(), got.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
      });
      EXPECT_EQ(got, want);
      EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
    }
  }
};

TEST_F(IsamModel, SisamPairAgreesWithTheModel) { RunModel({"MS", FILE_SISAM, 3}, 11); }
TEST_F(IsamModel, MsortPairByFieldNumbersAgreesWithTheModel) { RunModel({"MM", FILE_MSORT, 3}, 12); }
// Here record lengths vary, so a rewrite may change the record's number and take the refiling
// branch of RunModel.
TEST_F(IsamModel, CobolPairWithMovingSlotsAgreesWithTheModel) { RunModel({"MC", FILE_COBOL_PAIR, 3}, 13); }
TEST_F(IsamModel, OneIndexAgreesWithTheModel) { RunModel({"M1", FILE_SISAM, 1}, 14); }
TEST_F(IsamModel, SixteenIndexesAgreeWithTheModel) { RunModel({"M16", FILE_SISAM, 16}, 15); }

// ---- the operations' own cases ------------------------------------------------------------

class IsamOps : public IsamFixture {};

TEST_F(IsamOps, BracketAndArgumentCases) {
  ASSERT_NE(Build("B1", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512), nullptr);
  IsamFileControl* fc = Control();
  ASSERT_GT(Add("AAAAA"), 0);
  uint8_t before[4];
  std::memcpy(before, &fc->current_record, 4);
  // Mode 8 fails with 102 before anything happens.
  EXPECT_EQ(file_isam_read(fc, nullptr, -1, nullptr, 8, false, nullptr), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  EXPECT_EQ(isam_bracket_depth(), 0);
  EXPECT_EQ(std::memcmp(before, &fc->current_record, 4), 0);
  // A compare length beyond the key is 102.
  uint8_t key[ISAM_SAVED_KEY + 1] = {'A', 'A', 'A', 'A', 'A'};
  // The key has 5 bytes, so 6 is the first length that must be refused.
  EXPECT_EQ(file_isam_read(fc, nullptr, 6, key, 5, true, nullptr), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  // A nested begin in mode 0 is 206; mode 1 deepens; ends must match.
  ASSERT_EQ(isam_begin(fc, 0), 0);
  EXPECT_EQ(isam_begin(fc, 0), -1);
  EXPECT_EQ(g_isam_error, 206);
  EXPECT_EQ(isam_begin(fc, 1), 0);
  // Depth 2, not 3: the refused begin must not have counted. The two ends below then close the
  // bracket and a third has nothing to end.
  EXPECT_EQ(isam_bracket_depth(), 2);
  EXPECT_EQ(isam_end_ok(), 0);
  EXPECT_EQ(isam_end_ok(), 0);
  EXPECT_EQ(isam_end(), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_CURSOR);
  EXPECT_EQ(isam_begin(fc, 2), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_CURSOR);
  // Next without a current record: 112.
  fc->current_record = 0;
  EXPECT_EQ(file_isam_read(fc, nullptr, -1, nullptr, 2, false, nullptr), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_CURRENT);
  // keyinfo 0 copies nothing; beyond the count is 254.
  IsamKeyDescriptor out{};
  // A marker value, so that the check after the call can tell an untouched description from a
  // cleared one.
  out.parts = 7;
  EXPECT_EQ(file_isam_keyinfo(fc, &out, 0), 0);
  EXPECT_EQ(out.parts, 7);
  EXPECT_EQ(file_isam_keyinfo(fc, &out, 2), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_INDEX);
}

TEST_F(IsamOps, ChangingOperationsBumpTheCounterOnceAtTheirStart) {
  ASSERT_NE(Build("B2", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512), nullptr);
  IsamFileControl* fc = Control();
  uint32_t c0 = 0;
  isam_load(fc, 0);
  isam_header_get(IH_COUNTER, &c0);
  std::string r = "AAAAA";
  r.resize(20, ' ');
  isam_forget_counter();
  ASSERT_EQ(file_isam_write_current(fc, reinterpret_cast<const uint8_t*>(r.data()), 20, 0), 0);
  uint32_t c1 = 0;
  isam_header_get(IH_COUNTER, &c1);
  EXPECT_EQ(c1, c0 + 1);
  // A read changes nothing.
  isam_forget_counter();
  // The counter is read again after this and must still stand at c0 + 1.
  ASSERT_EQ(file_isam_read(fc, nullptr, -1, nullptr, 0, false, nullptr), 0);
  isam_header_get(IH_COUNTER, &c1);
  EXPECT_EQ(c1, c0 + 1);
  // A write cut short at its first data write has already bumped it.
  isam_forget_counter();
  // Makes the key BAAAA, so the write cannot be refused as a duplicate and the failure comes from
  // the injected write error.
  r[0] = 'B';
  FailAt(LOCAL_FAULT_WRITE, EIO, 1);
  EXPECT_EQ(file_isam_write_current(fc, reinterpret_cast<const uint8_t*>(r.data()), 20, 0), -1);
  // Faults are lifted before the header is looked at, so that the check itself runs undisturbed.
  NoFaults();
  isam_header_get(IH_COUNTER, &c1);
  EXPECT_EQ(c1, c0 + 2);
}

TEST_F(IsamOps, UniqueConflictNamesTheOneRecordOrNone) {
  ASSERT_NE(Build("U1", FILE_SISAM, 20, Key(0, {{0, 5, 0, 0}}), 512), nullptr);
  IsamFileControl* fc = Control();
  // A second unique index on bytes 5 to 9, so one record can clash in either index or in both.
  IsamKeyDescriptor second = Key(0, {{5, 5, 0, 0}});
  ASSERT_EQ(file_isam_add_index(fc, &second), 0);
  auto write = [&](const std::string& s) {
    std::string r = s;
    r.resize(20, ' ');
    return file_isam_write_current(fc, reinterpret_cast<const uint8_t*>(r.data()), 20, 0);
  };
  ASSERT_EQ(write("AAAAA11111"), 0);
  int32_t first = fc->current_record;
  ASSERT_EQ(write("BBBBB22222"), 0);
  int32_t other = fc->current_record;
  struct Case {
    const char* record;
    int index;
    int32_t holder;
  };
  const Case cases[] = {
      {"AAAAA99999", 0, first},   // the primary key only
      {"CCCCC11111", 1, first},   // a secondary key only
      {"AAAAA11111", 0, first},   // both, one record
      {"AAAAA22222", 0, -1},      // two records: fails at the second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(write(c.record), -1);
    EXPECT_EQ(g_isam_error, ISAM_DUPLICATE);
    // When both indexes clash, the lower one is reported. The holder is named only if one record
    // accounts for all the clashes: AAAAA22222 meets the first record in index 0 and the second in
    // index 1, so it gets -1.
    EXPECT_EQ(g_isam_conflict_index, c.index);
    EXPECT_EQ(g_isam_conflict_record, c.holder == -1 ? -1 : c.holder);
  }
  (void)other;
  // A record lacking a key field of a later index leaves the file as it was.
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

TEST_F(IsamOps, MsortRecordWithoutASortsFieldIsRefusedWhole) {
  ASSERT_NE(Build("F1", FILE_MSORT, 20, Key(0, {{0, 3, 0, 1}}, "P"), 512), nullptr);
  IsamFileControl* fc = Control();
  IsamKeyDescriptor second = Key(KEY_DUPLICATES, {{0, 3, 0, 3}}, "THIRD");
  ASSERT_EQ(file_isam_add_index(fc, &second), 0);
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, the C
  // and D would be read as part of the escape. The record has two separators, so there is no third
  // field for the index THIRD.
  std::string r = "AB\x8A" "CD\x8A";
  r.resize(20, 0);
  EXPECT_EQ(file_isam_write_current(fc, reinterpret_cast<const uint8_t*>(r.data()), 20, 0), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_FIELD);
  // The primary key could be built, yet nothing may remain: no record counted, and no entry found
  // by the read below.
  EXPECT_EQ(isam_record_count(), 0);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  uint8_t key[ISAM_SAVED_KEY + 1] = {'A', 'B'};
  EXPECT_EQ(file_isam_read(fc, nullptr, 0, key, 5, true, nullptr), -1);
  EXPECT_EQ(g_isam_error, ISAM_NOT_FOUND);
}

TEST_F(IsamOps, RemoveIndexRefusesThePrimaryAndKeepsTheCurrentOne) {
  ASSERT_NE(Build("R1", FILE_MSORT, 20, Key(0, {{0, 3, 0, 0}}, "P"), 512), nullptr);
  IsamFileControl* fc = Control();
  IsamKeyDescriptor b = Key(KEY_DUPLICATES, {{3, 3, 0, 0}}, "B");
  IsamKeyDescriptor c = Key(KEY_DUPLICATES, {{6, 3, 0, 0}}, "C");
  ASSERT_EQ(file_isam_add_index(fc, &b), 0);
  ASSERT_EQ(file_isam_add_index(fc, &c), 0);
  EXPECT_EQ(file_isam_add_index(fc, &c), -1);  // the same again
  EXPECT_EQ(g_isam_error, ISAM_BAD_DESCRIPTION);
  IsamKeyDescriptor p = Key(0, {{0, 3, 0, 0}}, "P");
  EXPECT_EQ(file_isam_remove_index(fc, &p), -1);
  EXPECT_EQ(g_isam_error, 109);
  // Cleared first, so the flags compared afterwards come from this one translation of error 109.
  g_io_status = 0;
  err_from_isam(109);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_PRIMARY_SORT);
  // Names are compared blank-padded over 20 bytes, the way Key fills them.
  uint8_t name[20];
  std::memset(name, ' ', 20);
  name[0] = 'C';
  // The result counts from 1, so C, the third index, gives 3, while current_index counts from 0
  // and has C at 2.
  EXPECT_EQ(file_isam_find_index(fc, nullptr, name), 3);
  fc->current_index = 2;
  ASSERT_EQ(file_isam_remove_index(fc, &b), 0);
  // Removing B shifts C down one place, and the current index must follow it from 2 to 1 to stay
  // on C.
  EXPECT_EQ(fc->current_index, 1);
  EXPECT_EQ(file_isam_find_index(fc, nullptr, name), 2);
  name[0] = 'B';
  EXPECT_EQ(file_isam_find_index(fc, nullptr, name), -1);
  EXPECT_EQ(g_isam_error, ISAM_NO_INDEX);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

}  // namespace
