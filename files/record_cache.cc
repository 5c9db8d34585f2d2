#include "files/record_cache.h"

#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

struct Slot {
  uint32_t at;      // in the arena
  uint32_t length;
};

const OpenFileState* s_owner = nullptr;
std::unordered_map<uint64_t, Slot> s_slots;  // by the record's offset in the file
std::vector<uint8_t> s_arena;
// The span the kept records cover, and whether they all have one length
// and lie on one grid of that length (the classic format's records), so
// that the records a write overlaps are found by their offsets.
uint64_t s_low = ~uint64_t{0};
uint64_t s_high = 0;  // one past the end of the highest
uint32_t s_stride = 0;
uint64_t s_phase = 0;
bool s_grid = true;
// Off the grid (the large format keeps each record and the record number
// in front of it), the kept records by offset, so that a write forgets
// only the ones it overlaps: the writes of a new key's index blocks and
// slot fall between records kept, and forgetting all would leave the
// next READ of what the last WRITE wrote nothing.
std::map<uint64_t, uint32_t> s_order;  // offset -> length
uint32_t s_longest = 0;

void empty() {
  s_slots.clear();
  s_arena.clear();
  s_low = ~uint64_t{0};
  s_high = 0;
  s_stride = 0;
  s_grid = true;
  s_order.clear();
  s_longest = 0;
}

// Leaves the grid: from here on s_order lists every kept record.
void leave_grid() {
  s_grid = false;
  s_order.clear();
  s_longest = 0;
  for (const auto& [offset, slot] : s_slots) {
    s_order.emplace(offset, slot.length);
    if (slot.length > s_longest) s_longest = slot.length;
  }
}

}  // namespace

void rcache_clear() {
  empty();
  s_owner = nullptr;
}

void rcache_drop(const OpenFileState* owner) {
  if (owner == s_owner) rcache_clear();
}

void rcache_begin(const OpenFileState* owner, bool keep) {
  if (keep && owner == s_owner) return;
  if (!s_slots.empty() || !s_arena.empty()) empty();
  s_owner = owner;
}

bool rcache_get(const OpenFileState* owner, uint64_t offset, uint8_t* out, uint32_t length) {
  if (owner != s_owner || s_slots.empty()) return false;
  auto it = s_slots.find(offset);
  if (it == s_slots.end() || it->second.length != length) return false;
  std::memcpy(out, s_arena.data() + it->second.at, length);
  return true;
}

void rcache_forget(const OpenFileState* owner, uint64_t offset, uint64_t length) {
  if (owner != s_owner || s_slots.empty() || length == 0) return;
  const uint64_t end = offset + length < offset ? ~uint64_t{0} : offset + length;
  if (end <= s_low || offset >= s_high) return;  // the index's blocks, the header
  if (!s_grid) {
    // Every record that begins less than the longest length before the
    // span's end and ends after its start.
    auto it = s_order.lower_bound(offset > s_longest ? offset - s_longest : 0);
    while (it != s_order.end() && it->first < end) {
      if (it->first + it->second > offset) {
        s_slots.erase(it->first);
        it = s_order.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  // The grid's records from the one holding offset to the one holding end - 1.
  const uint64_t from = offset > s_phase ? offset - (offset - s_phase) % s_stride : s_phase;
  for (uint64_t at = from; at < end; at += s_stride) {
    s_slots.erase(at);
    if (s_slots.empty()) break;
  }
}

void rcache_put(const OpenFileState* owner, uint64_t offset, const uint8_t* data, uint32_t length) {
  if (owner != s_owner || length == 0) return;
  // What overlaps it agrees with it: read from the same unchanged file, or
  // forgotten by the write that wrote it (file_os_write_at) before it went out.
  s_slots.erase(offset);
  if (s_arena.size() + length > RCACHE_LIMIT) empty();
  try {
    if (s_slots.empty()) {
      s_order.clear();
      s_longest = 0;
      s_stride = length;
      s_phase = offset % length;
      s_grid = true;
    } else if (s_grid && (length != s_stride || offset % s_stride != s_phase)) {
      leave_grid();
    }
    const uint32_t at = static_cast<uint32_t>(s_arena.size());
    s_arena.insert(s_arena.end(), data, data + length);
    s_slots[offset] = Slot{at, length};
    if (!s_grid) {
      s_order[offset] = length;
      if (length > s_longest) s_longest = length;
    }
  } catch (const std::bad_alloc&) {
    // The cache only saves reads: without memory it keeps nothing.
    empty();
    return;
  }
  if (offset < s_low) s_low = offset;
  if (offset + length > s_high) s_high = offset + length;
}
