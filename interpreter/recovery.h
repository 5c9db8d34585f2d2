// The recovery point of the main loop, the choice of the error branch,
// RETRY, ESCAPE and the escape conditions, and the statements that set
// their state.
//
// Every raised BASIC error unwinds (as BasicError) to exec_recovery_point,
// which re-enters the main loop in its resume mode; the resume mode picks,
// in this order: an ERC value (function level, statement, SETERC), an
// ERR= line (function level, statement; DOM=/END= arrive there from the
// channel layer), the armed SETERR line unless SETERROFF, the caller's CALL
// inside a called program, the exception program's prompt, else the
// console with "!ERROR=".
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// ---- error state ----------------------------------------------------------------
extern uint32_t g_erc_value;           // ERC: the value that caught the last error
extern int32_t g_seterr_line;          // armed SETERR target (line or -label), 0 none
extern int32_t g_seterr_saved_line;    // the target while disarmed by a taken error
extern uint8_t g_seterr_off;           // SETERROFF in force
extern uint32_t g_seterc_value;        // program-wide SETERC value, 0 none
extern int32_t g_setesc_line;          // SETESC target, 0 none
extern uint8_t g_escape_enabled;       // ESCON 1 / ESCOFF 0
extern uint16_t g_failing_line;        // statement that RETRY runs again
extern uint32_t g_failing_stmt_offset;
extern uint8_t g_failing_opcode;
extern uint16_t g_failing_channel;
extern uint8_t g_stopped_by_escape;    // the program was stopped by ESCAPE
// g_escape_rerun (files/files.h): channel input asks ESCAPE to rerun the statement.
extern uint8_t g_debug_stopped;        // stop bit of the debug state
// The CNF exception program ("" none) and its lock on the answers C and T.
extern char g_exception_program[65];
extern uint8_t g_exception_locked;
// ExceptionStatusRecord: 32 bytes, a zero, the rest of a long name, a zero.
constexpr int EXCEPTION_STATUS_SIZE = 32;
extern uint8_t g_exception_status[EXCEPTION_STATUS_SIZE + 1 + 64];
// PRM words this file reads.
extern uint8_t g_prm_short_error;
extern uint8_t g_prm_editpublics;
// Escape conditions: the GLOBALESCAPEWHEN code (2-byte zero prefix, the
// statement's bytes), the block kept after it fired, its listed text.
extern uint8_t* g_global_escape_code;
extern uint8_t* g_global_escape_fired;
extern uint8_t* g_global_escape_text;
extern uint32_t g_global_escape_text_len;
extern uint8_t g_escape_condition_kind;  // 0 none, 1 the program's, 2 the global one

// ---- interfaces -------------------------------------------------------------------
// Runs the main loop for ever, re-entering it after every error (returns
// only when a nested run ends).
void exec_recovery_point();
// The resume mode's branch selection and the ESCAPE at the top of the
// statement cycle (installed as the main loop's hooks).
void exec_select_error_branch_run();
void exec_take_escape_run();
// Evaluates the escape conditions after a statement (main loop hook).
void exec_escape_conditions_run();
// The console entry messages: escape condition, then READY.
void exec_console_entry_run();
// "!ERROR=" with the number and, when catalogued, its text.
void err_show_error(int n);
// kind 0 ESCAPE, 1 error: 1 stops the program (or took another road), 0
// lets it go on / enters the console as requested.
int exec_escape_prompt(int kind);
void exec_run_exception_program(int kind);

// Lists the failing line (the trace issue's dbg_show_line) and returns a
// called program's error to its CALL; both replaceable. The defaults: the
// line through the program lister (nothing when no lister is linked in),
// and "not available" for the return.
extern void (*dbg_show_line)(uint16_t line);
extern void (*exec_call_return)(int error);

// Statements.
ValueCell* verb_seterr(ValueCell* top);         // SETERR, SETESC
ValueCell* verb_seterr_switch(ValueCell* top);  // SETERRON, SETERROFF
ValueCell* verb_seterc(ValueCell* top);
ValueCell* verb_clearerc(ValueCell* top);
ValueCell* verb_retry(ValueCell* top);
ValueCell* verb_escon(ValueCell* top);
ValueCell* verb_escoff(ValueCell* top);
ValueCell* verb_escape(ValueCell* top);
ValueCell* verb_escapewhen(ValueCell* top);     // ESCAPEWHEN, GLOBALESCAPEWHEN
ValueCell* verb_endescapewhen(ValueCell* top);

// Stops on the program line that held EXECUTE when its direct statement
// (line 0) stops: the cursor and the continue point move to that line,
// after the EXECUTE statement (its resume word in the program header).
void exec_restore_execute_position();

// Clears the error and escape state (start-up, RESET, tests).
void exec_error_state_reset();
