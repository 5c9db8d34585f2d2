// UNT( name$: the first channel on which a file or device of that name is
// open, 0 when none.
#pragma once

#include "values/value_cell.h"

ValueCell* bif_unt(ValueCell* top);
