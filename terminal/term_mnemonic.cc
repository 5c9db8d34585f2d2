// The output-mnemonic interpreter of windowed terminals: resolves each
// ESC form of output text against the terminal's definition and the
// built-in vocabulary, keeps the current window's model (cursor, attribute,
// colour, planes) in step and sends the terminal's sequences.
//
// Every form is checked against the bytes left before any of its bytes is
// read, so a cut mnemonic is a status and never a read past the text.
#include <cstring>

#include "files/files.h"
#include "terminal/term_output_internal.h"
#include "terminal/window/twin_internal.h"
#include "values/errors.h"

TermMnemonicState g_term_mne = {1, 0, nullptr, 0, -1, 0, 0, 0, nullptr};

void term_mnemonic_reset() {
  g_term_mne = TermMnemonicState{};
  g_term_mne.reverse_marks_background = 1;
  g_term_mne.cache_index = -1;
}

namespace {

// Action numbers of MnemonicAction and LongMnemonic (ORDER: those tables).
enum Action : int32_t {
  A_BS = 1, A_CE, A_CF, A_CH, A_CI, A_CL, A_CN, A_CO, A_CR, A_CS, A_DN, A_DO, A_EL, A_FF, A_LD, A_LF, A_LI,
  A_RB, A_RC, A_RM, A_SB, A_SF, A_SL, A_TI, A_VT, A_YN, A_BR, A_ER, A_BU, A_EU, A_BB, A_BD, A_BV, A_BF,
  A_EB, A_BM, A_EM, A_BG, A_EG, A_RS, A_BT, A_ET, A_ES, A_IC, A_DC, A_BE, A_EE, A_BI, A_EI, A_UC, A_LC,
  A_BO, A_EO, A_RL, A_RP, A_TR, A_CU, A_DM, A_WO, A_WN, A_WC,
  A_G0 = 62, A_GF = 77, A_GS = 78, A_GH, A_GV, A_GL, A_GR, A_GU, A_SH, A_MO, A_MN,
  A_K0 = 87, A_KF = 102, A_PS = 103, A_PE, A_EF, A_EX, A_KW, A_KX, A_KY, A_KZ, A_MB, A_ME, A_NS, A_WS,
  A_POP = 115, A_PUSH, A_SWAP, A_BLACK = 118, A_LMAGENTA_LAST = 133, A_BACKGR = 134, A_CLI = 135, A_PANTO = 136,
};

// Colour selection state bits of TerminalOutputModes.
constexpr uint8_t CS_BACKGR = 0x01;
constexpr uint8_t CS_CLI = 0x02;
constexpr uint8_t CS_BRACKET_BG = 0x04;
constexpr uint8_t CS_BRACKET = 0x08;
constexpr uint8_t CS_CHOSEN = 0x10;
constexpr uint8_t CS_PANTO = 0x20;

const char GRAPHICS_TEXT[] = "-|[]LJ{}T_+#*.H=";

struct Resolved {
  int32_t action;
  bool defined;  // the terminal's table has the code
  const uint8_t* seq;
  uint32_t len;
  uint8_t pad;
  uint8_t colour_mode, colour;
};

Resolved resolve_code(uint16_t code) {
  Resolved r{};
  const TerminalScreenState* s = g_term_cur.screen;
  int index;
  if (g_term_mne.cache_index >= 0 && g_term_mne.cache_code == code) {
    index = g_term_mne.cache_index;
  } else {
    index = term_find_mnemonic(code);
    g_term_mne.cache_code = code;
    g_term_mne.cache_index = index;
  }
  if (index >= 0 && s != nullptr && index < s->mnemonic_count) {
    const ResolvedMnemonic& m = s->resolved[index];
    r.defined = true;
    r.action = m.action;
    r.seq = m.seq;
    r.len = m.seq != nullptr ? m.len : 0;
    r.pad = m.pad;
    r.colour_mode = m.colour_mode;
    r.colour = m.colour;
  } else {
    r.action = term_builtin_action(code);
  }
  return r;
}

Resolved resolve(const char* two) { return resolve_code(tdef_code(two[0], two[1])); }

void undefined() {
  if (!g_term_modes.ignore_undefined) g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
}

void send_sequence(const Resolved& r) {
  if (r.len > 0) term_send(r.seq, static_cast<int>(r.len));
  if (r.pad > 0) {
    const uint8_t* def = g_term_cur.def;
    const uint8_t pad = def != nullptr && (tdef_word(def, 0) & TDEF_F_FILL) ? def[TDEF_FILL_CHAR] : 0;
    uint8_t bytes[255];
    std::memset(bytes, pad, r.pad);
    term_send(bytes, r.pad);
  }
}

WindowRecord* base_window() {
  for (WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
    if (w->flags & TWF_BASE) return w;
  }
  return nullptr;
}

int plane_index(const WindowRecord* w, int row, int column) {
  return (w->inner_row_off + row) * w->width + w->inner_col_off + column;
}

void blank_cells(WindowRecord* w, int at, int n) {
  if (n <= 0) return;
  std::memset(w->text + at, ' ', static_cast<size_t>(n));
  std::memset(w->attrs + at, 0x01, static_cast<size_t>(n));
  if (w->colours != w->attrs) std::memset(w->colours + at, w->colour, static_cast<size_t>(n));
}

// The attribute the window writes with, moving between its normal and
// low-intensity colours as foreground and background text alternate.
void set_attribute(WindowRecord* w, uint8_t a) {
  a &= static_cast<uint8_t>(~0x10);
  if (w->flags & TWF_LOW_DEFINED) {
    if (!(a & 0x01)) {
      if (!(w->flags & TWF_LOW_ON)) {
        w->low_saved_colour = w->colour;
        w->colour = w->low_colour;
        w->flags |= TWF_LOW_ON;
      }
      a |= 0x10;
    } else if (w->flags & TWF_LOW_ON) {
      w->colour = w->low_saved_colour;
      w->flags &= static_cast<uint8_t>(~TWF_LOW_ON);
    }
  }
  w->attr = a;
}

void end_low_intensity(WindowRecord* w) {
  if (w->flags & TWF_LOW_ON) {
    w->colour = w->low_saved_colour;
    w->flags &= static_cast<uint8_t>(~TWF_LOW_ON);
  }
  w->attr &= static_cast<uint8_t>(~0x10);
}

bool is_attribute_action(int32_t a) {
  return a == A_SB || a == A_SF || (a >= A_BR && a <= A_EB) || a == A_BG || a == A_EG || a == A_GS;
}

// The clear of CS, FF and WC: the terminal's CS when the window covers the
// screen and that clear gives the window's background, else line by line.
void clear_window(WindowRecord* w) {
  const TerminalScreenState* s = g_term_cur.screen;
  const TerminalCapabilities* c = g_term_cur.caps;
  const uint8_t bg = static_cast<uint8_t>(w->colour >> 4);
  uint8_t table[512];
  int table_len = 0;
  bool fast = w->covers_screen && w->border == 0 && c != nullptr && c->cs.seq != nullptr;
  if (fast && s->colour_capable && bg != 0) {
    table_len = twin_background_sequence(w->colour, table);
    fast = table_len > 0;
  }
  if (!fast) {
    twin_clear_window(w);
    return;
  }
  for (int r = 0; r < w->inner_height; ++r) blank_cells(w, plane_index(w, r, 0), w->inner_width);
  w->cur_col = w->cur_row = 0;
  // The terminal blanks with what it last received: attribute 1 and the
  // window's colour go out first.
  uint8_t emit[512];
  int n = 0;
  if (s->colour_capable) n += twin_emit_colour(w->colour, emit);
  n += twin_emit_attribute(0x01, emit + n);
  term_send(emit, n);
  term_send(table, table_len);
  term_send(c->cs.seq, static_cast<int>(c->cs.len));
  const Resolved cs = resolve("CS");
  if (cs.pad > 0) send_sequence(Resolved{0, true, nullptr, 0, cs.pad, 0, 0});
  twin_restore_modes(w);
  twin_position_cursor();
}

// Rows [first, first + count) of the active area from the planes.
void repaint_rows(WindowRecord* w, int first, int count) {
  const int hr = w->inner_plane_row < g_twin_origin_row ? g_twin_origin_row - w->inner_plane_row : 0;
  twin_paint_area_rows(w, first - hr < 0 ? 0 : first - hr, count);
  twin_restore_modes(w);
  twin_position_cursor();
}

// Characters of the window into the terminal's input ring: what fits
// beside the ring's push-back room goes in, the rest is dropped as keys
// are when the ring is full.
void to_ring(const uint8_t* bytes, int n) {
  DeviceEntry* d = g_term_cur.device;
  if (d == nullptr) return;
  for (int i = 0; i < n; ++i) {
    if (!term_ring_put(&d->term_input, bytes[i])) return;
  }
}

void ring_cells(WindowRecord* w, int row, int column, int count) {
  for (int r = row; r < w->inner_height && count > 0; ++r, column = 0) {
    const int n = count < w->inner_width - column ? count : w->inner_width - column;
    to_ring(w->text + plane_index(w, r, column), n);
    count -= n;
  }
}

void put_graphics(int index) {
  const char name[2] = {'G', "0123456789ABCDEF"[index & 15]};
  const Resolved g = resolve(name);
  if (g.defined && g.len > 0) {
    term_put_cells(g.seq, 1, 0x20);
  } else {
    const uint8_t c = static_cast<uint8_t>(GRAPHICS_TEXT[index & 15]);
    term_put_cells(&c, 1, 0);
  }
}

void set_colour(WindowRecord* w, uint8_t colour) {
  if (w->colour == colour) return;
  w->colour = colour;
  twin_restore_modes(w);
}

void colour_name(WindowRecord* w, int index) {
  if (!g_term_cur.screen->colour_capable) return;
  uint8_t& state = g_term_modes.colour_state;
  const bool background = (state & CS_BACKGR) != 0;
  state &= static_cast<uint8_t>(~CS_BACKGR);
  const auto with = [&](uint8_t c) {
    return background ? static_cast<uint8_t>((c & 0x0F) | index << 4) : static_cast<uint8_t>((c & 0xF0) | index);
  };
  if (state & CS_CLI) {
    state &= static_cast<uint8_t>(~CS_CLI);
    w->low_colour = with(w->low_colour);
    if (w->flags & TWF_LOW_ON) set_colour(w, w->low_colour);
    return;
  }
  if (w->flags & TWF_LOW_ON) {
    w->low_saved_colour = with(w->low_saved_colour);
    return;
  }
  set_colour(w, with(w->colour));
}

void cli(WindowRecord* w) {
  uint8_t& state = g_term_modes.colour_state;
  if (state & CS_CLI) {
    // A second CLI before a colour: the window loses its low intensity.
    state &= static_cast<uint8_t>(~CS_CLI);
    end_low_intensity(w);
    w->flags &= static_cast<uint8_t>(~TWF_LOW_DEFINED);
    twin_restore_modes(w);
    return;
  }
  state |= CS_CLI;
  if (!(w->flags & TWF_LOW_DEFINED) && g_term_cur.screen->colour_capable) {
    w->low_colour = w->low_saved_colour = w->colour;
    w->flags |= TWF_LOW_DEFINED;
    if (!(w->attr & 0x01)) set_attribute(w, w->attr);
  }
}

// ---- positioning --------------------------------------------------------------------

// One coordinate at *q: a byte, or 0xFF and a big-endian word; 0xFF 0x80 k
// names border line k. False when the text ends inside it.
bool read_coordinate(const uint8_t*& q, const uint8_t* end, int* value, int* border) {
  *border = 0;
  if (q >= end) return false;
  if (*q != 0xFF) {
    *value = *q++;
    return true;
  }
  if (end - q < 3) return false;
  if (q[1] == 0x80) {
    *border = q[2] == 0 ? -1 : q[2];
  } else {
    *value = q[1] << 8 | q[2];
  }
  q += 3;
  return true;
}

// ESC 1 / ESC 2 (and 0): moves the cursor, or starts border-line output.
// The end of the form, or null when it is cut.
const uint8_t* position(const uint8_t* p, const uint8_t* end, bool address) {
  const uint8_t* q = p + 2;
  int column = 0, row = 0, border = 0, second_border = 0;
  if (!read_coordinate(q, end, &column, &border)) return nullptr;
  if (address && !read_coordinate(q, end, &row, &second_border)) return nullptr;
  WindowRecord* w = g_cur_window;
  if (g_term_modes.colour_state & CS_PANTO) {
    g_term_modes.colour_state &= static_cast<uint8_t>(~CS_PANTO);
    return q;
  }
  if (g_term_modes.transparent || g_term_modes.monitor) {
    term_send(p, static_cast<int>(q - p));
    return q;
  }
  const bool in_border = (w->flags & TWF_BORDER_LINE) != 0;
  const int along_row = w->inner_row_off + w->cur_row, along_col = w->inner_col_off + w->cur_col;
  if (in_border) twin_border_line_mode(0, 0);
  if (border != 0) {
    // ESC 1 takes the position along the line from the cursor (its row on
    // the side lines 1 and 2, its column on 3 and 4), counted from the
    // window's corner; ESC 2 carries it.
    const int at = address ? row : (border < 3 ? along_row : along_col);
    if (border > 0) twin_border_line_mode(border, at);
    twin_restore_modes(g_cur_window);
    twin_position_cursor();
    return q;
  }
  if (!address) row = w->cur_row;
  w->cur_col = column < w->inner_width ? column : w->inner_width - 1;
  w->cur_row = row < w->inner_height ? row : w->inner_height - 1;
  if (w->cur_col < 0) w->cur_col = 0;
  if (w->cur_row < 0) w->cur_row = 0;
  twin_position_cursor();
  return q;
}

// ---- acting ---------------------------------------------------------------------------

bool ends_border_line(int32_t a) {
  switch (a) {
    case A_CE: case A_CF: case A_CL: case A_CR: case A_CS: case A_FF: case A_LD: case A_LF: case A_LI:
    case A_IC: case A_DC: case A_WO: case A_WN: case A_WC: case A_POP: case A_PUSH: case A_SWAP:
      return true;
    default:
      return false;
  }
}

void new_line_mnemonic(WindowRecord* w, const Resolved& r, const TermKnownCursor& known) {
  // The terminal's cursor as the text before left it: a line feed at the
  // last row scrolls in place.
  if (known.valid && known.row == w->cur_row) g_term_known = known;
  const int how = term_new_line();
  w = g_cur_window;
  if (how == TERM_LINE_DOWN && w->covers_screen && r.len > 0) {
    send_sequence(r);
    term_known_at_cursor();
  } else if (how != TERM_LINE_SCROLLED) {
    twin_position_cursor();
    term_known_at_cursor();
  }
}

// RC, RM and YN: the sequence is output text, so it may hold mnemonics;
// one of the three inside it is undefined, so a self-reference ends.
void write_as_text(const Resolved& r) {
  if (g_term_mne.nested) {
    undefined();
    return;
  }
  if (r.len == 0) return;
  g_term_mne.nested = 1;
  const uint8_t* load = g_term_mne.load_start;
  g_term_mne.load_start = nullptr;
  term_write(r.seq, static_cast<int>(r.len), static_cast<int>(r.len) * 3 + 2);
  g_term_mne.load_start = load;
  g_term_mne.nested = 0;
}

void act(int32_t action, const Resolved& r, const uint8_t* p, const TermKnownCursor& known) {
  WindowRecord* w = g_cur_window;
  const TerminalScreenState* s = g_term_cur.screen;
  TerminalOutputModes& m = g_term_modes;
  const uint8_t attr_before = w->attr;
  bool send = false;
  if (is_attribute_action(action)) {
    if (!r.defined) return;
    uint8_t a = w->attr & static_cast<uint8_t>(~0x10);
    if (w->flags & TWF_LOW_ON) a &= static_cast<uint8_t>(~0x01);
    switch (action) {
      case A_SB: a &= static_cast<uint8_t>(~0x01); break;
      case A_SF: a |= 0x01; break;
      case A_BR:
        a |= 0x02;
        if (g_term_mne.reverse_marks_background) a &= static_cast<uint8_t>(~0x01);
        break;
      case A_ER:
        a &= static_cast<uint8_t>(~0x02);
        if (g_term_mne.reverse_marks_background) a |= 0x01;
        break;
      case A_BU: a |= 0x04; break;
      case A_EU: a = static_cast<uint8_t>((a & ~0x04) | 0x01); break;
      case A_BB: a |= 0x08; break;
      case A_BD: a |= 0x0C; break;
      case A_BV: a |= 0x0A; break;
      case A_BF: a |= 0x03; break;
      case A_EB: a = 0x01; break;
      case A_BG: case A_GS: a |= 0x20; break;
      case A_EG: a &= static_cast<uint8_t>(~0x20); break;
    }
    set_attribute(w, a);
    if (w->attr != attr_before) {
      twin_restore_modes(w);
      if (s->attr_cell || m.attribute_cells) {
        const uint8_t blank = ' ';
        term_put_cells(&blank, 1, 0);
      }
    }
    return;
  }
  if (action >= A_G0 && action <= A_GF) {
    put_graphics(action - A_G0);
    return;
  }
  if (action >= A_BLACK && action <= A_LMAGENTA_LAST) {
    colour_name(w, action - A_BLACK);
    return;
  }
  if (action >= A_K0 && action <= A_KF) {
    if (m.colour_state & CS_BRACKET) {
      g_term_mne.bracket_colour = static_cast<uint8_t>(action - A_K0);
      m.colour_state |= CS_CHOSEN;
    }
    return;
  }
  switch (action) {
    case A_BS:
      if (w->cur_col > 0) {
        --w->cur_col;
        const int srow = twin_screen_coord(1, w->inner_plane_row + w->cur_row);
        const int scol = twin_screen_coord(0, w->inner_plane_col + w->cur_col);
        if (r.len > 0 && srow >= 0 && scol >= 0 && srow < twin_rows() && scol < twin_cols()) {
          send_sequence(r);
        } else {
          twin_position_cursor();
        }
      } else if (w->cur_row > 0) {
        --w->cur_row;
        w->cur_col = w->inner_width - 1;
        twin_position_cursor();
      }
      return;
    case A_CR:
    case A_LF:
      new_line_mnemonic(w, r, known);
      return;
    case A_VT:
      w->cur_row = w->cur_row > 0 ? w->cur_row - 1 : w->inner_height - 1;
      twin_position_cursor();
      return;
    case A_CH:
      w->cur_col = w->cur_row = 0;
      if (w->covers_screen && r.len > 0) {
        send_sequence(r);
      } else {
        twin_position_cursor();
      }
      return;
    case A_CS:
      clear_window(w);
      return;
    case A_FF:
      if (r.defined) clear_window(w);
      return;
    case A_CE:
      blank_cells(w, plane_index(w, w->cur_row, w->cur_col), w->inner_width - w->cur_col);
      for (int row = w->cur_row + 1; row < w->inner_height; ++row) blank_cells(w, plane_index(w, row, 0), w->inner_width);
      repaint_rows(w, w->cur_row, w->inner_height - w->cur_row);
      return;
    case A_CL:
      blank_cells(w, plane_index(w, w->cur_row, w->cur_col), w->inner_width - w->cur_col);
      twin_write_row_run(w->cur_col, w->inner_width);
      twin_position_cursor();
      return;
    case A_CF: {
      for (int row = 0; row < w->inner_height; ++row) {
        for (int col = 0; col < w->inner_width; ++col) {
          const int at = plane_index(w, row, col);
          if ((w->attrs[at] & 0x01) && !(w->text[at] == ' ' && w->attrs[at] == 0x01)) blank_cells(w, at, 1);
        }
      }
      w->cur_col = w->cur_row = 0;
      repaint_rows(w, 0, w->inner_height);
      return;
    }
    case A_LD:
    case A_LI:
      twin_scroll_line(action == A_LD ? 0 : 1, w->cur_row);
      return;
    case A_IC:
    case A_DC: {
      const int at = plane_index(w, w->cur_row, w->cur_col);
      const int n = w->inner_width - w->cur_col;
      for (uint8_t* plane : {w->text, w->attrs, w->colours}) {
        if (plane == w->colours && w->colours == w->attrs) break;
        if (action == A_IC) {
          std::memmove(plane + at + 1, plane + at, static_cast<size_t>(n - 1));
        } else {
          std::memmove(plane + at, plane + at + 1, static_cast<size_t>(n - 1));
        }
      }
      blank_cells(w, action == A_IC ? at : at + n - 1, 1);
      twin_write_row_run(w->cur_col, w->inner_width);
      twin_position_cursor();
      return;
    }
    case A_CN:
    case A_CO:
      if (!r.defined) return;
      m.program_cursor = 1;
      m.cursor_shown = action == A_CN ? 1 : 0;
      send = true;
      break;
    case A_CI:
      term_purge_input(g_term_cur.device);
      if (g_term_cur.device != nullptr) term_ring_clear(&g_term_cur.device->term_input);
      return;
    case A_BT: m.discard_typeahead = 0; return;
    case A_ET: m.discard_typeahead = 1; return;
    case A_BE: if (g_channel_no == 0) m.echo_off = 0; return;
    case A_EE: if (g_channel_no == 0) m.echo_off = 1; return;
    case A_BI: m.raw_input = 1; return;
    case A_EI: m.raw_input = 0; return;
    case A_UC: m.upper_case = 1; return;
    case A_LC: m.upper_case = 0; return;
    case A_BO: m.transparent = 1; return;
    case A_EO:
      m.transparent = 0;
      twin_position_cursor();
      return;
    case A_MO: m.monitor = 1; return;
    case A_MN:
      m.monitor = 0;
      twin_position_cursor();
      return;
    case A_SH: m.attribute_cells = 1; return;
    case A_BM: m.ignore_undefined = 0; return;
    case A_EM: m.ignore_undefined = 1; return;
    case A_EF: g_term_mne.reverse_marks_background = 1; return;
    case A_EX: g_term_mne.reverse_marks_background = 0; return;
    case A_ES: {
      const uint8_t esc = 0x1B;
      term_send(&esc, 1);
      return;
    }
    case A_DN: case A_DO: case A_RB: case A_TI: case A_MB: case A_ME:
      send = true;
      break;
    case A_RC: case A_RM: case A_YN:
      write_as_text(r);
      return;
    case A_PS: case A_PE:
      // Slave printing belongs to the printer driver: output sends nothing.
      return;
    case A_RL:
      ring_cells(w, w->cur_row, 0, w->inner_width);
      to_ring(reinterpret_cast<const uint8_t*>("\r"), 1);
      return;
    case A_RP:
      ring_cells(w, w->cur_row, w->cur_col, (w->inner_height - w->cur_row) * w->inner_width - w->cur_col);
      to_ring(reinterpret_cast<const uint8_t*>("\r"), 1);
      return;
    case A_TR:
      ring_cells(w, 0, 0, w->cur_row * w->inner_width + w->cur_col + 1);
      to_ring(reinterpret_cast<const uint8_t*>("\r"), 1);
      w->cur_col = w->cur_row = 0;
      twin_position_cursor();
      return;
    case A_CU: {
      const uint8_t bytes[3] = {static_cast<uint8_t>(w->cur_row + 32), static_cast<uint8_t>(w->cur_col + 32), 13};
      to_ring(bytes, 3);
      return;
    }
    case A_DM: {
      const Resolved co = resolve("CO");
      if (co.defined) send_sequence(co);
      end_low_intensity(w);
      w->attr = 0x01;
      const uint8_t colour_sent = m.colour_sent, attribute_sent = m.attribute_sent;
      std::memset(&m, 0, sizeof m);
      m.colour_sent = colour_sent;
      m.attribute_sent = attribute_sent;
      // The terminal really receives what the modes now say it has.
      twin_restore_modes(w);
      return;
    }
    case A_WO:
      if (!g_term_mne.windows_off) {
        g_term_mne.windows_off = 1;
        g_term_mne.remembered = w;
        WindowRecord* base = base_window();
        if (base != nullptr && base != w) twin_select(base, 1);
      }
      return;
    case A_WN:
      if (g_term_mne.windows_off) {
        g_term_mne.windows_off = 0;
        WindowRecord* back = g_term_mne.remembered;
        g_term_mne.remembered = nullptr;
        if (back != nullptr && back != g_cur_window) {
          for (WindowRecord* v = g_cur_window; v != nullptr; v = v->below) {
            if (v == back) {
              twin_select(back, 1);
              break;
            }
          }
        }
      }
      return;
    case A_WC:
      if (g_windows_on && !g_term_mne.windows_off) {
        if (s->windows_on_stack + s->windows_saved > 1) twin_close_all();
        w = g_cur_window;
        m.transparent = m.monitor = m.attribute_cells = 0;
        if (s->colour_capable) w->colour = 0x0F;
        clear_window(w);
      }
      return;
    case A_RS:
      if (g_windows_on && !g_term_mne.windows_off) twin_refresh_screen();
      return;
    case A_NS:
    case A_WS:
      // The terminal switches to 80 or 132 columns and blanks. With the
      // base window current the screen takes the new width (a failure, 33,
      // keeps the old one); the screen is drawn again from the window stack.
      if (r.defined) {
        send_sequence(r);
        twin_paint_flush();
        const int columns = action == A_WS ? 132 : 80;
        if (g_windows_on && (w->flags & TWF_BASE) && twin_cols() != columns) {
          twin_resize_screen(twin_rows(), columns);
        }
        twin_refresh_screen();
      }
      return;
    case A_GH: put_graphics(0); return;
    case A_GV: put_graphics(1); return;
    case A_GL: put_graphics(6); return;
    case A_GR: put_graphics(7); return;
    case A_GU: put_graphics(9); return;
    case A_KW:
    case A_KY:
      if (s->colour_capable) {
        m.colour_state = static_cast<uint8_t>((m.colour_state & ~(CS_BRACKET_BG | CS_CHOSEN)) | CS_BRACKET |
                                              (action == A_KY ? CS_BRACKET_BG : 0));
      }
      return;
    case A_KX:
    case A_KZ: {
      const bool background = action == A_KZ;
      if ((m.colour_state & CS_BRACKET) && (m.colour_state & CS_CHOSEN) &&
          ((m.colour_state & CS_BRACKET_BG) != 0) == background) {
        const uint8_t k = g_term_mne.bracket_colour;
        set_colour(w, background ? static_cast<uint8_t>((w->colour & 0x0F) | k << 4)
                                 : static_cast<uint8_t>((w->colour & 0xF0) | k));
      }
      return;
    }
    case A_BACKGR: m.colour_state |= CS_BACKGR; return;
    case A_CLI: cli(w); return;
    case A_PANTO: m.colour_state |= CS_PANTO; return;
    case A_PUSH: twin_command(1, 0, 3); return;
    case A_POP: twin_command(1, 0, 4); return;
    case A_SWAP: twin_command(1, 0, 17); return;
    case A_SL:
      // A load from inside RC, RM or YN text could rebuild the definition
      // that text lives in: only the program's own output loads.
      if (g_term_mne.nested) {
        undefined();
        return;
      }
      g_term_mne.load_start = p + 3;
      return;
    case A_EL: {
      const uint8_t* start = g_term_mne.load_start;
      g_term_mne.load_start = nullptr;
      if (start == nullptr || start > p || g_term_mne.nested) {
        undefined();
        return;
      }
      if (!term_definition_load(start, static_cast<int>(p - start)) && g_io_status == 0) undefined();
      return;
    }
    case 0:
      send = true;
      break;
    default:
      return;
  }
  if (send) send_sequence(r);
}

}  // namespace

const uint8_t* term_mnemonic(const uint8_t* p, const uint8_t* end) {
  g_term_mne.last_action = -1;
  // Whatever a mnemonic sends, the terminal's cursor may move; a line
  // feed in place of a scroll sets it again.
  const TermKnownCursor known = g_term_known;
  g_term_known.valid = 0;
  if (end - p < 2 || g_cur_window == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
    return end;
  }
  const uint8_t b = p[1];
  if (b <= 2) {
    const uint8_t* q = position(p, end, b != 1);
    if (q == nullptr) {
      g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
      return end;
    }
    twin_paint_flush();
    return q;
  }
  const int form = b < 27 ? 2 + b : 3;
  if (end - p < form) {
    g_io_status |= ERRF_FAILED | ERRF_MNEMONIC;
    return end;
  }
  Resolved r{};
  if (b < 9) {
    r.action = term_long_action(p + 2, b);
  } else if (b >= 27) {
    r = resolve_code(static_cast<uint16_t>(b << 8 | p[2]));
    // GS is BG under another name: BG's definition decides.
    if (r.action == A_GS) {
      r = resolve("BG");
      r.action = A_GS;
    }
  }
  const int32_t action = r.action;
  g_term_mne.last_action = action;
  if (action == 0 && !r.defined) {
    undefined();
    return p + form;
  }
  TerminalOutputModes& m = g_term_modes;
  // 1. Transparent output passes everything but its own end, DM and WC.
  if (m.transparent && action != A_EO && action != A_DM && action != A_WC) {
    term_send(p, form);
    twin_paint_flush();
    return p + form;
  }
  WindowRecord* w = g_cur_window;
  // 2. Output into a border line ends before anything that moves lines.
  if ((w->flags & TWF_BORDER_LINE) && ends_border_line(action)) {
    twin_border_line_mode(0, 0);
    twin_restore_modes(w);
    if (action == A_CR || action == A_LF) {
      twin_position_cursor();
      twin_paint_flush();
      return p + form;
    }
  }
  // 3. A sequence that sets a colour changes the window's first.
  if (r.colour_mode != 0 && g_term_cur.screen->colour_marks) {
    uint8_t c = w->colour;
    if (r.colour_mode & 1) c = static_cast<uint8_t>((c & 0xF0) | (r.colour & 0x0F));
    if (r.colour_mode & 2) c = static_cast<uint8_t>((c & 0x0F) | (r.colour & 0xF0));
    set_colour(w, c);
  }
  act(action, r, p, known);
  if (!((action >= A_K0 && action <= A_KF) || action == A_KW || action == A_KY)) {
    m.colour_state &= static_cast<uint8_t>(~(CS_BRACKET_BG | CS_BRACKET | CS_CHOSEN));
  }
  twin_paint_flush();
  return p + form;
}
