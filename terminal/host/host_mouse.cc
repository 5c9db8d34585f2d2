// The mouse of the terminal window: a left drag selects cells (runs of
// text, or rectangles with `smartcopy`), the copy goes to the in-process
// clipboard and to the host terminal's through OSC 52.
#include <cstring>

#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"

// Turns the host's mouse reports into a cell selection on the current terminal instance and copies
// that selection out. A press sets the anchor, motion repaints the selected attribute, and the
// release fixes the end and a nonzero length, or falls back to a click. That length is what lets a
// later copy run, and copying clears it again. Highlighting only changes cell attributes and marks
// rows dirty; the renderer draws them with its next frame.
HostMouseSettings g_host_mouse;
std::string g_host_clipboard;

namespace {

// Set only by a press inside the grid, so motion or a release after a press outside cannot use an
// old anchor.
bool s_selecting = false;

// Rows are grid_cols apart in memory, while callers walk only the visible columns.
TermCell* cell(TermInstance* t, int row, int col) {
  return t->cells + static_cast<size_t>(row) * t->grid_cols + col;
}

// Whether (row, col) lies in the selection from the anchor to (erow, ecol).
bool selected(const TermInstance* t, int row, int col, int erow, int ecol) {
  const int arow = t->sel_anchor[1], acol = t->sel_anchor[0];
  // Only a drag that ends after its anchor in reading order selects; ending on the anchor cell
  // selects nothing.
  if (erow < arow || (erow == arow && ecol <= acol)) return false;
  if (g_host_mouse.smartcopy) {
    // The end may lie left of the anchor on a lower row: anchor column 10 and end column 4 give
    // columns 4 to 10.
    const int c0 = std::min(acol, ecol), c1 = std::max(acol, ecol);
    return row >= arow && row <= erow && col >= c0 && col <= c1;
  }
  // Cells are numbered in reading order, both ends included: with 80 columns, row 2 column 70 to
  // row 3 column 5 is 230 to 245.
  const long at = static_cast<long>(row) * t->columns + col;
  return at >= static_cast<long>(arow) * t->columns + acol && at <= static_cast<long>(erow) * t->columns + ecol;
}

// Visits the whole visible grid, so cells that a shrinking drag leaves behind lose the mark too.
// Only rows that change become dirty.
void highlight_to(TermInstance* t, int erow, int ecol) {
  for (int r = 0; r < t->rows; ++r) {
    for (int c = 0; c < t->columns; ++c) {
      TermCell* x = cell(t, r, c);
      const uint8_t want = selected(t, r, c, erow, ecol) ? TCELL_SELECTED : 0;
      if ((x->attr & TCELL_SELECTED) != want) {
        x->attr = static_cast<uint8_t>((x->attr & ~TCELL_SELECTED) | want);
        t->dirty[r] = 1;
      }
    }
  }
}

void clear_selection(TermInstance* t) {
  for (int r = 0; r < t->rows; ++r) {
    for (int c = 0; c < t->columns; ++c) {
      TermCell* x = cell(t, r, c);
      if (x->attr & TCELL_SELECTED) {
        x->attr &= static_cast<uint8_t>(~TCELL_SELECTED);
        t->dirty[r] = 1;
      }
    }
  }
  t->selection_length = 0;
}

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void host_mouse_event(int button, bool motion, bool release, int column, int row, uint8_t) {
  TermInstance* t = g_term_instance;
  if (t == nullptr) return;
  // Clamped so that a drag past the border stays on the edge cell.
  const int col = std::min(std::max(column, 0), t->columns - 1);
  const int r = std::min(std::max(row, 0), t->rows - 1);
  if (button == 2 && release) {
    host_click_right();
    return;
  }
  if (button == 3 && motion) {
    host_click_moved();
    return;
  }
  if (button != 0) return;
  if (!motion && !release) {
    host_click_press(host_now_ms());
    if (t->selection_length > 0) clear_selection(t);
    // Tests the unclamped position: a press outside drops the old selection but starts no new one.
    if (column < 0 || row < 0 || column >= t->columns || row >= t->rows) return;
    t->sel_anchor[0] = t->last_pointer[0] = static_cast<uint16_t>(col);
    t->sel_anchor[1] = t->last_pointer[1] = static_cast<uint16_t>(r);
    s_selecting = true;
  } else if (motion && s_selecting) {
    highlight_to(t, r, col);
    t->last_pointer[0] = static_cast<uint16_t>(col);
    t->last_pointer[1] = static_cast<uint16_t>(r);
  } else if (release && s_selecting) {
    s_selecting = false;
    t->sel_end[0] = static_cast<uint16_t>(col);
    t->sel_end[1] = static_cast<uint16_t>(r);
    const int arow = t->sel_anchor[1], acol = t->sel_anchor[0];
    long length = 0;
    if (r > arow || (r == arow && col > acol)) {
      if (g_host_mouse.smartcopy) {
        // A zero difference counts as 1, or a rectangle one column wide would get length 0 and
        // pass for a click: rows 2 to 4 in one column give 1 * 2 = 2.
        const int dc = std::abs(col - acol), dr = r - arow;
        length = static_cast<long>(dc == 0 ? 1 : dc) * (dr == 0 ? 1 : dr);
      } else {
        length = (col - acol) + static_cast<long>(t->columns) * (r - arow);
      }
    }
    if (length > 0) {
      // The release may be at a cell no motion reported, so the highlight is brought up to the
      // final end.
      highlight_to(t, r, col);
      t->selection_length = static_cast<uint32_t>(length);
    } else {
      clear_selection(t);
      host_click_release(col, r, host_now_ms());
    }
  }
}

void gui_term_copy_selection() {
  TermInstance* t = g_term_instance;
  if (t == nullptr || t->selection_length == 0) return;
  std::string text;
  const int arow = t->sel_anchor[1], acol = t->sel_anchor[0];
  const int erow = t->sel_end[1], ecol = t->sel_end[0];
  if (g_host_mouse.smartcopy) {
    const int c0 = std::min(acol, ecol), c1 = std::max(acol, ecol);
    for (int r = arow; r <= erow; ++r) {
      for (int c = c0; c <= c1; ++c) {
        const uint8_t ch = cell(t, r, c)->ch;
        text += static_cast<char>(ch == 0 ? ' ' : ch);
      }
      if (r < erow) text += "\r\n";
    }
  } else {
    for (int r = arow; r <= erow; ++r) {
      const int from = r == arow ? acol : 0;
      const int to = r == erow ? ecol : t->columns - 1;
      for (int c = from; c <= to; ++c) {
        const uint8_t ch = cell(t, r, c)->ch;
        text += static_cast<char>(ch == 0 ? ' ' : ch);
      }
      // Only a row taken through its last column gets a line break, so a selection ending mid-row
      // has none after it.
      if (to == t->columns - 1) text += "\r\n";
    }
  }
  g_host_clipboard = text;
  // The host's clipboard gets the text as UTF-8 through OSC 52.
  std::string utf8;
  for (unsigned char ch : text) {
    const TermCell c{ch, 0, 16, 17};
    // Bytes below 0x20 pass unchanged, which keeps the CR LF pairs as line breaks.
    utf8 += ch < 0x20 ? std::string(1, static_cast<char>(ch)) : term_cell_utf8(c);
  }
  std::string osc = "\x1b]52;c;";
  for (size_t i = 0; i < utf8.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit digits; missing bytes count as zero and '='
    // pads. A lone "A" (0x41) gives 16, 16 and so "QQ==".
    uint32_t v = static_cast<uint8_t>(utf8[i]) << 16;
    if (i + 1 < utf8.size()) v |= static_cast<uint8_t>(utf8[i + 1]) << 8;
    if (i + 2 < utf8.size()) v |= static_cast<uint8_t>(utf8[i + 2]);
    osc += BASE64[(v >> 18) & 63];
    osc += BASE64[(v >> 12) & 63];
    osc += i + 1 < utf8.size() ? BASE64[(v >> 6) & 63] : '=';
    osc += i + 2 < utf8.size() ? BASE64[v & 63] : '=';
  }
  osc += '\a';
  host_send_to_tty(osc);
  clear_selection(t);
}
