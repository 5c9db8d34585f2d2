// Large-format keyed files: the layout of a new file, the directory pages
// of the first and second thousand, PRM ALLOC's preallocated slots, reused
// record numbers, key-only files, and damaged offsets.
#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;

class KeyedBig : public KeyedFixture {
 protected:
  void TearDown() override {
    g_opt_alloc = 0;
    KeyedFixture::TearDown();
  }
  uint64_t At6(uint64_t at) {
    std::string f = Read(name_);
    return be48_get(reinterpret_cast<const uint8_t*>(f.data()) + at);
  }
  LargeIndexHeader Big() {
    std::string f = Read(name_);
    return lih_get(reinterpret_cast<const uint8_t*>(f.data()) + LIH_POS);
  }
};

TEST_F(KeyedBig, NewFilesHaveTheirLayout) {
  Make("B", 10, 100, 0);
  std::string f = Read("B");
  EXPECT_EQ(f.size(), 19724u);
  LargeIndexHeader h = Big();
  EXPECT_EQ(h.type, LIH_TYPE_RECORDS);
  EXPECT_EQ(h.block_size, 1024);
  EXPECT_EQ(h.root, 18700u);
  EXPECT_EQ(h.next_free, 19724u);
  EXPECT_EQ(h.record_count, 0u);
  EXPECT_EQ(f.substr(LIH_POS + 34, 8), std::string(8, '\xff'));
  EXPECT_EQ(At6(700), 6700u);
  EXPECT_EQ(At6(6700), 12700u);
  EXPECT_EQ(f.substr(12700, 6000 + 1024), std::string(7024, '\0'));
  EXPECT_EQ(lfh_get(reinterpret_cast<const uint8_t*>(f.data())).max_records, 0u);

  Make("S", 10, 0, 0);
  EXPECT_EQ(Read("S").size(), 1724u);
  h = Big();
  EXPECT_EQ(h.type, LIH_TYPE_KEYS);
  EXPECT_EQ(h.root, 700u);
  // A key-only file returns the key as the record, as SORT files do.
  for (const char* k : {"pear", "fig", "apple"}) ASSERT_EQ(Write(k, ""), 0u);
  ASSERT_EQ(Op(CHAN_OP_CLOSE), 0u);
  file_ = OpenFile("S");
  std::string got;
  while (ReadNext() == 0) got += Got() + ",";
  EXPECT_EQ(got, "apple,fig,pear,");
}

TEST_F(KeyedBig, TheSecondThousandTakesANewThirdLevelPage) {
  Make("B", 10, 8, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "r" + std::to_string(i)), 0u) << i;
  EXPECT_EQ(At6(12700 + 6), 0u);  // record 999 still in the first page
  ASSERT_EQ(Write(keyed_test::key_of(1000), "r1000"), 0u);
  EXPECT_NE(At6(12700 + 6), 0u);
  ASSERT_EQ(ReadInd(999), 0u);
  EXPECT_EQ(Got(), "r999");
  ASSERT_EQ(ReadInd(1000), 0u);
  EXPECT_EQ(Got(), "r1000");
  EXPECT_EQ(err_flags_to_basic(ReadInd(1001)), 2);
  EXPECT_EQ(err_flags_to_basic(ReadInd(LARGE_RECORD_LIMIT)), 2);
  // A removed record's number goes to the next new key.
  ASSERT_EQ(Remove(keyed_test::key_of(5)), 0u);
  ASSERT_EQ(Write("new", "again"), 0u);
  ASSERT_EQ(ReadInd(5), 0u);
  EXPECT_EQ(Got(), "again");
  EXPECT_EQ(Big().record_count, 1001u);
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("B").c_str(), r));
  EXPECT_TRUE(r.findings.empty());
}

TEST_F(KeyedBig, AllocPreallocatesAThousandSlotsTakenInOrder) {
  g_opt_alloc = 1;
  Make("A", 10, 20, 0);
  ASSERT_EQ(Write("a", "ra"), 0u);
  LargeIndexHeader h = Big();
  uint64_t base = 19724;
  EXPECT_EQ(h.next_free, base + 1000 * 24 + 6000 + 4);
  EXPECT_EQ(h.free_record, base + 24 + 4);
  EXPECT_EQ(h.record_count, 1u);
  for (const char* k : {"b", "c", "d"}) ASSERT_EQ(Write(k, std::string("r") + k), 0u);
  const char* want[] = {"ra", "rb", "rc", "rd"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ReadInd(i), 0u);
    EXPECT_EQ(Got(), want[i]);
  }
  EXPECT_EQ(Big().free_record, base + 4 * 24 + 4);
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("A").c_str(), r));
  for (const CheckFinding& f : r.findings) ADD_FAILURE() << f.text;
}

// INITFILE gives a large-format file back as its create made it: same
// geometry, no records, sound for the checker, and usable again.
TEST_F(KeyedBig, InitfileLeavesItAsCreated) {
  Make("I", 10, 20, 0);
  const std::string fresh = Read("I");
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "r"), 0u);
  file_ = InitfileGivesBack("I", fresh);
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(err_flags_to_basic(ReadKey(keyed_test::key_of(1))), 11);
  ASSERT_EQ(Write("again", "r"), 0u);
  ASSERT_EQ(ReadInd(0), 0u);
  EXPECT_EQ(Got(), "r");
}

TEST_F(KeyedBig, DamagedOffsetsGiveStatusesNotCrashes) {
  Make("D", 10, 8, 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "x"), 0u);
  Op(CHAN_OP_CLOSE);
  const std::string sound = Read("D");
  struct Case {
    const char* what;
    uint32_t at;
    uint64_t value;
  } cases[] = {
      {"root offset 0", LIH_POS + 28, 0},
      {"root below 700", LIH_POS + 28, 600},
      {"root past the end", LIH_POS + 28, 1 << 30},
      {"free-block head past the end", LIH_POS + 22, 1 << 30},
      {"free-record head below 700", LIH_POS + 16, 100},
      {"leftmost child 0 of the root", 18700 + 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = sound;
    uint8_t b[6];
    be48_put(b, c.value);
    f.replace(c.at, 6, reinterpret_cast<char*>(b), 6);
    native_test::NativeFixture::Write("D", f);
    file_ = OpenFile("D");
    if (file_ == nullptr) continue;
    // Whichever operation meets the damage first gives error 7.
    ErrorFlagWord st = ReadKey("a");
    for (int i = 0; i < 30; ++i) st |= Write(keyed_test::key_of(100 + i), "y");
    EXPECT_EQ(err_flags_to_basic(st), 7);
    for (int i = 0; i < 80 && ReadNext() == 0; ++i) {
    }
    Op(CHAN_OP_CLOSE);
    CheckReport r;
    ASSERT_TRUE(file_check_path(Path("D").c_str(), r));
    EXPECT_GT(r.count(CHECK_DAMAGE), 0);
  }
}

// A directory whose entries all name the same pages is damage, and the
// checker walks each page once: otherwise a thousand first-level entries
// naming one second-level page, whose thousand entries name one third-level
// page, cost a billion entry checks.
TEST_F(KeyedBig, DirectoryPagesNamedTwiceAreDamageWalkedOnce) {
  Make("P", 10, 8, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(keyed_test::key_of(i), "x"), 0u);
  Op(CHAN_OP_CLOSE);
  const uint64_t second = At6(LARGE_DIR_FIRST), third = At6(second);
  ASSERT_NE(third, 0u);
  std::string f = Read("P");
  uint8_t b[6];
  be48_put(b, second);
  for (uint32_t i = 1; i < LARGE_PAGE_ENTRIES; ++i) f.replace(LARGE_DIR_FIRST + 6 * i, 6, reinterpret_cast<char*>(b), 6);
  be48_put(b, third);
  for (uint32_t j = 1; j < LARGE_PAGE_ENTRIES; ++j) f.replace(second + 6 * j, 6, reinterpret_cast<char*>(b), 6);
  native_test::NativeFixture::Write("P", f);
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("P").c_str(), r));
  bool named_twice = false;
  for (const CheckFinding& x : r.findings) named_twice |= x.text.find("is named twice") != std::string::npos;
  EXPECT_TRUE(named_twice);
}

}  // namespace
