// CALL levels: entry with the caller's arguments, ENTER, and the return.
#include "interpreter/call_level.h"

#include <cstring>

#include "interpreter/control_stack.h"
#include "interpreter/cycle_light.h"
#include "interpreter/decode.h"
#include "interpreter/main_loop.h"
#include "interpreter/ooio_call.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/let.h"
#include "interpreter/trace.h"
#include "interpreter/var_link.h"
#include "interpreter/var_store.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/syntax.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/values.h"

std::vector<CallLevel> g_call_levels;

namespace {

constexpr uint8_t CODE_ERR_VALUE = 0x93, CODE_EQUAL = 0x54;
constexpr uint8_t OP_CALL = 0x05, OP_ENTER = 0x06, OP_EXIT = 0x07, OP_END = 0x34;
constexpr uint8_t ARG_REF = 0xF0, ARG_EXPR = 0xF1, EOL = 0xF2, NEXT_STMT = 0xE7, NEXT_STMT2 = 0xF4;
constexpr uint8_t CODE_INT_REF = 0xA3, CODE_INT_REF_FLAGS = 0xA4;
constexpr uint16_t REF_FORM_MASK = REF_SUBS_MASK | REF_SUBSTR_MASK;
constexpr uint16_t REF_WHOLE_ARRAY = 0x0060;  // substring form 3
// Room for the arguments of most CALLs taken at once rather than by the
// vector's doublings.
constexpr size_t CALL_ARGS_RESERVED = 8;

std::vector<CallArg> s_pending_args;
// The argument vector of the last level that returned, kept with its room
// for the next CALL, so that a CALL in a loop allocates none.
std::vector<CallArg> s_spare_args;

bool is_end(uint8_t b) { return b == EOL || b == NEXT_STMT || b == NEXT_STMT2; }
bool is_arg_end(uint8_t b) { return is_end(b) || b == ARG_REF || b == ARG_EXPR; }

// A reference written alone: [0xA3|0xA4] class b1 b2. Sets its flags, its
// reference index, whether it names an integer variable, and its length.
struct PlainRef {
  uint16_t flags;
  uint32_t index;
  uint8_t int_name;
  uint32_t length;
};
// Read for every argument and parameter of every CALL: inlined into its
// callers.
__attribute__((always_inline)) inline bool read_plain_ref(const uint8_t* p, PlainRef* out) {
  const uint8_t* q = p;
  out->int_name = 0;
  if (*q == CODE_INT_REF || *q == CODE_INT_REF_FLAGS) {
    out->int_name = 1;
    ++q;
  }
  if (*q < 0xC8 || *q > 0xCF) return false;
  if (p[0] == CODE_INT_REF) {
    // 0xA3 b1 b2 b3: a plain integer name, entry b2 b3.
    out->flags = (q[0] & 0x02) ? 0xCA00 : 0xC800;
    out->index = static_cast<uint32_t>(q[1] << 8 | q[2]);
  } else {
    out->flags = static_cast<uint16_t>((q[0] << 8 | q[1]) & 0xFFE0);
    out->index = stmt_var_number(q);
  }
  out->length = static_cast<uint32_t>(q + 3 - p);
  return true;
}
bool plain_form(uint16_t flags) { return (flags & REF_FORM_MASK) == 0; }
bool whole_array(uint16_t flags) { return (flags & REF_SUBSTR_MASK) == REF_WHOLE_ARRAY; }

// The reference-table entry of reference `index` of `record` and its name.
uint8_t* ref_entry(uint8_t* record, uint32_t index) {
  ProgramHeader* h = prog_header(record);
  if (index == 0 || index > h->var_refs_count || h->var_refs_offset == 0) return nullptr;
  return record + h->var_refs_offset + 4 * (index - 1);
}
const uint8_t* ref_name(uint8_t* record, const uint8_t* entry, uint32_t* len) {
  ProgramHeader* h = prog_header(record);
  uint16_t off;
  std::memcpy(&off, entry + 2, 2);
  const uint8_t* n = record + h->var_names_offset + off;
  *len = n[0];
  return n + 1;
}
uint16_t entry_slot(const uint8_t* entry) {
  uint16_t s;
  std::memcpy(&s, entry, 2);
  return s;
}
void set_entry_slot(uint8_t* entry, uint16_t s) { prog_set_ref_slot(entry, s); }

// bind_ref for reference `index` whose entry `entry` is known to be unbound.
uint16_t bind_unbound(uint8_t* entry, uint32_t index, uint16_t flags, uint8_t int_name) {
  uint32_t len;
  const uint8_t* name = ref_name(g_cur_program, entry, &len);
  const bool int_only = int_name || (len > 0 && name[len - 1] == '%');
  const uint16_t slot = var_bind_name(name, len, flags, int_only ? 1 : 0);
  if (slot == 0) return 0;
  if ((flags & REF_SUBS_MASK) != 0) {
    const uint16_t type = (flags & REF_STRING) ? VAR_STR_ARRAY : VAR_NUM_ARRAY;
    g_var_alloc_block_size = VA_DATA;
    if (var_create_block(slot, type, 0, int_only ? 1 : 0) == 0) return 0;
  }
  entry = ref_entry(g_cur_program, index);  // the record may have moved
  if (entry != nullptr) set_entry_slot(entry, slot);
  return slot;
}

// Binds reference `index` of the current program to a slot of the current
// level, creating the variable; an array name gets an empty, undimensioned
// array.
uint16_t bind_ref(uint32_t index, uint16_t flags, uint8_t int_name) {
  uint8_t* entry = ref_entry(g_cur_program, index);
  if (entry == nullptr) {
    err_raise(30);
    return 0;
  }
  const uint16_t slot = entry_slot(entry) & 0x7FFF;
  if (slot != 0) return slot;
  return bind_unbound(entry, index, flags, int_name);
}

void clear_refs(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  if (h->var_refs_offset == 0) return;
  uint8_t* e = record + h->var_refs_offset;
  for (uint32_t i = 0; i < h->var_refs_count; ++i, e += 4) std::memset(e, 0, 2);
  // prog_set_ref_slot's writes, with one move of the epoch.
  mem_bump_epoch();
}

// The OOIO call array belongs to the session: a called program reaches it
// as the global string array ]OOIO$[ ] (no name of the language can
// begin with '_').
constexpr uint16_t OOIO_ARRAY_SLOT = 5;
constexpr uint16_t OOIO_NUMBERS_SLOT = 6;
// Every reference of a program entered afresh unbound, but the names of
// the session's own arrays, in one pass over the reference table.
void unbind_refs_but_system_names(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  if (h->var_refs_offset == 0) return;
  uint8_t* e = record + h->var_refs_offset;
  const uint8_t* names = record + h->var_names_offset;
  for (uint32_t i = 0; i < h->var_refs_count; ++i, e += 4) {
    uint16_t off;
    std::memcpy(&off, e + 2, 2);
    const uint8_t* n = names + off;
    uint16_t slot = 0;
    if (n[0] == 7 && std::memcmp(n + 1, "]OOIO$[", 7) == 0) slot = OOIO_ARRAY_SLOT;
    // A link program answers through ]FSM$[ ].
    if (n[0] == 6 && std::memcmp(n + 1, "]FSM$[", 6) == 0) slot = VAR_FSM_SLOT;
    std::memcpy(e, &slot, 2);
  }
  // The writes above are prog_set_ref_slot's, with one move of the epoch.
  mem_bump_epoch();
}

bool global_name(uint8_t* record, uint32_t index) {
  uint8_t* e = ref_entry(record, index);
  if (e == nullptr) return false;
  uint32_t len;
  const uint8_t* n = ref_name(record, e, &len);
  return len > 0 && n[0] == ']';
}

// Evaluates one operand list at g_code_ptr (up to its end byte) and
// returns the number of values it left.
int eval_operand(int mode) {
  ValueCell* before = g_vstack_top;
  exec_main_loop(mode);
  return static_cast<int>(before - g_vstack_top);
}

void store_value(CallArg* a, const ValueCell* v) {
  if ((v->kind & 0xE0) == VALUE_STRING) {
    a->is_string = 1;
    a->text.assign(reinterpret_cast<const char*>(val_string_bytes(v)), val_string_len(v));
  } else {
    a->number = *v;
  }
}

// An argument marked as a reference that is not a plain name: the element
// or substring reference is left unresolved on top of its operands, so that
// its position can be kept for the copy-back. False when the list left no
// value (option clauses only).
bool take_reference_argument(CallArg* a, ValueCell* top) {
  const int n = eval_operand(MAIN_LOOP_EVALUATE);
  if (n == 0) return false;
  ValueCell* v = g_vstack_top;
  if (v->kind == VALUE_REF) {
    const uint16_t flags = var_ref_flags(v);
    const int nsubs = (flags >> 7) & 3;
    const int form = (flags >> 5) & 3;
    const int nsubstr = form == 3 ? 0 : form;
    const bool substring = nsubstr != 0;
    bool linked = n == 1 + nsubs + nsubstr && form != 3 && (nsubs != 0 || substring);
    // A substring passes by value unless its name is global.
    if (linked && substring) {
      // The name is found through the slot: the reference cell has no index.
      linked = false;
      const uint16_t slot = var_ref_slot(v);
      ProgramHeader* h = prog_header(g_cur_program);
      for (uint32_t i = 1; i <= h->var_refs_count && !linked; ++i) {
        uint8_t* e = ref_entry(g_cur_program, i);
        if ((entry_slot(e) & 0x7FFF) == slot && global_name(g_cur_program, i)) linked = true;
      }
    }
    if (linked) {
      a->kind = CALL_ARG_LINKED;
      a->ref_flags = flags;
      a->slot = var_ref_slot(v);
      a->is_string = (flags & REF_STRING) ? 1 : 0;
      a->operand_count = static_cast<uint8_t>(nsubs + nsubstr);
      // Operands lie below the reference: the first subscript deepest.
      for (int k = 0; k < a->operand_count; ++k) {
        const ValueCell* c = v + a->operand_count - k;
        a->operands[k] = c->kind == VALUE_INT ? val_int(c) : 0;
      }
    }
    v = g_vstack_top = var_resolve_ref(v);
  }
  store_value(a, v);
  g_vstack_top = top;
  return true;
}

// Takes a slot of the current level for a block of the level's own (links,
// saved reference slots).
uint16_t take_level_slot() {
  uint32_t s = var_level_free_head();
  if (s != 0) {
    var_set_level_free_head(var_slot_entry(s));
    var_set_slot_entry(s, 0);
    return static_cast<uint16_t>(s);
  }
  return var_new_slot();
}

// The slots of the current level that are on its free-slot chain: their
// table entries hold chain links, not blocks.
std::vector<bool> level_free_slots(uint32_t first, uint32_t count) {
  uint32_t s = var_level_free_head();
  // Most levels free no slot before they end: nothing to mark.
  if (s == 0) return {};
  std::vector<bool> free(count > first ? count - first : 0, false);
  for (uint32_t guard = 0; s != 0 && guard <= count; ++guard) {
    if (s < first || s >= count || s > var_highest_slot()) break;
    free[s - first] = true;
    s = var_slot_entry(s);
  }
  return free;
}

// Pushes a cell below g_vstack_top; false when the stack is full.
ValueCell* push_cell() {
  if (g_vstack_top - 1 < g_vstack_limit) return nullptr;
  return --g_vstack_top;
}

// Copies the value of the called program's parameter that link block `b`
// names into the caller's element or substring it records. Errors are
// guarded and returned: the return completes first, then raises them.
int copy_back(uint8_t* callee, uint32_t b) {
  const uint16_t param = var_u16(b + VEL_PARAM);
  if (param == 0) return 0;
  ValueCell* const saved_top = g_vstack_top;
  const uint32_t saved_str = g_strarea_top;
  const uint16_t flags = var_u16(b + VEL_FLAGS);
  const uint16_t count = var_u16(b + VEL_COUNT);
  const uint16_t target = var_u16(b + VEL_SLOT);
  int error = 0;
  {
    ErrGuard guard;
    bool ok = true;
    for (uint16_t k = 0; k < count && ok; ++k) {
      ValueCell* c = push_cell();
      if (c == nullptr) ok = false;
      else val_set_int(c, static_cast<int32_t>(var_u32(b + VEL_OPERANDS + 4 * k)));
    }
    ValueCell* ref = ok ? push_cell() : nullptr;
    ValueCell* value = ref != nullptr ? push_cell() : nullptr;
    if (value == nullptr) {
      err_raise(33);
    } else {
      var_make_ref(ref, flags, target);
      uint8_t* e = ref_entry(callee, param);
      const uint16_t ps = e != nullptr ? entry_slot(e) & 0x7FFF : 0;
      const uint32_t pb = ps != 0 && ps <= var_highest_slot() ? var_slot_entry(ps) : 0;
      const bool string = (flags & REF_STRING) != 0;
      if (pb == 0) {
        // A parameter the called program never bound.
        if (string) val_set_string(value, nullptr, 0);
        else val_set_int(value, 0);
      } else {
        var_make_ref(value, string ? REF_STRING : 0, ps);
        value = var_resolve_ref(value);
      }
      if (!guard.failed()) verb_let(value);
    }
    if (guard.failed()) error = guard.result();
  }
  g_vstack_top = saved_top;
  g_strarea_top = saved_str;
  return error;
}

// Frees every variable block of the current level (its saved reference
// slots and links too); slots are not put back on a chain, the level goes.
// `chained` marks the level's free slots (level_free_slots, taken before
// the head was cleared): their entries hold the next free slot's number,
// not a block.
void free_level_slots(const std::vector<bool>& chained) {
  const uint32_t first = ctl_u16(g_cur_call_level + CTL_CALL_FIRST_SLOT);
  const uint32_t count = ctl_u32(g_cur_call_level + CTL_CALL_SLOT_COUNT);
  var_set_level_free_head(0);
  for (uint32_t s = count; s-- > first;) {
    // A slot made after the marks were taken holds a block.
    const bool on_chain = s - first < chained.size() && chained[s - first];
    if (s > var_highest_slot() || on_chain) continue;
    if (var_slot_entry(s) == 0) continue;
    var_free_level_block(static_cast<uint16_t>(s));
  }
}

int first_line_of(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  return prog_record_line(record + h->first_line_offset);
}

WorkspaceNode* node_of(const uint8_t* record) {
  for (WorkspaceNode* n = g_workspace_list; n != nullptr; n = n->next) {
    if (n->block == record) return n;
  }
  return nullptr;
}

void call_return_hook(int error) { exec_call_return_level(0, error); }
void end_called_hook(uint8_t op, int error) { exec_call_return_level(op, error); }
void enter_hook() { exec_enter_bind(); }

}  // namespace

uint8_t* exec_caller_record(const CallLevel& lv) {
  if (lv.caller_node != nullptr) return lv.caller_node->block;
  if (lv.caller_is_work) return g_console_program;
  return lv.caller_record;
}

// ---- CALL ------------------------------------------------------------------------

namespace {

// A called program that begins with ENTER and its parameters takes them
// at once, the CALL passing the statement boundary between them itself
// where nothing waits there (exec_pass_call_boundary): the ENTER then runs
// as the cycle would run it, with the cursor on its statement. False, with
// nothing done, when the cycle is to take the boundary.
bool enter_at_once(const CallLevel& lv) {
  if (lv.ooio_call || lv.console_mode || lv.return_line == 0 || lv.args.empty() || lv.node == nullptr ||
      g_cur_program != lv.node->block || g_next_stmt_offset != 0) {
    return false;
  }
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->first_line_offset == 0) return false;
  const uint8_t* rec = g_cur_program + h->first_line_offset;
  uint32_t at = exec_record_header(rec);
  if (rec[at] >= 0xB0 && rec[at] != 0xF3) ++at;
  if (rec[at] != OP_ENTER || rec[at + 1] != ARG_REF || exec_record_line(rec) != g_next_line_no) return false;
  if (!exec_pass_call_boundary()) return false;
  // The decoder's part of the statement: its opcode, and the cursor at
  // its first parameter.
  g_stmt_opcode = OP_ENTER;
  if (g_item_resume_opcode == 0) g_item_resume_set = 0;
  g_code_ptr += 2;
  exec_enter_params();
  return true;
}

ValueCell* call_statement(ValueCell* top) {
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  // The name cell stays on the stack while the arguments are evaluated.
  std::vector<CallArg> args = std::move(s_spare_args);
  s_spare_args.clear();
  args.clear();
  args.reserve(CALL_ARGS_RESERVED);
  uint8_t* p = g_code_ptr;
  uint8_t end = p == nullptr ? EOL : p[-1];
  while (p != nullptr && (end == ARG_REF || end == ARG_EXPR)) {
    // Each argument is made in its place in the vector.
    PlainRef r{};
    if (end == ARG_REF && read_plain_ref(p, &r) && is_arg_end(p[r.length]) &&
        (plain_form(r.flags) || whole_array(r.flags))) {
      // A plain name or a whole array: the parameter will share its slot.
      CallArg& a = args.emplace_back();
      a.kind = CALL_ARG_SHARED;
      a.is_string = (r.flags & REF_STRING) ? 1 : 0;
      a.int_name = r.int_name;
      a.ref_flags = r.flags;
      a.slot = bind_ref(r.index, r.flags, r.int_name);
      p += r.length;
      end = *p++;
      continue;
    }
    if (end == ARG_EXPR && *p == CODE_ERR_VALUE) {
      // ",ERR=line": the compiler keeps the clause as the relation ERR=n
      // behind the arguments; the CALL takes it as its error branch.
      uint8_t* q = p + 1;
      int32_t line = -1;
      if (q[0] == 0xA1 && q[3] == CODE_EQUAL) {
        line = -(q[1] << 8 | q[2]);
        q += 4;
      } else {
        long n = stmt_operand_length(q, q + 16, READER_DECODER);
        if (n >= 0 && q[1 + n] == CODE_EQUAL && is_end(q[2 + n])) {
          uint8_t tmp[24];
          std::memcpy(tmp, q, static_cast<size_t>(n) + 1);
          tmp[n + 1] = EOL;
          g_code_ptr = tmp;
          g_vstack_top = top;
          if (eval_operand(MAIN_LOOP_EVALUATE_BY_REF) == 1 && g_vstack_top->kind == VALUE_INT) {
            line = val_int(g_vstack_top);
          }
          g_vstack_top = top;
          q += n + 2;
        }
      }
      if (line != -1 && is_end(*q)) {
        g_opt_err_line = line;
        p = q + 1;
        end = *q;
        continue;
      }
    }
    g_code_ptr = p;
    g_vstack_top = top;
    if (end == ARG_REF) {
      const bool taken = take_reference_argument(&args.emplace_back(), top);
      p = g_code_ptr;
      end = p[-1];
      if (!taken) args.pop_back();
      continue;
    }
    int n = eval_operand(MAIN_LOOP_EVALUATE_BY_REF);
    p = g_code_ptr;
    end = p[-1];
    if (n == 0) continue;  // option clauses only
    ValueCell* v = g_vstack_top;
    if (v->kind == VALUE_REF) v = g_vstack_top = var_resolve_ref(v);
    store_value(&args.emplace_back(), v);
    g_vstack_top = top;
  }
  g_code_ptr = p;
  const int32_t ret_offset =
      (p == nullptr || end == EOL || g_line_offset == 0) ? -1
                                                          : static_cast<int32_t>(p - (g_cur_program + g_line_offset));
  // The arguments belong to this CALL only: a load that fails must not
  // leave them to the next program entered (the exception program).
  struct PendingArgs {
    ~PendingArgs() { s_pending_args.clear(); }
  } pending;
  s_pending_args = std::move(args);
  if (g_call_levels.capacity() < CALL_LEVELS_INITIAL) g_call_levels.reserve(CALL_LEVELS_INITIAL);
  ValueCell* r = prog_load_program(top);
  if (!g_call_levels.empty() && g_call_levels.back().in_use == 2) {
    CallLevel& lv = g_call_levels.back();
    lv.in_use = 1;
    lv.return_stmt_offset = ret_offset;
    if (enter_at_once(lv)) return g_vstack_base;
  }
  return r;
}

}  // namespace

ValueCell* verb_call(ValueCell* top) {
  // The CALL of a method program that fails before its level exists (no
  // program "OOIO", no level left) abandons the method's operation: the
  // post-action must not outlive the statement, nor the call context. (A
  // handler, unlike a guard object, costs nothing on the road that works.)
  try {
    return call_statement(top);
  } catch (...) {
    if (g_post_action == POST_CALL_OOIO) {
      g_post_action = POST_NONE;
      exec_ooio_abandon();
    }
    throw;
  }
}

int exec_call_bind_args(WorkspaceNode* node) {
  if (node->active_calls >= CALL_ACTIVATIONS_MAX) return 2;
  if (g_call_levels.empty()) g_call_levels.resize(1);  // entry 0: the main program
  if (g_call_levels.size() == g_call_levels.capacity()) {
    g_call_levels.reserve(g_call_levels.size() + CALL_LEVELS_GROWTH);
  }
  const uint32_t caller_frame = g_cur_call_level;
  const uint32_t slots = var_level_slot_count();
  const uint32_t f = exec_push_control_frame(CTL_CALL);
  if (f == 0) return 2;
  ctl_set_u32(f + CTL_CALL_CALLER, caller_frame);
  ctl_set_u16(f + CTL_CALL_FIRST_SLOT, static_cast<uint16_t>(slots));
  ctl_set_u32(f + CTL_CALL_SLOT_COUNT, slots);
  ctl_set_u32(f + CTL_CALL_FREE_HEAD, 0);
  g_cur_call_level = f;

  // A recursive activation keeps the outer activation's bindings in a
  // saved-slots block on a slot of the new level.
  uint8_t* rec = node->block;
  ProgramHeader* h = prog_header(rec);
  int32_t saved_mark = 0;
  if (node->active_calls > 0 && h->var_refs_offset != 0 && h->var_refs_count != 0) {
    uint32_t b = 0;
    uint16_t slot = 0;
    {
      ErrGuard guard;
      slot = take_level_slot();
      if (!guard.failed() && slot != 0) b = var_create_block(slot, VAR_SAVED_SLOTS, h->var_refs_count);
      if (guard.failed() || g_var_alloc_mode == VAR_RELEASE) b = 0;
    }
    if (b == 0) {
      g_cur_call_level = caller_frame;
      exec_pop_control_frame();
      return 2;
    }
    for (uint32_t i = 0; i < h->var_refs_count; ++i) {
      var_set_u16(b + VSS_SLOTS + 2 * i, entry_slot(rec + h->var_refs_offset + 4 * i));
    }
    saved_mark = node->block == g_cur_program ? slot : -static_cast<int32_t>(slot);
  }
  ctl_set_u32(caller_frame + CTL_CALL_CALLEE, f);

  // Made in place: the room for it was reserved above.
  CallLevel& lv = g_call_levels.emplace_back(CallLevel::Unfilled{});
  lv.node = node;
  lv.caller_node = node_of(g_cur_program);
  lv.caller_is_work = lv.caller_node == nullptr && g_cur_program == g_console_program;
  lv.caller_record = lv.caller_node == nullptr && !lv.caller_is_work ? g_cur_program : nullptr;
  lv.return_line = g_line_no;
  lv.return_stmt_offset = -1;
  lv.caller_frame = caller_frame;
  lv.saved_slots_mark = saved_mark;
  lv.seterr_line = g_seterr_line;
  lv.seterr_off = g_seterr_off;
  lv.setesc_line = g_setesc_line;
  lv.seterc = static_cast<int32_t>(g_seterc_value);
  lv.err_line = g_opt_err_line;
  lv.err_line_fn = g_opt_err_line_fn;
  lv.erc_stmt = g_opt_erc_stmt;
  lv.erc_fn = g_opt_erc_fn;
  lv.failing_line = g_failing_line;
  lv.failing_stmt = g_failing_stmt_offset;
  lv.failing_opcode = g_failing_opcode;
  lv.precision = g_precision;
  lv.console_mode = g_console_mode;
  lv.console_next_line = g_next_line_no;
  lv.console_next_offset = g_next_stmt_offset;
  lv.caller_in_call = g_in_called_program;
  lv.rerun_mark = g_rerun_statement;
  lv.nested_run = g_nested_run_state == 1 ? 1 : 0;
  lv.ooio_call = g_post_action == POST_CALL_OOIO ? 1 : 0;
  lv.has_links = 0;
  // A method that reads must not disturb the statement it interrupted.
  lv.items_done = exec_io_items_exchange(0);
  lv.shares_variables = 0;
  lv.trace_saved = 0;
  lv.trace = TraceState{};
  lv.in_use = 2;  // the CALL statement completes the entry
  lv.args = std::move(s_pending_args);
  s_pending_args.clear();
  const char* pname = reinterpret_cast<const char*>(g_cur_program + prog_header(g_cur_program)->name_block_offset + 3);
  std::memcpy(lv.program_name, pname, 8);
  lv.program_name[8] = 0;
  if (g_trace_live.skip_calls && (g_trace_live.full_trace || (g_trace_live.step_mode & STEP_PARTIAL))) {
    // SKIPCALLS: the called program runs untraced.
    lv.trace_saved = 1;
    lv.trace = g_trace_live;
    g_trace_live.full_trace = 0;
    g_trace_live.step_mode = static_cast<uint8_t>(g_trace_live.step_mode & ~STEP_PARTIAL);
    trace_sync();
  }
  unbind_refs_but_system_names(rec);
  ++node->active_calls;

  g_seterr_line = 0;
  g_seterr_off = 0;
  g_setesc_line = 0;
  g_seterc_value = 0;
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
  g_failing_line = 0;
  g_failing_stmt_offset = 0;
  g_failing_opcode = 0;
  g_rerun_statement = 0;
  if (g_nested_run_state == 1) g_nested_run_state = 0;
  if (g_post_action == POST_CALL_OOIO) g_post_action = POST_NONE;
  ++g_call_depth;
  g_in_called_program = 1;
  g_console_mode = 0;
  g_cur_program = rec;
  g_next_line_no = static_cast<uint16_t>(first_line_of(rec));
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  exec_call_recompile();
  // The first line is the first record: the fetch need not look for it.
  exec_hint_branch_record(g_next_line_no, prog_header(g_cur_program)->first_line_offset, false);
  return 0;
}

// ---- ENTER -----------------------------------------------------------------------

namespace {

// Gives a by-value (or linked) parameter its value through LET.
void assign_parameter(uint16_t slot, const CallArg& a) {
  // A number into the number the parameter has just been given: the copy
  // that LET's own road for it ends in, without the cells it would push.
  if (a.kind != CALL_ARG_SHARED && !a.is_string && val_is_number(&a.number) && !(g_opt_noround && g_round_skipped) &&
      g_vstack_top - 2 >= g_vstack_limit) {
    const uint32_t b = slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
    if (b != 0 && var_block_type(b) == VAR_NUMBER && (a.number.kind == VALUE_INT || var_u32(b + VN_INTFLAG) == 0)) {
      std::memcpy(g_partition_base + b + VN_CELL, &a.number, 8);
      return;
    }
  }
  ValueCell* const saved_top = g_vstack_top;
  const uint32_t saved_str = g_strarea_top;
  ValueCell* ref = push_cell();
  ValueCell* value = ref != nullptr ? push_cell() : nullptr;
  if (value == nullptr) {
    g_vstack_top = saved_top;
    err_raise(33);
    return;
  }
  var_make_ref(ref, a.is_string ? REF_STRING : 0, slot);
  if (a.kind == CALL_ARG_SHARED) {
    // A caller's variable that the parameter cannot share (an integer name
    // against a plain one, or the reverse): its value now.
    var_make_ref(value, a.is_string ? REF_STRING : 0, a.slot);
    value = var_resolve_ref(value);
  } else if (a.is_string) {
    val_set_string(value, a.text.data(), static_cast<uint32_t>(a.text.size()));
  } else {
    *value = a.number;
  }
  verb_let(value);
  g_vstack_top = saved_top;
  g_strarea_top = saved_str;
}

// Records the caller's element or substring of `a` for the copy-back of
// parameter `index`.
void record_link(const CallArg& a, uint32_t index) {
  g_call_levels.back().has_links = 1;
  const uint32_t extra = a.operand_count > 2 ? 4u * (a.operand_count - 2) : 0u;
  const uint16_t slot = take_level_slot();
  if (slot == 0) return;
  const uint32_t b = var_create_block(slot, VAR_ENTER_LINK, extra);
  if (b == 0) return;
  var_set_u16(b + VEL_SLOT, a.slot);
  var_set_u16(b + VEL_PARAM, static_cast<uint16_t>(index));
  var_set_u16(b + VEL_FLAGS, a.ref_flags);
  var_set_u16(b + VEL_COUNT, a.operand_count);
  for (int k = 0; k < a.operand_count; ++k) var_set_u32(b + VEL_OPERANDS + 4 * k, static_cast<uint32_t>(a.operands[k]));
}

// The reference-table entry of an ENTER parameter; a damaged index is 30
// (null under the guard).
uint8_t* parameter_entry(uint32_t index) {
  uint8_t* e = ref_entry(g_cur_program, index);
  if (e == nullptr) err_raise(30);
  return e;
}

// ENTER of a method program: its parameters are the session's call
// arrays, the string array of the call protocol and then the numeric
// one, each written as a whole array (S$[ALL], N[ALL]); any other form,
// or a third parameter, is 36.
void enter_ooio_arrays() {
  static constexpr uint16_t SLOTS[] = {OOIO_ARRAY_SLOT, OOIO_NUMBERS_SLOT};
  uint8_t* p = g_code_ptr;
  for (uint32_t k = 0;; ++k) {
    PlainRef r{};
    if (k >= 2 || !read_plain_ref(p, &r) || !whole_array(r.flags) || ((r.flags & REF_STRING) != 0) != (k == 0)) {
      err_raise(36);
      return;
    }
    uint8_t* e = parameter_entry(r.index);
    if (e == nullptr) return;
    set_entry_slot(e, SLOTS[k]);
    p += r.length;
    const uint8_t sep = *p++;
    if (sep == ARG_REF) continue;
    if (!is_end(sep)) {
      err_raise(36);
      return;
    }
    g_code_ptr = sep == EOL ? nullptr : p;
    return;
  }
}

}  // namespace

void exec_enter_bind() {
  if (g_call_levels.size() < 2 || ctl_u16(g_cur_call_level + CTL_CALL_ENTERED) != 0) {
    err_raise(36);
    return;
  }
  CallLevel& lv = g_call_levels.back();
  g_ctl_base[g_cur_call_level + CTL_CALL_ENTERED] = 1;
  // The parameter list is read by its offset in the program record:
  // linking names and binding parameters may grow the record, and its
  // block moves when it grows.
  if (g_code_ptr == nullptr || is_end(*g_code_ptr)) {
    const bool line_ends = g_code_ptr == nullptr || *g_code_ptr == EOL;
    // ENTER without parameters: only after a CALL without arguments; the
    // program then shares its caller's variables.
    if (!lv.args.empty()) {
      err_raise(36);
      return;
    }
    lv.shares_variables = 1;
    uint8_t* rec = lv.node->block;
    if (lv.saved_slots_mark != 0) {
      // A recursive activation gets its outer bindings back.
      const uint16_t s = static_cast<uint16_t>(lv.saved_slots_mark < 0 ? -lv.saved_slots_mark : lv.saved_slots_mark);
      const uint32_t b = var_slot_entry(s);
      ProgramHeader* h = prog_header(rec);
      const uint32_t n = var_u32(b + VSS_COUNT);
      for (uint32_t i = 0; i < n && i < h->var_refs_count; ++i) {
        set_entry_slot(rec + h->var_refs_offset + 4 * i, var_u16(b + VSS_SLOTS + 2 * i));
      }
      g_var_alloc_mode = VAR_FREE_BLOCK;
      g_var_alloc_block = b;
      g_var_alloc_release = 1;
      var_alloc();
      g_var_alloc_release = 0;
      lv.saved_slots_mark = 0;
    }
    // g_code_ptr follows the record when the link grows it.
    uint8_t* linked = var_link_program_names(exec_caller_record(lv), rec);
    if (linked == nullptr) return;
    g_code_ptr = line_ends ? nullptr : g_code_ptr + 1;
    return;
  }
  if (lv.ooio_call) {
    enter_ooio_arrays();
    return;
  }
  size_t at = static_cast<size_t>(g_code_ptr - g_cur_program);
  size_t k = 0;
  // Nothing below adds a level or an argument: the vector stays where it is.
  const CallArg* const args = lv.args.data();
  const size_t nargs = lv.args.size();
  for (;;) {
    uint8_t* p = g_cur_program + at;
    PlainRef r{};
    if (!read_plain_ref(p, &r) || k >= nargs || !(plain_form(r.flags) || whole_array(r.flags))) {
      err_raise(36);
      return;
    }
    const CallArg& a = args[k];
    const uint8_t is_string = (r.flags & REF_STRING) ? 1 : 0;
    if (is_string != a.is_string) {
      err_raise(36);
      return;
    }
    const bool param_array = whole_array(r.flags);
    const bool arg_array = a.kind == CALL_ARG_SHARED && whole_array(a.ref_flags);
    if (param_array != arg_array || (param_array && r.int_name != a.int_name)) {
      err_raise(36);
      return;
    }
    uint8_t* e = parameter_entry(r.index);
    if (e == nullptr) return;
    if (a.kind == CALL_ARG_SHARED && (param_array || r.int_name == a.int_name)) {
      set_entry_slot(e, a.slot);
    } else {
      // Unbound since the CALL unless the list names it twice.
      if (entry_slot(e) != 0) set_entry_slot(e, 0);
      const uint16_t slot = bind_unbound(e, r.index, is_string ? REF_STRING : 0, r.int_name);
      if (slot == 0) return;
      assign_parameter(slot, a);
      if (a.kind == CALL_ARG_LINKED) record_link(a, r.index);
    }
    ++k;
    at += r.length;
    const uint8_t sep = g_cur_program[at++];
    if (sep == ARG_REF) continue;
    if (!is_end(sep) || k != nargs) {
      err_raise(36);
      return;
    }
    g_code_ptr = sep == EOL ? nullptr : g_cur_program + at;
    return;
  }
}

// ---- the return ----------------------------------------------------------------------

namespace {

// Returns from level `lv` (the last of g_call_levels) to its caller; the
// caller drops the level. Returns the error to raise at the caller's CALL.
int return_to_caller(CallLevel& lv, uint8_t stmt, int error) {
  // The level's arguments were bound by its ENTER: their room serves the
  // next CALL.
  lv.args.clear();
  if (lv.args.capacity() > s_spare_args.capacity()) s_spare_args.swap(lv.args);
  WorkspaceNode* node = lv.node;
  const uint32_t f = g_cur_call_level;
  int copy_error = 0;

  if (!lv.shares_variables) {
    // Copy-back into the caller's elements and substrings, in the order of
    // the parameters, while the called program's bindings still hold.
    const uint32_t first = ctl_u16(f + CTL_CALL_FIRST_SLOT);
    const uint32_t count = ctl_u32(f + CTL_CALL_SLOT_COUNT);
    const std::vector<bool> chained = level_free_slots(first, count);
    var_set_level_free_head(0);
    // Only ENTER makes link blocks: a level it gave none has nothing to copy.
    for (uint32_t s = first; lv.has_links && s < count; ++s) {
      if (s > var_highest_slot() || (s - first < chained.size() && chained[s - first])) continue;
      const uint32_t b = var_slot_entry(s);
      if (b == 0 || var_block_type(b) != VAR_ENTER_LINK) continue;
      const int e = copy_back(node->block, b);
      if (copy_error == 0) copy_error = e;
    }
    // The program's own bindings: the outer activation's, or none.
    uint8_t* rec = node->block;
    ProgramHeader* h = prog_header(rec);
    clear_refs(rec);
    if (lv.saved_slots_mark != 0 && h->var_refs_offset != 0) {
      const uint16_t s = static_cast<uint16_t>(lv.saved_slots_mark < 0 ? -lv.saved_slots_mark : lv.saved_slots_mark);
      const uint32_t b = s <= var_highest_slot() ? var_slot_entry(s) : 0;
      if (b != 0 && var_block_type(b) == VAR_SAVED_SLOTS) {
        const uint32_t n = var_u32(b + VSS_COUNT);
        for (uint32_t i = 0; i < n && i < h->var_refs_count; ++i) {
          set_entry_slot(rec + h->var_refs_offset + 4 * i, var_u16(b + VSS_SLOTS + 2 * i));
        }
      }
    }
    free_level_slots(chained);
  }
  // Pop the frames of the level and its CALL frame.
  if (lv.shares_variables) {
    ctl_set_u32(lv.caller_frame + CTL_CALL_SLOT_COUNT, ctl_u32(f + CTL_CALL_SLOT_COUNT));
    ctl_set_u32(lv.caller_frame + CTL_CALL_FREE_HEAD, ctl_u32(f + CTL_CALL_FREE_HEAD));
  }
  while (g_ctl_top > f) exec_pop_control_frame();
  if (g_ctl_top == f) exec_pop_control_frame();
  g_cur_call_level = lv.caller_frame;
  ctl_set_u32(g_cur_call_level + CTL_CALL_CALLEE, 0);
  if (lv.shares_variables) {
    // The caller sees the variables the called program created.
    ErrGuard guard;
    var_link_program_names(node->block, exec_caller_record(lv));
    if (guard.failed() && copy_error == 0) copy_error = guard.result();
  }

  g_precision = g_default_precision = lv.precision;
  g_seterr_line = lv.seterr_line;
  g_seterr_off = lv.seterr_off;
  g_setesc_line = lv.setesc_line;
  g_seterc_value = static_cast<uint32_t>(lv.seterc);
  g_opt_err_line = lv.err_line;
  g_opt_err_line_fn = lv.err_line_fn;
  g_opt_erc_stmt = lv.erc_stmt;
  g_opt_erc_fn = lv.erc_fn;
  g_failing_line = lv.failing_line;
  g_failing_stmt_offset = lv.failing_stmt;
  g_failing_opcode = lv.failing_opcode;
  g_rerun_statement = lv.rerun_mark;
  const bool normal_end = stmt == OP_EXIT || (stmt == OP_END && !g_console_mode);
  if (lv.nested_run && normal_end) g_nested_run_state = 2;
  if (lv.ooio_call) {
    // A method that ended otherwise abandons its operation.
    if (normal_end) {
      g_post_action = POST_CONTINUATION;
    } else {
      exec_ooio_abandon();
    }
  }
  exec_io_items_exchange(lv.items_done);

  --g_call_depth;
  if (node->active_calls > 0) --node->active_calls;
  if (node->active_calls == 0 && node->state == 1) mem_release_workspace_node(node);
  if (lv.trace_saved) {
    g_trace_live = lv.trace;
    trace_sync();
  }
  g_cur_program = exec_caller_record(lv);
  g_in_called_program = lv.caller_in_call;
  // References of the caller bound to slots of the level just freed.
  if (!lv.shares_variables) {
    ProgramHeader* ch = prog_header(g_cur_program);
    const uint32_t limit = var_level_slot_count();
    if (ch->var_refs_offset != 0) {
      for (uint32_t i = 0; i < ch->var_refs_count; ++i) {
        uint8_t* e = g_cur_program + ch->var_refs_offset + 4 * i;
        if ((entry_slot(e) & 0x7FFF) >= limit) set_entry_slot(e, 0);
      }
    }
  }
  g_console_mode = lv.console_mode;
  g_stmt_opcode = OP_CALL;
  g_line_no = lv.return_line;
  if (lv.console_mode || lv.return_line == 0) {
    g_line_offset = prog_header(g_cur_program)->direct_stmt_offset;
    g_code_ptr = nullptr;
    g_branch_pending = 0;
    if (lv.console_mode) {
      g_enter_console = 1;
      g_next_line_no = lv.console_next_line;
      g_next_stmt_offset = lv.console_next_offset;
    }
  } else {
    bool found = false;
    {
      ErrGuard guard;
      uint32_t off = prog_find_line(lv.return_line);
      if (!guard.failed()) {
        g_line_offset = off;
        found = true;
      }
    }
    g_next_line_no = lv.return_line;
    g_next_stmt_offset = lv.return_stmt_offset;
    g_branch_pending = 1;
    g_code_ptr = nullptr;
    // The fetch of the return goes to the record just found (or the next).
    if (found) exec_hint_branch_record(lv.return_line, g_line_offset, lv.return_stmt_offset < 0);
  }
  exec_call_recompile();
  return error != 0 ? error : copy_error;
}

}  // namespace

void exec_call_return_level(uint8_t stmt, int error) {
  if (g_call_levels.size() < 2) {
    err_raise(27);
    return;
  }
  // The record is read in its place and dropped when the return ends
  // (also when it ends by an error): nothing the return runs adds a level
  // or reads the levels. The return of a method call is the exception: the
  // abandon of its operation may close a channel, whose records name the
  // caller by the levels, so that level goes first, as a copy.
  int raise = 0;
  if (g_call_levels.back().ooio_call) {
    CallLevel lv = std::move(g_call_levels.back());
    g_call_levels.pop_back();
    raise = return_to_caller(lv, stmt, error);
  } else {
    struct DropLevel {
      ~DropLevel() { g_call_levels.pop_back(); }
    } drop;
    raise = return_to_caller(g_call_levels.back(), stmt, error);
  }
  if (raise != 0) err_raise(raise);
}

// ---- the global escape condition -------------------------------------------------

void exec_call_recompile() {
  if (g_global_escape_code == nullptr || g_global_escape_text == nullptr || g_global_escape_text_len < 7) return;
  if (g_cur_program == nullptr) return;
  ValueCell* const saved_top = g_vstack_top;
  const uint32_t saved_str = g_strarea_top;
  {
    // A condition that does not compile against the new program keeps its
    // old code: its evaluation errors count as false.
    ErrGuard guard;
    const uint32_t n = 3 + g_global_escape_text_len;
    uint8_t* dst = val_string_reserve(n);
    ValueCell* cell = g_vstack_top - 1;
    if (dst != nullptr && !guard.failed() && cell >= g_vstack_limit) {
      std::memset(dst, 0, 3);
      std::memcpy(dst + 3, g_global_escape_text, g_global_escape_text_len);
      val_set_int(cell, 0);
      val_string_commit(cell, n);
      g_vstack_top = cell;
      ValueCell* img = syn_compile_line(cell);
      const uint8_t* code = img->kind == VALUE_STRING ? val_string_bytes(img) : nullptr;
      if (!guard.failed() && code != nullptr && val_string_len(img) > 4 && code[2] != 0xF3) {
        g_prog_links.bind_formats(img);
        if (!guard.failed()) g_prog_links.bind_functions(img);
        if (!guard.failed()) g_prog_links.bind_labels(img);
        if (!guard.failed()) g_prog_links.bind_variables(img);
      }
      if (!guard.failed() && img->kind == VALUE_STRING && val_string_len(img) > 3) {
        // Line number, code, 0xF2: the block is the code after two zeros.
        const uint32_t len = val_string_len(img) - 2;
        auto* block = static_cast<uint8_t*>(mem_alloc(len + 2));
        if (block != nullptr) {
          block[0] = block[1] = 0;
          std::memcpy(block + 2, val_string_bytes(img) + 2, len);
          mem_free(g_global_escape_code);
          g_global_escape_code = block;
        }
      }
    }
  }
  g_vstack_top = saved_top;
  g_strarea_top = saved_str;
}

// ---- installation ------------------------------------------------------------------

void exec_call_install() {
  if (g_workspace_nodes == nullptr) {
    // The PUBLICS table of a session that did not size it.
    void* nodes = mem_alloc(CALL_WORKSPACES_DEFAULT * sizeof(WorkspaceNode));
    if (nodes != nullptr) {
      std::memset(nodes, 0, CALL_WORKSPACES_DEFAULT * sizeof(WorkspaceNode));
      g_workspace_nodes = static_cast<WorkspaceNode*>(nodes);
      g_workspace_node_count = CALL_WORKSPACES_DEFAULT;
    }
  }
  exec_enter_params = enter_hook;
  exec_end_called_program = end_called_hook;
  exec_call_return = call_return_hook;
  exec_loader_install();
}

void var_clear_level_slot(uint16_t slot) {
  if (slot > var_highest_slot()) return;
  const uint32_t b = var_slot_entry(slot);
  if (b == 0) return;
  if (slot >= ctl_u16(g_cur_call_level + CTL_CALL_FIRST_SLOT)) {
    g_var_alloc_mode = VAR_FREE_BLOCK;
    g_var_alloc_block = b;
    g_var_alloc_release = 1;
    var_alloc();
    g_var_alloc_release = 0;
    return;
  }
  // A variable of an outer level (a shared parameter, or the caller's own
  // variables under ENTER without parameters) is cleared to its default.
  const uint16_t type = var_block_type(b);
  if (type != VAR_STRING && type != VAR_NUMBER && type != VAR_NUM_ARRAY && type != VAR_STR_ARRAY) return;
  g_var_alloc_mode = VAR_CLEAR;
  g_var_alloc_block = b;
  g_var_alloc_name = slot;
  var_alloc();
}

void exec_call_session_reset() {
  g_call_levels.clear();
  s_pending_args.clear();
  s_spare_args.clear();
  g_call_depth = 0;
  while (g_workspace_list != nullptr) mem_release_workspace_node(g_workspace_list);
}
