// The journal's use lock, waited for in the kernel. Every task appends to
// one journal under one lock byte, so with several tasks writing at once
// most records find it taken. A blocking open-file-description lock hands
// the byte to the next waiter as soon as its holder lets go, without the
// waiters spinning or sleeping past the release; a one-shot timer of this
// thread ends the wait at the WAITLOCK bound (a holder stopped in a
// debugger or by SIGSTOP must not hold every task for ever).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dictionary/journal/journal.h"
#include "interpreter/main_loop.h"
#include "platform/os_wake_timer.h"

namespace {

// Its own real-time signal: nothing else in the session uses it.
OsWakeTimer g_wake = {4, 0, {}};

// After the bound the timer keeps firing every 50 ms: a signal that lands
// between the deadline check and the next blocking call is followed by
// another, so the wait can never outlive the bound by more than that.
bool arm(uint32_t seconds) {
  itimerspec t;
  std::memset(&t, 0, sizeof t);
  t.it_value.tv_sec = seconds;
  if (seconds != 0) t.it_interval.tv_nsec = 50 * 1000 * 1000;
  return timer_settime(g_wake.timer, 0, &t, nullptr) == 0;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct flock one_byte(uint64_t byte, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  return fl;
}

}  // namespace

int jrn_wait_lock_byte(int handle, uint64_t byte, uint32_t seconds) {
  if (seconds == 0) seconds = 1;
  const int64_t deadline = now_ns() + static_cast<int64_t>(seconds) * 1000000000;
  if (!os_wake_timer_ready(&g_wake) || !arm(seconds)) return -1;
  struct flock fl = one_byte(byte, F_WRLCK);
  int result = -1;
  int error = 0;
  for (;;) {
    if (fcntl(handle, F_OFD_SETLKW, &fl) == 0) {
      result = 0;
      break;
    }
    error = errno;
    // Another signal (a terminal event) ends the wait early: wait on
    // unless ESCAPE was pressed or the bound has passed.
    if (error != EINTR || g_escape_pending != 0 || now_ns() >= deadline) break;
  }
  arm(0);
  if (result != 0) errno = error == EINTR ? EAGAIN : error;
  return result;
}

void jrn_unlock_byte(int handle, uint64_t byte) {
  struct flock fl = one_byte(byte, F_UNLCK);
  fcntl(handle, F_OFD_SETLK, &fl);
}
