// The native file layer: open, create, close, rename, erase and truncate
// the disk file of an open-file state; positioned reads and writes with
// their retries; the small-file cache and text lines.
//
// Contracts:
//   - Nothing here raises. A failure ORs status bits into g_io_status and
//     returns false, 0 or -1; errno goes through file_os_errno_to_status.
//   - Every descriptor is close-on-exec. "Exclusive" and "shared" opens are
//     the file lock of the lock layer, taken right after the open.
//   - Retries pause through os_pause_ms, pumping messages, so the user
//     interface stays alive; ESCAPE does not cut them short.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/folder_listing.h"
#include "files/header_map.h"
#include "files/lock_format.h"
#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/native.h"
#include "files/pair.h"
#include "files/record_cache.h"
#include "platform/os_clock.h"

uint64_t g_stat_native_calls = 0;
uint64_t g_stat_lock_calls = 0;
uint64_t g_stat_os_calls = 0;
uint64_t g_stat_uncached_files = 0;
void (*g_write_split_hook)() = nullptr;

namespace {

constexpr int SEEK_TRIES = 3;
constexpr int WRITE_TRIES = 3;
constexpr int READ_TRIES_AT_ZERO = 3;
constexpr int READ_TRIES_ELSEWHERE = 30;
constexpr uint32_t HEADER_SIZE = 26;

char g_native[OS_PATH_MAX];

void pause_between_tries() {
  os_pause_ms(OS_RETRY_PAUSE_MS);
  sys_pump_messages();
}

// A conversion's result: true, or false with its failure reported.
bool native_converted(int e) {
  if (e == 0) return true;
  errno = e;
  if (e == ENAMETOOLONG) {
    g_os_errno = static_cast<uint32_t>(e);
    g_io_status |= ERRF_FAILED | ERRF_NAME_OR_KEY;
  } else {
    file_os_errno_to_status();
  }
  return false;
}

// The built path (g_os_path) as a Linux path in g_native; false with a
// status when it cannot be converted.
bool native_of_built() {
  return native_converted(file_os_native_path(g_os_path, std::strlen(g_os_path), g_native, sizeof g_native));
}

bool is_sort_direct(const OpenFileState* state) { return state->file_type == FILE_SORT; }

void lock_settings_from_device(OpenFileState* state) {
  DeviceEntry* dev = state->device;
  state->lock_base = (dev != nullptr && dev->lock_base != 0) ? dev->lock_base : LOCK_BASE_HIGH;
  state->lock_placement[0] = (dev == nullptr || dev->lock_code_t) ? 'T' : 'R';
  state->lock_placement[1] = (dev == nullptr || dev->lock_code_d) ? 'D' : 'U';
  if (dev != nullptr && dev->prefix_or_links != 0 && dev->device_class == DEVCLASS_DISK &&
      file_os_is_ntfs(g_os_path, std::strlen(g_os_path))) {
    state->lock_base = LOCK_BASE_HIGH;
  }
}

// One open of the built path (create or open read-write, read-only as the
// fallback); retried once under "USR" by the callers.
// Opens g_native (made from the built path already): read-write, else
// read-only when only that is allowed. -1 with errno when neither works;
// a folder fails with EISDIR.
int open_native(OpenFileState* state) {
  int fd = open(g_native, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != EISDIR) {
    int saved = errno;
    fd = open(g_native, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      state->read_only = 1;
    } else {
      errno = saved;
    }
  }
  return fd;
}

int open_built(int mode, OpenFileState* state) {
  if (!native_of_built()) return -1;
  if (mode == 3 || mode == 4) {
    folder_listing_forget(g_native);
    const int fd = open(g_native, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) folder_listing_made(g_native, true);
    return fd;
  }
  return open_native(state);
}

// An existing file or folder at the built path: the open itself tells a
// folder (EISDIR), which is opened as a directory; the device's own state
// is always its folder. The handle, or -1 with errno.
int open_at_native(OpenFileState* state, bool* folder) {
  *folder = false;
  if (!state->device_owned) {
    const int fd = open_native(state);
    if (fd >= 0 || errno != EISDIR) return fd;
  }
  *folder = true;
  return open(g_native, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Exact case first: the open of the path as written tells whether the
// name is there so; only a miss looks for it in another case (and opens
// again only when that found another spelling).
int open_existing(OpenFileState* state, bool* folder) {
  *folder = false;
  if (!native_converted(file_os_native_path_as_written(g_os_path, std::strlen(g_os_path), g_native,
                                                        sizeof g_native))) {
    return -1;
  }
  // A folder kept live answers a missing name without a call, and gives
  // the spelling of a name there in another case.
  if (!state->device_owned && folder_live_lookup(g_native, false) == 0) {
    errno = ENOENT;
    return -1;
  }
  int fd = open_at_native(state, folder);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
  const int missed = errno;
  char written[OS_PATH_MAX];
  std::memcpy(written, g_native, std::strlen(g_native) + 1);
  if (!native_converted(file_os_native_path_missing(g_os_path, std::strlen(g_os_path), g_native,
                                                     sizeof g_native))) {
    return -1;
  }
  if (std::strcmp(written, g_native) == 0) {
    errno = missed;
    return -1;
  }
  return open_at_native(state, folder);
}

// Closes a handle and forgets its locks, keeping errno.
void close_handle(int fd) {
  if (fd < 0) return;
  int saved = errno;
  lock_os_forget(fd);
  close(fd);
  errno = saved;
}

// Reopens a closed state's file exclusively to prove that nobody else has
// it open, then closes it again.
bool prove_unused(OpenFileState* state) {
  if (!file_os_open(state, 1)) return false;
  file_os_close(state);
  return true;
}

bool seek_to(OpenFileState* state, uint64_t position) {
  for (int t = 0; t < SEEK_TRIES; ++t) {
    if (lseek(state->data_handle, static_cast<off_t>(position), SEEK_SET) >= 0) {
      if (state->cache_len != 0 && state->cache_pos != CACHE_NOT_CACHED) {
        state->cache_pos = position > state->cache_len ? state->cache_len
                                                       : static_cast<uint32_t>(position);
      }
      return true;
    }
    if (t + 1 < SEEK_TRIES) pause_between_tries();
  }
  file_os_errno_to_status();
  return false;
}

int64_t read_full(int fd, uint64_t position, uint8_t* buffer, uint32_t length) {
  uint32_t got = 0;
  while (got < length) {
    ++g_stat_os_calls;
    ssize_t n = pread(fd, buffer + got, length - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return got;
}

// The bytes that reached the file are counted in *put, also when the
// write then fails.
int64_t write_whole(int fd, uint64_t position, const uint8_t* buffer, uint32_t length, uint32_t* put) {
  *put = 0;
  while (*put < length) {
    ++g_stat_os_calls;
    ssize_t n = pwrite(fd, buffer + *put, length - *put, static_cast<off_t>(position + *put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    *put += static_cast<uint32_t>(n);
  }
  return *put;
}

int64_t write_full(int fd, uint64_t position, const uint8_t* buffer, uint32_t length, uint32_t* put) {
  if (g_write_split_hook == nullptr || length < 2) return write_whole(fd, position, buffer, length, put);
  const uint32_t half = length / 2;
  if (write_whole(fd, position, buffer, half, put) < 0) return -1;
  g_write_split_hook();
  uint32_t rest_put = 0;
  const int64_t rest = write_whole(fd, position + half, buffer + half, length - half, &rest_put);
  *put = half + rest_put;
  return rest < 0 ? -1 : half + rest;
}

// A write that failed part-way after growing the file (a full disk takes
// the first blocks, then refuses) leaves a partial record at the end.
// It is cut back at once, before the pause and the next try, so that a
// process killed in between never leaves it behind: when the file ends
// exactly where the partial bytes end, they are what the write added, and
// the file is cut back to where the write began.
void cut_back_partial(int fd, uint64_t position, uint32_t put) {
  if (put == 0) return;
  const int saved = errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == position + put &&
      ftruncate(fd, static_cast<off_t>(position)) != 0) {
    // Left as it is: the caller sees the write fail either way.
  }
  errno = saved;
}

}  // namespace

ErrorFlagWord file_os_errno_to_status() {
  int e = errno;
  g_os_errno = static_cast<uint32_t>(e);
  ErrorFlagWord s;
  switch (e) {
    case ENOENT:
    case EEXIST:
    case ENOTDIR:
      s = ERRF_FAILED | ERRF_NOT_FOUND;
      break;
    case EINTR:
      s = ERRF_FAILED | ERRF_TIMEOUT | ERRF_BUSY;
      break;
    case EPERM:
    case EAGAIN:
    case EACCES:
    case EDEADLK:
      s = ERRF_FAILED | ERRF_BUSY;
      break;
    case EBADF:
      s = ERRF_FAILED |
          ((g_cur_file != nullptr && g_cur_file->read_only) ? ERRF_ACCESS : ERRF_GENERAL);
      break;
    case EISDIR:
      s = ERRF_FAILED | ERRF_PARAMETER;
      break;
    case ENFILE:
    case EMFILE:
      s = ERRF_FAILED | ERRF_CAPACITY;
      break;
    case ENOSPC:
    case EDQUOT:
      s = ERRF_FAILED | ERRF_DISK_FULL;
      break;
    default:
      s = ERRF_FAILED | ERRF_GENERAL;
      break;
  }
  g_io_status |= s;
  return s;
}

int file_os_phase(int phase) {
  static mode_t saved_mask = 0;
  static bool have_mask = false;
  if (phase == 1 || phase == 3) {
    // The creation mask is the user's; keep it, and remember it so that the
    // restoring phases can put back whatever a child step changed.
    saved_mask = umask(0);
    umask(saved_mask);
    have_mask = true;
    if (phase == 1) {
      g_lock_wait_count = -1;
      os_getcwd();
    }
  } else if (have_mask) {
    umask(saved_mask);
  }
  return 1;
}

namespace {

bool open_state_file(OpenFileState* state, int mode, bool read_use) {
  ++g_stat_native_calls;
  hmap_drop(state);
  file_fs_forget(state);
  bool create = mode == 3 || mode == 4;
  state->read_only = 0;
  if (!file_os_build_path(state, state->subdir_state == 2)) return false;
  int fd = -1;
  if (create) {
    fd = open_built(mode, state);
    if (fd < 0 && errno != ENAMETOOLONG && file_path_can_try_alt_usr(state) &&
        file_os_build_path(state, true)) {
      fd = open_built(mode, state);
    }
    if (fd < 0) {
      if ((g_io_status & ERRF_FAILED) == 0) file_os_errno_to_status();
      return false;
    }
    state->os_kind = FILE_OS;
    state->directory = 0;
    mode = 1;
  } else {
    // One open answers what a stat would: the file is not there, a folder,
    // or opened.
    bool folder = false;
    fd = open_existing(state, &folder);
    const bool missing = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (missing && (g_io_status & ERRF_FAILED) == 0 && file_path_can_try_alt_usr(state) &&
        file_os_build_path(state, true)) {
      fd = open_existing(state, &folder);
    }
    if (fd < 0) {
      if ((g_io_status & ERRF_FAILED) == 0) file_os_errno_to_status();
      return false;
    }
    state->os_kind = folder ? FILE_DIRECTORY : FILE_OS;
    if (folder) state->directory = 1;
  }
  state->data_handle = fd;
  state->os_mode = static_cast<uint8_t>(mode);
  state->logging_file = g_txn_open_mark;
  state->file_lock_held = 0;
  state->use_lock_held = 0;
  state->lock_emulation = 0;
  state->cache = nullptr;
  state->cache_len = 0;
  state->cache_pos = 0;
  lock_settings_from_device(state);
  char built[OS_PATH_MAX];
  std::memcpy(built, g_os_path, std::strlen(g_os_path) + 1);
  if (state->os_kind == FILE_OS) {
    OpenFileState* cur = g_cur_file;
    g_cur_file = state;
    bool locked = read_use && mode == 2 ? lock_file_open_shared(state) : lock_file_mode(mode == 1 ? 1 : 2);
    g_cur_file = cur;
    if (!locked) {
      file_os_close(state);
      return false;
    }
  } else if (!file_os_dir_start(state)) {
    file_os_close(state);
    return false;
  }
  if (!file_os_full_path(state, built)) {
    file_os_close(state);
    return false;
  }
  return true;
}

}  // namespace

bool file_os_open(OpenFileState* state, int mode) { return open_state_file(state, mode, false); }

bool file_os_known_missing(OpenFileState* state) {
  const DeviceEntry* dev = state->device;
  if (dev == nullptr || dev->subdir_chars != 0 || state->device_owned || state->directory) return false;
  const ErrorFlagWord status = g_io_status;
  const bool built = file_os_build_path(state, false);
  g_io_status = status;
  if (!built || file_os_native_path_as_written(g_os_path, std::strlen(g_os_path), g_native, sizeof g_native) != 0) {
    return false;
  }
  if (folder_live_lookup(g_native, false) != 0) return false;
  errno = ENOENT;
  g_os_errno = ENOENT;
  return true;
}

bool file_os_open_to_read(OpenFileState* state) { return open_state_file(state, 2, true); }

int file_os_open_path(OpenFileState* state, const char* path, int mode) {
  ++g_stat_native_calls;
  file_os_cache_drop(state);
  hmap_drop(state);
  file_fs_forget(state);
  char native[OS_PATH_MAX];
  int e = file_os_native_path(path, std::strlen(path), native, sizeof native);
  if (e != 0) {
    errno = e;
    file_os_errno_to_status();
    return 0;
  }
  int flags = O_RDWR | O_CLOEXEC | (mode == 3 ? O_CREAT | O_EXCL | O_NOFOLLOW : 0);
  if (mode == 3) folder_listing_forget(native);
  int fd = open(native, flags, 0666);
  state->read_only = 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM) && mode != 3) {
    fd = open(native, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) state->read_only = 1;
  }
  if (fd < 0) {
    file_os_errno_to_status();
    return 0;
  }
  state->data_handle = fd;
  state->os_kind = FILE_OS;
  state->os_mode = 2;
  return 1;
}

int file_os_close(OpenFileState* state) {
  ++g_stat_native_calls;
  file_os_cache_drop(state);
  hmap_drop(state);
  file_fs_forget(state);
  chg_detach(state);
  rcache_drop(state);
  close_handle(state->data_handle);
  state->data_handle = -1;
  state->os_mode = 0;
  state->logging_file = 0;
  state->file_lock_held = 0;
  state->use_lock_held = 0;
  state->lock_emulation = 0;
  return 1;
}

void file_os_close_path(OpenFileState* state) { file_os_close(state); }

void file_isam_os_close(OpenFileState* state) {
  if (state->hold_marker == '$') {
    OpenFileState* cur = g_cur_file;
    g_cur_file = state;
    file_unhold();
    g_cur_file = cur;
  }
  file_os_cache_drop(state);
  hmap_drop(state);
  // Every road that gives a pair up comes here: its change segment (an
  // open change, its record counts, the mapping and the shared lock) goes
  // with it, or the segment outlives the pair in this process.
  pair_segment_detach(state);
  file_fs_forget(state);
  close_handle(state->data_handle);
  if (state->index_handle > 0) close_handle(state->index_handle);
  state->data_handle = -1;
  state->index_handle = -1;
  state->os_mode = 0;
  state->file_lock_held = 0;
  state->use_lock_held = 0;
  state->lock_emulation = 0;
}

bool file_os_seek(OpenFileState* state, uint64_t position) {
  if (state->directory) return true;
  return seek_to(state, position);
}

bool file_os_rewind() { return file_os_seek(g_cur_file, 0); }

bool file_os_cache_load(OpenFileState* state) {
  if (state->cache_pos == CACHE_NOT_CACHED) return false;
  if (state->cache_len != 0) return true;
  int64_t size = file_os_size(state);
  if (size < 0 || size > CACHE_MAX_FILE) {
    state->cache_pos = CACHE_NOT_CACHED;
    return false;
  }
  if (size == 0) return true;  // nothing to hold: every read is at the end
  auto* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
  if (block == nullptr || read_full(state->data_handle, 0, block, static_cast<uint32_t>(size)) != size) {
    mem_free(block);
    state->cache_pos = CACHE_NOT_CACHED;
    return false;
  }
  state->cache = block;
  state->cache_len = static_cast<uint32_t>(size);
  state->cache_pos = 0;
  return true;
}

void file_os_cache_drop(OpenFileState* state) {
  mem_free(state->cache);
  state->cache = nullptr;
  state->cache_len = 0;
  state->cache_pos = 0;
}

int64_t file_os_read_at(uint64_t position, uint8_t* buffer, uint32_t length) {
  OpenFileState* state = g_cur_file;
  if (state->cache_len != 0 && state->cache_pos != CACHE_NOT_CACHED) {
    uint32_t at = position > state->cache_len ? state->cache_len : static_cast<uint32_t>(position);
    uint32_t n = state->cache_len - at < length ? state->cache_len - at : length;
    std::memcpy(buffer, state->cache + at, n);
    state->cache_pos = at + n;
    return n;
  }
  int64_t n = read_full(state->data_handle, position, buffer, length);
  if (n < 0) file_os_errno_to_status();
  return n;
}


int64_t file_os_read_retry(uint64_t position, uint8_t* buffer, uint32_t length) {
  ++g_stat_native_calls;
  OpenFileState* state = g_cur_file;
  int tries = position != 0 ? READ_TRIES_ELSEWHERE : READ_TRIES_AT_ZERO;
  const bool lock = lock_transfer_type(state, false) != 0;
  for (int t = 0; t < tries; ++t) {
    if (!lock || lock_os_range(state, position, length, false)) {
      int64_t n = read_full(state->data_handle, position, buffer, length);
      int saved = errno;
      if (lock) lock_os_unrange(state, position, length, false);
      errno = saved;
      if (n >= 0) {
        if (static_cast<uint32_t>(n) < length) std::memset(buffer + n, 0, length - n);
        return is_sort_direct(state) ? n : 1;
      }
    }
    if (t + 1 < tries) pause_between_tries();
  }
  file_os_errno_to_status();
  return 0;
}

int file_os_read_or_dir(uint64_t position, uint8_t* buffer, uint32_t length) {
  if (g_cur_file->directory) return file_os_dir_read(position, buffer, length);
  return file_os_read_retry(position, buffer, length) > 0 ? 1 : 0;
}

int64_t file_os_write_at(uint64_t position, const uint8_t* buffer, uint32_t length) {
  if (unlocked_read_refuses()) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return 0;
  }
  ++g_stat_native_calls;
  OpenFileState* state = g_cur_file;
  if (state->directory) {
    g_io_status |= ERRF_FAILED | ERRF_ACCESS;
    return 0;
  }
  // Announced before the first byte goes out, and forgotten here: a write
  // that fails part way leaves the file changed all the same.
  // A keyed file written through a state that no open attached (a
  // linked file's second state) announces all the same. A create writes a
  // file nobody else has open (a new one, or one INITFILE holds alone),
  // and needs no segment.
  if (state->change_segment == nullptr && state->file_type == FILE_SORT && state->key_len != 0 &&
      !(state->change_flags & CHG_TRIED) && g_io_op != CHAN_OP_CREATE && g_io_op != CHAN_OP_INITIALISE) {
    chg_attach(state);
  }
  if (state->change_segment != nullptr) chg_write_note(state);
  rcache_forget(state, position, length);
  int64_t let = file_os_fault_write(length);
  if (let < 0) {
    file_os_errno_to_status();
    return 0;
  }
  if (let < length) {
    // A write cut short: part of it reaches the file, then it fails.
    uint32_t put = 0;
    write_whole(state->data_handle, position, buffer, static_cast<uint32_t>(let), &put);
    errno = ENOSPC;
    file_os_errno_to_status();
    return 0;
  }
  const bool lock = lock_transfer_type(state, true) != 0;
  file_fault_note_write(state->data_handle, position, length);
  // A keyed file's headers, written before and after every change, and
  // its classic index's nodes go in as stores where the file is mapped
  // (files/header_map.h). A create writes a file still empty, which has no
  // page to map, and then closes it: looking for a mapping would cost
  // three calls for nothing.
  // Only a process whose changes its change segment tells every other:
  // a store into a page already dirty moves none of the file's times,
  // which are what tells everybody else (files/file_stamp.h).
  const bool mappable = !lock && state->file_type == FILE_SORT && state->key_len != 0 && state->cache_len == 0 &&
                        g_io_op != CHAN_OP_CREATE && (state->change_flags & CHG_TRUSTED) != 0;
  if (mappable && hmap_store(state, position, buffer, length)) return length;
  for (int t = 0; t < WRITE_TRIES; ++t) {
    if (!lock || lock_os_range(state, position, length)) {
      uint32_t put = 0;
      int64_t n = write_full(state->data_handle, position, buffer, length, &put);
      if (n < 0) cut_back_partial(state->data_handle, position, put);
      int saved = errno;
      if (lock) lock_os_unrange(state, position, length);
      errno = saved;
      if (n >= 0) {
        if (mappable) hmap_written(state, position, static_cast<uint32_t>(n));
        if (state->cache_len != 0 && state->cache_pos != CACHE_NOT_CACHED &&
            position < state->cache_len) {
          uint32_t at = static_cast<uint32_t>(position);
          uint32_t k = state->cache_len - at < length ? state->cache_len - at : length;
          std::memcpy(state->cache + at, buffer, k);
          // A write past the cached length grows the file: the cache would
          // answer later reads short.
          if (position + length > state->cache_len) file_os_cache_drop(state);
        }
        return n;
      }
    }
    if (t + 1 < WRITE_TRIES) pause_between_tries();
  }
  file_os_errno_to_status();
  return 0;
}

int64_t file_os_append(int handle, const uint8_t* buffer, uint32_t length) {
  // Finding the end and writing there are one step: a write on a
  // descriptor in append mode. The flag is set around this write only, so
  // that positioned writes of the same handle never append. The handle's
  // offset is then the old end plus the length.
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_APPEND) != 0) return -1;
  uint32_t put = 0;
  int e = 0;
  while (put < length) {
    ssize_t n = write(handle, buffer + put, length - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    put += static_cast<uint32_t>(n);
  }
  fcntl(handle, F_SETFL, flags);
  if (e != 0) {
    errno = e;
    return -1;
  }
  off_t end = lseek(handle, 0, SEEK_CUR);
  if (end < 0) return -1;
  return static_cast<int64_t>(end) - length;
}

int64_t file_os_size(OpenFileState* state) {
  for (int t = 0; t < SEEK_TRIES; ++t) {
    off_t end = lseek(state->data_handle, 0, SEEK_END);
    if (end >= 0) {
      lseek(state->data_handle, 0, SEEK_SET);
      return end;
    }
    if (t + 1 < SEEK_TRIES) pause_between_tries();
  }
  file_os_errno_to_status();
  return -1;
}

uint32_t file_os_size_info(int item) {
  OpenFileState* state = g_cur_file;
  if (state->directory) {
    switch (item) {
      case 1: return 66;
      case 2: return 349525;
      case 5: return 16384;
      case 3: case 4: case 6: return 0;
      default: break;
    }
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
    return 0;
  }
  switch (item) {
    case 1: case 4: return 512;
    case 6: return 0;
    case 2: case 3: case 5: {
      int64_t size = file_os_size(state);
      if (size < 0) return 0;
      if (item == 3) return static_cast<uint32_t>(size);
      return static_cast<uint32_t>(size / 512 + 1);
    }
    default: break;
  }
  g_io_status |= ERRF_FAILED | ERRF_GENERAL;
  return 0;
}

int file_os_read_line(OpenFileState* state, uint8_t* buffer, int maximum) {
  if (maximum <= 0) return 0;
  if (state->cache_pos != CACHE_NOT_CACHED && file_os_cache_load(state)) {
    for (;;) {
      if (state->cache_pos >= state->cache_len) return 0;
      int n = 0;
      bool ended = false;
      while (state->cache_pos < state->cache_len && n < maximum) {
        uint8_t c = state->cache[state->cache_pos++];
        if (c == '\r' || c == '\n') {
          ended = true;
          break;
        }
        buffer[n++] = c;
      }
      if (n == 0 && ended) continue;  // an empty line (or the LF of CR LF)
      return n;
    }
  }
  int fd = state->data_handle;
  for (;;) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
      file_os_errno_to_status();
      return 0;
    }
    ssize_t got = read(fd, buffer, static_cast<size_t>(maximum));
    if (got < 0) {
      file_os_errno_to_status();
      return 0;
    }
    if (got == 0 || buffer[0] == 0x1A) return 0;
    ssize_t i = 0;
    while (i < got && buffer[i] != '\r' && buffer[i] != '\n') ++i;
    if (i == got) return static_cast<int>(got);
    lseek(fd, at + i + 1, SEEK_SET);
    if (i == 0) continue;
    return static_cast<int>(i);
  }
}

int file_os_read_line_cur(uint8_t* buffer, int maximum) {
  return file_os_read_line(g_cur_file, buffer, maximum);
}

bool file_os_truncate(OpenFileState* state) {
  if (unlocked_read_refuses()) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  ++g_stat_native_calls;
  file_os_cache_drop(state);
  hmap_drop(state);
  if (state->change_segment != nullptr) chg_write_note(state);
  rcache_drop(state);
  if (ftruncate(state->data_handle, HEADER_SIZE) != 0) {
    file_os_errno_to_status();
    return false;
  }
  return true;
}

void file_os_flush() {
  ++g_stat_native_calls;
  if (g_cur_file == nullptr || g_cur_file->data_handle < 0 || g_cur_file->directory) return;
  ++g_stat_os_calls;
  if (os_fsync(g_cur_file->data_handle) != 0) g_io_status |= ERRF_FAILED | ERRF_GENERAL;
}

namespace {

// Unlinks the state's file by its built path: as written first, as the
// open that proved the file unused found it, then in another case.
bool unlink_built(OpenFileState* state) {
  if (!file_os_build_path(state, state->subdir_state == 2)) return false;
  if (!native_converted(file_os_native_path_as_written(g_os_path, std::strlen(g_os_path), g_native,
                                                        sizeof g_native))) {
    return false;
  }
  folder_listing_forget(g_native);
  if (unlink(g_native) == 0) {
    folder_listing_made(g_native, false);
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    char written[OS_PATH_MAX];
    std::memcpy(written, g_native, std::strlen(g_native) + 1);
    if (!native_converted(file_os_native_path_missing(g_os_path, std::strlen(g_os_path), g_native,
                                                       sizeof g_native))) {
      return false;
    }
    if (std::strcmp(written, g_native) == 0) {
      errno = ENOENT;
    } else if (folder_listing_forget(g_native), unlink(g_native) == 0) {
      folder_listing_made(g_native, false);
      return true;
    }
  }
  file_os_errno_to_status();
  return false;
}

}  // namespace

bool file_os_erase(OpenFileState* state) {
  ++g_stat_native_calls;
  if (state->directory) {
    g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
    return false;
  }
  if (state->hold_marker == '$' || state->holds > 0) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  // The handle the disk search opened proves that no other task has the
  // file open by taking the exclusive lock itself (as LOCK and INITFILE
  // do), and holds it over the unlink, so that nobody takes the file up in
  // between; closing it gives the lock back. Otherwise (no handle, a
  // read-only one, or refused) a fresh exclusive open proves it, as before.
  bool held = false;
  if (state->data_handle >= 0) {
    if (!state->read_only && state->os_kind == FILE_OS && state->locked == 0) {
      OpenFileState* cur = g_cur_file;
      const ErrorFlagWord status = g_io_status;
      g_cur_file = state;
      held = lock_file_mode(1);
      g_cur_file = cur;
      g_io_status = status;
    }
    if (!held) file_os_close(state);
  }
  if (!held && !prove_unused(state)) return false;
  const bool erased = unlink_built(state);
  if (held) file_os_close(state);
  return erased;
}

int os_rename_noreplace(const char* from, const char* to) {
  if (int e = file_local_fault(LOCAL_FAULT_RENAME); e != 0) return e;
  folder_listing_forget(from);
  folder_listing_forget(to);
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without the flag: a hard link never replaces either.
  if (link(from, to) != 0) return errno;
  if (unlink(from) != 0) {
    int e = errno;
    unlink(to);
    return e;
  }
  return 0;
}

bool file_os_rename_file(OpenFileState* state) {
  ++g_stat_native_calls;
  // Closing the handle releases every lock it holds.
  if (state->data_handle >= 0) file_os_close(state);
  if (!prove_unused(state)) return false;
  if (!file_os_build_path(state, state->subdir_state == 2) || !native_of_built()) return false;
  char from[OS_PATH_MAX];
  std::memcpy(from, g_native, std::strlen(g_native) + 1);
  // The new path: same device, the new name.
  char old_name[OFS_NAME_MAX];
  uint8_t old_len = state->name_len;
  std::memcpy(old_name, state->name, OFS_NAME_MAX);
  size_t new_len = strnlen(state->new_name, OFS_NAME_MAX - 1);
  std::memcpy(state->name, state->new_name, OFS_NAME_MAX);
  state->name[new_len] = 0;
  state->name_len = static_cast<uint8_t>(new_len);
  uint8_t subdir = state->subdir_state;
  bool built = file_os_build_path(state, false) && native_of_built();
  int e = built ? os_rename_noreplace(from, g_native) : EINVAL;
  if (built && e != 0 && e != EEXIST && file_path_can_try_alt_usr(state) &&
      file_os_build_path(state, true) && native_of_built()) {
    e = os_rename_noreplace(from, g_native);
  }
  if (e != 0) {
    std::memcpy(state->name, old_name, OFS_NAME_MAX);
    state->name_len = old_len;
    state->subdir_state = subdir;
    g_os_errno = static_cast<uint32_t>(e);
    g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
    return false;
  }
  std::memcpy(state->new_name, old_name, OFS_NAME_MAX);
  file_name_tail(state->name, state->name_len, state->short_name);
  file_os_full_path(state, g_os_path);
  return true;
}

bool file_os_replace_file(OpenFileState* from, OpenFileState* onto) {
  ++g_stat_native_calls;
  // The new file reaches the disk before it can take the old one's place.
  if (from->data_handle >= 0) {
    if (int e = os_fsync(from->data_handle); e != 0) {
      errno = e;
      file_os_errno_to_status();
      return false;
    }
  }
  if (!file_os_build_path(from, from->subdir_state == 2) || !native_of_built()) return false;
  char from_path[OS_PATH_MAX];
  std::memcpy(from_path, g_native, std::strlen(g_native) + 1);
  // Closing the handle releases every lock it holds.
  if (onto->data_handle >= 0) file_os_close(onto);
  if (!prove_unused(onto)) return false;
  if (!file_os_build_path(onto, onto->subdir_state == 2) || !native_of_built()) return false;
  if (int e = os_rename_replacing(from_path, g_native); e != 0) {
    errno = e;
    file_os_errno_to_status();
    return false;
  }
  // The rename itself is made durable with its folder.
  char* slash = std::strrchr(g_native, '/');
  if (slash != nullptr) *slash = 0;
  int dir = open(slash != nullptr ? (slash == g_native ? "/" : g_native) : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool file_os_rename(OpenFileState* state) {
  ++g_stat_native_calls;
  if (!file_os_build_path(state, state->subdir_state == 2) || !native_of_built()) return false;
  char from[OS_PATH_MAX];
  std::memcpy(from, g_native, std::strlen(g_native) + 1);
  char target[OS_PATH_MAX];
  size_t new_len = strnlen(state->new_name, OFS_NAME_MAX - 1);
  int e = file_os_native_path(state->new_name, new_len, target, sizeof target);
  if (e == 0) e = os_rename_noreplace(from, target);
  if (e != 0) {
    g_os_errno = static_cast<uint32_t>(e);
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  std::memcpy(state->name, state->new_name, new_len);
  state->name[new_len] = 0;
  state->name_len = static_cast<uint8_t>(new_len);
  file_name_tail(state->name, state->name_len, state->short_name);
  return true;
}
