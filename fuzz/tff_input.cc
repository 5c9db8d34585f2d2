// Fuzz target: any text read by TFF( "XI" into a fixture format whose
// data names cover text, justified, numeric and date fields. The first
// byte picks the options; the rest is the tagged text. Every store may
// fail into an <ERR> element, but nothing may crash, hang or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dictionary/data_functions.h"
#include "files/files.h"
#include "fuzz/support/fuzz_session.h"
#include "interpreter/cursor.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "values/errors.h"

namespace {

const char* TABLE = R"(format FZ
  name NAME length=10
  name CODE length=4 justify=1
  name AMT length=5 storage=3 scale=3
  name QTY length=3 scale=1
  name PACKED length=4 storage=6 scale=1
  name ITEMS length=2 occurs=3
  name DAY1 length=6 type=1
  name DAY2 length=6 type=2
  name DAY5 length=4 type=5
  name STAMP5 length=6 type=5
  name DAY6 length=6 type=6
  name DAY7 length=3 type=7
  name NUM8 length=4 storage=4 scale=1 type=8
  name SSN length=9 justify=5
  name PHONE length=10 justify=4
  name MY-NOTE length=12
end
)";

const char* OPTIONS[] = {"XI", "XIE", "XIeL", "XID", "XIL R/ab/c/", "XI,E,L"};

std::string g_text;
std::string g_options;

void run_input() {
  ValueCell* base = g_vstack_top;
  try {
    dictfix::format_statement("#FZ", 0, 0);
  } catch (const BasicError&) {
    return;
  }
  g_stmt_opcode = 0;
  try {
    ValueCell* c = base - 4;
    val_set_string(&c[3], "#FZ", 3);
    val_set_string(&c[2], g_text.data(), static_cast<uint32_t>(g_text.size()));
    val_set_string(&c[1], g_options.data(), static_cast<uint32_t>(g_options.size()));
    val_set_int(&c[0], 3);
    g_vstack_top = c;
    bif_tff(c);
  } catch (const BasicError&) {
  }
  if (g_strarea_top > g_strarea_limit) std::abort();
  g_vstack_top = base;
  g_strarea_top = g_strarea_base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65000) return 0;
  g_options = OPTIONS[data[0] % (sizeof OPTIONS / sizeof OPTIONS[0])];
  g_text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  dictfix::Dictionary d;
  std::string error;
  if (!dictfix::parse_table(TABLE, &d, &error)) std::abort();
  fz_session_reset();
  dictfix::write_dictionary(fz_session_folder(), d);
  static const uint8_t console[] = "PRINT 1\n";
  fz_session_run(console, sizeof console - 1, run_input);
  return 0;
}
