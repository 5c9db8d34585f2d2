// The undo list of the running transaction, and the files it wrote.
//
// Entries live in blocks of g_fdt_count; one null-terminated list of
// pointers reaches every entry of every block in order, so an entry never
// moves once handed out (a lock node or a key copy may point from it).
// Growing allocates the new block and the longer pointer list before the
// old list is given up: a failed growth leaves the list as it was.
#include <cstring>
#include <vector>

#include "dictionary/journal/transaction.h"
#include "files/native.h"
#include "values/memory.h"

uint32_t g_txn_block_entries = 0;

namespace {

UndoEntry** g_pointers = nullptr;  // g_capacity pointers and a null
uint32_t g_capacity = 0;
uint32_t g_used = 0;               // the cursor: entries handed out

// Files written since TRANSACTIONBEGIN (a small set: the open states).
std::vector<OpenFileState*> g_written;
// g_txn_log_writes when the log's last sync began: a record written after
// that is not known to be on disk.
uint64_t g_log_synced_writes = UINT64_MAX;
// A REMOVE was deferred in the running transaction: only then can a later
// write have one to cancel (a search of every entry on every write).
uint8_t g_any_deferred = 0;

uint32_t block_entries() {
  if (g_txn_block_entries != 0) return g_txn_block_entries;
  return g_fdt_count != 0 ? g_fdt_count : 16;
}

// A zeroed block and a pointer list one block longer, or nothing.
bool add_block() {
  const uint32_t n = block_entries();
  auto* block = static_cast<UndoEntry*>(mem_alloc(sizeof(UndoEntry) * n));
  if (block == nullptr) return false;
  auto** list = static_cast<UndoEntry**>(mem_alloc(sizeof(UndoEntry*) * (g_capacity + n + 1)));
  if (list == nullptr) {
    mem_free(block);
    return false;
  }
  std::memset(block, 0, sizeof(UndoEntry) * n);
  if (g_capacity > 0) std::memcpy(list, g_pointers, sizeof(UndoEntry*) * g_capacity);
  for (uint32_t i = 0; i < n; ++i) list[g_capacity + i] = &block[i];
  list[g_capacity + n] = nullptr;
  mem_free(g_pointers);
  g_pointers = list;
  g_capacity += n;
  return true;
}

void free_key(UndoEntry* e) {
  if (e->key_copy != nullptr) mem_free(e->key_copy);
  e->key_copy = nullptr;
  e->key_len = 0;
}

}  // namespace

int jrn_alloc_buffers() {
  if (g_pointers != nullptr) return 1;
  return add_block() ? 1 : 0;
}

int txn_grow_undo_list() {
  if (add_block()) return 0;
  g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
  return 1;
}

UndoEntry* txn_next_undo_entry() {
  if ((g_pointers == nullptr || g_used == g_capacity) && txn_grow_undo_list() != 0) return nullptr;
  UndoEntry* e = g_pointers[g_used++];
  std::memset(e, 0, sizeof *e);
  return e;
}

void txn_drop_last_entry() {
  if (g_used == 0) return;
  free_key(g_pointers[--g_used]);
}

uint32_t txn_undo_count() { return g_used; }

UndoEntry* txn_undo_entry(uint32_t i) { return i < g_used ? g_pointers[i] : nullptr; }

void txn_session_reset() {
  g_pointers = nullptr;  // the allocator's sweep frees the blocks
  g_capacity = 0;
  g_used = 0;
  g_written.clear();
  g_log_synced_writes = UINT64_MAX;
  g_any_deferred = 0;
  g_txn_block_entries = 0;
}

void txn_reset_undo_list() {
  for (uint32_t i = 0; i < g_used; ++i) free_key(g_pointers[i]);
  g_used = 0;
  txn_forget_written();
  g_any_deferred = 0;
}

void txn_note_deferred_remove() { g_any_deferred = 1; }

bool txn_any_deferred_remove() { return g_any_deferred != 0; }

// ---- the files written ------------------------------------------------------------

void txn_note_written(OpenFileState* file) {
  if (file == nullptr) return;
  for (OpenFileState* s : g_written) {
    if (s == file) return;
  }
  g_written.push_back(file);
}

ErrorFlagWord txn_sync_written() {
  OpenFileState* saved = g_cur_file;
  const ErrorFlagWord caller = g_io_status;
  ErrorFlagWord status = 0;
  for (size_t i = 0; i < g_written.size() && status == 0; ++i) {
    OpenFileState* s = g_written[i];
    if (s->data_handle < 0) continue;
    g_cur_file = s;
    g_io_status = 0;
    file_os_flush();
    status = g_io_status;
    // The second file of an indexed-engine pair holds the keys.
    const bool pair = s->file_type == FILE_MSORT || s->file_type == FILE_SISAM;
    if (status == 0 && pair && s->index_handle >= 0 && s->index_handle != s->data_handle &&
        os_fsync(s->index_handle) != 0) {
      status = ERRF_FAILED | ERRF_GENERAL;
    }
  }
  g_cur_file = saved;
  g_io_status = caller;
  return status;
}

void txn_forget_written() { g_written.clear(); }

ErrorFlagWord txn_sync_log() {
  OpenFileState* log = g_txn_log.file;
  if (log == nullptr || log->data_handle < 0 || jrn_log_is_remote(log)) return 0;
  const uint64_t writes = g_txn_log_writes;
  OpenFileState* saved = g_cur_file;
  const ErrorFlagWord caller = g_io_status;
  g_cur_file = log;
  g_io_status = 0;
  file_os_flush();
  const ErrorFlagWord status = g_io_status;
  g_cur_file = saved;
  g_io_status = caller;
  if (status == 0) g_log_synced_writes = writes;
  return status;
}

// Write-ahead. A change reaches its data file's pages in the kernel's
// cache at once, and from there the disk whenever the kernel writes them
// back: by age, under memory pressure, or at another process's COMMIT,
// whose sync of the same file writes every dirty page of it, this
// transaction's too. The only undo after a power loss is the before image
// in the log, so that image must be on disk before the change is made,
// for every change, not just the transaction's first: the log is synced
// here whenever a record was written to it since its last sync, which
// after each change's own record is always. The rewrites that wait in
// the process instead (transaction.h, invariant 7) come here only when
// they are let go, all after one sync: nobody else may read their records
// meanwhile, and this process reads them where they wait.
ErrorFlagWord txn_sync_log_ahead() {
  if (!txn_change_syncs_log() || g_log_synced_writes == g_txn_log_writes) return 0;
  return txn_sync_log();
}

bool txn_change_syncs_log() {
  const OpenFileState* log = g_txn_log.file;
  return log != nullptr && log->data_handle >= 0 && !jrn_log_is_remote(log);
}
