// FINPUT: the target and its initial text, the field's maximum length,
// and the assignment of the edited text. The edit itself is form_edit.cc.
//
// A data-name target (a VALUE_DATANAME_REF on top of its references) is
// fetched through the dictionary, which makes it the current data name:
// its reference gives the field's stored length and storage code, its
// attribute the type code and decimals, and its default item (item list
// 3) the text of an empty field. The edited text goes back through
// verb_let, so the dictionary converts it by the data name's type.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "terminal/form_engine.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/numtext.h"
#include "values/strings.h"

namespace {

constexpr uint32_t CVT_TRAILING_BLANKS = 0x80;
constexpr uint32_t CVT_UPPER_CASE = 0x20;

// What FINPUT learns of its target before the edit.
struct Target {
  bool dataname = false;
  // A data name: the reference's length and storage code, the attribute's
  // type code and decimals nibble.
  int length = 0, kind = 0, type_code = 0, decimals = 0;
  bool blank_sensitive = false;
  std::string text;  // the initial text
};

bool guard_tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// The main loop leaves g_code_ptr on the target's first operand byte,
// past the separator before it; the list walker's evaluation starts after
// a marker byte.
int evaluate_target(int mode) {
  --g_code_ptr;
  return chan_io_evaluate_item(mode);
}

std::string value_text(const ValueCell* v) {
  if (v->kind == VALUE_STRING) return std::string(reinterpret_cast<const char*>(val_string_bytes(v)), val_string_len(v));
  if (!val_is_number(v)) return std::string();
  uint8_t text[NUM_TEXT_MAX + 1];
  const uint8_t* last = num_to_text(v, text);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(last - text + 1));
}

// Step 4 for a data name whose n reference cells are on top: fetched from
// copies (the dictionary raises 161, 163-165 and 169), the value as text
// without its trailing blanks, and the default item. False after a
// guarded error.
bool gather_dataname(int n, Target* t) {
  ValueCell* refs = g_vstack_top;
  ValueCell* copy = refs - n;
  if (copy < g_vstack_limit) {
    err_raise(33);
    return false;
  }
  std::memcpy(static_cast<void*>(copy), refs, sizeof(ValueCell) * static_cast<size_t>(n));
  g_vstack_top = copy;
  const ValueCell* v = dict_fetch_dataname(copy);
  if (guard_tripped()) return false;
  std::string text = value_text(v);
  text.resize(str_convert(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                          CVT_TRAILING_BLANKS));
  const uint8_t* a = g_cur_dataname;
  t->dataname = true;
  t->type_code = dict_attr_value_kind(a);
  t->decimals = dict_attr_decimals(a);
  // A reference bound from the attribute carries no description of its own.
  const bool from_attr = (dict_ref_flags(refs + 1) & FREF_FROM_ATTR) != 0;
  t->length = from_attr ? dict_attr_stored_len(a) : dict_dn_length(refs);
  t->kind = from_attr ? dict_attr_storage_code(a) : dict_dn_storage(refs) & 15;
  if ((a[3] & 0x10) != 0) {
    int len = 0;
    const uint8_t* item = dict_default_item(g_cur_format, g_dataname_index, &len);
    if (item == nullptr) {
      dict_error(169);
      return false;
    }
    const int scale = t->kind != 0 && t->decimals == 0 ? 1 : t->decimals;
    t->blank_sensitive = dict_default_is_blank_marker(t->type_code, scale, item, len);
    if (text.empty() || text == "0") {
      // A blank-sensitive item is a marker, not a value: the field starts blank.
      text = t->blank_sensitive ? std::string(static_cast<size_t>(dict_blank_default_width(t->type_code, scale)), ' ')
                                : std::string(reinterpret_cast<const char*>(item), static_cast<size_t>(len));
    }
  }
  t->text = std::move(text);
  return true;
}

// Step 4: the target gathered as references, its value fetched. 0, or -1
// when a guarded error stopped it.
int gather_target(Target* t) {
  ValueCell* base = g_vstack_top;
  uint8_t* item = g_code_ptr;
  int n = evaluate_target(MAIN_LOOP_REFERENCES);
  if (n < 0) return -1;
  bool ok = true;
  if (n > 0 && g_vstack_top->kind == VALUE_DATANAME_REF) {
    ok = gather_dataname(n, t);
  } else {
    g_vstack_top = base;
    g_code_ptr = item;
    n = evaluate_target(MAIN_LOOP_EVALUATE_BY_REF);
    if (n < 0) return -1;
    if (n > 0) t->text = value_text(g_vstack_top);
  }
  g_vstack_top = base;
  g_code_ptr = item;
  return ok ? 0 : -1;
}

// Step 6: the maximum length of the descriptor or the data name.
int maximum_length(const FormDescriptor& d, const Target& t) {
  const int type_code = t.dataname ? t.type_code : d.type_code;
  int max_len;
  if (!t.dataname && !d.short_form && d.type_code == 5) {
    max_len = 6;
  } else {
    const int kind = t.dataname ? t.kind : d.kind_code;
    const int stored = t.dataname ? t.length : d.stored_len;
    int decimals = t.dataname ? t.decimals : d.decimals;
    if (kind != 0 && decimals == 0) decimals = 1;
    max_len = dict_field_width(stored, kind, type_code, decimals);
  }
  if (type_code != 0 && type_code != 4 && type_code != 5) max_len -= 2;
  if (max_len < 1) max_len = form_terminal_columns() - d.column > 0 ? form_terminal_columns() - d.column : 1;
  return max_len;
}

bool all_blank(const std::string& s) {
  for (char c : s) {
    if (c != ' ') return false;
  }
  return true;
}

}  // namespace

int form_finput() {
  IoStatementState& s = g_io_state;
  const std::string desc(reinterpret_cast<const char*>(val_addr(s.form_desc)), s.form_desc_len);
  Target t;
  if (gather_target(&t) < 0) return IO_QUIET_END;
  FormDescriptor d;
  if (int e = form_parse_descriptor(reinterpret_cast<const uint8_t*>(desc.data()), static_cast<uint32_t>(desc.size()),
                                    t.dataname ? 1 : 0, &d);
      e != 0) {
    return e;
  }
  FormEditSpec spec;
  std::memcpy(spec.edt, s.edit_options, sizeof spec.edt);
  spec.column = d.column;
  spec.row = d.row;
  spec.width_byte = d.width;
  spec.fg = d.fg;
  spec.bg = d.bg;
  spec.max_len = maximum_length(d, t);
  // Step 8.
  std::string initial = std::move(t.text);
  if (spec.edt[4] == 2) {
    initial.resize(str_convert(reinterpret_cast<uint8_t*>(initial.data()), static_cast<uint32_t>(initial.size()),
                               CVT_UPPER_CASE));
  }
  if (t.blank_sensitive && t.type_code == 5 && static_cast<int>(initial.size()) < spec.max_len) {
    initial.insert(0, static_cast<size_t>(spec.max_len) - initial.size(), ' ');
  }
  std::string text;
  const FormEnd end = form_edit_field(spec, initial, &text);
  g_stmt_complete = 1;
  // Step 13.
  switch (end) {
    case FormEnd::ESCAPE:
      if (spec.edt[3] == 0) {
        s.escape_stop = 1;
        return IO_QUIET_END;
      }
      g_ctl_value = spec.edt[3];
      if (!g_quit_requested) g_escape_pending = 0;
      return IO_QUIET_END;
    case FormEnd::STATUS:
      return 0;
    case FormEnd::ASSIGN:
      break;
  }
  if (g_hotkey_pending || (t.blank_sensitive && all_blank(text))) return IO_QUIET_END;
  ValueCell* base = g_vstack_top;
  const int n = evaluate_target(MAIN_LOOP_REFERENCES);
  if (n <= 0) return n < 0 ? IO_QUIET_END : 0;
  const int e = chan_io_assign_text(g_vstack_top, reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()));
  g_vstack_top = base;
  return e < 0 ? 0 : e;
}
