// WINDOWRESIZE: a window, or the base window with the screen, takes a new
// size; the edges that move follow UPDOWN= and LEFTRIGHT=.
#include <cstring>

#include "terminal/window/twin_command.h"

namespace {

constexpr int UD_DOWN = 12, UD_UP = 13, LR_LEFT = 5, LR_RIGHT = 6;

// The new origin along one axis: growth toward `grow_back` moves the near
// edge back by the growth, shrink from `shrink_near` moves it on by the
// shrink; then clamped to the plane.
int new_origin(int origin, int old_size, int size, int how, int grow_back, int shrink_near) {
  const int change = size - old_size;
  if (how == grow_back && change > 0) origin -= change;
  if (how == shrink_near && change < 0) origin -= change;
  if (origin > TWIN_PLANE_LIMIT - size) origin = TWIN_PLANE_LIMIT - size;
  if (origin < 0) origin = 0;
  return origin;
}

// Ends the window's I/O region or panel mode; its panels are dropped.
void end_areas(WindowRecord* w) {
  WindowRecord* keep = g_cur_window;
  g_cur_window = w;
  if (w->flags & TWF_AREA) twin_ioregion_delete();
  g_cur_window = keep;
  w->panel_count = 0;
  w->regions = 0;
  w->selected_panel = -1;
  for (TwinPanel*& p : w->panels) p = nullptr;
}

// A bordered window that grew: its old right column or bottom row is
// inside now and goes blank with the rest of the new cells.
void blank_old_border(WindowRecord* w, int old_w, int old_h) {
  const auto blank = [&](int row, int column) {
    const int at = row * w->width + column;
    w->text[at] = ' ';
    w->attrs[at] = 0x01;
    if (w->colours != w->attrs) w->colours[at] = w->colour;
  };
  const int rows = old_h < w->height ? old_h : w->height;
  const int cols = old_w < w->width ? old_w : w->width;
  if (w->width > old_w) {
    for (int r = 0; r < rows; ++r) blank(r, old_w - 1);
  }
  if (w->height > old_h) {
    for (int c = 0; c < cols; ++c) blank(old_h - 1, c);
  }
}

}  // namespace

int twin_resize(WindowRecord* w, int rows, int columns, int updown, int leftright) {
  if (rows < 1 || columns < 1 || static_cast<int64_t>(rows) * columns > 32767) {
    twin_fail(87);
    return 0;
  }
  if (rows == w->height && columns == w->width) return 1;
  end_areas(w);
  const int old_w = w->width, old_h = w->height;
  const int row = new_origin(w->origin_row, old_h, rows, updown, UD_UP, UD_DOWN);
  const int column = new_origin(w->origin_col, old_w, columns, leftright, LR_LEFT, LR_RIGHT);
  if (w->flags & TWF_BASE) {
    // The screen takes the base window's size and origin, unpainted.
    if (!twin_resize_screen(rows, columns)) return 0;
    g_twin_origin_row = row;
    g_twin_origin_col = column;
    w->origin_row = row;
    w->origin_col = column;
    for (WindowRecord* v : {g_twin_world1, g_twin_world2}) {
      v->origin_row = row;
      v->origin_col = column;
      twin_update_geometry(v, 1);
    }
    for (WindowRecord* s = g_cur_window; s != nullptr; s = s->below) {
      twin_update_geometry(s, 1);
      twin_row_sequences(s);
    }
    w->cur_col = w->cur_row = 0;
    return 1;
  }
  twin_compose_world(g_twin_world1, 0, g_cur_window);
  const int was_bordered = w->border;
  const int border = was_bordered && rows >= 3 && columns >= 3 ? 1 : 0;
  if (!twin_realloc_buffer(w, columns, rows, twin_row_seq_size(rows, columns))) return 0;
  if (was_bordered && border) blank_old_border(w, old_w, old_h);
  w->border = w->saved_border = static_cast<uint8_t>(border);
  w->origin_row = row;
  w->origin_col = column;
  w->inner_col_off = w->inner_row_off = border;
  w->inner_width = columns - 2 * border;
  w->inner_height = rows - 2 * border;
  w->cur_col = w->cur_row = 0;
  twin_update_geometry(w, 1);
  if (!twin_row_sequences(w)) return 0;
  if (border) twin_draw_border(w);
  twin_compose_world(g_twin_world2, 0, g_cur_window);
  twin_refresh_diff();
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
  return 1;
}
