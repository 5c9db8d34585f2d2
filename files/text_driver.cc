// file_text_driver: byte-stream files (TEXT files, operating-system files
// opened as text, and any file opened with OPT="TEXT").
//
// A text file has no header and no records of its own. The channel keeps
// three 64-bit byte offsets in its context:
//   - the read position: rec_index (low half) and rec_index_hi;
//   - the last-record position: rec_number, set to the position after
//     every successful read or write;
//   - the mark: seq_pos, cleared by the open.
// Every read or write starts at the read position; IND= has no effect.
//
// Binary mode (sub-type 'B' in the open-file state's format_letter, set
// by the driver-level code only: no statement reaches it) ends a line at
// any single CR or LF and returns a last line that has no line end.
//
// The driver never raises: it leaves its result in g_io_status.
#include <cstring>

#include "files/files.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "files/text_driver.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint32_t CHUNK = 512;
constexpr uint32_t LINE_MAX_DEFAULT = 65000;
constexpr ErrorFlagWord STATUS_EOF = ERRF_FAILED | ERRF_END_OF_FILE;
constexpr ErrorFlagWord STATUS_TOO_LARGE = ERRF_FAILED | ERRF_END_OF_RECORD;
constexpr ErrorFlagWord STATUS_UNSUPPORTED = ERRF_FAILED | ERRF_PARAMETER;
constexpr ErrorFlagWord STATUS_GENERAL = ERRF_FAILED | ERRF_GENERAL;

uint64_t position() { return (uint64_t{g_cur_rec_index_hi} << 32) | g_cur_rec_index; }

void set_position(uint64_t at) {
  g_cur_rec_index = static_cast<uint32_t>(at);
  g_cur_rec_index_hi = static_cast<uint32_t>(at >> 32);
  g_cur_chan_ctx.rec_number = at;
}

void set_length(uint32_t n) {
  const uint16_t n16 = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer, &n16, 2);
}

// A read's byte limit: SIZ= of the statement, else the channel's SIZ=
// from OPEN, else 65000.
uint32_t read_limit() {
  uint32_t limit = g_opt_siz != 0 ? g_opt_siz : g_cur_rec_len;
  if (limit == 0 || limit > LINE_MAX_DEFAULT) limit = LINE_MAX_DEFAULT;
  return limit;
}

bool binary_mode(const OpenFileState* state) { return state->format_letter == TEXT_SUBTYPE_BINARY; }

// Read-ahead: one window of the file last read, so that a line costs a
// copy rather than a system call. Invariants:
//  1. The window holds bytes the file held when they were read; it is
//     dropped by every write, close and end of use through this driver,
//     and is void once any other driver of this process has read or
//     written through the native layer since (its call counter moved).
//  2. It never answers for bytes past its end: a read there goes to the
//     file, so lines that another process appended are seen, and the end
//     of the file is always learnt from the file itself.
constexpr uint32_t WINDOW = 64 * 1024;
struct ReadAhead {
  const OpenFileState* state = nullptr;
  int32_t handle = -1;
  uint64_t start = 0;
  uint64_t epoch = 0;  // g_stat_native_calls when filled
  uint32_t length = 0;
  uint8_t bytes[WINDOW];
};
ReadAhead g_ahead;

void ahead_drop() {
  g_ahead.state = nullptr;
  g_ahead.length = 0;
}

// Reads at `at` into out: the count, 0 at the end, -1 with the status set.
int64_t read_some(uint64_t at, uint8_t* out, uint32_t length) {
  const OpenFileState* state = g_cur_file;
  const bool ours = g_ahead.state == state && g_ahead.handle == state->data_handle &&
                    g_ahead.epoch == g_stat_native_calls;
  if (!ours || at < g_ahead.start || at + length > g_ahead.start + g_ahead.length) {
    if (length > WINDOW / 2) {
      const int64_t n = file_os_read_at(at, out, length);
      if (n < 0) g_io_status |= ERRF_FAILED;
      return n;
    }
    ahead_drop();
    const int64_t n = file_os_read_at(at, g_ahead.bytes, WINDOW);
    if (n < 0) {
      g_io_status |= ERRF_FAILED;
      return n;
    }
    g_ahead.state = state;
    g_ahead.handle = state->data_handle;
    g_ahead.epoch = g_stat_native_calls;
    g_ahead.start = at;
    g_ahead.length = static_cast<uint32_t>(n);
  }
  const uint64_t offset = at - g_ahead.start;
  const uint32_t have = g_ahead.length - static_cast<uint32_t>(offset);
  const uint32_t n = have < length ? have : length;
  std::memcpy(out, g_ahead.bytes + offset, n);
  return n;
}

// The line at `start` found whole inside the read-ahead window: the same
// result the chunked reads give, without them. False when the window does
// not settle it (the line, its line end or the byte after a CR or LF lies
// past the window), and the chunked reads take over.
bool read_line_in_window(uint64_t start, uint32_t limit, bool binary, uint8_t terminator) {
  const OpenFileState* state = g_cur_file;
  if (g_ahead.state != state || g_ahead.handle != state->data_handle || g_ahead.epoch != g_stat_native_calls ||
      start < g_ahead.start || start >= g_ahead.start + g_ahead.length) {
    return false;
  }
  const uint8_t* p = g_ahead.bytes + (start - g_ahead.start);
  const uint32_t have = g_ahead.length - static_cast<uint32_t>(start - g_ahead.start);
  const uint32_t scan = have < limit + 1 ? have : limit + 1;
  // The first line-end byte: each search only looks before the best so far.
  uint32_t k = scan;
  const uint8_t ends[] = {LF, CR, terminator};
  for (const uint8_t end : ends) {
    if (const void* q = std::memchr(p, end, k); q != nullptr) k = static_cast<uint32_t>(static_cast<const uint8_t*>(q) - p);
  }
  uint8_t* line = g_io_buffer + 2;
  if (k == scan) {
    if (scan <= limit) return false;  // the line runs past the window
    std::memcpy(line, p, limit);
    line[limit] = terminator;
    set_length(limit + 1);
    set_position(start + limit);
    return true;
  }
  uint32_t consumed = 1;
  const uint8_t b = p[k];
  if (!binary && b != terminator) {
    if (k + 1 >= have) return false;  // the byte after it is not in the window
    const uint8_t next = p[k + 1];
    if ((b == CR && next == LF) || (b == LF && next == CR)) consumed = 2;
  }
  std::memcpy(line, p, k);
  line[k] = terminator;
  if (consumed == 2) line[k + 1] = terminator;
  set_length(k + consumed);
  set_position(start + k + consumed);
  return true;
}

void read_line() {
  OpenFileState* state = g_cur_file;
  const uint32_t limit = read_limit();
  const uint32_t need = limit + 2 + CHUNK + 2;
  if ((g_io_buffer == nullptr || g_io_buffer_cap < need) && buf_io_reserve(need) != 0) {
    g_io_status |= STATUS_TOO_LARGE;
    return;
  }
  const bool binary = binary_mode(state);
  const uint8_t terminator = g_cur_chan_ctx.terminator;
  const uint64_t start = position();
  if (read_line_in_window(start, limit, binary, terminator)) return;
  uint8_t* line = g_io_buffer + 2;
  uint32_t taken = 0;  // bytes of the line examined, none of them a line end
  for (;;) {
    // Bytes already in the buffer past `taken` are those of an unexamined
    // last byte of the previous chunk; reading again from `taken` keeps
    // the loop simple and costs one byte.
    int64_t n = read_some(start + taken, line + taken, CHUNK);
    if (n < 0) return;
    if (n == 0) break;
    // A full chunk's last byte waits for the next chunk, so that a CR LF
    // pair is never split (binary mode never pairs, so it needs no wait).
    const uint32_t got = static_cast<uint32_t>(n);
    const uint32_t examine = (!binary && got == CHUNK) ? got - 1 : got;
    for (uint32_t i = 0; i < examine; ++i) {
      const uint8_t b = line[taken + i];
      if (b != CR && b != LF && b != terminator) {
        if (taken + i + 1 > limit) {
          // The limit came before a line end: the limit bytes are a line.
          line[limit] = terminator;
          set_length(limit + 1);
          set_position(start + limit);
          return;
        }
        continue;
      }
      uint32_t end = taken + i;
      uint32_t consumed = 1;
      if (!binary && b != terminator) {
        uint8_t next = 0;
        bool have = false;
        if (i + 1 < got) {
          next = line[end + 1];
          have = true;
        } else {
          int64_t k = read_some(start + end + 1, &next, 1);
          if (k < 0) return;
          have = k == 1;
        }
        if (have && ((b == CR && next == LF) || (b == LF && next == CR))) consumed = 2;
      }
      for (uint32_t j = 0; j < consumed; ++j) line[end + j] = terminator;
      set_length(end + consumed);
      set_position(start + end + consumed);
      return;
    }
    taken += examine;
    if (taken > limit) {
      line[limit] = terminator;
      set_length(limit + 1);
      set_position(start + limit);
      return;
    }
    if (got < CHUNK) break;
  }
  // The end of the file.
  if (taken == 0 || !binary) {
    g_io_status |= STATUS_EOF;
    return;
  }
  line[taken] = terminator;
  set_length(taken + 1);
  set_position(start + taken);
}

void read_record() {
  const uint32_t count = read_limit();
  if (buf_io_reserve(count + 2) != 0) {
    g_io_status |= STATUS_TOO_LARGE;
    return;
  }
  const uint64_t at = position();
  int64_t n = read_some(at, g_io_buffer + 2, count);
  if (n < 0) return;
  if (n == 0) {
    g_io_status |= STATUS_EOF;
    return;
  }
  set_length(static_cast<uint32_t>(n));
  set_position(at + static_cast<uint64_t>(n));
}

// Each write reaches the file at once; the driver keeps no output of its
// own to write later. A write's failure belongs to the statement that made
// it (its ERR= branch; a CLOSE without ERR= never reports one), and other
// processes read a shared text file without taking any lock.
void write_data() {
  ahead_drop();
  uint16_t n;
  std::memcpy(&n, g_io_buffer, 2);
  const uint8_t* data = g_io_buffer + 2;
  if (g_io_state.opt_append) {
    // Finding the end and writing there are one step in the native layer,
    // so processes appending at once never overwrite each other's lines.
    int64_t old_end = file_os_append(g_cur_file->data_handle, data, n);
    if (old_end < 0) {
      file_os_errno_to_status();
      return;
    }
    set_position(static_cast<uint64_t>(old_end) + n);
    return;
  }
  const uint64_t at = position();
  if (n == 0) return;
  if (file_os_write_at(at, data, n) <= 0) {
    g_io_status |= ERRF_FAILED;
    return;
  }
  set_position(at + n);
}

void read_block() {
  const uint32_t want = g_prog_xfer_len;
  if (want == 0) return;
  if (g_prog_xfer == nullptr) {
    g_io_status |= STATUS_GENERAL;
    return;
  }
  int64_t n = read_some(position(), g_prog_xfer, want);
  if (n >= 0 && static_cast<uint32_t>(n) < want) g_io_status |= STATUS_EOF;
}

// Close and end of use of a file of another type read through a TEXT
// channel go to the file's own driver; the channel stays a text channel.
void hand_to_own_driver(OpenFileState* state) {
  const ChannelDriver own = state->access_kind == ACCESS_BTRIEVE
                                ? file_local_driver
                                : chan_driver_for(state->access_kind, state->file_type);
  if (own == nullptr || own == file_text_driver) {
    g_io_status |= STATUS_GENERAL;
    return;
  }
  const uint8_t keep_type = g_cur_file_type;
  g_cur_file_type = state->file_type > FILE_OS ? uint8_t{FILE_OS} : state->file_type;
  own();
  g_cur_file_type = keep_type;
}

}  // namespace

void file_text_driver() {
  OpenFileState* state = g_cur_file;
  g_io_status = 0;
  if (state == nullptr) {
    g_io_status = STATUS_GENERAL;
    return;
  }
  state->device = g_cur_device;
  if (g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER) {
    if (g_cur_device->driver != nullptr && g_cur_device->driver != file_text_driver) {
      g_cur_device->driver();
    } else {
      g_io_status = STATUS_NOT_AVAILABLE;
    }
    return;
  }
  const bool text_state = state->file_type == FILE_TEXT;
  if (g_io_op != CHAN_OP_READ && g_io_op != CHAN_OP_READ_RECORD && g_io_op != CHAN_OP_LOAD) ahead_drop();
  switch (g_io_op) {
    case CHAN_OP_CLOSE:
      if (text_state) {
        file_os_close(state);
      } else {
        hand_to_own_driver(state);
      }
      break;
    case CHAN_OP_WRITE:
      write_data();
      break;
    case CHAN_OP_READ:
      read_line();
      break;
    case CHAN_OP_READ_RECORD:
      read_record();
      break;
    case CHAN_OP_CREATE:
      if (!file_os_open(state, 3)) g_io_status |= ERRF_FAILED;
      break;
    case CHAN_OP_ERASE:
      if (!file_os_erase(state)) g_io_status |= ERRF_FAILED;
      break;
    case CHAN_OP_LOAD:
      read_block();
      break;
    case CHAN_OP_COMPLETE_OPEN:
      set_position(0);
      g_cur_chan_ctx.seq_pos = 0;
      g_cur_chan_ctx.size_given = 1;
      g_cur_rec_len = g_opt_siz;
      g_cur_key_len = 0;
      break;
    case CHAN_OP_LOCK:
      if (!lock_file_mode(1) && g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_BUSY;
      break;
    case CHAN_OP_UNLOCK:
      if (!lock_file_mode(2) && g_io_status == 0) g_io_status = STATUS_GENERAL;
      break;
    case CHAN_OP_RECORD_INDEX:
      break;
    case CHAN_OP_END_OF_USE:
      if (state->hold_marker != '$') break;
      if (text_state) {
        if (!file_unhold()) g_io_status |= STATUS_GENERAL;
      } else {
        hand_to_own_driver(state);
      }
      break;
    case CHAN_OP_ADD_SORT:
    case CHAN_OP_REMOVE_SORT:
      g_io_status = STATUS_UNSUPPORTED;
      break;
    default:
      g_io_status = STATUS_GENERAL;
      break;
  }
}
