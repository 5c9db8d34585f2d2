// Borders and titles, boxes and lines drawn into a window's planes, the
// highlight of a window's border, and showing changed cells of the current
// window on the screen.
#include <cstring>

#include "terminal/window/twin_internal.h"

namespace {

// How the cells of one frame are drawn.
struct Frame {
  bool graphics;       // corners and edges from the line-graphics set
  uint8_t ch;          // every cell's character otherwise
  uint8_t attr, colour;
  const uint8_t* title;
  int title_len, title_pos;
  uint8_t title_attr;
};

void set_cell(WindowRecord* w, int row, int column, uint8_t ch, uint8_t attr, uint8_t colour) {
  const int i = row * w->width + column;
  w->text[i] = ch;
  w->attrs[i] = attr;
  if (w->colours != w->attrs) w->colours[i] = colour;
}

// A frame of rows x columns at window cell (top, left); the title goes
// into its top row two cells in: 5 left, 6 right-aligned two cells before
// the edge, 7 centred in the width less four; one of the width less four
// or longer is cut to that and put at the left.
void draw_frame(WindowRecord* w, int top, int left, int rows, int columns, const Frame& f) {
  const TerminalScreenState* s = twin_screen();
  const int bottom = top + rows - 1, right = left + columns - 1;
  const uint8_t h = f.graphics ? s->horizontal : f.ch;
  const uint8_t v = f.graphics ? s->vertical : f.ch;
  for (int c = left; c <= right; ++c) {
    set_cell(w, top, c, h, f.attr, f.colour);
    set_cell(w, bottom, c, h, f.attr, f.colour);
  }
  for (int r = top; r <= bottom; ++r) {
    set_cell(w, r, left, v, f.attr, f.colour);
    set_cell(w, r, right, v, f.attr, f.colour);
  }
  if (f.graphics && rows > 1 && columns > 1) {
    set_cell(w, top, left, s->corners[0], f.attr, f.colour);
    set_cell(w, top, right, s->corners[1], f.attr, f.colour);
    set_cell(w, bottom, left, s->corners[2], f.attr, f.colour);
    set_cell(w, bottom, right, s->corners[3], f.attr, f.colour);
  }
  if (f.title == nullptr || f.title_len <= 0 || columns <= 4) return;
  int len = f.title_len;
  int at = 2;
  if (len >= columns - 4) {
    len = columns - 4;
  } else if (f.title_pos == 6) {
    at = columns - 2 - len;
  } else if (f.title_pos == 7) {
    at = 2 + (columns - 4 - len) / 2;
  }
  for (int i = 0; i < len; ++i) set_cell(w, top, left + at + i, f.title[i], f.title_attr, f.colour);
}

// Line-graphics cells carry bit 0x20 only where the terminal draws them.
uint8_t graphics_attr(uint8_t attr, bool graphics) {
  return graphics && g_twin_line_graphics ? static_cast<uint8_t>(attr | 0x20) : attr;
}

// The frame of a box or line: its border settings, or for border type
// none the fill's character, attribute and colour.
Frame shape_frame(const TwinShape& p) {
  Frame f{};
  f.graphics = p.border_type == TWB_GRAPHICS;
  if (p.border_type == TWB_NONE) {
    f.ch = p.fill_char;
    f.attr = p.fill_attr;
    f.colour = p.fill_colour;
  } else {
    f.ch = p.border_type == TWB_CHARACTER ? p.border_char : ' ';
    f.attr = graphics_attr(p.border_attr, f.graphics);
    f.colour = p.border_colour;
  }
  f.title = p.title;
  f.title_len = p.title_len;
  f.title_pos = p.title_pos;
  f.title_attr = static_cast<uint8_t>(p.border_attr & ~0x20);
  return f;
}

bool in_area(const WindowRecord* w, int row, int column, int rows, int columns) {
  return rows >= 1 && columns >= 1 && row >= 0 && column >= 0 && row + rows <= w->inner_height &&
         column + columns <= w->inner_width;
}

bool on_stack(const WindowRecord* w) {
  for (const WindowRecord* v = g_cur_window; v != nullptr; v = v->below) {
    if (v == w) return true;
  }
  return false;
}

// Cells [column, column + n) of active-area row `row` of the window,
// clipped to the screen.
void show_segment(WindowRecord* w, int row, int column, int n) {
  const int rows = twin_rows(), cols = twin_cols();
  const int srow = w->inner_plane_row + row - g_twin_origin_row;
  if (n <= 0 || srow < 0 || srow >= rows) return;
  int first = w->inner_plane_col + column - g_twin_origin_col;
  int end = first + n;
  const int skip = first < 0 ? -first : 0;
  first += skip;
  if (end > cols) end = cols;
  if (first >= end) return;
  twin_put_cursor(srow, first);
  const int at = (w->inner_row_off + row) * w->width + w->inner_col_off + column + skip;
  const int last = twin_screen()->wraps_last_cell && srow == rows - 1 && end == cols;
  twin_paint_cells(w->text + at, w->attrs + at, w->colours + at, end - first, last);
}

}  // namespace

int twin_own_border(const WindowRecord* w) {
  if (w->flags & TWF_OWN_SAVED) return w->saved_border;
  return (w->flags & TWF_BORDER_LINE) ? w->bl_saved_border : w->border;
}

void twin_draw_border(WindowRecord* w) {
  if (!twin_own_border(w) || w->width < 2 || w->height < 2) return;
  Frame f{};
  f.graphics = static_cast<int8_t>(w->border_type) == TWB_GRAPHICS;
  f.ch = w->border_char;
  f.attr = graphics_attr(w->highlighted ? w->select_attr : w->border_attr, f.graphics);
  f.colour = w->border_colour;
  f.title = w->title;
  f.title_len = w->title_len;
  f.title_pos = w->title_pos;
  f.title_attr = static_cast<uint8_t>((w->highlighted ? w->select_attr : w->border_attr) & ~0x20);
  draw_frame(w, 0, 0, w->height, w->width, f);
}

void twin_highlight_planes(WindowRecord* w, int on) {
  w->highlighted = on ? 1 : 0;
  if (!twin_own_border(w)) return;
  const uint8_t from = static_cast<uint8_t>((on ? w->border_attr & ~0x20 : w->select_attr) & 0x0F);
  const uint8_t to = static_cast<uint8_t>((on ? w->select_attr : w->border_attr) & 0x0F);
  const auto swap = [&](int row, int column) {
    uint8_t& a = w->attrs[row * w->width + column];
    if ((a & 0x0F) == from) a = static_cast<uint8_t>((a & 0xF0) | to);
  };
  for (int c = 0; c < w->width; ++c) {
    swap(0, c);
    swap(w->height - 1, c);
  }
  for (int r = 1; r + 1 < w->height; ++r) {
    swap(r, 0);
    swap(r, w->width - 1);
  }
}

void twin_highlight(WindowRecord* w, int on, int reposition) {
  if (w == nullptr) return;
  if (on ? (!w->highlight_wanted || w->highlighted) : !w->highlighted) return;
  twin_highlight_planes(w, on);
  twin_paint_border(w, reposition);
}

void twin_paint_border(WindowRecord* w, int reposition) {
  if (twin_own_border(w) && w->visibility != 0 && on_stack(w)) {
    // Painted from the composed screen, so that windows above keep their
    // cells; a panel selection changes nothing here (the frame is the
    // window's own).
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    const int rows = twin_rows(), cols = twin_cols();
    const int top = w->origin_row - g_twin_origin_row, bottom = top + w->height - 1;
    const int left = w->origin_col - g_twin_origin_col, right = left + w->width - 1;
    for (int r : {top, bottom}) {
      if (r >= 0 && r < rows) twin_paint_rect(g_twin_world1, r, w->screen_col, 1, w->vis_width);
    }
    const int first = top + 1 > 0 ? top + 1 : 0;
    const int last = bottom - 1 < rows - 1 ? bottom - 1 : rows - 1;
    for (int c : {left, right}) {
      if (c >= 0 && c < cols && last >= first) twin_paint_rect(g_twin_world1, first, c, last - first + 1, 1);
    }
  }
  twin_flush_output(g_cur_window, reposition);
}

int twin_draw_box(const TwinShape* p) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr || !in_area(w, p->row, p->column, p->rows, p->columns)) {
    twin_fail(87);
    return 0;
  }
  const int top = w->inner_row_off + p->row, left = w->inner_col_off + p->column;
  draw_frame(w, top, left, p->rows, p->columns, shape_frame(*p));
  if (!p->hollow) {
    for (int r = top + 1; r < top + p->rows - 1; ++r) {
      for (int c = left + 1; c < left + p->columns - 1; ++c) set_cell(w, r, c, p->fill_char, p->fill_attr, p->fill_colour);
    }
  }
  return 1;
}

int twin_draw_line(const TwinShape* p, int direction) {
  WindowRecord* w = g_cur_window;
  if (p->length == 0) return 1;
  const bool across = direction == 0;
  const int rows = across ? 1 : p->length, columns = across ? p->length : 1;
  if (w == nullptr || !in_area(w, p->row, p->column, rows, columns)) {
    twin_fail(87);
    return 0;
  }
  const Frame f = shape_frame(*p);
  const TerminalScreenState* s = twin_screen();
  const uint8_t ch = f.graphics ? (across ? s->horizontal : s->vertical) : f.ch;
  for (int i = 0; i < p->length; ++i) {
    const int r = w->inner_row_off + p->row + (across ? 0 : i);
    const int c = w->inner_col_off + p->column + (across ? i : 0);
    set_cell(w, r, c, ch, f.attr, f.colour);
  }
  return 1;
}

void twin_show_rect(const TwinShape* p) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr) return;
  if (w->visibility != 0) {
    for (int r = p->row; r < p->row + p->rows; ++r) show_segment(w, r, p->column, p->columns);
  }
  twin_flush_output(w, 1);
}

void twin_show_outline(const TwinShape* p) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr) return;
  if (w->visibility != 0 && p->rows > 0 && p->columns > 0) {
    const int bottom = p->row + p->rows - 1, right = p->column + p->columns - 1;
    show_segment(w, p->row, p->column, p->columns);
    if (bottom != p->row) show_segment(w, bottom, p->column, p->columns);
    for (int r = p->row + 1; r < bottom; ++r) {
      show_segment(w, r, p->column, 1);
      if (right != p->column) show_segment(w, r, right, 1);
    }
  }
  twin_flush_output(w, 1);
}

void twin_show_cells(int row, int column, int count) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr) return;
  if (w->visibility != 0 && twin_check_range(row, column, count)) {
    while (count > 0) {
      const int n = count < w->inner_width - column ? count : w->inner_width - column;
      show_segment(w, row, column, n);
      count -= n;
      column = 0;
      ++row;
    }
  }
  twin_flush_output(w, 1);
}
