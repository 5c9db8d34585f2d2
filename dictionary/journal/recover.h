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

// The log named by `path` (a language or Linux path): its state reported
// line by line; with `restore`, an unfinished transaction undone newest
// first and ended with "TR". The log must not be open in any task.
int txn_recover_log(const char* path, bool restore, TxnRecoverPrint print, void* context);
// The log this task code's Master.Log slot names (config_folder ends with
// a separator): 0 with the name copied, or -1 when the slot is empty or
// cannot be read.
int txn_master_slot_name(const char* config_folder, int32_t task_no, char* out, uint32_t cap);
