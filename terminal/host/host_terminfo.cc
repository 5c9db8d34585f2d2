// The terminal's colour count from terminfo. Kept apart from the rest of
// the front end: the terminfo headers define the capability names
// (columns, lines ...) as macros, so host.h is not included here and the
// two functions are declared as it declares them.
#include <curses.h>
#include <term.h>

int host_tty_out_fd();
int host_tty_colours();

int host_tty_colours() {
  // The error result keeps setupterm from printing; TERM names the entry.
  int error = 0;
  const int fd = host_tty_out_fd();
  if (setupterm(nullptr, fd >= 0 ? fd : 1, &error) != OK) return -1;
  const int colours = tigetnum(const_cast<char*>("colors"));
  del_curterm(cur_term);
  return colours < 0 ? 0 : colours;
}
