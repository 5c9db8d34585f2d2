// Storage of the option-clause words read by built-in functions.
#include "interpreter/option_clauses.h"

int32_t g_opt_err_line_fn = 0;
