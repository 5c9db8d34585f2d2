// PFP( and CPP( (see program_images.h).
//
// Both work on host buffers: the name lists are parsed into one entry
// vector per kind, merged, and written back whole, so that a failed merge
// leaves the caller's lists as they were. CPP( keeps its merged lists in
// such a buffer for the length of the call; nothing of it outlives the
// function.
#include "interpreter/program_images.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "interpreter/channel.h"
#include "interpreter/let.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint8_t CODE_TEXT_MARK = 0xF5;  // after DEF
constexpr uint8_t CODE_FN_KEY = 0x8F;
constexpr uint8_t CODE_PREFIX = 0x8D;
constexpr uint8_t CODE_FN_LONG = 0xC9;
constexpr uint32_t PROGRAM_NAME_LEN = 8;
constexpr uint32_t FILE_HEADER_LEN = 12;
constexpr uint8_t IMAGE_HAS_TABLES = 0x40;
constexpr uint8_t TABLE_FLAG[4] = {0, 0x80, 0x40, 0x20};
constexpr uint16_t SECTION_MARKER[4] = {0, 0xFFFF, 0xFFFE, 0xFFFD};
constexpr uint32_t ENTRY_EXTRA[4] = {0, 4, 2, 0};
// What a name added by PFP( carries until CPP( knows its line.
constexpr uint8_t NEW_LABEL_EXTRA[4] = {0, 0, 0xFF, 0xFF};
constexpr uint8_t NEW_FUNCTION_EXTRA[2] = {0xFF, 0xFF};
constexpr uint32_t LONG_RECORD_FROM = 255;
constexpr uint32_t RECORD_MAX = 32767;
constexpr uint32_t IMAGE_LENGTH_MAX = 0xFFFFFF;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void push16(std::vector<uint8_t>* v, uint32_t x) {
  v->push_back(static_cast<uint8_t>(x >> 8));
  v->push_back(static_cast<uint8_t>(x));
}

bool tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

bool is_global_name(const std::string& name) {
  return !name.empty() && (name[0] == '#' || name[0] == '%');
}

// One entry of a list: the name and the bytes it carries behind it.
struct Entry {
  std::string name;
  std::string extra;
};

// A ProgramNameLists taken apart.
struct Lists {
  std::vector<Entry> kind[4];
  bool present[4] = {true, false, false, false};
};

// Reads entries {length byte, name, extra} of [p, end) that end with a 0
// byte exactly at end - 1.
bool read_entries(const uint8_t* p, const uint8_t* end, uint32_t extra, std::vector<Entry>* out) {
  while (p < end && *p != 0) {
    if (static_cast<size_t>(end - p) < 1u + *p + extra) return false;
    Entry e;
    e.name.assign(reinterpret_cast<const char*>(p + 1), *p);
    e.extra.assign(reinterpret_cast<const char*>(p + 1 + *p), extra);
    out->push_back(std::move(e));
    p += 1 + *p + extra;
  }
  return p + 1 == end && *p == 0;
}

bool parse_lists(const std::vector<uint8_t>& bytes, Lists* l) {
  const uint8_t* s = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  uint32_t p = 0;
  while (p < n && s[p] != 0) p += 1u + s[p];
  if (p >= n) return false;
  if (!read_entries(s, s + p + 1, 0, &l->kind[REF_VARIABLE])) return false;
  ++p;
  int last = REF_VARIABLE;
  while (p < n) {
    if (p + 4 > n) return false;
    const uint16_t marker = mem_load_be_word(s + p);
    const uint32_t len = mem_load_be_word(s + p + 2);
    int kind = 0;
    for (int k = REF_LABEL; k <= REF_FORMAT; ++k)
      if (SECTION_MARKER[k] == marker) kind = k;
    const uint32_t header = kind == REF_FORMAT ? 5 : 4;
    if (kind <= last || len < header + 1 || p + len > n) return false;
    if (!read_entries(s + p + header, s + p + len, ENTRY_EXTRA[kind], &l->kind[kind])) return false;
    l->present[kind] = true;
    last = kind;
    p += len;
  }
  return true;
}

void write_entries(const std::vector<Entry>& entries, std::vector<uint8_t>* out) {
  for (const Entry& e : entries) {
    out->push_back(static_cast<uint8_t>(e.name.size()));
    out->insert(out->end(), e.name.begin(), e.name.end());
    out->insert(out->end(), e.extra.begin(), e.extra.end());
  }
  out->push_back(0);
}

std::vector<uint8_t> write_lists(const Lists& l) {
  std::vector<uint8_t> out;
  write_entries(l.kind[REF_VARIABLE], &out);
  for (int k = REF_LABEL; k <= REF_FORMAT; ++k) {
    if (!l.present[k]) continue;
    const size_t at = out.size();
    push16(&out, SECTION_MARKER[k]);
    push16(&out, 0);
    if (k == REF_FORMAT) {
      const auto globals = std::count_if(l.kind[k].begin(), l.kind[k].end(),
                                         [](const Entry& e) { return is_global_name(e.name); });
      out.push_back(static_cast<uint8_t>(globals));
    }
    write_entries(l.kind[k], &out);
    put16(out.data() + at + 2, static_cast<uint32_t>(out.size() - at));
  }
  return out;
}

// 1-based place of `name` in `entries`, or 0.
uint32_t place_of(const std::vector<Entry>& entries, const std::string& name) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return static_cast<uint32_t>(i + 1);
  return 0;
}

// Ordinal of entry `place` among the "#" and "%" names of a format list
// (1-based), or 0 when it is not one of them.
uint32_t global_ordinal(const std::vector<Entry>& formats, uint32_t place) {
  uint32_t ordinal = 0;
  for (uint32_t i = 0; i < formats.size(); ++i) {
    if (is_global_name(formats[i].name)) ++ordinal;
    if (i + 1 == place) return is_global_name(formats[i].name) ? ordinal : 0;
  }
  return 0;
}

// The parts of a StatementImage: its code [0, code_len) and its four
// private lists, each as the names in image order.
struct ImageParts {
  uint32_t code_len = 0;
  std::vector<Entry> names[4];
};

bool statement_byte_ok(uint8_t b) {
  return b < 0x80 || b == CODE_ERROR || b == 0x8E || (b >= 0xA0 && b <= 0xAF);
}

bool split_image(const uint8_t* s, uint32_t n, ImageParts* out) {
  constexpr uint32_t IMAGE_LEAST = 15;
  if (n < IMAGE_LEAST) return false;
  uint32_t pos = n;
  for (int k = REF_FORMAT; k >= REF_VARIABLE; --k) {
    if (pos < 2) return false;
    const uint32_t len = mem_load_be_word(s + pos - 2);
    if (len < 1 || len > pos - 2) return false;
    const uint32_t start = pos - 2 - len;
    if (!read_entries(s + start, s + pos - 2, 0, &out->names[k])) return false;
    for (const Entry& e : out->names[k])
      if (e.name.empty()) return false;
    pos = start;
  }
  if (pos < 5 || mem_load_be_word(s + pos - 2) != pos - 2) return false;
  out->code_len = pos - 2;
  return statement_byte_ok(s[2]);
}

}  // namespace

bool pfp_lists_valid(const std::vector<uint8_t>& lists) {
  Lists l;
  return parse_lists(lists, &l);
}

int pfp_merge_names(const uint8_t* image, uint32_t image_len, std::vector<uint8_t>* lists,
                    std::vector<uint8_t>* code) {
  ImageParts parts;
  if (!split_image(image, image_len, &parts)) return 30;
  code->assign(image, image + parts.code_len);
  if (image[2] == CODE_ERROR) return 0;
  Lists l;
  if (code->back() != CODE_END_OF_LINE || !parse_lists(*lists, &l)) return 30;

  uint8_t* const c = code->data();
  const uint8_t* const end = c + code->size();
  for (int kind : {REF_FORMAT, REF_FUNCTION, REF_LABEL, REF_VARIABLE}) {
    // Old number (place in the image's list) -> place in the lists.
    std::vector<uint32_t> place(parts.names[kind].size() + 1, 0);
    for (size_t i = 0; i < parts.names[kind].size(); ++i) {
      const std::string& name = parts.names[kind][i].name;
      uint32_t at = place_of(l.kind[kind], name);
      if (at == 0) {
        Entry e;
        e.name = name;
        if (kind == REF_LABEL) e.extra.assign(NEW_LABEL_EXTRA, NEW_LABEL_EXTRA + 4);
        if (kind == REF_FUNCTION) e.extra.assign(NEW_FUNCTION_EXTRA, NEW_FUNCTION_EXTRA + 2);
        l.kind[kind].push_back(std::move(e));
        l.present[kind] = true;
        at = static_cast<uint32_t>(l.kind[kind].size());
      }
      place[i + 1] = at;
    }
    if (kind == REF_VARIABLE && l.kind[kind].size() > VAR_NUMBER_MASK) return 46;
    if (l.kind[kind].size() > 0xFFFF) return 46;
    bool bad = false;
    const bool walked = img_for_each_ref(c + 2, end, kind, [&](uint8_t* cls, uint8_t* num) {
      const uint16_t word = mem_load_be_word(num);
      const uint16_t old = kind == REF_VARIABLE ? (word & VAR_NUMBER_MASK) : word;
      if (old == 0 || old >= place.size()) {
        bad = true;
        return;
      }
      const uint32_t now = place[old];
      if (kind == REF_VARIABLE) {
        put16(num, (word & ~VAR_NUMBER_MASK) | now);
      } else {
        put16(num, now);
        // The first name of a format reference also carries its ordinal
        // among the global formats.
        if (kind == REF_FORMAT && num == cls + 2)
          cls[1] = static_cast<uint8_t>(global_ordinal(l.kind[REF_FORMAT], now));
      }
    });
    if (!walked || bad) return 30;
  }
  std::vector<uint8_t> merged = write_lists(l);
  if (merged.size() > NAME_LISTS_MAX) return 46;
  *lists = std::move(merged);
  return 0;
}

ValueCell* bif_pfp(ValueCell* top) {
  ValueCell* image_cell = top + 1;
  if (g_cur_device != nullptr) {
    err_raise(20);
    return image_cell;
  }
  if (top->kind != VALUE_REF || !(var_ref_flags(top) & REF_STRING) ||
      (image_cell->kind & 0xE0) != VALUE_STRING || !val_check_scratch(top, 2)) {
    if (!tripped()) err_raise(30);
    return image_cell;
  }
  // The variable's value and the image, copied out before the work area
  // is written.
  ValueCell* value = top - 1;
  *value = *top;
  g_vstack_top = value;
  value = var_resolve_ref(value);
  g_vstack_top = top;
  if (tripped()) return image_cell;
  if (value == nullptr || (value->kind & 0xE0) != VALUE_STRING) {
    err_raise(30);
    return image_cell;
  }
  std::vector<uint8_t> lists(val_string_bytes(value), val_string_bytes(value) + val_string_len(value));
  const std::vector<uint8_t> image(val_string_bytes(image_cell),
                                   val_string_bytes(image_cell) + val_string_len(image_cell));
  std::vector<uint8_t> code;
  const bool error_form = image.size() > 2 && image[2] == CODE_ERROR;
  const int e = pfp_merge_names(image.data(), static_cast<uint32_t>(image.size()), &lists, &code);
  if (e != 0) {
    err_raise(e);
    return image_cell;
  }
  if (!error_form) {
    // The merged lists go to the variable through an assignment: the
    // reference stays at top, the new value goes above it.
    const uint32_t saved_str = g_strarea_top;
    ValueCell* v = top - 1;
    val_set_string(v, lists.data(), static_cast<uint32_t>(lists.size()));
    if (tripped()) return image_cell;
    g_vstack_top = v;
    verb_let(v);
    g_vstack_top = top;
    g_strarea_top = saved_str;
    if (tripped()) return image_cell;
  }
  val_set_string(image_cell, code.data(), static_cast<uint32_t>(code.size()));
  return image_cell;
}

// ---- CPP( ------------------------------------------------------------------

namespace {

// One compiled line of CPP('s argument.
struct LineEntry {
  uint16_t line = 0;
  uint16_t label = 0;      // label number of its prefix, 0 without one
  bool defines_key = false;
  uint8_t key = 0;         // one-letter function its DEF defines
  uint16_t function = 0;   // long function its DEF defines
  std::vector<uint8_t> record;
};

// Compiles one source text with CPL( on the value-stack cell `cell`; the
// image is copied out and the string work area given back. 0 or the error.
int compile_text(ValueCell* cell, const uint8_t* text, uint32_t len, std::vector<uint8_t>* image) {
  const uint32_t saved_str = g_strarea_top;
  ValueCell* const saved_top = g_vstack_top;
  int e = 0;
  {
    ErrGuard guard;
    val_set_string(cell, text, len);
    if (!guard.failed()) {
      g_vstack_top = cell;
      // CPL( as the token table has it: the dictionary checks the
      // image's format references.
      g_token_handlers[TOK_FN_CPL](cell);
    }
    if (guard.failed()) e = guard.result();
  }
  if (e == 0) image->assign(val_string_bytes(cell), val_string_bytes(cell) + val_string_len(cell));
  g_vstack_top = saved_top;
  g_strarea_top = saved_str;
  return e;
}

// Reads what the line's code says about labels and DEF.
void describe_line(const std::vector<uint8_t>& code, LineEntry* le) {
  le->line = mem_load_be_word(code.data());
  if (code[2] == CODE_ERROR) return;
  const uint8_t* c = code.data() + 2;
  const size_t n = code.size() - 2;
  if (n >= LABEL_PREFIX_SIZE && stmt_has_label_prefix(c)) le->label = mem_load_be_word(c + 4);
  const uint8_t* f = stmt_first_token(c);
  const size_t left = n - static_cast<size_t>(f - c);
  if (left >= 4 && f[0] == STMT_DEF && f[1] == CODE_TEXT_MARK) {
    if (f[2] == CODE_FN_KEY) {
      le->defines_key = true;
      le->key = f[3];
    } else if (left >= 6 && f[2] == CODE_PREFIX && f[3] == CODE_FN_LONG) {
      le->function = mem_load_be_word(f + 4);
    }
  }
}

std::vector<uint8_t> make_record(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> r;
  const uint32_t short_len = static_cast<uint32_t>(code.size()) + 1;
  if (short_len < LONG_RECORD_FROM) {
    r.push_back(static_cast<uint8_t>(short_len));
  } else {
    r.push_back(0);
    push16(&r, short_len + 2);
  }
  r.insert(r.end(), code.begin(), code.end());
  return r;
}

// Builds the whole program image of CPP('s argument `src`. `cell` is a
// free value-stack cell for the compiler; *has_formats tells whether the
// lines refer to formats. 0 or the BASIC error.
int build_program(const std::vector<uint8_t>& src, ValueCell* cell, std::vector<uint8_t>* out,
                  bool* has_formats) {
  if (src.size() < PROGRAM_NAME_LEN) return 30;
  std::vector<uint8_t> lists_bytes(1, 0);  // no names yet
  std::vector<LineEntry> lines;
  size_t pos = PROGRAM_NAME_LEN;
  while (pos < src.size()) {
    if (pos + 2 > src.size()) return 30;
    const uint32_t len = mem_load_be_word(src.data() + pos);
    if (pos + 2 + len > src.size()) return 30;
    std::vector<uint8_t> image, code;
    int e = compile_text(cell, src.data() + pos + 2, len, &image);
    if (e == 0) e = pfp_merge_names(image.data(), static_cast<uint32_t>(image.size()), &lists_bytes, &code);
    if (e != 0) return e;
    LineEntry le;
    describe_line(code, &le);
    if (code.size() + 3 > RECORD_MAX) return 33;
    le.record = make_record(code);
    lines.push_back(std::move(le));
    pos += 2 + len;
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineEntry& a, const LineEntry& b) { return a.line < b.line; });
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].line == lines[i - 1].line) return 19;
  if (!lines.empty() && lines[0].line == 0) return 21;

  // One-letter functions, in line order.
  std::vector<std::array<uint8_t, 3>> keys;
  for (const LineEntry& le : lines) {
    if (!le.defines_key) continue;
    for (const auto& k : keys)
      if (k[0] == le.key) return 24;
    keys.push_back({le.key, static_cast<uint8_t>(le.line >> 8), static_cast<uint8_t>(le.line)});
  }
  if (keys.size() > static_cast<size_t>(DEF_FN_MAX)) return 33;

  // Labels and long functions learn their lines.
  Lists l;
  if (!parse_lists(lists_bytes, &l)) return 30;
  for (Entry& e : l.kind[REF_FUNCTION]) e.extra.assign(2, '\0');
  std::vector<bool> label_set(l.kind[REF_LABEL].size(), false), fn_set(l.kind[REF_FUNCTION].size(), false);
  uint32_t offset = 0;  // of the record from the first line
  for (const LineEntry& le : lines) {
    if (le.label != 0) {
      if (le.label > label_set.size()) return 30;
      if (label_set[le.label - 1]) return 21;
      label_set[le.label - 1] = true;
      uint8_t x[4];
      put16(x, le.line);
      put16(x + 2, offset <= 0xFFFF ? offset : 0);
      l.kind[REF_LABEL][le.label - 1].extra.assign(reinterpret_cast<const char*>(x), 4);
    }
    if (le.function != 0) {
      if (le.function > fn_set.size()) return 30;
      if (fn_set[le.function - 1]) return 24;
      fn_set[le.function - 1] = true;
      uint8_t x[2];
      put16(x, le.line);
      l.kind[REF_FUNCTION][le.function - 1].extra.assign(reinterpret_cast<const char*>(x), 2);
    }
    offset += static_cast<uint32_t>(le.record.size());
  }
  const std::vector<uint8_t> names = write_lists(l);
  if (names.size() > NAME_LISTS_MAX) return 46;
  *has_formats = !l.kind[REF_FORMAT].empty();

  // Header, name block, lines, final line, name lists.
  uint32_t var_list_len = 0;
  while (names[var_list_len] != 0) var_list_len += 1u + names[var_list_len];
  ++var_list_len;
  const uint64_t lines_len = PROGRAM_NAME_BLOCK_SIZE + DEF_FN_ENTRY_SIZE * keys.size() + offset +
                             sizeof PROGRAM_FINAL_LINES;
  const uint64_t image_len = lines_len + names.size();
  if (image_len > IMAGE_LENGTH_MAX || FILE_HEADER_LEN + image_len > STRING_MAX_LEN) return 33;
  out->clear();
  out->reserve(FILE_HEADER_LEN + image_len);
  out->push_back(IMAGE_HAS_TABLES);
  out->push_back(0);
  push16(out, static_cast<uint32_t>(l.kind[REF_VARIABLE].size()));
  push16(out, static_cast<uint32_t>(lines_len >> 16));
  push16(out, static_cast<uint32_t>(lines_len));
  uint8_t flags = 0;
  for (int k = REF_LABEL; k <= REF_FORMAT; ++k)
    if (l.present[k]) flags |= TABLE_FLAG[k];
  out->push_back(flags);
  out->push_back(0);
  push16(out, var_list_len);
  out->push_back(static_cast<uint8_t>(image_len >> 16));
  push16(out, static_cast<uint32_t>(image_len));
  out->insert(out->end(), src.begin(), src.begin() + PROGRAM_NAME_LEN);
  out->push_back(static_cast<uint8_t>(keys.size()));
  for (const auto& k : keys) out->insert(out->end(), k.begin(), k.end());
  for (const LineEntry& le : lines) out->insert(out->end(), le.record.begin(), le.record.end());
  out->insert(out->end(), PROGRAM_FINAL_LINES, PROGRAM_FINAL_LINES + sizeof PROGRAM_FINAL_LINES);
  out->insert(out->end(), names.begin(), names.end());
  return 0;
}

}  // namespace

ValueCell* bif_cpp(ValueCell* top) {
  if ((top->kind & 0xE0) != VALUE_STRING) {
    err_raise(26);
    return top;
  }
  if (!val_check_scratch(top, 1)) return top;
  const std::vector<uint8_t> src(val_string_bytes(top), val_string_bytes(top) + val_string_len(top));
  std::vector<uint8_t> program;
  bool has_formats = false;
  const int e = build_program(src, top - 1, &program, &has_formats);
  if (e != 0) {
    err_raise(e);
    return top;
  }
  // Each line's format references were checked as CPL( compiled it: a
  // line whose references do not resolve failed the build with 160.
  (void)has_formats;
  val_set_string(top, program.data(), static_cast<uint32_t>(program.size()));
  return top;
}
