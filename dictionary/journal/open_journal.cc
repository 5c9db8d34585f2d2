// Opening the task's journal (the open counter registered under the use
// lock, then "LO" and "TB") and closing it at RELEASE ("TC", "LC").
#include <cstdio>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/transaction.h"
#include "files/lock_format.h"
#include "interpreter/prm.h"
#include "files/io.h"
#include "files/native.h"
#include "interpreter/server_requests.h"
#include "platform/os_clock.h"
#include "values/value_cell.h"

namespace {

constexpr int ERR_NOT_FOUND = 12;
constexpr int ERR_NOT_PLAIN = 17;

// The journal's state came from the open-file table (the disk search) and
// goes back to it at the close; tests hand jrn_open_journal_on states of
// their own. The driver is the text driver, or a data server's.
bool g_journal_in_table = false;
ChannelDriver g_journal_driver = nullptr;

// Closes the journal's file through its driver (operation 2, not through
// the logging hook: the journal's own close is never refused).
void close_journal_file(OpenFileState* s) {
  if (g_journal_in_table) {
    if (g_journal_driver == nullptr || s->os_mode == 0) return;  // not ours to close
    const ChannelContext saved = g_cur_chan_ctx;
    const uint32_t op = g_io_op;
    g_cur_file = s;
    g_cur_device = s->device;
    g_cur_driver = g_journal_driver;
    g_io_op = CHAN_OP_CLOSE;
    g_io_status = 0;
    g_journal_driver();
    g_io_op = op;
    g_cur_chan_ctx = saved;
    return;
  }
  if (s->data_handle >= 0) {
    file_os_close(s);
  }
}

// Gives a table state back once its file is closed.
void release_journal_state(OpenFileState* s) {
  if (g_journal_in_table && s != nullptr) {
    const ChannelContext saved = g_cur_chan_ctx;
    file_state_unref(0, s);
    g_cur_chan_ctx = saved;
  }
  g_journal_in_table = false;
  g_journal_driver = nullptr;
}

// Undoes everything after the name resolved: the file closed, its state
// released, the log forgotten, the status word left for the caller.
int fail_open(OpenFileState* s, ErrorFlagWord status) {
  if (s->data_handle >= 0) jrn_release_use_lock(s);
  close_journal_file(s);
  release_journal_state(s);
  g_journal_log.file = nullptr;
  g_cur_log = nullptr;
  g_io_status = status;
  return 0;
}

// The header of an existing journal with the counter moved on, or the
// fresh one for an empty file: 0, or corruption.
ErrorFlagWord next_counter(const uint8_t* old, uint64_t size, uint8_t* header) {
  if (size == 0) return 0;
  if (!jrn_log_header_is(old, size, 'a')) return ERRF_FAILED | ERRF_CORRUPT;
  g_journal_counter = mem_load_be_dword(old + LOGH_COUNTER) + 1;
  std::memcpy(header, old, LOGH_SIZE_BYTES);
  be32_put(header + LOGH_COUNTER, g_journal_counter);
  return 0;
}

// The open counter read and rewritten under the journal's use lock, so
// that every task gets its own.
ErrorFlagWord register_local(OpenFileState* s, uint8_t* header) {
  bool locked = lock_file_use(1);
  if (!locked) {
    g_io_status = 0;
    locked = lock_file_use(1);
  }
  if (!locked) return ERRF_FAILED | ERRF_TIMEOUT;
  if (g_journal_limit != 0) {
    // The file opened may have been switched away meanwhile.
    g_journal_log.file = s;
    const int r = jrn_reopen_if_switched(0);
    g_journal_log.file = nullptr;
    if (r != 0) return r == -1 ? ERRF_FAILED | ERRF_NOT_FOUND : static_cast<ErrorFlagWord>(r);
  }
  const int64_t size = file_os_size(s);
  uint8_t old[LOGH_SIZE_BYTES] = {};
  ErrorFlagWord status = size < 0 ? ERRF_FAILED | ERRF_GENERAL : 0;
  if (status == 0 && size >= LOGH_SIZE_BYTES && file_os_read_at(0, old, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES) {
    status = ERRF_FAILED | ERRF_CORRUPT;
  }
  if (status == 0) status = next_counter(old, static_cast<uint64_t>(size), header);
  if (status == 0) {
    g_io_status = 0;
    if (file_os_write_at(0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES) status = g_io_status | ERRF_FAILED;
  }
  g_journal_size = size < LOGH_SIZE_BYTES ? LOGH_SIZE_BYTES : static_cast<uint64_t>(size);
  lock_file_use(0);
  return status;
}

// The same on a data server: lock (50), size (53), read (54), write (55),
// release (51).
ErrorFlagWord register_remote(OpenFileState* s, uint8_t* header) {
  if (jrn_log_request(s, DS_REQUEST_LOG_LOCK) != 0 || g_ds_reply_value == 0) return ERRF_FAILED | ERRF_TIMEOUT;
  ErrorFlagWord status = jrn_log_request(s, DS_REQUEST_LOG_SIZE);
  const uint64_t size = g_ds_size;
  uint8_t old[LOGH_SIZE_BYTES] = {};
  if (status == 0 && size > 0) {
    g_ds_offset = 0;
    g_ds_extra_len = LOGH_SIZE_BYTES;
    status = jrn_log_request(s, DS_REQUEST_LOG_READ);
    if (status == 0 && (g_ds_reply_value < LOGH_SIZE_BYTES || g_ds_extra == nullptr)) {
      status = ERRF_FAILED | ERRF_CORRUPT;
    }
    if (status == 0) std::memcpy(old, g_ds_extra, LOGH_SIZE_BYTES);
    g_ds_extra = nullptr;
  }
  if (status == 0) status = next_counter(old, size, header);
  if (status == 0) {
    g_ds_offset = 0;
    g_ds_extra = header;
    g_ds_extra_len = LOGH_SIZE_BYTES;
    status = jrn_log_request(s, DS_REQUEST_LOG_WRITE);
    if (status == 0 && g_ds_reply_value != LOGH_SIZE_BYTES) status = ERRF_FAILED | ERRF_GENERAL;
  }
  g_journal_size = size < LOGH_SIZE_BYTES ? LOGH_SIZE_BYTES : size;
  jrn_log_request(s, DS_REQUEST_LOG_UNLOCK);
  return status;
}

}  // namespace

void jrn_channel_entry(int add) {
  if (g_chan_index == nullptr) return;
  const uint16_t saved_no = g_channel_no;
  const ChannelContext saved = g_cur_chan_ctx;
  const ChannelContext saved_ext = g_cur_chan_ext;
  g_channel_no = CHAN_JOURNAL;
  if (add != 0) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    g_cur_file = g_journal_log.file;
    g_cur_driver = g_journal_driver != nullptr ? g_journal_driver : file_text_driver;
    g_cur_file_type = FILE_TEXT;
    chan_table_op(7);
  } else if (chan_index_lookup() != nullptr) {
    chan_table_op(4);
  }
  g_cur_chan_ctx = saved;
  g_cur_chan_ext = saved_ext;
  g_channel_no = saved_no;
}

int jrn_open_journal(const char* path) {
  g_cur_log = &g_journal_log;
  g_io_status = 0;
  if (jrn_grow_buffers() != 0) {
    jrn_report_error(33, 3);
    g_cur_log = nullptr;
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return 0;
  }
  const size_t len = std::strlen(path);
  if (len >= sizeof g_log_name || len >= OFS_FULL_PATH_MAX) {
    g_cur_log = nullptr;
    g_io_status = ERRF_FAILED | ERRF_NAME_OR_KEY;
    return 0;
  }
  if (g_log_name[0] == 0) std::memcpy(g_log_name, path, len + 1);
  const uint16_t caller = g_channel_no;
  const ChannelContext caller_ctx = g_cur_chan_ctx;
  g_channel_no = CHAN_JOURNAL;
  ValueCell name{};
  val_set_string(&name, path, static_cast<uint32_t>(len));
  LogFileFind found{};
  int e = 0;
  int looks = 0;
  for (;;) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    e = jrn_find_log_file(&name, 0, &found);
    // No journal under the name: a switch is under way (wait for it) or
    // died (finish it), else the open fails. No ".tmp" either may also be
    // a switch that put its new journal under the name between the two
    // looks: the name is looked for again before the open fails.
    if (e != ERR_NOT_FOUND) break;
    const int r = jrn_recover_switch();
    if (r == 0 && ++looks >= 3) break;
    if (r == 1) os_pause_ms(1000);
  }
  val_string_release(&name);
  OpenFileState* s = found.state;
  int ok = 0;
  if (e == 0) {
    // Every task agrees on the journal's use byte whatever disk the name
    // lies on: log files use the high lock base.
    if (!jrn_log_is_remote(s)) s->lock_base = LOCK_BASE_HIGH;
    g_journal_driver = g_cur_driver;
    g_journal_in_table = true;
    ok = jrn_open_journal_on(s);
  } else {
    ErrorFlagWord status = g_io_status;
    if ((status & ERRF_FAILED) == 0) {
      status = ERRF_FAILED | (e == ERR_NOT_FOUND ? ERRF_NOT_FOUND
                              : e == ERR_NOT_PLAIN ? ERRF_PARAMETER
                                                   : ERRF_ACCESS);
    }
    // The resolution's use given back; the file closed when it was
    // opened here and is not another channel's.
    if (s != nullptr && g_cur_file == s) {
      // The open journal, when there is one, keeps its own.
      const bool in_table = g_journal_in_table;
      const ChannelDriver driver = g_journal_driver;
      g_journal_in_table = true;
      g_journal_driver = found.opened_here && s->use_count == 1 ? g_cur_driver : nullptr;
      close_journal_file(s);
      release_journal_state(s);
      g_journal_in_table = in_table;
      g_journal_driver = driver;
    }
    g_cur_log = nullptr;
    g_io_status = status;
  }
  const ErrorFlagWord status = g_io_status;
  g_channel_no = caller;
  g_cur_chan_ctx = caller_ctx;
  g_io_status = status;
  return ok;
}

int jrn_open_journal_on(OpenFileState* s) {
  g_cur_log = &g_journal_log;
  if (s->read_only != 0) return fail_open(s, ERRF_FAILED | ERRF_ACCESS);
  const size_t len = strnlen(s->full_path, sizeof s->full_path);
  OpenFileState* saved_file = g_cur_file;
  g_cur_file = s;
  g_journal_counter = 0;
  uint8_t header[LOGH_SIZE_BYTES];
  jrn_build_log_header(header, 'J');
  const ErrorFlagWord status = jrn_log_is_remote(s) ? register_remote(s, header) : register_local(s, header);
  g_cur_file = saved_file;
  if (status != 0) return fail_open(s, status);

  g_journal_log.file = s;
  g_journal_active = 1;
  jrn_channel_entry(1);
  const uint16_t saved_channel = g_channel_no;
  g_channel_no = CHAN_JOURNAL;
  uint8_t lo[LOGH_SIZE_BYTES + OFS_FULL_PATH_MAX];
  jrn_build_log_header(lo, 'J');
  std::memcpy(lo + LOGH_SIZE_BYTES, s->full_path, len);
  jrn_write_record(static_cast<uint32_t>(LOGH_SIZE_BYTES + len), "LO", lo, 0);
  jrn_log_open_channels(&g_journal_log);
  g_log_flags = static_cast<uint8_t>(g_log_flags | 0x08);
  jrn_send_log_flags();
  g_journal_log.saved_position = g_journal_log.write_position;
  jrn_write_record(0, "TB", lo, 0);
  g_journal_log.begun = 1;
  jrn_send_log_flags();
  g_channel_no = saved_channel;
  g_cur_log = nullptr;
  g_io_status = 0;
  if (g_journal_recheck_minutes != 0 && g_journal_limit != 0) {
    jrn_timer_start();
    g_io_recheck = jrn_io_recheck;
  }
  return 1;
}

void jrn_close_journal() {
  if ((g_log_flags & 0x08) == 0) return;
  LogState* saved = g_cur_log;
  g_cur_log = &g_journal_log;
  const uint16_t saved_channel = g_channel_no;
  g_channel_no = CHAN_JOURNAL;
  uint8_t none = 0;
  jrn_write_record(0, "TC", &none, 0);
  g_journal_log.begun = 0;
  g_txn_open_mark = 0;
  jrn_write_record(0, "LC", &none, 0);
  g_log_flags = static_cast<uint8_t>(g_log_flags & ~0x08);
  jrn_send_log_flags();
  g_io_recheck = nullptr;
  OpenFileState* s = g_journal_log.file;
  if (s != nullptr) {
    close_journal_file(s);
    release_journal_state(s);
  }
  jrn_channel_entry(0);
  g_journal_log.file = nullptr;
  g_channel_no = saved_channel;
  g_cur_log = saved == &g_journal_log ? nullptr : saved;
}

void jrn_drop_journal_state() { release_journal_state(g_journal_log.file); }

void jrn_session_reset() {
  if (g_journal_log.file != nullptr && g_journal_log.file->data_handle >= 0) {
    file_os_close(g_journal_log.file);
  }
  release_journal_state(g_journal_log.file);
  g_journal_log = LogState{0, 0, 0, 'J', 0, 0, nullptr};
  g_txn_log = LogState{0, 0, 0, 'M', 0, 0, nullptr};
  g_cur_log = nullptr;
  g_journal_active = 0;
  g_journal_stopped = 0;
  g_txn_in_progress = 0;
  g_journal_counter = 0;
  g_journal_size = 0;
  jrn_journal_forget_end();
  g_journal_limit = 0;
  g_report_position = 0;
  std::memset(g_log_name, 0, sizeof g_log_name);
  g_jrn_buffer = nullptr;  // the allocator's sweep frees it
  g_jrn_buffer_cap = 0;
  g_log_flags = 0;
  g_io_recheck = nullptr;
  g_recheck_deadline = 0;
  g_txn_open_mark = 0;
  g_jrn_linked_channel = 0;
  g_jrn_linked_indexed = 0;
  txn_session_reset();
}
