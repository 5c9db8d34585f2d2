// Fixture of the keyed file tests: a SORT/DIRECT file opened through the
// local driver, record operations by key, by position and by IND=, the
// key functions, and the node images read back from disk.
#pragma once

#include <string>

#include "files/key_index.h"
#include "files/local_check.h"
#include "local_driver_fixture.h"

namespace keyed_test {

// "k" and i in six digits: keys that sort as their numbers.
inline std::string key_of(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%06d", i);
  return k;
}

class KeyedFixture : public local_test::LocalFixture {
 protected:
  void TearDown() override {
    g_opt_dom_line = 0;
    g_opt_key_given = 0;
    g_opt_ind_given = 0;
    LocalFixture::TearDown();
  }
  // What the checker finds in the file, each finding's text and "; ".
  std::string Damage() {
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name_).c_str(), r));
    std::string out;
    for (const CheckFinding& f : r.findings) out += f.text + "; ";
    return out;
  }
  // Creates and opens name; the state.
  OpenFileState* Make(const std::string& name, uint8_t key, uint32_t rec, uint32_t max) {
    Create(name, FILE_SORT, key, rec, max);
    name_ = name;
    file_ = OpenFile(name);
    EXPECT_NE(file_, nullptr);
    key_len_ = key;
    rec_len_ = rec;
    return file_;
  }
  // The key area of the I/O buffer (zero-padded) and the record after it.
  void Put(const std::string& key, const std::string& record = "") {
    ASSERT_EQ(buf_io_reserve(key_len_ + rec_len_ + 1024), 0);
    std::memset(g_io_buffer, 0, key_len_ + 2 + rec_len_);
    std::memcpy(g_io_buffer, key.data(), std::min<size_t>(key.size(), key_len_));
    uint16_t n = static_cast<uint16_t>(record.size());
    std::memcpy(g_io_buffer + key_len_, &n, 2);
    std::memcpy(g_io_buffer + key_len_ + 2, record.data(), record.size());
  }
  std::string Got() const {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + key_len_, 2);
    std::string r(reinterpret_cast<const char*>(g_io_buffer + key_len_ + 2), n);
    while (!r.empty() && r.back() == '\0') r.pop_back();
    return r;
  }
  std::string CurrentKey() const { return Trim(std::string(reinterpret_cast<const char*>(g_cur_key), key_len_)); }
  static std::string Trim(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  ErrorFlagWord Stmt(uint8_t stmt, uint32_t op, const std::string* key, const std::string& record = "") {
    g_stmt_opcode = stmt;
    g_opt_key_given = key != nullptr ? 1 : 0;
    Put(key != nullptr ? *key : "", record);
    ErrorFlagWord st = Op(op);
    g_opt_key_given = 0;
    return st;
  }
  ErrorFlagWord Write(const std::string& key, const std::string& record) {
    return Stmt(local_stmt::WRITE, CHAN_OP_WRITE, &key, record);
  }
  ErrorFlagWord WriteHeld(const std::string& record) { return Stmt(local_stmt::WRITE, CHAN_OP_WRITE, nullptr, record); }
  ErrorFlagWord ReadKey(const std::string& key, uint8_t stmt = local_stmt::READ) {
    return Stmt(stmt, CHAN_OP_READ_RECORD, &key);
  }
  ErrorFlagWord ReadNext(uint8_t stmt = local_stmt::READ) { return Stmt(stmt, CHAN_OP_READ_RECORD, nullptr); }
  ErrorFlagWord ReadPrev() { return Stmt(local_stmt::PREAD, CHAN_OP_READ_RECORD, nullptr); }
  ErrorFlagWord Remove(const std::string& key) { return Stmt(0, CHAN_OP_REMOVE, &key); }
  ErrorFlagWord ReadInd(uint64_t n) {
    g_opt_ind_given = 1;
    SetPosition(n);
    ErrorFlagWord st = ReadNext();
    g_opt_ind_given = 0;
    return st;
  }
  // KEY( (9), PKY( (16), FKY( (30), LKY( (20): the key, or "" with the status in st.
  std::string KeyOp(uint32_t op, ErrorFlagWord* st = nullptr) {
    g_stmt_opcode = 0;
    ErrorFlagWord s = Op(op);
    if (st != nullptr) *st = s;
    if (s != 0) return "";
    return Trim(std::string(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len));
  }
  uint64_t Position() const { return static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index; }

  KeyedIndexHeader Header() {
    std::string bytes = Read(name_);
    return kih_get(reinterpret_cast<const uint8_t*>(bytes.data()) + file_->block_size);
  }
  std::string Block(uint32_t n) {
    std::string bytes = Read(name_);
    size_t at = static_cast<size_t>(n + 1) * file_->block_size;
    return bytes.size() >= at + file_->block_size ? bytes.substr(at, file_->block_size) : std::string();
  }
  // "parent|child0|key:rec>child key:rec>child ..." of node n, keys trimmed;
  // "free>link" for a free image (link then zeros).
  std::string Node(uint32_t n) {
    std::string b = Block(n);
    if (b.empty()) return "?";
    KeyGeometry g = key_geometry_load(file_);
    KeyNode node;
    if (!key_node_parse(g, key_len_, reinterpret_cast<const uint8_t*>(b.data()), node)) return "bad count";
    std::string out = std::to_string(node.parent) + "|" + std::to_string(node.child0) + "|";
    for (const KeyEntry& e : node.entries) {
      out += " " + Trim(std::string(reinterpret_cast<const char*>(e.key), key_len_)) + ":" +
             std::to_string(e.record) + ">" + std::to_string(e.child);
    }
    // The image must be exactly what the codec builds: zeroed tail included.
    uint8_t built[1024];
    key_node_build(g, key_len_, node, built);
    if (std::memcmp(built, b.data(), g.block_size) != 0) out += " (tail not zero)";
    return out;
  }

  OpenFileState* file_ = nullptr;
  std::string name_;
  uint32_t key_len_ = 0;
  uint32_t rec_len_ = 0;
};

}  // namespace keyed_test
