// Fuzz target: a terminal model record as a keyed read leaves it (length
// word and data), from a file or from a program's SL ... EL text. The check
// must refuse it or accept a definition that the preparation, the sort, the
// lookup, the cursor builders and svtconfig's dump all walk inside its
// bytes; never an overrun, a hang or an abort.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "values/errors.h"
#include "values/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  // The record in a buffer of exactly its size.
  std::vector<uint8_t> record(data, data + size);
  size_t at = 0;
  const int n = term_model_record_check(record.data(), record.size(), &at);
  if (n < 0) return 0;
  if (at + static_cast<size_t>(n) > record.size()) __builtin_trap();
  TcfgConfig config;
  config.models.push_back(TcfgModel{"FUZZ    ", std::vector<uint8_t>(record.begin() + static_cast<long>(at),
                                                                      record.begin() + static_cast<long>(at) + n)});
  (void)tcfg_dump(config);
  for (int mode = 0; mode <= 1; ++mode) {
    DeviceEntry device{};
    device.window_mode = static_cast<uint8_t>(mode);
    {
      ErrGuard guard;
      if (term_definition_install(&device, record.data() + at, static_cast<size_t>(n)) &&
          term_definition_setup(&device) && device.term_screen != nullptr) {
        term_definition_setup(&device);  // a second preparation changes nothing
        term_current_set(&device);
        g_term_cur.screen = device.term_screen;
        for (int i = 0; i < device.term_screen->mnemonic_count; ++i) {
          if (term_find_mnemonic(device.term_screen->codes[i]) < 0) __builtin_trap();
        }
        uint8_t out[TDEF_ADDRESS_MAX];
        for (int row : {0, 5, 23, 255}) {
          if (term_cursor_build(device.term_screen, row, row * 3, out) > static_cast<int>(TDEF_ADDRESS_MAX)) {
            __builtin_trap();
          }
        }
        std::memset(&g_term_cur, 0, sizeof g_term_cur);
      }
    }
  }
  mem_free_all();
  return 0;
}
