// RTD( and DTR(: delimited text laid out as a fixed-width record and
// fields of a record joined by the field separator, both driven by a
// field table of 4-byte entries {start u16 BE, length u16 BE}.
#pragma once

#include "values/value_cell.h"

// RTD( text, table: each field of the text (cut at the separator, a zero
// byte ending the text) left-justified and blank-padded to its entry's
// length. A first entry {0,0} makes it lenient: long fields are cut, a
// short text leaves blank slots, text left over is ignored. Errors: 41
// malformed table, 1 a field too long or text left over, 46 a record over
// 65000 bytes, 33 no room.
ValueCell* bif_rtd(ValueCell* top);
// DTR( record, table: each field (start from 1) followed by the separator.
// Errors: 41 malformed table, 47 a field outside the record, 1 the last
// field does not end the record, 46 a result over 65000 bytes, 33 no room.
ValueCell* bif_dtr(ValueCell* top);
