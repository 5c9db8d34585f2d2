// The WINDOW statements (token 0x61) and the packers that WIN( shares:
// operands become a WindowCommandPacket at the start of the I/O buffer,
// which channel 0's windowed terminal carries out as operation 25.
//
// WindowCommandPacket (big-endian numbers):
//   offset size
//   0      2    packet length: the bytes after these two
//   2      4    ESC "W" "I" 0x01
//   6      2    the same length again
//   8      1    2
//   9      1    group: 0 command, 1 query (WIN(), 2 insert-mode marker
//   10     1    sub-command; bit 7: a qualifier byte follows
//   11     1    qualifier (only with bit 7 of byte 10)
//   then        operands: numbers BE16, names {4, length, bytes},
//               strings {BE16 length, bytes}, option records
// A query's answer replaces the operands from byte 11; bytes 0-1 and 6-7
// then hold 9 + the answer's length.
#pragma once

#include <cstdint>

#include "interpreter/channel_types.h"
#include "values/value_cell.h"

constexpr uint32_t TWIN_PKT_OPERANDS = 11;   // first operand byte (no qualifier)
constexpr uint32_t TWIN_PKT_LENGTH_BASE = 9; // a packet of no operands counts 9
constexpr uint32_t TWIN_PKT_MAX = 65535 + 2; // the length word caps a packet
constexpr uint8_t TWIN_QUALIFIER_BIT = 0x80;

// Writes bytes 2-5 and 8-10 of a packet (the lengths are written last).
void twin_packet_head(uint8_t* packet, int group, int sub);
// Writes the length of a packet ending at `end` into bytes 0-1 and 6-7.
void twin_packet_lengths(uint8_t* packet, const uint8_t* end);

// count integer cells from `first` in the order they were pushed (each
// one cell below the last), each within [minimum, maximum], as BE16
// two's-complement numbers: the end of the output. Raises 77 for another
// kind or a value out of range.
uint8_t* twin_pack_numbers(const ValueCell* first, int count, int32_t minimum, int32_t maximum, uint8_t* out);
// A window name {4, length, bytes}: raises 26 for a cell that is not a
// string, 75 for a name of no or more than 8 bytes once its trailing
// blanks are gone or holding a byte outside 0x21..0x7E (leading and inner
// blanks stay).
// Each packer answers null after an error raised under the guard.
uint8_t* twin_pack_name(const ValueCell* cell, uint8_t* out);
// {BE16 length, text}: raises 76 for a length outside [minimum, maximum].
uint8_t* twin_pack_string(const uint8_t* text, uint32_t length, uint32_t minimum, uint32_t maximum, uint8_t* out);
// The option strings of cells [first, last] (first pushed first) as option
// records for the sub-command: the end of the output, which needs at most
// twin_options_room bytes. Raises 20, 26, 73, 75-86 (see the catalogue).
uint8_t* twin_pack_options(const ValueCell* first, const ValueCell* last, uint8_t* out, int sub);
uint32_t twin_options_room(const ValueCell* first, const ValueCell* last);

// The BASIC error of a failed operation-25 call: the engine's own number
// (cause 0x8000) or the status word's mapping.
int twin_status_error(ErrorFlagWord status);

// Sends the packet that fills the first `length` bytes of `packet` to
// channel 0 as operation 25 and raises what comes back: 70 when channel 0
// is not a windowed terminal, 33 when the I/O buffer cannot hold it. The
// answer (when one is asked for) stays in the I/O buffer. False after a
// raise under the guard.
bool twin_send_packet(const uint8_t* packet, uint32_t length);

// WINDOWCREATE ... WINDOWCOLOR: the 33 keywords of token 0x61. The
// statement code gives the sub-command (bit 7: the qualifier follows) as
// the first cell, then the operands.
ValueCell* verb_window(ValueCell* top);
