// Page printing (spool mode 3): a 28-state byte machine over the line
// bytes draws text on a PrintCanvas with a small escape language (bold,
// italic, underline, strike-out, pitch, height, line-drawing characters,
// page length, margins, orientation, eject).
//
// A byte b in state s moves to g_prt_escape_table[s][b] and runs that
// state's action with b. Argument states take only their range; any other
// byte ends the sequence and is printed, like a byte after ESC that names
// no command.
#include <cstdlib>
#include <cstring>

#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/gui_settings.h"
#include "terminal/printer.h"
#include "terminal/prt_canvas.h"

PrintCanvas* (*g_prt_canvas_factory)(DeviceEntry* printer, int* error) = prt_pdf_canvas_new;

namespace {

constexpr int STATES = 28;
uint8_t s_table[STATES][256];
int s_refcount = 0;
bool s_built = false;

// Code page 437 line-drawing codes by index.
constexpr uint8_t LINE_CHARS[16] = {196, 179, 218, 191, 192, 217, 180, 195, 194, 193, 197, 178, 177, 176, 186, 205};
constexpr double PITCH[5] = {1.0, 0.83, 0.6, 1.4, 1.2};
constexpr double HEIGHT[3] = {1.0, 0.75, 1.5};

void build_table() {
  std::memset(s_table, 0, sizeof s_table);
  const int plain[] = {0, 1, 2, 3, 9, 10, 11, 12, 14, 16, 18, 20, 21, 23, 25, 27};
  for (int s : plain) {
    s_table[s][0x0A] = 1;
    s_table[s][0x0C] = 2;
    s_table[s][0x0D] = 3;
    s_table[s][0x1B] = 4;
  }
  const struct {
    uint8_t letter, state;
  } commands[] = {{'B', 5}, {'I', 6}, {'S', 7}, {'U', 8}, {'W', 13}, {'H', 15},
                  {'G', 17}, {'O', 19}, {'E', 21}, {'P', 22}, {'t', 24}, {'l', 26}};
  for (const auto& c : commands) s_table[4][c.letter] = c.state;
  const struct {
    int from, low, high, to;
  } arguments[] = {{5, 0, 1, 9},   {6, 0, 1, 10},   {7, 0, 1, 11},    {8, 0, 1, 12},    {13, 0, 4, 14}, {15, 0, 2, 16},
                   {17, 0, 15, 18}, {19, 0, 1, 20}, {22, 1, 128, 23}, {24, 0, 128, 25}, {26, 0, 255, 27}};
  for (const auto& a : arguments) {
    for (int b = a.low; b <= a.high; ++b) s_table[a.from][b] = static_cast<uint8_t>(a.to);
  }
  s_built = true;
}

PrintCanvas* canvas_of(DeviceEntry* d) { return static_cast<PrintCanvas*>(d->prt_page.job); }

struct Page {
  DeviceEntry* d;
  PrinterContext& p;
  PrintCanvas* canvas;
};

void select_text(Page& g) {
  g.canvas->set_font(g.p.text_font);
  g.p.line_font_selected = 0;
}

void select_line(Page& g) {
  g.p.line_font = g.p.text_font;
  g.p.line_font.italic = 0;
  g.p.line_font.line_drawing = 1;
  g.canvas->set_font(g.p.line_font);
  g.p.line_font_selected = 1;
}

void measure(Page& g) {
  g.canvas->measure(&g.p.text_font.height, &g.p.text_font.width);
}

void end_page(Page& g) {
  if (!(g.p.page_flags & 0x02)) return;
  g.canvas->end_page();
  g.p.page_flags &= static_cast<uint8_t>(~0x02);
}

void begin_page(Page& g) {
  if (g.p.page_flags & 0x02) return;
  g.canvas->begin_page();
  g.p.page_flags |= 0x02;
}

int32_t cell(const Page& g) { return g.p.text_font.width; }

// A new cell size (negative: the character's own size), then measured
// again: the font's line height and average width become the cell.
void resize(Page& g, int32_t width, int32_t height) {
  g.p.text_font.width = width;
  g.p.text_font.height = height;
  select_text(g);
  measure(g);
}

// A lead byte held for a two-byte character and not yet printed in this
// write is drawn alone before the pen moves.
void flush_held(Page& g) {
  PrinterContext& p = g.p;
  if (p.held_byte == 0 || p.held_printed) return;
  if (p.x < p.page_right) g.canvas->text(p.x - cell(g), p.y, &p.held_byte, 1, p.line_font_selected != 0);
  p.held_printed = 1;
  p.held_byte = 0;
}

void carriage_return(Page& g) {
  flush_held(g);
  g.p.x = g.p.left_margin;
}

// A line that would not end above the page bottom goes on the next page:
// the bottom margin is kept as the top one is. (A page length of n lines
// still holds n lines.)
void line_feed(Page& g) {
  flush_held(g);
  g.p.y += g.p.text_font.height;
  if (g.p.y + g.p.text_font.height > g.p.page_bottom) {
    end_page(g);
    select_text(g);
    g.p.y = g.p.top_margin;
  }
}

void form_feed(Page& g) {
  flush_held(g);
  end_page(g);
  select_text(g);
  g.p.y = g.p.top_margin;
  g.p.x = g.p.left_margin;
}

void print_byte(Page& g, uint8_t c) {
  PrinterContext& p = g.p;
  bool graphics = p.forced_graphics != 0;
  if (!graphics) {
    const int base = g_opt_pgcharbase;
    if (c >= base && c <= base + 15) {
      if (!p.line_font_selected) select_line(g);
      c = LINE_CHARS[c & 15];
      graphics = true;
    } else if (p.line_font_selected) {
      select_text(g);
    }
  }
  if (p.held_byte != 0) {
    const uint8_t pair[2] = {p.held_byte, c};
    g.canvas->text(p.x - cell(g), p.y, pair, 2, p.line_font_selected != 0);
    p.held_byte = 0;
  } else if (!graphics && c >= 128) {
    p.held_byte = c;
  } else {
    g.canvas->text(p.x, p.y, &c, 1, p.line_font_selected != 0);
  }
  // The next character must end left of the right edge, so the right
  // margin is kept too.
  p.x += cell(g);
  if (p.x + cell(g) > p.page_right) {
    carriage_return(g);
    line_feed(g);
  }
}

void orientation(Page& g, uint8_t n) {
  flush_held(g);
  const uint8_t wanted = n == 1 ? 2 : 1;
  PrinterContext& p = g.p;
  if (wanted == p.orientation) return;
  end_page(g);
  int32_t w = 0, h = 0;
  g.canvas->set_orientation(wanted, &w, &h);
  p.orientation = wanted;
  p.page_bottom = p.device_page_height = h;
  p.page_right = p.device_page_width = w;
  select_text(g);
  p.y = p.top_margin;
  p.x = p.left_margin;
}

void run(Page& g, uint8_t state, uint8_t b) {
  PrinterContext& p = g.p;
  switch (state) {
    case 0: print_byte(g, b); break;
    case 1: line_feed(g); break;
    case 2: form_feed(g); break;
    case 3: carriage_return(g); break;
    case 9: p.text_font.weight = b ? 700 : 400; select_text(g); break;
    case 10: p.text_font.italic = b; select_text(g); break;
    case 11: p.text_font.strike_out = b; select_text(g); break;
    case 12: p.text_font.underline = b; select_text(g); break;
    case 14: resize(g, -static_cast<int32_t>(p.base_char_width * PITCH[b]), -std::abs(p.text_font.height)); break;
    case 16: resize(g, -std::abs(p.text_font.width), -static_cast<int32_t>(p.base_line_height * HEIGHT[b])); break;
    case 18:
      if (!p.line_font_selected) select_line(g);
      p.forced_graphics = 1;
      print_byte(g, LINE_CHARS[b & 15]);
      p.forced_graphics = 0;
      break;
    case 20: orientation(g, b); break;
    case 21:
      flush_held(g);
      if ((p.y != 0 && p.y > p.top_margin) || (p.x != 0 && p.x > p.left_margin)) form_feed(g);
      break;
    case 23: {
      const int32_t bottom = b * p.base_line_height;
      p.page_bottom = bottom < p.device_page_height ? bottom : p.device_page_height;
      break;
    }
    case 25: {
      const int32_t m = b * p.base_line_height;
      if (m < p.page_bottom) p.top_margin = m;
      break;
    }
    case 27: {
      const int32_t m = b * cell(g);
      if (m < p.page_right) p.left_margin = m;
      break;
    }
    default: break;
  }
}

}  // namespace

int prt_subsystem_refcount(int acquire) {
  if (acquire) {
    if (s_refcount++ == 0 && !s_built) build_table();
  } else if (s_refcount > 0) {
    --s_refcount;
  }
  return 1;
}

int prt_page_open(DeviceEntry* d) {
  if (!s_built) build_table();
  int error = 0;
  PrintCanvas* canvas = g_prt_canvas_factory(d, &error);
  if (canvas == nullptr) return error != 0 ? error : PRT_ERR_NO_DESTINATION;
  PrinterContext& p = d->prt_page;
  p = PrinterContext{};
  p.job = canvas;
  Page g{d, p, canvas};
  canvas->page_size(&p.device_page_width, &p.device_page_height);
  p.page_bottom = p.device_page_height;
  p.page_right = p.device_page_width;
  p.orientation = 1;
  // The document's text font: the printer font setting in vellum, the
  // server's own face in the data server.
  GuiLogFont start;
  gui_document_font(&start);
  p.text_font.weight = start.weight != 0 ? start.weight : 400;
  p.text_font.italic = start.italic;
  p.text_font.underline = start.underline;
  p.text_font.strike_out = start.strike_out;
  start.face[sizeof start.face - 1] = 0;
  canvas->set_face(start.face);
  begin_page(g);
  select_text(g);
  measure(g);
  p.base_line_height = p.text_font.height;
  p.base_char_width = p.text_font.width;
  return 0;
}

int prt_page_print(DeviceEntry* d, const uint8_t* bytes, int count) {
  PrintCanvas* canvas = canvas_of(d);
  if (canvas == nullptr) {
    g_os_errno = PRT_ERR_NO_DESTINATION;
    return -1;
  }
  Page g{d, d->prt_page, canvas};
  g.p.held_printed = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    begin_page(g);
    const uint8_t next = s_table[g.p.escape_state < STATES ? g.p.escape_state : 0][b];
    g.p.escape_state = next;
    run(g, next, b);
  }
  return count;
}

int prt_page_close(DeviceEntry* d) {
  PrintCanvas* canvas = canvas_of(d);
  if (canvas == nullptr) return 0;
  Page g{d, d->prt_page, canvas};
  end_page(g);
  const int e = canvas->finish();
  delete canvas;
  d->prt_page.job = nullptr;
  d->prt_page.y = 0;
  return e;
}
