// A transaction log read back by the session: through its open state (a
// file, or the data server it lies on) or by the name a Master.Log slot
// gives. The walk and the change records' parts are the journal engine's
// (engines/journal/txn_records.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/journal/txn_records.h"
#include "files/files.h"

// The log of an open state (read through the native layer).
int txn_check_open_log(OpenFileState* state);
// The log under a language name. With skip_held, a file that another task
// holds LOCKed (its open log) counts as TXN_LOG_NONE. A file that cannot
// be opened is TXN_LOG_NONE.
int txn_check_log_path(const char* name, size_t length, bool skip_held, TxnLogReport* report);
// A name a Master.Log slot gives a log on a data-server disk: the disk's
// three-character server prefix (the server's two-character name and a
// colon, as in "SV:C:\LOGS\TL") before the server's name of the file.
// Such a log is read and restored only by the server's machine.
bool txn_log_name_is_remote(const char* name, size_t length);
