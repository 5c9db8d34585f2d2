// The control stack's side of the program store's contract: whether a
// running loop or subroutine refers to a line, and the shift of the
// positions frames keep when lines are inserted or removed before them.
//
// Frames of the running level lie above its CALL frame; the levels of
// callers keep their own frames below it and are not touched until their
// program runs again.
#include "interpreter/control_stack.h"
#include "interpreter/program_positions.h"
#include "language/program_store.h"

namespace {

template <class F>
void each_frame_of_level(F&& f) {
  for (uint32_t fr = g_ctl_top; fr != 0 && fr != g_cur_call_level; fr = ctl_u32(fr + CTL_PREV)) f(fr);
}

void shift(uint32_t at, int32_t delta) { ctl_set_u32(at, static_cast<uint32_t>(static_cast<int64_t>(ctl_u32(at)) + delta)); }

}  // namespace

int exec_frames_refer_to_line(const uint8_t* record, uint16_t line) {
  if (record != g_cur_program || g_ctl_base == nullptr) return 0;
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
      default: break;
    }
  });
  return found;
}

void exec_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta) {
  if (g_ctl_base == nullptr || (old_record != g_cur_program && record != g_cur_program)) return;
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
