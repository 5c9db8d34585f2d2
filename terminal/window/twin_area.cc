// Active areas other than the window's own: panels and border lines. The
// I/O region lives with the geometry.
#include <cstring>

#include "terminal/window/twin_internal.h"

namespace {

// The address is worked out from w->buffer on each call, so a slot pointer holds only as long as
// the buffer stays where it is.
TwinPanel* panel_slot(WindowRecord* w, int i) {
  return reinterpret_cast<TwinPanel*>(w->buffer + static_cast<int32_t>(sizeof(TwinPanel)) * i);
}

void finish(WindowRecord* w) {
  twin_restore_modes(w);
  twin_position_cursor();
  twin_paint_flush();
}

}  // namespace

// Compares exactly 8 bytes with no terminator, so the caller must pass a blank-padded name.
// Unnamed panels store eight blanks, and a search for eight blanks finds the first of them.
int twin_find_panel(const WindowRecord* w, const char* name8) {
  for (int i = 0; i < w->panel_count; ++i) {
    if (std::memcmp(w->panels[i]->name, name8, 8) == 0) return i;
  }
  return -1;
}

int twin_panel_create(int row, int column, int rows, int columns, int border, const char* name8) {
  WindowRecord* w = g_cur_window;
  if (w->panel_count >= w->panel_capacity) {
    twin_fail(71);
    return 0;
  }
  // A null name skips the duplicate test, so several unnamed panels can exist side by side.
  if (name8 != nullptr && twin_find_panel(w, name8) >= 0) {
    twin_fail(88);
    return 0;
  }
  twin_save_own_area(w);
  // The limits come from areas[0], because inner_width and inner_height describe a panel while one
  // is selected.
  const int own_w = w->areas[0].width, own_h = w->areas[0].height;
  if (rows < 1 || columns < 1 || row < 0 || column < 0 || row + rows > own_h || column + columns > own_w ||
      rows - 2 * border < 1 || columns - 2 * border < 1) {
    twin_fail(87);
    return 0;
  }
  // Slots are used in order; a deleted panel's slot is refilled by the last.
  TwinPanel* p = panel_slot(w, w->panel_count);
  std::memset(p, 0, sizeof *p);
  // The record holds the inside of the panel, not its frame: 5 x 10 cells at row 2, column 4 with
  // border 1 are stored as row 3, column 5, height 3, width 8.
  p->column = column + border;
  p->row = row + border;
  p->width = columns - 2 * border;
  p->height = rows - 2 * border;
  p->border = border;
  std::memset(p->name, ' ', 8);
  if (name8 != nullptr) std::memcpy(p->name, name8, 8);
  w->panels[w->panel_count] = p;
  ++w->panel_count;
  return twin_panel_select(w->panel_count - 1, 1);
}

// An index outside the list is not an error: it drops any active area, goes back to the window's
// own and returns 1. Callers use -1 or panel_count for this.
int twin_panel_select(int index, int rebuild) {
  WindowRecord* w = g_cur_window;
  if (index < 0 || index >= w->panel_count) {
    if (w->flags & TWF_AREA) twin_ioregion_delete();
    w->selected_panel = -1;
    finish(w);
    return 1;
  }
  twin_save_own_area(w);
  TwinPanel* p = w->panels[index];
  w->inner_width = p->width;
  w->inner_height = p->height;
  // Panel positions count from inside the window's border: column 5 in a bordered window gives
  // offset 6 in the planes.
  w->inner_col_off = w->saved_border + p->column;
  w->inner_row_off = w->saved_border + p->row;
  // The border reads as 0 while a panel is active; the window's real one stays in saved_border.
  w->border = 0;
  w->cur_col = w->cur_row = 0;
  w->selected_panel = static_cast<int8_t>(index);
  w->flags |= TWF_AREA;
  twin_update_geometry(w, 0);
  // Sequences kept in the panel record are reused unless the caller asks for a rebuild or the
  // record has none, as after a move to another slot.
  if (rebuild || p->row_starts == nullptr) {
    if (!twin_row_sequences(w)) return 0;
    p = w->panels[index];  // a regrown buffer moved the records
    p->row_starts = w->row_starts;
    p->row_starts_len = w->row_starts_len;
    p->blank_row = w->blank_row;
    p->blank_row_len = w->blank_row_len;
  } else {
    w->row_starts = p->row_starts;
    w->row_starts_len = p->row_starts_len;
    w->blank_row = p->blank_row;
    w->blank_row_len = p->blank_row_len;
  }
  finish(w);
  return 1;
}

int twin_panel_delete(int index) {
  WindowRecord* w = g_cur_window;
  if (index < 0 || index >= w->panel_count) {
    twin_fail(87);
    return 0;
  }
  const int selected = w->selected_panel;
  TwinPanel* p = w->panels[index];
  if (selected != index || p->border) {
    // Its border goes with it: the cleared area includes it.
    p->column -= p->border;
    p->row -= p->border;
    p->width += 2 * p->border;
    p->height += 2 * p->border;
    p->border = 0;
    // Selected so that the clear below works on this panel's area; the rebuild is forced because
    // the widened area no longer fits the stored sequences.
    twin_panel_select(index, 1);
  }
  twin_clear_window(w);
  const int last = w->panel_count - 1;
  if (index != last) {
    std::memcpy(p, w->panels[last], sizeof *p);
    p->row_starts = nullptr;  // rebuilt in its new slot when selected
  }
  w->panels[last] = nullptr;
  --w->panel_count;
  // The earlier selection is kept by panel, not by index: with three panels and 2 selected,
  // deleting 0 moves that panel to slot 0, so 0 is selected again.
  int keep = selected;
  if (selected == index) keep = -1;
  else if (selected == last) keep = index;
  twin_panel_select(keep, 0);
  return 1;
}

void twin_border_line_mode(int line, int position) {
  WindowRecord* w = g_cur_window;
  if (w->flags & TWF_BORDER_LINE) {
    w->inner_col_off = w->bl_saved.column;
    w->inner_row_off = w->bl_saved.row;
    w->inner_width = w->bl_saved.width;
    w->inner_height = w->bl_saved.height;
    w->cur_col = w->saved_col;
    w->cur_row = w->saved_row;
    w->scroll = w->bl_saved_scroll;
    w->wrap = w->bl_saved_wrap;
    w->border = w->bl_saved_border;
    w->attr = w->bl_saved_attr;
    w->colour = w->bl_saved_colour;
    w->flags &= static_cast<uint8_t>(~TWF_BORDER_LINE);
    w->border_line = 0;
    twin_update_geometry(w, 0);
    twin_row_sequences(w);
    return;
  }
  const int border = (w->flags & TWF_OWN_SAVED) ? w->saved_border : w->border;
  if (!border || line < 1 || line > 4) return;
  // Everything changed below is saved first, since leaving the mode restores the area, cursor and
  // attributes from here.
  w->bl_saved = {w->inner_col_off, w->inner_row_off, w->inner_width, w->inner_height,
                 w->row_starts,    w->row_starts_len, w->blank_row,   w->blank_row_len};
  w->saved_col = w->cur_col;
  w->saved_row = w->cur_row;
  w->bl_saved_scroll = w->scroll;
  w->bl_saved_wrap = w->wrap;
  w->bl_saved_border = w->border;
  w->bl_saved_attr = w->attr;
  w->bl_saved_colour = w->colour;
  w->wrap = 1;
  w->scroll = 0;
  w->border = 0;
  const bool vertical = line <= 2;
  twin_border_line_area(w, line);
  const int limit = (vertical ? w->height : w->width) - 1;
  const int at = position < 0 ? 0 : (position > limit ? limit : position);
  w->cur_row = vertical ? at : 0;
  w->cur_col = vertical ? 0 : at;
  w->border_line = static_cast<uint8_t>(line);
  w->flags |= TWF_BORDER_LINE;
  twin_update_geometry(w, 0);
  // The line's sequences were made with the window's geometry.
  const TwinArea& stored = w->border_lines[line - 1];
  if (stored.row_starts != nullptr) {
    w->row_starts = stored.row_starts;
    w->row_starts_len = stored.row_starts_len;
    w->blank_row = stored.blank_row;
    w->blank_row_len = stored.blank_row_len;
  } else {
    twin_row_sequences(w);
  }
}
