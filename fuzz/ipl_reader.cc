// Fuzz target: an IPL file read by the configuration reader, which must
// size the session or show its one message and answer 0, never abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/support/fuzz_session.h"
#include "interpreter/ipl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  fz_session_reset();
  FILE* f = std::fopen("IPLFUZZ.TXT", "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
  std::snprintf(g_ipl_file_name, sizeof g_ipl_file_name, "IPLFUZZ.TXT");
  ipl_read_config();
  return 0;
}
