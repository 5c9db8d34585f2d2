// PGM(: one line of a program as a StatementImage, ready for LST( or for
// building program lines.
#pragma once

#include "values/value_cell.h"

// PGM( line [, MAIN]: the line of the current program (with MAIN: of the
// work program); a line that does not exist gives the next higher one, a
// negative number the line at or below its absolute value (the empty
// string when there is none). Errors: 41 not an integer or above 65534, 18
// a protected program read at the console or through MAIN, 33 no room.
ValueCell* bif_pgm(ValueCell* top);
