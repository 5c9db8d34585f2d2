// Test fixture of the native file and lock layers: a temporary disk, a
// device entry on it, open-file states that stand for the files of
// different tasks, and a pause hook that records every pause instead of
// sleeping.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/lock_format.h"
#include "files/native.h"
#include "platform/os_clock.h"
#include "terminal/terminal.h"
#include "tests/support/test_temp.h"
#include "values/memory.h"

namespace native_test {

inline std::vector<uint32_t> g_pauses;
inline void record_pause(uint32_t ms) { g_pauses.push_back(ms); }

class NativeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::memset(&disk_, 0, sizeof disk_);
    std::memcpy(disk_.name, "D0", 2);
    std::snprintf(disk_.argument, sizeof disk_.argument, "%s", dir_.c_str());
    disk_.argument_length = static_cast<uint8_t>(dir_.size());
    disk_.device_class = DEVCLASS_DISK;
    disk_.lock_code_t = 1;
    disk_.lock_code_d = 1;
    old_pause_ = os_set_pause_hook(record_pause);
    g_pauses.clear();
    g_io_status = 0;
    g_task_no = 0;
    g_waitlock = 15;
    g_escape_pending = 0;
    g_channel_no = 1;
    g_cur_file = nullptr;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    lock_session_reset();
  }
  void TearDown() override {
    for (OpenFileState* s : states_) {
      if (s->data_handle >= 0) file_os_close(s);
      delete s;
    }
    os_set_pause_hook(old_pause_);
    g_escape_pending = 0;
    g_cur_file = nullptr;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    lock_session_reset();
    mem_free_all();
  }

  // A fresh state for name on the fixture's disk.
  OpenFileState* State(const std::string& name, DeviceEntry* device = nullptr) {
    auto* s = new OpenFileState{};
    s->data_handle = -1;
    s->index_handle = -1;
    s->device = device != nullptr ? device : &disk_;
    s->access_kind = ACCESS_LOCAL;
    std::snprintf(s->name, sizeof s->name, "%s", name.c_str());
    s->name_len = static_cast<uint8_t>(name.size());
    file_name_tail(s->name, s->name_len, s->short_name);
    states_.push_back(s);
    return s;
  }
  // Opens name as task `task` in mode (1 exclusive, 2 shared, 3 create).
  OpenFileState* Open(const std::string& name, int mode, uint16_t task) {
    OpenFileState* s = State(name);
    g_task_no = task;
    g_io_status = 0;
    if (!file_os_open(s, mode)) return nullptr;
    return s;
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::string p = Path(rel);
    std::string parent = p.substr(0, p.rfind('/'));
    std::string cmd = "mkdir -p '" + parent + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return stat(Path(rel).c_str(), &st) == 0;
  }
  // Would another handle be refused a lock of this type over the range?
  bool HeldElsewhere(const std::string& rel, uint64_t offset, uint64_t length, bool write) {
    int fd = open(Path(rel).c_str(), O_RDWR | O_CLOEXEC);
    int r = lock_os_probe(fd, offset, length, write ? 2 : 1);
    close(fd);
    return r == 1;
  }

  testsupport::TempDir temp_{"native"};  // removed with the fixture, on failure too
  std::string dir_;
  DeviceEntry disk_;
  std::vector<OpenFileState*> states_;
  OsPauseHook old_pause_ = nullptr;
};

}  // namespace native_test
