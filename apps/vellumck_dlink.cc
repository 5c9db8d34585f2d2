// vellumck --dlink: the DLINK check and rebuild of a logical file's sort
// file, in a session of its own whose one disk is the dictionary's folder.
#include "apps/vellumck_dlink.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_check.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/control_stack.h"
#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "values/value_cell.h"

namespace {

constexpr uint32_t PARTITION = 1u << 20;
constexpr uint32_t STACK_CELLS = 8192;
constexpr uint32_t CONTROL_BYTES = 4096;
constexpr uint32_t CHANNELS = 16;
constexpr uint32_t IO_BUFFER = 65536;

DeviceEntry s_disk;
std::vector<uint8_t> s_control(CONTROL_BYTES);

// The statement engine, the channels and the dictionary's tables, with
// disk D0 on the folder.
bool start_session(const char* folder) {
  const size_t n = std::strlen(folder);
  if (n == 0 || n > sizeof s_disk.argument) return false;
  val_session_init(PARTITION, STACK_CELLS, 0);
  exec_ctl_init(s_control.data(), CONTROL_BYTES);
  var_heap_init(4);
  exec_token_table_reset();
  exec_hooks_reset();
  exec_engine_words_reset();
  exec_reset_options();
  if (buf_io_reserve(IO_BUFFER) != 0) return false;
  g_fdt_count = CHANNELS;
  if (chan_table_setup(CHANNELS) != 0 || file_state_setup(CHANNELS) != 0) return false;
  std::memset(&s_disk, 0, sizeof s_disk);
  s_disk.device_class = DEVCLASS_DISK;
  s_disk.name[0] = 'D';
  s_disk.name[1] = '0';
  std::memcpy(s_disk.argument, folder, n);
  s_disk.argument_length = static_cast<uint8_t>(n);
  s_disk.driver = file_local_driver;
  s_disk.buffer_size = IO_BUFFER;
  // The sessions' lock layout: the check's and the rebuild's locks meet
  // theirs.
  s_disk.lock_base = IPL_LOCK_BASE;
  s_disk.lock_code_t = 1;
  s_disk.lock_code_d = 1;
  s_disk.in_use = 1;
  g_device_table = &s_disk;
  g_device_count = 1;
  dict_session_reset();
  return dict_format_table_init() && dict_logical_table_init();
}

void print_line(void*, const char* line) { std::printf("  %s\n", line); }

}  // namespace

int vellumck_dlink(const char* folder, const char* link, const char* data, const char* sort, bool rebuild) {
  std::printf("%s: DLINK %s of logical file %s\n", folder, rebuild ? "rebuild" : "check", link);
  if (!start_session(folder)) {
    std::printf("  no session on the folder\n");
    return DLINK_CHECK_UNUSABLE;
  }
  if (const int e = dict_dlink_check_open(link); e != 0) {
    std::printf("  the logical file does not open (error %d)\n", e);
    return DLINK_CHECK_UNUSABLE;
  }
  return dict_dlink_check(data != nullptr ? data : "", sort != nullptr ? sort : "", rebuild, print_line, nullptr);
}
