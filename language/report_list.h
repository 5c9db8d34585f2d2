// The report list of the last program check: FIXUP writes its duplicate
// entry into it and the format-reference check of FIXUP and SAVE its
// failures; the ERRBUF system value returns it.
//
//   OFFSET SIZE DESCRIPTION (one entry; entries follow each other)
//        0    2 line number, big-endian
//        2    2 error number, big-endian
//        4    1 length n of the text
//        5    n the text
// The list ends with two zero bytes (a line number 0), so an empty list is
// those 2 bytes.
#pragma once

#include <cstdint>

extern uint8_t* g_program_list;      // tracked block, null until first used
extern uint32_t g_program_list_cap;  // its size in bytes

// Cuts the list back to its 2-byte end mark (allocating it the first
// time). False after raising 33 when no memory is left.
bool prog_report_list_clear();
// Appends an entry before the end mark, growing the block. False after
// raising 33 when it cannot grow; the list is unchanged then.
bool prog_report_list_add(uint16_t line, uint16_t error, const uint8_t* text, uint8_t length);
// Frees the block (session reset, tests); the list reads as empty again.
void prog_report_list_free();
// The list's bytes up to and including its end mark (2 for an empty or
// not yet allocated list).
uint32_t prog_report_list_length();
