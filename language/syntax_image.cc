// The two forms a compiled line leaves in its source cell: the success
// image (code and its four private name lists) and the error form (the
// error number, its column and the source text, so that the line can be
// listed and corrected).
#include <cstring>

#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/values.h"

namespace {

// Order of the lists in an image: variables, labels, functions, formats.
constexpr int kImageOrder[4] = {SYN_NAMES_VARIABLES, SYN_NAMES_LABELS, SYN_NAMES_FUNCTIONS, SYN_NAMES_FORMATS};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void syn_build_image(CompilerState* st, ValueCell* cell) {
  uint8_t* dst = val_addr(cell->low);
  // line number, code, 0xF2 (the leading 0xE0 of the line number is dropped)
  *val_addr(st->out_pos) = CODE_END_OF_LINE;
  uint32_t code_len = st->out_pos + 1 - (st->out_start + 1);
  std::memmove(dst, val_addr(st->out_start + 1), code_len);
  uint32_t n = code_len;
  put16(dst + n, code_len);
  n += 2;
  // The lists lie above the code output, so copying them down never
  // overlaps a list not yet copied.
  for (int kind : kImageOrder) {
    uint32_t len = st->names_len[kind];
    std::memmove(dst + n, val_addr(st->names_start[kind]), len);
    n += len;
    put16(dst + n, len);
    n += 2;
  }
  if (n > STRING_MAX_LEN) {
    syn_build_error_image(st, cell, 33, st->lex.token_start);
    return;
  }
  cell->kind = VALUE_STRING;
  cell->high = static_cast<uint16_t>(n);
  g_strarea_top = cell->low + n;
}

void syn_build_error_image(CompilerState* st, ValueCell* cell, int error, uint32_t column) {
  (void)st;
  uint8_t* p = val_addr(cell->low);
  uint32_t len = val_string_len(cell);
  uint32_t line = 0;
  if (len >= 8) {
    for (int i = 3; i < 8; ++i) line = line * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  if (len < 6) len = 6;  // a text shorter than its header keeps the header only
  if (g_strarea_limit < cell->low + len + 14) {
    err_raise(33);
    return;
  }
  put16(p, line);
  p[2] = CODE_ERROR;
  p[3] = static_cast<uint8_t>(error);
  put16(p + 4, column);
  uint8_t* q = p + len;
  put16(q, len);
  for (int i = 0; i < 4; ++i) {
    q[2 + 3 * i] = 0;
    q[3 + 3 * i] = 0;
    q[4 + 3 * i] = 1;
  }
  cell->kind = VALUE_STRING;
  cell->high = static_cast<uint16_t>(len + 14);
  g_strarea_top = cell->low + len + 14;
}
