// Fuzz target: any bytes taken as a libsvrm file are opened, stated, and
// walked from the first entry of every key to the end, then given one
// insert. Whatever the image holds, every call answers a status: nothing
// may crash, hang or read past a page.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_temp.h"
#include "engines/svrm/svrm_internal.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (g_path.empty()) {
    g_path = fz_temp_folder("svrm") + "/image.btr";
  }
  FILE* f = fopen(g_path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes, 1, size, f) != size) abort();
  fclose(f);
  unlink((g_path + SVRM_JOURNAL_SUFFIX).c_str());
  uint8_t pb[128] = {};
  std::vector<uint8_t> data(8192);
  uint8_t key[255] = {};
  g_path.copy(reinterpret_cast<char*>(key), sizeof key - 1);
  uint32_t dlen = 0;
  if (svrm_call(0, pb, data.data(), &dlen, key, 255, -1) == 0) {
    dlen = static_cast<uint32_t>(data.size());
    int st = svrm_call(15, pb, data.data(), &dlen, key, 255, 0);
    int nkeys = st == 0 ? data[4] : 0;
    for (int k = 0; k < nkeys; ++k) {
      dlen = static_cast<uint32_t>(data.size());
      st = svrm_call(12, pb, data.data(), &dlen, key, 255, static_cast<int8_t>(k));
      for (int n = 0; st == 0 && n < 100000; ++n) {
        dlen = static_cast<uint32_t>(data.size());
        st = svrm_call(6, pb, data.data(), &dlen, key, 255, static_cast<int8_t>(k));
      }
    }
    dlen = static_cast<uint32_t>(data.size());
    svrm_call(2, pb, data.data(), &dlen, key, 255, 0);
  }
  svrm_call(28, nullptr, nullptr, nullptr, nullptr, 0, 0);
  return 0;
}
