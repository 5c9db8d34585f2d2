// What another process's change touched: the stretch counts every writer
// moves around each write (the host calls isam_regions_bump), the stamps
// kept images carry, and the notes a read without the lock takes of
// everything it read, so that at its end it can tell whether a change
// that ran meanwhile touched any of it.
//
// A read without the lock stands when, looking first at the changes in
// progress and then at the stretches, no change is in progress and every
// stretch it read still has the count it saw before reading it: at that
// first look everything it read was the pair as it stood, whole.
#include <sched.h>

#include <atomic>

#include "engines/isam/isam.h"

bool g_isam_regions_tracking = false;

namespace {

// The map of the pair loaded last (asked again at every load: the host
// unmaps it at the pair's close).
IsamChangeMap g_map = {};
bool g_present = false;

struct Note {
  int selector;
  uint64_t offset;
  uint32_t length;
  uint32_t stamp;
};
constexpr int NOTES = 64;
Note g_notes[NOTES];
int g_note_count = 0;
bool g_untracked = false;

uint32_t bucket(int selector, uint64_t stretch) {
  uint64_t h = (stretch * 2 + static_cast<uint64_t>(selector)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 50) & (ISAM_REGION_BUCKETS - 1);
}

template <class F>
void each_bucket(int selector, uint64_t offset, uint32_t length, F f) {
  if (length == 0 || (selector != 0 && selector != 1)) return;
  const uint64_t last = (offset + length - 1) >> ISAM_REGION_SHIFT;
  for (uint64_t s = offset >> ISAM_REGION_SHIFT; s <= last; ++s) f(bucket(selector, s));
}

uint32_t stamp_of(const IsamChangeMap& map, int selector, uint64_t offset, uint32_t length) {
  uint32_t sum = 0;
  each_bucket(selector, offset, length,
              [&](uint32_t b) { sum += map.regions[b].load(std::memory_order_acquire); });
  return sum;
}

bool unchanged() {
  for (int i = 0; i < g_note_count; ++i) {
    const Note& n = g_notes[i];
    if (stamp_of(g_map, n.selector, n.offset, n.length) != n.stamp) return false;
  }
  return true;
}

constexpr int WRITER_ROUNDS = 32;

}  // namespace

void isam_regions_bump(const IsamChangeMap& map, int selector, uint64_t offset, uint32_t length) {
  if (map.regions == nullptr) return;
  each_bucket(selector, offset, length,
              [&](uint32_t b) { map.regions[b].fetch_add(1, std::memory_order_seq_cst); });
}

void isam_regions_load(IsamFileControl* fc) {
  g_map = IsamChangeMap{};
  g_present = fc != nullptr && fc->pair != nullptr && g_isam_host.change_map != nullptr &&
              g_isam_host.change_map(fc->pair, &g_map) && g_map.regions != nullptr && g_map.announced != nullptr &&
              g_map.writers != nullptr;
  if (!g_present) g_map = IsamChangeMap{};
}

void isam_regions_forget() {
  g_map = IsamChangeMap{};
  g_present = false;
  isam_regions_track(false);
}

bool isam_regions_present() { return g_present; }

uint32_t isam_regions_announced() {
  return g_present ? g_map.announced->load(std::memory_order_acquire) : 0;
}

void isam_regions_announce(IsamFileControl* fc) {
  isam_regions_load(fc);
  if (g_present) g_map.announced->fetch_add(1, std::memory_order_seq_cst);
}

uint32_t isam_regions_stamp(int selector, uint64_t offset, uint32_t length) {
  return g_present ? stamp_of(g_map, selector, offset, length) : 0;
}

void isam_regions_note(int selector, uint64_t offset, uint32_t length, uint32_t stamp) {
  if (!g_isam_regions_tracking) return;
  if (selector != 0 && selector != 1) {
    g_untracked = true;
    return;
  }
  if (g_note_count >= NOTES) {
    g_untracked = true;
    return;
  }
  g_notes[g_note_count++] = Note{selector, offset, length, stamp};
}

void isam_regions_untracked() {
  if (g_isam_regions_tracking) g_untracked = true;
}

void isam_regions_track(bool on) {
  g_isam_regions_tracking = on && g_present;
  g_note_count = 0;
  g_untracked = false;
}

bool isam_regions_confirm() {
  if (!g_isam_regions_tracking || g_untracked || !g_present) return false;
  // Whatever the read took from the files is done before these loads.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A change in progress takes its writer a few microseconds: the read
  // gives way to it a little (unless it already touched what the read
  // took), then looks.
  for (int round = 0; g_map.writers->load(std::memory_order_seq_cst) != 0; ++round) {
    if (round >= WRITER_ROUNDS || !unchanged()) return false;
    sched_yield();
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return unchanged();
}
