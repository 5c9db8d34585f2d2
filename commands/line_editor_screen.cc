// The full-screen line editor on the console terminal, drawn with the
// terminal's own writes (terminal/term_edit_output.cc).
//
// Screen layout: the text occupies the rows from the start row down to the
// last row of the terminal (or of the text window in window mode). Text
// row 0 shows the first U = columns - 5 characters (line number, blank,
// text); every further row shows six blanks and the next C = U - 6
// characters. `first` is the text row drawn on the start row; the view
// scrolls when the cursor leaves the rows below the start row. Every row is
// written whole (padded with blanks to the column count), so a row never
// keeps characters of an earlier, longer text.
//
// Geometry always comes from the device: scrolling happens at the device's
// (or window's) last row, never at a fixed row, and the insert marker sits
// in the two columns before the right edge.
#include <cstring>
#include <vector>

#include "files/console.h"
#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/decode.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_verbs.h"
#include "commands/line_editor.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr int MIN_WIDTH = 8;  // U below this: the terminal is too small
constexpr int MIN_ROWS = 2;
constexpr uint32_t TEXT_START = 6;  // behind the line number and its blank
constexpr uint32_t NUMBER_INDENT = 6;
constexpr uint32_t FIRST_ROW_PAD = 5;
constexpr int CLEAR_WIDTH_MAX = 148;
constexpr int TAB_STEP = 5;
constexpr int DEFAULT_ROWS = 24;
constexpr int DEFAULT_COLUMNS = 80;

// CTL codes of the keys the editor knows.
enum : int32_t {
  KEY_F1 = 1,
  KEY_F3 = 3,
  KEY_F4 = 4,
  KEY_F5 = 5,
  KEY_F6 = 6,
  KEY_F9 = 9,
  KEY_RIGHT = -1,
  KEY_LEFT = -2,
  KEY_DOWN = -3,
  KEY_UP = -4,
  KEY_BACKSPACE = -5,
  KEY_DELETE = -6,
  KEY_INSERT = -7,
  KEY_LINE_INSERT = -8,
  KEY_LINE_DELETE = -9,
  KEY_ERASE = -10,
  KEY_TAB = -12,
  KEY_BACK_TAB = -13,
  KEY_HOME = -14,
  KEY_PAGE_DOWN = -16,
  KEY_PAGE_UP = -17,
  KEY_END_EDIT = 0x10000,  // Enter and every key without an action
  KEY_ESCAPE = 0x10001,
  KEY_IGNORED = 0x10002,
};

int s_columns = DEFAULT_COLUMNS;  // of the terminal being edited on

bool default_output_position(DeviceEntry* device, int* row, int* column) {
  if (device == nullptr || device->driver != con_device_driver) return false;
  return con_screen_position(device, row, column);
}

// ---- the editor ------------------------------------------------------------------

struct Editor {
  EditText t;
  uint32_t text_offset;  // of t.bytes in the string work area
  uint8_t* saved = nullptr;
  uint32_t saved_len = 0;
  DeviceEntry* device = nullptr;
  bool window = false;
  int rows = 0;     // of the screen or window
  int columns = 0;
  int width = 0;    // U
  int cont = 0;     // C
  int start_row = 0;
  int first = 0;    // text row shown on the start row
  uint32_t pos = 0;
  bool insert = false;
  bool help_shown = false;
  int drawn = 0;    // screen rows from the start row that may show text

  int last_row() const { return rows - 1; }
  int visible() const { return rows - start_row; }
  int row_of(uint32_t p) const {
    return p < static_cast<uint32_t>(width) ? 0 : 1 + static_cast<int>((p - width) / static_cast<uint32_t>(cont));
  }
  uint32_t row_start(int r) const { return r == 0 ? 0 : static_cast<uint32_t>(width + (r - 1) * cont); }
  int col_of(uint32_t p) const {
    const int r = row_of(p);
    return r == 0 ? static_cast<int>(p) : static_cast<int>(NUMBER_INDENT + (p - row_start(r)));
  }
  // The offset shown at column `col` of text row r (a column inside the
  // indent of a continuation row counts as its first text column).
  uint32_t offset_at(int r, int col) const {
    if (r == 0) return static_cast<uint32_t>(col);
    if (col < static_cast<int>(NUMBER_INDENT)) col = NUMBER_INDENT;
    if (col >= static_cast<int>(NUMBER_INDENT) + cont) col = static_cast<int>(NUMBER_INDENT) + cont - 1;
    return row_start(r) + static_cast<uint32_t>(col - static_cast<int>(NUMBER_INDENT));
  }
  int rows_needed() const {
    const int text_rows = t.len == 0 ? 1 : row_of(t.len - 1) + 1;
    const int cursor_rows = row_of(pos) + 1;
    return text_rows > cursor_rows ? text_rows : cursor_rows;
  }
};

void cursor_to(int row, int column) { term_cursor_to(row, column); }

// Draws text row first + i on screen row start_row + i.
void draw_row(Editor& e, int i) {
  const int r = e.first + i;
  cursor_to(e.start_row + i, 0);
  const uint32_t from = e.row_start(r);
  if (r == 0) {
    const uint32_t n = e.t.len < static_cast<uint32_t>(e.width) ? e.t.len : static_cast<uint32_t>(e.width);
    edit_put_row(true, e.t.bytes, n);
  } else if (from < e.t.len) {
    const uint32_t left = e.t.len - from;
    edit_put_row(false, e.t.bytes + from, left < static_cast<uint32_t>(e.cont) ? left : static_cast<uint32_t>(e.cont));
  } else {
    edit_put_row(false, nullptr, 0);
  }
}

// Redraws from screen row i down to the last row that shows text now or
// showed text before (rows below the text are left alone).
void draw_from(Editor& e, int i) {
  int now = e.rows_needed() - e.first;
  if (now > e.visible()) now = e.visible();
  const int limit = now > e.drawn ? now : e.drawn;
  for (; i < limit; ++i) draw_row(e, i);
  e.drawn = now;
}

// Draws from the text row of offset p to the bottom.
void draw_from_offset(Editor& e, uint32_t p) {
  const int i = e.row_of(p) - e.first;
  draw_from(e, i < 0 ? 0 : i);
}

void bell() { term_put_mnemonic("RB"); }

// The view moves one row further: the screen scrolls up at its last row.
void scroll_up(Editor& e) {
  cursor_to(e.last_row(), 0);
  term_put_mnemonic("LF");
  ++e.first;
  draw_row(e, e.visible() - 1);
  e.drawn = e.visible();
}

// The view moves one row back: a row is inserted on the start row and the
// row pushed below the last row is deleted there.
void scroll_down(Editor& e) {
  cursor_to(e.start_row, 0);
  term_put_mnemonic("LI");
  cursor_to(e.last_row(), 0);
  term_put_mnemonic("LD");
  --e.first;
  draw_row(e, 0);
  if (e.visible() > 1) draw_row(e, e.visible() - 1);
  e.drawn = e.visible();
}

void keep_cursor_visible(Editor& e) {
  const int r = e.row_of(e.pos);
  while (r - e.first >= e.visible()) scroll_up(e);
  while (r < e.first) scroll_down(e);
}

bool grow(Editor& e, uint32_t extra) {
  if (e.t.len + extra > STRING_MAX_LEN || g_strarea_limit - g_strarea_top < extra) {
    err_raise(33);
    return false;
  }
  g_strarea_top += extra;
  e.t.len += extra;
  return true;
}

void shrink(Editor& e, uint32_t fewer) {
  e.t.len -= fewer;
  g_strarea_top -= fewer;
}

void restore_saved(Editor& e) {
  g_strarea_top = e.text_offset;
  e.t.len = 0;
  grow(e, e.saved_len);
  std::memcpy(e.t.bytes, e.saved, e.saved_len);
}

void type_char(Editor& e, uint8_t c) {
  if (e.insert || e.pos >= e.t.len) {
    const uint32_t old = e.t.len;
    if (!grow(e, 1)) return;
    std::memmove(e.t.bytes + e.pos + 1, e.t.bytes + e.pos, old - e.pos);
  }
  e.t.bytes[e.pos] = c;
  if (e.insert) {
    draw_from_offset(e, e.pos);
  } else {
    cursor_to(e.start_row + e.row_of(e.pos) - e.first, e.col_of(e.pos));
    term_edit_write(&c, 1);
  }
  ++e.pos;
}

// The key read with channel operation 24, mapped to the editor's codes:
// the character (code 0) or KEY_END_EDIT / KEY_ESCAPE / a CTL code.
int32_t read_key(uint8_t* ch) {
  term_put_mnemonic("CN");
  g_ctl_value = 0;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_TERM_READ_KEY);
  if (g_escape_pending) return KEY_ESCAPE;
  if (status != 0) {
    // A terminal that cannot read keys ends the edit as ESCAPE would.
    g_escape_pending = 1;
    return KEY_ESCAPE;
  }
  uint16_t n;
  std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
  const int32_t ctl = g_ctl_value;
  if (ctl != 0) return ctl;
  if (n == 0) return KEY_END_EDIT;
  *ch = g_io_buffer[g_cur_key_len + 2];
  // Control characters: the editing keys their help names, Enter ends.
  switch (*ch) {
    case '\r':
    case '\n': return KEY_END_EDIT;
    case 0x05: return KEY_ERASE;  // ^E
    case 0x18:                    // ^X
    case 0x1B:                    // the escape key alone
      g_escape_pending = 1;
      return KEY_ESCAPE;
    case 0x09: return KEY_TAB;
    case 0x08:
    case 0x7F: return KEY_BACKSPACE;
    default: return *ch < 0x20 ? KEY_IGNORED : 0;
  }
}

// Releases the private copy, restores the channel and clears the
// statement's terminal options however the editor ends.
struct EditorExit {
  Editor* e;
  uint32_t previous_channel;
  uint8_t paging;
  ~EditorExit() {
    mem_free(e->saved);
    e->saved = nullptr;
    g_opt_len = 0;
    g_opt_tim = 0;
    g_opt_tim_given = 0;
    g_term_raw_io = 0;
    g_paging_on = paging;
    ErrGuard guard;
    chan_select(previous_channel);
  }
};

// Geometry of the console terminal or the current text window; false
// when the editor cannot run there (the bell has sounded).
bool set_geometry(Editor& e) {
  e.device = g_cur_device;
  e.window = e.device != nullptr && e.device->window_mode != 0 && g_windows_on != 0;
  if (e.window) {
    int cursor_row = 0, rows = 0, width = 0;
    if (g_edit_window_geometry == nullptr || !g_edit_window_geometry(&cursor_row, &rows, &width)) {
      err_raise(ERR_NOT_AVAILABLE);
      return false;
    }
    e.rows = rows;
    e.columns = width;
    e.width = width - 4;
    e.start_row = cursor_row;
  } else {
    // Asked first: the device's geometry may be refreshed by the question.
    int row = 0, column = 0;
    const bool known = g_term_output_position(e.device, &row, &column);
    e.rows = e.device != nullptr && e.device->term_rows != 0 ? e.device->term_rows : DEFAULT_ROWS;
    e.columns = e.device != nullptr && e.device->term_columns != 0 ? e.device->term_columns : DEFAULT_COLUMNS;
    // A terminal that cannot tell where its cursor is: start on the last
    // row, where writing a new row scrolls the screen as expected.
    e.start_row = known ? row : e.rows - 1;
    e.width = e.columns - static_cast<int>(FIRST_ROW_PAD);
  }
  if (e.start_row < 0) e.start_row = 0;
  if (e.start_row > e.rows - 1) e.start_row = e.rows - 1;
  s_columns = e.columns;
  if (e.width < MIN_WIDTH || e.rows < MIN_ROWS) {
    bell();
    g_escape_pending = 1;
    return false;
  }
  e.cont = e.width - static_cast<int>(NUMBER_INDENT);
  return true;
}

void show_help(Editor& e) {
  term_put_mnemonic("CS");
  edit_show_keys_help();
  e.help_shown = true;
}

// F9, and any key after the help screen: redraw (from the top of the
// screen after the help screen).
void redraw(Editor& e) {
  if (e.help_shown) {
    e.help_shown = false;
    term_put_mnemonic("CS");
    e.start_row = 0;
    e.first = 0;
    e.drawn = 0;
  }
  draw_from(e, 0);
}

// Acts on one key; false when editing ends.
bool act(Editor& e, int32_t key, uint8_t ch) {
  if (e.help_shown && key != KEY_ESCAPE) {
    redraw(e);
    return true;
  }
  if (key != KEY_INSERT && key != 0 && e.insert) {
    e.insert = false;
    edit_show_insert_mode(0);
  }
  switch (key) {
    case 0: type_char(e, ch); return true;
    case KEY_IGNORED: bell(); return true;
    case KEY_ESCAPE:
    case KEY_F4:
      // The abandoned text goes from the screen too: the line is shown as
      // it stays stored.
      restore_saved(e);
      if (e.pos > e.t.len) e.pos = e.t.len;
      redraw(e);
      return false;
    case KEY_F1:
    case KEY_PAGE_DOWN: {
      const int last_text_row = e.rows_needed() - 1;
      if (last_text_row < e.first + e.visible()) {
        bell();
        return true;
      }
      const int step = e.visible();
      e.first += step;
      const int r = e.row_of(e.pos) + step;
      e.pos = e.offset_at(r, e.col_of(e.pos));
      if (e.pos > e.t.len) e.pos = e.t.len;
      draw_from(e, 0);
      return true;
    }
    case KEY_F3:
    case KEY_PAGE_UP: {
      if (e.first == 0) {
        bell();
        return true;
      }
      const int step = e.first < e.visible() ? e.first : e.visible();
      e.first -= step;
      const int r = e.row_of(e.pos) - step;
      e.pos = r < 0 ? TEXT_START : e.offset_at(r, e.col_of(e.pos));
      if (e.pos > e.t.len) e.pos = e.t.len;
      draw_from(e, 0);
      return true;
    }
    case KEY_F5:
      restore_saved(e);
      e.pos = e.t.len < TEXT_START ? e.t.len : TEXT_START;
      e.first = 0;
      edit_clear_rows(e.start_row, e.start_row + e.drawn - 1, e.columns);
      e.drawn = 0;
      draw_from(e, 0);
      return true;
    case KEY_F6: show_help(e); return true;
    case KEY_F9: redraw(e); return true;
    case KEY_RIGHT:
      if (e.pos >= e.t.len) {
        if (!grow(e, 1)) return true;
        e.t.bytes[e.t.len - 1] = ' ';
      }
      ++e.pos;
      return true;
    case KEY_LEFT:
    case KEY_BACKSPACE:
      if (e.pos == 0) {
        bell();
      } else {
        --e.pos;
      }
      return true;
    case KEY_DOWN: {
      const uint32_t to = e.offset_at(e.row_of(e.pos) + 1, e.col_of(e.pos));
      if (to >= e.t.len) {
        bell();
      } else {
        e.pos = to;
      }
      return true;
    }
    case KEY_UP: {
      const int r = e.row_of(e.pos);
      if (r == 0) {
        bell();
      } else {
        e.pos = e.offset_at(r - 1, e.col_of(e.pos));
      }
      return true;
    }
    case KEY_DELETE:
      if (e.pos >= e.t.len) {
        bell();
      } else if (e.pos + 1 == e.t.len) {
        // The last character is blanked and the cursor moves left.
        e.t.bytes[e.pos] = ' ';
        draw_from_offset(e, e.pos);
        if (e.pos > 0) --e.pos;
      } else {
        std::memmove(e.t.bytes + e.pos, e.t.bytes + e.pos + 1, e.t.len - e.pos - 1);
        shrink(e, 1);
        draw_from_offset(e, e.pos);
      }
      return true;
    case KEY_INSERT:
      e.insert = !e.insert;
      edit_show_insert_mode(e.insert ? 1 : 0);
      return true;
    case KEY_LINE_INSERT: {
      const uint32_t at = e.row_start(e.row_of(e.pos));
      const uint32_t old = e.t.len;
      if (!grow(e, static_cast<uint32_t>(e.cont))) return true;
      std::memmove(e.t.bytes + at + e.cont, e.t.bytes + at, old - at);
      std::memset(e.t.bytes + at, ' ', static_cast<size_t>(e.cont));
      draw_from_offset(e, at);
      return true;
    }
    case KEY_LINE_DELETE: {
      const uint32_t at = e.row_start(e.row_of(e.pos));
      if (at >= e.t.len) {
        bell();
        return true;
      }
      const uint32_t n = e.t.len - at < static_cast<uint32_t>(e.cont) ? e.t.len - at : static_cast<uint32_t>(e.cont);
      std::memmove(e.t.bytes + at, e.t.bytes + at + n, e.t.len - at - n);
      shrink(e, n);
      if (e.pos > e.t.len) e.pos = e.t.len;
      draw_from_offset(e, at);
      return true;
    }
    case KEY_ERASE: {
      const int r = e.row_of(e.pos);
      const uint32_t row_end = e.row_start(r) + static_cast<uint32_t>(r == 0 ? e.width : e.cont);
      const uint32_t end = row_end < e.t.len ? row_end : e.t.len;
      if (e.pos < end) {
        std::memmove(e.t.bytes + e.pos, e.t.bytes + end, e.t.len - end);
        shrink(e, end - e.pos);
        draw_from_offset(e, e.pos);
      }
      return true;
    }
    case KEY_TAB:
      if (e.pos + TAB_STEP > e.t.len) {
        bell();
      } else {
        e.pos += TAB_STEP;
      }
      return true;
    case KEY_BACK_TAB:
      if (e.pos < TEXT_START + TAB_STEP) {
        bell();
      } else {
        e.pos -= TAB_STEP;
      }
      return true;
    case KEY_HOME: {
      const uint32_t row_first = e.row_start(e.row_of(e.pos));
      if (e.pos == 0) {
        e.pos = e.t.len;
      } else if (e.pos != row_first) {
        e.pos = row_first;
      } else {
        e.pos = 0;
      }
      return true;
    }
    default: return false;  // Enter and every key without an action
  }
}

}  // namespace

bool (*g_term_output_position)(DeviceEntry*, int*, int*) = default_output_position;
bool (*g_edit_window_geometry)(int*, int*, int*) = nullptr;

void term_put_mnemonic(const char* two) {
  const uint8_t seq[] = {MNE_ESC, static_cast<uint8_t>(two[0]), static_cast<uint8_t>(two[1])};
  term_edit_write(seq, sizeof seq);
}

void edit_put_row(bool first_row, const uint8_t* text, uint32_t n) {
  const uint32_t columns = static_cast<uint32_t>(s_columns);
  std::vector<uint8_t> row;
  row.reserve(3 + columns + NUMBER_INDENT + n);
  row.insert(row.end(), {MNE_ESC, 'C', 'O'});
  if (!first_row) row.insert(row.end(), NUMBER_INDENT, ' ');
  if (n > 0) row.insert(row.end(), text, text + n);
  // Blanks to the right edge: at least the first row's five behind a full
  // row, and whatever an earlier, longer text left on the row.
  const uint32_t used = (first_row ? 0 : NUMBER_INDENT) + n;
  row.insert(row.end(), used < columns ? columns - used : 0, ' ');
  term_edit_write(row.data(), static_cast<uint32_t>(row.size()));
}

void edit_clear_rows(int first_row, int last_row, int width) {
  if (width > CLEAR_WIDTH_MAX) width = CLEAR_WIDTH_MAX;
  if (width < 0) width = 0;
  std::vector<uint8_t> out = {MNE_ESC, 'C', 'O'};
  out.insert(out.end(), static_cast<size_t>(width), ' ');
  for (int r = first_row; r <= last_row; ++r) {
    term_cursor_to(r, 0);
    term_edit_write(out.data(), static_cast<uint32_t>(out.size()));
  }
}

void edit_show_keys_help() {
  struct Row {
    const char* left;   // at column 20, or the whole row from column 0
    const char* right;  // at column 50, or null
  };
  static const Row rows[] = {
      {" ***  LIST OF EDIT KEYS", nullptr},
      {"", nullptr},
      {"           A) FUNCTION  KEYS  :", nullptr},
      {"", nullptr},
      {"F1 - Page Down", "F3 - Page Up"},
      {"F4 - End", "F5 - Undo"},
      {"F6 - Help", "F9 - Reprint Statement"},
      {"", nullptr},
      {"           B) EDITING  KEYS   :", nullptr},
      {"", nullptr},
      {"Cursor Up", "Cursor Down"},
      {"Cursor Left", "Cursor Right"},
      {"Page Up", "Page Down"},
      {"Tab / Back Tab", "Home"},
      {"Enter (CR)", "Erase (^E)"},
      {"Character Delete", "Character Insert"},
      {"Line Delete", "Line Insert"},
      {"Escape(^x)", ""},
      {"", nullptr},
      {"", nullptr},
      {" ***  Hit any key to continue.", nullptr},
  };
  constexpr size_t LEFT_COLUMN = 20, RIGHT_COLUMN = 50;
  term_cursor_to(2, 0);
  for (const Row& r : rows) {
    std::vector<uint8_t> line;
    if (r.right == nullptr) {
      line.insert(line.end(), r.left, r.left + std::strlen(r.left));
    } else {
      line.assign(LEFT_COLUMN, ' ');
      line.insert(line.end(), r.left, r.left + std::strlen(r.left));
      if (*r.right != 0) {
        if (line.size() < RIGHT_COLUMN) line.resize(RIGHT_COLUMN, ' ');
        line.insert(line.end(), r.right, r.right + std::strlen(r.right));
      }
    }
    line.insert(line.end(), {MNE_ESC, 'L', 'F'});
    term_edit_write(line.data(), static_cast<uint32_t>(line.size()));
  }
}

void edit_show_insert_mode(int on) {
  const DeviceEntry* dev = g_cur_device;
  if (dev != nullptr && dev->window_mode != 0 && g_windows_on != 0) {
    term_show_insert_marker(on);
    return;
  }
  // The two columns before the right edge of row 0.
  const int column = s_columns - 2 > 0 ? s_columns - 2 : 0;
  uint8_t seq[2 + 3 + 1 + 2] = {MNE_ESC, MNE_ADDRESS};
  uint32_t n = 2 + term_put_coordinate(column, seq + 2);
  seq[n++] = 0;
  seq[n++] = on ? '<' : ' ';
  seq[n++] = on ? '>' : ' ';
  term_edit_write(seq, n);
}

void prog_edit_line(uint8_t* text, uint32_t* len) {
  Editor e;
  e.t = EditText{text, *len};
  e.text_offset = static_cast<uint32_t>(text - val_addr(0));
  const uint32_t previous = chan_select(0);
  if (g_result_is_error) {
    err_raise(static_cast<int>(previous));
    return;
  }
  EditorExit exit_guard{&e, previous, g_paging_on};
  g_paging_on = 0;
  if (!set_geometry(e)) return;
  e.saved_len = *len;
  e.saved = static_cast<uint8_t*>(mem_alloc(*len + 1));
  if (e.saved == nullptr) {
    err_raise(33);
    return;
  }
  std::memcpy(e.saved, text, *len);
  e.pos = e.t.len < TEXT_START ? e.t.len : TEXT_START;

  // Room for the whole text below the start row: scroll at the last row.
  int short_by = e.rows_needed() - e.visible();
  if (short_by > e.start_row) short_by = e.start_row;
  if (short_by > 0) {
    cursor_to(e.last_row(), 0);
    for (int i = 0; i < short_by; ++i) term_put_mnemonic("LF");
    e.start_row -= short_by;
  }
  draw_from(e, 0);

  for (;;) {
    keep_cursor_visible(e);
    if (!e.help_shown) cursor_to(e.start_row + e.row_of(e.pos) - e.first, e.col_of(e.pos));
    uint8_t ch = 0;
    const int32_t key = read_key(&ch);
    if (!act(e, key, ch)) break;
  }

  // Leaving: the marker goes, and the cursor moves to the row below the
  // last text row shown (a new row at the bottom scrolls the screen).
  if (e.insert) e.insert = false;
  edit_show_insert_mode(0);
  int last_shown = e.rows_needed() - 1 - e.first;
  if (last_shown > e.visible() - 1) last_shown = e.visible() - 1;
  if (last_shown < 0) last_shown = 0;
  cursor_to(e.start_row + last_shown, 0);
  term_put_mnemonic("LF");
  term_put_mnemonic("CN");
  *len = e.t.len;
}
