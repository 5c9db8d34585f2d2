// The shared mapping of a keyed file's first page (files/header_map.h).
#include "files/header_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "files/file_cache.h"
#include "interpreter/channel.h"

uint64_t g_stat_mapped_writes = 0;

namespace {

// The file systems on which overwriting a block already written never
// allocates (no copy on write): a store into the page cannot fail there.
constexpr long FS_EXT = 0xEF53;
constexpr long FS_TMPFS = 0x01021994;

bool overwrites_in_place(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == FS_EXT || fs.f_type == FS_TMPFS;
}

void map_page(OpenFileState* state) {
  state->header_map_tried = 1;
  const int fd = state->data_handle;
  if (fd < 0 || state->read_only || state->directory || !file_cache_allowed(fd) || !overwrites_in_place(fd)) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  void* page = mmap(nullptr, HMAP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return;
  state->header_map = static_cast<uint8_t*>(page);
  state->header_map_len =
      static_cast<uint16_t>(st.st_size < static_cast<off_t>(HMAP_BYTES) ? st.st_size : static_cast<off_t>(HMAP_BYTES));
}

}  // namespace

bool hmap_store(OpenFileState* state, uint64_t position, const uint8_t* buffer, uint32_t length) {
  if (!state->header_map_tried) map_page(state);
  if (state->header_map == nullptr || position > state->header_map_len ||
      length > state->header_map_len - position) {
    return false;
  }
  std::memcpy(state->header_map + position, buffer, length);
  ++g_stat_mapped_writes;
  return true;
}

void hmap_drop(OpenFileState* state) {
  if (state->header_map != nullptr) munmap(state->header_map, HMAP_BYTES);
  state->header_map = nullptr;
  state->header_map_len = 0;
  state->header_map_tried = 0;
}
