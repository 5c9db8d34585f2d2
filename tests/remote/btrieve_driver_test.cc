// The access method on libsvrm itself: files made and read through the
// driver, multi-key files described by their Stat, and the mended faults
// (a key too long for a key area, a WRITE racing another process's insert
// of the same key, an update that keeps meeting a change).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/io.h"
#include "engines/isam/isam.h"
#include "files/names.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/btrieve.h"
#include "remote/btrieve_keys.h"
#include "remote/remote.h"
#include "engines/svrm/svrm_internal.h"
#include "tests/files/native_fixture.h"

#include <array>

namespace {

// The BTRCALL the tests bind: libsvrm's own call, with a hook before it.
int (*g_before)(uint16_t op, void* pb, void* data, uint32_t* len, void* key, uint8_t klen, int8_t kno) = nullptr;
int bound_call(uint16_t op, void* pb, void* data, uint32_t* len, void* key, uint8_t klen, int8_t kno) {
  if (g_before != nullptr) {
    int st = g_before(op, pb, data, len, key, klen, kno);
    if (st >= 0) return st;
  }
  return svrm_call(op, pb, data, len, key, klen, kno);
}

class BtrieveDriverTest : public native_test::NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    g_io_buffer = nullptr;
    g_io_buffer_cap = 0;
    ASSERT_EQ(buf_io_reserve(8192), 0);
    g_btrcall = reinterpret_cast<void*>(bound_call);
    g_btrieve_mode = 1;
    g_before = nullptr;
    old_pause_ = g_btrieve_pause;
    g_btrieve_pause = [](int) {};
    ClearOptions();
  }
  void TearDown() override {
    svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);
    free(g_cur_chan_ctx.btr_block);
    free(g_cur_chan_ctx.btr_keys);
    g_cur_chan_ctx.btr_block = nullptr;
    g_cur_chan_ctx.btr_keys = nullptr;
    g_btrcall = nullptr;
    g_btrieve_mode = 0;
    g_before = nullptr;
    g_btrieve_pause = old_pause_;
    ClearOptions();
    NativeFixture::TearDown();
  }
  void ClearOptions() {
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    g_opt_srt_given = 0;
    g_opt_dom_line = 0;
    g_stmt_opcode = 0;
    memset(g_opt_srt, 0, sizeof g_opt_srt);
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_op = op;
    g_io_status = 0;
    file_btrieve_driver();
    return g_io_status;
  }
  // A channel on a new state for name, as OPEN makes it under PRM BTRIEVE.
  ErrorFlagWord OpenChannel(const std::string& name) {
    OpenFileState* s = State(name);
    s->access_kind = ACCESS_BTRIEVE;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = &disk_;
    g_cur_driver = file_btrieve_driver;
    return Op(CHAN_OP_OPEN);
  }
  ErrorFlagWord CreateDirect(const std::string& name, uint8_t key_len, uint32_t rec_len) {
    OpenFileState* s = State(name);
    s->access_kind = ACCESS_BTRIEVE;
    s->file_type = FILE_SORT;
    s->key_len = key_len;
    s->rec_len = rec_len;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = &disk_;
    return Op(CHAN_OP_CREATE);
  }
  // WRITE (KEY=key) data on a single-key channel.
  ErrorFlagWord Write(const std::string& key, const std::string& data) {
    uint32_t klen = g_cur_key_len;
    std::memset(g_io_buffer, 0, klen + 2 + g_cur_rec_len);
    std::memcpy(g_io_buffer, key.data(), key.size());
    uint16_t n = static_cast<uint16_t>(data.size());
    std::memcpy(g_io_buffer + klen, &n, 2);
    std::memcpy(g_io_buffer + klen + 2, data.data(), data.size());
    g_opt_key_given = 1;
    g_stmt_opcode = local_stmt::WRITE;
    ErrorFlagWord st = Op(CHAN_OP_WRITE);
    g_opt_key_given = 0;
    return st;
  }
  // READ (KEY=key) or, with an empty key, the next record: its data.
  std::string Read(const std::string& key, ErrorFlagWord* status = nullptr) {
    uint32_t klen = g_cur_key_len;
    std::memset(g_io_buffer, 0, klen);
    std::memcpy(g_io_buffer, key.data(), key.size());
    g_opt_key_given = key.empty() ? 0 : 1;
    g_stmt_opcode = local_stmt::READ;
    ErrorFlagWord st = Op(CHAN_OP_READ);
    g_opt_key_given = 0;
    if (status != nullptr) *status = st;
    if (st != 0) return "";
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + klen, 2);
    std::string out(reinterpret_cast<const char*>(g_io_buffer + klen + 2), n);
    return out.substr(0, out.find('\0'));
  }
  std::string Native(const std::string& name) { return Path(name); }
  void (*old_pause_)(int) = nullptr;
};

TEST_F(BtrieveDriverTest, ADirectFileIsMadeWrittenAndReadThroughTheRecordManager) {
  ASSERT_EQ(CreateDirect("DATA", 6, 20), 0u);
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  EXPECT_EQ(g_cur_file->file_type, FILE_SORT);
  EXPECT_EQ(g_cur_file->access_kind, ACCESS_BTRIEVE);
  EXPECT_EQ(file_btrieve_probe_type(Native("DATA").c_str()), FILE_SORT);
  ASSERT_EQ(Write("BBB", "second"), 0u);
  ASSERT_EQ(Write("AAA", "first"), 0u);
  EXPECT_EQ(Read("BBB"), "second");
  EXPECT_EQ(Read(""), "");  // past the end
  ErrorFlagWord st = 0;
  EXPECT_EQ(Read("ABC", &st), "");
  EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
  EXPECT_EQ(Read(""), "second");  // the record after the missing key
  g_opt_dom_line = 100;
  EXPECT_EQ(Write("AAA", "again"), ERRF_FAILED | ERRF_KEY);
  g_opt_dom_line = 0;
  EXPECT_EQ(Write("AAA", "again"), 0u);
  EXPECT_EQ(Read("AAA"), "again");
  // XFD( of a single-key file: the header alone.
  uint8_t xfd[512];
  EXPECT_EQ(file_btrieve_describe_file(g_cur_file, xfd), 44);
  EXPECT_EQ(xfd[0], ACCESS_BTRIEVE);
  EXPECT_EQ(xfd[1], FILE_SORT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(xfd + 4), 3), "NNY");
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(g_cur_chan_ctx.btr_block, nullptr);
}

// Another process inserts the same new key between this WRITE's lookup
// and its insert: the WRITE updates that record instead of failing.
TEST_F(BtrieveDriverTest, AWriteRacingAnotherInsertOfTheSameKeyUpdates) {
  ASSERT_EQ(CreateDirect("DATA", 6, 20), 0u);
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  static std::string path;
  path = Native("DATA");
  g_before = [](uint16_t op, void*, void*, uint32_t*, void*, uint8_t, int8_t) {
    if (op != 2) return -1;
    g_before = nullptr;
    uint8_t pb[128] = {}, key[255] = {};
    std::vector<uint8_t> rec(6 + 20 + 4, 0);
    std::memcpy(rec.data(), "RACE", 4);
    std::memcpy(rec.data() + 6, "theirs", 6);
    std::memcpy(key, path.data(), path.size());
    uint32_t len = 0;
    if (svrm_call(0, pb, rec.data(), &len, key, 255, -1) != 0) return 99;
    len = static_cast<uint32_t>(rec.size());
    int st = svrm_call(2, pb, rec.data(), &len, key, 255, 0);
    svrm_call(1, pb, rec.data(), &len, key, 255, 0);
    return st == 0 ? -1 : 99;
  };
  EXPECT_EQ(Write("RACE", "mine"), 0u);
  EXPECT_EQ(Read("RACE"), "mine");
}

TEST_F(BtrieveDriverTest, AnUpdateThatKeepsMeetingAChangeEndsBusy) {
  ASSERT_EQ(CreateDirect("DATA", 6, 20), 0u);
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  ASSERT_EQ(Write("KEY", "one"), 0u);
  static int updates;
  updates = 0;
  g_before = [](uint16_t op, void*, void*, uint32_t*, void*, uint8_t, int8_t) {
    if (op != 3) return -1;
    ++updates;
    return 80;
  };
  EXPECT_EQ(Write("KEY", "two"), ERRF_FAILED | ERRF_BUSY);
  EXPECT_EQ(updates, 150);
}

// Files made elsewhere: the keys come from Stat, named "00", "01", ...
class BtrieveStatFileTest : public BtrieveDriverTest {
 protected:
  void Make(const std::string& name, const std::vector<uint8_t>& spec, const std::vector<std::string>& recs) {
    uint8_t pb[128] = {}, key[255] = {};
    std::string path = Native(name);
    std::memcpy(key, path.data(), path.size());
    std::vector<uint8_t> data(spec);
    data.resize(4096);
    uint32_t len = static_cast<uint32_t>(spec.size());
    ASSERT_EQ(svrm_call(14, pb, data.data(), &len, key, 255, -1), 0);
    ASSERT_EQ(svrm_call(0, pb, data.data(), &len, key, 255, -1), 0);
    uint16_t reclen = static_cast<uint16_t>(spec[0] | spec[1] << 8);
    for (const std::string& r : recs) {
      std::vector<uint8_t> rec(reclen, 0);
      std::memcpy(rec.data(), r.data(), r.size());
      len = reclen;
      ASSERT_EQ(svrm_call(2, pb, rec.data(), &len, key, 255, 0), 0);
    }
    svrm_call(1, pb, data.data(), &len, key, 255, 0);
  }
  static std::vector<uint8_t> Spec(uint16_t reclen, std::vector<std::array<uint16_t, 3>> segs) {
    std::vector<uint8_t> b(16, 0);
    b[0] = static_cast<uint8_t>(reclen);
    b[1] = static_cast<uint8_t>(reclen >> 8);
    b[2] = 0;
    b[3] = 4;  // 1024
    uint16_t keys = 0;
    for (const auto& s : segs) {
      uint8_t e[16] = {};
      std::memcpy(e, &s[0], 2);
      std::memcpy(e + 2, &s[1], 2);
      std::memcpy(e + 4, &s[2], 2);
      if ((s[2] & 0x10) == 0) ++keys;
      b.insert(b.end(), e, e + 16);
    }
    b[4] = static_cast<uint8_t>(keys);
    return b;
  }
  std::vector<std::string> ReadAll(const char* srt) {
    std::vector<std::string> out;
    for (;;) {
      if (srt != nullptr) {
        std::memset(g_opt_srt, 0, sizeof g_opt_srt);
        std::memcpy(g_opt_srt, srt, std::strlen(srt));
        g_opt_srt_given = 1;
        srt = nullptr;
      } else {
        g_opt_srt_given = 0;
      }
      g_stmt_opcode = local_stmt::READ;
      if (Op(CHAN_OP_READ) != 0) break;
      out.emplace_back(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), 6);
    }
    g_opt_srt_given = 0;
    return out;
  }
};

TEST_F(BtrieveStatFileTest, AMultiKeyFileReadsInTheOrderOfTheKeyItsSrtNames) {
  // Key 0: bytes 1-3 unique; key 1: bytes 4-6 with duplicates.
  Make("MULTI", Spec(10, {{1, 3, 0}, {4, 3, 1}}), {"CCCyyy", "AAAzzz", "BBByyy", "DDDaaa"});
  ASSERT_EQ(OpenChannel("MULTI"), 0u);
  EXPECT_EQ(g_cur_file->file_type, FILE_MSORT);
  EXPECT_EQ(g_cur_file->index_type, 0x83);
  EXPECT_EQ(g_cur_chan_ctx.key_count, 2);
  EXPECT_EQ(ReadAll(nullptr), (std::vector<std::string>{"AAAzzz", "BBByyy", "CCCyyy", "DDDaaa"}));
  ASSERT_EQ(Op(CHAN_OP_CLOSE), 0u);
  ASSERT_EQ(OpenChannel("MULTI"), 0u);
  EXPECT_EQ(ReadAll("01"), (std::vector<std::string>{"DDDaaa", "CCCyyy", "BBByyy", "AAAzzz"}));
  g_opt_srt_given = 1;
  std::memcpy(g_opt_srt, "07", 2);
  EXPECT_EQ(Op(CHAN_OP_READ), ERRF_FAILED | ERRF_PARAMETER);  // names no key
  g_opt_srt_given = 0;
  uint8_t xfd[1024];
  int n = file_btrieve_describe_file(g_cur_file, xfd);
  EXPECT_EQ(n, 44 + 2 * (39 + 8));
  EXPECT_EQ(xfd[2], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(xfd + 44 + 3), 2), "00");
  EXPECT_EQ(xfd[44 + 47 + 24], 'Y');  // key 1 allows duplicates
  EXPECT_EQ(xfd[44 + 47 + 39 + 2], 4);  // its segment at position 3 + 1
}

TEST_F(BtrieveStatFileTest, AKeyLongerThanAKeyAreaEndsTheOpenWithError32) {
  Make("LONGKEY", Spec(250, {{1, 200, 0}}), {"x"});
  EXPECT_EQ(OpenChannel("LONGKEY"), ERRF_FAILED | ERRF_END_OF_RECORD);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 32);
  EXPECT_EQ(g_cur_chan_ctx.btr_block, nullptr);
  EXPECT_NE(g_cur_file->access_kind, ACCESS_LOCAL);  // not handed to the local driver
}

}  // namespace

namespace {

// INITFILE builds the empty file beside the old one: a create that fails
// leaves the old file and its records as they were.
TEST_F(BtrieveDriverTest, AFailedInitfileLeavesTheOldFileIntact) {
  ASSERT_EQ(CreateDirect("DATA", 6, 20), 0u);
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  ASSERT_EQ(Write("KEEP", "kept"), 0u);
  g_before = [](uint16_t op, void*, void*, uint32_t*, void*, uint8_t, int8_t) { return op == 14 ? 18 : -1; };
  EXPECT_EQ(Op(CHAN_OP_INITIALISE), ERRF_FAILED | ERRF_DISK_FULL);
  g_before = nullptr;
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  EXPECT_EQ(Read("KEEP"), "kept");
  EXPECT_NE(access((Native("DATA") + "~init").c_str(), F_OK), 0);
  // Without the fault it empties the file.
  EXPECT_EQ(Op(CHAN_OP_INITIALISE), 0u);
  ASSERT_EQ(OpenChannel("DATA"), 0u);
  ErrorFlagWord st = 0;
  EXPECT_EQ(Read("KEEP", &st), "");
  EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
}

}  // namespace

namespace {

// A multi-key file made through the access method: key 0 with the file,
// the other sort as a supplemental index, the sorts in a key file beside
// it that the next OPEN reads.
class BtrieveMultiKeyTest : public BtrieveDriverTest {
 protected:
  ErrorFlagWord CreateMulti(const std::string& name) {
    block_ = IsamCreateBlock{};
    block_.indexes = 2;
    block_.rec_len = 40;
    IsamKeyDescriptor& code = block_.keys[0];
    code.parts = 1;
    code.part[0] = {0, 4, 0, 0};
    code.key_len = 4;
    std::memcpy(code.name, "CODE", 4);
    IsamKeyDescriptor& city = block_.keys[1];
    city.flags = 1;
    city.parts = 1;
    city.part[0] = {4, 6, 0, 0};
    city.key_len = 6;
    std::memcpy(city.name, "CITY", 4);
    OpenFileState* s = State(name);
    s->access_kind = ACCESS_BTRIEVE;
    s->file_type = FILE_MSORT;
    s->rec_len = 40;
    s->sort_table = reinterpret_cast<uint8_t*>(&block_);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = &disk_;
    ErrorFlagWord st = Op(CHAN_OP_CREATE);
    s->sort_table = nullptr;
    return st;
  }
  bool Exists(const std::string& name) { return access(Native(name).c_str(), F_OK) == 0; }
  IsamCreateBlock block_{};
};

TEST_F(BtrieveMultiKeyTest, TheKeyFileDescribesTheSortsAndFollowsARename) {
  ASSERT_EQ(CreateMulti("MK"), 0u);
  EXPECT_EQ(g_cur_file->access_kind, ACCESS_BTRIEVE);  // not handed to the local driver
  struct stat sb {};
  ASSERT_EQ(stat(Native("MK.dat").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 2 * BTR_KEY_DESC);
  ASSERT_EQ(OpenChannel("MK"), 0u);
  EXPECT_EQ(g_cur_file->index_type, FILE_MSORT);
  EXPECT_EQ(g_cur_chan_ctx.key_count, 2);
  EXPECT_EQ(file_btrieve_key_by_name(reinterpret_cast<const uint8_t*>("CITY")), 1);
  // A key file in the target's place: the rename is refused and the file
  // moved back, so it keeps its key file.
  NativeFixture::Write("NEW.dat", "x");
  std::snprintf(g_cur_file->new_name, sizeof g_cur_file->new_name, "%s", Native("NEW").c_str());
  EXPECT_NE(Op(CHAN_OP_RENAME), 0u);
  EXPECT_TRUE(Exists("MK"));
  EXPECT_TRUE(Exists("MK.dat"));
  EXPECT_FALSE(Exists("NEW"));
  ASSERT_EQ(unlink(Native("NEW.dat").c_str()), 0);
  ASSERT_EQ(OpenChannel("MK"), 0u);
  std::snprintf(g_cur_file->new_name, sizeof g_cur_file->new_name, "%s", Native("NEW").c_str());
  EXPECT_EQ(Op(CHAN_OP_RENAME), 0u);
  EXPECT_TRUE(Exists("NEW"));
  EXPECT_TRUE(Exists("NEW.dat"));
  EXPECT_FALSE(Exists("MK"));
  EXPECT_FALSE(Exists("MK.dat"));
}

// A key file that does not describe the file's indexes is a damaged file.
TEST_F(BtrieveMultiKeyTest, AKeyFileThatDoesNotMatchTheIndexesEndsTheOpen) {
  ASSERT_EQ(CreateMulti("MK"), 0u);
  ASSERT_EQ(truncate(Native("MK.dat").c_str(), BTR_KEY_DESC), 0);
  EXPECT_EQ(OpenChannel("MK"), ERRF_FAILED | ERRF_PROGRAM_FORMAT);
  EXPECT_EQ(g_cur_chan_ctx.btr_block, nullptr);
}

TEST(BtrieveKeysTest, OnlyKeysTheRecordManagerCanHoldAreCreatable) {
  IsamKeyDescriptor key{};
  key.parts = 1;
  key.part[0] = {0, 4, 0, 0};
  uint8_t d[BTR_KEY_DESC];
  file_btrieve_desc_from_isam(key, d);
  EXPECT_TRUE(file_btrieve_keys_creatable(d, 1, 40));
  EXPECT_FALSE(file_btrieve_keys_creatable(d, 1, 3));  // past the record
  key.part[0].field = 2;
  file_btrieve_desc_from_isam(key, d);
  EXPECT_FALSE(file_btrieve_keys_creatable(d, 1, 40));  // a field of the record
  key.part[0] = {0, 145, 0, 0};
  file_btrieve_desc_from_isam(key, d);
  EXPECT_FALSE(file_btrieve_keys_creatable(d, 1, 400));  // longer than a key area
}

}  // namespace

namespace {

// Restore access (the journal's before-image): the stored record of the
// key 0 that the record behind the key area carries, or of KEY=.
TEST_F(BtrieveMultiKeyTest, RestoreAccessReadsTheStoredRecordOfKey0) {
  ASSERT_EQ(CreateMulti("MK"), 0u);
  ASSERT_EQ(OpenChannel("MK"), 0u);
  auto put = [&](const std::string& rec) {
    std::memset(g_io_buffer, 0, CHAN_KEY_AREA + 2 + 40);
    uint16_t n = static_cast<uint16_t>(rec.size());
    std::memcpy(g_io_buffer + CHAN_KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + CHAN_KEY_AREA + 2, rec.data(), rec.size());
  };
  put("C001LYON  stored");
  g_stmt_opcode = local_stmt::WRITE;
  ASSERT_EQ(Op(CHAN_OP_WRITE), 0u);
  put("C001PARIS changed");  // the image a change is about to write
  ASSERT_EQ(Op(CHAN_OP_BEFORE_IMAGE), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + CHAN_KEY_AREA + 2), 16), "C001LYON  stored");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 4), "C001");
  put("C009");
  EXPECT_EQ(Op(CHAN_OP_BEFORE_IMAGE), ERRF_FAILED | ERRF_KEY);
}

}  // namespace
