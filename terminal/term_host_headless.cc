// The headless host: recorded calls, scripted keys and text snapshots.
#include "terminal/term_host_headless.h"

#include <cstdio>

namespace {

HeadlessHost* s_host = nullptr;
// g_term_host points at this one table after an install, so it has static storage, and a later
// install overwrites the entries in place.
TermHost s_table;

// The context c is the first entry of the host table, cast back to the HeadlessHost given at
// install. That object must therefore outlive its installation.
void record(void* c, const std::string& line) { static_cast<HeadlessHost*>(c)->calls.push_back(line); }

void h_beep(void* c, int kind) { record(c, "beep " + std::to_string(kind)); }
void h_caret(void* c, int create) { record(c, create ? "caret create" : "caret destroy"); }
// Questions answered from a setting, this one and h_menu, leave no line in calls.
int h_focus(void* c) { return static_cast<HeadlessHost*>(c)->focus ? 1 : 0; }
void h_fill(void* c, int from_row) { record(c, "fill from row " + std::to_string(from_row)); }
// Only the sign of lines reaches the record, not the distance: 3 and 1 both read "up", and zero
// reads "down".
void h_scroll(void* c, int first, int last, int lines) {
  record(c, "scroll rows " + std::to_string(first) + ".." + std::to_string(last) + (lines > 0 ? " up" : " down"));
}
void h_invalidate(void* c) { record(c, "invalidate"); }
void h_repaint(void* c) { record(c, "repaint"); }
void h_colours(void* c, uint32_t out[16][2]) {
  record(c, "system colours");
  // A fixed light theme: window text black on white, the rest greys.
  for (int i = 0; i < 16; ++i) out[i][0] = out[i][1] = 0x808080;
  out[0][0] = 0x000000;
  out[0][1] = 0x808080;
  out[1][0] = out[1][1] = 0xFFFFFF;
}
void h_copy(void* c) { record(c, "copy selection"); }
int h_menu(void* c) { return static_cast<HeadlessHost*>(c)->terminal_menu ? 1 : 0; }
void h_check(void* c, int on) { record(c, on ? "menu check 132 on" : "menu check 132 off"); }
void h_check_autosize(void* c, int on) { record(c, on ? "menu check autosize on" : "menu check autosize off"); }
void h_warning(void* c, const char* text) { record(c, std::string("warning \"") + text + "\""); }
// argv must end with a null pointer, which stops the loop. opened_file and opened_argv describe
// the latest open alone, while calls keeps growing.
int h_open(void* c, const char* file, char* const* argv) {
  auto* h = static_cast<HeadlessHost*>(c);
  h->opened_file = file;
  h->opened_argv.clear();
  std::string line = std::string("open \"") + file + "\"";
  for (char* const* a = argv; *a != nullptr; ++a) {
    h->opened_argv.push_back(*a);
    line += std::string(" [") + *a + "]";
  }
  // Recorded before the spawn, so the line stands whatever the start returns.
  record(c, line);
  return h->spawn ? term_open_spawn(file, argv) : h->open_result;
}

// Three bytes at most, enough for code points up to 0xFFFF. For example 0x2500 becomes E2 94 80.
void utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// clang-format off
const uint16_t CP1252_HIGH[32] = {
  0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
// Index i here must mean the same shape as index i of TERM_BOX_CP437, because term_cell_utf8
// searches that table and uses the position found.
const uint16_t BOX_UNICODE[16] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x2524, 0x251C,
                                  0x252C, 0x2534, 0x253C, 0x2593, 0x2592, 0x2591, 0x2551, 0x2550};
// clang-format on

bool default_cell(const TermCell& c) { return c.attr == 0 && c.fg == 16 && c.bg == 17; }

}  // namespace

void term_headless_install(HeadlessHost* host) {
  s_host = host;
  if (host == nullptr) {
    g_term_host = nullptr;
    return;
  }
  // The entries are positional and several share a signature, so two swapped callbacks would still
  // compile.
  s_table = TermHost{host,    h_beep,  h_caret, h_focus, h_fill,  h_scroll,  h_invalidate,
                     h_repaint, h_colours, h_copy, h_menu, h_check, h_warning, h_open, h_check_autosize};
  g_term_host = &s_table;
}

void term_headless_keys(const std::string& keys) {
  // The cast keeps bytes from 0x80 up positive where char is signed.
  for (char c : keys) gui_term_queue_key(static_cast<uint8_t>(c));
}

std::string term_cell_utf8(const TermCell& cell) {
  std::string out;
  const uint8_t c = cell.ch;
  if (cell.attr & TCELL_GRAPHICS) {
    // The low four bits are the table index: 0x85 gives entry 5, U+2518.
    if (c >= 0x80 && c < 0x90) {
      utf8(&out, BOX_UNICODE[c & 15]);
      return out;
    }
    // A graphics cell whose code is not in the table falls through and is shown as ordinary text.
    for (int i = 0; i < 16; ++i) {
      if (TERM_BOX_CP437[i] == c) {
        utf8(&out, BOX_UNICODE[i]);
        return out;
      }
    }
  }
  if (c < 0x20) {
    // Control codes map to the Unicode control pictures: 0x1B becomes U+241B.
    utf8(&out, 0x2400u + c);
  } else if (c == 0x7F) {
    utf8(&out, 0x2421);
  } else if (c >= 0x80 && c < 0xA0) {
    utf8(&out, CP1252_HIGH[c - 0x80]);
  } else {
    // The remaining bytes equal their Latin-1 code points, so 0xE9 is written as C3 A9.
    utf8(&out, c);
  }
  return out;
}

std::string term_snapshot(const TermInstance* t) {
  std::string out;
  char line[160];
  if (t == nullptr) return "no instance\n";
  for (int r = 0; r < t->rows; ++r) {
    // The row stride is grid_cols, while columns limits what is shown, so the two must not be
    // interchanged.
    const TermCell* row = t->cells + static_cast<size_t>(r) * t->grid_cols;
    int end = t->columns;
    while (end > 0 && row[end - 1].ch == ' ') --end;
    // Blankness looks at the character alone. A coloured row of spaces is skipped here but still
    // appears among the runs below.
    if (end == 0) continue;
    std::snprintf(line, sizeof line, "%02d|", r);
    out += line;
    for (int c = 0; c < end; ++c) out += term_cell_utf8(row[c]);
    out += "|\n";
  }
  for (int r = 0; r < t->rows; ++r) {
    const TermCell* row = t->cells + static_cast<size_t>(r) * t->grid_cols;
    for (int c = 0; c < t->columns;) {
      if (default_cell(row[c])) {
        ++c;
        continue;
      }
      // e stops one past the run, hence e - 1 in the output: equal cells 3 to 5 leave e at 6 and
      // print 3-5. Starting at c + 1 guarantees progress.
      int e = c + 1;
      while (e < t->columns && row[e].attr == row[c].attr && row[e].fg == row[c].fg && row[e].bg == row[c].bg) ++e;
      std::snprintf(line, sizeof line, "%02d %d-%d attr=%02x fg=%d bg=%d\n", r, c, e - 1, row[c].attr, row[c].fg,
                    row[c].bg);
      out += line;
      c = e;
    }
  }
  std::snprintf(line, sizeof line,
                "cursor %d,%d columns %d rows %d flags %02x attr %02x fg %d bg %d state %u national %u capturing %d "
                "keys %u\n",
                t->cur_row, t->cur_col, t->columns, t->rows, t->flags, t->attr, t->fg, t->bg, t->escape_state,
                t->national, t->capturing, t->keys_waiting);
  out += line;
  return out;
}
