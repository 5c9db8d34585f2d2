// The renderer: the instance's grid drawn into the host terminal by
// difference against the last frame sent. Only rows the machine marked
// dirty are compared; a scroll of the main region becomes a host scroll.
// Every character goes out as UTF-8 of a printable code point (controls
// and undefined code page bytes as visible symbols), so nothing of the
// grid can drive the user's terminal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"

namespace {

constexpr uint8_t DRAWN_ATTRS = TCELL_UNDERLINE | TCELL_REVERSE | TCELL_SHADE | TCELL_GRAPHICS | TCELL_SELECTED;
// The host's own colours at the start of a frame and after a scroll.
constexpr TermCell HOST_BLANK{' ', 0, 16, 17};
// A cell that no grid cell equals: the renderer must draw over it.
constexpr TermCell UNKNOWN{0, 0xFF, 0xFF, 0xFF};

bool same(const TermCell& a, const TermCell& b) {
  return a.ch == b.ch && (a.attr & DRAWN_ATTRS) == (b.attr & DRAWN_ATTRS) && a.fg == b.fg && a.bg == b.bg;
}

bool same_look(const TermCell& a, const TermCell& b) {
  return ((a.attr ^ b.attr) & (TCELL_UNDERLINE | TCELL_REVERSE | TCELL_SHADE | TCELL_SELECTED)) == 0 && a.fg == b.fg &&
         a.bg == b.bg;
}

// term_cell_utf8, with the code page's five undefined bytes shown as the
// replacement character: as U+0081 and the like they would be C1 controls.
void append_cell(std::string* out, const TermCell& c) {
  const std::string u = term_cell_utf8(c);
  if (u.size() == 2 && static_cast<uint8_t>(u[0]) == 0xC2 && static_cast<uint8_t>(u[1]) < 0xA0) {
    *out += "\xEF\xBF\xBD";
  } else {
    *out += u;
  }
}

void put(std::string* out, const char* fmt, int a, int b = 0) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, fmt, a, b);
  out->append(buf, static_cast<size_t>(n));
}

int nearest_256(uint32_t bgr) {
  const int r = bgr & 0xFF, g = (bgr >> 8) & 0xFF, b = (bgr >> 16) & 0xFF;
  static const int LEVEL[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(LEVEL[i] - v) < std::abs(LEVEL[best] - v)) best = i;
    }
    return best;
  };
  const int ri = level(r), gi = level(g), bi = level(b);
  const int dr = LEVEL[ri] - r, dg = LEVEL[gi] - g, db = LEVEL[bi] - b;
  const int cube_error = dr * dr + dg * dg + db * db;
  const int avg = (r + g + b) / 3;
  int gi2 = avg < 8 ? 0 : (avg > 238 ? 23 : (avg - 8) / 10);
  const int grey = 8 + gi2 * 10;
  const int grey_error = (grey - r) * (grey - r) + (grey - g) * (grey - g) + (grey - b) * (grey - b);
  if (grey_error < cube_error) return 232 + gi2;
  return 16 + 36 * ri + 6 * gi + bi;
}

// The nearest of `n` palette colours (0xRRGGBB) to a colour in BGR order.
int nearest_of(uint32_t bgr, const uint32_t* palette, int n) {
  const int r = bgr & 0xFF, g = (bgr >> 8) & 0xFF, b = (bgr >> 16) & 0xFF;
  int best = 0, best_error = -1;
  for (int i = 0; i < n; ++i) {
    const int dr = static_cast<int>(palette[i] >> 16) - r, dg = static_cast<int>((palette[i] >> 8) & 0xFF) - g,
              db = static_cast<int>(palette[i] & 0xFF) - b;
    const int error = dr * dr + dg * dg + db * db;
    if (best_error < 0 || error < best_error) {
      best = i;
      best_error = error;
    }
  }
  return best;
}

// The sixteen colours of the ANSI set as terminals show them by default
// (xterm's), the first eight being those of an 8-colour terminal.
const uint32_t ANSI16[16] = {
  0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
  0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

// The 88-colour palette above its first sixteen: a 4 x 4 x 4 cube (16..79)
// and eight greys (80..87).
int nearest_88(uint32_t bgr) {
  static uint32_t palette[72];
  static bool built = false;
  if (!built) {
    static const uint32_t LEVEL[4] = {0x00, 0x8B, 0xCD, 0xFF};
    static const uint32_t GREY[8] = {0x2E, 0x5C, 0x73, 0x8B, 0xA2, 0xB9, 0xD0, 0xE7};
    for (int i = 0; i < 64; ++i) palette[i] = LEVEL[i / 16] << 16 | LEVEL[(i / 4) % 4] << 8 | LEVEL[i % 4];
    for (int i = 0; i < 8; ++i) palette[64 + i] = GREY[i] * 0x010101;
    built = true;
  }
  return 16 + nearest_of(bgr, palette, 72);
}

void set_sgr(HostRenderer* r, const TermCell& c) {
  if (r->sgr_known && same_look(r->sgr, c)) return;
  std::string& o = r->out;
  o += "\x1b[0";
  if (c.attr & TCELL_UNDERLINE) o += ";4";
  if (((c.attr & TCELL_REVERSE) != 0) != ((c.attr & TCELL_SELECTED) != 0)) o += ";7";
  const bool shade = (c.attr & TCELL_SHADE) != 0;
  for (const bool background : {false, true}) {
    const std::string colour = host_render_colour(r, background ? c.bg : c.fg, shade, background);
    if (colour.empty()) continue;
    o += ';';
    o += colour;
  }
  o += 'm';
  r->sgr = c;
  r->sgr_known = true;
}

void move_to(HostRenderer* r, int row, int col) {
  if (r->cur_row == row && r->cur_col == col) return;
  if (r->cur_row == row && r->cur_col >= 0 && col > r->cur_col) {
    if (col - r->cur_col == 1) {
      r->out += "\x1b[C";
    } else {
      put(&r->out, "\x1b[%dC", col - r->cur_col);
    }
  } else if (col == 0) {
    put(&r->out, "\x1b[%dH", row + 1);
  } else {
    put(&r->out, "\x1b[%d;%dH", row + 1, col + 1);
  }
  r->cur_row = row;
  r->cur_col = col;
}

// Which grid rows and columns the host shows: all of them when it is large
// enough, the scroll region without the status line on a host one row
// short, else a view that follows the cursor.
void place_view(HostRenderer* r, TermInstance* t) {
  const int rows = t->rows, cols = t->columns;
  int top = r->top, left = r->left;
  if (r->host_rows >= rows - 1) {
    top = 0;
  } else {
    if (t->cur_row < top) top = t->cur_row;
    if (t->cur_row >= top + r->host_rows) top = t->cur_row - r->host_rows + 1;
    if (top > rows - r->host_rows) top = rows - r->host_rows;
    if (top < 0) top = 0;
  }
  if (r->host_cols >= cols) {
    left = 0;
  } else {
    if (t->cur_col < left) left = t->cur_col;
    if (t->cur_col >= left + r->host_cols) left = t->cur_col - r->host_cols + 1;
    if (left > cols - r->host_cols) left = cols - r->host_cols;
    if (left < 0) left = 0;
  }
  if (top != r->top || left != r->left) r->full = true;
  r->top = top;
  r->left = left;
  t->view_top = static_cast<uint16_t>(top);
  t->view_left = static_cast<uint16_t>(left);
  t->view_rows = static_cast<uint16_t>(std::min(r->host_rows, rows));
  t->view_cols = static_cast<uint16_t>(std::min(r->host_cols, cols));
}

}  // namespace

std::string host_render_colour(const HostRenderer* r, int colour, bool second_shade, bool background) {
  char buf[24];
  if (!r->truecolor && r->colours < 8) return "";
  if (!background && colour == 16) return "39";
  if (background && colour == 17) return "49";
  const uint32_t bgr = g_term_colours[colour & 31][second_shade ? 1 : 0];
  const int base = background ? 48 : 38;
  if (r->truecolor) {
    std::snprintf(buf, sizeof buf, "%d;2;%u;%u;%u", base, bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
  } else if (r->colours >= 88) {
    std::snprintf(buf, sizeof buf, "%d;5;%d", base, r->colours >= 256 ? nearest_256(bgr) : nearest_88(bgr));
  } else {
    // 30..37 and 90..97 (backgrounds 40..47 and 100..107). A grey stays a
    // grey (black, the greys or white): the nearest colour by distance
    // alone can be a far hue (mid grey is nearer dark yellow than white).
    const int n = r->colours >= 16 ? 16 : 8;
    const int red = bgr & 0xFF, green = (bgr >> 8) & 0xFF, blue = (bgr >> 16) & 0xFF;
    const int high = std::max({red, green, blue}), low = std::min({red, green, blue});
    int i = nearest_of(bgr, ANSI16, n);
    if (high - low < 32) {
      static const int GREYS[4] = {0, 7, 8, 15};
      const uint32_t grey_palette[4] = {ANSI16[0], ANSI16[7], ANSI16[8], ANSI16[15]};
      i = GREYS[nearest_of(bgr, grey_palette, n == 16 ? 4 : 2)];
    }
    std::snprintf(buf, sizeof buf, "%d", (i < 8 ? 30 : 82) + (background ? 10 : 0) + i);
  }
  return buf;
}

int host_render_palette(int terminfo_colours) {
  for (const int n : {256, 88, 16, 8}) {
    if (terminfo_colours >= n) return n;
  }
  // No entry for TERM: the eight colours nearly every terminal shows.
  return terminfo_colours < 0 ? 8 : 0;
}

void host_render_resize(HostRenderer* r, int host_rows, int host_cols, bool truecolor) {
  r->host_rows = host_rows > 0 ? host_rows : 1;
  r->host_cols = host_cols > 0 ? host_cols : 1;
  r->truecolor = truecolor;
  r->shown.assign(static_cast<size_t>(r->host_rows) * r->host_cols, UNKNOWN);
  r->full = true;
}

void host_render_scroll(HostRenderer* r, const TermInstance* t, int first, int last, int lines) {
  const int n = lines < 0 ? -lines : lines;
  const bool main_region = first == 0 && last == t->rows - 2 && last >= 1;
  if (r->full || !main_region || r->top != 0 || r->host_rows < t->rows - 1 || n == 0) return;
  if (r->region_last != last) {
    put(&r->out, "\x1b[1;%dr", last + 1);
    r->region_last = last;
    r->cur_row = r->cur_col = -1;
  }
  // The host fills the new row with the current background: make it the
  // host's own, which the blank cells of `shown` stand for.
  if (!r->sgr_known || !same_look(r->sgr, HOST_BLANK)) {
    r->out += "\x1b[0m";
    r->sgr = HOST_BLANK;
    r->sgr_known = true;
  }
  const size_t w = static_cast<size_t>(r->host_cols);
  TermCell* rows = r->shown.data();
  for (int i = 0; i < n; ++i) {
    if (lines > 0) {
      move_to(r, last, 0);
      r->out += '\n';
      std::memmove(rows, rows + w, sizeof(TermCell) * w * static_cast<size_t>(last));
      for (size_t c = 0; c < w; ++c) rows[static_cast<size_t>(last) * w + c] = HOST_BLANK;
    } else {
      move_to(r, 0, 0);
      r->out += "\x1bM";
      std::memmove(rows + w, rows, sizeof(TermCell) * w * static_cast<size_t>(last));
      for (size_t c = 0; c < w; ++c) rows[c] = HOST_BLANK;
    }
  }
}

void host_render_frame(HostRenderer* r, TermInstance* t) {
  if (t == nullptr || t->cells == nullptr) return;
  place_view(r, t);
  const bool full = r->full;
  if (full) {
    r->out += "\x1b[r\x1b[0m\x1b[H\x1b[2J";
    r->region_last = -1;
    r->sgr = HOST_BLANK;
    r->sgr_known = true;
    r->cur_row = r->cur_col = 0;
    std::fill(r->shown.begin(), r->shown.end(), HOST_BLANK);
    r->full = false;
  }
  const int vrows = std::min(r->host_rows, static_cast<int>(t->rows));
  const int vcols = std::min(r->host_cols, static_cast<int>(t->columns));
  for (int hr = 0; hr < vrows; ++hr) {
    const int gr = r->top + hr;
    if (!full && t->dirty[gr] == 0) continue;
    const TermCell* row = t->cells + static_cast<size_t>(gr) * t->grid_cols + r->left;
    TermCell* shown = r->shown.data() + static_cast<size_t>(hr) * r->host_cols;
    for (int hc = 0; hc < vcols; ++hc) {
      if (same(row[hc], shown[hc])) continue;
      move_to(r, hr, hc);
      set_sgr(r, row[hc]);
      append_cell(&r->out, row[hc]);
      shown[hc] = row[hc];
      if (++r->cur_col >= r->host_cols) r->cur_row = r->cur_col = -1;  // pending wrap: position unknown
    }
  }
  std::memset(t->dirty, 0, t->grid_rows);
  if (!r->overlay.empty()) {
    // The overlay stands over the last row, drawn again every frame; the
    // row below it counts as unknown, so it comes back when it closes.
    const int row = r->host_rows - 1;
    move_to(r, row, 0);
    r->out += "\x1b[0;7m";
    int n = 0;
    for (const char ch : r->overlay) {
      if (n >= r->host_cols - 1) break;
      const unsigned char c = static_cast<unsigned char>(ch);
      r->out += c >= 0x20 && c < 0x7F ? ch : '?';
      ++n;
    }
    r->out += "\x1b[K\x1b[0m";
    r->sgr = HOST_BLANK;
    r->sgr_known = true;
    TermCell* shown = r->shown.data() + static_cast<size_t>(row) * r->host_cols;
    std::fill(shown, shown + r->host_cols, UNKNOWN);
    r->cur_row = row;
    r->cur_col = n;
    if (!r->cursor_visible) {
      r->out += "\x1b[?25h";
      r->cursor_visible = true;
    }
    return;
  }
  // The caret: shown at the cursor when it lies in the view.
  const int cr = t->cur_row - r->top, cc = t->cur_col - r->left;
  const bool visible = cr >= 0 && cr < vrows && cc >= 0 && cc < vcols;
  if (visible) move_to(r, cr, cc);
  if (visible != r->cursor_visible) {
    r->out += visible ? "\x1b[?25h" : "\x1b[?25l";
    r->cursor_visible = visible;
  }
}
