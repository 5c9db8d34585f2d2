// Keyed file pairs on disk: partner names, variant detection, the open
// check of the local open, the partner open, create, the exclusive open,
// erase and rename of both files together, and positioned reads and writes.
//
// The pair lives in one OpenFileState: data_handle holds the index file
// (header at offset 0), index_handle the data file with the records.
//
// Erase and rename work while this process holds the pair's exclusive
// header lock: Linux lets unlink and rename succeed under other processes'
// open files, so a process that opens the pair in between finds the header
// lock taken (busy) instead of a pair deleted or moved beneath it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/folder_listing.h"
#include "engines/isam/isam.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "files/pair.h"
#include "interpreter/prm.h"

uint8_t g_isam_pair_naming = 'R';
uint8_t g_isam_os_append = 0;

namespace {

constexpr int IO_TRIES = 3;

// Language paths of the pair last opened, created or erased, and their
// Linux forms.
char g_named[OS_PATH_MAX];
char g_partner[OS_PATH_MAX];
char g_named_native[OS_PATH_MAX];
char g_partner_native[OS_PATH_MAX];

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Start of the last component and of its extension ('.' position, or the
// end when there is none).
size_t tail_start(const char* path, size_t n) {
  size_t s = n;
  while (s > 0 && !is_sep(path[s - 1])) --s;
  return s;
}
size_t ext_start(const char* path, size_t n) {
  size_t s = tail_start(path, n);
  for (size_t i = n; i > s; --i) {
    if (path[i - 1] == '.') return i - 1;
  }
  return n;
}

int tail_length(const char* path) {
  size_t n = std::strlen(path);
  return static_cast<int>(n - tail_start(path, n));
}

// path with its extension replaced by ext (or appended); the length of the
// result's last component, or -1 when it does not fit.
int replace_ext(const char* path, char* out, const char* ext) {
  size_t n = strnlen(path, OS_PATH_MAX - 1);
  size_t e = ext_start(path, n);
  size_t x = std::strlen(ext);
  if (e + x + 1 > OS_PATH_MAX) return -1;
  std::memmove(out, path, e);
  std::memcpy(out + e, ext, x + 1);
  return static_cast<int>(e + x - tail_start(out, e + x));
}

bool to_native(const char* lang, char* out) {
  int e = file_os_native_path(lang, std::strlen(lang), out, OS_PATH_MAX);
  if (e == 0) return true;
  errno = e;
  return false;
}

// OS error 114: a name that cannot be built or is too long.
bool bad_name() {
  g_os_errno = ISAM_BAD_NAME;
  g_isam_error = ISAM_BAD_NAME;
  g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
  return false;
}

bool os_failure() {
  g_isam_error = errno < 100 ? errno : ISAM_BAD_FILE;
  file_os_errno_to_status();
  return false;
}

void close_fd(int fd) {
  if (fd < 0) return;
  int saved = errno;
  lock_os_forget(fd);
  close(fd);
  errno = saved;
}

void reset_lock_state(OpenFileState* state) {
  state->file_lock_held = 0;
  state->use_lock_held = 0;
  state->lock_emulation = 0;
}

// The partner's language path for a variant of the named file; false when
// it cannot be derived (the naming scheme is recorded).
bool partner_of(const char* named, int variant, bool retry, char* out) {
  g_isam_pair_naming = 'R';
  int tail;
  if (variant == FILE_COBOL_DATA) {
    tail = file_isam_os_index_name(named, out);
  } else if (variant == FILE_COBOL_PAIR) {
    if (file_isam_os_base_name(named, out) == 0) return false;
    g_isam_pair_naming = 'Q';
    tail = tail_length(out);
  } else if (variant == FILE_SISAM && (g_cobol_mode != 0) != retry) {
    // COBOL naming: the name without its extension. Only the last
    // component is the program's name; folders before it may hold dots.
    if (file_isam_os_base_name(named, out) == 0) return false;
    g_isam_pair_naming = 'Q';
    tail = tail_length(out);
  } else {
    tail = file_isam_os_data_name(named, out, true);
  }
  return tail >= 0 && tail <= ISAM_NAME_TAIL_MAX;
}

int open_fd(const char* native, bool read_only) {
  return open(native, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
}

bool access_refused(int e) { return e == EACCES || e == EROFS || e == EPERM; }

// Opens the partner of the named file (language path) into index_handle.
bool open_partner_from(OpenFileState* state, int variant, const char* named) {
  bool retried = false;
  for (;;) {
    if (!partner_of(named, variant, retried, g_partner) || !to_native(g_partner, g_partner_native)) {
      if (variant == FILE_SISAM && !retried) {
        retried = true;
        continue;
      }
      return false;
    }
    int fd = open_fd(g_partner_native, state->read_only != 0);
    if (fd < 0 && state->read_only == 0 && access_refused(errno)) {
      fd = open_fd(g_partner_native, true);
      if (fd >= 0) {
        // The partner is read-only: so is the pair. Reopen the named file
        // read-only in place of the first handle (its locks go with it).
        int named_fd = -1;
        if (to_native(named, g_named_native)) named_fd = open_fd(g_named_native, true);
        if (named_fd < 0) {
          close_fd(fd);
          return false;
        }
        close_fd(state->data_handle);
        state->data_handle = named_fd;
        reset_lock_state(state);
        state->read_only = 1;
      }
    }
    if (fd >= 0) {
      state->index_handle = fd;
      if (to_native(named, g_named_native)) std::memcpy(g_named, named, std::strlen(named) + 1);
      return true;
    }
    if (variant == FILE_SISAM && !retried) {
      retried = true;
      continue;
    }
    return false;
  }
}

const char* named_path_of(const OpenFileState* state) {
  return state->full_path[0] != 0 ? state->full_path : g_os_path;
}

int64_t read_full(int fd, uint64_t position, uint8_t* buffer, uint32_t length) {
  uint32_t got = 0;
  int tries = 0;
  while (got < length) {
    ssize_t n = pread(fd, buffer + got, length - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR && ++tries < IO_TRIES) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return got;
}

// The first bytes of a file at open: one read, since a regular file
// answers short only at its end (another read would only see that end).
int64_t read_head(int fd, uint8_t* buffer, uint32_t length) {
  for (int tries = 0;; ++tries) {
    const ssize_t n = pread(fd, buffer, length, 0);
    if (n >= 0) return n;
    if (errno != EINTR || tries + 1 >= IO_TRIES) return -1;
  }
}

int handle_of(int selector) {
  OpenFileState* state = g_cur_file;
  if (selector == 0) return state->data_handle;
  if (selector == 1) return state->index_handle;
  return selector;
}

// Creates one file new (exclusive create, the mode every data file gets),
// retrying under the alternate user sub-directory for the named file.
int create_new(const char* native) {
  folder_listing_forget(native);
  return open(native, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool ends_with(const char* s, const char* tail) {
  size_t n = std::strlen(s);
  size_t t = std::strlen(tail);
  return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

// Closes both handles of a state that is being given up, without the hold.
void close_pair(OpenFileState* state) {
  pair_segment_detach(state);
  close_fd(state->data_handle);
  close_fd(state->index_handle);
  state->data_handle = -1;
  state->index_handle = -1;
  state->os_mode = 0;
  reset_lock_state(state);
}

bool take_exclusive_lock(OpenFileState* state) {
  OpenFileState* cur = g_cur_file;
  g_cur_file = state;
  bool ok = lock_isam_file_mode(1);
  g_cur_file = cur;
  return ok;
}

void release_header_lock(OpenFileState* state) {
  OpenFileState* cur = g_cur_file;
  g_cur_file = state;
  lock_isam_file(19);
  g_cur_file = cur;
}

}  // namespace

// ---- partner names ------------------------------------------------------------------

int file_isam_os_data_name(const char* path, char* out, bool dat) {
  return replace_ext(path, out, dat ? ".dat" : ".prf");
}

int file_isam_os_index_name(const char* path, char* out) { return replace_ext(path, out, ".idx"); }

int file_isam_os_base_name(const char* path, char* out) {
  size_t n = strnlen(path, OS_PATH_MAX - 1);
  size_t e = ext_start(path, n);
  std::memmove(out, path, e);
  out[e] = 0;
  return e < n ? 1 : 0;
}

// ---- opening -----------------------------------------------------------------------

bool file_isam_os_open_partner_variant(OpenFileState* state, int variant) {
  return open_partner_from(state, variant, named_path_of(state));
}

bool file_isam_os_open_partner(OpenFileState* state) {
  return file_isam_os_open_partner_variant(state, state->file_type);
}

int file_isam_os_open_check(uint8_t* head, uint32_t head_cap, int64_t* head_len) {
  file_isam_host_install();
  OpenFileState* state = g_cur_file;
  *head_len = -1;
  if (state->directory || state->os_kind == FILE_DIRECTORY || head_cap < ISAM_HEADER_READ) return 0;
  uint8_t* h = head;
  const int64_t got = read_head(state->data_handle, h, head_cap);
  *head_len = got;
  // A pair is told by its first ISAM_HEADER_READ bytes alone.
  const int64_t n = got > ISAM_HEADER_READ ? ISAM_HEADER_READ : got;
  // A COBOL data file holds only its 128-byte header until records come.
  int variant = n < 0 ? -1 : file_isam_os_detect_type(h, static_cast<size_t>(n));
  if (variant < 0 || (variant != FILE_COBOL_DATA && n != ISAM_HEADER_READ)) return 0;
  state->index_handle = -1;
  if (!open_partner_from(state, variant, named_path_of(state))) return 0;
  // The local open's use lock and file lock lie on the plain layout: give
  // them up before the pair's own locks are taken.
  lock_file_use(0);
  lock_file_mode(0);
  if (variant == FILE_COBOL_DATA) {
    int t = state->data_handle;
    state->data_handle = state->index_handle;
    state->index_handle = t;
    variant = FILE_COBOL_PAIR;
  }
  state->os_kind = 6;
  if (variant == FILE_COBOL_PAIR) {
    state->access_kind = ACCESS_COBOL;
    state->file_type = FILE_MSORT;
    state->rec_len = get_be16(h + 56);
  } else {
    state->file_type = static_cast<uint8_t>(variant);
    state->rec_len = get_be16(h + IH_RECLEN);
    if (variant == FILE_MSORT) state->max_records = get_be32(h + IH_MAX_RECORDS);
  }
  if (!lock_isam_file_mode(2)) {
    close_fd(state->index_handle);
    state->index_handle = -1;
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return 0;
  }
  state->key_len = 0;
  return variant == FILE_COBOL_PAIR ? FILE_MSORT : variant;
}

bool file_isam_os_no_partner(const OpenFileState* state) {
  if (!folder_live_search_fresh()) return false;
  const char* named = named_path_of(state);
  char native[OS_PATH_MAX];
  if (file_os_native_path_as_written(named, std::strlen(named), native, sizeof native) != 0) return false;
  const size_t n = std::strlen(native);
  const size_t e = ext_start(native, n);
  static const char* const PARTNER_EXTS[] = {".idx", ".dat", ""};
  for (const char* ext : PARTNER_EXTS) {
    const size_t x = std::strlen(ext);
    // Without an extension the name has no base name of its own.
    if (x == 0 && e == n) continue;
    if (e + x + 1 > sizeof native) return false;
    char partner[OS_PATH_MAX];
    std::memcpy(partner, native, e);
    std::memcpy(partner + e, ext, x + 1);
    if (folder_live_lookup(partner, true) != 0) return false;
  }
  return true;
}

bool file_isam_os_open(OpenFileState* state, int mode) {
  state->read_only = 0;
  state->index_handle = -1;
  state->data_handle = -1;
  if (!file_os_build_path(state, state->subdir_state == 2)) return bad_name();
  int variant = state->file_type;
  char built[OS_PATH_MAX];
  if (mode == 3) {
    // A COBOL-variant pair named other than "*.IDX" under COBOL naming is
    // named by its data file; its index file takes ".idx", the name an
    // open by the data file looks for.
    bool named_data = variant == FILE_COBOL_PAIR && (g_cobol_mode == 0 || !ends_with(g_os_path, ".IDX"));
    if (g_cobol_mode != 0 && !named_data) {
      // COBOL naming: the index file ends in ".IDX", its partner has no
      // extension.
      if (!ends_with(g_os_path, ".IDX")) return bad_name();
    }
    int fd = -1;
    if (to_native(g_os_path, g_named_native)) fd = create_new(g_named_native);
    if (fd < 0 && errno != ENAMETOOLONG && file_path_can_try_alt_usr(state) &&
        file_os_build_path(state, true) && to_native(g_os_path, g_named_native)) {
      fd = create_new(g_named_native);
    }
    if (fd < 0) return os_failure();
    std::memcpy(built, g_os_path, std::strlen(g_os_path) + 1);
    std::memcpy(g_named, built, std::strlen(built) + 1);
    g_isam_pair_naming = g_cobol_mode != 0 ? 'Q' : 'R';
    int tail;
    if (named_data) {
      g_isam_pair_naming = 'Q';
      file_isam_os_index_name(built, g_partner);
      tail = tail_length(g_partner);
    } else if (g_cobol_mode != 0) {
      file_isam_os_base_name(built, g_partner);
      tail = tail_length(g_partner);
    } else {
      tail = file_isam_os_data_name(built, g_partner, true);
    }
    int pfd = -1;
    if (tail <= ISAM_NAME_TAIL_MAX && to_native(g_partner, g_partner_native)) {
      pfd = create_new(g_partner_native);
    }
    if (pfd < 0) {
      bool name = tail > ISAM_NAME_TAIL_MAX;
      int e = errno;
      close_fd(fd);
      unlink(g_named_native);
      if (name) return bad_name();
      errno = e;
      return os_failure();
    }
    state->data_handle = fd;
    state->index_handle = pfd;
    state->created = 1;
    if (named_data) {
      // The first handle always holds the index.
      state->data_handle = pfd;
      state->index_handle = fd;
    }
  } else {
    int fd = -1;
    if (to_native(g_os_path, g_named_native)) fd = open_fd(g_named_native, false);
    if (fd < 0 && errno == ENOENT && file_path_can_try_alt_usr(state) &&
        file_os_build_path(state, true) && to_native(g_os_path, g_named_native)) {
      fd = open_fd(g_named_native, false);
    }
    if (fd < 0) return os_failure();
    std::memcpy(built, g_os_path, std::strlen(g_os_path) + 1);
    state->data_handle = fd;
    uint8_t h[ISAM_HEADER_READ];
    int64_t n = read_full(fd, 0, h, ISAM_HEADER_READ);
    variant = n < 0 ? -1 : file_isam_os_detect_type(h, static_cast<size_t>(n));
    if (variant < 0 || !open_partner_from(state, variant, built)) {
      close_pair(state);
      g_isam_error = ISAM_BAD_FILE;
      g_io_status |= ERRF_FAILED | ERRF_GENERAL;
      return false;
    }
    if (variant == FILE_COBOL_DATA) {
      int t = state->data_handle;
      state->data_handle = state->index_handle;
      state->index_handle = t;
      variant = FILE_COBOL_PAIR;
    }
    state->file_type = static_cast<uint8_t>(variant == FILE_COBOL_PAIR ? FILE_MSORT : variant);
  }
  state->os_kind = 6;
  state->directory = 0;
  state->os_mode = 1;
  state->logging_file = g_txn_open_mark;
  reset_lock_state(state);
  if (!take_exclusive_lock(state)) {
    bool created = mode == 3;
    close_pair(state);
    if (created) {
      unlink(g_named_native);
      unlink(g_partner_native);
    }
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  state->os_mode = 1;
  if (!file_os_full_path(state, built)) {
    close_pair(state);
    return false;
  }
  return true;
}

// ---- erase and rename ----------------------------------------------------------------

bool file_isam_os_erase() {
  OpenFileState* state = g_cur_file;
  release_header_lock(state);
  file_isam_os_close(state);
  if (!file_isam_os_open(state, 1)) {
    g_io_status = ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  bool ok = true;
  folder_listing_forget(g_named_native);
  folder_listing_forget(g_partner_native);
  if (unlink(g_named_native) != 0 || unlink(g_partner_native) != 0) ok = os_failure();
  release_header_lock(state);
  close_pair(state);
  return ok;
}

bool file_isam_os_rename(OpenFileState* state) {
  OpenFileState* cur = g_cur_file;
  g_cur_file = state;
  release_header_lock(state);
  file_isam_os_close(state);
  g_cur_file = cur;
  if (!file_isam_os_open(state, 1)) {
    g_io_status = ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  char old_named[OS_PATH_MAX];
  char old_partner[OS_PATH_MAX];
  std::memcpy(old_named, g_named_native, OS_PATH_MAX);
  std::memcpy(old_partner, g_partner_native, OS_PATH_MAX);
  bool scheme_q = g_isam_pair_naming == 'Q';
  bool ok = false;
  // The new full path, from a copy of the state carrying the new name.
  OpenFileState copy = *state;
  size_t new_len = strnlen(state->new_name, OFS_NAME_MAX - 1);
  std::memcpy(copy.name, state->new_name, new_len);
  copy.name[new_len] = 0;
  copy.name_len = static_cast<uint8_t>(new_len);
  char new_named[OS_PATH_MAX];
  char new_partner[OS_PATH_MAX];
  char new_named_lang[OS_PATH_MAX];
  do {
    if (!file_os_build_path(&copy, false)) {
      g_io_status = ERRF_FAILED | ERRF_GENERAL;
      break;
    }
    std::memcpy(new_named_lang, g_os_path, std::strlen(g_os_path) + 1);
    char partner_lang[OS_PATH_MAX];
    int tail;
    if (scheme_q) {
      if (!ends_with(new_named_lang, ".idx")) {
        bad_name();
        break;
      }
      file_isam_os_base_name(new_named_lang, partner_lang);
      tail = 0;
    } else {
      tail = file_isam_os_data_name(new_named_lang, partner_lang, true);
    }
    if (tail < 0 || tail > ISAM_NAME_TAIL_MAX) {
      bad_name();
      break;
    }
    if (!to_native(new_named_lang, new_named) || !to_native(partner_lang, new_partner)) {
      os_failure();
      break;
    }
    if (access(new_named, F_OK) == 0) {
      g_os_errno = EEXIST;
      g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
      break;
    }
    int e = os_rename_noreplace(old_named, new_named);
    if (e != 0) {
      errno = e;
      os_failure();
      break;
    }
    if (std::strcmp(old_partner, new_partner) != 0) {
      e = os_rename_noreplace(old_partner, new_partner);
      if (e != 0) {
        os_rename_noreplace(new_named, old_named);  // roll back
        errno = e;
        os_failure();
        break;
      }
    }
    ok = true;
  } while (false);
  release_header_lock(state);
  close_pair(state);
  if (ok) {
    std::memcpy(state->name, copy.name, OFS_NAME_MAX);
    state->name_len = copy.name_len;
    file_name_tail(state->name, state->name_len, state->short_name);
    file_os_full_path(state, new_named_lang);
  }
  return ok;
}

// ---- positioned reads and writes ---------------------------------------------------------

namespace {

int64_t pair_read_at(uint64_t offset, uint8_t* buffer, uint32_t length, int selector) {
  if (length == 0) return 0;
  int64_t n = read_full(handle_of(selector), offset, buffer, length);
  if (n < 0) {
    g_isam_error = errno < 100 && errno != 0 ? errno : ISAM_BAD_FILE;
    return -1;
  }
  if (n < length) g_isam_error = ISAM_END;
  return n;
}

int64_t pair_write_at(uint64_t offset, const uint8_t* buffer, uint32_t length, int selector) {
  // Announced before the first byte goes out, and ended with the driver
  // call: a write that fails part way leaves the pair changed all the same.
  // A pair written through a state no complete open attached (the first
  // write of a maintenance road) attaches here; a create writes files
  // nobody else has open.
  OpenFileState* state = g_cur_file;
  if (state != nullptr && state->change_segment == nullptr && !(state->change_flags & CHG_TRIED) &&
      g_io_op != CHAN_OP_CREATE && g_io_op != CHAN_OP_INITIALISE) {
    chg_attach(state);
  }
  if (state != nullptr && state->change_segment != nullptr) chg_write_note(state);
  // Every 512-byte stretch the write covers is opened (its count made odd)
  // before its first byte; the change's end closes them after its last,
  // however it ends, so that another process's image of them, read before
  // or during the change, no longer holds (engines/isam, isam_regions.cc).
  if (state != nullptr && g_isam_os_append == 0) {
    ChgPairWords words{};
    if (chg_pair_words(state, &words)) {
      isam_regions_open(IsamChangeMap{words.announced, words.writers, words.regions, words.untracked}, selector,
                        offset, length);
    }
  }
  // The fault seam: its hook, and a test's plan that fails the writes
  // from one on, cuts one short or kills the process at one.
  int64_t let = file_os_fault_write(length);
  if (let < 0) {
    int e = errno;
    g_isam_error = e > 0 && e < 100 ? e : ISAM_BAD_FILE;
    return -1;
  }
  if (let < length) {
    // Only a write that extends the file can be cut short by a full disk:
    // one over bytes the file holds needs no new blocks and fails whole.
    struct stat st;
    int fd = handle_of(selector);
    bool extends = fstat(fd, &st) == 0 && offset + length > static_cast<uint64_t>(st.st_size);
    if (let > 0 && extends && g_isam_os_append == 0) {
      ssize_t n = pwrite(fd, buffer, static_cast<size_t>(let), static_cast<off_t>(offset));
      (void)n;
    }
    g_isam_error = ENOSPC;
    errno = ENOSPC;
    return -1;
  }
  int fd = handle_of(selector);
  if (g_isam_os_append != 0) {
    int64_t old_end = file_os_append(fd, buffer, length);
    if (old_end < 0) {
      g_isam_error = errno < 100 ? errno : ISAM_BAD_FILE;
      return -1;
    }
    uint64_t pos = static_cast<uint64_t>(old_end) + length;
    g_cur_rec_index = static_cast<uint32_t>(pos);
    g_cur_rec_index_hi = static_cast<uint32_t>(pos >> 32);
    return 0;
  }
  uint32_t put = 0;
  int tries = 0;
  while (put < length) {
    ssize_t n = pwrite(fd, buffer + put, length - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR && ++tries < IO_TRIES) continue;
      g_isam_error = errno < 100 ? errno : ISAM_BAD_FILE;
      return -1;
    }
    if (n == 0) {
      g_isam_error = ISAM_END;
      return put;
    }
    put += static_cast<uint32_t>(n);
  }
  return put;
}

// The engine's host: the channel's current open-file state and its words.
// The engine holds an open-file state as its pair without looking inside.
IsamPair* pair_of(OpenFileState* state) { return reinterpret_cast<IsamPair*>(state); }
OpenFileState* state_of(IsamPair* pair) { return reinterpret_cast<OpenFileState*>(pair); }
IsamPair* pair_current() { return pair_of(g_cur_file); }
void pair_select(IsamPair* pair) { g_cur_file = state_of(pair); }
IsamFileControl* pair_loaded() { return static_cast<IsamFileControl*>(g_cur_chan_ctx.btr_block); }
void pair_set_loaded(IsamFileControl* fc) { g_cur_chan_ctx.btr_block = fc; }
uint8_t pair_separator() { return g_cur_chan_ctx.terminator; }
int pair_descriptor(IsamPair* pair, int selector) {
  const OpenFileState* state = state_of(pair);
  if (state == nullptr) return -1;
  return selector == 0 ? state->data_handle : state->index_handle;
}
bool pair_locked(IsamPair* pair) { return pair != nullptr && state_of(pair)->locked != 0; }
uint8_t pair_file_type(IsamPair* pair) { return pair != nullptr ? state_of(pair)->file_type : 0; }
uint8_t pair_type_flags(IsamPair* pair) { return pair != nullptr ? state_of(pair)->type_flags : 0; }
void pair_set_rec_len(IsamPair* pair, uint16_t rec_len) {
  if (pair != nullptr) state_of(pair)->rec_len = rec_len;
}
void pair_raise_key_len(IsamPair* pair, int16_t key_len) {
  OpenFileState* state = state_of(pair);
  if (state != nullptr && key_len > state->key_len) state->key_len = static_cast<uint8_t>(key_len);
}
// Asked once as the engine opens the pair: both files on a file system
// only this machine changes, and the caches not switched off.
bool pair_may_cache(IsamPair* pair) {
  OpenFileState* state = state_of(pair);
  return state != nullptr && file_cache_allowed_state(state) && file_cache_allowed(state->index_handle);
}
// The counters of the pair's change segment, when this process writes
// through it (pair_write_at counts there).
bool pair_change_map(IsamPair* pair, IsamChangeMap* out) {
  const OpenFileState* state = state_of(pair);
  ChgPairWords words{};
  if (state == nullptr || !chg_pair_words(state, &words)) return false;
  *out = IsamChangeMap{words.announced, words.writers, words.regions, words.untracked};
  return true;
}
static_assert(CHG_REGIONS == ISAM_REGION_BUCKETS, "the pair engine names the segment's stretch counts");

}  // namespace

void file_isam_host_install() {
  g_isam_host = {pair_read_at,    pair_write_at,    pair_current,      pair_select, pair_loaded,
                 pair_set_loaded, pair_separator,   pair_descriptor,   pair_locked, pair_file_type,
                 pair_type_flags, pair_set_rec_len, pair_raise_key_len, pair_may_cache,
                 pair_change_map};
}

void file_isam_os_reset_position() {
  OpenFileState* state = g_cur_file;
  g_cur_rec_len = state->rec_len;
  g_cur_key_len = state->key_len;
  g_cur_chan_ctx.sisam_state[0] = 1;  // index 1 current
  g_cur_rec_index = 0xFFFFFFFF;
  g_cur_rec_index_hi = 0xFFFFFFFF;
}

int file_isam_build(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records, uint16_t nsize,
                    int16_t min_rec_len, uint8_t counter_width) {
  file_isam_host_install();
  OpenFileState* state = g_cur_file;
  if (isam_build_check(rec_len, first, nsize, min_rec_len, counter_width) != 0) return -1;
  if (!file_isam_os_open(state, 3)) {
    if (g_isam_error == 0) g_isam_error = g_os_errno < 100 ? static_cast<int32_t>(g_os_errno) : ISAM_BAD_FILE;
    return -1;
  }
  g_cur_file = state;
  if (isam_build_write(rec_len, first, max_records, nsize, min_rec_len, counter_width) != 0) return -1;
  if (state->file_type == FILE_COBOL_PAIR) {
    // Run by the COBOL cell of the driver table from now on.
    state->file_type = FILE_MSORT;
    state->access_kind = ACCESS_COBOL;
  }
  file_hold(state);
  return file_isam_open_header();
}
