// IOL( line: the record text a WRITE with the IOLIST of that line would
// write, its fields ended by the PRM SEP byte.
#pragma once

#include "values/value_cell.h"

ValueCell* bif_iol(ValueCell* top);  // 21, 45, 32, 33 and the items' errors
