// TBL= translation (see tbl_translate.h).
//
// The compiled TABLE statement, as read here (after the line header and an
// optional 6-byte label prefix):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     statement token 0x42
//   1       2     0xF5 0xFB (not read)
//   3       2     BE16 count: the mask byte and the entries
//   5       1     mask
//   6       n     entries, n = count - 1
#include "interpreter/tbl_translate.h"

#include <cstring>

#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"

// The TBL= value lives with its translation: every caller reads it before
// translating, so linking a caller always links this definition of
// exec_tbl_translate, never the program store's stand-in alone.
int32_t g_opt_tbl = 0;

namespace {

constexpr uint32_t TABLE_COUNT_AT = 3;
constexpr uint32_t TABLE_MASK_AT = 5;
constexpr uint32_t TABLE_ENTRIES_AT = 6;

// The line that g_opt_tbl names, or 0 when it names none (no such label, a
// deleted label, a value beyond the line numbers).
uint16_t tbl_line_number(const uint8_t* program) {
  if (g_opt_tbl > 0) return g_opt_tbl <= LINE_LAST ? static_cast<uint16_t>(g_opt_tbl) : 0;
  const uint32_t line = prog_label_line(program, static_cast<uint32_t>(-static_cast<int64_t>(g_opt_tbl)));
  return line <= LINE_LAST ? static_cast<uint16_t>(line) : 0;
}

// The TABLE statement of the line, or nullptr after raising 21 or 45;
// *end is the end of the line record.
const uint8_t* tbl_find_table(const uint8_t** end) {
  uint8_t* program = g_cur_program;
  const uint16_t line = program != nullptr ? tbl_line_number(program) : 0;
  if (line == 0) {
    err_raise(21);
    return nullptr;
  }
  // The lookup raises 30 for a damaged program; read it under a guard of
  // our own so that a guarded caller never walks an undefined offset.
  uint32_t offset;
  int32_t lookup_error;
  {
    ErrGuard guard;
    g_result_is_error = 0;
    offset = prog_find_line(line);
    lookup_error = guard.failed() ? guard.result() : 0;
  }
  if (lookup_error != 0) {
    err_raise(lookup_error);
    return nullptr;
  }
  const uint8_t* rec = program + offset;
  if (g_result_is_error || prog_record_line(rec) != line) {
    g_result_is_error = 0;
    err_raise(21);
    return nullptr;
  }
  uint32_t header = 0;
  const uint32_t length = prog_record_length(rec, &header);
  *end = rec + length;
  const uint8_t* code = rec + header;
  if (length < header + 4) {
    err_raise(45);
    return nullptr;
  }
  const uint8_t* stmt = stmt_first_token(code);
  if (stmt + TABLE_ENTRIES_AT > *end || stmt[0] != STMT_TABLE) {
    err_raise(45);
    return nullptr;
  }
  return stmt;
}

}  // namespace

ValueCell* exec_tbl_translate(ValueCell* top) {
  const uint8_t* end = nullptr;
  const uint8_t* stmt = tbl_find_table(&end);
  if (stmt == nullptr || top->kind != VALUE_STRING) return top;

  const int32_t count = stmt_get16(stmt + TABLE_COUNT_AT);
  const uint8_t mask = stmt[TABLE_MASK_AT];
  const uint8_t* entries = stmt + TABLE_ENTRIES_AT;
  // A table is never longer than its line; a damaged count is cut there.
  int32_t n = count - 1;
  if (n > end - entries) n = static_cast<int32_t>(end - entries);

  uint8_t* bytes = val_string_bytes(top);
  const uint16_t len = val_string_len(top);
  for (uint16_t i = 0; i < len; ++i) {
    const uint8_t b = bytes[i] & mask;
    bytes[i] = b < n ? entries[b] : b;
  }
  return top;
}
