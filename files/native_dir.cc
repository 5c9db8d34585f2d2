// Directory channels: a directory opened as a file lists its entries, one
// record per read.
//
// The listing is taken when a channel starts reading (and again when an
// IND= index lies before the entries it has delivered) and kept sorted by
// name in the state's cache block, so that an IND= position names the same
// entry on every run. On a disk with user sub-directories, a sub-directory
// whose name is as long as the device's sub-directory length, or "USR", is
// entered and its files are listed as if they were in the directory.
//
// Cache layout of a directory state: u32 entry count, then per entry a
// u16 record length and the record (attribute byte, 1, the name with '#'
// shown as '*', zero-padded to 16 bytes when shorter than 14 characters).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files/native.h"

namespace {

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr size_t RECORD_MIN = 16;
constexpr size_t NAME_PAD_BELOW = 14;

struct Entry {
  std::string name;
  uint8_t attributes;
};

uint8_t attributes_of(const struct stat& st) {
  uint8_t a = S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : ATTR_ARCHIVE;
  if ((st.st_mode & S_IWUSR) == 0) a |= ATTR_READ_ONLY;
  return a;
}

// Lists dir into out; sub-directories that hold users' files are entered
// once (enter = false inside them). False when dir cannot be read.
bool list_directory(const std::string& dir, int subdir_chars, bool enter, std::vector<Entry>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0) continue;  // vanished meanwhile
    bool user_dir = enter && S_ISDIR(st.st_mode) && subdir_chars != 0 && name[0] != '.' &&
                    (static_cast<int>(name.size()) == subdir_chars || name == "USR");
    if (user_dir) {
      list_directory(dir + "/" + name, subdir_chars, false, out);
      continue;
    }
    out->push_back(Entry{name, attributes_of(st)});
  }
  closedir(d);
  return true;
}

uint8_t* entry_at(OpenFileState* state, uint64_t index) {
  uint8_t* p = state->cache + 4;
  for (uint64_t i = 0; i < index; ++i) {
    uint16_t n;
    std::memcpy(&n, p, 2);
    p += 2 + n;
  }
  return p;
}

uint32_t entry_count(const OpenFileState* state) {
  if (state->cache == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, state->cache, 4);
  return count;
}

// Takes the listing afresh into the state's cache.
bool take_listing(OpenFileState* state) {
  if (!file_os_build_path(state, false)) return false;
  char native[OS_PATH_MAX];
  int e = file_os_native_path(g_os_path, std::strlen(g_os_path), native, sizeof native);
  if (e != 0) {
    g_os_errno = static_cast<uint32_t>(e);
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  int subdir = state->device != nullptr ? state->device->subdir_chars : 0;
  std::vector<Entry> entries;
  if (!list_directory(native, subdir, true, &entries)) {
    file_os_errno_to_status();
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  size_t bytes = 4;
  for (const Entry& en : entries) bytes += 2 + std::max(RECORD_MIN, 2 + en.name.size());
  auto* block = static_cast<uint8_t*>(mem_alloc(bytes));
  if (block == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_CAPACITY;
    return false;
  }
  uint32_t count = static_cast<uint32_t>(entries.size());
  std::memcpy(block, &count, 4);
  uint8_t* p = block + 4;
  for (const Entry& en : entries) {
    size_t n = en.name.size();
    uint16_t len = static_cast<uint16_t>(n < NAME_PAD_BELOW ? RECORD_MIN : 2 + n);
    std::memcpy(p, &len, 2);
    std::memset(p + 2, 0, len);
    p[2] = en.attributes;
    p[3] = 1;
    std::memcpy(p + 4, en.name.data(), n);
    for (size_t i = 0; i < n; ++i) {
      if (p[4 + i] == '#') p[4 + i] = '*';
    }
    p += 2 + std::max(RECORD_MIN, 2 + n);
  }
  mem_free(state->cache);
  state->cache = block;
  state->cache_len = static_cast<uint32_t>(bytes);
  state->cache_pos = 0;
  return true;
}

}  // namespace

bool file_os_dir_start(OpenFileState* state) {
  state->directory = 1;
  state->os_kind = FILE_DIRECTORY;
  return true;
}

// index: the IND= entry number, or SEQ_NOT_STARTED (or more) for the next
// entry of the channel.
int file_os_dir_read(uint64_t index, uint8_t* buffer, uint32_t length) {
  OpenFileState* state = g_cur_file;
  bool positioned = index < SEQ_NOT_STARTED;
  if (g_cur_chan_ctx.seq_pos == SEQ_NOT_STARTED || (positioned && index < g_cur_chan_ctx.seq_pos)) {
    if (!take_listing(state)) return 0;
    g_cur_chan_ctx.seq_pos = 0;
    g_cur_chan_key_changed = 0;
    g_cur_key[0] = 1;  // scan state: in the directory
  }
  if (g_cur_chan_key_changed) {
    g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
    return 0;
  }
  if (positioned) g_cur_chan_ctx.seq_pos = index;
  if (g_cur_chan_ctx.seq_pos >= entry_count(state)) {
    g_cur_chan_key_changed = 1;
    g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
    return 0;
  }
  uint8_t* p = entry_at(state, g_cur_chan_ctx.seq_pos);
  uint16_t n;
  std::memcpy(&n, p, 2);
  uint32_t k = n < length ? n : length;
  std::memcpy(buffer, p + 2, k);
  if (g_io_buffer != nullptr && buffer != g_io_buffer) {
    uint16_t len16 = static_cast<uint16_t>(k);
    std::memcpy(g_io_buffer, &len16, 2);
  }
  ++g_cur_chan_ctx.seq_pos;
  return 1;
}
