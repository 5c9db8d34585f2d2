// Terminal output and input of windowed terminals: the output-mnemonic
// interpreter, the text writer with its pagination, the terminal driver
// of channel operations, line input from the terminal's input ring, the
// one-key read, and the internal entry of the window command engine.
//
// Everything here works on the current terminal (g_term_cur) and the
// current text window (g_cur_window); nothing raises a BASIC error: the
// status word (g_io_status) and g_last_error carry every failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"

struct WindowRecord;

// ---- session state the other layers read -------------------------------------------
// g_term_internal_write (interpreter/console_io.h) marks the system's own
// console writes: a WRITE RECORD statement's text is raw only without it.
// On while text windows are active on a colour terminal: the field engine
// then sends colour commands. With them the current window's colours.
extern uint8_t g_term_colour_commands;
extern uint8_t g_term_colour_fg;
extern uint8_t g_term_colour_bg;

// State of the output mnemonics beside TerminalOutputModes (twin.h).
struct TermMnemonicState {
  uint8_t reverse_marks_background;  // EF (on at start) / EX
  uint8_t windows_off;               // WO in force
  WindowRecord* remembered;          // the window WO left
  uint16_t cache_code;               // one-entry cache of the last code
  int32_t cache_index;               // its index in the terminal's table, -1 none
  uint8_t bracket_colour;            // the Kn chosen inside KW/KY
  uint8_t nested;                    // RC, RM or YN text is being written
  int32_t last_action;               // action of the mnemonic just interpreted
  const uint8_t* load_start;         // SL pending: the first byte of the load
};
// The line-feed mnemonic's action (pagination counts it).
constexpr int32_t TERM_ACTION_LF = 16;
extern TermMnemonicState g_term_mne;
// Back to the start-of-session state (EF on, no cache, nothing pending).
void term_mnemonic_reset();

// Interprets the mnemonic whose ESC is at p (end: the end of the text):
// the byte after it. A form cut by the end of the text, an undefined
// mnemonic (unless EM is in force) set status bit 30 with cause 0x80.
const uint8_t* term_mnemonic(const uint8_t* p, const uint8_t* end);

// Writes output text to the current terminal. `capacity` is the size of
// the buffer the caller holds the text in: graphics bytes that would grow
// it past capacity - 2 stop the write with error 32 (the conversion is
// done in the terminal's own buffers, never in the caller's bytes).
void term_write(const uint8_t* text, int length, int capacity);
// The text of a write operation in the I/O buffer (its 16-bit length
// after the key area, then the bytes), cut to what the buffer holds; null
// with the status set when the buffer cannot hold the length word. Every
// driver that writes text (terminal, serial, printer) reads it here.
uint8_t* term_write_text(size_t* length);
// The pagination prompt: shows it, waits for one key, erases it; Ctrl-L
// or an escape ends pagination.
void term_page_prompt();

// Reads one input line (operations 4 and 5) into the I/O buffer.
void term_input();
// The same for the current serial terminal (DEV type 7).
void serial_input();
// Operation 24: one key or one key sequence: a byte in the I/O buffer, or
// none with CTL set to the key's code; CTL -99 on a time-out.
void term_read_key();

// The device's source of characters: 1 with one character, 0 on a time-out
// or an escape, -2 when the session is asked to quit. seconds 0 waits
// without limit; look_once takes only what is waiting. The device layer's
// wait (term_dev_wait_char) unless a test puts its own in place.
using TermReadChar = int (*)(DeviceEntry* device, uint8_t* out, int seconds, int look_once);
extern TermReadChar g_term_read_char;
// Whether a program's INPUT on the device takes the byte as an input key:
// its definition has such a key that sends just that byte. Such a byte is
// the program's; otherwise Ctrl-C typed on the console is the break key
// and Ctrl-D the end of input.
bool term_input_key_byte(const DeviceEntry* device, uint8_t byte);
// Device setting 99: drops what the device holds unread.
void term_purge_input(DeviceEntry* device);

// Gives the file layer's DSD( and FID( records the terminal's cursor, keys
// waiting and model name (g_term_device_info).
void term_info_install();

// ---- the window command engine's entry -----------------------------------------------
// Group 0 commands and group 1 queries travel as packets in the I/O buffer
// (source 0); the output mnemonics use the internal two-byte form (source
// 1 with group and sub-command). Group 2 is the insert-mode marker.
void twin_command(int source, int group = 0, int sub = 0);
// WC: every window but the base closed, the saved ones too.
void twin_close_all();
// The packet form's groups 0 and 1 (WINDOW statements and WIN( queries)
// on the packet in the I/O buffer; a query's answer replaces its operands.
void twin_packet_command(int group);
