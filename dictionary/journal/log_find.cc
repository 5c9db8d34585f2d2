// Opening a log file by name: the journal's and the transaction log's open
// resolve the name and search the disks as OPEN does, so a name on a
// data-server disk reaches the server and a file the session already
// holds is never opened a second time.
#include <sys/stat.h>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/transaction.h"
#include "files/native.h"

namespace {

constexpr int ERR_NAME = 13;
constexpr int ERR_PARAMETER = 17;

}  // namespace

int jrn_find_log_file(ValueCell* name, uint8_t mark, LogFileFind* found) {
  found->state = nullptr;
  found->opened_here = false;
  const int result = file_resolve(name, -1);
  if (g_result_is_error) return result;
  OpenFileState* state = g_cur_file;
  found->state = state;
  // A file whose last channel closed may still be open, waiting to be
  // reused: that is no other use.
  const bool kept_open = result == 1 && state->reopened != 0 && state->use_count == 1;
  found->opened_here = result == 2 || kept_open;
  // A device, or a file this session has open already.
  if (result != 2 && !kept_open) return ERR_NAME;
  g_txn_open_mark = mark;
  int e = 0;
  if (kept_open) {
    state->logging_file = mark;
    g_io_status = 0;
    if (chan_driver_call(CHAN_OP_COMPLETE_OPEN) != 0) e = err_flags_to_basic(g_io_status);
  } else {
    e = file_find_on_disks(3);
  }
  g_txn_open_mark = 0;
  if (e != 0) return e;
  if (state->read_only != 0) return ERR_NAME;
  // Only a plain file can hold a log: not a directory, a device, a pipe or
  // a data file of the system's own formats.
  const bool remote = jrn_log_is_remote(state);
  if (state->file_type != FILE_OS || (!remote && state->os_kind != FILE_OS)) return ERR_PARAMETER;
  // A device node opens as a file too; records written there could never
  // be read back.
  struct stat st;
  if (!remote && (fstat(state->data_handle, &st) != 0 || !S_ISREG(st.st_mode))) return ERR_PARAMETER;
  g_cur_file_type = FILE_TEXT;
  g_cur_lock_ops = lock_pair_for_type(0);
  g_io_status = 0;
  // On a data server the file stays with the server's driver, which has
  // completed its open: every later operation on it is a request.
  if (remote) return 0;
  g_cur_driver = file_text_driver;
  if (chan_driver_call(CHAN_OP_COMPLETE_OPEN) != 0) return err_flags_to_basic(g_io_status);
  g_io_status = 0;
  return 0;
}
