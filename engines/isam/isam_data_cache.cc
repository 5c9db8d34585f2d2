// Blocks of an MSORT or SISAM data file kept in memory beside the node
// images, under the same rule: they hold only while the pair's change
// counter stands still (every writer bumps it before it changes a byte, and
// holds the use lock or the header lock exclusively while it works), and
// our own writes go to the disk first and then into the block. A scan by
// any index then reads each block once instead of each record.
//
// Where the pair's writers announce what they touch (isam_regions.cc) a
// block also carries, for each 512-byte stretch of it, the stretch's count
// read before the block was read: a record is taken from the block while
// the stretches it lies in still have theirs, so a change to another
// record of the block leaves this one kept.
//
// The blocks are direct-mapped by their number: a data file up to the
// cache's size never evicts, a larger one replaces a block by the one that
// maps onto its slot. Dropping all of them is one generation step.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engines/isam/isam.h"

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr uint32_t STRETCH = 1u << ISAM_REGION_SHIFT;
constexpr uint32_t STRETCHES = BLOCK / STRETCH;
constexpr size_t SLOTS = 8192;  // 32 MB at most, allocated as used

struct Block {
  uint64_t number = 0;
  uint32_t generation = 0;  // 0: never filled
  uint32_t len = 0;         // bytes the file held there when read
  uint8_t kept = 0;         // the stretches whose stamps hold (bit per stretch)
  uint32_t stamp[STRETCHES] = {};
  std::unique_ptr<uint8_t[]> bytes;
};

std::vector<Block> g_blocks;
uint32_t g_generation = 1;

Block* slot_of(uint64_t number) {
  if (g_blocks.empty()) g_blocks.resize(SLOTS);
  return &g_blocks[number % SLOTS];
}

bool holds(const Block* b, uint64_t number) { return b->generation == g_generation && b->number == number; }

uint64_t stretch_at(uint64_t number, uint32_t k) { return number * BLOCK + static_cast<uint64_t>(k) * STRETCH; }

// Stretches first to last of the block held, and untouched by another
// process since they were read.
bool current(const Block* b, uint64_t number, uint32_t first, uint32_t last) {
  if (!holds(b, number)) return false;
  if (!isam_regions_present()) return true;
  for (uint32_t k = first; k <= last; ++k) {
    if (!(b->kept & (1u << k)) || isam_regions_stamp_written(1, stretch_at(number, k), STRETCH) != b->stamp[k]) {
      return false;
    }
  }
  return true;
}

// The block in memory with stretches first to last good, read from the
// data file when they are not; null on a failed read (the caller reads
// directly).
Block* fetch(uint64_t number, uint32_t first, uint32_t last) {
  Block* b = slot_of(number);
  if (current(b, number, first, last)) {
    if (isam_regions_present()) {
      for (uint32_t k = first; k <= last; ++k) isam_regions_note(1, stretch_at(number, k), STRETCH, b->stamp[k]);
    }
    return b;
  }
  if (!b->bytes) b->bytes = std::make_unique<uint8_t[]>(BLOCK);
  b->generation = 0;
  uint32_t stamp[STRETCHES];
  for (uint32_t k = 0; k < STRETCHES; ++k) stamp[k] = isam_regions_stamp(1, stretch_at(number, k), STRETCH);
  // Read as one transfer; a read without the lock notes each stretch.
  const bool tracking = g_isam_regions_tracking;
  g_isam_regions_tracking = false;
  int64_t n = file_isam_os_read_at(number * BLOCK, b->bytes.get(), BLOCK, 1);
  g_isam_regions_tracking = tracking;
  if (n < 0) return nullptr;
  for (uint32_t k = first; k <= last; ++k) isam_regions_note(1, stretch_at(number, k), STRETCH, stamp[k]);
  b->number = number;
  b->len = static_cast<uint32_t>(n);
  std::memcpy(b->stamp, stamp, sizeof stamp);
  b->kept = 0xFF;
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
    uint32_t in = static_cast<uint32_t>(at % BLOCK);
    uint32_t want = std::min(len - done, BLOCK - in);
    Block* b = fetch(at / BLOCK, in / STRETCH, (in + want - 1) / STRETCH);
    // A failed read is the caller's error, never a short record.
    if (b == nullptr) return done == 0 ? file_isam_os_read_at(offset, buf, len, 1) : -1;
    if (in >= b->len) break;  // the end of the file
    uint32_t n = std::min(want, b->len - in);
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
    if (!holds(b, number)) continue;
    // A stretch the write covers in part keeps the rest of its bytes only
    // when they are still the file's.
    const uint64_t from = std::max(offset, number * BLOCK);
    const uint64_t to = std::min(offset + len, (number + 1) * BLOCK);
    for (uint32_t k = static_cast<uint32_t>((from % BLOCK) / STRETCH); k <= ((to - 1) % BLOCK) / STRETCH; ++k) {
      if (!current(b, number, k, k)) b->kept &= static_cast<uint8_t>(~(1u << k));
    }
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
        // The host opened the write's stretches; the change's end closes
        // them. A stretch not good before the write stays so.
        for (uint32_t k = in / STRETCH; k <= (in + n - 1) / STRETCH; ++k) {
          b->stamp[k] = isam_regions_stamp_written(1, stretch_at(at / BLOCK, k), STRETCH);
        }
      } else {
        b->generation = 0;
      }
    }
    done += n;
  }
}
