// The paint orders other than top-down: middle-out for new windows,
// outside-in and circle-in for the area a dropped window leaves.
#include <vector>

#include "terminal/window/twin_internal.h"

namespace {

// Relative cursor moves where the spiral allows them; an address where
// the position is not known (after the right screen edge or a skipped
// last cell) or the step is not a spiral step.
struct Cursor {
  int row = -1, col = -1;
  bool known = false;

  void go(int r, int c) {
    if (known && r == row && c == col) return;
    static const uint8_t BS = 0x08, LF = 0x0A;
    const TerminalCapabilities* caps = twin_caps();
    if (known && r == row && c < col && col - c <= 2) {
      for (int i = c; i < col; ++i) twin_paint_put(&BS, 1);
    } else if (known && r == row + 1 && c == col - 1) {
      twin_paint_put(&BS, 1);
      twin_paint_put(&LF, 1);
    } else if (known && r == row - 1 && c == col - 1 && caps->vt.len > 0) {
      twin_paint_put(&BS, 1);
      twin_paint_put(caps->vt.seq, static_cast<int>(caps->vt.len));
    } else {
      uint8_t addr[TDEF_ADDRESS_MAX];
      twin_paint_put(addr, term_cursor_build(twin_screen(), r, c, addr));
    }
    row = r;
    col = c;
    known = true;
  }
  void cell(WindowRecord* world, int r, int c) {
    const int cols = twin_cols();
    const bool last = twin_screen()->wraps_last_cell && r == twin_rows() - 1 && c == cols - 1;
    go(r, c);
    const int at = r * cols + c;
    twin_paint_cells(world->text + at, world->attrs + at, world->colours + at, 1, last);
    ++col;
    if (last || col >= cols) known = false;
  }
};

}  // namespace

void twin_paint_middle_out(WindowRecord* w) {
  if (w == nullptr || w->visibility == 0) return;
  twin_compose_world(g_twin_world1, 0, g_cur_window);
  const int h = w->vis_height;
  const int middle = (h - 1) / 2;
  twin_paint_rect(g_twin_world1, w->screen_row + middle, w->screen_col, 1, w->vis_width);
  for (int step = 1; step < h; ++step) {
    // Even heights go down first, odd ones up first.
    const int first = h % 2 == 0 ? middle + step : middle - step;
    const int second = h % 2 == 0 ? middle - step : middle + step;
    for (int r : {first, second}) {
      if (r >= 0 && r < h) twin_paint_rect(g_twin_world1, w->screen_row + r, w->screen_col, 1, w->vis_width);
    }
  }
  w->cur_col = w->cur_row = 0;
  twin_restore_modes(w);
  twin_position_cursor();
  twin_paint_flush();
}

void twin_paint_circle_in(WindowRecord* world, int row, int column, int rows, int columns) {
  Cursor cur;
  int r0 = row, c0 = column, h = rows, w = columns;
  while (h > 0 && w > 0) {
    const int r1 = r0 + h - 1, c1 = c0 + w - 1;
    for (int c = c0; c <= c1; ++c) cur.cell(world, r0, c);
    for (int r = r0 + 1; r <= r1; ++r) cur.cell(world, r, c1);
    if (h > 1) {
      for (int c = c1 - 1; c >= c0; --c) cur.cell(world, r1, c);
    }
    if (w > 1) {
      for (int r = r1 - 1; r > r0; --r) cur.cell(world, r, c0);
    }
    ++r0;
    ++c0;
    h -= 2;
    w -= 2;
  }
}
