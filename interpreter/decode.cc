// Operand decoding: constants, literals and references onto the value
// stack, operators and functions run at once, option clauses recorded, the
// in-line statements run on the spot, until an end byte.
//
// The loop keeps the stack top in a local and publishes it in g_vstack_top
// before anything that may look at the stack (handlers, the variable
// store's compaction, which re-points string cells, and err_raise's
// catchers).
#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/cycle_light.h"
#include "interpreter/decode.h"
#include "interpreter/decode_dict.h"
#include "interpreter/flow.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/predecoded.h"
#include "interpreter/program_cursor.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/dictionary_refs.h"
#include "values/errors.h"
#include "values/math.h"
#include "values/memory.h"
#include "values/strings.h"

namespace {

constexpr uint8_t OP_ENTER = 0x06, OP_RETURN = 0x3C, OP_DIM = 0x41, OP_LET = 0x49, OP_IF = 0x58, OP_NOOP = 0x52,
                  OP_SYMTAB = 0x75, OP_ARRAY_PART = 0x77, OP_WINDOW = 0x61, OP_WEND = 0x68, OP_IF_PLAIN = 0x48;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BYTE_LEN = TOK_FN_LEN - TOKEN_EXPR_BASE;  // the expression byte of LEN(
// The last operator's slot: the relational and arithmetic operators come
// before every function and system value (bytes 0x50-0x60).
constexpr uint16_t TOK_OP_LAST = 0x60 + TOKEN_EXPR_BASE;

// Functions that take and give cells alone, as the operators do: besides
// their result they move nothing but the string work area (which the light
// reset resets) and raise their errors, which unwind to the recovery point.
inline bool pure_function(ValueHandler h) {
  return h == bif_mod || h == bif_int || h == bif_abs || h == bif_sgn || h == bif_len || h == bif_pos ||
         h == bif_min || h == bif_max;
}

inline bool guard_tripped() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

// The operators that may be followed by a skip word: the relations, LIKE
// and the truth test.
inline bool reads_skip_word(const uint8_t* op) {
  return (op[0] >= CODE_EQ_ALL && op[0] <= CODE_REL_LT) ||
         (op[0] == CODE_EXTENDED && (op[1] == EXT_LIKE || op[1] == EXT_TRUTH_TEST));
}


// A new cell below top (error 33 when the stack is full).
inline ValueCell* push(ValueCell* top) {
  if (top - 1 < g_vstack_limit) {
    g_vstack_top = top;
    err_raise(33);
    return nullptr;
  }
  return top - 1;
}

// Pushes a string; under the guard a string that does not fit records 33
// and leaves an empty string so the stack stays consistent.
ValueCell* push_string(ValueCell* top, const uint8_t* bytes, uint32_t n) {
  ValueCell* c = push(top);
  if (c == nullptr) return top;
  // No room: val_set_string raises the error, and leaves the 0 under a guard.
  if (!val_string_fits(n)) val_set_int(c, 0);
  val_set_string_inline(c, bytes, n);
  return c;
}

void set_stmt(const uint8_t* at, uint8_t opcode) {
  g_stmt_opcode = opcode;
  if (g_cur_program != nullptr) {
    g_stmt_offset = static_cast<uint32_t>(at - (g_cur_program + g_line_offset));
  }
}

// The name bytes of a reference-table entry.
const uint8_t* entry_name(const uint8_t* entry, uint32_t* len) {
  const ProgramHeader* h = prog_header(g_cur_program);
  uint16_t off;
  std::memcpy(&off, entry + 2, 2);
  const uint8_t* p = g_cur_program + h->var_names_offset + off;
  *len = p[0];
  return p + 1;
}


// A column operand: integer 0..max, or "B", "L", "R", "T" (-4, -1, -2, -3).
bool column_value(const ValueCell* c, int32_t max, int32_t* out) {
  if (c->kind == VALUE_INT) {
    *out = val_int(c);
    return *out >= 0 && *out <= max;
  }
  if (c->kind == VALUE_STRING && val_string_len(c) == 1) {
    switch (val_string_bytes(c)[0]) {
      case 'B': *out = -4; return true;
      case 'L': *out = -1; return true;
      case 'R': *out = -2; return true;
      case 'T': *out = -3; return true;
      default: return false;
    }
  }
  return false;
}

// Gives back the one-byte letter string of a position when it is the last
// thing in the work area.
void drop_letter(const ValueCell* c) {
  if (c->kind == VALUE_STRING && c->low + c->high == g_strarea_top) g_strarea_top = c->low;
}

// A never-bound variable read as a value (step 3 of a reference): 0, an
// empty string, or the errors of its form. `top` holds the substring
// operands when there are any; returns the new top.
ValueCell* unbound_value(ValueCell* top, uint16_t flags) {
  int form = (flags >> 5) & 3;
  if (flags & REF_SUBS_MASK) {
    g_vstack_top = top;
    err_raise(42);
    return top;
  }
  if (!(flags & REF_STRING)) {
    if (g_prm_var_notset_err) {
      g_vstack_top = top;
      err_raise(22);
    }
    ValueCell* c = push(top);
    if (c == nullptr) return top;
    val_set_int(c, 0);
    return c;
  }
  if (g_prm_var_notset_err && form == 0) {
    g_vstack_top = top;
    err_raise(22);
  }
  ValueCell* base = top;
  if (form == 1 || form == 2) {
    ValueCell* pos = top + (form == 2 ? 1 : 0);
    base = pos + 1;
    int32_t p = pos->kind == VALUE_INT ? val_int(pos) : -1;
    int32_t n = form == 2 ? (top->kind == VALUE_INT ? val_int(top) : -1) : 0;
    if (p < 1 || p > 32767 || n < 0 || n > 32767) {
      g_vstack_top = top;
      err_raise(41);
    } else if (!(g_stmt_opcode == OP_IF && g_prm_if47) &&
               ((form == 1 && p != 1) || (form == 2 && n != 0))) {
      g_vstack_top = top;
      err_raise(47);
    }
  }
  ValueCell* c = base - 1;
  val_set_string(c, nullptr, 0);
  return c;
}

// The commonest variable operands, taken straight from the reference
// cache: a bound numeric scalar read as a value (its cell copied from its
// block, as var_resolve_ref copies it), a bound string scalar read whole
// (its text copied onto the work area), and an assignment target whose
// name is bound (the reference cell decode_variable would push). Null for
// anything else: other forms, ENTER's bindings and SYMTAB's targets, a
// name not bound or bound without storage, a full stack, a work area short
// of the room var_resolve_ref keeps free (that road may compact the store
// first or raise 33); decode_variable then takes the operand.
inline ValueCell* push_cached_variable(ValueCell* top, uint16_t flags, uint32_t index, int mode) {
  if (g_stmt_opcode == OP_ENTER || top - 1 < g_vstack_limit) return nullptr;
  const uint16_t shape = flags & (REF_STRING | REF_BYREF | REF_SUBS_MASK | REF_SUBSTR_MASK);
  if (shape == 0) {
    if (mode == MAIN_LOOP_REFERENCES) return nullptr;
    const RefCacheEntry* e = exec_ref_cached(index);
    if (e == nullptr || e->type != VAR_NUMBER) return nullptr;
    std::memcpy(top - 1, g_partition_base + e->block + VN_CELL, 8);
    return top - 1;
  }
  if (shape == REF_STRING) {
    if (mode == MAIN_LOOP_REFERENCES) return nullptr;
    const RefCacheEntry* e = exec_ref_cached(index);
    if (e == nullptr || e->type != VAR_STRING) return nullptr;
    const uint32_t len = var_u32(e->block + VS_LEN);
    if (len != 0 && static_cast<uint64_t>(g_strarea_limit) - g_strarea_top < len + 513u) return nullptr;
    val_set_string(top - 1, g_partition_base + e->block + VS_TEXT, len);
    return top - 1;
  }
  if ((flags & REF_BYREF) == 0 || mode == MAIN_LOOP_EVALUATE_BY_REF || g_stmt_opcode == OP_SYMTAB) return nullptr;
  const RefCacheEntry* e = exec_ref_cached(index);
  if (e == nullptr || e->slot == 0) return nullptr;
  var_make_ref(top - 1, flags, e->slot);
  return top - 1;
}

// LEN( of a bound string scalar read whole: the length is pushed without
// the text, which LEN( would take off the work area again at once. Null
// wherever push_cached_variable would not copy the text (the full road may
// compact the store or raise 33 there), and for a LEN( handler of another
// profile.
inline ValueCell* push_cached_length(ValueCell* top, uint32_t index, int mode) {
  if (g_stmt_opcode == OP_ENTER || top - 1 < g_vstack_limit || mode == MAIN_LOOP_REFERENCES ||
      g_token_handlers[TOK_FN_LEN] != bif_len) {
    return nullptr;
  }
  const RefCacheEntry* e = exec_ref_cached(index);
  if (e == nullptr || e->type != VAR_STRING) return nullptr;
  const uint32_t len = var_u32(e->block + VS_LEN);
  if (len != 0 && static_cast<uint64_t>(g_strarea_limit) - g_strarea_top < len + 513u) return nullptr;
  val_set_int(top - 1, static_cast<int32_t>(len));
  return top - 1;
}

// `LET S$=S$+"literal"` on a bound string scalar whose block has the room:
// the literal is appended to the text where it stands, which is what the
// assignment of the joined copy leaves in the block. `stmt` is on the LET
// byte; the operands must be exactly the target, the same name read whole,
// a short literal and a string +, ending the statement. Taken only where
// the full road would raise nothing and move nothing: room on the stack
// and in the work area for the copies it would make (the tests of
// push_cached_variable and of a literal's push), a sum of at most 65000
// bytes, a capacity that takes it without a resize, and the handlers of
// this profile. Returns what exec_predecoded_let returns for an assignment
// it made, or -1 with nothing changed.
int append_in_place(const uint8_t* stmt, ValueCell* top) {
  constexpr uint16_t SHAPE = REF_STRING | REF_BYREF | REF_SUBS_MASK | REF_SUBSTR_MASK;
  // Each byte is read only once the one before it has shown that the list
  // goes on that far.
  const uint8_t* p = stmt + 1;
  if ((p[0] & 0xF0) != 0xC0 || (p[3] & 0xF0) != 0xC0 || p[6] != 0xE3) return -1;
  const uint32_t index = mem_load_be_word(p + 1) & 0x1FFF;
  if ((((p[0] << 8) | p[1]) & SHAPE) != (REF_STRING | REF_BYREF) || (((p[3] << 8) | p[4]) & SHAPE) != REF_STRING ||
      (mem_load_be_word(p + 4) & 0x1FFF) != index || index == 0) {
    return -1;
  }
  const uint32_t n = p[7];
  const uint8_t* literal = p + 8;
  const uint8_t op = literal[n];
  if (op != TOK_OP_ADD - TOKEN_EXPR_BASE && op != TOK_OP_CONCAT - TOKEN_EXPR_BASE) return -1;
  const uint8_t end = literal[n + 1];
  if (end != 0xF2 && end != 0xE7 && end != 0xF4) return -1;
  if (top - 3 < g_vstack_limit || g_token_handlers[OP_LET] != verb_let ||
      g_token_handlers[TOK_OP_ADD] != expr_op_add || g_token_handlers[TOK_OP_CONCAT] != expr_op_concat) {
    return -1;
  }
  const RefCacheEntry* e = exec_ref_cached(index);
  if (e == nullptr || e->type != VAR_STRING || e->slot == 0) return -1;
  const uint32_t len = var_u32(e->block + VS_LEN);
  const uint64_t room = static_cast<uint64_t>(g_strarea_limit) - g_strarea_top;
  if ((len != 0 && room < len + 513u) || room < len + n || len + n > 65000 || var_u32(e->block + VS_CAP) < len + n) {
    return -1;
  }
  std::memcpy(g_partition_base + e->block + VS_TEXT + len, literal, n);
  var_set_u32(e->block + VS_LEN, len + n);
  g_var_alloc_adopted = 0;
  g_opt_err_line_fn = g_opt_erc_fn = 0;  // as after the + operator
  g_vstack_top = top;
  g_code_ptr = const_cast<uint8_t*>(literal + n + 2);
  if (end != 0xF2) g_stmt_separator_seen = 1;
  return end | DECODE_ASSIGNED;
}

// A bound scalar read by reference (an I/O list's item, an argument) is
// not bound again, and its reference resolves to its value at once: the
// value is taken from the reference cache as push_cached_variable takes
// a plain read's. Null wherever that would not take it.
ValueCell* push_cached_by_ref(ValueCell* top, uint16_t flags, uint32_t index) {
  if (g_stmt_opcode == OP_ENTER || top - 1 < g_vstack_limit) return nullptr;
  const uint16_t shape = flags & (REF_STRING | REF_BYREF | REF_SUBS_MASK | REF_SUBSTR_MASK);
  if (shape != REF_BYREF && shape != (REF_STRING | REF_BYREF)) return nullptr;
  const RefCacheEntry* e = exec_ref_cached(index);
  if (e == nullptr) return nullptr;
  if (shape == REF_BYREF) {
    if (e->type != VAR_NUMBER) return nullptr;
    std::memcpy(top - 1, g_partition_base + e->block + VN_CELL, 8);
    return top - 1;
  }
  if (e->type != VAR_STRING) return nullptr;
  const uint32_t len = var_u32(e->block + VS_LEN);
  if (len != 0 && static_cast<uint64_t>(g_strarea_limit) - g_strarea_top < len + 513u) return nullptr;
  val_set_string(top - 1, g_partition_base + e->block + VS_TEXT, len);
  return top - 1;
}

// A variable reference: flags and the 1-based reference-table index.
// kind1: the 0xA3/0xA4 forms (binding kind 1): an assignment target binds
// its name as an integer-only variable; a never-bound name read as a value
// gives 0 (or its errors) like any other.
ValueCell* decode_variable(ValueCell* top, uint16_t flags, uint32_t index, int mode, bool kind1) {
  if (mode == MAIN_LOOP_EVALUATE_BY_REF && index != 0) {
    if (ValueCell* c = push_cached_by_ref(top, flags, index)) return c;
  }
  if (index == 0) {
    if (mode == MAIN_LOOP_EVALUATE_GUARDED) {
      ValueCell* c = push(top);
      if (c == nullptr) return top;
      val_set_int(c, 0);
      if (flags & REF_STRING) val_set_string(c, nullptr, 0);
      return c;
    }
    g_vstack_top = top;
    err_raise(30);
    return top;
  }
  uint8_t* entry = exec_ref_entry(index);
  if (entry == nullptr) {
    g_vstack_top = top;
    err_raise(30);
    return top;
  }
  uint16_t slot;
  // The whole-array targets ([ALL]) of SYMTAB, WINDOWGETINFO and DUMP are
  // dimensioned by the statement when they do not exist: their names are
  // bound at once.
  const bool whole_target =
      (g_stmt_opcode == OP_SYMTAB || g_stmt_opcode == OP_WINDOW || g_stmt_opcode == STMT_DUMP) &&
      (flags & REF_SUBSTR_MASK) == REF_SUBSTR_MASK;
  bool bind_now = mode == MAIN_LOOP_REFERENCES || ((flags & REF_BYREF) && mode != MAIN_LOOP_EVALUATE_BY_REF) ||
                  whole_target;
  if (g_stmt_opcode == OP_ENTER && mode != MAIN_LOOP_REFERENCES && g_enter_binding) {
    slot = exec_enter_slot(index);
  } else {
    std::memcpy(&slot, entry, 2);
  }
  if (slot == 0) {
    if (!bind_now) return unbound_value(top, flags);
    if ((flags & REF_SUBS_MASK) && g_stmt_opcode != OP_DIM && g_stmt_opcode != OP_ARRAY_PART && !whole_target) {
      g_vstack_top = top;
      err_raise(42);
      return top;
    }
    uint32_t len;
    const uint8_t* name = entry_name(entry, &len);
    g_vstack_top = top;
    // A name ending in "%" holds integers only.
    slot = var_bind_name(name, len, flags, kind1 || (len > 0 && name[len - 1] == '%') ? 1 : 0);
    if (guard_tripped()) return top;
    // The binding may have grown nothing in the program, but the entry is
    // found again in case the record moved.
    entry = exec_ref_entry(index);
    prog_set_ref_slot(entry, slot);
  }
  ValueCell* c = push(top);
  if (c == nullptr) return top;
  var_make_ref(c, flags, slot);
  if (bind_now) return c;
  g_vstack_top = c;
  // An element of a numeric array of one dimension, its integer subscript
  // within the bounds: the value as var_resolve_ref reads it (which takes
  // every other case, and raises the errors).
  if ((flags & (REF_STRING | REF_SUBS_MASK | REF_SUBSTR_MASK)) == 0x0080 && slot <= var_highest_slot() &&
      top->kind == VALUE_INT) {
    const uint32_t b = var_slot_entry(slot);
    if (b != 0 && var_block_type(b) == VAR_NUM_ARRAY && var_u32(b + VA_DIMS) == 1) {
      const int64_t lb = static_cast<int32_t>(var_u32(b + VA_LB1));
      const int64_t at = static_cast<int64_t>(val_int(top)) - lb;
      if (at >= 0 && at <= var_u32(b + VA_EXT1) && at < var_u32(b + VA_COUNT)) {
        std::memcpy(top, g_partition_base + b + VA_DATA + 8 * static_cast<uint32_t>(at), 8);
        return top;
      }
    }
  }
  return var_resolve_ref(c);
}

// The one-byte NEXT at `operand` when it takes the FOR loop's fast road
// and goes round again: a variable read through the reference cache, an
// integer value below 2^24 and the integer step of 1..65535 that FOR
// marked, no ESCAPE waiting. The sum is stored and the cursor moved to the
// body exactly as exec_next_step_run does it; the body's code is returned.
// Null for anything else, the loop's end included: nothing has changed and
// exec_next_step_run takes the step.
inline uint8_t* next_step_looping(const uint8_t* operand) {
  if (exec_next_step != exec_next_step_run || g_console_mode || (g_escape_pending && g_escape_deferral == 0) ||
      operand[0] < 0xC0 || operand[0] > 0xCF) {
    return nullptr;
  }
  const uint32_t index = mem_load_be_word(operand + 1) & 0x1FFF;
  if (index == 0) return nullptr;
  const RefCacheEntry* e = exec_ref_cached(index);
  if (e == nullptr || e->type != VAR_NUMBER || e->slot == 0) return nullptr;
  const uint32_t f = g_ctl_top;
  if (f == 0 || ctl_kind(f) != CTL_FOR || ctl_u16(f + CTL_FOR_SLOT) != e->slot || g_ctl_base[f + CTL_FOR_FAST] == 0) {
    return nullptr;
  }
  uint8_t* vp = g_partition_base + e->block + VN_CELL;
  ValueCell v, step, limit;
  std::memcpy(&v, vp, 8);
  std::memcpy(&step, g_ctl_base + f + CTL_FOR_STEP, 8);
  std::memcpy(&limit, g_ctl_base + f + CTL_FOR_LIMIT, 8);
  if (v.kind != VALUE_INT || step.kind != VALUE_INT || v.low >= 16777215u) return nullptr;
  v.low += step.low;
  if (val_int(&v) > val_int(&limit)) return nullptr;
  std::memcpy(vp, &v, 8);
  const uint32_t line_offset = ctl_u32(f + CTL_FOR_BODY_LINE_OFFSET);
  const uint32_t stmt_offset = ctl_u32(f + CTL_FOR_BODY_STMT);
  const uint16_t line = ctl_u16(f + CTL_FOR_BODY_LINE);
  g_line_offset = line_offset;
  g_stmt_offset = stmt_offset;
  g_line_no = line;
  g_next_line_no = line;
  g_code_ptr = g_cur_program + line_offset + stmt_offset;
  return g_code_ptr;
}

}  // namespace

RefCacheEntry g_ref_cache[REF_CACHE_SIZE];
const uint8_t* g_ref_cache_program = nullptr;

const RefCacheEntry* exec_ref_resolve(uint32_t index) {
  const uint8_t* entry = exec_ref_entry(index);
  if (entry == nullptr || index >= REF_CACHE_SIZE) return nullptr;
  RefCacheEntry* e = &g_ref_cache[index];
  std::memcpy(&e->slot, entry, 2);
  e->block = 0;
  e->type = VAR_FREE;
  if (e->slot != 0 && g_var_slots != 0 && e->slot <= var_highest_slot()) {
    const uint32_t b = var_slot_entry(e->slot);
    const uint16_t type = b != 0 ? var_block_type(b) : uint16_t{VAR_FREE};
    if (type == VAR_NUMBER || type == VAR_STRING) {
      e->block = b;
      e->type = type;
    }
  }
  e->epoch = g_mem_epoch;
  return e;
}

void exec_fix_target_flags(ValueCell* cell, const uint8_t* code) {
  uint8_t next = *code;
  if (next != 0xE7 && next != 0xEC && next != 0xF2 && next != 0xF8) return;
  const ValueCell* below = cell + 1;
  if (below >= g_vstack_base || below->kind != VALUE_REF) return;
  // The fetch's result-type requests: bits 7 and 6 of the flag word.
  const uint16_t mark = (var_ref_flags(below) & REF_STRING) ? FREF_CONVERT | FREF_AS_STRING : FREF_CONVERT;
  dict_ref_set_flags(cell, static_cast<uint16_t>(dict_ref_flags(cell) | mark));
}

// Threaded dispatch: the commonest bytes jump from the end of the previous
// operand straight to their own code, each through its own indirect jump,
// which the processor predicts from that operand's successor instead of
// from one jump shared by every byte of the program. Every other byte goes
// through the switch. The labels are filled in at the first call.
#define DECODE_NEXT()       \
  do {                      \
    b = *pc;                \
    goto* s_dispatch[b];    \
  } while (0)

// The checks after an operand that may have taken cells: damaged code can
// make an operator, function or option take more operands than were pushed
// (the statement ends with the code error), and the guard word may hold an
// error recorded by it.
#define DECODE_AFTER_OPERAND()                                                           \
  do {                                                                                   \
    if (val_stack_underflowed(top)) {                                                    \
      top = g_vstack_base;                                                               \
      err_raise(30);                                                                     \
    }                                                                                    \
    if (guard_tripped()) {                                                               \
      g_vstack_top = top;                                                                \
      g_code_ptr = pc;                                                                   \
      return DECODE_GUARDED;                                                             \
    }                                                                                    \
  } while (0)

bool exec_decode_scalar(int mode) {
  uint8_t* pc = g_code_ptr;
  if (pc == nullptr || pc[0] < 0xC0 || pc[0] > 0xCF || mode == MAIN_LOOP_RUN || mode == MAIN_LOOP_RESUME) return false;
  const uint8_t end = pc[3];
  if (end != 0xEC && end != 0xED && end != 0xEF && end != 0xF0 && end != 0xF1 && end != 0xF2) return false;
  const uint16_t flags = static_cast<uint16_t>(((pc[0] << 8) | pc[1]) & 0xFFE0);
  const uint32_t index = mem_load_be_word(pc + 1) & 0x1FFF;
  // The decoder's own first two tries for a variable, in its order.
  ValueCell* c = push_cached_variable(g_vstack_top, flags, index, mode);
  if (c == nullptr && mode == MAIN_LOOP_EVALUATE_BY_REF && index != 0) c = push_cached_by_ref(g_vstack_top, flags, index);
  if (c == nullptr) return false;
  g_vstack_top = c;
  g_code_ptr = pc + 4;
  g_eval_impure = 0;
  return true;
}

int exec_decode_list(int mode, DecodeState* st) {
  static void* s_dispatch[256];
  if (s_dispatch[0] == nullptr) {
    for (int i = 0; i < 256; ++i) s_dispatch[i] = &&by_switch;
    for (int i = 0x00; i <= 0x4F; ++i) s_dispatch[i] = &&statement;
    s_dispatch[0x36] = s_dispatch[0x37] = &&by_switch;  // GOTO, GOSUB
    s_dispatch[OP_LET] = &&let_statement;
    s_dispatch[OP_RETURN] = &&return_statement;
    for (int i = 0x50; i <= 0x9F; ++i) s_dispatch[i] = &&operator_byte;
    s_dispatch[0x8E] = &&by_switch;
    s_dispatch[0xA0] = &&next_step;
    for (int i = 0xC0; i <= 0xCF; ++i) s_dispatch[i] = &&variable;
    s_dispatch[0xE0] = s_dispatch[0xEB] = &&small_int;
    s_dispatch[0xE8] = s_dispatch[0xE9] = &&word_int;
    s_dispatch[0xEA] = &&decimal;
  }
  uint8_t* pc = g_code_ptr;
  ValueCell* top = g_vstack_top;
  uint8_t b;
  for (;;) {
    DECODE_NEXT();
  by_switch:
    switch (b) {
      case 0x36:
      case 0x37: {  // GOTO, GOSUB in line
        const bool light = pc == st->clean_at && mode == MAIN_LOOP_RUN && g_err_guard == 0 &&
                           exec_inline_goto == exec_inline_goto_run;
        set_stmt(pc, b);
        g_vstack_top = top;
        g_code_ptr = pc + 1;
        uint8_t* next = exec_inline_goto(pc + 1, b);
        if (guard_tripped()) return DECODE_GUARDED;
        if (next == nullptr) {
          g_code_ptr = nullptr;
          if (!light) return DECODE_LINE_DONE;
          sys_pump_after_statement();
          if (!exec_calm()) return DECODE_LINE_DONE | DECODE_LIGHT;
          // The top of the cycle would reset and fetch the branch.
          exec_reset_after_light();
          exec_fetch_branch();
          goto light_next;
        }
        st->impure = true;
        pc = next;
        top = g_vstack_top;
        continue;
      }
      case 0x8D:
      case 0x8F:
      case 0x50 ... 0x8C:
      case 0x90 ... 0x9F: {  // operators, functions, system values
      operator_byte:
        uint16_t slot;
        const uint8_t* op = pc;
        uint8_t* after = pc + 1;
        if (b == 0x8D) {
          uint8_t x = pc[1];
          after = pc + 2;
          if (x < 0x90 || x > 0xE6) {
            g_vstack_top = top;
            err_raise(ERR_NOT_AVAILABLE);
            return DECODE_GUARDED;
          }
          slot = static_cast<uint16_t>(x + TOKEN_EXTENDED_BASE);
        } else {
          slot = static_cast<uint16_t>(b + TOKEN_EXPR_BASE);
        }
        if (mode == MAIN_LOOP_REFERENCES) {
          pc = after;
          if (top < g_vstack_base) top->kind = 0;
          DECODE_NEXT();
        }
        // Operators (relational and arithmetic) take and give cells alone,
        // and so do the commonest functions of numbers and strings.
        if (slot > TOK_OP_LAST && !st->impure && !pure_function(g_token_handlers[slot])) st->impure = true;
        g_vstack_top = top;
        g_code_ptr = after;
        top = g_token_handlers[slot](top);
        pc = g_code_ptr;
        if (pc == nullptr) {
          g_vstack_top = top;
          // Only damaged code makes a function end its line.
          err_raise(30);
          return DECODE_GUARDED;
        }
        if (pc > after + 2 && stmt_has_skip_word(after) && reads_skip_word(op) &&
            stmt_skip_lands_on_operand(after + 2, pc)) {
          // The outcome decided only the operands before the next AND or
          // OR of the other kind: the operand the jump lands on stands in
          // its place, as when no jump is taken.
          ++top;
        }
        g_vstack_top = top;
        if (mode != MAIN_LOOP_EVALUATE_GUARDED) g_opt_err_line_fn = g_opt_erc_fn = 0;
        DECODE_AFTER_OPERAND();
        DECODE_NEXT();
      }
      case 0x00 ... 0x35:
      case 0x38 ... 0x4F:  // statement opcode
      statement:
        set_stmt(pc, b);
        if (b != OP_DIM && b != OP_LET && g_item_resume_opcode == 0) g_item_resume_set = 0;
        ++pc;
        DECODE_NEXT();
      let_statement: {
        set_stmt(pc, OP_LET);
        int end = -1;
        if (exec_predecoded_shape(pc) && mode == MAIN_LOOP_RUN && g_err_guard == 0) {
          // A LET whose list was decoded before runs from its steps.
          end = exec_predecoded_let(pc, top);
        } else if ((pc[1] & 0xF0) == 0xC0 && (pc[4] & 0xF0) == 0xC0 && pc[7] == 0xE3 && mode == MAIN_LOOP_RUN &&
                   g_err_guard == 0) {
          end = append_in_place(pc, top);
        }
        if (end < 0) {
          ++pc;
          DECODE_NEXT();
        }
        if (!(end & DECODE_ASSIGNED) || pc != st->clean_at) return end;
        // A light statement: in a calm session the main loop's steps after
        // it would find nothing to do but the reset and the fetch of the
        // next record (or the next statement after a separator).
        sys_pump_after_statement();
        if (exec_calm() && g_line_no != 0 && exec_pass_light_boundary(end & 0xFF)) goto light_next;
        return end | DECODE_LIGHT;
      }
      return_statement:
        set_stmt(pc, OP_RETURN);
        if (g_item_resume_opcode == 0) g_item_resume_set = 0;
        if (pc == st->clean_at && (pc[1] == 0xF2 || pc[1] == 0xE7) && mode == MAIN_LOOP_RUN && g_err_guard == 0 &&
            exec_calm() && g_token_handlers[OP_RETURN] == verb_return) {
          // A RETURN and nothing else in a calm session, run as the main
          // loop runs it: its handler, the pump, and, when it moved the
          // cursor inside a line, decoding on from there (no reset).
          if (pc[1] == 0xE7) g_stmt_separator_seen = 1;
          g_vstack_top = top;
          g_code_ptr = pc + 2;
          top = verb_return(top);
          g_vstack_top = top;
          sys_pump_after_statement();
          if (!(g_midline_resume && g_stmt_complete && g_trace_full == 0 && exec_calm())) return DECODE_HANDLED;
          g_stmt_complete = 0;
          g_midline_resume = 0;
          g_stmt_separator_seen = 0;
          goto light_next;
        }
        ++pc;
        DECODE_NEXT();
      light_next:
        // The next statement, taken at a boundary the decoder passed itself:
        // it starts clean, as after the reset.
        if (g_line_no != st->seen_line) {
          st->seen_line = g_line_no;
          ++st->line_changes;
        }
        pc = g_code_ptr;
        top = g_vstack_top;
        st->clean_at = pc;
        DECODE_NEXT();
      case 0x8E:  // extended statement opcode
        if (pc[1] == OP_WEND && pc[2] == 0xF2 && pc == st->clean_at && mode == MAIN_LOOP_RUN && g_err_guard == 0 &&
            exec_calm() && g_token_handlers[OP_WEND] == verb_wend) {
          // A WEND ending its line in a calm session, run as the main loop
          // runs it (its handler and the pump); when it went round again on
          // a condition of plain operands, the body starts clean after the
          // light reset (the condition may have left strings on the work
          // area) without leaving the decoder.
          set_stmt(pc, OP_WEND);
          if (g_item_resume_opcode == 0) g_item_resume_set = 0;
          g_vstack_top = top;
          g_code_ptr = pc + 3;
          top = verb_wend(top);
          g_vstack_top = top;
          sys_pump_after_statement();
          if (!(g_midline_resume && g_stmt_complete && g_trace_full == 0 && g_eval_impure == 0 &&
                g_round_skipped == 0 && exec_calm())) {
            return DECODE_HANDLED;
          }
          g_stmt_complete = 0;
          g_midline_resume = 0;
          exec_reset_after_light();
          exec_light_merge();
          goto light_next;
        }
        set_stmt(pc, pc[1]);
        if (pc[1] != OP_DIM && pc[1] != OP_LET && g_item_resume_opcode == 0) g_item_resume_set = 0;
        pc += 2;
        if (g_stmt_opcode == OP_NOOP) {
          if (*pc == 0xE3) pc += 2 + pc[1];
          else if (*pc == 0xE4) pc += 3 + mem_load_be_word(pc + 1);
        }
        continue;
      case 0xA0: {  // the one-byte NEXT
      next_step:
        // A loop made of one-byte NEXT steps never leaves the decoder, so
        // the pump runs here too: the step returns 0 when an ESCAPE waits.
        sys_pump_after_statement();
        g_vstack_top = top;
        if (mode == MAIN_LOOP_RUN) {
          uint8_t* body = next_step_looping(pc + 1);
          if (body != nullptr) {
            // The step moved only the cursor and the loop variable.
            if (pc == st->clean_at) st->clean_at = body;
            pc = body;
            DECODE_NEXT();
          }
        }
        g_code_ptr = pc + 1;
        st->impure = true;
        int more = exec_next_step(top);
        if (guard_tripped()) return DECODE_GUARDED;
        if (more == 0) {
          g_code_ptr = nullptr;
          return DECODE_LINE_DONE;
        }
        pc = g_code_ptr;
        top = g_vstack_top;
        DECODE_NEXT();
      }
      case 0xA1: {  // label index
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        val_set_int(c, -static_cast<int32_t>(mem_load_be_word(pc + 1)));
        top = c;
        pc += 3;
        continue;
      }
      case 0xA2: {  // reference, neither bound nor resolved
        uint16_t flags = static_cast<uint16_t>(mem_load_be_word(pc + 1) & 0xFFE0);
        uint8_t* entry = exec_ref_entry(mem_load_be_word(pc + 2) & 0x1FFF);
        uint16_t slot = 0;
        if (entry != nullptr) std::memcpy(&slot, entry, 2);
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        var_make_ref(c, flags, slot);
        top = c;
        pc += 4;
        break;
      }
      case 0xA3:
      case 0xA4: {  // references bound and resolved with binding kind 1
        uint16_t flags;
        uint32_t index;
        if (b == 0xA3) {
          flags = (pc[1] & 2) ? 0xCA00 : 0xC800;
          index = mem_load_be_word(pc + 2);
        } else {
          flags = static_cast<uint16_t>(mem_load_be_word(pc + 1) & 0xFFE0);
          index = mem_load_be_word(pc + 2) & 0x1FFF;
        }
        pc += 4;
        top = decode_variable(top, flags, index, mode, true);
        g_vstack_top = top;
        break;
      }
      case 0xA5: g_stmt_opcode = OP_ARRAY_PART; ++pc; continue;
      case 0xA6:
        st->impure = true;
        exec_decode_occurrence();
        ++pc;
        continue;
      case 0xA7: ++pc; continue;
      case 0xA8 ... 0xAF: {  // data-dictionary references
        st->impure = true;
        g_vstack_top = top;
        uint32_t used = 0;
        top = exec_decode_dict_ref(top, pc, mode, &st->deferred_dict_error, &used);
        g_vstack_top = top;
        if (guard_tripped()) return DECODE_GUARDED;
        pc += used;
        break;
      }
      case 0xB0 ... 0xBF: {  // option clauses
        st->impure = true;
        bool ends = false;
        g_vstack_top = top;
        const uint8_t* opt_pc = pc;
        top = exec_decode_option(top, &opt_pc, &st->pending_option_error, &ends);
        pc += opt_pc - pc;
        g_vstack_top = top;
        if (ends) {
          g_code_ptr = pc;
          return 0xB6;
        }
        continue;
      }
      case 0xC0 ... 0xCF: {  // variable reference
      variable:
        uint16_t flags = static_cast<uint16_t>(((b << 8) | pc[1]) & 0xFFE0);
        uint32_t index = mem_load_be_word(pc + 1) & 0x1FFF;
        pc += 3;
        if (*pc == BYTE_LEN && (flags & (REF_STRING | REF_BYREF | REF_SUBS_MASK | REF_SUBSTR_MASK)) == REF_STRING) {
          ValueCell* c = push_cached_length(top, index, mode);
          if (c != nullptr) {
            // As after any function (LEN( itself raises nothing here).
            ++pc;
            if (mode != MAIN_LOOP_EVALUATE_GUARDED) g_opt_err_line_fn = g_opt_erc_fn = 0;
            top = c;
            DECODE_NEXT();
          }
        }
        ValueCell* c = push_cached_variable(top, flags, index, mode);
        if (c != nullptr) {
          top = c;
          DECODE_NEXT();  // a pushed cell needs neither the stack nor the guard check
        }
        top = decode_variable(top, flags, index, mode, false);
        g_vstack_top = top;
        break;
      }
      case 0xD0 ... 0xDF: ++pc; continue;
      case 0xE0: {
      small_int:
        // A line number (0xE0 and 16 bits) or a byte (0xEB and 8 bits).
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        if (b == 0xE0) {
          val_set_int(c, static_cast<int32_t>(mem_load_be_word(pc + 1)));
          pc += 3;
        } else {
          val_set_int(c, pc[1]);
          pc += 2;
        }
        top = c;
        DECODE_NEXT();
      }
      case 0xE1: {  // channel marker
        st->impure = true;
        ++pc;
        if (g_stmt_opcode == STMT_DUMP && top < g_vstack_base && top->kind == VALUE_REF) break;
        int32_t max = g_ooio_depth != 0 ? 65535 : 32767;
        if (top >= g_vstack_base || top->kind != VALUE_INT || val_int(top) < 0 || val_int(top) > max) {
          g_vstack_top = top;
          err_raise(41);
          if (top < g_vstack_base) ++top;
          break;
        }
        g_channel_no = static_cast<uint16_t>(val_int(top));
        ++top;
        break;
      }
      case 0xE2: {  // a skip block reached in sequence
        // The ELSE part after a THEN part that ended with its statement:
        // when the THEN part passed a light boundary, skipping to the line's
        // end is one more (nothing runs).
        const bool light = pc == st->clean_at && mode == MAIN_LOOP_RUN && g_err_guard == 0;
        uint32_t len;
        bool to_end;
        if (pc[1] == 0xEB) {
          len = pc[2];
          to_end = len == 0;
          pc += 3;
        } else {
          len = mem_load_be_dword(pc + 2) & 0xFFFF;
          to_end = len == 0;
          pc += 6;
        }
        if (!to_end) {
          pc += len;
          while (*pc == 0xF8) ++pc;
          if (*pc == 0xE7) ++pc;
          if (*pc != 0xF2) continue;
        }
        g_vstack_top = top;
        g_code_ptr = nullptr;
        if (!light) return DECODE_LINE_DONE;
        sys_pump_after_statement();
        if (!(exec_calm() && g_line_no != 0 && g_line_offset != 0 && g_branch_pending == 0)) {
          return DECODE_LINE_DONE | DECODE_LIGHT;
        }
        exec_reset_after_light();
        exec_take_next_record();
        goto light_next;
      }
      case 0xE3:
      case 0xE5:
        g_vstack_top = top;
        top = push_string(top, pc + 2, pc[1]);
        g_vstack_top = top;
        pc += 2 + pc[1];
        break;
      case 0xE4:
      case 0xE6: {
        uint32_t n = mem_load_be_word(pc + 1);
        g_vstack_top = top;
        top = push_string(top, pc + 3, n);
        g_vstack_top = top;
        pc += 3 + n;
        break;
      }
      case 0xE7:
      case 0xF4:
        g_stmt_separator_seen = 1;
        g_vstack_top = top;
        g_code_ptr = pc + 1;
        if (b == 0xE7 && (g_stmt_opcode == OP_IF || g_stmt_opcode == OP_IF_PLAIN) && !st->impure &&
            mode == MAIN_LOOP_RUN && g_err_guard == 0 && g_line_no != 0 &&
            st->clean_at == g_cur_program + g_line_offset + g_stmt_offset &&
            g_token_handlers[g_stmt_opcode] == verb_if && exec_calm()) {
          // An IF on plain operands that followed the reset, in a calm
          // session: its handler and the pump as the main loop runs them,
          // then the light reset, and its THEN part, its ELSE part or the
          // next line taken without leaving the decoder.
          top = verb_if(top);
          g_vstack_top = top;
          if (val_stack_underflowed(top)) err_raise(30);  // damaged code
          sys_pump_after_statement();
          if (!exec_calm()) return DECODE_HANDLED_IF;
          exec_reset_after_light();
          if (g_code_ptr == nullptr) exec_fetch_branch();
          goto light_next;
        }
        return b;
      case 0xE8:
      case 0xE9: {
      word_int:
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        val_set_int(c, static_cast<int32_t>(mem_load_be_dword(pc + 1)));
        if (b == 0xE9 && c->low != 0) c->kind = VALUE_HUNDREDTHS;
        top = c;
        pc += 5;
        DECODE_NEXT();
      }
      case 0xEA: {
      decimal:
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        c->kind = VALUE_DECIMAL;
        c->exponent = static_cast<int8_t>(pc[1]);
        c->high = static_cast<uint16_t>(mem_load_be_word(pc + 2));
        c->low = mem_load_be_dword(pc + 4);
        top = c;
        pc += 8;
        DECODE_NEXT();
      }
      case 0xEB:
        goto small_int;
      case 0xEC:
      case 0xED:
      case 0xEF:
      case 0xF0:
      case 0xF1:
      case 0xF2:
        g_vstack_top = top;
        g_code_ptr = pc + 1;
        return b;
      case 0xEE: {  // mnemonic constant
        uint8_t buf[2 + 31];
        uint32_t n;
        buf[0] = ESC;
        if (pc[1] < 0x20) {
          n = pc[1];
          buf[1] = static_cast<uint8_t>(n);
          std::memcpy(buf + 2, pc + 2, n);
          pc += 2 + n;
          n += 2;
        } else {
          buf[1] = pc[1];
          buf[2] = pc[2];
          pc += 3;
          n = 3;
        }
        g_vstack_top = top;
        top = push_string(top, buf, n);
        g_vstack_top = top;
        break;
      }
      case 0xF3:  // a line that did not compile
        g_vstack_top = top;
        err_raise(static_cast<int8_t>(pc[1]));
        return DECODE_GUARDED;
      case 0xF5:  // the rest of the line is not executed
        g_vstack_top = top;
        g_code_ptr = nullptr;
        if (g_step_mode) g_enter_console = 1;
        return DECODE_LINE_DONE;
      case 0xF6:
      case 0xF7: {  // @( positions
        uint8_t buf[2 + 3 + 3];
        int n = 2;
        buf[0] = ESC;
        ValueCell* cell = top;
        int32_t col, row = 0;
        bool ok;
        if (b == 0xF6) {
          buf[1] = 0x01;
          ok = top < g_vstack_base && column_value(top, 65000, &col);
        } else {
          buf[1] = 0x02;
          cell = top + 1;
          ok = top + 1 < g_vstack_base && top->kind == VALUE_INT && val_int(top) >= 0 &&
               val_int(top) <= 1000 && column_value(top + 1, 1000, &col);
          if (ok) row = val_int(top);
        }
        ++pc;
        if (!ok) {
          g_vstack_top = top;
          err_raise(41);
          top = b == 0xF6 ? top : top + 1;
          if (top < g_vstack_base) val_set_int(top, 0);
          break;
        }
        if (col < 0) drop_letter(cell);
        n += exec_encode_position(col, buf + n);
        if (b == 0xF7) n += exec_encode_position(row, buf + n);
        g_vstack_top = cell + 1;
        val_set_string(cell, buf, static_cast<uint32_t>(n));
        top = cell;
        g_vstack_top = top;
        break;
      }
      case 0xF8:
        ++pc;
        if (mode == MAIN_LOOP_EVALUATE && g_stmt_opcode == OP_ENTER) {
          g_vstack_top = top;
          g_code_ptr = pc;
          return 0xF8;
        }
        continue;
      case 0xF9:
      case 0xFA:
      case 0xFB: ++pc; continue;
      case 0xFC:
      case 0xFD:
      case 0xFE: {
        ValueCell* c = push(top);
        if (c == nullptr) return DECODE_GUARDED;
        val_set_int(c, 0);
        c->kind = VALUE_MARKER;
        c->low = b;
        top = c;
        ++pc;
        break;
      }
      default:  // 0xFF
        g_vstack_top = top;
        err_raise(ERR_NOT_AVAILABLE);
        return DECODE_GUARDED;
    }
    // (Constants skip these checks: a push cannot underflow, and one that
    // failed has returned already.)
    DECODE_AFTER_OPERAND();
  }
}

#undef DECODE_NEXT
#undef DECODE_AFTER_OPERAND

// Cursor-position encodings: one byte below 255, else 0xFF and 16 bits;
// a letter 0xFF 0x80 and its magnitude.
int exec_encode_position(int32_t v, uint8_t* out) {
  if (v < 0) {
    out[0] = 0xFF;
    out[1] = 0x80;
    out[2] = static_cast<uint8_t>(-v);
    return 3;
  }
  if (v < 255) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  out[0] = 0xFF;
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  return 3;
}
