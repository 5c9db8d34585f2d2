// Trace and single-step: the trace state, SETTRACE, ENDTRACE,
// SETTRACEMODE/STM, the line and statement displays the main loop calls,
// the step bookkeeping and the console's "." and ";n" commands.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Kept twice: g_trace_live is what the main loop follows (mirrored into the
// engine's g_trace_full / g_step_mode / g_trace_partial by trace_sync);
// g_trace_config is written by the statements too and reloaded into the
// live state at every console prompt.
struct TraceState {
  uint8_t full_trace;     // every new line shown before it runs
  uint8_t debug_flags;    // TRACE_DEBUG_*
  uint8_t step_mode;      // bit 0 single-step, bit 1 partial trace
  uint8_t show_next;      // show the next statement when the console is entered
  uint8_t partial;        // PARTIAL chosen: SETTRACE starts a partial trace
  uint8_t display_flags;  // TRACE_DISPLAY_*
  uint8_t skip_calls;     // SKIPCALLS
  uint8_t skip_gosubs;    // SKIPGOSUBS
  uint8_t step_count[2];  // BE16 further steps without prompting
  uint8_t delay[2];       // BE16 DELAY seconds (0-15) after a partial-trace statement
  uint8_t extra;          // saved and restored with the state, no meaning of its own
};
static_assert(sizeof(TraceState) == 13);

constexpr uint8_t TRACE_DEBUG_STOP_PENDING = 0x01;  // the next line display enters the console
constexpr uint8_t TRACE_DEBUG_SHOW_AT_CONSOLE = 0x02;
constexpr uint8_t TRACE_DEBUG_STOPPED = 0x04;       // stopped by error or ESCAPE

constexpr uint8_t TRACE_DISPLAY_END_IN_CALL = 0x01;
constexpr uint8_t TRACE_DISPLAY_LISTING = 0x04;
constexpr uint8_t TRACE_DISPLAY_CONSOLE_GOTO = 0x08;
constexpr uint8_t TRACE_DISPLAY_ESCAPE_STMT = 0x10;
constexpr uint8_t TRACE_DISPLAY_NO_READY = 0x20;

constexpr uint8_t STEP_SINGLE = 0x01;
constexpr uint8_t STEP_PARTIAL = 0x02;

extern TraceState g_trace_live;
extern TraceState g_trace_config;
extern uint16_t g_trace_channel;  // channel of the trace lines, 0 = console
extern uint8_t g_trace_console;   // trace lines go to the console terminal window

uint16_t trace_step_count(const TraceState& s);
void trace_set_step_count(TraceState* s, uint16_t n);
uint16_t trace_delay(const TraceState& s);

// Mirrors the live state into the main loop's flags; every writer of
// g_trace_live calls it.
void trace_sync();
// The console prompt: the live state becomes the configured one again.
void trace_reload_live();
// Display flags (TRACE_DISPLAY_*) set or cleared in both states.
void trace_set_display_flags(uint8_t bits);
void trace_clear_display_flags(uint8_t bits);
// END in the main program: trace on, debug flags and step mode go in
// both states.
void trace_clear_debug_state();
// Clears both states and the trace words (session start, tests).
void trace_reset();
// Installs the main loop's trace and step hooks and the console's step
// command.
void trace_install();

// Lists the current line on `channel` (0 = console). Named apart from the
// error path's dbg_show_line(line) hook, which lists a failing line.
void dbg_show_line_channel(uint16_t channel);
// Lists the one statement at `position` of the current line on the trace
// channel as "-->" and its text, then waits DELAY seconds when a partial
// trace runs without a step count.
void dbg_show_statement(const uint8_t* position, uint8_t end_byte, uint16_t line);
// The main loop's dbg_step_state hook. After a statement while single-stepping: where the next step starts
// (g_next_line_no / g_next_stmt_offset) and whether the console is entered
// now. Called with a null position at the console fetch: shows the next
// statement when one is due.
void dbg_step_state_run(const uint8_t* position, uint8_t end_byte);
// Two ASCII digits: 0-99, error 20 otherwise.
int parse_two_digits(const uint8_t* text);

// Set by the step command when the program is to continue: the console
// then runs "RUN" as its direct command.
extern uint8_t g_con_resume;
// The console's "." (continue with trace) and ";"/";n" (single-step);
// sets g_con_resume when the program is to continue through "RUN".
void con_step_command_run(const uint8_t* text, uint32_t n);

// Waits `seconds` for a partial trace's DELAY (replaceable by tests).
extern void (*g_trace_delay_wait)(uint16_t seconds);

ValueCell* verb_settrace(ValueCell* top);
ValueCell* verb_endtrace(ValueCell* top);
ValueCell* verb_settracemode(ValueCell* top);
