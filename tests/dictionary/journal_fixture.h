// Fixture of the journal tests: the native fixture's temporary disk, a
// frozen clock in UTC, a current program and line for the trailers, a
// journal opened on "J", and the records read back by the journal reader.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_reader.h"
#include "files/io.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "interpreter/task_id.h"
#include "language/program_store.h"
#include "values/value_cell.h"
#include "tests/files/native_fixture.h"

namespace journal_test {

constexpr time_t FROZEN = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
inline time_t frozen_now() { return FROZEN; }

struct ReadBack {
  int fault = -1;
  uint64_t bad = 0;
  std::vector<JournalRecordView> records;
  std::string bytes;  // keeps the views valid
};

// Fails the next g_fail_count writes with g_fail_errno.
inline int g_fail_errno = 0;
inline int g_fail_count = 0;
inline int fail_writes(LocalFaultPoint point) {
  if (point != LOCAL_FAULT_WRITE || g_fail_count == 0) return 0;
  --g_fail_count;
  return g_fail_errno;
}

inline bool collect(const JournalRecordView& r, void* context) {
  static_cast<ReadBack*>(context)->records.push_back(r);
  return true;
}

class JournalFixture : public native_test::NativeFixture {
 protected:
  void SetUp() override {
    NativeFixture::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    old_now_ = os_set_now_hook(frozen_now);
    chan_session_reset();
    jrn_session_reset();
    g_journal_compression = 0;
    g_stmt_opcode = 0;
    g_resume_opcode = 0;
    g_call_levels.clear();
    SetProgram("TESTPRG", 100);
    ASSERT_EQ(buf_io_reserve(1024), 0);
    file_fault_plan(FAULT_PLAN_NONE, 0);
    g_fail_count = 0;
    old_hook_ = file_local_set_fault_hook(fail_writes);
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("J").c_str());
    // The journal is found by the disk search: a PREFIX disk on the
    // fixture's folder finds its absolute names.
    val_session_free();
    ASSERT_TRUE(val_session_init(1 << 20, 8192, 0));
    ASSERT_EQ(file_state_setup(16), 0);
    prefix_disk_ = disk_;
    prefix_disk_.prefix_or_links = 1;
    prefix_disk_.in_use = 1;
    g_device_table = &prefix_disk_;
    g_device_count = 1;
  }
  void TearDown() override {
    file_local_set_fault_hook(old_hook_);
    file_fault_plan(FAULT_PLAN_NONE, 0);
    jrn_session_reset();
    chan_session_reset();
    g_call_levels.clear();
    os_set_now_hook(old_now_);
    g_device_table = nullptr;
    g_device_count = 0;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    val_session_free();
    NativeFixture::TearDown();
  }
  void FailAtWrite(int e, int count = 1) {
    g_fail_errno = e;
    g_fail_count = count;
  }
  void NoFault() { g_fail_count = 0; }
  // Runs body(t) in n forked tasks with real pauses; each must exit 0
  // (body's result) without an error report.
  template <class F>
  void RunTasks(int n, F body) {
    std::vector<pid_t> children;
    for (int t = 0; t < n; ++t) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        os_set_pause_hook(nullptr);  // real waits for the other tasks' locks
        g_task_no = t + 1;
        const int rc = body(t);
        _exit(rc != 0 ? rc : Exists("J.errlog") ? 3 : 0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  static void SetProgram(const std::string& name, uint16_t line) {
    std::memset(g_program_name, 0, sizeof g_program_name);
    std::memcpy(g_program_name, name.data(), name.size());
    g_program_name_len = static_cast<uint8_t>(name.size());
    g_line_no = line;
  }
  // An empty journal file "J", opened for this task.
  void OpenJournal(const std::string& rel = "J") {
    if (!Exists(rel)) Write(rel, "");
    std::snprintf(g_log_name, sizeof g_log_name, "%s", Path(rel).c_str());
    ASSERT_EQ(jrn_open_journal(Path(rel).c_str()), 1) << std::hex << g_io_status;
  }
  // One record to the journal, as the hooks write them.
  void Journal(const char* type, const std::string& body) {
    g_cur_log = &g_journal_log;
    jrn_write_record(static_cast<uint32_t>(body.size()), type,
                     reinterpret_cast<const uint8_t*>(body.data()), 0);
    g_cur_log = nullptr;
  }
  ReadBack ReadJournal(const std::string& rel = "J") {
    ReadBack r;
    r.bytes = Read(rel);
    r.fault = jrn_read_journal(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(),
                               collect, &r, &r.bad);
    return r;
  }
  static std::string Type(const JournalRecordView& v) { return std::string(v.type, 2); }
  static std::string Body(const JournalRecordView& v) {
    return std::string(reinterpret_cast<const char*>(v.body), v.body_len);
  }
  std::vector<std::string> Types(const ReadBack& r) {
    std::vector<std::string> out;
    for (const auto& v : r.records) out.push_back(Type(v));
    return out;
  }

  OsNowHook old_now_ = nullptr;
  LocalFaultHook old_hook_ = nullptr;
  DeviceEntry prefix_disk_{};
};

}  // namespace journal_test
