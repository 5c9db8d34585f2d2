// Array statements: INSERTARRAY and DELETEARRAY, PACKARRAY and
// UNPACKARRAY, and SHORTVAR/LONGVAR.
#pragma once

#include "values/value_cell.h"

ValueCell* verb_array_insert_delete(ValueCell* top);  // 0x6C, 0x6D
ValueCell* verb_packarray(ValueCell* top);            // 0x8B
ValueCell* verb_unpackarray(ValueCell* top);          // 0x8C
ValueCell* verb_shortvar(ValueCell* top);             // 0x5D SHORTVAR, 0x5E LONGVAR
