// Fixture of the local driver tests: the native fixture's temporary disk,
// plus driver calls on a working channel context, small files built with
// their headers, and a fault hook that fails chosen system calls.
#pragma once

#include <dirent.h>

#include "files/local_check.h"
#include "files/local_driver.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "native_fixture.h"

namespace local_test {

inline LocalFaultPoint g_fail_point = static_cast<LocalFaultPoint>(0);
inline int g_fail_errno = 0;
inline int g_fail_after = 0;  // calls at the point that still succeed
inline bool g_named_side = false;  // SAVE as on a file system without unnamed files
inline int fault_hook(LocalFaultPoint point) {
  if (point == LOCAL_FAULT_UNNAMED && g_named_side) return EOPNOTSUPP;
  if (point != g_fail_point) return 0;
  if (g_fail_after > 0) {
    --g_fail_after;
    return 0;
  }
  return g_fail_errno;
}

// Makes state current on channel `channel` with a fresh working context
// and the local driver.
inline void select_local(OpenFileState* s, uint16_t channel = 1) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = s;
  g_cur_device = s->device;
  g_cur_driver = file_local_driver;
  g_cur_file_type = s->file_type;
  g_channel_no = channel;
  g_cur_key_len = s->key_len;
  g_cur_rec_len = s->rec_len;
}

class LocalFixture : public native_test::NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    g_stmt_opcode = 0;
    g_opt_siz = 0;
    g_opt_ind_given = 0;
    g_io_state.opt_lock = 0;
    g_opt_key_given = 0;
    spare_ = State("SPARE");
    g_fdt_free_head = spare_;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    g_fail_point = static_cast<LocalFaultPoint>(0);
    g_fail_after = 0;
    g_named_side = false;
    old_hook_ = file_local_set_fault_hook(fault_hook);
  }
  void TearDown() override {
    file_local_set_fault_hook(old_hook_);
    g_fdt_free_head = nullptr;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    g_stmt_opcode = 0;
    g_opt_siz = 0;
    NativeFixture::TearDown();
  }

  void FailAt(LocalFaultPoint point, int e, int after = 0) {
    g_fail_point = point;
    g_fail_errno = e;
    g_fail_after = after;
  }
  void NoFaults() { g_fail_point = static_cast<LocalFaultPoint>(0); }

  // INITFILE of the open file gives back the bytes its create made, which
  // the checker finds sound and empty; the file is open again after it.
  OpenFileState* InitfileGivesBack(const std::string& name, const std::string& fresh) {
    EXPECT_NE(Read(name), fresh);
    EXPECT_EQ(Op(CHAN_OP_INITIALISE), 0u);
    EXPECT_EQ(Read(name), fresh);
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name).c_str(), r));
    for (const CheckFinding& f : r.findings) ADD_FAILURE() << f.text;
    EXPECT_EQ(r.keys, 0u);
    return OpenFile(name);
  }

  void Select(OpenFileState* s, uint16_t channel = 1) { select_local(s, channel); }
  // One driver call on the working context; the status word.
  ErrorFlagWord Op(uint32_t op) {
    g_io_op = op;
    file_local_driver();
    return g_io_status;
  }
  // Creates a classic file through operation 7 and closes it.
  OpenFileState* Create(const std::string& name, uint8_t type, uint8_t key, uint32_t rec,
                        uint32_t max) {
    OpenFileState* s = State(name);
    s->file_type = type;
    s->key_len = key;
    s->rec_len = rec;
    s->max_records = max;
    Select(s);
    EXPECT_EQ(Op(CHAN_OP_CREATE), 0u) << name;
    Op(CHAN_OP_CLOSE);
    return s;
  }
  // Opens through operations 1 and 11 as task `task`; null on failure.
  OpenFileState* OpenFile(const std::string& name, uint16_t task = 0, uint16_t channel = 1) {
    OpenFileState* s = State(name);
    g_task_no = task;
    Select(s, channel);
    if (Op(CHAN_OP_OPEN) != 0) return nullptr;
    if (Op(CHAN_OP_COMPLETE_OPEN) != 0) return nullptr;
    return s;
  }
  // Raw header bytes of a LocalFileHeader followed by `tail` bytes.
  static std::string HeaderBytes(const LocalFileHeader& h, size_t tail = 0) {
    std::string out(LFH_SIZE + tail, '\0');
    lfh_put(reinterpret_cast<uint8_t*>(out.data()), h);
    return out;
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }
  // Record length word and bytes of an unkeyed transfer.
  void PutRecord(const std::string& bytes) {
    ASSERT_EQ(buf_io_reserve(bytes.size() + 2 + 1024), 0);
    uint16_t n = static_cast<uint16_t>(bytes.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, bytes.data(), bytes.size());
  }
  std::string GotRecord() const {
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + 2), n);
  }
  void SetPosition(uint64_t p) {
    g_cur_rec_index = static_cast<uint32_t>(p);
    g_cur_rec_index_hi = static_cast<uint32_t>(p >> 32);
  }

  OpenFileState* spare_ = nullptr;
  LocalFaultHook old_hook_ = nullptr;
};

}  // namespace local_test
