// IOL( (see iolist_function.h): the I/O statements' output-item engine in
// its build class, entered at the IOLIST line.
#include "interpreter/iolist_function.h"

#include "dictionary/dictionary.h"
#include "files/io.h"
#include "interpreter/cursor.h"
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
  if (format_assignment(top)) {
    // The layout comes from the format's field position table (ATR( code
    // 4) through RTD(, once the dictionary includes formats.
    err_raise(ERR_NOT_AVAILABLE);
    return top;
  }
  const int e = chan_io_build_iolist(top, g_opt_sep_char, top);
  if (e > 0) err_raise(e);
  return top;
}
