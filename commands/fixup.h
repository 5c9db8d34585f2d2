// FIXUP and SYMTAB: statements that work on a program other than the one
// being edited (commands/fixup.cc, commands/symtab.cc).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// FIXUP (token 0x74): the program file named on the stack is loaded, the
// positions of its labels and long user functions are rebuilt from its
// lines and it is written back. A label or function defined on two lines
// (21, 24) leaves an entry in the report list and writes nothing.
ValueCell* verb_fixup(ValueCell* top);

// SYMTAB (token 0x75): top is the whole-array reference of the target;
// below it a program file name (SYMTAB) or the integer 0 (SYMTAB MAIN: the
// work program) or 1 (SYMTAB CURRENT: the program running).
ValueCell* verb_symtab(ValueCell* top);

// The label positions FIXUP writes behind each label name: BE16 line and
// BE16 offset of the line from the first line (0 when it does not fit in
// 16 bits), the form the loader reads back into the label table.
constexpr uint32_t FIXUP_LABEL_POSITION_SIZE = 4;
constexpr uint32_t FIXUP_FUNCTION_POSITION_SIZE = 2;  // BE16 line of the DEF

// Rebuilds the label and function positions of `record` from its lines
// into its name lists and index tables. 0, or 21/24 for a name defined on
// two lines (*duplicate_line the second line), 30 for damaged lines, 33
// when the scratch table does not fit in the string work area.
int prog_fixup_positions(uint8_t* record, uint16_t* duplicate_line);
