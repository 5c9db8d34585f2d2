// Fuzz target: damaged keyed-pair images through the indexed engine.
#include <cstdlib>
#include <string>

#include "fuzz/isam_pair_harness.h"
#include "fuzz/support/fuzz_temp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fz_temp_folder("isam");
  isam_fuzz_one(data, size, dir);
  return 0;
}
