// Contents maps: the text, attribute and colour maps that the put and get
// commands move between a program and a window's active area, with line-
// graphics cells carried as the codes from PGCHARBASE on.
#include <cstring>

#include "interpreter/prm.h"
#include "terminal/window/twin_internal.h"

namespace {

// Moves runs of cells between the planes of a window's active area and flat byte maps, one map per
// plane. A run that reaches the right edge goes on at column 0 of the next row. The range check
// works on g_cur_window, so the routines given a window make it current for a moment and then put
// the old one back. Reading turns line-graphics text into program codes in the output copy only;
// writing changes the planes alone and paints nothing.
int plane_count() { return twin_screen()->colour_capable ? 3 : 2; }

uint8_t* area_cell(WindowRecord* w, uint8_t* plane, int row, int column) {
  return plane + (w->inner_row_off + row) * w->width + w->inner_col_off + column;
}

uint8_t* plane_of(WindowRecord* w, int which) {
  return which == 0 ? w->text : (which == 1 ? w->attrs : w->colours);
}

}  // namespace

// Attribute bit 0x20 marks a line-graphics cell. Going out, marked text found among the table's 16
// entries becomes the base plus its index; coming in, text sharing the base's high four bits picks
// an entry by its low four. With a base of 0x80, entry 3 leaves as 0x83 and returns as table[3].
// The two directions match only for a base whose low four bits are 0.
void twin_graphics_translate(uint8_t* attrs, uint8_t* text, const uint8_t* table, int count, int to_program) {
  const uint8_t base = g_opt_pgcharbase;
  for (int i = 0; i < count; ++i) {
    if (to_program) {
      if (!(attrs[i] & 0x20)) continue;
      const void* hit = std::memchr(table, text[i], 16);
      if (hit != nullptr) text[i] = static_cast<uint8_t>(base + (static_cast<const uint8_t*>(hit) - table));
    } else if ((text[i] & 0xF0) == (base & 0xF0)) {
      text[i] = table[text[i] & 0x0F];
      attrs[i] |= 0x20;
    }
  }
}

bool twin_check_range(int row, int column, int count) {
  const WindowRecord* w = g_cur_window;
  if (w == nullptr || row < 0 || column < 0 || count < 0) return false;
  if (row >= w->inner_height || column >= w->inner_width) return false;
  // Counted in 64 bits so that a large count cannot overflow. In an area 10 wide and 3 high, 16
  // cells from row 1, column 4 end at 10 + 4 + 16 = 30 and just fit; 17 do not.
  const int64_t end = static_cast<int64_t>(row) * w->inner_width + column + count;
  return end <= static_cast<int64_t>(w->inner_width) * w->inner_height;
}

int twin_get_maps(uint8_t* out, int cap, int row, int column, int count, int planes, int headers) {
  WindowRecord* w = g_cur_window;
  if (!twin_check_range(row, column, count)) {
    twin_fail(87);
    return -1;
  }
  const int colour_planes = plane_count();
  // The size is settled before the first byte is stored, so a buffer that is too short stays
  // untouched. Requested planes the screen lacks are skipped without an error.
  int need = 0;
  for (int p = 0; p < 3; ++p) {
    if ((planes & (1 << p)) && p < colour_planes) need += (headers ? 2 : 0) + count;
  }
  if (need > cap) {
    twin_fail(33);
    return -1;
  }
  uint8_t* o = out;
  uint8_t* text_map = nullptr;
  for (int p = 0; p < colour_planes; ++p) {
    if (!(planes & (1 << p))) continue;
    if (headers) {
      *o++ = 0;
      *o++ = static_cast<uint8_t>(p);
    }
    if (p == 0) text_map = o;
    int r = row, c = column;
    for (int i = 0; i < count; ++i) {
      *o++ = *area_cell(w, plane_of(w, p), r, c);
      if (++c == w->inner_width) {
        c = 0;
        ++r;
      }
    }
  }
  if (text_map != nullptr) {
    // Attributes read again from the window: the caller may not ask for them.
    int r = row, c = column;
    for (int i = 0; i < count; ++i) {
      uint8_t attr = *area_cell(w, w->attrs, r, c);
      twin_graphics_translate(&attr, text_map + i, twin_screen()->graphics, 1, 1);
      if (++c == w->inner_width) {
        c = 0;
        ++r;
      }
    }
  }
  return static_cast<int>(o - out);
}

int twin_get_contents(uint8_t* out, int cap, WindowRecord* w) {
  WindowRecord* keep = g_cur_window;
  g_cur_window = w;
  const int cells = w->inner_width * w->inner_height;
  const int planes = plane_count();
  int n = -1;
  // The cell count travels in two bytes, hence the limit. For 2000 cells and three planes the size
  // is 4 + 3 * 2002 = 6010 bytes, and the count is stored as 0x07, 0xD0.
  if (4 + planes * (2 + cells) > cap || cells > 0xFFFF) {
    twin_fail(33);
  } else {
    out[0] = 0;
    out[1] = static_cast<uint8_t>(planes);
    out[2] = static_cast<uint8_t>(cells >> 8);
    out[3] = static_cast<uint8_t>(cells);
    const int got = twin_get_maps(out + 4, cap - 4, 0, 0, cells, planes == 3 ? 7 : 3, 1);
    n = got < 0 ? -1 : 4 + got;
  }
  g_cur_window = keep;
  return n;
}

int twin_put_map(WindowRecord* w, const uint8_t* map, int row, int column, int count, int plane) {
  WindowRecord* keep = g_cur_window;
  g_cur_window = w;
  const bool ok = twin_check_range(row, column, count) && plane >= 0 && plane < plane_count();
  g_cur_window = keep;
  if (!ok) {
    twin_fail(87);
    return 0;
  }
  const TerminalScreenState* s = twin_screen();
  int r = row, c = column;
  for (int i = 0; i < count; ++i) {
    uint8_t v = map[i];
    if (plane == 0) {
      uint8_t* attr = area_cell(w, w->attrs, r, c);
      uint8_t* text = area_cell(w, w->text, r, c);
      *text = v;
      // Translation also sets bit 0x20 in the cell's attribute. An attribute map put afterwards
      // replaces the whole byte, that mark included.
      if ((v & 0xF0) == (g_opt_pgcharbase & 0xF0)) {
        twin_graphics_translate(attr, text, s->graphics, 1, 0);
      }
    } else if (plane == 1) {
      // Attributes take a cell on take-a-spot terminals: only graphics and
      // the plain attribute are kept.
      if (s->attr_cell) v = static_cast<uint8_t>((v & 0x20) | 0x01);
      *area_cell(w, w->attrs, r, c) = v;
    } else {
      *area_cell(w, w->colours, r, c) = v;
    }
    if (++c == w->inner_width) {
      c = 0;
      ++r;
    }
  }
  return 1;
}
