// The shared mapping of a keyed file's first page, and of a classic
// index's node area (files/header_map.h).
#include "files/header_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engines/keyindex/large_format.h"
#include "files/file_cache.h"
#include "files/native.h"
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
  bool follows;                // the mapping grows with the file (the large format)
  bool recheck;                // a write began past `safe`: the bytes before it may all be written now
  uint64_t hole;               // the hole last found at or past `safe`; NO_HOLE: none known
};
constexpr uint64_t NO_HOLE = ~uint64_t{0};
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

// Moves the stores' limit up to the first hole at or past `from`: every
// byte before it is written, in whole units, or up to the end of the file.
void take_written(NodeArea* area, int fd, uint64_t from) {
  ++g_stat_os_calls;
  const off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (hole < 0) return;
  const uint64_t h = static_cast<uint64_t>(hole);
  uint64_t safe = h >= area->floor ? area->floor : h / area->unit * area->unit;
  area->hole = h >= area->floor ? NO_HOLE : h;
  if (safe > area->bytes) safe = area->bytes;
  if (safe > area->safe) area->safe = safe;
}

bool large_format(const OpenFileState* state) {
  return state->index_type == LIH_TYPE_RECORDS || state->index_type == LIH_TYPE_KEYS;
}

// The large format's nodes lie among its records and directory pages, all
// placed at the end as the file grows: its mapping covers the whole file
// with room to grow (address space only: no page past the end is touched),
// and grows again before the file reaches its end.
constexpr uint64_t LARGE_MAP_MIN = uint64_t{4} << 20;

uint64_t large_map_bytes(uint64_t size, uint64_t page) {
  const uint64_t want = size * 2 > LARGE_MAP_MIN ? size * 2 : LARGE_MAP_MIN;
  return round_up(want, page);
}

// The end of the area mapped after the first page: a classic index's node
// area (node n at (n + 1) * B, the records after the last), or the large
// format's whole file and room to grow.
uint64_t node_area_end(const OpenFileState* state, uint64_t size, uint64_t page) {
  if (large_format(state)) return large_map_bytes(size, page);
  return static_cast<uint64_t>(state->index_blocks + 1) * state->block_size;
}

void map_page(OpenFileState* state) {
  state->header_map_tried = 1;
  const int fd = state->data_handle;
  if (fd < 0 || state->read_only || state->directory || !file_cache_allowed_state(state)) return;
  if ((file_fs_kind(state) & FSK_IN_PLACE) == 0) return;
  struct stat st {};
  ++g_stat_os_calls;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t area_end = node_area_end(state, static_cast<uint64_t>(st.st_size), page);
  NodeArea* area = area_end > HMAP_BYTES && page == HMAP_BYTES ? free_area(state) : nullptr;
  size_t bytes = area != nullptr ? round_up(area_end, page) : HMAP_BYTES;
  ++g_stat_os_calls;
  void* page_map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page_map == MAP_FAILED && area != nullptr) {
    // No room for the node area: the first page alone.
    area = nullptr;
    bytes = HMAP_BYTES;
    ++g_stat_os_calls;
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
  state->header_map_tried = HMAP_TRIED_AREA;
  area->follows = large_format(state);
  area->recheck = false;
  area->hole = NO_HOLE;
  area->safe = 0;
  take_written(area, fd, 0);
  g_last_area = area;
}

// The bytes a store may reach: the first page's rule, or the node area's.
uint64_t store_limit(const OpenFileState* state, const NodeArea* area) {
  const uint64_t first = state->header_map_len;
  return area != nullptr && area->safe > first ? area->safe : first;
}

// The large format's mapping, grown (moved if it must be) before a write
// of this process brings the file near its end, so that the stores' limit
// can follow the file. Left as it is when the system refuses.
void follow_file(OpenFileState* state, NodeArea* area, uint64_t end) {
  if (end <= area->bytes - area->bytes / 4) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = large_map_bytes(end, page);
  ++g_stat_os_calls;
  void* moved = mremap(state->header_map, area->bytes, bytes, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return;
  state->header_map = static_cast<uint8_t*>(moved);
  area->base = state->header_map;
  area->bytes = bytes;
}

NodeArea* area_if_any(const OpenFileState* state) {
  return state->header_map_tried == HMAP_TRIED_AREA ? area_of(state) : nullptr;
}

}  // namespace

bool hmap_store(OpenFileState* state, uint64_t position, const uint8_t* buffer, uint32_t length) {
  if (!state->header_map_tried) map_page(state);
  if (state->header_map == nullptr) return false;
  NodeArea* area = position + length > state->header_map_len ? area_if_any(state) : nullptr;
  uint64_t limit = store_limit(state, area);
  if ((position > limit || length > limit - position) && area != nullptr && area->recheck &&
      position + length <= area->floor) {
    // The file is asked once after such a write, not at every store.
    area->recheck = false;
    take_written(area, state->data_handle, area->safe);
    limit = store_limit(state, area);
  }
  if (position > limit || length > limit - position) return false;
  std::memcpy(state->header_map + position, buffer, length);
  ++g_stat_mapped_writes;
  return true;
}

void hmap_written(OpenFileState* state, uint64_t position, uint32_t length) {
  if (state->header_map == nullptr) return;
  NodeArea* area = area_if_any(state);
  if (area == nullptr) return;
  const uint64_t end = position + length;
  if (end > area->floor) area->floor = end;
  if (area->follows) follow_file(state, area, end);
  // A write that starts inside the stored range and ends past it has
  // given the file every block it touched: the range takes them in, up to
  // what the file is known to hold and the mapping covers.
  const uint64_t limit = store_limit(state, area);
  if (!area->grows) return;
  if (position > limit) {
    // The bytes between the limit and this write may all be written now
    // (the large format places a slot, then writes past it first): the
    // next store past the limit asks the file, unless the hole last found
    // is still there. A write past the mapping (a classic file's records)
    // tells nothing about the bytes a store can reach.
    if (position < area->bytes && (area->hole == NO_HOLE || (position <= area->hole && area->hole < end))) {
      area->recheck = true;
    }
    return;
  }
  if (end <= limit) return;
  uint64_t safe = round_up(end, area->unit);
  if (safe > area->floor) safe = area->floor;
  if (safe > area->bytes) safe = area->bytes;
  if (safe > area->safe) area->safe = safe;
  if (area->hole != NO_HOLE && area->safe > area->hole) {
    area->hole = NO_HOLE;
    area->recheck = true;
  }
}

void hmap_drop(OpenFileState* state) {
  NodeArea* area = state->header_map != nullptr ? area_if_any(state) : nullptr;
  if (state->header_map != nullptr) ++g_stat_os_calls;
  if (state->header_map != nullptr) munmap(state->header_map, area != nullptr ? area->bytes : HMAP_BYTES);
  if (area != nullptr) {
    area->state = nullptr;
    if (g_last_area == area) g_last_area = nullptr;
  }
  state->header_map = nullptr;
  state->header_map_len = 0;
  state->header_map_tried = 0;
}
