#include "files/record_cache.h"

#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace {

struct Slot {
  uint32_t at;      // in the arena
  uint32_t length;
};

// The kept records by their offsets in the file: one open table of
// offsets and slots, so that a READ's lookup touches one line of it (a
// scan looks up every record, in the large format its number too).
class SlotTable {
 public:
  const Slot* find(uint64_t offset) const {
    if (used_ == 0) return nullptr;
    for (size_t i = home(offset);; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (c.offset == offset) return &c.slot;
      if (c.offset == EMPTY) return nullptr;
    }
  }
  void erase(uint64_t offset) {
    if (used_ == 0) return;
    for (size_t i = home(offset);; i = (i + 1) & mask_) {
      Cell& c = cells_[i];
      if (c.offset == offset) {
        c.offset = GONE;
        --used_;
        ++gone_;
        return;
      }
      if (c.offset == EMPTY) return;
    }
  }
  // Throws std::bad_alloc when the table cannot grow.
  void put(uint64_t offset, Slot slot) {
    erase(offset);
    if ((used_ + gone_ + 1) * 2 > cells_.size()) rebuild();
    for (size_t i = home(offset);; i = (i + 1) & mask_) {
      Cell& c = cells_[i];
      if (c.offset == EMPTY || c.offset == GONE) {
        if (c.offset == GONE) --gone_;
        c = Cell{offset, slot};
        ++used_;
        return;
      }
    }
  }
  void clear() {
    if (used_ == 0 && gone_ == 0) return;
    for (Cell& c : cells_) c.offset = EMPTY;
    used_ = gone_ = 0;
  }
  bool empty() const { return used_ == 0; }
  template <typename F>
  void each(F f) const {
    for (const Cell& c : cells_) {
      if (c.offset != EMPTY && c.offset != GONE) f(c.offset, c.slot);
    }
  }

 private:
  // No record lies at either offset: they are past every file position.
  static constexpr uint64_t EMPTY = ~uint64_t{0};
  static constexpr uint64_t GONE = ~uint64_t{0} - 1;
  struct Cell {
    uint64_t offset;
    Slot slot;
  };
  size_t home(uint64_t offset) const { return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }
  void rebuild() {
    size_t size = 16;
    while (size < (used_ + 1) * 4) size *= 2;
    std::vector<Cell> fresh(size, Cell{EMPTY, Slot{}});
    std::vector<Cell> old;
    old.swap(cells_);
    cells_.swap(fresh);
    mask_ = size - 1;
    shift_ = 64;
    for (size_t s = size; s > 1; s /= 2) --shift_;
    used_ = gone_ = 0;
    for (const Cell& c : old) {
      if (c.offset == EMPTY || c.offset == GONE) continue;
      for (size_t i = home(c.offset);; i = (i + 1) & mask_) {
        if (cells_[i].offset == EMPTY) {
          cells_[i] = c;
          ++used_;
          break;
        }
      }
    }
  }
  std::vector<Cell> cells_;
  size_t mask_ = 0;
  unsigned shift_ = 63;
  size_t used_ = 0;
  size_t gone_ = 0;
};

const OpenFileState* s_owner = nullptr;
SlotTable s_slots;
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
  ++g_rcache_stamp;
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
  s_slots.each([](uint64_t offset, const Slot& slot) {
    s_order.emplace(offset, slot.length);
    if (slot.length > s_longest) s_longest = slot.length;
  });
}

}  // namespace

uint64_t g_rcache_stamp = 1;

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
  ++g_rcache_stamp;
  s_owner = owner;
}

bool rcache_get(const OpenFileState* owner, uint64_t offset, uint8_t* out, uint32_t length) {
  if (owner != s_owner || s_slots.empty()) return false;
  const Slot* slot = s_slots.find(offset);
  if (slot == nullptr || slot->length != length) return false;
  std::memcpy(out, s_arena.data() + slot->at, length);
  return true;
}

void rcache_find_many(const OpenFileState* owner, const uint64_t* offsets, uint32_t n, uint32_t length,
                      const uint8_t** out) {
  const bool kept = owner == s_owner && !s_slots.empty();
  for (uint32_t i = 0; i < n; ++i) {
    const Slot* slot = kept ? s_slots.find(offsets[i]) : nullptr;
    out[i] = slot != nullptr && slot->length == length ? s_arena.data() + slot->at : nullptr;
  }
}

void rcache_forget(const OpenFileState* owner, uint64_t offset, uint64_t length) {
  if (owner != s_owner || s_slots.empty() || length == 0) return;
  const uint64_t end = offset + length < offset ? ~uint64_t{0} : offset + length;
  if (end <= s_low || offset >= s_high) return;  // the index's blocks, the header
  ++g_rcache_stamp;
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
  ++g_rcache_stamp;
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
    s_slots.put(offset, Slot{at, length});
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
