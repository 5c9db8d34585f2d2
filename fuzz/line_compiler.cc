// Fuzz target: any text compiled as a program line must give a well-formed
// image (success or error form) and never overrun the string work area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "language/syntax.h"
#include "values/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    val_session_init(4u << 20, 256u << 10, 64u << 10);
    ready = true;
  }
  if (size > 32000) return 0;
  val_reset_statement();
  std::string src = std::string(3, '\0') + "00010 " + std::string(reinterpret_cast<const char*>(data), size);
  ValueCell* cell = --g_vstack_top;
  val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
  syn_compile_line(cell);
  const uint8_t* p = val_string_bytes(cell);
  uint32_t n = val_string_len(cell);
  if (n < 18 || g_strarea_top != cell->low + n) std::abort();
  // the line number survives in both forms
  if (((p[0] << 8) | p[1]) != 10) std::abort();
  return 0;
}
