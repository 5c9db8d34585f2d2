// The text writer of windowed terminals: splits output text into runs and
// mnemonics, stores runs in the current window's planes and shows their
// visible part, wraps, scrolls and paginates; and the definition load of
// SL ... EL.
//
// The caller's text is never changed: graphics bytes become line-graphics
// mnemonics interpreted on the spot, control characters are left out of
// what is stored.
#include <cstring>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/cursor.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "terminal/term_output_internal.h"
#include "terminal/window/twin_internal.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t g_term_dropping = 0;
TermKnownCursor g_term_known = {};

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr char PAGE_PROMPT[] = "<<Any key to continue, ctl-L to stop pagination>>";
constexpr int PAGE_PROMPT_LEN = sizeof PAGE_PROMPT - 1;
static_assert(PAGE_PROMPT_LEN == 49);

int plane_index(const WindowRecord* w, int row, int column) {
  return (w->inner_row_off + row) * w->width + w->inner_col_off + column;
}

bool hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Text bytes of one run, after graphics and control characters are taken
// out, collected here before they are stored.
constexpr int RUN_CHUNK = 256;

// A terminal asking for fill padding gets a run's leading blank as its
// fill character; the window keeps the blank.
bool s_fill_first = false;

}  // namespace

void term_send(const uint8_t* bytes, int n) {
  if (g_twin_paint == nullptr || g_twin_paint_cap <= 0) {
    term_out(bytes, static_cast<size_t>(n > 0 ? n : 0));
    return;
  }
  while (n > 0) {
    const int take = n < g_twin_paint_cap ? n : g_twin_paint_cap;
    twin_paint_put(bytes, take);
    bytes += take;
    n -= take;
  }
}

namespace {

// A window covering the screen, whose last row the terminal's cursor is
// on, scrolls with a line feed and nothing else: the planes move up, the
// terminal's new row takes the window's attribute and colour, and the
// cell that an auto-wrap terminal never got is sent only when it is not
// the blank the terminal shows.
bool scroll_in_place(WindowRecord* w) {
  const TerminalScreenState* s = twin_screen();
  if (!w->covers_screen || w->border != 0 || !g_term_known.valid || g_term_known.row != w->cur_row ||
      w->inner_height < 2 || w->inner_height != twin_rows() || w->inner_width != twin_cols()) {
    return false;
  }
  const int H = w->inner_height, W = w->inner_width;
  const uint8_t attr = s->colour_capable ? w->attr : 0x01;
  const size_t moved = static_cast<size_t>((H - 1) * W);
  const int base = plane_index(w, 0, 0);
  std::memmove(w->text + base, w->text + base + W, moved);
  std::memmove(w->attrs + base, w->attrs + base + W, moved);
  if (w->colours != w->attrs) std::memmove(w->colours + base, w->colours + base + W, moved);
  const int last = plane_index(w, H - 1, 0);
  std::memset(w->text + last, ' ', static_cast<size_t>(W));
  std::memset(w->attrs + last, attr, static_cast<size_t>(W));
  if (w->colours != w->attrs) std::memset(w->colours + last, w->colour, static_cast<size_t>(W));
  twin_restore_modes(w);
  static const uint8_t LF_CR[2] = {0x0A, 0x0D};
  twin_paint_put(LF_CR, 2);
  if (s->wraps_last_cell) {
    const int at = plane_index(w, H - 2, W - 1);
    const bool blank = w->text[at] == ' ' && w->attrs[at] == attr && (w->colours == w->attrs || w->colours[at] == w->colour);
    if (!blank) {
      uint8_t addr[TDEF_ADDRESS_MAX];
      twin_paint_put(addr, term_cursor_build(s, H - 2, W - 1, addr));
      twin_paint_cells(w->text + at, w->attrs + at, w->colours + at, 1, 0);
      twin_restore_modes(w);
      twin_paint_put(addr, term_cursor_build(s, H - 1, 0, addr));
    }
  }
  g_term_known = {1, H - 1, 0};
  return true;
}

}  // namespace

int term_new_line() {
  WindowRecord* w = g_cur_window;
  w->cur_col = 0;
  if (w->cur_row < w->inner_height - 1) {
    ++w->cur_row;
    return TERM_LINE_DOWN;
  }
  if (w->scroll) {
    if (!scroll_in_place(w)) {
      twin_scroll_up_line(0);
      term_known_at_cursor();
    }
    return TERM_LINE_SCROLLED;
  }
  w->cur_row = 0;
  return TERM_LINE_TOP;
}

void term_page_check() {
  const WindowRecord* w = g_cur_window;
  if (!g_paging_on) return;
  if (w == nullptr || w->vis_inner_height < 2 || w->vis_inner_width < 50 || w->visibility != 2 || !w->scroll) {
    g_paging_on = 0;
    g_page_line_count = 0;
  }
}

void term_page_line() {
  const WindowRecord* w = g_cur_window;
  if (!g_paging_on || w == nullptr) return;
  if (static_cast<int64_t>(++g_page_line_count) + 1 < w->vis_inner_height) return;
  g_page_line_count = 0;
  twin_paint_flush();
  term_page_prompt();
}

void term_page_prompt() {
  const TerminalCapabilities* c = g_term_cur.caps;
  g_term_known.valid = 0;
  term_send(reinterpret_cast<const uint8_t*>(PAGE_PROMPT), PAGE_PROMPT_LEN);
  const bool show = c != nullptr && c->co.seq != nullptr && c->cn.len > 0 && !g_term_modes.cursor_shown;
  if (show) term_send(c->cn.seq, static_cast<int>(c->cn.len));
  twin_paint_flush();
  uint8_t key = 0;
  const int got = g_term_read_char(g_term_cur.device, &key, 0, 0);
  if ((got == 1 && key == 0x0C) || got != 1 || g_escape_pending) {
    g_paging_on = 0;
    g_page_line_count = 0;
  }
  if (show && c->co.len > 0) term_send(c->co.seq, static_cast<int>(c->co.len));
  // Erase: back over the prompt, blanks, and back again.
  const ResolvedMnemonic* bs = term_resolved(tdef_code('B', 'S'));
  uint8_t back[8];
  int back_len = 0;
  if (bs != nullptr && bs->seq != nullptr && bs->len > 0 && bs->len <= sizeof back) {
    std::memcpy(back, bs->seq, bs->len);
    back_len = static_cast<int>(bs->len);
  } else {
    back[0] = g_term_cur.def != nullptr ? g_term_cur.def[TDEF_ERASE] : 8;
    back_len = 1;
  }
  for (int i = 0; i < PAGE_PROMPT_LEN; ++i) term_send(back, back_len);
  const uint8_t blank = ' ';
  for (int i = 0; i < PAGE_PROMPT_LEN; ++i) term_send(&blank, 1);
  for (int i = 0; i < PAGE_PROMPT_LEN; ++i) term_send(back, back_len);
  twin_paint_flush();
}

void term_put_cells(const uint8_t* cells, int n, uint8_t extra_attr) {
  while (n > 0 && !g_term_dropping) {
    WindowRecord* w = g_cur_window;
    if (w == nullptr || w->inner_width <= 0 || w->inner_height <= 0) return;
    if (w->cur_col >= w->inner_width) w->cur_col = w->inner_width - 1;
    if (w->cur_row >= w->inner_height) w->cur_row = w->inner_height - 1;
    const int take = n < w->inner_width - w->cur_col ? n : w->inner_width - w->cur_col;
    const int at = plane_index(w, w->cur_row, w->cur_col);
    std::memcpy(w->text + at, cells, static_cast<size_t>(take));
    std::memset(w->attrs + at, w->attr | extra_attr, static_cast<size_t>(take));
    if (w->colours != w->attrs) std::memset(w->colours + at, w->colour, static_cast<size_t>(take));
    // The fill character goes out in the blank's place for this paint only.
    const bool fill = s_fill_first && cells[0] == ' ';
    s_fill_first = false;
    if (fill) w->text[at] = twin_screen()->fill_char;
    if (w->covers_screen && w->border == 0 && g_term_known.valid && g_term_known.row == w->cur_row &&
        g_term_known.column == w->cur_col) {
      // The terminal's cursor is where the run goes: no address.
      const int last = twin_screen()->wraps_last_cell && w->cur_row == twin_rows() - 1 && w->cur_col + take == twin_cols();
      twin_paint_cells(w->text + at, w->attrs + at, w->colours + at, take, last);
      twin_restore_modes(w);
    } else {
      twin_write_row_run(w->cur_col, w->cur_col + take);
    }
    if (fill) w->text[at] = ' ';
    g_term_known = {w->covers_screen && w->border == 0 && w->cur_col + take < w->inner_width ? uint8_t{1} : uint8_t{0},
                    w->cur_row, w->cur_col + take};
    w->cur_col += take;
    cells += take;
    n -= take;
    if (w->cur_col < w->inner_width) continue;
    if (!w->wrap) {
      // The rest up to the next mnemonic is dropped; the terminal's own
      // cursor went past the window's edge when that is the screen's.
      w->cur_col = w->inner_width - 1;
      g_term_dropping = 1;
      if (w->inner_screen_col + w->vis_inner_width >= twin_cols()) twin_position_cursor();
      return;
    }
    term_new_line();
    term_page_line();
  }
}

void term_write(const uint8_t* text, int length, int capacity) {
  if (!g_term_mne.nested) g_term_mne.load_start = nullptr;
  g_term_dropping = 0;
  if (g_cur_window == nullptr || text == nullptr || length <= 0) return;
  const uint8_t* const end = text + length;
  // WRITE RECORD shows a program's bytes as they are.
  if (g_stmt_opcode == TOK_WRITERECORD && !g_term_internal_write && !g_term_mne.nested) {
    term_put_cells(text, length, 0);
    g_term_dropping = 0;
    twin_position_cursor();
    twin_paint_flush();
    return;
  }
  term_page_check();
  const uint8_t base = g_opt_pgcharbase;
  int64_t grown = length;
  uint8_t run[RUN_CHUNK];
  const uint8_t* p = text;
  while (p < end && !(g_io_status & ERRF_FAILED)) {
    if (*p == ESC) {
      g_term_dropping = 0;
      p = term_mnemonic(p, end);
      if (g_term_mne.last_action == TERM_ACTION_LF && g_paging_on) term_page_line();
      continue;
    }
    const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p, ESC, static_cast<size_t>(end - p)));
    if (q == nullptr) q = end;
    // A pending definition load hides its text; a window without wrap
    // drops what passed its edge.
    if (g_term_mne.load_start != nullptr || g_term_dropping) {
      p = q;
      continue;
    }
    if (g_term_modes.transparent || g_term_modes.monitor) {
      term_send(p, static_cast<int>(q - p));
      p = q;
      continue;
    }
    int n = 0;
    s_fill_first = twin_screen()->fill != 0 && *p == ' ';
    for (; p < q && !g_term_dropping; ++p) {
      const uint8_t c = *p;
      if (c >= base && c - base < 16 && !(base == 16 && c == ESC)) {
        grown += 2;
        if (grown > capacity - 2) {
          g_io_status |= ERRF_FAILED | ERRF_CHAR_CODE;
          g_last_error = 32;
          break;
        }
        term_put_cells(run, n, 0);
        n = 0;
        const uint8_t g[3] = {ESC, 'G', static_cast<uint8_t>("0123456789ABCDEF"[c - base])};
        term_mnemonic(g, g + 3);
        if (g_io_status & ERRF_FAILED) break;
        continue;
      }
      if (c < 0x20) continue;
      run[n++] = c;
      if (n == RUN_CHUNK) {
        term_put_cells(run, n, 0);
        n = 0;
      }
    }
    if (!(g_io_status & ERRF_FAILED)) term_put_cells(run, n, 0);
    s_fill_first = false;
    if (g_term_dropping) p = q;
  }
  g_term_dropping = 0;
  const WindowRecord* w = g_cur_window;
  if (w != nullptr && !(g_term_known.valid && g_term_known.row == w->cur_row && g_term_known.column == w->cur_col &&
                        w->covers_screen)) {
    twin_position_cursor();
    term_known_at_cursor();
  }
  twin_paint_flush();
}

void term_known_at_cursor() {
  const WindowRecord* w = g_cur_window;
  g_term_known = {w != nullptr && w->covers_screen && w->border == 0 ? uint8_t{1} : uint8_t{0}, w != nullptr ? w->cur_row : 0,
                  w != nullptr ? w->cur_col : 0};
}

bool term_definition_load(const uint8_t* hex, int length) {
  for (int i = 0; i < length; ++i) {
    if (!hex_digit(hex[i])) {
      // The load is forgotten and the bad digit reported, never raised
      // inside the driver.
      g_io_status |= ERRF_FAILED | ERRF_CHAR_CODE;
      g_last_error = 26;
      return false;
    }
  }
  if ((length + 1) / 2 <= 32) return false;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(length)));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, hex, static_cast<size_t>(length));
  const size_t n = static_cast<size_t>(mem_hex_to_bytes(bytes, static_cast<size_t>(length)) - bytes);
  DeviceEntry* device = g_term_cur.device;
  // Bytes any PRINT can send become a definition only when the whole of
  // it is valid; otherwise the current one stays.
  if (device == nullptr || term_definition_check(bytes, n, 1) != TDEF_OK) {
    mem_free(bytes);
    return false;
  }
  twin_paint_flush();
  const int installed = term_definition_install(device, bytes, n);
  mem_free(bytes);
  if (!installed) return false;
  if (!twin_teardown()) {
    // Without memory for the new window system: back to the built-in
    // definition, which the driver reports at the next use.
    twin_release_all();
    term_definition_reset(device);
    return false;
  }
  term_slave_print_setup(device);
  g_term_mne.cache_index = -1;
  // The new window system starts blank: so does the screen.
  twin_refresh_screen();
  return true;
}
