// The checker's reads of the file it checks. A damaged file can name the
// same block from thousands of places (a directory page named by every
// entry of another, say), and reading it again each time makes a check
// take minutes on a file of kilobytes; so what was read is kept, in
// aligned chunks, and each chunk is read from the file once while it is
// kept. A bounded number of chunks is kept, so a check of a file of
// gigabytes does not hold it whole in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

class CheckReader {
 public:
  static constexpr uint32_t CHUNK = 64 * 1024;
  static constexpr size_t KEPT_CHUNKS = 1024;  // 64 MiB

  CheckReader(int fd, uint64_t size, size_t kept_chunks = KEPT_CHUNKS)
      : fd_(fd), size_(size), kept_chunks_(kept_chunks > 0 ? kept_chunks : 1) {}
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Reads length bytes at offset: false unless all of them lie inside the
  // file and are read.
  bool read(uint64_t offset, uint8_t* buffer, uint32_t length);
  // Chunks read from the file so far.
  uint64_t chunk_reads() const { return chunk_reads_; }

 private:
  const uint8_t* chunk(uint64_t index);

  int fd_;
  uint64_t size_;
  size_t kept_chunks_;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> kept_;
  std::deque<uint64_t> order_;  // kept chunks, oldest first
  uint64_t chunk_reads_ = 0;
};
