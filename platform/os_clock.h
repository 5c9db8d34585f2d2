// The clock seam of the retry loops: every pause between tries of a file or
// lock call goes through os_pause_ms, and every "now" through os_time_now,
// so that tests replace both and run the longest wait at once.
#pragma once

#include <cstdint>
#include <ctime>

// Pauses for ms milliseconds. The default sleeps; a test installs its own
// hook (and gets the old one back to restore it).
using OsPauseHook = void (*)(uint32_t ms);
OsPauseHook os_set_pause_hook(OsPauseHook hook);  // null restores the default
void os_pause_ms(uint32_t ms);

// Seconds since the epoch; a test may fix it.
using OsNowHook = time_t (*)();
OsNowHook os_set_now_hook(OsNowHook hook);  // null restores the default
time_t os_time_now();

// Milliseconds of the monotonic clock: deadlines that a change of the
// system's time must not move.
int64_t os_steady_ms();
