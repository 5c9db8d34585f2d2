// The one-line editor of FINPUT in a screen field. The edit buffer holds
// the field's text padded with "_" to the maximum length; the screen shows
// `width` positions of it from `offset`. A map beside the buffer tells
// real underscores from the fill, so a value's own "_" survive the edit;
// it is sized to the buffer, which grows to the initial text's length.
//
// Only the positions a key changed are drawn again (from the first
// changed position to the end of the visible window), so the bytes sent
// per key do not grow with the field's length.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "terminal/form_engine.h"
#include "terminal/terminal.h"
#include "values/errors.h"

namespace {

constexpr uint8_t FILL = '_';

// Edit codes in CTL.
enum : int32_t {
  KEY_HOME = -14, KEY_PAGE_LEFT = -13, KEY_PAGE_RIGHT = -12, KEY_ERASE_END = -10, KEY_INSERT = -7,
  KEY_DELETE = -6, KEY_LEFT_ALT = -5, KEY_RESTART = -4, KEY_LEFT = -2, KEY_RIGHT = -1,
};

struct Field {
  int column = 0, row = 0;
  int max_len = 0;
  int width = 0;
  int surplus = 0;  // positions past the maximum length blanked on the first display
  int offset = 0;   // first buffer position shown
  int cursor = 0;   // within the window
  bool at_end = false;
  bool insert = false;
  bool no_display = false;
  std::vector<uint8_t> buf;
  std::vector<uint8_t> real;  // 1 where buf holds a real underscore
  uint8_t edt[5] = {};
  FormColours colours{};

  int half() const { return width / 2 > 0 ? width / 2 : 1; }
  int max_offset() const { return max_len - width > 0 ? max_len - width : 0; }
  int pos() const { return offset + cursor; }
};

// Draws buffer positions [from, to) that lie in the window.
void draw(Field& f, int from, int to) {
  if (f.no_display) return;
  if (from < f.offset) from = f.offset;
  if (to > f.offset + f.width) to = f.offset + f.width;
  if (to > f.max_len) to = f.max_len;
  if (from >= to) return;
  term_cursor_to(f.row, f.column + from - f.offset);
  form_write_field(f.buf.data() + from, static_cast<uint32_t>(to - from));
}

void draw_window(Field& f) { draw(f, f.offset, f.offset + f.width); }

void load(Field& f, const std::string& text) {
  if (static_cast<int>(text.size()) > f.max_len) f.max_len = static_cast<int>(text.size());
  f.buf.assign(static_cast<size_t>(f.max_len), FILL);
  f.real.assign(static_cast<size_t>(f.max_len), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    f.buf[i] = static_cast<uint8_t>(text[i]);
    if (text[i] == '_') f.real[i] = 1;
  }
}

void clear_field(Field& f) {
  std::fill(f.buf.begin(), f.buf.end(), FILL);
  std::fill(f.real.begin(), f.real.end(), 0);
  f.offset = f.cursor = 0;
  f.at_end = false;
  draw_window(f);
}

// On a windowed terminal the window engine keeps the marker's cells;
// elsewhere "<>" goes to columns 78-79 of row 0.
void insert_marker(int on) {
  if (g_cur_device != nullptr && g_cur_device->window_mode != 0 && g_windows_on != 0) {
    term_show_insert_marker(on);
    return;
  }
  const uint8_t seq[] = {MNE_ESC, MNE_ADDRESS, 78, 0, static_cast<uint8_t>(on ? '<' : ' '),
                         static_cast<uint8_t>(on ? '>' : ' ')};
  form_write_field(seq, sizeof seq);
}

// Puts the cursor on buffer position p, scrolling the window as little as
// possible.
void go_to(Field& f, int p) {
  if (p < 0) p = 0;
  if (p > f.max_len - 1) p = f.max_len - 1;
  f.at_end = false;
  const int old = f.offset;
  if (p < f.offset) f.offset = p;
  if (p >= f.offset + f.width) f.offset = p - f.width + 1;
  if (f.offset > f.max_offset()) f.offset = f.max_offset();
  f.cursor = p - f.offset;
  if (f.offset != old) draw_window(f);
}

// Advances after a typed character: scrolls at the right edge; the last
// position of the last window sets the at-end flag.
void advance(Field& f) {
  if (f.pos() >= f.max_len - 1) {
    f.at_end = true;
    return;
  }
  go_to(f, f.pos() + 1);
}

void enter_char(Field& f, uint8_t c) {
  if (f.at_end) {
    form_bell();
    return;
  }
  const int p = f.pos();
  if (f.insert) {
    for (int i = f.max_len - 1; i > p; --i) {
      f.buf[static_cast<size_t>(i)] = f.buf[static_cast<size_t>(i - 1)];
      f.real[static_cast<size_t>(i)] = f.real[static_cast<size_t>(i - 1)];
    }
  }
  if (f.edt[4] != 0) c = static_cast<uint8_t>(std::toupper(c));
  f.buf[static_cast<size_t>(p)] = c;
  f.real[static_cast<size_t>(p)] = c == '_' ? 1 : 0;
  // The fill before a typed character becomes blanks.
  int first = p;
  for (int i = p - 1; i >= 0; --i) {
    if (f.buf[static_cast<size_t>(i)] == FILL && !f.real[static_cast<size_t>(i)]) {
      f.buf[static_cast<size_t>(i)] = ' ';
      first = i;
    }
  }
  draw(f, first, f.insert ? f.max_len : p + 1);
  advance(f);
}

// The text to assign: the buffer less its trailing fill.
std::string result_text(const Field& f) {
  int n = f.max_len;
  while (n > 0 && f.buf[static_cast<size_t>(n - 1)] == FILL && !f.real[static_cast<size_t>(n - 1)]) --n;
  return std::string(reinterpret_cast<const char*>(f.buf.data()), static_cast<size_t>(n));
}

// Steps 11 and 12: keys until an end key.
FormEnd key_loop(Field& f, const std::string& initial) {
  bool first_key = f.edt[2] == 1;
  for (;;) {
    if (f.edt[1] == 1 && f.at_end) return FormEnd::ASSIGN;
    term_cursor_to(f.row, f.no_display ? f.column : f.column + f.cursor + (f.at_end ? 1 : 0));
    form_cursor_show(1);
    g_ctl_value = 0;
    const ErrorFlagWord status = chan_driver_call(CHAN_OP_TERM_READ_KEY);
    if (g_escape_pending) return FormEnd::ESCAPE;
    if (status != 0) {
      // A time-out ends the input as an end key would.
      if ((status & ~(ERRF_FAILED | ERRF_TIMEOUT)) == 0) {
        g_io_status = 0;
        return FormEnd::ASSIGN;
      }
      return FormEnd::STATUS;
    }
    uint16_t n;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    const uint8_t ch = n > 0 ? g_io_buffer[g_cur_key_len + 2] : 0;
    const int32_t code = g_ctl_value;
    const bool data = n > 0 && ch != '\r' && ch != '\n';
    if (first_key) {
      first_key = false;
      const bool spared = code == KEY_HOME || code == KEY_PAGE_LEFT || code == KEY_PAGE_RIGHT || code == KEY_INSERT ||
                          code == KEY_DELETE || code == KEY_LEFT_ALT || code == KEY_LEFT || code == KEY_RIGHT;
      if (!spared && data) clear_field(f);
    }
    if (code < 0 && code != KEY_INSERT && f.insert) {
      f.insert = false;
      insert_marker(0);
    }
    switch (code) {
      case KEY_HOME:
        if (f.pos() == 0 && !f.at_end) {
          go_to(f, f.max_len - 1);
        } else {
          go_to(f, 0);
        }
        continue;
      case KEY_PAGE_LEFT:
        go_to(f, f.at_end ? f.max_len - 1 - f.half() + 1 : f.pos() - f.half());
        continue;
      case KEY_PAGE_RIGHT:
        go_to(f, f.pos() + f.half());
        continue;
      case KEY_ERASE_END:
        if (f.at_end) {
          form_bell();
          continue;
        }
        for (int i = f.pos(); i < f.max_len; ++i) {
          f.buf[static_cast<size_t>(i)] = ' ';
          f.real[static_cast<size_t>(i)] = 0;
        }
        draw(f, f.pos(), f.max_len);
        continue;
      case KEY_INSERT:
        f.insert = !f.insert;
        insert_marker(f.insert ? 1 : 0);
        continue;
      case KEY_DELETE: {
        if (f.at_end) continue;
        const int p = f.pos();
        for (int i = p; i < f.max_len - 1; ++i) {
          f.buf[static_cast<size_t>(i)] = f.buf[static_cast<size_t>(i + 1)];
          f.real[static_cast<size_t>(i)] = f.real[static_cast<size_t>(i + 1)];
        }
        f.buf[static_cast<size_t>(f.max_len - 1)] = FILL;
        f.real[static_cast<size_t>(f.max_len - 1)] = 0;
        draw(f, p, f.max_len);
        continue;
      }
      case KEY_LEFT_ALT:
      case KEY_LEFT:
        if (f.at_end) {
          f.at_end = false;
        } else if (f.pos() == 0) {
          form_bell();
        } else {
          go_to(f, f.pos() - 1);
        }
        continue;
      case KEY_RESTART:
        if (f.pos() == 0 && !f.at_end) return FormEnd::ASSIGN;
        load(f, initial);
        f.offset = f.cursor = 0;
        f.at_end = false;
        draw_window(f);
        continue;
      case KEY_RIGHT:
        if (f.at_end || f.pos() >= f.max_len - 1) {
          if (f.edt[1] == 1) return FormEnd::ASSIGN;
          form_bell();
        } else {
          go_to(f, f.pos() + 1);
        }
        continue;
      case 0:
        if (data) {
          enter_char(f, ch);
          continue;
        }
        return FormEnd::ASSIGN;
      default:
        return FormEnd::ASSIGN;
    }
  }
}

// Step 14's terminal part: input state, insert marker, colours. The
// colours come back even when the marker's packet fails; its error is
// raised after them.
void clean_up(Field& f) {
  serial_reset_input();
  int32_t failed = ERR_GUARD_ARMED;
  if (f.insert) {
    f.insert = false;
    failed = err_guarded([] { insert_marker(0); });
  }
  form_restore_colours(&f.colours);
  if (failed != ERR_GUARD_ARMED) form_raise(failed);
}

}  // namespace

FormEnd form_edit_field(const FormEditSpec& spec, const std::string& initial, std::string* result) {
  Field f;
  std::memcpy(f.edt, spec.edt, sizeof f.edt);
  f.column = spec.column;
  f.row = spec.row;
  f.max_len = spec.max_len > 0 ? spec.max_len : 1;
  load(f, initial);
  const int columns = form_terminal_columns();
  const int room = columns - spec.column > 0 ? columns - spec.column : 1;
  // Step 7: the display width.
  const int asked = spec.width_byte;
  f.no_display = asked == 0 || g_term_out_flag != 0;
  f.width = asked >= 1 && asked <= f.max_len ? asked : f.max_len;
  if (asked > f.max_len) f.surplus = asked - f.max_len;
  if (f.width == 0 || f.width > room) f.width = room;
  // Step 9: a start beyond the window scrolls it so that the cursor stands
  // on its last position; one beyond the maximum length counts as 0.
  if (f.edt[0] != 0 && f.edt[0] <= f.max_len) {
    const int p = f.edt[0] - 1;
    f.offset = p >= f.width ? p - f.width + 1 : 0;
    if (f.offset > f.max_offset()) f.offset = f.max_offset();
    f.cursor = p - f.offset;
  }
  // Steps 10 to 12.
  form_colours_enter(&f.colours);
  FormEnd end;
  try {
    form_set_colours(&f.colours, spec.fg, spec.bg);
    draw_window(f);
    if (f.surplus > 0 && !f.no_display && f.width < room) {
      const std::string blanks(static_cast<size_t>(f.surplus), ' ');
      form_write_field(reinterpret_cast<const uint8_t*>(blanks.data()), static_cast<uint32_t>(blanks.size()));
    }
    end = key_loop(f, initial);
  } catch (...) {
    // The first error is the statement's: one while restoring the
    // terminal is not raised over it.
    err_guarded([&f] { clean_up(f); });
    throw;
  }
  clean_up(f);
  *result = result_text(f);
  return end;
}
