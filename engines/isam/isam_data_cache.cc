// Blocks of an MSORT or SISAM data file kept in memory beside the node
// images, under the same rule: they hold only while the pair's change
// counter stands still (every writer bumps it before it changes a byte, and
// holds the use lock or the header lock exclusively while it works), and
// our own writes go to the disk first and then into the block. A scan by
// any index then reads each block once instead of each record.
//
// Where the pair's writers announce what they touch (isam_regions.cc) a
// block also carries the stretch counts' sum read before it was read, and
// holds only while they still sum to it.
//
// The blocks are direct-mapped by their number: a data file up to the
// cache's size never evicts, a larger one replaces a block by the one that
// maps onto its slot. Dropping all of them is one generation step.
#include <cstring>
#include <memory>
#include <vector>

#include "engines/isam/isam.h"

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr size_t SLOTS = 8192;  // 32 MB at most, allocated as used

struct Block {
  uint64_t number = 0;
  uint32_t generation = 0;  // 0: never filled
  uint32_t len = 0;         // bytes the file held there when read
  uint32_t stamp = 0;
  std::unique_ptr<uint8_t[]> bytes;
};

std::vector<Block> g_blocks;
uint32_t g_generation = 1;

Block* slot_of(uint64_t number) {
  if (g_blocks.empty()) g_blocks.resize(SLOTS);
  return &g_blocks[number % SLOTS];
}

bool holds(const Block* b, uint64_t number) { return b->generation == g_generation && b->number == number; }

uint32_t stamp_now(uint64_t number) { return isam_regions_stamp(1, number * BLOCK, BLOCK); }

// Held, and untouched by another process since it was read.
bool current(const Block* b, uint64_t number) {
  return holds(b, number) && (!isam_regions_present() || stamp_now(number) == b->stamp);
}

// The block in memory, read from the data file when it is not; null on a
// failed read (the caller reads directly).
Block* fetch(uint64_t number) {
  Block* b = slot_of(number);
  if (current(b, number)) {
    isam_regions_note(1, number * BLOCK, BLOCK, b->stamp);
    return b;
  }
  if (!b->bytes) b->bytes = std::make_unique<uint8_t[]>(BLOCK);
  b->generation = 0;
  const uint32_t stamp = stamp_now(number);
  int64_t n = file_isam_os_read_at(number * BLOCK, b->bytes.get(), BLOCK, 1);
  if (n < 0) return nullptr;
  b->number = number;
  b->len = static_cast<uint32_t>(n);
  b->stamp = stamp;
  b->generation = g_generation;
  return b;
}

}  // namespace

void isam_data_cache_drop() {
  if (++g_generation == 0) {
    // After 2^32 drops every slot's stamp could match again.
    for (Block& b : g_blocks) b.generation = 0;
    g_generation = 1;
  }
}

int64_t isam_data_cache_read(uint64_t offset, uint8_t* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint64_t at = offset + done;
    Block* b = fetch(at / BLOCK);
    // A failed read is the caller's error, never a short record.
    if (b == nullptr) return done == 0 ? file_isam_os_read_at(offset, buf, len, 1) : -1;
    uint32_t in = static_cast<uint32_t>(at % BLOCK);
    if (in >= b->len) break;  // the end of the file
    uint32_t n = std::min(len - done, b->len - in);
    std::memcpy(buf + done, b->bytes.get() + in, n);
    done += n;
    if (b->len < BLOCK) break;
  }
  return done;
}

void isam_data_cache_before_write(uint64_t offset, uint32_t len) {
  if (g_blocks.empty() || len == 0 || !isam_regions_present()) return;
  for (uint64_t number = offset / BLOCK; number <= (offset + len - 1) / BLOCK; ++number) {
    Block* b = slot_of(number);
    if (holds(b, number) && !current(b, number)) b->generation = 0;
  }
}

void isam_data_cache_wrote(uint64_t offset, const uint8_t* buf, uint32_t len, bool ok) {
  if (g_blocks.empty()) return;
  uint32_t done = 0;
  while (done < len) {
    uint64_t at = offset + done;
    uint32_t in = static_cast<uint32_t>(at % BLOCK);
    uint32_t n = std::min(len - done, BLOCK - in);
    Block* b = slot_of(at / BLOCK);
    if (holds(b, at / BLOCK)) {
      // A block takes the bytes when they continue what it holds; a
      // failed write, or one that leaves a gap, drops it.
      if (ok && in <= b->len) {
        std::memcpy(b->bytes.get() + in, buf + done, n);
        b->len = std::max(b->len, in + n);
        // The host counted the write on both sides of it.
        b->stamp = stamp_now(at / BLOCK);
      } else {
        b->generation = 0;
      }
    }
    done += n;
  }
}
