// Terminal device control's write: the terminal window, or a COM port.
#include <cerrno>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/term_com.h"
#include "terminal/terminal.h"

TermInstance* g_term_instance = nullptr;

int term_dev_write(DeviceEntry* device, const uint8_t* bytes, int length) {
  if (length < 1 || g_io_status != 0 || device == nullptr) return 0;
  // A COM port gets the bytes, the escape condition stopping the write.
  if (device->port > 0) {
    ComPortSettings* s = term_com_of(device, false);
    if (s == nullptr || s->fd < 0) {
      g_os_errno = EBADF;
      os_errno_to_flags(EBADF);  // written before it was opened
      return 0;
    }
    return term_com_write(s, &g_escape_pending, bytes, length);
  }
  return gui_term_write(g_term_instance, bytes, length);
}
