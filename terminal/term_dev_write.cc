// Terminal device control's write (the terminal-window branch).
#include "files/files.h"
#include "terminal/terminal.h"

TermInstance* g_term_instance = nullptr;

int term_dev_write(DeviceEntry* device, const uint8_t* bytes, int length) {
  if (length < 1 || g_io_status != 0 || device == nullptr) return 0;
  // A COM port is the serial layer's; until it exists the write is refused
  // rather than drawn in the window.
  if (device->port > 0) {
    g_io_status = STATUS_NOT_AVAILABLE;
    return 0;
  }
  return gui_term_write(g_term_instance, bytes, length);
}
