// The lister: statement images back to the canonical text of their line.
//
// ListedLine (a string cell): byte 0 the error number (0 for a line that
// compiled), bytes 1-2 the BE16 error position counted from byte 0, then the
// text: five-digit line number (nothing for line 65535) and the statements,
// beginning with the blank in front of the first keyword.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr int LST_ITEMS_MAX = 549;
constexpr int LST_SKIPS_MAX = 41;

extern uint8_t g_prm_listparen;   // PRM LISTPAREN: bracketed references list with "("
extern uint8_t g_lst_trace_mode;  // list only the first statement (trace output)

// The StatementImage on top becomes its ListedLine in place; the string work
// area ends behind it. Errors 236 (not a string), 30 (damaged image), 35
// (more than 549 items or 41 pending conditions), 33 (no room).
ValueCell* lst_list_statement(ValueCell* top);
// LST(: the text of the ListedLine without its 3-byte header.
ValueCell* bif_lst(ValueCell* top);
