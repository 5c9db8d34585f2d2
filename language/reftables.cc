// Binding a statement image's private name lists into the program record:
// new names are appended (creating a list on its first name), label and
// long-function definitions are recorded in their index tables, and every
// reference of the statement is renumbered to the program's numbering.
//
// Invariants kept by every insertion into the record: list and table
// offsets at or behind the insertion point move with it (absent ones stay
// 0), used_end is the end of the last table, and the three index tables
// end on 4-byte boundaries (prog_realign_tables).
#include "language/reftables.h"

#include <cstring>
#include <vector>

#include "language/program_area.h"
#include "language/compact.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/values.h"

namespace {

// No variable store below: every name is new, and goes first.
int32_t no_symbols(const uint8_t*, uint32_t) { return -1; }

}  // namespace

int32_t (*g_ref_symbol_lookup)(const uint8_t* name, uint32_t len) = no_symbols;

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t get32n(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32n(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16n(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16n(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

ProgramHeader* hdr() { return prog_header(g_cur_program); }

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

using HeaderField = uint32_t ProgramHeader::*;

// Opens k bytes at offset `at` of g_cur_program, growing the record when
// its free space is too small; regions that start at or behind `at` move,
// except `owner`, the list the bytes are inserted into. Returns false
// after error 33.
bool rec_insert(uint32_t at, uint32_t k, HeaderField owner = nullptr) {
  mem_bump_epoch();  // the record's tables move
  ProgramHeader* h = hdr();
  // room for the bytes and for re-aligning the three tables afterwards
  if (h->used_end + k + 12 > h->allocated) {
    if (!mem_grow_program_area(k + 12 > 256 ? k + 12 : 256)) {
      err_raise(33);
      return false;
    }
    h = hdr();
    if (h->used_end + k + 12 > h->allocated) {
      err_raise(33);
      return false;
    }
  }
  uint8_t* rec = g_cur_program;
  std::memmove(rec + at + k, rec + at, h->used_end - at);
  std::memset(rec + at, 0, k);
  using Field = uint32_t ProgramHeader::*;
  static constexpr Field kOffsets[] = {
      &ProgramHeader::var_names_offset,    &ProgramHeader::label_names_offset,
      &ProgramHeader::function_names_offset, &ProgramHeader::format_names_offset,
      &ProgramHeader::global_format_offset, &ProgramHeader::var_refs_offset,
      &ProgramHeader::label_table_offset,  &ProgramHeader::function_table_offset};
  for (Field f : kOffsets)
    if (f != owner && h->*f != 0 && h->*f >= at) h->*f += k;
  h->used_end += k;
  return true;
}

// End of the packed name lists that exist, for a list created after
// `kind` (1 labels, 2 functions, 3 formats).
uint32_t create_point(int kind) {
  const ProgramHeader* h = hdr();
  uint32_t at = h->var_names_offset + h->var_names_length;
  if (kind > 1 && h->label_names_length) at = h->label_names_offset + h->label_names_length;
  if (kind > 2 && h->function_names_length) at = h->function_names_offset + h->function_names_length;
  return at;
}

// The name lists of one kind in the record.
// A list's offset and length fields, read and written through the header
// (the header is packed: no pointers to its fields).
struct ListRef {
  HeaderField off_field;
  HeaderField len_field;
  uint32_t header;  // bytes in front of the entries
  uint32_t extra;   // zero bytes behind each name
  uint16_t marker;
};

ListRef list_of(int kind) {
  switch (kind) {
    case REF_LABEL:
      return {&ProgramHeader::label_names_offset, &ProgramHeader::label_names_length, 4, 4, 0xFFFF};
    case REF_FUNCTION:
      return {&ProgramHeader::function_names_offset, &ProgramHeader::function_names_length, 4, 2, 0xFFFE};
    case REF_FORMAT:
      return {&ProgramHeader::format_names_offset, &ProgramHeader::format_names_length, 5, 0, 0xFFFD};
    default:
      return {&ProgramHeader::var_names_offset, &ProgramHeader::var_names_length, 0, 0, 0};
  }
}

// Position (1-based) of a name in the record's list of `kind`, or 0.
uint32_t find_name(int kind, const uint8_t* name, uint32_t len) {
  ListRef l = list_of(kind);
  if (hdr()->*l.len_field == 0) return 0;
  const uint8_t* p = g_cur_program + hdr()->*l.off_field + l.header;
  const uint8_t* end = g_cur_program + hdr()->*l.off_field + hdr()->*l.len_field;
  for (uint32_t i = 1; p < end && *p != 0; ++i) {
    if (*p == len && std::memcmp(p + 1, name, len) == 0) return i;
    p += 1 + *p + l.extra;
  }
  return 0;
}

bool is_global(const uint8_t* name, uint32_t len) { return len > 0 && (name[0] == '#' || name[0] == '%'); }

// Ordinal of a format name among the program's global names, or 0.
uint32_t global_ordinal(uint32_t number) {
  ListRef l = list_of(REF_FORMAT);
  const uint8_t* p = g_cur_program + hdr()->*l.off_field + l.header;
  const uint8_t* end = g_cur_program + hdr()->*l.off_field + hdr()->*l.len_field;
  uint32_t ordinal = 0;
  for (uint32_t i = 1; p < end && *p != 0; ++i) {
    const bool global = is_global(p + 1, *p);
    if (global) ++ordinal;
    if (i == number) return global ? ordinal : 0;
    p += 1 + *p;
  }
  return 0;
}

// Appends a new name to the record's list of `kind`; returns its number or
// 0 after an error.
uint32_t add_name(int kind, const uint8_t* name, uint32_t len) {
  ProgramHeader* h = hdr();
  if (kind != REF_VARIABLE && g_cur_program != g_console_program) {
    err_raise(38);
    return 0;
  }
  const ListRef l0 = list_of(kind);
  const uint32_t entry = 1 + len + l0.extra;
  switch (kind) {
    case REF_VARIABLE:
      if (h->var_names_length + 1 + len > NAME_LIST_LIMIT || h->var_refs_count >= VAR_REFS_LIMIT) {
        err_raise(37);
        return 0;
      }
      break;
    case REF_LABEL:
      if (h->label_names_length + LABEL_ENTRY_MAX > NAME_LIST_LIMIT) {
        err_raise(37);
        return 0;
      }
      break;
    case REF_FUNCTION:
      if (h->function_names_length + entry > NAME_LIST_LIMIT) {
        err_raise(37);
        return 0;
      }
      break;
    default:
      if (is_global(name, len) ? h->global_format_count >= GLOBAL_FORMATS_MAX : h->format_count >= FORMATS_MAX) {
        err_raise(37);
        return 0;
      }
      break;
  }
  // create the list on its first name: header, then the closing 0
  if (hdr()->*l0.len_field == 0) {
    const uint32_t at = create_point(kind);
    if (!rec_insert(at, l0.header + 1)) return 0;
    ListRef l = list_of(kind);
    hdr()->*l.off_field = at;
    hdr()->*l.len_field = l.header + 1;
    put16(g_cur_program + at, l.marker);
  }
  ListRef l = list_of(kind);
  const uint32_t at = hdr()->*l.off_field + hdr()->*l.len_field - 1;  // in front of the closing 0
  if (!rec_insert(at, entry, l.off_field)) return 0;
  l = list_of(kind);
  h = hdr();
  uint8_t* p = g_cur_program + at;
  p[0] = static_cast<uint8_t>(len);
  std::memcpy(p + 1, name, len);
  hdr()->*l.len_field += entry;
  if (l.header) put16(g_cur_program + hdr()->*l.off_field + 2, hdr()->*l.len_field);
  uint32_t number = 0;
  switch (kind) {
    case REF_VARIABLE: {
      // a reference-table entry, looked up in the symbol table at once
      const uint32_t name_off = at - h->var_names_offset;
      uint32_t t = h->var_refs_offset ? h->var_refs_offset + 4 * h->var_refs_count : h->used_end;
      const bool created = h->var_refs_offset == 0;
      if (!rec_insert(t, 4)) return 0;
      h = hdr();
      if (created) h->var_refs_offset = t;
      const int32_t sym = g_ref_symbol_lookup(name, len);
      prog_set_ref_slot(g_cur_program + t, static_cast<uint16_t>(sym));
      put16n(g_cur_program + t + 2, static_cast<uint16_t>(name_off));
      number = ++h->var_refs_count;
      break;
    }
    case REF_LABEL: {
      uint32_t t;
      const bool created = h->label_table_offset == 0;
      if (created) {
        t = h->var_refs_offset ? h->var_refs_offset : align4(h->used_end);
        if (t > h->used_end) t = h->used_end;
      } else {
        t = h->label_table_offset + 8 * h->label_count;
      }
      if (!rec_insert(t, 8)) return 0;
      h = hdr();
      if (created) h->label_table_offset = t;
      number = ++h->label_count;
      break;
    }
    case REF_FUNCTION: {
      const uint32_t before = align4(2 * h->function_count);
      const uint32_t after = align4(2 * (h->function_count + 1));
      const bool created = h->function_table_offset == 0;
      uint32_t t;
      if (created) {
        t = h->label_table_offset ? h->label_table_offset
                                  : (h->var_refs_offset ? h->var_refs_offset : h->used_end);
      } else {
        t = h->function_table_offset + before;
      }
      if (after > before && !rec_insert(t, after - before)) return 0;
      h = hdr();
      if (created) h->function_table_offset = t;
      put16n(g_cur_program + h->function_table_offset + 2 * h->function_count, 0);
      number = ++h->function_count;
      break;
    }
    default: {
      number = ++h->format_count;
      if (is_global(name, len)) {
        // one more global byte behind the list; the list header counts them
        const bool created = h->global_format_offset == 0;
        const uint32_t t = created ? hdr()->*l.off_field + hdr()->*l.len_field : h->global_format_offset + h->global_format_count;
        if (!rec_insert(t, 1)) return 0;
        h = hdr();
        if (created) h->global_format_offset = t;
        ++h->global_format_count;
        ++g_cur_program[h->format_names_offset + 4];
      }
      break;
    }
  }
  prog_realign_tables();
  return number;
}

// The private list of the image on top that a bind of `remaining` lists
// takes (the last one): its entries, and the code length.
struct Private {
  uint8_t* list;
  uint32_t list_len;  // including its 0
  uint32_t code_len;
};

bool private_list(ValueCell* cell, int remaining, Private* out) {
  uint8_t* s = val_string_bytes(cell);
  uint32_t end = val_string_len(cell);
  uint32_t last_start = 0, last_len = 0;
  for (int i = 0; i < remaining; ++i) {
    if (end < 5) return false;
    const uint32_t len = mem_load_be_word(s + end - 2);
    if (len < 1 || len + 2 > end) return false;
    end -= 2 + len;
    if (i == 0) {
      last_start = end;
      last_len = len;
    }
  }
  if (end < 5 || mem_load_be_word(s + end - 2) != end - 2 || s[end - 3] != CODE_END_OF_LINE) return false;
  out->list = s + last_start;
  out->list_len = last_len;
  out->code_len = end - 2;
  return true;
}

// Drops the last list (and with the variables, the code length word).
void drop_last_list(ValueCell* cell, bool code_length_too) {
  uint32_t n = val_string_len(cell);
  const uint32_t len = mem_load_be_word(val_string_bytes(cell) + n - 2);
  n -= len + 2;
  if (code_length_too) n -= 2;
  cell->high = static_cast<uint16_t>(n);
  if (cell->low + val_string_len(cell) + len + 2 >= g_strarea_top) g_strarea_top = cell->low + n;
}

bool error_image(ValueCell* cell) {
  return val_string_len(cell) > 3 && val_string_bytes(cell)[2] == CODE_ERROR;
}

// The program numbers of the private list's names, adding the new ones.
bool bind_names(const Private& pv, int kind, std::vector<uint16_t>* numbers) {
  numbers->assign(1, 0);
  const uint8_t* p = pv.list;
  const uint8_t* end = pv.list + pv.list_len;
  while (p < end && *p != 0) {
    if (p + 1 + *p > end) {
      err_raise(30);
      return false;
    }
    // the name may move when the record grows: copy it first
    uint8_t name[256];
    const uint32_t len = *p;
    std::memcpy(name, p + 1, len);
    uint32_t n = find_name(kind, name, len);
    if (n == 0) {
      n = add_name(kind, name, len);
      if (n == 0) return false;
    }
    numbers->push_back(static_cast<uint16_t>(n));
    p += 1 + len;
  }
  return true;
}

// A full list of format names takes no new name: before an image's names
// are bound, the names that no line refers to and that bind no format
// (deleted or never included) make room. A direct statement replaces the
// stored one, whose names are then no longer wanted. False after an error.
bool make_room_for_formats(const Private& pv, uint16_t line) {
  uint32_t new_global = 0, new_total = 0;
  const uint8_t* p = pv.list;
  const uint8_t* end = pv.list + pv.list_len;
  while (p < end && *p != 0 && p + 1 + *p <= end) {
    if (find_name(REF_FORMAT, p + 1, *p) == 0) {
      ++new_total;
      if (is_global(p + 1, *p)) ++new_global;
    }
    p += 1 + *p;
  }
  ProgramHeader* h = hdr();
  if (h->global_format_count + new_global <= GLOBAL_FORMATS_MAX && h->format_count + new_total <= FORMATS_MAX) {
    return true;
  }
  // Only the console program takes new names (add_name says 38).
  if (g_cur_program != g_console_program) return true;
  if (line == 0) {
    h->direct_stmt_offset = 0;
    h->direct_stmt_flag = 0;
  }
  prog_reclaim_format_names();
  return !(g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED);
}

void bind(ValueCell* top, int kind) {
  const int remaining = kind + 1;  // the lists still in the image
  if (error_image(top)) {
    drop_last_list(top, kind == REF_VARIABLE);
    return;
  }
  Private pv;
  if (!private_list(top, remaining, &pv)) {
    err_raise(30);
    return;
  }
  if (kind == REF_FORMAT && !make_room_for_formats(pv, mem_load_be_word(val_string_bytes(top)))) return;
  std::vector<uint16_t> numbers;
  if (!bind_names(pv, kind, &numbers)) return;
  uint8_t* s = val_string_bytes(top);
  const uint16_t line = mem_load_be_word(s);
  uint8_t* code = s + 2;
  bool bad = false;
  int err = 0;
  img_for_each_ref(code, s + pv.code_len, kind, [&](uint8_t* at, uint8_t* num) {
    if (bad || err) return;
    const uint16_t word = mem_load_be_word(num);
    const uint16_t k = kind == REF_VARIABLE ? (word & VAR_NUMBER_MASK) : word;
    if (k == 0 || k >= numbers.size()) {
      bad = true;
      return;
    }
    const uint16_t pn = numbers[k];
    if (kind == REF_VARIABLE) {
      put16(num, static_cast<uint16_t>((word & ~VAR_NUMBER_MASK) | pn));
      return;
    }
    put16(num, pn);
    ProgramHeader* h = hdr();
    if (kind == REF_FORMAT && num == at + 2) {
      at[1] = static_cast<uint8_t>(global_ordinal(pn));
    } else if (kind == REF_LABEL && at == code + 3 && stmt_has_label_prefix(code)) {
      // the label prefix defines the label on this line
      uint8_t* e = g_cur_program + h->label_table_offset + 8 * (pn - 1);
      const uint32_t defined = get32n(e);
      if (defined != 0 && defined != line) {
        err = 21;
        return;
      }
      if (line == 0) return;
      for (uint32_t i = 0; i < h->label_count; ++i) {
        uint8_t* o = g_cur_program + h->label_table_offset + 8 * i;
        if (i != pn - 1u && get32n(o) == line) {
          put32n(o, 0);
          put32n(o + 4, 0);
          if (h->label_live_count > 0) --h->label_live_count;
        }
      }
      h->line_cache_count = 0;
      const uint32_t off = prog_find_line(line);
      h = hdr();
      e = g_cur_program + h->label_table_offset + 8 * (pn - 1);
      if (defined == 0) ++h->label_live_count;
      put32n(e, line);
      put32n(e + 4, off - h->first_line_offset);
      h->keep_label_entry = 1;
    } else if (kind == REF_FUNCTION) {
      const uint8_t* first = stmt_first_token(code);
      if (first[0] == STMT_DEF && first[1] == CODE_TEXT && at == first + 3) {
        if (line == 0) {
          err = 45;
          return;
        }
        uint8_t* e = g_cur_program + h->function_table_offset + 2 * (pn - 1);
        const uint16_t defined = get16n(e);
        if (defined != 0 && defined != line) {
          err = 24;
          return;
        }
        if (defined == 0) ++h->function_live_count;
        put16n(e, line);
        h->keep_function_entry = 1;
      }
    }
  });
  if (bad) {
    err_raise(30);
    return;
  }
  if (err) {
    err_raise(err);
    return;
  }
  drop_last_list(top, kind == REF_VARIABLE);
}

}  // namespace

void prog_bind_format_refs(ValueCell* top) { bind(top, REF_FORMAT); }
bool prog_add_format_name(const uint8_t* name, uint32_t len) {
  return find_name(REF_FORMAT, name, len) != 0 || add_name(REF_FORMAT, name, len) != 0;
}
void prog_bind_function_refs(ValueCell* top) { bind(top, REF_FUNCTION); }
void prog_bind_label_refs(ValueCell* top) { bind(top, REF_LABEL); }
void prog_bind_variable_refs(ValueCell* top) { bind(top, REF_VARIABLE); }
