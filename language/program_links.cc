// Weak stand-ins for the compiler, binder and lister routines that the
// program store calls. An owner who defines one of these routines deletes
// its stand-in here in the same change: a weak definition in the same
// archive can satisfy a reference before the member with the real routine
// is pulled in, and the real routine would then never be linked.
#include "language/program_links.h"

#include "values/errors.h"

namespace {

// Removes the last name list of an image when it is empty (the single 0
// byte with its length word 00 01); 65535 for a list that holds names.
void drop_empty_last_list(ValueCell* top, bool with_code_length) {
  uint8_t* s = val_string_bytes(top);
  uint32_t n = val_string_len(top);
  if (n < 3 || s[n - 2] != 0 || s[n - 1] != 1 || s[n - 3] != 0) {
    err_raise(ERR_NOT_AVAILABLE);
    return;
  }
  n -= 3;
  if (with_code_length) {
    if (n < 2) {
      err_raise(ERR_NOT_AVAILABLE);
      return;
    }
    n -= 2;
  }
  top->high = static_cast<uint16_t>(n);
}

}  // namespace

__attribute__((weak)) ValueCell* bif_cpl(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

__attribute__((weak)) void prog_bind_format_refs(ValueCell* top) {
  drop_empty_last_list(top, false);
}
__attribute__((weak)) void prog_bind_function_refs(ValueCell* top) {
  drop_empty_last_list(top, false);
}
__attribute__((weak)) void prog_bind_label_refs(ValueCell* top) {
  drop_empty_last_list(top, false);
}
__attribute__((weak)) void prog_bind_variable_refs(ValueCell* top) {
  drop_empty_last_list(top, true);
}

__attribute__((weak)) ValueCell* stmt_attach_names(ValueCell* top, const uint8_t*, uint32_t, int) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

__attribute__((weak)) ValueCell* lst_list_statement(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

#include "interpreter/program_positions.h"

const ProgramLinks PROGRAM_LINKS_DEFAULT = {
    bif_cpl,
    prog_bind_format_refs,
    prog_bind_function_refs,
    prog_bind_label_refs,
    prog_bind_variable_refs,
    stmt_attach_names,
    lst_list_statement,
    exec_frames_refer_to_line,
    exec_shift_running_positions,
};
ProgramLinks g_prog_links = PROGRAM_LINKS_DEFAULT;
