// The file creation statements: PROGRAM, INDEXED, SERIAL, SORT, DIRECT,
// TEXT and FILE (and SAVE's creation of a new program file).
//
// The handlers take the value-stack top and return it on success. An
// internal caller sets g_create_err_slot non-zero first: an error is then
// stored there (as err_raise would take it) and the handler returns null
// instead of raising. With err_raise returning (guarded evaluation) the
// handler stops at the refusal and returns null too.
#pragma once

#include <cstdint>

#include "files/files.h"

// Negative variant of a SERIAL or SORT/DIRECT create (0 otherwise), read
// by the drivers' create.
extern int32_t g_isam_variant;

// DIRECT, and the common creator behind the single-key statements and FILE:
// from the top, variant, disk, record length, records, key length, name.
ValueCell* file_create_common(ValueCell* top);
ValueCell* verb_file(ValueCell* top);
ValueCell* verb_text(ValueCell* top);

// The driver a create runs, by access kind and file type. Tests put a fake
// in place to watch the creates of drivers that are not built yet; the
// previous lookup is returned.
using CreateDriverLookup = ChannelDriver (*)(int access_kind, int file_type);
CreateDriverLookup file_create_set_driver_lookup(CreateDriverLookup lookup);
