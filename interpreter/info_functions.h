// Built-ins that report the session's surroundings: TCB( (task control
// words), INF( (system texts, task number, user name, environment), DSK(
// (drive names), SSZ( and HSA( (disk size figures), BSZ( (free partition
// bytes), PUB( (programs held in memory), NEA( (array dimensions), DSD(
// (device and drive descriptions) and FST( (file status by name).
#pragma once

#include "values/value_cell.h"

ValueCell* bif_tcb(ValueCell* top);  // TCB( n: 41 unless an integer of the table
ValueCell* bif_inf(ValueCell* top);  // INF( group, item: 41, 46, 103
ValueCell* bif_dsk(ValueCell* top);  // DSK( n | "" | "X:": 17
ValueCell* bif_ssz(ValueCell* top);  // SSZ( disk 0-61: 512; 41, 17, 13
ValueCell* bif_hsa(ValueCell* top);  // HSA( disk 0-61: 2147483647; 41, 17, 13
ValueCell* bif_bsz(ValueCell* top);  // BSZ( item 1-7: 41
ValueCell* bif_pub(ValueCell* top);  // PUB( n 1-7: 41
// NEA( name, item -3..3: 0 the number of dimensions, 1..3 upper minus
// lower bound, -1..-3 the lower bound of that dimension; 0 for a name that
// is no dimensioned array of the current program; 41 item out of range.
ValueCell* bif_nea(ValueCell* top);
// DSD( name: the description record of a drive ("X:") or a configured
// device (2-4 characters): 17 for another name or an empty record.
ValueCell* bif_dsd(ValueCell* top);
// FST( name, selector 0|1: the file status record of a file by name; with
// selector 1 an ordinary file's kind (bytes 4-5) becomes its file type.
// Errors: 41 selector or name length, 12 no such file or data server, 20
// probing while a channel is current, 33 no room.
ValueCell* bif_fst(ValueCell* top);
