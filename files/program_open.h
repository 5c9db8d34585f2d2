// The program loader's roads into the file layer (the loader's table,
// interpreter/program_file_hooks.h, is filled with these at start-up).
#pragma once

#include "values/value_cell.h"

// Resolves the name over the disks and opens it on the internal channel
// (the channel word already CHAN_INTERNAL). A state that is not a disk
// file is error 17. 0 or the BASIC error.
int file_open_program(ValueCell* name);
// DROP: resolves the name on the internal channel and lets the state go
// again: a state made for the lookup is freed, an existing one loses the
// use the lookup added (and a data server is told that the program is
// dropped), and a file opened by ADD its own use too (*dropped_add set).
// 0 or the resolve's BASIC error.
int file_release_program_name(ValueCell* name, bool* dropped_add);
