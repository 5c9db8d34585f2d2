// Listing program lines for the console, the error display and trace.
// Writing a listed line to a channel is the LIST statement's work, which
// stands with the devices (commands/) and is installed at start-up
// (apps/wiring.cc); unwired, nothing is listed, so that the error and
// escape paths that list the failing line go on as if it were empty.
#pragma once

#include <cstdint>

// Lists lines first..last (last 0: only the first) to the current channel
// through g_list_lines, or lists nothing when it is not installed.
void exec_list_lines(uint16_t first, uint16_t last);
extern void (*g_list_lines)(uint16_t first, uint16_t last);
