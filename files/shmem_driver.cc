// Shared-memory channels: OPEN (or ERASE) with OPT="SHMEM" names a block
// of memory that every process opening the same name shares.
//
// A name maps to one POSIX shared-memory object: a fixed prefix (the
// VELLUM_SHM_PREFIX setting, "vellum.shm." by default) followed by the
// name with '%', '/' and NUL written as %25, %2F and %00, case kept. The
// object is owner-only (mode 0600) and one that another user owns is
// refused.
//
// Lifetime: every user holds a shared open-file-description lock on byte
// 0 of the object while it has it open. An opener tries the exclusive
// lock, else the shared one; with the exclusive lock it is alone, so it
// sizes the block afresh (zeroed, to its BLK=) before turning the lock to
// shared, and a block left behind by processes that all died starts new.
// A closer whose exclusive try succeeds is the last user and unlinks the
// name. An opener then checks that the name still names the object it
// locked (a closer may have unlinked it meanwhile) and starts again if
// not.
//
// Bounds: every access stays inside the smaller of this channel's BLK=
// and the object's real size, compared over the whole 64-bit position.
//
// The driver never raises: it leaves its result in g_io_status.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "files/io.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "files/private_channel.h"
#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/strings.h"
#include "interpreter/main_loop.h"

namespace {

constexpr uint32_t NAME_MAX_CHARS = 30;
constexpr uint32_t DEFAULT_SIZE = 65000;
constexpr uint32_t READ_MAX_DEFAULT = 65000;
constexpr uint32_t PRIVATE_BUFFER = 512;
constexpr int ERR_NAME_LENGTH = 46;
constexpr int ERR_NO_MEMORY = 32;
// Attempts of the open's lock pair, 10 ms apart: the exclusive lock is
// only ever held for a few system calls, so this bound is never reached
// by a sound peer.
constexpr int LOCK_TRIES = 1000;
constexpr ErrorFlagWord STATUS_FAILED = ERRF_FAILED | ERRF_GENERAL;
constexpr ErrorFlagWord STATUS_EOF = ERRF_FAILED | ERRF_END_OF_FILE;
constexpr ErrorFlagWord STATUS_TOO_LARGE = ERRF_FAILED | ERRF_END_OF_RECORD;
constexpr ErrorFlagWord STATUS_ESCAPE = ERRF_FAILED | ERRF_TIMEOUT;
constexpr ErrorFlagWord STATUS_NO_BUFFER = ERRF_FAILED | ERRF_CHAR_CODE;

// "/" + prefix + up to 3 bytes per name character + NUL.
constexpr size_t OBJECT_NAME_MAX = 1 + 64 + 3 * NAME_MAX_CHARS + 1;

void object_name(const DeviceEntry* device, char* out) {
  const char* prefix = std::getenv("VELLUM_SHM_PREFIX");
  if (prefix == nullptr || prefix[0] == 0 || std::strlen(prefix) > 64 || std::strchr(prefix, '/') != nullptr) {
    prefix = "vellum.shm.";
  }
  size_t at = 0;
  out[at++] = '/';
  for (const char* p = prefix; *p != 0; ++p) out[at++] = *p;
  static const char HEX[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < device->argument_length; ++i) {
    const auto c = static_cast<uint8_t>(device->argument[i]);
    if (c == '/' || c == '%' || c == 0) {
      out[at++] = '%';
      out[at++] = HEX[c >> 4];
      out[at++] = HEX[c & 15];
    } else {
      out[at++] = static_cast<char>(c);
    }
  }
  out[at] = 0;
}

uint64_t position() { return (uint64_t{g_cur_rec_index_hi} << 32) | g_cur_rec_index; }

void set_position(uint64_t at) {
  g_cur_rec_index = static_cast<uint32_t>(at);
  g_cur_rec_index_hi = static_cast<uint32_t>(at >> 32);
}

void fail_os(ErrorFlagWord status) {
  g_os_errno = static_cast<uint32_t>(errno);
  g_io_status |= status;
}

void close_handle(int fd) {
  lock_os_forget(fd);
  close(fd);
}

bool same_object(const char* name, int fd) {
  const int again = shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (again < 0) return false;
  struct stat a, b;
  const bool same = fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  close(again);
  return same;
}

// One open attempt: the handle holding the shared lock on the object that
// the name names, -1 with the status set on a failure, -2 to try again.
int open_locked(const char* name, uint32_t size) {
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail_os(STATUS_FAILED);
    return -1;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || st.st_uid != geteuid()) {
    // Another user's block is never shared: it could be read or changed
    // behind this user's back.
    if (known) errno = EACCES;
    fail_os(STATUS_FAILED);
    close(fd);
    return -1;
  }
  if (lock_os_call(fd, 0, 1, HOLD_WRITE) == 0) {
    // Alone: the block starts zeroed at this channel's size.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        lock_os_call(fd, 0, 1, HOLD_READ) != 0 || lock_os_unlock(fd, 0, 1, HOLD_WRITE) != 0) {
      fail_os(STATUS_FAILED);
      close_handle(fd);
      return -1;
    }
  } else if (lock_os_call(fd, 0, 1, HOLD_READ) != 0) {
    close_handle(fd);
    return -2;
  }
  if (!same_object(name, fd)) {
    close_handle(fd);
    return -2;
  }
  return fd;
}

void shmem_map() {
  DeviceEntry* device = g_cur_device;
  OpenFileState* state = g_cur_file;
  const uint32_t size = g_opt_blk > 0 ? static_cast<uint32_t>(g_opt_blk) : DEFAULT_SIZE;
  char name[OBJECT_NAME_MAX];
  object_name(device, name);
  int fd = -2;
  for (int tries = 0; fd == -2; ++tries) {
    fd = open_locked(name, size);
    if (fd != -2) break;
    if (tries == LOCK_TRIES) {
      errno = EAGAIN;
      fail_os(STATUS_FAILED);
      return;
    }
    sys_pump_messages();
    if (g_escape_pending != 0) {
      g_io_status |= STATUS_ESCAPE;
      return;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (fd < 0) return;
  // Another process may have made the block smaller than this BLK=: no
  // access may pass its real end.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fail_os(STATUS_FAILED);
    close_handle(fd);
    return;
  }
  const uint64_t real = static_cast<uint64_t>(st.st_size);
  const uint32_t bound = real < size ? static_cast<uint32_t>(real) : size;
  uint8_t* view = nullptr;
  if (bound > 0) {
    void* p = mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      fail_os(STATUS_FAILED);
      close_handle(fd);
      return;
    }
    view = static_cast<uint8_t*>(p);
  }
  state->data_handle = fd;
  device->shared_view = view;
  device->shared_size = bound;
}

void shmem_unmap() {
  DeviceEntry* device = g_cur_device;
  OpenFileState* state = g_cur_file;
  if (device->shared_view != nullptr) munmap(device->shared_view, device->shared_size);
  device->shared_view = nullptr;
  device->shared_size = 0;
  const int fd = state->data_handle;
  if (fd < 0) return;
  // The last user gets the exclusive lock and takes the name away; two
  // closers at once may both miss it, and the next opener, alone, starts
  // the block fresh.
  if (lock_os_call(fd, 0, 1, HOLD_WRITE) == 0) {
    char name[OBJECT_NAME_MAX];
    object_name(device, name);
    if (same_object(name, fd)) shm_unlink(name);
  }
  close_handle(fd);
  state->data_handle = -1;
}

void set_length(uint32_t n) {
  const auto n16 = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer, &n16, 2);
}

void shmem_read() {
  const uint64_t size = g_cur_device->shared_size;
  const uint64_t at = position();
  const uint32_t count = g_opt_siz != 0 ? g_opt_siz : READ_MAX_DEFAULT;
  // Never fewer bytes than asked: a read that would pass the end reads
  // nothing.
  if (at >= size || count > size - at) {
    g_io_status |= STATUS_EOF;
    return;
  }
  if (buf_io_reserve(count + 514) != 0) {
    g_last_error = ERR_NO_MEMORY;
    g_io_status |= STATUS_NO_BUFFER;
    return;
  }
  if (count > 0) std::memcpy(g_io_buffer + 2, g_cur_device->shared_view + at, count);
  set_length(count);
  set_position(at + count);
}

void shmem_write() {
  const uint64_t size = g_cur_device->shared_size;
  const uint64_t at = position();
  if (g_opt_ind_given && at >= size) {
    g_io_status |= STATUS_EOF;
    return;
  }
  uint16_t count;
  std::memcpy(&count, g_io_buffer, 2);
  if (at > size || count > size - at) {
    g_io_status |= STATUS_TOO_LARGE;
    return;
  }
  if (count > 0) std::memcpy(g_cur_device->shared_view + at, g_io_buffer + 2, count);
  set_position(at + count);
  if (g_io_state.io_flags & IO_FLAG_SIGNAL) g_io_status = STATUS_NOT_AVAILABLE;
}

}  // namespace

void file_shmem_driver() {
  if (!chan_private_driver_start(g_opt_tim_given != 0)) return;
  switch (g_io_op) {
    case CHAN_OP_OPEN:
      shmem_map();
      break;
    case CHAN_OP_CLOSE:
      shmem_unmap();
      chan_open_free_state();
      break;
    case CHAN_OP_WRITE:
      shmem_write();
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      shmem_read();
      break;
    case CHAN_OP_ERASE:
      break;
    default:
      g_io_status = STATUS_NOT_AVAILABLE;
      break;
  }
}

int chan_open_shmem(ValueCell* name) {
  const bool erase = g_stmt_opcode != STMT_OPEN && g_stmt_opcode != STMT_ADD;
  if (chan_open_alloc_state(PRIVATE_BUFFER) != 0) return ERR_NO_MEMORY;
  const uint32_t length = val_string_len(name);
  if (length > NAME_MAX_CHARS) {
    chan_open_free_state();
    return ERR_NAME_LENGTH;
  }
  DeviceEntry* device = g_cur_device;
  std::memset(device->argument, 0, sizeof device->argument);
  std::memcpy(device->argument, val_string_bytes(name), length);
  device->argument_length = static_cast<uint8_t>(length);
  val_string_release(name);
  const int error = chan_open_private_run(file_shmem_driver, DEVICE_CLASS_SHMEM, erase ? CHAN_OP_ERASE : CHAN_OP_OPEN);
  if (error != 0) return error;
  if (erase) {
    chan_open_free_state();
    g_cur_driver = nullptr;
    return 0;
  }
  return chan_open_private_keep();
}
