// Weak stand-ins of the control stack's side of the store's contract: with
// no control stack linked in, no frame or CALL level refers to a program.
// The control stack's owner deletes them when defining the real entries.
#include "interpreter/program_positions.h"

__attribute__((weak)) int exec_frames_refer_to_line(const uint8_t*, uint16_t) { return 0; }

__attribute__((weak)) void exec_shift_running_positions(uint8_t*, uint8_t*, uint16_t, int32_t) {}
