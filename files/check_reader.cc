// The checker's reads through kept chunks (see files/check_reader.h).
#include "files/check_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "files/local_check.h"

// Serves reads of arbitrary ranges by copying out of cached 64 KiB chunks, loading a missing chunk
// on demand. A returned pointer lasts only until that chunk is evicted, so read copies before
// asking for the next.
const uint8_t* CheckReader::chunk(uint64_t index) {
  auto found = kept_.find(index);
  if (found != kept_.end()) return found->second.get();
  uint64_t start = index * CHUNK;
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(CHUNK, size_ - start));
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[CHUNK]);
  ++chunk_reads_;
  if (!file_check_read_at(fd_, size_, start, bytes.get(), length)) return nullptr;
  // Evicts by load order, not last use; a failed read has already returned and evicts nothing.
  if (kept_.size() >= kept_chunks_) {
    kept_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(index);
  return kept_.emplace(index, std::move(bytes)).first->second.get();
}

bool CheckReader::read(uint64_t offset, uint8_t* buffer, uint32_t length) {
  // Testing offset first keeps size_ - offset from wrapping.
  if (offset > size_ || length > size_ - offset) return false;
  while (length > 0) {
    const uint8_t* bytes = chunk(offset / CHUNK);
    if (bytes == nullptr) return false;
    uint32_t within = static_cast<uint32_t>(offset % CHUNK);
    // Offset 65530, length 10: 6 bytes from chunk 0, then 4 from chunk 1.
    uint32_t n = std::min(length, CHUNK - within);
    std::memcpy(buffer, bytes + within, n);
    buffer += n;
    offset += n;
    length -= n;
  }
  return true;
}
