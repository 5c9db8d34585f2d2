// The COBOL variable-record variant of the indexed engine: its headers,
// offset addressing, parity bits, record headers, free space, its errors
// and the checker's view of it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "isam_fixture.h"
#include "interpreter/prm.h"
#include "values/date.h"

using namespace isam_test;

namespace {

std::string Hex(const std::string& b, size_t from, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = from; i < from + n && i < b.size(); ++i) {
    std::snprintf(t, sizeof t, "%02X", static_cast<uint8_t>(b[i]));
    s += t;
  }
  return s;
}

uint32_t Be32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

class IsamCobol : public IsamFixture {
 protected:
  void SetUp() override {
    IsamFixture::SetUp();
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    sys_clock_release();
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    IsamFixture::TearDown();
  }
  // A COBOL pair named `name`: the named file holds the records, the
  // ".idx" file the index.
  OpenFileState* BuildCobol(const std::string& name, int max_len, int min_len, const IsamKeyDescriptor& key,
                            int node_size) {
    OpenFileState* s = State(name);
    s->file_type = FILE_COBOL_PAIR;
    Select(s);
    g_cur_chan_ctx.terminator = 0x8A;
    int rc = file_isam_build(static_cast<uint16_t>(max_len), &key, 0, static_cast<uint16_t>(node_size),
                             static_cast<int16_t>(min_len), 2);
    EXPECT_EQ(rc, 0) << "engine error " << g_isam_error;
    return rc == 0 ? s : nullptr;
  }
  // Adds a record of its own length (Add pads to the maximum).
  int32_t AddSized(const std::string& r) {
    IsamFileControl* fc = Control();
    isam_load(fc, 0);
    int32_t slot = isam_slot_alloc(static_cast<uint32_t>(r.size()));
    if (slot < 0) return -1;
    auto* bytes = reinterpret_cast<const uint8_t*>(r.data());
    if (isam_record_write(bytes, static_cast<uint32_t>(slot), static_cast<uint32_t>(r.size())) != 0) return -1;
    for (int x = 0; x < fc->indexes; ++x) {
      isam_load(fc, x);
      uint8_t key[ISAM_SAVED_KEY + 1];
      if (file_isam_build_key(bytes, static_cast<uint32_t>(r.size()), key) != 0) return -1;
      if (isam_insert(key, static_cast<uint32_t>(slot), -1) != 0) return -1;
    }
    isam_load(fc, 0);
    return slot;
  }
  std::string Record(uint32_t offset) {
    std::vector<uint8_t> b(Control()->rec_len);
    if (isam_record_read(b.data(), offset) != 0) return "error " + std::to_string(g_isam_error);
    return std::string(reinterpret_cast<char*>(b.data()), g_isam.record_len);
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(IsamCobol, NewPairIsByteExactUnderAFixedClock) {
  // 2026-03-05 07:08:09 UTC: month counted from 0.
  sys_clock_set(1772694489);
  OpenFileState* s = BuildCobol("CUST", 4096, 10, Key(0, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Control()->header_width, 4);  // maximum above 4095
  ClosePair(s);
  std::string idx = Read("CUST.idx");
  std::string dat = Read("CUST");
  const char* stamp = "26020507080900";
  ASSERT_EQ(idx.size(), 3u * 512);
  EXPECT_EQ(Hex(idx, 0, 2), "31FE");
  EXPECT_EQ(idx.substr(8, 14), stamp);
  EXPECT_EQ(idx.substr(22, 14), stamp);
  EXPECT_EQ(Hex(idx, 36, 4), "003E0002");
  EXPECT_EQ(Hex(idx, 48, 1), "01");  // variable-length records
  EXPECT_EQ(Hex(idx, 56, 6), "1000" "0000" "000A");
  EXPECT_EQ(Hex(idx, 76, 1), "04");
  EXPECT_EQ(Hex(idx, 104, 12), "00000001" "410001C7" "410001C7");
  // 124 index end, 132 data end (header and the free-space record), 136
  // version, 140 indexes, 143 counter width, 148 first description,
  // 156 free-space record, 164 free nodes, 176 node size - 2.
  EXPECT_EQ(Hex(idx, 124, 4), "00000600");
  EXPECT_EQ(Be32(idx, 132), 128u + 4100u);
  EXPECT_EQ(Hex(idx, 136, 8), "02020404" "00010002");
  EXPECT_EQ(Hex(idx, 148, 4), "00000200");
  EXPECT_EQ(Hex(idx, 156, 12), "00000080" "00000000" "00000000");
  EXPECT_EQ(Hex(idx, 176, 2), "01FE");
  // The description node: 18 bytes used (4 entries of 4, even: parity
  // bits on byte 0 and on marker B at node size - 3), root at offset 1024.
  EXPECT_EQ(Hex(idx, 512, 18), "8012" "00000000" "000C" "00000400" "00" "0005" "0000" "00");
  EXPECT_EQ(Hex(idx, 512 + 508, 4), "FFFE0000");
  // The empty root: no entries (even), marked with index 0, level 0.
  EXPECT_EQ(Hex(idx, 1024, 2), "8002");
  EXPECT_EQ(Hex(idx, 1024 + 508, 4), "00800000");
  // The data file: its header record, then the free-space record.
  ASSERT_EQ(dat.size(), 128u + 4100u);
  EXPECT_EQ(dat.substr(0, 2), "0~");
  EXPECT_EQ(dat.substr(8, 14), stamp);
  EXPECT_EQ(Hex(dat, 36, 4), "003E0002");
  EXPECT_EQ(Hex(dat, 48, 1), "01");
  EXPECT_EQ(Hex(dat, 56, 6), "1000" "0000" "000A");
  EXPECT_EQ(Hex(dat, 104, 4), "00000000");
  EXPECT_EQ(Hex(dat, 108, 8), "410001C7" "00000000");
  EXPECT_EQ(Hex(dat, 128, 4), "30001000");  // state 3, maximum length
  // The pair opens through the local open by either name, and checks clean.
  for (const char* name : {"CUST", "CUST.idx"}) {
    OpenFileState* o = Reopen(name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_EQ(o->file_type, FILE_MSORT);
    EXPECT_EQ(o->access_kind, ACCESS_COBOL);
    EXPECT_EQ(Control()->file_type, FILE_COBOL_PAIR);
    EXPECT_EQ(Control()->rec_len, 4096);
    EXPECT_EQ(Control()->min_rec_len, 10);
    EXPECT_EQ(Control()->node_size, 512);
    EXPECT_EQ(Control()->desc[0]->root, 3);
    EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
    ClosePair(o);
  }
  g_lines.clear();
  EXPECT_EQ(isam_check_pair(Path("CUST").c_str(), collect, nullptr), ISAM_CHECK_CLEAN) << Lines();
}

TEST_F(IsamCobol, VariableRecordsTakeSlotsOfTheirSizeAndReuseThem) {
  OpenFileState* s = BuildCobol("VAR", 100, 5, Key(1, {{0, 5, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Control()->header_width, 2);
  uint32_t start = 128 + 104;  // after the header and the free-space record
  int32_t a = AddSized("AAAAA-short");        // 11 bytes: slot 16
  int32_t b = AddSized(std::string(30, 'B'));  // 30 bytes: slot 32
  int32_t c = AddSized("CCCCC-short");
  ASSERT_EQ(a, static_cast<int32_t>(start));
  ASSERT_EQ(b, a + 16);
  ASSERT_EQ(c, b + 32);
  EXPECT_EQ(Record(static_cast<uint32_t>(a)), "AAAAA-short");
  EXPECT_EQ(Record(static_cast<uint32_t>(b)), std::string(30, 'B'));
  std::string dat = Read("VAR");
  EXPECT_EQ(Hex(dat, static_cast<size_t>(a), 2), "400B");  // state 4, length 11
  EXPECT_EQ(isam_record_count(), 3);
  ASSERT_EQ(Remove(static_cast<uint32_t>(a)), 0);
  dat = Read("VAR");
  EXPECT_EQ(Hex(dat, static_cast<size_t>(a), 6), "200E" "00000000");  // free, slot - 2, end of chain
  // The chain head of 16-byte slots lies at 128 + 2 + (16 - 8).
  EXPECT_EQ(Be32(dat, 128 + 2 + 8), static_cast<uint32_t>(a));
  EXPECT_EQ(isam_record_count(), 2);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // A record of another size appends; one of the freed size reuses it.
  int32_t d = AddSized(std::string(40, 'D'));
  EXPECT_EQ(d, c + 16);
  int32_t e = AddSized("EEEEE-12345");
  EXPECT_EQ(e, a);
  EXPECT_EQ(Be32(Read("VAR"), 128 + 2 + 8), 0u);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  // A record longer than its slot is refused and the slot left as it was.
  std::string longer(20, 'X');
  EXPECT_EQ(isam_record_write(reinterpret_cast<const uint8_t*>(longer.data()), static_cast<uint32_t>(e), 20), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_ARGUMENT);
  EXPECT_EQ(Record(static_cast<uint32_t>(e)), "EEEEE-12345");
}

TEST_F(IsamCobol, FixedRecordsListFreeSlots) {
  OpenFileState* s = BuildCobol("FIX", 20, 20, Key(0, {{0, 4, 0, 0}}), 512);
  ASSERT_NE(s, nullptr);
  std::string idx = Read("FIX.idx");
  EXPECT_EQ(Hex(idx, 48, 1), "00");
  EXPECT_EQ(Be32(idx, 132), 128u);
  EXPECT_EQ(Be32(idx, 156), 0u);
  int32_t r[5];
  for (int i = 0; i < 5; ++i) {
    r[i] = Add("K00" + std::to_string(i));
    ASSERT_EQ(r[i], 128 + 24 * i);  // slot 2 + 20 rounded to 24
  }
  ASSERT_EQ(Remove(static_cast<uint32_t>(r[2])), 0);
  idx = Read("FIX.idx");
  std::string dat = Read("FIX");
  EXPECT_EQ(Hex(dat, static_cast<size_t>(r[2]), 2), "2016");  // state 2, slot - 2
  uint32_t list = Be32(idx, 156);
  ASSERT_NE(list, 0u);
  ASSERT_EQ(list % 512, 0u);
  // A free-record list node with one entry: (used - 2) / 4 = 2 is even, so
  // byte 0 carries the parity bit; markers FE FF.
  char entry[9];
  std::snprintf(entry, sizeof entry, "%08X", static_cast<unsigned>(r[2]));
  EXPECT_EQ(Hex(idx, list, 10), std::string("800A" "00000000") + entry);
  EXPECT_EQ(Hex(idx, list + 508, 2), "FEFF");
  EXPECT_EQ(isam_record_count(), 4);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
  EXPECT_EQ(Add("K009"), r[2]);
  EXPECT_EQ(Check(), ISAM_CHECK_CLEAN) << Lines();
}

// Random inserts and deletes over several node sizes: splits, new roots
// (filed under an all-0xFF key), node releases and offset pointers, with
// the checker and every search after each batch.
TEST_F(IsamCobol, TreesOverOffsetsStayInOrderThroughSplitsAndDeletes) {
  for (int flags : {0, 1 | 2 | 4 | 8}) {
    for (int node_size : {256, 512}) {
      std::string name = "T" + std::to_string(flags) + "_" + std::to_string(node_size);
      OpenFileState* s = BuildCobol(name, 40, 12, Key(flags, {{0, 8, 0, 0}, {8, 4, 2, 0}}), node_size);
      ASSERT_NE(s, nullptr);
      uint32_t seed = static_cast<uint32_t>(flags * 1000 + node_size);
      std::mt19937 rng(seed);
      std::map<uint32_t, std::string> live;
      for (int batch = 0; batch < 6; ++batch) {
        for (int i = 0; i < 60; ++i) {
          if (!live.empty() && rng() % 3 == 0) {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            ASSERT_EQ(Remove(it->first), 0) << "seed " << seed << " error " << g_isam_error;
            live.erase(it);
            continue;
          }
          char rec[41];
          int len = 12 + static_cast<int>(rng() % 29);
          std::snprintf(rec, sizeof rec, "%08u", static_cast<unsigned>(rng() % (flags != 0 ? 50 : 100000000)));
          uint32_t v = rng();
          std::memcpy(rec + 8, &v, 4);
          std::string r(rec, 12);
          r.resize(static_cast<size_t>(len), 'z');
          int32_t at = AddSized(r);
          if (at < 0 && flags == 0 && g_isam_error == ISAM_DUPLICATE) continue;
          ASSERT_GT(at, 0) << "seed " << seed << " error " << g_isam_error;
          live[static_cast<uint32_t>(at)] = r;
        }
        ASSERT_EQ(Check(), ISAM_CHECK_CLEAN) << "seed " << seed << "\n" << Lines();
        EXPECT_EQ(isam_record_count(), static_cast<int64_t>(live.size()));
        for (const auto& [at, r] : live) {
          uint8_t key[ISAM_SAVED_KEY + 1];
          isam_load(Control(), 0);
          ASSERT_EQ(file_isam_build_key(reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), key), 0);
          ASSERT_TRUE(Position(key, at)) << "seed " << seed;
          EXPECT_EQ(Record(at), r);
        }
      }
      ClosePair(s);
    }
  }
}

// Every write of an operation cut in turn: the reopened pair checks clean
// or with leaks only, and every completed record is still found.
TEST_F(IsamCobol, CutShortOperationsLeakButLoseNothing) {
  struct Case {
    const char* what;
    std::function<int(const std::vector<int32_t>&)> op;
  };
  const Case cases[] = {
      {"inserts that split and grow the root",
       [this](const std::vector<int32_t>&) {
         for (int i = 0; i < 12; ++i) {
           if (AddSized("N" + std::to_string(500 + i) + "-new") < 0) return -1;
         }
         return 0;
       }},
      {"a delete onto the chain, then its slot reused",
       [this](const std::vector<int32_t>& at) {
         if (Remove(static_cast<uint32_t>(at[3])) != 0) return -1;
         return AddSized("R103-again") < 0 ? -1 : 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    for (int k = 0; k < 400; ++k) {
      SCOPED_TRACE(std::string(c.what) + ", cut at write " + std::to_string(k));
      std::string name = "X" + std::to_string(n) + "_" + std::to_string(k);
      OpenFileState* s = BuildCobol(name, 60, 4, Key(1 | 2 | 4, {{0, 4, 0, 0}}), 184);
      ASSERT_NE(s, nullptr);
      std::vector<int32_t> at;
      std::vector<std::string> kept;
      for (int i = 0; i < 30; ++i) {
        kept.push_back("R" + std::to_string(100 + i) + std::string(static_cast<size_t>(i % 7), '.'));
        at.push_back(AddSized(kept.back()));
        ASSERT_GT(at.back(), 0);
      }
      kept.erase(kept.begin() + 3);
      FailAt(LOCAL_FAULT_WRITE, EIO, k);
      int rc = c.op(at);
      NoFaults();
      ClosePair(s);
      ASSERT_NE(Reopen(name), nullptr);
      IsamCheckResult r = Check();
      EXPECT_NE(r, ISAM_CHECK_DAMAGE) << Lines();
      for (const std::string& rec : kept) {
        uint8_t key[ISAM_SAVED_KEY + 1] = {};
        std::memcpy(key, rec.data(), 4);
        EXPECT_EQ(isam_search(key, 0, 0), 0) << rec;
      }
      file_isam_close();
      if (rc == 0) {
        EXPECT_EQ(r, ISAM_CHECK_CLEAN) << Lines();
        break;
      }
    }
  }
}

// Named by its data file, the pair's index takes ".idx" (so that an open by
// either name finds the other); under COBOL naming a "*.IDX" name is the
// index and the data file has no extension.
TEST_F(IsamCobol, PairNamesFollowTheVariant) {
  struct Row {
    int cobol_mode;
    const char* name;
    const char* index;
    const char* data;
  };
  const Row rows[] = {{0, "A1", "A1.idx", "A1"}, {1, "B2", "B2.idx", "B2"}, {1, "C3.IDX", "C3.IDX", "C3"}};
  for (const Row& row : rows) {
    g_cobol_mode = static_cast<uint8_t>(row.cobol_mode);
    OpenFileState* s = BuildCobol(row.name, 30, 30, Key(0, {{0, 4, 0, 0}}), 256);
    ASSERT_NE(s, nullptr) << row.name;
    ClosePair(s);
    EXPECT_EQ(Read(row.index).substr(0, 2), "\x31\xFE") << row.name;
    EXPECT_EQ(Read(row.data).substr(0, 2), "0~") << row.name;
    for (const char* by : {row.index, row.data}) {
      OpenFileState* o = Reopen(by);
      ASSERT_NE(o, nullptr) << by << " status " << std::hex << g_io_status << " engine " << std::dec << g_isam_error;
      EXPECT_EQ(Control()->file_type, FILE_COBOL_PAIR);
      ClosePair(o);
    }
  }
  g_cobol_mode = 0;
}

TEST_F(IsamCobol, DescendingPartsAreRefused) {
  OpenFileState* s = State("DESC");
  s->file_type = FILE_COBOL_PAIR;
  Select(s);
  IsamKeyDescriptor k = Key(0, {{0, 4, 0x80, 0}});
  EXPECT_EQ(file_isam_build(20, &k, 0, 512, 20, 2), -1);
  EXPECT_EQ(g_isam_error, ISAM_BAD_DESCRIPTION);
}

// Damage to the data file, as (damage -> engine error) rows.
TEST_F(IsamCobol, DamagedDataFilesGiveTheirErrors) {
  struct Row {
    const char* what;
    void (*damage)(std::string* dat, std::string* idx, uint32_t rec);
    int (*probe)(IsamCobol* t, uint32_t rec);
    int error;
  };
  const Row rows[] = {
      {"record state not 4", [](std::string* d, std::string*, uint32_t at) { (*d)[at] = 0x20; },
       [](IsamCobol*, uint32_t at) { uint8_t b[100]; return isam_record_read(b, at); }, 456},
      {"length over the maximum", [](std::string* d, std::string*, uint32_t at) { (*d)[at] = 0x40 | 0x0F; },
       [](IsamCobol*, uint32_t at) { uint8_t b[100]; return isam_record_read(b, at); }, 432},
      {"data end below 128", [](std::string*, std::string* i, uint32_t) { (*i)[132 + 3] = 0x10; (*i)[132 + 2] = 0; },
       [](IsamCobol*, uint32_t) { return static_cast<int>(isam_slot_alloc(60)); }, 434},
      {"chained slot not in state 2",
       [](std::string* d, std::string*, uint32_t at) {
         // The 16-byte chain names the live record.
         (*d)[128 + 2 + 8] = 0; (*d)[128 + 2 + 9] = 0;
         (*d)[128 + 2 + 10] = static_cast<char>(at >> 8); (*d)[128 + 2 + 11] = static_cast<char>(at);
       },
       [](IsamCobol*, uint32_t) { return static_cast<int>(isam_slot_alloc(11)); }, 549},
      {"write below the header", [](std::string*, std::string*, uint32_t) {},
       [](IsamCobol*, uint32_t) { uint8_t b[20] = {}; return isam_record_write(b, 64, 11); }, 588},
      {"slot of an unknown state", [](std::string* d, std::string*, uint32_t at) { (*d)[at] = 0x70; },
       [](IsamCobol*, uint32_t) { return static_cast<int>(isam_record_count()); }, ISAM_BAD_LIST},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string name = "D" + std::to_string(n++);
    OpenFileState* s = BuildCobol(name, 100, 5, Key(0, {{0, 5, 0, 0}}), 512);
    ASSERT_NE(s, nullptr);
    int32_t at = AddSized("ABCDE-11111");
    ASSERT_GT(at, 0);
    ClosePair(s);
    std::string dat = Read(name);
    std::string idx = Read(name + ".idx");
    row.damage(&dat, &idx, static_cast<uint32_t>(at));
    Write(name, dat);
    Write(name + ".idx", idx);
    OpenFileState* o = Reopen(name);
    ASSERT_NE(o, nullptr) << row.what;
    g_isam_error = 0;
    EXPECT_EQ(row.probe(this, static_cast<uint32_t>(at)), -1) << row.what;
    EXPECT_EQ(g_isam_error, row.error) << row.what;
    // A live record turned free under its entry reads as a deleted one:
    // what a change cut short may leave, which the rebuild clears.
    if (row.error == 456) {
      EXPECT_EQ(Check(), ISAM_CHECK_LEAK) << row.what << "\n" << Lines();
    } else if (row.error != 588 && row.error != 434) {
      EXPECT_EQ(Check(), ISAM_CHECK_DAMAGE) << row.what << "\n" << Lines();
    }
    ClosePair(o);
  }
}

}  // namespace
