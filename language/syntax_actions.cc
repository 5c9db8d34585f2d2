// The syntax actions: the numbered routines the grammar runs where its
// listing places them. They write statement code in postfix order, defer
// operator and function bytes on the operator stack, run the precedence
// tests, lay the skip words of AND/OR conditions and the block length
// constants of IF, and keep the statement's private name lists.
//
// Results: SYN_DONE, SYN_NOT_APPLICABLE (level tests only), SYN_FAIL (with
// the error recorded, or none recorded: "refused", which fails the line
// with 20).
//
// Output positions recorded in the state are partition offsets; inserting
// bytes into the output moves every recorded position at or behind the
// insertion point (insert_output).
#include <cstring>
#include <initializer_list>

#include "language/stmt_code.h"
#include "language/syntax.h"
#include "language/syntax_internal.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

// Each args entry packs two marks and a counter into 16 bits. For example 0xC002 means that the
// level has seen AND or OR, that its last operand is a relation, and that two taken operators
// still wait for their close.
constexpr uint16_t ARGS_ANDOR = 0x8000;
constexpr uint16_t ARGS_RELATION = 0x4000;
constexpr uint16_t ARGS_COUNT_MASK = 0x3FFF;
constexpr int LEVEL_LOG_CAPACITY = SYN_LEVEL_LOG_MAX;

inline uint8_t* at(uint32_t off) { return val_addr(off); }

int refuse() { return SYN_FAIL; }
// Returns SYN_FAIL, which is 3 and so converts to true. Functions returning bool must therefore
// write "return fail(st, 20), false", because returning the result directly would report success.
int fail(CompilerState* st, int error) {
  syn_set_error(st, error);
  return SYN_FAIL;
}

// Every write that counts as statement code goes through here. It clears the label mark, so that
// mark holds only while a label definition is the very last thing written, which action 145
// depends on. Action 2 bypasses this function so that a line number alone does not count as code.
void mark_emitted(CompilerState* st) {
  st->lex.flags |= SYN_FLAG_EMITTED;
  st->lex.flags &= ~SYN_FLAG_LABEL_JUST;
}

// A position equal to p moves too, because the new bytes go in front of whatever stood there. A
// position that should name the inserted bytes themselves must therefore be recorded after the
// insertion. For insert_point and ref_start 0 means unset, while pending_pos uses -1. A new output
// position kept in CompilerState needs its own line here, or it goes stale at the next insertion.
void shift_positions(CompilerState* st, uint32_t p, uint32_t n) {
  for (int i = 0; i <= st->struct_top; ++i)
    if (st->structs[i].pos >= p) st->structs[i].pos += n;
  for (int i = 0; i < st->block_count; ++i)
    if (st->blocks[i] >= p) st->blocks[i] += n;
  if (st->pending_pos >= 0 && st->pending_pos >= p) st->pending_pos += n;
  for (int i = 0; i < st->marked_count; ++i)
    if (st->marked[i] >= p) st->marked[i] += n;
  if (st->insert_point >= p && st->insert_point != 0) st->insert_point += n;
  if (st->ref_start >= p && st->ref_start != 0) st->ref_start += n;
  for (int i = 0; i < st->optional_count; ++i)
    if (st->optional_slots[i] >= p) st->optional_slots[i] += n;
}

// Opens a gap of n bytes at p, which may be anywhere from out_start up to and including out_pos.
// With out_pos 110, p 107 and n 1, the three bytes at 107 to 109 move to 108 to 110 and out_pos
// becomes 111. The tail is moved before the new bytes are copied, so they must not themselves lie
// in the part that moves.
bool insert_output(CompilerState* st, uint32_t p, const uint8_t* bytes, uint32_t n) {
  if (p < st->out_start || p > st->out_pos) return fail(st, 20), false;
  if (!syn_room(st, n)) return false;
  std::memmove(at(p + n), at(p), st->out_pos - p);
  std::memcpy(at(p), bytes, n);
  st->out_pos += n;
  shift_positions(st, p, n);
  mark_emitted(st);
  return true;
}

bool emit2(CompilerState* st, uint8_t a, uint8_t b) {
  uint8_t v[2] = {a, b};
  return syn_emit_bytes(st, v, 2);
}
bool emit3(CompilerState* st, uint8_t a, uint8_t b, uint8_t c) {
  uint8_t v[3] = {a, b, c};
  return syn_emit_bytes(st, v, 3);
}
int done_if(bool ok) { return ok ? SYN_DONE : SYN_FAIL; }

// The pending 0xF0 becomes 0xF1 when an operand starts in the separator
// context with an empty operator stack.
void settle(CompilerState* st) {
  // The byte at the position is tested as well as the position, because actions 122 and 123 may
  // have overwritten the separator with another code, which must then stay. Settling also decides
  // later checks: action 100 accepts only the unsettled form and action 102 only the settled one.
  if (st->pending_pos >= 0 && (st->lex.flags & SYN_FLAG_SEPARATOR) && st->op_top == SYN_OPSTACK_SIZE &&
      static_cast<uint32_t>(st->pending_pos) < st->out_pos && *at(st->pending_pos) == CODE_LIST_SEP)
    *at(st->pending_pos) = CODE_LIST_SEP_FIRST;
}

bool op_push(CompilerState* st, uint8_t b) { return syn_op_push_block(st, &b, 1); }

// The stack fills downward, so the bytes from op_top upward are already in output order and can be
// copied in one piece. With op_top 45 and n 3, entries 45 to 47 are written and op_top becomes 48,
// which is empty. The stack is left as it was when the output has no room.
bool op_move(CompilerState* st, uint32_t n) {
  if (SYN_OPSTACK_SIZE - st->op_top < static_cast<int>(n)) return fail(st, 20), false;
  if (!syn_emit_bytes(st, st->opstack + st->op_top, n)) return false;
  st->op_top = static_cast<uint8_t>(st->op_top + n);
  return true;
}

// Adds to the 16-bit value of the top two operator-stack bytes, the top byte
// being the high one.
bool op_add16(CompilerState* st, uint16_t v) {
  // The carry passes into the high byte: 0x01 0x90 on top plus 0x80 is 0x0210, stored as 0x02
  // 0x10. Action 30 differs in this, since it adds to the second byte alone and drops a carry.
  if (SYN_OPSTACK_SIZE - st->op_top < 2) return fail(st, 20), false;
  uint8_t* p = st->opstack + st->op_top;
  uint16_t w = static_cast<uint16_t>(((p[0] << 8) | p[1]) + v);
  p[0] = static_cast<uint8_t>(w >> 8);
  p[1] = static_cast<uint8_t>(w);
  return true;
}

bool push_struct(CompilerState* st, uint8_t kind, uint32_t pos) {
  if (st->struct_top + 1 >= SYN_STRUCT_MAX) return fail(st, 35), false;
  ++st->struct_top;
  st->structs[st->struct_top] = SynStructEntry{kind, pos};
  return true;
}

// Entries above i move down by one and those below keep their index. Callers that remove while
// scanning must therefore walk from the top downward, or they would pass over the entry that
// slides into the gap.
void remove_struct(CompilerState* st, int i) {
  for (int k = i; k < st->struct_top; ++k) st->structs[k] = st->structs[k + 1];
  --st->struct_top;
}

// Writes the distance from the end of the word at pos to `target`, keeping
// the when-true bit. A distance the word cannot carry fails the line.
bool resolve_skip(CompilerState* st, uint32_t pos, uint32_t target) {
  uint8_t* w = at(pos);
  // The direction bit was put into the word by and_or and has to be read before the two bytes are
  // overwritten. The distance counts from behind the word, so a word at 100 with target 110
  // carries 8.
  bool when_true = (w[0] & 0x40) != 0;
  uint8_t enc[2];
  if (target < pos + 2 || !stmt_encode_skip(target - (pos + 2), when_true, enc)) return fail(st, 20), false;
  w[0] = enc[0];
  w[1] = enc[1];
  return true;
}

// Resolves the open skips of `kind` reachable from the top: closed groups
// are entered, the walk stops when it leaves the current group or reaches
// the expression level.
bool resolve_group(CompilerState* st, uint8_t kind, uint32_t target) {
  // Walking down, a close entry raises the depth and an open entry lowers it. An open entry that
  // takes the depth below zero belongs to a group still being read, and skips outside that group
  // must stay open. For (A OR B) AND C the walk passes the close at depth 1, resolves the OR skip
  // inside, returns to depth 0 at the open entry and goes on.
  int depth = 0;
  for (int i = st->struct_top; i >= 0; --i) {
    uint8_t k = st->structs[i].kind;
    if (k == SYN_STRUCT_LEVEL) break;
    if (k == SYN_STRUCT_GROUP_CLOSE) ++depth;
    if (k == SYN_STRUCT_GROUP_OPEN && --depth < 0) break;
    if (k == kind) {
      if (!resolve_skip(st, st->structs[i].pos, target)) return false;
      remove_struct(st, i);
    }
  }
  return true;
}

// Where bytes go "before the closing group bytes that end the output".
uint32_t before_closing_groups(const CompilerState* st) {
  // Entry and byte must agree at each step back: the top entries have to be group closes and the
  // output has to end in the same number of close bytes. Two close entries over an output ending
  // in 0x51 0x51 give out_pos - 2, while a skip entry on top gives out_pos itself.
  uint32_t p = st->out_pos;
  for (int i = st->struct_top; i >= 0 && st->structs[i].kind == SYN_STRUCT_GROUP_CLOSE; --i) {
    if (p <= st->out_start || *at(p - 1) != CODE_GROUP_CLOSE) break;
    --p;
  }
  return p;
}

// Sets the level that the coming operand is read at. The result is constantly true and only serves
// to let the callers wrap the call in done_if.
bool level_pending(CompilerState* st, uint8_t level) {
  st->lex.flags |= SYN_FLAG_LEVEL_PENDING;
  st->context_level = level;
  return true;
}

// An operator that does not fit the current level is reported as not applicable, which is no
// error. A taken one raises the counter of the innermost level, and close_level lowers it again by
// one per call, so the two must stay balanced. The counter stops at 0x3FFF because one more would
// carry into the relation mark at 0x4000.
int level_test(CompilerState* st, bool applicable) {
  if (!applicable) return SYN_NOT_APPLICABLE;
  if (st->arg_top < 0) return fail(st, 20);
  uint16_t& c = st->args[st->arg_top];
  if ((c & ARGS_COUNT_MASK) == ARGS_COUNT_MASK) return fail(st, 35);
  ++c;
  return SYN_DONE;
}

// Level test of an arithmetic operator. Taken at relation level or above,
// the operator makes the relation that ended the operand (a string
// relation: it binds tighter than arithmetic) an operand of its own, so
// the level no longer ends in a relation. Leaving the mark would drop the
// truth test or keep it depending on parentheses that leave no trace in
// the code, so the listed line would not compile back to the same code.
int arithmetic_level_test(CompilerState* st, bool applicable) {
  const int r = level_test(st, applicable);
  // Only a test that succeeded may drop the mark. SYN_DONE also proves that arg_top is a valid
  // index, since level_test fails on an empty args stack.
  if (r == SYN_DONE && st->context_level <= 2) st->args[st->arg_top] &= static_cast<uint16_t>(~ARGS_RELATION);
  return r;
}

// AND (jump when false) or OR (jump when true) after the left operand.
int and_or(CompilerState* st, bool is_or) {
  // The skip word belongs to the operand, so it goes inside the groups that have just closed, in
  // front of their 0x51 bytes. The entry is pushed only after the insertion, because the shift
  // moves every recorded position at or behind p and would carry the new entry off its own word.
  uint32_t p = before_closing_groups(st);
  uint8_t word[2] = {static_cast<uint8_t>(is_or ? 0x40 : 0x00), 0};
  if (!insert_output(st, p, word, 2)) return SYN_FAIL;
  if (!push_struct(st, is_or ? SYN_STRUCT_OR_SKIP : SYN_STRUCT_AND_SKIP, p)) return SYN_FAIL;
  // Open skips of the other kind land behind the new word, at the start of the right operand, so
  // the operators group from left to right. In A OR B AND C, with the OR word at 103, B from 105
  // and the AND word at 108, the OR skip gets target 110 and distance 5: a true A passes over B
  // and goes on with C. Skips of the same kind stay open.
  if (!resolve_group(st, is_or ? SYN_STRUCT_AND_SKIP : SYN_STRUCT_OR_SKIP, st->out_pos)) return SYN_FAIL;
  if (st->arg_top < 0) return fail(st, 20);
  st->args[st->arg_top] |= ARGS_ANDOR;
  return SYN_DONE;
}

int close_level(CompilerState* st) {
  if (st->arg_top < 0) return fail(st, 20);
  uint16_t c = st->args[st->arg_top];
  // While the counter is above zero the call only gives back one operator taken by level_test.
  // Subtracting 1 from the whole word leaves both marks alone because the count bits are not zero.
  // The level really closes on the first call that finds the count at 0.
  if (c & ARGS_COUNT_MASK) {
    st->args[st->arg_top] = static_cast<uint16_t>(c - 1);
    return SYN_DONE;
  }
  bool outermost = st->arg_top == 0;
  // In a marked condition the close bytes that end the outermost level are taken off the output
  // together with their entries. This has to come first, since the truth test and the skip targets
  // below are both placed at out_pos.
  if (outermost && st->condition_mark) {
    while (st->struct_top >= 0 && st->structs[st->struct_top].kind == SYN_STRUCT_GROUP_CLOSE &&
           st->out_pos > st->out_start && *at(st->out_pos - 1) == CODE_GROUP_CLOSE) {
      --st->out_pos;
      --st->struct_top;
    }
  }
  // A chain of AND or OR must end in a truth value. A relation already gives one, any other last
  // operand gets the test appended. In A=1 OR B the test applies to B, and because the skips are
  // resolved afterwards, a true A=1 jumps over the test as well.
  if ((c & ARGS_ANDOR) && !(c & ARGS_RELATION)) {
    if (!emit2(st, CODE_EXTENDED, EXT_TRUTH_TEST)) return SYN_FAIL;
  }
  // Kept with its marks because the entry is popped next, and action 170 still has to know whether
  // the condition already ended in a truth value.
  if (outermost) st->last_outer_args = c;
  --st->arg_top;
  // The level entry pushed by syn_open_level bounds the work: entries below it belong to an
  // enclosing expression and keep their open skips. Group entries above it go first, then both
  // kinds of skip are resolved to the end of the expression, and last the level entry itself is
  // dropped.
  int level = st->struct_top;
  while (level >= 0 && st->structs[level].kind != SYN_STRUCT_LEVEL) --level;
  for (int i = st->struct_top; i > level; --i) {
    uint8_t k = st->structs[i].kind;
    if (k == SYN_STRUCT_GROUP_OPEN || k == SYN_STRUCT_GROUP_CLOSE) remove_struct(st, i);
  }
  for (uint8_t kind : {SYN_STRUCT_OR_SKIP, SYN_STRUCT_AND_SKIP}) {
    for (int i = st->struct_top; i > level; --i) {
      if (st->structs[i].kind != kind) continue;
      if (!resolve_skip(st, st->structs[i].pos, st->out_pos)) return SYN_FAIL;
      remove_struct(st, i);
    }
  }
  st->struct_top = level - 1;
  return SYN_DONE;
}

// Stores a block length into the constant at pos (0xEB n or 0xE8 00 00 BE16),
// widening a one-byte constant that the length outgrows. `base_extra` is the
// number of bytes between pos and the constant (1 for an ELSE header).
// Returns the growth (0 or 3), or -1 on failure.
int store_block_length(CompilerState* st, uint32_t pos, uint32_t length) {
  // A length up to 255 fits the two-byte form. For 300 three bytes are inserted and the constant
  // becomes 0xE8 00 00 01 2C. The length itself does not change by this, as it counts from behind
  // the constant and both ends of the block move by 3. Blocks that enclose this constant do grow,
  // which is why the caller gets the growth back.
  uint8_t* k = at(pos);
  if (k[0] == CODE_BYTE) {
    if (length < 256) {
      k[1] = static_cast<uint8_t>(length);
      return 0;
    }
    if (length > 0xFFFF) return fail(st, 20), -1;
    uint8_t three[3] = {0, 0, 0};
    if (!insert_output(st, pos + 2, three, 3)) return -1;
    k = at(pos);
    k[0] = CODE_INT32;
    k[1] = 0;
    k[2] = 0;
    k[3] = static_cast<uint8_t>(length >> 8);
    k[4] = static_cast<uint8_t>(length);
    return 3;
  }
  if (length > 0xFFFF) return fail(st, 20), -1;
  k[3] = static_cast<uint8_t>(length >> 8);
  k[4] = static_cast<uint8_t>(length);
  return 0;
}

inline uint32_t constant_size(uint32_t pos) { return *at(pos) == CODE_BYTE ? 2 : 5; }
// The blocks stack holds two sorts of entry, told apart by the byte they point at. A THEN entry
// points at its length constant, an ELSE entry at the ELSE byte with the constant one byte behind
// it.
inline bool is_else_entry(uint32_t pos) { return *at(pos) == CODE_ELSE; }

// The THEN block length: from the byte after its constant to `end`.
bool store_then_length(CompilerState* st, uint32_t then_pos, uint32_t end) {
  uint32_t len = end - (then_pos + constant_size(then_pos));
  int grown = store_block_length(st, then_pos, len);
  return grown >= 0;
}

// The index of the innermost THEN block at or below `from` that no ELSE
// entry above it has claimed, or -1: each ELSE entry met on the way down
// pairs with the next THEN entry below it.
int unmatched_then_block(const CompilerState* st, int from) {
  // With the entries THEN, THEN, ELSE the walk counts the ELSE, lets it use up the second THEN and
  // returns index 0, the first THEN.
  int skip = 0;
  for (int i = from; i >= 0; --i) {
    if (is_else_entry(st->blocks[i])) {
      ++skip;
    } else if (skip > 0) {
      --skip;
    } else {
      return i;
    }
  }
  return -1;
}

int action_else(CompilerState* st) {
  if (st->block_count >= SYN_BLOCK_MAX) return fail(st, 35);
  // innermost THEN block without an ELSE
  int i = unmatched_then_block(st, st->block_count - 1);
  if (i < 0) return fail(st, 20);
  uint8_t hdr[4] = {CODE_SEPARATOR, CODE_ELSE, CODE_BYTE, 0};
  if (!syn_emit_bytes(st, hdr, 4)) return SYN_FAIL;
  // The header is written before the length is taken, so the THEN length includes it. Skipping the
  // THEN block therefore lands on the first byte of the ELSE part and not on the ELSE byte.
  if (!store_then_length(st, st->blocks[i], st->out_pos)) return SYN_FAIL;
  // taken after the store: a widened THEN constant moves the header up
  uint32_t else_pos = st->out_pos - 3;
  // The ELSE part begins a new statement, so the marks that last for one statement are cleared
  // just as action 7 clears them at a separator.
  st->lex.flags &= ~(SYN_FLAG_KEEP_LAST | SYN_FLAG_SEPARATOR | SYN_FLAG_ONCE_4 | SYN_FLAG_ONCE_100);
  st->blocks[st->block_count++] = else_pos;
  return SYN_DONE;
}

int action_fi(CompilerState* st) {
  // The FI byte is written first and so counts as part of the block it closes. With no block open
  // it stands alone and the action succeeds.
  if (!syn_emit(st, CODE_FI)) return SYN_FAIL;
  if (st->block_count == 0) return SYN_DONE;
  uint32_t top = st->blocks[st->block_count - 1];
  if (!is_else_entry(top)) {
    --st->block_count;
    return store_then_length(st, top, st->out_pos) ? SYN_DONE : SYN_FAIL;
  }
  // the THEN block this ELSE belongs to
  int i = unmatched_then_block(st, st->block_count - 2);
  // The ELSE constant sits one byte behind the entry. Its length is stored first, since widening
  // it changes the length of the THEN block in front, which covers the ELSE header.
  uint32_t k = top + 1;
  int grown = store_block_length(st, k, st->out_pos - (k + constant_size(k)));
  if (grown < 0) return SYN_FAIL;
  if (i >= 0) {
    uint32_t then_pos = st->blocks[i];
    if (grown) {
      // The THEN length stored by action_else is read back in whichever form it has and corrected
      // for the three new header bytes. A length of 254 becomes 257, which in turn widens the THEN
      // constant to 0xE8 00 00 01 01.
      uint32_t len = *at(then_pos) == CODE_BYTE
                         ? at(then_pos)[1]
                         : static_cast<uint32_t>((at(then_pos)[3] << 8) | at(then_pos)[4]);
      if (store_block_length(st, then_pos, len + 3) < 0) return SYN_FAIL;
    }
    // The THEN entry need not lie directly under the ELSE entry, because blocks opened in between
    // may still be on the stack. It is closed up by shifting, which keeps the entries between, and
    // the decrement after this branch then drops the ELSE entry.
    for (int j = i; j < st->block_count - 1; ++j) st->blocks[j] = st->blocks[j + 1];
    --st->block_count;
  }
  --st->block_count;
  return SYN_DONE;
}

int group_has_and_or(const CompilerState* st) {
  return syn_group_has_and_or(st->lex.text, st->lex.pos, st->lex.end);
}

// Looks ahead from the scan position: a colon before any "=" or ";" marks
// a label definition.
int label_lookahead(CompilerState* st) {
  // When the colon comes first the label flag is set, and actions 5 and 175 then do nothing until
  // action 177 clears it, so the name is not compiled as an assignment target. An "=" or the end
  // of the line leaves the flag alone, and a ";" that comes first refuses the line.
  for (uint32_t i = st->lex.pos; i < st->lex.end; ++i) {
    uint8_t c = st->lex.text[i];
    if (c == ':') {
      st->lex.flags |= SYN_FLAG_LABEL_LINE;
      return SYN_DONE;
    }
    if (c == '=') return SYN_DONE;
    if (c == ';') return refuse();
  }
  return SYN_DONE;
}

// target=:rest compiles as target=target rest.
int equals_colon(CompilerState* st) {
  // Needs target_pos from action 23 or 175. For "A1=:+5" with the target at 0 the colon is at 3,
  // the walk back finds "=" at 2 and the target is the two characters before it. The colon is
  // replaced by them, giving "A1=A1+5", and scanning resumes at 3 on the inserted name.
  uint32_t colon = st->lex.token_start;
  uint32_t eq = colon;
  while (eq > st->target_pos && st->lex.text[eq - 1] == ' ') --eq;
  if (eq == st->target_pos || st->lex.text[eq - 1] != '=') return fail(st, 20);
  --eq;
  uint32_t tend = eq;
  while (tend > st->target_pos && st->lex.text[tend - 1] == ' ') --tend;
  if (tend <= st->target_pos) return fail(st, 20);
  uint8_t target[256];
  uint32_t n = tend - st->target_pos;
  if (n > sizeof target) return fail(st, 20);
  // The target is copied out because the replacement edits the same text it is taken from. The
  // buffer limits a target to 256 characters, blanks inside it included.
  std::memcpy(target, st->lex.text + st->target_pos, n);
  if (!syn_replace_text(st, colon, 1, target, n)) return SYN_FAIL;
  st->lex.pos = colon;
  return SYN_DONE;
}

int numeric_constant(CompilerState* st) {
  settle(st);
  ValueCell v{};
  uint32_t n = st->lex.pos - st->lex.token_start;
  if (n > 0xFFFF || num_parse_text(st->lex.text + st->lex.token_start, static_cast<uint16_t>(n), &v) != 0)
    return fail(st, 20);
  uint8_t b[8];
  // The kind of the parsed value picks the form. An integer from 0 to 255 takes two bytes, so 7 is
  // 0xEB 07, and any other integer takes five, so 300 is 0xE8 00 00 01 2C. Hundredths use five
  // bytes with their own class. The rest takes eight: class, exponent, the low 16 bits of the high
  // part and the 32 bits of the low part.
  if (v.kind == VALUE_INT) {
    int32_t i = static_cast<int32_t>(v.low);
    if (i >= 0 && i <= 255) return done_if(emit2(st, CODE_BYTE, static_cast<uint8_t>(i)));
    b[0] = CODE_INT32;
    mem_store_be_dword(b + 1, v.low);
    return done_if(syn_emit_bytes(st, b, 5));
  }
  if (v.kind == VALUE_HUNDREDTHS) {
    b[0] = CODE_HUNDREDTHS;
    mem_store_be_dword(b + 1, v.low);
    return done_if(syn_emit_bytes(st, b, 5));
  }
  b[0] = CODE_DECIMAL;
  b[1] = static_cast<uint8_t>(v.exponent);
  b[2] = static_cast<uint8_t>(v.high >> 8);
  b[3] = static_cast<uint8_t>(v.high);
  mem_store_be_dword(b + 4, v.low);
  return done_if(syn_emit_bytes(st, b, 8));
}

// A string-like constant: short class byte with a length byte, or the long
// one with a BE16 length from 256 bytes on.
bool emit_counted(CompilerState* st, uint8_t short_cls, const uint8_t* p, uint32_t n) {
  if (n > 0xFFFF) return fail(st, 20), false;
  // The long class must be the short class plus 1, which a new pair of class bytes has to respect.
  // A text of 255 bytes gets one length byte, one of 300 gets 0x01 0x2C. An empty text is valid
  // and gives the class and a zero length only.
  if (n < 256) {
    if (!emit2(st, short_cls, static_cast<uint8_t>(n))) return false;
  } else if (!emit3(st, static_cast<uint8_t>(short_cls + 1), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n))) {
    return false;
  }
  return syn_emit_bytes(st, p, n);
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes digit pairs into bytes written at the output (after the room
// check); returns the byte count or -1.
long emit_hex_pairs(CompilerState* st, const uint8_t* p, uint32_t n) {
  // Digits are written straight to the free space, but out_pos moves only after the last pair
  // proved valid. Lower case digits are rejected by hex_value. Zero digits return 0, which is
  // success, so callers must test for a result of at least 0.
  if (n % 2) return fail(st, 20), -1;
  if (!syn_room(st, n / 2)) return -1;
  uint8_t* o = at(st->out_pos);
  for (uint32_t i = 0; i < n; i += 2) {
    int hi = hex_value(p[i]), lo = hex_value(p[i + 1]);
    if (hi < 0 || lo < 0) return fail(st, 20), -1;
    o[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  st->out_pos += n / 2;
  mark_emitted(st);
  return n / 2;
}

int fn_call(CompilerState* st, bool string_fn) {
  settle(st);
  uint8_t name[300];
  // The length may come back larger than the buffer, so it is checked before name[n - 1] is read.
  int n = syn_token_name(st, name, sizeof name);
  if (n > static_cast<int>(sizeof name) || n < 4 || name[0] != 'F' || name[1] != 'N' || name[n - 1] != '(')
    return fail(st, 20);
  const uint8_t* fn = name + 2;
  int len = n - 3;  // without "FN" and "("
  // A one-letter name is encoded as a key and needs no name list entry: FNC( gives 2 and FNC$(
  // gives 0x82, the high bit marking a string function. Longer names take the extended form with
  // two zero bytes after it and go into the function list, with the "$" still part of the name.
  int letters = string_fn ? len - 1 : len;
  if (letters == 1) {
    uint8_t key = static_cast<uint8_t>((fn[0] - 'A') | (string_fn ? 0x80 : 0));
    return done_if(emit2(st, st->lex.code, key));
  }
  if (!emit3(st, CODE_EXTENDED, EXT_LONG_FN, 0) || !syn_emit(st, 0)) return SYN_FAIL;
  return syn_add_function_name(st, fn, len) ? SYN_DONE : SYN_FAIL;
}

int emit_eb(CompilerState* st, uint8_t v) { return done_if(emit2(st, CODE_BYTE, v)); }

}  // namespace

// Whether the parenthesised group starting at the scan position contains
// the word AND or OR. Returns 1 yes, 0 no, -1 when it does not close on
// this statement.
// Scans to the group's closing parenthesis, passing over quoted text.
// Brackets count as parentheses: the grammar closes a subscript or an
// array reference opened by "(" or "[" with either, so only counting both
// finds the parenthesis the parser closes the group with.
int syn_group_has_and_or(const uint8_t* t, uint32_t pos, uint32_t end) {
  int depth = 0;
  bool quoted = false;
  bool found = false;
  // Decides whether the letters found are a word of their own and not the tail of a name. Behind a
  // digit the whole run is walked back to its start: in "5OR" it starts with a digit, so the word
  // counts, in "A5OR" it starts with a letter, so it does not. In g_shortvar_mode neither
  // neighbour is tested and the letters count wherever they stand outside quotes.
  auto before_ok = [&](uint32_t i) {
    if (g_shortvar_mode) return true;
    if (i == 0) return false;
    uint8_t c = t[i - 1];
    if (c == ' ' || c == '"' || c == '$' || c == '%' || c == '\'' || c == ')' || c == '.' || c == ']') return true;
    // a number ends before the word as well as a blank does ("(5OR 3)"):
    // the lexer reads the word alone, and the listing writes it with blanks
    if (c < '0' || c > '9') return false;
    uint32_t k = i - 1;
    auto name_char = [](uint8_t x) {
      return (x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == '_' || x == '.';
    };
    while (k > pos && name_char(t[k - 1])) --k;
    return (t[k] >= '0' && t[k] <= '9') || t[k] == '.';
  };
  auto after_ok = [&](uint32_t i) {
    if (g_shortvar_mode) return true;
    if (i >= end) return false;
    uint8_t c = t[i];
    return c == ' ' || c == '"' || c == '$' || c == '\'' || c == '(' || c == '.' || c == '-';
  };
  // The answer is given only at the closing parenthesis, so a group that never closes yields -1
  // even after a word was found. An opening quote without its partner hides the rest of the text
  // and has the same result.
  for (uint32_t i = pos; i < end; ++i) {
    uint8_t c = t[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ';') return -1;
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      if (depth == 0) return found ? 1 : 0;
      --depth;
    }
    // The word counts at any depth inside the group. In "A(1) OR B)" it is found at depth 0, but
    // "A(B OR C))" gives 1 for the outer group as well.
    if (!found && i + 3 <= end && std::memcmp(t + i, "AND", 3) == 0 && before_ok(i) && after_ok(i + 3))
      found = true;
    if (!found && i + 2 <= end && std::memcmp(t + i, "OR", 2) == 0 && before_ok(i) && after_ok(i + 2))
      found = true;
  }
  return -1;
}

// ---- shared with the engine and the name lists ----------------------------

bool syn_emit(CompilerState* st, uint8_t b) { return syn_emit_bytes(st, &b, 1); }

bool syn_emit_bytes(CompilerState* st, const uint8_t* p, uint32_t n) {
  if (!syn_room(st, n)) return false;
  std::memmove(at(st->out_pos), p, n);
  st->out_pos += n;
  mark_emitted(st);
  return true;
}

// The block keeps its order, its first byte ending on top, so moving n bytes later writes them as
// they were given. From an empty stack at 48 a push of 2 leaves op_top at 46. op_top is also the
// number of free bytes, which makes it the overflow test.
bool syn_op_push_block(CompilerState* st, const uint8_t* p, uint32_t n) {
  if (st->op_top < n) {
    syn_set_error(st, 35);
    return false;
  }
  st->op_top = static_cast<uint8_t>(st->op_top - n);
  std::memcpy(st->opstack + st->op_top, p, n);
  return true;
}

// Code grows upward from the start of the work area towards the name lists at its end. Ending
// exactly at names_floor is still allowed. Code that writes to the output directly, such as action
// 2 and emit_hex_pairs, must call this first.
int syn_room(CompilerState* st, uint32_t n) {
  if (st->out_pos + n > st->names_floor) {
    syn_set_error(st, 33);
    return 0;
  }
  return 1;
}

bool syn_log_level(CompilerState* st, uint8_t level) {
  if (st->level_count >= LEVEL_LOG_CAPACITY) {
    syn_set_error(st, 35);
    return false;
  }
  st->level_log[st->level_count++] = level;
  return true;
}

// Opens the entry in structs and the args counter together, and close_level takes both away again.
// The pending form only raises the flag and leaves the level out of the log, whereas the other
// form logs level 1 at once.
bool syn_open_level(CompilerState* st, bool pending) {
  if (!push_struct(st, SYN_STRUCT_LEVEL, st->out_pos)) return false;
  if (st->arg_top + 1 >= SYN_ARGS_MAX) return fail(st, 35), false;
  st->args[++st->arg_top] = 0;
  st->context_level = 1;
  if (pending) {
    st->lex.flags |= SYN_FLAG_LEVEL_PENDING;
    return true;
  }
  return syn_log_level(st, 1);
}

// The empty marks set here are the ones that are not zero: 48 for the operator stack, which fills
// downward, and -1 for the two stack tops and the pending separator.
void syn_state_init(CompilerState* st) {
  st->op_top = SYN_OPSTACK_SIZE;
  st->struct_top = -1;
  st->arg_top = -1;
  st->pending_pos = -1;
  st->out_start = g_strarea_top;
  st->out_pos = g_strarea_top;
  syn_names_init(st);
}

int syn_call_action(CompilerState* st, int action) {
  uint32_t& flags = st->lex.flags;
  switch (action) {
    case 1:
      return done_if(syn_open_level(st, true));
    case 2: {  // line number: an integer 0..65534, written without marking code
      uint32_t v = 0;
      int digits = 0;
      for (uint32_t i = st->lex.token_start; i < st->lex.pos; ++i) {
        uint8_t c = st->lex.text[i];
        if (c == ' ') continue;
        if (c < '0' || c > '9') return fail(st, 20);
        v = v * 10 + (c - '0');
        if (++digits > 5 || v > 65534) return fail(st, 20);
      }
      if (digits == 0) return fail(st, 20);
      if (!syn_room(st, 3)) return SYN_FAIL;
      uint8_t* o = at(st->out_pos);
      o[0] = CODE_CONST16;
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v);
      st->out_pos += 3;
      return SYN_DONE;
    }
    case 3:
      return done_if(op_move(st, 3));
    case 4:
      settle(st);
      return done_if(syn_emit(st, st->lex.code));
    case 5:
      if (flags & SYN_FLAG_LABEL_LINE) return SYN_DONE;
      return done_if(syn_variable_ref(st, true));
    case 6:
      return equals_colon(st);
    case 7:
      // These marks hold for one statement, so the separator clears them and actions 50 and 142
      // may succeed once more in the next one.
      flags &= ~(SYN_FLAG_KEEP_LAST | SYN_FLAG_SEPARATOR | SYN_FLAG_ONCE_4 | SYN_FLAG_ONCE_100);
      return done_if(syn_emit(st, CODE_SEPARATOR));
    case 8:
      settle(st);
      return done_if(op_push(st, st->lex.code));
    case 9:
      return done_if(op_move(st, 1));
    case 10:
      return done_if(syn_emit(st, CODE_STMT_PREFIX));
    case 11: {
      uint32_t n = st->lex.pos - st->lex.token_start;
      if (n > 0xFFFF) return fail(st, 20);
      if (!emit2(st, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n))) return SYN_FAIL;
      return done_if(syn_emit_bytes(st, st->lex.text + st->lex.token_start, n));
    }
    case 12:
      return done_if(emit2(st, 0, 0));
    case 13:
      st->ref_start = st->out_pos;
      return SYN_DONE;
    case 14:
      // Small counters nest. Actions 66, 183 and 72 open one at 0, 1 or 2, action 17 raises the
      // innermost and this action closes it and writes its value, so 183 followed by 17 twice
      // gives 3. The ceiling of 255 in action 17 keeps the value in one byte.
      if (st->small_count == 0) return refuse();
      return emit_eb(st, st->small_counters[--st->small_count]);
    case 15:
      return done_if(op_push(st, 0xB6));
    case 16:
      return done_if(op_push(st, 0xBC));
    case 17:
      if (st->small_count == 0 || st->small_counters[st->small_count - 1] == 255) return refuse();
      ++st->small_counters[st->small_count - 1];
      return SYN_DONE;
    case 18: {
      // Measures what was written since action 13. Only a bare reference qualifies: three bytes
      // with a class from 0xC8 to 0xCF, or four when 0xA3 or 0xA4 stands in front. Anything longer
      // is an expression and stays unmarked. The insertion also moves ref_start, which then still
      // points at the reference and not at the 0xA2.
      uint32_t n = st->out_pos - st->ref_start;
      const uint8_t* r = at(st->ref_start);
      if ((n == 3 && r[0] >= 0xC8 && r[0] <= 0xCF) || (n == 4 && (r[0] == 0xA3 || r[0] == 0xA4))) {
        uint8_t a2 = 0xA2;
        return done_if(insert_output(st, st->ref_start, &a2, 1));
      }
      return SYN_DONE;
    }
    case 19:
      return done_if(syn_emit(st, 0xA2));
    case 20:
      return done_if(
          syn_variable_ref(st, (flags & SYN_FLAG_SEPARATOR) && st->op_top == SYN_OPSTACK_SIZE));
    case 21: {
      if (st->out_pos < st->out_start + 3) return fail(st, 20);
      uint8_t a4 = 0xA4;
      return done_if(insert_output(st, st->out_pos - 3, &a4, 1));
    }
    case 22:
      return emit_eb(st, 0);
    case 23:
      flags &= ~SYN_FLAG_ARRAY_FORM;
      st->target_pos = st->lex.token_start;
      return SYN_DONE;
    case 24:
      return done_if(op_add16(st, 0x80));
    case 25:
      flags |= SYN_FLAG_FMT_PAIR;
      return done_if(syn_add_format_ref(st, true));
    case 26:
      flags &= ~SYN_FLAG_FMT_PAIR;
      return SYN_DONE;
    case 27: {
      // Moves out a block of twelve bytes. A second byte of 0xFF is a private mark that must not
      // reach the code, so it is reset to 0 before the move and turned into a statement prefix
      // byte behind the block.
      if (SYN_OPSTACK_SIZE - st->op_top < 12) return fail(st, 20);
      bool percent = st->opstack[st->op_top + 1] == 0xFF;
      if (percent) st->opstack[st->op_top + 1] = 0;
      if (!op_move(st, 12)) return SYN_FAIL;
      return percent ? done_if(syn_emit(st, CODE_STMT_PREFIX)) : SYN_DONE;
    }
    case 28:
      flags |= SYN_FLAG_ARRAY_FORM;
      return done_if(syn_add_format_ref(st, true));
    case 29:
      return done_if(syn_emit(st, 0xA3));
    case 30:
      if (SYN_OPSTACK_SIZE - st->op_top < 2) return fail(st, 20);
      st->opstack[st->op_top + 1] = static_cast<uint8_t>(st->opstack[st->op_top + 1] + 0x20);
      return SYN_DONE;
    case 31:
    case 35: {
      // The class is derived from the token's code here because that code is replaced by 0xCC
      // further down. Action 31 uses the next class up and also notes the array form that action
      // 33 insists on.
      uint8_t cls = static_cast<uint8_t>(st->lex.code + (action == 31 ? 1 : 0));
      if (st->lex.token_start < st->lex.end && st->lex.text[st->lex.token_start] == '%') flags |= SYN_FLAG_PERCENT;
      // The variable that names the format is F$ of "#F$": the prefix
      // belongs to the operand, not to the variable's name, so that the
      // statement reads the same variable as F$="#CUST" assigned.
      if (st->lex.token_start < st->lex.end &&
          (st->lex.text[st->lex.token_start] == '%' || st->lex.text[st->lex.token_start] == '#')) {
        ++st->lex.token_start;
      }
      flags &= ~SYN_FLAG_SEPARATOR;
      if (action == 31) flags |= SYN_FLAG_ARRAY_FORM;
      st->lex.code = 0xCC;
      return done_if(syn_emit(st, cls));
    }
    case 32:
      if (!(flags & SYN_FLAG_PERCENT)) return SYN_DONE;
      flags &= ~SYN_FLAG_PERCENT;
      return done_if(syn_emit(st, CODE_STMT_PREFIX));
    case 33:
      if (!(flags & SYN_FLAG_ARRAY_FORM)) return refuse();
      return done_if(syn_emit(st, 0xA6));
    case 34:
      return done_if(
          syn_add_format_ref(st, (flags & SYN_FLAG_SEPARATOR) && st->op_top == SYN_OPSTACK_SIZE));
    case 36:
      // Recorded before the byte is written, so the position names the separator itself and settle
      // or actions 122 and 123 can rewrite it in place.
      st->pending_pos = st->out_pos;
      return done_if(syn_emit(st, CODE_LIST_SEP));
    case 37:
      if (flags & SYN_FLAG_KEEP_LAST) return SYN_DONE;
      // Takes back the last byte unless action 124 asked to keep it. The bound protects the three
      // bytes of the line number. If the byte was the pending separator its position is forgotten,
      // since the next byte written would land there and be mistaken for it.
      if (st->out_pos <= st->out_start + 3) return fail(st, 20);
      --st->out_pos;
      if (st->pending_pos >= 0 && static_cast<uint32_t>(st->pending_pos) >= st->out_pos) st->pending_pos = -1;
      return SYN_DONE;
    case 38:
      return done_if(syn_emit(st, CODE_CHANNEL));
    case 39:
      if (st->optional_count >= SYN_OPTIONAL_SLOTS) return fail(st, 20);
      st->optional_slots[st->optional_count++] = st->out_pos;
      return SYN_DONE;
    case 40: {
      // Action 39 notes where an optional part could stand, action 47 drops the latest note when
      // the part is present. If at least one was present, each place still noted receives a zero
      // and 0xA5. Every insertion also moves the places at or behind it, so each is read from the
      // state at its turn. If none was present nothing is inserted.
      if (st->a5_count > 0) {
        static const uint8_t kDefault[3] = {CODE_BYTE, 0, 0xA5};
        for (int i = st->optional_count - 1; i >= 0; --i) {
          if (!insert_output(st, st->optional_slots[i], kDefault, 3)) return SYN_FAIL;
        }
      }
      st->optional_count = 0;
      st->a5_count = 0;
      return SYN_DONE;
    }
    case 41:
      return done_if(syn_emit(st, CODE_ITEM_SEPARATOR));
    case 42: {
      if (st->out_pos < st->out_start + 3) return fail(st, 20);
      uint8_t last[3];
      std::memcpy(last, at(st->out_pos - 3), 3);
      return done_if(syn_emit_bytes(st, last, 3));
    }
    case 43:
      return done_if(emit3(st, CODE_CONST16, 0x00, 0x01));
    case 44:
      return done_if(emit3(st, CODE_CONST16, 0xFF, 0xFE));
    case 45: {
      uint8_t name[64];
      int n = syn_token_name(st, name, sizeof name);
      if (!emit3(st, CODE_LABEL_REF, 0, 0)) return SYN_FAIL;
      return syn_add_label_name(st, name, n) ? SYN_DONE : SYN_FAIL;
    }
    case 46:
      return done_if(emit3(st, CODE_STRING_SHORT, 1, ' '));
    case 47:
      if (st->optional_count > 0) --st->optional_count;
      ++st->a5_count;
      return done_if(syn_emit(st, 0xA5));
    case 48:
      return done_if(op_add16(st, 0xE0));
    case 49:
      return action_else(st);
    case 50:
      if (flags & SYN_FLAG_ONCE_4) return fail(st, 20);
      flags |= SYN_FLAG_ONCE_4;
      return SYN_DONE;
    case 51:
      ++st->item_counter;
      return SYN_DONE;
    case 52:
      flags |= SYN_FLAG_SEPARATOR;
      return done_if(syn_emit(st, CODE_INNER_SEPARATOR));
    case 53: {
      // The scan position is just behind the "(". The answer is kept for each open parenthesis,
      // because at the closing one the text has already been passed and action 54 must write a
      // close byte exactly when an open byte was written. (A+B) leaves no bytes, (A OR B) is
      // framed by 0x50 and 0x51.
      int r = group_has_and_or(st);
      if (r < 0) return fail(st, 20);
      if (st->paren_depth >= static_cast<int>(sizeof st->paren_groups)) return fail(st, 35);
      st->paren_groups[st->paren_depth++] = static_cast<uint8_t>(r);
      if (r == 0) return SYN_DONE;
      if (!push_struct(st, SYN_STRUCT_GROUP_OPEN, st->out_pos)) return SYN_FAIL;
      return done_if(syn_emit(st, CODE_GROUP_OPEN));
    }
    case 54: {
      if (st->paren_depth == 0) return fail(st, 20);
      if (!st->paren_groups[--st->paren_depth]) return SYN_DONE;
      if (!push_struct(st, SYN_STRUCT_GROUP_CLOSE, st->out_pos)) return SYN_FAIL;
      return done_if(syn_emit(st, CODE_GROUP_CLOSE));
    }
    case 55:
      flags |= SYN_FLAG_LEVEL_PENDING;
      // Goes back to the level the left operand began at, so that the next operator is tested
      // against that one. An empty log gives 0, which passes the upper bound of the arithmetic
      // tests.
      st->context_level = st->level_count ? st->level_log[--st->level_count] : 0;
      return SYN_DONE;
    case 56:
      st->limit_level = 6;
      return SYN_DONE;
    case 57:
      return level_test(st, st->context_level <= 3);
    case 58:
      return done_if(level_pending(st, 6));
    case 59:
      settle(st);
      return done_if(syn_emit(st, CODE_NEGATE));
    case 60:
    case 140:
    case 141:
      return SYN_DONE;
    case 61:
      return done_if(syn_emit(st, CODE_EXTENDED));
    case 62: {
      // The relation's operand began at the level logged last (the string
      // operands before a relation may have run levels of their own since).
      // As the operand of an arithmetic operator or a unary minus it does
      // not end the level.
      if (st->arg_top < 0) return fail(st, 20);
      const uint8_t level = st->level_count ? st->level_log[st->level_count - 1] : st->context_level;
      if (level <= 2) st->args[st->arg_top] |= ARGS_RELATION;
      return SYN_DONE;
    }
    case 63:
      if (st->condition_mark) flags |= SYN_FLAG_FMT_COND;
      return done_if(syn_add_format_ref(st, false));
    case 64:
      return fn_call(st, false);
    case 65:
      return done_if(syn_emit(st, CODE_FI));
    case 66:
      if (st->small_count >= SYN_SMALL_COUNTERS_MAX) return refuse();
      st->small_counters[st->small_count++] = 0;
      return SYN_DONE;
    case 67:
      return done_if(op_push(st, st->lex.code));
    case 68:
      return done_if(syn_emit(st, CODE_BYTE));
    case 69:
      if (st->item_counter != 0) return fail(st, 20);
      st->item_counter = 1;
      return SYN_DONE;
    case 70: {
      // The count goes out in one byte, so 255 items are the most. Resetting it to 0 allows action
      // 69 to start the next count, as counts do not nest.
      if (st->item_counter >= 256 || st->item_counter <= 0) return fail(st, 20);
      int n = st->item_counter;
      st->item_counter = 0;
      return emit_eb(st, static_cast<uint8_t>(n));
    }
    case 71:
      return numeric_constant(st);
    case 72:
    case 183:
      if (st->small_count >= SYN_SMALL_COUNTERS_MAX) return refuse();
      st->small_counters[st->small_count++] = action == 72 ? 2 : 1;
      return SYN_DONE;
    case 73:
      if (st->out_pos <= st->out_start + 3) return fail(st, 20);
      *at(st->out_pos - 1) = CODE_STRING_SHORT;
      return SYN_DONE;
    case 74:
      return arithmetic_level_test(st, st->context_level <= 4 && st->limit_level >= 4);
    case 75:
      return done_if(level_pending(st, 5));
    case 76:
      settle(st);
      return done_if(syn_emit(st, 0x5C));
    case 77:
      return arithmetic_level_test(st, st->context_level <= 5 && st->limit_level >= 5);
    case 78:
      settle(st);
      return done_if(syn_emit(st, 0x5A));
    case 79:
      // An operand opened by action 80 has context level 4, so this test is not applicable inside
      // it and a further operator of level 3 falls to the expression outside. Two such operators
      // in a row therefore group to the left. Actions 74 and 77 work the same way one and two
      // levels higher.
      return arithmetic_level_test(st, st->context_level <= 3 && st->limit_level >= 3);
    case 80:
      return done_if(level_pending(st, 4));
    case 81:
      settle(st);
      return done_if(syn_emit(st, 0x5E));
    case 82:
      settle(st);
      return done_if(syn_emit(st, 0x5D));
    case 83:
      settle(st);
      return done_if(syn_emit(st, 0x5B));
    case 84:
      return (flags & (SYN_FLAG_FMT_PAIR | SYN_FLAG_FMT_COND)) ? SYN_DONE : refuse();
    case 85:
      return level_test(st, st->context_level == 1);
    case 86: {
      if (st->arg_top < 0) return fail(st, 20);
      // Makes the left side of AND or OR a truth value before the skip word is added. A relation
      // already is one, and its mark is used up here so that the next operand has to earn its own.
      // Otherwise the test goes in front of the closing group bytes, at the same place and-or
      // later puts its word.
      if (st->args[st->arg_top] & ARGS_RELATION) {
        st->args[st->arg_top] &= static_cast<uint16_t>(~ARGS_RELATION);
        return SYN_DONE;
      }
      uint8_t tt[2] = {CODE_EXTENDED, EXT_TRUTH_TEST};
      return done_if(insert_output(st, before_closing_groups(st), tt, 2));
    }
    case 87:
      return and_or(st, false);
    case 88:
      return done_if(level_pending(st, 2));
    case 89:
      return and_or(st, true);
    case 90:
      flags &= ~SYN_FLAG_CLAUSE_2000;
      return SYN_DONE;
    case 91:
      return st->limit_level < st->context_level ? SYN_NOT_APPLICABLE : SYN_DONE;
    case 92:
      if (st->level_count) --st->level_count;
      return SYN_DONE;
    case 93:
      return close_level(st);
    case 94:
      return level_test(st, st->context_level <= 2 && st->limit_level >= 2);
    case 95:
      return done_if(level_pending(st, 3));
    case 96:
      return st->small_count ? refuse() : SYN_DONE;
    case 97:
      return emit_eb(st, 1);
    case 98:
      return action_fi(st);
    case 99:
      return done_if(emit2(st, CODE_STRING_SHORT, 0));
    case 100:
      // Works only on a separator that settle has not touched, that is, before any operand
      // started. Forgetting the position keeps later operands inside the parenthesis from
      // rewriting it.
      if (st->pending_pos < 0 || *at(st->pending_pos) != CODE_LIST_SEP) return fail(st, 20);
      st->pending_pos = -1;
      return done_if(syn_emit(st, CODE_PAREN_OPEN));
    case 101:
      return done_if(syn_emit(st, CODE_PAREN_CLOSE));
    case 102:
      if (st->pending_pos < 0 || *at(st->pending_pos) != CODE_LIST_SEP_FIRST) return fail(st, 20);
      return SYN_DONE;
    case 103: return emit_eb(st, 0x03);
    case 104: {
      // A smaller op_top means a deeper nesting, as the stack fills downward. With an outer mark
      // at 46 and an inner one at 44, action 119 running at 46 discards the inner mark and sets
      // the high bit in the outer byte. When all eight places are taken the oldest mark is given
      // up.
      if (st->out_pos <= st->out_start) return fail(st, 20);
      // marks made at this depth or deeper belong to finished constructs
      while (st->marked_count > 0 && st->marked_op_top[st->marked_count - 1] <= st->op_top) --st->marked_count;
      if (st->marked_count == SYN_MARKS_MAX) {
        std::memmove(st->marked, st->marked + 1, sizeof st->marked[0] * (SYN_MARKS_MAX - 1));
        std::memmove(st->marked_op_top, st->marked_op_top + 1, SYN_MARKS_MAX - 1);
        --st->marked_count;
      }
      st->marked[st->marked_count] = st->out_pos - 1;
      st->marked_op_top[st->marked_count++] = st->op_top;
      return SYN_DONE;
    }
    case 105: return emit_eb(st, 0x09);
    case 106: return emit_eb(st, 0x0B);
    case 107: return emit_eb(st, 0x04);
    case 108: return emit_eb(st, 0x0A);
    case 109: return emit_eb(st, 0x02);
    case 110: return emit_eb(st, 0x10);
    case 111: return emit_eb(st, 0x0C);
    case 112: return emit_eb(st, 0x0E);
    case 113: return emit_eb(st, 0x0D);
    case 114: return emit_eb(st, 0x0F);
    case 115: return emit_eb(st, 0x05);
    case 116: return emit_eb(st, 0x06);
    case 117: return emit_eb(st, 0x08);
    case 118: return emit_eb(st, 0x07);
    case 119:
      while (st->marked_count > 0 && st->marked_op_top[st->marked_count - 1] < st->op_top) --st->marked_count;
      if (st->marked_count == 0) return fail(st, 20);
      *at(st->marked[st->marked_count - 1]) |= 0x80;
      return SYN_DONE;
    case 120:
      return done_if(syn_emit(st, 0x01));
    case 121:
      return done_if(syn_emit(st, 0x00));
    case 122:
    case 123:
      if (st->pending_pos < 0) return fail(st, 20);
      *at(st->pending_pos) = action == 122 ? CODE_ASTERISK : 0xB6;
      return SYN_DONE;
    case 124:
      flags |= SYN_FLAG_KEEP_LAST;
      return SYN_DONE;
    case 125:
      // Unlike the marks of actions 50 and 142 this one survives a statement separator and is
      // cleared by action 126.
      if (flags & SYN_FLAG_ONCE_400) return fail(st, 20);
      flags |= SYN_FLAG_ONCE_400;
      return SYN_DONE;
    case 126:
      flags &= ~SYN_FLAG_ONCE_400;
      return SYN_DONE;
    case 127:
      if (st->op_top >= SYN_OPSTACK_SIZE) return fail(st, 20);
      ++st->opstack[st->op_top];
      return SYN_DONE;
    case 128:
      st->option_a = 1;
      return SYN_DONE;
    case 129:
      st->option_b = 1;
      return SYN_DONE;
    case 130:
      st->insert_point = st->out_pos;
      return SYN_DONE;
    case 131:
      return emit_eb(st, st->option_a);
    case 132:
      return done_if(emit3(st, CODE_BYTE, 0x01, CODE_NEGATE));
    case 133: {
      static const uint8_t kZero[2] = {CODE_BYTE, 0};
      // Puts a zero constant at the place noted by action 130, where 0 means that none was noted.
      // The insertion moves the place behind the new constant.
      if (st->insert_point == 0) return fail(st, 20);
      return done_if(insert_output(st, st->insert_point, kZero, 2));
    }
    // The counts that actions 131 and 135 emit: option value B counts the
    // parts of the key definition being read, option value A the
    // definitions. Counted anywhere else, every sort would compile as one
    // part and the statement as one sort.
    case 134:
      if (st->option_b >= 16) return refuse();
      ++st->option_b;
      return SYN_DONE;
    case 135:
      return emit_eb(st, st->option_b);
    case 136:
      if (st->option_a >= 16) return refuse();
      ++st->option_a;
      return SYN_DONE;
    case 137: {
      // The token still has its delimiter at both ends. A quoted ABC spans five characters, of
      // which three are copied from s + 1. The length check keeps the subtraction from wrapping
      // below zero.
      uint32_t s = st->lex.token_start, e = st->lex.pos;
      if (e < s + 2) return fail(st, 20);
      return done_if(emit_counted(st, CODE_STRING_SHORT, st->lex.text + s + 1, e - s - 2));
    }
    case 138: {
      if (st->op_top >= SYN_OPSTACK_SIZE) return refuse();
      // Two functions have a second form with its own code behind the extended prefix. The prefix
      // is written now while the changed byte stays on the operator stack, so the two stand
      // together in the code only if that byte is the next thing moved out.
      uint8_t& f = st->opstack[st->op_top];
      if (f == 0x80) {
        f = 0xD3;
      } else if (f == 0x7C) {
        f = 0xD4;
      } else {
        return refuse();
      }
      return done_if(syn_emit(st, CODE_EXTENDED));
    }
    case 139:
      return done_if(syn_emit(st, 0xA7));
    case 142:
      if (flags & SYN_FLAG_ONCE_100) return fail(st, 20);
      flags |= SYN_FLAG_ONCE_100;
      return SYN_DONE;
    case 143:
      return done_if(emit3(st, CODE_STRING_SHORT, 1, st->lex.text[st->lex.token_start]));
    case 144:
      flags |= SYN_FLAG_SEPARATOR;
      return SYN_DONE;
    case 145:
      // Accepts a place where no code has been written yet, or one directly behind a label
      // definition. The label mark is used up, so a second call without a new label fails the
      // line.
      if (!(flags & SYN_FLAG_EMITTED)) return SYN_DONE;
      if (flags & SYN_FLAG_LABEL_JUST) {
        flags &= ~SYN_FLAG_LABEL_JUST;
        return SYN_DONE;
      }
      return fail(st, 20);
    case 146:
      return done_if(syn_emit(st, CODE_TEXT));
    case 147: return emit_eb(st, 0x23);
    case 148: return emit_eb(st, 0x12);
    case 149: return emit_eb(st, 0x15);
    case 150: return emit_eb(st, 0x24);
    case 151: return emit_eb(st, 0x16);
    case 152: return emit_eb(st, 0x22);
    case 153: return emit_eb(st, 0x13);
    case 154: return emit_eb(st, 0x20);
    case 155: return emit_eb(st, 0x25);
    case 156: return emit_eb(st, 0x1B);
    case 157: return emit_eb(st, 0x1D);
    case 158: return emit_eb(st, 0x1A);
    case 159: return emit_eb(st, 0x19);
    case 160: return emit_eb(st, 0x1C);
    case 161: return emit_eb(st, 0x17);
    case 162: return emit_eb(st, 0x21);
    case 163: return emit_eb(st, 0x11);
    case 164: return emit_eb(st, 0x1F);
    case 165: return emit_eb(st, 0x1E);
    case 166: return emit_eb(st, 0x18);
    case 167: return emit_eb(st, 0x26);
    case 168: return emit_eb(st, 0x14);
    case 169:
      flags |= SYN_FLAG_TEXT_MODE;
      return SYN_DONE;
    case 170:
      flags &= ~SYN_FLAG_FMT_COND;
      // A condition whose outermost level had AND or OR received its truth test in close_level
      // when it needed one, and a plain relation needs none. Only a bare value, such as a single
      // variable, still has to get the test here.
      if (st->last_outer_args & (ARGS_ANDOR | ARGS_RELATION)) return SYN_DONE;
      return done_if(emit2(st, CODE_EXTENDED, EXT_TRUTH_TEST));
    case 171:
      st->condition_mark = true;
      return SYN_DONE;
    case 172:
      flags |= SYN_FLAG_CLAUSE_1000;
      return SYN_DONE;
    case 173:
      flags &= ~SYN_FLAG_CLAUSE_1000;
      return SYN_DONE;
    case 174: {
      uint32_t s = st->lex.token_start, e = st->lex.pos;
      for (uint32_t i = s; i < e; ++i)
        if (st->lex.text[i] == ' ') return fail(st, 20);
      // The length field counts bytes, not digits: C1C2 is written as the class, 0x00 0x02, 0xC1
      // 0xC2. An odd number of digits is caught by emit_hex_pairs, after the header is out, and
      // fails the line.
      uint32_t n = e - s;
      if (n / 2 > 0xFFFF) return fail(st, 20);
      if (!emit3(st, st->lex.code, static_cast<uint8_t>((n / 2) >> 8), static_cast<uint8_t>(n / 2)))
        return SYN_FAIL;
      return emit_hex_pairs(st, st->lex.text + s, n) >= 0 ? SYN_DONE : SYN_FAIL;
    }
    case 175:
      if (flags & SYN_FLAG_LABEL_LINE) return SYN_DONE;
      flags &= ~SYN_FLAG_ARRAY_FORM;
      st->target_pos = st->lex.token_start;
      return done_if(syn_emit(st, 0x49));
    case 176:
      st->label_pos = st->lex.token_start;
      return label_lookahead(st);
    case 177:
      flags &= ~SYN_FLAG_LABEL_LINE;
      return SYN_DONE;
    case 178:
      settle(st);
      return done_if(syn_emit(st, CODE_CONCAT));
    case 179:
      settle(st);
      return done_if(op_push(st, CODE_AT));
    case 180:
      return fn_call(st, true);
    case 181: {
      uint32_t s = st->lex.token_start, e = st->lex.pos;
      if (e < s + 2) return fail(st, 20);
      // The two delimiters are not digits, so a token of six characters holds four digits and
      // gives two bytes. Evenness is checked before the header is written, and from 256 bytes on
      // the long class with a 16-bit length is used.
      uint32_t digits = e - s - 2;
      if (digits % 2) return fail(st, 20);
      uint32_t n = digits / 2;
      if (n < 256) {
        if (!emit2(st, CODE_HEX_SHORT, static_cast<uint8_t>(n))) return SYN_FAIL;
      } else if (!emit3(st, CODE_HEX_LONG, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n))) {
        return SYN_FAIL;
      }
      return emit_hex_pairs(st, st->lex.text + s + 1, digits) >= 0 ? SYN_DONE : SYN_FAIL;
    }
    case 182: {
      uint32_t s = st->lex.token_start, e = st->lex.pos;
      if (e < s + 4) return refuse();
      // Two characters follow the class directly. Names of 3 to 31 characters get a length byte
      // first, and since that byte stays below the code of a blank it cannot be taken for the
      // first letter of a two-character name.
      uint32_t n = e - s - 2;
      const uint8_t* m = st->lex.text + s + 1;
      if (n == 2) return done_if(emit3(st, CODE_MNEMONIC, m[0], m[1]));
      if (n > 31) return refuse();
      if (!emit2(st, CODE_MNEMONIC, static_cast<uint8_t>(n))) return SYN_FAIL;
      return done_if(syn_emit_bytes(st, m, n));
    }
    case 184:
      return done_if(syn_emit(st, CODE_LEN_EQ));
    case 185:
      return st->lex.code == CODE_REL_EQ ? SYN_DONE : fail(st, 20);
    case 186: {
      // The name runs from the position noted by action 176 up to the current token, with blanks
      // left out. The test inside the loop bounds what is written to the buffer, and the one after
      // it enforces the limit of 32 characters and rejects an empty name.
      uint32_t s = st->label_pos, e = st->lex.token_start;
      uint8_t name[64];
      int n = 0;
      for (uint32_t i = s; i < e; ++i) {
        uint8_t c = st->lex.text[i];
        if (c == ' ') continue;
        if (n >= 33) return refuse();
        name[n++] = c;
      }
      if (n == 0 || n > 32) return refuse();
      uint8_t def[5] = {STMT_LABEL, CODE_INNER_SEPARATOR, CODE_LABEL_REF, 0, 0};
      if (!syn_emit_bytes(st, def, 5)) return SYN_FAIL;
      if (!syn_add_label_name(st, name, n)) return SYN_FAIL;
      // Set last, because the bytes emitted for the definition clear this mark.
      flags |= SYN_FLAG_LABEL_JUST;
      return SYN_DONE;
    }
    case 187: {
      if (st->block_count >= SYN_BLOCK_MAX) return fail(st, 35);
      if (!emit3(st, CODE_SEPARATOR, CODE_BYTE, 0)) return SYN_FAIL;
      // Notes the position of the length constant, behind the separator. Its 0 is a placeholder
      // that action_else or action_fi overwrites once the end of the block is known.
      st->blocks[st->block_count++] = st->out_pos - 2;
      return SYN_DONE;
    }
    default:
      return fail(st, 20);
  }
}
