// Statement copies for trace output and DUMP: the code of one statement
// copied out of its program line, given the program's names, listed in
// trace mode (the first statement only) and written behind "-->".
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

// Flags of dbg_trace_statement_in.
constexpr uint32_t TRACE_LABEL_PREFIX = 0x1;   // copy the line's label prefix too
constexpr uint32_t TRACE_TO_IO_BUFFER = 0x2;   // DUMP output form 4: leave "-->" and the text in the I/O buffer
constexpr uint32_t TRACE_STOPPED = 0x4;        // the program is stopped by ESCAPE
constexpr uint32_t TRACE_GLOBAL_ESCAPE = 0x8;  // a fired GLOBALESCAPEWHEN condition is shown

// Writes the trace line of a statement of `record`: the code from
// `stmt_offset` (0: the line's first code byte) of the line record at
// `line_offset`, up to the next line; `token` (0 none) is written in front
// of the copy (a continued LET or DIM). Error 33 when the copy does not fit
// in the string work area; the error of selecting the channel is raised.
void dbg_trace_statement_in(uint32_t channel, uint8_t* record, uint16_t line, uint32_t stmt_offset,
                            uint32_t line_offset, uint8_t token, uint32_t flags);
// The same for the current statement of g_cur_program, read from the
// program cursor of the main loop (the main loop's partial-trace hook,
// dbg_trace_statement, is where the trace display calls it from).
void dbg_trace_statement_current(uint32_t channel, int copy_label_prefix);

// The listed text of a statement copy (trace mode), without writing it.
std::string dbg_statement_text(uint8_t* record, uint16_t line, uint32_t stmt_offset, uint32_t line_offset,
                               uint8_t token, uint32_t flags);

// Where a finished trace record goes: selects the channel, writes the
// record with channel operation 3 and restores the previous channel.
// Tests put a fake trace channel in place.
extern void (*g_trace_write)(uint32_t channel, const uint8_t* record, uint32_t length);
void dbg_trace_write_channel(uint32_t channel, const uint8_t* record, uint32_t length);
// Whether the trace channel is a terminal with text windows active (the
// record then switches to the base window and back); the terminal sets it.
extern bool (*g_trace_windows_active)(uint32_t channel);
