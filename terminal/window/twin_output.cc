// The routines the output path calls: a run of the cursor row written to
// the terminal, and the end of an output step.
#include "terminal/window/twin_internal.h"

void twin_write_row_run(int first, int end) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr || w->vis_inner_width <= 0 || w->vis_inner_height <= 0) return;
  // The visible columns and row of the active area, relative to it.
  const int hc = w->inner_plane_col < g_twin_origin_col ? g_twin_origin_col - w->inner_plane_col : 0;
  const int hr = w->inner_plane_row < g_twin_origin_row ? g_twin_origin_row - w->inner_plane_row : 0;
  const int row = w->cur_row - hr;
  if (row < 0 || row >= w->vis_inner_height) return;
  if (first < hc) first = hc;
  if (end > hc + w->vis_inner_width) end = hc + w->vis_inner_width;
  if (end > w->inner_width) end = w->inner_width;
  if (first >= end) return;
  const int srow = w->inner_screen_row + row;
  const int scol = w->inner_screen_col + first - hc;
  uint8_t addr[TDEF_ADDRESS_MAX];
  twin_paint_put(addr, term_cursor_build(twin_screen(), srow, scol, addr));
  const int at = (w->inner_row_off + w->cur_row) * w->width + w->inner_col_off + first;
  const int last = twin_screen()->wraps_last_cell && srow == twin_rows() - 1 && scol + (end - first) == twin_cols();
  twin_paint_cells(w->text + at, w->attrs + at, w->colours + at, end - first, last);
  twin_restore_modes(w);
}

void twin_flush_output(WindowRecord* w, int reposition) {
  twin_restore_modes(w);
  if (reposition) twin_position_cursor();
  twin_paint_flush();
}
