// Transactions: the undo list, the replay of ROLLBACK, the deferred
// removes of COMMIT and what the record-image hooks need of them.
//
// Invariants:
//   1. Write-ahead: a change inside a transaction is made only after its
//      record ("WR", "IN", "RM") is in the transaction log and its undo
//      entry is in the list; when either cannot be had, nothing changes.
//   2. The transaction log is synced once before the transaction's first
//      change reaches any data file, so a crash can never leave a change
//      on disk whose "TB" is not.
//   3. "TC" on disk is the commit point: before it every data file the
//      transaction wrote has been synced; a failure before it leaves the
//      transaction in progress as it was.
//   4. The in-progress state ends before the deferred closes run, so the
//      closes' end of use passes the logging hook.
//   5. ROLLBACK always completes (log, locks, positions, closes): a record
//      that fails its checks is skipped and reported through the status.
//   6. A record of a local file that the transaction changes is locked from
//      the read of its before image to the transaction's end, never let go
//      in between: its "WR" holds the very record the change replaced.
//   7. A rewrite of a record of a classic keyed file under a local log may
//      be held back in the process instead of synced ahead (invariant 1's
//      sync then comes when the held writes are let go): held writes go
//      out after a sync of the log, before any other change of the
//      transaction, before COMMIT's removes and syncs, before ROLLBACK's
//      replay, and before any operation on their file other than a READ
//      or a WRITE, which see them through the held bytes.
#pragma once

#include <cstdint>

#include "dictionary/journal/journal.h"

// One logged change of the running transaction.
struct UndoEntry {
  uint32_t log_offset;    // of its record in the transaction log
  uint32_t log_length;    // the record's length (its bytes 0-3)
  RecordLockNode* node;   // the changed record's lock, held to the end
  OpenFileState* file;    // the data file (synced at COMMIT)
  uint8_t* key_copy;      // a deferred REMOVE's key (tracked block)
  uint16_t key_len;
  uint16_t channel;
  uint8_t deferred;       // a REMOVE that COMMIT still has to make
};

// Lock-node mode bits the transaction adds to the lock layer's 1, 2, 4.
constexpr uint16_t TXN_NODE_HELD = 0x02;
constexpr uint16_t TXN_NODE_REMOVE = 0x10;

extern uint8_t g_txn_open_mark;

// ---- the undo list -------------------------------------------------------------
// The first block, the pointer list and the Master.Log work area, all or
// none: 0 without memory.
int jrn_alloc_buffers();
// One more zeroed block: 0, or 1 with 0x40000200 in the status word.
int txn_grow_undo_list();
// The next free entry, the list grown when full; null (status set) when it
// cannot grow. The entry is zeroed and counted.
UndoEntry* txn_next_undo_entry();
// Drops the newest entry (its change did not happen).
void txn_drop_last_entry();
uint32_t txn_undo_count();
UndoEntry* txn_undo_entry(uint32_t i);  // 0 = the oldest
void txn_reset_undo_list();
// A REMOVE of the running transaction was deferred (its entry marked).
void txn_note_deferred_remove();
bool txn_any_deferred_remove();
// Forgets the list without freeing it (tests).
void txn_session_reset();
// The test seam: blocks of this many entries instead of g_fdt_count.
extern uint32_t g_txn_block_entries;

// ---- files the transaction wrote ------------------------------------------------
// Remembered for COMMIT's sync; SERIAL and SIZ= writes count too.
void txn_note_written(OpenFileState* file);
// Syncs them all: 0, or the status of the first failure.
ErrorFlagWord txn_sync_written();
void txn_forget_written();
// Syncs the transaction log before a change whose record it holds may
// not be on disk yet (any record written since its last sync): 0 or the
// status. Every change of a transaction comes after such a sync.
ErrorFlagWord txn_sync_log_ahead();
// The log is one this process syncs (a local file): each change then
// waits for a sync between its record and the change itself.
bool txn_change_syncs_log();
ErrorFlagWord txn_sync_log();
// Lets go the record writes held back in the process (files/held_writes.h):
// the log synced first, so every before image is on disk before its change
// reaches the file. 0 or the status; after a failed sync or write only
// ROLLBACK ends the transaction.
ErrorFlagWord txn_write_held();

// ---- the hooks' side -------------------------------------------------------------
bool txn_in_progress();
// Writes an image record to the transaction log: 0 or the status; the
// record's place is left in g_txn_log.last_position / record_length.
ErrorFlagWord txn_log_image(const char* type, const uint8_t* body, uint32_t length);
// Clears the deferred REMOVE of this file and key (the record was written
// again): COMMIT then keeps it.
void txn_cancel_deferred_remove(OpenFileState* file, const uint8_t* key, uint32_t key_len);

// ---- ROLLBACK and COMMIT ------------------------------------------------------------
// Key (zero-filled to the channel's key length) and record into the I/O
// buffer: false without memory.
bool txn_put_io_buffer(const uint8_t* key, uint32_t key_n, const uint8_t* rec, uint32_t rec_n);
// Operation op of statement stmt straight to the current driver (not
// through the hooks), the use lock kept while journaling: the status.
ErrorFlagWord txn_driver_call(uint32_t op, uint8_t stmt);
// Journals what undoing the change record v did (the restore of "WR",
// the re-insert of "RM", the remove of "IN") on the current file, while
// journaling; nothing otherwise.
struct TxnImage;
void txn_journal_undo(const TxnImage& v);
// Replays the undo list newest first: the accumulated status.
ErrorFlagWord txn_rollback_replay();
// COMMIT's removes: 0 or the first failure (the removes made are put back).
ErrorFlagWord txn_apply_deferred_removes();
// Puts back the records COMMIT's removes took, from their "RM" records,
// when COMMIT fails before its commit point.
void txn_restore_applied_removes();
// Gives up the newest entry and its record (its change failed): the next
// record goes where it was.
void txn_unlog_last(const UndoEntry* e);
// COMMIT's REMOVE of the key in the I/O buffer: the record read, removed
// and journaled as outside a transaction.
void jrn_remove_logged();
void txn_release_held_locks();
void txn_finish_deferred_closes();
void txn_clear_channel_marks();
