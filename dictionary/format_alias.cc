// FORMAT with OPT="ALIAS=name": a second, independent copy of an included
// format under another name. The alias owns copies of every table it
// reads (sections 3, 4, 5, 9, 10, 11 and its variant's language table), so
// that releasing either block never leaves the other reading freed memory.
#include <cstring>
#include <initializer_list>

#include "dictionary/dataname_internal.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

bool copy_section(FormatBlock* to, const FormatBlock* from, int s, int to_s) {
  if (from->sec[s] == nullptr) return true;
  const uint32_t n = from->sec_len[s];
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
  if (p == nullptr) return false;
  std::memcpy(p, from->sec[s], n);
  to->sec[to_s] = p;
  to->sec_len[to_s] = n;
  return true;
}

// Is the alias name a format of the dictionary? Raises 168 without a
// dictionary and the mapped error of any other failure.
bool in_dictionary(const char* name) {
  dict_file_access(1);
  if (g_io_status != 0) {
    const ErrorFlagWord st = g_io_status;
    err_raise((st & (ERRF_KEY | ERRF_NOT_FOUND | ERRF_END_OF_FILE)) != 0 ? 168 : err_flags_to_basic(st));
    return false;
  }
  uint8_t key[QKDBD_NAME_KEY_LEN];
  key[0] = 'F';
  std::memcpy(key + 1, name, FMT_NAME_LEN);
  dict_request_key(key, QKDBD_NAME_KEY_LEN);
  dict_file_access(3);
  const ErrorFlagWord st = g_io_status;
  dict_file_access(2);
  if (st == 0) return true;
  if ((st & (ERRF_KEY | ERRF_NOT_FOUND | ERRF_END_OF_FILE)) != 0) return false;
  err_raise(err_flags_to_basic(st));
  return false;
}

// The program's slot of the alias name: a console line that makes an
// alias adds the name to the work program, so that the next line naming
// the alias finds it bound (a program's own lines carry the names they
// use). Null when the program has no slot for it.
uint8_t* alias_slot(const uint8_t* alias, uint32_t alias_len, int* ordinal) {
  *ordinal = 0;
  if (g_cur_program == nullptr) return nullptr;
  auto find = [&] {
    const ProgramHeader* h = prog_header(g_cur_program);
    const uint8_t* list = h->format_names_offset != 0 ? g_cur_program + h->format_names_offset : nullptr;
    *ordinal = dict_find_format_name(list, alias, alias_len);
  };
  find();
  if (*ordinal == 0 && g_line_no == 0 && g_cur_program == g_console_program && !g_dict_checking_program) {
    uint8_t name[FMT_NAME_LEN + 2];
    const uint32_t n = alias_len < sizeof name ? alias_len : static_cast<uint32_t>(sizeof name);
    std::memcpy(name, alias, n);
    if (!prog_add_format_name(name, n)) return nullptr;
    find();
  }
  return dict_program_slot(static_cast<uint8_t>(*ordinal));
}

// Binds the alias to the program's name and marks the use; the record is
// initialised.
void take_into_use(FormatBlock* b, FormatVariant v, const uint8_t* alias, uint32_t alias_len, ValueCell* ref) {
  if (ref != nullptr) {
    int ordinal;
    if (uint8_t* slot = alias_slot(alias, alias_len, &ordinal)) {
      *slot = b->number;
      reinterpret_cast<uint8_t*>(ref)[1] = static_cast<uint8_t>(ordinal);
    }
  }
  dict_format_mark_use(b, v);
  dict_format_create(2);
}

}  // namespace

void dict_format_mark_use(FormatBlock* b, FormatVariant v) {
  if (g_dict_state == 4) {
    b->users = static_cast<uint8_t>(b->users | dict_logical_bit(v));
    ++b->lf_uses[v];
  } else {
    b->users = static_cast<uint8_t>(b->users | dict_program_bit(v));
  }
}

void dict_format_make_alias(const uint8_t* alias, uint32_t alias_len, FormatBlock* source, ValueCell* ref) {
  const FormatVariant v = dict_cur_variant();
  if (source == nullptr) {
    err_raise(162);
    return;
  }
  if (source->alias) {
    err_raise(175);
    return;
  }
  if (alias_len < 2 || alias[0] != (v == FVAR_LOCAL ? '%' : '#') || v == FVAR_LINK) {
    err_raise(176);
    return;
  }
  ValueCell cell{};
  val_set_string(&cell, alias, alias_len);
  if (cell.kind != VALUE_STRING) return;
  FormatBlock* existing = dict_find_format(&cell);
  if (existing == nullptr) {
    const uint8_t state = g_dict_state;
    g_dict_state = 10;
    g_fmt_local = g_fmt_link = 0;
    existing = dict_find_format(&cell);
    g_dict_state = state;
    g_fmt_local = v == FVAR_LOCAL;
  }
  if (existing != nullptr && existing->alias && !dict_variant_released(existing, v) &&
      std::memcmp(existing->alias_of, source->name, FMT_NAME_LEN) == 0) {
    // The same alias of the same format, made by an earlier run of the
    // statement (or by the reference check of SAVE and FIXUP): the program
    // takes it into use again, as an include of a loaded format does.
    g_cur_format = existing;
    g_cur_format_no = existing->number;
    take_into_use(existing, v, alias, alias_len, ref);
    return;
  }
  if (existing != nullptr) {
    err_raise(existing->alias ? 177 : 178);
    return;
  }
  char name[FMT_NAME_LEN];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, alias + 1, alias_len - 1 < FMT_NAME_LEN ? alias_len - 1 : FMT_NAME_LEN);
  if (in_dictionary(name)) {
    err_raise(178);
    return;
  }
  dict_alloc_format();
  FormatBlock* b = g_cur_format;
  int32_t day, millionths;
  if (!dict_now_stamp(&day, &millionths)) {
    err_raise(103);
    return;
  }
  b->stamp_day = day;
  b->stamp_millionths = millionths;
  b->alias = 1;
  b->count = source->count;
  b->attr_width = source->attr_width;
  b->name_width = source->name_width;
  b->lang_width = source->lang_width;
  b->reserved = source->reserved;
  b->flagged_count = source->flagged_count;
  b->pair_count = source->pair_count;
  b->y_flag = source->y_flag;
  b->data_start = source->data_start;
  std::memcpy(b->name, name, FMT_NAME_LEN);
  std::memcpy(b->item_off, source->item_off, sizeof b->item_off);
  bool ok = true;
  for (int s : {FSEC_ATTRIBUTES, FSEC_ITEM_LISTS, FSEC_NAMES, FSEC_SERVER_A, FSEC_FIELD_PAIRS, FSEC_SERVER_B}) {
    ok = ok && copy_section(b, source, s, s);
  }
  ok = ok && copy_section(b, source, FSEC_LANGUAGE_GLOBAL + v, FSEC_LANGUAGE_GLOBAL + v);
  b->lang_flag[v] = source->lang_flag[v];
  const uint32_t rec_len = source->sec_len[FSEC_RECORD_GLOBAL + v];
  uint8_t* rec = ok ? static_cast<uint8_t*>(mem_alloc(rec_len == 0 ? 1 : rec_len)) : nullptr;
  if (rec == nullptr) {
    // Nothing binds the block yet: it goes back whole.
    dict_format_release_buffers();
    err_raise(33);
    return;
  }
  std::memset(rec, 0, rec_len == 0 ? 1 : rec_len);
  b->sec[FSEC_RECORD_GLOBAL + v] = rec;
  b->sec_len[FSEC_RECORD_GLOBAL + v] = rec_len;
  std::memcpy(b->alias_of, source->name, FMT_NAME_LEN);
  dict_set_format_type(1);
  take_into_use(b, v, alias, alias_len, ref);
}
