// SERIAL files: the control record, the prefixes and the trailer, the
// cursor and its rescans, PRM SERIAL-EOF, the counter limits, damaged
// prefixes, and a model beside a std::vector.
#include <random>

#include "files/local_check.h"
#include "interpreter/prm.h"
#include "local_driver_fixture.h"

namespace {

using local_test::LocalFixture;

class Serial : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    Create("SER", FILE_SERIAL, 0, 20, 4);
    file_ = OpenFile("SER");
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    g_prm_serial_eof = 0;
    LocalFixture::TearDown();
  }
  ErrorFlagWord Append(const std::string& data) {
    g_stmt_opcode = local_stmt::WRITE;
    PutRecord(data);
    return Op(CHAN_OP_WRITE);
  }
  ErrorFlagWord ReadNext() {
    g_stmt_opcode = local_stmt::READ;
    PutRecord("");
    return Op(CHAN_OP_READ_RECORD);
  }
  ErrorFlagWord ReadAt(uint64_t n) {
    g_opt_ind_given = 1;
    SetPosition(n);
    ErrorFlagWord st = ReadNext();
    g_opt_ind_given = 0;
    return st;
  }
  std::string Control() { return Read("SER").substr(26, 11); }
  void Reopen() {
    Op(CHAN_OP_CLOSE);
    file_ = OpenFile("SER");
    ASSERT_NE(file_, nullptr);
  }
  void PokeControl(const std::string& bytes) {
    Op(CHAN_OP_CLOSE);
    std::string f = Read("SER");
    f.replace(26, bytes.size(), bytes);
    Write("SER", f);
    Reopen();
  }
  OpenFileState* file_ = nullptr;
};

TEST_F(Serial, PrefixesTrailerAndControlRecord) {
  EXPECT_EQ(err_flags_to_basic(ReadNext()), 2);  // a new file: end of file at once
  ASSERT_EQ(Append(std::string(10, 'a')), 0u);
  std::string f = Read("SER");
  EXPECT_EQ(f.substr(37, 11), "\x0b" + std::string(10, 'a'));
  EXPECT_EQ(f.substr(48), std::string(3, '\0'));
  ASSERT_EQ(Append(std::string(300, 'b')), 0u);
  // 10 and 300 bytes: next record 3, end offset 11 + 11 + 303 = 325.
  EXPECT_EQ(Control(), std::string("\0\0\x03\0\0\x01\x45\0\0S\x01", 11));
  f = Read("SER");
  EXPECT_EQ(f.substr(48, 3), std::string("\0\x01\x2f", 3));
  EXPECT_EQ(f.size(), 26u + 325 + 3);
  // 254 data bytes: one-byte prefix 255; 255: 00 01 02.
  ASSERT_EQ(Append(std::string(254, 'c')), 0u);
  ASSERT_EQ(Append(std::string(255, 'd')), 0u);
  f = Read("SER");
  EXPECT_EQ(static_cast<uint8_t>(f[26 + 325]), 255);
  EXPECT_EQ(f.substr(26 + 325 + 255, 3), std::string("\0\x01\x02", 3));
  Reopen();
  const char fill[] = {'a', 'b', 'c', 'd'};
  const size_t sizes[] = {10, 300, 254, 255};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ReadNext(), 0u) << i;
    EXPECT_EQ(GotRecord(), std::string(sizes[i], fill[i]));
  }
  EXPECT_EQ(err_flags_to_basic(ReadNext()), 2);
  // Reading record 1 after record 3 rescans from record 0.
  ASSERT_EQ(ReadAt(3), 0u);
  EXPECT_EQ(g_cur_chan_ctx.seq_pos, 3u);
  ASSERT_EQ(ReadAt(1), 0u);
  EXPECT_EQ(GotRecord(), std::string(300, 'b'));
  EXPECT_EQ(g_cur_chan_ctx.seq_pos, 1u);
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("SER").c_str(), r));
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.keys, 4u);
}

// INITFILE gives the file back as its create made it: no records, sound
// for the checker, appended to from the start again.
TEST_F(Serial, InitfileLeavesItAsCreated) {
  const std::string fresh = Read("SER");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Append(std::string(40 + i, 'a')), 0u);
  file_ = InitfileGivesBack("SER", fresh);
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(err_flags_to_basic(ReadNext()), 2);
  ASSERT_EQ(Append("new"), 0u);
  ASSERT_EQ(ReadAt(0), 0u);
  EXPECT_EQ(GotRecord(), "new");
}

TEST_F(Serial, CapacityAndCounterLimits) {
  // Without SERIAL-EOF the file grows past its maximum of 4 records.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Append("x"), 0u);
  g_prm_serial_eof = 1;
  EXPECT_EQ(err_flags_to_basic(Append("x")), 2);
  g_prm_serial_eof = 0;
  // A record count or end offset at the width of its field is refused,
  // with or without SERIAL-EOF.
  struct Case {
    std::string control;
    ErrorFlagWord want;
  } cases[] = {
      {std::string("\xff\xff\xfe\0\0\0\x0b", 7), 0},
      {std::string("\xff\xff\xff\0\0\0\x0b", 7), ERRF_FAILED | ERRF_END_OF_FILE},
      {std::string("\0\0\x01\xff\xff\xff\xf0", 7), ERRF_FAILED | ERRF_END_OF_FILE},
      {std::string("\0\0\x01\xff\xff\xff\xfc", 7), ERRF_FAILED | ERRF_END_OF_FILE},
  };
  for (const Case& c : cases) {
    PokeControl(c.control);
    EXPECT_EQ(Append(std::string(20, 'y')), c.want);
  }
}

TEST_F(Serial, DamagedPrefixesGiveAStatus) {
  ASSERT_EQ(Append("abc"), 0u);
  ASSERT_EQ(Append("def"), 0u);
  Op(CHAN_OP_CLOSE);
  std::string f = Read("SER");
  f[37] = static_cast<char>(200);  // past the end offset
  Write("SER", f);
  Reopen();
  EXPECT_EQ(err_flags_to_basic(ReadAt(1)), 7);
  f[37] = 0;  // a zero prefix mid-file
  f[38] = 0;
  f[39] = 0;
  Write("SER", f);
  Reopen();
  EXPECT_EQ(err_flags_to_basic(ReadAt(1)), 7);
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("SER").c_str(), r));
  EXPECT_GT(r.count(CHECK_DAMAGE), 0);
}

TEST_F(Serial, ModelBesideAVector) {
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> model;
  for (int step = 0; step < 600; ++step) {
    int what = static_cast<int>(rng() % 10);
    if (what < 5) {
      size_t n = rng() % 4 == 0 ? 250 + rng() % 300 : rng() % 40;
      std::string data(n, static_cast<char>('a' + rng() % 26));
      ASSERT_EQ(Append(data), 0u);
      model.push_back(data);
    } else if (what < 8 && !model.empty()) {
      uint64_t i = rng() % model.size();
      ASSERT_EQ(ReadAt(i), 0u);
      EXPECT_EQ(GotRecord(), model[i]);
      if (i + 1 < model.size()) {
        ASSERT_EQ(ReadNext(), 0u);
        EXPECT_EQ(GotRecord(), model[i + 1]);
      }
    } else if (what == 8) {
      EXPECT_EQ(err_flags_to_basic(ReadAt(model.size())), 2);
    } else {
      Reopen();
    }
    if (HasFatalFailure()) return;
  }
  CheckReport r;
  ASSERT_TRUE(file_check_path(Path("SER").c_str(), r));
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.keys, model.size());
}

}  // namespace
