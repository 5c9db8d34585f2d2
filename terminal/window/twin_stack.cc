// Window records, the pool, the window stack and the saved list: create,
// drop, select, move, push, save and restore.
#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "terminal/window/twin_internal.h"
#include "values/memory.h"

// Window records are recycled through a free list and sit on one of two doubly linked lists: the
// stack, topmost first from g_cur_window, or the saved list from g_twin_saved, which reuses the
// same above and below links. Each window owns a heap buffer holding its planes and row data,
// while function-key sets are shared by reference count. Changes to the visible stack compose a
// world view as the screen image and send either the difference from the earlier image or the
// affected rectangles. Painting is followed by restoring the modes, placing the cursor and
// flushing, in that order.
TwinCreateParams g_twin_create = {};
WindowRecord* g_cur_window = nullptr;
WindowRecord* g_twin_world1 = nullptr;
WindowRecord* g_twin_world2 = nullptr;
WindowRecord* g_twin_saved = nullptr;
WindowRecord* g_twin_pool = nullptr;
int32_t g_twin_pool_size = 0;
int32_t g_twin_origin_col = 0;
int32_t g_twin_origin_row = 0;
// Sum of buffer_size over the windows created or pushed here and not yet freed. Saving a window
// leaves it counted; title bytes are not included.
uint32_t g_twin_memory = 0;

namespace {

// Pops the head of the free list, or gives null when it is empty. The head moves on before the
// memset, which wipes free_link; callers rely on the zeroed record for the flags, links and
// pointers they do not set.
WindowRecord* take_free() {
  TerminalScreenState* s = twin_screen();
  auto* w = static_cast<WindowRecord*>(s->window_free);
  if (w != nullptr) {
    s->window_free = w->free_link;
    std::memset(w, 0, sizeof *w);
  }
  return w;
}

void put_free(WindowRecord* w) {
  TerminalScreenState* s = twin_screen();
  // Clearing comes first, because it would otherwise erase the link stored on the next line. It
  // also drops the buffer, title and key set pointers, so their owners must have released them by
  // now.
  std::memset(w, 0, sizeof *w);
  w->free_link = static_cast<WindowRecord*>(s->window_free);
  s->window_free = w;
}

// Shares a set and counts the new holder. A set the window already had is not released here, so
// the window must not hold a counted one.
void fkeys_add(WindowRecord* w, TwinFkeySet* set) {
  w->fkeys = set;
  if (set != nullptr) ++set->refs;
}

// The record, buffer and title of a window that is on no list.
void free_window(WindowRecord* w) {
  g_twin_memory -= static_cast<uint32_t>(w->buffer_size);
  mem_free(w->buffer);
  mem_free(w->title);
  // Must run before put_free, which zeroes the record and with it the pointer to the set whose
  // count has to go down.
  twin_fkeys_release(w);
  put_free(w);
}

// Looks at the stack alone, so a default name may equal that of a saved window.
bool name_on_stack(const char* name8) { return twin_find_on_stack(name8) != nullptr; }

// The lowest free decimal name from n on, blank padded.
void default_name(int n, char out[8]) {
  char name[8];
  for (;; ++n) {
    char text[16];
    std::memset(name, ' ', 8);
    const int len = std::snprintf(text, sizeof text, "%d", n);
    // Copies the digits without a terminator: 12 becomes "12" and six blanks. If that name is
    // taken, the loop tries 13, and so on; a number of more than eight digits would keep its first
    // eight.
    std::memcpy(name, text, static_cast<size_t>(len < 8 ? len : 8));
    if (!name_on_stack(name)) break;
  }
  std::memcpy(out, name, 8);
}

// The window's screen rectangle intersects the other's.
bool overlaps(const WindowRecord* a, const WindowRecord* b) {
  if (a->visibility == 0 || b->visibility == 0) return false;
  // The ends are exclusive, so windows that merely touch do not overlap: with a at column 0 and 10
  // wide, b at column 10 fails 10 < 0 + 10.
  return a->screen_col < b->screen_col + b->vis_width && b->screen_col < a->screen_col + a->vis_width &&
         a->screen_row < b->screen_row + b->vis_height && b->screen_row < a->screen_row + a->vis_height;
}

// The screen before and after a change of the stack: compose the image on
// the screen, change, compose the wanted one and send the difference.
struct ScreenChange {
  // The scope of the object is the change itself: the old image is taken here and the difference
  // goes out at the closing brace. Stack and geometry updates belong inside that scope, and
  // finish_change after it.
  ScreenChange() { twin_compose_world(g_twin_world1, 0, g_cur_window); }
  ~ScreenChange() {
    twin_compose_world(g_twin_world2, 0, g_cur_window);
    twin_refresh_diff();
  }
};

void finish_change() {
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
}

}  // namespace

// Overwrites both links without looking at them, so a window already on a list must be unlinked
// first.
void twin_link_top(WindowRecord* w) {
  w->below = g_cur_window;
  w->above = nullptr;
  if (g_cur_window != nullptr) g_cur_window->above = w;
  g_cur_window = w;
}

// Gives up the window's reference and, when it was the last, takes the set out of the screen's
// list and frees it. A set shared by a window and its pushed copy has two references and survives
// the first release.
void twin_fkeys_release(WindowRecord* w) {
  TwinFkeySet* set = w->fkeys;
  w->fkeys = nullptr;
  if (set == nullptr || --set->refs > 0) return;
  TerminalScreenState* s = twin_screen();
  if (set->prev != nullptr) set->prev->next = set->next;
  if (set->next != nullptr) set->next->prev = set->prev;
  if (s->fkey_sets == set) s->fkey_sets = set->next;
  mem_free(set->defs);
  mem_free(set);
}

// Resets the shared parameter block before a create. The memset leaves name, title and maps null,
// which makes twin_create choose a numeric name and uniform fills. twin_create does not clear the
// block, so values from one create stay until this runs again.
void twin_create_defaults(int row, int column, int rows, int columns) {
  std::memset(&g_twin_create, 0, sizeof g_twin_create);
  g_twin_create.row = row;
  g_twin_create.column = column;
  g_twin_create.rows = rows;
  g_twin_create.columns = columns;
  g_twin_create.scroll = 1;
  g_twin_create.wrap = 1;
  g_twin_create.fill_char = ' ';
  g_twin_create.fill_attr = 0x01;
  g_twin_create.fill_colour = 0x0F;
  g_twin_create.border_attr = 0x01;
  g_twin_create.border_colour = 0x0F;
  g_twin_create.paint_mode = 1;
}

int twin_create() {
  const TwinCreateParams& p = g_twin_create;
  // The product is taken in 64 bits so that huge sizes cannot wrap past the check. 100 by 300 is
  // 30000 cells and passes; 200 by 200 is 40000 and fails.
  if (p.rows < 1 || p.columns < 1 || static_cast<int64_t>(p.rows) * p.columns > 32767) {
    twin_fail(87);
    return 0;
  }
  TerminalScreenState* s = twin_screen();
  // Taken before the new window is linked, so the image holds what the screen shows without it;
  // the cells are copied from it further down.
  if (p.from_screen) twin_compose_world(g_twin_world1, 0, g_cur_window);
  WindowRecord* prev = g_cur_window;
  WindowRecord* w = take_free();
  if (w == nullptr) {
    twin_fail(71);
    return 0;
  }
  // A border needs at least 3 rows and 3 columns, so that one inner cell is left: 3 - 2 * 1 = 1. A
  // smaller window is created without one rather than refused.
  const int border = p.border != 0 && p.rows > 2 && p.columns > 2 ? 1 : 0;
  w->width = p.columns;
  w->height = p.rows;
  w->origin_col = p.column;
  w->origin_row = p.row;
  w->border = w->saved_border = static_cast<uint8_t>(border);
  w->border_type = static_cast<uint8_t>(p.border_type);
  w->inner_col_off = w->inner_row_off = border;
  w->inner_width = p.columns - 2 * border;
  w->inner_height = p.rows - 2 * border;
  w->panel_capacity = p.panel_capacity < 0 ? 0 : (p.panel_capacity > TWIN_MAX_PANELS ? TWIN_MAX_PANELS : p.panel_capacity);
  w->border_char = p.border_char;
  w->scroll = w->saved_scroll = p.scroll;
  w->wrap = w->saved_wrap = p.wrap;
  w->border_attr = p.border_attr;
  w->border_colour = p.border_colour;
  w->low_colour = p.low_colour;
  w->low_saved_colour = p.saved_colour;
  w->select_attr = p.select_attr;
  w->highlighted = w->highlight_wanted = p.highlighted ? 1 : 0;
  w->paint_mode = p.paint_mode != 0 ? p.paint_mode : 1;
  w->selected_panel = -1;
  w->fill_colour = p.fill_colour;
  if (p.low_flag) w->flags |= TWF_LOW_DEFINED;
  if (p.name != nullptr) {
    std::memcpy(w->name, p.name, 8);
  } else {
    // The new window is not linked yet, so the search cannot meet its still empty name. With three
    // windows on the stack the numbers are tried from 3 upward.
    default_name(s->windows_on_stack, w->name);
  }
  // The sizes are stored in the record before the allocation because twin_alloc_bytes takes
  // nothing but the record.
  w->row_seq_size = twin_row_seq_size(p.rows, p.columns);
  w->buffer_size = twin_buffer_size(p.columns, p.rows, w->panel_capacity, border, w->row_seq_size);
  w->buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(twin_alloc_bytes(w))));
  uint8_t* title = nullptr;
  if (w->buffer != nullptr && p.title_len > 0 && p.title != nullptr) {
    title = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(p.title_len)));
    if (title == nullptr) {
      // A failed title allocation gives the buffer back too, so the single test of w->buffer below
      // covers both failures.
      mem_free(w->buffer);
      w->buffer = nullptr;
    }
  }
  if (w->buffer == nullptr) {
    // Nothing has been linked or counted yet, so returning the record to the free list undoes the
    // create.
    put_free(w);
    g_cur_window = prev;
    if (prev != nullptr) prev->above = nullptr;
    twin_fail(33);
    return 0;
  }
  twin_link_top(w);
  // A new window starts with the key set of the window that was on top; prev was noted earlier
  // because twin_link_top has just replaced g_cur_window.
  fkeys_add(w, prev != nullptr ? prev->fkeys : nullptr);
  g_twin_memory += static_cast<uint32_t>(w->buffer_size);
  // The plane pointers, cell count and visible geometry used below are valid only once these two
  // calls have run.
  twin_layout(w);
  twin_update_geometry(w, 1);
  const int n = w->cells;
  if (p.from_screen) {
    // Cells off the screen stay blank.
    std::memset(w->text, ' ', static_cast<size_t>(n));
    std::memset(w->attrs, 0x01, static_cast<size_t>(n));
    // When colours and attrs are the same pointer there is no separate colour plane, and writing
    // colours would overwrite the attributes just set. The same test guards the other colour
    // writes.
    if (w->colours != w->attrs) std::memset(w->colours, p.fill_colour, static_cast<size_t>(n));
    const int cols = twin_cols();
    for (int r = 0; r < w->vis_height; ++r) {
      // Maps a visible row from the screen image to the window's buffer. On an 80-column screen, a
      // 10-wide window at screen row 2, column 0 with 3 columns hidden on the left reads from 2 *
      // 80 + 0 = 160 and writes to 0 * 10 + 3 = 3, for 7 cells.
      const int src = (w->screen_row + r) * cols + w->screen_col;
      const int dst = (w->hidden_rows + r) * w->width + w->hidden_cols;
      std::memcpy(w->text + dst, g_twin_world1->text + src, static_cast<size_t>(w->vis_width));
      std::memcpy(w->attrs + dst, g_twin_world1->attrs + src, static_cast<size_t>(w->vis_width));
      if (w->colours != w->attrs) {
        std::memcpy(w->colours + dst, g_twin_world1->colours + src, static_cast<size_t>(w->vis_width));
      }
    }
    w->attr = p.fill_attr;
    w->colour = p.fill_colour;
  } else {
    if (w->colours != w->attrs) {
      if (p.colour_map != nullptr) {
        std::memcpy(w->colours, p.colour_map, static_cast<size_t>(n));
      } else {
        std::memset(w->colours, p.fill_colour, static_cast<size_t>(n));
      }
    }
    // With a map, the window's current colour comes from the map's first cell; the attribute below
    // follows suit, keeping just its low four bits.
    w->colour = p.colour_map != nullptr ? p.colour_map[0] : p.fill_colour;
    if (p.attr_map != nullptr) {
      std::memcpy(w->attrs, p.attr_map, static_cast<size_t>(n));
      w->attr = p.attr_map[0] & 0x0F;
    } else {
      std::memset(w->attrs, p.fill_attr, static_cast<size_t>(n));
      w->attr = p.fill_attr;
    }
    if (p.text_map != nullptr) {
      std::memcpy(w->text, p.text_map, static_cast<size_t>(n));
    } else {
      std::memset(w->text, p.fill_char, static_cast<size_t>(n));
    }
  }
  // Without colour support the fill colour wins over a value taken from the colour map.
  if (!s->colour_capable) w->colour = p.fill_colour;
  twin_row_sequences(w);
  if (title != nullptr) {
    std::memcpy(title, p.title, static_cast<size_t>(p.title_len));
    w->title = title;
    w->title_len = p.title_len;
    w->title_pos = p.title_pos;
  }
  // Drawn after the fills and maps, which cover the edge cells as well and would wipe the border
  // out.
  if (w->border) twin_draw_border(w);
  ++s->windows_on_stack;
  return 1;
}

// Joins the neighbours and, if the window was on top, makes the one below it current. Both links
// end up null, so a loop over the stack must read below before calling this.
void twin_unlink(WindowRecord* w) {
  if (w->below != nullptr) w->below->above = w->above;
  if (w->above != nullptr) w->above->below = w->below;
  if (g_cur_window == w) g_cur_window = w->below;
  w->below = w->above = nullptr;
}

// Removes a window by one of three routes: a screen difference for a current window that fills the
// screen or was pushed, a repaint of its uncovered rectangle for other visible ones, and a bare
// unlink for a hidden one. The base window is refused.
void twin_drop(WindowRecord* w) {
  if (w == nullptr || (w->flags & TWF_BASE)) {
    twin_fail(72);
    return;
  }
  TerminalScreenState* s = twin_screen();
  if (w->visibility != 0 && w == g_cur_window && (w->covers_screen || (w->flags & TWF_PUSHED)) &&
      w->paint_mode == 1) {
    ScreenChange change;
    twin_unlink(w);
  } else if (w->visibility != 0) {
    twin_compose_world(g_twin_world2, 1, w);
    int row = w->screen_row, col = w->screen_col, rows = w->vis_height, cols = w->vis_width;
    // Bands that a window above covers along a whole side need no repaint.
    for (bool cut = true; cut && rows > 0 && cols > 0;) {
      cut = false;
      for (const WindowRecord* a = w->above; a != nullptr && rows > 0 && cols > 0; a = a->above) {
        if (a->visibility == 0) continue;
        // ae and ace lie one past the last row and column, which lets the cuts below work by plain
        // subtraction.
        const int ar = a->screen_row, ac = a->screen_col, ae = ar + a->vis_height, ace = ac + a->vis_width;
        if (ac <= col && ace >= col + cols) {
          if (ar <= row && ae > row) {
            // Covered top band: for rows 2 to 7 (row 2, rows 6) and a window above ending at ae =
            // 4, rows becomes 6 - 2 = 4 and row 4. If ae is 10, rows becomes -2, which the rows >
            // 0 tests take as nothing left.
            rows -= ae - row;
            row = ae;
            // A smaller rectangle may now be spanned by a window that was too narrow before, so
            // another pass is made. Each cut shrinks the rectangle, so the passes end.
            cut = true;
          } else if (ar < row + rows && ae >= row + rows && ar > row) {
            // Covered bottom band: with row 2, rows 6 and a window above from row 5 to the end, 5
            // - 2 = 3 rows remain.
            rows = ar - row;
            cut = true;
          }
        }
        if (rows > 0 && ar <= row && ae >= row + rows) {
          if (ac <= col && ace > col) {
            // The same cut for the left side: col 10, cols 20 and ace = 15 leave 20 - 5 = 15
            // columns from column 15.
            cols -= ace - col;
            col = ace;
            cut = true;
          } else if (ac < col + cols && ace >= col + cols && ac > col) {
            cols = ac - col;
            cut = true;
          }
        }
      }
    }
    // Has to wait until the loop above is done, since it clears the above link the loop starts
    // from.
    twin_unlink(w);
    if (rows > 0 && cols > 0) {
      // paint_mode picks the order in which the rectangle is filled in. Rectangles under 4 rows or
      // columns are painted plainly, and mode 3 without VT support falls to the outside-in
      // painter.
      if (w->paint_mode == 1 || rows < 4 || cols < 4) {
        twin_paint_rect(g_twin_world2, row, col, rows, cols);
      } else if (w->paint_mode == 3 && s->has_vt) {
        twin_paint_circle_in(g_twin_world2, row, col, rows, cols);
      } else {
        twin_paint_outside_in(g_twin_world2, row, col, rows, cols);
      }
    }
  } else {
    twin_unlink(w);
  }
  // Comes after the painting, which still reads w->paint_mode; the record is zeroed here.
  free_window(w);
  --s->windows_on_stack;
  finish_change();
}

// Frees the stacked windows except the base, which becomes current with a count of 1. Without a
// base window nothing happens, and with repaint 0 nothing is sent to the terminal.
void twin_drop_all(int repaint) {
  TerminalScreenState* s = twin_screen();
  WindowRecord* base = nullptr;
  for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
    if (w->flags & TWF_BASE) base = w;
  }
  if (base == nullptr) return;
  // Few windows: the difference is small; many: the base window is
  // repainted whole (through the clear-screen shortcut when it is blank).
  const bool by_difference = repaint && s->windows_on_stack < 5;
  if (by_difference) twin_compose_world(g_twin_world1, 0, g_cur_window);
  // Every saved window was dropped or stacked above the base by the
  // callers (DELETE ALL, WC and teardown), so no set other than the base
  // window's is still held when the loop ends.
  WindowRecord* w = g_cur_window;
  while (w != nullptr) {
    // Read before the window goes, because unlinking and freeing both clear the link.
    WindowRecord* below = w->below;
    if (w != base) {
      twin_unlink(w);
      free_window(w);
    }
    w = below;
  }
  base->below = base->above = nullptr;
  g_cur_window = base;
  s->windows_on_stack = 1;
  if (by_difference) {
    twin_compose_world(g_twin_world2, 0, g_cur_window);
    twin_refresh_diff();
    finish_change();
  } else if (repaint) {
    // The base window's cursor is kept across the full paint and put back, so that finish_change
    // places it where it was.
    const int32_t col = base->cur_col, row = base->cur_row;
    twin_paint_top_down(base, 0);
    base->cur_col = col;
    base->cur_row = row;
    finish_change();
  }
}

// Brings a stacked window to the top. When it is null or already there, just the modes and cursor
// are refreshed, if a repaint is wanted.
void twin_select(WindowRecord* w, int repaint) {
  if (w == nullptr || w == g_cur_window) {
    if (repaint) finish_change();
    return;
  }
  const bool shown = repaint && w->visibility != 0;
  if (shown) twin_highlight(g_cur_window, 0, 0);
  bool covered = false;
  // Windows beneath cannot hide w, so the walk goes upward only. If nothing overlaps it, raising
  // it exposes no new cells, and relinking plus the highlight change is enough.
  for (WindowRecord* a = w->above; a != nullptr; a = a->above) covered = covered || overlaps(a, w);
  if (shown && covered) {
    ScreenChange change;
    twin_unlink(w);
    twin_link_top(w);
  } else {
    twin_unlink(w);
    twin_link_top(w);
  }
  if (shown) twin_highlight(w, 1, 0);
  if (repaint) finish_change();
}

// Moves a window on the plane without changing its place in the stack. The old screen rectangle
// must be noted before twin_update_geometry replaces it; a window may be hidden before the move,
// after it, or both.
void twin_move(WindowRecord* w, int row, int column) {
  struct Rect {
    int row, col, rows, cols;
  };
  const Rect before{w->screen_row, w->screen_col, w->vis_height, w->vis_width};
  const bool was = w->visibility != 0;
  const uint8_t attribute = g_term_modes.attribute_sent, colour = g_term_modes.colour_sent;
  w->origin_row = row;
  w->origin_col = column;
  twin_update_geometry(w, 1);
  const Rect after{w->screen_row, w->screen_col, w->vis_height, w->vis_width};
  const bool is = w->visibility != 0;
  if (was || is) {
    // Only the rectangles the window left and took are painted, from the
    // screen as the stack now shows it.
    twin_compose_world(g_twin_world2, 0, g_cur_window);
    const auto paint = [](const Rect& r) { twin_paint_rect(g_twin_world2, r.row, r.col, r.rows, r.cols); };
    const bool meet = before.row < after.row + after.rows && after.row < before.row + before.rows &&
                      before.col < after.col + after.cols && after.col < before.col + before.cols;
    if (!is) {
      paint(before);
    } else if (!was) {
      paint(after);
    } else if (meet && (before.row == after.row || before.col == after.col)) {
      // A move along one axis with overlap is painted as one bounding box. A 4 by 20 window going
      // from column 10 to 15 gives columns 10 to 34, 4 * 25 = 100 cells, against 160 for two
      // rectangles. A diagonal move would put cells in the box that neither position covered.
      const int top = before.row < after.row ? before.row : after.row;
      const int left = before.col < after.col ? before.col : after.col;
      const int bottom = before.row + before.rows > after.row + after.rows ? before.row + before.rows : after.row + after.rows;
      const int right = before.col + before.cols > after.col + after.cols ? before.col + before.cols : after.col + after.cols;
      paint(Rect{top, left, bottom - top, right - left});
    } else {
      paint(before);
      paint(after);
    }
  }
  // The terminal gets back the attribute and colour it had before.
  twin_send_modes(colour, attribute);
  twin_row_sequences(w);
  // A moved copy no longer lies exactly over its original, so twin_drop must not take the
  // difference route on account of this flag.
  w->flags &= static_cast<uint8_t>(~TWF_PUSHED);
  twin_position_cursor();
  twin_paint_flush();
}

// Shifts the part of the plane that the screen shows. The stacked windows get new geometry, while
// the base window and both world views take the origin itself. Saved windows are left alone here;
// twin_restore recomputes theirs.
void twin_move_origin(int row, int column) {
  {
    ScreenChange change;
    g_twin_origin_row = row;
    g_twin_origin_col = column;
    for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
      if (w->flags & TWF_BASE) {
        w->origin_row = row;
        w->origin_col = column;
      }
      twin_update_geometry(w, 1);
      twin_row_sequences(w);
    }
    // The world views stay screen images at the origin.
    for (WindowRecord* v : {g_twin_world1, g_twin_world2}) {
      // Done inside the scope, so that the closing compose already works with the new origin.
      v->origin_row = row;
      v->origin_col = column;
      twin_update_geometry(v, 1);
    }
  }
  finish_change();
}

// Puts a duplicate of the current window on top of it, with its own buffer and title. On failure
// the stack is as before. A null name gets a default number, otherwise eight bytes are read.
int twin_push(const char* name) {
  TerminalScreenState* s = twin_screen();
  WindowRecord* cur = g_cur_window;
  WindowRecord* w = take_free();
  if (w == nullptr) {
    twin_fail(71);
    return 0;
  }
  WindowRecord* free_link = w->free_link;
  std::memcpy(w, cur, sizeof *w);
  // The struct copy brought cur's link along; the record keeps the one it had.
  w->free_link = free_link;
  w->buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(twin_alloc_bytes(cur))));
  // The struct copy points at cur's title. Cleared here so that a copy without its own title text
  // does not share a pointer that free_window would later free.
  w->title = nullptr;
  if (w->buffer != nullptr && cur->title_len > 0 && cur->title != nullptr) {
    w->title = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(cur->title_len)));
    if (w->title == nullptr) {
      mem_free(w->buffer);
      w->buffer = nullptr;
    }
  }
  if (w->buffer == nullptr) {
    put_free(w);
    cur->above = nullptr;
    twin_fail(33);
    return 0;
  }
  std::memcpy(w->buffer, cur->buffer, static_cast<size_t>(twin_alloc_bytes(cur)));
  if (w->title != nullptr) std::memcpy(w->title, cur->title, static_cast<size_t>(cur->title_len));
  // Every pointer into the buffer moves with it.
  const auto move = [&](uint8_t*& p) {
    // Keeps the offset and changes the base: text 40 bytes into the old buffer ends up 40 bytes
    // into the new one. Null stays null, and equal colours and attrs pointers stay equal.
    if (p != nullptr) p = w->buffer + (p - cur->buffer);
  };
  move(w->text);
  move(w->colours);
  move(w->attrs);
  move(w->row_starts);
  move(w->blank_row);
  for (TwinArea* a : {&w->areas[0], &w->areas[1], &w->bl_saved, &w->border_lines[0], &w->border_lines[1],
                      &w->border_lines[2], &w->border_lines[3]}) {
    move(a->row_starts);
    move(a->blank_row);
  }
  for (int i = 0; i < TWIN_MAX_PANELS; ++i) {
    if (w->panels[i] == nullptr) continue;
    uint8_t* p = reinterpret_cast<uint8_t*>(w->panels[i]);
    move(p);
    // The panel records lie in the buffer as well. This must be stored before the two moves below,
    // which would otherwise alter the original window's panel.
    w->panels[i] = reinterpret_cast<TwinPanel*>(p);
    move(w->panels[i]->row_starts);
    move(w->panels[i]->blank_row);
  }
  // The copy of a base window is an ordinary window that can be dropped or saved.
  w->flags = static_cast<uint8_t>((w->flags & ~TWF_BASE) | TWF_PUSHED);
  w->fkeys = nullptr;
  // The struct copy took the pointer without counting it; this adds the reference that
  // twin_fkeys_release will later give back.
  fkeys_add(w, cur->fkeys);
  g_twin_memory += static_cast<uint32_t>(w->buffer_size);
  // The copy lies exactly over the original: only the planes change.
  if (cur->highlighted) twin_highlight_planes(cur, 0);
  if (name != nullptr) {
    std::memcpy(w->name, name, 8);
  } else {
    default_name(s->windows_on_stack, w->name);
  }
  twin_link_top(w);
  ++s->windows_on_stack;
  return 1;
}

// Takes a window off the stack and the screen but keeps its buffer for twin_restore. The highlight
// is removed first, so it is stored plain. A null name leaves the present name in place.
int twin_save(WindowRecord* w, const char* name) {
  if (w == nullptr || (w->flags & TWF_BASE)) {
    twin_fail(72);
    return 0;
  }
  TerminalScreenState* s = twin_screen();
  twin_highlight(w, 0, 0);
  {
    ScreenChange change;
    twin_unlink(w);
  }
  // The window now on top takes the highlight, after the difference has gone out.
  twin_highlight(g_cur_window, 1, 0);
  if (name != nullptr) std::memcpy(w->name, name, 8);
  w->below = g_twin_saved;
  w->above = nullptr;
  if (g_twin_saved != nullptr) g_twin_saved->above = w;
  g_twin_saved = w;
  --s->windows_on_stack;
  ++s->windows_saved;
  finish_change();
  return 1;
}

namespace {
// Counterpart of twin_unlink for the saved list. The two are not interchangeable: each moves on
// its own list head when the first window is removed.
void unlink_saved(WindowRecord* w) {
  if (w->above != nullptr) w->above->below = w->below;
  if (w->below != nullptr) w->below->above = w->above;
  if (g_twin_saved == w) g_twin_saved = w->below;
  w->below = w->above = nullptr;
}
}  // namespace

// Puts a saved window back on top of the stack. The window must be on the saved list, as neither
// that nor null is checked.
void twin_restore(WindowRecord* w) {
  TerminalScreenState* s = twin_screen();
  twin_highlight(g_cur_window, 0, 0);
  {
    ScreenChange change;
    unlink_saved(w);
    twin_link_top(w);
    ++s->windows_on_stack;
    --s->windows_saved;
    // The screen origin may have moved while the window was saved, so its geometry is brought up
    // to date before the closing compose shows it.
    twin_update_geometry(w, 1);
    twin_row_sequences(w);
  }
  twin_highlight(w, 1, 0);
  finish_change();
}

// Nothing is repainted, since a saved window is not on the screen. Unlinking comes first because
// free_window zeroes the links.
void twin_drop_saved(WindowRecord* w) {
  unlink_saved(w);
  free_window(w);
  --twin_screen()->windows_saved;
}

// Compares exactly eight bytes, so the name must be blank padded. The search runs from the top,
// and of two equal names the upper window is found.
WindowRecord* twin_find_on_stack(const char* name8) {
  for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
    if (std::memcmp(w->name, name8, 8) == 0) return w;
  }
  return nullptr;
}

// twin_save adds at the head, so of equal names the most recently saved one is found.
WindowRecord* twin_find_saved(const char* name8) {
  for (WindowRecord* w = g_twin_saved; w != nullptr; w = w->below) {
    if (std::memcmp(w->name, name8, 8) == 0) return w;
  }
  return nullptr;
}

int32_t twin_stack_count() { return twin_screen()->windows_on_stack; }
int32_t twin_saved_count() { return twin_screen()->windows_saved; }
int32_t twin_free_count() {
  int32_t n = 0;
  for (auto* w = static_cast<WindowRecord*>(twin_screen()->window_free); w != nullptr; w = w->free_link) ++n;
  return n;
}

// Tears down the lists, key sets and shared buffers without painting. Window records are not freed
// one by one; they go with the pool block after their buffers and titles.
void twin_release_all() {
  TerminalScreenState* s = twin_screen();
  if (s != nullptr && g_twin_pool != nullptr) {
    for (WindowRecord* list : {g_cur_window, g_twin_saved}) {
      for (WindowRecord* w = list; w != nullptr;) {
        WindowRecord* next = w->below;
        mem_free(w->buffer);
        mem_free(w->title);
        w = next;
      }
    }
    for (WindowRecord* v : {g_twin_world1, g_twin_world2}) {
      if (v != nullptr) {
        mem_free(v->buffer);
        mem_free(v->title);
      }
    }
    // Reference counts are ignored here because the windows that held the sets are going too.
    for (auto* set = static_cast<TwinFkeySet*>(s->fkey_sets); set != nullptr;) {
      TwinFkeySet* next = set->next;
      mem_free(set->defs);
      mem_free(set);
      set = next;
    }
    s->fkey_sets = nullptr;
    // The free list runs through the pool's records, so its head must not outlive the pool.
    s->window_free = nullptr;
    s->windows_on_stack = s->windows_saved = 0;
  }
  mem_free(g_twin_pool);
  mem_free(g_twin_paint);
  mem_free(g_term_cur.scratch);
  g_term_cur.scratch = nullptr;
  g_term_cur.scratch_cap = 0;
  g_twin_pool = nullptr;
  g_twin_pool_size = 0;
  g_twin_paint = nullptr;
  g_twin_paint_cap = g_twin_paint_len = 0;
  g_cur_window = g_twin_saved = g_twin_world1 = g_twin_world2 = nullptr;
  g_twin_memory = 0;
  g_windows_on = 0;
}
