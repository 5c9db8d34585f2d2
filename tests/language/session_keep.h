// The globals of language/ that tests or the product write, kept by the
// session reset of every binary that links the language floor.
#pragma once

#include "language/image.h"
#include "language/lexer.h"
#include "commands/line_editor.h"
#include "language/lister.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "language/stmt_code.h"
#include "interpreter/stmt_copy.h"
#include "tests/values/session_reset.h"

namespace testsession {

inline void keep_language(Snapshot& s) {
  s.keep(g_opt_upper);
  s.keep(g_shortvar_mode);
  s.keep(g_term_output_position);
  s.keep(g_edit_window_geometry);
  s.keep(g_prm_listparen);
  s.keep(g_lst_trace_mode);
  s.keep(g_prog_links);
  s.keep(g_console_program);
  s.keep(g_cur_program);
  s.keep(g_result_is_error);
  s.keep(g_program_name);
  s.keep(g_program_name_len);
  s.keep(g_ref_symbol_lookup);
  s.keep(g_program_changed);
  s.keep(g_trace_write);
  s.keep(g_trace_windows_active);
}

}  // namespace testsession
