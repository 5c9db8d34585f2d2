// A dictionary on a disk for the benchmarks: channel and file tables of 16,
// the I/O buffer, a local disk "D0" on a new scratch folder under $TMPDIR
// (bench/support/scratch.h: removed when the run ends), and a QKDBD
// there written by the dictionary fixture writer from a table. Aborts the
// program when any of it cannot be made.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/scratch.h"
#include "dictionary/format_table.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "tests/dictionary/qkdbd_writer.h"

// The number of the included block of the format named by 8 blank-filled
// characters, or 0.
inline uint8_t bench_format_block(const char* name) {
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    if (std::memcmp(b->name, name, 8) == 0 && !dict_state_free(b->state[0])) return b->number;
  }
  return 0;
}

// The folder; *dict receives the parsed table.
inline std::string bench_dictionary_disk(DeviceEntry* disk, const std::string& table, dictfix::Dictionary* dict) {
  buf_io_reserve(65536);
  g_fdt_count = 16;
  chan_table_setup(16);
  file_state_setup(16);
  const std::string folder = bench_scratch::make("bench-dict");
  if (folder.empty()) std::abort();
  dictfix::make_disk(disk, folder, 0);
  g_device_table = disk;
  g_device_count = 1;
  std::string error;
  if (!dictfix::parse_table(table, dict, &error) || !dictfix::write_dictionary(folder, *dict).empty()) std::abort();
  // The writer's own device and channel are gone.
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_device = nullptr;
  g_cur_file = nullptr;
  g_channel_no = 0;
  return folder;
}
