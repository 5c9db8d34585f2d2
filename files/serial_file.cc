// SERIAL files without SIZ=: variable-length records behind length
// prefixes, appended at the end offset of the control record and found by
// a scan from the channel's cursor (seq_pos: the record number, lock_lo and
// lock_hi: its byte position counted from offset 26).
//
// Every scan is bounded by the record count of the control record and by
// its end offset, so a damaged prefix gives a status, never a hang. A write
// that would carry the 3-byte record count or the 4-byte end offset past
// its width is refused: the field would wrap and the next append would
// overwrite the start of the file.
#include <cstring>

#include "files/io.h"
#include "files/local_driver.h"
#include "interpreter/prm.h"

namespace {

// The control record of the running operation (read by the locate).
SerialControlRecord g_serial;

uint64_t cursor_pos() { return static_cast<uint64_t>(g_cur_chan_lock_hi) << 32 | g_cur_chan_lock_lo; }

void set_cursor(uint64_t record, uint64_t pos) {
  g_cur_chan_ctx.seq_pos = record;
  g_cur_chan_lock_lo = static_cast<uint32_t>(pos);
  g_cur_chan_lock_hi = static_cast<uint32_t>(pos >> 32);
}

bool fail(ErrorFlagWord cause) {
  g_io_status |= ERRF_FAILED | cause;
  return false;
}

bool read_control() {
  uint8_t bytes[SERIAL_CONTROL_SIZE];
  if (file_os_read_retry(SERIAL_CONTROL_POS, bytes, SERIAL_CONTROL_SIZE) == 0) return fail(ERRF_PARAMETER);
  g_serial = file_serial_unpack_control(bytes);
  if (g_serial.next_record == 0 || g_serial.end_offset < SERIAL_FIRST_RECORD) return fail(ERRF_CORRUPT);
  return true;
}

}  // namespace

// Positions the cursor on record target (the end of the file for an
// append) and returns its total length, 0 at the end; false on a status.
bool file_serial_locate(uint64_t& target, bool append, uint32_t total_to_write, uint32_t& total) {
  total = 0;
  if (!read_control()) return false;
  OpenFileState* state = g_cur_file;
  uint64_t last = g_serial.next_record - 1;
  if (append) {
    if (g_prm_serial_eof != 0 &&
        (g_serial.next_record > state->max_records ||
         uint64_t{g_serial.end_offset} + total_to_write - SERIAL_FIRST_RECORD >
             uint64_t{state->max_records} * state->rec_len)) {
      return fail(ERRF_END_OF_FILE);
    }
    if (g_serial.next_record + 1 > SERIAL_NEXT_MAX ||
        uint64_t{g_serial.end_offset} + total_to_write > 0xFFFFFFFFu) {
      return fail(ERRF_END_OF_FILE);
    }
    // An append goes at the end offset: no scan is needed to find it.
    target = last;
    set_cursor(last, g_serial.end_offset);
    return true;
  }
  uint64_t record = g_cur_chan_ctx.seq_pos;
  uint64_t pos = cursor_pos();
  if (target < record || record > last || pos < SERIAL_FIRST_RECORD || pos > g_serial.end_offset) {
    record = 0;
    pos = SERIAL_FIRST_RECORD;
  }
  for (;;) {
    if (record > last) {
      set_cursor(record, pos);
      g_cur_rec_len = 0;
      return true;
    }
    uint8_t prefix[3];
    if (file_os_read_retry(SERIAL_CONTROL_POS + pos, prefix, 3) == 0) return fail(ERRF_PARAMETER);
    uint32_t length = prefix[0] != 0 ? prefix[0] : mem_load_be_word(prefix + 1);
    if (record == target) {
      set_cursor(record, pos);
      if (record < last && (length == 0 || pos + length > g_serial.end_offset)) return fail(ERRF_CORRUPT);
      g_cur_rec_len = record < last ? length : 0;
      total = g_cur_rec_len;
      return true;
    }
    if (length == 0 || pos + length > g_serial.end_offset) return fail(ERRF_CORRUPT);
    pos += length;
    ++record;
  }
}

bool file_serial_place(int write, uint64_t& target, uint32_t& length) {
  if (write) {
    uint16_t data;
    std::memcpy(&data, g_io_buffer, 2);
    uint32_t prefix = data < 255 ? 1 : 3;
    uint32_t total = data + prefix;
    if (!file_io_buffer_room(2u + total, true)) return false;
    std::memmove(g_io_buffer + 2 + prefix, g_io_buffer + 2, data);
    if (prefix == 1) {
      g_io_buffer[2] = static_cast<uint8_t>(total);
    } else {
      g_io_buffer[2] = 0;
      g_io_buffer[3] = static_cast<uint8_t>(total >> 8);
      g_io_buffer[4] = static_cast<uint8_t>(total);
    }
    uint32_t at_end;
    if (!file_serial_locate(target, true, total, at_end)) {
      // The record goes back to how the statement built it.
      std::memmove(g_io_buffer + 2, g_io_buffer + 2 + prefix, data);
      return false;
    }
    g_cur_rec_len = total;
    length = total;
    return true;
  }
  uint32_t total;
  if (!file_serial_locate(target, false, 0, total)) return false;
  if (total == 0) return fail(ERRF_END_OF_FILE);
  if (g_io_buffer == nullptr || g_io_buffer_cap < total + 2u) {
    size_t old = g_io_buffer_cap;
    if (buf_io_reserve(((total + 1024u) & ~3u)) != 0) {
      if (old != 0) buf_io_reserve(old);
      return fail(ERRF_END_OF_RECORD);
    }
  }
  length = total;
  return true;
}

bool file_serial_after_write(uint32_t total) {
  uint8_t trailer[3] = {};
  uint64_t end = uint64_t{g_serial.end_offset} + total;
  if (!file_local_write(SERIAL_CONTROL_POS + end, trailer, 3)) return false;
  ++g_serial.next_record;
  g_serial.end_offset = static_cast<uint32_t>(end);
  uint8_t control[SERIAL_CONTROL_SIZE];
  file_serial_pack_control(g_serial, control);
  return file_local_write(SERIAL_CONTROL_POS, control, SERIAL_CONTROL_SIZE);
}

void file_serial_after_read(uint8_t* record, uint32_t total) {
  uint32_t prefix = total >= 256 ? 3 : 1;
  uint32_t data = total >= prefix ? total - prefix : 0;
  std::memmove(record, record + prefix, data);
  uint16_t n = static_cast<uint16_t>(data);
  std::memcpy(record - 2, &n, 2);
}
