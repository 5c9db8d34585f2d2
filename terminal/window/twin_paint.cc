// Painting: the paint buffer, row runs, window and rectangle paints, the
// world views and the refresh by difference, borders and the clear.
#include <cstring>

#include "terminal/window/twin_internal.h"

// Collects terminal bytes in one paint buffer and sends them to the device as it fills or when a
// paint ends. For stacked windows, twin_compose_world lays their planes into a screen-sized world,
// twin_paint_rect paints a rectangle of it, and twin_paint_cells splits each row into runs of one
// colour and attribute. Repaints of the active area read the window's own planes instead. Painting
// changes the terminal's modes and cursor, so the window-level routines finish by restoring the
// window's modes and flushing, while twin_paint_rect and twin_refresh_diff leave both to their
// caller.
uint8_t* g_twin_paint = nullptr;
int32_t g_twin_paint_cap = 0;
int32_t g_twin_paint_len = 0;

namespace {

// Room for the sequences of one colour change, one attribute change and
// the colour it may send again: each sequence is at most 255 bytes, and
// together they send at most 30 of them (composed attributes the most).
constexpr int EMIT_ROOM = 32 * 256;

bool colour_on() { return twin_screen()->colour_capable != 0; }

void flush_if_full() {
  // Flushing between rows at three quarters full leaves room for the next row's bytes; a buffer of
  // 4096 goes out once it holds 3072.
  if (g_twin_paint_len >= g_twin_paint_cap / 4 * 3) twin_paint_flush();
}

int world_index(int row, int column) { return row * twin_cols() + column; }

}  // namespace

void twin_put_cursor(int row, int column) {
  uint8_t addr[TDEF_ADDRESS_MAX];
  const int n = term_cursor_build(twin_screen(), row, column, addr);
  twin_paint_put(addr, n);
}

// Keeps the bytes of one call together: if they do not fit behind what is waiting, the waiting
// bytes go out first. A piece larger than the whole buffer is refused with 33 and nothing is
// stored. An empty piece or an absent buffer counts as success.
int twin_paint_put(const uint8_t* bytes, int n) {
  if (n <= 0 || g_twin_paint == nullptr) return 1;
  if (n > g_twin_paint_cap) {
    twin_fail(33);
    return 0;
  }
  if (g_twin_paint_len + n > g_twin_paint_cap) twin_paint_flush();
  std::memcpy(g_twin_paint + g_twin_paint_len, bytes, static_cast<size_t>(n));
  g_twin_paint_len += n;
  return 1;
}

void (*g_twin_paint_trace)(const uint8_t* bytes, int length) = nullptr;

void twin_paint_flush() {
  term_flush();
  if (g_twin_paint_len > 0 && g_twin_paint_trace != nullptr) g_twin_paint_trace(g_twin_paint, g_twin_paint_len);
  if (g_twin_paint_len > 0 && g_term_cur.device != nullptr) {
    term_dev_write(g_term_cur.device, g_twin_paint, g_twin_paint_len);
  }
  // Emptied even when there is no device, so the bytes are then dropped after the trace has seen
  // them.
  g_twin_paint_len = 0;
}

void twin_paint_cells(const uint8_t* text, const uint8_t* attrs, const uint8_t* colours, int n, int last_cell) {
  static uint8_t emit[EMIT_ROOM];
  const bool colour = colour_on();
  int i = 0;
  while (i < n) {
    int len = 0;
    // A colour goes out only when it differs from the one last sent, but the attribute routine is
    // called for each run. The colours pointer is not read on a screen without colour.
    if (colour && colours[i] != g_term_modes.colour_sent) len += twin_emit_colour(colours[i], emit + len);
    len += twin_emit_attribute(attrs[i], emit + len);
    // Taken right after the attribute is emitted and used at the end of the run: when set, the
    // cell following the run is passed over unsent. A run over cells 0 to 3 is then followed by
    // one starting at cell 5.
    const bool spot = g_twin_spot != 0;
    twin_paint_put(emit, len);
    int j = i + 1;
    while (j < n && attrs[j] == attrs[i] && (!colour || colours[j] == colours[i])) ++j;
    int send = j - i;
    // Only the run that reaches the end gives up its final cell. Its modes are still sent, and a
    // run of one cell then sends no text, which twin_paint_put accepts.
    if (last_cell && j == n) --send;
    twin_paint_put(text + i, send);
    i = j + (spot ? 1 : 0);
  }
}

void twin_paint_rect(WindowRecord* world, int row, int column, int rows, int columns) {
  const TerminalScreenState* s = twin_screen();
  const int srows = twin_rows(), scols = twin_cols();
  // Cutting at the top and left shrinks the size as well as moving the start: row -2 with 5 rows
  // becomes row 0 with 3. A rectangle wholly off the screen ends with no rows or columns and
  // paints nothing.
  if (row < 0) {
    rows += row;
    row = 0;
  }
  if (column < 0) {
    columns += column;
    column = 0;
  }
  if (row + rows > srows) rows = srows - row;
  if (column + columns > scols) columns = scols - column;
  for (int r = row; r < row + rows && columns > 0; ++r) {
    flush_if_full();
    twin_put_cursor(r, column);
    const int at = world_index(r, column);
    const int last = s->wraps_last_cell && r == srows - 1 && column + columns == scols;
    twin_paint_cells(world->text + at, world->attrs + at, world->colours + at, columns, last);
  }
}

void twin_paint_outside_in(WindowRecord* world, int row, int column, int rows, int columns) {
  // Five rows go out in the order 0, 4, 1, 3, 2; the test below keeps the middle row of an odd
  // height from being painted twice.
  for (int top = 0, bottom = rows - 1; top <= bottom; ++top, --bottom) {
    twin_paint_rect(world, row + top, column, 1, columns);
    if (bottom != top) twin_paint_rect(world, row + bottom, column, 1, columns);
  }
}

void twin_send_modes(uint8_t colour, uint8_t attribute) {
  static uint8_t emit[EMIT_ROOM];
  int len = 0;
  if (colour_on()) len += twin_emit_colour(colour, emit);
  len += twin_emit_attribute(attribute, emit + len);
  twin_paint_put(emit, len);
}

void twin_restore_modes(WindowRecord* w) {
  if (w != nullptr) twin_send_modes(w->colour, w->attr);
}

void twin_position_cursor() {
  const WindowRecord* w = g_cur_window;
  if (w == nullptr) return;
  const int row = twin_screen_coord(1, w->inner_plane_row + w->cur_row);
  const int column = twin_screen_coord(0, w->inner_plane_col + w->cur_col);
  twin_put_cursor(row, column);
}

void twin_lay_over(WindowRecord* world, const WindowRecord* w) {
  if (w->visibility == 0) return;
  const int cols = twin_cols();
  for (int r = 0; r < w->vis_height; ++r) {
    // The two sides have different row lengths: the source steps by the window's width, the target
    // by the screen's columns. With a width of 40, one hidden row and two hidden columns, the
    // first cell copied is 1 * 40 + 2 = 42.
    const int src = (w->hidden_rows + r) * w->width + w->hidden_cols;
    const int dst = (w->screen_row + r) * cols + w->screen_col;
    std::memcpy(world->text + dst, w->text + src, static_cast<size_t>(w->vis_width));
    std::memcpy(world->attrs + dst, w->attrs + src, static_cast<size_t>(w->vis_width));
    // Both pointers may name the same plane; copying colours then would overwrite the attributes
    // just laid down.
    if (world->colours != world->attrs) {
      std::memcpy(world->colours + dst, w->colours + src, static_cast<size_t>(w->vis_width));
    }
  }
}

// Mode 0 builds the screen with w as the topmost window, and mode 1 the whole stack without w.
// Mode 2 ignores w: it copies the other world and lays the current window over it, so that other
// world must be composed beforehand.
int twin_compose_world(WindowRecord* world, int mode, WindowRecord* w) {
  const int cells = twin_rows() * twin_cols();
  if (mode == 2) {
    WindowRecord* other = world == g_twin_world1 ? g_twin_world2 : g_twin_world1;
    std::memcpy(world->text, other->text, static_cast<size_t>(cells));
    std::memcpy(world->attrs, other->attrs, static_cast<size_t>(cells));
    if (world->colours != world->attrs) std::memcpy(world->colours, other->colours, static_cast<size_t>(cells));
    if (g_cur_window != nullptr) twin_lay_over(world, g_cur_window);
    return 1;
  }
  WindowRecord* start = mode == 1 && w != nullptr ? w->below : w;
  // Walks down to the base window or to one that is fully visible and fills the screen, since
  // nothing beneath it could show. Mode 1 starts below w, so that w itself cannot be chosen as
  // that cover.
  while (start != nullptr && !(start->flags & TWF_BASE) &&
         !(start->visibility == 2 && start->screen_col == 0 && start->screen_row == 0 &&
           start->width == twin_cols() && start->height == twin_rows())) {
    start = start->below;
  }
  std::memset(world->text, ' ', static_cast<size_t>(cells));
  std::memset(world->attrs, 0x01, static_cast<size_t>(cells));
  if (world->colours != world->attrs) std::memset(world->colours, 0x0F, static_cast<size_t>(cells));
  // With no such window the world stays blank, which is also the result for a null w in modes 0
  // and 1.
  if (start == nullptr) return 1;
  WindowRecord* stop = mode == 0 ? (w != nullptr ? w->above : nullptr) : nullptr;
  for (WindowRecord* v = start; v != nullptr && v != stop; v = v->above) {
    if (mode == 1 && v == w) continue;
    twin_lay_over(world, v);
  }
  return 1;
}

// Expects both worlds to be composed already, world 1 as the screen stands and world 2 as it shall
// be. It finds the one rectangle that encloses all differences and paints it from world 2,
// unchanged cells inside it included.
void twin_refresh_diff() {
  const int cols = twin_cols(), rows = twin_rows(), cells = rows * cols;
  const WindowRecord* a = g_twin_world1;
  const WindowRecord* b = g_twin_world2;
  const uint8_t* pa[3] = {a->text, a->attrs, a->colours};
  const uint8_t* pb[3] = {b->text, b->attrs, b->colours};
  const int planes = colour_on() ? 3 : 2;
  int first = cells, last = -1;
  for (int p = 0; p < planes; ++p) {
    int i = 0;
    while (i < cells && pa[p][i] == pb[p][i]) ++i;
    if (i == cells) continue;
    // The backward scan needs no lower bound, because the forward scan has already met a
    // difference.
    int j = cells - 1;
    while (pa[p][j] == pb[p][j]) --j;
    first = i < first ? i : first;
    last = j > last ? j : last;
  }
  if (last < 0) return;
  const int first_row = first / cols, last_row = last / cols;
  int left = cols, right_gap = cols;
  for (int r = first_row; r <= last_row; ++r) {
    for (int p = 0; p < planes; ++p) {
      const uint8_t* x = pa[p] + r * cols;
      const uint8_t* y = pb[p] + r * cols;
      int i = 0;
      while (i < cols && x[i] == y[i]) ++i;
      if (i == cols) continue;
      int j = cols - 1;
      while (x[j] == y[j]) --j;
      left = i < left ? i : left;
      right_gap = cols - 1 - j < right_gap ? cols - 1 - j : right_gap;
    }
  }
  // With 80 columns and differences between cells 170 and 330, rows 2 to 4 are painted. If the
  // outermost differing columns are 5 and 30, the right gap is 49 and the width 80 - 49 - 5 = 26.
  twin_paint_rect(g_twin_world2, first_row, left, last_row - first_row + 1, cols - right_gap - left);
}

void twin_paint_top_down(WindowRecord* w, int last_cell) {
  (void)last_cell;
  if (w == nullptr || w->visibility == 0) return;
  const TerminalCapabilities* c = twin_caps();
  // The terminal's clear sequence replaces a cell-by-cell paint only for a borderless window that
  // covers the screen and holds nothing but blanks with attribute 1; one other cell is enough to
  // take the long way.
  bool plain = w->covers_screen && w->border == 0 && c->cs.len > 0;
  for (int i = 0; plain && i < w->cells; ++i) plain = w->text[i] == ' ' && w->attrs[i] == 0x01;
  if (plain && colour_on() && !g_twin_colour_table_ok && (w->colour & 0xF0) != 0) plain = false;
  if (plain) {
    // Terminals clear with the attribute they last received: the planes
    // hold plain blanks, so attribute 1 goes out before the clear.
    static uint8_t emit[EMIT_ROOM];
    int len = 0;
    if (colour_on()) len += twin_emit_colour(w->colour, emit);
    len += twin_background_sequence(w->colour, emit + len);
    len += twin_emit_attribute(0x01, emit + len);
    twin_paint_put(emit, len);
    twin_paint_put(c->cs.seq, static_cast<int>(c->cs.len));
  } else {
    // The world is composed up to the current window, so w's cells are in it only if w is current
    // or lies below it in the stack.
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    twin_paint_rect(g_twin_world1, w->screen_row, w->screen_col, w->vis_height, w->vis_width);
  }
  w->cur_col = w->cur_row = 0;
  twin_put_cursor(w->inner_screen_row, w->inner_screen_col);
  twin_restore_modes(w);
  twin_paint_flush();
}

void twin_refresh_screen() {
  twin_compose_world(g_twin_world1, 0, g_cur_window);
  twin_paint_flush();
  twin_paint_rect(g_twin_world1, 0, 0, twin_rows(), twin_cols());
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
}

void twin_paint_inner_rows(WindowRecord* w, int first, int end, int last_cell) {
  if (w->vis_inner_width <= 0 || w->vis_inner_height <= 0) return;
  if (end > w->vis_inner_height) end = w->vis_inner_height;
  // Columns and rows of the active area that lie before the screen's origin: with the area at
  // plane column 3 and the origin at 10, the first 7 columns are skipped.
  const int hc = w->inner_plane_col < g_twin_origin_col ? g_twin_origin_col - w->inner_plane_col : 0;
  const int hr = w->inner_plane_row < g_twin_origin_row ? g_twin_origin_row - w->inner_plane_row : 0;
  const int srows = twin_rows(), scols = twin_cols();
  // The stored row starts: one counted address per visible row, walked
  // alongside; a row they do not reach gets its address built.
  const uint8_t* seq = w->row_starts;
  const int seq_len = seq != nullptr ? w->row_starts_len : 0;
  int at = 0;
  // Starts at 0 and not at first, because the stored row starts vary in length and the one wanted
  // is reached only by stepping over those before it.
  for (int r = 0; r < end; ++r) {
    const uint8_t* start = nullptr;
    int start_len = 0;
    if (at < seq_len && at + 1 + seq[at] <= seq_len) {
      start = seq + at + 1;
      start_len = seq[at];
      at += 1 + seq[at];
    } else {
      // A missing or cut-off entry ends the use of the stored starts for good; later rows could no
      // longer be matched to their entries.
      at = seq_len;
    }
    if (r < first) continue;
    flush_if_full();
    const int srow = w->inner_screen_row + r;
    if (start != nullptr) {
      twin_paint_put(start, start_len);
    } else {
      twin_put_cursor(srow, w->inner_screen_col);
    }
    const int cell = (w->inner_row_off + hr + r) * w->width + w->inner_col_off + hc;
    const int last = last_cell && srow == srows - 1 && w->inner_screen_col + w->vis_inner_width == scols;
    twin_paint_cells(w->text + cell, w->attrs + cell, w->colours + cell, w->vis_inner_width, last);
  }
}

void twin_paint_area_rows(WindowRecord* w, int first, int count) {
  twin_paint_inner_rows(w, first, first + count, w->flags & TWF_LAST_CELL);
}

void twin_repaint_rows(int first, int left_out, int last_cell) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr) return;
  // left_out counts rows at the bottom of the visible area that keep what they show.
  twin_paint_inner_rows(w, first, w->vis_inner_height - left_out, last_cell);
  w->cur_col = w->cur_row = 0;
  twin_put_cursor(w->inner_screen_row, w->inner_screen_col);
  twin_restore_modes(w);
  twin_paint_flush();
}

namespace {

// Blanks count cells of the active area from (row, column), continuing at
// column 0 of the following rows: attribute 1 and the window's colour.
void blank_cells(WindowRecord* w, int row, int column, int count) {
  while (count > 0 && row < w->inner_height) {
    // The first piece ends at the right edge and later ones start at column 0: in an area 10 wide,
    // 15 cells from column 7 are blanked as 3, 10 and 2.
    const int n = count < w->inner_width - column ? count : w->inner_width - column;
    const int at = (w->inner_row_off + row) * w->width + w->inner_col_off + column;
    std::memset(w->text + at, ' ', static_cast<size_t>(n));
    std::memset(w->attrs + at, 0x01, static_cast<size_t>(n));
    if (w->colours != w->attrs) std::memset(w->colours + at, w->colour, static_cast<size_t>(n));
    count -= n;
    column = 0;
    ++row;
  }
}

}  // namespace

void twin_clear_window(WindowRecord* w) {
  blank_cells(w, 0, 0, w->inner_width * w->inner_height);
  w->cur_col = w->cur_row = 0;
  // Any other window is blanked in its planes only, and the screen keeps its old cells until a
  // later paint.
  if (w == g_cur_window) twin_repaint_rows(0, 0, w->flags & TWF_LAST_CELL);
}

int twin_clear_cells(int row, int column, int count) {
  WindowRecord* w = g_cur_window;
  if (w == nullptr || !twin_check_range(row, column, count)) {
    twin_fail(87);
    return 0;
  }
  // The planes are blanked before the cells are shown, and unlike a full clear this leaves the
  // window's cursor position as it was.
  blank_cells(w, row, column, count);
  twin_show_cells(row, column, count);
  return 1;
}
