// Group 1 of the window command engine: the WIN( queries. Each answer is
// written from byte 11 of the I/O buffer (twin_write_answer).
#include <cstring>
#include <vector>

#include "terminal/window/twin_command.h"

namespace {

// Writes the high byte first and keeps only the low 16 bits of the value.
void put16(std::vector<uint8_t>* out, int v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// GETLIST from the bottom of the stack up; GETSAVEDLIST newest first.
void names(bool saved) {
  std::vector<const WindowRecord*> list;
  if (saved) {
    for (const WindowRecord* w = g_twin_saved; w != nullptr; w = w->below) list.push_back(w);
  } else {
    // The list is walked from the top window down, so inserting at the front turns the order
    // round.
    for (const WindowRecord* w = g_cur_window; w != nullptr; w = w->below) list.insert(list.begin(), w);
  }
  std::vector<uint8_t> out;
  put16(&out, static_cast<int>(list.size()));
  // Names are fixed at eight bytes, so an answer for two windows is 2 + 16 = 18 bytes.
  for (const WindowRecord* w : list) out.insert(out.end(), w->name, w->name + 8);
  twin_write_answer(out.data(), static_cast<uint32_t>(out.size()));
}

// The answer limit: what the length word can state.
constexpr int ANSWER_MAX = 0xFFFF - 9;

void contents(WindowRecord* w) {
  const int64_t cells = static_cast<int64_t>(w->inner_width) * w->inner_height;
  const int planes = twin_screen()->colour_capable ? 3 : 2;
  // Four header bytes, then a type word and the cells for each plane: 80 by 24 with colour needs 4
  // + 3 * 1922 = 5770.
  const int64_t need = 4 + planes * (2 + cells);
  if (need > ANSWER_MAX) {
    twin_fail(33);
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(need));
  const int n = twin_get_contents(out.data(), static_cast<int>(need), w);
  // A negative result means no contents were made, and the I/O buffer is left without an answer.
  if (n >= 0) twin_write_answer(out.data(), static_cast<uint32_t>(n));
}

}  // namespace

void twin_query(TwinOperands* ops, int sub, int qualifier) {
  WindowRecord* w = g_cur_window;
  switch (sub) {
    case 0: names(false); return;
    case 5: names(true); return;
    case 1: {
      std::vector<uint8_t> out;
      // The mere presence of a qualifier, whatever its value, selects screen coordinates: the
      // window's inner origin is added to the cursor.
      const bool physical = qualifier >= 0;
      put16(&out, physical ? w->inner_screen_col + w->cur_col : w->cur_col);
      put16(&out, physical ? w->inner_screen_row + w->cur_row : w->cur_row);
      twin_write_answer(out.data(), static_cast<uint32_t>(out.size()));
      return;
    }
    case 3: {
      if (qualifier >= 0 || ops->more()) {
        // The name follows the sub-command (flagged as a qualifier by WIN().
        char name[8];
        std::memset(name, ' ', 8);
        if (qualifier >= 0) {
          // The qualifier byte was the name record's 4: its length follows.
          std::vector<uint8_t> record{static_cast<uint8_t>(qualifier)};
          // Puts the byte back in front so that name() can read a whole record. From 04 03 'A' 'B'
          // 'C' the dispatcher took the 04 and left 03 'A' 'B' 'C'.
          record.insert(record.end(), ops->bytes.begin() + static_cast<long>(ops->at), ops->bytes.end());
          TwinOperands named;
          named.bytes = record;
          if (!named.name(name)) {
            ops->bad = true;
            return;
          }
          // The name was read from the rebuilt copy, so the real operands are marked as used up
          // here.
          ops->at = ops->bytes.size();
        } else if (!ops->name(name)) {
          return;
        }
        w = twin_find_on_stack(name);
        if (w == nullptr) {
          twin_fail(88);
          return;
        }
      }
      contents(w);
      return;
    }
    case 4:
      // The windows are first composed into the scratch record g_twin_world1, which contents()
      // then reads like a window. Its former contents are lost.
      twin_compose_world(g_twin_world1, 0, g_cur_window);
      contents(g_twin_world1);
      return;
    default: break;
  }
  if (sub < 6 || sub > 16) return;  // 2 and those above 16 answer nothing
  // Sub 10 is 4 past the first, so form 1 and kind 1: the attributes of one row. Subs 15 and 16
  // are the row and run forms answered as an image.
  const int form = sub >= 15 ? sub - 14 : (sub - 6) % 3;  // 0 whole, 1 row, 2 run
  int row = 0, column = 0, count = w->inner_width * w->inner_height;
  if (form == 2) column = ops->number();
  if (form >= 1) row = ops->number();
  if (form == 2) count = ops->count();
  if (ops->bad) return;
  if (form == 1) count = w->inner_width;
  if (!twin_resolve_coordinates(&row, &column, &count, form >= 1, form == 2, form == 2)) {
    twin_fail(94);
    return;
  }
  const bool colour = twin_screen()->colour_capable != 0;
  int planes;
  bool image = false;
  if (sub >= 15) {
    // Here planes is a bit mask: 1 text, 2 attributes, 4 colours.
    planes = colour ? 7 : 3;
    image = true;
  } else {
    const int kind = (sub - 6) / 3;  // text, attributes, colours
    // Without colour, a colour query is answered from the attribute plane.
    planes = kind == 0 ? 1 : (kind == 1 || !colour ? 2 : 4);
  }
  const int plane_count = image ? (colour ? 3 : 2) : 1;
  // A run of 10 cells needs 10 bytes for one plane, but 4 + 3 * 12 = 40 as an image with colour.
  // The limit below also keeps count within its header word.
  const int64_t need = (image ? 4 : 0) + static_cast<int64_t>(plane_count) * ((image ? 2 : 0) + count);
  if (need > ANSWER_MAX) {
    twin_fail(33);
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(need));
  uint8_t* at = out.data();
  if (image) {
    // The header has the layout that twin_parse_maps reads, so the answer can be put back with a
    // put command.
    at[0] = 0;
    at[1] = static_cast<uint8_t>(plane_count);
    at[2] = static_cast<uint8_t>(count >> 8);
    at[3] = static_cast<uint8_t>(count);
    at += 4;
  }
  // The room passed is what remains after the header, and the header is added again to the
  // answer's length.
  const int n = twin_get_maps(at, static_cast<int>(need - (at - out.data())), row, column, count, planes, image);
  if (n < 0) return;
  twin_write_answer(out.data(), static_cast<uint32_t>((at - out.data()) + n));
}
