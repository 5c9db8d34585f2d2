// CALL levels: entry with the caller's arguments, ENTER, and the return.
#include "interpreter/call_level.h"

#include <cstring>

#include "files/files.h"
#include "interpreter/control_stack.h"
#include "interpreter/decode.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/values.h"

std::vector<CallLevel> g_call_levels;

namespace {

constexpr uint8_t CODE_ERR_VALUE = 0x93, CODE_EQUAL = 0x54;
constexpr uint8_t OP_CALL = 0x05, OP_EXIT = 0x07, OP_END = 0x34;
constexpr uint8_t ARG_REF = 0xF0, ARG_EXPR = 0xF1, EOL = 0xF2, NEXT_STMT = 0xE7, NEXT_STMT2 = 0xF4;

std::vector<CallArg> s_pending_args;

bool is_end(uint8_t b) { return b == EOL || b == NEXT_STMT || b == NEXT_STMT2; }
bool is_plain_ref(const uint8_t* p) { return *p >= 0xC8 && *p <= 0xCF; }
bool ref_is_string(const uint8_t* p) { return (*p & 0x04) != 0; }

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
void set_entry_slot(uint8_t* entry, uint16_t s) { std::memcpy(entry, &s, 2); }

// Binds reference `index` of the current program to a slot of the current
// level, creating the variable.
uint16_t bind_ref(uint32_t index, uint16_t flags) {
  uint8_t* entry = ref_entry(g_cur_program, index);
  if (entry == nullptr) {
    err_raise(30);
    return 0;
  }
  uint16_t slot = entry_slot(entry);
  if (slot != 0) return slot;
  uint32_t len;
  const uint8_t* name = ref_name(g_cur_program, entry, &len);
  const bool int_only = len > 0 && name[len - 1] == '%';
  slot = var_bind_name(name, len, flags, int_only ? 1 : 0);
  entry = ref_entry(g_cur_program, index);  // the record may have moved
  if (entry != nullptr && slot != 0) set_entry_slot(entry, slot);
  return slot;
}

void clear_refs(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  if (h->var_refs_offset == 0) return;
  for (uint32_t i = 0; i < h->var_refs_count; ++i) set_entry_slot(record + h->var_refs_offset + 4 * i, 0);
}

// Evaluates one operand list at g_code_ptr (up to its end byte) and
// returns the number of values it left.
int eval_operand() {
  ValueCell* before = g_vstack_top;
  exec_main_loop(MAIN_LOOP_EVALUATE_BY_REF);
  return static_cast<int>(before - g_vstack_top);
}

// Frees every variable block of the current level.
void free_level_slots() {
  const uint32_t first = ctl_u16(g_cur_call_level + CTL_CALL_FIRST_SLOT);
  const uint32_t count = ctl_u32(g_cur_call_level + CTL_CALL_SLOT_COUNT);
  for (uint32_t s = count; s-- > first;) {
    if (s > var_highest_slot()) continue;
    uint32_t b = var_slot_entry(s);
    if (b == 0) continue;
    g_var_alloc_mode = VAR_FREE_BLOCK;
    g_var_alloc_block = b;
    g_var_alloc_release = 1;
    var_alloc();
    g_var_alloc_release = 0;
  }
  var_set_level_free_head(0);
}

int first_line_of(uint8_t* record) {
  ProgramHeader* h = prog_header(record);
  return prog_record_line(record + h->first_line_offset);
}

void call_return_hook(int error) { exec_call_return_level(0, error); }
void end_called_hook(uint8_t op, int error) { exec_call_return_level(op, error); }
void enter_hook() { exec_enter_bind(); }

}  // namespace

// ---- CALL ------------------------------------------------------------------------

ValueCell* verb_call(ValueCell* top) {
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  // The name cell stays on the stack while the arguments are evaluated.
  std::vector<CallArg> args;
  uint8_t* p = g_code_ptr;
  uint8_t end = p == nullptr ? EOL : p[-1];
  while (p != nullptr && (end == ARG_REF || end == ARG_EXPR)) {
    CallArg a{};
    if (end == ARG_REF && is_plain_ref(p) && (is_end(p[3]) || p[3] == ARG_REF || p[3] == ARG_EXPR)) {
      a.by_ref = 1;
      a.is_string = ref_is_string(p) ? 1 : 0;
      uint16_t flags = a.is_string ? REF_STRING : 0;
      a.slot = bind_ref(stmt_var_number(p), flags);
      p += 4;
      end = p[-1];
      args.push_back(std::move(a));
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
          if (eval_operand() == 1 && g_vstack_top->kind == VALUE_INT) line = val_int(g_vstack_top);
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
    int n = eval_operand();
    p = g_code_ptr;
    end = p[-1];
    if (n == 0) continue;  // option clauses only
    ValueCell* v = g_vstack_top;
    if (v->kind == VALUE_REF) v = g_vstack_top = var_resolve_ref(v);
    if ((v->kind & 0xE0) == VALUE_STRING) {
      a.is_string = 1;
      a.text.assign(reinterpret_cast<const char*>(val_string_bytes(v)), val_string_len(v));
    } else {
      a.number = *v;
    }
    g_vstack_top = top;
    args.push_back(std::move(a));
  }
  g_code_ptr = p;
  const int32_t ret_offset =
      (p == nullptr || end == EOL || g_line_offset == 0) ? -1
                                                          : static_cast<int32_t>(p - (g_cur_program + g_line_offset));
  s_pending_args = std::move(args);
  g_call_levels.reserve(CALL_LEVELS_INITIAL);
  ValueCell* r = prog_load_program(top);
  if (!g_call_levels.empty() && g_call_levels.back().in_use == 2) {
    g_call_levels.back().in_use = 1;
    g_call_levels.back().return_stmt_offset = ret_offset;
  }
  return r;
}

int exec_call_bind_args(WorkspaceNode* node) {
  if (node->active_calls >= CALL_ACTIVATIONS_MAX) return 2;
  if (g_call_levels.empty()) g_call_levels.resize(1);  // entry 0: the main program
  const uint32_t caller_frame = g_cur_call_level;
  const uint32_t slots = var_level_slot_count();
  const uint32_t f = exec_push_control_frame(CTL_CALL);
  if (f == 0) return 2;
  ctl_set_u32(f + CTL_CALL_CALLER, caller_frame);
  ctl_set_u16(f + CTL_CALL_FIRST_SLOT, static_cast<uint16_t>(slots));
  ctl_set_u32(f + CTL_CALL_SLOT_COUNT, slots);
  ctl_set_u32(f + CTL_CALL_FREE_HEAD, 0);
  ctl_set_u32(caller_frame + CTL_CALL_CALLEE, f);

  CallLevel lv{};
  lv.node = node;
  lv.caller_program = g_cur_program;
  lv.return_line = g_line_no;
  lv.return_stmt_offset = -1;
  lv.caller_frame = caller_frame;
  lv.seterr_line = g_seterr_line;
  lv.seterr_off = g_seterr_off;
  lv.setesc_line = g_setesc_line;
  lv.seterc = static_cast<int32_t>(g_seterc_value);
  lv.err_line = g_opt_err_line;
  lv.err_line_fn = g_opt_err_line_fn;
  lv.erc_stmt = g_opt_erc_stmt;
  lv.erc_fn = g_opt_erc_fn;
  lv.failing_line = g_failing_line;
  lv.failing_stmt = static_cast<uint16_t>(g_failing_stmt_offset);
  lv.failing_opcode = g_failing_opcode;
  lv.precision = g_precision;
  lv.console_mode = g_console_mode;
  lv.caller_in_call = g_in_called_program;
  lv.in_use = 2;  // the CALL statement completes the entry
  lv.args = std::move(s_pending_args);
  s_pending_args.clear();
  // A recursive activation keeps the outer activation's bindings.
  uint8_t* rec = node->block;
  ProgramHeader* h = prog_header(rec);
  if (node->active_calls > 0 && h->var_refs_offset != 0) {
    lv.saved_refs.assign(rec + h->var_refs_offset, rec + h->var_refs_offset + 4 * h->var_refs_count);
  }
  clear_refs(rec);
  ++node->active_calls;
  g_call_levels.push_back(std::move(lv));

  g_seterr_line = 0;
  g_seterr_off = 0;
  g_setesc_line = 0;
  g_seterc_value = 0;
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
  g_failing_line = 0;
  g_failing_stmt_offset = 0;
  g_failing_opcode = 0;
  ++g_call_depth;
  g_in_called_program = 1;
  g_console_mode = 0;
  g_cur_program = rec;
  g_cur_call_level = f;
  g_next_line_no = static_cast<uint16_t>(first_line_of(rec));
  g_next_stmt_offset = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  return 0;
}

// ---- ENTER -----------------------------------------------------------------------

void exec_enter_bind() {
  if (g_call_levels.size() < 2) {
    err_raise(36);
    return;
  }
  CallLevel& lv = g_call_levels.back();
  uint8_t* p = g_code_ptr;
  if (p == nullptr || is_end(*p)) {
    // ENTER without parameters: the caller's variables by name.
    lv.shares_variables = 1;
    uint8_t* rec = g_cur_program;
    ProgramHeader* h = prog_header(rec);
    ProgramHeader* ch = prog_header(lv.caller_program);
    for (uint32_t i = 1; i <= h->var_refs_count; ++i) {
      uint8_t* e = ref_entry(rec, i);
      uint32_t len;
      const uint8_t* name = ref_name(rec, e, &len);
      for (uint32_t k = 1; k <= ch->var_refs_count; ++k) {
        uint8_t* ce = ref_entry(lv.caller_program, k);
        uint32_t clen;
        const uint8_t* cname = ref_name(lv.caller_program, ce, &clen);
        if (clen == len && std::memcmp(cname, name, len) == 0) {
          set_entry_slot(e, entry_slot(ce));
          break;
        }
      }
    }
    g_code_ptr = (p == nullptr || *p == EOL) ? nullptr : p + 1;
    return;
  }
  size_t k = 0;
  for (;;) {
    if (!is_plain_ref(p) || k >= lv.args.size()) {
      err_raise(36);
      return;
    }
    const CallArg& a = lv.args[k];
    if ((ref_is_string(p) ? 1 : 0) != a.is_string) {
      err_raise(36);
      return;
    }
    const uint32_t index = stmt_var_number(p);
    uint8_t* e = ref_entry(g_cur_program, index);
    if (e == nullptr) {
      err_raise(30);
      return;
    }
    if (a.by_ref) {
      set_entry_slot(e, a.slot);
    } else {
      set_entry_slot(e, 0);
      uint16_t slot = bind_ref(index, a.is_string ? REF_STRING : 0);
      if (slot == 0) return;
      if (a.is_string) {
        var_store_string(slot, reinterpret_cast<const uint8_t*>(a.text.data()), static_cast<uint32_t>(a.text.size()));
      } else {
        uint32_t b = var_slot_entry(slot);
        if (b == 0 || var_block_type(b) != VAR_NUMBER) b = var_create_block(slot, VAR_NUMBER, 0);
        if (b != 0) std::memcpy(g_partition_base + b + VN_CELL, &a.number, 8);
      }
    }
    ++k;
    p += 3;
    const uint8_t sep = *p++;
    if (sep == ARG_REF) continue;
    if (!is_end(sep) || k != lv.args.size()) {
      err_raise(36);
      return;
    }
    g_code_ptr = sep == EOL ? nullptr : p;
    return;
  }
}

// ---- the return ----------------------------------------------------------------------

void exec_call_return_level(uint8_t stmt, int error) {
  if (g_call_levels.size() < 2) {
    err_raise(27);
    return;
  }
  CallLevel lv = std::move(g_call_levels.back());
  g_call_levels.pop_back();
  WorkspaceNode* node = lv.node;
  uint8_t* rec = node->block;

  if (!lv.shares_variables) free_level_slots();
  ProgramHeader* h = prog_header(rec);
  if (!lv.saved_refs.empty() && h->var_refs_offset != 0) {
    std::memcpy(rec + h->var_refs_offset, lv.saved_refs.data(), lv.saved_refs.size());
  } else {
    clear_refs(rec);
  }
  // Pop the frames of the level and its CALL frame.
  const uint32_t f = g_cur_call_level;
  if (lv.shares_variables) {
    ctl_set_u32(lv.caller_frame + CTL_CALL_SLOT_COUNT, ctl_u32(f + CTL_CALL_SLOT_COUNT));
    ctl_set_u32(lv.caller_frame + CTL_CALL_FREE_HEAD, ctl_u32(f + CTL_CALL_FREE_HEAD));
  }
  while (g_ctl_top > f) exec_pop_control_frame();
  if (g_ctl_top == f) exec_pop_control_frame();
  g_cur_call_level = lv.caller_frame;
  ctl_set_u32(g_cur_call_level + CTL_CALL_CALLEE, 0);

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

  --g_call_depth;
  if (node->active_calls > 0) --node->active_calls;
  if (node->active_calls == 0 && node->state == 1) mem_release_workspace_node(node);
  g_cur_program = lv.caller_program;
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
    if (lv.console_mode) g_enter_console = 1;
  } else {
    {
      ErrGuard guard;
      uint32_t off = prog_find_line(lv.return_line);
      if (!guard.failed()) g_line_offset = off;
    }
    g_next_line_no = lv.return_line;
    g_next_stmt_offset = lv.return_stmt_offset;
    g_branch_pending = 1;
    g_code_ptr = nullptr;
  }
  (void)stmt;
  if (error != 0) err_raise(error);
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
  if (var_block_type(b) == VAR_NUMBER) {
    ValueCell zero{};
    val_set_int(&zero, 0);
    std::memcpy(g_partition_base + b + VN_CELL, &zero, 8);
  } else if (var_block_type(b) == VAR_STRING) {
    var_store_string(slot, nullptr, 0);
  }
}

void exec_call_session_reset() {
  g_call_levels.clear();
  s_pending_args.clear();
  g_call_depth = 0;
  while (g_workspace_list != nullptr) mem_release_workspace_node(g_workspace_list);
}
