// User-function calls: FNx( (a one-letter function, 0x8F and its key) and
// long names (0x8D 0xC9 and a function number) run the expression of their
// DEF line with the call's arguments bound to its parameters.
#pragma once

#include "values/value_cell.h"

// The handlers read the function from the code at g_code_ptr, evaluate the
// arguments that follow it up to its 0xF8 and push the result; g_code_ptr
// is left past that 0xF8. Errors: 25 not defined, 20 too few or too many
// arguments or a string/number mismatch, 33 nesting deeper than 100.
ValueCell* bif_fn_call(ValueCell* top);
ValueCell* bif_fn_call_long(ValueCell* top);

// Nesting depth of calls in progress (0 between statements).
extern int g_fn_depth;
