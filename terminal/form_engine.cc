// The screen-field engine of FINPUT and FPRINT: a field descriptor names
// a field's place, width and colours on a terminal channel; FPRINT shows
// a value there through the PR3( conversion.
//
// Everything reaches the screen through the channel's driver: cursor
// addressing and text as output writes, colours as window packets
// (operation 25). The descriptor bytes are copied out of the partition on
// entry, so nothing the conversion allocates can move them.
#include <cstring>
#include <string>

#include "dictionary/data_functions.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "terminal/form_engine.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "values/errors.h"

namespace {

constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 25;

int terminal_rows() {
  const DeviceEntry* d = g_cur_device;
  return d != nullptr && d->term_rows != 0 ? d->term_rows : DEFAULT_ROWS;
}

uint8_t colour_byte(uint8_t fg, uint8_t bg) { return static_cast<uint8_t>((bg & 0x0F) << 4 | (fg & 0x0F)); }

// Writes `n` bytes as one output write; `raw` is the special-output mark.
void write_text(const uint8_t* text, uint32_t n, uint8_t raw) {
  const uint32_t at = g_cur_key_len;
  if (buf_io_reserve(at + 2 + n) != 0) err_raise(33);
  const uint16_t len = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer + at, &len, 2);
  if (n != 0) std::memcpy(g_io_buffer + at + 2, text, n);
  g_term_raw_io = raw;
  chan_driver_call(CHAN_OP_WRITE);
  g_term_raw_io = 0;
}

}  // namespace

int form_parse_descriptor(const uint8_t* d, uint32_t len, int dataname_target, FormDescriptor* out) {
  std::memset(out, 0, sizeof *out);
  if (len < 4) return 41;
  out->column = d[1];
  out->row = d[2];
  out->width = d[3];
  out->fg = FORM_COLOUR_CURRENT;
  out->bg = FORM_COLOUR_CURRENT;
  if (d[0] == 5) {
    if (len > 7 || (len < 5 && !dataname_target)) return 41;
    out->short_form = 1;
    if (len > 4) out->stored_len = d[4];
    if (len > 5 && d[5] < 16) out->fg = d[5];
    if (len > 6 && d[6] < 16) out->bg = d[6];
  } else {
    const uint32_t n = d[0];
    if (!dataname_target && len <= n) return 47;
    // The attribute block starts at n + 2. A descriptor cut inside it
    // reads its missing bytes as absent: lengths and codes 0, the
    // terminal's current colours.
    uint8_t a[15] = {};
    for (uint32_t i = 0; i < sizeof a; ++i) {
      if (n + 2 + i < len) a[i] = d[n + 2 + i];
    }
    out->has_attr = len > n + 2 ? 1 : 0;
    out->stored_len = a[0];
    out->decimals = static_cast<uint8_t>(a[1] >> 4);
    out->type_code = static_cast<uint8_t>((a[4] & 1) * 7 + (a[2] & 7));
    out->kind_code = static_cast<uint8_t>((a[4] & 2) * 4 + ((a[1] >> 1) & 7));
    if (n + 15 < len && a[13] < 16) out->fg = a[13];
    if (n + 16 < len && a[14] < 16) out->bg = a[14];
  }
  if (out->column > form_terminal_columns() || out->row > terminal_rows()) return 41;
  return 0;
}

int form_terminal_columns() {
  const DeviceEntry* d = g_cur_device;
  return d != nullptr && d->term_columns != 0 ? d->term_columns : DEFAULT_COLUMNS;
}

void form_send_colour(uint8_t colour) {
  constexpr uint16_t PACKET_LEN = 10;
  constexpr uint8_t GROUP_COMMAND = 0, SUB_COLOR = 31;
  const uint8_t packet[PACKET_LEN + 2] = {0, PACKET_LEN, MNE_ESC, 'W', 'I', 1, 0, PACKET_LEN, 2, GROUP_COMMAND,
                                          SUB_COLOR, colour};
  if (buf_io_reserve(sizeof packet) != 0) err_raise(33);
  std::memcpy(g_io_buffer, packet, sizeof packet);
  if (chan_driver_call(CHAN_OP_TERM_WINDOW) != 0) form_raise(g_last_error != 0 ? g_last_error : 103);
}

void form_raise(int error) {
  g_opts_present = 1;
  err_raise(error);
}

void form_set_colours(FormColours* c, uint8_t fg, uint8_t bg) {
  if (!c->enabled) return;
  const uint8_t want = colour_byte(fg == FORM_COLOUR_CURRENT ? c->saved_fg : fg,
                                   bg == FORM_COLOUR_CURRENT ? c->saved_bg : bg);
  if (want == c->now) return;
  c->now = want;
  form_send_colour(want);
}

void form_restore_colours(FormColours* c) {
  if (!c->enabled) return;
  const uint8_t saved = colour_byte(c->saved_fg, c->saved_bg);
  if (c->now == saved) return;
  c->now = saved;
  form_send_colour(saved);
}

void form_colours_enter(FormColours* c) {
  c->enabled = g_term_colour_commands;
  c->saved_fg = g_term_colour_fg;
  c->saved_bg = g_term_colour_bg;
  c->now = colour_byte(c->saved_fg, c->saved_bg);
}

void form_bell() {
  static const uint8_t bell[] = {MNE_ESC, 'R', 'B'};
  write_text(bell, sizeof bell, 1);
}

void form_cursor_show(int on) {
  const uint8_t seq[] = {MNE_ESC, 'C', static_cast<uint8_t>(on ? 'N' : 'O')};
  write_text(seq, sizeof seq, 1);
}

void form_write_field(const uint8_t* text, uint32_t n) { write_text(text, n, 0); }

namespace {

// FPRINT: the four cells from the top are PR3('s operands, the field
// descriptor deepest.
int form_fprint() {
  ValueCell* top = g_vstack_top;
  if (top + 4 > g_vstack_base) return 41;
  const std::string desc(reinterpret_cast<const char*>(val_addr(g_io_state.form_desc)), g_io_state.form_desc_len);
  FormDescriptor f;
  if (int e = form_parse_descriptor(reinterpret_cast<const uint8_t*>(desc.data()), static_cast<uint32_t>(desc.size()),
                                    0, &f);
      e != 0) {
    return e;
  }
  FormColours colours;
  form_colours_enter(&colours);
  top = bif_pr3_handler(top);
  g_vstack_top = top + 1;
  if (top->kind != VALUE_STRING) return 17;
  // The blank mark (a blank field) still shows the field's width of blanks.
  const std::string text(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top));
  g_pr3_blank_mark = 0;
  form_set_colours(&colours, f.fg, f.bg);
  term_cursor_to(f.row, f.column);
  form_write_field(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  form_restore_colours(&colours);
  return 0;
}

}  // namespace

int chan_io_form_engine() { return g_stmt_opcode == STMT_FPRINT ? form_fprint() : form_finput(); }
