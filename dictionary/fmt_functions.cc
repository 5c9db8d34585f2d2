// FMD( and FMT( (see data_functions.h), and the name resolution they share
// with LETFMT and LETFMD: all build the reference cells that a compiled
// data-name reference produces and hand them to the fetch or the
// assignment, so occurrences, conversions and errors are those of
// ordinary references.
//
// The reference cells replace the argument cells from the name's place
// upward: [occurrence] (deepest), the format cell, [the data-name cell] on
// top; the fetch leaves its value in the deepest one, the result's place.
#include <cstring>
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dataname_internal.h"
#include "files/files.h"
#include "dictionary/attribute_rules.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/numtext.h"

namespace {

constexpr int32_t NUMBER_MAX = 255;
constexpr int32_t OCCURRENCE_MAX = 32767;

// The mask's literal hyphen serves one call: off again however it ends.
struct LiteralMinusReset {
  ~LiteralMinusReset() { g_mask_literal_minus = 0; }
};

// Lays the reference cells from `base` (the name's cell) upward and fetches;
// the result cell (at base).
ValueCell* fmt_fetch(ValueCell* base, const NamedTarget& tg, uint16_t flags) {
  g_vstack_top = dict_push_named_refs(base, tg, flags);
  g_result_is_error = 0;
  return dict_fetch_dataname(g_vstack_top);
}

std::string cell_text(const ValueCell* c) {
  return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
}

bool all_blank(const std::string& s) {
  for (char ch : s) {
    if (ch != ' ') return false;
  }
  return true;
}

// STR( of the number in *cell with a mask, the text left in *cell (in the
// work area); false after an error. `given` is the caller's mask argument
// when the mask is that string unchanged: its bytes still lie below the
// work area's top, so the cell serves without a copy.
bool fmt_str(ValueCell* cell, const std::string& mask, const ValueCell* given) {
  if (given != nullptr ? val_string_len(given) == 0 : mask.empty()) {
    dict_to_text(cell);
    return cell->kind == VALUE_STRING;
  }
  ValueCell* s = dict_scratch(cell, 1);
  if (s == nullptr) return false;
  if (given != nullptr) {
    *s = *given;
  } else {
    val_set_string(s, mask.data(), static_cast<uint32_t>(mask.size()));
  }
  g_vstack_top = s;
  ValueCell* r = bif_str(s);
  if (r != cell) *cell = *r;
  return cell->kind == VALUE_STRING;
}

}  // namespace

// A negative number or occurrence is refused like one above its range:
// kept as 8 and 16 bits it would wrap to another data name or occurrence.
static bool named_int_in(const ValueCell* c, int32_t high) {
  return c == nullptr || (c->kind == VALUE_INT && val_int(c) >= 0 && val_int(c) <= high);
}

bool dict_resolve_named(ValueCell* name_cell, const ValueCell* number_cell, const ValueCell* occ_cell,
                        bool need_dataname, NamedTarget* out) {
  if (!named_int_in(occ_cell, OCCURRENCE_MAX) || !named_int_in(number_cell, NUMBER_MAX)) {
    err_raise(41);
    return false;
  }
  if (name_cell->kind != VALUE_STRING) {
    err_raise(161);
    return false;
  }
  const uint8_t* t = val_string_bytes(name_cell);
  FormatRef ref;
  if (int e = fmt_parse_name(t, val_string_len(name_cell), &ref)) {
    err_raise(e);
    return false;
  }
  const int32_t number = number_cell != nullptr ? val_int(number_cell) : 0;
  const int32_t occurrence = occ_cell != nullptr ? val_int(occ_cell) : 0;
  if ((ref.dataname_at != 0 && number != 0) || (need_dataname && ref.dataname_at == 0 && number == 0)) {
    err_raise(17);
    return false;
  }
  g_fmt_local = ref.percent;
  g_fmt_link = 0;
  ValueCell format_name = *name_cell;
  format_name.high = static_cast<uint16_t>(ref.format_len);
  FormatBlock* b = dict_find_format(&format_name);
  if (b == nullptr) {
    err_raise(161);
    return false;
  }
  int dn = number;
  if (ref.dataname_at != 0) {
    dn = dict_find_dataname_index(b, t + ref.dataname_at, ref.dataname_len);
    if (dn == 0) {
      err_raise(163);
      return false;
    }
  } else if (dn > static_cast<int>(b->count)) {
    err_raise(163);
    return false;
  }
  if (dn == 0 && occurrence != 0) {
    err_raise(17);
    return false;
  }
  out->block = b;
  out->dataname = dn;
  out->occurrence = occurrence;
  out->local = ref.percent;
  return true;
}

ValueCell* dict_push_named_refs(ValueCell* base, const NamedTarget& tg, uint16_t flags) {
  ValueCell* at = base + 1;
  flags |= FREF_DIRECT;
  if (tg.local) flags |= FREF_LOCAL;
  if (tg.occurrence != 0) {
    --at;
    val_set_int(at, tg.occurrence);
    flags |= FREF_OCCURRENCE;
  }
  if (tg.dataname != 0) flags |= FREF_DATANAME | FREF_FROM_ATTR;
  --at;
  dict_make_format_ref(at, 0, tg.block->number, flags);
  if (tg.dataname != 0) {
    --at;
    dict_make_dataname_ref(at, static_cast<uint8_t>(tg.dataname), 0, 0, 1, 0);
  }
  return at;
}

ValueCell* bif_fmd(ValueCell* top) {
  DictStateReset reset;
  ValueCell* name = top + 2;
  NamedTarget tg;
  if (!dict_resolve_named(name, top + 1, top, false, &tg)) return name;
  g_dict_state = 3;
  ValueCell* r = fmt_fetch(name, tg, 0);
  g_vstack_top = r;
  return r;
}

ValueCell* bif_fmt(ValueCell* top) {
  DictStateReset reset;
  LiteralMinusReset minus;
  ValueCell* name = top + 3;
  if (top->kind != VALUE_STRING) {
    err_raise(20);
    return name;
  }
  const ValueCell mask_cell = *top;  // the fetch may use the cell as scratch
  const uint8_t* given = val_string_bytes(top);
  const bool dnm = val_string_len(top) == 3 && std::memcmp(given, "DNM", 3) == 0;
  const bool default_mask = dnm || (val_string_len(top) == 3 && std::memcmp(given, "DCM", 3) == 0);
  NamedTarget tg;
  if (!dict_resolve_named(name, top + 2, top + 1, true, &tg)) return name;
  const uint8_t* a = dict_attr_of(tg.block, static_cast<uint32_t>(tg.dataname));
  if (a == nullptr) {
    err_raise(163);
    return name;
  }
  const DnAttr d = dict_attr_decode(a);
  const int scale_nibble = a[1] >> 4;
  // A given mask is used as its cell holds it; only a default mask is
  // built and edited here.
  std::string mask;
  if (default_mask) {
    const AtrField field{d.length, d.storage, d.type_code, d.justify, scale_nibble};
    mask = atr_display_rule(dnm ? 25 : 26, field, AtrDateSetting{7, g_date_order, g_date_delimiter});
  }
  const bool has_mask = default_mask ? !mask.empty() : val_string_len(&mask_cell) != 0;
  g_dict_state = 7;
  ValueCell* r = fmt_fetch(name, tg, has_mask ? FREF_SQL : 0);
  g_vstack_top = r;
  if (g_result_is_error) {
    g_result_is_error = 0;
    err_raise(val_int(r));
    return r;
  }
  if (g_dict_state != 8) {
    if (val_is_number(r)) dict_to_text(r);
    return r;
  }
  // A typed value: the mask formats it.
  const int type = d.type_code;
  const auto shorten = [&mask](size_t n, bool front) {
    const size_t k = n < mask.size() ? n : mask.size();
    mask.erase(front ? 0 : mask.size() - k, k);
  };
  if (r->kind == VALUE_STRING) {
    const std::string text = cell_text(r);
    if (all_blank(text)) return r;  // an empty date shows as its blanks
    if (default_mask && text.size() == 6) {
      if (type == 5 && d.length == 6) shorten(9, false);
      if (type == 2 || type == 6 || type == 7) shorten(2, type == 2 && g_date_order == 'Y');
    }
    if (!dict_num_from_field(r, 0, 0)) return r;
  }
  // The date part of a type-8 mask without a time: only a mask that holds
  // a time part loses it (a one-byte field's mask is the time alone).
  if (default_mask && type == 8 && scale_nibble == 1 && mask.size() > 9) shorten(9, false);
  if (type != 0 && type != 5 && type != 8) g_mask_literal_minus = 1;
  if (d.justify == 4 || d.justify == 5) g_mask_literal_minus = 1;
  // A date's separators: the first two places of the default mask that are
  // no digit places (3 and 6 of "00/00/00", 5 and 8 of "0000/00/00"). They
  // are blanked for STR( (a "-" delimiter would be a sign) and written into
  // its result afterwards.
  size_t sep_at[2] = {std::string::npos, std::string::npos};
  if (default_mask && type != 0 && type != 4) {
    for (size_t i = 0, k = 0; i < mask.size() && k < 2; ++i) {
      if (mask[i] != '0' && mask[i] != '#') {
        sep_at[k++] = i;
        mask[i] = ' ';
      }
    }
  }
  if (!fmt_str(r, mask, default_mask ? nullptr : &mask_cell)) return r;
  g_mask_literal_minus = 0;
  // The text is the work area's newest string: the separators go in place.
  const char sep = type == 8 && scale_nibble == d.length ? ':' : static_cast<char>(g_date_delimiter);
  uint8_t* out = val_string_bytes(r);
  for (const size_t at : sep_at) {
    if (at < val_string_len(r)) out[at] = static_cast<uint8_t>(sep);
  }
  g_vstack_top = r;
  return r;
}
