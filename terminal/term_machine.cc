// The terminal window's escape-sequence machine: a table of 57 rows of 256
// next states, built once, and one action per state. Each byte costs one
// lookup (state = table[state][byte]) and one switch on the new state.
//
// The table decides every fall-through: an argument out of range, or ESC
// followed by a byte that is not a command letter, leads to state 0 and the
// byte is printed; after a completed sequence the control bytes are
// recognised at once (the rows of step 4). A nested switch on prefixes
// would get these wrong, so the actions never look at earlier bytes.
#include <cstring>

#include "terminal/gui_settings.h"
#include "terminal/term_window.h"

// Runs terminal output through a state table and applies each result to the instance's cell grid.
// gui_term_build_escape_table must fill the table first; term_machine_feed then writes plain text
// straight into the grid and hands everything else to act. The helpers under act edit cells at the
// cursor, flag the touched rows in dirty, and reach the window through g_term_host callbacks, each
// checked for null before use. With two or more rows, the bottom one is a status line that line
// feeds and line shifts leave in place.
uint8_t g_term_escape_table[TERM_STATES][256];

// Indexed by the low four bits of a graphics character; convert_graphics also searches it
// backwards, so the sixteen values must stay distinct.
const uint8_t TERM_BOX_CP437[16] = {196, 179, 218, 191, 192, 217, 180, 195, 194, 193, 197, 178, 177, 176, 186, 205};

void gui_term_build_escape_table() {
  auto& t = g_term_escape_table;
  // Zero is the print state, so any pair not set below prints its byte. Row 0 must be complete
  // before steps 4 and 6 copy from it.
  std::memset(t, 0, sizeof t);
  // Step 2: the control bytes of row 0.
  t[0][0x00] = 32;
  t[0][0x07] = 33;
  t[0][0x08] = 34;
  t[0][0x09] = 35;
  t[0][0x0A] = 36;
  t[0][0x0D] = 37;
  t[0][0x1B] = 1;
  // Step 3: the command letters after ESC.
  for (int c = '1'; c <= '9'; ++c) t[1][c] = static_cast<uint8_t>(2 + c - '1');
  t[1]['R'] = 38;
  t[1]['C'] = 40;
  t[1]['F'] = 41;
  t[1]['B'] = 42;
  t[1]['S'] = 45;
  t[1]['W'] = 46;
  t[1]['G'] = 49;
  t[1]['P'] = 51;
  t[1]['['] = 52;
  t[1]['\\'] = 53;
  t[1]['O'] = 55;
  // Step 4: after a completed sequence a control byte acts at once.
  static const int kDone[] = {5,  6,  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32,
                              33, 34, 35, 36, 37, 38, 39, 40, 43, 44, 47, 48, 50, 51, 54, 56};
  // 0x1C bytes cover codes 0x00 to 0x1B, so ESC is included. Without this copy, a carriage return
  // right after a finished sequence would be printed as a character.
  for (int row : kDone) std::memcpy(t[row], t[0], 0x1C);
  // Step 5: argument rows.
  for (int b = 0x00; b <= 0x18; ++b) t[2][b] = 11;
  // Arguments are raw bytes, not digits. ESC '1' 5 10 passes through states 2, 11 and 12, setting
  // row 5 and then column 10; 0x83 is 131, the last of 132 columns.
  for (int b = 0x00; b <= 0x83; ++b) t[11][b] = 12;
  for (int b = 0; b <= 5; ++b) t[3][b] = static_cast<uint8_t>(13 + b);
  for (int b = 0; b <= 7; ++b) t[4][b] = static_cast<uint8_t>(19 + b);
  t[4][8] = 39;
  std::memset(t[7], 27, 256);
  for (int b = 0; b <= 9; ++b) t[8][b] = 28;
  for (int b = 0; b <= 10; ++b) t[9][b] = 29;
  // Mask and value may each be any byte, so even ESC is taken as data in these two rows.
  std::memset(t[10], 30, 256);
  std::memset(t[30], 31, 256);
  for (int b = 0x00; b <= 0x1F; ++b) t[41][b] = 43;
  for (int b = 0x00; b <= 0x1F; ++b) t[42][b] = 44;
  t[45][0] = t[45][1] = 47;
  t[46][0] = t[46][1] = 48;
  for (int b = 0; b <= 3; ++b) t[49][b] = 50;
  t[53][0] = t[53][1] = 54;
  t[55][0] = t[55][1] = 56;
  // Step 6: after ESC '[' bytes of 0x1C or more stay until a control byte.
  std::memset(t[52], 52, 256);
  // This must follow the memset, which would otherwise swallow the control bytes too and leave no
  // way out of state 52.
  std::memcpy(t[52], t[0], 0x1C);
}

namespace {

// The stride is grid_cols, not columns, so a change of column mode does not move cells. Nothing is
// range-checked here; callers must pass a row and column inside the grid.
inline TermCell* cell_at(TermInstance* t, int row, int col) { return t->cells + static_cast<size_t>(row) * t->grid_cols + col; }
inline void mark(TermInstance* t, int row) { t->dirty[row] = 1; }
inline void mark_all(TermInstance* t) { std::memset(t->dirty, 1, t->grid_rows); }

// Erased cells take the current attribute and colours, not the defaults the grid was created with.
inline TermCell blank(const TermInstance* t) { return TermCell{' ', t->attr, t->fg, t->bg}; }

// The end column is exclusive, and the caller must keep it within the row.
void blank_cells(TermInstance* t, int row, int from, int to) {
  const TermCell b = blank(t);
  TermCell* c = cell_at(t, row, 0);
  for (int i = from; i < to; ++i) c[i] = b;
  mark(t, row);
}

void blank_row(TermInstance* t, int row) { blank_cells(t, row, 0, t->columns); }

// Moves rows [from, to] one row up (dir 1) or down (dir -1) inside the
// grid; the freed row is blanked.
void shift_rows(TermInstance* t, int from, int to, int dir) {
  if (from > to) return;
  const size_t row_bytes = sizeof(TermCell) * t->grid_cols;
  if (dir > 0) {
    // Source and target overlap, hence memmove. For rows 0 to 23, 23 rows move up and row 23 is
    // blanked; when from equals to, nothing moves and the row is only blanked.
    std::memmove(cell_at(t, from, 0), cell_at(t, from + 1, 0), row_bytes * static_cast<size_t>(to - from));
    blank_row(t, to);
  } else {
    std::memmove(cell_at(t, from + 1, 0), cell_at(t, from, 0), row_bytes * static_cast<size_t>(to - from));
    blank_row(t, from);
  }
  for (int r = from; r <= to; ++r) mark(t, r);
  if (g_term_host != nullptr && g_term_host->scroll_hint != nullptr) {
    g_term_host->scroll_hint(g_term_host->context, from, to, dir);
  }
}

void host_beep(int kind) {
  if (g_term_host != nullptr && g_term_host->beep != nullptr) g_term_host->beep(g_term_host->context, kind);
}
void host_caret(int create) {
  if (g_term_host != nullptr && g_term_host->caret != nullptr) g_term_host->caret(g_term_host->context, create);
}
// A missing host or callback counts as no focus, so no caret is created then.
bool host_focus() {
  return g_term_host != nullptr && g_term_host->has_focus != nullptr && g_term_host->has_focus(g_term_host->context);
}
void host_fill(int from_row) {
  if (g_term_host != nullptr && g_term_host->fill_background != nullptr) {
    g_term_host->fill_background(g_term_host->context, from_row);
  }
}
void host_invalidate() {
  if (g_term_host != nullptr && g_term_host->invalidate != nullptr) g_term_host->invalidate(g_term_host->context);
}

// With 25 rows this gives 23, leaving row 24 as the status line. A single-row terminal has no
// status line and gives 0.
int last_region_row(const TermInstance* t) { return t->rows >= 2 ? t->rows - 2 : 0; }

void carriage_return(TermInstance* t) { t->cur_col = 0; }

// The column is kept. On the last scrolling row the text moves up if scrolling is on; with it off,
// the cursor just stays there.
void line_feed(TermInstance* t) {
  const int last = last_region_row(t);
  if (t->cur_row >= t->rows - 1 && t->rows >= 2) return;  // the status line
  if (t->cur_row < last) {
    ++t->cur_row;
  } else if (t->flags & TFLAG_SCROLL) {
    shift_rows(t, 0, last, 1);
  }
}

void print(TermInstance* t, uint8_t c) {
  if (t->capturing) {
    // One byte is kept back for the terminating zero; captured text beyond the limit is dropped
    // silently. Escape sequences still act during a capture, since only state 0 comes here.
    if (t->command_length < TERM_COMMAND_MAX - 1) {
      t->command[t->command_length++] = static_cast<char>(c);
      t->command[t->command_length] = 0;
    }
    return;
  }
  if (t->national != 0) c = term_national_out(t->national, c);
  if (t->cur_col < t->columns) {
    // Only the low four bits choose the glyph: 0x83 gives index 3, code 191. With own glyphs on,
    // the byte is stored as it came.
    if ((t->attr & TCELL_GRAPHICS) && !g_gui_own_glyphs) c = TERM_BOX_CP437[c & 15];
    *cell_at(t, t->cur_row, t->cur_col) = TermCell{c, t->attr, t->fg, t->bg};
    mark(t, t->cur_row);
    ++t->cur_col;
  } else {
    return;  // at the margin with wrap off: dropped
  }
  // The wrap happens as soon as the last column is filled. With wrap off, cur_col comes to rest at
  // columns, one past the last cell, so code that uses the cursor as a cell index must test for
  // that.
  if (t->cur_col >= t->columns && (t->flags & TFLAG_WRAP)) {
    carriage_return(t);
    line_feed(t);
  }
}

void tab(TermInstance* t) {
  // At least one cell is blanked even when starting on a tab stop: column 5 goes to 8, and column
  // 8 goes to 16.
  do {
    if (t->cur_col >= t->columns) return;
    const uint16_t row = t->cur_row;
    blank_cells(t, row, t->cur_col, t->cur_col + 1);
    ++t->cur_col;
    if (t->cur_col >= t->columns) {
      if (t->flags & TFLAG_WRAP) {
        carriage_return(t);
        line_feed(t);
      }
      return;  // a wrap, or the line's end, ends the tab
    }
  } while (t->cur_col % 8 != 0);
}

// Only the cursor moves and nothing is erased. Column 0 steps back to the end of the row above,
// and the top left corner stays put.
void backspace(TermInstance* t) {
  if (t->cur_col > 0) {
    --t->cur_col;
  } else if (t->cur_row > 0) {
    --t->cur_row;
    t->cur_col = static_cast<uint16_t>(t->columns - 1);
  }
}

void insert_line(TermInstance* t) {
  const int last = last_region_row(t);
  if (t->cur_row > last) return;  // the status line
  // With no row below to push down, blanking is enough, and no scroll hint is sent.
  if (t->cur_row == last) {
    blank_row(t, last);
  } else {
    shift_rows(t, t->cur_row, last, -1);
  }
  t->cur_col = 0;
}

void delete_line(TermInstance* t) {
  const int last = last_region_row(t);
  // Unlike insert_line, this also works on the status line, where it blanks that row alone.
  if (t->cur_row >= last) {
    blank_row(t, t->cur_row);
  } else {
    shift_rows(t, t->cur_row, last, 1);
  }
  t->cur_col = 0;
}

// Insert (dir 1) or delete (dir -1) one cell from the cursor to `end_row`'s
// last column, moving the cells between across line ends.
void shift_cells(TermInstance* t, int end_row, int dir) {
  if (t->cur_col >= t->columns) return;
  const int cols = t->columns;
  // The rows are treated as one run of cells. At 80 columns, row 2 column 79 is cell 239 and its
  // neighbour 240 is row 3 column 0; the at helper turns such numbers back into grid positions.
  const int first = t->cur_row * cols + t->cur_col;
  const int last = end_row * cols + cols - 1;
  if (first > last) return;
  auto at = [&](int i) { return cell_at(t, i / cols, i % cols); };
  if (dir > 0) {
    // Copying runs from the end towards the cursor so that each cell is read before it is
    // overwritten; deletion below runs the other way for the same reason.
    for (int i = last; i > first; --i) *at(i) = *at(i - 1);
    *at(first) = blank(t);
  } else {
    for (int i = first; i < last; ++i) *at(i) = *at(i + 1);
    *at(last) = blank(t);
  }
  for (int r = t->cur_row; r <= end_row; ++r) mark(t, r);
}

void clear_screen(TermInstance* t) {
  // The status line is cleared as well, since the loop covers all rows.
  for (int r = 0; r < t->rows; ++r) blank_row(t, r);
  if (t->flags & TFLAG_PAINTING) host_fill(0);
  t->cur_row = 0;
  t->cur_col = 0;
}

void caret_and_sound(TermInstance* t, int n) {
  switch (n) {
    case 0:
      host_caret(0);
      t->flags &= static_cast<uint8_t>(~TFLAG_CARET);
      break;
    case 1:
      if (host_focus()) {
        host_caret(1);
        t->flags |= TFLAG_CARET;
      }
      break;
    case 2:
      host_caret(0);
      host_fill(0);
      t->flags &= static_cast<uint8_t>(~(TFLAG_PAINTING | TFLAG_CARET));
      break;
    case 3:
      // Without focus the request changes nothing: the painting flag stays as it was. With focus
      // every row is marked, because cells may have changed while painting was off.
      if (host_focus()) {
        host_caret(1);
        t->flags |= TFLAG_PAINTING | TFLAG_CARET;
        mark_all(t);
        host_invalidate();
      }
      break;
    case 4: {
      // The swap affects only cells written from now on, and a second one restores the colours.
      const uint8_t f = t->fg;
      t->fg = t->bg;
      t->bg = f;
      break;
    }
    default:
      // The table admits arguments up to 9, so 5 to 9 become beep kinds 0 to 4; the bell byte uses
      // -1.
      host_beep(n - 5);
      break;
  }
}

void column_mode(TermInstance* t, bool wide) {
  // The switch is honoured only when the host reports a terminal menu. This test also guarantees a
  // host for the later calls here that use it directly.
  if (g_term_host == nullptr || g_term_host->has_terminal_menu == nullptr ||
      !g_term_host->has_terminal_menu(g_term_host->context)) {
    return;
  }
  if (g_term_host->menu_check_132 != nullptr) g_term_host->menu_check_132(g_term_host->context, wide ? 1 : 0);
  g_gui_settings.mode_132 = wide ? 1 : 0;
  const int want = wide ? 132 : 80;
  // On a grid 80 wide a request for 132 still gives 80 columns, although the setting records the
  // wide mode.
  t->columns = static_cast<uint16_t>(want < t->grid_cols ? want : t->grid_cols);
  t->view_cols = t->columns;
  // The cursor stays where it was but never beyond the new width.
  if (t->cur_col >= t->columns) t->cur_col = static_cast<uint16_t>(t->columns - 1);
  // Painting is turned off before the cells and the font change, and asked for again once both are
  // done.
  caret_and_sound(t, 2);
  const TermCell b = blank(t);
  for (size_t i = 0; i < static_cast<size_t>(t->grid_cols) * t->grid_rows; ++i) t->cells[i] = b;
  mark_all(t);
  // The font follows the new number of columns, whatever the autosize
  // setting.
  int changed = 0;
  // The new column count must already be set, because the font is chosen to fit it.
  gui_autosize_font(&changed);
  caret_and_sound(t, 3);
  if (g_term_host->repaint != nullptr) g_term_host->repaint(g_term_host->context);
}

void convert_graphics(TermInstance* t, int to_box) {
  for (size_t i = 0; i < static_cast<size_t>(t->grid_cols) * t->grid_rows; ++i) {
    TermCell& c = t->cells[i];
    if (!(c.attr & TCELL_GRAPHICS)) continue;
    if (to_box) {
      // Expects graphics codes, not box codes: 0x82 becomes 218, and the reverse search restores
      // 0x82. Cells without the graphics attribute are skipped.
      c.ch = TERM_BOX_CP437[c.ch & 15];
    } else {
      for (int k = 0; k < 16; ++k) {
        if (c.ch == TERM_BOX_CP437[k]) {
          c.ch = static_cast<uint8_t>(0x80 + k);
          break;
        }
      }
    }
  }
  mark_all(t);
}

void act(TermInstance* t, uint32_t state, uint8_t b) {
  switch (state) {
    case 0: print(t, b); break;
    case 5: insert_line(t); break;
    case 6: delete_line(t); break;
    // The table admits rows up to 24 whatever the window's size, so a row beyond the real height
    // is ignored here, and the column byte that follows is still taken as an argument.
    case 11: if (b < t->rows) t->cur_row = b; break;
    case 12: if (b < t->columns) t->cur_col = b; break;
    case 13: if (t->cur_row < last_region_row(t)) ++t->cur_row; break;
    case 14: if (t->cur_row > 0 && t->cur_row <= last_region_row(t)) --t->cur_row; break;
    case 15: if (t->cur_col + 1 < t->columns) ++t->cur_col; break;
    case 16: if (t->cur_col > 0) --t->cur_col; break;
    // Cursor up with reverse scroll: on the top row a blank line is inserted instead, which also
    // returns the cursor to column 0.
    case 17:
      if (t->cur_row == 0) {
        insert_line(t);
      } else if (t->cur_row <= last_region_row(t)) {
        --t->cur_row;
      }
      break;
    case 18: t->cur_row = 0; t->cur_col = 0; break;
    case 19: clear_screen(t); break;
    case 20: if (t->cur_col < t->columns) blank_cells(t, t->cur_row, t->cur_col, t->columns); break;
    case 21:
      if (t->cur_col < t->columns) blank_cells(t, t->cur_row, t->cur_col, t->columns);
      for (int r = t->cur_row + 1; r < t->rows; ++r) blank_row(t, r);
      if (t->flags & TFLAG_PAINTING) host_fill(t->cur_row + 1);
      break;
    case 22:
      for (int r = 0; r < t->rows; ++r) {
        TermCell* c = cell_at(t, r, 0);
        for (int i = 0; i < t->columns; ++i) {
          // Cells with the shade attribute survive, so protected text stays while the rest is
          // blanked.
          if (!(c[i].attr & TCELL_SHADE)) c[i] = blank(t);
        }
        mark(t, r);
      }
      break;
    case 23: shift_cells(t, t->cur_row, 1); break;
    case 24:
      if (t->cur_row <= last_region_row(t)) shift_cells(t, last_region_row(t), 1);
      host_invalidate();
      break;
    case 25: shift_cells(t, t->cur_row, -1); break;
    case 26:
      if (t->cur_row <= last_region_row(t)) shift_cells(t, last_region_row(t), -1);
      host_invalidate();
      break;
    case 27: t->attr = b; break;
    case 28: caret_and_sound(t, b); break;
    case 29: if (b <= 9) t->national = b; break;
    case 30: t->mask = b; break;
    // Only bits set in the mask change: attribute 0x0F with mask 0x03 and value 0x01 becomes 0x0D.
    case 31: t->attr = static_cast<uint8_t>((t->attr & ~t->mask) | (b & t->mask)); break;
    case 32: break;
    case 33: host_beep(-1); break;
    case 34: backspace(t); break;
    case 35: tab(t); break;
    case 36: line_feed(t); break;
    case 37: carriage_return(t); break;
    case 38:
      if (g_term_host != nullptr && g_term_host->repaint != nullptr) g_term_host->repaint(g_term_host->context);
      break;
    case 39:
      // Waiting keys are discarded by moving the read position up to the write position; the count
      // must be zeroed with it.
      t->key_read = t->key_write;
      t->keys_waiting = 0;
      break;
    case 40:
      if (g_term_host != nullptr && g_term_host->copy_selection != nullptr) {
        g_term_host->copy_selection(g_term_host->context);
      }
      break;
    case 43: t->fg = b; break;
    case 44: t->bg = b; break;
    case 47:
      t->flags = static_cast<uint8_t>(b ? (t->flags | TFLAG_SCROLL) : (t->flags & ~TFLAG_SCROLL));
      break;
    case 48:
      t->flags = static_cast<uint8_t>(b ? (t->flags | TFLAG_WRAP) : (t->flags & ~TFLAG_WRAP));
      break;
    case 50:
      if (b == 0) t->attr &= static_cast<uint8_t>(~TCELL_GRAPHICS);
      if (b == 1) t->attr |= TCELL_GRAPHICS;
      if (b == 2 || b == 3) t->mouse_actions = static_cast<uint8_t>(b - 2);
      break;
    case 51:
      if (g_term_host != nullptr && g_term_host->system_colours != nullptr) {
        g_term_host->system_colours(g_term_host->context, &g_term_colours[16]);
      }
      break;
    // Runs for each byte after ESC '[' until a control byte, so digits and punctuation are ignored
    // and just h and l switch the width.
    case 52:
      if (b == 'h') column_mode(t, true);
      if (b == 'l') column_mode(t, false);
      break;
    case 54: convert_graphics(t, b); break;
    case 56:
      if (b == 1) {
        t->capturing = 1;
      } else {
        t->capturing = 0;
        term_open_capture(t);
      }
      break;
    default: break;  // waiting for the next byte
  }
}

}  // namespace

void term_machine_feed(TermInstance* t, const uint8_t* bytes, size_t length) {
  // The state comes from the instance, so a sequence may be split between two calls.
  uint32_t state = t->escape_state;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    state = g_term_escape_table[state][b];
    // Plain text takes the short road: most bytes are printed.
    if (state == 0 && !t->capturing && t->national == 0 && t->cur_col + 1 < t->columns &&
        !(t->attr & TCELL_GRAPHICS)) {
      *cell_at(t, t->cur_row, t->cur_col) = TermCell{b, t->attr, t->fg, t->bg};
      // The last column is left to act, because print must wrap there: at 80 columns, cursor
      // columns 0 to 78 come this way.
      t->dirty[t->cur_row] = 1;
      ++t->cur_col;
      continue;
    }
    t->escape_state = state;
    act(t, state, b);
  }
  // The short road skips the store above, so without this line the next call would resume from an
  // outdated state.
  t->escape_state = state;
}
