/*
 * Forwards the store's questions about running positions through a replaceable pair of function
 * pointers, initially harmless defaults.
 */
#include "language/program_positions.h"

namespace {

int no_frame_refers(const uint8_t*, uint16_t) { return 0; }
void nothing_to_shift(uint8_t*, uint8_t*, uint16_t, int32_t) {}

}  // namespace

// Both entries are called without a null check, so replacements must fill both.
RunningPositions g_running_positions = {no_frame_refers, nothing_to_shift};

int prog_frames_refer_to_line(const uint8_t* record, uint16_t line) {
  return g_running_positions.frames_refer_to_line(record, line);
}

void prog_shift_running_positions(uint8_t* old_record, uint8_t* record, uint16_t line, int32_t delta) {
  g_running_positions.shift(old_record, record, line, delta);
}
