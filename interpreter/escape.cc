// ESCAPE at the top of the statement cycle, the escape conditions
// (ESCAPEWHEN, GLOBALESCAPEWHEN) and the console entry messages.
#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/console.h"
#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/flow.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "interpreter/stmt_copy.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"


uint8_t* g_global_escape_fired = nullptr;
uint8_t* g_global_escape_text = nullptr;
uint32_t g_global_escape_text_len = 0;
uint8_t g_escape_condition_kind = 0;

namespace {

constexpr uint8_t OP_EXIT = 0x07, OP_END = 0x34, OP_IF_PLAIN = 0x48, OP_IF = 0x58;

// A resume position: line and statement offset (-1: the line after).
struct Resume {
  uint16_t line;
  int32_t stmt;
};

// Where a statement that just ran continues: after it, or the next line
// when it ended its line; a pending branch keeps its target.
Resume after_current() {
  if (g_branch_pending) return {g_next_line_no, g_next_stmt_offset};
  if (g_code_ptr == nullptr || g_code_ptr[-1] == CODE_END_OF_LINE || g_code_ptr[-1] == CODE_ELSE) {
    return {g_line_no, -1};
  }
  return {g_line_no, static_cast<int32_t>(g_code_ptr - (g_cur_program + g_line_offset))};
}

// Evaluates the condition code at `code` guarded: true only when it ran
// without error to a true value.
bool condition_true(uint8_t* code) {
  uint8_t* saved_ptr = g_code_ptr;
  uint32_t saved_stmt = g_stmt_offset;
  uint8_t saved_sep = g_stmt_separator_seen;
  uint8_t saved_opcode = g_stmt_opcode;
  ValueCell* saved_top = g_vstack_top;
  ValueCell* z = g_vstack_base - 1;
  val_set_int(z, 0);
  g_vstack_top = z;
  g_code_ptr = code;
  bool result = false;
  {
    ErrGuard guard;
    exec_main_loop(MAIN_LOOP_EVALUATE_GUARDED);
    if (!guard.failed() && g_vstack_top < z) {
      const ValueCell* c = g_vstack_top;
      result = c->kind != VALUE_INT || val_int(c) != 0;
    }
  }
  g_code_ptr = saved_ptr;
  g_stmt_offset = saved_stmt;
  g_stmt_separator_seen = saved_sep;
  g_stmt_opcode = saved_opcode;
  g_vstack_top = saved_top;
  return result;
}

void fire(uint8_t kind) {
  g_enter_console = 1;
  g_program_stopped = 0;
  g_escape_condition_kind = kind;
  if (g_item_resume_set) {
    g_item_resume_opcode = g_stmt_opcode;
    g_item_saved_pos = g_item_resume_pos;
  }
  if (g_stmt_opcode == OP_IF || g_stmt_opcode == OP_IF_PLAIN || g_stmt_opcode == OP_EXIT ||
      g_stmt_opcode == OP_END) {
    if (g_code_ptr != nullptr) {
      g_next_line_no = g_line_no;
      g_next_stmt_offset = static_cast<int32_t>(g_code_ptr - (g_cur_program + g_line_offset));
    }
  } else if (!g_branch_pending) {
    Resume r = after_current();
    g_next_line_no = r.line;
    g_next_stmt_offset = r.stmt;
  }
}

void free_block(uint8_t*& p) {
  if (p != nullptr) mem_free(p);
  p = nullptr;
}

// Keeps the listed text of a GLOBALESCAPEWHEN statement (the ListedLine
// without its 3-byte header) when the lister can give it.
void keep_listed_text(const uint8_t* code, uint32_t n) {
  ErrGuard guard;
  ValueCell* saved_top = g_vstack_top;
  uint32_t saved_str = g_strarea_top;
  uint8_t* dst = val_string_reserve(n + 3);
  if (dst != nullptr && !guard.failed()) {
    dst[0] = static_cast<uint8_t>(g_line_no >> 8);
    dst[1] = static_cast<uint8_t>(g_line_no);
    std::memcpy(dst + 2, code, n);
    dst[1 + n] = CODE_END_OF_LINE;
    ValueCell* cell = g_vstack_top - 1;
    val_set_int(cell, 0);
    val_string_commit(cell, n + 2);
    g_vstack_top = cell;
    ValueCell* img = stmt_attach_names(cell, nullptr, 0, 0);
    if (!guard.failed()) img = lst_list_statement(img);
    if (!guard.failed() && img->kind == VALUE_STRING && val_string_len(img) > 3) {
      uint32_t len = val_string_len(img) - 3;
      g_global_escape_text = static_cast<uint8_t*>(mem_alloc(len));
      if (g_global_escape_text != nullptr) {
        std::memcpy(g_global_escape_text, val_string_bytes(img) + 3, len);
        g_global_escape_text_len = len;
      }
    }
  }
  g_vstack_top = saved_top;
  g_strarea_top = saved_str;
}

// A program condition that fired after the last statement of a line stops
// the program before the next line: the statement to show is that line's
// first one, not the bytes behind the finished line. False when the
// condition fired inside a line.
bool show_next_line_statement() {
  if (g_code_ptr == nullptr || g_cur_program == nullptr || g_line_no == 0) return false;
  if (g_code_ptr[-1] != CODE_END_OF_LINE) return false;
  uint32_t header = 0;
  const uint32_t length = prog_record_length(g_cur_program + g_line_offset, &header);
  const uint32_t next = g_line_offset + length;
  if (length == 0 || next + 3 > prog_header(g_cur_program)->used_end) return false;
  if (prog_record_length(g_cur_program + next, &header) == 0) return false;
  dbg_trace_statement_in(g_trace_channel, g_cur_program, prog_record_line(g_cur_program + next), header, next, 0, 0);
  return true;
}

}  // namespace

void exec_escape_conditions_run() {
  if (g_cur_program != nullptr) {
    ProgramHeader* h = prog_header(g_cur_program);
    if (h->escape_line != 0) {
      uint32_t lo = 0;
      {
        ErrGuard guard;
        lo = prog_find_line(h->escape_line);
        if (guard.failed() || g_result_is_error) lo = 0;
      }
      if (lo != 0 && condition_true(g_cur_program + lo + h->escape_offset)) {
        // The evaluation may bind names and so move the record.
        prog_header(g_cur_program)->escape_line = 0;
        fire(1);
        return;
      }
    }
  }
  if (g_global_escape_code != nullptr && condition_true(g_global_escape_code + 4)) {
    free_block(g_global_escape_fired);
    g_global_escape_fired = g_global_escape_code;
    g_global_escape_code = nullptr;
    fire(2);
  }
}

void exec_take_escape_run() {
  static const uint8_t kEcho[] = {0x1B, '3', 0x08};
  g_con_escape_echo(kEcho, sizeof kEcho);
  if (g_quit_requested) {
    // The quit box decides: 'N' drops the request and this escape, 'Y'
    // ends the session, a DEBUG= program is called next.
    g_escape_pending = 0;
    con_quit_dialog();
    return;
  }
  if (g_item_resume_set) {
    g_item_resume_opcode = g_stmt_opcode;
    g_item_saved_pos = g_item_resume_pos;
  }
  g_debug_stopped = 1;
  g_stopped_by_escape = 1;
  g_escape_pending = 0;
  if (!g_trace_full) g_trace_resync = 1;
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
  uint8_t rerun = g_escape_rerun;
  g_escape_rerun = 0;

  Resume resume{g_line_no, static_cast<int32_t>(g_stmt_offset)};
  bool resume_set = false;
  if (g_ctl_top != 0 && ctl_top_kind() == CTL_IOLIST) {
    exec_pop_control_frame();
    resume_set = true;  // the interrupted statement runs again
  }
  if (g_in_called_program && g_setesc_line == 0 && !g_prm_editpublics) {
    err_raise(39);
    return;
  }
  if (!resume_set && !g_console_mode && g_line_no == 0 && g_execute_return) {
    // The direct statement of EXECUTE: the console overwrites line 0, so
    // the program goes on after the EXECUTE statement in its own line.
    exec_restore_execute_position();
    resume = {g_next_line_no, g_next_stmt_offset};
    resume_set = true;
  }
  if (!resume_set && !g_console_mode) {
    if (g_branch_pending) {
      if (!g_prm_short_error) resume = {g_next_line_no, g_next_stmt_offset};
    } else if (g_code_ptr == nullptr || g_code_ptr[-1] == CODE_END_OF_LINE) {
      resume = {g_line_no, g_prm_short_error ? 0 : -1};
    } else if (!rerun) {
      resume = {g_line_no, static_cast<int32_t>(g_code_ptr - (g_cur_program + g_line_offset))};
    }
  }
  if (g_setesc_line != 0 && g_escape_enabled) {
    uint32_t f = exec_push_control_frame(CTL_SETESC);
    if (f == 0) {
      err_raise(34);
      return;
    }
    ctl_set_u16(f + CTL_SETESC_LINE, resume.line);
    ctl_set_u32(f + CTL_SETESC_STMT, static_cast<uint32_t>(resume.stmt));
    int32_t target = g_setesc_line;
    uint16_t line = target < 0 ? exec_label_line(static_cast<uint32_t>(-target)) : static_cast<uint16_t>(target);
    if (line == 0) {
      err_raise(21);
      return;
    }
    g_next_line_no = line;
    g_next_stmt_offset = 0;
    g_branch_pending = 1;
    g_code_ptr = nullptr;
    return;
  }
  g_next_line_no = resume.line;
  g_next_stmt_offset = resume.stmt;
  if (exec_escape_prompt(0) == 0 && !g_enter_console) {
    // The escape is ignored: the program goes on where it was.
    g_branch_pending = 1;
    g_code_ptr = nullptr;
    return;
  }
  g_enter_console = 1;
  g_branch_pending = 0;
  g_program_stopped = 1;
  if (!g_step_mode) {
    g_opt_tbl = 0;
    if (g_prm_short_error) {
      ErrGuard guard;
      dbg_trace_statement();
    } else if (g_line_no != 0) {
      dbg_show_line(g_line_no);
    }
  }
}

void exec_console_entry_run() {
  if (g_escape_condition_kind != 0) {
    con_print_mnemonic("LF");
    con_print(">>ESCAPE CONDITION ENCOUNTERED<<");
    con_print_mnemonic("LF");
    if (g_escape_condition_kind == 2) {
      if (g_global_escape_text != nullptr && g_global_escape_text_len > 6) {
        con_print(g_global_escape_text + 6, g_global_escape_text_len - 6);
      }
      con_print_mnemonic("LF");
    } else {
      ErrGuard guard;
      if (!show_next_line_statement()) dbg_trace_statement();
    }
    g_escape_condition_kind = 0;
  }
  if (!g_step_mode && (g_trace_live.display_flags & TRACE_DISPLAY_NO_READY) == 0) {
    con_print_mnemonic("LF");
    con_print("READY");
    con_print_mnemonic("LF");
  }
}

ValueCell* verb_escapewhen(ValueCell* top) {
  if (g_stmt_opcode == 0x7B) {
    if (g_console_mode) {
      err_raise(45);
      return top;
    }
    ProgramHeader* h = prog_header(g_cur_program);
    h->escape_line = g_line_no;
    h->escape_offset = g_stmt_offset + 2;
  } else {
    uint8_t* start = g_cur_program + g_line_offset + g_stmt_offset;
    uint8_t* end = g_code_ptr != nullptr ? g_code_ptr : start;
    uint32_t n = static_cast<uint32_t>(end - start);
    // The copy ends with the byte that ended the condition list.
    uint8_t* block = static_cast<uint8_t*>(mem_alloc(n + 2));
    if (block == nullptr) {
      err_raise(33);
      return top;
    }
    block[0] = block[1] = 0;
    std::memcpy(block + 2, start, n);
    if (g_global_escape_code != nullptr) mem_free(g_global_escape_code);
    g_global_escape_code = block;
    free_block(g_global_escape_text);
    g_global_escape_text_len = 0;
    keep_listed_text(start, n);
  }
  if (g_program_changed) prog_restore_next_opcodes();
  g_trace_resync = 0;
  return top;
}

ValueCell* verb_endescapewhen(ValueCell* top) {
  free_block(g_global_escape_code);
  free_block(g_global_escape_fired);
  free_block(g_global_escape_text);
  g_global_escape_text_len = 0;
  return top;
}
