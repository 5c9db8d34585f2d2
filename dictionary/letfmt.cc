// LETFMT and LETFMD: assignment to a data name, or (LETFMD) a whole
// format, named at run time by a string. LETFMT converts the value from
// external text by the data name's type code (dictionary state 7); LETFMD
// stores its bytes as they are (state 3).
//
// Operands, deepest first: the name ("#" or "%", the format, optionally "."
// and a data name), the data-name number (three or four operands), the
// occurrence number (four), the value on top.
#include <cstring>

#include "dictionary/dataname_internal.h"
#include "values/errors.h"

namespace {

ValueCell* let_format(ValueCell* top, bool convert) {
  DictStateReset reset;
  ValueCell* base = g_vstack_base;
  const long count = base - top;
  if (count < 2 || count > 4) {
    err_raise(count < 2 ? 17 : 41);
    return base;
  }
  ValueCell* name_cell = base - 1;
  const ValueCell* number_cell = count >= 3 ? base - 2 : nullptr;
  const ValueCell* occ_cell = count == 4 ? base - 3 : nullptr;
  NamedTarget tg;
  if (!dict_resolve_named(name_cell, number_cell, occ_cell, convert, &tg)) return base;
  const ValueCell value = *top;
  const int cells = 2 + (tg.dataname == 0 ? 0 : 1) + (tg.occurrence != 0 ? 1 : 0);
  if (dict_scratch(base, cells) == nullptr) return base;
  ValueCell* at = dict_push_named_refs(name_cell, tg, FREF_TARGET) - 1;
  *at = value;
  g_vstack_top = at;
  g_dict_state = convert ? 7 : 3;
  dict_eval_dataname(at);
  return base;
}

}  // namespace

ValueCell* verb_letfmt(ValueCell* top) { return let_format(top, true); }
ValueCell* verb_letfmd(ValueCell* top) { return let_format(top, false); }
