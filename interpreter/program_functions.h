// PGM( and PFL(: program lines as StatementImages, ready for LST( or for
// building program lines.
#pragma once

#include "values/value_cell.h"

// PGM( line [, MAIN]: the line of the current program (with MAIN: of the
// work program); a line that does not exist gives the next higher one, a
// negative number the line at or below its absolute value (the empty
// string when there is none). Errors: 41 not an integer or above 65534, 18
// a protected program read at the console or through MAIN, 33 no room.
ValueCell* bif_pgm(ValueCell* top);
// PFL( line, names: a compiled line whose references number the names of
// a name-list string variable (variables, then the FF FF label, FF FE
// function and FF FD format sections) becomes a StatementImage with its own
// name lists. Errors: 20 while a channel is current, 30 a malformed line or
// name-list string, 33 no room.
ValueCell* bif_pfl(ValueCell* top);
