// FORMATINCLUDE, FORMATINIT, FORMATDEFAULT and FORMATDELETE (one handler,
// the operation in the second operand), record initialisation and the
// validity table of data-name definitions.
#include <cstring>
#include <initializer_list>

#include "dictionary/dataname_internal.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"

namespace {

enum FormatOp { FOP_INCLUDE = 0, FOP_INIT = 1, FOP_DEFAULTS = 2, FOP_DELETE = 3 };

// Lengths and largest decimal places per storage type, for k = 0.
struct DefRule {
  int min_len, max_len;
};
// clang-format off
const DefRule DEF_RULES[16] = {
    {2, 16}, {1, 15}, {2, 16}, {1, 8}, {1, 8}, {1, 8}, {1, 6}, {2, 10},
    {4, 4},  {8, 8},  {1, 8},  {1, 8}, {1, 7}, {1, 14}, {2, 15}, {2, 15},
};
// clang-format on

int largest_places(int t, int L, int m) {
  switch (t) {
    case 0: case 2: return L - 2;
    case 1: return L - 1;
    case 3: case 5: return L <= 3 ? 2 * L + 1 : L <= 5 ? 2 * L + 2 : 2 * L + 3;
    case 4: return L <= 2 ? 2 * L + 1 : L <= 4 ? 2 * L + 2 : L <= 7 ? 2 * L + 3 : 2 * L + 4;
    case 6: case 12: return 2 * L;
    case 7: return L == 10 ? 16 : (m % 2 == 0 ? 2 * L - 2 : 2 * L - 3);
    case 8: return 8;
    case 9: return 14;
    case 10: case 11: return 2 * L - 1;
    case 13: return L;
    default: return L - 1;
  }
}

// Pushes above top the reference to occurrence occ of data name n of
// block b, as the compiler would: the occurrence (when the name has
// occurrences), the format reference with flags, the data-name reference.
// Returns the lowest cell pushed.
ValueCell* push_field_ref(ValueCell* top, FormatBlock* b, uint32_t n, const DnAttr& d, int occ, uint16_t flags) {
  ValueCell* cell = top;
  if (g_fmt_local) flags |= FREF_LOCAL;
  if (g_fmt_link) flags |= FREF_LINK;
  if (d.occurs) {
    --cell;
    val_set_int(cell, occ);
    flags |= FREF_OCCURRENCE;
  }
  --cell;
  dict_make_format_ref(cell, 0, b->number, flags);
  --cell;
  const uint8_t* a = dict_attr_of(b, n);
  dict_make_dataname_ref(cell, static_cast<uint8_t>(n), static_cast<uint8_t>(a[1] >> 4),
                         static_cast<uint8_t>(d.storage), static_cast<uint16_t>(d.length),
                         static_cast<uint16_t>(d.start == 0 ? 0 : d.start - 1));
  return cell;
}

// Pushes the reference of occurrence `occ` of the current data name and
// the value, and assigns them.
void assign_field(FormatBlock* b, uint32_t n, const DnAttr& d, int occ, const uint8_t* text, int text_len) {
  ValueCell* top = g_vstack_top;
  ValueCell* c = dict_scratch(top, 4);
  if (c == nullptr) return;
  ValueCell* cell = push_field_ref(top, b, n, d, occ, FREF_TARGET | FREF_DATANAME | FREF_DIRECT);
  --cell;
  if (text != nullptr) val_set_string(cell, text, static_cast<uint32_t>(text_len));
  else val_set_int(cell, 0);
  g_vstack_top = cell;
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  dict_eval_dataname(cell);
  g_fmt_local = local;
  g_fmt_link = link;
  g_cur_format = b;
  g_cur_format_no = b->number;
  g_vstack_top = top;
}

// Is occurrence `occ` of data name n empty? Fetched as a program would:
// a number (a field with a scale, or of type code 5) when it is 0, text
// when it is all blanks or has no bytes.
bool occurrence_empty(FormatBlock* b, uint32_t n, const DnAttr& d, int occ) {
  ValueCell* top = g_vstack_top;
  ValueCell* c = dict_scratch(top, 3);
  if (c == nullptr) return false;
  const uint8_t local = g_fmt_local, link = g_fmt_link;
  ValueCell* cell = push_field_ref(top, b, n, d, occ, FREF_DATANAME | FREF_DIRECT);
  const uint8_t* a = dict_attr_of(b, n);
  g_vstack_top = cell;
  ValueCell* r = dict_fetch_dataname(cell);
  bool empty;
  if ((a[1] >> 4) != 0 || d.type_code == 5) {
    empty = val_is_number(r) && num_sign(r) == 0;
  } else {
    empty = r->kind == VALUE_STRING;
    for (uint32_t i = 0; empty && i < val_string_len(r); ++i) empty = val_string_bytes(r)[i] == ' ';
  }
  g_vstack_top = top;
  g_fmt_local = local;
  g_fmt_link = link;
  g_cur_format = b;
  g_cur_format_no = b->number;
  g_cur_dataname = a;
  g_dataname_index = n;
  return empty;
}

void initialise_field(uint8_t* f, const DnAttr& d, int count) {
  const int L = d.length;
  const int scale = d.storage != 0 || d.scale != 0 ? (dict_attr_of(g_cur_format, g_dataname_index)[1] >> 4) : 0;
  for (int o = 0; o < count; ++o) {
    uint8_t* p = f + o * L;
    if (scale == 0 && d.type_code != 5 && d.type_code != 8 && d.storage == 0) {
      std::memset(p, ' ', static_cast<size_t>(L));
      continue;
    }
    switch (d.storage) {
      case 0: case 1: case 2:
        if (scale == 0) {
          std::memset(p, ' ', static_cast<size_t>(L));
        } else {
          std::memset(p, ' ', static_cast<size_t>(L));
          if (L > 0) p[L - 1] = '0';
        }
        break;
      case 6: std::memset(p, 0x01, static_cast<size_t>(L)); break;
      case 10: case 11:
        std::memset(p, 0, static_cast<size_t>(L));
        if (L > 0) p[L - 1] = d.storage == 10 ? 0x0C : 0x0F;
        break;
      case 13: std::memset(p, '0', static_cast<size_t>(L)); break;
      case 14:
        std::memset(p, '0', static_cast<size_t>(L));
        if (L > 0) p[0] = '+';
        break;
      case 15:
        std::memset(p, '0', static_cast<size_t>(L));
        if (L > 0) p[L - 1] = '+';
        break;
      default: std::memset(p, 0, static_cast<size_t>(L)); break;
    }
  }
}

// Resets the dictionary's own state when the statement ends.
class SelectorReset {
 public:
  SelectorReset() = default;
  ~SelectorReset() {
    g_fmt_local = g_fmt_link = 0;
    g_dict_initialising = 0;
  }
  SelectorReset(const SelectorReset&) = delete;
  SelectorReset& operator=(const SelectorReset&) = delete;
};

}  // namespace

int dict_check_dataname_def(uint32_t record_len, int length, int scale, int storage, int type_code,
                            uint32_t offset, uint32_t occurrences) {
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(occurrences) * static_cast<uint32_t>(length) > record_len) {
    return 1;
  }
  if (storage == 0 && scale == 0 && type_code == 0) return 0;
  if (type_code != 0) {
    if (type_code == 8) return storage != 0 ? 0 : 1;
    return storage == 0 && scale == 0 ? 0 : 1;
  }
  if (storage < 0 || storage > 15) return 1;
  const int s = storage != 0 && scale == 0 ? 1 : scale;
  const int m = s - 1;
  const DefRule& r = DEF_RULES[storage];
  if (length < r.min_len || length > r.max_len) return 1;
  return m <= largest_places(storage, length, m) ? 0 : 1;
}

void dict_format_create(int mode) {
  FormatBlock* b = g_cur_format;
  if (b == nullptr) return;
  const FormatVariant v = dict_cur_variant();
  const uint8_t s = b->state[v];
  const uint8_t* defaults;
  uint32_t defaults_len = 0;
  const bool has_defaults = dict_item_list(b, 3, &defaults, &defaults_len) && defaults_len > 0;
  if ((mode == 1 || mode == 4) && s == 3) return;
  if ((mode == 1 || mode == 4) && s == 2 && !has_defaults) {
    dict_set_format_type(3);
    return;
  }
  if (mode == 2 && s == 2) return;
  uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL + v];
  const uint32_t rec_len = b->sec_len[FSEC_RECORD_GLOBAL + v];
  if (rec == nullptr) {
    dict_error(-169);
    return;
  }
  g_dict_initialising = 1;
  for (uint32_t n = 1; n <= b->count; ++n) {
    const uint8_t* a = dict_attr_of(b, n);
    g_cur_format = b;
    g_cur_format_no = b->number;
    g_cur_dataname = a;
    g_dataname_index = n;
    const DnAttr d = dict_attr_decode(a);
    int count = 1;
    if (d.occurs) {
      count = dict_occurrences_of(b, n);
      if (count < 0) {
        dict_error(-169);
        return;
      }
    }
    if (s == 1 && (d.start == 0 || dict_check_dataname_def(rec_len, d.length, a[1] >> 4, d.storage, d.type_code,
                                                           d.start - 1u, static_cast<uint32_t>(count)) != 0)) {
      if (g_dict_checking_program) {
        // The reference check records the failure and goes on.
        g_dict_initialising = 0;
        g_cur_format = b;
        g_cur_format_no = b->number;
        b->users = static_cast<uint8_t>(b->users & ~dict_program_bit(v));
        dict_format_release_or_drop();
        g_result_is_error = 1;
        return;
      }
      dict_error(-169);
      return;
    }
    const uint8_t* text = nullptr;
    int text_len = 0;
    if ((mode == 1 || mode == 4) && d.has_default) {
      text = dict_default_item(b, n, &text_len);
      if (text == nullptr) {
        dict_error(-169);
        return;
      }
      if (d.type_code != 0 && dict_default_is_blank_marker(d.type_code, d.scale, text, text_len)) text = nullptr;
    }
    const bool by_assignment =
        ((a[1] >> 4) == 0 && (d.type_code == 5 || d.type_code == 8)) || d.storage == 7;
    if (s != 2 && mode != 4) initialise_field(rec + d.start - 1, d, count);
    if (text != nullptr || (by_assignment && s != 2 && mode != 4)) {
      for (int o = count; o >= 1; --o) {
        // DFONLY: only occurrences that are empty take the default.
        if (mode == 4 && !occurrence_empty(b, n, d, o)) continue;
        assign_field(b, n, d, o, text, text_len);
      }
    }
  }
  g_dict_initialising = 0;
  g_cur_format = b;
  g_cur_format_no = b->number;
  if (mode == 2) dict_set_format_type(2);
  else if (!(mode == 4 && s == 5)) dict_set_format_type(3);
}

namespace {

// OPT= values of the FORMAT statements.
enum FormatOption { FOPT_NONE_GIVEN = 0, FOPT_DEFAULT = 1, FOPT_INIT = 2, FOPT_NONE = 3, FOPT_DFONLY = 4 };

struct FormatOptions {
  int option = FOPT_NONE_GIVEN;
  int mode = 0;  // load mode: 0, 5 DESC_TBL, 6 OBJ_NAME, 8 alias
  bool given = false;
  uint8_t alias[10];
  uint32_t alias_len = 0;
};

bool starts_with(const uint8_t* t, uint32_t n, const char* word) {
  const size_t w = std::strlen(word);
  return n >= w && std::memcmp(t, word, w) == 0;
}

// Reads and consumes OPT=; raises 17 for a text it does not know.
FormatOptions take_options() {
  FormatOptions o;
  // The given-flag alone says that this statement has OPT=: the text and
  // its length outlive the statement that gave them.
  if (!g_opt_opt_given) return o;
  const uint8_t* t = g_opt_opt;
  const uint32_t n = g_opt_opt_len > 0 ? g_opt_opt_len - 1 : 0;
  g_opt_opt_given = 0;
  g_opt_opt_len = 0;
  o.given = true;
  if (starts_with(t, n, "DEFAULT")) {
    o.option = FOPT_DEFAULT;
  } else if (starts_with(t, n, "DFONLY")) {
    o.option = FOPT_DFONLY;
  } else if (starts_with(t, n, "NONE")) {
    o.option = FOPT_NONE;
  } else if (starts_with(t, n, "INIT")) {
    o.option = FOPT_INIT;
  } else if (starts_with(t, n, "ALIAS=")) {
    o.mode = 8;
    if (n - 6 < 4 || n - 6 > 9) {
      err_raise(17);
      o.mode = -1;
      return o;
    }
    o.alias_len = n - 6;
    std::memcpy(o.alias, t + 6, o.alias_len);
  } else if (starts_with(t, n, "DESC_TBL")) {
    o.option = FOPT_NONE;
    o.mode = 5;
  } else if (starts_with(t, n, "OBJ_NAME")) {
    o.option = FOPT_NONE;
    o.mode = 6;
  } else {
    err_raise(17);
    o.mode = -1;
  }
  return o;
}

void select_variant(FormatVariant v) {
  g_fmt_local = v == FVAR_LOCAL;
  g_fmt_link = v == FVAR_LINK;
}

void end_use(FormatBlock* b, FormatVariant v);

// The all-formats form: initialise, defaults or delete on every block of
// the kind, global variants first, then local ones.
void all_formats(int op) {
  for (FormatVariant v : {FVAR_GLOBAL, FVAR_LOCAL}) {
    uint32_t next = 1;
    for (;;) {
      select_variant(v);
      FormatBlock* b = dict_next_format_of_kind(next, op);
      if (b == nullptr) break;
      next = b->number + 1u;
      select_variant(v);
      g_cur_format = b;
      g_cur_format_no = b->number;
      if (op == FOP_INIT) {
        dict_format_create(2);
      } else if (op == FOP_DEFAULTS) {
        dict_format_create(1);
      } else {
        end_use(b, v);
      }
    }
  }
}

void initialise(int option) {
  if (option == FOPT_DEFAULT) dict_format_create(1);
  else if (option != FOPT_NONE) dict_format_create(2);
}

// Ends one use of variant v of block b: a logical file's close counts its
// uses down; the program's delete clears its bit.
void end_use(FormatBlock* b, FormatVariant v) {
  if (g_dict_state == 5) {
    if (b->lf_uses[v] > 0) --b->lf_uses[v];
    if (b->lf_uses[v] == 0) b->users = static_cast<uint8_t>(b->users & ~dict_logical_bit(v));
  } else {
    b->users = static_cast<uint8_t>(b->users & ~dict_program_bit(v));
  }
  g_cur_format = b;
  g_cur_format_no = b->number;
  if ((b->users & 0x7F) == 0) dict_format_release_buffers();
  else if ((b->users & (dict_program_bit(v) | dict_logical_bit(v))) == 0) dict_format_drop_variant();
}

}  // namespace

ValueCell* verb_format(ValueCell* top) {
  SelectorReset reset;
  if (top->kind == VALUE_INT) {
    ValueCell* after = top + 2;
    const int op = val_int(top + 1);
    const bool options = g_opt_opt_given != 0;
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    if (val_int(top) != 0 || options || op < FOP_INIT || op > FOP_DELETE) {
      err_raise(17);
      return after;
    }
    all_formats(op);
    return after;
  }
  ValueCell* name = top;
  ValueCell* ref = top + 1;
  ValueCell* op_cell = top + 2;
  if (name->kind == VALUE_FORMAT_REF) {
    // An internal call: the reference alone.
    ref = name;
    name = nullptr;
    op_cell = ref + 1;
  }
  ValueCell* after = op_cell + 1;
  if (ref->kind != VALUE_FORMAT_REF || op_cell->kind != VALUE_INT) {
    err_raise(17);
    return after;
  }
  const int op = val_int(op_cell);
  if (op < FOP_INCLUDE || op > FOP_DELETE) {
    err_raise(17);
    return after;
  }
  FormatOptions o;
  if (g_files_server_profile) {
    // A data server reads no OPT=: the client's request gives the mode,
    // and it makes no default records.
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    o.mode = static_cast<int>(g_srv_dict_request.mode);
    if (op == FOP_DEFAULTS) {
      err_raise(17);
      return after;
    }
  } else {
    o = take_options();
  }
  if (o.mode < 0) return after;
  const uint16_t flags = dict_ref_flags(ref);
  if ((flags & FREF_LINK) != 0 && g_dict_state != 4 && g_dict_state != 5) {
    // Only logical files open and close the link variant.
    err_raise(103);
    return after;
  }
  g_fmt_local = (flags & FREF_LOCAL) != 0;
  g_fmt_link = !g_fmt_local && (flags & FREF_LINK) != 0;
  const FormatVariant v = dict_cur_variant();
  uint8_t temporary = dict_ref_block(ref);
  uint8_t* slot = (flags & FREF_DIRECT) ? &temporary : dict_program_slot(dict_ref_slot(ref));
  if (slot == nullptr) slot = &temporary;
  // A slot bound to a released block no longer counts as included.
  if (*slot != 0) {
    FormatBlock* bound = dict_format_by_number(*slot);
    if (bound == nullptr || dict_variant_released(bound, v)) *slot = 0;
  }
  FormatBlock* b = nullptr;
  bool other_variant = false;
  if (name != nullptr) {
    b = dict_find_format(name);
    if (b == nullptr) {
      const uint8_t state = g_dict_state;
      g_dict_state = 10;
      g_fmt_local = g_fmt_link = 0;
      b = dict_find_format(name);
      g_dict_state = state;
      select_variant(v);
      other_variant = b != nullptr;
    }
  } else {
    b = dict_format_by_number(dict_ref_block(ref));
    if (b != nullptr && dict_variant_released(b, v)) b = nullptr;
  }
  if (op != FOP_INCLUDE || o.mode == 8) {
    if (*slot == 0) {
      if (op == FOP_DELETE && o.mode != 8 && g_stmt_opcode != 0x7D) return after;
      err_raise(162);
      return after;
    }
    b = dict_format_by_number(*slot);
    g_cur_format = b;
    g_cur_format_no = b->number;
  }
  if (o.mode == 8) {
    dict_format_make_alias(o.alias, o.alias_len, b, slot == &temporary ? nullptr : ref);
    return after;
  }
  switch (op) {
    case FOP_INCLUDE: {
      if (o.option == FOPT_DFONLY || name == nullptr) {
        err_raise(17);
        return after;
      }
      if (b == nullptr) {
        dict_alloc_format();
        // A data server checks the client's copy in modes 5 and 7.
        dict_read_format(name, o.mode == 5 && !g_files_server_profile ? 0 : o.mode);
        b = g_cur_format;
        if (o.option == FOPT_NONE) o.option = FOPT_INIT;
      } else {
        if (o.mode == 5 && b->alias) {
          err_raise(17);
          return after;
        }
        g_cur_format = b;
        g_cur_format_no = b->number;
        int mode = o.mode;
        if (other_variant || dict_variant_released(b, v)) {
          mode = 7;
          o.option = FOPT_INIT;
        }
        if ((g_dict_state == 4 && mode != 7) || v == FVAR_LINK) o.option = FOPT_NONE;
        if (mode == 5 || mode == 7) dict_read_format(name, mode);
        b = g_cur_format;
      }
      *slot = b->number;
      dict_format_mark_use(b, v);
      // The client initialises its own copy of the record.
      if (!g_files_server_profile) initialise(o.option);
      break;
    }
    case FOP_INIT: dict_format_create(2); break;
    case FOP_DEFAULTS:
      if (o.given && o.option != FOPT_DFONLY) {
        err_raise(17);
        return after;
      }
      dict_format_create(o.option == FOPT_DFONLY ? 4 : 1);
      break;
    case FOP_DELETE:
      end_use(b, v);
      *slot = 0;
      break;
    default: err_raise(17); break;
  }
  return after;
}
