// Byte-range locks on open handles: the counted lock table, the waiting
// lock call, and the emulation of shared and exclusive file locks on the
// file-lock byte (layout in files/lock_format.h).
//
// Locks are open-file-description locks: they belong to the handle, as the
// layout requires, and two handles of one process exclude each other just
// as two processes do. The kernel merges the locks of one handle byte by
// byte, so an unlock of a short range would drop a longer lock over the
// same bytes. The lock table below keeps every request of a handle with a
// count; the kernel is asked only for the bytes whose strongest covering
// request changes.
//
// Conflicts come back as EAGAIN or EACCES; both mean "held" and are
// reported as EAGAIN. EBADF (a write lock on a read-only handle) is an
// error of its own and never "busy".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "files/lock_format.h"
#include "files/native.h"
#include "platform/os_clock.h"
#include "terminal/terminal.h"

int32_t g_lock_wait_count = -1;

// The message pump of the interpreter; until it is linked, waiting has no
// events to process.
__attribute__((weak)) void sys_pump_messages() {}

namespace {

constexpr int HOLD_NONE = 0;
constexpr int HOLD_READ = 1;
constexpr int HOLD_WRITE = 2;

// One request held on a handle. Requests with the same handle, range and
// type share an entry and count.
struct HeldRange {
  int32_t handle;
  uint8_t type;
  uint32_t count;
  uint64_t offset;
  uint64_t length;
};

// The table grows with what the process holds: a transaction keeps a lock
// on every record it changed until it ends, however many they are. It
// lives outside the session allocator, whose sweep must not take it while
// locks are held.
std::vector<HeldRange> g_held_table;
HeldRange* g_held = nullptr;
int g_held_used = 0;
std::vector<uint64_t> g_cut_table(2);
uint64_t* g_cuts = g_cut_table.data();

// Room for one more entry and its cut points: false without memory.
bool held_room() {
  const size_t need = static_cast<size_t>(g_held_used) + 1;
  try {
    if (g_held_table.size() < need) {
      g_held_table.resize(need * 2);
      g_held = g_held_table.data();
    }
    if (g_cut_table.size() < 2 * need + 2) {
      g_cut_table.resize(4 * need + 2);
      g_cuts = g_cut_table.data();
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint64_t range_end(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFF;
  return length > kMax - offset ? kMax : offset + length;
}

int kernel_lock(int handle, uint64_t from, uint64_t to, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : type == HOLD_READ ? F_RDLCK : F_UNLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(from);
  fl.l_len = static_cast<off_t>(to - from);
  if (fcntl(handle, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EACCES) errno = EAGAIN;
  return -1;
}

// Strongest type the table holds for the byte at `at` on a handle, the
// entry `skip` left out.
int held_type_at(int handle, uint64_t at, const HeldRange* skip) {
  int type = HOLD_NONE;
  for (int i = 0; i < g_held_used; ++i) {
    const HeldRange& h = g_held[i];
    if (&h == skip || h.handle != handle) continue;
    if (at >= h.offset && at < range_end(h.offset, h.length)) type = std::max<int>(type, h.type);
  }
  return type;
}

// Splits [from, to) at every start and end of the handle's entries; returns
// the number of cut points in g_cuts (sorted, unique, first from, last to).
int cut_points(int handle, uint64_t from, uint64_t to) {
  int n = 0;
  g_cuts[n++] = from;
  g_cuts[n++] = to;
  for (int i = 0; i < g_held_used; ++i) {
    const HeldRange& h = g_held[i];
    if (h.handle != handle) continue;
    uint64_t a = h.offset;
    uint64_t b = range_end(h.offset, h.length);
    if (a > from && a < to) g_cuts[n++] = a;
    if (b > from && b < to) g_cuts[n++] = b;
  }
  std::sort(g_cuts, g_cuts + n);
  return static_cast<int>(std::unique(g_cuts, g_cuts + n) - g_cuts);
}

HeldRange* held_find(int handle, uint64_t offset, uint64_t length, int type) {
  HeldRange* any = nullptr;
  for (int i = 0; i < g_held_used; ++i) {
    HeldRange& h = g_held[i];
    if (h.handle != handle || h.offset != offset || h.length != length) continue;
    if (h.type == type) return &h;
    if (any == nullptr) any = &h;
  }
  return any;
}

void held_remove(HeldRange* h) {
  *h = g_held[--g_held_used];
}

}  // namespace

int lock_os_call(int handle, uint64_t offset, uint64_t length, int type) {
  ++g_stat_lock_calls;
  if (type == HOLD_NONE) return lock_os_unlock(handle, offset, length, HOLD_NONE);
  if (length == 0) return 0;
  HeldRange* same = held_find(handle, offset, length, type);
  if (same != nullptr && same->type == type) {
    ++same->count;
    return 0;
  }
  if (!held_room()) {
    errno = ENOLCK;
    return 1;
  }
  uint64_t end = range_end(offset, length);
  int n = cut_points(handle, offset, end);
  // Raise every piece that is held weaker than asked; on a refusal put the
  // pieces already raised back as they were.
  for (int i = 0; i + 1 < n; ++i) {
    int now = held_type_at(handle, g_cuts[i], nullptr);
    if (now >= type) continue;
    if (kernel_lock(handle, g_cuts[i], g_cuts[i + 1], type) != 0) {
      int saved = errno;
      for (int j = 0; j < i; ++j) {
        int was = held_type_at(handle, g_cuts[j], nullptr);
        if (was < type) kernel_lock(handle, g_cuts[j], g_cuts[j + 1], was);
      }
      errno = saved;
      return 1;
    }
  }
  g_held[g_held_used++] = HeldRange{handle, static_cast<uint8_t>(type), 1, offset, length};
  return 0;
}

int lock_os_unlock(int handle, uint64_t offset, uint64_t length, int type) {
  ++g_stat_lock_calls;
  if (length == 0) return 0;
  HeldRange* h = held_find(handle, offset, length, type);
  if (h == nullptr) return 0;  // nothing of ours there
  if (--h->count > 0) return 0;
  uint64_t end = range_end(offset, length);
  int n = cut_points(handle, offset, end);
  int dropped = h->type;
  // Weaken what read locks keep first, then unlock the rest, so that a byte
  // that stays read-locked (the own byte on a downgrade) is never free in
  // between.
  int failed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i + 1 < n; ++i) {
      int keep = held_type_at(handle, g_cuts[i], h);
      if (keep >= dropped) continue;
      if ((pass == 0) != (keep == HOLD_READ)) continue;
      if (held_type_at(handle, g_cuts[i], nullptr) == keep) continue;
      if (kernel_lock(handle, g_cuts[i], g_cuts[i + 1], keep) != 0) failed = errno;
    }
  }
  held_remove(h);
  if (failed != 0) {
    errno = failed;
    return 1;
  }
  return 0;
}

void lock_os_forget(int handle) {
  for (int i = g_held_used - 1; i >= 0; --i) {
    if (g_held[i].handle == handle) held_remove(&g_held[i]);
  }
}

int lock_os_probe(int handle, uint64_t offset, uint64_t length, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(range_end(offset, length) - offset);
  if (fcntl(handle, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int lock_os_wait(int handle, int command, LockRequest* request) {
  if (request->length == 0) return 0;
  int type = request->state == LOCK_SHARED ? HOLD_READ : HOLD_WRITE;
  if (command == LOCK_CMD_TEST) {
    if (lock_os_call(handle, request->offset, request->length, type) == 0) {
      lock_os_unlock(handle, request->offset, request->length, type);
      request->state = LOCK_RELEASE;
      return 0;
    }
    if (errno != EAGAIN) return -1;
    request->state = LOCK_HELD;
    return 0;
  }
  if (request->state == LOCK_RELEASE) {
    return lock_os_unlock(handle, request->offset, request->length, HOLD_NONE) == 0 ? 0 : -1;
  }
  if (command == LOCK_CMD_TRY) {
    return lock_os_call(handle, request->offset, request->length, type) == 0 ? 0 : -1;
  }
  if (command != LOCK_CMD_WAIT) {
    errno = EINVAL;
    return -1;
  }
  int32_t tries = g_lock_wait_count < 0 ? LOCK_UNLIMITED_TRIES : g_lock_wait_count * 5;
  for (;;) {
    if (lock_os_call(handle, request->offset, request->length, type) == 0) return 0;
    if (errno != EAGAIN) return -1;
    if (g_escape_pending != 0) {
      errno = EINTR;
      return -1;
    }
    os_pause_ms(LOCK_WAIT_PAUSE_MS);
    sys_pump_messages();
    if (--tries <= 0) break;
  }
  errno = (g_lock_wait_count >= 0 || g_escape_pending != 0) ? EINTR : EDEADLK;
  return -1;
}
