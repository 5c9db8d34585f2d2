// Statement images: normalising a typed line, CPL(, the success and error
// forms the compiler leaves in its source cell, and attaching the names of
// a program (or of a saved name block) to a line's code.
#include "language/image.h"

#include <cstring>

#include "language/program_store.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/values.h"

uint8_t g_opt_upper = 0;

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16n(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// True after a raise that the error guard recorded.
bool guarded_failure() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// Order of the lists in an image: variables, labels, functions, formats.
constexpr int kImageOrder[4] = {SYN_NAMES_VARIABLES, SYN_NAMES_LABELS, SYN_NAMES_FUNCTIONS,
                                SYN_NAMES_FORMATS};

// Section markers of a name block and the bytes each entry carries behind
// its name, by kind.
constexpr uint16_t kSectionMarker[4] = {0, 0xFFFF, 0xFFFE, 0xFFFD};
constexpr uint32_t kEntryExtra[4] = {0, 4, 2, 0};

// Where the names of one kind come from: entries {length byte, name,
// `extra` bytes} ended by a 0 byte or by `end`. Mode 0 reads variables
// through the reference table instead.
struct NameSource {
  const uint8_t* entries = nullptr;
  const uint8_t* end = nullptr;
  uint32_t extra = 0;
  // mode 0 variables
  const uint8_t* var_refs = nullptr;
  uint32_t var_refs_count = 0;
  uint32_t count_limit = 0xFFFFFFFF;  // references above it are damage
};

// The k-th (1-based) name of a source, or nullptr.
const uint8_t* source_name(const NameSource& s, uint32_t k) {
  if (k == 0 || k > s.count_limit) return nullptr;
  if (s.var_refs != nullptr) {
    if (k > s.var_refs_count) return nullptr;
    const uint32_t off = get16n(s.var_refs + 4 * (k - 1) + 2);
    const uint8_t* p = s.entries + off;
    if (p >= s.end || *p == 0 || p + 1 + *p > s.end) return nullptr;
    return p;
  }
  const uint8_t* p = s.entries;
  if (p == nullptr) return nullptr;
  for (uint32_t i = 1; p < s.end && *p != 0; ++i) {
    if (p + 1 + *p > s.end) return nullptr;
    if (i == k) return p;
    p += 1 + *p + s.extra;
  }
  return nullptr;
}

// Old number -> new number of the names met in one statement; cleared
// through the list of the entries it touched.
struct Renumber {
  uint16_t map[65536];
  uint16_t touched[65536];
  uint32_t touched_count = 0;
  void clear() {
    for (uint32_t i = 0; i < touched_count; ++i) map[touched[i]] = 0;
    touched_count = 0;
  }
};
Renumber& renumber_table() {
  static Renumber r;
  return r;
}

// Appends the private list of `kind` to the image on top, whose code is
// the first `code_len` bytes, and renumbers the references of that kind.
void append_list(ValueCell* cell, uint32_t code_len, const NameSource& src, int kind) {
  uint8_t* s = val_string_bytes(cell);
  uint32_t n = val_string_len(cell);
  const uint32_t list_start = n;
  Renumber& rn = renumber_table();
  rn.clear();
  uint16_t count = 0;
  bool bad = false;
  bool full = false;
  img_for_each_ref(s + 2, s + code_len, kind, [&](uint8_t*, uint8_t* num) {
    if (bad || full) return;
    const uint16_t word = mem_load_be_word(num);
    const uint16_t old = kind == REF_VARIABLE ? (word & VAR_NUMBER_MASK) : word;
    uint16_t now = rn.map[old];
    if (now == 0) {
      const uint8_t* name = source_name(src, old);
      if (name == nullptr) {
        bad = true;
        return;
      }
      const uint32_t need = 1u + name[0];
      if (cell->low + n + need + 3 > g_strarea_limit || n + need + 3 > STRING_MAX_LEN) {
        full = true;
        return;
      }
      std::memcpy(s + n, name, need);
      n += need;
      now = ++count;
      rn.map[old] = now;
      rn.touched[rn.touched_count++] = old;
    }
    if (kind == REF_VARIABLE) {
      put16(num, static_cast<uint16_t>((word & ~VAR_NUMBER_MASK) | now));
    } else {
      put16(num, now);
    }
  });
  rn.clear();
  if (bad) {
    err_raise(30);
    return;
  }
  if (full || cell->low + n + 3 > g_strarea_limit) {
    err_raise(33);
    return;
  }
  s[n++] = 0;
  put16(s + n, n - list_start);
  n += 2;
  cell->high = static_cast<uint16_t>(n);
  g_strarea_top = cell->low + n;
}

// The source of `kind` in the lists of a program record.
NameSource record_source(uint8_t* rec, int kind) {
  const ProgramHeader* h = prog_header(rec);
  NameSource s;
  switch (kind) {
    case REF_VARIABLE:
      s.entries = rec + h->var_names_offset;
      s.end = s.entries + h->var_names_length;
      s.var_refs = h->var_refs_count ? rec + h->var_refs_offset : nullptr;
      s.var_refs_count = h->var_refs_count;
      if (s.var_refs == nullptr) s.count_limit = 0;
      break;
    case REF_LABEL:
      if (h->label_names_length >= 4) {
        s.entries = rec + h->label_names_offset + 4;
        s.end = rec + h->label_names_offset + h->label_names_length;
      }
      s.count_limit = h->label_count;
      break;
    case REF_FUNCTION:
      if (h->function_names_length >= 4) {
        s.entries = rec + h->function_names_offset + 4;
        s.end = rec + h->function_names_offset + h->function_names_length;
      }
      s.count_limit = h->function_count;
      break;
    default:
      if (h->format_names_length >= 5) {
        s.entries = rec + h->format_names_offset + 5;
        s.end = rec + h->format_names_offset + h->format_names_length;
      }
      s.count_limit = h->format_count;
      break;
  }
  s.extra = kEntryExtra[kind];
  return s;
}

// The source of `kind` in a section of a saved name block (the section
// starts with its 4-byte header).
NameSource section_source(const uint8_t* section, uint32_t length, int kind) {
  NameSource s;
  s.extra = kEntryExtra[kind];
  if (section == nullptr) return s;
  const uint32_t skip = kind == REF_VARIABLE ? 0 : (kind == REF_FORMAT ? 5 : 4);
  if (length < skip) return s;
  s.entries = section + skip;
  s.end = section + length;
  return s;
}

struct NameBlock {
  const uint8_t* section[4] = {};
  uint32_t length[4] = {};
};

// Splits a saved name block into its variable list and sections; false
// when its lengths do not add up.
bool split_name_block(const uint8_t* names, uint32_t names_length, NameBlock* b) {
  uint32_t p = 0;
  while (p < names_length && names[p] != 0) p += 1u + names[p];
  if (p >= names_length) return false;
  ++p;
  b->section[REF_VARIABLE] = names;
  b->length[REF_VARIABLE] = p;
  while (p < names_length) {
    if (p + 4 > names_length) return false;
    const uint16_t marker = mem_load_be_word(names + p);
    const uint32_t len = mem_load_be_word(names + p + 2);
    int kind = 0;
    for (int k = 1; k < 4; ++k)
      if (kSectionMarker[k] == marker) kind = k;
    if (kind == 0 || len < 4 || b->section[kind] != nullptr || p + len > names_length) return false;
    b->section[kind] = names + p;
    b->length[kind] = len;
    p += len;
  }
  return p == names_length;
}

}  // namespace

// ---- normalising and compiling ----------------------------------------------

ValueCell* prog_normalise_line(ValueCell* top) {
  ValueCell* cell = top;
  const uint32_t len = val_string_len(cell);
  if (len == 0) {
    err_raise(21);
    return top;
  }
  const uint8_t* src = val_string_bytes(cell);
  uint32_t i = 0;
  uint32_t number = 0;
  int digits = 0;
  bool seen_digit = false;
  for (; i < len; ++i) {
    const uint8_t c = src[i];
    if (c == ' ') continue;
    if (c == 0) {
      if (seen_digit) {
        err_raise(21);
        return top;
      }
      continue;
    }
    if (c < '0' || c > '9') break;
    seen_digit = true;
    if (number == 0 && c == '0') continue;  // leading zeros
    if (++digits > 5) {
      err_raise(21);
      return top;
    }
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number > 65534) {
    err_raise(21);
    return top;
  }
  const uint32_t rest = len - i;
  const uint32_t total = 9 + rest;
  if (total > STRING_MAX_LEN) {
    err_raise(33);
    return top;
  }
  // The result is built at the top of the string work area; the source may
  // lie there already, so the rest of the text moves first.
  const bool at_end = cell->low + len == g_strarea_top;
  const uint32_t base = at_end ? cell->low : g_strarea_top;
  if (base + total > g_strarea_limit) {
    err_raise(33);
    return top;
  }
  uint8_t* dst = val_addr(base);
  std::memmove(dst + 9, val_addr(cell->low) + i, rest);
  dst[0] = dst[1] = dst[2] = 0;
  uint32_t v = number;
  for (int k = 7; k >= 3; --k) {
    dst[k] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
  dst[8] = ' ';
  uint32_t n = total;
  if (rest > 0 && dst[9] == ':') {
    // "nnnnn:text" continues a line: the colon takes the separator's place
    // and the text follows it directly, so that the pieces of a listed
    // line, typed back, join without a blank between them.
    dst[8] = ':';
    std::memmove(dst + 9, dst + 10, rest - 1);
    --n;
  }
  if (g_opt_upper) {
    bool quoted = false;
    for (uint32_t k = 9; k < n; ++k) {
      if (dst[k] == '"') quoted = !quoted;
      if (!quoted && dst[k] >= 'a' && dst[k] <= 'z') dst[k] = static_cast<uint8_t>(dst[k] - 32);
    }
  }
  cell->kind = VALUE_STRING;
  cell->exponent = 0;
  cell->low = base;
  cell->high = static_cast<uint16_t>(n);
  g_strarea_top = base + n;
  return top;
}

ValueCell* bif_cpl(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(26);
    return top;
  }
  prog_normalise_line(top);
  if (guarded_failure()) return top;
  return syn_compile_line(top);
}

void syn_build_image(CompilerState* st, ValueCell* cell) {
  uint8_t* dst = val_addr(cell->low);
  *val_addr(st->out_pos) = CODE_END_OF_LINE;
  // line number, code, 0xF2 (the leading 0xE0 of the line number is dropped)
  const uint32_t code_len = st->out_pos + 1 - (st->out_start + 1);
  uint32_t total = code_len + 2;
  for (int kind : kImageOrder) total += st->names_len[kind] + 2;
  if (total > STRING_MAX_LEN) {
    // checked before the source text is overwritten, so that the error
    // form still shows the line as typed
    syn_build_error_image(st, cell, 33, st->lex.token_start);
    return;
  }
  std::memmove(dst, val_addr(st->out_start + 1), code_len);
  uint32_t n = code_len;
  put16(dst + n, code_len);
  n += 2;
  // The lists lie above the code output, so copying them down never
  // overlaps a list not yet copied.
  for (int kind : kImageOrder) {
    const uint32_t len = st->names_len[kind];
    std::memmove(dst + n, val_addr(st->names_start[kind]), len);
    n += len;
    put16(dst + n, len);
    n += 2;
  }
  cell->kind = VALUE_STRING;
  cell->high = static_cast<uint16_t>(n);
  g_strarea_top = cell->low + n;
}

void syn_build_error_image(CompilerState*, ValueCell* cell, int error, uint32_t column) {
  uint8_t* p = val_addr(cell->low);
  uint32_t len = val_string_len(cell);
  uint32_t line = 0;
  if (len >= 8) {
    for (int i = 3; i < 8; ++i) line = line * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  if (len < 6) len = 6;  // a text shorter than its header keeps the header only
  if (g_strarea_limit < cell->low + len + IMAGE_ERROR_TAIL || len + IMAGE_ERROR_TAIL > STRING_MAX_LEN) {
    err_raise(33);
    return;
  }
  put16(p, line);
  p[2] = CODE_ERROR;
  p[3] = static_cast<uint8_t>(error);
  put16(p + 4, column);
  uint8_t* q = p + len;
  put16(q, len);
  for (int i = 0; i < 4; ++i) {
    q[2 + 3 * i] = 0;
    q[3 + 3 * i] = 0;
    q[4 + 3 * i] = 1;
  }
  cell->kind = VALUE_STRING;
  cell->high = static_cast<uint16_t>(len + IMAGE_ERROR_TAIL);
  g_strarea_top = cell->low + len + IMAGE_ERROR_TAIL;
}

// ---- attaching names ------------------------------------------------------

namespace {

// The code length word of an image whose lists are being appended: the
// code is the cell's first bytes up to the first list.
void walk_kind(ValueCell* cell, uint32_t code_len, uint8_t* record, const NameBlock* block, int mode,
               int kind) {
  const NameSource src = mode == 0 ? record_source(record, kind)
                                   : section_source(block->section[kind], block->length[kind], kind);
  append_list(cell, code_len, src, kind);
}

// The code length of an image being extended: stored right behind the code.
uint32_t code_length_of(ValueCell* cell) {
  const uint8_t* s = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell);
  // lists are appended behind the code length word; the walk keeps its
  // position in the first two bytes behind the code, found by scanning for
  // the word that names its own offset after an 0xF2
  for (uint32_t end = 3; end + 2 <= n; ++end) {
    if (s[end - 1] == CODE_END_OF_LINE && mem_load_be_word(s + end) == end) return end;
  }
  return 0;
}

}  // namespace

ValueCell* stmt_attach_names_in(ValueCell* top, uint8_t* record, const uint8_t* names,
                                uint32_t names_length, int mode) {
  ValueCell* cell = top;
  if (g_strarea_limit - g_strarea_top < 5) {
    err_raise(33);
    return top;
  }
  NameBlock block;
  if (mode == 1 && !split_name_block(names, names_length, &block)) {
    err_raise(30);
    return top;
  }
  if (mode == 0 && record == nullptr) {
    err_raise(30);
    return top;
  }
  uint8_t* s = val_string_bytes(cell);
  const uint32_t code_len = val_string_len(cell);
  if (code_len >= 6 && s[2] == CODE_ERROR) {
    // a line stored in error form: its text length and four empty lists
    if (g_strarea_limit - g_strarea_top < IMAGE_ERROR_TAIL) {
      err_raise(33);
      return top;
    }
    put16(s + code_len, code_len);
    for (int i = 0; i < 4; ++i) {
      s[code_len + 2 + 3 * i] = 0;
      s[code_len + 3 + 3 * i] = 0;
      s[code_len + 4 + 3 * i] = 1;
    }
    cell->high = static_cast<uint16_t>(code_len + IMAGE_ERROR_TAIL);
    g_strarea_top = cell->low + code_len + IMAGE_ERROR_TAIL;
    return top;
  }
  if (code_len < 3 || s[code_len - 1] != CODE_END_OF_LINE) {
    err_raise(30);
    return top;
  }
  put16(s + code_len, code_len);
  cell->high = static_cast<uint16_t>(code_len + 2);
  g_strarea_top = cell->low + code_len + 2;
  for (int kind = REF_VARIABLE; kind <= REF_FORMAT; ++kind) {
    walk_kind(cell, code_len, record, &block, mode, kind);
    if (guarded_failure()) return top;
  }
  return top;
}

ValueCell* stmt_attach_names(ValueCell* top, const uint8_t* names, uint32_t names_length, int mode) {
  return stmt_attach_names_in(top, g_cur_program, names, names_length, mode);
}

void stmt_namelist_walk_in(ValueCell* top, uint8_t* record, const uint8_t* section,
                           uint32_t section_length, int mode, int kind) {
  if (kind < REF_LABEL || kind > REF_FORMAT) return;
  const uint32_t code_len = code_length_of(top);
  if (code_len == 0) {
    err_raise(30);
    return;
  }
  NameBlock block;
  block.section[kind] = section;
  block.length[kind] = section_length;
  walk_kind(top, code_len, record, &block, mode, kind);
}

void stmt_namelist_walk(ValueCell* top, const uint8_t* section, uint32_t section_length, int mode,
                        int kind) {
  stmt_namelist_walk_in(top, g_cur_program, section, section_length, mode, kind);
}
