// Pre-decoded operand lists: the operand list of a LET statement whose
// every operand is a bound scalar read, an assignment target, a constant
// or an arithmetic operator, decoded once into a short list of steps kept
// beside the program (never in its code) and replayed on later runs of
// the statement. A list holds while the reference cache's epoch stands
// still (g_mem_epoch: edits, LOAD, DIM, CLEAR, CALL binding, compaction
// and collection all move it), for the program it was made from; once the
// epoch has moved, a list whose statement code is unchanged and whose
// references are still bound to numeric scalars takes their blocks anew
// and holds again.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Runs the pre-decoded list of the LET whose statement byte is at `stmt`
// (the decoder has recorded the statement already), in the run mode with
// no guard word armed, on the stack `top`. The list leaves exactly what the
// decoder would: the same cells, the same handler calls, the same cursor
// words. Returns the byte that ended the list (g_code_ptr and g_vstack_top
// set as the decoder sets them); when the list made the assignment as well
// (a number into a numeric scalar), DECODE_ASSIGNED (decode.h) is added to
// it. -1: the statement has no usable list, nothing has changed, and the
// decoder takes its operands.
int exec_predecoded_let(uint8_t* stmt, ValueCell* top);

// Whether the LET at `stmt` may have a list at all: its first operand is
// a plain numeric assignment target (anything else is left to the decoder
// without a lookup).
inline bool exec_predecoded_shape(const uint8_t* stmt) {
  // 0xC0-0xCF with the by-reference flag alone of those that shape a
  // reference (string 0x0400, by reference 0x0200, subscripts 0x0180,
  // substring 0x0060).
  return (stmt[1] & 0xF0) == 0xC0 && (((stmt[1] << 8) | stmt[2]) & 0x07E0) == 0x0200;
}

// Forgets every list (tests; a session reset).
void exec_predecoded_reset();
