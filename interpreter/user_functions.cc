// User-function calls (see user_functions.h).
//
// A DEF line reads, after an optional label prefix:
//   0x44 (DEF) 0xF5, the function (0x8F key, or 0x8D 0xC9 BE16 number),
//   each parameter reference followed by 0xF0, then 0xF8 and the body
//   expression up to the line's 0xF2.
// A call reads: the function, each argument followed by 0xF0, then 0xF8.
#include "interpreter/user_functions.h"

#include <cstring>

#include "interpreter/cursor.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/values.h"

int g_fn_depth = 0;

namespace {

constexpr int FN_DEPTH_MAX = 100;
constexpr uint8_t CODE_ARG_END = 0xF0;
constexpr uint8_t CODE_CALL_END = 0xF8;
constexpr uint8_t CODE_FN_KEY = 0x8F;
constexpr uint8_t CODE_PREFIX = 0x8D;
constexpr uint8_t CODE_FN_LONG = 0xC9;

// Counts a call for as long as it runs, also when an error unwinds it.
struct DepthCount {
  DepthCount() { ++g_fn_depth; }
  ~DepthCount() { --g_fn_depth; }
  DepthCount(const DepthCount&) = delete;
  DepthCount& operator=(const DepthCount&) = delete;
};

bool tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }


// The line of the function's DEF, or 0 when it is not defined.
uint16_t definition_line(uint8_t* program, bool long_form, uint16_t id) {
  const ProgramHeader* h = prog_header(program);
  if (long_form) {
    if (id == 0 || id > h->function_count || h->function_table_offset == 0) return 0;
    uint16_t line;
    std::memcpy(&line, program + h->function_table_offset + 2 * (id - 1), 2);
    return line;
  }
  const uint8_t* block = program + h->name_block_offset;
  const uint8_t count = block[PROGRAM_NAME_BLOCK_SIZE - 1];
  const uint8_t* table = block + PROGRAM_NAME_BLOCK_SIZE;
  for (int i = 0; i < count; ++i) {
    if (table[i * DEF_FN_ENTRY_SIZE] == id) return mem_load_be_word(table + i * DEF_FN_ENTRY_SIZE + 1);
  }
  return 0;
}

// The definition's parameter list, or nullptr when the function is not
// defined (no entry, no such line, or a line that is no DEF of it).
uint8_t* find_definition(uint8_t* program, bool long_form, uint16_t id) {
  const uint16_t line = definition_line(program, long_form, id);
  if (line == 0) return nullptr;
  prog_header(program)->line_cache_count = 0;
  g_result_is_error = 0;
  const uint32_t offset = prog_find_line(line);
  if (tripped()) return nullptr;
  uint8_t* rec = program + offset;
  if (g_result_is_error || prog_record_line(rec) != line) {
    g_result_is_error = 0;
    return nullptr;
  }
  uint32_t header = 0;
  const uint32_t length = prog_record_length(rec, &header);
  uint8_t* const end = rec + length;
  uint8_t* p = const_cast<uint8_t*>(stmt_first_token(rec + header));
  if (length == 0 || p + 4 > end || p[0] != STMT_DEF || p[1] != 0xF5) return nullptr;
  p += 2;
  if (p[0] == CODE_FN_KEY && p[1] == id && !long_form) return p + 2;
  if (p[0] == CODE_PREFIX && p[1] == CODE_FN_LONG && p + 4 <= end && mem_load_be_word(p + 2) == id && long_form) return p + 4;
  return nullptr;
}

// Evaluates one operand list from `at` in `mode`; the code position after
// its end byte, or nullptr after a guarded error.
uint8_t* evaluate(uint8_t* at, int mode) {
  g_code_ptr = at;
  exec_main_loop(mode);
  if (tripped()) return nullptr;
  // A list that ended its line (0xF5, or damaged code) has no end byte to
  // go on after.
  if (g_code_ptr == nullptr) {
    err_raise(20);
    return nullptr;
  }
  return g_code_ptr;
}

ValueCell* call(ValueCell* top, bool long_form) {
  uint8_t* at = g_code_ptr;
  const uint16_t id = long_form ? mem_load_be_word(at) : at[0];
  uint8_t* arg = at + (long_form ? 2 : 1);
  if (g_fn_depth >= FN_DEPTH_MAX) {
    err_raise(33);
    return top;
  }
  DepthCount depth;
  uint8_t* program = g_cur_program != nullptr ? g_cur_program : g_console_program;
  uint8_t* param = program != nullptr ? find_definition(program, long_form, id) : nullptr;
  if (param == nullptr) {
    if (!tripped()) err_raise(25);
    return top;
  }
  const uint8_t opcode = g_stmt_opcode;
  const uint32_t stmt_offset = g_stmt_offset;

  // Each parameter is pushed as a reference, the matching argument is
  // evaluated on top of it, and the value is assigned.
  while (*param != CODE_CALL_END) {
    g_vstack_top = top;
    param = evaluate(param, MAIN_LOOP_REFERENCES);
    if (param == nullptr) return top;
    ValueCell* ref = g_vstack_top;
    if (*arg == CODE_CALL_END || ref != top - 1 || ref->kind != VALUE_REF) {
      err_raise(20);
      return top;
    }
    arg = evaluate(arg, MAIN_LOOP_EVALUATE_BY_REF);
    if (arg == nullptr) return top;
    ValueCell* value = g_vstack_top;
    const bool want_string = (var_ref_flags(ref) & REF_STRING) != 0;
    if (value != ref - 1 || (value->kind == VALUE_STRING) != want_string) {
      err_raise(20);
      return top;
    }
    verb_let(value);
    if (tripped()) return top;
  }
  if (*arg != CODE_CALL_END) {
    err_raise(20);
    return top;
  }
  g_vstack_top = top;
  if (evaluate(param + 1, MAIN_LOOP_EVALUATE) == nullptr) return top;
  ValueCell* result = g_vstack_top;
  g_stmt_opcode = opcode;
  g_stmt_offset = stmt_offset;
  g_stmt_separator_seen = 0;
  g_code_ptr = arg + 1;
  if (result != top - 1) {
    err_raise(20);
    return top;
  }
  return result;
}

}  // namespace

ValueCell* bif_fn_call(ValueCell* top) { return call(top, false); }
ValueCell* bif_fn_call_long(ValueCell* top) { return call(top, true); }
