// Option-clause words that built-in functions read and clear.
//
// A function-level ERR= clause (written inside a function's argument list)
// leaves its line here; a built-in that succeeds clears it, and its
// presence turns a mask overflow into error 43. The statement reset clears
// it after every statement.
#pragma once

#include <cstdint>

extern int32_t g_opt_err_line_fn;
