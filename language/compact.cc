// Compaction of a program record's name tables (see language/compact.h).
//
// The tables behind the lines are read into a model, filtered, and written
// back packed from var_names_offset on. The packed tables never take more
// room than before (each part shrinks or stays, and 4-byte alignment is
// monotonic), so the record never grows. The lines themselves keep their
// length: references are rewritten in place.
#include "language/compact.h"

#include <cstring>
#include <string>
#include <vector>

#include "language/program_area.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"

namespace {

constexpr uint16_t MARK_LABELS = 0xFFFF;
constexpr uint16_t MARK_FUNCTIONS = 0xFFFE;
constexpr uint16_t MARK_FORMATS = 0xFFFD;
constexpr uint32_t LABEL_EXTRA = 4;
constexpr uint32_t FUNCTION_EXTRA = 2;

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

template <class T>
T get_native(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put_native(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

bool is_global(const std::string& n) { return !n.empty() && (n[0] == '#' || n[0] == '%'); }

// Everything behind the lines, as entries in table order.
struct Tail {
  std::vector<std::string> vars;
  std::vector<uint32_t> var_entries;  // first native word of each reference entry
  std::vector<std::string> labels;
  std::vector<uint32_t> label_lines, label_offsets;
  std::vector<std::string> functions;
  std::vector<uint16_t> function_lines;
  std::vector<std::string> formats;
  std::vector<uint8_t> global_bytes;  // one per global format name, in order
};

// Reads the entries of a name list [at, at + len): `header` bytes in front,
// `extra` bytes behind each name, ended by a 0 byte.
bool read_list(const uint8_t* rec, uint32_t at, uint32_t len, uint32_t header, uint32_t extra,
               std::vector<std::string>* names) {
  if (len < header + 1) return false;
  const uint8_t* p = rec + at + header;
  const uint8_t* end = rec + at + len;
  while (p < end && *p != 0) {
    if (p + 1 + *p + extra > end) return false;
    names->emplace_back(reinterpret_cast<const char*>(p + 1), *p);
    p += 1 + *p + extra;
  }
  return p + 1 == end && *p == 0;
}

bool read_tail(const uint8_t* rec, Tail* t) {
  const ProgramHeader* h = prog_header(const_cast<uint8_t*>(rec));
  const uint32_t end = h->used_end;
  auto inside = [&](uint32_t at, uint64_t n) { return at >= h->var_names_offset && at + n <= end; };
  if (!inside(h->var_names_offset, h->var_names_length)) return false;
  if (!read_list(rec, h->var_names_offset, h->var_names_length, 0, 0, &t->vars)) return false;
  if (t->vars.size() != h->var_refs_count) return false;
  if (h->var_refs_count != 0) {
    if (!inside(h->var_refs_offset, 4ull * h->var_refs_count)) return false;
    for (uint32_t i = 0; i < h->var_refs_count; ++i) {
      t->var_entries.push_back(get_native<uint16_t>(rec + h->var_refs_offset + 4 * i));
    }
  }
  if (h->label_count != 0) {
    if (!inside(h->label_names_offset, h->label_names_length) ||
        !inside(h->label_table_offset, 8ull * h->label_count) ||
        stmt_get16(rec + h->label_names_offset) != MARK_LABELS ||
        !read_list(rec, h->label_names_offset, h->label_names_length, 4, LABEL_EXTRA, &t->labels) ||
        t->labels.size() != h->label_count) {
      return false;
    }
    for (uint32_t i = 0; i < h->label_count; ++i) {
      t->label_lines.push_back(get_native<uint32_t>(rec + h->label_table_offset + 8 * i));
      t->label_offsets.push_back(get_native<uint32_t>(rec + h->label_table_offset + 8 * i + 4));
    }
  }
  if (h->function_count != 0) {
    if (!inside(h->function_names_offset, h->function_names_length) ||
        !inside(h->function_table_offset, 2ull * h->function_count) ||
        stmt_get16(rec + h->function_names_offset) != MARK_FUNCTIONS ||
        !read_list(rec, h->function_names_offset, h->function_names_length, 4, FUNCTION_EXTRA,
                   &t->functions) ||
        t->functions.size() != h->function_count) {
      return false;
    }
    for (uint32_t i = 0; i < h->function_count; ++i) {
      t->function_lines.push_back(get_native<uint16_t>(rec + h->function_table_offset + 2 * i));
    }
  }
  if (h->format_count != 0) {
    if (!inside(h->format_names_offset, h->format_names_length) ||
        stmt_get16(rec + h->format_names_offset) != MARK_FORMATS ||
        !read_list(rec, h->format_names_offset, h->format_names_length, 5, 0, &t->formats) ||
        t->formats.size() != h->format_count) {
      return false;
    }
    uint32_t globals = 0;
    for (const std::string& n : t->formats) globals += is_global(n) ? 1 : 0;
    for (uint32_t i = 0; i < globals; ++i) {
      const bool have = h->global_format_offset != 0 && i < h->global_format_count &&
                        inside(h->global_format_offset + i, 1);
      t->global_bytes.push_back(have ? rec[h->global_format_offset + i] : 0);
    }
  }
  return true;
}

uint32_t list_bytes(const std::vector<std::string>& names, uint32_t header, uint32_t extra) {
  uint32_t n = header + 1;
  for (const std::string& s : names) n += 1 + static_cast<uint32_t>(s.size()) + extra;
  return n;
}

// Bytes of the name lists of the model (the tables follow, 4-aligned).
uint32_t lists_bytes(const Tail& t) {
  uint32_t lists = list_bytes(t.vars, 0, 0);
  if (!t.labels.empty()) lists += list_bytes(t.labels, 4, LABEL_EXTRA);
  if (!t.functions.empty()) lists += list_bytes(t.functions, 4, FUNCTION_EXTRA);
  if (!t.formats.empty()) {
    lists += list_bytes(t.formats, 5, 0) + static_cast<uint32_t>(t.global_bytes.size());
  }
  return lists;
}

bool has_tables(const Tail& t) {
  return !t.functions.empty() || !t.labels.empty() || !t.vars.empty();
}

// End of the record once the model is written back from var_names_offset.
uint32_t tail_end(const ProgramHeader* h, const Tail& t) {
  const uint32_t lists_end = h->var_names_offset + lists_bytes(t);
  const uint32_t tables_at = has_tables(t) ? align4(lists_end) : lists_end;
  return tables_at + align4(2 * static_cast<uint32_t>(t.functions.size())) +
         8 * static_cast<uint32_t>(t.labels.size()) + 4 * static_cast<uint32_t>(t.vars.size());
}

// Writes the model back packed from var_names_offset; the caller has
// checked that it fits (tail_end within the record).
void write_tail(uint8_t* rec, const Tail& t) {
  mem_bump_epoch();  // reference entries are renumbered
  ProgramHeader* h = prog_header(rec);
  const uint32_t lists = lists_bytes(t);
  const uint32_t tables_at =
      has_tables(t) ? align4(h->var_names_offset + lists) : h->var_names_offset + lists;
  const uint32_t new_end = tail_end(h, t);
  std::vector<uint8_t> out(new_end - h->var_names_offset, 0);
  uint8_t* base = out.data();
  uint32_t at = 0;
  auto put_names = [&](const std::vector<std::string>& names, uint32_t extra, auto fill) {
    for (size_t i = 0; i < names.size(); ++i) {
      base[at] = static_cast<uint8_t>(names[i].size());
      std::memcpy(base + at + 1, names[i].data(), names[i].size());
      at += 1 + static_cast<uint32_t>(names[i].size());
      fill(i, base + at);
      at += extra;
    }
    base[at++] = 0;
  };
  auto no_fill = [](size_t, uint8_t*) {};

  // variables
  std::vector<uint32_t> var_name_at;
  {
    uint32_t p = 0;
    for (const std::string& n : t.vars) {
      var_name_at.push_back(p);
      p += 1 + static_cast<uint32_t>(n.size());
    }
  }
  put_names(t.vars, 0, no_fill);
  const uint32_t var_len = at;

  uint32_t label_at = 0, label_len = 0, fn_at = 0, fn_len = 0, fmt_at = 0, fmt_len = 0, glob_at = 0;
  if (!t.labels.empty()) {
    label_at = at;
    label_len = list_bytes(t.labels, 4, LABEL_EXTRA);
    stmt_put16(base + at, MARK_LABELS);
    stmt_put16(base + at + 2, static_cast<uint16_t>(label_len));
    at += 4;
    put_names(t.labels, LABEL_EXTRA, [&](size_t i, uint8_t* p) {
      stmt_put16(p, static_cast<uint16_t>(t.label_lines[i]));
      const uint32_t off = t.label_lines[i] != 0 ? t.label_offsets[i] : 0;
      stmt_put16(p + 2, static_cast<uint16_t>(off <= 0xFFFF ? off : 0));
    });
  }
  if (!t.functions.empty()) {
    fn_at = at;
    fn_len = list_bytes(t.functions, 4, FUNCTION_EXTRA);
    stmt_put16(base + at, MARK_FUNCTIONS);
    stmt_put16(base + at + 2, static_cast<uint16_t>(fn_len));
    at += 4;
    put_names(t.functions, FUNCTION_EXTRA,
              [&](size_t i, uint8_t* p) { stmt_put16(p, t.function_lines[i]); });
  }
  if (!t.formats.empty()) {
    fmt_at = at;
    fmt_len = list_bytes(t.formats, 5, 0);
    stmt_put16(base + at, MARK_FORMATS);
    stmt_put16(base + at + 2, static_cast<uint16_t>(fmt_len));
    base[at + 4] = static_cast<uint8_t>(t.global_bytes.size());
    at += 5;
    put_names(t.formats, 0, no_fill);
    glob_at = at;
    if (!t.global_bytes.empty())
      std::memcpy(base + at, t.global_bytes.data(), t.global_bytes.size());
    at += static_cast<uint32_t>(t.global_bytes.size());
  }
  const uint32_t v = h->var_names_offset;
  uint32_t table = tables_at - v;
  uint32_t fn_table = 0, label_table = 0, refs = 0;
  if (!t.functions.empty()) {
    fn_table = table;
    for (size_t i = 0; i < t.functions.size(); ++i)
      put_native<uint16_t>(base + table + 2 * i, t.function_lines[i]);
    table += align4(2 * static_cast<uint32_t>(t.functions.size()));
  }
  if (!t.labels.empty()) {
    label_table = table;
    for (size_t i = 0; i < t.labels.size(); ++i) {
      put_native<uint32_t>(base + table + 8 * i, t.label_lines[i]);
      put_native<uint32_t>(base + table + 8 * i + 4, t.label_offsets[i]);
    }
    table += 8 * static_cast<uint32_t>(t.labels.size());
  }
  if (!t.vars.empty()) {
    refs = table;
    for (size_t i = 0; i < t.vars.size(); ++i) {
      put_native<uint16_t>(base + table + 4 * i, static_cast<uint16_t>(t.var_entries[i]));
      put_native<uint16_t>(base + table + 4 * i + 2, static_cast<uint16_t>(var_name_at[i]));
    }
  }

  std::memcpy(rec + v, out.data(), out.size());
  h = prog_header(rec);
  h->var_names_length = var_len;
  h->var_refs_offset = t.vars.empty() ? 0 : v + refs;
  h->var_refs_count = static_cast<uint32_t>(t.vars.size());
  h->label_names_offset = t.labels.empty() ? 0 : v + label_at;
  h->label_names_length = label_len;
  h->label_count = static_cast<uint32_t>(t.labels.size());
  h->label_table_offset = t.labels.empty() ? 0 : v + label_table;
  h->label_live_count = 0;
  for (uint32_t line : t.label_lines) h->label_live_count += line != 0 ? 1 : 0;
  h->function_names_offset = t.functions.empty() ? 0 : v + fn_at;
  h->function_names_length = fn_len;
  h->function_count = static_cast<uint32_t>(t.functions.size());
  h->function_table_offset = t.functions.empty() ? 0 : v + fn_table;
  h->function_live_count = 0;
  for (uint16_t line : t.function_lines) h->function_live_count += line != 0 ? 1 : 0;
  h->format_names_offset = t.formats.empty() ? 0 : v + fmt_at;
  h->format_names_length = fmt_len;
  h->format_count = static_cast<uint32_t>(t.formats.size());
  h->global_format_offset = t.global_bytes.empty() ? 0 : v + glob_at;
  h->global_format_count = static_cast<uint32_t>(t.global_bytes.size());
  h->used_end = new_end;
}

// Calls fn(class byte, number position) for every reference of `kind` in
// the lines of rec and in its stored direct statement. False when a line
// record or its code is damaged.
template <class Fn>
bool for_each_ref(uint8_t* rec, int kind, Fn fn) {
  ProgramHeader* h = prog_header(rec);
  auto walk_record = [&](uint32_t off, uint32_t limit) -> int {
    uint32_t hs = 0;
    const uint32_t len = prog_record_length(rec + off, &hs);
    if (len == 0 || len < hs || off + len > limit) return -1;
    if (!img_for_each_ref(rec + off + hs, rec + off + len, kind, fn)) return -1;
    return static_cast<int>(len);
  };
  // The stored direct statement: its references are kept and renumbered
  // too, so that it can still run or be listed after the save.
  if (rec == g_console_program && h->direct_stmt_offset != 0 &&
      h->direct_stmt_offset < h->name_block_offset) {
    if (walk_record(h->direct_stmt_offset, h->name_block_offset) < 0) return false;
  }
  uint32_t off = h->first_line_offset;
  for (;;) {
    if (off >= h->var_names_offset) return false;
    const uint16_t line = prog_record_line(rec + off);
    const int len = walk_record(off, h->var_names_offset);
    if (len < 0) return false;
    if (line == LINE_LAST) return true;
    off += static_cast<uint32_t>(len);
  }
}

template <class T>
void keep_marked(std::vector<T>* v, const std::vector<uint16_t>& map) {
  std::vector<T> out;
  for (size_t i = 0; i < v->size(); ++i) {
    if (map[i + 1] != 0) out.push_back((*v)[i]);
  }
  v->swap(out);
}

uint32_t count_of(const ProgramHeader* h, int kind) {
  switch (kind) {
    case REF_VARIABLE:
      return h->var_refs_count;
    case REF_LABEL:
      return h->label_count;
    case REF_FUNCTION:
      return h->function_count;
    default:
      return h->format_count;
  }
}

// True when the record runs in more than one CALL level: the outer
// activations keep copies of its reference table by number.
bool active_more_than_once(const uint8_t* rec) {
  for (WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block == rec) return n->active_calls > 1;
  }
  return false;
}

// `keep_bound`: format names that bind a format (their global byte is not
// 0) stay even when no line refers to them.
void compact(int kind, bool keep_bound = false) {
  uint8_t* rec = g_cur_program;
  if (rec == nullptr) return;
  // A program that calls itself keeps its variable numbers while outer
  // activations wait for theirs: its variable names are not compacted.
  if (kind == REF_VARIABLE && active_more_than_once(rec)) return;
  const uint32_t count = count_of(prog_header(rec), kind);
  Tail t;
  if (!read_tail(rec, &t)) {
    err_raise(30);
    return;
  }
  // Marks, then new numbers in table order.
  std::vector<uint16_t> map(count + 1, 0);
  bool bad = false;
  auto number_at = [&](const uint8_t* num) -> uint32_t {
    const uint16_t w = stmt_get16(num);
    return kind == REF_VARIABLE ? (w & VAR_NUMBER_MASK) : w;
  };
  bool intact = for_each_ref(rec, kind, [&](uint8_t*, uint8_t* num) {
    const uint32_t k = number_at(num);
    if (k == 0 || k > count) {
      bad = true;
    } else {
      map[k] = 1;
    }
  });
  if (!intact || bad) {
    err_raise(30);
    return;
  }
  if (keep_bound && kind == REF_FORMAT) {
    uint32_t g = 0;
    for (uint32_t k = 1; k <= count; ++k) {
      if (!is_global(t.formats[k - 1])) continue;
      if (g < t.global_bytes.size() && t.global_bytes[g] != 0) map[k] = 1;
      ++g;
    }
  }
  uint16_t next = 0;
  for (uint32_t k = 1; k <= count; ++k) {
    if (map[k] != 0) map[k] = ++next;
  }
  switch (kind) {
    case REF_VARIABLE:
      keep_marked(&t.vars, map);
      keep_marked(&t.var_entries, map);
      break;
    case REF_LABEL:
      keep_marked(&t.labels, map);
      keep_marked(&t.label_lines, map);
      keep_marked(&t.label_offsets, map);
      break;
    case REF_FUNCTION:
      keep_marked(&t.functions, map);
      keep_marked(&t.function_lines, map);
      break;
    default: {
      // The global bytes follow the global names.
      std::vector<uint8_t> globals;
      uint32_t g = 0;
      for (uint32_t k = 1; k <= count; ++k) {
        if (!is_global(t.formats[k - 1])) continue;
        if (map[k] != 0 && g < t.global_bytes.size()) globals.push_back(t.global_bytes[g]);
        ++g;
      }
      t.global_bytes.swap(globals);
      keep_marked(&t.formats, map);
      break;
    }
  }
  // The packed tables never take more room than before; checked all the
  // same before anything is rewritten.
  if (tail_end(prog_header(rec), t) > prog_header(rec)->allocated) {
    err_raise(33);
    return;
  }
  // Global ordinal of each new format number.
  std::vector<uint8_t> ordinal(t.formats.size() + 1, 0);
  {
    uint8_t o = 0;
    for (size_t i = 0; i < t.formats.size(); ++i)
      ordinal[i + 1] = is_global(t.formats[i]) ? ++o : 0;
  }
  for_each_ref(rec, kind, [&](uint8_t* at, uint8_t* num) {
    const uint16_t w = stmt_get16(num);
    const uint16_t n = map[number_at(num)];
    if (kind == REF_VARIABLE) {
      stmt_put16(num, static_cast<uint16_t>((w & ~VAR_NUMBER_MASK) | n));
      return;
    }
    stmt_put16(num, n);
    if (kind == REF_FORMAT && num == at + 2) at[1] = ordinal[n];
  });
  write_tail(rec, t);
  prog_header(rec)->line_cache_count = 0;
}

}  // namespace

void prog_compact_variables() { compact(REF_VARIABLE); }
void prog_compact_labels() { compact(REF_LABEL); }
void prog_compact_functions() { compact(REF_FUNCTION); }
void prog_compact_formats() { compact(REF_FORMAT); }
void prog_reclaim_format_names() { compact(REF_FORMAT, true); }
