// PR7( pair$, prompt layout$, mode: the terminal output (output mnemonics)
// that paints a data name's prompt from its PromptLayoutTable entry.
#pragma once

#include "values/value_cell.h"

ValueCell* bif_pr7_handler(ValueCell* top);
