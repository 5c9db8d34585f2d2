// Statements on whole files and the current directory: ERASE and INITFILE
// (verb_erase, declared in files/files.h), RENAME, SETDIR and SYNC.
#pragma once

#include "files/files.h"

// RENAME: new name on top, the old name beneath, optionally a disk below.
ValueCell* verb_rename(ValueCell* top);
ValueCell* verb_setdir(ValueCell* top);
// Does nothing: every write already reaches the system at once.
ValueCell* verb_sync(ValueCell* top);
