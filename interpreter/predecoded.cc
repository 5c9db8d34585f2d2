// Pre-decoded LET operand lists (see predecoded.h).
//
// A list is made the first time its statement runs in an epoch: the
// operand bytes are walked once, each reference resolved through the
// reference cache, each constant turned into its cell. Anything the list
// cannot replay exactly (another operand form, a reference that is not a
// bound scalar or target, an operand that would take cells the list did
// not push) leaves the statement to the decoder, and the refusal is kept
// for the epoch too, so it costs one lookup. A list made in an earlier
// epoch is linked again to the blocks its references have now while its
// statement's code is unchanged (relink): a called program's statements,
// whose every CALL moves the epoch, keep their lists.
#include "interpreter/predecoded.h"

#include <cstring>

#include "interpreter/decode.h"
#include "interpreter/let.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "values/decimal.h"
#include "values/memory.h"

namespace {

constexpr uint8_t STMT_LET = 0x49;

enum StepKind : uint8_t {
  STEP_NUMBER,    // a numeric scalar's cell, copied from its block
  STEP_TARGET,    // an assignment target's reference cell
  STEP_CONSTANT,  // a constant's cell
  STEP_OPERATOR,  // an arithmetic operator's handler
};

struct Step {
  uint8_t kind;
  uint16_t at;      // offset of the operand from the statement byte
  uint16_t aux;     // reference flags (target), handler slot (operator)
  uint16_t index;   // reference index (scalar reads and the target)
  uint32_t where;   // block (scalar reads), slot (target), literal length
  ValueCell cell;   // the constant
};

constexpr int STEPS_MAX = 14;
constexpr uint32_t LISTS = 256;
constexpr uint32_t CODE_KEPT = 40;

struct List {
  const uint8_t* program;
  uint64_t epoch;  // 0: never made
  uint32_t offset;  // of the statement byte in the program image
  uint8_t made;     // the steps were made (a statement seen once in an
                    // epoch is decoded as it stands: making costs more)
  uint8_t never;    // the statement's code admits no list (kept across
                    // epochs: a wrong refusal only costs the decoder's road)
  uint8_t count;    // steps; 0: the decoder takes the statement
  uint8_t end;      // the byte that ends the list
  uint8_t depth;    // most cells the list has pushed at once
  uint16_t end_at;  // offset of the end byte from the statement byte
  uint32_t store_block;  // a plain numeric target's block, assigned here
  Step steps[STEPS_MAX];
  // The steps that read a reference (the target first), in order: what
  // relink walks.
  uint8_t ref_count;
  uint8_t ref_steps[STEPS_MAX];
  // The statement's code as the list was made from it (up to the end
  // byte), when it fits: a list of an older epoch whose code is unchanged
  // is linked to its references again rather than made anew (relink).
  uint8_t code_len;  // 0: not kept
  uint8_t epochs_seen;  // epochs the statement ran in (at most 2 counted)
  uint8_t code[CODE_KEPT];
};

List g_lists[LISTS];

// Arithmetic operators: + - * / unary minus and string +; they take their
// operands from the stack alone and read nothing in line.
bool arithmetic(uint8_t b) { return b >= 0x5B && b <= 0x60; }

enum Verdict { LIST_MADE, LIST_NOT_NOW, LIST_NEVER };

// Walks the operand bytes after the LET byte at `stmt` into `l`. A list
// is made only when it ends in the assignment of a number to a numeric
// scalar, which it then makes itself: replaying the operands alone gains
// nothing on the decoder. LIST_NOT_NOW: a binding stands in the way (it
// may change with the epoch); LIST_NEVER: the code itself does (it holds
// another operand form, or assigns to something else).
Verdict make_list(List* l, const uint8_t* stmt) {
  const uint8_t* p = stmt + 1;
  int depth = 0, most = 0, n = 0;
  l->store_block = 0;
  l->ref_count = 0;
  uint32_t target_block = 0;
  for (;;) {
    const uint8_t b = *p;
    if (b == 0xF2 || b == 0xE7 || b == 0xF4 || b == 0xEC) {
      if (b == 0xEC || depth != 2) return LIST_NEVER;
      l->count = static_cast<uint8_t>(n);
      l->end = b;
      l->depth = static_cast<uint8_t>(most);
      l->end_at = static_cast<uint16_t>(p - stmt);
      l->store_block = target_block;
      const uint32_t len = l->end_at + 1u;
      l->code_len = len <= CODE_KEPT ? static_cast<uint8_t>(len) : 0;
      if (l->code_len != 0) std::memcpy(l->code, stmt, len);
      return LIST_MADE;
    }
    if (n == STEPS_MAX || p - stmt > 0xFF00) return LIST_NEVER;
    Step* s = &l->steps[n];
    std::memset(s, 0, sizeof *s);
    s->at = static_cast<uint16_t>(p - stmt);
    uint32_t length;
    if (b >= 0xC0 && b <= 0xCF) {
      const uint16_t flags = static_cast<uint16_t>(((b << 8) | p[1]) & 0xFFE0);
      const uint32_t index = mem_load_be_word(p + 1) & 0x1FFF;
      const uint16_t shape = flags & (REF_STRING | REF_BYREF | REF_SUBS_MASK | REF_SUBSTR_MASK);
      // The target comes first: a plain numeric name.
      if ((n == 0) != (shape == REF_BYREF) || (shape != 0 && shape != REF_BYREF)) return LIST_NEVER;
      if (index == 0 || index >= REF_CACHE_SIZE) return LIST_NEVER;
      const RefCacheEntry* e = exec_ref_cached(index);
      if (e == nullptr) return LIST_NEVER;
      if (e->slot == 0 || e->type != VAR_NUMBER) return LIST_NOT_NOW;
      s->index = static_cast<uint16_t>(index);
      l->ref_steps[l->ref_count++] = static_cast<uint8_t>(n);
      if (n == 0) {
        s->kind = STEP_TARGET;
        s->aux = flags;
        s->where = e->slot;
        target_block = e->block;
      } else {
        s->kind = STEP_NUMBER;
        s->where = e->block;
      }
      length = 3;
      ++depth;
    } else if (n == 0) {
      return LIST_NEVER;  // the target comes first: run_list writes its cell
    } else if (b == 0xE8 || b == 0xE9) {
      s->kind = STEP_CONSTANT;
      val_set_int(&s->cell, static_cast<int32_t>(mem_load_be_dword(p + 1)));
      if (b == 0xE9 && s->cell.low != 0) s->cell.kind = VALUE_HUNDREDTHS;
      length = 5;
      ++depth;
    } else if (b == 0xEA) {
      s->kind = STEP_CONSTANT;
      s->cell.kind = VALUE_DECIMAL;
      s->cell.exponent = static_cast<int8_t>(p[1]);
      s->cell.high = static_cast<uint16_t>(mem_load_be_word(p + 2));
      s->cell.low = mem_load_be_dword(p + 4);
      length = 8;
      ++depth;
    } else if (b == 0xE0 || b == 0xEB) {
      s->kind = STEP_CONSTANT;
      val_set_int(&s->cell, b == 0xE0 ? static_cast<int32_t>(mem_load_be_word(p + 1)) : p[1]);
      length = b == 0xE0 ? 3 : 2;
      ++depth;
    } else if (arithmetic(b)) {
      // Only operands this list pushed: the decoder checks the stack after
      // an operator that took more, which damaged code can make it do.
      const int takes = b == 0x60 ? 1 : 2;
      if (depth < takes + 1) return LIST_NEVER;
      s->kind = STEP_OPERATOR;
      s->aux = static_cast<uint16_t>(b + TOKEN_EXPR_BASE);
      length = 1;
      depth -= takes - 1;
    } else {
      return LIST_NEVER;
    }
    if (depth > most) most = depth;
    p += length;
    ++n;
  }
}

// Whether the n bytes at a and b are the same; eight at a time, the last
// word overlapping the one before (a statement is mostly 8 to 24 bytes).
bool same_code(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n < 8) return std::memcmp(a, b, n) == 0;
  uint64_t x, y;
  for (uint32_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// A list made in an older epoch, for the statement at `stmt` of its
// program: when the code is the code it was made from and every reference
// it reads is still bound to a numeric scalar, its steps take the blocks
// and slot those references have now, as make_list would give them, and
// it holds for the current epoch. (A called program binds its names anew
// on every CALL, which moves the epoch, mostly to the same slots.) False
// when it cannot: the list is then to be forgotten.
bool relink(List* l, const uint8_t* stmt) {
  // The program may have been edited since: its code may now end sooner.
  if (l->code_len == 0 || l->offset + l->code_len > prog_header(g_cur_program)->used_end ||
      !same_code(l->code, stmt, l->code_len)) {
    return false;
  }
  // The cache is taken over for the current program first, as the
  // resolutions below through it would: the list then holds for the epoch
  // that follows.
  if (g_cur_program != g_ref_cache_program) {
    g_ref_cache_program = g_cur_program;
    mem_bump_epoch();
  }
  // Each reference is read from the reference table and the slot table
  // directly: relinking is what a called program's statements do on every
  // CALL, and filling cache entries that the list then never reads costs
  // more than the reads themselves.
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->var_refs_offset == 0 || g_var_slots == 0) return false;
  const uint8_t* const refs = g_cur_program + h->var_refs_offset;
  const uint32_t refs_count = h->var_refs_count;
  const uint32_t highest = var_highest_slot();
  uint32_t store_block = 0;
  for (uint32_t j = 0; j < l->ref_count; ++j) {
    Step* s = &l->steps[l->ref_steps[j]];
    // Unsigned: index 0 wraps past the count.
    if (static_cast<uint32_t>(s->index - 1) >= refs_count) return false;
    uint16_t slot;
    std::memcpy(&slot, refs + 4 * (s->index - 1), 2);
    if (slot == 0 || slot > highest) return false;
    const uint32_t b = var_slot_entry(slot);
    if (b == 0 || var_block_type(b) != VAR_NUMBER) return false;
    if (s->kind == STEP_TARGET) {
      s->where = slot;
      store_block = b;
    } else {
      s->where = b;
    }
  }
  l->store_block = store_block;
  l->epoch = g_mem_epoch;
  return true;
}

// Brings the list of the statement at `stmt` up to date: true when it has
// steps to run.
__attribute__((noinline)) bool refresh_list(List* l, const uint8_t* stmt, uint32_t offset) {
  const bool same = l->program == g_cur_program && l->offset == offset;
  if (same && l->epoch != g_mem_epoch && l->made && l->count != 0) {
    if (relink(l, stmt)) return true;
    l->epochs_seen = 0;
  }
  if (g_cur_program != g_ref_cache_program) {
    // The first statement of its program since a change of program (a
    // called program's, or the caller's after the return): the reference
    // cache is taken over now, as the target's resolution would take it.
    g_ref_cache_program = g_cur_program;
    mem_bump_epoch();
  }
  if (!same) {
    l->program = g_cur_program;
    l->offset = offset;
    l->never = 0;
    l->epoch = 0;
    l->made = 0;
    l->count = 0;
    l->epochs_seen = 0;
  }
  if (l->never) return false;
  if (l->epoch != g_mem_epoch) {
    l->epoch = g_mem_epoch;
    l->made = 0;
    l->count = 0;
    // A statement that runs in epoch after epoch (the body of a called
    // program: every CALL moves the epoch) is made at its first run of an
    // epoch once it has run in two before; relink keeps it from then on.
    // One whose list relink could not keep waits its two epochs again.
    if (l->epochs_seen < 2) {
      ++l->epochs_seen;
      return false;
    }
  }
  if (l->made) return l->count != 0;
  l->made = 1;
  const Verdict v = make_list(l, stmt);
  if (v != LIST_MADE) l->count = 0;
  if (v == LIST_NEVER) l->never = 1;
  // A binding stood in the way (a called program's name bound only by
  // this statement, on every CALL): not made at once in the next epochs.
  if (v == LIST_NOT_NOW) l->epochs_seen = 0;
  return l->count != 0;
}

// Replays the steps of `l` for the statement at `stmt`.
__attribute__((noinline)) int run_list(const List* l, uint8_t* stmt, ValueCell* top) {
  // Each step jumps straight to the next one's code.
  static void* const GO[] = {&&number, &&target, &&constant, &&operate};
  ValueCell* t = top;
  const Step* s = l->steps;
  const Step* const last = s + l->count;
  goto* GO[s->kind];
number:
  std::memcpy(t - 1, g_partition_base + s->where + VN_CELL, 8);
  --t;
  if (++s == last) goto done;
  goto* GO[s->kind];
target:
  // The target's cell is written only when the handler is to make the
  // assignment (below): the operators never read under their operands.
  --t;
  if (++s == last) goto done;
  goto* GO[s->kind];
constant:
  *--t = s->cell;
  if (++s == last) goto done;
  goto* GO[s->kind];
operate:
  g_vstack_top = t;
  g_code_ptr = stmt + s->at + 1;
  t = g_token_handlers[s->aux](t);
  g_vstack_top = t;
  if (++s == last) goto done;
  goto* GO[s->kind];
done:
  // As after each operator (which, taking numbers alone, reads and sets
  // no clause word on the way).
  g_opt_err_line_fn = g_opt_erc_fn = 0;
  g_code_ptr = stmt + l->end_at + 1;
  if (l->end != 0xF2) g_stmt_separator_seen = 1;
  if (val_is_number(t) && !(g_opt_noround && g_round_skipped) &&
      (t->kind == VALUE_INT || var_u32(l->store_block + VN_INTFLAG) == 0) &&
      g_token_handlers[STMT_LET] == verb_let) {
    // The assignment itself, as verb_let makes it: the target takes the
    // cell and both cells leave the stack. (Anything else, or a LET
    // handler of another profile, is left to the handler.)
    std::memcpy(g_partition_base + l->store_block + VN_CELL, t, 8);
    g_vstack_top = t + 2;
    return l->end | DECODE_ASSIGNED;
  }
  var_make_ref(top - 1, l->steps[0].aux, static_cast<uint16_t>(l->steps[0].where));
  g_vstack_top = t;
  return l->end;
}

// A statement whose list is not ready: made now when it can be.
__attribute__((noinline)) int refresh_and_run(List* l, uint8_t* stmt, ValueCell* top, uint32_t offset) {
  if (refresh_list(l, stmt, offset) && top - l->depth >= g_vstack_limit) return run_list(l, stmt, top);
  return -1;
}

}  // namespace

int exec_predecoded_let(uint8_t* stmt, ValueCell* top) {
  // Only tail calls leave this test, which runs for every LET.
  const uint32_t offset = static_cast<uint32_t>(stmt - g_cur_program);
  List* l = &g_lists[(offset ^ (offset >> 8)) % LISTS];
  if (l->program == g_cur_program && l->offset == offset) {
    if (l->never) return -1;
    if (l->epoch == g_mem_epoch && g_cur_program == g_ref_cache_program && l->count != 0 &&
        top - l->depth >= g_vstack_limit) {
      return run_list(l, stmt, top);
    }
  }
  return refresh_and_run(l, stmt, top, offset);
}

void exec_predecoded_reset() {
  for (List& l : g_lists) {
    l.epoch = 0;
    l.made = 0;
    l.never = 0;
    l.count = 0;
    l.epochs_seen = 0;
    l.code_len = 0;
    l.program = nullptr;
  }
}
