// The program-level statements: stopping and continuing programs, ending
// the session, clearing and resetting its state, precision, EXECUTE, WAIT
// and the hot-key binding.
#include "interpreter/program_verbs.h"
#include "interpreter/trace.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "interpreter/console.h"
#include "interpreter/call_level.h"
#include "interpreter/control_stack.h"
#include "interpreter/flow.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/program_cursor.h"
#include "interpreter/prm.h"
#include "interpreter/recovery.h"
#include "interpreter/task_id.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/values.h"

uint8_t g_hotkey_seq_len = 0;
uint8_t g_hotkey_seq[HOTKEY_SEQ_SIZE] = {};
// Setting either form zeroes g_hotkey_seq_len or this code for the other, so at most one form is
// bound at a time.
uint8_t g_hotkey_code = 0;
uint8_t g_hotkey_program[HOTKEY_PROGRAM_SIZE] = {};
int32_t g_ctl_value = 0;
uint8_t g_debug_call_pending = 0;
uint8_t g_prm_long_prompt = 0;
int g_release_exit_code = 0;

namespace {

constexpr uint8_t OP_RELEASE = 0x03, OP_EXIT = 0x07, OP_STOP = 0x33, OP_END = 0x34;

// The defaults raise an error instead of being null, so the statements can call these routes
// without testing them first.
void run_program_na(ValueCell*) { err_raise(ERR_NOT_AVAILABLE); }
void enter_params_na() { err_raise(ERR_NOT_AVAILABLE); }
void end_called_na(uint8_t, int) { err_raise(ERR_NOT_AVAILABLE); }
void exit_process(int code) { std::exit(code); }

// The value stack grows downwards: a top below the base means at least one operand, and a handler
// that returns g_vstack_base drops all of them.
bool has_operand(const ValueCell* top) { return top < g_vstack_base; }

// The program header's EXECUTE mark: the resume word of an EXECUTE that
// stored a direct statement.
void clear_execute_mark() {
  g_execute_return = 0;
  if (g_cur_program != nullptr) prog_header(g_cur_program)->saved_stmt_offset = 0;
}

// Offset of g_code_ptr from the current line record, or -1 when the code
// pointer is not inside it.
int64_t code_offset_in_line() {
  if (g_code_ptr == nullptr || g_cur_program == nullptr || g_line_offset == 0) return -1;
  return g_code_ptr - (g_cur_program + g_line_offset);
}

// Finds the current line again after the program record changed under it.
void relocate_current_line(int64_t code_offset) {
  // Reusing the old offset is right only if the current line's own record kept its content;
  // verb_execute ensures that by refusing to replace the running line.
  if (g_line_no == 0) {
    g_line_offset = prog_header(g_cur_program)->direct_stmt_offset;
  } else {
    ErrGuard guard;
    uint32_t off = prog_find_line(g_line_no);
    if (guard.failed() || g_result_is_error) return;
    g_line_offset = off;
  }
  if (code_offset >= 0) g_code_ptr = g_cur_program + g_line_offset + code_offset;
}

// RUN without a name goes on at the continue point only while it lies
// inside its line; otherwise at the start of that line (or the next one).
void check_continue_point() {
  if (g_next_stmt_offset <= 0 || g_cur_program == nullptr) return;
  ErrGuard guard;
  const uint32_t off = prog_find_line(g_next_line_no);
  uint32_t header = 0;
  const uint32_t len = guard.failed() ? 0 : prog_record_length(g_cur_program + off, &header);
  const auto at = static_cast<uint32_t>(g_next_stmt_offset);
  // The point must lie behind the record's header and before its end: with a header of 5 and a
  // length of 20, offsets 5 to 19 are kept. A failed lookup leaves len at 0 and so also resets the
  // point, together with the opcode to resume.
  if (len == 0 || prog_record_line(g_cur_program + off) != g_next_line_no || at < header || at >= len) {
    g_next_stmt_offset = 0;
    g_item_resume_opcode = 0;
  }
}

bool global_name(const uint8_t* name, uint32_t len) { return len > 0 && name[0] == ']'; }

// A block that holds a string or an array (kept for global names).
bool holds_string_or_array(uint16_t slot) {
  uint32_t b = var_slot_entry(slot);
  if (b == 0) return true;  // an array bound before its DIM
  uint16_t type = var_block_type(b);
  return type == VAR_STRING || type == VAR_NUM_ARRAY || type == VAR_STR_ARRAY;
}

// Frees a named variable and takes its slot and name away.
void release_named_slot(uint16_t slot) {
  // var_alloc takes its arguments from globals. A slot with a block is freed by block and its name
  // removed separately; a slot without one is released by slot number. g_var_alloc_release is
  // lowered again at once so that later calls do not inherit it.
  uint32_t b = var_slot_entry(slot);
  if (b != 0) {
    g_var_alloc_mode = VAR_FREE_BLOCK;
    g_var_alloc_block = b;
    g_var_alloc_release = 1;
    var_alloc();
    g_var_alloc_release = 0;
    var_name_remove(slot);
  } else {
    g_var_alloc_mode = VAR_RELEASE;
    g_var_alloc_type = VAR_STRING;
    g_var_alloc_name = slot;
    var_alloc();
  }
}

// Marks the slot of every bound name of the EXCEPT list at `p`; returns
// the position of the byte that ends the list (0xE7 or 0xF2).
uint8_t* mark_except_list(uint8_t* p) {
  const ProgramHeader* h = prog_header(g_cur_program);
  // Each item of the list starts with 0xF0; the first other byte ends the walk.
  while (*p == 0xF0) {
    ++p;
    if (*p == 0xA3 || *p == 0xA4) ++p;
    const uint8_t cls = *p;
    if (cls >= 0xC8 && cls <= 0xCF) {
      // Variable numbers count from 1 and reference entries take 4 bytes, so number 3 is the entry
      // at byte 8. Number 0 or one above the count is passed over without a mark.
      uint32_t index = stmt_var_number(p);
      if (index != 0 && index <= h->var_refs_count && h->var_refs_offset != 0) {
        uint8_t* entry = g_cur_program + h->var_refs_offset + 4 * (index - 1);
        uint16_t slot;
        std::memcpy(&slot, entry, 2);
        if (slot != 0) {
          // Bit 15 is the keep mark. var_clear strips it again, so the marked value must not be
          // used as a slot number in between.
          uint16_t marked = static_cast<uint16_t>(slot | 0x8000);
          prog_set_ref_slot(entry, marked);
          // The symbol-name table needs its own mark because var_clear walks it separately. In a
          // called program var_clear skips that table, and a mark set there would stay behind.
          if (!g_in_called_program) {
            uint32_t nt = g_var_names;
            uint32_t count = var_u32(nt + VAR_NT_COUNT);
            for (uint32_t k = 0; k < count; ++k) {
              uint32_t e = nt + VAR_NT_HEAD + 8 * k;
              if (var_u16(e) == slot) var_set_u16(e, marked);
            }
          }
        }
      }
      p += 3;
    } else {
      // Items that are not plain variable references are stepped over by their decoded length and
      // get no mark; a negative length is error 30.
      long n = stmt_operand_length(p, p + 16, READER_DECODER);
      if (n < 0) {
        err_raise(30);
        return p;
      }
      p += 1 + n;
    }
  }
  return p;
}

// Waits `hundredths` while the message pump runs, in slices short enough
// for ESCAPE and quit requests to be seen at once.
void wait_pumping(uint64_t hundredths) {
  const uint64_t slice_ms = 10;
  // One hundredth is 10 ms, exactly one slice: a wait of 25 makes 25 rounds, each followed by a
  // message pump.
  uint64_t left_ms = hundredths * 10;
  while (left_ms > 0) {
    uint64_t ms = left_ms < slice_ms ? left_ms : slice_ms;
    // With no descriptors poll is a plain sleep.
    poll(nullptr, 0, static_cast<int>(ms));
    left_ms -= ms;
    sys_pump_messages();
    // The rest of the wait is dropped without an error, and the caller finishes as if the time had
    // passed.
    if (g_escape_pending || g_quit_requested || g_hotkey_pending) return;
  }
}

void no_channels_to_close() {}
int no_close_method() { return 0; }

}  // namespace

void (*exec_run_program)(ValueCell*) = run_program_na;
void (*exec_enter_params)() = enter_params_na;
void (*exec_end_called_program)(uint8_t, int) = end_called_na;
void (*sys_exit_process)(int) = exit_process;
void (*exec_close_channels)() = no_channels_to_close;
int (*exec_close_method_pending)() = no_close_method;

// ---- RESET and CLEAR ------------------------------------------------------------------

void exec_reset_session_state() {
  g_precision = g_default_precision = 2;
  g_ctl_value = 0;
  g_last_error = 0;
  g_failing_line = 0;
  g_failing_stmt_offset = 0;
  g_failing_opcode = 0;
  g_failing_channel = 0;
  g_seterr_line = g_seterr_saved_line = 0;
  g_seterc_value = 0;
  g_setesc_line = 0;
  g_stopped_by_escape = 0;
  if (g_cur_program != nullptr) prog_header(g_cur_program)->escape_line = 0;
  // Only the frames above the current call level are popped, so those of the calling levels
  // survive a RESET in a called program. Without a control stack there is nothing to pop.
  if (g_ctl_base != nullptr) {
    while (g_ctl_top > g_cur_call_level) exec_pop_control_frame();
  }
}

// Works in two passes. The first frees variables through the symbol-name table, for the main
// program only; the second unbinds the program's own references. Each pass removes the keep marks
// from its own table, so both must run to the end after an EXCEPT list.
void var_clear() {
  if (!g_in_called_program) {
    // Walk from the top: removing an entry moves only the entries above it.
    uint32_t nt = g_var_names;
    for (uint32_t k = var_u32(nt + VAR_NT_COUNT); k-- > 0;) {
      // Read again on every round, so that no table position from before a release is relied on.
      nt = g_var_names;
      uint32_t e = nt + VAR_NT_HEAD + 8 * k;
      uint16_t slot = var_u16(e);
      if (slot & 0x8000) {
        var_set_u16(e, static_cast<uint16_t>(slot & 0x7FFF));
        continue;
      }
      uint32_t len = var_u16(e + 2);
      // Names are addressed backwards from the table's end: with an end of 1000 and a stored
      // distance of 40, the name starts at 960.
      const uint8_t* name = g_partition_base + var_u32(nt + VAR_NT_END) - var_u32(e + 4);
      if (global_name(name, len) && holds_string_or_array(slot)) continue;
      release_named_slot(slot);
    }
  }
  if (g_cur_program == nullptr) return;
  ProgramHeader* h = prog_header(g_cur_program);
  if (h->var_refs_offset == 0) return;
  const uint8_t* names = g_cur_program + h->var_names_offset;
  uint32_t name_pos = 0;
  for (uint32_t i = 0; i < h->var_refs_count; ++i) {
    uint8_t* entry = g_cur_program + h->var_refs_offset + 4 * i;
    const uint8_t* name = names + name_pos + 1;
    // The name list is walked in step with the references, as its entries vary in size: lengths 1
    // and 2 put the names at bytes 1 and 3. Past the end of the list the length is 0, so such a
    // reference cannot count as global.
    uint32_t len = name_pos < h->var_names_length ? names[name_pos] : 0;
    name_pos += 1 + len;
    uint16_t slot;
    std::memcpy(&slot, entry, 2);
    if (slot == 0) continue;
    if (slot & 0x8000) {
      slot = static_cast<uint16_t>(slot & 0x7FFF);
      prog_set_ref_slot(entry, slot);
      continue;
    }
    if (global_name(name, len) && holds_string_or_array(slot)) continue;
    // The first pass did not run for a called program, so its variables are freed here, before the
    // reference loses the slot number.
    if (g_in_called_program) var_clear_level_slot(slot);
    // Slot 0 means unbound; passes over this table skip such entries.
    prog_set_ref_slot(entry, 0);
  }
}

ValueCell* verb_reset(ValueCell* top) {
  exec_reset_session_state();
  return top;
}

ValueCell* verb_clear(ValueCell*) {
  // A 0xF0 right after the separator starts the list of names to keep. The marks must be set
  // before var_clear, which consumes them.
  if (g_code_ptr != nullptr && g_stmt_separator_seen && *g_code_ptr == 0xF0) {
    uint8_t* end = mark_except_list(g_code_ptr);
    // 0xE7 means that more code follows on the line, so execution goes on behind it; otherwise the
    // null pointer says the line is used up.
    g_code_ptr = *end == 0xE7 ? end + 1 : nullptr;
  }
  var_clear();
  exec_reset_session_state();
  return g_vstack_base;
}

ValueCell* verb_begin(ValueCell* top) {
  // Tested before anything is cleared, because the statement starts over after the method and
  // still needs its operands and variables.
  if (exec_close_method_pending()) return top;
  var_clear();
  exec_reset_session_state();
  exec_close_channels();
  var_compact(2);
  return g_vstack_base;
}

// ---- END, STOP, EXIT, ENTER, RUN ----------------------------------------------------

ValueCell* verb_end(ValueCell* top) {
  g_stopped_by_escape = 0;
  const uint8_t op = g_stmt_opcode;
  if (g_in_called_program) {
    if (g_step_mode) trace_set_display_flags(TRACE_DISPLAY_END_IN_CALL);
    int error = 0;
    // Only EXIT hands an error number to the caller, from 0 to 255; without an operand it is 0.
    if (op == OP_EXIT && has_operand(top)) {
      int32_t v = val_int(top);
      if (top->kind != VALUE_INT || v < 0 || v > 255) {
        err_raise(41);
        return top;
      }
      error = v;
    }
    if ((op == OP_END || op == OP_STOP) && g_console_mode) {
      g_console_mode = 0;
      exec_end_called_program(op, -5);
    }
    exec_end_called_program(op, error);
    return g_vstack_base;
  }
  if (op == OP_EXIT) {
    err_raise(27);
    return top;
  }
  if (exec_close_method_pending()) return top;
  trace_clear_debug_state();
  g_enter_console = 1;
  g_program_stopped = 0;
  g_next_line_no = 1;
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  if (!g_escape_pending) g_trace_resync = 1;
  exec_reset_session_state();
  exec_close_channels();
  if (g_line_no == LINE_LAST) g_line_no = 1;
  g_code_ptr = nullptr;
  return g_vstack_base;
}

ValueCell* verb_enter(ValueCell* top) {
  if (!g_in_called_program) {
    err_raise(36);
    return top;
  }
  exec_enter_params();
  return g_vstack_base;
}

ValueCell* verb_run(ValueCell* top) {
  const bool named = has_operand(top);
  // A called program may not start another by name, and a RUN without a name is accepted there
  // only from the console.
  if (g_in_called_program && (named || !g_console_mode)) {
    err_raise(38);
    return top;
  }
  // An escape code that has fired is armed again for the new run, unless another one has been set
  // meanwhile.
  if (g_global_escape_fired != nullptr && g_global_escape_code == nullptr) {
    g_global_escape_code = g_global_escape_fired;
    g_global_escape_fired = nullptr;
  }
  g_stopped_by_escape = 0;
  g_program_stopped = 0;
  if (named) {
    clear_execute_mark();
    g_opt_err_line_fn = 0;
    exec_run_program(top);
    return g_vstack_base;
  }
  if (!g_console_mode) {
    err_raise(45);
    return top;
  }
  // Must come before the opcode is restored below, since it clears g_item_resume_opcode when the
  // continue point is no longer valid.
  check_continue_point();
  g_console_mode = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  // Going on clears the marks of a stop inside the line.
  trace_clear_display_flags(TRACE_DISPLAY_CONSOLE_GOTO | TRACE_DISPLAY_ESCAPE_STMT);
  clear_execute_mark();
  g_opt_err_line_fn = 0;
  // Going on inside a statement needs that statement's opcode back in place of the one of RUN.
  if (g_item_resume_opcode != 0) g_stmt_opcode = g_item_resume_opcode;
  return top;
}

// ---- RELEASE -------------------------------------------------------------------------

void (*g_release_closed)() = nullptr;

ValueCell* verb_release(ValueCell* top) {
  if (g_ooio_depth != 0) {
    g_stmt_opcode = OP_RELEASE;
    g_ooio_depth = 0;
  }
  int code = g_release_exit_code;
  // A default of 0 counts as no exit code, but an operand of 0 counts as given: RELEASE 0 ends the
  // process at once with code 0.
  bool exit_code_given = code != 0;
  if (has_operand(top)) {
    if (top->kind == VALUE_STRING) {
      if (val_string_len(top) != 2) {
        err_raise(46);
        return top;
      }
      const uint8_t* t = val_string_bytes(top);
      // The operand has two characters, so it can match only a task id of two characters; a longer
      // id fails on its third byte. Any session but this one is error 13.
      const bool own = static_cast<uint8_t>(g_task_id[0]) == t[0] && static_cast<uint8_t>(g_task_id[1]) == t[1] &&
                       (TASK_ID_SIZE == 2 || g_task_id[2] == 0);
      if (!own) {
        err_raise(13);
        return top;
      }
    } else if (top->kind == VALUE_INT) {
      code = val_int(top);
      exit_code_given = true;
    } else {
      err_raise(41);
      return top;
    }
  }
  // Raised before the channels close, so code that runs during the shutdown can see it.
  g_releasing = 1;
  {
    // Shutting down goes on past a channel that cannot be closed cleanly.
    ErrGuard guard;
    exec_close_channels();
  }
  if (g_release_closed != nullptr) g_release_closed();
  sys_release_connections();
  mem_free(g_recall_line);
  g_recall_line = nullptr;
  g_recall_len = 0;
  // With an exit code the process ends at once; otherwise through exit
  // phase 4, which saves the window settings, tells the partner and lets
  // the console close.
  if (exit_code_given) {
    sys_exit_process(code);
  } else {
    sys_exit_phase(4);
  }
  return g_vstack_base;
}

// ---- PRECISION, FLOATINGPOINT ------------------------------------------------------------

ValueCell* verb_precision(ValueCell* top) {
  int32_t v = val_int(top);
  // Accepts 0 to 14 or the floating marker. The value is looked at only when the operand is an
  // integer.
  if (top->kind != VALUE_INT || ((v < 0 || v > 14) && v != PRECISION_FLOATING)) {
    err_raise(41);
    return top;
  }
  g_precision = g_default_precision = static_cast<uint8_t>(v);
  return top + 1;
}

ValueCell* verb_floatingpoint(ValueCell* top) {
  g_precision = g_default_precision = PRECISION_FLOATING;
  return top;
}

// ---- EXECUTE -----------------------------------------------------------------------------

ValueCell* verb_execute(ValueCell* top) {
  if (g_execute_return && g_line_no == 0) {
    err_raise(45);
    return top;
  }
  if (top->kind != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  const uint8_t saved_return = g_execute_return;
  g_execute_return = 1;
  ValueCell* cell = prog_normalise_line(top);
  g_execute_return = saved_return;
  const uint8_t* s = val_string_bytes(cell);
  uint16_t line = 0;
  // Bytes 3 to 7 hold the line number as five digits: "00120" gives 120, and "00000" stands for a
  // direct statement.
  for (int k = 3; k < 8; ++k) line = static_cast<uint16_t>(line * 10 + (s[k] - '0'));
  if (g_in_called_program) {
    // Storing into the main program from a called one belongs to the CALL
    // levels.
    err_raise(line == 0 ? 38 : ERR_NOT_AVAILABLE);
    return top;
  }
  // Replacing the line that is running would leave the code offset pointing into different code.
  if (line == g_line_no) {
    err_raise(27);
    return top;
  }
  // The offset and the byte that ended this statement are taken before the insertion, which may
  // move the records; afterwards the code pointer is rebuilt from the offset.
  const int64_t code_offset = code_offset_in_line();
  const uint8_t end_byte = g_code_ptr != nullptr ? g_code_ptr[-1] : static_cast<uint8_t>(CODE_END_OF_LINE);
  prog_insert_line(cell, line);
  relocate_current_line(code_offset);
  if (line == 0) {
    g_execute_pending = 1;
    g_next_line_no = g_line_no;
    if (code_offset >= 0) {
      // The resume point is the byte before the code pointer, the one that ended this statement: a
      // pointer 12 bytes into the record gives 11. Without a valid pointer it is -1.
      g_next_stmt_offset = static_cast<int32_t>(code_offset - 1);
    } else {
      g_next_stmt_offset = -1;
    }
    int32_t resume = g_next_stmt_offset;
    if (end_byte == CODE_END_OF_LINE && g_step_mode) resume = -1;
    prog_header(g_cur_program)->saved_stmt_offset = static_cast<uint32_t>(resume);
    g_code_ptr = nullptr;
  }
  return g_vstack_base;
}

void exec_execute_take_run() {
  g_execute_pending = 0;
  g_execute_return = 1;
  const ProgramHeader* h = prog_header(g_cur_program);
  g_line_offset = h->direct_stmt_offset;
  g_line_no = 0;
  uint32_t header = 0;
  uint8_t* rec = g_cur_program + g_line_offset;
  // Called for the header size alone; the code of the statement starts right behind the header.
  prog_record_length(rec, &header);
  g_stmt_offset = header;
  g_code_ptr = rec + header;
}

// ---- WAIT ---------------------------------------------------------------------------------

ValueCell* verb_wait(ValueCell* top) {
  int32_t v = val_int(top);
  // WAIT -1 handles waiting messages once and does not sleep.
  if (top->kind == VALUE_INT && v == -1) {
    sys_pump_messages();
    return top + 1;
  }
  uint64_t hundredths;
  if (top->kind == VALUE_HUNDREDTHS) {
    if (v < 0 || v > 99) {
      err_raise(41);
      return top;
    }
    hundredths = v == 0 ? 1 : static_cast<uint64_t>(v);
  } else if (top->kind == VALUE_INT && v >= 0 && v <= 65535) {
    // Whole seconds become hundredths, so 3 waits 300, while the hundredths kind is used as it is.
    // Zero of either kind still waits one hundredth, so the messages are pumped at least once.
    hundredths = v == 0 ? 1 : static_cast<uint64_t>(v) * 100;
  } else {
    err_raise(41);
    return top;
  }
  wait_pumping(hundredths);
  return top + 1;
}

// ---- SETHOTKEY, START --------------------------------------------------------------------

ValueCell* verb_sethotkey(ValueCell* top) {
  ValueCell* name = top;
  ValueCell* key = top + 1;
  if (name->kind != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  const uint32_t name_len = val_string_len(name);
  if (name_len > HOTKEY_PROGRAM_SIZE) {
    err_raise(46);
    return top;
  }
  if (key->kind == VALUE_STRING) {
    const uint32_t key_len = val_string_len(key);
    // Keys and name share one buffer of 79 bytes: 20 bytes of keys leave 59 for the name. All
    // checks come before the first write, so a refused statement keeps the old binding.
    if (key_len == 0 || key_len > 255 || key_len + name_len > HOTKEY_SEQ_SIZE) {
      err_raise(46);
      return top;
    }
    // An empty name removes the binding, whichever form it had.
    if (name_len == 0) {
      g_hotkey_seq_len = 0;
      g_hotkey_code = 0;
      return top + 2;
    }
    // The zero fill ends the name for exec_hotkey_program_run, which stops at a 0 byte, and
    // removes the rest of a longer earlier name.
    std::memset(g_hotkey_seq, 0, sizeof g_hotkey_seq);
    std::memcpy(g_hotkey_seq, val_string_bytes(key), key_len);
    std::memcpy(g_hotkey_seq + key_len, val_string_bytes(name), name_len);
    g_hotkey_seq_len = static_cast<uint8_t>(key_len);
    g_hotkey_code = 0;
    return top + 2;
  }
  if (key->kind != VALUE_INT || val_int(key) < -255 || val_int(key) > 255) {
    err_raise(41);
    return top;
  }
  if (name_len == 0) {
    g_hotkey_seq_len = 0;
    g_hotkey_code = 0;
    return top + 2;
  }
  // Only the low byte is kept, so -1 and 255 bind the same code, and -255 gives 1.
  g_hotkey_code = static_cast<uint8_t>(val_int(key) & 0xFF);
  std::memset(g_hotkey_program, 0, sizeof g_hotkey_program);
  std::memcpy(g_hotkey_program, val_string_bytes(name), name_len);
  g_hotkey_seq_len = 0;
  return top + 2;
}

ValueCell* exec_hotkey_program_run(ValueCell* top) {
  // In the sequence form the name starts right behind the keys, and room is what the buffer has
  // left, which bounds a name without a closing 0. A space also ends the name.
  const uint8_t* name = g_hotkey_seq_len != 0 ? g_hotkey_seq + g_hotkey_seq_len : g_hotkey_program;
  uint32_t room = g_hotkey_seq_len != 0 ? HOTKEY_SEQ_SIZE - g_hotkey_seq_len : HOTKEY_PROGRAM_SIZE;
  // A pending debug call takes precedence over the bound name, and its flag is used up by this one
  // call.
  if (g_debug_call_pending) {
    g_debug_call_pending = 0;
    name = reinterpret_cast<const uint8_t*>(g_debug_program);
    room = sizeof g_debug_program;
  }
  uint32_t n = 0;
  while (n < room && name[n] != 0 && name[n] != ' ') ++n;
  // Both the new cell and the text must fit before anything is pushed; otherwise error 33 leaves
  // the stack as it was.
  if (!val_check_scratch(top, 1) || g_strarea_limit - g_strarea_top < n) {
    err_raise(33);
    return top;
  }
  ValueCell* cell = top - 1;
  // Gives the fresh cell a defined value before the string is stored in it.
  val_set_int(cell, 0);
  val_set_string(cell, name, n);
  return cell;
}

ValueCell* verb_start(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}
