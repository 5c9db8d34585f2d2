// The printer driver (DEV types 3 and 4): output text becomes printed
// lines. Plain text is collected in the line buffer (io_buffer, width + 4
// bytes, blanks up to the width); mnemonics send the printer table's
// values, move to a column, skip to form channels, switch transparent
// mode or load a new table or form from the print stream.
//
// Invariants between calls: 0 <= prt_pos, prt_end <= width; the bytes
// from prt_end to the width are blanks; while prt_collect_table or
// prt_collect_form is set, text runs go to prt_collect instead of the line.
#include <cstring>

#include "files/files.h"
#include "files/native.h"
#include "terminal/printer.h"
#include "terminal/serial.h"
#include "terminal/term_output.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

enum PrtResult : int {
  PRT_CONTINUE = 0,
  PRT_UNKNOWN = 1,      // unknown mnemonic, form not loaded, bad form or table, cut mnemonic
  PRT_TOO_WIDE = 2,     // text or column beyond the width, form over 88 bytes
  PRT_DEVICE = 5,       // the device write set its own status
  PRT_CONTROL = 6,      // ESC 0x00 or ESC 0x02
  PRT_BAD_HEX = 7,      // a table load holding a non-hexadecimal character
};

constexpr uint32_t COLLECT_MAX = 0x20000;  // hexadecimal text of one table load

struct Call {
  DeviceEntry* d;
  uint32_t width;
};

void line_reset(const Call& c) {
  std::memset(c.d->io_buffer, ' ', c.width);
  c.d->prt_pos = c.d->prt_end = 0;
  c.d->prt_line_has_data = 0;
}

// Writes the line out and resets it: true when the device write failed.
bool flush(const Call& c) {
  const bool failed = prt_device_write(c.d);
  line_reset(c);
  return failed;
}

// Appends a value at the line end, writing the line out first when it
// would not fit; a value wider than the line goes out in pieces.
bool append(const Call& c, const uint8_t* v, size_t n) {
  DeviceEntry* d = c.d;
  while (n > 0) {
    if (d->prt_end + n > c.width && d->prt_end > 0 && flush(c)) return true;
    const size_t take = n < c.width - d->prt_end ? n : c.width - d->prt_end;
    std::memcpy(d->io_buffer + d->prt_end, v, take);
    d->prt_end += static_cast<uint32_t>(take);
    d->prt_pos = d->prt_end;
    d->prt_line_has_data = 1;
    v += take;
    n -= take;
    if (n > 0 && flush(c)) return true;
  }
  return false;
}

const PrinterMnemonic* find(const Call& c, const char* name) {
  return prt_find_mnemonic(c.d, reinterpret_cast<const uint8_t*>(name), 2);
}

bool append_named(const Call& c, const char* name) {
  const PrinterMnemonic* m = find(c, name);
  return m != nullptr && append(c, m->control, m->control_len);
}

void advance_form_line(DeviceEntry* d) {
  if (d->prt_form_length == 0) return;
  d->prt_form_line = static_cast<uint16_t>(d->prt_form_line >= d->prt_form_length ? 1 : d->prt_form_line + 1);
}

int skip_to_channel(const Call& c, uint8_t channel) {
  DeviceEntry* d = c.d;
  if (!d->prt_form_loaded || d->prt_form_length == 0) return PRT_UNKNOWN;
  uint32_t lines = 0;
  uint16_t line = d->prt_form_line;
  do {
    line = static_cast<uint16_t>(line >= d->prt_form_length ? 1 : line + 1);
    ++lines;
  } while (d->work_area[line - 1] != channel && lines < d->prt_form_length);
  for (uint32_t i = 0; i < lines; ++i) {
    if (append_named(c, "LF")) return PRT_DEVICE;
  }
  if (append_named(c, "CR")) return PRT_DEVICE;
  if (flush(c)) return PRT_DEVICE;
  d->prt_form_line = line;
  return PRT_CONTINUE;
}

// A line holding data gets the table's CR value and is written out.
int end_line_with_cr(const Call& c) {
  if (!c.d->prt_line_has_data) return PRT_CONTINUE;
  if (append_named(c, "CR") || flush(c)) return PRT_DEVICE;
  return PRT_CONTINUE;
}

void start_collect(DeviceEntry* d) { d->prt_collect_len = 0; }

bool collect(DeviceEntry* d, const uint8_t* bytes, size_t n) {
  if (n > COLLECT_MAX - d->prt_collect_len) return false;
  const uint32_t need = d->prt_collect_len + static_cast<uint32_t>(n);
  if (need > d->prt_collect_cap) {
    uint32_t cap = d->prt_collect_cap < 256 ? 256 : d->prt_collect_cap;
    while (cap < need) cap *= 2;
    auto* grown = static_cast<uint8_t*>(mem_realloc(d->prt_collect, cap));
    if (grown == nullptr) return false;
    d->prt_collect = grown;
    d->prt_collect_cap = cap;
  }
  std::memcpy(d->prt_collect + d->prt_collect_len, bytes, n);
  d->prt_collect_len = need;
  return true;
}

bool is_hex(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F'); }

int end_table_load(const Call& c) {
  DeviceEntry* d = c.d;
  d->prt_collect_table = 0;
  uint8_t* text = d->prt_collect;
  const uint32_t n = d->prt_collect_len;
  d->prt_collect_len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!is_hex(text[i])) {
      line_reset(c);
      return PRT_BAD_HEX;
    }
  }
  if (n == 0) {
    if (!d->prt_default_table) prt_install_table(d, nullptr, 0, nullptr, 0);
  } else {
    const uint8_t* end = mem_hex_to_bytes(text, n);
    const size_t length = static_cast<size_t>(end - text);
    if (prt_table_build(d, text, length) != 0) return PRT_UNKNOWN;
    std::memset(d->prt_model, ' ', sizeof d->prt_model);
    d->prt_model_len = 0;
    d->prt_default_table = 0;
  }
  line_reset(c);
  d->prt_form_line = 1;
  return PRT_CONTINUE;
}

int end_form_load(const Call& c) {
  DeviceEntry* d = c.d;
  d->prt_collect_form = 0;
  const uint32_t n = d->prt_collect_len;
  d->prt_collect_len = 0;
  if (n == 0 || d->prt_collect[0] != '1') return PRT_UNKNOWN;
  if (n > PRT_FORM_MAX) return PRT_TOO_WIDE;
  std::memcpy(d->work_area, d->prt_collect, n);
  d->prt_form_length = static_cast<uint16_t>(n);
  d->prt_form_line = 1;
  d->prt_form_loaded = 1;
  line_reset(c);
  return PRT_CONTINUE;
}

int unknown(const Call& c) { return c.d->prt_ignore_unknown ? PRT_CONTINUE : PRT_UNKNOWN; }

int builtin(const Call& c, const uint8_t* name) {
  DeviceEntry* d = c.d;
  const uint16_t code = static_cast<uint16_t>(name[0] << 8 | name[1]);
  switch (code) {
    case 'B' << 8 | 'O':
      if (d->prt_line_has_data && flush(c)) return PRT_DEVICE;
      d->prt_transparent = 1;
      return PRT_CONTINUE;
    case 'E' << 8 | 'O': d->prt_transparent = 0; return PRT_CONTINUE;
    case 'E' << 8 | 'M': d->prt_ignore_unknown = 1; return PRT_CONTINUE;
    case 'B' << 8 | 'M': d->prt_ignore_unknown = 0; return PRT_CONTINUE;
    case 'P' << 8 | 'B':
      if (!d->prt_line_has_data) return unknown(c);
      return flush(c) ? PRT_DEVICE : PRT_CONTINUE;
    case 'L' << 8 | 'T':
      if (int r = end_line_with_cr(c); r != 0) return r;
      d->prt_collect_table = 1;
      start_collect(d);
      return PRT_CONTINUE;
    case 'L' << 8 | 'E': return d->prt_collect_table ? end_table_load(c) : PRT_UNKNOWN;
    case 'S' << 8 | 'L':
      if (int r = end_line_with_cr(c); r != 0) return r;
      d->prt_collect_form = 1;
      start_collect(d);
      return PRT_CONTINUE;
    case 'E' << 8 | 'L': return d->prt_collect_form ? end_form_load(c) : PRT_UNKNOWN;
    case 'V' << 8 | 'T': return skip_to_channel(c, '6');
    default:
      if (name[0] == 'S' && name[1] >= '1' && name[1] <= '8') return skip_to_channel(c, name[1]);
      return unknown(c);
  }
}

int mnemonic(const Call& c, const uint8_t* name, int length) {
  DeviceEntry* d = c.d;
  if (const PrinterMnemonic* m = prt_find_mnemonic(d, name, length); m != nullptr) {
    const bool two = length == 2;
    if (two && name[0] == 'E' && name[1] == 'S') {
      if (d->prt_line_has_data && flush(c)) return PRT_DEVICE;
      // Not written: the text after it continues on this printed line.
      return append(c, m->control, m->control_len) ? PRT_DEVICE : PRT_CONTINUE;
    }
    if (two && name[0] == 'F' && name[1] == 'F' && d->prt_form_loaded) return skip_to_channel(c, '1');
    if (two && name[0] == 'L' && name[1] == 'F') advance_form_line(d);
    if (append(c, m->control, m->control_len)) return PRT_DEVICE;
    d->prt_line_has_data = 1;
    return flush(c) ? PRT_DEVICE : PRT_CONTINUE;
  }
  if (length == 2) return builtin(c, name);
  return unknown(c);
}

// Bytes up to the next ESC "EO" (or the end) go to the device unchanged,
// in pieces of at most the width. Returns the bytes consumed.
size_t transparent_copy(const Call& c, const uint8_t* text, size_t n, int* result) {
  size_t end = 0;
  while (end < n && !(text[end] == MNE_ESC && n - end >= 3 && text[end + 1] == 'E' && text[end + 2] == 'O')) ++end;
  for (size_t at = 0; at < end;) {
    const size_t take = end - at < c.width ? end - at : c.width;
    std::memcpy(c.d->io_buffer, text + at, take);
    c.d->prt_end = static_cast<uint32_t>(take);
    at += take;
    if (flush(c)) {
      *result = PRT_DEVICE;
      break;
    }
  }
  return end;
}

int text_run(const Call& c, const uint8_t* run, size_t n) {
  DeviceEntry* d = c.d;
  if (d->prt_collect_table || d->prt_collect_form) return collect(d, run, n) ? PRT_CONTINUE : PRT_TOO_WIDE;
  if (d->prt_pos + n > c.width) return PRT_TOO_WIDE;
  std::memcpy(d->io_buffer + d->prt_pos, run, n);
  d->prt_pos += static_cast<uint32_t>(n);
  if (d->prt_end < d->prt_pos) d->prt_end = d->prt_pos;
  d->prt_line_has_data = 1;
  return PRT_CONTINUE;
}

int column(const Call& c, uint32_t col) {
  DeviceEntry* d = c.d;
  if (col > c.width) return PRT_TOO_WIDE;
  d->prt_pos = col;
  if (d->prt_end < col) d->prt_end = col;
  d->prt_line_has_data = 1;
  return PRT_CONTINUE;
}

// One escape form at text[0] (an ESC) with n bytes left: its result, and
// in *used the bytes it spans. A form cut by the end of the text is an
// unknown mnemonic, never a read past it.
int escape(const Call& c, const uint8_t* text, size_t n, size_t* used) {
  *used = n;
  if (n < 2) return PRT_UNKNOWN;
  const uint8_t b = text[1];
  if (b == 0x00 || b == MNE_ADDRESS) return PRT_CONTROL;
  if (b == MNE_COLUMN) {
    if (n < 3) return PRT_UNKNOWN;
    if (text[2] != 0xFF) {
      *used = 3;
      return column(c, text[2]);
    }
    if (n < 5) return PRT_UNKNOWN;
    *used = 5;
    return column(c, mem_load_be_word(text + 3));
  }
  if (b < 0x20) {
    if (n - 2 < b) return PRT_UNKNOWN;
    *used = 2 + static_cast<size_t>(b);
    return mnemonic(c, text + 2, b);
  }
  if (n < 3) return PRT_UNKNOWN;
  *used = 3;
  return mnemonic(c, text + 1, 2);
}

void prt_write(const Call& c, const uint8_t* text, size_t n) {
  DeviceEntry* d = c.d;
  int result = PRT_CONTINUE;
  size_t at = 0;
  while (at < n && result == PRT_CONTINUE) {
    if (d->prt_transparent && !d->prt_collect_table && !d->prt_collect_form) {
      at += transparent_copy(c, text + at, n - at, &result);
      if (result != PRT_CONTINUE || at >= n) break;
    }
    if (text[at] != MNE_ESC) {
      const uint8_t* esc = static_cast<const uint8_t*>(std::memchr(text + at, MNE_ESC, n - at));
      const size_t run = esc != nullptr ? static_cast<size_t>(esc - (text + at)) : n - at;
      result = text_run(c, text + at, run);
      at += run;
      continue;
    }
    size_t used = 0;
    result = escape(c, text + at, n - at, &used);
    at += used;
    // Text collected for a table or form starts after the last mnemonic.
    if (d->prt_collect_table || d->prt_collect_form) start_collect(d);
  }
  if (result == PRT_CONTINUE) return;
  switch (result) {
    case PRT_UNKNOWN: g_io_status |= ERRF_FAILED | ERRF_MNEMONIC; break;
    case PRT_TOO_WIDE: g_io_status |= ERRF_FAILED | ERRF_END_OF_RECORD; break;
    case PRT_CONTROL: g_io_status |= ERRF_FAILED; break;
    case PRT_BAD_HEX:
      g_last_error = 26;
      g_io_status |= ERRF_FAILED | ERRF_CHAR_CODE;
      break;
    default: break;
  }
  d->prt_collect_form = 0;
  line_reset(c);
}

void prt_open(const Call& c) {
  DeviceEntry* d = c.d;
  d->open_state = g_cur_file;
  if (prt_device_open(d) < 0) return;
  d->prt_transparent = d->prt_ignore_unknown = 0;
  d->prt_collect_form = d->prt_collect_table = 0;
  d->prt_collect_len = 0;
  line_reset(c);
  d->prt_form_line = 1;
  d->prt_opened = 1;
}

void prt_close(const Call& c) {
  DeviceEntry* d = c.d;
  ErrorFlagWord status = 0;
  if (d->prt_line_has_data && flush(c)) status = g_io_status;
  g_io_status = 0;
  prt_device_close(d);
  // A job refused at its end keeps its status: CLOSE reports it with ERR=.
  if (g_io_status == 0) g_io_status = status;
  line_reset(c);
  d->prt_form_loaded = 0;
  d->prt_transparent = 0;
  d->prt_opened = 0;
}

}  // namespace

void prt_driver() {
  g_io_status = 0;
  DeviceEntry* d = g_cur_device;
  if (d == nullptr || d->io_buffer == nullptr || d->buffer_size < 4 + 1 || d->work_area == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  const Call c{d, static_cast<uint32_t>(d->buffer_size - 4)};
  switch (g_io_op) {
    case CHAN_OP_DEVICE_OPEN:
    case CHAN_OP_OPEN:
      if (!d->prt_opened) prt_open(c);
      return;
    case CHAN_OP_CLOSE:
      prt_close(c);
      return;
    case CHAN_OP_WRITE: {
      if (!d->prt_opened) {
        g_io_status = ERRF_FAILED | ERRF_GENERAL;
        return;
      }
      size_t n = 0;
      if (const uint8_t* text = term_write_text(&n); text != nullptr) prt_write(c, text, n);
      return;
    }
    case CHAN_OP_COMPLETE_OPEN:
      if (g_cur_file != nullptr) file_hold(g_cur_file);
      return;
    case CHAN_OP_END_OF_USE:
      file_unhold();
      // The last channel lets go of the printer (the channel layer sends
      // end of use, not close, to a held state): the job ends here, so the
      // printed output is complete and a refused job reaches CLOSE's ERR=.
      if (g_cur_file != nullptr && g_cur_file->use_count <= 1 && d->prt_opened) prt_close(c);
      return;
    default:
      g_io_status = ERRF_FAILED | ERRF_GENERAL;
      return;
  }
}
