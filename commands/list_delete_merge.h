// LIST, DELETE and MERGE: program text out to a channel, line ranges
// removed, and lines read back from a channel or text file as if typed.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

ValueCell* verb_list(ValueCell* top);
ValueCell* verb_delete_lines(ValueCell* top);
ValueCell* verb_merge(ValueCell* top);

// Lists lines first..last (last 0: only the first) to the current channel;
// the interpreter's console, error display and trace reach it through
// g_list_lines (interpreter/program_listing.h).
void prog_list_lines(uint16_t first, uint16_t last);

// MERGE's pending line: appends one piece (a first piece whole, a
// continuation piece after its number and ":"); trailing zero bytes, a
// trailing escape mnemonic and a trailing field separator are dropped.
// Errors 21 (a piece of zero bytes only) and 33.
void merge_append_piece(const uint8_t* piece, uint32_t n, bool continuation);
// Reads the next line of the current channel's text file into the I/O
// buffer; its length, or -1 at the end of the file (status 0x400 left).
int merge_read_text_line();
// Whether a merged first piece is the program's last line: its statement,
// after an optional label and ":", is END alone (the end of the text or a
// statement separator follows).
bool merge_is_end_line(const uint8_t* text, uint32_t n);
