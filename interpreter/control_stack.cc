// Control stack frames: push, pop and the base CALL frame.
#include "interpreter/control_stack.h"

uint8_t* g_ctl_base = nullptr;
uint32_t g_ctl_limit = 0;
uint32_t g_ctl_top = 0;
uint32_t g_ctl_prev = 0;
uint32_t g_cur_call_level = 0;

uint32_t exec_frame_size(uint32_t kind) {
  switch (kind) {
    case CTL_FOR: return CTL_FOR_SIZE;
    case CTL_IOLIST: return CTL_IOLIST_SIZE;
    case CTL_GOSUB: return CTL_GOSUB_SIZE;
    case CTL_SETESC: return CTL_SETESC_SIZE;
    case CTL_CALL: return CTL_CALL_SIZE;
    case CTL_WHILE: return CTL_WHILE_SIZE;
    default: return 0;
  }
}

void exec_ctl_init(uint8_t* block, uint32_t bytes) {
  g_ctl_base = block;
  g_ctl_limit = bytes;
  std::memset(block, 0, CTL_CALL_SIZE);
  ctl_set_u32(CTL_KIND, CTL_CALL);
  ctl_set_u32(CTL_PREV, 0);
  g_ctl_top = 0;
  g_ctl_prev = CTL_CALL_SIZE;
  g_cur_call_level = 0;
}

uint32_t exec_push_control_frame(uint32_t kind) {
  uint32_t size = exec_frame_size(kind);
  uint32_t at = g_ctl_prev;
  if (size == 0 || at + size > g_ctl_limit) return 0;
  // Each kind clears its own constant size, which the compiler writes out
  // as a few stores instead of a call (a GOSUB or FOR per loop turn).
  uint8_t* frame = g_ctl_base + at;
  switch (kind) {
    case CTL_FOR: std::memset(frame, 0, CTL_FOR_SIZE); break;
    case CTL_GOSUB: std::memset(frame, 0, CTL_GOSUB_SIZE); break;
    case CTL_CALL: std::memset(frame, 0, CTL_CALL_SIZE); break;
    default: std::memset(frame, 0, size); break;
  }
  ctl_set_u32(at + CTL_KIND, kind);
  ctl_set_u32(at + CTL_PREV, g_ctl_top);
  g_ctl_top = at;
  g_ctl_prev = at + size;
  return at;
}

void exec_pop_control_frame() {
  if (g_ctl_top == 0) return;  // the base CALL frame stays
  g_ctl_prev = g_ctl_top;
  g_ctl_top = ctl_u32(g_ctl_top + CTL_PREV);
}

void exec_pop_iolist_frames() {
  while (g_ctl_top != 0 && ctl_top_kind() == CTL_IOLIST) exec_pop_control_frame();
}
