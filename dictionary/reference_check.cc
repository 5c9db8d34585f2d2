// The format-reference check of SAVE, FIXUP and CPL(: every format a
// program's lines name is loaded and included (loaded again when its
// definition changed), and every data-name reference gets the binding
// bytes of its data name. Failures become entries of the report list;
// only a damaged program (30) and exhausted memory (33) are raised.
//
// Code of a data-name reference (0xAA-0xAD, see interpreter/decode_dict.cc):
//   OFFSET SIZE DESCRIPTION
//        1    1 ordinal of the format name among the '#'/'%' names
//        2    2 the format's index in the name list (BE16)
//        4    5 binding: data-name number, stored length, scale nibble
//               (high) and storage type (low), 0-based start (BE16)
//        9    2 the data name's index in the name list (BE16)
// A following 0x8E marks the local ('%') form.
#include <cstring>
#include <memory>
#include <vector>

#include "dictionary/dataname_internal.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"

namespace {

constexpr uint32_t LIST_AREA = 2000;
constexpr uint32_t LIST_LIMIT = 1999;  // entries stay below this many bytes
constexpr uint32_t BINDING = 4, BINDING_LEN = 5;

struct CheckState {
  uint8_t list[LIST_AREA];
  uint32_t used = 0;
  bool overflow = false;
  bool stop = false;   // 168 or a failed reload ends the check
  uint32_t entries = 0;
};

// One reference's program context, re-derived after every call that may
// run statements (the program record does not move, but nothing here
// relies on that).
struct Lists {
  const uint8_t* names;  // the format-name list, or null
  uint8_t* slots;        // the resolution bytes, one per '#'/'%' name
  uint32_t slot_count;
  uint8_t* own;          // CPL('s image: a resolution byte per name index
};

Lists program_lists(uint8_t* rec) {
  Lists l{nullptr, nullptr, 0, nullptr};
  const ProgramHeader* h = prog_header(rec);
  if (h->format_names_offset != 0) l.names = rec + h->format_names_offset;
  if (h->global_format_offset != 0) {
    l.slots = rec + h->global_format_offset;
    l.slot_count = h->global_format_count;
  }
  return l;
}

void record(CheckState* c, uint16_t line, int error, const uint8_t* name, uint32_t name_len, const uint8_t* dn = nullptr,
            uint32_t dn_len = 0) {
  if (c->overflow) return;
  if (dn == nullptr) dn_len = 0;
  const uint32_t n = name_len + dn_len > 255 ? 255 : name_len + dn_len;
  if (c->used + 5 + n >= LIST_LIMIT) {
    c->overflow = true;
    return;
  }
  uint8_t* e = c->list + c->used;
  e[0] = static_cast<uint8_t>(line >> 8);
  e[1] = static_cast<uint8_t>(line);
  e[2] = static_cast<uint8_t>(error >> 8);
  e[3] = static_cast<uint8_t>(error);
  e[4] = static_cast<uint8_t>(n);
  std::memcpy(e + 5, name, name_len < n ? name_len : n);
  if (n > name_len && dn != nullptr) std::memcpy(e + 5 + name_len, dn, n - name_len);
  c->used += 5 + n;
  ++c->entries;
}

// The format name of a list entry ('#' or '%' first), or raises 30.
const uint8_t* format_entry(const Lists& l, uint16_t index) {
  const uint8_t* e = dict_nth_name(l.names, index);
  if (e == nullptr || e[0] < 2 || (e[1] != '#' && e[1] != '%')) {
    err_raise(30);
    return nullptr;
  }
  return e;
}

uint8_t* slot_of(const Lists& l, uint8_t ordinal) {
  if (ordinal == 0 || ordinal > l.slot_count) {
    err_raise(30);
    return nullptr;
  }
  return l.slots + ordinal - 1;
}

void set_variant(const uint8_t* entry) {
  g_fmt_local = entry[1] == '%';
  g_fmt_link = 0;
}

// Reads the main record of the format named by the entry: 0, or the error
// to record (168 ends the check). Leaves the change stamp read.
int read_main_record(const uint8_t* entry) {
  dict_file_access(1);
  if (g_io_status != 0) {
    const ErrorFlagWord st = g_io_status;
    if ((st & (ERRF_KEY | ERRF_NOT_FOUND | ERRF_END_OF_FILE)) != 0) return 168;
    const int e = err_flags_to_basic(st);
    return e == 32767 ? 0 : e;
  }
  uint8_t key[QKDBD_NAME_KEY_LEN];
  std::memset(key, ' ', sizeof key);
  key[0] = 'F';
  std::memcpy(key + 1, entry + 2, entry[0] - 1u > FMT_NAME_LEN ? FMT_NAME_LEN : entry[0] - 1u);
  dict_request_key(key, QKDBD_NAME_KEY_LEN);
  dict_file_access(3);
  const ErrorFlagWord st = g_io_status;
  if (st == 0) {
    uint32_t len;
    dict_record_data(&len);
    if (len >= QKM_MIN_LEN) dict_stamp_from_text();
  }
  dict_file_access(2);
  if (st == 0) return 0;
  if ((st & (ERRF_KEY | ERRF_NOT_FOUND | ERRF_END_OF_FILE)) != 0) return 161;
  const int e = err_flags_to_basic(st);
  return e == 32767 ? 0 : e;
}

// Runs FORMAT INCLUDE for the reference, with OPT="ALIAS=" and the alias
// when one is given: true when it reported no error.
bool include(const uint8_t* entry, uint8_t ordinal, uint8_t block, bool temporary, const uint8_t* alias = nullptr,
             uint32_t alias_len = 0) {
  ValueCell* saved_top = g_vstack_top;
  const uint8_t opcode = g_stmt_opcode;
  const uint8_t given = g_opt_opt_given;
  const uint32_t opt_len = g_opt_opt_len;
  g_opt_opt_given = 0;
  g_opt_opt_len = 0;
  if (alias != nullptr) {
    std::memcpy(g_opt_opt, "ALIAS=", 6);
    std::memcpy(g_opt_opt + 6, alias, alias_len);
    g_opt_opt[6 + alias_len] = 0;
    g_opt_opt_len = 6 + alias_len + 1;
    g_opt_opt_given = 1;
  }
  g_result_is_error = 0;
  const int32_t r = err_guarded([&] {
    ValueCell* top = dict_scratch(g_vstack_top, 3);
    if (top == nullptr) return;
    val_set_int(&top[2], 0);
    uint16_t flags = entry[1] == '%' ? FREF_LOCAL : 0;
    if (temporary) flags |= FREF_DIRECT;
    dict_make_format_ref(&top[1], temporary ? 0 : ordinal, block, flags);
    val_set_string(&top[0], entry + 1, entry[0]);
    g_vstack_top = top;
    g_stmt_opcode = 0;
    verb_format(top);
  });
  g_stmt_opcode = opcode;
  g_opt_opt_given = given;
  g_opt_opt_len = opt_len;
  if (alias != nullptr) g_opt_opt[0] = 0;
  g_vstack_top = saved_top;
  const bool failed = r != ERR_GUARD_ARMED || g_result_is_error;
  g_result_is_error = 0;
  return !failed;
}

// Is the block included by the program in the entry's form?
FormatBlock* included(const uint8_t* entry) {
  ValueCell cell{};
  val_set_string(&cell, entry + 1, entry[0]);
  set_variant(entry);
  FormatBlock* b = dict_find_format(&cell);
  const FormatVariant v = dict_cur_variant();
  if (b == nullptr || (b->users & dict_program_bit(v)) == 0) return nullptr;
  return b;
}

void check_alias(CheckState* c, const Lists& l, uint16_t line, const uint8_t* entry, uint8_t ordinal, uint8_t* slot,
                 bool temporary, const uint8_t* alias, uint32_t alias_len);

bool alias_request(const uint8_t* p, long n, const uint8_t* end, const uint8_t** text, uint32_t* len);

// An alias text copied out of the code, which running FORMAT may move.
struct AliasText {
  uint8_t text[FMT_NAME_LEN + 2];
  uint32_t len = 0;
  bool given = false;
};

AliasText alias_of(const uint8_t* p, const uint8_t* end) {
  AliasText a;
  const long n = stmt_operand_length(p, end, READER_WALKER);
  const uint8_t* t = nullptr;
  uint32_t len = 0;
  if (p[0] > 0xA9 || n < 0 || !alias_request(p, n, end, &t, &len)) return a;
  a.given = true;
  a.len = len > sizeof a.text ? static_cast<uint32_t>(sizeof a.text) : len;
  std::memcpy(a.text, t, a.len);
  return a;
}

// First pass, one format reference.
void check_format(CheckState* c, const Lists& l, uint16_t line, uint8_t ordinal, uint16_t index, uint8_t* own_slot,
                  const AliasText& alias) {
  const uint8_t* entry = format_entry(l, index);
  if (entry == nullptr) return;
  uint8_t* slot = own_slot != nullptr ? own_slot : slot_of(l, ordinal);
  if (slot == nullptr) return;
  if (alias.given) {
    check_alias(c, l, line, entry, ordinal, slot, own_slot != nullptr, alias.text, alias.len);
    return;
  }
  if (*slot != 0) {
    FormatBlock* bound = dict_format_by_number(*slot);
    set_variant(entry);
    if (bound != nullptr && !dict_variant_released(bound, dict_cur_variant())) return;
    *slot = 0;
  }
  const int e = read_main_record(entry);
  if (e != 0) {
    record(c, line, e, entry + 1, entry[0]);
    if (e == 168) c->stop = true;
    return;
  }
  if (FormatBlock* b = included(entry)) {
    *slot = b->number;
    if (dict_loaded_after_change(b)) return;
    g_cur_format = b;
    g_cur_format_no = b->number;
    set_variant(entry);
    int r = 0;
    const int32_t guard = err_guarded([&] { r = dict_refresh_format(); });
    if (guard != ERR_GUARD_ARMED || r != 0) {
      record(c, line, r == 170 ? 170 : 169, entry + 1, entry[0]);
      c->stop = true;
    }
    return;
  }
  if (!include(entry, ordinal, *slot, own_slot != nullptr)) {
    record(c, line, 169, entry + 1, entry[0]);
    *slot = 0;
    return;
  }
  *slot = g_cur_format_no;
}

// The resolution byte of the alias when the alias is one of the names the
// program (or CPL('s image) lists, else null.
uint8_t* alias_slot(const Lists& l, const uint8_t* alias, uint32_t alias_len) {
  if (l.own == nullptr) {
    const int ordinal = dict_find_format_name(l.names, alias, alias_len);
    return ordinal == 0 || static_cast<uint32_t>(ordinal) > l.slot_count ? nullptr : l.slots + ordinal - 1;
  }
  for (int i = 1; i <= 255; ++i) {
    const uint8_t* e = dict_nth_name(l.names, i);
    if (e == nullptr) return nullptr;
    if (e[0] == alias_len && std::memcmp(e + 1, alias, alias_len) == 0) return l.own + i;
  }
  return nullptr;
}

// Records e for the check; 168 ends it.
void record_failure(CheckState* c, uint16_t line, int e, const uint8_t* entry) {
  record(c, line, e, entry + 1, entry[0]);
  if (e == 168) c->stop = true;
}

// First pass, a format reference whose statement asks for an alias of it
// (OPT="ALIAS=..."): the alias is found, or made as the statement would
// make it. Every entry names the referenced format.
void check_alias(CheckState* c, const Lists& l, uint16_t line, const uint8_t* entry, uint8_t ordinal, uint8_t* slot,
                 bool temporary, const uint8_t* alias, uint32_t alias_len) {
  if (alias_len == 0 || alias_len > FMT_NAME_LEN + 1) {
    record(c, line, 169, entry + 1, entry[0]);
    return;
  }
  uint8_t* own = alias_slot(l, alias, alias_len);
  const FormatVariant v = entry[1] == '%' ? FVAR_LOCAL : FVAR_GLOBAL;
  auto select = [&] {
    g_fmt_local = v == FVAR_LOCAL;
    g_fmt_link = 0;
  };
  select();
  FormatBlock* found = nullptr;
  if (own != nullptr && *own != 0) {
    found = dict_format_by_number(*own);
    if (found != nullptr && dict_variant_released(found, v)) found = nullptr;
  }
  ValueCell cell{};
  val_set_string(&cell, alias, alias_len);
  if (found == nullptr) found = dict_find_format(&cell);
  if (found != nullptr) {
    if (!found->alias) record(c, line, 178, entry + 1, entry[0]);
    else if (own != nullptr) *own = found->number;
    return;
  }
  g_dict_state = 10;
  g_fmt_local = g_fmt_link = 0;
  found = dict_find_format(&cell);
  g_dict_state = 0;
  select();
  if (found != nullptr) {
    record(c, line, found->alias ? 177 : 178, entry + 1, entry[0]);
    return;
  }
  uint8_t alias_entry[1 + FMT_NAME_LEN + 1];
  alias_entry[0] = static_cast<uint8_t>(alias_len);
  std::memcpy(alias_entry + 1, alias, alias_len);
  int e = read_main_record(alias_entry);
  if (e != 161) {
    if (e == 0) e = 178;
    record_failure(c, line, e, entry);
    return;
  }
  if (*slot == 0) {
    e = read_main_record(entry);
    if (e != 0) {
      record_failure(c, line, e, entry);
      return;
    }
  }
  FormatBlock* source = *slot != 0 ? dict_format_by_number(*slot) : included(entry);
  select();
  if (source != nullptr && dict_variant_released(source, v)) source = nullptr;
  if (source == nullptr) {
    record(c, line, 162, entry + 1, entry[0]);
    return;
  }
  if (source->alias) {
    record(c, line, 175, entry + 1, entry[0]);
    return;
  }
  *slot = source->number;
  if (!include(entry, ordinal, source->number, temporary, alias, alias_len)) {
    record(c, line, 169, entry + 1, entry[0]);
    return;
  }
  if (own != nullptr) *own = g_cur_format_no;
}

// The alias text of OPT="ALIAS=..." when the statement gives that option
// after the format reference at p (the reference's operands are n bytes).
bool alias_request(const uint8_t* p, long n, const uint8_t* end, const uint8_t** text, uint32_t* len) {
  static constexpr uint8_t OPTION_OPT = 0xB1;  // with 0x8E after it
  for (const uint8_t* q = p + 1 + n; q < end;) {
    if (*q == CODE_SEPARATOR || *q == CODE_ITEM_SEPARATOR || *q == CODE_END_OF_LINE || (*q >= 0xA8 && *q <= 0xAD)) {
      return false;
    }
    const long m = stmt_operand_length(q, end, READER_WALKER);
    if (m < 0) return false;
    const uint8_t* after = q + 1 + m;
    if ((*q == CODE_STRING_SHORT || *q == CODE_STRING_LONG) && after < end && *after == OPTION_OPT && after + 1 < end &&
        after[1] == CODE_STMT_PREFIX) {
      const uint8_t* t = *q == CODE_STRING_SHORT ? q + 2 : q + 3;
      const uint32_t tl = static_cast<uint32_t>(after - t);
      if (tl < 6 || std::memcmp(t, "ALIAS=", 6) != 0) return false;
      *text = t + 6;
      *len = tl - 6;
      return true;
    }
    q = after;
  }
  return false;
}

// Second pass, one data-name reference.
void check_dataname(CheckState* c, const Lists& l, uint16_t line, uint8_t* p, uint8_t* own_slot) {
  const uint8_t* entry = format_entry(l, stmt_get16(p + 2));
  if (entry == nullptr) return;
  uint8_t* slot = own_slot != nullptr ? own_slot : slot_of(l, p[1]);
  if (slot == nullptr) return;
  set_variant(entry);
  if (own_slot != nullptr && *slot == 0) {
    if (FormatBlock* b = included(entry)) *slot = b->number;
  }
  std::memset(p + BINDING, 0, BINDING_LEN);
  FormatBlock* b = *slot != 0 ? dict_format_by_number(*slot) : nullptr;
  if (b == nullptr || dict_variant_released(b, dict_cur_variant())) {
    record(c, line, 162, entry + 1, entry[0]);
    return;
  }
  const uint8_t* dn = dict_nth_name(l.names, stmt_get16(p + 9));
  if (dn == nullptr) {
    err_raise(30);
    return;
  }
  uint8_t text[1 + FMT_DATANAME_LEN];
  const uint32_t dn_len = dn[0] > FMT_DATANAME_LEN ? FMT_DATANAME_LEN : dn[0];
  text[0] = '.';
  std::memcpy(text + 1, dn + 1, dn_len);
  const int number = dict_find_dataname_index(b, text, dn_len + 1);
  if (number == 0) {
    record(c, line, 163, entry + 1, entry[0], dn + 1, dn[0]);
    return;
  }
  const uint8_t* a = dict_attr_of(b, static_cast<uint32_t>(number));
  const DnAttr d = dict_attr_decode(a);
  const bool with_occurrence = p[0] >= 0xAC;
  if (d.occurs != with_occurrence) {
    record(c, line, d.occurs ? 165 : 164, entry + 1, entry[0], dn + 1, dn[0]);
    return;
  }
  const uint16_t start = d.start == 0 ? 0 : static_cast<uint16_t>(d.start - 1);
  p[BINDING] = static_cast<uint8_t>(number);
  p[BINDING + 1] = a[0];
  p[BINDING + 2] = static_cast<uint8_t>((a[1] & 0xF0) | d.storage);
  stmt_put16(p + BINDING + 3, start);
}

// Walks the references of one line's code; false after a raised error.
template <class F>
bool each_ref(uint8_t* code, const uint8_t* end, bool datanames, F f) {
  int flag = 0;
  for (uint8_t* p = stmt_next_ref(code, end, &flag, REF_FORMAT); p != nullptr;) {
    const long n = stmt_operand_length(p, end, READER_WALKER);
    if (n < 0) {
      err_raise(30);
      return false;
    }
    const bool is_dataname = p[0] >= 0xAA;
    if (is_dataname == datanames || !datanames) f(p);
    if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) return false;
    p = stmt_next_ref(p + 1 + n, end, &flag, REF_FORMAT);
  }
  return true;
}

// The list into the session's list block.
int publish(const CheckState& c) {
  return dict_report_set(c.list, c.used, c.overflow);
}

// Restores the dictionary state a check may leave behind.
class CheckScope {
 public:
  CheckScope() : local_(g_fmt_local), link_(g_fmt_link) { g_dict_checking_program = 1; }
  ~CheckScope() {
    g_dict_checking_program = 0;
    g_dict_state = 0;
    g_fmt_local = local_;
    g_fmt_link = link_;
  }
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  uint8_t local_, link_;
};

int check_program(CheckState* c) {
  uint8_t* rec = g_cur_program;
  if (rec == nullptr) return 0;
  for (int pass = 0; pass < 2 && !c->stop; ++pass) {
    uint32_t off = prog_header(rec)->first_line_offset;
    while (!c->stop) {
      rec = g_cur_program;
      const uint32_t limit = prog_header(rec)->var_names_offset;
      if (off >= limit) break;
      uint32_t hs = 0;
      const uint32_t len = prog_record_length(rec + off, &hs);
      if (len == 0 || len < hs + 1 || off + len > limit) {
        err_raise(30);
        return 1;
      }
      const uint16_t line = prog_record_line(rec + off);
      if (line == LINE_LAST) break;
      const uint32_t at = off;
      auto code = [&] { return g_cur_program + at + hs; };
      auto end = [&] { return g_cur_program + at + len; };
      bool ok;
      if (pass == 0) {
        ok = each_ref(code(), end(), false, [&](uint8_t* p) {
          const AliasText alias = alias_of(p, end());
          check_format(c, program_lists(g_cur_program), line, p[1], stmt_get16(p + 2), nullptr, alias);
        });
      } else {
        ok = each_ref(code(), end(), true,
                      [&](uint8_t* p) { check_dataname(c, program_lists(g_cur_program), line, p, nullptr); });
      }
      if (!ok) return 1;
      off += len;
    }
  }
  return 0;
}

// The single-statement form: the StatementImage on top, with its own
// format list and a resolution byte per name of that list.
int check_image(CheckState* c, ValueCell* image) {
  if (image == nullptr || image->kind != VALUE_STRING) return 0;
  uint8_t* s = val_string_bytes(image);
  const uint32_t n = val_string_len(image);
  if (n < IMAGE_MIN_SIZE) return 0;
  // Lists from the end: formats last, each followed by its BE16 length.
  uint32_t end = n;
  const uint8_t* lists[4];
  uint32_t lens[4];
  for (int k = 3; k >= 0; --k) {
    if (end < 2) return 0;
    const uint32_t len = stmt_get16(s + end - 2);
    if (len + 2 > end) return 0;
    end -= 2 + len;
    lists[k] = s + end;
    lens[k] = len;
  }
  if (end < 3 || stmt_get16(s + end - 2) != end - 2) return 0;
  uint8_t* code = s + 2;
  uint8_t* code_end = s + end - 2;
  if (lens[3] <= 1 || code[0] == CODE_ERROR) return 0;  // no format names
  // The image's list behind the header the program lists carry.
  std::vector<uint8_t> names(5 + lens[3]);
  stmt_put16(names.data() + 2, static_cast<uint16_t>(names.size()));
  std::memcpy(names.data() + 5, lists[3], lens[3]);
  uint8_t own[256] = {};
  Lists l{names.data(), nullptr, 0, own};
  const uint16_t line = stmt_get16(s);
  auto own_slot = [&](uint16_t index) -> uint8_t* {
    if (index == 0 || index > 255) {
      err_raise(30);
      return nullptr;
    }
    return &own[index];
  };
  bool ok = each_ref(code, code_end, false, [&](uint8_t* p) {
    if (c->stop) return;
    if (uint8_t* slot = own_slot(stmt_get16(p + 2))) {
      check_format(c, l, line, 0, stmt_get16(p + 2), slot, alias_of(p, code_end));
    }
  });
  if (!ok) return 1;
  ok = each_ref(code, code_end, true, [&](uint8_t* p) {
    if (uint8_t* slot = own_slot(stmt_get16(p + 2))) check_dataname(c, l, line, p, slot);
  });
  return ok ? 0 : 1;
}

}  // namespace

int dict_fixup_program() {
  const bool single = g_dict_state == 9;
  ValueCell* image = g_vstack_top;
  CheckScope scope;
  g_dict_state = 0;
  auto c = std::make_unique<CheckState>();
  const int raised = single ? check_image(c.get(), image) : check_program(c.get());
  if (raised != 0) return 1;
  if (publish(*c) != 0) {
    err_raise(33);
    return 1;
  }
  return c->entries != 0 || c->overflow ? 1 : 0;
}

ValueCell* bif_cpl_checked(ValueCell* top) {
  ValueCell* image = bif_cpl(top);
  // Under an armed guard a failed compile leaves its error in the guard.
  if ((g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) || image->kind != VALUE_STRING) return image;
  // The references to formats are checked against the dictionary (and
  // bound) like a saved program's; the image's own lists serve as its
  // program.
  const uint8_t* s = val_string_bytes(image);
  const uint32_t n = val_string_len(image);
  if (n >= IMAGE_MIN_SIZE && s[2] != CODE_ERROR && mem_load_be_word(s + n - 2) > 1) {
    g_vstack_top = image;
    g_dict_state = 9;
    if (dict_fixup_program() != 0) err_raise(160);
  }
  return image;
}
