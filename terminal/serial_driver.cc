// The serial terminal driver (DEV type 7 on a COM port): output mnemonics
// become the terminal definition's sequences directly, without text
// windows; the cursor is one linear cell index, and each mnemonic's effect
// bytes move it and keep an optional screen image of foreground cells.
//
// The definition is the device's prepared one (validated when it was
// installed); every escape form is checked against the text's length, and
// one cut short is an undefined mnemonic.
#include <cstring>
#include <vector>

#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/token_table.h"
#include "terminal/serial.h"
#include "terminal/term_def.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "values/memory.h"

namespace {

constexpr uint8_t SERIAL_IGNORE = 0x01;       // undefined mnemonics are skipped
constexpr uint8_t SERIAL_TRANSPARENT = 0x02;  // raw until ESC "EO"
constexpr uint32_t DEFINITION_MIN = 32;       // a load of more bytes becomes the definition

// Working view for one write. Position, flags and background stay in the DeviceEntry and outlive
// the write; def, cols, rows and cells must be refreshed together when a definition load replaces
// them. pad counts the pad characters owed by the entry being sent.
struct Serial {
  DeviceEntry* d;
  const uint8_t* def;
  int cols, rows, cells;
  int pad;
};

void out(const uint8_t* bytes, size_t n) { term_out(bytes, n); }

void out_repeat(uint8_t b, int n) {
  while (n-- > 0) out(&b, 1);
}

// Null when no image is kept, so callers test it before touching cells; '1' marks foreground and
// '0' everything else.
uint8_t* image(const Serial& s) { return s.d->term_screen_image; }

void image_scroll(const Serial& s) {
  if (uint8_t* img = image(s)) {
    std::memmove(img, img + s.cols, static_cast<size_t>(s.cells - s.cols));
    std::memset(img + s.cells - s.cols, '0', static_cast<size_t>(s.cols));
  }
}

void send_address(const Serial& s, int row, int column) {
  TerminalScreenState st{};
  const uint8_t* t = s.def + tdef_word(s.def, TDEF_WORD_TEMPLATE);
  // The template's length byte counts what follows it: two position bytes and the template itself.
  // Out of these bounds nothing is sent, yet callers still update serial_position. Testing for
  // less than 4 first keeps the unsigned subtraction from wrapping.
  if (t[0] < 4 || t[0] - 2u > TDEF_ADDRESS_MAX) return;
  st.tmpl_len = static_cast<uint8_t>(t[0] - 2);
  st.row_at = t[1];
  st.column_at = t[2];
  std::memcpy(st.tmpl, t + 3, st.tmpl_len);
  st.decimal = (tdef_word(s.def, 0) & TDEF_F_DECIMAL) ? 1 : 0;
  uint8_t buf[TDEF_ADDRESS_MAX + 16];
  out(buf, static_cast<size_t>(term_cursor_build(&st, row, column, buf)));
}

// One effect byte: the pad counts, the background flag, the cursor and
// the image. True when it scrolled the screen.
bool effect(Serial& s, uint8_t e, int* scroll_pad) {
  // p refers to the device's stored position, while row and col are fixed before it moves. With 80
  // columns, position 165 is row 2, column 5.
  int32_t& p = s.d->serial_position;
  const int row = p / s.cols, col = p % s.cols;
  uint8_t* img = image(s);
  if (e >= 0x80 && e <= 0x9F) {
    // The low five bits are the count, so 0x83 owes three pad characters.
    s.pad += e & 0x1F;
  } else if (e >= 0xA0 && e <= 0xBF) {
    *scroll_pad += e & 0x1F;
  } else if (e >= 0xC0 && e <= 0xCF) {
    // Only codes with bit 0x04 act: 0xC4 turns background on, 0xC0 changes nothing.
    if (e & 0x04) s.d->serial_background = 1;
  } else if (e >= 0xD0 && e <= 0xDF) {
    if (e & 0x04) s.d->serial_background = 0;
  } else {
    switch (e) {
      case 0xE0: {
        p = row * s.cols;
        // p already stands at column 0, and the nested call works out its row and column afresh,
        // so on the last row the cursor ends at that row's start and a scroll is reported.
        return effect(s, 0xE1, scroll_pad);
      }
      case 0xE1:
        // On the last row the position stays put; returning true makes send_entry shift the image
        // and add the scroll padding.
        if (row >= s.rows - 1) return true;
        p += s.cols;
        break;
      case 0xE2:
        if (row == 0) return true;
        p -= s.cols;
        break;
      case 0xE3: if (p > 0) --p; break;
      case 0xE4: p = row * s.cols; [[fallthrough]];
      // Both step down and wrap from the last row to the first; 0xE4 goes to column 0 and 0xE5
      // keeps the column. On 24 by 80, position 1845 becomes 0 or 5.
      case 0xE5: p = (row >= s.rows - 1 ? 0 : row + 1) * s.cols + (e == 0xE4 ? 0 : col); break;
      case 0xE6: p = (row == 0 ? s.rows - 1 : row - 1) * s.cols + col; break;
      case 0xE7: p = p == 0 ? s.cells - 1 : p - 1; break;
      // Steps left and wraps from the first cell to the last, unlike 0xE3, which stops at cell 0,
      // and 0xE9, which stops at the line's start.
      case 0xE8: p = row * s.cols; break;
      case 0xE9: if (col > 0) --p; break;
      case 0xEA: p = 0; break;
      case 0xF0: if (img) std::memset(img, '0', static_cast<size_t>(s.cells)); break;
      case 0xF1: if (img) std::memset(img + p, '0', static_cast<size_t>(s.cols - col)); break;
      case 0xF2:
        if (img) {
          // Rows below the cursor move up over its row. The ranges overlap, hence memmove, and on
          // the last row the count is zero.
          std::memmove(img + row * s.cols, img + (row + 1) * s.cols, static_cast<size_t>((s.rows - row - 1) * s.cols));
          std::memset(img + (s.rows - 1) * s.cols, '0', static_cast<size_t>(s.cols));
        }
        break;
      case 0xF3:
        if (img) {
          std::memmove(img + (row + 1) * s.cols, img + row * s.cols, static_cast<size_t>((s.rows - row - 1) * s.cols));
          std::memset(img + row * s.cols, '0', static_cast<size_t>(s.cols));
        }
        break;
      case 0xF4: if (img && row >= s.rows - 1) return true; break;
      case 0xF5:
        // Every run of foreground cells is blanked on the terminal.
        if (img) {
          for (int at = 0; at < s.cells;) {
            if (img[at] != '1') {
              ++at;
              continue;
            }
            // A run also ends at a row boundary, so each piece gets its own address. With 80
            // columns, cells 78 to 82 go out as 78-79 and 80-82; the end == at test lets a run
            // begin in column 0.
            int end = at;
            while (end < s.cells && img[end] == '1' && (end == at || end % s.cols != 0)) ++end;
            send_address(s, at / s.cols, at % s.cols);
            out_repeat(' ', end - at);
            at = end;
          }
          // Blanking moved the terminal's cursor, so it is sent back to the cell that
          // serial_position still names.
          send_address(s, row, col);
          std::memset(img, '0', static_cast<size_t>(s.cells));
        }
        break;
      case 0xF6:
        if (img) {
          std::memmove(img + s.cols, img, static_cast<size_t>(s.cells - s.cols));
          std::memset(img, '0', static_cast<size_t>(s.cols));
        }
        break;
      default: break;
    }
  }
  return false;
}

// The definition's entry of a two-letter code, or null.
const uint8_t* find_entry(const Serial& s, uint16_t code) {
  const uint8_t* list = s.def + tdef_word(s.def, TDEF_WORD_MNEMONICS);
  // The list opens with a big-endian byte count that leaves out its own two bytes, so entries lie
  // from offset 2 up to total + 2.
  const size_t total = tdef_be16(list);
  for (size_t p = 2; p < total + 2;) {
    const uint8_t* e = list + p;
    // A shorter entry cannot hold its code, and a zero length would keep the loop on the same spot
    // forever.
    if (e[0] < 3) return nullptr;
    if (tdef_be16(e + 1) == code) return e;
    p += e[0];
  }
  return nullptr;
}

// An entry is its length, two code bytes, a count that includes itself, the effect bytes, then the
// sequence. With length 8 and count 3, effects are e[4] and e[5] and the sequence is e[6] and
// e[7]. Effects run first, so any blanks they send precede the sequence; padding follows it.
void send_entry(Serial& s, const uint8_t* e) {
  s.pad = 0;
  int scroll_pad = 0;
  bool scrolled = false;
  const int nmod = e[0] > 3 ? e[3] : 0;
  for (int k = 1; k < nmod; ++k) {
    if (effect(s, e[3 + k], &scroll_pad)) {
      scrolled = true;
      image_scroll(s);
    }
  }
  // Scroll padding is owed only when some effect really scrolled, and is added once however many
  // did.
  if (scrolled) s.pad += scroll_pad;
  if (e[0] > 3 && e[0] > 3 + nmod) out(e + 3 + nmod, static_cast<size_t>(e[0] - 3 - nmod));
  out_repeat(s.def[TDEF_PAD_CHAR], s.pad);
}

// Text run: sent raw, the position and the image following it.
void run(Serial& s, const uint8_t* text, size_t n) {
  if (n == 0) return;
  // Only the first blank of a run is replaced by the fill character. It advances the position but
  // leaves its image cell as it was.
  if ((tdef_word(s.def, 0) & TDEF_F_FILL) && text[0] == ' ') {
    out(&s.def[TDEF_FILL_CHAR], 1);
    ++text;
    --n;
    s.d->serial_position += 1;
  }
  out(text, n);
  uint8_t* img = image(s);
  const uint8_t mark = s.d->serial_background ? '0' : '1';
  for (size_t i = 0; i < n; ++i) {
    int32_t& p = s.d->serial_position;
    // Passing the last cell scrolls the image and steps back one row: on 24 by 80, position 1920
    // becomes 1840, the start of the last row.
    if (p >= s.cells) {
      p -= s.cols;
      image_scroll(s);
    }
    if (img != nullptr && p >= 0 && p < s.cells) img[p] = mark;
    ++p;
  }
  // Repeats the wrap after the final character, or after a lone fill character, so the stored
  // position is again a real cell.
  if (s.d->serial_position >= s.cells) {
    s.d->serial_position -= s.cols;
    image_scroll(s);
  }
}

void undefined(const Serial& s) {
  // The failure bit also ends the loop in serial_write, so text after an undefined mnemonic is not
  // sent unless BM is in force.
  if (!(s.d->serial_flags & SERIAL_IGNORE)) g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
}

bool is_hex(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F'); }

// EL: the hexadecimal text since SL becomes the device's definition when
// it decodes to more than 32 bytes of a valid definition.
void load_definition(Serial& s, uint8_t* text, size_t n) {
  // All of the text is checked before decoding; one lower-case digit or an embedded ESC rejects
  // the whole load.
  for (size_t i = 0; i < n; ++i) {
    if (!is_hex(text[i])) {
      undefined(s);
      return;
    }
  }
  std::vector<uint8_t> def(text, text + n);
  const size_t bytes = static_cast<size_t>(mem_hex_to_bytes(def.data(), def.size()) - def.data());
  // A short load is dropped without an error: 64 digits give 32 bytes and are ignored, 66 digits
  // give 33 and go on.
  if (bytes <= DEFINITION_MIN) return;
  if (term_definition_check(def.data(), bytes, 0) != TDEF_OK) {
    undefined(s);
    return;
  }
  DeviceEntry* d = s.d;
  // Output queued so far belongs to the old definition and must leave before that is replaced.
  term_flush();
  if (term_definition_install(d, def.data(), bytes) != 1) {
    g_io_status |= ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  if (!term_definition_setup(d)) {
    term_definition_reset(d);
    term_definition_setup(d);
  }
  term_dev_setting(d, 2);
  if (d->term_definition != nullptr) term_slave_print_setup(d);
  term_current_set(d);
  // The write continues with this same Serial after the load, so its definition pointer and sizes
  // must follow the new definition.
  s.def = term_device_definition(d);
  s.cols = d->term_cols > 0 ? d->term_cols : 80;
  s.rows = d->term_rows_count > 0 ? d->term_rows_count : 24;
  s.cells = s.cols * s.rows;
  // The old index was counted with the old column width. The flags restart from the new definition
  // too, which drops an earlier BM or BO.
  d->serial_position = 0;
  d->serial_flags = static_cast<uint8_t>(((tdef_word(s.def, 0) & TDEF_F_SERIAL_IGNORE) ? SERIAL_IGNORE : 0) |
                                         ((tdef_word(s.def, 0) & TDEF_F_SERIAL_TRANSPARENT) ? SERIAL_TRANSPARENT : 0));
}

// A 16-bit value after the 0xFF prefix, or one byte: the value and the
// bytes used, 0 when cut.
size_t address_value(const uint8_t* p, size_t left, int* value) {
  if (left < 1) return 0;
  if (p[0] != 0xFF) {
    *value = p[0];
    return 1;
  }
  // A long value needs both bytes after the prefix: 0xFF 0x01 0x05 gives 261 and uses three. The
  // value 255 itself has to be sent in this form.
  if (left < 3) return 0;
  *value = p[1] << 8 | p[2];
  return 3;
}

// The mnemonic at text[0] (ESC): the bytes it spans.
size_t mnemonic(Serial& s, const uint8_t* text, size_t n, size_t* load_start, bool* loading, uint8_t* base) {
  DeviceEntry* d = s.d;
  int32_t& p = d->serial_position;
  // The column comes before the row. With 80 columns, values 5 and 2 after MNE_ADDRESS move to
  // position 165 and span four bytes in all; MNE_COLUMN keeps the current row.
  if (n >= 2 && (text[1] == MNE_COLUMN || text[1] == MNE_ADDRESS)) {
    int column = 0, row = p / s.cols;
    size_t used = address_value(text + 2, n - 2, &column);
    if (used != 0 && text[1] == MNE_ADDRESS) {
      const size_t more = address_value(text + 2 + used, n - 2 - used, &row);
      used = more == 0 ? 0 : used + more;
      // A row off the screen falls back to the current one, as an excessive column does below,
      // without an error.
      if (used != 0 && row >= s.rows) row = p / s.cols;
    }
    if (used == 0) {
      // A cut address fails even under BM, and returning n consumes the rest of the text.
      g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
      return n;
    }
    if (column >= s.cols) column = p % s.cols;
    send_address(s, row, column);
    p = row * s.cols + column;
    return 2 + used;
  }
  if (n < 3 || text[1] < 0x20) {
    // Long names mean nothing here; a cut form is undefined as well.
    if (n >= 2 && text[1] >= 3 && text[1] < 0x20 && n >= 2u + text[1]) {
      undefined(s);
      return 2 + static_cast<size_t>(text[1]);
    }
    g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
    return n;
  }
  const uint16_t code = tdef_code(static_cast<char>(text[1]), static_cast<char>(text[2]));
  switch (code) {
    case tdef_code('B', 'M'): d->serial_flags |= SERIAL_IGNORE; return 3;
    case tdef_code('E', 'M'): d->serial_flags &= static_cast<uint8_t>(~SERIAL_IGNORE); return 3;
    case tdef_code('B', 'O'): d->serial_flags |= SERIAL_TRANSPARENT; return 3;
    case tdef_code('E', 'O'): d->serial_flags &= static_cast<uint8_t>(~SERIAL_TRANSPARENT); return 3;
    case tdef_code('C', 'I'):
      // Pending output goes out before the input ring is emptied.
      term_flush();
      term_dev_setting(d, 99);
      term_ring_clear(&d->term_input);
      return 3;
    // The start is kept as an offset from the whole text, because text here points at this
    // mnemonic. Both loading variables are locals of serial_write, so SL and EL must come in the
    // same write.
    case tdef_code('S', 'L'):
      *loading = true;
      *load_start = static_cast<size_t>(text + 3 - base);
      return 3;
    case tdef_code('E', 'L'):
      if (*loading) {
        *loading = false;
        // The definition text runs from just after SL to the ESC of this EL. An EL without an SL
        // does nothing.
        load_definition(s, base + *load_start, static_cast<size_t>(text - base) - *load_start);
      }
      return 3;
    default: break;
  }
  if (const uint8_t* e = find_entry(s, code); e != nullptr) {
    send_entry(s, e);
  } else if (code != tdef_code('F', 'F')) {
    // FF is the one code that may be absent from the definition without counting as undefined.
    undefined(s);
  }
  return 3;
}

}  // namespace

// The buffer holds the key, a two-byte count and then the text. The count is cut to the room left:
// with a key of 10 and a capacity of 100, at most 88 bytes are returned.
uint8_t* term_write_text(size_t* length) {
  const uint32_t at = g_cur_key_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < at + 2) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return nullptr;
  }
  uint16_t n;
  // Copied rather than read through a pointer, since a key of odd length leaves the count
  // unaligned.
  std::memcpy(&n, g_io_buffer + at, 2);
  const uint32_t room = g_io_buffer_cap - at - 2;
  *length = n < room ? n : room;
  return g_io_buffer + at + 2;
}

void serial_write(DeviceEntry* d, uint8_t* text, size_t n) {
  term_current_set(d);
  Serial s{d, term_device_definition(d), d->term_cols > 0 ? d->term_cols : 80,
           d->term_rows_count > 0 ? d->term_rows_count : 24, 0, 0};
  s.cells = s.cols * s.rows;
  // The position survives from earlier writes and may not fit the present screen size; image
  // offsets are computed from it.
  if (d->serial_position < 0 || d->serial_position >= s.cells) d->serial_position = 0;
  const bool raw_record = g_stmt_opcode == TOK_WRITERECORD && !g_term_raw_io;
  // Decided before the text is parsed, so a BO or EO inside it does not alter whether the closing
  // setting call is made.
  const bool setting = raw_record || (d->serial_flags & SERIAL_TRANSPARENT);
  if (setting) term_dev_setting(d, 3);
  if (raw_record) {
    // A raw record skips mnemonics entirely and leaves position and image unchanged.
    out(text, n);
  } else {
    bool loading = false;
    size_t load_start = 0;
    size_t at = 0;
    while (at < n && (g_io_status & ERRF_FAILED) == 0) {
      if (d->serial_flags & SERIAL_TRANSPARENT) {
        size_t end = at;
        while (end < n && !(text[end] == MNE_ESC && n - end >= 3 && text[end + 1] == 'E' && text[end + 2] == 'O')) ++end;
        // Raw bytes are not tracked in position or image. The loop stops at ESC "EO", which
        // mnemonic() then handles to end transparent mode.
        out(text + at, end - at);
        at = end;
        if (at >= n) break;
      }
      if (text[at] == MNE_ESC) {
        at += mnemonic(s, text + at, n - at, &load_start, &loading, text);
        continue;
      }
      const uint8_t* esc = static_cast<const uint8_t*>(std::memchr(text + at, MNE_ESC, n - at));
      const size_t len = esc != nullptr ? static_cast<size_t>(esc - (text + at)) : n - at;
      // Between SL and EL the text is definition data, so it is passed over instead of shown.
      if (!loading) run(s, text + at, len);
      at += len;
    }
  }
  // Buffered output must go out while the device still has the setting made for this write.
  term_flush();
  if (setting) term_dev_setting(d, 4);
}

void serial_driver() {
  DeviceEntry* d = g_cur_device;
  // serial_write stops at the failure bit, so a status left from an earlier operation would
  // suppress all output.
  g_io_status = 0;
  if (d == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  if (!d->serial_open) {
    term_dev_control(d, 1);
    // serial_open is still 0 here, so the next operation tries the open again.
    if (g_io_status != 0) return;
    term_dev_setting(d, 2);
    d->serial_open = 1;
    // Flags are taken from the definition only at opening; later BM, EM, BO and EO changes last
    // across writes.
    const uint16_t w0 = tdef_word(term_device_definition(d), 0);
    d->serial_flags = static_cast<uint8_t>(((w0 & TDEF_F_SERIAL_IGNORE) ? SERIAL_IGNORE : 0) |
                                           ((w0 & TDEF_F_SERIAL_TRANSPARENT) ? SERIAL_TRANSPARENT : 0));
  }
  switch (g_io_op) {
    case CHAN_OP_CLOSE:
      term_dev_control(d, 4);
      d->serial_open = 0;
      return;
    case CHAN_OP_WRITE: {
      size_t n = 0;
      if (uint8_t* text = term_write_text(&n); text != nullptr) serial_write(d, text, n);
      return;
    }
    case CHAN_OP_READ_RECORD:
      if (g_opt_tim_given && g_opt_tim == 0) term_dev_control(d, 10);
      [[fallthrough]];
    case CHAN_OP_READ:
      // serial_input takes no device argument, so the current terminal is set first.
      term_current_set(d);
      serial_input();
      return;
    case CHAN_OP_TERM_READ_KEY:
      term_current_set(d);
      term_read_key();
      return;
    default:
      return;
  }
}
