// vellum: the interactive environment.
//
// Starts a session on the built-in configuration and runs the main loop
// from its recovery point. With standard input not a terminal the console
// runs in line mode: lines are read from standard input, plain text is
// written, and the end of input ends the session as RELEASE does (exit
// code 0). Start-up failures go to standard error with exit code 1.
#include <cstdio>
#include <cstring>

#include "interpreter/recovery.h"
#include "interpreter/session_defaults.h"
#include "terminal/terminal.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s\nStarts the console on the built-in configuration.\n", argv[0]);
      return 0;
    }
    std::fprintf(stderr, "%s: IPL files and task ids are not read yet: %s\n", argv[0], argv[i]);
    return 1;
  }
  const int e = sys_session_start_defaults();
  if (e != 0) sys_startup_error(e);
  exec_recovery_point();
  return 0;
}
