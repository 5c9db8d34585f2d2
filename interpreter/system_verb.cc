// SYSTEM and "!": a shell command or an interactive shell, with the
// console's terminal put back in its ordinary mode while it runs.
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "interpreter/console_io.h"
#include "interpreter/os_env.h"
#include "interpreter/set_verbs.h"
#include "values/errors.h"
#include "values/values.h"

int (*g_system_run)(const char*) = os_shell;

namespace {

// Keeps the console terminal's mode and gives the child a cooked terminal;
// the kept mode comes back however the statement ends.
struct TerminalModeKeeper {
  bool saved = false;
  termios mode{};
  TerminalModeKeeper() {
    if (!isatty(g_con_in_fd) || tcgetattr(g_con_in_fd, &mode) != 0) return;
    saved = true;
    termios cooked = mode;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST;
    tcsetattr(g_con_in_fd, TCSANOW, &cooked);
  }
  ~TerminalModeKeeper() {
    if (saved) tcsetattr(g_con_in_fd, TCSANOW, &mode);
  }
};

}  // namespace

ValueCell* verb_system(ValueCell* top) {
  const bool has_command = top < g_vstack_base && top->kind == VALUE_STRING;
  if (top < g_vstack_base && !has_command) {
    err_raise(41);
    return top;
  }
  // The command made zero-terminated in the string work area.
  const uint32_t n = has_command ? val_string_len(top) : 0;
  const uint32_t mark = g_strarea_top;
  uint8_t* text = val_string_reserve(n + 1);
  if (text == nullptr) {
    err_raise(33);
    return top;
  }
  if (n != 0) std::memmove(text, val_string_bytes(top), n);
  text[n] = 0;
  if (std::memchr(text, 0, n) != nullptr) {
    // A command with a zero byte inside would run cut short.
    g_strarea_top = mark;
    err_raise(41);
    return top;
  }
  const uint32_t previous = chan_select(0);
  {
    TerminalModeKeeper keeper;
    g_system_run(reinterpret_cast<const char*>(text));
  }
  if (!g_result_is_error) chan_select((previous & 0xFFFF) | ((previous & 0x10000) ? CHAN_SELECT_CLEAR : 0));
  g_result_is_error = 0;
  g_strarea_top = mark;
  return has_command ? top + 1 : top;
}
