// The line editor: EDIT with edit commands, the full-screen editor of
// `EDIT n` and of the console's recall command, and EDIT / EDITF without a
// line, which call the editor programs named by the EDIT= and EDITF=
// settings.
//
// The editor always works on the listed (canonical) text of a line: the
// five-digit line number, a blank and the statement text. The text lives at
// the top of the string work area and grows there, one byte of the area per
// added character; error 33 when the area (or a string's 65000 bytes) is
// full. A changed text goes back through the line compiler when it is
// stored, so the line number is read from the edited text again.
#pragma once

#include <cstdint>

#include "interpreter/device.h"
#include "values/value_cell.h"

// A text being edited: its bytes end at the top of the string work area.
struct EditText {
  uint8_t* bytes;
  uint32_t len;
};

// ---- statements ---------------------------------------------------------------
ValueCell* verb_edit(ValueCell* top);   // EDIT (token 0x0D) and its raw text
ValueCell* verb_editf(ValueCell* top);  // EDITF (token 0x6F)

// ---- the edit command language --------------------------------------------------
// Applies the commands C[text], D[text], R[text] and [text] in order to the
// text, with a cursor starting at its first byte. Errors 20 (a malformed
// command, a text not found) and 33 (the text cannot grow).
void edit_apply_commands(EditText* text, const uint8_t* commands, uint32_t n);
// The line that an EDIT operand names: digits, or a label name when there
// are no digits or their number is 0 or above 65534; *used is the count of
// operand bytes the reference took. Error 21 for an unknown label.
uint16_t edit_parse_line_ref(const uint8_t* text, uint32_t n, uint32_t* used);
// The line number of the label of g_cur_program whose name equals the text
// up to a blank or "[" (leading blanks skipped), or 0 when there is none.
uint32_t prog_find_label_by_name(const uint8_t* text, uint32_t n);

// ---- the full-screen editor ------------------------------------------------------
// Edits the text on the console terminal (channel 0, made current for the
// time and restored). `text` must end at the top of the string work area;
// on return *len holds the new length, or the old one after F4 or ESCAPE.
// ESCAPE leaves g_escape_pending set for the caller. A terminal narrower
// than 13 columns or with fewer than 2 rows rings the bell and returns as
// ESCAPE does.
void prog_edit_line(uint8_t* text, uint32_t* len);
// The console's recall command "'": edits the kept line and leaves the
// edited text without its leading blanks in `out` (room for 32767 bytes)
// with its length in *n, or 0 when the edit was abandoned.
void prog_recall_edit(uint8_t* out, uint32_t* n);

// ---- terminal output of the editor ------------------------------------------------
// Each is one write (channel operation 3) on the current channel, marked as
// internal terminal output.
void term_put_mnemonic(const char* two);
void edit_put_row(bool first_row, const uint8_t* text, uint32_t n);
void edit_clear_rows(int first_row, int last_row, int width);
void edit_show_keys_help();
void edit_show_insert_mode(int on);

// The cursor position of the terminal (row and column from 0), read before
// the editor draws: false when the terminal cannot tell, and the editor
// then starts on the last row. The default asks the console device;
// tests put their own in place.
extern bool (*g_term_output_position)(DeviceEntry* device, int* row, int* column);
// The current text window in window mode (cursor row, height and width);
// null until the window system provides it, and the editor then answers
// 65535 in window mode.
extern bool (*g_edit_window_geometry)(int* cursor_row, int* rows, int* width);
