// Fixture of the indexed engine tests: pairs built on the local fixture's
// temporary disk, descriptions from short tables, and record writes and
// removals done the way the engine's operations do them (slot, keys in
// every index, record bytes), with the working state loaded as the
// outermost begin of an update bracket loads it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "engines/isam/isam.h"
#include "files/pair.h"
#include "local_driver_fixture.h"

namespace isam_test {

struct PartSpec {
  int start;
  int length;
  int type;
  int field;
};

inline IsamKeyDescriptor Key(int flags, std::initializer_list<PartSpec> parts, const char* name = "") {
  IsamKeyDescriptor d{};
  d.flags = static_cast<int16_t>(flags);
  for (const PartSpec& p : parts) {
    IsamKeyPart& k = d.part[d.parts++];
    k.start = static_cast<int16_t>(p.start);
    k.length = static_cast<int16_t>(p.length);
    k.type = static_cast<int16_t>(p.type);
    k.field = static_cast<int16_t>(p.field);
  }
  std::memset(d.name, ' ', sizeof d.name);
  std::memcpy(d.name, name, std::strlen(name));
  return d;
}

inline std::vector<std::string> g_lines;
inline void collect(void*, const char* line) { g_lines.emplace_back(line); }

class IsamFixture : public local_test::LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    g_isam_error = 0;
    g_isam = {};
  }
  void TearDown() override {
    file_isam_close();
    for (OpenFileState* s : states_) {
      if (s->index_handle > 0) file_isam_os_close(s);
    }
    g_isam = {};
    LocalFixture::TearDown();
  }

  // Builds a pair and leaves the engine loaded on its first index.
  OpenFileState* Build(const std::string& name, int type, int rec_len, const IsamKeyDescriptor& key,
                       int node_size, int counter = 2, uint32_t max_records = 0) {
    OpenFileState* s = State(name);
    s->file_type = static_cast<uint8_t>(type);
    Select(s);
    g_cur_chan_ctx.terminator = 0x8A;
    int rc = file_isam_build(static_cast<uint16_t>(rec_len), &key, max_records,
                             static_cast<uint16_t>(node_size), 0, static_cast<uint8_t>(counter));
    EXPECT_EQ(rc, 0) << "engine error " << g_isam_error;
    return rc == 0 ? s : nullptr;
  }
  IsamFileControl* Control() { return static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block); }

  // Closes the engine view and both files.
  void ClosePair(OpenFileState* s) {
    file_isam_close();
    file_isam_os_close(s);
  }
  // Opens an existing pair through the local open and the engine header.
  OpenFileState* Reopen(const std::string& name, uint16_t task = 0, uint16_t channel = 1) {
    OpenFileState* s = State(name);
    g_task_no = task;
    Select(s, channel);
    g_io_status = 0;
    g_io_op = CHAN_OP_OPEN;
    if (!file_local_open(2)) return nullptr;
    g_cur_chan_ctx.terminator = 0x8A;
    if (file_isam_open_header() != 0) return nullptr;
    return s;
  }

  // A record written as the engine's write does, in crash order: the slot
  // (its counter or list node persisted), the record's bytes, then its key
  // in every index.
  int32_t Add(const std::string& record) {
    IsamFileControl* fc = Control();
    std::string r = record;
    r.resize(fc->rec_len, ' ');
    isam_load(fc, 0);
    int32_t slot = isam_slot_alloc();
    if (slot < 0) return -1;
    // As the engine's write: the record deleted, its keys, then live.
    if (isam_record_write(reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(slot), 0, false) != 0) {
      return -1;
    }
    for (int x = 0; x < fc->indexes; ++x) {
      isam_load(fc, x);
      uint8_t key[ISAM_SAVED_KEY + 1];
      if (file_isam_build_key(reinterpret_cast<const uint8_t*>(r.data()), fc->rec_len, key) != 0) return -1;
      if (isam_insert(key, static_cast<uint32_t>(slot), -1) != 0) return -1;
    }
    isam_load(fc, 0);
    if (isam_record_set_status(static_cast<uint32_t>(slot), true) != 0) return -1;
    return slot;
  }
  // Finds the entry of record `slot` under key in the current index.
  bool Position(const uint8_t* key, uint32_t slot) {
    int r = isam_search(key, 0, 0);
    if (r != 0) return false;
    IsamEntry e;
    for (int guard = 0; guard < 1000000; ++guard) {
      if (isam_current(&e) != 0) return false;
      if (std::memcmp(e.key, key, static_cast<size_t>(g_isam.desc->key_len)) != 0) return false;
      if (e.ptr == slot) return true;
      if (isam_next() != 0) return false;
    }
    return false;
  }
  int Remove(uint32_t slot) {
    IsamFileControl* fc = Control();
    std::vector<uint8_t> rec(fc->rec_len);
    isam_load(fc, 0);
    if (isam_record_read(rec.data(), slot) != 0) return -1;
    // As the engine's delete: dead before its keys go out.
    if (isam_record_set_status(slot, false) != 0) return -1;
    for (int x = 0; x < fc->indexes; ++x) {
      isam_load(fc, x);
      uint8_t key[ISAM_SAVED_KEY + 1];
      if (file_isam_build_key(rec.data(), fc->rec_len, key) != 0) return -1;
      if (!Position(key, slot)) return -1;
      if (isam_delete_current() != 0) return -1;
    }
    isam_load(fc, 0);
    return isam_slot_release(slot);
  }
  IsamCheckResult Check() {
    g_lines.clear();
    IsamEngine saved = g_isam;
    IsamCheckResult r = isam_check_loaded(collect, nullptr);
    g_isam = saved;
    return r;
  }
  std::string Lines() const {
    std::string out;
    for (const std::string& l : g_lines) out += l + "\n";
    return out;
  }
  std::vector<uint8_t> Node(const std::string& rel, uint32_t node, uint32_t size) {
    std::string all = Read(rel);
    size_t at = static_cast<size_t>(node - 1) * size;
    if (all.size() < at + size) return {};
    return std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  }
};

}  // namespace isam_test
