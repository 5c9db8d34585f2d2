// The quit box: a quit request (the quit key, the close request, the Exit
// command) either hands the session to the DEBUG= program or asks whether
// to end it. 'Y' ends the session through RELEASE; 'N', or a question
// that cannot be asked, drops the request and its escape.
#include <cstring>

#include "interpreter/console_io.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "terminal/terminal.h"
#include "values/value_cell.h"

uint8_t g_gui_close_box = 0;
uint8_t g_gui_release_confirmed = 0;

namespace {

// Without a front end the question goes through the console's seam: the
// prompt, then one answer line.
int ask_on_console() {
  con_print("\x1b" "LF" "Return To Windows ? ");
  uint8_t answer[80];
  const int n = g_con_read_line(answer, sizeof answer);
  if (n < 1) return 0;
  return answer[0] == 'Y' || answer[0] == 'y' ? 'Y' : 'N';
}

}  // namespace

int (*g_gui_quit_ask)() = ask_on_console;

int gui_debug_handoff() {
  g_quit_requested = 0;
  // Outside the console the program is called before the next statement,
  // as a hot key's program is; in the console the caller runs it as a
  // direct CALL command.
  if (!g_console_mode) {
    g_debug_call_pending = 1;
    g_hotkey_pending = 1;
  }
  g_ctl_value = -99999;
  return 1;
}

int gui_quit_box() {
  while (g_quit_requested != 0) {
    if (g_gui_release_confirmed == 0) {
      if (g_gui_close_box != 0) {
        // The close box asks even when a DEBUG= program is set.
        g_gui_close_box = 0;
      } else if (g_debug_program[0] != 0 && g_debug_program[0] != ' ') {
        return gui_debug_handoff();
      }
      const int answer = g_gui_quit_ask != nullptr ? g_gui_quit_ask() : 0;
      if (answer != 'Y') {
        g_quit_requested = 0;
        g_escape_pending = 0;
        g_term_raw_io = 0;
        return 0;
      }
      g_gui_release_confirmed = 1;
    }
    g_vstack_top = g_vstack_base;
    verb_release(g_vstack_base);
    // RELEASE refused (an OOIO method is running): it ends from there.
    return 0;
  }
  return 0;
}
