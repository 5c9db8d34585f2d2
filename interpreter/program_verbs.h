// The program-level statements (END, STOP, EXIT, ENTER, RUN, RELEASE,
// BEGIN, CLEAR, RESET, PRECISION, FLOATINGPOINT, EXECUTE, WAIT, SETHOTKEY,
// START), the hot-key binding they keep, var_clear of the main program,
// and the console command mode that drives them (console.cc).
#pragma once

#include <cstdint>

#include "interpreter/task_id.h"
#include "values/value_cell.h"

// ---- HotKeyTable --------------------------------------------------------------
// The key-sequence form: g_hotkey_seq_len bytes of keys followed directly by
// the program name (79 bytes in all); the key-code form: g_hotkey_code and
// g_hotkey_program. Sequence length 0 and code 0: no binding.
constexpr int HOTKEY_SEQ_SIZE = 79;
constexpr int HOTKEY_PROGRAM_SIZE = 64;
extern uint8_t g_hotkey_seq_len;
extern uint8_t g_hotkey_seq[HOTKEY_SEQ_SIZE];
extern uint8_t g_hotkey_code;
extern uint8_t g_hotkey_program[HOTKEY_PROGRAM_SIZE];

extern int32_t g_ctl_value;    // CTL (signed: key codes are negative), cleared by RESET
// The quit box handed the running program to the DEBUG= program: the next
// hot-key call (g_hotkey_pending) calls that one instead.
extern uint8_t g_debug_call_pending;
// PRM LONG-PROMPT: the prompt shows the program name and ERR.
extern uint8_t g_prm_long_prompt;
// The exit code RELEASE ends the process with; a default session exits 0.
extern int g_release_exit_code;

// ---- statements -------------------------------------------------------------------
ValueCell* verb_end(ValueCell* top);  // END, STOP, EXIT
ValueCell* verb_enter(ValueCell* top);
ValueCell* verb_run(ValueCell* top);
ValueCell* verb_release(ValueCell* top);
// Run by RELEASE once every channel is closed (the data server closes its
// journal and ends its session there); null in vellum.
extern void (*g_release_closed)();
ValueCell* verb_begin(ValueCell* top);
ValueCell* verb_clear(ValueCell* top);
ValueCell* verb_reset(ValueCell* top);
ValueCell* verb_precision(ValueCell* top);
ValueCell* verb_floatingpoint(ValueCell* top);
ValueCell* verb_execute(ValueCell* top);
ValueCell* verb_wait(ValueCell* top);
ValueCell* verb_sethotkey(ValueCell* top);
ValueCell* verb_start(ValueCell* top);

// RESET's work without its statement (END and CLEAR run it too).
void exec_reset_session_state();
// Clears the variables of the main program except the slots whose keep
// mark (bit 15) is set in the reference table and the symbol-name table,
// and global names ("]...") that hold a string or an array.
void var_clear();

// ---- routes to the CALL levels and the loader ---------------------------------------
// Replaceable: the loader (RUN "name": load and start at the first line),
// the binding of a called program's parameters (ENTER) and a called
// program's return (END, STOP, EXIT with the statement's opcode and error).
// Each answers 65535 until the CALL levels and the loader are built.
extern void (*exec_run_program)(ValueCell* name);
extern void (*exec_enter_params)();
extern void (*exec_end_called_program)(uint8_t opcode, int error);

// ---- routes to the file layer ------------------------------------------------------
// END, BEGIN and RELEASE close every channel (chan_close_all) once the
// CLOSE methods of the OOIO channels have run: exec_close_method_pending
// starts the next one (chan_ooio_close_pending) and answers 1, and the
// statement runs again after it. Installed at start-up (apps/wiring.h);
// by default there is no channel to close and no method to run.
extern void (*exec_close_channels)();
extern int (*exec_close_method_pending)();

// Ends the process as RELEASE does once the session is shut down; the
// default calls std::exit. Tests replace it.
extern void (*sys_exit_process)(int code);

// ---- the session (os_env.cc) -----------------------------------------------
// RELEASE's shutdown of what the session connected to: foreign file
// server connections, ODBC, the journal, data-server sockets, through
// sys_release_devices (os_env.h).
void sys_release_connections();

// ---- the console -------------------------------------------------------------------
// The console fetch of the main loop: shows the prompt, handles numbered
// lines and the console's own commands, and returns once line 0 holds a
// compiled direct command.
void exec_console_run();
// The direct statement stored by EXECUTE becomes the statement to run.
void exec_execute_take_run();
// Pushes the hot-key program's name (main loop hook).
ValueCell* exec_hotkey_program_run(ValueCell* top);
// Installs the console, EXECUTE, hot-key and quit hooks into the main loop
// and the handlers of this file into the dispatch table.
void exec_console_install();
