// Fuzz target: any bytes taken as the records of a dictionary file QKDBD
// (each record: a key-length byte 1-11, the key, a big-endian 16-bit data
// length, the data). The records are written through the keyed drivers,
// then a whole session includes the format FZ and fetches and assigns
// every data name it has. Nothing may crash, hang or overrun, whatever
// the records hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "fuzz/support/fuzz_session.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "values/errors.h"

namespace {

constexpr uint32_t RECORD_SIZE = 128;

// Runs f and swallows the BASIC error it raises.
template <class F>
void guarded(F f) {
  try {
    f();
  } catch (const BasicError&) {
  }
}

void include_and_walk() {
  ValueCell* base = g_vstack_top;
  guarded([] { dictfix::format_statement("#FZ", 0, 0); });
  g_stmt_opcode = 0;
  FormatBlock* b = nullptr;
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    if (g_format_table[i]->name[0] == 'F' && g_format_table[i]->name[1] == 'Z' && g_format_table[i]->state[0] != 4) {
      b = g_format_table[i];
    }
  }
  if (b == nullptr) return;
  for (uint32_t n = 1; n <= b->count; ++n) {
    for (int assign = 0; assign < 2; ++assign) {
      guarded([&] {
        ValueCell* c = base - 3;
        val_set_int(&c[2], 1);
        dict_make_format_ref(&c[1], 0, b->number, FREF_DIRECT | FREF_DATANAME | FREF_FROM_ATTR | FREF_OCCURRENCE);
        dict_make_dataname_ref(&c[0], static_cast<uint8_t>(n), 0, 0, 1, 0);
        g_vstack_top = c;
        if (assign == 0) {
          dict_fetch_dataname(c);
        } else {
          --c;
          val_set_string(c, "1", 1);
          g_vstack_top = c;
          dict_eval_dataname(c);
        }
      });
      g_vstack_top = base;
      g_strarea_top = g_strarea_base;
      // Without the occurrence cell as well.
      guarded([&] {
        ValueCell* c = base - 2;
        dict_make_format_ref(&c[1], 0, b->number, FREF_DIRECT | FREF_DATANAME | FREF_FROM_ATTR);
        dict_make_dataname_ref(&c[0], static_cast<uint8_t>(n), 0, 0, 1, 0);
        g_vstack_top = c;
        dict_fetch_dataname(c);
      });
      g_vstack_top = base;
      g_strarea_top = g_strarea_base;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  dictfix::Dictionary d;
  d.record_size = RECORD_SIZE;
  for (size_t at = 0; at < size;) {
    const size_t k = data[at];
    if (k < 1 || k > 11 || at + 1 + k + 2 > size) break;
    dictfix::Record r;
    r.key.assign(reinterpret_cast<const char*>(data + at + 1), k);
    size_t n = static_cast<size_t>(data[at + 1 + k] << 8 | data[at + 2 + k]);
    at += 3 + k;
    if (n > size - at) n = size - at;
    r.data.assign(reinterpret_cast<const char*>(data + at), n > RECORD_SIZE ? RECORD_SIZE : n);
    at += n;
    d.extra.push_back(r);
  }
  fz_session_reset();
  dictfix::write_dictionary(fz_session_folder(), d);
  static const uint8_t console[] = "PRINT FMTNL\n";
  fz_session_run(console, sizeof console - 1, include_and_walk);
  return 0;
}
