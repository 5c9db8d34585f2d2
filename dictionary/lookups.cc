// Lookups of formats and data names, the program's format-name list, the
// item lists, and the binding of data-name references at run time.
#include <cstring>

#include "dictionary/dataname_internal.h"
#include "language/program_store.h"
#include "values/errors.h"

namespace {

// The program's binding byte for a global ordinal, or null.
uint8_t* program_slot(uint8_t slot) {
  // Slots count from 1: slot 0 means no binding, and slot 1 is the byte at global_format_offset
  // itself. A slot above the header's count gives null, so no byte past the binding table is
  // handed out.
  if (slot == 0 || g_cur_program == nullptr) return nullptr;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->global_format_offset == 0 || slot > h->global_format_count) return nullptr;
  return g_cur_program + h->global_format_offset + slot - 1;
}

// The format pointer and its number change together because dict_find_format compares the number
// alone before it reuses the pointer. The data-name position belongs to the previous format and is
// dropped with it.
void clear_current(FormatBlock* found) {
  g_cur_dataname = nullptr;
  g_dataname_index = 0;
  g_dict_walk = nullptr;
  g_dict_assigning = 0;
  g_cur_format = found;
  g_cur_format_no = found != nullptr ? found->number : 0;
}

}  // namespace

uint8_t* dict_program_slot(uint8_t slot) { return program_slot(slot); }

// A reference cell is looked up by block number, a string cell by name, both for the variant of
// dict_cur_variant. A hit becomes the current format. Reference number 0 and cells of other kinds
// return null and leave the current format as it was; the other misses clear it.
FormatBlock* dict_find_format(ValueCell* cell) {
  const FormatVariant v = dict_cur_variant();
  if (cell->kind == VALUE_FORMAT_REF) {
    const uint8_t n = dict_ref_block(cell);
    if (n == 0) return nullptr;
    // When the reference names the format that is already current, clear_current is not run, so
    // the data-name position found earlier stays valid.
    if (g_cur_format != nullptr && n == g_cur_format_no && !dict_variant_released(g_cur_format, v)) {
      return g_cur_format;
    }
    FormatBlock* b = dict_format_by_number(n);
    if (b != nullptr && !dict_variant_released(b, v)) {
      clear_current(b);
      return b;
    }
    // A stale binding: the program forgets it.
    if ((dict_ref_flags(cell) & FREF_DIRECT) == 0) {
      if (uint8_t* s = program_slot(dict_ref_slot(cell))) *s = 0;
    }
    clear_current(nullptr);
    return nullptr;
  }
  if (cell->kind != VALUE_STRING) return nullptr;
  if (g_formats_in_use == 0 ||
      (g_formats_in_use == 1 && dict_state_free(g_format_table[0]->state[FVAR_GLOBAL]))) {
    clear_current(nullptr);
    return nullptr;
  }
  const uint8_t* t = val_string_bytes(cell);
  uint32_t len = val_string_len(cell);
  const char prefix = v == FVAR_LOCAL ? '%' : v == FVAR_LINK ? '&' : '#';
  // Normally just the variant's own prefix is taken off: "%ABC" sought as a global name keeps its
  // '%' and is compared as four characters. In state 10 any of the three prefixes is dropped.
  if (len > 0 && (t[0] == prefix || (g_dict_state == 10 && (t[0] == '#' || t[0] == '%' || t[0] == '&')))) {
    ++t;
    --len;
  }
  // Tested after the prefix is gone, so a prefix plus a full-length name still passes. The copy
  // into name relies on this limit.
  if (len > FMT_NAME_LEN) {
    clear_current(nullptr);
    return nullptr;
  }
  char name[FMT_NAME_LEN];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, t, len);
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    // State 10 accepts a block with any of the low seven user bits set, whatever the variant;
    // otherwise the variant sought must not be released.
    const bool in_use = g_dict_state == 10 ? (b->users & 0x7F) != 0 : !dict_variant_released(b, v);
    if (in_use && std::memcmp(b->name, name, FMT_NAME_LEN) == 0) {
      clear_current(b);
      return b;
    }
  }
  clear_current(nullptr);
  return nullptr;
}

// Returns the data name's number counted from 1, or 0. A hit also sets g_dataname_index and
// g_cur_dataname; a miss leaves both at their earlier values.
int dict_find_dataname_index(FormatBlock* format, const uint8_t* text, size_t length) {
  if (format == nullptr || format->sec[FSEC_NAMES] == nullptr || format->name_width < FMT_DATANAME_LEN) return 0;
  uint8_t name[FMT_DATANAME_LEN];
  if (length > 0 && text[0] == '.') {
    ++text;
    // Text of another length than FMT_DATANAME_LEN loses its first character whatever it is, so
    // "#AB" is sought as "AB". Text of exactly that length is taken whole unless it starts with a
    // dot.
    --length;
  } else if (length != FMT_DATANAME_LEN && length > 0) {
    ++text;
    --length;
  }
  if (length > FMT_DATANAME_LEN) return 0;
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, text, length);
  for (uint32_t n = 1; n <= format->count; ++n) {
    const uint8_t* e = format->sec[FSEC_NAMES] + (n - 1) * format->name_width;
    if (std::memcmp(e, name, FMT_DATANAME_LEN) == 0) {
      g_dataname_index = n;
      g_cur_dataname = dict_attr_of(format, n);
      return static_cast<int>(n);
    }
  }
  return 0;
}

// The name is blank-filled to the full FMT_DATANAME_LEN so that the search does not strip its
// first character. The globals a hit would move are put back, which lets callers look into another
// format in the middle of a statement.
int dict_find_dataname_quietly(FormatBlock* format, const char* name) {
  uint8_t text[FMT_DATANAME_LEN];
  const size_t len = std::strlen(name);
  if (len > sizeof text) return 0;
  std::memset(text, ' ', sizeof text);
  std::memcpy(text, name, len);
  FormatBlock* const keep = g_cur_format;
  const uint8_t keep_no = g_cur_format_no;
  const uint8_t* const keep_dn = g_cur_dataname;
  const uint32_t keep_index = g_dataname_index;
  const int n = dict_find_dataname_index(format, text, FMT_DATANAME_LEN);
  g_cur_format = keep;
  g_cur_format_no = keep_no;
  g_cur_dataname = keep_dn;
  g_dataname_index = keep_index;
  return n;
}

// Entries from the sixth byte: {length, text}, ended by a length 0.
int dict_find_format_name(const uint8_t* list, const uint8_t* name, size_t length) {
  if (list == nullptr) return 0;
  const uint32_t total = static_cast<uint32_t>(list[2] << 8 | list[3]);
  const uint32_t wanted = list[4];
  uint32_t at = 5;
  uint32_t counted = 0;
  while (at < total && list[at] != 0 && counted < wanted) {
    const uint8_t n = list[at];
    const uint8_t* text = list + at + 1;
    // The result is a position among the '#' and '%' entries alone. With "#A", ".X", "%B" in the
    // list, "%B" gives 2, while dict_nth_name reaches it as entry 3.
    if (n > 0 && (text[0] == '#' || text[0] == '%')) {
      ++counted;
      if (n == length && std::memcmp(text, name, length) == 0) return static_cast<int>(counted);
    }
    at += 1u + n;
  }
  return 0;
}

// Counts every entry, whatever its first character, and returns a pointer to the length byte with
// the text behind it. An entry that would run past the list's total gives null.
const uint8_t* dict_nth_name(const uint8_t* list, int n) {
  if (list == nullptr || n < 1) return nullptr;
  const uint32_t total = static_cast<uint32_t>(list[2] << 8 | list[3]);
  uint32_t at = 5;
  for (int i = 1; at < total && list[at] != 0; ++i) {
    if (at + 1u + list[at] > total) return nullptr;
    if (i == n) return list + at;
    at += 1u + list[at];
  }
  return nullptr;
}

// The pointer returned is to the length byte. In 00 05 02 41 42, id 5 is found at offset 1, the
// result points at the 02, and the next item would start at offset 5.
const uint8_t* dict_find_item_by_id(const uint8_t* items, uint32_t length, int id) {
  if (items == nullptr) return nullptr;
  // Items {one byte not read, id, length, text}; an item cut by the
  // list's end ends the search.
  for (uint32_t i = 0; i + 3 <= length;) {
    if (i + 3u + items[i + 2] > length) return nullptr;
    if (items[i + 1] == id) return items + i + 2;
    i += 3u + items[i + 2];
  }
  return nullptr;
}

const uint8_t* dict_default_item(const FormatBlock* b, uint32_t n, int* len) {
  const uint8_t* items;
  uint32_t total;
  if (!dict_item_list(b, 3, &items, &total)) return nullptr;
  const uint8_t* item = dict_find_item_by_id(items, total, static_cast<int>(n));
  if (item == nullptr) return nullptr;
  *len = item[0];
  return item + 1;
}

int dict_blank_default_width(int type_code, int scale) {
  if (type_code == 4) return 5;
  if (type_code == 6) return 8;
  if (type_code == 8) return scale == 5 ? 11 : scale == 7 ? 7 : 6;
  return 6;
}

bool dict_default_is_blank_marker(int type_code, int scale, const uint8_t* text, int len) {
  const int w = dict_blank_default_width(type_code, scale);
  // The text must be the blank width plus one printable character. For type 4 the width is 5, so
  // six bytes are needed: five blanks, then a byte from 0x20 to 0x7E, which may itself be a blank.
  if (len != w + 1) return false;
  for (int i = 0; i < w; ++i) {
    if (text[i] != ' ') return false;
  }
  return text[w] >= 0x20 && text[w] <= 0x7E;
}

// The first two bytes give the length of what follows, high byte first. Mode 1 looks for FE items,
// any other mode for FF items; the result points just behind the id, at the count or at the length
// byte.
const uint8_t* dict_find_section_item(const uint8_t* list, int id, int mode) {
  if (list == nullptr) return nullptr;
  const uint32_t n = static_cast<uint32_t>(list[0] << 8 | list[1]);
  const uint8_t* p = list + 2;
  const uint8_t tag = mode == 1 ? 0xFE : 0xFF;
  uint32_t i = 0;
  while (i + 2 <= n) {
    if (p[i] == 0xFE) {
      // An FE item is 5 bytes: the tag, the id, a 16-bit count and a flag.
      if (i + 5 > n) return nullptr;
      if (tag == 0xFE && p[i + 1] == id) return p + i + 2;
      // Items of the kind not wanted are stepped over whole, so that a 0xFE or 0xFF inside their
      // data is not taken for a tag.
      i += 5;
    } else if (p[i] == 0xFF) {
      // {0xFF, id, length, value}: the value must lie inside the list.
      if (i + 3 > n || n - (i + 3) < p[i + 2]) return nullptr;
      if (tag == 0xFF && p[i + 1] == id) return p + i + 2;
      i += 3u + p[i + 2];
    } else {
      ++i;
    }
  }
  return nullptr;
}

// Finds the format from the reference in top, then the data name through the program's name list,
// and builds a data-name reference in the cell below. Success returns that new cell; after an
// error the result is top itself.
ValueCell* dict_bind_format_ref(ValueCell* top, uint16_t name_index, bool has_occurrence) {
  const uint16_t flags = dict_ref_flags(top);
  g_fmt_local = (flags & FREF_LOCAL) != 0;
  g_fmt_link = (flags & FREF_LINK) != 0;
  FormatBlock* b = dict_find_format(top);
  if (b == nullptr) {
    dict_error(161);
    return top;
  }
  const uint8_t* list = nullptr;
  if (g_cur_program != nullptr) {
    const ProgramHeader* h = prog_header(g_cur_program);
    if (h->format_names_offset != 0) list = g_cur_program + h->format_names_offset;
  }
  const uint8_t* entry = dict_nth_name(list, name_index);
  if (entry == nullptr) {
    err_raise(30);
    return top;
  }
  uint8_t text[1 + FMT_DATANAME_LEN];
  const uint8_t n = entry[0] > FMT_DATANAME_LEN ? FMT_DATANAME_LEN : entry[0];
  // The dot is there for dict_find_dataname_index to strip; without it a short name such as "ABC"
  // would be sought as "BC".
  text[0] = '.';
  std::memcpy(text + 1, entry + 1, n);
  const int number = dict_find_dataname_index(b, text, n + 1u);
  if (number == 0) {
    dict_error(163);
    return top;
  }
  const DnAttr d = dict_attr_decode(dict_attr_of(b, static_cast<uint32_t>(number)));
  // The occurrence must match the definition both ways: given for a name without occurrences is
  // 164, missing for a name that has them is 165.
  if (has_occurrence && !d.occurs) {
    dict_error(164);
    return top;
  }
  if (!has_occurrence && d.occurs) {
    dict_error(165);
    return top;
  }
  if (!val_check_scratch(top, 1)) return top;
  ValueCell* c = top - 1;
  const uint8_t* a = dict_attr_of(b, static_cast<uint32_t>(number));
  // The decoded start counts from 1 and the reference holds an offset from 0, so start 5 is stored
  // as 4; a start of 0 stays 0 instead of wrapping.
  dict_make_dataname_ref(c, static_cast<uint8_t>(number), static_cast<uint8_t>(a[1] >> 4),
                         static_cast<uint8_t>(d.storage), static_cast<uint16_t>(d.length),
                         static_cast<uint16_t>(d.start == 0 ? 0 : d.start - 1));
  dict_ref_set_flags(top, static_cast<uint16_t>(flags | FREF_DATANAME));
  g_fmt_local = g_fmt_link = 0;
  return c;
}

ValueCell* dict_push_format_names(ValueCell* top) {
  // Eight bytes per format name: the global variants first, then eight
  // "%" and the local ones, each in a state that a program included.
  uint32_t global = 0, local = 0;
  auto shown = [](const FormatBlock* b, FormatVariant v) {
    const uint8_t s = b->state[v];
    return (s == 2 || s == 3 || s == 5) && (b->users & dict_program_bit(v)) != 0;
  };
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    if (shown(g_format_table[i], FVAR_GLOBAL)) ++global;
    if (shown(g_format_table[i], FVAR_LOCAL)) ++local;
  }
  // Two global and one local name take 8 * (2 + 2) = 32 bytes, the extra eight being the "%"
  // separator, which is left out when there are no local names.
  const uint32_t n = FMT_NAME_LEN * (global + (local > 0 ? local + 1 : 0));
  if (!val_check_scratch(top, 1)) return top;
  ValueCell* c = top - 1;
  uint8_t* out = val_string_reserve(n);
  if (out == nullptr) return top;
  uint32_t at = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const FormatVariant v = pass == 0 ? FVAR_GLOBAL : FVAR_LOCAL;
    if (pass == 1 && local > 0) {
      std::memset(out + at, '%', FMT_NAME_LEN);
      at += FMT_NAME_LEN;
    }
    for (uint32_t i = 0; i < g_formats_in_use; ++i) {
      // The same test as in the counting loop decides here, so the bytes written match the n
      // reserved.
      if (!shown(g_format_table[i], v)) continue;
      std::memcpy(out + at, g_format_table[i]->name, FMT_NAME_LEN);
      at += FMT_NAME_LEN;
    }
  }
  val_string_commit(c, n);
  return c;
}
