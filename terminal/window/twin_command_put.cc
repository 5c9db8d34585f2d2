// The put commands: WINDOWPUT/PUKE with a contents image, the PUTTEXT,
// PUTATTR and PUTCOLOR families with their ROW and CHAR forms, PUTROW and
// PUTCHAR; the contents-image parser and the special coordinates they
// share with the get queries.
#include <cstring>

#include "interpreter/prm.h"
#include "terminal/window/twin_command.h"
#include "values/memory.h"

namespace {

// Compares the high half only: with a base of 0x10, the bytes 0x10 to 0x1F count as graphics.
bool graphics_code(uint8_t b) { return (b & 0xF0) == (g_opt_pgcharbase & 0xF0); }

}  // namespace

// Checks an image and points out->map at its planes: 0 text, 1 attributes, 2 colours. The pointers
// lead into the image, which must outlive them. A negative whole skips the size test, and the
// length stays 0 on any failure.
int twin_parse_maps(const uint8_t* image, uint32_t length, int32_t whole, TwinMaps* out) {
  out->length = 0;
  out->map[0] = out->map[1] = out->map[2] = nullptr;
  if (length < 4) {
    twin_fail(89);
    return 0;
  }
  const uint32_t maps = mem_load_be_word(image), map_len = mem_load_be_word(image + 2);
  // Each map has a type word before its bytes, and four bytes come first: three maps of 80 need 3
  // * 82 + 4 = 250. Extra bytes at the end are allowed.
  if (maps < 1 || maps > 3 || static_cast<uint64_t>(maps) * (map_len + 2) + 4 > length) {
    twin_fail(89);
    return 0;
  }
  const uint8_t* p = image + 4;
  for (uint32_t i = 0; i < maps; ++i, p += 2 + map_len) {
    const uint32_t type = mem_load_be_word(p);
    if (type > 2) {
      twin_fail(91);
      return 0;
    }
    // If a type occurs twice, the later map is used.
    out->map[type] = p + 2;
  }
  if (out->map[1] != nullptr) {
    for (uint32_t i = 0; i < map_len; ++i) {
      if (out->map[1][i] & 0xC0) {
        twin_fail(73);
        return 0;
      }
    }
  }
  if (whole >= 0 && static_cast<int64_t>(map_len) > whole) {
    twin_fail(90);
    return 0;
  }
  out->length = static_cast<int32_t>(map_len);
  if (out->map[0] != nullptr && !g_prm_dontchecktext) {
    // Unprintable text is replaced by '*' in a copy, since the image is read-only here. map[0]
    // then points into out itself, so out must stay in place while it is used.
    out->text_copy.assign(out->map[0], out->map[0] + map_len);
    for (uint8_t& b : out->text_copy) {
      if ((b < 0x20 || b > 0x7E) && !graphics_code(b)) b = '*';
    }
    out->map[0] = out->text_copy.data();
  }
  return 1;
}

namespace {

// The special coordinates of the put and get families, resolved against
// the current window's active area: false with 94.
bool resolve(int* row, int* column, int* count, bool has_row, bool has_column, bool has_count) {
  const WindowRecord* w = g_cur_window;
  const int width = w->inner_width;
  if (has_row) {
    if (*row == -1) *row = w->cur_row;
    else if (*row == -2) *row = 0;
    else if (*row == -3) *row = w->last_inner_row;
  }
  if (has_column && *column == -1) *column = w->cur_col;
  // Any coordinate still negative was not a special value that is allowed here.
  if (*row < 0 || *column < 0) return false;
  if (has_count) {
    const int64_t first = static_cast<int64_t>(*row) * width + *column;
    // At width 80, height 24, row 2 and column 5, first is 165. Then -1 gives 1755 cells to the
    // end, -2 gives 166 from the top left, -3 gives 75 to the end of the row and -4 gives 6 from
    // its start.
    switch (*count) {
      case -1: *count = static_cast<int>(static_cast<int64_t>(width) * w->inner_height - first); break;
      case -2:
        *count = static_cast<int>(first + 1);
        *row = *column = 0;
        break;
      case -3: *count = width - *column; break;
      case -4:
        *count = *column + 1;
        *column = 0;
        break;
      default: break;
    }
  }
  return *count > 0 && twin_check_range(*row, *column, *count);
}

bool put_plane(WindowRecord* w, const uint8_t* bytes, int row, int column, int count, int plane) {
  // Colours on a terminal without them count as written, so the other planes of an image still go
  // in.
  if (plane == 2 && !twin_screen()->colour_capable) return true;
  return twin_put_map(w, bytes, row, column, count, plane) != 0;
}

}  // namespace

int twin_resolve_coordinates(int* row, int* column, int* count, bool has_row, bool has_column, bool has_count) {
  return resolve(row, column, count, has_row, has_column, has_count) ? 1 : 0;
}

void twin_cmd_put(TwinOperands* ops) {
  char name[8];
  std::memset(name, ' ', 8);
  bool named = false;
  if (ops->byte() == 1) {
    // Option records up to the image: only NAME is packed for PUT.
    TwinOption o;
    // The option is consumed only if it is a NAME; the image is read from wherever the position
    // then stands.
    if (ops->at + 2 <= ops->bytes.size() && ops->bytes[ops->at] == TOPT_NAME && twin_next_option(ops, &o) &&
        o.length <= 8) {
      std::memcpy(name, o.value, o.length);
      named = true;
    }
  }
  uint32_t n;
  const uint8_t* image = ops->string(&n);
  if (ops->bad) return;
  WindowRecord* w = twin_named_or_current(name, named);
  if (w == nullptr) return;
  TwinMaps maps;
  // An image shorter than the window is accepted and fills it from the top left; a longer one
  // gives 90.
  if (!twin_parse_maps(image, n, w->inner_width * w->inner_height, &maps)) return;
  for (int plane : {2, 1, 0}) {
    if (maps.map[plane] != nullptr && !put_plane(w, maps.map[plane], 0, 0, maps.length, plane)) return;
  }
  // The current window's cells can be shown directly. Another window may be partly covered, so the
  // whole screen is refreshed.
  if (w == g_cur_window) {
    twin_show_cells(0, 0, maps.length);
  } else {
    twin_refresh_screen();
  }
}

void twin_cmd_put_family(TwinOperands* ops, int sub) {
  WindowRecord* w = g_cur_window;
  const bool image = sub >= 28;
  // Sub 23 is 4 past the first, so form 1 and plane 1: attributes of one row. Subs 28 and 29 are
  // the row and run forms with an image.
  const int form = image ? sub - 27 : (sub - 19) % 3;  // 0 whole, 1 row, 2 run
  const int plane = image ? -1 : (sub - 19) / 3;
  int row = 0, column = 0, count = w->inner_width * w->inner_height;
  if (form == 2) column = ops->number();
  if (form >= 1) row = ops->number();
  if (form == 2) count = ops->count();
  uint32_t n;
  const uint8_t* bytes = ops->string(&n);
  if (ops->bad) return;
  if (form == 1) count = w->inner_width;
  TwinMaps maps;
  if (image) {
    if (!twin_parse_maps(bytes, n, -1, &maps)) return;
  }
  if (!resolve(&row, &column, &count, form >= 1, form == 2, form == 2)) {
    twin_fail(94);
    return;
  }
  if (image) {
    // An image shorter than the run writes only the cells it has, and the shortened range is
    // tested again.
    if (count > maps.length) count = maps.length;
    if (!twin_check_range(row, column, count)) {
      twin_fail(94);
      return;
    }
    for (int p : {2, 1, 0}) {
      if (maps.map[p] != nullptr && !put_plane(w, maps.map[p], row, column, count, p)) return;
    }
  } else {
    // Plain bytes must match the cell count exactly, unlike an image.
    if (static_cast<int64_t>(n) != count) {
      twin_fail(94);
      return;
    }
    // All bytes are checked before the first is written. Bad text is refused with 92 here, not
    // replaced as in twin_parse_maps.
    for (uint32_t i = 0; i < n; ++i) {
      if (plane == 0 && (bytes[i] < 0x20 || bytes[i] > 0x7E) && !graphics_code(bytes[i])) {
        twin_fail(92);
        return;
      }
      if (plane == 1 && (bytes[i] & 0xC0)) {
        twin_fail(73);
        return;
      }
    }
    if (plane == 2 && !twin_screen()->colour_capable) return;
    if (!put_plane(w, bytes, row, column, count, plane)) return;
  }
  twin_show_cells(row, column, count);
}
