// One damaged pair image through the indexed engine: shared by the fuzz
// target fuzz/isam_pair.cc and the replay of its corpus in the files tests.
//
// Input: two bytes (big-endian) giving the length of the index file's
// image, the index file's bytes, then the data file's bytes. The engine
// opens the pair, the checker reads it whole, every index is walked both
// ways and searched, and one record is written and removed again. Nothing
// may crash, trip a sanitizer or hang; errors are expected.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engines/isam/isam.h"
#include "interpreter/channel.h"

inline void isam_fuzz_one(const uint8_t* data, size_t size, const std::string& dir) {
  if (size < 2) return;
  size_t split = static_cast<size_t>(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  if (split > size) split = size;
  std::string index_path = dir + "/F";
  std::string data_path = dir + "/F.dat";
  for (int part = 0; part < 2; ++part) {
    const std::string& path = part == 0 ? index_path : data_path;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const uint8_t* from = part == 0 ? data : data + split;
    size_t n = part == 0 ? split : size - split;
    if (n > 0 && write(fd, from, n) != static_cast<ssize_t>(n)) {
      close(fd);
      return;
    }
    close(fd);
  }
  OpenFileState state{};
  state.data_handle = open(index_path.c_str(), O_RDWR | O_CLOEXEC);
  state.index_handle = open(data_path.c_str(), O_RDWR | O_CLOEXEC);
  state.os_kind = 6;
  ChannelContext saved = g_cur_chan_ctx;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = &state;
  uint8_t head[ISAM_HEADER_READ] = {};
  if (pread(state.data_handle, head, sizeof head, 0) > 0) {
    int type = file_isam_os_detect_type(head, sizeof head);
    state.file_type = static_cast<uint8_t>(type < 0 ? 0 : type);
  }
  if (file_isam_open_header() == 0) {
    IsamFileControl* fc = g_isam.fc;
    isam_check_loaded(nullptr, nullptr);
    isam_record_count();
    for (int x = 0; x < fc->indexes; ++x) {
      isam_load(fc, x);
      if (isam_first() == 0) {
        for (int i = 0; i < 20000 && isam_next() == 0; ++i) {
        }
      }
      if (isam_last() == 0) {
        for (int i = 0; i < 20000 && isam_previous() == 0; ++i) {
        }
      }
      uint8_t key[ISAM_SAVED_KEY + 1] = {};
      isam_search(key, 0, 0);
    }
    // A write and a removal on whatever the file holds.
    std::string record(fc->rec_len, 'Q');
    isam_load(fc, 0);
    int32_t slot = isam_slot_alloc();
    if (slot > 0 && isam_record_write(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(slot)) == 0) {
      uint8_t key[ISAM_SAVED_KEY + 1] = {};
      if (fc->indexes > 0 && file_isam_build_key(reinterpret_cast<const uint8_t*>(record.data()), fc->rec_len, key) == 0 &&
          isam_insert(key, static_cast<uint32_t>(slot), -1) == 0 && isam_search(key, 0, 0) == 0) {
        isam_delete_current();
      }
      isam_slot_release(static_cast<uint32_t>(slot));
    }
    if (fc->indexes > 1) file_isam_remove_description(1);
    file_isam_close();
  }
  close(state.data_handle);
  close(state.index_handle);
  g_cur_chan_ctx = saved;
  g_cur_file = nullptr;
  g_isam = {};
}
