// Finding and undoing a transaction that a crash left unfinished in a
// transaction log (the recovery command's work). LOGOPEN refuses such a
// log with error 65 until this has run.
#pragma once

#include <cstdint>

// One line of the report, without its line end.
using TxnRecoverPrint = void (*)(void* context, const char* line);

enum TxnRecoverResult {
  TXN_RECOVER_OK = 0,         // nothing to undo, or everything undone
  TXN_RECOVER_CONFLICTS = 1,  // restored, but records another task changed were left
  TXN_RECOVER_FAILED = 2,     // not a log, unreadable, busy, or a file that cannot be opened
};

enum TxnRecoverMode {
  TXN_RECOVER_REPORT = 0,   // the state only
  TXN_RECOVER_RESTORE = 1,  // undo; a change that cannot be undone leaves the log unfinished
  TXN_RECOVER_ABANDON = 2,  // undo what can be, then end it all the same: the rest stays as it is
};

// The log named by `path` (a language or Linux path): its state reported
// line by line; with TXN_RECOVER_RESTORE, an unfinished transaction
// undone newest first and ended with "TR" once every change is undone;
// with TXN_RECOVER_ABANDON, "TR" follows even when some could not be
// (reported, result TXN_RECOVER_CONFLICTS). The log must not be open in
// any task.
int txn_recover_log(const char* path, int mode, TxnRecoverPrint print, void* context);
// The log this task code's Master.Log slot names (config_folder ends with
// a separator): 0 with the name copied, or -1 when the slot is empty or
// cannot be read.
int txn_master_slot_name(const char* config_folder, int32_t task_no, char* out, uint32_t cap);
