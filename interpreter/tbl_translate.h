// TBL= translation: the byte translation that I/O statements, LIST and
// MERGE apply to their text when the statement carries TBL=.
#pragma once

#include "values/value_cell.h"

// Translates the string cell `top` in place through the TABLE statement
// of the current program that g_opt_tbl names (a line number, or -k for the
// k-th entry of the program's label table) and returns it. Each byte is
// ANDed with the table's mask and, when the result indexes an entry of the
// table, replaced by that entry. Errors: 21 when the line does not exist,
// 45 when it does not begin with a TABLE statement; under the guard the
// error is recorded and the string is left as it was. This definition
// replaces the program store's stand-in (language/program_links.h).
ValueCell* exec_tbl_translate(ValueCell* top);
