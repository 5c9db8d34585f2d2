// Fuzz target: an IPL file read by the configuration reader, which must
// size the session, or show its one message and answer 0, or raise an
// error that the caller's start-up recovery turns into the start-up error
// box (as apps/vellum_main.cc does); never overrun, abort or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/support/fuzz_session.h"
#include "interpreter/ipl.h"
#include "values/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  fz_session_reset();
  FILE* f = std::fopen("IPLFUZZ.TXT", "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "IPLFUZZ.TXT");
  try {
    ipl_read_config();
  } catch (const BasicError&) {
    // The start-up error path: the box and exit code 1 in vellum.
  }
  return 0;
}
