// Linking variable names between program records and the symbol-name table.
#include "interpreter/var_link.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "values/errors.h"

namespace {

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

uint16_t entry_slot(const uint8_t* e) {
  uint16_t s;
  std::memcpy(&s, e, 2);
  return s;
}
uint16_t entry_name_offset(const uint8_t* e) {
  uint16_t s;
  std::memcpy(&s, e + 2, 2);
  return s;
}

// Where the index tables begin (used_end when there are none).
uint32_t tables_start(const ProgramHeader* h) {
  uint32_t at = h->used_end;
  for (uint32_t off : {h->function_table_offset, h->label_table_offset, h->var_refs_offset}) {
    if (off != 0 && off < at) at = off;
  }
  return at;
}

// Makes sure `rec` has more than `bytes` free; returns where it lies now,
// or nullptr when it cannot grow (a record that is neither the work program
// nor a workspace is never reallocated).
uint8_t* make_room(uint8_t* rec, uint32_t bytes) {
  ProgramHeader* h = prog_header(rec);
  if (h->allocated > h->used_end && h->allocated - h->used_end > bytes) return rec;
  bool known = rec == g_console_program;
  for (WorkspaceNode* n = g_workspace_list; !known && n != nullptr; n = n->next) known = n->block == rec;
  if (!known) return nullptr;
  // The area routine grows the current program: make `rec` current for it.
  uint8_t* const saved_program = g_cur_program;
  const uint8_t saved_console = g_console_mode;
  const uint16_t saved_depth = g_call_depth;
  g_cur_program = rec;
  if (rec != g_console_program) {
    g_console_mode = 0;
    if (g_call_depth == 0) g_call_depth = 1;
  }
  const int ok = mem_grow_program_area(bytes);
  uint8_t* grown = g_cur_program;
  g_cur_program = saved_program == rec ? grown : saved_program;
  g_console_mode = saved_console;
  g_call_depth = saved_depth;
  return ok ? grown : nullptr;
}

// Appends `name` with `slot` to the variable list and the reference table
// of `rec`; returns the record (moved) or nullptr after error 33.
uint8_t* append_name(uint8_t* rec, const uint8_t* name, uint32_t len, uint16_t slot) {
  // The name may lie in the record that grows.
  uint8_t copy[256];
  if (len == 0 || len > 255) return rec;
  std::memcpy(copy, name, len);
  ProgramHeader* h = prog_header(rec);
  if (h->var_names_length + 1 + len > NAME_LIST_LIMIT || h->var_refs_count >= VAR_REFS_LIMIT) {
    err_raise(33);
    return nullptr;
  }
  rec = make_room(rec, 1 + len + 3 + 4 + 4);
  if (rec == nullptr) {
    err_raise(33);
    return nullptr;
  }
  const uint32_t at = prog_shift_name_tables(1 + len, rec);
  h = prog_header(rec);
  rec[at] = static_cast<uint8_t>(len);
  std::memcpy(rec + at + 1, copy, len);
  const uint16_t name_off = static_cast<uint16_t>(at - h->var_names_offset);
  // One more reference entry; tables behind the reference table move by 4.
  uint32_t t;
  if (h->var_refs_offset == 0) {
    t = align4(h->used_end);
    std::memset(rec + h->used_end, 0, t - h->used_end);
    h->var_refs_offset = t;
    h->used_end = t;
  } else {
    t = h->var_refs_offset + 4 * h->var_refs_count;
  }
  std::memmove(rec + t + 4, rec + t, h->used_end - t);
  if (h->label_table_offset != 0 && h->label_table_offset >= t) h->label_table_offset += 4;
  if (h->function_table_offset != 0 && h->function_table_offset >= t) h->function_table_offset += 4;
  h->used_end += 4;
  prog_set_ref_slot(rec + t, slot);
  std::memcpy(rec + t + 2, &name_off, 2);
  ++h->var_refs_count;
  return rec;
}

// Index (1-based) of each variable name of a record.
using NameIndex = std::unordered_map<std::string_view, uint32_t>;
void index_names(const uint8_t* rec, NameIndex* out) {
  const ProgramHeader* h = prog_header(const_cast<uint8_t*>(rec));
  out->clear();
  if (h->var_refs_offset == 0) return;
  for (uint32_t i = 0; i < h->var_refs_count; ++i) {
    const uint8_t* e = rec + h->var_refs_offset + 4 * i;
    const uint32_t off = entry_name_offset(e);
    if (off >= h->var_names_length) continue;
    const uint8_t* n = rec + h->var_names_offset + off;
    out->emplace(std::string_view(reinterpret_cast<const char*>(n + 1), n[0]), i + 1);
  }
}

// Binds `name` to `slot` in the target (appending it when missing).
uint8_t* link_one(uint8_t* target, const NameIndex& names, const uint8_t* name, uint32_t len, uint16_t slot) {
  auto it = names.find(std::string_view(reinterpret_cast<const char*>(name), len));
  if (it != names.end()) {
    ProgramHeader* h = prog_header(target);
    prog_set_ref_slot(target + h->var_refs_offset + 4 * (it->second - 1), slot);
  } else {
    target = append_name(target, name, len, slot);
    if (target == nullptr) return nullptr;
  }
  return target;
}

}  // namespace

uint32_t prog_shift_name_tables(uint32_t bytes, uint8_t* image) {
  mem_bump_epoch();  // the record's tables move
  ProgramHeader* h = prog_header(image);
  // A list without its closing 0 gets it too.
  const uint32_t closing = h->var_names_length == 0 ? 1 : 0;
  const uint32_t at = h->var_names_offset + h->var_names_length - (1 - closing);
  bytes += closing;
  const uint32_t lists = prog_lists_end(h);
  const uint32_t tables = tables_start(h);
  uint32_t shift = 0;
  if (align4(lists + bytes) > tables) shift = align4(lists + bytes) - tables;
  if (tables < h->used_end) shift = (shift + 3) & ~3u;
  if (shift != 0) {
    std::memmove(image + tables + shift, image + tables, h->used_end - tables);
    if (h->var_refs_offset) h->var_refs_offset += shift;
    if (h->label_table_offset) h->label_table_offset += shift;
    if (h->function_table_offset) h->function_table_offset += shift;
    h->used_end += shift;
  }
  std::memmove(image + at + bytes, image + at, lists - at);
  std::memset(image + at, 0, bytes);
  // Bytes between the lists and the tables are left zero.
  const uint32_t new_tables = tables + shift;
  if (new_tables > lists + bytes) std::memset(image + lists + bytes, 0, new_tables - (lists + bytes));
  if (h->label_names_offset != 0 && h->label_names_offset >= at) h->label_names_offset += bytes;
  if (h->function_names_offset != 0 && h->function_names_offset >= at) h->function_names_offset += bytes;
  if (h->format_names_offset != 0 && h->format_names_offset >= at) h->format_names_offset += bytes;
  if (h->global_format_offset != 0 && h->global_format_offset >= at) h->global_format_offset += bytes;
  h->var_names_length += bytes;
  if (h->used_end < lists + bytes) h->used_end = lists + bytes;
  return at;
}

uint8_t* var_link_program_names(const uint8_t* source, uint8_t* target) {
  if (source == nullptr || target == nullptr || source == target) return target;
  const ProgramHeader* sh = prog_header(const_cast<uint8_t*>(source));
  if (sh->var_refs_offset == 0) return target;
  NameIndex names;
  index_names(target, &names);
  const bool work = target == g_console_program;
  for (uint32_t i = 0; i < sh->var_refs_count; ++i) {
    const uint8_t* e = source + sh->var_refs_offset + 4 * i;
    const uint16_t slot = static_cast<uint16_t>(entry_slot(e) & 0x7FFF);
    const uint32_t off = entry_name_offset(e);
    if (slot == 0 || off >= sh->var_names_length) continue;
    const uint8_t* n = source + sh->var_names_offset + off;
    const uint32_t count_before = prog_header(target)->var_refs_count;
    target = link_one(target, names, n + 1, n[0], slot);
    if (target == nullptr) return nullptr;
    if (prog_header(target)->var_refs_count != count_before) index_names(target, &names);
    if (work && g_var_names != 0) var_rebind_name(n + 1, n[0], slot);
  }
  return target;
}

uint8_t* var_link_session_names(uint8_t* image) {
  if (image == nullptr || g_var_names == 0) return image;
  NameIndex names;
  index_names(image, &names);
  const uint32_t count = var_u32(g_var_names + VAR_NT_COUNT);
  for (uint32_t k = 0; k < count; ++k) {
    // The table does not move while records grow; entries are read afresh.
    const uint32_t e = g_var_names + VAR_NT_HEAD + 8 * k;
    const uint16_t slot = static_cast<uint16_t>(var_u16(e) & 0x7FFF);
    const uint32_t len = var_u16(e + 2);
    const uint8_t* text = g_partition_base + var_u32(g_var_names + VAR_NT_END) - var_u32(e + 4);
    if (slot == 0) continue;
    const uint32_t count_before = prog_header(image)->var_refs_count;
    image = link_one(image, names, text, len, slot);
    if (image == nullptr) return nullptr;
    if (prog_header(image)->var_refs_count != count_before) index_names(image, &names);
  }
  return image;
}

void var_rebind_name(const uint8_t* name, uint32_t len, uint16_t slot) {
  const int32_t found = var_name_search(name, len, 2);
  if (found < 0) {
    const uint32_t k = static_cast<uint32_t>(-(found + 1));
    if (slot == 0) {
      var_name_remove_entry(k);
    } else {
      var_set_u16(g_var_names + VAR_NT_HEAD + 8 * k, slot);
    }
    return;
  }
  if (slot != 0) var_name_insert(name, len, slot);
}
