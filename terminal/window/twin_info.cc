// The window description answered to WINDOWGETINFO and WIN(, and the
// geometry the line editor asks of the current window.
#include <cstring>

#include "terminal/window/twin_internal.h"
#include "values/memory.h"

namespace {

// High byte first, low 16 bits only: 300 is stored as 1 and 44, and a negative value in two's
// complement.
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Fills a record of fixed offsets with numbers stored high byte first. Clearing it beforehand
// makes the bytes nobody writes zero. The caller provides room for TWIN_INFO_SIZE bytes, and the
// name takes exactly 8 with no terminator.
int twin_info_record(const WindowRecord* w, uint8_t* out) {
  const TerminalScreenState* s = twin_screen();
  const TerminalCapabilities* c = twin_caps();
  std::memset(out, 0, TWIN_INFO_SIZE);
  std::memcpy(out, w->name, 8);
  put16(out + 8, w->cur_col);
  put16(out + 10, w->cur_row);
  // The cursor is kept relative to the inner area; adding that area's screen position gives its
  // place on the screen.
  put16(out + 12, w->inner_screen_col + w->cur_col);
  put16(out + 14, w->inner_screen_row + w->cur_row);
  put16(out + 16, w->screen_col);
  put16(out + 18, w->screen_row);
  put16(out + 20, w->width);
  put16(out + 22, w->height);
  put16(out + 24, w->inner_col_off);
  put16(out + 26, w->inner_row_off);
  put16(out + 28, w->inner_width);
  put16(out + 30, w->inner_height);
  put16(out + 32, twin_cols());
  put16(out + 34, twin_rows());
  out[36] = w->attr;
  out[37] = w->border_attr;
  out[38] = w->select_attr;
  out[39] = w->colour;
  out[40] = w->border_colour;
  out[41] = w->fill_colour;
  uint8_t flags = 0;
  if (w->scroll) flags |= 0x80;
  if (w->wrap) flags |= 0x40;
  // Reports the window's own border even while a region or panel is active, when border itself is
  // 0.
  if (((w->flags & TWF_OWN_SAVED) ? w->saved_border : w->border) != 0) flags |= 0x20;
  // This bit means a region and 0x02 a panel; the sign of selected_panel keeps them apart, so both
  // are never set.
  if ((w->flags & TWF_AREA) && w->selected_panel < 0) flags |= 0x10;
  if (w->flags & TWF_BASE) flags |= 0x08;
  if (w->highlighted) flags |= 0x04;
  if ((w->flags & TWF_AREA) && w->selected_panel >= 0) flags |= 0x02;
  out[43] = flags;
  put16(out + 45, w->panel_count);
  put16(out + 47, s->windows_on_stack + s->windows_saved);
  put16(out + 49, s->windows_on_stack);
  put16(out + 51, s->windows_saved);
  // 0x20 names an output mode no mnemonic switches on: always clear.
  uint8_t tflags = 0;
  if (s->wraps_last_cell) tflags |= 0x80;
  if (s->attr_cell) tflags |= 0x10;
  if (s->colour_capable) tflags |= 0x08;
  out[53] = tflags;
  uint8_t cap1 = 0;
  if (g_twin_line_graphics) cap1 |= 0x80;
  if (g_twin_table_ok) cap1 |= 0x40;
  // The tests look at the pointer, not the length, so a mnemonic defined as empty counts as
  // present.
  if (c->cs.seq != nullptr) cap1 |= 0x20;
  if (c->co.seq != nullptr) cap1 |= 0x10;
  if (c->er.seq != nullptr) cap1 |= 0x08;
  if (c->bu.seq != nullptr) cap1 |= 0x04;
  if (c->sb.seq != nullptr) cap1 |= 0x02;
  if (c->bg.seq != nullptr) cap1 |= 0x01;
  out[57] = cap1;
  uint8_t cap2 = 0;
  if (c->eb.seq != nullptr) cap2 |= 0x80;
  if (c->bb.seq != nullptr) cap2 |= 0x40;
  if (c->bd.seq != nullptr) cap2 |= 0x20;
  if (c->bf.seq != nullptr) cap2 |= 0x10;
  if (c->bv.seq != nullptr) cap2 |= 0x08;
  if (c->cf.seq != nullptr) cap2 |= 0x04;
  if (s->graphics_complete) cap2 |= 0x02;
  if (g_twin_composed_ok) cap2 |= 0x01;
  out[58] = cap2;
  mem_store_be_dword(out + 61, g_twin_memory);
  // Without a loaded definition these 8 bytes stay zero.
  if (g_term_cur.def != nullptr) std::memcpy(out + 65, g_term_cur.def + 10, 8);
  std::memset(out + 73, ' ', 64);
  return TWIN_INFO_SIZE;
}

// Returns false and leaves the three outputs untouched when windows are off or none is current.
// The row counts from the top of the inner area.
bool twin_edit_geometry(int* cursor_row, int* rows, int* width) {
  const WindowRecord* w = g_cur_window;
  if (w == nullptr || !g_windows_on) return false;
  *cursor_row = w->cur_row;
  *rows = w->inner_height;
  *width = w->inner_width;
  return true;
}
