// The console device of channel 0 on Linux in line mode, and the interrupt
// note of the break key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "interpreter/console_io.h"
#include "interpreter/device.h"

constexpr uint32_t IO_CONSOLE_LINE_MAX = 8192;  // longest line read or written at once

// End of input in a read: null ends the session as RELEASE does (exit
// code 0); tests put their own routine here.
extern void (*g_con_end_of_input)();

// Makes channel 0 the console device (line mode): device, open-file state
// and driver in its saved block, and the console seam routed to it. 0 or
// 32.
int con_device_setup();
void con_device_driver();
// The cursor position of the console device (from 0), for full-screen
// output that starts where the cursor is: a stream has no rows, and its
// every piece starts at row 0.
bool con_screen_position(DeviceEntry* device, int* row, int* column);
// The break key: ESCAPE pending and, unless PRM OFF-ERR127, ERR 127.
void sys_note_interrupt();
// Text with output mnemonics as the console device shows it, plain,
// appended to `out`. The column reached is kept across writes, so that a
// column move (ESC 0x01 column) becomes the blanks up to it.
void con_translate_output(const uint8_t* text, size_t n, std::vector<uint8_t>* out);
// The next write starts at column 0 (a fresh session or test).
void con_line_column_reset();
// The terminal's character set: a string byte (code page 1252) as UTF-8
// (1 to 3 bytes into out; a byte without a character shows U+FFFD), and a
// typed character back to its byte ('?' for one the code page lacks).
size_t con_cp1252_to_utf8(uint8_t byte, uint8_t* out);
uint8_t con_unicode_to_cp1252(uint32_t code_point);
// The console seam of the error path and prompts: a write on channel 0
// (the previous channel restored) and one line read from it (-1 when the
// read failed or was interrupted).
void con_device_write(const uint8_t* text, uint32_t n);
// A console line longer than IO_CONSOLE_LINE_MAX is refused whole: the
// read gives CON_READ_TOO_LONG (-3) and INPUT error 46.
int con_device_read_line(uint8_t* buf, uint32_t size);
