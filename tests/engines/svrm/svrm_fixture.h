// Helpers of libsvrm's tests: a position block with its calls, the Create
// buffer of a file, and the checker that walks a file's pages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/svrm/svrm_internal.h"
#include "tests/support/test_temp.h"

struct SvrmSegSpec {
  uint16_t pos;  // 1-based, as the Create buffer has it
  uint16_t len;
  uint16_t flags;
  uint8_t ext = 0;
};

// The Create buffer: file description, then one key description per
// segment (keys given as lists of segments; 0x10 is added between them).
inline std::vector<uint8_t> svrm_spec(uint16_t reclen, const std::vector<std::vector<SvrmSegSpec>>& keys,
                                      uint16_t page = 1024) {
  std::vector<uint8_t> b(16, 0);
  svrm_put_le16(b.data(), reclen);
  svrm_put_le16(b.data() + 2, page);
  svrm_put_le16(b.data() + 4, static_cast<uint16_t>(keys.size()));
  for (const auto& key : keys) {
    for (size_t i = 0; i < key.size(); ++i) {
      uint8_t s[16] = {};
      svrm_put_le16(s, key[i].pos);
      svrm_put_le16(s + 2, key[i].len);
      svrm_put_le16(s + 4, static_cast<uint16_t>(key[i].flags | SVRM_KF_EXTENDED | (i + 1 < key.size() ? 0x10 : 0)));
      s[10] = key[i].ext;
      b.insert(b.end(), s, s + 16);
    }
  }
  return b;
}

// One open of a file: its position block and the last call's outputs.
struct Btr {
  uint8_t pb[128] = {};
  std::vector<uint8_t> data = std::vector<uint8_t>(8192, 0);
  uint32_t dlen = 0;
  uint8_t key[255] = {};
  uint8_t klen = 255;

  int call(uint16_t op, int8_t knum, uint32_t len) {
    dlen = len;
    return svrm_call(op, pb, data.data(), &dlen, key, klen, knum);
  }
  int create(const std::string& path, const std::vector<uint8_t>& spec, int8_t mode = -1) {
    memcpy(data.data(), spec.data(), spec.size());
    set_key(path);
    return call(14, mode, static_cast<uint32_t>(spec.size()));
  }
  int open(const std::string& path, int8_t mode = -1) {
    set_key(path);
    return call(0, mode, 0);
  }
  int close() { return call(1, 0, 0); }
  void set_key(const std::string& s) {
    memset(key, 0, sizeof key);
    memcpy(key, s.data(), s.size() < sizeof key ? s.size() : sizeof key);
  }
  void set_key(const uint8_t* k, size_t n) {
    memset(key, 0, sizeof key);
    memcpy(key, k, n);
  }
  int insert(const std::vector<uint8_t>& rec, int8_t k = 0) {
    memcpy(data.data(), rec.data(), rec.size());
    return call(2, k, static_cast<uint32_t>(rec.size()));
  }
  int update(const std::vector<uint8_t>& rec, int8_t k = 0) {
    memcpy(data.data(), rec.data(), rec.size());
    return call(3, k, static_cast<uint32_t>(rec.size()));
  }
  std::vector<uint8_t> record() const { return std::vector<uint8_t>(data.begin(), data.begin() + dlen); }
  uint32_t position() {
    uint8_t save[4];
    memcpy(save, data.data(), 4);
    int st = call(22, 0, 4);
    uint32_t pos = st == 0 ? svrm_le32(data.data()) : 0;
    memcpy(data.data(), save, 4);
    return pos;
  }
  int get_direct(uint32_t pos, int8_t k, uint32_t reclen, bool lock = false) {
    svrm_put_le32(data.data(), pos);
    return call(lock ? 423 : 23, k, reclen);
  }
  int unlock(uint32_t pos) {
    svrm_put_le32(data.data(), pos);
    return call(27, -1, 4);
  }
};

// Walks the file's pages: every live record once in every key, under the
// key built from its bytes, in order; the free chains; the counters.
// Returns "" when clean, else what is wrong.
std::string svrm_check_file(const std::string& path);

// A fixture with a temporary folder of its own; every open of the process
// is reset at the end.
class SvrmDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
  }
  void TearDown() override {
    svrm_fault_writes(0, false);
    svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);
  }
  testsupport::TempDir temp_{"svrm"};  // removed with the fixture, on failure too
  std::string dir_;
};
