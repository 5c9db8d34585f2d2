// Public interface of the interpreter core: the statement engine (main
// loop, operand decoder, dispatch table), the option clauses, the program
// cursor, the control stack and the variable store.
#pragma once

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "language/program_positions.h"
#include "interpreter/token_table.h"
#include "interpreter/var_pending.h"
#include "interpreter/var_store.h"
