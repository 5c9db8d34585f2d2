// Fuzz target: a console session in line mode. The input is what the user
// types: numbered lines stored, replaced and deleted, direct statements,
// RUN, and the lines that follow a program stopped by an error or by the
// ESCAPE the statement budget sends (edits of a stopped program, then RUN
// again). Any input must end in a prompt, never in a sanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  fz_session_run(data, size);
  return 0;
}
