// What the program store asks of the control stack and the CALL levels
// when lines move: whether a running loop or subroutine refers to a line,
// and the shift of the stored positions of frames and callers.
//
// The control stack and the CALL levels own their layouts; these two
// entries are their side of the store's contract, defined with them
// (interpreter/control_stack_positions.cc). Until the control stack
// exists no frame or caller can refer to a program, and the entries report
// exactly that.
#pragma once

#include <cstdint>

// 1 when an active FOR, GOSUB or WHILE frame of the program in `record`
// has line `line` (the frames from the bottom up to the first CALL marker,
// or above the CALL marker of this record inside a called program).
int exec_frames_refer_to_line(const uint8_t* record, uint16_t line);

// After `delta` bytes were inserted (delta > 0) or removed at line `line`
// of `record` (old_record: its address before the store grew it): frames
// of this program whose line is above `line` move their stored offsets by
// delta (FOR and GOSUB two, WHILE three); CALL markers that named
// old_record are re-pointed to record; inside a CALL, the caller positions
// saved for this record move when they lie behind the changed line and the
// record's direct_stmt_flag is 0 (at or behind an insertion while EXECUTE
// runs).
void exec_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line,
                                  int32_t delta);
