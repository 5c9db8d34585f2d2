// Fuzz target: damaged keyed-pair images through the indexed engine.
#include <cstdlib>
#include <string>

#include "fuzz/isam_pair_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vellum_fuzz_isam_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  isam_fuzz_one(data, size, dir);
  return 0;
}
