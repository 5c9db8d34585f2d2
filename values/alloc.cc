// The tracked allocator and the shared I/O buffer.
//
// Every long-lived block comes from mem_alloc and carries a 12-byte
// MemBlockHeader directly in front of the address handed out. Host pointers
// do not fit the header's 32-bit words, so blocks are known by number: a
// slot table maps each block number (1, 2, ...) to the host allocation, and
// the header's `next` and `handle` words hold block numbers.
//
// Invariants:
//  1. Every live block is on the list that starts at g_mem_blocks (newest
//     first) and linked through the headers' `next` words; 0 ends it.
//  2. A live block's header holds its own number in `handle`, and the slot
//     of that number holds the host allocation; a free slot holds null.
//  3. The slot table also keeps, per block, the number of its newer
//     neighbour on the list, so a block leaves the list in constant time.
//  4. The usable area (header + 12) is 16-byte aligned and zero-filled.
#include <cstdlib>
#include <cstring>

#include "values/memory.h"

uint32_t g_mem_blocks = 0;
uint8_t* g_io_buffer = nullptr;
uint32_t g_io_buffer_cap = 0;

namespace {

constexpr uint32_t HEADER_SIZE = sizeof(MemBlockHeader);
// The host allocation starts this many bytes before the header, so that
// the address after the header is 16-byte aligned.
constexpr uint32_t LEAD = 16 - HEADER_SIZE;
// Largest request whose rounded size still fits the 32-bit capacity word.
constexpr uint64_t MAX_REQUEST = 0xFFFFFF00u - 28u;

struct Slot {
  uint8_t* raw;   // host allocation, null when the slot is free
  uint32_t prev;  // live: newer neighbour on the list (0 = head); free: next free slot
};

Slot* g_slots = nullptr;     // index 0 is never used
uint32_t g_slot_cap = 0;     // entries allocated in g_slots
uint32_t g_slot_high = 0;    // highest slot number ever handed out
uint32_t g_slot_free = 0;    // first free slot below g_slot_high, 0 = none
uint32_t g_fail_countdown = 0;
uint64_t g_live_bytes = 0;  // host bytes of the tracked blocks, headers included
uint64_t g_budget = 0;      // test hook: most live bytes allowed, 0 = no limit

inline MemBlockHeader* header_of(const void* p) {
  return reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(const_cast<void*>(p)) - HEADER_SIZE);
}

// A block number for a new block, or 0 when the table cannot grow.
uint32_t slot_take() {
  if (g_slot_free != 0) {
    uint32_t s = g_slot_free;
    g_slot_free = g_slots[s].prev;
    return s;
  }
  if (g_slot_high + 1 >= g_slot_cap) {
    uint32_t cap = g_slot_cap == 0 ? 64 : g_slot_cap * 2;
    void* grown = std::realloc(g_slots, sizeof(Slot) * cap);
    if (grown == nullptr) return 0;
    g_slots = static_cast<Slot*>(grown);
    g_slot_cap = cap;
  }
  ++g_slot_high;
  g_slots[g_slot_high] = Slot{nullptr, 0};
  return g_slot_high;
}

void slot_release(uint32_t s) {
  g_slots[s].raw = nullptr;
  g_slots[s].prev = g_slot_free;
  g_slot_free = s;
}

// The block number of p when p is a live tracked block, else 0.
uint32_t block_number(const void* p) {
  if (p == nullptr) return 0;
  uint32_t h = header_of(p)->handle;
  if (h == 0 || h > g_slot_high || g_slots[h].raw == nullptr) return 0;
  if (g_slots[h].raw + LEAD + HEADER_SIZE != p) return 0;
  return h;
}

inline MemBlockHeader* header_at(uint32_t h) {
  return reinterpret_cast<MemBlockHeader*>(g_slots[h].raw + LEAD);
}

}  // namespace

uint64_t g_mem_epoch = 1;

void* mem_alloc(size_t n) {
  mem_bump_epoch();
  if (g_fail_countdown != 0 && --g_fail_countdown == 0) return nullptr;
  if (n > MAX_REQUEST) return nullptr;
  uint32_t size = static_cast<uint32_t>(((n + 127) & ~size_t{127}) + 28);
  if (g_budget != 0 && g_live_bytes + size > g_budget) return nullptr;
  uint32_t h = slot_take();
  if (h == 0) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::calloc(size_t{size} + LEAD, 1));
  if (raw == nullptr) {
    slot_release(h);
    return nullptr;
  }
  g_slots[h].raw = raw;
  g_live_bytes += size;
  return mem_track_block(raw + LEAD, h, size);
}

void* mem_track_block(void* base, uint32_t handle, uint32_t size) {
  mem_bump_epoch();
  auto* hdr = static_cast<MemBlockHeader*>(base);
  hdr->next = g_mem_blocks;
  hdr->handle = handle;
  hdr->capacity = size - HEADER_SIZE;
  if (g_mem_blocks != 0) g_slots[g_mem_blocks].prev = handle;
  g_slots[handle].prev = 0;
  g_mem_blocks = handle;
  return static_cast<uint8_t*>(base) + HEADER_SIZE;
}

uint32_t mem_untrack_block(void* p) {
  mem_bump_epoch();
  uint32_t h = block_number(p);
  if (h == 0) return 0;
  MemBlockHeader* hdr = header_of(p);
  uint32_t prev = g_slots[h].prev;
  if (prev == 0) {
    g_mem_blocks = hdr->next;
  } else {
    header_at(prev)->next = hdr->next;
  }
  if (hdr->next != 0) g_slots[hdr->next].prev = prev;
  hdr->next = 0;
  g_slots[h].prev = 0;
  return h;
}

void mem_free(void* p) {
  uint32_t h = mem_untrack_block(p);
  if (h == 0) return;  // not a live tracked block: nothing of ours to free
  if (p == g_io_buffer) {
    g_io_buffer = nullptr;
    g_io_buffer_cap = 0;
  }
  g_live_bytes -= uint64_t{header_of(p)->capacity} + HEADER_SIZE;
  std::free(g_slots[h].raw);
  slot_release(h);
}

void mem_free_all() {
  mem_bump_epoch();
  for (uint32_t h = g_mem_blocks; h != 0;) {
    uint32_t next = header_at(h)->next;
    std::free(g_slots[h].raw);
    h = next;
  }
  std::free(g_slots);
  g_slots = nullptr;
  g_slot_cap = g_slot_high = g_slot_free = 0;
  g_mem_blocks = 0;
  g_live_bytes = 0;
  g_io_buffer = nullptr;
  g_io_buffer_cap = 0;
}

void* mem_realloc(void* p, size_t n) {
  mem_bump_epoch();
  if (p == nullptr) return mem_alloc(n);
  uint32_t cap = header_of(p)->capacity;
  if (cap >= n) return p;
  void* grown = mem_alloc(n);
  if (grown == nullptr) return nullptr;
  mem_copy_dwords(p, grown, cap);
  mem_free(p);
  return grown;
}

uint32_t mem_capacity(const void* p) { return header_of(p)->capacity; }

uint32_t mem_block_count() {
  uint32_t count = 0;
  for (uint32_t h = g_mem_blocks; h != 0; h = header_at(h)->next) ++count;
  return count;
}

void* mem_host_alloc(size_t n) {
  if (g_fail_countdown != 0 && --g_fail_countdown == 0) return nullptr;
  return std::malloc(n);
}

void mem_host_free(void* p) { std::free(p); }

void mem_fail_nth_alloc(uint32_t nth) { g_fail_countdown = nth; }

uint32_t mem_fail_pending() { return g_fail_countdown; }

void mem_set_budget(uint64_t bytes) { g_budget = bytes; }

int buf_io_reserve(size_t n) {
  uint64_t want = (uint64_t{n} + 5) & ~uint64_t{3};
  if (g_io_buffer != nullptr && g_io_buffer_cap >= want) return 0;
  if (want > MAX_REQUEST) return 32;
  // The new buffer is obtained before the old one goes, so a failure leaves
  // the session with the buffer it had. The contents are not carried over:
  // every caller fills the buffer after reserving it.
  void* fresh = mem_alloc(static_cast<size_t>(want));
  if (fresh == nullptr) return 32;
  if (g_io_buffer != nullptr) mem_free(g_io_buffer);
  g_io_buffer = static_cast<uint8_t*>(fresh);
  g_io_buffer_cap = static_cast<uint32_t>(want);
  return 0;
}
