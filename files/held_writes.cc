// The held record writes: kept in the order held, found by file and
// offset. A record written again while held replaces its bytes in place.
#include "files/held_writes.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

uint8_t g_hold_record_writes = 0;

namespace {

// The bytes live in one arena, in the order held; a record held again
// overwrites its own bytes there.
struct Entry {
  OpenFileState* state;
  uint64_t offset;
  size_t at;  // in g_arena
  uint32_t length;
};

std::vector<Entry> g_entries;
std::vector<uint8_t> g_arena;
using Place = std::pair<const OpenFileState*, uint64_t>;
std::map<Place, uint32_t> g_by_place;
// The files that hold writes, in the order of their first (a few at most).
std::vector<OpenFileState*> g_states;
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
    if (e.offset + e.length > offset) f(e);
  }
}

}  // namespace

bool held_put(OpenFileState* state, uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return true;
  const Entry* exact = nullptr;
  bool other = false;
  each_overlapping(state, offset, length, [&](const Entry& e) {
    if (e.offset == offset && e.length == length) {
      exact = &e;
    } else {
      other = true;
    }
  });
  if (other) return false;
  if (exact != nullptr) {
    std::memcpy(g_arena.data() + exact->at, bytes, length);
    ++g_puts;
    return true;
  }
  const size_t at = g_arena.size();
  g_arena.insert(g_arena.end(), bytes, bytes + length);
  g_entries.push_back(Entry{state, offset, at, length});
  g_by_place.emplace(Place{state, offset}, static_cast<uint32_t>(g_entries.size() - 1));
  if (!held_by(state)) g_states.push_back(state);
  if (length > g_longest) g_longest = length;
  ++g_puts;
  return true;
}

bool held_any() { return !g_entries.empty(); }

uint64_t held_bytes() { return g_arena.size(); }

uint64_t held_puts() { return g_puts; }

bool held_by(const OpenFileState* state) {
  for (const OpenFileState* s : g_states) {
    if (s == state) return true;
  }
  return false;
}

void held_overlay(const OpenFileState* state, uint64_t offset, uint8_t* buffer, uint32_t length) {
  if (length == 0 || !held_by(state)) return;
  each_overlapping(state, offset, length, [&](const Entry& e) {
    const uint64_t from = e.offset > offset ? e.offset : offset;
    const uint64_t end_e = e.offset + e.length;
    const uint64_t end_r = offset + length;
    const uint64_t to = end_e < end_r ? end_e : end_r;
    if (to > from) std::memcpy(buffer + (from - offset), g_arena.data() + e.at + (from - e.offset), to - from);
  });
}

uint32_t held_count() { return static_cast<uint32_t>(g_entries.size()); }

uint32_t held_file_count() { return static_cast<uint32_t>(g_states.size()); }

OpenFileState* held_file_at(uint32_t i) { return g_states[i]; }

HeldWrite held_at(uint32_t i) {
  const Entry& e = g_entries[i];
  return HeldWrite{e.state, e.offset, g_arena.data() + e.at, e.length};
}

void held_clear() {
  g_entries.clear();
  g_arena.clear();
  g_by_place.clear();
  g_states.clear();
  g_longest = 0;
}
