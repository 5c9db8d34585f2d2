// IOL( (see iolist_function.h): the I/O statements' output-item engine in
// its build class, entered at the IOLIST line.
#include "dictionary/iolist_function.h"

#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/record_text.h"
#include "values/errors.h"
#include "values/strings.h"

namespace {

constexpr uint8_t OP_LET = 0x49;

// A LET to a format reference lays the record out as that format's fixed
// record; only a format operand (0xA9 or 0xAF) leaves a format reference
// cell below the I/O list.
bool format_assignment(const ValueCell* top) {
  return g_stmt_opcode == OP_LET && top + 1 < g_vstack_base && top[1].kind == VALUE_FORMAT_REF;
}

}  // namespace

ValueCell* bif_iol(ValueCell* top) {
  const int e = chan_io_build_iolist(top, g_opt_sep_char, top);
  if (e > 0) err_raise(e);
  if (e != 0 || !format_assignment(top)) return top;
  // The delimited record becomes the format's fixed record: RTD( over the
  // format's field position table, with the separator the record was
  // built with. The terminator after the last field goes first: RTD( takes
  // a separator after its last field for text left over.
  if (top->kind == VALUE_STRING && val_string_len(top) > 0 &&
      val_string_bytes(top)[val_string_len(top) - 1] == g_opt_sep_char) {
    --top->high;
  }
  uint32_t n = 0;
  const uint8_t* table = dict_format_positions(top + 1, &n);
  if (table == nullptr || !val_check_scratch(top, 1)) return top;
  ValueCell* t = top - 1;
  val_set_int(t, 0);
  val_set_string(t, table, n);
  if (t->kind != VALUE_STRING) return top;
  g_field_separator = g_opt_sep_char;
  g_vstack_top = t;
  return bif_rtd(t);
}
