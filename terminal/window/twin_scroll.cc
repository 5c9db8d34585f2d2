// Scrolling the active area of the current window: the output path's line
// feed at the last row, and the one-line steps of WINDOWSCROLL.
#include <cstring>

#include "terminal/window/twin_internal.h"

namespace {

uint8_t* plane_row(WindowRecord* w, uint8_t* plane, int row) {
  return plane + (w->inner_row_off + row) * w->width + w->inner_col_off;
}

// Copies active-area row `from` over row `to` in every plane.
void copy_row(WindowRecord* w, int to, int from) {
  for (uint8_t* p : {w->text, w->attrs, w->colours}) {
    std::memmove(plane_row(w, p, to), plane_row(w, p, from), static_cast<size_t>(w->inner_width));
    if (w->colours == w->attrs && p == w->attrs) break;
  }
}

void blank_row(WindowRecord* w, int row, uint8_t attr, uint8_t colour) {
  std::memset(plane_row(w, w->text, row), ' ', static_cast<size_t>(w->inner_width));
  std::memset(plane_row(w, w->attrs, row), attr, static_cast<size_t>(w->inner_width));
  if (w->colours != w->attrs) std::memset(plane_row(w, w->colours, row), colour, static_cast<size_t>(w->inner_width));
}

// Moves the area's rows up by n: one block when the area is the whole
// window, row by row otherwise.
void shift_up(WindowRecord* w, int n) {
  const int H = w->inner_height;
  if (n >= H) return;
  if (w->inner_width == w->width && w->inner_height == w->height) {
    const size_t bytes = static_cast<size_t>((H - n) * w->width);
    std::memmove(w->text, w->text + n * w->width, bytes);
    std::memmove(w->attrs, w->attrs + n * w->width, bytes);
    if (w->colours != w->attrs) std::memmove(w->colours, w->colours + n * w->width, bytes);
  } else {
    for (int r = 0; r + n < H; ++r) copy_row(w, r, r + n);
  }
}

}  // namespace

void twin_scroll_up_line(int column) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr || w->inner_height < 1) return;
  const TerminalScreenState* s = twin_screen();
  const int n = column == -1 && w->inner_height > 1 ? 2 : 1;
  const uint8_t attr = s->colour_capable ? w->attr : 0x01;
  shift_up(w, n);
  blank_row(w, w->inner_height - 1, attr, w->colour);
  if (n == 2) blank_row(w, w->inner_height - 2, 0x01, w->colour);
  if (w->visibility == 0) return;
  const bool own_scroll = w->covers_screen && w->cur_row >= w->vis_inner_height - 1 && n == 1;
  if (!own_scroll) {
    // The caller writes the freed rows itself (two with -1, the last when
    // its text goes on past the visible width): only those of them that
    // are on the screen are left out, never rows the scroll moved.
    int freed = 0;
    if (column == -1) freed = n;
    else if (column > w->vis_inner_width) freed = 1;
    const int hr = w->inner_plane_row < g_twin_origin_row ? g_twin_origin_row - w->inner_plane_row : 0;
    int left_out = hr + w->vis_inner_height - (w->inner_height - freed);
    left_out = left_out < 0 ? 0 : (left_out > freed ? freed : left_out);
    // The output path goes on writing at the window's cursor.
    twin_paint_area_rows(w, 0, w->vis_inner_height - left_out);
    twin_restore_modes(w);
    twin_position_cursor();
    twin_paint_flush();
    return;
  }
  // The terminal scrolls itself from its cursor on the last row: the new
  // row takes the attribute and colour it last received, so the window's
  // go out first.
  const int rows = twin_rows(), cols = twin_cols();
  twin_restore_modes(w);
  static const uint8_t LF_CR[2] = {0x0A, 0x0D};
  twin_paint_put(LF_CR, 2);
  if (s->colour_capable && !g_twin_colour_table_ok && (w->colour & 0xF0) != 0) {
    // A terminal that cannot name the background in a clear may blank the
    // new row in its own: the row is written from the planes.
    twin_paint_area_rows(w, w->vis_inner_height - 1, 1);
    twin_put_cursor(rows - 1, 0);
  }
  if (s->wraps_last_cell && rows >= 2) {
    // The last cell was never sent; now it is the row above's.
    const int r = w->inner_height - 2;
    const int at = (w->inner_row_off + r) * w->width + w->inner_col_off + cols - 1;
    twin_put_cursor(rows - 2, cols - 1);
    twin_paint_cells(w->text + at, w->attrs + at, w->colours + at, 1, 0);
    twin_restore_modes(w);
    twin_put_cursor(rows - 1, 0);
  }
  twin_paint_flush();
}

void twin_scroll_line(int direction, int first_row) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr || first_row < 0 || first_row >= w->inner_height) return;
  const int H = w->inner_height, W = w->inner_width;
  switch (direction) {
    case 0:
      for (int r = first_row; r + 1 < H; ++r) copy_row(w, r, r + 1);
      blank_row(w, H - 1, 0x01, w->colour);
      break;
    case 1:
      for (int r = H - 1; r > first_row; --r) copy_row(w, r, r - 1);
      blank_row(w, first_row, 0x01, w->colour);
      break;
    default:
      for (int r = first_row; r < H; ++r) {
        for (uint8_t* p : {w->text, w->attrs, w->colours}) {
          uint8_t* row = plane_row(w, p, r);
          const uint8_t fill = p == w->text ? ' ' : (p == w->attrs ? 0x01 : w->colour);
          if (direction == 2) {
            std::memmove(row, row + 1, static_cast<size_t>(W - 1));
            row[W - 1] = fill;
          } else {
            std::memmove(row + 1, row, static_cast<size_t>(W - 1));
            row[0] = fill;
          }
          if (w->colours == w->attrs && p == w->attrs) break;
        }
      }
      break;
  }
  twin_paint_area_rows(w, 0, w->vis_inner_height);
  twin_restore_modes(w);
  twin_position_cursor();
  twin_paint_flush();
}
