// The control stack's side of the program store's contract: whether a
// running loop or subroutine refers to a line, and the shift of the
// positions frames keep when lines are inserted or removed before them.
//
// Frames of the running level lie above its CALL frame; the levels of
// callers keep their own frames below it and are not touched until their
// program runs again.
//
// Positions held as a line number and an offset into that line (the
// continue point of a stopped program, RETRY's failing statement, the
// return of a SETESC frame or of a CALL in the same record) stay valid
// while other lines move, but not when their own line changes: such a
// return refuses the change (27), the others fall back to the start of the
// line, so that the next fetch always begins at a statement boundary of
// the code as it is now.
#include "interpreter/call_level.h"
#include "interpreter/control_stack.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "language/program_store.h"

namespace {

template <class F>
void each_frame_of_level(F&& f) {
  for (uint32_t fr = g_ctl_top; fr != 0 && fr != g_cur_call_level; fr = ctl_u32(fr + CTL_PREV)) f(fr);
}

void shift(uint32_t at, int32_t delta) { ctl_set_u32(at, static_cast<uint32_t>(static_cast<int64_t>(ctl_u32(at)) + delta)); }

// A CALL whose caller runs in `record` (a recursive call) returns into the
// middle of its line.
bool caller_returns_into(const uint8_t* record, uint16_t line) {
  for (size_t i = 1; i < g_call_levels.size(); ++i) {
    const CallLevel& lv = g_call_levels[i];
    if (lv.in_use && lv.return_line == line && lv.return_line != 0 && lv.return_stmt_offset != -1 &&
        exec_caller_record(lv) == record) {
      return true;
    }
  }
  return false;
}

// Positions into `line` of the program being run that fall back instead of
// refusing the change; and the code pointers of an interrupted LET or DIM,
// which any move of the record leaves behind.
void forget_positions_into(uint16_t line) {
  g_item_resume_set = 0;
  g_item_resume_pos = nullptr;
  g_item_saved_pos = nullptr;
  if (g_next_line_no == line && g_next_stmt_offset > 0) {
    g_next_stmt_offset = 0;
    g_item_resume_opcode = 0;  // the interrupted statement is gone
    // So is the EXECUTE whose direct statement changed the line.
    if (g_cur_program != nullptr) prog_header(g_cur_program)->saved_stmt_offset = 0;
  }
  if (g_failing_line == line) {
    g_failing_line = 0;
    g_failing_stmt_offset = 0;
    g_failing_opcode = 0;
  }
}

}  // namespace

int exec_frames_refer_to_line(const uint8_t* record, uint16_t line) {
  if (record != g_cur_program) return 0;
  if (caller_returns_into(record, line)) return 1;
  if (g_ctl_base == nullptr) return 0;
  int found = 0;
  each_frame_of_level([&](uint32_t f) {
    switch (ctl_kind(f)) {
      case CTL_FOR:
        if (ctl_u16(f + CTL_FOR_LINE) == line || ctl_u16(f + CTL_FOR_BODY_LINE) == line) found = 1;
        break;
      case CTL_GOSUB:
        if (ctl_u16(f + CTL_GOSUB_LINE) == line) found = 1;
        break;
      case CTL_WHILE:
        if (ctl_u16(f + CTL_WHILE_LINE) == line || ctl_u16(f + CTL_WHILE_BODY_LINE) == line) found = 1;
        break;
      case CTL_SETESC:
        if (ctl_u16(f + CTL_SETESC_LINE) == line && static_cast<int32_t>(ctl_u32(f + CTL_SETESC_STMT)) > 0) found = 1;
        break;
      default: break;
    }
  });
  return found;
}

void exec_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta) {
  if (old_record != g_cur_program && record != g_cur_program) return;
  forget_positions_into(line);
  if (g_ctl_base == nullptr) return;
  each_frame_of_level([&](uint32_t f) {
    switch (ctl_kind(f)) {
      case CTL_FOR:
        if (ctl_u16(f + CTL_FOR_BODY_LINE) > line) {
          shift(f + CTL_FOR_BODY_POS, delta);
          shift(f + CTL_FOR_BODY_LINE_OFFSET, delta);
        }
        break;
      case CTL_GOSUB:
        if (ctl_u16(f + CTL_GOSUB_LINE) > line) {
          shift(f + CTL_GOSUB_POS, delta);
          shift(f + CTL_GOSUB_LINE_OFFSET, delta);
        }
        break;
      case CTL_WHILE:
        if (ctl_u16(f + CTL_WHILE_BODY_LINE) > line) {
          shift(f + CTL_WHILE_BODY_POS, delta);
          shift(f + CTL_WHILE_BODY_LINE_OFFSET, delta);
        }
        if (ctl_u16(f + CTL_WHILE_LINE) > line) shift(f + CTL_WHILE_COND_POS, delta);
        break;
      default: break;
    }
  });
}
