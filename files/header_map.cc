// The shared mapping of a keyed file's first page, and of a classic
// index's node area (files/header_map.h).
#include "files/header_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engines/keyindex/large_format.h"
#include "files/file_cache.h"
#include "interpreter/channel.h"

uint64_t g_stat_mapped_writes = 0;

namespace {

// A classic index's node area mapped with the first page. Stores go below
// `safe` only: every page under it lies in blocks the file had written
// when they were found (SEEK_HOLE at the map), or that a write of this
// process filled since. A store into a hole would have to allocate, and a
// full disk would turn it into a fault. The open-file state has no room
// for these words; the few files an operation keeps open share a table.
struct NodeArea {
  const OpenFileState* state;  // null: a free slot
  const uint8_t* base;         // the mapping: the slot is the state's while it holds this one
  size_t bytes;                // the length mapped
  uint64_t safe;               // the stores' limit past the first page's rule
  uint64_t floor;              // the file holds at least this many bytes
  uint32_t unit;               // a written byte backs its whole unit (block, at least a page)
  bool grows;                  // a write reaching `safe` moves it (blocks of a page or more)
};
constexpr int NODE_AREAS = 64;
NodeArea g_node_areas[NODE_AREAS];
NodeArea* g_last_area = nullptr;

NodeArea* area_of(const OpenFileState* state) {
  if (g_last_area != nullptr && g_last_area->state == state && g_last_area->base == state->header_map) {
    return g_last_area;
  }
  for (NodeArea& a : g_node_areas) {
    if (a.state == state && a.base == state->header_map) return g_last_area = &a;
  }
  return nullptr;
}

// A free slot; one a state left without unmapping (its memory reused for
// another open) is taken back first.
NodeArea* free_area(const OpenFileState* state) {
  NodeArea* free = nullptr;
  for (NodeArea& a : g_node_areas) {
    if (a.state == state) a.state = nullptr;
    if (a.state == nullptr && free == nullptr) free = &a;
  }
  return free;
}

uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// The end of a classic index's node area (node n at (n + 1) * B, the
// records after the last); 0 for the large format, whose blocks lie
// among its records.
uint64_t node_area_end(const OpenFileState* state) {
  if (state->index_type == LIH_TYPE_RECORDS || state->index_type == LIH_TYPE_KEYS) return 0;
  return static_cast<uint64_t>(state->index_blocks + 1) * state->block_size;
}

void map_page(OpenFileState* state) {
  state->header_map_tried = 1;
  const int fd = state->data_handle;
  if (fd < 0 || state->read_only || state->directory || !file_cache_allowed_state(state)) return;
  if ((file_fs_kind(state) & FSK_IN_PLACE) == 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t area_end = node_area_end(state);
  NodeArea* area = area_end > HMAP_BYTES && page == HMAP_BYTES ? free_area(state) : nullptr;
  size_t bytes = area != nullptr ? round_up(area_end, page) : HMAP_BYTES;
  void* page_map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page_map == MAP_FAILED && area != nullptr) {
    // No room for the node area: the first page alone.
    area = nullptr;
    bytes = HMAP_BYTES;
    page_map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (page_map == MAP_FAILED) return;
  state->header_map = static_cast<uint8_t*>(page_map);
  state->header_map_len =
      static_cast<uint16_t>(st.st_size < static_cast<off_t>(HMAP_BYTES) ? st.st_size : static_cast<off_t>(HMAP_BYTES));
  if (area == nullptr) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t block = file_fs_block(state);
  area->state = state;
  area->base = state->header_map;
  area->bytes = bytes;
  area->floor = size;
  area->unit = static_cast<uint32_t>(block > page ? block : page);
  area->grows = block >= page;
  // Everything before the first hole is written: whole units of it, or up
  // to the end of the file.
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  uint64_t safe = 0;
  if (hole > 0) {
    const uint64_t h = static_cast<uint64_t>(hole);
    safe = h >= size ? size : h / area->unit * area->unit;
  }
  area->safe = safe < bytes ? safe : bytes;
  g_last_area = area;
}

// The bytes a store may reach: the first page's rule, or the node area's.
uint64_t store_limit(const OpenFileState* state, const NodeArea* area) {
  const uint64_t first = state->header_map_len;
  return area != nullptr && area->safe > first ? area->safe : first;
}

}  // namespace

bool hmap_store(OpenFileState* state, uint64_t position, const uint8_t* buffer, uint32_t length) {
  if (!state->header_map_tried) map_page(state);
  if (state->header_map == nullptr) return false;
  const uint64_t limit = store_limit(state, position + length > state->header_map_len ? area_of(state) : nullptr);
  if (position > limit || length > limit - position) return false;
  std::memcpy(state->header_map + position, buffer, length);
  ++g_stat_mapped_writes;
  return true;
}

void hmap_written(OpenFileState* state, uint64_t position, uint32_t length) {
  if (state->header_map == nullptr) return;
  NodeArea* area = area_of(state);
  if (area == nullptr) return;
  const uint64_t end = position + length;
  if (end > area->floor) area->floor = end;
  // A write that starts inside the stored range and ends past it has
  // given the file every block it touched: the range takes them in, up to
  // what the file is known to hold and the mapping covers.
  const uint64_t limit = store_limit(state, area);
  if (!area->grows || position > limit || end <= limit) return;
  uint64_t safe = round_up(end, area->unit);
  if (safe > area->floor) safe = area->floor;
  if (safe > area->bytes) safe = area->bytes;
  if (safe > area->safe) area->safe = safe;
}

void hmap_drop(OpenFileState* state) {
  NodeArea* area = state->header_map != nullptr ? area_of(state) : nullptr;
  if (state->header_map != nullptr) munmap(state->header_map, area != nullptr ? area->bytes : HMAP_BYTES);
  if (area != nullptr) {
    area->state = nullptr;
    if (g_last_area == area) g_last_area = nullptr;
  }
  state->header_map = nullptr;
  state->header_map_len = 0;
  state->header_map_tried = 0;
}
