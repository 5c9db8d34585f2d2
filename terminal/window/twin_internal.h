// Shared state of the window engine's files (not for callers outside it).
#pragma once

#include <cstdint>

#include "terminal/terminal.h"
#include "terminal/window/twin.h"

extern uint8_t g_twin_table_ok;      // A1..A5 usable
extern uint8_t g_twin_composed_ok;   // AA..AE usable
extern uint8_t g_twin_line_graphics; // G0..G5 defined
extern uint8_t* g_twin_paint;        // the paint buffer
extern int32_t g_twin_paint_cap;
extern int32_t g_twin_paint_len;

inline TerminalScreenState* twin_screen() { return g_term_cur.screen; }
inline TerminalCapabilities* twin_caps() { return g_term_cur.caps; }
inline int twin_rows() { return g_term_cur.screen->rows > 0 ? g_term_cur.screen->rows : 24; }
inline int twin_cols() { return g_term_cur.screen->cols > 0 ? g_term_cur.screen->cols : 80; }

// Drops the window's reference to its function-key set (the set freed
// with its last reference); the window then has none.
void twin_fkeys_release(WindowRecord* w);
void twin_mark_colour_mnemonics();
// Lays the buffer out: planes, row-sequence areas, panel records.
void twin_layout(WindowRecord* w);
// Lays the visible part of w over a world view (its active/inner cells
// and border, by w's geometry).
void twin_lay_over(WindowRecord* world, const WindowRecord* w);
// Pushes the record on top of the stack, current.
void twin_link_top(WindowRecord* w);
// Bytes allocated for a window's buffer: its counted size plus the room
// the in-memory panel records take beyond their 44 counted bytes.
int32_t twin_alloc_bytes(const WindowRecord* w);
// Base of row-sequence area k: 0 own area, 1 I/O region, 2.. panels, then
// the four border lines.
uint8_t* twin_seq_area(const WindowRecord* w, int k);
// Paints the visible rows [first, end) of the window's active area from
// its planes, each after its stored row start; the bottom-right screen
// cell is left out when last_cell is set.
void twin_paint_inner_rows(WindowRecord* w, int first, int end, int last_cell);
// Visible rows [first, first + count) the same way, the bottom-right
// screen cell left out where the window's flag 0x02 says so.
void twin_paint_area_rows(WindowRecord* w, int first, int count);
// The colour and attribute changes that take the terminal to these.
void twin_send_modes(uint8_t colour, uint8_t attribute);
// One cursor address into the paint buffer.
void twin_put_cursor(int row, int column);
// Turns the border's attributes to the select attribute (on) or back, in
// the planes only; sets the highlighted flag.
void twin_highlight_planes(WindowRecord* w, int on);
// Makes border line 1 left, 2 right, 3 top or 4 bottom the window's
// active area (offsets and size only).
void twin_border_line_area(WindowRecord* w, int line);
// The window's own border width, also while a region or panel is active.
int twin_own_border(const WindowRecord* w);
// Keeps the window's own area, border, scroll, wrap and cursor on the
// first use of a region or panel (flag 0x10).
void twin_save_own_area(WindowRecord* w);
