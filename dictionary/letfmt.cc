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

constexpr uint32_t FORMAT_PART_MIN = 4, FORMAT_PART_MAX = 9;
constexpr uint32_t DATANAME_PART_MIN = 2, DATANAME_PART_MAX = 21;

// The dictionary state goes back to 0 however the statement ends.
class StateReset {
 public:
  StateReset() = default;
  ~StateReset() {
    g_dict_state = 0;
    g_fmt_local = g_fmt_link = 0;
  }
  StateReset(const StateReset&) = delete;
  StateReset& operator=(const StateReset&) = delete;
};

bool int_in(const ValueCell* c, int32_t high) {
  return c->kind == VALUE_INT && val_int(c) >= 0 && val_int(c) <= high;
}

ValueCell* let_format(ValueCell* top, bool convert) {
  StateReset reset;
  ValueCell* base = g_vstack_base;
  const long count = base - top;
  if (count < 2 || count > 4) {
    err_raise(count < 2 ? 17 : 41);
    return base;
  }
  ValueCell* name_cell = base - 1;
  const ValueCell* number_cell = count >= 3 ? base - 2 : nullptr;
  const ValueCell* occ_cell = count == 4 ? base - 3 : nullptr;
  if ((occ_cell != nullptr && !int_in(occ_cell, 32767)) || (number_cell != nullptr && !int_in(number_cell, 255))) {
    err_raise(41);
    return base;
  }
  if (name_cell->kind != VALUE_STRING) {
    err_raise(161);
    return base;
  }
  const uint8_t* t = val_string_bytes(name_cell);
  uint32_t n = val_string_len(name_cell);
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  name_cell->high = static_cast<uint16_t>(n);
  if (n == 0 || (t[0] != '#' && t[0] != '%')) {
    err_raise(161);
    return base;
  }
  const bool local = t[0] == '%';
  uint32_t format_len = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (t[i] == '.') {
      format_len = i;
      break;
    }
  }
  const uint32_t dn_len = n - format_len;
  const int32_t number = number_cell != nullptr ? val_int(number_cell) : 0;
  const int32_t occurrence = occ_cell != nullptr ? val_int(occ_cell) : 0;
  if (format_len < FORMAT_PART_MIN || format_len > FORMAT_PART_MAX ||
      (dn_len != 0 && (dn_len < DATANAME_PART_MIN || dn_len > DATANAME_PART_MAX || number != 0)) ||
      (convert && dn_len == 0 && number == 0)) {
    err_raise(17);
    return base;
  }
  g_fmt_local = local;
  g_fmt_link = 0;
  ValueCell format_name = *name_cell;
  format_name.high = static_cast<uint16_t>(format_len);
  FormatBlock* b = dict_find_format(&format_name);
  if (b == nullptr) {
    err_raise(161);
    return base;
  }
  int dn = number;
  if (dn_len != 0) {
    dn = dict_find_dataname_index(b, t + format_len, dn_len);
    if (dn == 0) {
      err_raise(163);
      return base;
    }
  } else if (dn > b->count) {
    err_raise(163);
    return base;
  }
  const ValueCell value = *top;
  const bool whole = dn == 0;
  const int cells = 2 + (whole ? 0 : 1) + (occurrence != 0 ? 1 : 0);
  ValueCell* c = dict_scratch(base, cells);
  if (c == nullptr) return base;
  ValueCell* at = base;
  uint16_t flags = FREF_TARGET | FREF_DIRECT;
  if (local) flags |= FREF_LOCAL;
  if (occurrence != 0) {
    --at;
    val_set_int(at, occurrence);
    flags |= FREF_OCCURRENCE;
  }
  if (!whole) flags |= FREF_DATANAME | FREF_FROM_ATTR;
  --at;
  dict_make_format_ref(at, 0, b->number, flags);
  if (!whole) {
    --at;
    dict_make_dataname_ref(at, static_cast<uint8_t>(dn), 0, 0, 1, 0);
  }
  --at;
  *at = value;
  g_vstack_top = at;
  g_dict_state = convert ? 7 : 3;
  dict_eval_dataname(at);
  return base;
}

}  // namespace

ValueCell* verb_letfmt(ValueCell* top) { return let_format(top, true); }
ValueCell* verb_letfmd(ValueCell* top) { return let_format(top, false); }
