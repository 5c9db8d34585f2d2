// PGM( and PFL( (see program_functions.h).
#include "interpreter/program_functions.h"

#include <cstring>
#include <vector>

#include "interpreter/channel.h"

#include "interpreter/cursor.h"
#include "interpreter/program_cursor.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/program_store.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr int32_t LINE_MAX_ASKED = 65534;

// The offset of the last line record below `line` in `program`, or 0 when
// none lies below it.
uint32_t line_below(uint8_t* program, uint16_t line) {
  // Walks the records upward from the first line and remembers the last one that starts below the
  // line asked for. A zero length or a line number of 0 ends the walk, as does the first number at
  // or above the limit, so the records must be in ascending order.
  const ProgramHeader* h = prog_header(program);
  uint32_t at = h->first_line_offset, found = 0;
  while (at < h->used_end) {
    uint32_t header = 0;
    const uint32_t length = prog_record_length(program + at, &header);
    if (length == 0) break;
    const uint16_t no = prog_record_line(program + at);
    if (no == 0 || no >= line) break;
    found = at;
    at += length;
  }
  return found;
}

}  // namespace

// Makes the chosen program current for the search and for attaching names, so every exit after
// that switch has to put g_cur_program back. The result replaces the line number's cell, which is
// one above top when the MAIN marker is present.
ValueCell* bif_pgm(ValueCell* top) {
  const bool main_form = top->kind == VALUE_MARKER;
  ValueCell* line_cell = main_form ? top + 1 : top;
  uint8_t* const saved = g_cur_program;
  uint8_t* program = main_form || saved == nullptr ? g_console_program : saved;
  // Protection counts only for MAIN or when g_line_no is 0; a running program may read its own
  // protected lines.
  if (program == nullptr || ((main_form || g_line_no == 0) && prog_header(program)->protected_flag != 0)) {
    err_raise(18);
    return line_cell;
  }
  if (line_cell->kind != VALUE_INT || val_int(line_cell) > LINE_MAX_ASKED ||
      val_int(line_cell) < -LINE_MAX_ASKED) {
    err_raise(41);
    return line_cell;
  }
  const int32_t asked = val_int(line_cell);
  // The range check above lets the absolute value fit 16 bits: -65534 becomes 65534.
  const uint16_t line = static_cast<uint16_t>(asked < 0 ? -asked : asked);

  g_cur_program = program;
  prog_header(program)->line_cache_count = 0;
  uint32_t offset;
  {
    // The guard catches a search error so that the current program is restored before the error is
    // raised again outside it.
    ErrGuard guard;
    g_result_is_error = 0;
    offset = prog_find_line(line);
    if (guard.failed()) {
      const int32_t e = guard.result();
      g_cur_program = saved;
      g_result_is_error = 0;
      err_raise(e);
      return line_cell;
    }
  }
  const bool exact = !g_result_is_error && prog_record_line(program + offset) == line;
  g_result_is_error = 0;
  if (asked < 0 && !exact) {
    offset = line_below(program, line);
    if (offset == 0) {
      g_cur_program = saved;
      val_set_string(line_cell, nullptr, 0);
      return line_cell;
    }
  }
  // The line number, the code and 0xF2 at the work area's top, then the
  // line's own name lists from the program's tables.
  uint32_t header = 0;
  const uint32_t length = prog_record_length(program + offset, &header);
  ValueCell* cell = line_cell - 1;
  uint8_t* dst = length != 0 && val_check_scratch(line_cell, 1) ? val_string_reserve(length - header + 2) : nullptr;
  if (dst == nullptr) {
    g_cur_program = saved;
    if (length == 0) err_raise(30);
    return line_cell;
  }
  // Starting two bytes before the header's end keeps the line number: a 20-byte record with a
  // 3-byte header yields 19 bytes from offset 1.
  std::memcpy(dst, program + offset + header - 2, length - header + 2);
  val_string_commit(cell, length - header + 2);
  ValueCell* image;
  int32_t error;
  {
    ErrGuard guard;
    image = stmt_attach_names(cell, nullptr, 0, 0);
    error = guard.failed() ? guard.result() : 0;
  }
  g_cur_program = saved;
  if (error != 0) {
    err_raise(error);
    return line_cell;
  }
  *line_cell = *image;
  return line_cell;
}

ValueCell* bif_pfl(ValueCell* top) {
  constexpr uint32_t NAMES_MIN = 4;
  constexpr uint8_t LINE_END = 0xF2, ERROR_FORM = 0xF3, EXTENDED = 0x8E;
  ValueCell* line_cell = top + 1;
  if (g_cur_device != nullptr) {
    err_raise(20);
    return line_cell;
  }
  if (top->kind != VALUE_REF || !(var_ref_flags(top) & REF_STRING) || line_cell->kind != VALUE_STRING ||
      !val_check_scratch(top, 2)) {
    // The scratch check may have raised its own error, which 30 must not replace.
    if (g_err_guard == 0 || g_err_guard == ERR_GUARD_ARMED) err_raise(30);
    return line_cell;
  }
  // The variable's value, copied out before the work area is written.
  ValueCell* value = top - 1;
  *value = *top;
  // The stack grows toward lower addresses, so its top moves down to cover the copied reference
  // while that is resolved.
  g_vstack_top = value;
  value = var_resolve_ref(value);
  g_vstack_top = top;
  if (value == nullptr || value->kind != VALUE_STRING) return line_cell;
  const std::vector<uint8_t> names(val_string_bytes(value), val_string_bytes(value) + val_string_len(value));
  const uint8_t* line = val_string_bytes(line_cell);
  const uint32_t n = val_string_len(line_cell);
  const uint8_t first = n > 2 ? line[2] : 0;
  const bool starts_well = first == ERROR_FORM || first < 0x80 || first == EXTENDED || (first >= 0xA0 && first <= 0xAF);
  // The byte after the two-byte line number must be an accepted opening: 00 0A F2 fails because F2
  // is not one, while 00 0A 05 F2 passes.
  if (names.size() < NAMES_MIN || n < 3 || !starts_well || line[n - 1] != LINE_END) {
    err_raise(30);
    return line_cell;
  }
  // The line goes to the work area's top, where the name lists are
  // appended behind it.
  ValueCell* cell = top - 1;
  uint8_t* dst = val_string_reserve(n);
  if (dst == nullptr) return line_cell;
  std::memmove(dst, line, n);
  val_string_commit(cell, n);
  ValueCell* image = stmt_attach_names(cell, names.data(), static_cast<uint32_t>(names.size()), 1);
  // After a failed attach the argument cell keeps the original line and the error stays pending.
  if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) return line_cell;
  *line_cell = *image;
  return line_cell;
}
