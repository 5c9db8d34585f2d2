// Terminal state, the start-up error box, and the terminal, window and
// printer services that later work builds. Until then drivers leave
// STATUS_NOT_AVAILABLE (error 65535), writers write nothing and say so, and
// lookups return their "not found" value.
#include <cstdio>
#include <cstdlib>

#include "files/files.h"
#include "terminal/terminal.h"

uint8_t g_windows_on = 0;
volatile uint8_t g_escape_pending = 0;
volatile uint8_t g_quit_requested = 0;
volatile uint8_t g_hotkey_pending = 0;
uint8_t g_term_raw_io = 0;

void sys_startup_error(int error) {
  std::fprintf(stderr, "Error %d occurred during startup\n", error);
  std::fflush(stderr);
  std::exit(1);
}

void prt_driver() { g_io_status = STATUS_NOT_AVAILABLE; }
void serial_driver() { g_io_status = STATUS_NOT_AVAILABLE; }

// No printer can hold a mnemonic table yet: "not available" rather than a
// miss that a loaded table could contradict.
const PrinterMnemonic* prt_find_mnemonic(DeviceEntry*, const uint8_t*, int) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return nullptr;
}

void prt_load_mnemonic_table(const uint8_t*, size_t) {
  g_io_status = ERRF_FAILED | ERRF_PARAMETER;
}
