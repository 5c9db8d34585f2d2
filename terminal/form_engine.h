// The screen-field engine of FINPUT and FPRINT (form_engine.cc): the field
// descriptor, the field colours and the terminal writes the engine makes.
// The I/O statements reach it through io_form_engine
// (files/terminal_hooks.h), which apps/wiring.cc points here.
#pragma once

#include <cstdint>
#include <string>

// A colour byte above 15 in a descriptor: the terminal's current colour.
constexpr uint8_t FORM_COLOUR_CURRENT = 0xFF;

// A field descriptor read from its string.
struct FormDescriptor {
  uint8_t short_form;  // byte 0 was 5
  uint8_t has_attr;    // a long form's attribute block is (partly) present
  uint8_t column, row, width;
  uint8_t stored_len;  // short form: byte 4; long form: A[0]
  uint8_t decimals, type_code, kind_code;
  uint8_t fg, bg;      // FORM_COLOUR_CURRENT when not given
};

// Reads the descriptor: 0, 41 (length outside the form's range, column or
// row beyond the terminal) or 47 (a long form not longer than its byte 0
// without a data-name target). Bytes past the end read as absent.
int form_parse_descriptor(const uint8_t* d, uint32_t len, int dataname_target, FormDescriptor* out);

// The terminal's colours at entry and the colour byte last sent.
struct FormColours {
  uint8_t enabled;  // the window layer takes colour commands
  uint8_t saved_fg, saved_bg;
  uint8_t now;      // background nibble high, foreground low
};
void form_colours_enter(FormColours* c);
// Sends the field's colours as one COLOR window packet (group 0, 31) when
// they differ from the colours in effect; FORM_COLOUR_CURRENT keeps the
// remembered colour. A failing packet raises the engine's error.
void form_set_colours(FormColours* c, uint8_t fg, uint8_t bg);
void form_restore_colours(FormColours* c);
void form_send_colour(uint8_t colour);

// One field edit of FINPUT (form_edit.cc): steps 7 to 12 and the
// clean-up of step 14 on the current terminal channel.
struct FormEditSpec {
  int column = 0, row = 0;
  int max_len = 1;      // grows to the initial text's length
  int width_byte = 0;   // descriptor byte 3: 0 no display, else the width asked
  uint8_t fg = FORM_COLOUR_CURRENT, bg = FORM_COLOUR_CURRENT;
  uint8_t edt[5] = {};  // EDT= bytes, zero when not given
};
// ASSIGN: an end key (or a time-out) ended the edit; ESCAPE: ESCAPE is
// pending; STATUS: the driver's read failed (its status stays).
enum class FormEnd { ASSIGN, ESCAPE, STATUS };
// Shows `initial` in the field, runs the key loop and puts the edited text
// (its trailing fill removed) into *result. The terminal's colours come
// back, the insert marker goes and the terminal input is reset on every
// way out, a raised error included.
FormEnd form_edit_field(const FormEditSpec& spec, const std::string& initial, std::string* result);
// The terminal's column count (80 when the device gives none).
int form_terminal_columns();

void form_raise(int error);
void form_bell();
void form_cursor_show(int on);
// Field text as one output write with the special-output mark cleared.
void form_write_field(const uint8_t* text, uint32_t n);
// FINPUT (form_input.cc): 0, 127 (ended quietly) or a BASIC error.
int form_finput();
// FPRINT or FINPUT for the current statement: 0 or a BASIC error.
int chan_io_form_engine();
