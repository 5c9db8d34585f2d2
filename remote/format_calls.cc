// FMT( and LETFMT on the value stack (see format_calls.h).
#include "remote/format_calls.h"

#include <cstring>

#include "dictionary/data_functions.h"
#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "interpreter/option_clauses.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

// The stack, the string area and the precision as they were, whatever a
// call left.
struct StackMark {
  ValueCell* top = g_vstack_top;
  ValueCell* base = g_vstack_base;
  uint32_t strings = g_strarea_top;
  uint8_t precision = g_precision;
  ~StackMark() {
    g_vstack_top = top;
    g_vstack_base = base;
    g_strarea_top = strings;
    g_precision = precision;
  }
};

}  // namespace

bool fmt_call_text(const std::string& name, uint32_t n, uint32_t occ, int precision, std::string* out) {
  StackMark mark;
  ValueCell* top = g_vstack_top - 4;
  if (top < g_vstack_limit) return false;
  ErrGuard guard;
  if (precision >= 0) g_precision = static_cast<uint8_t>(precision);
  for (int i = 0; i < 4; ++i) val_set_int(top + i, 0);
  val_set_string(top + 3, name.data(), static_cast<uint32_t>(name.size()));
  val_set_int(top + 2, static_cast<int32_t>(n));
  val_set_int(top + 1, static_cast<int32_t>(occ));
  val_set_string(top, "", 0);
  if (guard.failed()) return false;
  g_vstack_top = top;
  const ValueCell* r = bif_fmt(top);
  if (guard.failed() || r->kind != VALUE_STRING) return false;
  out->assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
  return true;
}

bool fmt_call_assign_to(FormatBlock* b, bool local, uint32_t n, uint32_t occ, int precision, const uint8_t* text,
                        uint32_t len) {
  StackMark mark;
  ValueCell* base = g_vstack_top;
  // The occurrence, the format and the data-name references, the value.
  if (base - 5 < g_vstack_limit) return false;
  ErrGuard guard;
  DictStateReset reset;
  if (precision >= 0) g_precision = static_cast<uint8_t>(precision);
  g_fmt_local = local ? 1 : 0;
  g_fmt_link = 0;
  const NamedTarget tg{b, static_cast<int>(n), static_cast<int32_t>(occ), local};
  ValueCell* at = dict_push_named_refs(base - 1, tg, FREF_TARGET) - 1;
  val_set_int(at, 0);
  val_set_string(at, text, len);
  if (guard.failed()) return false;
  g_vstack_base = base;
  g_vstack_top = at;
  g_dict_state = 7;
  dict_eval_dataname(at);
  return !guard.failed();
}

bool fmt_call_link(const std::string& name, uint8_t* block, bool release) {
  constexpr int FOP_INCLUDE = 0, FOP_DELETE = 3;
  StackMark mark;
  // The statement's OPT= text and variant are not the FORMAT statement's.
  struct Aside {
    uint8_t state = g_dict_state, given = g_opt_opt_given, local = g_fmt_local, link = g_fmt_link;
    uint32_t len = g_opt_opt_len;
    ~Aside() {
      g_dict_state = state;
      g_opt_opt_given = given;
      g_opt_opt_len = len;
      g_fmt_local = local;
      g_fmt_link = link;
    }
  } aside;
  g_opt_opt_given = 0;
  g_opt_opt_len = 0;
  g_fmt_local = g_fmt_link = 0;
  ValueCell* top = g_vstack_top - (release ? 2 : 3);
  if (top < g_vstack_limit) return false;
  ErrGuard guard;
  if (release) {
    dict_make_format_ref(top, 0, *block, FREF_DIRECT);
    val_set_int(top + 1, FOP_DELETE);
    g_dict_state = 5;
  } else {
    val_set_int(top, 0);
    val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
    dict_make_format_ref(top + 1, 0, 0, FREF_DIRECT);
    val_set_int(top + 2, FOP_INCLUDE);
    g_dict_state = 4;
  }
  if (guard.failed()) return false;
  g_vstack_top = top;
  verb_format(top);
  if (guard.failed()) return false;
  if (!release) *block = g_cur_format != nullptr ? g_cur_format->number : 0;
  return release || *block != 0;
}

bool fmt_call_hold(FormatBlock* f, FormatHold* h) {
  h->block = 0;
  if (f == nullptr) return false;
  // Taken even when the program has the variant: a FORMATDELETE of the
  // program's must not drop it under the open channel. A loaded variant
  // only counts the use (its record is not initialised again).
  std::string name(1, '#');
  name.append(f->name, FMT_NAME_LEN);
  while (name.back() == ' ') name.pop_back();
  uint8_t block = 0;
  if (!fmt_call_link(name, &block, false)) return false;
  FormatBlock* got = dict_format_by_number(block);
  if (got != f || f->sec[FSEC_RECORD_GLOBAL] == nullptr) {
    if (got != nullptr) fmt_call_link(std::string(), &block, true);
    return false;
  }
  h->block = block;
  std::memcpy(h->name, f->name, sizeof h->name);
  return true;
}

void fmt_call_let_go(FormatHold* h) {
  if (h->block == 0) return;
  uint8_t block = h->block;
  h->block = 0;
  FormatBlock* f = dict_format_by_number(block);
  // Gone already (the session's formats were released, the block given to
  // another format): nothing of this channel's to end.
  if (f == nullptr || f->lf_uses[FVAR_GLOBAL] == 0 || std::memcmp(f->name, h->name, FMT_NAME_LEN) != 0) return;
  fmt_call_link(std::string(), &block, true);
}
