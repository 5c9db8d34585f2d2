// The pause and clock seam (see os_clock.h).
#include "platform/os_clock.h"

#include <cerrno>

namespace {

void pause_real(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal (the ESCAPE key handler) ends nanosleep early; sleep the rest:
  // the callers check the escape flag themselves between tries.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

time_t now_real() { return time(nullptr); }

OsPauseHook g_pause_hook = pause_real;
OsNowHook g_now_hook = now_real;

}  // namespace

OsPauseHook os_set_pause_hook(OsPauseHook hook) {
  OsPauseHook old = g_pause_hook;
  g_pause_hook = hook != nullptr ? hook : pause_real;
  return old;
}

void os_pause_ms(uint32_t ms) { g_pause_hook(ms); }

OsNowHook os_set_now_hook(OsNowHook hook) {
  OsNowHook old = g_now_hook;
  g_now_hook = hook != nullptr ? hook : now_real;
  return old;
}

time_t os_time_now() { return g_now_hook(); }

int64_t os_steady_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
