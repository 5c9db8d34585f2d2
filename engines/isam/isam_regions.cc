// What another process's change touched: the stretch counts every writer
// moves around each change (the host calls isam_regions_open before each
// write and isam_regions_close at the change's end), the stamps kept
// images carry, and the notes a read without the lock takes of everything
// it read, so that at its end it can tell whether a change that ran
// meanwhile touched any of it.
//
// Writers of a pair take turns (the use byte exclusively, or the header
// lock alone), so a count is odd exactly while the change in progress has
// written, or is writing, a stretch of its bucket: its first write there
// makes it odd, and its end makes it even again, after its last byte.
// A read without the lock stands when every stretch it read is even and
// still has the count it saw before reading it: no write reached it from
// before the read until now, and no change in progress had touched it, so
// what it read is the pair as it stands now, with whatever change is in
// progress not yet begun there.
//
// A writer that dies inside a change leaves its counts odd (and the
// changes in progress up): the next writer finds that out under the use
// byte and evens them (isam_regions_repair), which also tells every kept
// image of them to go.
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

// The buckets this process's change in progress made odd, to be evened
// at its end; when they do not fit, the change says so in the map's
// untracked word and its end evens every odd bucket of the map (all of
// them are its own).
constexpr int OPENED = 256;
const std::atomic<uint32_t>* g_opened_of = nullptr;  // the regions they belong to
uint32_t g_opened[OPENED];
int g_opened_count = 0;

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

// The sum of the counts of the stretches, and whether any is odd.
uint32_t stamp_of(const IsamChangeMap& map, int selector, uint64_t offset, uint32_t length, bool* open = nullptr) {
  uint32_t sum = 0;
  uint32_t odd = 0;
  each_bucket(selector, offset, length, [&](uint32_t b) {
    const uint32_t v = map.regions[b].load(std::memory_order_acquire);
    sum += v;
    odd |= v & 1;
  });
  if (open != nullptr) *open = odd != 0;
  return sum;
}

bool unchanged() {
  for (int i = 0; i < g_note_count; ++i) {
    const Note& n = g_notes[i];
    bool open = false;
    if (stamp_of(g_map, n.selector, n.offset, n.length, &open) != n.stamp || open) return false;
  }
  return true;
}

void even_every_odd(const IsamChangeMap& map) {
  for (uint32_t b = 0; b < ISAM_REGION_BUCKETS; ++b) {
    if (map.regions[b].load(std::memory_order_acquire) & 1) map.regions[b].fetch_add(1, std::memory_order_seq_cst);
  }
}

}  // namespace

void isam_regions_open(const IsamChangeMap& map, int selector, uint64_t offset, uint32_t length) {
  if (map.regions == nullptr) return;
  if (g_opened_of != map.regions && g_opened_count != 0) {
    // Another pair's change of this process is still open: this one
    // cannot list its buckets.
    map.untracked->store(1, std::memory_order_seq_cst);
  }
  each_bucket(selector, offset, length, [&](uint32_t b) {
    // Odd: this change made it so already (no other change runs).
    if (map.regions[b].load(std::memory_order_acquire) & 1) return;
    map.regions[b].fetch_add(1, std::memory_order_seq_cst);
    if (g_opened_count == 0) g_opened_of = map.regions;
    if (g_opened_of == map.regions && g_opened_count < OPENED) {
      g_opened[g_opened_count++] = b;
    } else {
      map.untracked->store(1, std::memory_order_seq_cst);
    }
  });
}

void isam_regions_close(const IsamChangeMap& map) {
  if (map.regions == nullptr) return;
  if (g_opened_of == map.regions) {
    for (int i = 0; i < g_opened_count; ++i) {
      std::atomic<uint32_t>& c = map.regions[g_opened[i]];
      if (c.load(std::memory_order_acquire) & 1) c.fetch_add(1, std::memory_order_seq_cst);
    }
    g_opened_count = 0;
    g_opened_of = nullptr;
  }
  if (map.untracked->load(std::memory_order_acquire) != 0) {
    even_every_odd(map);
    map.untracked->store(0, std::memory_order_seq_cst);
  }
}

void isam_regions_repair(const IsamChangeMap& map) {
  if (map.regions == nullptr) return;
  if (g_opened_of == map.regions) {
    g_opened_count = 0;
    g_opened_of = nullptr;
  }
  even_every_odd(map);
  map.untracked->store(0, std::memory_order_seq_cst);
}

void isam_regions_load(IsamFileControl* fc) {
  g_map = IsamChangeMap{};
  g_present = fc != nullptr && fc->pair != nullptr && g_isam_host.change_map != nullptr &&
              g_isam_host.change_map(fc->pair, &g_map) && g_map.regions != nullptr && g_map.announced != nullptr &&
              g_map.writers != nullptr && g_map.untracked != nullptr;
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
  if (!g_present) return 0;
  // A read without the lock keeps the counts as they were; one under the
  // lock reads what the change in progress, if any, is this process's own.
  return g_isam_regions_tracking ? stamp_of(g_map, selector, offset, length)
                                 : isam_regions_stamp_written(selector, offset, length);
}

uint32_t isam_regions_stamp_written(int selector, uint64_t offset, uint32_t length) {
  if (!g_present) return 0;
  // Each odd count moves once more when the change that has it open ends:
  // the sum the counts will hold then. It equals a stamp taken before
  // only when no count moved since and none is open now.
  uint32_t sum = 0;
  each_bucket(selector, offset, length, [&](uint32_t b) {
    const uint32_t v = g_map.regions[b].load(std::memory_order_acquire);
    sum += v + (v & 1);
  });
  return sum;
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

namespace {
uint32_t g_run = 0;  // the runs of notes begun
}  // namespace

uint32_t isam_regions_run() { return g_run; }

void isam_regions_track(bool on) {
  if (on && ++g_run == 0) g_run = 1;
  g_isam_regions_tracking = on && g_present;
  g_note_count = 0;
  g_untracked = false;
}

bool isam_regions_confirm() {
  if (!g_isam_regions_tracking || g_untracked || !g_present) return false;
  // Whatever the read took from the files is done before these loads.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return unchanged();
}
