// NUM( on a typed field and UPK(: the value core reads the bytes; here is
// their error policy, which depends on what the session is doing.
#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "values/bytes_numeric.h"
#include "values/errors.h"
#include "values/numtext.h"

bool num_field_errors_reported() {
  return g_stmt_opcode == STMT_DUMP || g_dict_state == 7 || g_dict_state == 11;
}

namespace {

// A read error of the cell: reported as its value, or raised (the cell
// then holds 0 for a guarded caller).
ValueCell* settle(ValueCell* cell, int err) {
  if (num_field_errors_reported()) {
    val_set_int(cell, err);
    g_result_is_error = 1;
    return cell;
  }
  err_raise(err);
  val_set_int(cell, 0);
  return cell;
}

}  // namespace

ValueCell* num_from_field(ValueCell* top) {
  int err = 0;
  ValueCell* r = num_from_field_core(top, &err);
  return err == 0 ? r : settle(r, err);
}

ValueCell* bif_upk(ValueCell* top) {
  int err = 0;
  ValueCell* r = num_upk_core(top, &err);
  if (err == 0) return r;
  // A string too long to be a packed number is raised even here.
  if (err == 46) {
    err_raise(err);
    val_set_int(r, 0);
    return r;
  }
  return settle(r, err);
}
