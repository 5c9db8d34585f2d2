// What the program store asks of the control stack and the CALL levels
// when lines move: whether a running loop or subroutine refers to a line,
// and the shift of the stored positions of frames and callers.
//
// The control stack and the CALL levels own their layouts and answer these
// (interpreter/control_stack_positions.cc); the wiring installs their
// entries in g_running_positions at start-up (apps/wiring.cc). Unwired, no
// program is running: no frame refers to a line and there is nothing to
// shift, which is all the store can know from its own floor.
#pragma once

#include <cstdint>

struct RunningPositions {
  // 1 when an active FOR, GOSUB or WHILE frame of the program in `record`
  // has line `line` (the frames from the bottom up to the first CALL
  // marker, or above the CALL marker of this record inside a called
  // program).
  int (*frames_refer_to_line)(const uint8_t* record, uint16_t line);
  // After `delta` bytes were inserted (delta > 0) or removed at line `line`
  // of `record` (old_record: its address before the store grew it):
  // frames of this program whose line is above `line` move their stored
  // offsets by delta (FOR and GOSUB two, WHILE three); CALL markers that
  // named old_record are re-pointed to record; inside a CALL, the caller
  // positions saved for this record move when they lie behind the changed
  // line and the record's direct_stmt_flag is 0 (at or behind an insertion
  // while EXECUTE runs).
  void (*shift)(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta);
};
extern RunningPositions g_running_positions;

// The store's entries (the defaults of g_prog_links): through
// g_running_positions.
int prog_frames_refer_to_line(const uint8_t* record, uint16_t line);
void prog_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta);
