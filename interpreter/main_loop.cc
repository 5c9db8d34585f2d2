// exec_main_loop: the statement cycle, the fetch through the program
// cursor, dispatch and the after-statement work; the per-statement reset
// and the message pump.
#include "interpreter/main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/cycle_light.h"
#include "interpreter/decode.h"
#include "interpreter/flow.h"
#include "interpreter/let.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t g_enter_console = 0;
volatile uint8_t g_escape_pending = 0;
volatile uint8_t g_quit_requested = 0;
volatile uint8_t g_hotkey_pending = 0;
uint8_t g_escape_deferral = 0;
uint8_t g_execute_pending = 0;
uint8_t g_execute_return = 0;
uint8_t g_rerun_statement = 0;
uint8_t g_midline_resume = 0;
uint8_t g_stmt_complete = 0;
uint8_t g_on_branch_taken = 0;
uint8_t g_item_resume_set = 0;
const uint8_t* g_item_resume_pos = nullptr;
uint8_t g_item_resume_opcode = 0;
const uint8_t* g_item_saved_pos = nullptr;
uint8_t g_nested_run_state = 0;
uint8_t g_post_action = POST_NONE;
void (*g_resume_routine)() = nullptr;
uint8_t g_retry_opcode_kept = 0;
uint8_t g_resume_opcode = 0;
uint8_t g_step_mode = 0;
uint8_t g_trace_full = 0;
uint8_t g_trace_partial = 0;
uint8_t g_prm_var_notset_err = 0;
uint8_t g_enter_binding = 0;
uint8_t g_hotkey_index = 0;
uint8_t* g_global_escape_code = nullptr;
uint8_t g_program_protected = 0;

volatile sig_atomic_t g_pump_signalled = 0;
volatile sig_atomic_t g_pump_events = 0;
volatile sig_atomic_t g_pump_host_quits = 0;
volatile sig_atomic_t g_pump_quit_socket = -1;
void (*volatile g_pump_last_words)() = nullptr;
uint32_t g_pump_countdown = PUMP_POLL_INTERVAL;
uint32_t g_pump_runs = 0;
uint8_t g_cycle_calm = 0;
uint8_t g_eval_impure = 0;
uint32_t g_calm_runs = 0;
uint8_t g_quit_now = 0;
uint8_t g_pump_defer_quit = 0;

namespace {

constexpr uint8_t OP_ON_GOTO = 0x00, OP_ON_GOSUB = 0x01, OP_CALL = 0x05, OP_SETESC = 0x39, OP_RETURN = 0x3C,
                  OP_REM = 0x40, OP_IF_PLAIN = 0x48, OP_LET = 0x49, OP_IF = 0x58, OP_WEND = 0x68;

PumpSource g_sources[PUMP_MAX_SOURCES];
int g_source_fds[PUMP_MAX_SOURCES];
int g_source_count = 0;
PumpWatch g_watches[PUMP_MAX_SOURCES];
int g_watch_count = 0;
// Written by the pump's signal handlers so that a wait blocked in poll
// wakes for a signal that arrived just before it went to sleep.
int g_signal_pipe[2] = {-1, -1};

void wake_waits() {
  if (g_signal_pipe[1] < 0) return;
  const int saved = errno;
  const ssize_t w = ::write(g_signal_pipe[1], "s", 1);
  (void)w;
  errno = saved;
}

// ---- hook defaults: not available until their owners install them ----------
void na_void() { err_raise(ERR_NOT_AVAILABLE); }
void na_step(const uint8_t*, uint8_t) { err_raise(ERR_NOT_AVAILABLE); }
ValueCell* na_hotkey(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}
uint16_t na_enter_slot(uint32_t) {
  err_raise(ERR_NOT_AVAILABLE);
  return 0;
}

// The flags are set and taken with atomic operations: a signal arriving
// between a plain read and the clear of sys_pump_take_signals, or inside
// another handler, would otherwise be lost (an ESCAPE never seen).
static void pump_flag(int bit) {
  __atomic_fetch_or(const_cast<sig_atomic_t*>(&g_pump_signalled), bit, __ATOMIC_SEQ_CST);
}

extern "C" void pump_on_interrupt(int) {
  pump_flag(PUMP_SIGNAL_INTERRUPT);
  wake_waits();
}
// The first SIGTERM or SIGHUP asks the session to end through RELEASE; a
// further one, while that has not happened or is under way (a close that
// blocks, a statement that never reaches its boundary), ends the process
// at once with exit code 1, the terminal restored first.
extern "C" void pump_on_quit(int) {
  if (__atomic_add_fetch(const_cast<sig_atomic_t*>(&g_pump_host_quits), 1, __ATOMIC_SEQ_CST) > 1) {
    if (g_pump_last_words != nullptr) g_pump_last_words();
    _exit(1);
  }
  pump_flag(PUMP_SIGNAL_QUIT);
  const int socket = g_pump_quit_socket;
  if (socket >= 0) {
    const int saved = errno;
    const timeval tick{0, 1};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    errno = saved;
  }
  wake_waits();
}
extern "C" void pump_on_event(int) {
  pump_flag(PUMP_SIGNAL_EVENT);
  __atomic_fetch_add(const_cast<sig_atomic_t*>(&g_pump_events), 1, __ATOMIC_SEQ_CST);
  wake_waits();
}


// A branch target's record known to the handler that requested the
// branch (exec_hint_branch_record). It holds while the resolution epoch
// it was made in does: every edit, load or move of a program ends that.
const uint8_t* g_hint_program = nullptr;
uint64_t g_hint_epoch = 0;
uint16_t g_hint_line = 0;
uint32_t g_hint_offset = 0;

// Looks a line up (0: the first line record: the stored direct statement
// when there is one).
void lookup_line(uint16_t line) {
  const ProgramHeader* h = prog_header(g_cur_program);
  if (line == 0) {
    g_line_offset = h->direct_stmt_offset != 0 ? h->direct_stmt_offset : h->first_line_offset;
  } else {
    g_line_offset = prog_find_line(line);
  }
}

// The fetch of the run mode. line_ended: the previous operand list ended
// its line (or a handler ended it).
__attribute__((always_inline)) inline void fetch(bool line_ended) {
  if (g_console_mode) {
    if (g_step_mode) dbg_step_state(nullptr, 0);
    exec_console();
    g_stmt_offset = 0;
    g_line_no = 0;
    g_line_offset = 0;
    g_code_ptr = nullptr;
  } else if (g_branch_pending) {
    g_branch_pending = 0;
    g_execute_return = 0;
    uint16_t line = g_next_line_no;
    uint32_t offset = static_cast<uint32_t>(g_next_stmt_offset);
    if (g_next_stmt_offset == -1) {
      line = line == 0xFFFF ? line : static_cast<uint16_t>(line + 1);
      offset = 0;
    }
    g_line_no = line;
    g_stmt_offset = offset;
    if (line_ended) g_next_line_no = static_cast<uint16_t>(g_line_no + 1);
    g_line_offset =
        g_hint_program == g_cur_program && g_hint_line == line && g_hint_epoch == g_mem_epoch ? g_hint_offset : 0;
  } else if (g_line_offset != 0 && line_ended) {
    if (g_execute_return || g_line_no == 0) {
      g_execute_return = 0;
      lookup_line(g_next_line_no);
      const uint8_t* rec = g_cur_program + g_line_offset;
      if (g_next_stmt_offset == 0) {
        // The line of EXECUTE changed under its direct statement: the
        // store moved the return to the start of that line.
        g_stmt_offset = 0;
      } else if (g_next_stmt_offset < 0 || rec[g_next_stmt_offset] == 0xF2) {
        exec_step_to_next_line();
        g_stmt_offset = 0;
      } else {
        g_stmt_offset = static_cast<uint32_t>(g_next_stmt_offset) + 1;
      }
    } else {
      exec_step_to_next_line();
      g_stmt_offset = 0;
    }
  }
  if (g_line_offset == 0) lookup_line(g_line_no);
  uint8_t* rec = g_cur_program + g_line_offset;
  if (g_stmt_offset == 0) {
    g_stmt_offset = exec_record_header(rec);
    uint8_t first = rec[g_stmt_offset];
    if (first >= 0xB0 && first != 0xF3) ++g_stmt_offset;
  }
  g_line_no = exec_record_line(rec);
  if (!g_console_mode) g_next_line_no = g_line_no;
  g_code_ptr = rec + g_stmt_offset;
}

// Whether the top of the statement cycle would do no more than the reset
// and the fetch: no hot key, ESCAPE, EXECUTE or console entry waits. (The
// reset sets none of these words.)
inline bool cycle_top_quiet() {
  return (g_hotkey_pending | g_execute_pending | g_enter_console) == 0 && !(g_escape_pending && g_escape_deferral == 0);
}

// Whether, besides, that fetch would take the record that follows in
// storage order: no branch, console line or EXECUTE return to follow.
inline bool next_record_follows() {
  return cycle_top_quiet() && (g_console_mode | g_branch_pending | g_execute_return) == 0 && g_line_no != 0 &&
         g_line_offset != 0;
}

bool escape_conditions_armed() {
  return g_global_escape_code != nullptr ||
         (g_cur_program != nullptr && prog_header(g_cur_program)->escape_line != 0);
}

// Whether the reset would merge the variable store's free blocks.
inline bool reset_merges() {
  return g_heap_free != 0 && (g_strarea_limit - g_strarea_top < g_heap_free || g_heap_free > g_heap_gc_threshold);
}

// Whether the session is calm (cycle_light.h): the full reset, run now,
// would find no channel current, no interrupted LET or DIM, no kept RETRY
// opcode, no options, no temporary array and no merge of the store to do.
bool cycle_calm() {
  return (g_hotkey_pending | g_execute_pending | g_enter_console | g_escape_pending | g_console_mode |
          g_execute_return | g_escape_deferral | g_post_action | g_nested_run_state | g_step_mode | g_stmt_complete |
          g_midline_resume | g_on_branch_taken | g_rerun_statement | g_trace_full | g_trace_partial |
          g_item_resume_opcode | g_retry_opcode_kept | g_opts_present) == 0 &&
         g_temp_array_slot == 0 && g_cur_device == nullptr && !escape_conditions_armed() && !reset_merges();
}

// Records whether the session is calm, for the pump's current turn.
void find_calm() {
  g_cycle_calm = cycle_calm() ? 1 : 0;
  g_calm_runs = g_pump_runs;
}

void raise_list_errors(const DecodeState& st, int end) {
  if (st.pending_option_error != 0) err_raise(st.pending_option_error);
  if (st.deferred_dict_error != 0 && (end == 0xE7 || end == 0xF2)) err_raise(st.deferred_dict_error);
}

void push_ooio_name() {
  ValueCell* c = g_vstack_top - 1;
  if (c < g_vstack_limit) {
    err_raise(33);
    return;
  }
  val_set_int(c, 0);
  val_set_string(c, "OOIO", 4);
  g_vstack_top = c;
}

// The run mode (and the resume mode once the branch is chosen).
void run_statements() {
  int end = 0xF2;
  bool line_ended = true;
  // Line changes since the last full-trace line.
  // Its line_changes and seen_line live from one statement to the next.
  DecodeState st;
  // The next statement starts right after the reset (DecodeState::clean_at).
  bool clean = false;
  for (;;) {
    g_cycle_calm = 0;
    // 1. A hot key runs its program through CALL; the interrupted statement
    // runs again when it returns.
    bool dispatch_only = false;
    if (g_hotkey_pending) {
      g_hotkey_pending = 0;
      exec_reset_statement();
      g_stmt_opcode = OP_CALL;
      g_vstack_top = exec_hotkey_program(g_vstack_base);
      if (g_cur_program != nullptr) g_code_ptr = g_cur_program + g_line_offset + g_stmt_offset;
      dispatch_only = true;
    } else {
      // 2.
      if (g_escape_pending && g_escape_deferral == 0) {
        exec_take_escape();
        // The quit box handed over to the DEBUG= program: it runs now.
        if (g_hotkey_pending) continue;
      }
      // 3.
      exec_reset_statement();
      if (g_execute_pending) {
        // 4. The direct statement of EXECUTE is the next statement.
        exec_execute_take();
      } else {
        // 5.
        if (g_enter_console) {
          g_console_mode = 1;
          g_enter_console = 0;
          exec_console_entry();
        }
        // 6.
        fetch(line_ended);
        clean = true;
      }
    }
    // 7-9: decode and dispatch the statements of the line.
    for (;;) {
      bool bare_return = false;
      bool plain = false;
      bool plain_clean = false;
      bool wend = false;
      if (!dispatch_only) {
        if (g_line_no != st.seen_line) {
          st.seen_line = g_line_no;
          ++st.line_changes;
        }
        if (g_trace_full && st.line_changes != 0 && !g_console_mode &&
            !prog_header(g_cur_program)->protected_flag && !g_step_mode) {
          st.line_changes = 0;
          dbg_trace_line();
        }
        if (g_trace_partial) dbg_trace_statement();
        st.pending_option_error = st.deferred_dict_error = 0;
        st.impure = false;
        st.clean_at = clean ? g_code_ptr : nullptr;
        clean = false;
        end = exec_decode_list(MAIN_LOOP_RUN, &st);
        if (end >= DECODE_LINE_DONE) {
          if (end & DECODE_LIGHT) {
            // A light statement, the pump after it run, at a boundary the
            // decoder did not take itself because the calm was not known:
            // in a calm session the steps after it (all of which would find
            // nothing to do) give way to the light reset, and the next
            // statement is taken at once.
            if (!exec_calm()) find_calm();
            if (g_cycle_calm && g_line_no != 0) {
              if (!(end & DECODE_ASSIGNED)) {
                // An in-line GOTO or GOSUB: the top of the cycle would
                // reset and fetch its branch.
                exec_reset_after_light();
                fetch(true);
                clean = true;
                continue;
              }
              if (exec_pass_light_boundary(end & 0xFF)) {
                clean = true;
                continue;
              }
            }
            g_cycle_calm = 0;
            if (!(end & DECODE_ASSIGNED)) {
              line_ended = true;
              break;
            }
            end &= 0xFF;
            goto pumped;
          }
          g_cycle_calm = 0;
          if (end == DECODE_HANDLED) {
            // A bare RETURN that the decoder ran, and the pump after it.
            end = 0xF2;
            goto pumped;
          }
          if (end == DECODE_HANDLED_IF) {
            // A plain IF that followed the reset, and the pump after it.
            end = 0xE7;
            plain = plain_clean = true;
            goto pumped_plain;
          }
          if (end == DECODE_LINE_DONE) {
            sys_pump_after_statement();
            line_ended = true;
            break;
          }
          // A run under an armed guard word ends at the error it recorded.
          if (end == DECODE_GUARDED) return;
          // A LET whose list made the assignment: nothing is left to raise
          // from such a list (no options, no data names), nor to dispatch.
          end &= ~DECODE_ASSIGNED;
          goto handled;
        }
        raise_list_errors(st, end);
        // A RETURN with nothing but its opcode leaves no more than a light
        // statement does for the statement it returns to.
        bare_return = g_stmt_opcode == OP_RETURN && st.clean_at == g_cur_program + g_line_offset + g_stmt_offset &&
                      g_code_ptr == st.clean_at + 2 &&
                      g_token_handlers[OP_RETURN] == verb_return;
        // An IF or a LET (one item) on operands that read variables,
        // constants and operators alone sets, besides what the light reset
        // clears, only the code pointer, variables and the store (whose
        // merge the reset may owe).
        // So does an ON GOTO or ON GOSUB to line numbers, which requests
        // the branch (and pushes the return point).
        plain = !st.impure &&
                (((g_stmt_opcode == OP_IF || g_stmt_opcode == OP_IF_PLAIN) && g_token_handlers[g_stmt_opcode] == verb_if) ||
                 (g_stmt_opcode == OP_LET && end != 0xEC && g_token_handlers[OP_LET] == verb_let) ||
                 (g_stmt_opcode == OP_ON_GOTO && g_token_handlers[OP_ON_GOTO] == verb_on_goto) ||
                 (g_stmt_opcode == OP_ON_GOSUB && g_token_handlers[OP_ON_GOSUB] == verb_on_gosub));
        // Such a statement that followed the reset may find the calm too.
        plain_clean = plain && st.clean_at == g_cur_program + g_line_offset + g_stmt_offset;
      }
      dispatch_only = false;
    dispatch:
      g_vstack_top = g_token_handlers[g_stmt_opcode](g_vstack_top);
      if (val_stack_underflowed(g_vstack_top)) err_raise(30);  // damaged code
      // A jump to a label moved the cursor itself, for the cycle to follow.
      if (plain && g_on_branch_taken) plain = plain_clean = false;
    handled:
      // A bare RETURN sets no word of cycle_calm() (a trace it turns back
      // on makes it request a branch, which leaves the line: the cycle's
      // top then forgets the calm), nor does a plain IF or LET. Any other
      // handler may, and a nested run inside it may have found a calm of
      // its own.
      if (!(bare_return || plain)) {
        // Nor does a WEND whose list and condition read variables,
        // constants, operators and the functions of the same kind alone:
        // it moves the cursor and the control stack only.
        wend = g_stmt_opcode == OP_WEND && !st.impure && g_eval_impure == 0 && g_round_skipped == 0 &&
               g_token_handlers[OP_WEND] == verb_wend;
        if (!wend) g_cycle_calm = 0;
      }
      sys_pump_after_statement();
    pumped_plain:
      if (plain && !exec_calm() && plain_clean) find_calm();
      if (plain && exec_calm()) {
        // In a calm session the steps after the statement find nothing to
        // do but the reset and, when it ended the line, the fetch.
        exec_reset_after_light();
        if (reset_merges()) var_compact(1);
        if (end == 0xF2 && g_line_no != 0 && g_line_offset != 0 && g_branch_pending == 0) {
          exec_take_next_record();
        } else if (g_code_ptr == nullptr || end == 0xF2) {
          fetch(true);
        }
        clean = true;
        continue;
      }
    pumped:
      // The loader's ESCAPE hold, a post-action and a nested run are rare:
      // one test passes over all three.
      if ((g_escape_deferral | g_post_action | g_nested_run_state) != 0) {
        if (g_escape_deferral == 2) {
          g_escape_deferral = 1;
        } else if (g_escape_deferral != 0 && g_stmt_opcode != OP_REM && g_stmt_opcode != OP_SETESC) {
          g_escape_deferral = 0;
        }
        if (g_post_action == POST_CALL_OOIO) {
          push_ooio_name();
          g_stmt_opcode = OP_CALL;
          bare_return = plain = plain_clean = wend = false;
          goto dispatch;
        }
        if (g_post_action == POST_CONTINUATION) {
          g_post_action = POST_NONE;
          if (g_resume_routine != nullptr) g_resume_routine();
          if (g_post_action == POST_CONTINUE_DECODING) {
            g_post_action = POST_NONE;
            continue;
          }
          // A completion that went on with its statement may have started
          // the next method (INPUT reading its further items).
          if (g_post_action == POST_CALL_OOIO) {
            push_ooio_name();
            g_stmt_opcode = OP_CALL;
            bare_return = plain = plain_clean = wend = false;
            goto dispatch;
          }
        }
        if (g_nested_run_state == 2) {
          g_nested_run_state = 0;
          return;
        }
      }
      if (end == 0xEC) {
        g_item_resume_set = 1;
        g_item_resume_pos = g_code_ptr;
        // A DIM item with ranges ran as 0x77; the next item is a plain DIM
        // again unless it carries ranges of its own.
        if (g_stmt_opcode == TOK_ARRAY_PART) g_stmt_opcode = TOK_DIM;
      }
      if (escape_conditions_armed()) {
        exec_escape_conditions();
        if (g_enter_console) {
          line_ended = g_code_ptr == nullptr;
          break;
        }
      }
      if (g_step_mode && (g_line_no != 0 || g_branch_pending)) dbg_step_state(g_code_ptr, static_cast<uint8_t>(end));
      if (end != 0xEC && g_line_no != 0) g_item_resume_opcode = 0;
      if (g_code_ptr == nullptr) {
        g_stmt_complete = 0;
        // A re-run keeps the cursor on the current statement.
        line_ended = !g_rerun_statement;
        g_rerun_statement = 0;
        break;
      }
      if (g_step_mode && g_line_no != 0 && g_stmt_opcode == OP_IF) {
        line_ended = false;
        break;
      }
      if (g_stmt_complete) {
        g_stmt_complete = 0;
        if (g_midline_resume) {
          g_midline_resume = 0;
          g_stmt_separator_seen = 0;
          clean = bare_return;
          if (wend && g_trace_full == 0) {
            // Back at the loop's body: in a calm session the light reset
            // leaves it as after the full one (its condition may have left
            // strings on the work area), and it starts clean.
            if (!exec_calm()) find_calm();
            if (g_cycle_calm) {
              exec_reset_after_light();
              if (reset_merges()) var_compact(1);
              clean = true;
            }
          }
          continue;
        }
        end = g_code_ptr[-1];
      }
      if (end == 0xF2) {
        if (next_record_follows()) {
          // The commonest turn of the cycle, taken without its top.
          exec_reset_statement();
          exec_take_next_record();
          clean = true;
          continue;
        }
        g_code_ptr = nullptr;
        line_ended = true;
        break;
      }
      if (g_on_branch_taken) {
        g_on_branch_taken = 0;
        line_ended = false;
        break;
      }
      if ((g_escape_pending && !g_item_resume_set && g_escape_deferral == 0) || g_hotkey_pending) {
        line_ended = false;
        break;
      }
      if (end != 0xEC) {
        exec_reset_statement();
        clean = true;
      }
    }
  }
}

}  // namespace

void exec_fetch_branch() { fetch(true); }

bool exec_pass_call_boundary() {
  // The pump after the CALL may only count down: a signal or a poll due
  // leaves the boundary to the cycle.
  // Every word the steps after the statement and the top of the cycle
  // look at before the reset and the fetch.
  if (g_pump_signalled != 0 || g_pump_countdown <= 1 || g_branch_pending == 0 || g_cur_program == nullptr ||
      (g_escape_deferral | g_post_action | g_nested_run_state | g_step_mode | g_hotkey_pending | g_escape_pending |
       g_execute_pending | g_enter_console | g_console_mode | g_rerun_statement | g_trace_full | g_trace_partial) != 0 ||
      escape_conditions_armed()) {
    return false;
  }
  --g_pump_countdown;
  g_item_resume_opcode = 0;
  g_stmt_complete = 0;
  exec_reset_statement();
  fetch(true);
  return true;
}

void exec_hint_branch_record(uint16_t line, uint32_t line_offset, bool after) {
  // A hint is a remembered lookup: one the fetch does not take stays true
  // while its epoch lasts, and the epoch moves whenever a program changes.
  g_hint_program = nullptr;
  if (g_cur_program == nullptr || line == 0 || line_offset == 0) return;
  const uint8_t* rec = g_cur_program + line_offset;
  if (exec_record_line(rec) != line) return;
  if (after) {
    // The line after: the record that follows, unless this is the last.
    if (line == LINE_LAST) return;
    line_offset += exec_record_total(rec);
    ++line;
  }
  g_hint_program = g_cur_program;
  g_hint_epoch = g_mem_epoch;
  g_hint_line = line;
  g_hint_offset = line_offset;
}

void exec_light_merge() {
  if (reset_merges()) var_compact(1);
}

void (*exec_take_escape)() = exec_take_escape_run;
void (*exec_select_error_branch)() = exec_select_error_branch_run;
void (*exec_console)() = na_void;
void (*exec_console_entry)() = exec_console_entry_run;
void (*exec_execute_take)() = na_void;
void (*exec_escape_conditions)() = exec_escape_conditions_run;
void (*dbg_trace_line)() = na_void;
void (*dbg_trace_statement)() = na_void;
void (*dbg_step_state)(const uint8_t*, uint8_t) = na_step;
uint8_t* (*exec_inline_goto)(uint8_t*, uint8_t) = exec_inline_goto_run;
int (*exec_next_step)(ValueCell*) = exec_next_step_run;
ValueCell* (*exec_hotkey_program)(ValueCell*) = na_hotkey;
uint16_t (*exec_enter_slot)(uint32_t) = na_enter_slot;
void (*exec_quit_session)() = na_void;

void exec_engine_words_reset() {
  mem_bump_epoch();
  g_in_called_program = 0;
  g_cur_program = nullptr;
  g_stmt_opcode = 0;
  g_line_offset = 0;
  g_line_no = 0;
  g_stmt_offset = 0;
  g_code_ptr = nullptr;
  g_escape_pending = 0;
  g_quit_requested = 0;
  g_hotkey_pending = 0;
  g_pump_signalled = 0;
  g_post_action = POST_NONE;
  g_item_resume_opcode = 0;
  g_item_resume_set = 0;
  g_enter_console = 0;
  g_nested_run_state = 0;
  g_opts_present = 1;
  g_hint_program = nullptr;
}

void exec_hooks_reset() {
  exec_take_escape = exec_take_escape_run;
  exec_select_error_branch = exec_select_error_branch_run;
  exec_console = na_void;
  exec_console_entry = exec_console_entry_run;
  exec_execute_take = na_void;
  exec_escape_conditions = exec_escape_conditions_run;
  dbg_trace_line = na_void;
  dbg_trace_statement = na_void;
  dbg_step_state = na_step;
  exec_inline_goto = exec_inline_goto_run;
  exec_next_step = exec_next_step_run;
  exec_hotkey_program = na_hotkey;
  exec_enter_slot = na_enter_slot;
  exec_quit_session = na_void;
}

bool sys_pump_register(PumpSource source, int fd) {
  if (g_source_count == PUMP_MAX_SOURCES) return false;
  g_source_fds[g_source_count] = fd;
  g_sources[g_source_count++] = source;
  return true;
}

bool sys_pump_watch(PumpWatch watch) {
  if (g_watch_count == PUMP_MAX_SOURCES) return false;
  g_watches[g_watch_count++] = watch;
  return true;
}

int sys_pump_wait(pollfd* fds, int n, int timeout_ms) {
  constexpr int WATCHED_MAX = 32;
  pollfd all[8 + PUMP_MAX_SOURCES + WATCHED_MAX + 1];
  if (n < 0 || n > 8) n = n < 0 ? 0 : 8;
  for (int i = 0; i < n; ++i) {
    all[i] = fds[i];
    all[i].revents = 0;
  }
  int count = n;
  for (int i = 0; i < g_source_count; ++i) {
    if (g_source_fds[i] >= 0) all[count++] = pollfd{g_source_fds[i], POLLIN, 0};
  }
  const int watched_from = count;
  for (int i = 0; i < g_watch_count; ++i) {
    count += g_watches[i](all + count, WATCHED_MAX - (count - watched_from));
  }
  const int pipe_at = count;
  if (g_signal_pipe[0] >= 0) all[count++] = pollfd{g_signal_pipe[0], POLLIN, 0};
  // A signal that came before the poll already set its flag: do not sleep.
  const int r = ::poll(all, static_cast<nfds_t>(count), g_pump_signalled != 0 ? 0 : timeout_ms);
  if (pipe_at < count && (all[pipe_at].revents & POLLIN)) {
    char drain[64];
    while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  int own = 0;
  for (int i = 0; i < n; ++i) {
    fds[i].revents = all[i].revents;
    if (all[i].revents != 0) ++own;
  }
  if (r != 0) sys_pump_messages();
  return own;
}

void sys_pump_unregister_all() {
  g_source_count = 0;
  g_watch_count = 0;
}

void sys_pump_take_signals() {
  ++g_pump_runs;
  const int bits = __atomic_exchange_n(const_cast<sig_atomic_t*>(&g_pump_signalled), 0, __ATOMIC_SEQ_CST);
  if (bits & PUMP_SIGNAL_INTERRUPT) g_escape_pending = 1;
  if (bits & PUMP_SIGNAL_QUIT) sys_host_quit_request();
  if (g_quit_now && !g_pump_defer_quit) {
    g_quit_now = 0;
    g_vstack_top = g_vstack_base;
    exec_quit_session();
  }
}

void sys_pump_messages() {
  g_pump_countdown = PUMP_POLL_INTERVAL;
  sys_pump_take_signals();
  for (int i = 0; i < g_source_count; ++i) g_sources[i]();
  sys_pump_take_signals();
}

void sys_pump_install_signals() {
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_signal_pipe[0] = g_signal_pipe[1] = -1;  // waits then rely on EINTR alone
  }
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = pump_on_interrupt;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = pump_on_quit;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Input on a descriptor in O_ASYNC mode (the terminal) and timers.
  sa.sa_handler = pump_on_event;
  sigaction(SIGIO, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
}

void exec_reset_statement() {
  g_stmt_separator_seen = 0;
  if (g_item_resume_opcode == 0) g_item_resume_set = 0;
  g_item_saved_pos = nullptr;
  if (g_cur_device != nullptr) chan_table_op(2);
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  g_vstack_top = g_vstack_base;
  g_round_skipped = 0;
  if (g_temp_array_slot != 0) {
    uint32_t b = var_slot_entry(g_temp_array_slot);
    if (b != 0) {
      g_var_alloc_mode = VAR_FREE_BLOCK;
      g_var_alloc_release = 1;
      g_var_alloc_block = b;
      var_alloc();
      g_var_alloc_release = 0;
    }
    g_temp_array_slot = 0;
  }
  if (g_heap_free != 0 &&
      (g_strarea_limit - g_strarea_top < g_heap_free || g_heap_free > g_heap_gc_threshold)) {
    var_compact(1);
  }
  if (g_retry_opcode_kept && !g_step_mode) {
    g_retry_opcode_kept = 0;
  } else if (g_stmt_opcode != g_item_resume_opcode) {
    g_stmt_opcode = 0;
  }
  g_channel_no = 0;
  exec_reset_options();
}

void exec_main_loop(int mode) {
  if (mode == MAIN_LOOP_RUN || mode == MAIN_LOOP_RESUME) {
    if (mode == MAIN_LOOP_RESUME) exec_select_error_branch();
    run_statements();
    return;
  }
  DecodeState st;
  int end = exec_decode_list(mode, &st);
  g_eval_impure = st.impure ? 1 : 0;
  if (end == DECODE_GUARDED) return;
  // An operand list evaluated for another subsystem ends at its end byte;
  // one that ended the line instead (a jump, 0xF5) is damaged code, and
  // its caller would go on from no position.
  if (end == DECODE_LINE_DONE) {
    err_raise(30);
    return;
  }
  raise_list_errors(st, end);
}
