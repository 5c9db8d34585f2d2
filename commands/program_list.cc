// Listing program lines to the current channel (LIST and its relatives).
//
// Each line is listed by the lister, translated through TBL= when the
// statement has one, and written in pieces that fit the channel: the five
// digits, a blank (":" on continuation pieces), the piece and ESC "LF".
// A line in error form is preceded by an "*ERR" record whose cursor
// mnemonic points at the failing column.
#include <cstring>

#include "commands/list_delete_merge.h"
#include "files/files.h"
#include "interpreter/program_cursor.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

bool failed() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// Output width of the current channel and whether records are padded to it;
// 0 after an error was raised.
uint32_t listing_width(bool* pad) {
  *pad = false;
  const DeviceEntry* dev = g_cur_device;
  const OpenFileState* file = g_cur_file;
  if (dev == nullptr) {
    err_raise(14);
    return 0;
  }
  if (dev->device_class == DEVCLASS_PRINTER) {
    return dev->printer_line_width > 10 ? dev->printer_line_width - 3u : 10u;
  }
  if (dev->device_class == DEVCLASS_TERMINAL) {
    return dev->term_columns > 10 ? dev->term_columns - 1u : 10u;
  }
  if (file == nullptr) {
    err_raise(14);
    return 0;
  }
  if (file->file_type == FILE_SERIAL) {
    if (!file->locked) {
      err_raise(13);
      return 0;
    }
    return 32767;
  }
  if (file->rec_len < 10) {
    err_raise(1);
    return 0;
  }
  *pad = true;
  return file->rec_len;
}

// Writes one record through the channel's driver; false when the driver
// left a status (the listing stops).
bool write_record(const uint8_t* bytes, uint32_t n, uint32_t width, bool pad) {
  const uint32_t length = pad && n < width ? width : n;
  const int refused = buf_io_reserve(length + 2);
  if (refused != 0) {
    err_raise(refused);
    return false;
  }
  const uint16_t word = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer, &word, 2);
  std::memcpy(g_io_buffer + 2, bytes, n);
  if (length > n) std::memset(g_io_buffer + 2 + n, 0, length - n);
  return chan_driver_call(CHAN_OP_WRITE) == 0;
}

// Raises the error that the status word left by the driver stands for.
void raise_status(ErrorFlagWord status) {
  if (status == 0) return;
  if (status & 0x200) {
    err_raise(1);
  } else if (status & 0x400) {
    err_raise(2);
  } else if (status & 0x1000) {
    err_raise(0);
  } else {
    err_raise(103);
  }
}

// Lists the line record at `offset` and writes it; false to stop.
bool list_one(ValueCell* top, uint32_t offset, uint32_t width, bool pad) {
  ValueCell* cell = lst_program_line(top, offset);
  if (failed() || cell == top) return false;
  if (g_opt_tbl != 0) {
    cell = exec_tbl_translate(cell);
    if (failed()) return false;
  }
  const uint8_t* s = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell);
  if (n < 3 + 5) return true;  // nothing but a header: no text to write
  const uint8_t error_number = s[0];
  const uint32_t error_pos = stmt_get16(s + 1);
  const uint8_t* digits = s + 3;
  const uint8_t* text = s + 3 + 5;
  uint32_t text_len = n - 3 - 5;
  if (text_len > 0 && text[0] == ' ') {
    ++text;
    --text_len;
  }
  const uint32_t piece_max = width > 9 ? width - 9 : 1;
  // Column of the failing character within the listed text (digits first).
  int64_t column = -1;
  if (error_number != 0 && error_pos >= 3) column = static_cast<int64_t>(error_pos) - 3;

  uint8_t out[32767 + 16];
  uint32_t done = 0;
  bool first = true;
  do {
    uint32_t take = text_len - done < piece_max ? text_len - done : piece_max;
    if (done + take < text_len) {
      // A piece never ends in blanks: typed back at the console they would
      // be trimmed and the pieces would join without them. They begin the
      // next piece instead, after its colon, where they are kept.
      uint32_t cut = take;
      while (cut > 0 && text[done + cut - 1] == ' ') --cut;
      if (cut > 0) take = cut;
    }
    if (column >= 0) {
      // The marker goes in front of the piece that holds the column.
      const int64_t in_piece = column - done;  // position in this piece's record
      if (in_piece < 6 + static_cast<int64_t>(take) || done + take >= text_len) {
        const uint8_t marker[] = {'*',
                                  'E',
                                  'R',
                                  'R',
                                  MNE_ESC,
                                  MNE_COLUMN,
                                  static_cast<uint8_t>(in_piece < 0 ? 0 : in_piece),
                                  'V',
                                  MNE_ESC,
                                  'L',
                                  'F'};
        if (!write_record(marker, sizeof marker, width, pad)) return false;
        column = -1;
      }
    }
    std::memcpy(out, digits, 5);
    out[5] = first ? ' ' : ':';
    std::memcpy(out + 6, text + done, take);
    out[6 + take] = MNE_ESC;
    out[7 + take] = 'L';
    out[8 + take] = 'F';
    if (!write_record(out, take + 9, width, pad)) return false;
    done += take;
    first = false;
  } while (done < text_len);
  g_strarea_top = cell->low;  // the listed text is no longer needed
  return true;
}

}  // namespace

void prog_list_lines(uint16_t first, uint16_t last) {
  if (first == LINE_LAST) return;
  bool pad = false;
  const uint32_t width = listing_width(&pad);
  if (width == 0 || failed()) return;
  ValueCell* top = g_vstack_top;
  uint8_t* rec = g_cur_program;
  g_io_status = 0;

  if (g_console_mode && first == 0 && last == 0 && g_stmt_opcode != STMT_LIST) {
    const ProgramHeader* h = prog_header(rec);
    if (h->direct_stmt_offset != 0) list_one(top, h->direct_stmt_offset, width, pad);
  } else {
    uint32_t off = prog_find_line(first);
    if (failed()) return;
    const uint16_t stop = last == 0 ? first : last;
    while (!g_escape_pending && g_io_status == 0) {
      rec = g_cur_program;
      const uint16_t line = prog_record_line(rec + off);
      if (line == LINE_LAST || line > stop) break;
      uint32_t header = 0;
      const uint32_t length = prog_record_length(rec + off, &header);
      if (length == 0 || line == 0) {
        err_raise(30);
        return;
      }
      if (!list_one(top, off, width, pad)) break;
      off += length;
    }
  }
  if (!failed()) raise_status(g_io_status);
}
