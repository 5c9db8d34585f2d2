// The recovery point, the error branch, the exception prompt and program,
// and the statements of the error state.
#include "interpreter/recovery.h"
#include "interpreter/trace.h"

#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/flow.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_listing.h"
#include "interpreter/sysvalues.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "interpreter/stmt_copy.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/values.h"

uint32_t g_erc_value = 0;
int32_t g_seterr_line = 0;
int32_t g_seterr_saved_line = 0;
uint8_t g_seterr_off = 0;
uint32_t g_seterc_value = 0;
int32_t g_setesc_line = 0;
uint8_t g_escape_enabled = 1;
uint16_t g_failing_line = 0;
uint32_t g_failing_stmt_offset = 0;
uint8_t g_failing_opcode = 0;
uint16_t g_failing_channel = 0;
uint8_t g_stopped_by_escape = 0;
uint8_t g_debug_stopped = 0;
char g_exception_program[65] = "";
uint8_t g_exception_locked = 0;
uint8_t g_exception_status[EXCEPTION_STATUS_SIZE + 1 + 64];
uint8_t g_prm_short_error = 0;
uint8_t g_prm_editpublics = 0;

namespace {

constexpr uint8_t OP_RUN = 0x04, OP_CALL = 0x05, OP_READ = 0x2A, OP_EXTRACT = 0x2B, OP_FIND = 0x2C,
                  OP_READRECORD = 0x4B, OP_EXTRACTRECORD = 0x4C, OP_FINDRECORD = 0x4D, OP_DIM = 0x41,
                  OP_LET = 0x49, OP_IF = 0x58, OP_IF_PLAIN = 0x48, OP_WHILE = 0x67;

// Lists a line through the program lister; a lister that is not installed
// (or fails) lists nothing, so that the error path never loops.
void list_line_default(uint16_t line) {
  ErrGuard guard;
  exec_list_lines(line, 0);
}

void call_return_default(int) { err_raise(ERR_NOT_AVAILABLE); }

void clear_clause_words() { g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0; }

// The statement offset of the failing statement: the next item of a LET or
// DIM when its earlier items are done.
uint32_t failing_offset() {
  if (g_item_resume_set && g_item_resume_pos != nullptr && g_cur_program != nullptr && g_line_offset != 0) {
    const uint8_t* rec = g_cur_program + g_line_offset;
    uint32_t header = 0;
    const uint32_t len = prog_record_length(rec, &header);
    if (g_item_resume_pos > rec && g_item_resume_pos < rec + len) {
      return static_cast<uint32_t>(g_item_resume_pos - rec);
    }
  }
  return g_stmt_offset;
}

void record_failing(bool with_offset_as_stmt) {
  g_failing_line = g_line_no;
  if (g_channel_no != 0) g_failing_channel = g_channel_no;
  if (!(g_stmt_opcode == OP_RUN && g_step_mode)) g_failing_opcode = g_stmt_opcode;
  g_failing_stmt_offset = failing_offset();
  if (with_offset_as_stmt) g_stmt_offset = g_failing_stmt_offset;
}

// The statement list after the failing statement: the position after the
// next statement or item separator (after an IF's blocks for an IF), as a
// branch; the next line when there is none.
void continue_after_failing() {
  uint8_t* rec = g_cur_program + g_line_offset;
  uint32_t header = 0;
  uint32_t len = prog_record_length(rec, &header);
  uint8_t* start = rec + failing_offset();
  int flag = 0;
  bool is_if = g_stmt_opcode == OP_IF || g_stmt_opcode == OP_IF_PLAIN;
  uint8_t* sep = len == 0 ? nullptr : stmt_next_ref(start, rec + len, &flag, is_if ? REF_AFTER_IF : REF_SEPARATOR);
  if (is_if && sep != nullptr && *sep == CODE_END_OF_LINE) sep = nullptr;
  g_next_line_no = g_line_no;
  if (sep == nullptr) {
    g_next_stmt_offset = -1;
  } else {
    g_next_stmt_offset = static_cast<int32_t>(sep + 1 - rec);
    if (*sep == CODE_ITEM_SEPARATOR) {
      // The next item runs under the statement's own opcode.
      g_retry_opcode_kept = 1;
    }
  }
  g_branch_pending = 1;
  g_code_ptr = nullptr;
}

// WHILE whose condition failed with an ERC value: the loop is left as if
// the condition were false.
void leave_failed_while() {
  uint8_t* rec = g_cur_program + g_line_offset;
  uint32_t header = 0;
  uint32_t len = prog_record_length(rec, &header);
  int flag = 0;
  uint8_t* sep = stmt_next_ref(rec + g_stmt_offset + 2, rec + len, &flag, REF_SEPARATOR);
  if (sep == nullptr) {
    sep = rec + g_stmt_offset;
    while (*sep != CODE_END_OF_LINE) ++sep;
  }
  g_code_ptr = sep + 1;
  ValueCell* z = g_vstack_base - 1;
  val_set_int(z, 0);
  g_vstack_top = z;
  uint8_t resync = g_trace_resync;
  g_trace_resync = 0;  // the move must arrive as a branch: the fetch comes next
  verb_while(z);
  g_trace_resync = resync;
  g_vstack_top = g_vstack_base;
}

// Whether the program's own name is the exception program's.
bool running_exception_program() {
  if (g_cur_program == nullptr) return false;
  const uint8_t* name = g_cur_program + prog_header(g_cur_program)->name_block_offset + 3;
  size_t n = std::strlen(g_exception_program);
  const char* ex = g_exception_program[0] == '.' ? g_exception_program + 1 : g_exception_program;
  if (ex != g_exception_program) --n;
  size_t len = 8;
  while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == 0)) --len;
  return len == n && std::memcmp(name, ex, n) == 0;
}

enum class Answer { kReadError, kOther, kValue };

// One answer of a prompt: a read error is told apart from a bad answer, so
// that a console without input cannot keep the prompt asking for ever.
Answer read_answer(int* value) {
  uint8_t buf[256];
  int n = g_con_read_line(buf, sizeof buf);
  if (n == CON_READ_TOO_LONG) return Answer::kOther;
  if (n < 0) return Answer::kReadError;
  if (n > 1) return Answer::kOther;
  *value = n == 0 ? 0 : buf[0];
  return Answer::kValue;
}

void trace_on(bool clear_screen) {
  g_trace_full = 1;
  g_trace_resync = 0;
  prog_restore_next_opcodes();
  if (clear_screen) {
    con_cursor_to(0, 0);
    con_print_mnemonic("CS");
  }
}

}  // namespace

// An error without a branch in the direct statement EXECUTE ran (work line
// 0) must stop on the program line that held EXECUTE, not on line 0: the
// console then lists that line, and RUN continues after EXECUTE. EXECUTE
// left its line in g_next_line_no and, in the program header's resume
// word, the offset of the byte that ended it (-1: go on with the next line).
void exec_restore_execute_position() {
  const int32_t word = static_cast<int32_t>(prog_header(g_cur_program)->saved_stmt_offset);
  const uint16_t line = g_next_line_no;
  const uint32_t off = prog_find_line(line);
  int32_t resume = -1;
  if (off != 0 && word >= 0) {
    // The word names the separator that ended EXECUTE; anything else there
    // means the line is not the one EXECUTE ran in: start it from the top.
    uint32_t header = 0;
    const uint32_t len = prog_record_length(g_cur_program + off, &header);
    const uint32_t at = static_cast<uint32_t>(word);
    const uint8_t end = at >= header && at < len ? g_cur_program[off + at] : 0;
    if (end == CODE_SEPARATOR || end == CODE_INNER_SEPARATOR) {
      resume = word + 1;
    } else if (end != CODE_END_OF_LINE) {
      resume = 0;
    }
  }
  g_line_no = line;
  g_line_offset = off;
  g_stmt_offset = resume > 0 ? static_cast<uint32_t>(resume) : 0;
  g_code_ptr = nullptr;
  g_next_line_no = line;
  g_next_stmt_offset = resume;
}

namespace {

// The exception status record as the session starts: 32 blanks and the
// zero that ends what TSM returns.
void exception_status_clear() {
  std::memset(g_exception_status, ' ', EXCEPTION_STATUS_SIZE);
  std::memset(g_exception_status + EXCEPTION_STATUS_SIZE, 0, sizeof g_exception_status - EXCEPTION_STATUS_SIZE);
}

// Static storage is zero before this runs: TSM reads blanks from the start.
const bool s_exception_status_blank = (exception_status_clear(), true);

}  // namespace

void (*dbg_show_line)(uint16_t) = list_line_default;
void (*exec_call_return)(int) = call_return_default;

void exec_error_state_reset() {
  g_erc_value = 0;
  g_seterr_line = g_seterr_saved_line = 0;
  g_seterr_off = 0;
  g_seterc_value = 0;
  g_setesc_line = 0;
  g_escape_enabled = 1;
  g_failing_line = 0;
  g_failing_stmt_offset = 0;
  g_failing_opcode = 0;
  g_failing_channel = 0;
  g_stopped_by_escape = 0;
  g_escape_rerun = 0;
  g_debug_stopped = 0;
  g_last_error = 0;
  g_escape_condition_kind = 0;
  g_exception_program[0] = 0;
  g_exception_locked = 0;
  exception_status_clear();
  dbg_show_line = list_line_default;
  exec_call_return = call_return_default;
}

void exec_recovery_point() {
  int mode = MAIN_LOOP_RUN;
  for (;;) {
    try {
      exec_main_loop(mode);
      return;
    } catch (const BasicError& e) {
      g_err_guard = 0;
      if (e.number == ERR_RESTART) {
        g_last_error = 0;
        mode = MAIN_LOOP_RUN;
        continue;
      }
      g_last_error = e.number == ERR_ZERO_CARRIER ? 0 : e.number;
      g_precision = g_default_precision;
      mode = MAIN_LOOP_RESUME;
    }
  }
}

void err_show_error(int n) {
  con_print_mnemonic("LF");
  con_print("!ERROR=");
  int16_t shown = static_cast<int16_t>(n);
  con_print_number(shown);
  const char* text = err_message_text(shown);
  if (text != nullptr) {
    con_print("  (");
    con_print(text);
    con_print(")");
  }
  con_print_mnemonic("LF");
}

void exec_select_error_branch_run() {
  const int err = g_last_error;
  // Whether the failing statement is the direct statement of an EXECUTE,
  // taken before the flag that tells is dropped below.
  const bool executed_direct = g_execute_return != 0 && g_line_no == 0 && g_cur_program != nullptr;
  // 1.
  sys_pump_messages();
  g_rerun_statement = 0;
  if (g_resume_opcode != 0) {
    g_stmt_opcode = g_resume_opcode;
    g_resume_opcode = 0;
  }
  // 2. An escape condition that fires now takes the place of the branch.
  if (g_global_escape_code != nullptr || (g_cur_program != nullptr && prog_header(g_cur_program)->escape_line != 0)) {
    exec_escape_conditions_run();
    if (g_enter_console && g_escape_condition_kind != 0) return;
  }
  // 3.
  g_debug_stopped = 1;
  g_io_status = 0;
  if (g_stmt_opcode != OP_DIM && g_stmt_opcode != OP_LET && g_item_resume_opcode == 0) g_item_resume_set = 0;
  g_execute_return = 0;
  // 4.
  if (err == 26 && (g_stmt_opcode == OP_READ || g_stmt_opcode == OP_EXTRACT || g_stmt_opcode == OP_FIND ||
                    g_stmt_opcode == OP_READRECORD || g_stmt_opcode == OP_EXTRACTRECORD ||
                    g_stmt_opcode == OP_FINDRECORD)) {
    g_cur_device = nullptr;
  } else if (g_cur_device != nullptr) {
    chan_table_op(2);
  }
  // 5.
  exec_pop_iolist_frames();
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  // 6.
  if (g_enter_console && (err == 30 || err == 33)) {
    clear_clause_words();
    uint8_t digits[5];
    con_put_number5(g_line_no, digits);
    con_print(digits, 5);
    con_print_mnemonic("LF");
    return;
  }
  bool target_taken = false;
  if (!g_console_mode) {
    bool silent_end = err == -5;
    // 7.2 ERC.
    int32_t erc = 0;
    if (!silent_end) {
      erc = g_opt_erc_fn != 0 ? g_opt_erc_fn : g_opt_erc_stmt != 0 ? g_opt_erc_stmt : static_cast<int32_t>(g_seterc_value);
    }
    if (erc != 0 && g_cur_program != nullptr) {
      g_erc_value = static_cast<uint32_t>(erc);
      clear_clause_words();
      g_failing_line = g_line_no;
      g_failing_opcode = g_stmt_opcode;
      if (g_channel_no != 0) g_failing_channel = g_channel_no;
      g_failing_stmt_offset = failing_offset();
      if (g_stmt_opcode == OP_WHILE) {
        leave_failed_while();
      } else {
        continue_after_failing();
      }
      return;
    }
    // 7.3 The branch target.
    int32_t target = 0;
    bool from_clause = false;
    if (!silent_end) {
      if (g_opt_err_line_fn != 0) {
        target = g_opt_err_line_fn;
        from_clause = true;
      } else if (g_opt_err_line != 0) {
        target = g_opt_err_line;
        from_clause = true;
      } else if (!g_seterr_off && g_seterr_line != 0) {
        target = g_seterr_line;
        g_seterr_saved_line = g_seterr_line;
        g_seterr_line = 0;
      }
    }
    clear_clause_words();
    if (target < 0) target = exec_label_line(static_cast<uint32_t>(-target));
    if (target != 0) {
      // 7.4
      if (!(from_clause && target == g_line_no)) record_failing(true);
      g_next_line_no = static_cast<uint16_t>(target);
      g_next_stmt_offset = 0;
      g_item_resume_set = 0;
      g_item_resume_opcode = 0;
      g_branch_pending = 1;
      g_code_ptr = nullptr;
      target_taken = true;
    } else if (g_in_called_program && (!g_prm_editpublics || silent_end || g_stmt_opcode == 0x74)) {
      // 7.5 The caller's CALL raises the same error.
      exec_call_return(err);
      return;
    } else if (!silent_end) {
      // 7.6
      if (exec_escape_prompt(1) == 0) {
        g_enter_console = 1;
        if (executed_direct) exec_restore_execute_position();
      }
    } else {
      g_enter_console = 1;
    }
  }
  // 8.
  if (g_console_mode || (g_enter_console && !target_taken)) {
    if (err == -5) {
      g_vstack_top = g_token_handlers[0x34](g_vstack_base);
    } else if (g_in_called_program && g_stopped_by_escape) {
      g_stopped_by_escape = 0;
      g_last_error = 0;
    } else {
      err_show_error(err);
    }
    if (g_enter_console && !g_console_mode) {
      // RUN goes on with the statement that failed, wherever the loop's
      // continue point stood before it (a branch or an EXECUTE elsewhere).
      if (!executed_direct && g_line_no != 0) {
        g_next_line_no = g_line_no;
        g_next_stmt_offset = static_cast<int32_t>(g_stmt_offset);
      }
      g_program_stopped = 0;
    }
    if (g_enter_console) {
      g_failing_line = g_line_no;
      g_failing_stmt_offset = g_stmt_offset;
      g_failing_opcode = g_stmt_opcode;
      g_seterr_saved_line = 0;
      if (g_channel_no != 0) g_failing_channel = g_channel_no;
      if (g_prm_short_error || g_step_mode) {
        // The failing statement itself: the code position has moved on
        // into or past it, so the copy starts at the statement's offset.
        ErrGuard guard;
        if (g_line_no != 0) dbg_trace_statement_current(g_trace_channel, 0);
      } else if (g_line_no != 0) {
        dbg_show_line(g_line_no);
      }
      g_step_mode = 0;
    }
  }
  // 9. The EXECUTE mark goes with the error.
  if (g_cur_program != nullptr) prog_header(g_cur_program)->saved_stmt_offset = 0;
  if (g_step_mode) {
    g_enter_console = 1;
    if (!target_taken) g_step_mode = 0;
  }
}

int exec_escape_prompt(int kind) {
  if (g_exception_program[0] == 0 || running_exception_program()) {
    g_enter_console = 1;
    return 0;
  }
  for (;;) {
    con_cursor_to(0, 22);
    con_print_mnemonic("CL");
    con_print(kind == 1 ? "PROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. "
                        : "ESCAPE REQUESTED, RETURN TO IGNORE ESCAPE. ");
    int a = 0;
    Answer got = read_answer(&a);
    if (g_escape_pending) {
      g_escape_pending = 0;
      if (!g_trace_full) g_trace_resync = 1;
      continue;
    }
    if (got == Answer::kReadError) {
      // No console input: an error stops at the console, an ESCAPE is ignored.
      if (kind == 1) g_enter_console = 1;
      return kind == 1 ? 1 : 0;
    }
    if (got == Answer::kOther) continue;
    if (kind == 1) {
      switch (a) {
        case 0:
          exec_run_exception_program(1);
          g_trace_full = 0;
          if (!g_escape_pending) g_trace_resync = 1;
          return 1;
        case 'C':
        case 'c':
          if (g_exception_locked) continue;
          g_enter_console = 1;
          return 1;
        case 'R':
        case 'r':
          g_next_line_no = g_line_no;
          g_next_stmt_offset = -1;
          g_branch_pending = 1;
          g_code_ptr = nullptr;
          return 1;
        case 'T':
        case 't':
          if (g_exception_locked) continue;
          trace_on(true);
          return 1;
        default: continue;
      }
    }
    switch (a) {
      case 0:
        con_cursor_to(0, 22);
        con_print_mnemonic("CL");
        return 0;
      case 'C':
      case 'c':
        if (g_exception_locked) continue;
        g_enter_console = 1;
        return 1;
      case 'E':
      case 'e': exec_run_exception_program(0); return 0;
      case 'T':
      case 't':
        if (g_exception_locked) continue;
        trace_on(false);
        return 0;
      default: continue;
    }
  }
}

void exec_run_exception_program(int kind) {
  uint8_t* r = g_exception_status;
  exception_status_clear();
  r[0] = kind == 1 ? '0' : '1';
  if (g_cur_program != nullptr) {
    // The first 8 characters in bytes 1-8, the rest after the record's zero.
    const std::string name = sys_current_program_name();
    const size_t n = name.size() < PROGRAM_NAME_MAX ? name.size() : PROGRAM_NAME_MAX;
    for (size_t i = 0; i < n && i < 8; ++i) r[1 + i] = static_cast<uint8_t>(name[i]);
    if (n > 8) std::memcpy(r + EXCEPTION_STATUS_SIZE + 1, name.data() + 8, n - 8);
  }
  con_put_number5(g_line_no, r + 17);
  con_put_number5(static_cast<uint16_t>(g_last_error), r + 22);
  con_put_number5(g_os_errno, r + 27);
  exec_reset_statement();
  bool call = g_exception_program[0] == '.';
  const char* name = call ? g_exception_program + 1 : g_exception_program;
  uint32_t n = static_cast<uint32_t>(std::strlen(name));
  if (g_strarea_limit - g_strarea_top < n) {
    err_raise(33);
    return;
  }
  ValueCell* cell = g_vstack_base - 1;
  val_set_int(cell, 0);
  val_set_string(cell, name, n);
  g_vstack_top = cell;
  g_stmt_opcode = call ? OP_CALL : OP_RUN;
  g_enter_console = 1;
  g_rerun_statement = 1;
  g_vstack_top = g_token_handlers[g_stmt_opcode](cell);
  g_enter_console = 0;
}

// ---- statements ---------------------------------------------------------------------

ValueCell* verb_seterr(ValueCell* top) {
  int32_t v = val_int(top);
  if (top->kind != VALUE_INT || v > 65534) {
    err_raise(21);
    return top + 1;
  }
  if (g_stmt_opcode == 0x39) {
    g_setesc_line = v;
  } else {
    g_seterr_line = g_seterr_saved_line = v;
  }
  return top + 1;
}

ValueCell* verb_seterr_switch(ValueCell* top) {
  g_seterr_off = g_stmt_opcode == 0x89 ? 1 : 0;
  return top;
}

ValueCell* verb_seterc(ValueCell* top) {
  if (top->kind != VALUE_INT) {
    err_raise(41);
    return top + 1;
  }
  g_seterc_value = static_cast<uint32_t>(val_int(top));
  return top + 1;
}

ValueCell* verb_clearerc(ValueCell* top) {
  g_erc_value = 0;
  return top;
}

ValueCell* verb_retry(ValueCell* top) {
  if (g_console_mode) {
    err_raise(45);
    return top;
  }
  if (g_failing_line == 0) {
    err_raise(27);
    return top;
  }
  g_stmt_opcode = g_failing_opcode;
  g_failing_opcode = 0;
  g_next_line_no = g_failing_line;
  if (g_step_mode) g_line_no = g_failing_line;
  g_next_stmt_offset = static_cast<int32_t>(g_failing_stmt_offset);
  g_failing_line = 0;
  g_failing_stmt_offset = 0;
  if (g_seterr_line == 0 && g_seterr_saved_line != 0) {
    g_seterr_line = g_seterr_saved_line;
    g_seterr_saved_line = 0;
  }
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  g_retry_opcode_kept = 1;
  return top;
}

ValueCell* verb_escon(ValueCell* top) {
  g_escape_enabled = 1;
  return top;
}

ValueCell* verb_escoff(ValueCell* top) {
  g_escape_enabled = 0;
  return top;
}

ValueCell* verb_escape(ValueCell* top) {
  if (g_strarea_limit - g_strarea_top < 16) {
    err_raise(33);
    return top;
  }
  uint16_t line;
  if (!g_console_mode) {
    g_enter_console = 1;
    g_program_stopped = 1;
    // The console's "." and ";" show the line again before going on.
    trace_set_display_flags(TRACE_DISPLAY_ESCAPE_STMT);
    if (g_line_no == 0 && g_execute_return) {
      // ESCAPE run by EXECUTE stops after the EXECUTE statement.
      exec_restore_execute_position();
    } else {
      g_next_line_no = g_line_no;
      if (g_code_ptr == nullptr || g_code_ptr[-1] == CODE_END_OF_LINE) {
        g_next_stmt_offset = -1;
      } else {
        g_next_stmt_offset = static_cast<int32_t>(g_code_ptr - (g_cur_program + g_line_offset));
      }
    }
    line = g_line_no;
    // The program stops here: the rest of the line runs after RUN.
    g_code_ptr = nullptr;
  } else {
    line = g_next_line_no;
  }
  if (line != 0) dbg_show_line(line);
  g_step_mode = 0;
  return top;
}
