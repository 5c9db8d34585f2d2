// The operand decoder's data-dictionary references (0xA8-0xAF).
//
// Code layout (bytes after the class byte):
//   0xA8/0xA9       b1 ordinal of a global format name (0 none), b2-b3 the
//                   format's name index (BE16)
//   0xAA-0xAD       as above, then five binding bytes (b4 data-name
//                   number, 0 = bind at run time; b5 length; b6 scale in
//                   the high nibble, storage type in the low nibble;
//                   b7-b8 0-based offset, BE16), b9-b10 the data name's
//                   name index (BE16), b11 spare
//   0xAE/0xAF       b1-b3 a variable reference (as 0xA2) holding the name
// A following 0x8E selects the local ('%') variant and is consumed.
#include "dictionary/decode_refs.h"

#include <cstring>

#include "dictionary/dictionary.h"
#include "interpreter/cursor.h"
#include "interpreter/decode.h"
#include "interpreter/main_loop.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr uint8_t OP_ENTER = 0x06, OP_LET = 0x49, OP_FPRINT = 0x5B, OP_FORMAT = 0x7D;
constexpr int DICT_NAME_MAX = 9;

ValueCell* push(ValueCell* top) {
  if (top - 1 < g_vstack_limit) {
    g_vstack_top = top;
    err_raise(33);
    return nullptr;
  }
  return top - 1;
}

const uint8_t* format_names() {
  if (g_cur_program == nullptr) return nullptr;
  const ProgramHeader* h = prog_header(g_cur_program);
  return h->format_names_offset != 0 ? g_cur_program + h->format_names_offset : nullptr;
}

uint8_t bound_block(uint8_t slot) {
  if (slot == 0 || g_cur_program == nullptr) return 0;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->global_format_offset == 0 || slot > h->global_format_count) return 0;
  return g_cur_program[h->global_format_offset + slot - 1];
}

bool guard_tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// The name text of a format named by a variable: 4 to 9 characters, '#'
// ('%' for the local form) first, then printable characters other than
// = . ; , $ and & once trailing blanks and tabs are gone.
bool dict_check_format_name(const uint8_t* t, uint32_t n, bool local) {
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  if (n < 4 || n > DICT_NAME_MAX || t[0] != (local ? '%' : '#')) return false;
  for (uint32_t i = 1; i < n; ++i) {
    const uint8_t c = t[i];
    if (c < 0x21 || c > 0x7E || std::strchr("=.;,$&", c) != nullptr) return false;
  }
  return true;
}

// Fetches the reference on top unless the statement keeps it.
ValueCell* maybe_fetch(ValueCell* top, int mode, uint8_t code) {
  if (mode == MAIN_LOOP_REFERENCES || g_stmt_opcode == OP_FORMAT || g_dict_state == 1) return top;
  if ((code & 1) != 0 && mode != MAIN_LOOP_EVALUATE_BY_REF) return top;
  g_vstack_top = top;
  return dict_fetch_dataname(top);
}

}  // namespace

ValueCell* dict_decode_ref(ValueCell* top, const uint8_t* pc, int mode, int* deferred, uint32_t* consumed) {
  const uint8_t code = pc[0];
  if (code >= 0xAE) {
    const bool local = pc[4] == 0x8E;
    *consumed = 4 + (local ? 1 : 0);
    ValueCell* f = push(top);
    if (f == nullptr) return top;
    uint16_t flags = static_cast<uint16_t>((code & 1) | FREF_DIRECT);
    if (local) flags |= FREF_LOCAL;
    dict_make_format_ref(f, 0, 0, flags);
    // The variable's value: its reference, resolved.
    const uint16_t vflags = static_cast<uint16_t>(mem_load_be_word(pc + 1) & 0xFFE0);
    uint8_t* entry = exec_ref_entry(mem_load_be_word(pc + 2) & 0x1FFF);
    uint16_t slot = 0;
    if (entry != nullptr) std::memcpy(&slot, entry, 2);
    ValueCell* v = push(f);
    if (v == nullptr) return f;
    var_make_ref(v, vflags, slot);
    g_vstack_top = v;
    if (slot == 0) {
      val_set_string(v, "", 0);
    } else {
      v = var_resolve_ref(v);
      if (guard_tripped()) return v;
    }
    const bool ok = v->kind == VALUE_STRING && dict_check_format_name(val_string_bytes(v), val_string_len(v), local);
    if (!ok) {
      if (*deferred == 0) *deferred = 161;
      return f;  // the name cell is dropped; the statement fails at its end
    }
    g_fmt_local = local;
    g_fmt_link = 0;
    ValueCell name = *v;
    FormatBlock* b = dict_find_format(&name);
    g_fmt_local = 0;
    if (b == nullptr) {
      if (*deferred == 0) *deferred = 162;
      return f;
    }
    dict_ref_set_block(f, g_cur_format_no);
    return maybe_fetch(f, mode, code);
  }
  const bool long_form = code >= 0xAA;
  const uint32_t len = long_form ? 12 : 4;
  const bool local = pc[len] == 0x8E;
  *consumed = len + (local ? 1 : 0);
  ValueCell* f = push(top);
  if (f == nullptr) return top;
  uint16_t flags = static_cast<uint16_t>(code & 1);
  if (long_form) flags |= FREF_DATANAME;
  const bool occurrence_form = code >= 0xAC;
  if (occurrence_form) flags |= FREF_OCCURRENCE;
  if (local) flags |= FREF_LOCAL;
  const uint8_t slot = pc[1];
  dict_make_format_ref(f, slot, bound_block(slot), flags);
  if (!long_form) {
    if (g_stmt_opcode == OP_FORMAT && (code & 1) != 0) {
      const ProgramHeader* h = g_cur_program != nullptr ? prog_header(g_cur_program) : nullptr;
      const uint8_t* entry = dict_nth_name(format_names(), mem_load_be_word(pc + 2));
      if (entry == nullptr) {
        if (*deferred == 0) *deferred = 30;
        return f;
      }
      if (h != nullptr && h->global_format_count >= 255 && slot == 0) {
        if (*deferred == 0) *deferred = 37;
        return f;
      }
      ValueCell* s = push(f);
      if (s == nullptr) return f;
      val_set_int(s, 0);
      val_set_string(s, entry + 1, entry[0]);
      return s;
    }
    if (g_stmt_opcode == OP_LET && code == 0xA8 && f + 1 < g_vstack_base && f[1].kind == VALUE_FORMAT_REF &&
        (dict_ref_flags(f + 1) & FREF_DATANAME) == 0) {
      // LET of formats: the sources stay references for the copy.
      g_dict_state = 1;
      ++g_fmt_copy_count;
      return f;
    }
    return maybe_fetch(f, mode, code);
  }
  if ((g_stmt_opcode == OP_LET && !occurrence_form) || g_stmt_opcode == OP_ENTER) {
    exec_fix_target_flags(f, pc + *consumed);
  }
  ValueCell* top_cell;
  if (pc[4] == 0) {
    g_vstack_top = f;
    top_cell = dict_bind_format_ref(f, mem_load_be_word(pc + 9), occurrence_form);
    if (top_cell == f) return f;
  } else {
    top_cell = push(f);
    if (top_cell == nullptr) return f;
    dict_make_dataname_ref(top_cell, pc[4], static_cast<uint8_t>(pc[6] >> 4), static_cast<uint8_t>(pc[6] & 15),
                           pc[5], mem_load_be_word(pc + 7));
  }
  if (g_stmt_opcode == OP_FPRINT && (code & 1) == 0) {
    dict_ref_set_flags(f, static_cast<uint16_t>(dict_ref_flags(f) | FREF_CONVERT | FREF_AS_STRING));
    g_dict_state = 2;
    return top_cell;
  }
  return maybe_fetch(top_cell, mode, code);
}

void dict_decode_occurrence() { ++g_dict_occurrence; }
