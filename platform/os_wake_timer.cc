/*
 * Sets up a signal handler and a monotonic timer aimed at the calling thread, once per process;
 * arming the timer is left to the caller.
 */
#include "platform/os_wake_timer.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

void on_wake(int) {}

}  // namespace

bool os_wake_timer_ready(OsWakeTimer* t) {
  const pid_t self = getpid();
  if (t->owner == self) return true;
  const int signo = SIGRTMIN + t->signal_offset;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_wake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait must see the signal
  if (sigaction(signo, &sa, nullptr) != 0) return false;
  sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = signo;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &ev, &t->timer) != 0) return false;
  // Set last, so that after a failed step the next call tries again.
  t->owner = self;
  return true;
}
