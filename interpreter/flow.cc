// Flow statements and the cursor moves of loops, subroutines and jumps.
#include "interpreter/flow.h"

#include <cstring>

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/decode.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/errors.h"

uint8_t g_trace_resync = 1;
uint32_t g_ctl_stack_size = 8192;

namespace {

// SEP ends a statement inside a line and EOL ends the whole record. FILLER bytes may stand before
// either one and are stepped over.
constexpr uint8_t SEP = 0xE7, EOL = 0xF2, FILLER = 0xF8;

// Line numbers, long record lengths and label numbers are stored high byte first: 01 2C reads as
// 300.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t rec_header(const uint8_t* r) { return r[0] == 0 ? 5 : 3; }
// The length counts the header too, so adding it to a record's offset gives the next record.
uint32_t rec_total(const uint8_t* r) { return r[0] == 0 ? be16(r + 1) : r[0]; }
uint16_t rec_line(const uint8_t* r) { return static_cast<uint16_t>(be16(r + rec_header(r) - 2)); }
// Offset of a record's first statement, as the fetch takes it.
uint32_t first_stmt(const uint8_t* r) {
  uint32_t o = rec_header(r);
  // One leading byte of 0xB0 or more, 0xF3 excepted, is not taken as the statement's start and is
  // stepped over.
  if (r[o] >= 0xB0 && r[o] != 0xF3) ++o;
  return o;
}

// A place in the program: record, statement offset within it, line number.
struct Place {
  uint32_t line_offset;
  uint32_t stmt_offset;
  uint16_t line;
};

// There is no end check here: the record at `line_offset` must have another one after it.
Place first_of_next_record(uint32_t line_offset) {
  uint32_t next = line_offset + rec_total(g_cur_program + line_offset);
  const uint8_t* r = g_cur_program + next;
  return {next, first_stmt(r), rec_line(r)};
}

// The statement that follows code position `p` of the current line, p
// standing after the end byte of an operand list (or on fillers before
// one): the next record when that byte ended the line.
Place after_list(const uint8_t* p) {
  // The end byte has already been consumed, so it is read back from p[-1]. Statement offsets count
  // from the record's start, header included.
  if (p[-1] == EOL) return first_of_next_record(g_line_offset);
  return {g_line_offset, static_cast<uint32_t>(p - (g_cur_program + g_line_offset)), g_line_no};
}

// p on an optional run of fillers and then one end byte.
Place after_fillers(const uint8_t* p) {
  while (*p == FILLER) ++p;
  if (*p == EOL) return first_of_next_record(g_line_offset);
  // Here the end byte is still ahead of p, hence the + 1, which after_list does not need.
  return {g_line_offset, static_cast<uint32_t>(p + 1 - (g_cur_program + g_line_offset)), g_line_no};
}

// Sets the cursor on `to` for the decoder to go on there.
uint8_t* set_cursor(const Place& to) {
  // These globals describe one position and have to move together. In console mode g_next_line_no
  // keeps its value.
  g_line_offset = to.line_offset;
  g_stmt_offset = to.stmt_offset;
  g_line_no = to.line;
  if (!g_console_mode) g_next_line_no = to.line;
  g_code_ptr = g_cur_program + to.line_offset + to.stmt_offset;
  return g_code_ptr;
}

// The null g_code_ptr stops decoding of the current line, and the move itself is left to the
// fetch. Offset 0 stands for the start of the line, any other value for a statement within it.
void request_branch(uint16_t line, int32_t stmt_offset) {
  g_next_line_no = line;
  g_next_stmt_offset = stmt_offset;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
}

// A handler's move to `to`: directly without trace (decoding goes on at
// once), through a branch with trace.
void handler_move(const Place& to) {
  if (g_trace_resync) {
    set_cursor(to);
    g_stmt_complete = 1;
    g_midline_resume = 1;
  } else {
    request_branch(to.line, static_cast<int32_t>(to.stmt_offset));
  }
}

bool program_has_escapewhen() {
  return g_cur_program != nullptr && prog_header(g_cur_program)->escape_line != 0;
}

// The trace shows a loop's body line again on every turn.
void loop_branch(const Place& to) {
  request_branch(to.line, static_cast<int32_t>(to.stmt_offset));
  // With g_line_no cleared, a loop whose body is on the current line no longer looks like the same
  // line. Step mode and programs with an escape line keep the number.
  if (!g_step_mode && !program_has_escapewhen()) g_line_no = 0;
}

void need_program_mode() {
  if (g_console_mode) err_raise(45);
}

void push_failed() { err_raise(34); }

// ---- numbers of the loops ----------------------------------------------------

bool cell_negative(const ValueCell& c) {
  // The sign sits in `low` for integers and hundredths, but in the low 16 bits of `high` for
  // decimals. Any other kind counts as not negative.
  switch (c.kind) {
    case VALUE_INT:
    case VALUE_HUNDREDTHS: return static_cast<int32_t>(c.low) < 0;
    case VALUE_DECIMAL: return static_cast<int16_t>(c.high) < 0;
    default: return false;
  }
}

// Only an integer 0 is false; a cell of any other kind counts as true without a look at its value.
bool cell_true(const ValueCell* c) { return c->kind != VALUE_INT || val_int(c) != 0; }

// The cell of a numeric scalar slot, or nullptr.
uint8_t* number_cell(uint16_t slot) {
  if (slot > var_highest_slot()) return nullptr;
  uint32_t b = var_slot_entry(slot);
  if (b == 0 || var_block_type(b) != VAR_NUMBER) return nullptr;
  return g_partition_base + b + VN_CELL;
}

// One NEXT step on the top FOR frame for `slot`: 1 loops, 0 ends. Raises
// 28 when the frame does not match; `integers_only` (the one-byte NEXT of an
// integer variable) refuses non-integer values with 41. `block`, when not
// 0, is the numeric block of `slot` as resolved in the current epoch.
int next_step(uint16_t slot, bool integers_only, uint32_t block = 0) {
  need_program_mode();
  uint32_t f = g_ctl_top;
  // Only the top frame is looked at, so a GOSUB or WHILE frame opened inside the loop and still
  // there gives 28. Slot 0 is a NEXT without a variable and takes whichever FOR frame is on top.
  if (f == 0 || ctl_kind(f) != CTL_FOR || (slot != 0 && ctl_u16(f + CTL_FOR_SLOT) != slot)) {
    err_raise(28);
    return 0;
  }
  // From here on the frame's own slot is used, which also supplies the variable for a NEXT that
  // named none.
  slot = ctl_u16(f + CTL_FOR_SLOT);
  uint8_t* vp = block != 0 ? g_partition_base + block + VN_CELL : number_cell(slot);
  if (vp == nullptr) {
    err_raise(28);
    return 0;
  }
  ValueCell v, step, limit;
  std::memcpy(&v, vp, 8);
  std::memcpy(&step, g_ctl_base + f + CTL_FOR_STEP, 8);
  std::memcpy(&limit, g_ctl_base + f + CTL_FOR_LIMIT, 8);
  // Only the variable and the step have to be integers; the limit may be of another kind and is
  // compared further down.
  if (integers_only && (v.kind != VALUE_INT || step.kind != VALUE_INT)) {
    err_raise(41);
    return 0;
  }
  // verb_for sets the fast flag only for an integer step of 1 to 65535 and an integer limit of 0
  // to 16777215. The unsigned test on v.low also turns away negative values, so the sum is at most
  // 16777214 + 65535 and cannot overflow. With limit 3 and step 1, a value of 3 becomes 4, is
  // stored, and ends the loop: the variable is left one step past the limit.
  if (v.kind == VALUE_INT && step.kind == VALUE_INT && g_ctl_base[f + CTL_FOR_FAST] && v.low < 16777215u) {
    v.low += step.low;
    std::memcpy(vp, &v, 8);
    return val_int(&v) <= val_int(&limit) ? 1 : 0;
  }
  bool down = cell_negative(step);
  if (v.kind == VALUE_INT && step.kind == VALUE_INT) {
    // The sum is formed in 64 bits. One that does not fit 32 bits, such as 2147483647 + 1, is not
    // stored but falls through to the decimal addition below.
    int64_t sum = static_cast<int64_t>(val_int(&v)) + val_int(&step);
    if (sum >= INT32_MIN && sum <= INT32_MAX) {
      val_set_int(&v, static_cast<int32_t>(sum));
      std::memcpy(vp, &v, 8);
      if (limit.kind == VALUE_INT) {
        return down ? (sum >= val_int(&limit) ? 1 : 0) : (sum <= val_int(&limit) ? 1 : 0);
      }
      goto compare;
    }
  }
  {
    // Decimal addition on two scratch cells below the stack top.
    ValueCell* s = g_vstack_top - 2;
    // The cells are borrowed without moving g_vstack_top, so room has to be checked by hand.
    if (s < g_vstack_limit) {
      err_raise(33);
      return 0;
    }
    s[1] = v;
    s[0] = step;
    ValueCell* r = expr_op_add(s);
    v = *r;
    // The new value is stored before the limit is compared, so the variable keeps it even when the
    // loop ends.
    std::memcpy(vp, &v, 8);
  }
compare:
  if (limit.kind == VALUE_INT && v.kind == VALUE_INT) {
    return down ? (val_int(&v) >= val_int(&limit) ? 1 : 0) : (val_int(&v) <= val_int(&limit) ? 1 : 0);
  }
  {
    ValueCell* s = g_vstack_top - 2;
    if (s < g_vstack_limit) {
      err_raise(33);
      return 0;
    }
    // The value is the left operand and the limit the right one, so c has the sign of value minus
    // limit: a downward loop goes on while c >= 0, an upward one while c <= 0.
    s[1] = v;
    s[0] = limit;
    int c = expr_compare_operands(s);
    return down ? (c >= 0 ? 1 : 0) : (c <= 0 ? 1 : 0);
  }
}

Place for_body(uint32_t f) {
  return {ctl_u32(f + CTL_FOR_BODY_LINE_OFFSET), ctl_u32(f + CTL_FOR_BODY_STMT), ctl_u16(f + CTL_FOR_BODY_LINE)};
}

// The GOSUB frame for a return to `ret`.
void push_gosub(const Place& ret) {
  uint32_t f = exec_push_control_frame(CTL_GOSUB);
  if (f == 0) {
    push_failed();
    return;
  }
  ctl_set_u32(f + CTL_GOSUB_POS, ret.line_offset + ret.stmt_offset);
  ctl_set_u32(f + CTL_GOSUB_LINE_OFFSET, ret.line_offset);
  ctl_set_u16(f + CTL_GOSUB_LINE, ret.line);
  ctl_set_u32(f + CTL_GOSUB_STMT, ret.stmt_offset);
  // Zero makes the matching RETURN leave the trace state alone; verb_return turns full trace back
  // on for any other value.
  ctl_set_u32(f + CTL_GOSUB_TRACE, 0);
}

// Line of a 3-byte target (0xE0 line or 0xA1 label); label targets answer
// with their negative index in *label.
uint16_t target_line(const uint8_t* t, uint32_t* label) {
  *label = 0;
  // Through `label` the caller gets the positive, 1-based index, or 0 for a line target, and uses
  // it to choose between a label jump and a branch. A returned line of 0 means the target cannot
  // be reached.
  if (t[0] == 0xA1) {
    *label = be16(t + 1);
    return exec_label_line(*label);
  }
  return static_cast<uint16_t>(be16(t + 1));
}

// Scans forward from p (in the line at line_offset) for the WEND that
// closes the current WHILE; returns its record offset and the position
// after its two bytes, or raises 28 at the end of the program.
void find_wend(uint32_t line_offset, uint8_t* p) {
  // The count starts at 1 for the WHILE whose condition failed. A nested 0x67 adds one and each
  // 0x68 takes one off, so WHILE WEND WEND after it runs 1, 2, 1, 0 and stops at the second WEND.
  int depth = 1;
  for (;;) {
    uint8_t* rec = g_cur_program + line_offset;
    uint16_t line = rec_line(rec);
    const uint8_t* end = rec + rec_total(rec);
    if (p == nullptr) p = rec + rec_header(rec);
    while (p < end && *p != EOL && *p != CODE_ERROR) {
      if (p[0] == CODE_STMT_PREFIX && p + 1 < end) {
        if (p[1] == 0x67) {
          ++depth;
        } else if (p[1] == 0x68 && --depth == 0) {
          exec_loop_jump(line_offset, p + 2);
          return;
        }
      }
      // Stepping by operand length keeps bytes inside operands from being taken for WHILE or WEND.
      // When a statement cannot be measured, the rest of its line is given up and the scan goes on
      // with the next record.
      long n = stmt_operand_length(p, end, READER_WALKER);
      if (n < 0) break;
      p += 1 + n;
    }
    if (line == LINE_LAST) break;
    line_offset += rec_total(rec);
    p = nullptr;
  }
  err_raise(28);
}

}  // namespace

uint16_t exec_label_line(uint32_t label) {
  return static_cast<uint16_t>(prog_label_line(g_cur_program, label));
}

uint8_t* exec_jump_to_label(uint32_t label) {
  uint16_t line = exec_label_line(label);
  if (line == 0) {
    err_raise(21);
    return nullptr;
  }
  const ProgramHeader* h = prog_header(g_cur_program);
  uint32_t off;
  // Table entries are 8 bytes with the line's offset in the last four, counted from the first
  // program line. Indexes start at 1, so label 3 is read at byte 8 * 2 + 4 = 20.
  std::memcpy(&off, g_cur_program + h->label_table_offset + 8 * (label - 1) + 4, 4);
  Place to{h->first_line_offset + off, 0, line};
  const uint8_t* rec = g_cur_program + to.line_offset;
  to.stmt_offset = rec_header(rec) + LABEL_PREFIX_SIZE;
  // A label alone on its line has no statement to stop at, so the cursor goes to the next record.
  if (rec[to.stmt_offset] == EOL) to = first_of_next_record(to.line_offset);
  return set_cursor(to);
}

ValueCell* exec_set_branch_target(ValueCell* top) {
  // A cell that is not an integer becomes 0 and so ends in error 21 like an undefined target.
  int32_t v = top->kind == VALUE_INT ? val_int(top) : 0;
  uint16_t line = v < 0 ? exec_label_line(static_cast<uint32_t>(-v)) : static_cast<uint16_t>(v);
  if (line == 0 || v > 65535) {
    err_raise(21);
    return top + 1;
  }
  request_branch(line, 0);
  return top + 1;
}

void exec_loop_jump(uint32_t line_offset, uint8_t* position) {
  while (*position == FILLER) ++position;
  uint8_t* rec = g_cur_program + line_offset;
  Place to;
  if (*position == EOL) {
    to = first_of_next_record(line_offset);
  } else {
    // `position` is at the end byte of the statement just finished, so the next one starts a byte
    // later.
    to = {line_offset, static_cast<uint32_t>(position + 1 - rec), rec_line(rec)};
  }
  if (g_trace_resync) {
    set_cursor(to);
    g_stmt_complete = 1;
    g_midline_resume = 1;
  } else {
    request_branch(to.line, static_cast<int32_t>(to.stmt_offset));
    if (g_step_mode) g_line_no = to.line;
  }
}

uint8_t* exec_inline_goto_run(uint8_t* operand, uint8_t opcode) {
  if (opcode == 0x37) need_program_mode();
  uint32_t label;
  uint16_t line = target_line(operand, &label);
  if (line == 0) {
    err_raise(21);
    return nullptr;
  }
  // The target has been resolved by now, so an undefined label leaves no GOSUB frame behind. The
  // return place lies after the 3-byte target and its end byte.
  if (opcode == 0x37) push_gosub(after_fillers(operand + 3));
  uint8_t* next = nullptr;
  if (label != 0) {
    next = exec_jump_to_label(label);
  } else {
    request_branch(line, 0);
  }
  if (g_step_mode) g_enter_console = 1;
  sys_pump_after_statement();
  return next;
}

ValueCell* verb_on_goto(ValueCell* top) {
  if (g_stmt_opcode == 0x01) need_program_mode();
  int32_t index = 0;
  if (top->kind != VALUE_INT || val_int(top) > 32768) {
    err_raise(41);
    return top + 1;
  }
  // Negative values select the first target, just as 0 does.
  index = val_int(top) < 0 ? 0 : val_int(top);
  uint8_t* p = g_code_ptr;
  const uint8_t* q = p;
  while (*q == 0xE0 || *q == 0xA1) q += 3;
  const int count = static_cast<int>((q - p) / 3);
  if (count == 0) {
    err_raise(21);
    return top + 1;
  }
  // An index past the list takes the last target: with three targets, 0 gives the first, 2 the
  // third and 7 the third as well.
  const uint8_t* entry = p + 3 * (index < count ? index : count - 1);
  uint32_t label;
  uint16_t line = target_line(entry, &label);
  if (line == 0) {
    err_raise(21);
    return top + 1;
  }
  // RETURN has to come back after the whole list, not after the chosen entry, so the place is
  // computed from `count`.
  if (g_stmt_opcode == 0x01) push_gosub(after_fillers(p + 3 * count));
  // A label target moves the cursor at once and is reported through g_on_branch_taken. Line
  // targets, and every target in step mode, go through the fetch.
  if (label != 0 && !g_step_mode) {
    exec_jump_to_label(label);
    g_on_branch_taken = 1;
  } else {
    request_branch(line, 0);
  }
  return top + 1;
}

ValueCell* verb_on_gosub(ValueCell* top) { return verb_on_goto(top); }

ValueCell* verb_return(ValueCell* top) {
  need_program_mode();
  uint32_t f = g_ctl_top;
  // An empty stack is treated like a CALL frame and ends in error 27. So does an open FOR or WHILE
  // on top: RETURN does not unwind loops.
  uint32_t kind = f == 0 ? CTL_CALL : ctl_kind(f);
  if (kind == CTL_GOSUB) {
    Place to{ctl_u32(f + CTL_GOSUB_LINE_OFFSET), ctl_u32(f + CTL_GOSUB_STMT), ctl_u16(f + CTL_GOSUB_LINE)};
    // The trace state is set before handler_move, which reads g_trace_resync and so returns
    // through a branch that the trace can see.
    if (ctl_u32(f + CTL_GOSUB_TRACE) != 0) {
      g_trace_full = 1;
      g_trace_resync = 0;
    }
    exec_pop_control_frame();
    handler_move(to);
    return top;
  }
  if (kind == CTL_SETESC) {
    uint16_t line = ctl_u16(f + CTL_SETESC_LINE);
    uint32_t stmt = ctl_u32(f + CTL_SETESC_STMT);
    exec_pop_control_frame();
    request_branch(line, static_cast<int32_t>(stmt));
    return top;
  }
  err_raise(27);
  return top;
}

ValueCell* verb_for(ValueCell* top) {
  need_program_mode();
  // From the top the stack holds step, limit, start value and the reference to the loop variable.
  // Leaving on an error drops all four.
  ValueCell* step = top;
  ValueCell* limit = top + 1;
  if (step->kind == VALUE_INT && val_int(step) == 0) {
    err_raise(44);
    return top + 4;
  }
  uint32_t f = exec_push_control_frame(CTL_FOR);
  if (f == 0) {
    push_failed();
    return top + 4;
  }
  // The limit is not tested here, only at NEXT, so the body runs at least once: FOR from 5 to 1
  // makes one pass, then 6 <= 1 fails.
  Place body = after_list(g_code_ptr);
  ctl_set_u32(f + CTL_FOR_BODY_POS, body.line_offset + body.stmt_offset);
  ctl_set_u32(f + CTL_FOR_BODY_LINE_OFFSET, body.line_offset);
  ctl_set_u16(f + CTL_FOR_LINE, g_line_no);
  ctl_set_u16(f + CTL_FOR_BODY_LINE, body.line);
  ctl_set_u32(f + CTL_FOR_BODY_STMT, body.stmt_offset);
  ctl_set_u16(f + CTL_FOR_SLOT, var_ref_slot(top + 3));
  // These bounds are what lets next_step add without an overflow check and compare in the upward
  // direction only.
  bool fast = step->kind == VALUE_INT && val_int(step) >= 1 && val_int(step) <= 65535 &&
              limit->kind == VALUE_INT && limit->low <= 16777215u;
  g_ctl_base[f + CTL_FOR_FAST] = fast ? 1 : 0;
  std::memcpy(g_ctl_base + f + CTL_FOR_STEP, step, 8);
  std::memcpy(g_ctl_base + f + CTL_FOR_LIMIT, limit, 8);
  // Step and limit are now in the frame. The two cells left, start value and reference, are what
  // verb_let needs to assign the variable.
  g_vstack_top = top + 2;
  return verb_let(top + 2);
}

ValueCell* verb_next(ValueCell* top) {
  bool has_ref = top < g_vstack_base && top->kind == VALUE_REF;
  uint16_t slot = has_ref ? var_ref_slot(top) : 0;
  ValueCell* out = has_ref ? top + 1 : top;
  g_vstack_top = out;
  int loop = next_step(slot, false);
  uint32_t f = g_ctl_top;
  if (!loop) {
    exec_pop_control_frame();
    return out;
  }
  Place body = for_body(f);
  if (g_trace_resync) {
    // The opcode is overwritten in the program itself, so that later passes reach
    // exec_next_step_run straight from the decoder. This is done only while no trace is active.
    g_cur_program[g_line_offset + g_stmt_offset] = CODE_FAST_NEXT;
    g_program_changed = 1;
    handler_move(body);
  } else {
    loop_branch(body);
  }
  return out;
}

int exec_next_step_run(ValueCell* top) {
  (void)top;
  uint8_t* p = g_code_ptr;
  uint32_t index = 0;
  bool integers_only = false;
  // The operand takes one of two forms or is absent. After 0xC0 to 0xCF the index is the low 13
  // bits of two bytes, so C0 20 05 gives 5; after 0xA3 it is a full 16 bits and the variable must
  // hold an integer.
  if (*p >= 0xC0 && *p <= 0xCF) {
    index = be16(p + 1) & 0x1FFF;
    p += 3;
  } else if (*p == 0xA3) {
    index = be16(p + 2);
    integers_only = true;
    p += 4;
  }
  uint16_t slot = 0;
  uint32_t block = 0;
  if (index != 0) {
    // Small indexes come from the reference cache, which can also supply the variable's block and
    // spare next_step the lookup. Larger ones yield just the slot.
    if (index < REF_CACHE_SIZE) {
      const RefCacheEntry* e = exec_ref_cached(index);
      if (e != nullptr) {
        slot = e->slot;
        if (e->type == VAR_NUMBER) block = e->block;
      }
    } else {
      uint8_t* e = exec_ref_entry(index);
      if (e != nullptr) std::memcpy(&slot, e, 2);
    }
    if (slot == 0) {
      err_raise(28);
      return 0;
    }
  }
  g_code_ptr = p;
  int loop = next_step(slot, integers_only, block);
  uint32_t f = g_ctl_top;
  if (loop) {
    Place body = for_body(f);
    // A loop that turns entirely inside the decoder would not give a pending escape a chance. The
    // step is already done, so the branch goes to the body and no pass is counted twice.
    if (g_escape_pending && g_escape_deferral == 0) {
      request_branch(body.line, static_cast<int32_t>(body.stmt_offset));
      return 0;
    }
    set_cursor(body);
    return 1;
  }
  exec_pop_control_frame();
  while (*p == FILLER) ++p;
  // The loop is over: after a separator decoding goes on in this line, after any other end byte
  // the line is finished.
  uint8_t b = *p++;
  g_code_ptr = p;
  return b == SEP ? 1 : 0;
}

ValueCell* verb_while(ValueCell* top) {
  need_program_mode();
  bool go = top->low != 0;
  ValueCell* out = top + 1;
  g_vstack_top = out;
  uint8_t* after = g_code_ptr;
  if (go) {
    uint32_t f = exec_push_control_frame(CTL_WHILE);
    if (f == 0) {
      push_failed();
      return out;
    }
    Place body = after_list(after);
    // The condition starts after the statement's two code bytes. verb_wend evaluates it again from
    // this offset.
    uint32_t cond = g_stmt_offset + 2;
    ctl_set_u32(f + CTL_WHILE_BODY_POS, body.line_offset + body.stmt_offset);
    ctl_set_u32(f + CTL_WHILE_COND_POS, g_line_offset + cond);
    ctl_set_u32(f + CTL_WHILE_BODY_LINE_OFFSET, body.line_offset);
    ctl_set_u16(f + CTL_WHILE_LINE, g_line_no);
    ctl_set_u16(f + CTL_WHILE_BODY_LINE, body.line);
    ctl_set_u32(f + CTL_WHILE_BODY_STMT, body.stmt_offset);
    ctl_set_u32(f + CTL_WHILE_COND_OFFSET, cond);
    return out;
  }
  // A false condition pushes no frame, so there is nothing to pop at the matching WEND. If WHILE
  // ended its line, the search starts with the next record.
  if (after == nullptr || after[-1] == EOL) {
    find_wend(g_line_offset + rec_total(g_cur_program + g_line_offset), nullptr);
  } else {
    find_wend(g_line_offset, after);
  }
  return out;
}

ValueCell* verb_wend(ValueCell* top) {
  need_program_mode();
  uint32_t f = g_ctl_top;
  if (f == 0 || ctl_kind(f) != CTL_WHILE) {
    err_raise(28);
    return top;
  }
  uint8_t* cond;
  if (g_trace_resync) {
    cond = g_cur_program + ctl_u32(f + CTL_WHILE_COND_POS);
  } else {
    // Under trace the WHILE line is looked up by number and the offset within it added, instead of
    // using the stored position.
    uint32_t lo = prog_find_line(ctl_u16(f + CTL_WHILE_LINE));
    cond = g_cur_program + lo + ctl_u32(f + CTL_WHILE_COND_OFFSET);
  }
  // The nested main loop run below decodes the condition with these same globals, so they are
  // saved here and put back before the WEND goes on.
  uint8_t* saved_ptr = g_code_ptr;
  uint32_t saved_stmt = g_stmt_offset;
  uint8_t saved_sep = g_stmt_separator_seen;
  uint8_t saved_opcode = g_stmt_opcode;
  ValueCell* z = top - 1;
  if (z < g_vstack_limit) {
    err_raise(33);
    return top;
  }
  // The zero cell lies under the evaluation: if no result is put on top of it, the condition reads
  // as false and the loop ends.
  val_set_int(z, 0);
  g_vstack_top = z;
  g_code_ptr = cond;
  exec_main_loop(MAIN_LOOP_EVALUATE_GUARDED);
  bool go = g_vstack_top < g_vstack_base && g_vstack_top->low != 0;
  g_vstack_top = top;
  g_code_ptr = saved_ptr;
  g_stmt_offset = saved_stmt;
  g_stmt_separator_seen = saved_sep;
  g_stmt_opcode = saved_opcode;
  if (!go) {
    exec_pop_control_frame();
    return top;
  }
  Place body{ctl_u32(f + CTL_WHILE_BODY_LINE_OFFSET), ctl_u32(f + CTL_WHILE_BODY_STMT),
             ctl_u16(f + CTL_WHILE_BODY_LINE)};
  if (g_trace_resync) {
    handler_move(body);
  } else {
    loop_branch(body);
  }
  return top;
}

ValueCell* verb_exitto(ValueCell* top) {
  need_program_mode();
  int32_t v = top->kind == VALUE_INT ? val_int(top) : 0;
  // An undefined label is refused before the frame is popped, so the loop or subroutine is still
  // intact after the error.
  if (v < 0 && exec_label_line(static_cast<uint32_t>(-v)) == 0) {
    err_raise(21);
    return top + 1;
  }
  uint32_t kind = g_ctl_top == 0 ? CTL_CALL : ctl_top_kind();
  if (kind != CTL_FOR && kind != CTL_GOSUB && kind != CTL_SETESC && kind != CTL_WHILE) {
    err_raise(27);
    return top + 1;
  }
  // Exactly one frame is dropped, the innermost; leaving two nested loops takes two EXITTOs.
  exec_pop_control_frame();
  return exec_set_branch_target(top);
}

ValueCell* verb_if(ValueCell* top) {
  bool go = cell_true(top);
  uint8_t* p = g_code_ptr;
  // The THEN block's length constant follows the condition; damaged code
  // whose condition ended elsewhere, or whose block leaves the line, ends
  // here with the code error.
  const uint8_t* rec = g_cur_program + g_line_offset;
  uint32_t header = 0;
  const uint32_t record = prog_record_length(rec, &header);
  uint32_t len = 0;
  const int size = p != nullptr ? stmt_get_block_length(p, rec + record, &len) : 0;
  // The comparison is >= because at least one byte, the line's end, must remain after the THEN
  // block.
  if (size == 0 || p + size + len >= rec + record) {
    err_raise(30);
    return top;
  }
  p += size;
  if (go) {
    g_code_ptr = p;
    return top + 1;
  }
  // A zero length gives no block to skip over, so a false condition drops the rest of the line.
  if (len == 0) {
    g_code_ptr = nullptr;
    return top + 1;
  }
  p += len;
  while (*p == FILLER) ++p;
  if (*p == SEP) ++p;
  // A null pointer without a requested branch ends the line here; otherwise decoding goes on with
  // what follows the THEN block.
  g_code_ptr = *p == EOL ? nullptr : p;
  return top + 1;
}

ValueCell* verb_label(ValueCell* top) {
  uint8_t* p = g_code_ptr + 3;
  if (*p == EOL) {
    Place next = first_of_next_record(g_line_offset);
    // Nothing follows the label on its line, so the next line is entered from its start through
    // the fetch.
    request_branch(next.line, 0);
    return top;
  }
  g_code_ptr = p;
  return top;
}

void exec_flow_session_reset() {
  exec_hooks_reset();
  exec_error_state_reset();
  // 1 is the state without trace; the remaining flags start cleared.
  g_trace_resync = 1;
  g_program_changed = 0;
  g_rerun_statement = 0;
  g_escape_deferral = 0;
  g_retry_opcode_kept = 0;
  g_step_mode = 0;
  g_trace_full = 0;
  g_midline_resume = 0;
  g_stmt_complete = 0;
  g_on_branch_taken = 0;
  g_resume_opcode = 0;
  g_execute_return = 0;
}
