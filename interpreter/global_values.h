// CGV(: named string values kept for the whole session in the string array
// of system slot 3, one GlobalValueEntry per element from element 2 on:
//   OFFSET SIZE DESCRIPTION
//        0    1 name length n (1-32)
//        1    n name
//      1+n    2 value length v, big-endian
//      3+n    v value
// Names beginning with "!" survive "!CLEARALL" and "!CLEARTO".
#pragma once

#include "values/value_cell.h"

// CGV( name [, value]: the second operand is the integer 0 when the source
// leaves it out. Read: the stored value (49 when there is none). Store: the
// value replaces any entry of the name and is appended last; the result is
// the value. "!CLEARALL" (read form), "!CLEAR" and "!CLEARTO" (store form,
// naming an entry) remove entries; "!LIST" (read form) gives every name
// followed by a zero byte. Errors: 41 name not a string, 46 name over 32
// characters, 49 no such entry or a command in the wrong form, 32 an entry
// over 65000 bytes or more than 65000 elements, 33 no memory.
ValueCell* bif_cgv(ValueCell* top);
