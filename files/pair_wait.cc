// The wait for a pair's use byte, in the kernel. Every operation of every
// process that shares a pair holds the byte for a few microseconds, so
// under a mix of writers most waits are short and many: a waiter that
// polls sleeps past the release and leaves the byte idle while others
// queue. A blocking open-file-description lock is handed to a waiter as
// soon as its holder lets go.
//
// The wait keeps the bound of the polling one (WAITLOCK x 5 slices of
// 0.2 s while a count is in force, else the unlimited count): a one-shot
// timer of this thread interrupts the blocked call every 0.2 s, when the
// messages are pumped and ESCAPE and the bound are looked at, as the
// polling wait does between its tries. A holder stopped in a debugger
// therefore holds nobody for longer than before.
//
// Before it blocks, a waiter tries again for a few tens of microseconds,
// about one holder's operation under load: a blocked waiter runs again
// only after the release has woken it and the scheduler has given it a
// processor, and meanwhile the byte stays idle. With writers on several
// processors those round trips, not the holders' work, became most of
// the time an operation waited; a waiter still running takes the byte as
// soon as it goes.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "files/file_cache.h"
#include "files/native.h"
#include "files/pair.h"
#include "interpreter/main_loop.h"
#include "platform/os_clock.h"
#include "platform/os_wake_timer.h"

namespace {

// Its own real-time signal: nothing else in the session uses it.
OsWakeTimer g_wake = {5, 0, {}};

// Every slice the timer fires again: a signal that lands between the
// checks and the next blocking call is followed by another.
bool arm(bool on) {
  itimerspec t;
  std::memset(&t, 0, sizeof t);
  if (on) {
    t.it_value.tv_nsec = static_cast<long>(LOCK_WAIT_PAUSE_MS) * 1000000;
    t.it_interval = t.it_value;
  }
  return timer_settime(g_wake.timer, 0, &t, nullptr) == 0;
}

int kernel_wait(int handle, uint64_t byte, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  ++g_stat_lock_calls;
  ++g_stat_os_calls;
  return fcntl(handle, F_OFD_SETLKW, &fl);
}

int64_t steady_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How long a waiter keeps trying before it blocks, and its first pause
// between tries (doubled after each, up to the last).
constexpr int64_t SPIN_NS = 60000;
constexpr int FIRST_SPIN_PAUSES = 64;
constexpr int LAST_SPIN_PAUSES = 2048;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Tries for the byte until SPIN_NS have passed: 0 when taken, else -1
// with errno (EAGAIN: still held).
int spin_for(int handle, uint64_t byte, int type) {
  const int64_t end = steady_ns() + SPIN_NS;
  for (int pauses = FIRST_SPIN_PAUSES; steady_ns() < end;
       pauses = pauses * 2 > LAST_SPIN_PAUSES ? LAST_SPIN_PAUSES : pauses * 2) {
    for (int i = 0; i < pauses; ++i) cpu_pause();
    if (g_escape_pending != 0) break;
    if (lock_os_call(handle, byte, 1, type) == 0) return 0;
    if (errno != EAGAIN) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Back to what the table counts: free, or held shared.
void kernel_restore(int handle, uint64_t byte, bool held_shared) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(held_shared ? F_RDLCK : F_UNLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  ++g_stat_os_calls;
  fcntl(handle, F_OFD_SETLK, &fl);
}

}  // namespace

int pair_wait_use_byte(int handle, uint64_t byte, int type) {
  if (lock_os_call(handle, byte, 1, type) == 0) return 0;
  if (errno != EAGAIN) return -1;
  // A read on the keyed files' unlocked road refuses every lock: nothing
  // to wait for.
  if (g_unlocked_read != 0) return -1;
  if (spin_for(handle, byte, type) == 0) return 0;
  if (errno != EAGAIN) return -1;
  if (!os_wake_timer_ready(&g_wake)) return lock_os_wait_brief(handle, byte, 1, type);
  // The byte had no request of this handle in the lock table (a conflict
  // with a request of its own cannot happen: one handle never blocks
  // itself), or it held it weaker: either way the kernel's lock once had
  // is the table's to count.
  const bool held_before = lock_os_holds(handle, byte, 1);
  const int32_t slices = g_lock_wait_count < 0 ? LOCK_UNLIMITED_TRIES : g_lock_wait_count * 5;
  const int64_t deadline = os_steady_ms() + static_cast<int64_t>(slices) * LOCK_WAIT_PAUSE_MS;
  if (!arm(true)) return lock_os_wait_brief(handle, byte, 1, type);
  int rc = -1;
  int error = 0;
  for (;;) {
    if (kernel_wait(handle, byte, type) == 0) {
      rc = 0;
      break;
    }
    error = errno;
    if (error != EINTR) break;
    // Each slice stands for one of the polling wait's pauses, and goes
    // through the clock seam as one (a test's clock counts them).
    os_pause_ms(0);
    if (g_escape_pending != 0) break;
    sys_pump_messages();
    if (g_escape_pending != 0 || os_steady_ms() >= deadline) break;
  }
  arm(false);
  if (rc == 0) {
    // Counted in the table (the kernel already holds it: no refusal).
    if (lock_os_call(handle, byte, 1, type) == 0) return 0;
    error = errno;
    kernel_restore(handle, byte, held_before);
    errno = error;
    return -1;
  }
  if (error == EACCES) error = EAGAIN;
  if (error == EINTR) error = (g_lock_wait_count >= 0 || g_escape_pending != 0) ? EINTR : EDEADLK;
  errno = error;
  return -1;
}
