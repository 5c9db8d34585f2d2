// The record writer: builds one record in the record buffer and appends it
// to the current log in one positioned write.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstring>

#include "dictionary/device_hooks.h"
#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "language/program_store.h"
#include "platform/os_clock.h"
#include "values/memory.h"

namespace {

// Bytes of a blank- or NUL-padded name.
uint32_t name_length(const char* p, uint32_t cap) {
  uint32_t n = static_cast<uint32_t>(strnlen(p, cap));
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

// The trailer: the line and name of the program that caused the record.
// Inside the OOIO method program the record names its caller, and inside
// "OO9UPD" called from it, the caller of that.
uint32_t put_trailer(uint8_t* out) {
  const char* name = reinterpret_cast<const char*>(g_program_name);
  uint32_t n = name_length(name, g_program_name_len);
  uint16_t line = g_line_no;
  const size_t level = g_call_levels.size();
  auto is = [&](const char* want) { return n == std::strlen(want) && std::memcmp(name, want, n) == 0; };
  if (level >= 2 && is("OO9IO")) {
    size_t at = level - 1;
    const CallLevel* lv = &g_call_levels[at];
    if (name_length(lv->program_name, 64) == 6 && std::memcmp(lv->program_name, "OO9UPD", 6) == 0 &&
        level >= 3) {
      lv = &g_call_levels[--at];
    }
    name = lv->program_name;
    n = name_length(name, 64);
    line = lv->return_line;
  }
  return jrn_put_trailer(out, line, reinterpret_cast<const uint8_t*>(name), static_cast<uint8_t>(n));
}

// The extension of journal "WR", "IN" and "RM" records.
uint32_t put_extension(uint8_t* out) {
  static const uint8_t NO_LOGICAL_NAME[8] = {};
  const bool linked = g_cur_chan_ctx.linked != 0 || g_cur_chan_ctx.dlink != 0;
  JournalExtension ext{};
  // The logical file's name; zeros while the dictionary finds none.
  if (linked && g_cur_chan_ctx.dict_id != 0) ext.logical = NO_LOGICAL_NAME;
  ext.letter = jrn_channel_letter();
  ext.record_length = static_cast<uint16_t>(g_cur_chan_ctx.size_given != 0 ? g_cur_rec_len : 0);
  // The name goes where the engine puts it, after the letter and length.
  uint8_t* name = out + (ext.logical != nullptr ? 8 : 0) + 3;
  ext.file_len = jrn_copy_file_name(name);
  ext.file = name;
  OpenFileState* sort = g_cur_chan_ext.file;
  if (g_cur_chan_ctx.dlink != 0 && sort != nullptr && sort->full_path[0] != 0) {
    ext.sort_file = reinterpret_cast<const uint8_t*>(sort->full_path);
    ext.sort_len = static_cast<uint32_t>(strnlen(sort->full_path, OFS_FULL_PATH_MAX));
  }
  return jrn_put_extension(out, ext);
}

// A status no failure has: journaling stopped, nothing written or reported.
constexpr ErrorFlagWord JRN_STOPPED = 0xFFFFFFFF;

// A journal on a data-server disk: the server takes the lock (50), gives
// the size (53), writes (55) and releases (51); one request each, the
// request block cleared after every one.
ErrorFlagWord append_remote_journal(OpenFileState* state, uint32_t length) {
  if (jrn_log_request(state, DS_REQUEST_LOG_LOCK) != 0 || g_ds_reply_value == 0) {
    g_report_position = 18;
    return ERRF_FAILED | ERRF_TIMEOUT;
  }
  ErrorFlagWord status = jrn_log_request(state, DS_REQUEST_LOG_SIZE);
  if (status == 0) {
    const uint64_t size = g_ds_size;
    g_journal_log.last_position = size;
    g_ds_offset = size;
    g_ds_extra = g_jrn_buffer;
    g_ds_extra_len = length;
    status = jrn_log_request(state, DS_REQUEST_LOG_WRITE);
    if (status == 0 && g_ds_reply_value != length) status = ERRF_FAILED | ERRF_GENERAL;
  }
  if (status != 0) {
    status |= ERRF_FAILED;
    g_report_position = 20;
  } else {
    g_journal_size += length;
  }
  jrn_log_request(state, DS_REQUEST_LOG_UNLOCK);
  return status;
}

// The journal's use lock guards one positioned write, so it is never held
// long: a task that finds it taken waits in the kernel, for up to WAITLOCK
// seconds (at least one), and gets it the moment its holder lets go. The
// lock table then counts it like any other, for the release.
bool lock_journal(OpenFileState* s) {
  if (s->os_kind != FILE_OS || s->locked != 0 || s->use_lock_held == 1) return true;
  const uint64_t byte = lock_use_byte(s->lock_base);
  bool taken = lock_os_call(s->data_handle, byte, 1, 2) == 0;
  if (!taken && (errno == EAGAIN || errno == EACCES) && g_escape_pending == 0 &&
      jrn_wait_lock_byte(s->data_handle, byte, g_waitlock) == 0) {
    // Held in the kernel now; without room in the table, let it go again.
    taken = lock_os_call(s->data_handle, byte, 1, 2) == 0;
    if (!taken) jrn_unlock_byte(s->data_handle, byte);
  }
  if (taken) {
    s->use_lock_held = 1;
    return true;
  }
  g_io_status |= ERRF_FAILED | ERRF_TIMEOUT;
  return false;
}

// The journal's append under its use lock: the position is the size
// measured under the lock, and a write that fails part-way is cut back to
// it, so the file always ends on a record boundary.
ErrorFlagWord append_journal(OpenFileState* state, uint32_t length, int lock_held) {
  if (jrn_log_is_remote(state)) return append_remote_journal(state, length);
  if (lock_held == 0 && !lock_journal(state)) {
    g_io_status = 0;
    if (!lock_journal(state)) {
      g_report_position = 19;
      return ERRF_FAILED | ERRF_TIMEOUT;
    }
  }
  ErrorFlagWord status = 0;
  if (lock_held == 0 && g_journal_limit != 0) {
    const int r = jrn_reopen_if_switched(0);
    if (r != 0) {
      if (r != -1) status = static_cast<ErrorFlagWord>(r);
      jrn_release_use_lock(state);
      return r == -1 ? JRN_STOPPED : status;
    }
  }
  // One fstat: the protocol's whole cost is lock, fstat, pwrite, unlock
  // (and a read of what other tasks appended since this one wrote).
  struct stat st;
  int64_t size = fstat(state->data_handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  if (size >= 0) {
    // A torn record a killed writer left is cut off: appended behind, it
    // would swallow this record for every reader.
    const uint64_t sound = jrn_journal_sound_end(state->data_handle, st);
    if (sound < static_cast<uint64_t>(size) && ftruncate(state->data_handle, static_cast<off_t>(sound)) == 0) {
      g_journal_size -= g_journal_size >= static_cast<uint64_t>(size) - sound ? static_cast<uint64_t>(size) - sound : 0;
      size = static_cast<int64_t>(sound);
    }
  }
  if (size < 0) {
    g_report_position = 20;
    status = ERRF_FAILED | ERRF_GENERAL;
  } else {
    g_io_status = 0;
    g_journal_log.last_position = static_cast<uint64_t>(size);
    const int64_t written = file_os_write_at(static_cast<uint64_t>(size), g_jrn_buffer, length);
    if (written != length) {
      status = g_io_status | ERRF_FAILED;
      if ((status & ~ERRF_FAILED) == 0) status |= ERRF_GENERAL;
      // Part of the record may have reached the file: cut it off while the
      // lock still keeps every other writer out.
      if (ftruncate(state->data_handle, size) != 0) status |= ERRF_GENERAL;
      g_report_position = 20;
    } else {
      g_journal_size += length;
      jrn_journal_note_end(st, static_cast<uint64_t>(size) + length);
    }
  }
  if (lock_held == 0) {
    if (status == 0 && g_journal_limit != 0) {
      // The record is written; a switch that stops journaling is no error.
      const int r = jrn_switch_file();
      if (r != 0 && r != -1) status = static_cast<ErrorFlagWord>(r);
    }
    jrn_release_use_lock(g_journal_log.file != nullptr ? g_journal_log.file : state);
  }
  return status;
}

// The transaction log's append at its write position, with the end
// marker after the record; on a data server one request 55.
ErrorFlagWord append_txn_log(uint32_t length) {
  std::memset(g_jrn_buffer + length, 0xFF, JRN_END_MARKER);
  g_txn_log.last_position = g_txn_log.write_position;
  g_io_status = 0;
  ++g_txn_log_writes;
  OpenFileState* log = g_txn_log.file;
  if (jrn_log_is_remote(log)) {
    g_ds_offset = g_txn_log.write_position;
    g_ds_extra = g_jrn_buffer;
    g_ds_extra_len = length + JRN_END_MARKER;
    ErrorFlagWord status = jrn_log_request(log, DS_REQUEST_LOG_WRITE);
    if (status == 0 && g_ds_reply_value != length + JRN_END_MARKER) status = ERRF_FAILED | ERRF_GENERAL;
    if (status != 0) {
      g_report_position = 20;
      return status | ERRF_FAILED;
    }
    g_txn_log.write_position += length;
    return 0;
  }
  const int64_t written =
      file_os_write_at(g_txn_log.write_position, g_jrn_buffer, length + JRN_END_MARKER);
  if (written != length + JRN_END_MARKER) {
    g_report_position = 20;
    const ErrorFlagWord status = g_io_status | ERRF_FAILED;
    return (status & ~ERRF_FAILED) == 0 ? status | ERRF_GENERAL : status;
  }
  g_txn_log.write_position += length;
  return 0;
}

}  // namespace

uint64_t g_txn_log_writes = 0;
ErrorFlagWord (*g_jrn_net_request)(void* block, int request_code) = dict_no_server_request;
uint32_t (*jrn_server_file_name)(OpenFileState* state, uint8_t* out) = dict_no_server_file_name;

bool jrn_log_is_remote(const OpenFileState* state) {
  return state != nullptr && state->device != nullptr && state->device->device_class == DEVCLASS_SERVER;
}

ErrorFlagWord jrn_log_request(OpenFileState* state, int code) {
  const ErrorFlagWord status = g_jrn_net_request(state, code);
  g_ds_arg = 0;
  // A read's reply stays at g_ds_extra for the caller to copy.
  if (code != DS_REQUEST_LOG_READ) g_ds_extra = nullptr;
  g_ds_extra_len = 0;
  g_ds_offset = 0;
  return status;
}

int64_t jrn_log_read_at(OpenFileState* log, uint64_t offset, uint8_t* out, uint32_t n) {
  const ErrorFlagWord caller = g_io_status;
  int64_t got = -1;
  if (jrn_log_is_remote(log)) {
    g_ds_offset = offset;
    g_ds_extra_len = n;
    if (jrn_log_request(log, DS_REQUEST_LOG_READ) == 0 && g_ds_extra != nullptr && g_ds_reply_value <= n) {
      std::memcpy(out, g_ds_extra, g_ds_reply_value);
      got = g_ds_reply_value;
    }
    g_ds_extra = nullptr;
  } else {
    OpenFileState* saved = g_cur_file;
    g_cur_file = log;
    got = file_os_read_at(offset, out, n);
    g_cur_file = saved;
  }
  g_io_status = caller;
  return got;
}

int64_t jrn_log_size(OpenFileState* log) {
  const ErrorFlagWord caller = g_io_status;
  int64_t size = -1;
  if (jrn_log_is_remote(log)) {
    if (jrn_log_request(log, DS_REQUEST_LOG_SIZE) == 0) size = g_ds_size;
  } else {
    OpenFileState* saved = g_cur_file;
    size = file_os_size(log);
    g_cur_file = saved;
  }
  g_io_status = caller;
  return size;
}

void jrn_send_log_flags() {
  OpenFileState* s = g_journal_log.file;
  if (jrn_log_is_remote(s)) jrn_log_request(s, DS_REQUEST_LOGGING_FLAGS);
}

uint8_t jrn_channel_letter() {
  const ChannelContext& c = g_cur_chan_ctx;
  if (c.linked != 0 || c.dlink != 0) {
    if (c.dict_id == 0) return 0;
    if (c.dlink != 0) return c.link_create != 0 ? 'd' : 'D';
    if (c.link_create != 0) return 'c';
    if (c.dlink_text != 0) return 't';
    return 'L';
  }
  return jrn_unlinked_letter(c);
}

uint8_t jrn_unlinked_letter(const ChannelContext& c) {
  if (c.driver == file_text_driver) return 'T';
  if (c.table_ref != 0) return 'O';
  if (c.size_given != 0) return 'I';
  return 0;
}

uint32_t jrn_copy_file_name(uint8_t* out) {
  OpenFileState* s = g_cur_file;
  if (s == nullptr) return 0;
  // A file on a data-server disk has no path of this machine: the name
  // as the channel gave it on a PREFIX disk, else the server's name.
  if (jrn_log_is_remote(s)) {
    if (s->device->prefix_or_links == 0) return jrn_server_file_name(s, out);
    const uint32_t n = s->name_len < OFS_NAME_MAX ? s->name_len : OFS_NAME_MAX;
    std::memcpy(out, s->name, n);
    return n;
  }
  const uint32_t n = static_cast<uint32_t>(strnlen(s->full_path, OFS_FULL_PATH_MAX));
  std::memcpy(out, s->full_path, n);
  return n;
}

int jrn_write_record(uint32_t length, const char type[2], const uint8_t* body, int lock_held) {
  LogState* log = g_cur_log;
  const ErrorFlagWord caller_status = g_io_status;
  g_report_position = 0;
  if (log == nullptr || log->file == nullptr) return 0;
  const bool journal = log->kind == 'J';
  const bool in_buffer = body == g_jrn_buffer + JRH_SIZE && g_jrn_buffer != nullptr;
  if (!in_buffer && jrn_grow_buffers() != 0) {
    jrn_report_error(33, 21);
    g_io_status = caller_status;
    return journal ? 0 : static_cast<int>(ERRF_FAILED | ERRF_CAPACITY);
  }
  uint8_t* h = g_jrn_buffer;
  // Room kept behind the body for extension, trailer and end marker.
  const uint32_t tail = 2 * (OFS_FULL_PATH_MAX + 2) + 32 + 64 + JRN_END_MARKER;
  const uint32_t body_cap = g_jrn_buffer_cap - JRH_SIZE - tail;
  uint32_t body_len = length;
  int put = JRN_WRITE_OK;
  if (journal && g_journal_compression != 0) {
    // Compressed straight into the buffer, with no limit on the body's
    // size; a body already in the buffer is copied out first.
    const uint8_t* src = body;
    uint8_t* copy = nullptr;
    if (in_buffer) {
      copy = static_cast<uint8_t*>(mem_alloc(length + 1));
      if (copy != nullptr) std::memcpy(copy, body, length);
      src = copy;
    }
    put = src == nullptr ? JRN_WRITE_COMPRESS_ROOM : jrn_put_body(h + JRH_SIZE, body_cap, src, length, true, &body_len);
    if (copy != nullptr) mem_free(copy);
  } else if (!in_buffer) {
    put = jrn_put_body(h + JRH_SIZE, body_cap, body, length, false, &body_len);
  }
  if (put != JRN_WRITE_OK) {
    // No room to compress into is a memory failure (33); a plain body
    // longer than any record is one too large for the buffer (32).
    jrn_report_error(put == JRN_WRITE_COMPRESS_ROOM ? 33 : 32, 20);
    g_io_status = caller_status;
    return journal ? 0 : static_cast<int>(ERRF_FAILED | ERRF_CAPACITY);
  }
  // A record image of the physical file behind a linked channel names
  // channel 65534 and puts the channel itself in bytes 12-13.
  const bool image = jrn_type_has_extension(type);
  const ChannelContext& c = g_cur_chan_ctx;
  const bool physical = image && c.linked != 0 && c.link_physical != 0 && c.dlink == 0;
  JournalRecordHead head{};
  head.channel = physical ? CHAN_INTERNAL : g_channel_no;
  head.type[0] = type[0];
  head.type[1] = type[1];
  head.time = static_cast<uint32_t>(os_time_now());
  // The data server's open of a linked channel's physical file runs on
  // the internal channel: its records carry the linked channel there.
  head.op_channel = physical ? g_channel_no : g_channel_no == CHAN_INTERNAL ? g_jrn_linked_channel : 0;
  head.counter = (g_log_flags & 0x08) != 0 || journal ? g_journal_counter : 0;
  jrn_put_record_head(h, head);
  uint32_t total = JRH_SIZE + body_len;
  if (journal && image) {
    total += put_extension(h + total);
  }
  total += put_trailer(h + total);
  jrn_put_record_length(h, total);
  log->record_length = total;

  OpenFileState* saved_file = g_cur_file;
  g_cur_file = log->file;
  const ErrorFlagWord status = journal ? append_journal(log->file, total, lock_held) : append_txn_log(total);
  g_cur_file = saved_file;
  if (status == JRN_STOPPED) {
    g_io_status = caller_status;
    return 0;
  }
  if (status != 0) {
    const int error = err_flags_to_basic(status);
    if (journal) {
      jrn_report_error(error, g_report_position);
    } else if (g_journal_active != 0) {
      jrn_report_error(error, g_report_position);  // reported, and still returned
    }
  }
  g_io_status = caller_status;
  return journal ? 0 : static_cast<int>(status);
}
