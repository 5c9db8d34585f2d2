// Statements on whole files and the current directory: ERASE and INITFILE
// (verb_erase, declared in files/files.h), RENAME, SETDIR and SYNC.
#pragma once

#include "files/files.h"

// Resolves a name whose file must not be in use in this task: a state
// held only by the close cache is closed and the name resolved afresh.
// The new state, or null with *error set (device_error for a device name,
// 0 as err_raise takes it for a file in use).
OpenFileState* file_resolve_unused(ValueCell* name, int device_error, int* error);
// RENAME: new name on top, the old name beneath, optionally a disk below.
ValueCell* verb_rename(ValueCell* top);
ValueCell* verb_setdir(ValueCell* top);
// SETDRIVE letter$ or number: the current drive; 17 for one not mapped.
ValueCell* verb_setdrive(ValueCell* top);
// REMSORT: the sort name on top (1 to 20 characters), the file name beneath.
ValueCell* verb_remsort(ValueCell* top);
// ENABLE, DISABLE, RESERVE: the disk deepest, then optionally the LOCAL
// marker or a disk description ("RECONNECT" for a server disk).
ValueCell* verb_enable(ValueCell* top);
// Error 0 (as err_raise takes it) when a file of the disk is in use,
// except files whose loaded object-library table a channel still uses.
int dev_check_disk_idle(uint8_t disk_id);
// Does nothing: every write already reaches the system at once.
ValueCell* verb_sync(ValueCell* top);
