// Console output and answers on channel 0, as the error path, the escape
// prompts and the console messages use them.
//
// Everything goes through two replaceable routines: the writer of a text
// with output mnemonics and the reader of one answer line. The defaults
// write to standard output and read standard input; the channel layer
// replaces them with channel-0 writes and reads once it owns the console,
// and tests capture the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The writer: `n` bytes of text with output mnemonics (ESC and two
// letters, ESC 0x02 column row, ...).
extern void (*g_con_write)(const uint8_t* text, uint32_t n);
// The reader: fills `buf` with one answer line (without its end) and
// returns its length, -1 on a read error or an interrupt, or
// CON_READ_TOO_LONG for a line longer than the console takes (refused
// whole: the console raises 46 "String Size", never cuts the line).
extern int (*g_con_read_line)(uint8_t* buf, uint32_t size);
constexpr int CON_READ_TOO_LONG = -3;
void con_io_reset();  // both back to their defaults
// Set around the system's own writes to the console (messages, prompts,
// echo): the terminal then interprets mnemonics even while the statement
// is WRITE RECORD, whose own text is shown raw.
extern uint8_t g_term_internal_write;
// Set around the system's own line reads on the console (the prompt, an
// answer): a terminal then passes by the keys that would end a program's
// INPUT with their code, so that a half-typed command never runs.
extern uint8_t g_con_own_read;
// The ESCAPE echo (ESC "3" BS, the terminal window's own command): through
// the writer by default; a windowed console sends it to its window as it is.
extern void (*g_con_escape_echo)(const uint8_t* bytes, uint32_t n);

void con_print(const uint8_t* text, uint32_t n);
void con_print(const char* text);
// A number in decimal, with a minus sign when negative.
void con_print_number(int32_t n);
// ESC 0x02 column row.
void con_cursor_to(uint8_t column, uint8_t row);
// ESC and a two-letter mnemonic ("LF", "CL", "CS").
void con_print_mnemonic(const char* two);
// One line from the console: 0 for an empty line, the character for a
// one-character line, -1 for anything else or a read error.
int con_read_answer();
// `value` as 5 decimal digits (the low five digits of its magnitude).
void con_put_number5(uint32_t value, uint8_t* out);

// The console's descriptors: standard input and output, or a test's pipe.
extern int g_con_in_fd;
extern int g_con_out_fd;
// Keys typed by another program (DDE): queued behind what is queued, and
// taken by every read of the console before the terminal or standard
// input. A carriage return ends a line in line mode too.
void con_queue_keys(const uint8_t* keys, size_t n);
bool con_key_queued();
// The next queued key, a carriage return as the Enter key ('\n'); only
// when con_key_queued.
int con_take_queued_key();
// Set while a key source feeds the queue: console reads then wait in poll
// and run the message pump, so the source is served while the session
// waits for input.
extern bool g_con_keys_pumped;
