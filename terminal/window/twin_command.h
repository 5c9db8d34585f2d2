// The packet form of the window command engine: group 0 (the WINDOW
// statements) and group 1 (the WIN( queries). Shared by its files only.
//
// Every failure goes through twin_fail (status bits 30 and 15, the number
// in g_last_error); nothing here raises a BASIC error.
#pragma once

#include <cstdint>
#include <vector>

#include "terminal/window/twin_internal.h"

// The operands of one packet, copied out of the I/O buffer (an answer may
// grow the buffer, which does not keep its contents). A read past the end
// marks the reader bad; the command then fails with 89.
struct TwinOperands {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  bool bad = false;

  bool more() const { return at < bytes.size(); }
  int byte();
  // A BE16 two's-complement number.
  int number();
  // A count of the put and get families: -4..-1 travel as 0xFFFC..0xFFFF,
  // counts up to 50000 as they are.
  int count();
  // {4, length, bytes}: the name blank padded to 8 bytes.
  bool name(char out[8]);
  // {BE16 length, bytes}: the bytes (inside `bytes`) and their length.
  const uint8_t* string(uint32_t* length);
  // The rest of the operands.
  const uint8_t* rest(uint32_t* length);
};

// An option record {code, ...} at the reader: code and value bytes
// (value[0] the first byte after the code; TITLE and NAME: {length, text};
// CONTENTS: the image). False when the record runs past the end.
struct TwinOption {
  int code;
  const uint8_t* value;
  uint32_t length;  // TITLE, NAME, CONTENTS: the text's or image's length
};
bool twin_next_option(TwinOperands* ops, TwinOption* out);

// Option codes of the records.
// clang-format off
enum TwinOptionCode : int {
  TOPT_BORDER = 0, TOPT_BORDERATR = 1, TOPT_TITLE = 2, TOPT_TITLEAT = 3, TOPT_NAME = 4, TOPT_INIT = 5,
  TOPT_INITATR = 6, TOPT_INITCOLOR = 7, TOPT_WRAP = 8, TOPT_SCROLL = 9, TOPT_TYPE = 10, TOPT_UPDOWN = 17,
  TOPT_LEFTRIGHT = 18, TOPT_PANELCOUNT = 19, TOPT_CONTENTS = 20, TOPT_SELECTATR = 21, TOPT_PAINTMODE = 22,
  TOPT_BORDERCOLOR = 23, TOPT_LICOLOR = 24,
};
// clang-format on

// A contents image checked by twin_parse_maps: up to three maps of one
// length, by type (null when absent); text maps have their unprintable
// bytes replaced by "*" in `text_copy` unless PRM DONTCHECKTEXT.
struct TwinMaps {
  int32_t length;
  const uint8_t* map[3];  // text, attributes, colours
  std::vector<uint8_t> text_copy;
};
// 1, or 0 with 89 (form), 91 (type), 73 (attribute byte) or, when
// `whole` cells are given (a whole-window put), 90 for a longer map.
int twin_parse_maps(const uint8_t* image, uint32_t length, int32_t whole, TwinMaps* out);

// The special coordinates of the put and get families against the
// current window's active area (rows -1 cursor, -2 first, -3 last visible;
// column -1 cursor; counts -1 to the area's end, -2 from its first cell
// through the given one, -3 to the row's end, -4 from the row's first
// cell): 1 when the run then lies in the area, else 0 (the caller's 94).
int twin_resolve_coordinates(int* row, int* column, int* count, bool has_row, bool has_column, bool has_count);

// What the option application rules change: a window or panel being made,
// or a shape.
struct TwinOptionTarget {
  int border;            // width 0 or 1
  int8_t border_type;
  uint8_t border_char, border_attr, border_colour;
  uint8_t select_attr, highlighted;
  uint8_t fill_char, fill_attr, fill_colour;
  uint8_t low_colour, low_flag;
  uint8_t from_screen;   // INIT=NONE
  uint8_t init_given;    // INIT=CHAR x or CLEAR
  uint8_t scroll, wrap;
  const uint8_t* title;
  int32_t title_len, title_pos;
};
// BORDER, BORDERATR, SELECTATR, INITATR, TITLE, TITLEAT, INIT, INITCOLOR,
// WRAP, SCROLL, BORDERCOLOR, LICOLOR; TYPE and the others change nothing.
void twin_apply_option(const TwinOption& o, TwinOptionTarget* t);
// The attribute byte of attribute-word bits (NV 1, RV 2, BL 4, BG 8, FG
// 0x10) on this terminal.
uint8_t twin_attribute_from_words(uint8_t words);

// The group-0 commands of the files beside the dispatcher.
void twin_cmd_create(TwinOperands* ops);
void twin_cmd_shape(TwinOperands* ops, int qualifier);
void twin_cmd_panel_create(TwinOperands* ops);
void twin_cmd_put(TwinOperands* ops);
void twin_cmd_put_family(TwinOperands* ops, int sub);
// Group 1: the answer written from byte 11 of the I/O buffer.
void twin_query(TwinOperands* ops, int sub, int qualifier);
// Writes an answer of n bytes from byte 11, growing the I/O buffer when it
// does not fit: 1, or 0 with 33 (longer than the length word can state, or
// no memory).
int twin_write_answer(const uint8_t* answer, uint32_t n);

// The window a NAME option or name operand picks on the stack (88 when it
// is not there), or the current window.
WindowRecord* twin_named_or_current(const char* name8, bool named);
// Resizes a window to rows x columns (the options' up-down 12/13 and left-
// right 5/6 codes, 0 when not given): 1, or 0 with 87 or 33.
int twin_resize(WindowRecord* w, int rows, int columns, int updown, int leftright);
