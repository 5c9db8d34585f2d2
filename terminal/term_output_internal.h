// Shared state of the terminal output files (not for callers outside
// terminal/): the cell writer that text runs and single cells go through,
// and the definition load of SL ... EL.
#pragma once

#include <cstdint>

#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"

// Where the terminal's cursor is known to stand (rows and columns of a
// window covering the screen), so that text and line feeds need no cursor
// address; anything else that sends forgets it.
struct TermKnownCursor {
  uint8_t valid;
  int32_t row, column;
};
extern TermKnownCursor g_term_known;
// The terminal's cursor was just put at the current window's cursor.
void term_known_at_cursor();

// Set when a window without wrap reached its right edge: the text up to
// the next mnemonic is dropped.
extern uint8_t g_term_dropping;

// Stores n cells at the current window's cursor (attribute: the window's,
// or'ed with extra_attr; colour: the window's) and shows the visible part,
// advancing the cursor with wrap, scroll and pagination.
void term_put_cells(const uint8_t* cells, int n, uint8_t extra_attr);
// A new line in the current window (the line-feed mnemonic's and wrap's
// step): column 0, the next row, scrolling or back to row 0 at the end.
constexpr int TERM_LINE_DOWN = 0;
constexpr int TERM_LINE_SCROLLED = 1;  // the window scrolled and showed it
constexpr int TERM_LINE_TOP = 2;       // no scrolling: back to row 0
int term_new_line();
// Counts one line of a paginated output and runs the prompt when the
// window is full.
void term_page_line();
// Pagination stays on only while the current window can show it.
void term_page_check();

// The decoded definition between SL and EL: installs it as the terminal's
// and rebuilds the window system. False: the mnemonic counts as undefined
// (the status may already say why).
bool term_definition_load(const uint8_t* hex, int length);

// Appends bytes to what goes to the terminal (the paint buffer, so that
// order with the window engine's painting is kept).
void term_send(const uint8_t* bytes, int n);
