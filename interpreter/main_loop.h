// The statement engine: exec_main_loop, its modes, the per-statement reset,
// the message pump and the session flags the loop acts on.
//
// One cycle of the run mode: hot key, ESCAPE, reset, EXECUTE, console
// entry, fetch through the program cursor, trace hooks, operand decoding
// (decode.cc), dispatch through TokenHandlerTable and the after-statement
// work (main_loop.cc). The evaluation modes decode one operand list for
// another subsystem and return with the values on the value stack.
//
// The loop calls routines of subsystems built on top of it (error
// branching and ESCAPE, the console, EXECUTE, trace and single-step, the
// flow statements run in line, CALL). They are reached through the hook
// words below, so that their owners install them and tests drive the loop
// with fakes; until installed each answers 65535 ("not available").
#pragma once

#include <csignal>
#include <cstdint>

#include "values/value_cell.h"

enum MainLoopMode : int {
  MAIN_LOOP_RUN = 0,
  MAIN_LOOP_EVALUATE = 1,
  MAIN_LOOP_REFERENCES = 2,
  MAIN_LOOP_EVALUATE_BY_REF = 3,
  MAIN_LOOP_RESUME = 4,
  MAIN_LOOP_EVALUATE_GUARDED = 5,
};

enum PostAction : uint8_t {
  POST_NONE = 0,
  POST_CALL_OOIO = 1,
  POST_CONTINUATION = 2,
  POST_CONTINUE_DECODING = 3,
};

// ---- session flags read and written by the loop ----------------------------
extern uint8_t g_enter_console;     // stop and enter the console after this statement
extern uint8_t g_escape_deferral;   // 0, 1 or 2: the loader's hold on ESCAPE across CALL
extern uint8_t g_execute_pending;   // EXECUTE compiled a direct statement to run next
extern uint8_t g_execute_return;    // the fetch resumes the position EXECUTE interrupted
extern uint8_t g_rerun_statement;   // run the current statement again
extern uint8_t g_midline_resume;    // a loop or return handler moved the code pointer
extern uint8_t g_stmt_complete;     //   inside a line
extern uint8_t g_on_branch_taken;   // ON GOTO / ON GOSUB moved the cursor
extern uint8_t g_item_resume_set;   // position of the next LET/DIM item recorded
extern const uint8_t* g_item_resume_pos;
extern uint8_t g_item_resume_opcode;  // opcode of a LET/DIM interrupted by an escape
extern const uint8_t* g_item_saved_pos;
extern uint8_t g_nested_run_state;  // 0, 1 or 2: a nested run for the dictionary
extern uint8_t g_post_action;       // PostAction
extern void (*g_resume_routine)();  // POST_CONTINUATION
extern uint8_t g_retry_opcode_kept; // RETRY restored the opcode to run again
extern uint8_t g_resume_opcode;     // opcode a handler left for the error path
extern uint8_t g_step_mode;         // single-stepping
extern uint8_t g_trace_full;        // full trace on
extern uint8_t g_trace_partial;     // statement trace on
extern uint8_t g_prm_var_notset_err;  // PRM VAR-NOTSET-ERR
extern uint8_t g_enter_binding;     // ENTER is binding a called program's parameters
extern uint8_t g_hotkey_index;      // SETHOTKEY entry of the pending hot key
// The armed GLOBALESCAPEWHEN condition block (null = none); with the
// program header's escape line it decides whether escape conditions are
// evaluated after a statement.
extern uint8_t* g_global_escape_code;
// Set by the devices' input (the break key, a window's close box, a hot
// key) and by the pump, consumed by the loop.
extern volatile uint8_t g_escape_pending;
extern volatile uint8_t g_quit_requested;
extern volatile uint8_t g_hotkey_pending;

// ---- interfaces ---------------------------------------------------------------
void exec_main_loop(int mode);
void exec_reset_statement();
// Flags a long data-dictionary reference for a whole-data-name assignment
// (see decode.cc).
void exec_fix_target_flags(ValueCell* cell, const uint8_t* code);

// ---- the message pump ---------------------------------------------------------
// Signal handlers and event callbacks only set flags; the pump turns them
// into the session flags and dispatches the registered event sources. The
// after-statement call costs one load and one decrement: a source is polled
// only when a signal arrived (SIGINT, SIGIO from a terminal in O_ASYNC
// mode, a timer) or every PUMP_POLL_INTERVAL statements, so a tight loop
// makes no system call per statement yet sees ESCAPE, hot keys and quit
// within a fraction of a millisecond.
constexpr uint32_t PUMP_POLL_INTERVAL = 1024;
constexpr int PUMP_MAX_SOURCES = 8;
enum PumpSignalBits : int {
  PUMP_SIGNAL_EVENT = 1,      // an event source has input (SIGIO, timers)
  PUMP_SIGNAL_INTERRUPT = 2,  // the interrupt key / SIGINT: ESCAPE
  PUMP_SIGNAL_QUIT = 4,       // SIGTERM, SIGHUP, window closed: quit
};
extern volatile sig_atomic_t g_pump_signalled;
// Counts SIGIO and SIGALRM deliveries and is never cleared: a source whose
// descriptor signals its readiness compares it with the count it last saw.
extern volatile sig_atomic_t g_pump_events;
// SIGTERM and SIGHUP received so far; the second ends the process at once.
extern volatile sig_atomic_t g_pump_host_quits;
// A socket the caller is about to block on in recv (-1: none). A quit
// request gives it a receive time-out of one tick: a quit that arrives
// after the caller's last look at the flags and before the recv begins
// still ends that recv, with EAGAIN, in place of leaving it blocked until
// the peer speaks.
extern volatile sig_atomic_t g_pump_quit_socket;
// Called by that second request just before _exit(1): it must be
// async-signal-safe (the console device restores the tty with tcsetattr).
extern void (*volatile g_pump_last_words)();
extern uint32_t g_pump_countdown;
// Counts the turns of the pump (sys_pump_take_signals): the main loop knows
// by it whether anything can have set a session flag behind a statement
// that sets none.
extern uint32_t g_pump_runs;
extern uint8_t g_quit_now;  // an event source asks to end the session (WM_QUIT)
// Set by the data server: a quit request stays pending in g_quit_now for
// the session loop, which runs RELEASE between requests; a wait inside a
// request that pumps never ends the session under it.
extern uint8_t g_pump_defer_quit;
using PumpSource = void (*)();
// Registers a source (terminal input, DDE, timers): called by every pump
// to dispatch what is pending without blocking. `fd` (-1: none) is the
// descriptor whose input the source reads: every wait polls it, so input
// there ends the wait's sleep. False when the table is full.
bool sys_pump_register(PumpSource source, int fd = -1);
// A source whose descriptors change (a server's connections) lists them
// for each wait: at most `cap` into `fds`, their count.
using PumpWatch = int (*)(struct pollfd* fds, int cap);
bool sys_pump_watch(PumpWatch watch);
void sys_pump_unregister_all();
// Dispatches every source now: every wait loop of the system calls it.
void sys_pump_messages();
// The one blocking wait: poll over the caller's `n` descriptors (at most 8,
// revents filled in), the registered sources' descriptors and the signals,
// at most timeout_ms (-1: no limit). Unless it timed out, the pump runs
// before it returns (it may end the session there, as any pump does). The
// count of the caller's descriptors with events (0: time-out or another
// source woke it).
int sys_pump_wait(struct pollfd* fds, int n, int timeout_ms);
// Turns the signals received into session flags without polling the
// sources: a read of the console interrupted by a signal calls it, so that
// SIGINT ends the wait as ESCAPE and SIGTERM/SIGHUP end the session at once.
void sys_pump_take_signals();
// The after-statement pump.
inline void sys_pump_after_statement() {
  if (g_pump_signalled != 0 || --g_pump_countdown == 0) sys_pump_messages();
}
// Installs SIGINT (ESCAPE) and SIGTERM/SIGHUP (quit) handlers that only
// set g_pump_signalled.
void sys_pump_install_signals();

// The record of a branch target that the handler requesting the branch
// has just found: the fetch that follows takes it instead of looking the
// line up again. `line_offset` is the record of `line`; with `after` the
// branch goes to the line after it (g_next_stmt_offset -1). A record that
// does not hold `line` itself leaves the fetch to look up. Good until the
// resolution epoch moves (values/memory.h).
void exec_hint_branch_record(uint16_t line, uint32_t line_offset, bool after);

// The boundary after a CALL that has just entered its program, taken by the
// CALL itself when the steps of the cycle would do nothing there but count
// the pump down, reset and fetch the branch to the program's first line:
// true with the statement cursor at that line. False, with nothing done,
// when anything waits (a signal, a poll due, ESCAPE, trace or step, an
// escape condition, a merge the reset owes).
bool exec_pass_call_boundary();

// ---- hooks into the subsystems built on the loop ------------------------------
// The error branch, ESCAPE, the escape conditions, the console entry
// messages, the in-line GOTO/GOSUB and the one-byte NEXT default to their
// routines (recovery.h, flow.h); every other default raises 65535.
extern void (*exec_take_escape)();        // ESCAPE at the top of the cycle
extern void (*exec_select_error_branch)();  // MAIN_LOOP_RESUME: choose the branch
extern void (*exec_console)();            // console mode fetch: a command is ready
extern void (*exec_console_entry)();      // messages on entering the console
extern void (*exec_execute_take)();       // EXECUTE: cursor at its direct statement
extern void (*exec_escape_conditions)();  // ESCAPEWHEN / GLOBALESCAPEWHEN after a statement
extern void (*dbg_trace_line)();          // full trace: show the line
extern void (*dbg_trace_statement)();     // partial trace: show the statement
extern void (*dbg_step_state)(const uint8_t* position, uint8_t end_byte);
// In-line GOTO (0x36) and GOSUB (0x37): `operand` points at 0xE0/0xA1 and
// its 16-bit number; the routine moves the cursor and returns the position
// to decode on, or nullptr when the line is finished (a branch is pending).
extern uint8_t* (*exec_inline_goto)(uint8_t* operand, uint8_t opcode);
// The one-byte NEXT: 0 ends the line, 1 decodes on at g_code_ptr.
extern int (*exec_next_step)(ValueCell* top);
// The hot-key program's name: pushes a string cell holding it (up to its
// first zero byte or blank) and returns the new top.
extern ValueCell* (*exec_hotkey_program)(ValueCell* top);
// A parameter of a called program being bound by ENTER: its slot.
extern uint16_t (*exec_enter_slot)(uint32_t reference_index);
// WM_QUIT: ends the session at once with the empty stack.
extern void (*exec_quit_session)();
// Restores every hook to its default.
void exec_hooks_reset();
// Puts the statement engine's position and state words back as a fresh
// session has them: a session abandoned inside a statement (a test, a
// fuzz input) leaves them as they were.
void exec_engine_words_reset();
