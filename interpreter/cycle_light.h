// The statement boundary after a light statement in a calm session, shared
// by the main loop and the operand decoder, which takes such boundaries
// itself so that a loop of light statements never leaves it.
//
// A light statement (decode.h, DECODE_LIGHT) sets none of the session's
// between-statement words and nothing that the per-statement reset would
// have more to do about than its light form does. The session is calm
// when, between statements, nothing waits (hot key, ESCAPE, EXECUTE,
// console, post-action, nested run, a handler's cursor request), nothing
// watches (trace, single step, escape conditions), and the full reset would
// only set its words to their resting values. A light statement leaves a
// calm session calm; the pump may set the words, so the calm found at one
// turn of the pump holds until its next turn.
#pragma once

#include <cstdint>

#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/strings.h"
#include "values/value_cell.h"

// Set by the main loop when it found the session calm at the pump's turn
// g_calm_runs; cleared after every statement that is not light.
extern uint8_t g_cycle_calm;
extern uint32_t g_calm_runs;
// Whether the operand list that the evaluation mode of exec_main_loop
// decoded last may have set a word that only the full reset clears.
extern uint8_t g_eval_impure;

inline bool exec_calm() { return g_cycle_calm != 0 && g_calm_runs == g_pump_runs; }

// exec_reset_statement after a light statement in a calm session: the
// words such a statement can have moved, set as the full reset sets them;
// every other word of the reset is at its resting value already.
inline void exec_reset_after_light() {
  g_stmt_separator_seen = 0;
  g_item_resume_set = 0;
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  g_vstack_top = g_vstack_base;
  g_round_skipped = 0;
  g_stmt_opcode = 0;
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
}

// The variable store's merge that the full reset would owe now, as the
// light reset's companion after a statement that may have freed blocks.
void exec_light_merge();

// Header size (3 short, 5 long), total length and line number of the line
// record at p.
inline uint32_t exec_record_header(const uint8_t* p) { return p[0] == 0 ? 5 : 3; }
inline uint32_t exec_record_total(const uint8_t* p) { return p[0] == 0 ? mem_load_be_word(p + 1) : p[0]; }
inline uint16_t exec_record_line(const uint8_t* p) {
  return static_cast<uint16_t>(mem_load_be_word(p + exec_record_header(p) - 2));
}

// Moves to the record after the current line. Nothing runs after the
// closing END line: when its END did not end the program (damaged code
// that the loader's walk let through), the terminator and whatever
// follows it are never taken for lines.
__attribute__((always_inline)) inline void exec_step_to_next_line() {
  const uint8_t* rec = g_cur_program + g_line_offset;
  if (exec_record_line(rec) == LINE_LAST) err_raise(30);
  g_line_offset += exec_record_total(rec);
}

// The fetch of the record that follows the current one in storage order,
// as the statement cycle's fetch takes it when a statement ended its line
// and nothing waits (no branch, console line or EXECUTE return).
__attribute__((always_inline)) inline void exec_take_next_record() {
  exec_step_to_next_line();
  const uint8_t* rec = g_cur_program + g_line_offset;
  const uint32_t header = exec_record_header(rec);
  uint32_t at = header;
  if (rec[at] >= 0xB0 && rec[at] != 0xF3) ++at;
  g_stmt_offset = at;
  g_line_no = static_cast<uint16_t>(mem_load_be_word(rec + header - 2));
  g_next_line_no = g_line_no;
  g_code_ptr = g_cur_program + g_line_offset + at;
}

// The boundary after a statement whose list assigned and ended on `end`
// (the line's end, a separator or ELSE), in a calm session: the light reset
// and, at the line's end, the next record. False, with nothing done, where
// the main loop's fetch is needed (a branch pending, the line's end of a
// direct statement).
__attribute__((always_inline)) inline bool exec_pass_light_boundary(int end) {
  if (end == 0xF2 && g_line_offset != 0 && g_branch_pending == 0) {
    exec_reset_after_light();
    exec_take_next_record();
    return true;
  }
  if (end == 0xE7 || end == 0xF4) {
    exec_reset_after_light();
    return true;
  }
  return false;
}

// The statement cycle's fetch of the branch that an in-line GOTO or GOSUB
// requested, outside console mode.
void exec_fetch_branch();
