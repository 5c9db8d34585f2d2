// The program cursor and the statement state that the main loop keeps and
// the program store reads: which program runs, where, and in which mode.
// The cursor words themselves are declared in language/cursor.h, the
// ESCAPE flag with the main loop's input flags.
#pragma once

#include <cstdint>

#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"

