// The text-window engine of windowed terminals: window records, the pool
// and the window stack, the saved list, composing the two world views,
// painting cells through the attribute and colour emitters, and refreshing
// the terminal by difference.
//
// Coordinates: windows live in a 1000 x 1000 plane; the screen is a
// viewport onto it at (g_twin_origin_col, g_twin_origin_row). Cursor and
// map coordinates are relative to a window's active (inner) area.
//
// Every plane index is derived from a window's own width and height, and
// every write into a row-sequence area is checked against the window's row
// sequence size: a geometry change that needs more room reallocates the
// window's buffer (twin_realloc_buffer) instead of writing past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/term_def.h"

constexpr int TWIN_PLANE_LIMIT = 1000;      // columns and rows of the virtual plane
constexpr int TWIN_MAX_PANELS = 15;
constexpr int TWIN_PANEL_RECORD = 44;
constexpr int TWIN_INFO_SIZE = 138;

// Window flags.
constexpr uint8_t TWF_BASE = 0x01;
constexpr uint8_t TWF_LAST_CELL = 0x02;     // inner area reaches the last cell of an auto-wrap terminal
constexpr uint8_t TWF_PUSHED = 0x04;
constexpr uint8_t TWF_AREA = 0x08;          // a region or panel is the active area
constexpr uint8_t TWF_OWN_SAVED = 0x10;     // own area, border, scroll and wrap saved
constexpr uint8_t TWF_BORDER_LINE = 0x20;   // output goes into a border line
constexpr uint8_t TWF_LOW_DEFINED = 0x40;
constexpr uint8_t TWF_LOW_ON = 0x80;

// Border types of the create parameters.
constexpr int8_t TWB_GRAPHICS = -1;
constexpr int8_t TWB_NONE = 0;
constexpr int8_t TWB_CHARACTER = 2;

// The session's output modes: thirteen bytes the output mnemonics switch
// and DM clears together; the window engine reads and updates the last two.
struct TerminalOutputModes {
  uint8_t program_cursor;
  uint8_t cursor_shown;
  uint8_t ignore_undefined;
  uint8_t discard_typeahead;
  uint8_t echo_off;
  uint8_t transparent;
  uint8_t raw_input;
  uint8_t upper_case;
  uint8_t attribute_cells;
  uint8_t monitor;
  uint8_t colour_state;
  uint8_t colour_sent;
  uint8_t attribute_sent;
};
static_assert(sizeof(TerminalOutputModes) == 13);
extern TerminalOutputModes g_term_modes;

// An area of a window: offsets from the window's corner, size, and the
// cursor sequences of its visible rows inside the window's buffer.
struct TwinArea {
  int32_t column, row, width, height;
  uint8_t* row_starts;
  int32_t row_starts_len;
  uint8_t* blank_row;
  int32_t blank_row_len;
};

// Panel record (kept in the window's buffer).
struct TwinPanel {
  int32_t column, row, width, height, border;
  uint8_t* row_starts;
  int32_t row_starts_len;
  uint8_t* blank_row;
  int32_t blank_row_len;
  char name[8];
};
static_assert(sizeof(TwinPanel) <= 64);

// A function-key set shared by the windows created from one another.
struct TwinFkeySet {
  int32_t refs;
  uint8_t* defs;       // entries {key number, length, text}
  uint32_t size;
  TwinFkeySet* next;
  TwinFkeySet* prev;
};

struct WindowRecord {
  uint8_t flags;
  uint8_t fill_colour;
  uint8_t low_colour;
  uint8_t low_saved_colour;
  int32_t cur_col, cur_row;
  uint8_t attr, colour;
  uint8_t bl_saved_colour, bl_saved_attr;
  int32_t saved_col, saved_row;
  int32_t buffer_size;
  uint8_t visibility;             // 0 off screen, 1 partly, 2 wholly
  int32_t hidden_rows, hidden_cols;
  int32_t origin_col, origin_row; // in the plane
  int32_t width, height;          // including the border
  int32_t screen_col, screen_row; // top-left visible cell
  int32_t vis_width, vis_height;
  int32_t inner_screen_col, inner_screen_row;
  int32_t last_inner_col, last_inner_row;
  int32_t vis_inner_width, vis_inner_height;
  int32_t inner_col_off, inner_row_off;
  int32_t inner_plane_col, inner_plane_row;
  int32_t inner_width, inner_height;
  uint8_t* buffer;
  uint8_t* text;
  int32_t cells;
  uint8_t* colours;
  uint8_t* attrs;
  uint8_t* row_starts;
  int32_t row_starts_len;
  uint8_t* blank_row;
  int32_t blank_row_len;
  WindowRecord* below;
  WindowRecord* above;
  WindowRecord* free_link;
  uint8_t border, saved_border, bl_saved_border;
  uint8_t border_char;
  uint8_t covers_screen;
  uint8_t scroll, saved_scroll, bl_saved_scroll;
  uint8_t wrap, saved_wrap, bl_saved_wrap;
  int32_t panel_capacity;
  char name[8];
  uint8_t border_attr, border_colour;
  uint8_t select_attr;
  uint8_t highlighted;            // the border shows the select attribute now
  uint8_t highlight_wanted;       // a select attribute is in effect (SELECTATR)
  uint8_t* title;
  int32_t title_len, title_pos;
  uint8_t paint_mode;             // 1 top-down, 2 middle-out, 3 circle-in
  int32_t row_seq_size;           // R: bytes of one area's row sequences
  uint8_t next_region_slot, regions;
  int8_t selected_panel;
  int32_t panel_count;
  TwinFkeySet* fkeys;
  TwinArea areas[2];              // 0: own area while a region or panel is active; 1: the I/O region
  TwinPanel* panels[TWIN_MAX_PANELS];
  TwinArea bl_saved;              // the active area while output goes into a border line
  TwinArea border_lines[4];       // left, right, top, bottom
  uint8_t border_type;
  uint8_t border_line;             // 1..4 while output goes into a border line
};

// What twin_create builds: the command engine (or term_init) fills it.
struct TwinCreateParams {
  int32_t row, column, rows, columns;
  int32_t border;
  int8_t border_type;
  int32_t title_len, title_pos;
  int32_t panel_capacity;
  uint8_t from_screen;
  const char* name;               // 8 bytes, or null for a default name
  const uint8_t* title;
  const uint8_t* text_map;
  const uint8_t* attr_map;
  const uint8_t* colour_map;
  uint8_t border_char, border_attr, border_colour;
  uint8_t low_colour, saved_colour, low_flag;
  uint8_t select_attr, highlighted;
  uint8_t scroll, wrap;
  uint8_t fill_char, fill_colour, fill_attr;
  uint8_t paint_mode;
};
extern TwinCreateParams g_twin_create;
// Sets the create parameters to a plain window: no border, scroll and
// wrap on, blanks of attribute 1 and colour 0x0F, top-down painting.
void twin_create_defaults(int row, int column, int rows, int columns);

// ---- engine state --------------------------------------------------------------------
extern WindowRecord* g_cur_window;     // top of the stack
extern WindowRecord* g_twin_world1;    // the image on the screen
extern WindowRecord* g_twin_world2;    // the image the screen is to show
extern WindowRecord* g_twin_saved;     // saved list, newest first
extern WindowRecord* g_twin_pool;      // g_twin_pool_size records
extern int32_t g_twin_pool_size;
extern int32_t g_twin_origin_col, g_twin_origin_row;  // screen origin in the plane
extern uint32_t g_twin_memory;         // bytes of every window buffer
extern uint8_t g_twin_spot;            // take-a-spot raised by the attribute emitter
extern uint8_t g_twin_colour_table_ok; // KS/KT form a usable background table

// ---- errors --------------------------------------------------------------------------------
// Status bit 30 with cause 0x8000 and the error number, the driver form.
void twin_fail(int error);

// ---- initialisation and teardown --------------------------------------------------
// Initialises the current terminal (g_term_cur): capability cache, output
// modes, scratch and paint buffers, the record pool, the world views and
// the base window "0". 1, or 0 with the failure in the status.
int term_init();
// Frees the window system and rebuilds it for the terminal's current
// definition: term_init's result (0 when the definition cannot be
// prepared).
int twin_teardown();
// Frees every window, the pool, the paint and scratch buffers and the
// function-key sets, with nothing sent to the terminal; windows off.
void twin_release_all();
// The screen takes a new size (NS and WS switching columns, a resize of
// the base window): the world views, the base window, the scratch and
// paint buffers are made for it and every window on the stack gets its
// visibility and row sequences anew; nothing is painted. 1, or 0 with 87
// (size) or 33 (memory; the screen and every buffer unchanged).
int twin_resize_screen(int rows, int columns);

// ---- the stack -----------------------------------------------------------------------------
int twin_create();
void twin_drop(WindowRecord* w);
void twin_drop_all(int repaint);
void twin_select(WindowRecord* w, int repaint);
void twin_move(WindowRecord* w, int row, int column);
void twin_move_origin(int row, int column);
int twin_push(const char* name);
int twin_save(WindowRecord* w, const char* name);
void twin_restore(WindowRecord* w);
void twin_drop_saved(WindowRecord* w);
WindowRecord* twin_find_on_stack(const char* name8);
WindowRecord* twin_find_saved(const char* name8);
void twin_unlink(WindowRecord* w);
int32_t twin_stack_count();
int32_t twin_saved_count();
int32_t twin_free_count();

// ---- geometry ------------------------------------------------------------------------------
void twin_update_geometry(WindowRecord* w, int full);
// Row-start and blank-row sequences of the active area: 1, or 0 with
// error 33 when the buffer had to grow and could not.
int twin_row_sequences(WindowRecord* w);
// Regrows the buffer for a new size, planes kept where they overlap, for a
// new row-sequence size: 1, or 0 with error 33 (the window unchanged).
int twin_realloc_buffer(WindowRecord* w, int width, int height, int row_seq_size);
int twin_screen_coord(int axis, int coordinate);  // axis 0 column, 1 row
// The contents buffer size of a window (planes from the terminal).
int32_t twin_buffer_size(int width, int height, int panels, int border, int row_seq_size);
int32_t twin_row_seq_size(int height, int width);
int twin_ioregion_create(int column, int row, int width, int height);
void twin_ioregion_delete();

// ---- painting -------------------------------------------------------------------------
int twin_emit_attribute(uint8_t attribute, uint8_t* out);
int twin_emit_colour(uint8_t colour, uint8_t* out);
int twin_background_sequence(uint8_t colour, uint8_t* out);
// Appends bytes to the paint buffer (flushing it first when they do not
// fit): 1, or 0 with error 33 when they exceed the whole buffer.
int twin_paint_put(const uint8_t* bytes, int n);
void twin_paint_flush();
// Sees every flush of the paint buffer before the terminal does (tests
// and benchmarks count and read the bytes); null by default.
extern void (*g_twin_paint_trace)(const uint8_t* bytes, int length);
// One row of cells (text, attribute and colour planes) painted at the
// terminal's current position.
void twin_paint_cells(const uint8_t* text, const uint8_t* attrs, const uint8_t* colours, int n, int last_cell);
void twin_paint_rect(WindowRecord* world, int row, int column, int rows, int columns);
void twin_paint_top_down(WindowRecord* w, int last_cell);
// Rows of a world view's rectangle in the order top, bottom, top + 1,
// bottom - 1, ... (restoring the area of a dropped window).
void twin_paint_outside_in(WindowRecord* world, int row, int column, int rows, int columns);
// A new window's rows from the middle outwards (paint mode 2).
void twin_paint_middle_out(WindowRecord* w);
// A spiral from the rectangle's edge inwards (paint mode 3, terminals
// with VT): line feeds, backspaces and cursor-up between cells.
void twin_paint_circle_in(WindowRecord* world, int row, int column, int rows, int columns);
void twin_position_cursor();
void twin_restore_modes(WindowRecord* w);
int twin_compose_world(WindowRecord* world, int mode, WindowRecord* w);
void twin_refresh_diff();
void twin_refresh_screen();
// The current window's visible inner rows from `first` to the bottom less
// left_out, each after its stored row start (the bottom-right screen cell
// left out when last_cell is set); then the cursor at the inner area's
// origin with the window's colour and attribute, the window's cursor 0,0.
void twin_repaint_rows(int first, int left_out, int last_cell);
// The window clear: the active area's planes blanked with attribute 1 and
// the window's colour, cursor home, and the area repainted when the window
// is current (CS, CE and CL of the output path and panel delete use it).
void twin_clear_window(WindowRecord* w);
// The same for count cells of the current window's active area from
// (row, column), continuing at column 0 of the following rows (CE: to the
// end of the area, CL: to the end of the row), shown at once; the cursor
// stays. 1, or 0 with 87 when the run leaves the area.
int twin_clear_cells(int row, int column, int count);

// ---- borders, highlight, boxes and lines ------------------------------------------
// Border and title into the window's planes (at creation and resize).
void twin_draw_border(WindowRecord* w);
// Shows the border with the select attribute (on, only when one is in
// effect) or back with the border attribute, repaints it and optionally
// puts the cursor back; nothing when it already shows so.
void twin_highlight(WindowRecord* w, int on, int reposition);
// Repaints the border rows and columns of a window on the stack as the
// screen shows them (windows above it stay), then the current window's
// colour and attribute and, when asked, its cursor.
void twin_paint_border(WindowRecord* w, int reposition);

// WINDOWSHAPE's parameters: a box of rows x columns or a line of `length`
// cells from (row, column) of the current window's active area.
struct TwinShape {
  int32_t row, column, rows, columns, length;
  int8_t border_type;  // TWB_GRAPHICS, TWB_NONE (cells of the fill), TWB_CHARACTER, 3 blank
  uint8_t border_char, border_attr, border_colour;
  uint8_t fill_char, fill_attr, fill_colour;
  uint8_t hollow;      // the inside is left as it is
  const uint8_t* title;
  int32_t title_len, title_pos;
};
// Draws into the planes only: 1, or 0 with 87 when the shape leaves the
// active area. A line's direction: 0 horizontal, 1 vertical.
int twin_draw_box(const TwinShape* shape);
int twin_draw_line(const TwinShape* shape, int direction);
// Show the current window's cells on the screen, clipped to its visible
// part, then its modes and cursor: the rectangle, a hollow box's outline,
// or a run of count cells from (row, column) continuing at column 0 of the
// following rows.
void twin_show_rect(const TwinShape* shape);
void twin_show_outline(const TwinShape* shape);
void twin_show_cells(int row, int column, int count);

// ---- information ---------------------------------------------------------------------
int twin_info_record(const WindowRecord* w, uint8_t* out);
// The line editor's question in window mode: the current window's cursor
// row and its active area's height and width (false without windows).
bool twin_edit_geometry(int* cursor_row, int* rows, int* width);

// ---- the output path ---------------------------------------------------------------
// Paints columns [first, end) of the current window's cursor row (active
// area coordinates, clipped to the screen) and restores its modes.
void twin_write_row_run(int first, int end);
// Appends the window's colour and attribute (and the cursor when asked)
// and writes the paint buffer.
void twin_flush_output(WindowRecord* w, int reposition);
// Scrolls the current window's active area up one line (two with -1)
// and shows it: the terminal scrolls itself for a window covering the
// screen with its cursor on the last row (the terminal's cursor is on that
// row, where output left it, and ends at its column 0), else the inner
// rows are repainted and the cursor goes back to the window's.
void twin_scroll_up_line(int column);
// WINDOWSCROLL's step: direction 0 up, 1 down, 2 left, 3 right, from the
// given first row of the active area.
void twin_scroll_line(int direction, int first_row);

// ---- panels and border lines ----------------------------------------------------------
// A panel of the current window from (row, column) of its own inner area,
// rows x columns including its border, selected at once: 1, or 0 with 71
// (capacity), 88 (name in use) or 87 (outside the area).
int twin_panel_create(int row, int column, int rows, int columns, int border, const char* name8);
// Selects panel index; an index outside the panels ends panel mode.
int twin_panel_select(int index, int rebuild);
int twin_panel_delete(int index);
int twin_find_panel(const WindowRecord* w, const char* name8);
// Starts output into border line 1 left, 2 right, 3 top, 4 bottom at the
// position along it; while one is active, any call ends it.
void twin_border_line_mode(int line, int position);

// ---- function keys --------------------------------------------------------------------
// Defines a function key's text in the window's set (a set made for the
// window when it has none; a set other windows share is copied for it
// first, so theirs stay as they were): 1, or 0 with 33 or 87.
int twin_fkey_define(WindowRecord* w, int key, const uint8_t* text, int length);
// Puts the text of key in the current window's set in front of the ring's
// unread input, cut to what the ring holds beside its reserve: 1, or 0
// when the key has no text.
int twin_fkey_text(TermInputRing* ring, int key);

// ---- contents maps -------------------------------------------------------------------------
// Line-graphics cells to codes (to_program 1: cells with attribute bit
// 0x20 whose character is in the table become PGCHARBASE + index) or back
// (a code becomes the table character and sets bit 0x20).
void twin_graphics_translate(uint8_t* attrs, uint8_t* text, const uint8_t* table, int count, int to_program);
// The run of count cells from (row, column) lies in the current window's
// active area (continuing at column 0 of the following rows).
bool twin_check_range(int row, int column, int count);
// The maps of the planes in the mask (1 text, 2 attributes, 4 colours),
// each with a {0, plane} header when asked, into out (cap bytes): the
// length, or -1 with 87 (range) or 33 (no room; nothing written).
int twin_get_maps(uint8_t* out, int cap, int row, int column, int count, int planes, int headers);
// {0, planes, cells BE16} and every plane's map with its header: the
// length, or -1 with 33 when out cannot hold it.
int twin_get_contents(uint8_t* out, int cap, WindowRecord* w);
// Writes a map of plane 0 text, 1 attributes, 2 colours from (row,
// column): 1, or 0 with 87.
int twin_put_map(WindowRecord* w, const uint8_t* map, int row, int column, int count, int plane);
