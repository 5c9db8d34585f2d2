// Paths: the disk path of a state in its language form, its absolute form,
// the current directory and drive, and the one place where a language path
// becomes a Linux path.
//
// A language path separates with '\' or '/', may begin with a drive letter
// ("C:"), and is stored and shown as written. Only file_os_native_path
// turns it into a Linux path: drive letters go through the drive map, and
// a component that does not exist with the case as written is matched
// without regard to case in its directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/folder_listing.h"
#include "files/names.h"
#include "files/native.h"

char g_os_path[OS_PATH_MAX];

namespace {

constexpr int DRIVES = 26;
constexpr int DRIVE_C = 2;
char g_drive_map[DRIVES][OS_PATH_MAX];
// Bit d set while drive d has a map: a scan of the drives reads only the
// maps that exist, not the first page of each of the 26.
uint32_t g_drive_set = 0;
int g_cur_drive = DRIVE_C;
bool g_drive_map_ready = false;

// The current directory in language form with a trailing '\'; empty until
// asked for, dropped by os_chdir.
char g_cwd_cache[OS_PATH_MAX];

void drive_map_defaults() {
  if (g_drive_map_ready) return;
  g_drive_map_ready = true;
  std::strcpy(g_drive_map[DRIVE_C], "/");
  g_drive_set |= 1u << DRIVE_C;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_prefix(const char* p, size_t n) {
  return n >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

int drive_index(char letter) {
  return (letter >= 'a' ? letter - 'a' : letter - 'A');
}

// Appends n bytes at out[*len]; false when it would not fit with a NUL.
bool put(char* out, size_t cap, size_t* len, const char* s, size_t n) {
  if (*len + n + 1 > cap) return false;
  std::memcpy(out + *len, s, n);
  *len += n;
  out[*len] = 0;
  return true;
}

// Finds an entry of dir whose name equals name without regard to case;
// the smallest such name, so that the choice does not depend on the
// directory's order. Writes it over name (same length) and returns true.
bool match_case_insensitive(const char* dir, char* name, size_t name_len) {
  DIR* d = opendir(dir[0] != 0 ? dir : ".");
  if (d == nullptr) return false;
  bool found = false;
  char best[256];
  while (dirent* e = readdir(d)) {
    if (std::strlen(e->d_name) != name_len) continue;
    if (strncasecmp(e->d_name, name, name_len) != 0) continue;
    if (!found || std::strcmp(e->d_name, best) < 0) {
      std::memcpy(best, e->d_name, name_len + 1);
      found = true;
    }
  }
  closedir(d);
  if (found) std::memcpy(name, best, name_len);
  return found;
}

// Paths found in no case while a create statement runs (file_os_miss_memo):
// its search over the disks has just looked for the name, so its create
// need not look again. Another process creating the name in another case
// in between is a race the create could lose as well a moment later.
constexpr int MISSED_PATHS = 8;
std::string g_missed[MISSED_PATHS];
int g_missed_next = 0;
bool g_miss_memo = false;

bool missed_before(const char* path) {
  if (!g_miss_memo) return false;
  for (const std::string& m : g_missed) {
    if (!m.empty() && m == path) return true;
  }
  return false;
}

void note_missed(const char* path) {
  if (!g_miss_memo) return;
  g_missed[g_missed_next] = path;
  g_missed_next = (g_missed_next + 1) % MISSED_PATHS;
}

// Fixes the case of each component of a Linux path in place, from the
// first one that does not exist as written; stops at the first component
// that does not exist in any case (the rest is kept as written). The
// caller has found that the whole path does not exist as written. False
// when some component exists in no case.
bool fold_case(char* path) {
  size_t n = std::strlen(path);
  size_t start = path[0] == '/' ? 1 : 0;
  // When the folder exists as written, so does every component before the
  // last: only the last one (a new name, or one in another case) is looked
  // for. This spares the disk search an lstat per component of each disk,
  // and the folder's stat tells whether its listing from an earlier scan
  // still serves.
  char* last = std::strrchr(path, '/');
  if (last != nullptr && last > path) {
    // A live listing answers without the folder's stat.
    const int live = folder_live_lookup(path, true);
    if (live >= 0) return live != 0;
    *last = 0;
    struct stat folder;
    const bool there = stat(path, &folder) == 0 && S_ISDIR(folder.st_mode);
    const size_t name_len = n - static_cast<size_t>(last + 1 - path);
    const int match = there ? folder_match_case(path, folder, last + 1, name_len) : -1;
    *last = '/';
    if (match >= 0) return match == 1;
  }
  while (start < n) {
    size_t end = start;
    while (end < n && path[end] != '/') ++end;
    const bool last_component = end == n;
    char saved = path[end];
    path[end] = 0;
    struct stat st;
    // The whole path is known not to exist as written.
    bool exists = !last_component && lstat(path, &st) == 0;
    if (!exists) {
      char parent[OS_PATH_MAX];
      size_t plen = start == 0 ? 0 : start - 1;
      if (plen == 0 && path[0] == '/') {
        std::strcpy(parent, "/");
      } else {
        std::memcpy(parent, path, plen);
        parent[plen] = 0;
      }
      exists = match_case_insensitive(parent, path + start, end - start);
    }
    path[end] = saved;
    if (!exists) return false;
    start = end + 1;
  }
  return true;
}

// The last conversions made. A disk search converts the same few paths
// over and over (each disk's path of a name, the create's and the erase's
// own), and a conversion depends only on its text and the drive map, so
// the map's changes empty the memo.
constexpr int MEMO_PATHS = 8;
constexpr size_t MEMO_IN = 256;
constexpr size_t MEMO_OUT = 512;
struct MemoPath {
  uint16_t in_len = 0;  // 0: empty
  uint16_t out_len = 0;
  char in[MEMO_IN];
  char out[MEMO_OUT];
};
MemoPath g_memo[MEMO_PATHS];
int g_memo_next = 0;

void memo_clear() {
  for (MemoPath& m : g_memo) m.in_len = 0;
}

const MemoPath* memo_find(const char* path, size_t length) {
  if (length == 0 || length >= MEMO_IN) return nullptr;
  for (const MemoPath& m : g_memo) {
    if (m.in_len == length && std::memcmp(m.in, path, length) == 0) return &m;
  }
  return nullptr;
}

void memo_keep(const char* path, size_t length, const char* out, size_t out_len) {
  if (length == 0 || length >= MEMO_IN || out_len >= MEMO_OUT) return;
  MemoPath& m = g_memo[g_memo_next];
  g_memo_next = (g_memo_next + 1) % MEMO_PATHS;
  std::memcpy(m.in, path, length);
  std::memcpy(m.out, out, out_len + 1);
  m.in_len = static_cast<uint16_t>(length);
  m.out_len = static_cast<uint16_t>(out_len);
}

}  // namespace

void file_os_miss_memo(bool on) {
  g_miss_memo = on;
  for (std::string& m : g_missed) m.clear();
  g_missed_next = 0;
}

bool os_drive_map_set(int drive_index_0, const char* directory) {
  drive_map_defaults();
  if (drive_index_0 < 0 || drive_index_0 >= DRIVES) return false;
  memo_clear();
  if (directory == nullptr) {
    g_drive_map[drive_index_0][0] = 0;
    g_drive_set &= ~(1u << drive_index_0);
    return true;
  }
  size_t n = std::strlen(directory);
  if (n == 0 || n >= OS_PATH_MAX) return false;
  std::memcpy(g_drive_map[drive_index_0], directory, n + 1);
  g_drive_set |= 1u << drive_index_0;
  return true;
}

const char* os_drive_map_get(int drive_index_0) {
  drive_map_defaults();
  if (drive_index_0 < 0 || drive_index_0 >= DRIVES) return nullptr;
  return g_drive_map[drive_index_0][0] != 0 ? g_drive_map[drive_index_0] : nullptr;
}

void os_drive_map_reset() {
  memo_clear();
  for (int d = 0; d < DRIVES; ++d) {
    if ((g_drive_set >> d & 1) != 0) g_drive_map[d][0] = 0;
  }
  g_drive_set = 0;
  g_drive_map_ready = false;
  g_cur_drive = DRIVE_C;
  g_cwd_cache[0] = 0;
  drive_map_defaults();
}

namespace {

enum class Fold { NONE, LOOK, MISSING };

// The conversion of the text alone: drive map, separators, doubled
// separators. 0 or an errno.
int convert_text(const char* path, size_t length, char* out, size_t cap, size_t* out_len);

int convert_path(const char* path, size_t length, char* out, size_t cap, Fold fold) {
  size_t len = 0;
  if (const MemoPath* m = memo_find(path, length)) {
    if (m->out_len + 1u > cap) return ENAMETOOLONG;
    std::memcpy(out, m->out, m->out_len + 1u);
    len = m->out_len;
  } else {
    const int e = convert_text(path, length, out, cap, &len);
    if (e != 0) return e;
    memo_keep(path, length, out, len);
  }
  if (fold == Fold::NONE || missed_before(out)) return 0;
  // A live listing answers what the lstat and the case lookup would, once
  // it has taken the reports: the caller uses the answer without a look
  // of its own.
  if (fold == Fold::LOOK) {
    const int live = folder_live_lookup(out, true);
    if (live == 0) note_missed(out);
    if (live >= 0) return 0;
  }
  struct stat st;
  if (fold == Fold::LOOK && lstat(out, &st) == 0) return 0;
  char written[OS_PATH_MAX];
  std::memcpy(written, out, len + 1);
  // Only a path whose every folder is there as written is noted: the
  // note stands for the path unchanged.
  if (!fold_case(out) && std::strcmp(out, written) == 0) note_missed(written);
  return 0;
}

int convert_text(const char* path, size_t length, char* out, size_t cap, size_t* out_len) {
  drive_map_defaults();
  size_t len = 0;
  out[0] = 0;
  if (is_drive_prefix(path, length)) {
    const char* root = os_drive_map_get(drive_index(path[0]));
    if (root == nullptr) return ENOENT;
    path += 2;
    length -= 2;
    size_t rn = std::strlen(root);
    if (!put(out, cap, &len, root, rn)) return ENAMETOOLONG;
    if (len > 0 && out[len - 1] != '/' && !put(out, cap, &len, "/", 1)) return ENAMETOOLONG;
    while (length > 0 && is_sep(*path)) {
      ++path;
      --length;
    }
  }
  // Every disk search converts each disk's path, often several times: a
  // path that fits, holds no zero byte and no doubled separator is the
  // same bytes with '\\' made '/'. The library's searches find the few
  // separators there are; the loop below does the rest.
  if (len + length + 1 <= cap && std::memchr(path, 0, length) == nullptr) {
    char* o = out + len;
    char* const end = o + length;
    std::memcpy(o, path, length);
    *end = 0;
    for (char* p = static_cast<char*>(std::memchr(o, '\\', length)); p != nullptr;
         p = static_cast<char*>(std::memchr(p + 1, '\\', static_cast<size_t>(end - p - 1)))) {
      *p = '/';
    }
    bool doubled = length > 0 && len > 0 && out[len - 1] == '/' && o[0] == '/';
    for (char* p = o; !doubled && p < end; ++p) {
      p = static_cast<char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
      if (p == nullptr) break;
      doubled = p + 1 < end && p[1] == '/';
    }
    if (!doubled) {
      len += length;
      length = 0;
    } else {
      out[len] = 0;
    }
  }
  for (size_t i = 0; i < length; ++i) {
    char c = path[i];
    if (c == '\\') c = '/';
    if (c == 0) {
      out[len] = 0;
      return EINVAL;
    }
    // Doubled separators collapse (a leading "\\" stays one root).
    if (c == '/' && len > 0 && out[len - 1] == '/') continue;
    if (len + 2 > cap) {
      out[len] = 0;
      return ENAMETOOLONG;
    }
    out[len++] = c;
  }
  out[len] = 0;
  if (len == 0 && !put(out, cap, &len, ".", 1)) return ENAMETOOLONG;
  *out_len = len;
  return 0;
}

}  // namespace

int file_os_native_path(const char* path, size_t length, char* out, size_t cap) {
  return convert_path(path, length, out, cap, Fold::LOOK);
}

int file_os_native_path_as_written(const char* path, size_t length, char* out, size_t cap) {
  return convert_path(path, length, out, cap, Fold::NONE);
}

int file_os_native_path_missing(const char* path, size_t length, char* out, size_t cap) {
  return convert_path(path, length, out, cap, Fold::MISSING);
}

bool file_path_can_try_alt_usr(const OpenFileState* state) {
  return state->device != nullptr && state->device->subdir_chars != 0 && !state->directory &&
         state->subdir_state != 2;
}

FilePathVerdict (*g_file_path_guard)(const char* path, const OpenFileState* state) = nullptr;

bool file_os_build_path(OpenFileState* state, bool alt_usr) {
  size_t len = 0;
  g_os_path[0] = 0;
  DeviceEntry* dev = state->device;
  bool ok = true;
  if (dev != nullptr && dev->argument_length > 0) {
    ok = put(g_os_path, OS_PATH_MAX, &len, dev->argument, dev->argument_length);
    if (ok && state->device_owned) return true;
    if (ok && !is_sep(g_os_path[len - 1])) ok = put(g_os_path, OS_PATH_MAX, &len, "\\", 1);
  }
  const char* name = state->name;
  size_t name_len = state->name_len;
  if (ok && dev != nullptr && dev->subdir_chars != 0 && !state->directory) {
    // The directory part of the name stays in front of the sub-directory.
    size_t dir_len = name_len;
    while (dir_len > 0 && !is_sep(name[dir_len - 1]) && !(dir_len == 2 && name[1] == ':')) --dir_len;
    ok = put(g_os_path, OS_PATH_MAX, &len, name, dir_len);
    const char* file = name + dir_len;
    size_t file_len = name_len - dir_len;
    size_t n = dev->subdir_chars;
    if (alt_usr || file_len < n) {
      ok = ok && put(g_os_path, OS_PATH_MAX, &len, "USR", 3);
      state->subdir_state = 2;
    } else {
      size_t at = len;
      ok = ok && put(g_os_path, OS_PATH_MAX, &len, file, n);
      if (ok) file_name_star_to_hash(reinterpret_cast<uint8_t*>(g_os_path + at), n);
      bool usr = n == 3 && std::memcmp(file, "USR", 3) == 0;
      state->subdir_state = usr ? 2 : 1;
    }
    ok = ok && put(g_os_path, OS_PATH_MAX, &len, "\\", 1);
    name = file;
    name_len = file_len;
  }
  size_t at = len;
  ok = ok && put(g_os_path, OS_PATH_MAX, &len, name, name_len);
  if (!ok) {
    g_os_path[0] = 0;
    g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
    return false;
  }
  file_name_star_to_hash(reinterpret_cast<uint8_t*>(g_os_path + at), name_len);
  // The data server serves only names inside its disks and prefixes: a
  // refused path is never opened, created, renamed or erased.
  const FilePathVerdict verdict =
      g_file_path_guard != nullptr ? g_file_path_guard(g_os_path, state) : FILE_PATH_ALLOWED;
  if (verdict != FILE_PATH_ALLOWED) {
    g_os_path[0] = 0;
    const bool access = verdict == FILE_PATH_REFUSED && file_name_is_absolute(state->name, state->name_len);
    g_io_status |= ERRF_FAILED | (access ? ERRF_ACCESS : ERRF_NOT_FOUND);
    return false;
  }
  return true;
}

void file_name_tail(const char* path, size_t length, char out[OFS_SHORT_NAME]) {
  size_t start = length;
  while (start > 0 && !is_sep(path[start - 1]) && path[start - 1] != ':') --start;
  const size_t n = length - start < OFS_SHORT_NAME ? length - start : OFS_SHORT_NAME;
  std::memcpy(out, path + start, n);
  std::memset(out + n, ' ', OFS_SHORT_NAME - n);
}

const char* os_getcwd() {
  if (g_cwd_cache[0] != 0) return g_cwd_cache;
  drive_map_defaults();
  char real[OS_PATH_MAX];
  if (getcwd(real, sizeof real) == nullptr) return nullptr;
  // Show the directory under the drive whose map holds it (the longest
  // map that is a prefix on a component boundary), else as a rooted path.
  int best = -1;
  size_t best_len = 0;
  for (int d = 0; d < DRIVES; ++d) {
    if ((g_drive_set >> d & 1) == 0) continue;
    const char* root = g_drive_map[d];
    size_t rn = std::strlen(root);
    if (rn == 0) continue;
    while (rn > 1 && root[rn - 1] == '/') --rn;
    bool prefix = std::strncmp(real, root, rn) == 0 &&
                  (rn == 1 || real[rn] == 0 || real[rn] == '/');
    if (prefix && (best < 0 || rn > best_len)) {
      best = d;
      best_len = rn;
    }
  }
  size_t len = 0;
  const char* rest = real;
  if (best >= 0) {
    char drive[2] = {static_cast<char>('A' + best), ':'};
    put(g_cwd_cache, OS_PATH_MAX, &len, drive, 2);
    rest = real + (best_len == 1 ? 0 : best_len);
  }
  for (const char* p = rest; *p != 0; ++p) {
    char c = *p == '/' ? '\\' : *p;
    if (!put(g_cwd_cache, OS_PATH_MAX, &len, &c, 1)) {
      g_cwd_cache[0] = 0;
      return nullptr;
    }
  }
  if ((len == 0 || g_cwd_cache[len - 1] != '\\') && !put(g_cwd_cache, OS_PATH_MAX, &len, "\\", 1)) {
    g_cwd_cache[0] = 0;
    return nullptr;
  }
  return g_cwd_cache;
}

int os_chdir(const char* path, size_t length) {
  if (length > 128) return -1;
  char native[OS_PATH_MAX];
  if (file_os_native_path(path, length, native, sizeof native) != 0) return -1;
  g_cwd_cache[0] = 0;
  if (chdir(native) != 0) return -1;
  if (is_drive_prefix(path, length)) g_cur_drive = drive_index(path[0]);
  return 0;
}

int os_get_drive(int n) {
  drive_map_defaults();
  if (n == 0) return g_cur_drive;
  if (n < 1 || n > DRIVES || g_drive_map[n - 1][0] == 0) return -1;
  struct stat st;
  if (stat(g_drive_map[n - 1], &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return g_cur_drive;
}

int os_set_drive(int drive) {
  drive_map_defaults();
  if (drive < 1 || drive > DRIVES || g_drive_map[drive - 1][0] == 0) return -1;
  if (chdir(g_drive_map[drive - 1]) != 0) return -1;
  g_cur_drive = drive - 1;
  g_cwd_cache[0] = 0;
  return 0;
}

bool file_os_full_path(OpenFileState* state, const char* path) {
  char buf[OS_PATH_MAX];
  size_t len = 0;
  size_t n = std::strlen(path);
  bool ok = true;
  if (!(n > 0 && is_sep(path[0])) && !is_drive_prefix(path, n)) {
    const char* cwd = os_getcwd();
    ok = cwd != nullptr && put(buf, sizeof buf, &len, cwd, std::strlen(cwd));
  }
  ok = ok && put(buf, sizeof buf, &len, path, n);
  if (!ok) {
    g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
    return false;
  }
  // Fold "\.\" and "\..\" (never above the root or the drive). Every
  // open stores its path: one with no component starting with a dot (the
  // usual one) only has its separators made '\\'. A path has few
  // separators: the library's searches find them.
  char* const end = buf + len;
  for (char* p = static_cast<char*>(std::memchr(buf, '/', len)); p != nullptr;
       p = static_cast<char*>(std::memchr(p + 1, '/', static_cast<size_t>(end - p - 1)))) {
    *p = '\\';
  }
  bool dotted = false;
  for (char* p = static_cast<char*>(std::memchr(buf, '\\', len)); p != nullptr && !dotted;
       p = static_cast<char*>(std::memchr(p + 1, '\\', static_cast<size_t>(end - p - 1)))) {
    dotted = p + 1 < end && p[1] == '.';
  }
  if (!dotted) {
    if (len >= OFS_FULL_PATH_MAX) {
      g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
      return false;
    }
    std::memcpy(state->full_path, buf, len);
    state->full_path[len] = 0;
    return true;
  }
  size_t root = is_drive_prefix(buf, len) ? 2 : 0;
  char out[OS_PATH_MAX];
  size_t o = 0;
  size_t i = 0;
  while (i < len) {
    if (is_sep(buf[i])) {
      size_t j = i + 1;
      size_t k = j;
      while (k < len && !is_sep(buf[k])) ++k;
      size_t comp = k - j;
      bool followed = k < len;
      if (followed && comp == 1 && buf[j] == '.') {
        i = k;
        continue;
      }
      if (followed && comp == 2 && buf[j] == '.' && buf[j + 1] == '.') {
        while (o > root && !is_sep(out[o - 1])) --o;
        if (o > root) --o;
        i = k;
        continue;
      }
      out[o++] = '\\';
      ++i;
      continue;
    }
    out[o++] = buf[i++];
  }
  if (o >= OFS_FULL_PATH_MAX) {
    g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
    return false;
  }
  std::memcpy(state->full_path, out, o);
  state->full_path[o] = 0;
  return true;
}
