// The small INDEXED file the channel benchmarks open: a local header of
// ten 10-byte records in one 512-byte block.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engines/keyindex/local_format.h"
#include "interpreter/channel_types.h"

// Writes the file at path; false when it cannot be written.
inline bool bench_write_indexed_fixture(const std::string& path) {
  uint8_t header[LFH_SIZE + 100] = {};
  LocalFileHeader h{};
  std::memcpy(h.name, "BENCHIDX", 8);
  h.type = FILE_INDEXED;
  h.rec_len = 10;
  h.max_records = 10;
  h.block_size = 512;
  h.block_count = 1;
  lfh_put(header, h);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  close(fd);
  return ok;
}
