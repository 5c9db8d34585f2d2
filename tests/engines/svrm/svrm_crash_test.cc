// Crash and damage: the Nth write of a call fails and every later one with
// it (the process dies there), for every N; after a reopen the file is clean
// and the call is whole or absent. Damaged images answer 2 or 30.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/engines/svrm/svrm_fixture.h"

namespace {

constexpr uint16_t RECLEN = 220;

std::vector<uint8_t> rec(int n, int dup) {
  std::vector<uint8_t> r(RECLEN, 0);
  char key[32];
  snprintf(key, sizeof key, "key%06d", n % 1000000);
  memcpy(r.data(), key, 9);
  memset(r.data() + 10, 'a' + n % 26, 190);  // key 0 is 200 bytes: small leaves
  r[200] = static_cast<uint8_t>('0' + dup);
  r[201] = static_cast<uint8_t>(n);
  return r;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class SvrmCrashTest : public SvrmDirTest {
 protected:
  void SetUp() override {
    SvrmDirTest::SetUp();
    path_ = dir_ + "/f.btr";
  }
  // A file of n records: key 0 unique (200 bytes), key 1 with duplicates.
  void make(int n) {
    Btr b;
    ASSERT_EQ(b.create(path_, svrm_spec(RECLEN, {{{1, 200, SVRM_KF_MOD}}, {{201, 1, SVRM_KF_DUP | SVRM_KF_MOD}}}, 4096)), 0);
    ASSERT_EQ(b.open(path_), 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(b.insert(rec(i * 2, i % 3)), 0);
    ASSERT_EQ(b.close(), 0);
  }
  // Every record by key 0, and the number of keys: what a call changes.
  std::string contents() {
    Btr b;
    if (b.open(path_) != 0) return "unopenable";
    std::string out;
    for (int st = b.call(12, 0, RECLEN); st == 0; st = b.call(6, 0, RECLEN)) {
      out.append(reinterpret_cast<const char*>(b.data.data()), RECLEN);
    }
    b.call(15, 0, 1024);
    out += "keys " + std::to_string(svrm_le16(b.data.data() + 4));
    b.close();
    return out;
  }
  // Runs `change` with the nth write failing for good, for n = 1, 2, ...
  // until the change goes through; checks each outcome.
  void every_fault(const std::function<int(Btr&)>& change) {
    std::string base = slurp(path_);
    std::string before = contents();
    std::string after;
    {
      Btr b;
      ASSERT_EQ(b.open(path_), 0);
      ASSERT_EQ(change(b), 0);
      b.close();
      after = contents();
      ASSERT_NE(before, after);
    }
    for (long n = 1;; ++n) {
      SCOPED_TRACE("fault at write " + std::to_string(n));
      spit(path_, base);
      unlink((path_ + ".svj").c_str());
      Btr b;
      ASSERT_EQ(b.open(path_), 0);
      svrm_fault_writes(n, true);
      int st = change(b);
      svrm_fault_writes(0, false);
      svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);  // the process is gone
      ASSERT_EQ(svrm_check_file(path_), "");
      std::string now = contents();
      if (st == 0) {
        EXPECT_EQ(now, after);
        break;
      }
      EXPECT_EQ(st, 94);
      EXPECT_TRUE(now == before || now == after);
      ASSERT_LT(n, 200);
    }
  }
  std::string path_;
};

TEST_F(SvrmCrashTest, AnInsertThatSplitsNodesIsWholeOrAbsent) {
  make(60);
  every_fault([](Btr& b) { return b.insert(rec(61, 1)); });
}

TEST_F(SvrmCrashTest, AnUpdateMovingTwoKeysIsWholeOrAbsent) {
  make(60);
  every_fault([](Btr& b) {
    b.set_key(reinterpret_cast<const uint8_t*>("key000010"), 10);
    memset(b.key + 10, 'a' + 10 % 26, 190);
    if (int st = b.call(5, 0, RECLEN); st != 0) return st;
    return b.update(rec(131, 2));
  });
}

TEST_F(SvrmCrashTest, ADeleteIsWholeOrAbsent) {
  make(60);
  every_fault([](Btr& b) {
    if (int st = b.call(12, 1, RECLEN); st != 0) return st;
    return b.call(4, 0, 0);
  });
}

TEST_F(SvrmCrashTest, ASupplementalIndexBuildIsWholeOrAbsent) {
  make(60);
  every_fault([](Btr& b) {
    std::vector<uint8_t> spec = svrm_spec(RECLEN, {{{202, 10, SVRM_KF_DUP}, {1, 9, 0}}});
    spec.erase(spec.begin(), spec.begin() + 16);
    memcpy(b.data.data(), spec.data(), spec.size());
    return b.call(31, 0, static_cast<uint32_t>(spec.size()));
  });
}

// A single failed write (not a dying process) is undone by the call itself.
TEST_F(SvrmCrashTest, AFailedWriteIsUndoneInPlace) {
  make(30);
  std::string before = contents();
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  svrm_fault_writes(3, false);
  EXPECT_EQ(b.insert(rec(1001, 1)), 94);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(b.insert(rec(1001, 1)), 0);
  EXPECT_EQ(svrm_check_file(path_), "");
}

// Damaged images: open, Stat, then first and next over every key; each
// status is the one given, and nothing crashes or hangs.
TEST_F(SvrmCrashTest, DamagedImagesAnswerTwoOrThirty) {
  make(60);
  std::string good = slurp(path_);
  auto be32 = [](std::string& s, size_t at, uint32_t v) { svrm_put_be32(reinterpret_cast<uint8_t*>(&s[at]), v); };
  auto leaf_of_key0 = [&]() {  // the root of key 0
    return svrm_be32(reinterpret_cast<const uint8_t*>(good.data()) + SVRM_H_KEYS);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    int open_status;  // what the open answers
    int read_status;  // the first non-zero status of the reads (0: any of 0, 9)
  };
  std::vector<Case> cases = {
      {"empty file", [](std::string& s) { s.clear(); }, 30, 0},
      {"5 bytes", [](std::string& s) { s.resize(5); }, 30, 0},
      {"25 bytes", [](std::string& s) { s.resize(25); }, 2, 0},
      {"header cut", [](std::string& s) { s.resize(600); }, 2, 0},
      {"other magic", [](std::string& s) { s[2] = 'X'; }, 30, 0},
      {"other version", [](std::string& s) { s[7] = 9; }, 30, 0},
      {"50 keys", [](std::string& s) { s[SVRM_H_NKEYS] = 50; }, 2, 0},
      {"page size 700", [&](std::string& s) { svrm_put_be16(reinterpret_cast<uint8_t*>(&s[SVRM_H_PAGE_SIZE]), 700); }, 2, 0},
      {"root past the end", [&](std::string& s) { be32(s, SVRM_H_KEYS, 0x7FFFFFF); }, 2, 0},
      {"page count past the file", [&](std::string& s) { be32(s, SVRM_H_PAGES, 5000); }, 2, 0},
      {"file cut after the header", [](std::string& s) { s.resize(SVRM_PAGE + 100); }, 2, 0},
      {"key length mismatch", [&](std::string& s) { s[SVRM_H_KEYS + 9] = 7; }, 2, 0},
      {"segment past the record", [&](std::string& s) { s[SVRM_H_SEGS] = 0x7F; }, 2, 0},
      {"root of another type", [&](std::string& s) { s[size_t{leaf_of_key0()} * SVRM_PAGE] = SVRM_PAGE_DATA; }, 0, 2},
      {"root count too large", [&](std::string& s) { s[size_t{leaf_of_key0()} * SVRM_PAGE + 2] = 0x7F; }, 0, 2},
      {"inner child loops to itself",
       [&](std::string& s) { be32(s, size_t{leaf_of_key0()} * SVRM_PAGE + SVRM_TREE_HDR, leaf_of_key0()); }, 0, 2},
      {"entry names no record",
       [&](std::string& s) {
         // the first leaf: child 0 of the root
         uint32_t leaf = svrm_be32(reinterpret_cast<const uint8_t*>(s.data()) + size_t{leaf_of_key0()} * SVRM_PAGE + SVRM_TREE_HDR);
         be32(s, size_t{leaf} * SVRM_PAGE + SVRM_TREE_HDR + 204, 12345);
       },
       0, 2},
      {"leaf chain loops",
       [&](std::string& s) {
         uint32_t leaf = svrm_be32(reinterpret_cast<const uint8_t*>(s.data()) + size_t{leaf_of_key0()} * SVRM_PAGE + SVRM_TREE_HDR);
         be32(s, size_t{leaf} * SVRM_PAGE + 4, leaf);
       },
       0, 2},
  };
  ASSERT_EQ(good[size_t{leaf_of_key0()} * SVRM_PAGE], SVRM_PAGE_INNER) << "the fixture needs a two-level tree";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    c.damage(bad);
    spit(path_, bad);
    Btr b;
    ASSERT_EQ(b.open(path_), c.open_status);
    if (c.open_status != 0) continue;
    int first_bad = 0;
    for (int k = 0; k < 2 && first_bad == 0; ++k) {
      int st = b.call(12, static_cast<int8_t>(k), RECLEN);
      for (int n = 0; st == 0 && n < 200; ++n) st = b.call(6, static_cast<int8_t>(k), RECLEN);
      if (st != 0 && st != 9) first_bad = st;
    }
    if (c.read_status != 0) EXPECT_EQ(first_bad, c.read_status);
    else EXPECT_TRUE(first_bad == 0 || first_bad == 2) << first_bad;
    b.close();
  }
}

}  // namespace

namespace {

// A journal an earlier build left ("SVJ1", one-lane checksums) still rolls
// its call back.
TEST_F(SvrmCrashTest, AnEarlierBuildsJournalStillRollsBack) {
  make(30);
  std::string before = contents();
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  svrm_fault_writes(3, true);  // the journal and the pending header are written, then the process dies
  EXPECT_EQ(b.insert(rec(1001, 1)), 94);
  svrm_fault_writes(0, false);
  svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);
  std::string journal = slurp(path_ + ".svj");
  ASSERT_GE(journal.size(), SVRM_J_HDR + SVRM_J_ENTRY);
  ASSERT_EQ(journal.substr(0, 4), "SVJ2");
  journal.replace(0, 4, "SVJ1");
  auto* j = reinterpret_cast<uint8_t*>(&journal[0]);
  for (size_t at = SVRM_J_HDR; at + SVRM_J_ENTRY <= journal.size(); at += SVRM_J_ENTRY) {
    svrm_put_be32(j + at + 4, svrm_journal_checksum(false, svrm_be32(j + at), j + at + 8));
  }
  spit(path_ + ".svj", journal);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(svrm_check_file(path_), "");
}

}  // namespace
