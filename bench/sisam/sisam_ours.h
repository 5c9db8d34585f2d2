// Ours in the SISAM pair benchmark: file_sisam_driver driven as the I/O
// statements drive it, with the full lock protocol (a use lock per
// operation, record locks) or LOCKed (no lock call per operation).
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/support/local_disk.h"
#include "bench/sisam/sisam_workload.h"
#include "files/io.h"
#include "engines/isam/isam.h"
#include "files/pair.h"
#include "files/sisam.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace sisam_bench {

// Runs the benchmark's operations by filling the interpreter's global I/O state and calling
// whatever driver g_cur_driver points to. Opening creates the pair and then attaches to it, while
// a second process only attaches. The record operations choose an index and statement opcode where
// they need them, then go through Data, which lays out g_io_buffer, and Op, which makes the call
// and returns its status. The globals point at this object's own state_ and disk_, so the object
// must outlive its use of the driver.
class Ours : public Engine {
 public:
  explicit Ours(bool locked) : locked_(locked) {}
  const char* name() const override { return locked_ ? "ours LOCKed" : "ours"; }
  bool open(const std::string& dir) override {
    Disk(dir);
    IsamCreateBlock block{};
    block.indexes = 3;
    block.rec_len = REC;
    block.node_size = 1024;
    auto key = [](int flags, int start, int len, int type) {
      IsamKeyDescriptor d{};
      d.flags = static_cast<int16_t>(flags);
      d.parts = 1;
      d.part[0] = {static_cast<int16_t>(start), static_cast<int16_t>(len), static_cast<int16_t>(type), 0};
      std::memset(d.name, ' ', sizeof d.name);
      return d;
    };
    // The offsets 0, 10 and 18 must match those the read methods take their keys from. Only the
    // two secondary keys allow duplicates.
    block.keys[0] = key(KEY_LEAD_COMPRESS | KEY_TRAIL_COMPRESS, 0, K1, 0);
    block.keys[1] = key(KEY_DUPLICATES | KEY_DUP_COMPRESS | KEY_LEAD_COMPRESS, 10, K2, 0);
    block.keys[2] = key(KEY_DUPLICATES | KEY_DUP_COMPRESS, 18, K3, 0);
    Select(FILE_SISAM);
    // The create call gets the key layout through sort_table. The block lives on this stack frame,
    // so the pointer is cleared before returning.
    state_.sort_table = reinterpret_cast<uint8_t*>(&block);
    g_cur_driver = file_sisam_driver;
    bool made = Op(CHAN_OP_CREATE) == 0;
    state_.sort_table = nullptr;
    if (!made) return false;
    return Attach();
  }
  // Another process's channel on the pair the parent made.
  bool attach(const std::string& dir) override {
    Disk(dir);
    return Attach();
  }
  // Starts from a fresh state, so nothing left by a create carries over. The reset must come
  // before Select, which fills the same fields.
  bool Attach() {
    state_ = OpenFileState{};
    Select(FILE_SISAM);
    g_cur_driver = file_local_driver;
    if (Op(CHAN_OP_OPEN) != 0) return false;
    // Set after Select, which zeroes the whole context.
    g_cur_chan_ctx.terminator = 0x8A;
    if (Op(CHAN_OP_COMPLETE_OPEN) != 0) return false;
    if (!locked_) return true;
    if (Op(CHAN_OP_LOCK) != 0) return false;
    state_.locked = 1;  // as the LOCK statement marks the file
    return true;
  }
  bool insert(const std::string& r) override {
    g_stmt_opcode = local_stmt::WRITE;
    if (Data(CHAN_OP_WRITE, nullptr, &r) != 0) return false;
    // The durable tier's sync, which the driver itself never does.
    return !durable_ || (fdatasync(state_.data_handle) == 0 && fdatasync(state_.index_handle) == 0);
  }
  bool read_primary(const std::string& r) override {
    Sort("0");
    g_stmt_opcode = local_stmt::READ;
    if (Data(CHAN_OP_READ, r.data(), nullptr) != 0) return false;
    // The record follows the K1 key bytes and a two-byte length, the layout Data uses for writes.
    return std::memcmp(g_io_buffer + K1 + 2, r.data(), REC) == 0;
  }
  bool read_text(const std::string& r) override {
    Sort("1");
    g_stmt_opcode = local_stmt::READ;
    // Compares only the text key, since duplicates mean another record with the same text may come
    // back.
    return Data(CHAN_OP_READ, r.data() + 10, nullptr) == 0 &&
           std::memcmp(g_io_buffer + K1 + 2 + 10, r.data() + 10, K2) == 0;
  }
  bool read_number(const std::string& r) override {
    Sort("2");
    g_stmt_opcode = local_stmt::READ;
    return Data(CHAN_OP_READ, r.data() + 18, nullptr) == 0 && std::memcmp(g_io_buffer + K1 + 2 + 18, r.data() + 18, K3) == 0;
  }
  // Only the first read names the index; the later ones give neither sort nor key and step onward.
  // Any nonzero status ends the count, an error as well as the end of the file.
  uint64_t scan(int index) override {
    char srt[2] = {static_cast<char>('0' + index), 0};
    Sort(srt);
    g_stmt_opcode = local_stmt::READ;
    uint64_t n = 0;
    if (Data(CHAN_OP_READ, nullptr, nullptr) == 0) ++n;
    Sort(nullptr);
    while (Data(CHAN_OP_READ, nullptr, nullptr) == 0) ++n;
    return n;
  }
  bool rewrite(const std::string& old_r, const std::string& new_r) override {
    Sort("0");
    g_stmt_opcode = local_stmt::EXTRACT;
    if (Data(CHAN_OP_READ, old_r.data(), nullptr) != 0) return false;
    // The opcode is switched between the two driver calls, so the read runs as EXTRACT and the
    // replacement as WRITE.
    g_stmt_opcode = local_stmt::WRITE;
    return Data(CHAN_OP_WRITE, nullptr, &new_r) == 0;
  }
  bool update(const std::string& new_r) override {
    Sort("0");
    g_stmt_opcode = local_stmt::EXTRACT;
    if (Data(CHAN_OP_READ, new_r.data(), nullptr) != 0) return false;
    g_stmt_opcode = local_stmt::WRITE;
    return Data(CHAN_OP_WRITE, nullptr, &new_r) == 0;
  }
  bool remove(const std::string& r) override {
    Sort("0");
    return Data(CHAN_OP_REMOVE, r.data(), nullptr) == 0;
  }
  // The checker's depth and leaf fill lines; it takes the pair's use lock
  // shared, which a LOCKed channel holds exclusively.
  std::string shape() override {
    if (locked_) return "";
    std::string out;
    // The callback captures nothing, so it can be passed as a plain function pointer; the output
    // string reaches it through ctx.
    isam_check_pair((dir_ + "/PAIR").c_str(), [](void* ctx, const char* line) {
      if (std::strstr(line, "depth") != nullptr) *static_cast<std::string*>(ctx) += std::string("  ") + line + "\n";
    }, &out);
    return out;
  }
  void close() override {
    if (locked_) {
      state_.locked = 0;
      Op(CHAN_OP_UNLOCK);
    }
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }

 private:
  void Disk(const std::string& dir) {
    dir_ = dir;
    bench_local_disk(&disk_, dir);
  }
  void Select(int type) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    // Marks both files as not open; the zero of a fresh state would be a valid descriptor.
    state_.data_handle = -1;
    state_.index_handle = -1;
    state_.device = &disk_;
    state_.access_kind = ACCESS_LOCAL;
    state_.use_count = 1;
    state_.file_type = static_cast<uint8_t>(type);
    std::snprintf(state_.name, sizeof state_.name, "PAIR");
    state_.name_len = 4;
    file_name_tail(state_.name, state_.name_len, state_.short_name);
    g_cur_file = &state_;
    g_cur_device = &disk_;
    g_cur_file_type = static_cast<uint8_t>(type);
    g_channel_no = 1;
    g_cur_key_len = K1;
    g_cur_rec_len = REC;
  }
  void Sort(const char* name) {
    if (name == nullptr) {
      g_opt_srt_given = 0;
      return;
    }
    // Clearing first keeps the tail of a longer earlier name out of the option.
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    std::memcpy(g_opt_srt, name, std::strlen(name));
    g_opt_srt_given = 1;
  }
  ErrorFlagWord Op(uint32_t op) {
    // Cleared first so that the value returned belongs to this call; callers take 0 as success.
    g_io_status = 0;
    g_io_op = op;
    g_cur_driver();
    return g_io_status;
  }
  // key: KEY= bytes (the channel's key length) or null; record: to write.
  ErrorFlagWord Data(uint32_t op, const char* key, const std::string* record) {
    g_opt_key_given = key != nullptr ? 1 : 0;
    std::memset(g_io_buffer, 0, K1);
    // Picks the key length for the named index: Sort("2") gives '2' - '0' = 2, so KEY_LEN[2] bytes
    // are copied. With no sort given it falls back to the primary, 0.
    int sort = g_opt_srt_given != 0 && g_opt_srt[0] >= '0' && g_opt_srt[0] <= '2' ? g_opt_srt[0] - '0' : 0;
    if (key != nullptr) std::memcpy(g_io_buffer, key, KEY_LEN[sort]);
    g_io_data_len = key == nullptr ? 0 : KEY_LEN[sort];
    if (record != nullptr) {
      uint16_t n = REC;
      std::memcpy(g_io_buffer + K1, &n, 2);
      std::memcpy(g_io_buffer + K1 + 2, record->data(), REC);
    }
    ErrorFlagWord st = Op(op);
    // Options last for one call. The write after an extract relies on this to run without the
    // read's key and sort.
    g_opt_key_given = 0;
    g_opt_srt_given = 0;
    return st;
  }
  bool locked_;
  std::string dir_;
  DeviceEntry disk_{};
  OpenFileState state_{};
};

}  // namespace sisam_bench
