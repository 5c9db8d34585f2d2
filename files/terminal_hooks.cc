// The I/O statements' terminal hooks as they stand before the terminal is
// wired in.
#include "files/terminal_hooks.h"

#include "values/errors.h"

namespace {

int no_form_engine() { return ERR_NOT_AVAILABLE; }

}  // namespace

int (*io_form_engine)() = no_form_engine;
uint8_t g_term_raw_io = 0;
