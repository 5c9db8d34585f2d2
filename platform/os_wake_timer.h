// A timer of the calling thread that interrupts a blocking call: the lock
// waits block in the kernel (F_OFD_SETLKW) and need to look up now and
// then, at their bound or to pump messages, without polling. Its signal's
// handler does nothing and is installed without SA_RESTART, so the
// blocked call returns EINTR when the timer fires.
#pragma once

#include <sys/types.h>
#include <time.h>

struct OsWakeTimer {
  int signal_offset;  // the signal is SIGRTMIN + this: one per user, nothing else uses it
  pid_t owner;        // the process that built the timer (timers are not inherited by fork)
  timer_t timer;
};

// Builds the timer at its first use in this process; false when the
// system refuses (the caller waits the polling way instead).
bool os_wake_timer_ready(OsWakeTimer* t);
