// Fuzz target: a program image as a program file holds it (the 12-byte
// program file header, then the image) given to ADDR as an image string,
// the loader's entry point for every load, and then CALLed from the
// console, running a few hundred statements before the budget's ESCAPE.
// The loader must refuse a damaged image with its error, never run it.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_session.h"
#include "interpreter/call_level.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_cursor.h"
#include "interpreter/token_table.h"
#include "values/values.h"

namespace {

constexpr char NAME[] = "FZ";
constexpr char CONSOLE[] = "CALL \"FZ\"\nCALL \"FZ\"\n";

void addr_image(const uint8_t* data, size_t size) {
  g_stmt_opcode = TOK_ADDR;
  g_line_no = 0;
  ValueCell* name = g_vstack_base - 1;
  ValueCell* image = g_vstack_base - 2;
  val_set_string(name, NAME, sizeof NAME - 1);
  val_set_string(image, data, static_cast<uint32_t>(size));
  g_vstack_top = image;
  try {
    prog_load_program(image);
  } catch (const BasicError&) {
  }
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fz_session_run(reinterpret_cast<const uint8_t*>(CONSOLE), sizeof CONSOLE - 1,
                 [&] { addr_image(data, size); });
  return 0;
}
