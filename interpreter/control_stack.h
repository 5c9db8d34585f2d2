// The control stack: loop, subroutine, escape, CALL and I/O-list frames.
//
// One block of STACK= bytes. Every frame begins with its kind (u32) and the
// offset of the frame below it (u32, from g_ctl_base); positions inside
// frames are offsets, so the stack holds no host pointers. The bottom frame
// is the CALL frame of the main program, created with the variable heap; it
// carries the slot count and the free-slot chain of the base level.
//
// This header holds what the variable store and the main loop need: the
// layout of the frames, the push and pop, and the CALL-frame fields that own
// the slots of a level. The flow statements that fill the other frames are
// built on top of it.
#pragma once

#include <cstdint>
#include <cstring>

enum ControlFrameKind : uint32_t {
  CTL_FOR = 0,
  CTL_IOLIST = 1,
  CTL_GOSUB = 2,
  CTL_SETESC = 3,
  CTL_CALL = 6,
  CTL_WHILE = 7,
};

// Frame sizes in bytes (kinds 4 and 5 do not exist).
constexpr uint32_t CTL_FOR_SIZE = 48;
constexpr uint32_t CTL_IOLIST_SIZE = 14;
constexpr uint32_t CTL_GOSUB_SIZE = 30;
constexpr uint32_t CTL_SETESC_SIZE = 16;
constexpr uint32_t CTL_CALL_SIZE = 32;
constexpr uint32_t CTL_WHILE_SIZE = 36;

// Common head.
constexpr uint32_t CTL_KIND = 0;  // u32
constexpr uint32_t CTL_PREV = 4;  // u32 offset of the frame below

// CTL_FOR fields (offsets from the frame start).
//   8 u32 body code position     12 u32 line offset of the body's line
//  16 u16 FOR line number        18 u16 body line number
//  20 u32 body statement offset  24 u16 loop variable slot
//  26 u8  fast-path flag         28 STEP cell (8)   36 limit cell (8)
constexpr uint32_t CTL_FOR_BODY_POS = 8;
constexpr uint32_t CTL_FOR_BODY_LINE_OFFSET = 12;
constexpr uint32_t CTL_FOR_LINE = 16;
constexpr uint32_t CTL_FOR_BODY_LINE = 18;
constexpr uint32_t CTL_FOR_BODY_STMT = 20;
constexpr uint32_t CTL_FOR_SLOT = 24;
constexpr uint32_t CTL_FOR_FAST = 26;
constexpr uint32_t CTL_FOR_STEP = 28;
constexpr uint32_t CTL_FOR_LIMIT = 36;

// CTL_GOSUB fields.
//   8 u32 return code position   12 u32 line offset of the return line
//  16 u16 return line number     18 u32 return statement offset
//  22 u32 trace-suspended flag   (26..29 unused)
constexpr uint32_t CTL_GOSUB_POS = 8;
constexpr uint32_t CTL_GOSUB_LINE_OFFSET = 12;
constexpr uint32_t CTL_GOSUB_LINE = 16;
constexpr uint32_t CTL_GOSUB_STMT = 18;
constexpr uint32_t CTL_GOSUB_TRACE = 22;

// CTL_SETESC fields: 8 u16 interrupted line, 12 u32 statement offset.
constexpr uint32_t CTL_SETESC_LINE = 8;
constexpr uint32_t CTL_SETESC_STMT = 12;

// CTL_WHILE fields.
//   8 u32 body code position     12 u32 condition code position
//  16 u32 line offset of the body's line
//  20 u16 WHILE line number      22 u16 body line number
//  24 u32 body statement offset  28 u32 condition offset in the WHILE line
constexpr uint32_t CTL_WHILE_BODY_POS = 8;
constexpr uint32_t CTL_WHILE_COND_POS = 12;
constexpr uint32_t CTL_WHILE_BODY_LINE_OFFSET = 16;
constexpr uint32_t CTL_WHILE_LINE = 20;
constexpr uint32_t CTL_WHILE_BODY_LINE = 22;
constexpr uint32_t CTL_WHILE_BODY_STMT = 24;
constexpr uint32_t CTL_WHILE_COND_OFFSET = 28;

// CTL_IOLIST fields: 8 u32 return code position.
constexpr uint32_t CTL_IOLIST_POS = 8;

// CTL_CALL fields: the frame that owns the variable slots of a level.
//   8 u32 caller level   12 u32 callee level   16 u16 first slot
//  18 u8  entered        20 u32 slot count     24 u32 free-slot head
//  28 u32 program (workspace node)
constexpr uint32_t CTL_CALL_CALLER = 8;
constexpr uint32_t CTL_CALL_CALLEE = 12;
constexpr uint32_t CTL_CALL_FIRST_SLOT = 16;
constexpr uint32_t CTL_CALL_ENTERED = 18;
constexpr uint32_t CTL_CALL_SLOT_COUNT = 20;
constexpr uint32_t CTL_CALL_FREE_HEAD = 24;
constexpr uint32_t CTL_CALL_PROGRAM = 28;

extern uint8_t* g_ctl_base;   // start of the block
extern uint32_t g_ctl_limit;  // size of the block (offsets stay below it)
extern uint32_t g_ctl_top;    // offset of the top frame
extern uint32_t g_ctl_prev;   // offset of the first free byte
extern uint32_t g_cur_call_level;  // offset of the current CALL frame

// Takes a caller-owned block (the IPL reader allocates it) and lays the
// zeroed base CALL frame at its start.
void exec_ctl_init(uint8_t* block, uint32_t bytes);

// Pushes a frame of `kind` and returns its offset, or 0 when it does not fit
// (the caller raises 34). The frame body after the head is zeroed. Frames
// are packed end to end with their exact sizes (words are read with
// ctl_u32/ctl_u16, never by plain loads), so the depth at which 34 fires
// follows from STACK= and the sizes alone.
uint32_t exec_push_control_frame(uint32_t kind);
// Pops the top frame (never the base CALL frame).
void exec_pop_control_frame();

inline uint32_t ctl_u32(uint32_t off) {
  uint32_t v;
  std::memcpy(&v, g_ctl_base + off, 4);
  return v;
}
inline void ctl_set_u32(uint32_t off, uint32_t v) { std::memcpy(g_ctl_base + off, &v, 4); }
inline uint16_t ctl_u16(uint32_t off) {
  uint16_t v;
  std::memcpy(&v, g_ctl_base + off, 2);
  return v;
}
inline void ctl_set_u16(uint32_t off, uint16_t v) { std::memcpy(g_ctl_base + off, &v, 2); }

// Size of a frame of the given kind, 0 for an unknown kind.
uint32_t exec_frame_size(uint32_t kind);
inline uint32_t ctl_kind(uint32_t frame) { return ctl_u32(frame + CTL_KIND); }
// Kind of the top frame.
inline uint32_t ctl_top_kind() { return ctl_u32(g_ctl_top + CTL_KIND); }
// Pops every I/O-list frame on top (the error and escape paths).
void exec_pop_iolist_frames();

// The control stack's answers to the program store when lines move
// (control_stack_positions.cc): the entries of g_running_positions
// (language/program_positions.h, which states their contract), installed
// by the wiring.
int exec_frames_refer_to_line(const uint8_t* record, uint16_t line);
void exec_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta);
