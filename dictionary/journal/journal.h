// The journal and the transaction log: log headers, the record writer, the
// error report and the logging hook that stands in for a channel driver
// while g_log_flags is not 0.
//
// The journal is an audit trail: a record is appended after each change has
// been made to its data file, never before, and nothing is synced. It is not
// a write-ahead log and cannot redo a change the data file lost.
//
// Invariants:
//   1. Data file first, journal second: a logged change takes the data
//      file's use lock before the journal's, never the other way round.
//   2. The data file's use lock is held (g_keep_use_lock) from the driver's
//      change until its journal record is written, so the records of one
//      file appear in the order of its changes across processes.
//   3. The journal ends on a record boundary: each record is one positioned
//      write at the size measured under the journal's use lock, a write
//      that fails part-way is cut back to that size before it is tried
//      again, and a torn last record that a killed writer left is cut off
//      before the next record is appended behind it.
//   4. A switch to a numbered file never replaces a file (renames refuse an
//      existing target).
//
// Nothing here throws while journaling: failures go to the ".errlog"
// report and the program goes on; only with journaling off does the report
// raise the mapped error.
#pragma once

#include <cstdint>

#include "dictionary/journal/journal_format.h"
#include "files/files.h"
#include "engines/isam/isam.h"

// One log: the journal's ('J') or the transaction log's ('M'). Positions
// are 64-bit in memory; the file fields stay as they are.
struct LogState {
  uint64_t saved_position;   // transaction log: where COMMIT/ROLLBACK return
  uint64_t write_position;   // transaction log: offset of the next record
  uint64_t last_position;    // where the last record went
  uint8_t kind;              // 'J' or 'M'
  uint8_t begun;             // journal: "TB" written, "TC" not yet
  uint32_t record_length;    // of the record being built, header included
  OpenFileState* file;
};

extern LogState g_journal_log;
extern LogState g_txn_log;
extern LogState* g_cur_log;         // the log every record write uses
extern uint8_t g_journal_active;    // journaling is on (PRM JOURNALING)
// The logging hook writes journal records (its flag and journaling on).
bool jrn_journaling();
extern uint8_t g_journal_stopped;   // a stop file ended journaling
extern uint8_t g_txn_in_progress;
// Records and end marks written to the transaction log since the process
// started: a sync of the log covers those written before it began.
extern uint64_t g_txn_log_writes;
extern uint32_t g_journal_counter;  // this task's open counter
extern uint64_t g_journal_size;     // measured size plus bytes written since
extern uint64_t g_journal_limit;    // bytes; 0 = no limit
extern uint32_t g_report_position;  // debug position of the last failure
extern char g_log_name[196];        // the journal's path name

// The record buffer: the 18-byte header, then the body area.
extern uint8_t* g_jrn_buffer;
extern uint32_t g_jrn_buffer_cap;

// ---- log files --------------------------------------------------------------
// kind 'J': a journal header with the session's counter, limit and flag;
// any other kind a transaction-log header.
void jrn_build_log_header(uint8_t header[LOGH_SIZE_BYTES], int kind);
bool jrn_stop_file_exists();
// Sizes the record buffer for the largest record the writer can build from
// the I/O buffer's capacity: 0, or 1 without memory (the old block stays).
int jrn_grow_buffers();
// The failure report: raises while journaling is off, else writes a new
// ".errlog" and, when that fails, renames ".stopx" to ".stop".
void jrn_report_error(int error, uint32_t position);
// A zeroed, closed open-file state for a log file (a text file, the high
// lock base).
void jrn_clear_log_state(OpenFileState* state);
// Releases a log file's use lock even while the hooks keep use locks.
void jrn_release_use_lock(OpenFileState* state);
// Waits in the kernel for the exclusive lock of one byte of a handle, at
// most `seconds` (at least one) or until ESCAPE: 0 taken, -1 with errno
// (EAGAIN when the time ran out). The lock is the kernel's only: the
// caller records it in the lock table, or drops it with jrn_unlock_byte.
int jrn_wait_lock_byte(int handle, uint64_t byte, uint32_t seconds);
void jrn_unlock_byte(int handle, uint64_t byte);
// The 8-character build date quoted by the report ("mm/dd/yy").
const char* jrn_find_version_text();

// ---- Master.Log ---------------------------------------------------------------
uint64_t jrn_master_slot_offset(int32_t task_no);
// The name a slot holds for a log: its full path, or for a log on a data
// server the disk's three-character server prefix and the server's name
// of the file. n bytes at out (at most 3 + 194); 0 when it has none.
uint32_t jrn_master_slot_name(OpenFileState* log, uint8_t* out);
// Opens "Master.Log" in the configuration folder (creating it with its
// header) and takes its use lock: 0, or 1 with the status word set and the
// file closed (0x40000800 not opened, 0x40001000 lock refused, 0x40004000
// a wrong header).
int jrn_open_master_log();
// Writes this task's slot naming the current file (the transaction log)
// and closes Master.Log: 0, or the status (0x40000008: the name does not
// fit a slot, nothing written).
ErrorFlagWord jrn_write_master_slot();
// Clears this task's slot (opened without the lock; nothing happens when
// the file cannot be opened).
void jrn_free_master_slot();
OpenFileState* jrn_master_state();

// ---- logs on data-server disks ------------------------------------------------
// The request entry (net_request once wired, dictionary/device_hooks.h;
// tests install a fake that records).
extern ErrorFlagWord (*g_jrn_net_request)(void* block, int request_code);
bool jrn_log_is_remote(const OpenFileState* state);
// One log request for `state`; the request block is cleared after it.
ErrorFlagWord jrn_log_request(OpenFileState* state, int code);
// n bytes of a log at offset, from its file or through the data server
// (request 54): the count read, or -1. The status word is kept.
int64_t jrn_log_read_at(OpenFileState* log, uint64_t offset, uint8_t* out, uint32_t n);
// A log's size, from its file or the data server (request 53): -1 when
// it cannot be had.
int64_t jrn_log_size(OpenFileState* log);
// Request 56 (the session's g_log_flags) when the journal is remote.
void jrn_send_log_flags();

// ---- the journal's tail (known_end.cc) ----------------------------------------
// Under the journal's use lock, before an append: where the sound records
// of the open journal end (its size, or where a torn last record begins,
// to be cut off). st is the handle's status.
struct stat;
uint64_t jrn_journal_sound_end(int fd, const struct stat& st);
// The end of the record this task just appended: the next check walks
// only what others append behind it.
void jrn_journal_note_end(const struct stat& st, uint64_t end);
void jrn_journal_forget_end();

// ---- record writer --------------------------------------------------------
// Appends one record to the current log. body may lie in the record
// buffer's body area already. lock_held: the caller holds the journal's use
// lock. Always 0; failures are reported.
int jrn_write_record(uint32_t length, const char type[2], const uint8_t* body, int lock_held);
// The current file's name for records; n bytes at out (at most 260).
// A file on a data-server disk: the name as the channel gave it when the
// disk is a PREFIX disk, else jrn_server_file_name.
uint32_t jrn_copy_file_name(uint8_t* out);
// A data-server file's name for records and Master.Log: the disk's
// three-character server prefix (the start of its DEV path) and the name
// the server knows the file by; n bytes at out, 0 when it has none.
// The data-server client's (net_server_file_name) once wired; unwired, 0.
constexpr uint32_t JRN_SERVER_NAME_MAX = 3 + 194;
extern uint32_t (*jrn_server_file_name)(OpenFileState* state, uint8_t* out);
// The 1-byte channel kind letter of the working channel context.
uint8_t jrn_channel_letter();
// The letter of a channel that is neither linked nor DLINK: 'T' text, 'O'
// table reference, 'I' record length from SIZ=, else 0.
uint8_t jrn_unlinked_letter(const ChannelContext& c);
// "OP" of the OPEN just completed, to the transaction log while it is open;
// its saved position moves past it.
void jrn_log_open();
// "OP" of every open channel but the logs' and the internal one, to `log`,
// then its saved position moved past them.
void jrn_log_open_channels(LogState* log);

// ---- the data server's session record ---------------------------------------
// A data server journals who its client is: the 92 bytes of the client's
// request 70 as received, as one "BI" record of the journal. Returns the
// record writer's result.
constexpr uint32_t JRN_SESSION_INFO_SIZE = 92;
int jrn_write_session_info(const uint8_t* info);

// ---- finding a log file by name -------------------------------------------
struct LogFileFind {
  OpenFileState* state;  // the state resolved, current (null: none)
  bool opened_here;      // closing it on failure is the caller's job
};
// Resolves name and opens it through the disk search as a text-file
// channel on the current channel, with g_txn_open_mark = mark for the
// search: 0, or the BASIC error (13: a device, a file the session has open
// already, or read-only; 17: not a plain file). The caller undoes a
// failure.
struct ValueCell;
int jrn_find_log_file(ValueCell* name, uint8_t mark, LogFileFind* found);

// ---- the journal ------------------------------------------------------------
// Opens the journal named by path (a language path, found by the disk
// search) and writes "LO" and "TB": 1, or 0 with the status word set and
// nothing left open.
int jrn_open_journal(const char* path);
// Its steps after the file is open: the counter registered, "LO", the
// channels' "OP", "TB". Tests give it a data-server state.
int jrn_open_journal_on(OpenFileState* state);
void jrn_close_journal();
// The journal of PRM JOURNALING alone, as the session start opens it (no
// object libraries or triggers): for tools that journal what they change.
// Its failures end the process with the start's messages.
void jrn_start_journal();
// Gives the journal's open-file state back to the table once a stop file
// has closed its file; the journal is forgotten.
void jrn_drop_journal_state();
// Channel 65533's entry in the channel index: 1 adds it for the open
// journal, 0 removes it. The working channel is left as it was.
void jrn_channel_entry(int add);

// ---- re-check and switch --------------------------------------------------
extern uint32_t g_recheck_deadline;  // seconds since 1970
// The name, '.', n with at least six digits; the length.
uint32_t jrn_numbered_name(char* out, uint32_t n);
void jrn_timer_start();
bool jrn_timer_expired();
// The I/O statements' periodic re-check (installed in g_io_recheck while
// the journal is open): the re-check when the deadline has passed.
void jrn_io_recheck();
// 0, -1 (journaling stopped by the stop file) or status bits; mode 0 from
// the record writer and the open (returns with the use lock held), 1 from
// the I/O statements.
int jrn_reopen_if_switched(int mode);
// Moves a journal over its limit to a numbered file, under the use lock
// the caller holds: 0, -1 (stopped) or status bits.
int jrn_switch_file();
// Releases the journal's use lock even while the hooks keep use locks, and
// closes its handle.
void jrn_release_journal_file();
// With no journal under the name: 0 no switch is under way, 1 a live
// switch holds ".tmp" (wait for it), 2 a dead switch was finished, a
// stale ".tmp" removed, or a switch ended since the name was missed
// (look again).
int jrn_recover_switch();

// ---- the hook ---------------------------------------------------------------
// The data server's OPEN of a linked channel's physical file on the
// internal channel (request flags 0x40/0x80): the client's channel, which
// that file's records carry in header bytes 12-13, and whether the link
// is indexed (0x40). 0 while no such open runs; such an open passes
// through the hook where a plain OPEN of the internal channel does not.
extern uint16_t g_jrn_linked_channel;
extern uint8_t g_jrn_linked_indexed;
void jrn_driver_call();
// The current driver for g_io_op, with the data file's use lock kept
// until the journal record that follows is written (invariant 2) while
// journaling.
void jrn_call_driver_keeping();
// WRITE (operation 3) and REMOVE (operation 6) with their record images:
// the before image read, the change, then "WR", "IN" or "RM" journaled
// (none for a write that changes nothing). A failed before-image read is
// the statement's failure; with DOM= an existing key gives 0x40000100 and
// nothing is written. Inside a transaction the record goes to the
// transaction log first, with an undo entry (transaction.h).
void jrn_hook_write();
void jrn_hook_remove();
// The 22 + 8 x parts byte key description of an indexed-engine key: its
// 20-byte name, 'D' (duplicates) or 'U', the part count, and per part the
// field number, 1-based start (16-bit), length, 'D'/'A' and three zeros.
uint32_t jrn_key_description(const IsamKeyDescriptor* key, uint8_t* out);

// Session reset (tests).
void jrn_session_reset();
