// Terminal state, the start-up error box, and the terminal, window and
// printer services that later work builds. Until then drivers leave
// STATUS_NOT_AVAILABLE (error 65535), writers write nothing and say so, and
// lookups return their "not found" value.
#include <cstdio>
#include <cstdlib>

#include "files/files.h"
#include "terminal/terminal.h"

uint8_t g_windows_on = 0;

void sys_startup_error(int error) {
  std::fprintf(stderr, "Error %d occurred during startup\n", error);
  std::fflush(stderr);
  std::exit(1);
}

