// The terminal's colour count from terminfo. Kept apart from the rest of
// the front end: the terminfo headers define the capability names
// (columns, lines ...) as macros, so host.h is not included here and the
// two functions are declared as it declares them. The library is bound at
// the first use, like printing's, so that a session that never draws in a
// terminal (a piped run, a server) does not load it at start-up.
#include <curses.h>
#include <term.h>

#include "terminal/prt_library.h"

int host_tty_out_fd();
int host_tty_colours();

namespace {
int g_tinfo_state = 0;
int (*g_setupterm)(const char*, int, int*);
int (*g_tigetnum)(const char*);
int (*g_del_curterm)(TERMINAL*);
TERMINAL** g_cur_term;

bool tinfo_bound() {
  static const PrtLibraryEntry ENTRIES[] = {
      {"setupterm", reinterpret_cast<void**>(&g_setupterm)},
      {"tigetnum", reinterpret_cast<void**>(&g_tigetnum)},
      {"del_curterm", reinterpret_cast<void**>(&g_del_curterm)},
      {"cur_term", reinterpret_cast<void**>(&g_cur_term)},
  };
  return prt_bind_library(&g_tinfo_state, "libtinfo.so.6", ENTRIES, sizeof ENTRIES / sizeof ENTRIES[0]);
}
}  // namespace

int host_tty_colours() {
  // Without terminfo the count is unknown, as when TERM names no entry.
  if (!tinfo_bound()) return -1;
  // The error result keeps setupterm from printing; TERM names the entry.
  int error = 0;
  const int fd = host_tty_out_fd();
  if (g_setupterm(nullptr, fd >= 0 ? fd : 1, &error) != OK) return -1;
  const int colours = g_tigetnum("colors");
  g_del_curterm(*g_cur_term);
  return colours < 0 ? 0 : colours;
}
