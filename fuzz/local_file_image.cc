// Fuzz target: any bytes taken as a local file (classic keyed, large
// format, SERIAL or anything else) are checked by the on-disk checker,
// then opened through the local driver and walked: reads in key order
// both ways, the key functions, reads by key and by record number, a
// write and a remove. Nothing may crash, hang or overrun, whatever the
// image holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/io.h"
#include "fuzz/support/fuzz_temp.h"
#include "files/local_check.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

std::string g_dir;
DeviceEntry g_disk;

// Runs one driver operation: the code goes in through g_io_op and the result comes back in
// g_io_status. Callers treat 0 as success, which is what keeps the read loops below going.
ErrorFlagWord op(uint32_t code) {
  g_io_op = code;
  g_cur_driver();
  return g_io_status;
}

// Clearing the whole buffer first pads a short key with zero bytes and removes what an earlier
// operation left there. A key longer than g_cur_key_len is cut: with a key length of 4, "k000005"
// goes in as "k000".
void put_key(const char* key) {
  std::memset(g_io_buffer, 0, g_io_buffer_cap);
  std::memcpy(g_io_buffer, key, std::min<size_t>(std::strlen(key), g_cur_key_len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Done for the first input only; the folder and the device entry then serve every later input in
  // the process.
  if (g_dir.empty()) {
    g_dir = fz_temp_folder("image");
    std::snprintf(g_disk.argument, sizeof g_disk.argument, "%s", g_dir.c_str());
    g_disk.argument_length = static_cast<uint8_t>(g_dir.size());
    g_disk.device_class = DEVCLASS_DISK;
    g_disk.lock_code_t = 1;
    g_disk.lock_code_d = 1;
    g_waitlock = 0;
  }
  if (size > (1u << 20)) return 0;
  std::string path = g_dir + "/IMAGE";
  // O_TRUNC matters because all inputs share this path: without it, a short image would keep the
  // tail of a longer one before it.
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);

  CheckReport report;
  file_check_path(path.c_str(), report);

  if (buf_io_reserve(70000) != 0) std::abort();
  OpenFileState state{};
  // -1 marks a handle as not open, which the test before the last file_os_close relies on.
  state.data_handle = -1;
  state.index_handle = -1;
  state.device = &g_disk;
  state.access_kind = ACCESS_LOCAL;
  state.use_count = 1;
  std::snprintf(state.name, sizeof state.name, "IMAGE");
  state.name_len = 5;
  file_name_tail(state.name, state.name_len, state.short_name);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = &state;
  g_cur_device = &g_disk;
  g_cur_driver = file_local_driver;
  g_channel_no = 1;
  g_opt_siz = 0;
  g_opt_ind_given = 0;
  g_opt_key_given = 0;
  if (op(CHAN_OP_OPEN) == 0 && op(CHAN_OP_COMPLETE_OPEN) == 0) {
    bool keyed = g_cur_key_len != 0;
    g_stmt_opcode = local_stmt::READ;
    // The limit ends the walk even when a damaged image keeps yielding records.
    for (int i = 0; i < 300 && op(CHAN_OP_READ_RECORD) == 0; ++i) {
    }
    g_stmt_opcode = local_stmt::PREAD;
    for (int i = 0; i < 50 && op(CHAN_OP_READ_RECORD) == 0; ++i) {
    }
    if (keyed) {
      g_stmt_opcode = 0;
      // Results are ignored here, so a failing key function does not stop the ones after it.
      for (uint32_t code : {CHAN_OP_FIRST_KEY, CHAN_OP_LAST_KEY, CHAN_OP_NEXT_KEY, CHAN_OP_PREVIOUS_KEY,
                            CHAN_OP_RECORD_INDEX}) {
        op(code);
      }
      for (const char* key : {"", "m", "zzzz", "k000005"}) {
        g_stmt_opcode = local_stmt::READ;
        g_opt_key_given = 1;
        put_key(key);
        op(CHAN_OP_READ_RECORD);
      }
      g_stmt_opcode = local_stmt::WRITE;
      g_opt_key_given = 1;
      put_key("fuzz");
      op(CHAN_OP_WRITE);
      g_stmt_opcode = 0;
      put_key("k000003");
      op(CHAN_OP_REMOVE);
      g_opt_key_given = 0;
    } else {
      g_stmt_opcode = local_stmt::WRITE;
      std::memset(g_io_buffer, 0, 16);
      g_io_buffer[0] = 3;
      op(CHAN_OP_WRITE);
    }
    g_opt_ind_given = 1;
    // Each number is split into 32-bit halves: 7 gives low 7 and high 0, while ~0 sets every bit
    // in both.
    for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{999}, ~uint64_t{0}}) {
      g_stmt_opcode = local_stmt::READ;
      g_cur_rec_index = static_cast<uint32_t>(n);
      g_cur_rec_index_hi = static_cast<uint32_t>(n >> 32);
      op(CHAN_OP_READ_RECORD);
    }
    g_opt_ind_given = 0;
    op(CHAN_OP_END_OF_USE);
  }
  // Sent even when the open failed; a data handle still open afterwards is closed directly.
  op(CHAN_OP_CLOSE);
  if (state.data_handle >= 0) file_os_close(&state);
  return 0;
}
