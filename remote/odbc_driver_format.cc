// The format variant the record conversions of an ODBC-linked channel
// work in. FMT( and LETFMT address a format by its global ('#') name, and
// the conversions use that variant's record area as their scratch; a DLINK
// channel without ALIAS= loads only the link variant. So the channel takes
// a logical use of the global variant for itself, as a logical file opened
// with ALIAS= does, and gives it back at its close: a program need not
// include the format to write through the channel, and may delete its own
// include while the channel is open.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "interpreter/option_clauses.h"
#include "remote/sql_road.h"
#include "values/errors.h"

namespace {

constexpr int FOP_INCLUDE = 0;
constexpr int FOP_DELETE = 3;

// The FORMAT statement run as a logical file runs it (dictionary state
// `state`: 4 takes a logical use, 5 ends one), on the global variant, with
// a binding of its own. False when it raised.
bool run_format(FormatBlock* f, int op, uint8_t state) {
  ValueCell* top = g_vstack_top - 3;
  if (top < g_vstack_limit) return false;
  ValueCell* saved_top = g_vstack_top;
  const uint8_t saved_state = g_dict_state, local = g_fmt_local, link = g_fmt_link;
  const uint8_t opt_given = g_opt_opt_given;
  const uint32_t opt_len = g_opt_opt_len;
  // The statement's OPT= text is not the FORMAT statement's.
  g_opt_opt_given = 0;
  g_opt_opt_len = 0;
  bool failed;
  {
    ErrGuard guard;
    ValueCell* name = top;
    ValueCell* ref = top + 1;
    val_set_int(top + 2, op);
    dict_make_format_ref(ref, 0, op == FOP_INCLUDE ? 0 : f->number, FREF_DIRECT);
    if (op == FOP_INCLUDE) {
      char text[1 + FMT_NAME_LEN];
      text[0] = '#';
      std::memcpy(text + 1, f->name, FMT_NAME_LEN);
      val_set_string(name, text, sizeof text);
    } else {
      name = ref;
    }
    g_vstack_top = name;
    g_fmt_local = g_fmt_link = 0;
    g_dict_state = state;
    if (!guard.failed()) verb_format(name);
    failed = guard.failed();
  }
  g_dict_state = saved_state;
  g_fmt_local = local;
  g_fmt_link = link;
  g_opt_opt_given = opt_given;
  g_opt_opt_len = opt_len;
  g_vstack_top = saved_top;
  return !failed;
}

}  // namespace

int sql_odbc_hold_format(FormatBlock* f) {
  if (f == nullptr) return -1;
  // Taken even when the program has the variant: a FORMATDELETE of the
  // program's must not drop it under the open channel. A loaded variant
  // only counts the use (its record is not initialised again).
  if (!run_format(f, FOP_INCLUDE, 4) || f->sec[FSEC_RECORD_GLOBAL] == nullptr) return -1;
  return 1;
}

void sql_odbc_let_go_format(uint8_t block, const char* name) {
  FormatBlock* f = dict_format_by_number(block);
  // Gone already (the session's formats were released, the block given to
  // another format): nothing of this channel's to end.
  if (f == nullptr || f->lf_uses[FVAR_GLOBAL] == 0 || std::memcmp(f->name, name, FMT_NAME_LEN) != 0) return;
  run_format(f, FOP_DELETE, 5);
}
