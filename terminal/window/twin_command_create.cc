// WINDOWCREATE, WINDOWSHAPE and WINDOWPANEL CREATE: defaults, option
// records through the option application rules, the rules that follow
// the options, and the first paint.
#include <cstring>

#include "interpreter/prm.h"
#include "terminal/window/twin_command.h"

namespace {

// Values of an option's first byte after its code. W_ON is what WRAP and SCROLL compare with;
// anything else turns them off.
constexpr uint8_t W_NONE = 0, W_LG = 1, W_CHAR = 2, W_CLEAR = 3, W_FORMAT = 4, W_ON = 8;

bool colour_terminal() { return twin_screen()->colour_capable != 0; }

// Reads g_cur_window when called, so after twin_create it works on the new window.
void finish() {
  twin_restore_modes(g_cur_window);
  twin_position_cursor();
  twin_paint_flush();
}

// Take-a-spot terminals keep only graphics and the plain attribute; while
// the current window has a low-intensity colour, low-intensity border and
// fill attributes show in it.
void attribute_rules(TwinOptionTarget* t) {
  // Only bits 0x01 and 0x20 survive: 0x0B becomes 0x01. The mask has to come before the colour
  // step, or it would strip the 0x10 set there.
  if (twin_screen()->attr_cell) {
    t->border_attr &= 0x21;
    t->fill_attr &= 0x21;
    t->select_attr &= 0x21;
  }
  const WindowRecord* cur = g_cur_window;
  // A clear bit 0x01 marks low intensity. Such an attribute takes the low colour and gains 0x10,
  // so 0x02 becomes 0x12. For WINDOWCREATE this runs before twin_create, so the current window is
  // still the one that was active before.
  if (cur->flags & TWF_LOW_DEFINED) {
    if (!(t->border_attr & 0x01)) {
      t->border_colour = cur->low_colour;
      t->border_attr |= 0x10;
    }
    if (!(t->fill_attr & 0x01)) {
      t->fill_colour = cur->low_colour;
      t->fill_attr |= 0x10;
    }
  }
}

// The full planes of a new window from a contents image's maps: the inner
// cells from the maps, the border cells from the fill (the border is
// drawn over them).
struct CreatePlanes {
  // twin_cmd_create puts raw pointers to these vectors into g_twin_create, so they have to outlive
  // the twin_create call.
  std::vector<uint8_t> text, attrs, colours;
};

// The caller must have checked that maps.length equals the number of inner cells and that at least
// one inner column is left, since inner_w is a divisor. A map that is absent leaves its plane at
// the fill value.
void planes_from_maps(const TwinMaps& maps, const TwinOptionTarget& t, int rows, int columns, int border,
                      CreatePlanes* out) {
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  out->text.assign(cells, t.fill_char);
  out->attrs.assign(cells, t.fill_attr);
  out->colours.assign(cells, t.fill_colour);
  const int inner_w = columns - 2 * border;
  for (int32_t i = 0; i < maps.length; ++i) {
    // Maps an inner index to a cell of the full plane. With 10 columns and border 1, inner_w is 8,
    // so i = 9 is inner row 1, column 1, which is plane cell 2 * 10 + 2 = 22.
    const size_t at = static_cast<size_t>((border + i / inner_w) * columns + border + i % inner_w);
    if (maps.map[0] != nullptr) out->text[at] = maps.map[0][i];
    if (maps.map[1] != nullptr) out->attrs[at] = maps.map[1][i];
    if (maps.map[2] != nullptr) out->colours[at] = maps.map[2][i];
  }
  // Codes from PGCHARBASE on become the terminal's line-graphics cells.
  twin_graphics_translate(out->attrs.data(), out->text.data(), twin_screen()->graphics, static_cast<int>(cells), 0);
}

}  // namespace

// Starts from normal intensity and adds only what the terminal can show, through its own
// capability or one of the tables. BG clears 0x01, RV sets 0x02, BL sets 0x08; NV and FG change
// nothing. 0x0A gives 0x02 with full support and 0x01 with none.
uint8_t twin_attribute_from_words(uint8_t words) {
  const TerminalCapabilities* c = twin_caps();
  const bool table = g_twin_table_ok || g_twin_composed_ok;
  uint8_t attr = 0x01;
  if ((words & 0x08) && (c->sb.len > 0 || table)) attr &= static_cast<uint8_t>(~0x01);
  if ((words & 0x02) && (c->br.len > 0 || c->bf.len > 0 || table)) attr |= 0x02;
  if ((words & 0x04) && (c->bb.len > 0 || table)) attr |= 0x08;
  return attr;
}

// Records are applied one at a time in packet order, so a repeated option overrides the earlier
// one, and BORDER, TITLE and INITCOLOR also depend on what came before them. Each record needs at
// least one value byte, since value[0] is read before the code is looked at.
void twin_apply_option(const TwinOption& o, TwinOptionTarget* t) {
  const uint8_t v = o.value[0];
  switch (o.code) {
    case TOPT_BORDER:
      t->border = 1;
      t->border_type = TWB_GRAPHICS;
      // BORDER=NONE after a title does not remove the border but leaves a graphics one, because
      // the title is drawn in the top border row. In the opposite order the TITLE case below
      // switches the border back on.
      if (v == W_NONE && t->title_len == 0) {
        t->border = 0;
        t->border_type = TWB_NONE;
      } else if (v == W_CHAR) {
        t->border_type = TWB_CHARACTER;
        t->border_char = o.value[1];
      } else if (v == W_CLEAR) {
        // A clear border still takes up its cells: the width stays 1 and the frame is drawn with
        // blanks, so the inner area shrinks as with any other border.
        t->border_type = 3;
        t->border_char = ' ';
      }
      // LG and FORMAT d draw a graphics border.
      return;
    case TOPT_BORDERATR: t->border_attr = twin_attribute_from_words(v); return;
    case TOPT_SELECTATR:
      if (twin_screen()->attr_cell) return;
      t->select_attr = twin_attribute_from_words(v);
      t->highlighted = 1;
      return;
    case TOPT_INITATR: t->fill_attr = twin_attribute_from_words(v); return;
    case TOPT_TITLE:
      t->title = o.value;
      t->title_len = static_cast<int32_t>(o.length);
      if (t->border == 0) {
        t->border = 1;
        t->border_type = TWB_GRAPHICS;
      }
      return;
    case TOPT_TITLEAT: t->title_pos = v; return;
    case TOPT_INIT:
      if (v == W_CHAR) {
        t->fill_char = o.value[1];
        t->init_given = 1;
      } else if (v == W_NONE) {
        t->from_screen = 1;
      } else if (v == W_CLEAR) {
        t->fill_char = ' ';
        t->init_given = 1;
      }
      return;
    case TOPT_INITCOLOR:
      if (!colour_terminal()) return;
      t->fill_colour = v;
      // The border follows the fill colour until it has one of its own. With current colour 7,
      // INITCOLOR 2 sets both to 2; after BORDERCOLOR 4 it changes only the fill.
      if (t->border_colour == g_cur_window->colour) t->border_colour = v;
      return;
    case TOPT_WRAP: t->wrap = v == W_ON ? 1 : 0; return;
    case TOPT_SCROLL: t->scroll = v == W_ON ? 1 : 0; return;
    case TOPT_BORDERCOLOR:
      if (colour_terminal()) t->border_colour = v;
      return;
    case TOPT_LICOLOR:
      if (!colour_terminal()) return;
      t->low_colour = v;
      t->low_flag = 1;
      return;
    default:
      return;  // TYPE and the others change nothing here
  }
}

void twin_cmd_create(TwinOperands* ops) {
  // The initialisers run left to right and each one consumes operands, so this order is the
  // packet's order: size first, then position, columns before rows. Reordering the names would
  // swap the values.
  const int columns = ops->number(), rows = ops->number(), column = ops->number(), row = ops->number();
  if (ops->bad) return;
  if (twin_free_count() == 0) {
    twin_fail(71);
    return;
  }
  if (column + columns > TWIN_PLANE_LIMIT || row + rows > TWIN_PLANE_LIMIT || column < 0 || row < 0) {
    twin_fail(87);
    return;
  }
  if (columns <= 0 || rows <= 0) {
    twin_fail(93);
    return;
  }
  const WindowRecord* cur = g_cur_window;
  // Colours and the low-intensity setting are inherited from the current window, attributes are
  // not. The zeroed rest means no border, no title and no highlight.
  TwinOptionTarget t{};
  t.border_type = TWB_NONE;
  t.border_attr = 0x01;
  t.border_colour = cur->colour;
  t.low_colour = cur->low_colour;
  t.low_flag = (cur->flags & TWF_LOW_DEFINED) ? 1 : 0;
  t.scroll = t.wrap = 1;
  t.title_pos = 5;
  t.fill_char = ' ';
  t.fill_attr = 0x01;
  t.fill_colour = cur->colour;
  t.select_attr = 0x01;
  char name[8];
  bool named = false;
  int panels = 0, paint = 1;
  const uint8_t* image = nullptr;
  uint32_t image_len = 0;
  while (ops->more()) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return;
    switch (o.code) {
      case TOPT_NAME:
        std::memset(name, ' ', 8);
        // Longer names are cut to 8 bytes and shorter ones keep the blanks. The name must be free
        // among saved windows as well as on the stack.
        std::memcpy(name, o.value, o.length <= 8 ? o.length : 8);
        if (twin_find_on_stack(name) != nullptr || twin_find_saved(name) != nullptr) {
          twin_fail(88);
          return;
        }
        named = true;
        break;
      // Too large a panel count is lowered to the limit, not refused.
      case TOPT_PANELCOUNT: panels = o.value[0] <= TWIN_MAX_PANELS ? o.value[0] : TWIN_MAX_PANELS; break;
      case TOPT_CONTENTS:
        image = o.value;
        image_len = o.length;
        break;
      case TOPT_PAINTMODE: paint = o.value[0] == 21 ? 2 : (o.value[0] == 22 ? 3 : 1); break;
      default: twin_apply_option(o, &t); break;
    }
  }
  // A highlight that looks like the plain border is dropped. This waits until all options are
  // read, since SELECTATR and BORDERATR may come in either order.
  if (t.select_attr == t.border_attr) t.highlighted = 0;
  // With two rows or columns a border would leave no inner cell (2 - 2 = 0). This has to be
  // settled before the contents image is measured and spread over the inner area.
  if (rows < 3 || columns < 3) {
    t.border = 0;
    t.title = nullptr;
    t.title_len = 0;
  }
  attribute_rules(&t);
  CreatePlanes planes;
  if (image != nullptr) {
    TwinMaps maps;
    if (!twin_parse_maps(image, image_len, -1, &maps)) return;
    // The image must fill the inner area exactly: a 5 x 10 window needs 24 cells with a border and
    // 50 without.
    if (maps.length != (rows - 2 * t.border) * (columns - 2 * t.border)) {
      twin_fail(90);
      return;
    }
    // Copied out here because the text map may lie in maps.text_copy, which goes away at the end
    // of this block.
    planes_from_maps(maps, t, rows, columns, t.border, &planes);
  }
  // The defaults come first so that the assignments below override them. The name points to a
  // local array and the title into the operands, so both are good only while this command runs.
  twin_create_defaults(row, column, rows, columns);
  TwinCreateParams& p = g_twin_create;
  p.border = t.border;
  p.border_type = t.border_type;
  p.border_char = t.border_char;
  p.border_attr = t.border_attr;
  p.border_colour = t.border_colour;
  p.title = t.title;
  p.title_len = t.title_len;
  p.title_pos = t.title_pos;
  p.panel_capacity = panels;
  p.from_screen = t.from_screen;
  p.name = named ? name : nullptr;
  p.low_colour = t.low_colour;
  p.low_flag = t.low_flag;
  p.select_attr = t.select_attr;
  p.highlighted = t.highlighted;
  p.scroll = t.scroll;
  p.wrap = t.wrap;
  p.fill_char = t.fill_char;
  p.fill_colour = t.fill_colour;
  p.fill_attr = t.fill_attr;
  p.paint_mode = static_cast<uint8_t>(paint);
  // INIT=NONE wins over a contents image: the image is still checked above, but its planes are not
  // passed on.
  if (image != nullptr && !t.from_screen) {
    p.text_map = planes.text.data();
    p.attr_map = planes.attrs.data();
    p.colour_map = planes.colours.data();
  }
  if (!twin_create()) return;
  // Read again after twin_create, so w is the new window while cur still points to the former one.
  // From here on the painting works on w.
  WindowRecord* w = g_cur_window;
  if (w->below != nullptr && w->below->highlighted) twin_highlight(w->below, 0, 0);
  const TerminalScreenState* s = twin_screen();
  // A window that is not visible skips all painting but still has its modes and cursor put in
  // place.
  if (w->visibility == 0) {
    finish();
    return;
  }
  if (t.from_screen) {
    // The cells are the screen's already: only the border is new.
    if (w->border) twin_paint_border(w, 1);
  } else if ((paint == 2 || paint == 3) && w->vis_width > 3 && w->vis_height > 3) {
    // The circle needs has_vt; without it paint mode 3 falls back to painting from the middle out.
    // Windows with 3 or fewer visible rows or columns are painted top down in any mode.
    if (paint == 3 && s->has_vt) {
      twin_compose_world(g_twin_world1, 0, w);
      twin_paint_circle_in(g_twin_world1, w->screen_row, w->screen_col, w->vis_height, w->vis_width);
      w->cur_col = w->cur_row = 0;
    } else {
      twin_paint_middle_out(w);
    }
  } else {
    twin_paint_top_down(w, (w->flags & TWF_LAST_CELL) != 0);
  }
  finish();
}

// Qualifier 13 draws a line, any other a box, and the operands differ: a line sends direction (15
// for vertical), column, row and length, a box its size and position. Options use their own switch
// here because fill and border are tied together differently than for windows.
void twin_cmd_shape(TwinOperands* ops, int qualifier) {
  WindowRecord* w = g_cur_window;
  TwinShape shape{};
  int direction = -1;  // a line's: 0 horizontal, 1 vertical
  if (qualifier == 13) {
    direction = ops->number() == 15 ? 1 : 0;
    shape.column = ops->number();
    shape.row = ops->number();
    shape.length = ops->number();
  } else {
    shape.columns = ops->number();
    shape.rows = ops->number();
    shape.column = ops->number();
    shape.row = ops->number();
  }
  if (ops->bad) return;
  shape.border_type = TWB_GRAPHICS;
  shape.border_attr = 0x01;
  shape.border_colour = w->colour;
  shape.fill_char = ' ';
  shape.fill_attr = 0x01;
  shape.fill_colour = w->colour;
  shape.hollow = 1;
  shape.title_pos = 5;
  while (ops->more()) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return;
    const uint8_t v = o.value[0];
    switch (o.code) {
      case TOPT_BORDER:
        // Without a border the frame cells take the fill's look. The INITATR, INITCOLOR and INIT
        // cases repeat the copy, so the order of the options does not matter.
        if (v == W_NONE) {
          shape.border_type = TWB_NONE;
          shape.border_attr = shape.fill_attr;
          shape.border_colour = shape.fill_colour;
          shape.border_char = shape.fill_char;
        } else if (v == W_LG || v == W_FORMAT) {
          shape.border_type = TWB_GRAPHICS;
        } else if (v == W_CHAR) {
          shape.border_type = TWB_CHARACTER;
          shape.border_char = o.value[1];
        } else if (v == W_CLEAR) {
          shape.border_type = 3;
          shape.border_char = ' ';
        }
        break;
      case TOPT_BORDERATR: shape.border_attr = twin_attribute_from_words(v); break;
      case TOPT_INITATR:
        // A line has no interior and is drawn with the border attribute, so INITATR goes there.
        if (direction >= 0) {
          shape.border_attr = twin_attribute_from_words(v);
        } else {
          shape.fill_attr = twin_attribute_from_words(v);
          if (shape.border_type == TWB_NONE) shape.border_attr = shape.fill_attr;
        }
        break;
      case TOPT_INITCOLOR:
        if (!colour_terminal()) break;
        if (shape.border_colour == w->colour || shape.border_type == TWB_NONE || direction >= 0) {
          shape.border_colour = v;
        }
        shape.fill_colour = v;
        break;
      case TOPT_BORDERCOLOR:
        if (colour_terminal()) shape.border_colour = v;
        break;
      case TOPT_INIT:
        if (v == W_CHAR || v == W_CLEAR) {
          shape.fill_char = v == W_CHAR ? o.value[1] : ' ';
          // A fill character makes the box solid. INIT=NONE makes it hollow again, and a hollow
          // box leaves the cells inside its frame untouched.
          shape.hollow = 0;
          if (shape.border_type == TWB_NONE) shape.border_char = shape.fill_char;
        } else {
          shape.hollow = 1;
        }
        break;
      case TOPT_TITLE:
        shape.title = o.value;
        shape.title_len = static_cast<int32_t>(o.length);
        break;
      case TOPT_TITLEAT: shape.title_pos = v; break;
      default: break;
    }
  }
  // A box one cell thick is drawn as a line: 1 x 20 becomes a horizontal line of length 20, 5 x 1
  // a vertical one of length 5.
  if (direction < 0 && (shape.rows < 2 || shape.columns < 2)) {
    direction = shape.rows < 2 ? 0 : 1;
    shape.length = direction == 0 ? shape.columns : shape.rows;
  }
  // A line of length 0 draws nothing and is not a failure.
  if (direction >= 0 && shape.length == 0) return;
  // The take-a-spot mask and the low-intensity colour as for a new window.
  TwinOptionTarget t{};
  t.border_attr = shape.border_attr;
  t.fill_attr = shape.fill_attr;
  t.border_colour = shape.border_colour;
  t.fill_colour = shape.fill_colour;
  attribute_rules(&t);
  shape.border_attr = t.border_attr;
  shape.fill_attr = t.fill_attr;
  shape.border_colour = t.border_colour;
  shape.fill_colour = t.fill_colour;
  // twin_draw_line uses only the length, but twin_show_rect needs rows and columns to send the
  // same cells to the screen.
  if (direction >= 0) {
    if (direction == 0) {
      shape.rows = 1;
      shape.columns = shape.length;
    } else {
      shape.rows = shape.length;
      shape.columns = 1;
    }
    if (!twin_draw_line(&shape, direction)) return;
  } else if (!twin_draw_box(&shape)) {
    return;
  }
  // Drawn into the planes whatever the visibility; shown where visible.
  if (w->visibility == 0) return;
  // For a hollow box only the frame cells changed, so only they are sent.
  if (direction < 0 && shape.hollow) {
    twin_show_outline(&shape);
  } else {
    twin_show_rect(&shape);
  }
  finish();
}

void twin_cmd_panel_create(TwinOperands* ops) {
  WindowRecord* w = g_cur_window;
  const int columns = ops->number(), rows = ops->number(), column = ops->number(), row = ops->number();
  char name[8];
  if (ops->bad || !ops->name(name)) return;
  // Unlike a window, a panel starts with a graphics border and takes its fill attribute from the
  // current window.
  TwinOptionTarget t{};
  t.border = 1;
  t.border_type = TWB_GRAPHICS;
  t.border_attr = 0x01;
  t.border_colour = w->colour;
  t.fill_char = ' ';
  t.fill_attr = w->attr;
  t.fill_colour = w->colour;
  t.scroll = t.wrap = 1;
  t.title_pos = 5;
  while (ops->more()) {
    TwinOption o;
    if (!twin_next_option(ops, &o)) return;
    twin_apply_option(o, &t);
  }
  if (columns <= 0 || rows <= 0) {
    twin_fail(93);
    return;
  }
  // twin_panel_create makes the same tests, but only after the box is drawn. Making them here
  // keeps a refused panel from leaving its box in the window.
  if (w->panel_count >= w->panel_capacity) {
    twin_fail(71);
    return;
  }
  if (twin_find_panel(w, name) >= 0) {
    twin_fail(88);
    return;
  }
  if (rows < 3 || columns < 3) t.border = 0;
  // The box is drawn in the window's own area.
  if (w->flags & TWF_AREA) twin_panel_select(w->panel_count, 0);
  const int own_w = w->inner_width, own_h = w->inner_height;
  if (row < 0 || column < 0 || row + rows > own_h || column + columns > own_w) {
    twin_fail(87);
    return;
  }
  TwinShape box{};
  box.row = row;
  box.column = column;
  box.rows = rows;
  box.columns = columns;
  // Without a border the type is TWB_NONE and the edge cells take the fill, so the whole panel
  // area is filled evenly. hollow stays 0, so the interior is filled in both cases.
  box.border_type = t.border ? t.border_type : TWB_NONE;
  box.border_char = t.border ? t.border_char : t.fill_char;
  box.border_attr = t.border ? t.border_attr : t.fill_attr;
  box.border_colour = t.border ? t.border_colour : t.fill_colour;
  box.fill_char = t.fill_char;
  box.fill_attr = t.fill_attr;
  box.fill_colour = t.fill_colour;
  box.title = t.border ? t.title : nullptr;
  box.title_len = t.border ? t.title_len : 0;
  box.title_pos = t.title_pos;
  if (rows >= 2 && columns >= 2) {
    if (!twin_draw_box(&box)) return;
    if (w->visibility != 0) twin_show_rect(&box);
  }
  // Takes the outer size and subtracts the border itself. On success the new panel is the active
  // area.
  if (!twin_panel_create(row, column, rows, columns, t.border, name)) return;
  // Set only once the panel exists, so a failed create does not reach these fields. Later output
  // in the panel starts with the fill's attribute and colour.
  w->attr = t.fill_attr;
  w->colour = t.fill_colour;
  w->scroll = t.scroll;
  w->wrap = t.wrap;
  finish();
}
