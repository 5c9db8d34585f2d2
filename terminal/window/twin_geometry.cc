// Window geometry: buffer sizes and layout, visibility against the screen
// viewport, and the precomputed cursor sequences of the active area.
#include <cstring>

#include "terminal/window/twin_internal.h"
#include "values/memory.h"

namespace {

// The counted size of a buffer takes TWIN_PANEL_RECORD bytes for a panel record, while memory
// holds a whole TwinPanel. This is the difference for one record, which twin_alloc_bytes adds back
// for the allocation.
constexpr int32_t PANEL_SLACK = static_cast<int32_t>(sizeof(TwinPanel)) - TWIN_PANEL_RECORD;

// Two planes are text and attributes; a third holds colours. Every size and offset in the buffer
// goes through this count, so it must not change while a window has a buffer laid out by it.
int planes() { return twin_screen()->planes == 3 ? 3 : 2; }

// The visible span [first, first + count) of [start, start + size) on a
// screen axis of `screen` cells at `origin`: first relative to start.
void span(int start, int size, int origin, int screen, int* hidden, int* count) {
  // With start 5, size 20, origin 10 and screen 80, lo is 10 and end is 25: 5 cells hidden in
  // front, 15 visible. When the two ranges do not meet, count is 0.
  const int lo = start > origin ? start : origin;
  const int end = start + size < origin + screen ? start + size : origin + screen;
  *hidden = lo - start;
  *count = end > lo ? end - lo : 0;
}

// The active area of the window (border line, panel, region or own).
int active_area_index(const WindowRecord* w) {
  if (w->flags & TWF_BORDER_LINE) return 2 + w->panel_capacity + w->border_line - 1;
  if (w->flags & TWF_AREA) return w->selected_panel >= 0 ? 2 + w->selected_panel : 1;
  return 0;
}

// Builds the cursor address into a throwaway buffer only to learn its length, which can differ
// from one position to another.
int seq_length(int row, int column) {
  uint8_t tmp[TDEF_ADDRESS_MAX];
  return term_cursor_build(twin_screen(), row, column, tmp);
}

}  // namespace

// An estimate that twin_row_sequences may outgrow: an address for each row and two for the blank
// row, two widths of blanks, and a third width for the count bytes. With 24 by 80 and a longest
// address of 8 this is 26 * 8 + 240 = 448, where at most 24 * 9 + 160 + 16 = 392 are needed.
int32_t twin_row_seq_size(int height, int width) { return (height + 2) * twin_screen()->longest_address + 3 * width; }

// Must agree with twin_seq_area: own area and region take two sequence slots, each panel one, and
// a border four more. An 80 by 24 window with two planes, no panels, no border and slots of 448
// bytes counts 3840 + 896 = 4736.
int32_t twin_buffer_size(int width, int height, int panels, int border, int row_seq_size) {
  int32_t size = TWIN_PANEL_RECORD * panels + planes() * width * height + (panels + 2) * row_seq_size;
  if (border) size += 4 * row_seq_size;
  return size;
}

// Use this for allocating and buffer_size for accounting; the two differ as soon as the window has
// room for panels.
int32_t twin_alloc_bytes(const WindowRecord* w) { return w->buffer_size + w->panel_capacity * PANEL_SLACK; }

// Slot k lies behind the panel records and the planes, so the address holds only for the present
// buffer, width, height and row_seq_size. Fetch it again after anything that may reallocate.
uint8_t* twin_seq_area(const WindowRecord* w, int k) {
  const int n = planes();
  return w->buffer + static_cast<int32_t>(sizeof(TwinPanel)) * w->panel_capacity + n * w->width * w->height +
         k * w->row_seq_size;
}

// Sets the plane pointers from buffer, width, height and panel_capacity, which must all be in
// place before the call. The planes follow each other without gaps: text, then colours if there
// are any, then attributes.
void twin_layout(WindowRecord* w) {
  uint8_t* p = w->buffer + static_cast<int32_t>(sizeof(TwinPanel)) * w->panel_capacity;
  const int cells = w->width * w->height;
  w->cells = cells;
  w->text = p;
  p += cells;
  if (planes() == 3) {
    w->colours = p;
    p += cells;
    w->attrs = p;
  } else {
    // Without a colour plane both pointers name the attribute plane. Code that writes colours must
    // first check that they differ, as twin_realloc_buffer does, or it would overwrite attributes.
    w->attrs = p;
    w->colours = p;
  }
}

namespace {
void visibility(WindowRecord* w);
void border_line_areas(WindowRecord* w);
}  // namespace

// Call with full set when the window's place or the screen has changed, and with 0 when only the
// active area inside the window has. With 0 the stored sequences survive, which
// twin_ioregion_create relies on to reuse them.
void twin_update_geometry(WindowRecord* w, int full) {
  if (full) {
    // The window or the screen moved: stored sequences of the region and
    // the panels address the old place and are rebuilt when next used.
    w->areas[1].row_starts = w->areas[1].blank_row = nullptr;
    w->areas[1].row_starts_len = w->areas[1].blank_row_len = 0;
    for (int i = 0; i < w->panel_count; ++i) {
      if (w->panels[i] == nullptr) continue;
      w->panels[i]->row_starts = w->panels[i]->blank_row = nullptr;
      w->panels[i]->row_starts_len = w->panels[i]->blank_row_len = 0;
    }
  }
  // This has to come before the border lines: border_line_areas copies the whole record and writes
  // it back at the end, so stale visible sizes would return with it.
  visibility(w);
  if (full && twin_own_border(w) && w->buffer != nullptr && !(w->flags & TWF_BORDER_LINE)) border_line_areas(w);
}

void twin_border_line_area(WindowRecord* w, int line) {
  const bool vertical = line <= 2;
  w->inner_col_off = line == 2 ? w->width - 1 : 0;
  w->inner_row_off = line == 4 ? w->height - 1 : 0;
  w->inner_width = vertical ? 1 : w->width;
  w->inner_height = vertical ? w->height : 1;
}

namespace {

// The four border lines as areas of their own, each with its row
// sequences; the active area is restored afterwards. A buffer regrown on
// the way leaves every stored sequence to be built again when used.
void border_line_areas(WindowRecord* w) {
  // visibility and twin_row_sequences work on the record's active area, so each line is made
  // active in turn. This copy is what brings back the real one.
  const WindowRecord keep = *w;
  uint8_t* const buffer = w->buffer;
  // Taken before the loop sets border to 0.
  w->bl_saved_border = static_cast<uint8_t>(twin_own_border(w));
  for (int line = 1; line <= 4; ++line) {
    twin_border_line_area(w, line);
    w->border = 0;
    w->border_line = static_cast<uint8_t>(line);
    w->flags |= TWF_BORDER_LINE;
    visibility(w);
    const int ok = twin_row_sequences(w);
    // A line whose sequences could not be built is stored with its place but null sequences. If a
    // later line regrows the buffer, twin_realloc_buffer clears what earlier lines stored here.
    w->border_lines[line - 1] = {w->inner_col_off, w->inner_row_off, w->inner_width, w->inner_height,
                                 ok ? w->row_starts : nullptr, ok ? w->row_starts_len : 0,
                                 ok ? w->blank_row : nullptr, ok ? w->blank_row_len : 0};
  }
  // Everything the loop produced is copied out first, because restoring the record overwrites it,
  // the buffer pointer included.
  TwinArea lines[4];
  for (int i = 0; i < 4; ++i) lines[i] = w->border_lines[i];
  uint8_t* const now = w->buffer;
  const int32_t size = w->buffer_size, seq = w->row_seq_size;
  uint8_t *text = w->text, *colours = w->colours, *attrs = w->attrs;
  TwinPanel* panels[TWIN_MAX_PANELS];
  std::memcpy(panels, w->panels, sizeof panels);
  *w = keep;
  if (now != buffer) {
    // Regrown: the new buffer's layout, and nothing stored points into the
    // old one.
    w->buffer = now;
    w->buffer_size = size;
    w->row_seq_size = seq;
    w->text = text;
    w->colours = colours;
    w->attrs = attrs;
    std::memcpy(w->panels, panels, sizeof panels);
    w->row_starts = w->blank_row = nullptr;
    w->row_starts_len = w->blank_row_len = 0;
    // The restored copy still carries sequence pointers into the freed buffer. Column, row and
    // size stay valid, so only the pointers and lengths are dropped; the border lines are left out
    // because their fresh values follow.
    for (TwinArea* a : {&w->areas[0], &w->areas[1], &w->bl_saved}) *a = TwinArea{a->column, a->row, a->width, a->height, nullptr, 0, nullptr, 0};
  }
  for (int i = 0; i < 4; ++i) w->border_lines[i] = lines[i];
}

// Works out two rectangles against the viewport: the whole window and its active inner area. It
// allocates nothing and builds no sequences; callers do that afterwards from the fields set here.
void visibility(WindowRecord* w) {
  const TerminalScreenState* s = twin_screen();
  const int cols = twin_cols(), rows = twin_rows();
  const int ox = g_twin_origin_col, oy = g_twin_origin_row;
  w->inner_plane_col = w->origin_col + w->inner_col_off;
  w->inner_plane_row = w->origin_row + w->inner_row_off;
  int hc = 0, vc = 0, hr = 0, vr = 0;
  span(w->origin_col, w->width, ox, cols, &hc, &vc);
  span(w->origin_row, w->height, oy, rows, &hr, &vr);
  // Fully off the screen on either axis counts as invisible. The zero inner sizes make
  // twin_row_sequences return early, while the inner plane position set above stays correct.
  if (vc == 0 || vr == 0) {
    w->visibility = 0;
    w->screen_col = w->screen_row = w->vis_width = w->vis_height = 0;
    w->inner_screen_col = w->inner_screen_row = 0;
    w->last_inner_col = w->last_inner_row = 0;
    w->vis_inner_width = w->vis_inner_height = 0;
    w->hidden_rows = w->height;
    w->hidden_cols = w->width;
    w->covers_screen = 0;
    w->flags &= static_cast<uint8_t>(~TWF_LAST_CELL);
    return;
  }
  w->hidden_cols = hc;
  w->hidden_rows = hr;
  w->vis_width = vc;
  w->vis_height = vr;
  // 2 is wholly visible, 1 partly, and 0 was dealt with above.
  w->visibility = vc == w->width && vr == w->height ? 2 : 1;
  w->screen_col = w->origin_col - ox > 0 ? w->origin_col - ox : 0;
  w->screen_row = w->origin_row - oy > 0 ? w->origin_row - oy : 0;
  const auto clamp = [](int v, int last) { return v < 0 ? 0 : (v > last ? last : v); };
  // An inner area beyond the viewport is pinned to the nearest screen cell; its visible width or
  // height of 0 tells that nothing of it shows.
  w->inner_screen_col = clamp(w->inner_plane_col - ox, cols - 1);
  w->inner_screen_row = clamp(w->inner_plane_row - oy, rows - 1);
  int ihc = 0, ivc = 0, ihr = 0, ivr = 0;
  span(w->inner_plane_col, w->inner_width, ox, cols, &ihc, &ivc);
  span(w->inner_plane_row, w->inner_height, oy, rows, &ihr, &ivr);
  w->vis_inner_width = ivc;
  w->vis_inner_height = ivr;
  const bool cut_right = w->inner_plane_col + w->inner_width > ox + cols;
  const bool cut_bottom = w->inner_plane_row + w->inner_height > oy + rows;
  // On 80 columns with origin 0, an inner area at column 70 of width 10 shows 10 cells and gets 9.
  // With width 20 it also shows 10 but is cut off, and gets 10.
  w->last_inner_col = cut_right ? ivc : ivc - 1;
  w->last_inner_row = cut_bottom ? ivr : ivr - 1;
  // Unlike the cut tests, these include an exact fit: the area holds the bottom right screen cell,
  // where writing makes a wrapping terminal move on.
  const bool reach_col = ivc > 0 && w->inner_plane_col + w->inner_width >= ox + cols;
  const bool reach_row = ivr > 0 && w->inner_plane_row + w->inner_height >= oy + rows;
  if (s->wraps_last_cell && reach_col && reach_row) {
    w->flags |= TWF_LAST_CELL;
  } else {
    w->flags &= static_cast<uint8_t>(~TWF_LAST_CELL);
  }
  // Set only when the inner area is exactly the viewport. twin_row_sequences then leaves out the
  // blank row.
  w->covers_screen = w->inner_width == cols && w->inner_height == rows && w->inner_plane_col == ox &&
                             w->inner_plane_row == oy
                         ? 1
                         : 0;
}

}  // namespace

// Builds everything in a copy of the record, so a failed allocation leaves the window as it was.
// Afterwards pointers into the old buffer are dead. The inner size is not adjusted; a caller that
// changes width or height has to do that.
int twin_realloc_buffer(WindowRecord* w, int width, int height, int row_seq_size) {
  WindowRecord next = *w;
  next.width = width;
  next.height = height;
  next.row_seq_size = row_seq_size;
  // The border lines' areas stay while output goes into a region, a
  // panel or a border line (the active border is 0 then).
  next.buffer_size = twin_buffer_size(width, height, w->panel_capacity, twin_own_border(w), row_seq_size);
  next.buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(twin_alloc_bytes(&next))));
  if (next.buffer == nullptr) {
    twin_fail(33);
    return 0;
  }
  // Panel records first, then the planes cell by cell where they overlap.
  std::memcpy(next.buffer, w->buffer, sizeof(TwinPanel) * static_cast<size_t>(w->panel_capacity));
  twin_layout(&next);
  // Cells the old window did not have keep these fill values; the overlap is copied over them.
  std::memset(next.text, ' ', static_cast<size_t>(next.cells));
  std::memset(next.attrs, 0x01, static_cast<size_t>(next.cells));
  if (next.colours != next.attrs) std::memset(next.colours, w->colour, static_cast<size_t>(next.cells));
  const int rows = height < w->height ? height : w->height;
  const int cols = width < w->width ? width : w->width;
  for (int r = 0; r < rows; ++r) {
    // Copied row by row because old and new rows may have different lengths, so cells do not keep
    // their offsets.
    std::memcpy(next.text + r * width, w->text + r * w->width, static_cast<size_t>(cols));
    std::memcpy(next.attrs + r * width, w->attrs + r * w->width, static_cast<size_t>(cols));
    if (next.colours != next.attrs) {
      std::memcpy(next.colours + r * width, w->colours + r * w->width, static_cast<size_t>(cols));
    }
  }
  for (int i = 0; i < TWIN_MAX_PANELS; ++i) {
    if (w->panels[i] != nullptr) {
      // The records were copied as one block to the start of the new buffer, so each panel keeps
      // its byte offset and only the base changes.
      next.panels[i] = reinterpret_cast<TwinPanel*>(next.buffer + (reinterpret_cast<uint8_t*>(w->panels[i]) - w->buffer));
      next.panels[i]->row_starts = nullptr;
      next.panels[i]->row_starts_len = next.panels[i]->blank_row_len = 0;
      next.panels[i]->blank_row = nullptr;
    }
  }
  // Stored sequences pointed into the old buffer: rebuilt when next used.
  for (TwinArea* a : {&next.areas[0], &next.areas[1], &next.bl_saved, &next.border_lines[0], &next.border_lines[1],
                      &next.border_lines[2], &next.border_lines[3]}) {
    a->row_starts = a->blank_row = nullptr;
    a->row_starts_len = a->blank_row_len = 0;
  }
  next.row_starts = next.blank_row = nullptr;
  next.row_starts_len = next.blank_row_len = 0;
  // The sum is unsigned, and a shrinking buffer still comes out right: the negative difference
  // wraps around and so subtracts.
  g_twin_memory += static_cast<uint32_t>(next.buffer_size - w->buffer_size);
  mem_free(w->buffer);
  *w = next;
  return 1;
}

// Builds the addresses of the visible rows and the blank row for the active area, which visibility
// must have measured before. Returns 0 only when the buffer could not grow. For an invisible area
// it returns 1 with both lengths 0, so readers must go by the lengths.
int twin_row_sequences(WindowRecord* w) {
  w->row_starts_len = w->blank_row_len = 0;
  if (w->vis_inner_width <= 0 || w->vis_inner_height <= 0 || w->buffer == nullptr) return 1;
  const int k = active_area_index(w);
  const int col = w->inner_screen_col;
  const int first = w->inner_screen_row;
  const int count = w->vis_inner_height;
  const int last_row = first + count - 1;
  const bool blank = !w->covers_screen;
  // The exact room: one counted address per row, and the blank row.
  int need = 0;
  for (int r = first; r <= last_row; ++r) need += 1 + seq_length(r, col);
  if (blank) need += 2 * w->vis_inner_width + 2 * seq_length(last_row, col);
  if (need > w->row_seq_size) {
    // A quarter is added as spare, so 400 needed bytes become 500 and a slightly longer set later
    // needs no new buffer.
    const int grown = need + need / 4;
    if (!twin_realloc_buffer(w, w->width, w->height, grown)) return 0;
  }
  // Only fetched now, since growing moves the buffer and changes the slot size. The index k
  // depends on neither and stays valid.
  uint8_t* area = twin_seq_area(w, k);
  const int cap = w->row_seq_size;
  const int n = twin_screen()->cursor_rows(first, col, count, area, cap);
  w->row_starts = area;
  w->row_starts_len = n;
  if (blank && n < cap) {
    uint8_t* p = area + n;
    uint8_t* end = area + cap;
    uint8_t addr[TDEF_ADDRESS_MAX];
    const int alen = term_cursor_build(twin_screen(), last_row, col, addr);
    // The blank row is blanks, address, blanks, address, each address leading back to the start of
    // the last visible row. Both copies are cut at the end of the slot.
    for (int pass = 0; pass < 2; ++pass) {
      const int take = static_cast<int>(end - p) < w->vis_inner_width ? static_cast<int>(end - p) : w->vis_inner_width;
      std::memset(p, ' ', static_cast<size_t>(take));
      p += take;
      const int put = static_cast<int>(end - p) < alen ? static_cast<int>(end - p) : alen;
      std::memcpy(p, addr, static_cast<size_t>(put));
      p += put;
    }
    w->blank_row = area + n;
    w->blank_row_len = static_cast<int32_t>(p - (area + n));
  }
  // An active region or panel keeps its sequences for its next selection.
  if ((w->flags & TWF_AREA) && !(w->flags & TWF_BORDER_LINE)) {
    TwinPanel* panel = w->selected_panel >= 0 ? w->panels[w->selected_panel] : nullptr;
    if (panel != nullptr) {
      panel->row_starts = w->row_starts;
      panel->row_starts_len = w->row_starts_len;
      panel->blank_row = w->blank_row;
      panel->blank_row_len = w->blank_row_len;
    } else if (k == 1) {
      // The test on k matters: a selected panel without a record also arrives here, and its
      // sequences must not be stored as the region's.
      TwinArea& region = w->areas[1];
      region.row_starts = w->row_starts;
      region.row_starts_len = w->row_starts_len;
      region.blank_row = w->blank_row;
      region.blank_row_len = w->blank_row_len;
    }
  }
  return 1;
}

// Axis 0 is the column, any other the row. With origin 10 and 80 columns, coordinate 95 gives 79
// and coordinate 5 gives 0.
int twin_screen_coord(int axis, int coordinate) {
  const int v = coordinate - (axis == 0 ? g_twin_origin_col : g_twin_origin_row);
  const int last = (axis == 0 ? twin_cols() : twin_rows()) - 1;
  if (v < 0) return 0;
  return v > last ? last : v;
}

void twin_save_own_area(WindowRecord* w) {
  // While the flag is set the active fields may be those of a region or panel, and saving again
  // would lose the window's own.
  if (w->flags & TWF_OWN_SAVED) return;
  w->saved_border = w->border;
  w->saved_scroll = w->scroll;
  w->saved_wrap = w->wrap;
  w->saved_col = w->cur_col;
  w->saved_row = w->cur_row;
  // Stored with offsets that already include the border, so twin_ioregion_delete can copy them
  // back as they are. The region's entry, in contrast, counts from inside the border.
  w->areas[0] = {w->inner_col_off, w->inner_row_off, w->inner_width, w->inner_height,
                 w->row_starts,    w->row_starts_len, w->blank_row,   w->blank_row_len};
  w->flags |= TWF_OWN_SAVED;
}

int twin_ioregion_create(int column, int row, int width, int height) {
  WindowRecord* w = g_cur_window;
  if (width <= 0 || height <= 0) {
    twin_fail(93);
    return 0;
  }
  const int base_border = (w->flags & TWF_OWN_SAVED) ? w->saved_border : w->border;
  // While an area is active, border is 0 and the real one is in saved_border. A 40 by 10 window
  // with border 1 offers 38 by 8: column 30 with width 8 fits, width 9 fails with error 87.
  const int own_w = w->width - 2 * base_border, own_h = w->height - 2 * base_border;
  if (column < 0 || row < 0 || column + width > own_w || row + height > own_h) {
    twin_fail(87);
    return 0;
  }
  twin_save_own_area(w);
  TwinArea& region = w->areas[1];
  // Selecting the same region again reuses its sequences, unless a full geometry update or a new
  // buffer has cleared them.
  const bool same = w->regions && region.column == column && region.row == row && region.width == width &&
                    region.height == height && region.row_starts != nullptr;
  w->inner_width = width;
  w->inner_height = height;
  w->inner_col_off = w->saved_border + column;
  w->inner_row_off = w->saved_border + row;
  w->border = 0;
  w->scroll = w->wrap = 1;
  w->cur_col = w->cur_row = 0;
  w->selected_panel = -1;
  w->flags |= TWF_AREA;
  twin_update_geometry(w, 0);
  if (same) {
    w->row_starts = region.row_starts;
    w->row_starts_len = region.row_starts_len;
    w->blank_row = region.blank_row;
    w->blank_row_len = region.blank_row_len;
  } else {
    if (!twin_row_sequences(w)) return 0;
    region = {column, row, width, height, w->row_starts, w->row_starts_len, w->blank_row, w->blank_row_len};
    w->regions = 1;
  }
  return 1;
}

// Ends the active area, be it the region or a panel, and does nothing if there is none. The
// region's entry is kept for a later selection.
void twin_ioregion_delete() {
  WindowRecord* w = g_cur_window;
  if (!(w->flags & TWF_AREA)) return;
  const TwinArea& own = w->areas[0];
  w->border = w->saved_border;
  w->scroll = w->saved_scroll;
  w->wrap = w->saved_wrap;
  w->inner_col_off = own.column;
  w->inner_row_off = own.row;
  w->inner_width = own.width;
  w->inner_height = own.height;
  w->cur_col = w->saved_col;
  w->cur_row = w->saved_row;
  w->selected_panel = -1;
  // Must be cleared before the sequences are built, or active_area_index would choose the slot of
  // the region instead of the window's own.
  w->flags &= static_cast<uint8_t>(~TWF_AREA);
  twin_update_geometry(w, 0);
  twin_row_sequences(w);
}
