// File names, disks and prefixes: the name check, the resolution of a name
// to a device or an open-file state, the disk search with DISK= ranges and
// PREFIX disks, SETPREFIX, and the confinement check of resolved paths.
//
// Names are stored as the program wrote them (after the check, which turns
// '/' into '\'); the native layer converts them at the system call.
#include "files/names.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "files/device_hooks.h"
#include "files/folder_listing.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "values/errors.h"

// The weak definition gives way to a strong one elsewhere in the program. While it stays 0,
// file_resolve marks new states ACCESS_LOCAL; nonzero marks them ACCESS_BTRIEVE.
uint8_t g_btrieve_mode __attribute__((weak)) = 0;

// Each entry is an offset and a length into g_prefix_text, not a copy of the word, so list, count,
// text and text length have to change together. The order of the entries is the order
// file_prefix_search tries them in.
PrefixEntry g_prefix_list[PREFIX_MAX_ENTRIES];
uint16_t g_prefix_count = 0;
char g_prefix_text[PREFIX_TEXT_MAX + 1];
uint16_t g_prefix_text_len = 0;

namespace {

// A name argument may have up to 128 characters, but one that matches no device may have no more
// than 64. The longer limit leaves room for a name that equals a disk's path.
constexpr int NAME_MAX_CHARS = 128;
constexpr int NAME_FILE_MAX = 64;
constexpr int ERR_NAME = 10;
constexpr int ERR_CAPACITY = 16;
constexpr int ERR_SYNTAX = 20;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_RANGE = 41;

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_disk_class(int32_t c) {
  return c == DEVCLASS_DISK || c == DEVCLASS_FOREIGN || c == DEVCLASS_ODBC || c == DEVCLASS_SERVER;
}

// Disabled and locked disks are out of the search; a reserved disk is
// only marked.
bool dev_unavailable(const DeviceEntry* d) { return d->disabled != 0 || d->locked != 0; }

bool is_prefix_disk(const DeviceEntry* d) {
  return d->device_class == DEVCLASS_DISK && d->prefix_or_links != 0;
}

// A longer path is cut to DEVICE_ARGUMENT_MAX without an error. The argument is kept both
// terminated and counted, and a length of 0 means the disk has no path that file_resolve could
// match.
void set_dev_path(DeviceEntry* d, const char* path, size_t n) {
  if (n > DEVICE_ARGUMENT_MAX) n = DEVICE_ARGUMENT_MAX;
  std::memcpy(d->argument, path, n);
  d->argument[n] = 0;
  d->argument_length = static_cast<uint8_t>(n);
}

// The position in the device table decides both the order of the disk search and what '<' and '>'
// mean in a disk range.
int dev_index(const DeviceEntry* d) { return static_cast<int>(d - g_device_table); }

// The device of a disk id character, or null.
DeviceEntry* dev_of_id(uint8_t id) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (d->in_use && d->name[0] == 'D' && static_cast<uint8_t>(d->name[1]) == id && is_disk_class(d->device_class)) {
      return d;
    }
  }
  return nullptr;
}

bool same_text(const char* a, size_t an, const char* b, size_t bn) {
  return an == bn && std::memcmp(a, b, an) == 0;
}

// Makes a state current as a shared (result 1) or new (2) resolution.
void make_current(OpenFileState* state) {
  g_cur_file = state;
  g_cur_device = state->device;
  g_cur_file_type = state->file_type;
  // An access kind of 0 counts as ACCESS_LOCAL, and a combination with no driver falls back to the
  // local one. The use count is left to the caller.
  ChannelDriver d = chan_driver_for(state->access_kind != 0 ? state->access_kind : int{ACCESS_LOCAL}, state->file_type);
  // A file not yet opened in record-manager mode opens through the access
  // method, which hands files of the local types to the local driver.
  if (state->access_kind == ACCESS_BTRIEVE && state->file_type == 0 && state->use_count <= 1) {
    d = chan_driver_for(ACCESS_BTRIEVE, FILE_MSORT);
  }
  g_cur_driver = d != nullptr ? d : file_local_driver;
  g_cur_lock_ops = lock_pair_for_type(state->file_type);
}

// Raises the flag that tells an error number from the results 0, 1 and 2 of file_resolve, since
// both come back as the same int.
int resolve_error(int error) {
  g_result_is_error = 1;
  return error;
}

}  // namespace

// ---- disks ----------------------------------------------------------------------------

int file_disk_number(uint8_t id) {
  // Case matters: 'A' is disk 10 and 'a' is disk 36, so the numbers run from 0 to 61 without a
  // gap. Other characters give -1.
  if (id >= '0' && id <= '9') return id - '0';
  if (id >= 'A' && id <= 'Z') return id - 'A' + 10;
  if (id >= 'a' && id <= 'z') return id - 'a' + 36;
  return -1;
}

// The inverse of file_disk_number: 9 gives '9', 35 gives 'Z' and 61 gives 'z'. Out of range gives
// 0, which is not a disk character.
uint8_t file_disk_id(int n) {
  if (n < 0 || n > 61) return 0;
  if (n <= 9) return static_cast<uint8_t>('0' + n);
  if (n <= 35) return static_cast<uint8_t>('A' + n - 10);
  return static_cast<uint8_t>('a' + n - 36);
}

bool file_dev_is_disk(const DeviceEntry* device) {
  return device != nullptr && is_disk_class(device->device_class);
}

void file_dev_path_reset(DeviceEntry* device) { set_dev_path(device, ".", 1); }

DeviceEntry* file_dev_by_disk(int disk) {
  // A prefix disk's path is working storage that a search or a name match rewrites, so it is put
  // back to "." before the disk is handed out.
  DeviceEntry* d = dev_of_id(file_disk_id(disk));
  if (d != nullptr && is_prefix_disk(d)) file_dev_path_reset(d);
  return d;
}

DeviceEntry* file_prefix_dev() {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (d->in_use && is_prefix_disk(d)) {
      file_dev_path_reset(d);
      return d;
    }
  }
  return nullptr;
}

bool file_disk_range_skip(const DeviceEntry* device) {
  // Positions in the table are compared, not disk numbers: with the named disk at index 3, '<'
  // leaves indexes 0 to 2 in the search and '>' those from 4 on. A range naming an unknown disk
  // skips every disk.
  if (g_opt_disk_rel == 0) return false;
  const DeviceEntry* named = dev_of_id(g_opt_disk_id);
  if (named == nullptr) return true;
  switch (g_opt_disk_rel) {
    case '=': return device != named;
    case '<': return dev_index(device) >= dev_index(named);
    case '>': return dev_index(device) <= dev_index(named);
    default: return true;
  }
}

void file_prefix_dev_path(size_t length, const char* name, DeviceEntry* device) {
  // Prepares a prefix disk for the path comparison in file_resolve. A name that is exactly one of
  // the prefixes becomes the disk's path and so matches; "." and the disk's own name select the
  // current folder. Any other name leaves the path empty, so that a path from an earlier search
  // cannot match by accident.
  if ((length == 1 && name[0] == '.') || (length == 2 && std::memcmp(name, device->name, 2) == 0)) {
    file_dev_path_reset(device);
    return;
  }
  for (int i = 0; i < g_prefix_count; ++i) {
    const PrefixEntry& e = g_prefix_list[i];
    if (same_text(name, length, g_prefix_text + e.offset, e.length)) {
      set_dev_path(device, name, length);
      return;
    }
  }
  set_dev_path(device, "", 0);
}

bool file_name_is_absolute(const char* name, size_t n) {
  // One leading separator or a drive counts as absolute, even "C:FILE" with no separator after the
  // colon. A doubled leading separator does not, so a network name still goes through the ordinary
  // disk search.
  if (n >= 1 && is_sep(name[0]) && !(n >= 2 && is_sep(name[1]))) return true;
  if (n >= 2 && name[1] == ':') return true;
  // The data server has no three-character prefixes ("ABC:\...").
  return !g_files_server_profile && n >= 5 && name[3] == ':' && is_sep(name[4]);
}

void file_prefix_search(DeviceEntry* device) {
  OpenFileState* state = g_cur_file;
  // The caller sets g_io_op beforehand. It is copied here so that each attempt repeats the same
  // operation.
  uint32_t op = g_io_op;
  if (file_name_is_absolute(state->name, state->name_len)) {
    set_dev_path(device, "", 0);
    g_io_status = 0;
    chan_driver_call(op);
    return;
  }
  file_dev_path_reset(device);
  g_io_status = 0;
  chan_driver_call(op);
  // The current folder has been tried first, then come the prefixes in list order. Only "not
  // found" moves on to the next one; success or another error ends the loop and leaves the disk's
  // path at the folder that gave it.
  for (int i = 0; i < g_prefix_count && (g_io_status & ERRF_NOT_FOUND) != 0; ++i) {
    set_dev_path(device, g_prefix_text + g_prefix_list[i].offset, g_prefix_list[i].length);
    g_io_status = 0;
    chan_driver_call(op);
  }
  if ((g_io_status & ERRF_NOT_FOUND) != 0) {
    file_dev_path_reset(device);
    g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
  }
}

// ---- the name check ------------------------------------------------------------------

namespace {

// The bytes a name's checks look at: the refused characters, the drive's
// ':', the separators and the dots of "." and ".." components.
constexpr bool name_byte_checked(unsigned c) {
  // Every byte that a later check in file_os_check_name examines has to be listed here. One left
  // out would let a name take the short way past that check.
  return c == '?' || c == '"' || c == '[' || c == ']' || c == '<' || c == '>' || c == '+' || c == '=' ||
         c == ';' || c == ',' || c == ':' || c == '/' || c == '\\' || c == '.';
}

struct NameBytes {
  bool checked[256] = {};
  constexpr NameBytes() {
    for (unsigned c = 0; c < 256; ++c) checked[c] = name_byte_checked(c);
  }
};
// Filled at compile time, so the short way costs one lookup for each character.
constexpr NameBytes NAME_BYTES;

}  // namespace

int file_os_check_name(char* buffer, size_t length) {
  while (length > 0 && (buffer[length - 1] == ' ' || buffer[length - 1] == 0)) --length;
  // The buffer needs room for length + 1 bytes, since nothing may have been trimmed. The name is
  // edited in place and the result is its new length, or -1 for a refused name. A name of blanks
  // alone gives 0, which the caller has to deal with.
  buffer[length] = 0;
  // A name of one plain component (no byte the checks below look at) passes
  // them all as it stands.
  bool plain = true;
  for (size_t i = 0; i < length && plain; ++i) plain = !NAME_BYTES.checked[static_cast<uint8_t>(buffer[i])];
  if (plain) return static_cast<int>(length);
  // Names opened through the dictionary may contain these characters; the checks on colons and
  // dots still follow.
  if (!g_open_via_dictionary) {
    for (size_t i = 0; i < length; ++i) {
      switch (buffer[i]) {
        case '?': case '"': case '[': case ']': case '<': case '>': case '+': case '=': case ';': case ',':
          return -1;
        default:
          break;
      }
    }
  }
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] != ':') continue;
    // A two-character prefix before ':' is accepted at once, but not by
    // the data server, which has none.
    if (i == 2 && !g_files_server_profile) return static_cast<int>(length);
    // A colon in second place is a drive and may be the only one: "C:A" passes, "C:A:B" and
    // "ABCD:X" do not.
    if (i != 1) return -1;
    if (std::memchr(buffer + 2, ':', length - 2) != nullptr) return -1;
    break;
  }
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == '/') buffer[i] = '\\';
  }
  // Checks each component after the drive. "." and ".." stand as they are, and empty components
  // from doubled separators are let through. Otherwise ".A" and "A..B" are refused, and so is a
  // component ending in a dot when another follows: "A.\B" fails, while "A." at the end passes.
  size_t start = (length >= 2 && buffer[1] == ':') ? 2 : 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && buffer[end] != '\\') ++end;
    const char* c = buffer + start;
    size_t n = end - start;
    bool dot_names = (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.');
    if (!dot_names && n > 0) {
      if (c[0] == '.') return -1;
      for (size_t k = 0; k + 1 < n; ++k) {
        if (c[k] == '.' && c[k + 1] == '.') return -1;
      }
      if (c[n - 1] == '.' && end < length) return -1;
    }
    start = end + 1;
  }
  return static_cast<int>(length);
}

bool file_path_normalise(const char* name, char* out, size_t cap) {
  size_t n = std::strlen(name);
  char drive = 0;
  if (n >= 2 && name[1] == ':') {
    // The drive letter is raised to upper case, both for the result and for the comparison with
    // the current drive number below.
    drive = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 32) : name[0];
    name += 2;
    n -= 2;
  }
  char buf[OS_PATH_MAX];
  size_t len = 0;
  auto put = [&](const char* s, size_t k) {
    // One byte is kept spare, so the joined text stays shorter than the buffer and the fold below
    // can add a root separator within the same size.
    if (len + k + 1 > sizeof buf) return false;
    std::memcpy(buf + len, s, k);
    len += k;
    return true;
  };
  bool ok = true;
  size_t root = 0;
  if (n >= 2 && is_sep(name[0]) && is_sep(name[1])) {
    ok = put(name, n);  // a network name is copied unchanged
    if (!ok || len + 1 > cap) return false;
    std::memcpy(out, buf, len);
    out[len] = 0;
    return true;
  }
  // A rooted name takes the given drive, or else the current one. A relative name on another drive
  // starts at that drive's root; on the current drive it starts from the current directory.
  if (n >= 1 && is_sep(name[0])) {
    char d[2] = {drive != 0 ? drive : static_cast<char>('A' + os_get_drive(0)), ':'};
    ok = put(d, 2);
  } else {
    const char* cwd = os_getcwd();
    int cur = os_get_drive(0);
    if (drive != 0 && drive - 'A' != cur) {
      char d[3] = {drive, ':', '\\'};
      ok = put(d, 3);
    } else if (cwd != nullptr) {
      ok = put(cwd, std::strlen(cwd));
    }
  }
  // Folding does not go back past the drive. With "C:" the root is 2, so ".." at the top has
  // nothing left to remove.
  root = len >= 2 && buf[1] == ':' ? 2 : 0;
  ok = ok && put(name, n);
  if (!ok) return false;
  // Fold: '/' to '\', doubled separators, "\." and trailing dots of a
  // component dropped, "\.." removing the previous component.
  char res[OS_PATH_MAX];
  size_t o = 0;
  size_t i = 0;
  // Copies characters and decides about a component when it meets the separator before it.
  // "C:\A.\.\B" becomes "C:\A\B". In "C:\A\..\..\B" the first ".." takes output back to "C:", the
  // second changes nothing, and the result is "C:\B". A dropped component leaves i at the next
  // separator; a kept one leaves it at the component's first character.
  while (i < len) {
    char c = buf[i];
    if (!is_sep(c)) {
      res[o++] = c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < len && is_sep(buf[j])) ++j;
    size_t k = j;
    while (k < len && !is_sep(buf[k])) ++k;
    size_t comp = k - j;
    // The component before this separator loses its trailing dots.
    while (o > root + 1 && res[o - 1] == '.' && !is_sep(res[o - 2])) --o;
    if (comp == 1 && buf[j] == '.') {
      i = k;
      continue;
    }
    if (comp == 2 && buf[j] == '.' && buf[j + 1] == '.') {
      while (o > root && res[o - 1] != '\\') --o;
      if (o > root) --o;
      i = k;
      continue;
    }
    res[o++] = '\\';
    i = j;
  }
  while (o > root + 1 && res[o - 1] == '.' && res[o - 2] != '\\') --o;
  // When every component has been folded away, as in "C:\A\..", the root separator is put back and
  // the result is "C:\".
  if (o == root) res[o++] = '\\';
  if (o + 1 > cap) return false;
  std::memcpy(out, res, o);
  out[o] = 0;
  return true;
}

// ---- the stale check and the confinement check ------------------------------------

bool file_state_is_stale(OpenFileState* state) {
  // Asked before a file held after its close is taken back into use. Directories count as current
  // without a look at the handle.
  if (state->directory || state->os_kind == FILE_DIRECTORY) return false;
  struct stat st;
  if (fstat(state->data_handle, &st) != 0) return true;
  // A link count of 0 means the file was deleted while the handle kept its contents alive. Reusing
  // the state would read and write a file that no longer has a name.
  if (st.st_nlink == 0) return true;
  // These three types carry their short name in the first bytes of the file. A short read or
  // another name there means the contents no longer belong to this state.
  if (state->file_type == FILE_INDEXED || state->file_type == FILE_SERIAL || state->file_type == FILE_SORT) {
    char head[OFS_SHORT_NAME];
    if (pread(state->data_handle, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return true;
    if (std::memcmp(head, state->short_name, sizeof head) != 0) return true;
  }
  return false;
}

namespace {

bool path_confined(const char* path, const char* const* roots, int count, int depth) {
  char real[PATH_MAX];
  struct stat st;
  // realpath fails both for a missing path and for a link whose target is missing; lstat tells the
  // two apart. A create through the link would land at the target, so the target decides, not the
  // link's folder.
  if (realpath(path, real) == nullptr && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    // A dangling link: what a create through it would reach is its target,
    // judged in turn (relative targets from the link's folder).
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    // The depth limit ends chains of dangling links: after eight followed links, a further one is
    // refused.
    if (n <= 0 || depth >= 8) return false;
    target[n] = 0;
    std::string next = target;
    if (target[0] != '/') {
      const char* slash = std::strrchr(path, '/');
      next = (slash != nullptr ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string()) + target;
    }
    return path_confined(next.c_str(), roots, count, depth + 1);
  }
  if (realpath(path, real) == nullptr) {
    // Not there yet: judge the directory that would hold it.
    char parent[PATH_MAX];
    size_t n = strnlen(path, sizeof parent - 1);
    std::memcpy(parent, path, n);
    parent[n] = 0;
    char* slash = std::strrchr(parent, '/');
    const char* leaf = slash != nullptr ? slash + 1 : parent;
    // The parent stands for the missing path only when the last part is a plain name. With "..",
    // "." or an empty last part the path would mean another place than a new entry in that parent,
    // so it is refused.
    if (std::strcmp(leaf, "..") == 0 || std::strcmp(leaf, ".") == 0 || *leaf == 0) return false;
    if (slash == nullptr) {
      std::strcpy(parent, ".");
    } else if (slash == parent) {
      parent[1] = 0;
    } else {
      *slash = 0;
    }
    if (realpath(parent, real) == nullptr) return false;
  }
  size_t rn = std::strlen(real);
  for (int i = 0; i < count; ++i) {
    char root[PATH_MAX];
    // A root that does not resolve is passed over, so a list in which none resolves confines
    // nothing and the answer is false.
    if (realpath(roots[i], root) == nullptr) continue;
    size_t n = std::strlen(root);
    if (n == 1) return true;  // "/" holds everything
    // The character after the common part has to end the path or be a slash: the root "/data"
    // holds "/data" and "/data/x", but not "/database".
    if (rn >= n && std::memcmp(real, root, n) == 0 && (real[n] == 0 || real[n] == '/')) return true;
  }
  return false;
}

}  // namespace

bool file_path_confined(const char* path, const char* const* roots, int count) {
  return path_confined(path, roots, count, 0);
}

bool file_path_folder_missing(const char* path, const char* const* roots, int count) {
  // True when the folder of the path does not resolve and the nearest folder above it that does
  // lies under a root. For "/data/a/b/f" with only "/data" present, the walk goes from "/data/a/b"
  // to "/data/a" to "/data", and "/data" is judged. This lets a caller tell a missing folder from
  // a path outside the roots.
  std::string folder = path;
  size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  folder.resize(slash);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) != nullptr) return false;
  // Up the text of the path, as the OS walks it: the first folder that
  // resolves is where a lookup of the path stops.
  for (;;) {
    slash = folder.rfind('/');
    if (slash == std::string::npos) {
      folder.assign(1, '.');
    } else if (slash == 0) {
      folder.assign(1, '/');
    } else {
      folder.resize(slash);
    }
    if (realpath(folder.c_str(), real) != nullptr) break;
    // "." and "/" have nothing above them in the text, so failing to resolve one of them has to
    // end the loop.
    if (folder == "." || folder == "/") return false;
  }
  return path_confined(real, roots, count, 0);
}

// ---- SETPREFIX ------------------------------------------------------------------------

int file_parse_prefix_list(const uint8_t* text, size_t length) {
  // Appends: the configuration adds every PREFIX disk's path in turn;
  // SETPREFIX clears the list first.
  PrefixEntry entries[PREFIX_MAX_ENTRIES];
  // Works on a local copy and touches the globals once nothing can fail any more. An error thus
  // leaves the old list and text whole, which verb_setprefix counts on.
  int count = g_prefix_count;
  std::memcpy(entries, g_prefix_list, sizeof entries);
  size_t base = g_prefix_text_len;
  if (base > 0) ++base;  // a blank between the texts
  if (base + length > PREFIX_TEXT_MAX) return ERR_RANGE;
  size_t i = 0;
  while (i < length) {
    while (i < length && text[i] == ' ') ++i;
    size_t start = i;
    while (i < length && text[i] != ' ') ++i;
    size_t n = i - start;
    if (n == 0) break;
    if (n > PREFIX_MAX_WORD || count == PREFIX_MAX_ENTRIES) return ERR_RANGE;
    // Offsets refer to the joined text. With "A" stored, base is 2; adding "B CD" gives B offset 2
    // and CD offset 4, in the text "A B CD".
    entries[count++] = PrefixEntry{static_cast<uint16_t>(base + start), static_cast<uint16_t>(n)};
  }
  if (g_prefix_text_len > 0) g_prefix_text[g_prefix_text_len] = ' ';
  std::memcpy(g_prefix_text + base, text, length);
  g_prefix_text_len = static_cast<uint16_t>(base + length);
  g_prefix_text[g_prefix_text_len] = 0;
  std::memcpy(g_prefix_list, entries, sizeof entries);
  g_prefix_count = static_cast<uint16_t>(count);
  return 0;
}

ValueCell* verb_setprefix(ValueCell* top) {
  // The argument is taken off the stack on every way out, errors included.
  const uint8_t* text = val_string_bytes(top);
  uint16_t n = val_string_len(top);
  for (uint16_t i = 0; i < n; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) {
      err_raise(ERR_PARAMETER);
      return top + 1;
    }
  }
  // An empty string clears the list, whereas a string of blanks leaves it as it was.
  if (n == 0) {
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    g_prefix_text[0] = 0;
    return top + 1;
  }
  bool blanks = true;
  for (uint16_t i = 0; i < n && blanks; ++i) blanks = text[i] == ' ';
  if (blanks) return top + 1;
  // Saving the two numbers is enough for going back, because file_parse_prefix_list does not
  // overwrite the entries or the text before its last possible error.
  uint16_t saved_count = g_prefix_count;
  uint16_t saved_len = g_prefix_text_len;
  g_prefix_count = 0;
  g_prefix_text_len = 0;
  int err = file_parse_prefix_list(text, n);
  if (err != 0) {
    g_prefix_count = saved_count;
    g_prefix_text_len = saved_len;
    err_raise(err);
  }
  return top + 1;
}

// ---- resolution ------------------------------------------------------------------------

int file_resolve(ValueCell* cell, int disk) {
  // The result is 0 for a device that is not a disk, 1 for a state that was there already and 2
  // for a new one. With g_result_is_error set it is an error number instead. A negative disk means
  // any disk.
  g_result_is_error = 0;
  if (cell == nullptr || (cell->kind & 0xE0) != VALUE_STRING) return resolve_error(ERR_NAME);
  size_t length = val_string_len(cell);
  if (length == 0 || length > NAME_MAX_CHARS) return resolve_error(ERR_NAME);
  char name[NAME_MAX_CHARS + 1];
  std::memcpy(name, val_string_bytes(cell), length);
  int checked = file_os_check_name(name, length);
  if (checked < 0) return resolve_error(ERR_NAME);
  length = static_cast<size_t>(checked);
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == 0)) --length;
  // A zero byte inside the name is refused, because the name is handled both by length and as
  // terminated text, and the two would disagree.
  if (length == 0 || std::memchr(name, 0, length) != nullptr) return resolve_error(ERR_NAME);
  name[length] = 0;

  DeviceEntry* device = nullptr;
  // The first match in table order wins. A device matches by its two-character name or by its
  // path, and a terminal also by its longer name: three characters match only if the device's name
  // ends there as well.
  for (uint32_t i = 0; i < g_device_count && device == nullptr; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use) continue;
    if (is_prefix_disk(d)) file_prefix_dev_path(length, name, d);
    bool by_name = length == 2 && std::memcmp(name, d->name, 2) == 0;
    bool by_path = d->argument_length > 0 && same_text(name, length, d->argument, d->argument_length);
    bool by_long = d->device_class == DEVCLASS_TERMINAL && (length == 3 || length == 4) &&
                   std::strncmp(name, d->name, length) == 0 && (length == 4 || d->name[3] == 0);
    if (by_name || by_path || by_long) device = d;
  }
  if (device == nullptr && length > NAME_FILE_MAX) return resolve_error(ERR_NAME);

  bool device_path = false;
  if (device != nullptr) {
    if (!is_disk_class(device->device_class)) {
      // Such a device has one state, taken at first use and kept in open_state, so later
      // resolutions find it again and add a use.
      OpenFileState* own = device->open_state;
      if (own == nullptr) {
        own = file_state_take();
        if (own == nullptr) return resolve_error(ERR_CAPACITY);
        device->open_state = own;
        own->device = device;
      }
      ++own->use_count;
      own->device_class = static_cast<uint32_t>(device->device_class);
      g_cur_file = own;
      g_cur_device = device;
      g_cur_driver = device->driver;
      return 0;
    }
    // The name already picks the disk, so a disk range beside it is a syntax error.
    if (g_opt_disk_rel != 0) return resolve_error(ERR_SYNTAX);
    // The name becomes the disk's path: a directory channel on the disk.
    if (device->argument_length >= OFS_NAME_MAX) return resolve_error(ERR_NAME);
    // From here on the name is the disk's path rather than what the program wrote, and the search
    // of the table below compares that path.
    length = device->argument_length;
    std::memcpy(name, device->argument, length);
    name[length] = 0;
    device_path = true;
    OpenFileState* own = device->open_state;
    if (!dev_unavailable(device) && own != nullptr) {
      make_current(own);
      ++own->use_count;
      own->device_owned = 1;
      own->directory = 1;
      return 1;
    }
  }

  // Looks for the same file already open, or closed by the program but still held. Sharing needs
  // an equal name, a disk that fits the request and is available, and for foreign and ODBC disks
  // an open through the dictionary. The internal channel ignores the disk range.
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    OpenFileState* s = &g_fdt_table[i];
    if (!s->in_use && !s->deferred_close) continue;
    if (s->device_class != 0 || s->device == nullptr) continue;
    if (disk >= 0 && (s->device->name[0] != 'D' || file_disk_number(static_cast<uint8_t>(s->device->name[1])) != disk)) continue;
    if (g_opt_disk_rel != 0 && g_channel_no != CHAN_INTERNAL && file_disk_range_skip(s->device)) continue;
    if (!same_text(name, length, s->name, s->name_len)) continue;
    if (dev_unavailable(s->device)) continue;
    if ((s->device->device_class == DEVCLASS_FOREIGN || s->device->device_class == DEVCLASS_ODBC) &&
        !g_open_via_dictionary) {
      continue;
    }
    if (!s->in_use) {
      // A held state whose file has gone or changed is really closed and the search goes on, so
      // the name can end up with a new state. States on server disks are taken back without this
      // check.
      if (s->device->device_class != DEVCLASS_SERVER && file_state_is_stale(s)) {
        chan_driver_close(s);
        continue;
      }
      file_state_unref(4, s);
      s->reopened = 1;
      // Taken back by a new OPEN: whether a transaction may change the
      // file is this OPEN's to say (opened after LOGOPEN or not), not that
      // of the OPEN whose channel has closed since.
      s->logging_file = g_txn_open_mark;
    }
    // The use is added after make_current, whose choice of driver looks at the count as it stood
    // before this resolution.
    make_current(s);
    ++s->use_count;
    if (device_path) {
      s->device_owned = 1;
      s->directory = 1;
    }
    return 1;
  }

  // The new state holds the name and one use but no open file: both handles are -1. For a plain
  // name the disk is filled in later by file_find_on_disks.
  OpenFileState* s = file_state_take();
  if (s == nullptr) return resolve_error(ERR_CAPACITY);
  std::memcpy(s->name, name, length);
  s->name[length] = 0;
  s->name_len = static_cast<uint8_t>(length);
  file_name_tail(s->name, length, s->short_name);
  s->access_kind = g_btrieve_mode ? ACCESS_BTRIEVE : ACCESS_LOCAL;
  s->file_type = 0;
  s->use_count = 1;
  s->data_handle = -1;
  s->index_handle = -1;
  if (device_path) {
    device->open_state = s;
    s->device = device;
    s->device_owned = 1;
    s->directory = 1;
  }
  make_current(s);
  if (device_path) g_cur_device = device;
  return 2;
}

// ---- the disk search ------------------------------------------------------------------

namespace {

// REVERSED: the channel reads backwards from the end of its key order. A
// keyed read with a key above every key leaves the position there; its
// "not found" is the expected answer and is dropped.
void open_reversed() {
  g_cur_chan_ctx.reversed = 1;
  const uint32_t key_len = g_cur_key_len < CHAN_KEY_AREA ? g_cur_key_len : CHAN_KEY_AREA;
  if (key_len == 0 || g_cur_chan_link_physical) return;
  // Without buffer space the positioning is left out; the channel stays marked as reversed.
  if (buf_io_reserve(key_len + 2 + 256) != 0) return;
  if (g_cur_chan_dlink) {
    std::memset(g_io_buffer, 0, key_len);
    g_io_buffer[0] = 0xFF;
  } else {
    std::memset(g_io_buffer, 0xFF, key_len);
  }
  // The key flag describes the statement being run, so it is borrowed for this one read and then
  // put back.
  const uint8_t keep_key_given = g_opt_key_given;
  g_opt_key_given = 1;
  g_io_data_len = key_len;
  g_io_status = 0;
  chan_driver_call(CHAN_OP_READ);
  g_opt_key_given = keep_key_given;
  g_io_data_len = 0;
  g_io_status = 0;
}

}  // namespace

uint8_t g_open_after_search = 0;
// When set, the search in file_find_on_disks looks at this disk alone, whatever its class.
DeviceEntry* g_open_sql_disk = nullptr;
// Set around the open on a server disk. If it is still set afterwards, g_open_candidate_last is
// the table index of the last disk that the request covered.
uint8_t g_open_ask_candidates = 0;
uint32_t g_open_candidate_last = 0;

namespace {

int open_tail(int mode) {
  OpenFileState* state = g_cur_file;
  // The order matters: the channel keeps the separator in force until now, and only then does the
  // one from the options replace it.
  g_cur_chan_ctx.terminator = g_field_separator;
  g_field_separator = g_opt_sep_char;
  state->device = g_cur_device;
  // Without a size option a file brings its own record and key lengths. A given size overrides the
  // record length and sets the key length to 0, and devices take this way too.
  if (state->device_class == 0 && g_opt_siz == 0) {
    g_cur_chan_ctx.size_given = 0;
    g_cur_rec_len = state->rec_len;
    g_cur_key_len = state->key_len;
  } else {
    g_cur_chan_ctx.size_given = 1;
    g_cur_rec_len = g_opt_siz;
    g_cur_key_len = 0;
  }
  g_cur_chan_ctx.seq_pos = SEQ_NOT_STARTED;
  g_io_status = 0;
  if (chan_driver_call(CHAN_OP_COMPLETE_OPEN) != 0) return err_flags_to_basic(g_io_status);
  if (g_open_reversed && g_channel_no != CHAN_INTERNAL) open_reversed();
  if (mode == 3) return 0;
  if (g_stmt_opcode == STMT_ADD) {
    // ADD leaves no channel behind. The first one keeps its use, so the file stays in the table; a
    // later one has raised the count from 1 to 2 in file_resolve and gives that use back here.
    if (!state->added) {
      state->added = 1;
    } else if (state->use_count > 1) {
      --state->use_count;
    }
    if (state->hold_marker == '$') chan_driver_call(CHAN_OP_END_OF_USE);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return 0;
  }
  if (state->file_type == FILE_PROGRAM) g_cur_chan_ctx.size_given = 1;
  chan_ooio_on_open();
  return chan_table_op(2);
}

}  // namespace

bool file_open_known_missing(OpenFileState* state) {
  const DeviceEntry* d = state->device;
  // Answers for one disk without a driver call, so operation and status are set here by hand.
  // Prefix disks are left out because they stand for several folders, and the lookup itself comes
  // last, after the cheap conditions.
  if (d == nullptr || d->device_class != DEVCLASS_DISK || is_prefix_disk(d) || g_cur_driver != file_local_driver ||
      g_log_flags != 0 || g_open_sql_disk != nullptr || !file_os_known_missing(state)) {
    return false;
  }
  g_io_op = CHAN_OP_OPEN;
  g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
  return true;
}

int file_find_on_disks(int mode) {
  // "Not found" is the starting answer, so a search in which no disk is eligible still reports an
  // error. Mode 6 opens a device, 5 takes the current disk without a search, 2 joins a state
  // already there; the others walk the disks.
  g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
  OpenFileState* state = g_cur_file;
  if (state == nullptr) return err_flags_to_basic(g_io_status);  // nothing resolved
  if (mode == 6) {
    g_io_status = 0;
    if (chan_driver_call(CHAN_OP_DEVICE_OPEN) != 0) return err_flags_to_basic(g_io_status);
    return open_tail(mode);
  }
  if (mode == 5) {
    DeviceEntry* d = g_cur_device;
    if (d == nullptr || !is_disk_class(d->device_class) || dev_unavailable(d)) return 12;
    state->device = d;
    g_io_status = 0;
    if (chan_driver_call(CHAN_OP_OPEN) != 0) return err_flags_to_basic(g_io_status);
    return open_tail(mode);
  }
  if (mode == 2) {
    // A data server holds a file on its internal channel for one use at a
    // time: a state this side keeps open is opened there again for it.
    if (g_file_remote_hooks.internal_reuse(state) != 0) {
      // Gives back the use that file_resolve added, as this open has failed.
      if (state->use_count > 0) --state->use_count;
      return err_flags_to_basic(g_io_status);
    }
    if (g_opt_siz != 0) g_cur_rec_len = g_opt_siz;
    // A linked channel is saved by the dictionary road, with both sides.
    return open_tail(g_open_via_dictionary ? 3 : mode);
  }
  bool absolute = file_name_is_absolute(state->name, state->name_len);
  bool found = false;
  // One reading of the folders' reports serves the whole walk.
  std::optional<FolderLiveSearch> live;
  live.emplace();
  // Tries the disks in table order. "Not found" goes on to the next disk, and any other error
  // stops the walk, so that a file which exists but cannot be opened is not replaced by one of the
  // same name further on.
  for (uint32_t i = 0; i < g_device_count && !found; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || dev_unavailable(d)) continue;
    bool eligible = d->device_class == DEVCLASS_DISK ||
                    (d->device_class == DEVCLASS_SERVER && d->foreign_type == 0);
    if (g_open_sql_disk != nullptr) eligible = d == g_open_sql_disk;
    if (!eligible || file_disk_range_skip(d)) continue;
    g_cur_device = d;
    state->device = d;
    if (g_open_sql_disk != nullptr) {
      state->access_kind = d->device_class == DEVCLASS_ODBC ? ACCESS_ODBC : ACCESS_FOREIGN;
      g_cur_driver = d->driver;
    }
    if (is_prefix_disk(d)) {
      g_io_op = CHAN_OP_OPEN;
      file_prefix_search(d);
    } else if (absolute) {
      // An absolute name is tried only through a prefix disk, where file_prefix_search empties the
      // disk's path first.
      continue;
    } else if (file_open_known_missing(state)) {
      // Not on this disk, as the open would have found.
    } else {
      g_io_status = 0;
      const bool ask = d->device_class == DEVCLASS_SERVER && g_open_sql_disk == nullptr;
      struct Ask {  // dropped however the open ends, a raised error included
        explicit Ask(bool on) { g_open_ask_candidates = on ? 1 : 0; }
        ~Ask() { g_open_ask_candidates = 0; }
      } ask_candidates(ask);
      chan_driver_call(CHAN_OP_OPEN);
      // The disks one request covered are not asked again.
      if (g_open_ask_candidates && g_open_candidate_last > i && g_open_candidate_last < g_device_count) {
        // With i at 2 and the last covered disk at 4, the loop goes on at 5. The bounds in the
        // condition keep the index from moving backwards or past the table.
        i = g_open_candidate_last;
      }
    }
    if (g_io_status == 0) {
      found = true;
    } else if ((g_io_status & ERRF_NOT_FOUND) == 0) {
      break;
    }
  }
  // The shared folder reports end with the walk, before the failed state is let go or the open is
  // completed.
  live.reset();
  if (!found) {
    if ((g_io_status & ERRF_FAILED) == 0) g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
    int error = err_flags_to_basic(g_io_status);
    if (mode != 0) {
      bool open_or_add = g_stmt_opcode == STMT_OPEN || g_stmt_opcode == STMT_ADD;
      // The walk left the last disk tried in the state, but the file was opened on none. In mode 0
      // the state is left to the caller as it is.
      state->device = nullptr;
      file_state_unref(open_or_add ? 2 : 0, state);
    }
    return error;
  }
  // Mode 0 wants the file found and opened by the driver, without setting up a channel.
  if (mode == 0) return 0;
  // Dropped however the tail ends, a raised error included.
  struct AfterSearch {
    AfterSearch() { g_open_after_search = 1; }
    ~AfterSearch() { g_open_after_search = 0; }
  } after_search;
  return open_tail(mode);
}
