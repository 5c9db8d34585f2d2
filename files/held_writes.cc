// The held record writes: kept in the order held, found by file and
// offset. A record written again while held replaces its bytes in place.
#include "files/held_writes.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

uint8_t g_hold_record_writes = 0;

namespace {

struct Entry {
  OpenFileState* state;
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<Entry> g_entries;
using Place = std::pair<const OpenFileState*, uint64_t>;
std::map<Place, uint32_t> g_by_place;
uint64_t g_bytes = 0;
uint32_t g_longest = 0;
uint64_t g_puts = 0;

// The entries of state that may overlap [offset, offset + length): those
// that start less than the longest entry before it, up to its end.
template <class F>
void each_overlapping(const OpenFileState* state, uint64_t offset, uint32_t length, F f) {
  const uint64_t from = offset > g_longest ? offset - g_longest : 0;
  for (auto it = g_by_place.lower_bound({state, from}); it != g_by_place.end(); ++it) {
    if (it->first.first != state || it->first.second >= offset + length) break;
    const Entry& e = g_entries[it->second];
    if (e.offset + e.bytes.size() > offset) f(e);
  }
}

}  // namespace

bool held_put(OpenFileState* state, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return true;
  bool exact = false;
  bool other = false;
  each_overlapping(state, offset, length, [&](const Entry& e) {
    if (e.offset == offset && e.bytes.size() == length) {
      exact = true;
    } else {
      other = true;
    }
  });
  if (other) return false;
  if (exact) {
    Entry& e = g_entries[g_by_place[{state, offset}]];
    std::memcpy(e.bytes.data(), bytes, length);
    ++g_puts;
    return true;
  }
  g_entries.push_back(Entry{state, offset, std::vector<uint8_t>(bytes, bytes + length)});
  g_by_place[{state, offset}] = static_cast<uint32_t>(g_entries.size() - 1);
  g_bytes += length;
  if (length > g_longest) g_longest = length;
  ++g_puts;
  return true;
}

bool held_any() { return !g_entries.empty(); }

uint64_t held_bytes() { return g_bytes; }

uint64_t held_puts() { return g_puts; }

bool held_by(const OpenFileState* state) {
  if (g_entries.empty()) return false;
  auto it = g_by_place.lower_bound({state, 0});
  return it != g_by_place.end() && it->first.first == state;
}

void held_overlay(const OpenFileState* state, uint64_t offset, uint8_t* buffer, uint32_t length) {
  if (g_entries.empty() || length == 0) return;
  each_overlapping(state, offset, length, [&](const Entry& e) {
    const uint64_t from = e.offset > offset ? e.offset : offset;
    const uint64_t end_e = e.offset + e.bytes.size();
    const uint64_t end_r = offset + length;
    const uint64_t to = end_e < end_r ? end_e : end_r;
    if (to > from) std::memcpy(buffer + (from - offset), e.bytes.data() + (from - e.offset), to - from);
  });
}

uint32_t held_count() { return static_cast<uint32_t>(g_entries.size()); }

HeldWrite held_at(uint32_t i) {
  const Entry& e = g_entries[i];
  return HeldWrite{e.state, e.offset, e.bytes.data(), static_cast<uint32_t>(e.bytes.size())};
}

void held_clear() {
  g_entries.clear();
  g_by_place.clear();
  g_bytes = 0;
  g_longest = 0;
}
